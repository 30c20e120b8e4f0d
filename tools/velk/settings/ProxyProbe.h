// When the library could not open its tunnel through a SOCKS proxy, it
// gives no reason. velk then asks the proxy once more itself, as the
// library did, and reads the proxy's answer, so that a message can say
// whether the proxy refused (its rules, a login) or could not reach the
// server.
#pragma once

#include <string>

namespace velk_cli {

struct ProxyVerdict {
    enum class Kind {
        kNotAsked,      // no SOCKS proxy in the setting
        kUnreachable,   // no connection to the proxy
        kNoAnswer,      // connected, but no answer within the limit
        kNotSocks,      // an answer that is not the SOCKS version asked for
        kWantsLogin,    // SOCKS5: a user name and password are required
        kLoginRefused,  // SOCKS5: the user name and password were refused
        kRefused,       // the proxy's answer to the connect request: code
        kClosed,        // the proxy closed the connection at the connect
                        // request (ssh -D does so when it cannot connect)
        kOpened,        // this time the proxy connected to the server
    };
    Kind kind = Kind::kNotAsked;
    int version = 0;  // 4 or 5
    int code = -1;    // the proxy's reply code (kRefused)
};

// setting: the library's proxy setting text (UTF-8,
// "mode||~~||host||~~||port||~~||user||~~||password", mode 2 SOCKS4, 3
// SOCKS5). Waits at most timeoutMs in all.
ProxyVerdict AskSocksProxy(const std::string& setting, const std::string& targetHost, int targetPort,
                           int timeoutMs);

// The proxy's reply code in words ("connection refused"), and whether it
// says that the proxy tried the server and failed (rather than declined).
std::string SocksReplyText(int version, int code);
bool SocksReplyBlamesServer(int version, int code);

}  // namespace velk_cli
