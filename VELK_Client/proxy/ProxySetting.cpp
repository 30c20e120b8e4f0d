/*
 * Splits a delimited setting into wide-text fields, converts them to the UTF-8 and numeric form of
 * ProxyInfo, and keeps one process-wide setting text. That text is reached only under its mutex
 * and is exchanged as whole copies, so parsing needs no lock.
 */
#include "proxy/ProxySetting.h"

#include <mutex>
#include <vector>

#include "platform/CharacterSets.h"
#include "support/RuntimeStrings.h"

namespace VELK {

namespace {

// Function-local, so that a host calling logIn from its own static
// initialisation finds them ready.
std::mutex& GlobalProxyMutex() {
    static std::mutex mutex;
    return mutex;
}

std::wstring& GlobalProxyText() {
    static std::wstring text;
    return text;
}

}  // namespace

// An empty setting returns the defaults. With "1||~~||h||~~||80", mode is 1, host is h, port text
// is 80, and user and password stay empty.
ProxySetting ParseProxySetting(const std::wstring& setting) {
    ProxySetting parsed;
    if (setting.empty()) return parsed;
    const std::vector<std::wstring> fields = RADOZEZ::SplitString(setting, L"||~~||", true, false);
    // A field the setting does not have counts as empty.
    auto field = [&fields](size_t index) {
        return index < fields.size() ? fields[index] : std::wstring();
    };
    const std::wstring mode = field(0);
    parsed.mode = mode.empty() || mode == L"0" ? 0 : RADOZEZ::WToInt(mode);
    parsed.host = field(1);
    parsed.portText = field(2);
    parsed.user = field(3);
    parsed.password = field(4);
    return parsed;
}

ProxyInfo ProxySetting::ToProxyInfo() const {
    ProxyInfo info;
    info.mode = mode;
    info.host = RADOZEZ::WideToUtf8(host);
    // The cast keeps the low 16 bits, so 65616 becomes 80, while ProxyAddress shows the port text
    // as given.
    info.port = static_cast<uint16_t>(RADOZEZ::WToInt(portText));
    info.user = RADOZEZ::WideToUtf8(user);
    info.password = RADOZEZ::WideToUtf8(password);
    return info;
}

std::wstring ProxySetting::ProxyAddress() const { return host + L":" + portText; }

void ReplaceGlobalProxySetting(const std::wstring& setting) {
    std::wstring fresh = setting;  // copied outside the lock
    std::lock_guard<std::mutex> lock(GlobalProxyMutex());
    // After the swap fresh holds the old text, which is freed once the lock, declared later, has
    // been released.
    GlobalProxyText().swap(fresh);
}

std::wstring CopyGlobalProxySetting() {
    std::lock_guard<std::mutex> lock(GlobalProxyMutex());
    return GlobalProxyText();
}

}  // namespace VELK
