// velk through real proxies (tinyproxy, microsocks, danted) that do not
// connect: each failure names the proxy, what it answered, and whether the
// proxy refused or could not reach the server, in the user's words: no
// library text, no raw HTTP answer, no error number that tells nothing, no
// proxy password.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "view/ExitCodes.h"
#include "fixtures/FreePort.h"
#include "fixtures/RealProxies.h"

namespace {

using namespace velk_cli_test;

class CliProxyFailures : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(velk_cli_test::HaveBinaries());
        server_ = std::make_unique<velk_test::ServerProcess>();
    }
    std::vector<std::string> Env(uint16_t port) const {
        std::vector<std::string> env = velk_cli_test::ServerEnvironment(*server_, state_.path());
        velk_cli_test::SetEnv(env, "VELK_PORT", std::to_string(port));
        return env;
    }
    std::string Url(const char* scheme, const velk_test::RealProxy& proxy, const std::string& login = "") const {
        return std::string(scheme) + "://" + login + proxy.host() + ":" + std::to_string(proxy.port());
    }

    std::unique_ptr<velk_test::ServerProcess> server_;
    velk_test::TempDir state_;
};

TEST_F(CliProxyFailures, SaysWhatTheProxyAnswered) {
    auto tinyproxy = velk_test::StartTinyproxy();
    auto tinyproxyLogin = velk_test::StartTinyproxy("proxy-user", "proxy-pass");
    auto microsocks = velk_test::StartMicrosocks();
    auto microsocksLogin = velk_test::StartMicrosocks("proxy-user", "proxy-pass");
    auto dante = velk_test::StartDante();
    const uint16_t served = server_->port();
    const uint16_t closed = velk_test::PickFreePort();

    struct Case {
        const char* what;
        std::string url;
        uint16_t port;
        std::vector<std::string> says;
        // A proxy that could not reach the server, or gave no answer in
        // time, is a network failure; its refusals and the wrong kind of
        // proxy are not.
        int exit = velk_cli::kExitFailure;
    } cases[] = {
        {"HTTP proxy, server down", Url("http", *tinyproxy), closed,
         {"the proxy " + Url("http", *tinyproxy) + " could not reach the server 127.0.0.1:" +
              std::to_string(closed),
          "is velk-server running there"},
         velk_cli::kExitNetwork},
        {"HTTP proxy wants a login", Url("http", *tinyproxyLogin), served,
         {"asks for a user name and password", "407", "http://USER:PASSWORD@HOST:PORT"}},
        {"HTTP proxy, wrong login", Url("http", *tinyproxyLogin, "proxy-user:Wr0ngSecret@"), served,
         {"the proxy " + Url("http", *tinyproxyLogin, "proxy-user@") + " refused the user name and password"}},
        {"SOCKS5 proxy, server down", Url("socks5", *microsocks), closed,
         {"the proxy " + Url("socks5", *microsocks) + " could not reach the server 127.0.0.1:" +
              std::to_string(closed),
          "connection refused", "is velk-server running there"},
         velk_cli::kExitNetwork},
        {"SOCKS5 proxy wants a login", Url("socks5", *microsocksLogin), served,
         {"asks for a user name and password", "socks5://USER:PASSWORD@HOST:PORT"}},
        {"SOCKS5 proxy, wrong login", Url("socks5", *microsocksLogin, "proxy-user:Wr0ngSecret@"), served,
         {"the proxy " + Url("socks5", *microsocksLogin, "proxy-user@") + " refused the user name and password"}},
        {"SOCKS4 proxy, server down", Url("socks4", *dante), closed,
         {"the proxy " + Url("socks4", *dante) + " did not connect to the server 127.0.0.1:" +
              std::to_string(closed)},
         velk_cli::kExitNetwork},
        {"an HTTP URL at a SOCKS proxy", Url("http", *microsocks), served,
         {"answered something that is not HTTP", "is that port an HTTP proxy"}},
        {"a SOCKS4 URL at a SOCKS5-only proxy", Url("socks4", *microsocks), served,
         {"does not answer as a SOCKS4 proxy"}},
        // The proxy waits for an HTTP request: to a SOCKS greeting it says nothing.
        {"a SOCKS5 URL at an HTTP proxy", Url("socks5", *tinyproxy), served,
         {"took the connection but did not answer within 5 s"},
         velk_cli::kExitNetwork},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r = RunVelk({"--proxy", c.url, "ls", "D:/"}, Env(c.port));
        EXPECT_EQ(r.exit, c.exit) << r.Transcript();
        ASSERT_EQ(r.errLines.size(), 1u) << r.Transcript();
        EXPECT_EQ(r.errLines[0].rfind("velk: ", 0), 0u) << r.Transcript();
        for (const std::string& part : c.says) EXPECT_TRUE(Has(r.err, part)) << part << "\n" << r.Transcript();
        for (const char* never : {"\xE8\xBF\x9E", "(error", "HTTP/1.", "Content-Type", "Wr0ngSecret"})
            EXPECT_FALSE(Has(r.err, never)) << never << "\n" << r.Transcript();
    }
}

}  // namespace
