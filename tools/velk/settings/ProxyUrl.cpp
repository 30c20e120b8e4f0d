#include "settings/ProxyUrl.h"

#include <cctype>

namespace velk_cli {

namespace {

constexpr std::string_view kSeparator = "||~~||";
// RFC 1929 carries each of user name and password with a one-byte length.
constexpr size_t kSocks5CredentialLimit = 255;

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool PercentDecode(std::string_view in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

ProxyUrlResult Fail(std::string message) {
    ProxyUrlResult r;
    r.error = std::move(message);
    return r;
}

}  // namespace

ProxyUrlResult ProxyUrlToSetting(std::string_view url) {
    std::string lowered = Lower(url);
    if (url.empty() || lowered == "none" || lowered == "direct") {
        ProxyUrlResult r;
        r.ok = true;
        return r;
    }
    size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos)
        return Fail("proxy URL must start with http://, socks4:// or socks5://");
    std::string scheme = Lower(url.substr(0, schemeEnd));
    int mode = 0;
    if (scheme == "http")
        mode = 1;
    else if (scheme == "socks4")
        mode = 2;
    else if (scheme == "socks5" || scheme == "socks5h")
        mode = 3;
    else
        return Fail("unsupported proxy scheme \"" + scheme + "\" (use http, socks4 or socks5)");

    std::string_view rest = url.substr(schemeEnd + 3);
    size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    if (authorityEnd != std::string_view::npos && rest.substr(authorityEnd) != "/")
        return Fail("proxy URL must not have a path, query or fragment");

    std::string user, password;
    bool hasCredentials = false;
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        hasCredentials = true;
        std::string_view userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = userinfo.find(':');
        std::string_view rawUser = userinfo.substr(0, colon);
        std::string_view rawPassword =
            colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
        if (!PercentDecode(rawUser, user) || !PercentDecode(rawPassword, password))
            return Fail("proxy user name or password has a bad %-escape");
        if (user.empty()) return Fail("proxy URL has credentials without a user name");
    }
    if (mode == 2 && hasCredentials) return Fail("a socks4 proxy takes no user name or password");
    if (mode == 3 && (user.size() > kSocks5CredentialLimit || password.size() > kSocks5CredentialLimit))
        return Fail("socks5 proxy user name and password are limited to 255 bytes each");

    std::string host;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return Fail("proxy URL has a bad [IPv6] host");
        // The library dials "host:port", so an IPv6 host keeps its brackets.
        host = std::string(authority.substr(0, close + 1));
        std::string_view after = authority.substr(close + 1);
        if (after.empty() || after.front() != ':') return Fail("proxy URL needs a port (host:port)");
        portText = after.substr(1);
    } else {
        size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) return Fail("proxy URL needs a port (host:port)");
        host = std::string(authority.substr(0, colon));
        portText = authority.substr(colon + 1);
        if (host.find(':') != std::string::npos)
            return Fail("an IPv6 proxy host must be written in brackets, [::1]:port");
    }
    if (host.empty()) return Fail("proxy URL has no host");
    for (unsigned char c : host)
        if (c <= ' ' || c == 0x7F) return Fail("proxy host contains a blank or control character");
    if (portText.empty() || portText.size() > 5) return Fail("proxy port must be a number from 1 to 65535");
    long port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return Fail("proxy port must be a number from 1 to 65535");
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return Fail("proxy port must be a number from 1 to 65535");

    for (const std::string* field : {&host, &user, &password})
        if (field->find(kSeparator) != std::string::npos)
            return Fail("proxy URL must not contain the text \"||~~||\"");

    ProxyUrlResult r;
    r.ok = true;
    r.setting = std::to_string(mode);
    for (const std::string& field : {host, std::to_string(port), user, password}) {
        r.setting += kSeparator;
        r.setting += field;
    }
    return r;
}

}  // namespace velk_cli
