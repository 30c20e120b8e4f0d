// The proxy setting text ("mode||~~||host||~~||port||~~||user||~~||password")
// and the process-wide copy that every logIn replaces and every data worker
// reads.
#pragma once

#include <cstdint>
#include <string>

namespace VELK {

// Parameters of one tunnel; texts in the narrow form the handshakes send.
struct ProxyInfo {
    int32_t mode = 0;  // 0 none, 1 HTTP CONNECT, 2 SOCKS4, 3 SOCKS5
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::string password;
};

// A setting read by the shared rules: the mode (0 when the setting is
// empty or its first field is "0" or empty, else the field's _wtoi reading),
// and the wide host and port fields for the address the caller dials.
struct ProxySetting {
    int32_t mode = 0;
    std::wstring host;
    std::wstring portText;
    std::wstring user;
    std::wstring password;

    ProxyInfo ToProxyInfo() const;
    // host + ":" + portText
    std::wstring ProxyAddress() const;
};

ProxySetting ParseProxySetting(const std::wstring& setting);

// Process-wide proxy setting, guarded by its own mutex.
void ReplaceGlobalProxySetting(const std::wstring& setting);
std::wstring CopyGlobalProxySetting();

}  // namespace VELK
