// A proxy URL, as a person writes it, turned into the library's proxy
// setting text: "mode||~~||host||~~||port||~~||user||~~||password" with mode
// 1 HTTP CONNECT, 2 SOCKS4, 3 SOCKS5.
//
//   http://[user:password@]host:port
//   socks4://host:port
//   socks5://[user:password@]host:port      (socks5h:// is the same here)
//
// "", "none" and "direct" mean no proxy (an empty setting). User and
// password may be percent-encoded (p%40ss for p@ss). Self-contained (the
// standard library only) so that the tests compile it in as it is.
#pragma once

#include <string>
#include <string_view>

namespace velk_cli {

struct ProxyUrlResult {
    bool ok = false;
    std::string setting;  // UTF-8; empty for "no proxy"
    std::string error;    // never holds the password
};

ProxyUrlResult ProxyUrlToSetting(std::string_view url);

}  // namespace velk_cli
