// The tunnel through real proxies (tinyproxy, microsocks, danted) to a
// scripted target on 127.0.0.1: the target's first bytes, sent the moment
// the tunnel stands, arrive intact, and a larger echo passes both ways.
// Refused credentials fail with the proxy's own answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>

#include "fixtures/RealProxies.h"
#include "fixtures/ScriptedPeer.h"
#include "fixtures/TempDir.h"
#include "fixtures/WireBytes.h"
#include "proxy/ProxySetting.h"
#include "proxy/ProxyTunnel.h"

using namespace velk_test;

namespace {

const std::string kUser = "velk";
const std::string kPassword = "s3cret-pass";

enum class Server { Tinyproxy, TinyproxyAuth, Microsocks, MicrosocksAuth, Dante };

// Each proxy starts once for the suite, on first use, so that a missing
// program fails only the tests that need it.
class RealProxyTunnel : public testing::Test {
protected:
    static RealProxy& Proxy(Server which) {
        auto& slot = proxies()[which];
        if (!slot) {
            switch (which) {
                case Server::Tinyproxy: slot = StartTinyproxy(); break;
                case Server::TinyproxyAuth: slot = StartTinyproxy(kUser, kPassword); break;
                case Server::Microsocks: slot = StartMicrosocks(); break;
                case Server::MicrosocksAuth: slot = StartMicrosocks(kUser, kPassword); break;
                case Server::Dante: slot = StartDante(); break;
            }
        }
        return *slot;
    }
    static void TearDownTestSuite() { proxies().clear(); }

private:
    static std::map<Server, std::unique_ptr<RealProxy>>& proxies() {
        static std::map<Server, std::unique_ptr<RealProxy>> all;
        return all;
    }
};

bool SendAllBytes(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

struct OpenCase {
    const char* name;
    Server server;
    int mode;
    std::string user, password;
    std::string targetHost;  // empty: the target's own 127.0.0.1
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

const OpenCase kOpenCases[] = {
    {"HttpTinyproxy", Server::Tinyproxy, 1, "", "", ""},
    {"HttpTinyproxyBasicAuth", Server::TinyproxyAuth, 1, kUser, kPassword, ""},
    {"Socks5Microsocks", Server::Microsocks, 3, "", "", ""},
    {"Socks5MicrosocksPassword", Server::MicrosocksAuth, 3, kUser, kPassword, ""},
    {"Socks4Dante", Server::Dante, 2, "", "", ""},
    {"Socks5Dante", Server::Dante, 3, "", "", ""},
    // Names: resolved here for SOCKS4, by the proxy for SOCKS5.
    {"Socks4DanteName", Server::Dante, 2, "", "", "localhost"},
    {"Socks5DanteName", Server::Dante, 3, "", "", "localhost"},
};

class TunnelOpens : public RealProxyTunnel, public testing::WithParamInterface<OpenCase> {};

TEST_P(TunnelOpens, FirstBytesArriveIntact) {
    const OpenCase& c = GetParam();
    const std::string greeting = EncodeTestFrame(L"OK \u4e2d\U0001F600");
    const std::string payload = PatternBytes(100000, 7);
    ScriptedPeer target({[&](PeerConnection& p) {
        // The target speaks first, before the client has sent anything.
        p.Write(greeting);
        p.Write(p.ReadExact(payload.size()));
    }});
    RealProxy& proxy = Proxy(c.server);
    // The setting text a host would give, read by the shared rules.
    const VELK::ProxyInfo info =
        VELK::ParseProxySetting(ProxySettingText(c.mode, proxy, c.user, c.password)).ToProxyInfo();
    const int fd = ConnectTo(proxy.host(), proxy.port());
    std::wstring reply;
    const int result = VELK::OpenProxyTunnel(info, fd, c.targetHost.empty() ? "127.0.0.1" : c.targetHost,
                                             target.port(), reply);
    EXPECT_EQ(result, VELK::kTunnelOpen) << std::string(reply.begin(), reply.end()) << "\n"
                                         << proxy.Transcript();
    if (result == VELK::kTunnelOpen) {
        EXPECT_EQ(RecvExact(fd, greeting.size()), greeting);
        EXPECT_TRUE(SendAllBytes(fd, payload));
        EXPECT_TRUE(RecvExact(fd, payload.size()) == payload) << "echo differs";
    }
    ::close(fd);
    if (result == VELK::kTunnelOpen) {
        EXPECT_TRUE(target.Wait());
    }
}

INSTANTIATE_TEST_SUITE_P(RealProxies, TunnelOpens, testing::ValuesIn(kOpenCases),
                         [](const testing::TestParamInfo<OpenCase>& info) {
                             return std::string(info.param.name);
                         });

struct RefusedCase {
    const char* name;
    Server server;
    int mode;
    std::string user, password;
    // The first line of the reply text (HTTP); empty for SOCKS, whose
    // handshakes leave the reply alone.
    std::wstring firstLine;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

const RefusedCase kRefusedCases[] = {
    {"HttpWrongPassword", Server::TinyproxyAuth, 1, kUser, "wrong", L"HTTP/1.0 401 Unauthorized"},
    {"HttpNoCredentials", Server::TinyproxyAuth, 1, "", "",
     L"HTTP/1.0 407 Proxy Authentication Required"},
    {"Socks5WrongPassword", Server::MicrosocksAuth, 3, kUser, "wrong", L""},
    {"Socks5NoCredentials", Server::MicrosocksAuth, 3, "", "", L""},
    // microsocks speaks SOCKS5 only.
    {"Socks4ToSocks5Only", Server::Microsocks, 2, "", "", L""},
};

class TunnelRefused : public RealProxyTunnel, public testing::WithParamInterface<RefusedCase> {};

TEST_P(TunnelRefused, FailsWithTheProxyAnswer) {
    const RefusedCase& c = GetParam();
    // Listening, so that only the proxy's refusal can fail the tunnel.
    ScriptedPeer target({});
    RealProxy& proxy = Proxy(c.server);
    const VELK::ProxyInfo info =
        VELK::ParseProxySetting(ProxySettingText(c.mode, proxy, c.user, c.password)).ToProxyInfo();
    const int fd = ConnectTo(proxy.host(), proxy.port());
    std::wstring reply = L"untouched";
    EXPECT_EQ(VELK::OpenProxyTunnel(info, fd, "127.0.0.1", target.port(), reply),
              VELK::kTunnelFailed);
    ::close(fd);
    if (c.mode == 1) {
        EXPECT_EQ(reply.substr(0, reply.find(L"\r\n")), c.firstLine);
        EXPECT_EQ(reply.find(L"\r\n\r\n"), reply.size() - 4) << "the answer is read whole";
    } else {
        EXPECT_EQ(reply, L"untouched");
    }
    EXPECT_EQ(target.accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(RealProxies, TunnelRefused, testing::ValuesIn(kRefusedCases),
                         [](const testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
