// The real proxies the end-to-end tests rely on, driven with raw bytes: they
// start, listen, and reach a loopback target the way the tests expect.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "fixtures/RealProxies.h"
#include "fixtures/ScriptedPeer.h"
#include "fixtures/WireBytes.h"

using namespace velk_test;

namespace {

// Starts each proxy, sends it hand-written CONNECT or SOCKS requests over a small blocking socket,
// checks the reply bytes, and then passes "ping" through the tunnel to a scripted target that
// echoes four bytes. The reply must be read to its exact end before the echo, because both arrive
// on the same stream. The target holds one script for each tunnel expected to open, and its Wait
// closes each test.
class Socket {
public:
    Socket(const std::string& host, uint16_t port) : fd_(ConnectTo(host, port)) {
        // A receive that waits longer than five seconds fails, so a silent proxy gives a short
        // string and a failed comparison, not a hung test.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Socket() { ::close(fd_); }
    void Send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    std::string Recv(size_t n) {
        std::string out;
        char buf[512];
        while (out.size() < n) {
            // Asks only for what is still missing, so later bytes stay in the socket: after a
            // 10-byte reply the echo waits for the next Recv.
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    std::string RecvHttpHead() {
        std::string out;
        char c;
        // Reads single bytes so that nothing behind the blank line is taken from the tunnel; a
        // close, a timeout or 8192 bytes also ends the head.
        while (out.size() < 8192 && out.find("\r\n\r\n") == std::string::npos &&
               ::recv(fd_, &c, 1, 0) == 1)
            out.push_back(c);
        return out;
    }

private:
    int fd_;
};

// High byte first, as SOCKS carries ports: 8080 is 0x1F90 and becomes 0x1F, 0x90.
std::string PortBytes(uint16_t port) { return Bytes({port >> 8, port & 0xFF}); }

PeerScript Echo() {
    return [](PeerConnection& c) { c.Write(c.ReadExact(4)); };
}

}  // namespace

TEST(RealProxies, TinyproxyConnects) {
    ScriptedPeer target({Echo()});
    auto proxy = StartTinyproxy();
    Socket s(proxy->host(), proxy->port());
    s.Send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n");
    std::string head = s.RecvHttpHead();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.0 200 Connection established") << head;
    s.Send("ping");
    EXPECT_EQ(s.Recv(4), "ping") << proxy->Transcript();
    EXPECT_TRUE(target.Wait());
}

TEST(RealProxies, TinyproxyBasicAuthentication) {
    auto proxy = StartTinyproxy("alice", "s3cret");
    struct Case {
        std::string header;
        std::string firstLine;
    } cases[] = {
        {"", "HTTP/1.0 407 Proxy Authentication Required"},
        {"Proxy-Authorization: Basic YWxpY2U6d3Jvbmc=\r\n", "HTTP/1.0 401 Unauthorized"},
        {"Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n", "HTTP/1.0 200 Connection established"},
    };
    // One script is enough for three cases, because only the right credentials open a tunnel.
    ScriptedPeer target({Echo()});
    for (const auto& c : cases) {
        Socket s(proxy->host(), proxy->port());
        s.Send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n" + c.header +
               "\r\n");
        std::string head = s.RecvHttpHead();
        EXPECT_EQ(head.substr(0, head.find("\r\n")), c.firstLine) << head;
        if (c.firstLine.find(" 200 ") != std::string::npos) {
            s.Send("ping");
            EXPECT_EQ(s.Recv(4), "ping");
        }
    }
    EXPECT_TRUE(target.Wait());
}

TEST(RealProxies, SocksProxiesConnect) {
    ScriptedPeer target({Echo(), Echo(), Echo(), Echo()});
    const std::string local = Bytes({127, 0, 0, 1});
    auto socks5 = [&](const RealProxy& proxy, const std::string& user, const std::string& pass) {
        Socket s(proxy.host(), proxy.port());
        // Version 5 with one method offered: 0 is no authentication, 2 is user name and password.
        s.Send(Bytes({5, 1, user.empty() ? 0 : 2}));
        EXPECT_EQ(s.Recv(2), Bytes({5, user.empty() ? 0 : 2})) << proxy.name();
        if (!user.empty()) {
            s.Send(Bytes({1, static_cast<int>(user.size())}) + user +
                   Bytes({static_cast<int>(pass.size())}) + pass);
            EXPECT_EQ(s.Recv(2), Bytes({1, 0}));
        }
        // Command 1 is connect, address type 1 is IPv4. The reply has 4 + 4 + 2 bytes; the bound
        // address and port are the proxy's choice and are not compared.
        s.Send(Bytes({5, 1, 0, 1}) + local + PortBytes(target.port()));
        EXPECT_EQ(s.Recv(10).substr(0, 4), Bytes({5, 0, 0, 1})) << proxy.name();
        s.Send("ping");
        EXPECT_EQ(s.Recv(4), "ping") << proxy.name();
    };
    auto dante = StartDante();
    socks5(*dante, "", "");
    socks5(*StartMicrosocks(), "", "");
    socks5(*StartMicrosocks("bob", "pw"), "bob", "pw");
    {
        Socket s(dante->host(), dante->port());
        // SOCKS4 puts the port before the address, and the zero byte ends an empty user id. In the
        // 8-byte reply 0x5A means granted.
        s.Send(Bytes({4, 1}) + PortBytes(target.port()) + local + Bytes({0}));
        EXPECT_EQ(s.Recv(8).substr(0, 2), Bytes({0, 0x5A})) << dante->Transcript();
        s.Send("ping");
        EXPECT_EQ(s.Recv(4), "ping");
    }
    EXPECT_TRUE(target.Wait());
}
