// HTTP CONNECT, SOCKS4 and SOCKS5 handshakes over a socket already
// connected to the proxy. After a success the socket carries the
// conversation with the target.
#pragma once

#include <cstdint>
#include <string>

#include "proxy/ProxySetting.h"

namespace VELK {

constexpr int kTunnelOpen = 0;
constexpr int kTunnelFailed = 3;
constexpr int kProxyReceiveTimeoutMs = 5000;
// An HTTP answer longer than this without its blank line is not waited for.
constexpr size_t kHttpAnswerLimit = 8192;

// Leaves a 5 s receive time-out on the socket and puts it in blocking mode.
// reply: set empty by the HTTP handshake, and to the proxy's answer when it
// refuses. Answers are read whole before they are judged, so no proxy byte
// is left for the first frame. receiveTimeoutMs: the socket's receive
// time-out and the limit for each answer (tests shorten it).
int OpenProxyTunnel(const ProxyInfo& proxy, int socket, const std::string& targetHost,
                    uint16_t targetPort, std::wstring& reply,
                    int receiveTimeoutMs = kProxyReceiveTimeoutMs);

// The handshakes below wait for each answer as long as the socket's receive
// time-out says (5 s when none is set).
int HttpConnectTunnel(const ProxyInfo& proxy, int socket, const std::string& targetHost,
                      uint16_t targetPort, std::wstring& reply);
// A target that is a name is resolved to IPv4 first.
int Socks4Tunnel(const ProxyInfo& proxy, int socket, const std::string& targetHost,
                 uint16_t targetPort, std::wstring& reply);
// A target that is a name travels in the domain-name form.
int Socks5Tunnel(const ProxyInfo& proxy, int socket, const std::string& targetHost,
                 uint16_t targetPort, std::wstring& reply);

}  // namespace VELK
