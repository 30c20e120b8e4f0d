// The CLI's proxy URLs and the library's proxy setting texts they become.
// The parser is compiled in as the CLI compiles it.
#include <gtest/gtest.h>

#include <string>

#include "settings/ProxyUrl.h"

namespace {

using velk_cli::ProxyUrlToSetting;

struct Good {
    const char* url;
    const char* setting;
};

const Good kGood[] = {
    {"", ""},
    {"none", ""},
    {"DIRECT", ""},
    {"http://127.0.0.1:3128", "1||~~||127.0.0.1||~~||3128||~~||||~~||"},
    {"http://127.0.0.1:3128/", "1||~~||127.0.0.1||~~||3128||~~||||~~||"},
    {"HTTP://proxy.example:8080", "1||~~||proxy.example||~~||8080||~~||||~~||"},
    {"http://alice:s3cret@10.0.0.1:3128", "1||~~||10.0.0.1||~~||3128||~~||alice||~~||s3cret"},
    {"http://alice@10.0.0.1:3128", "1||~~||10.0.0.1||~~||3128||~~||alice||~~||"},
    {"http://alice:@10.0.0.1:3128", "1||~~||10.0.0.1||~~||3128||~~||alice||~~||"},
    // Percent escapes in credentials; an "@" inside the password survives.
    {"http://al%69ce:p%40ss%3Aword@h:1", "1||~~||h||~~||1||~~||alice||~~||p@ss:word"},
    {"http://u:a@b@h:1", "1||~~||h||~~||1||~~||u||~~||a@b"},
    {"socks4://127.0.0.1:1080", "2||~~||127.0.0.1||~~||1080||~~||||~~||"},
    {"socks5://127.0.0.1:1080", "3||~~||127.0.0.1||~~||1080||~~||||~~||"},
    {"socks5h://localhost:1080", "3||~~||localhost||~~||1080||~~||||~~||"},
    {"socks5://bob:pw@127.0.0.1:65535", "3||~~||127.0.0.1||~~||65535||~~||bob||~~||pw"},
    // The library dials "host:port", so an IPv6 host keeps its brackets.
    {"socks5://[::1]:1080", "3||~~||[::1]||~~||1080||~~||||~~||"},
};

TEST(CliProxyUrl, BecomesTheSettingText) {
    for (const Good& c : kGood) {
        velk_cli::ProxyUrlResult r = ProxyUrlToSetting(c.url);
        EXPECT_TRUE(r.ok) << c.url << ": " << r.error;
        EXPECT_EQ(r.setting, c.setting) << c.url;
    }
}

struct Bad {
    const char* url;
    const char* errorPart;
};

const Bad kBad[] = {
    {"127.0.0.1:3128", "must start with"},
    {"ftp://h:21", "unsupported proxy scheme"},
    {"https://h:443", "unsupported proxy scheme"},
    {"http://h", "needs a port"},
    {"http://h:", "port must be"},
    {"http://h:0", "port must be"},
    {"http://h:65536", "port must be"},
    {"http://h:12x", "port must be"},
    {"http://h:99999999999999999999", "port must be"},
    {"http://:3128", "no host"},
    {"http://h:1/path", "must not have a path"},
    {"http://h:1?x=1", "must not have a path"},
    {"http://::1:1080", "in brackets"},
    {"http://[::1:1080", "bad [IPv6] host"},
    {"http://[::1]", "needs a port"},
    {"http://a%2:pw@h:1", "bad %-escape"},
    {"http://:pw@h:1", "without a user name"},
    {"socks4://u:pw@h:1", "takes no user name"},
    {"http://h||~~||x:1", "must not contain"},
    {"http://u:a||~~||b@h:1", "must not contain"},
    {"http://h x:1", "blank or control"},
};

TEST(CliProxyUrl, RefusesWhatCannotBeASetting) {
    for (const Bad& c : kBad) {
        velk_cli::ProxyUrlResult r = ProxyUrlToSetting(c.url);
        EXPECT_FALSE(r.ok) << c.url << " gave " << r.setting;
        EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << c.url << ": " << r.error;
    }
}

TEST(CliProxyUrl, Socks5CredentialsFitOneLengthByte) {
    std::string longest(255, 'u');
    EXPECT_TRUE(ProxyUrlToSetting("socks5://" + longest + ":" + longest + "@h:1").ok);
    EXPECT_FALSE(ProxyUrlToSetting("socks5://" + longest + "u:pw@h:1").ok);
    EXPECT_FALSE(ProxyUrlToSetting("socks5://u:" + longest + "p@h:1").ok);
    // HTTP Basic authentication has no such limit.
    EXPECT_TRUE(ProxyUrlToSetting("http://" + longest + "u:pw@h:1").ok);
}

TEST(CliProxyUrl, ErrorsNeverShowThePassword) {
    const char* urls[] = {"http://alice:TopSecret@h:99999", "http://alice:TopSecret@h:1/x",
                          "socks4://alice:TopSecret@h:1", "http://alice:TopSecret@:1",
                          "ftp://alice:TopSecret@h:1"};
    for (const char* url : urls) {
        velk_cli::ProxyUrlResult r = ProxyUrlToSetting(url);
        ASSERT_FALSE(r.ok) << url;
        EXPECT_EQ(r.error.find("TopSecret"), std::string::npos) << r.error;
    }
}

}  // namespace
