// The proxy handshakes against a scripted proxy: the exact bytes each mode
// sends, answers in pieces, refusals, garbage, closes and silence, and that
// the bytes right after a good answer belong to the target, untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "fixtures/ScriptedPeer.h"
#include "fixtures/WideText.h"
#include "fixtures/WireBytes.h"
#include "VELK_TaskRecord.h"
#include "proxy/ProxyTunnel.h"

using namespace velk_test;
using VELK::ProxyInfo;

namespace {

// Short, so that the silent-proxy cases stay quick; the default 5 s is
// checked once below.
constexpr int kShortLimitMs = 1000;
// Ends in a blank line, as an HTTP header does, so a tunnel that reads past the proxy's answer
// finds another header end in here and takes bytes that the test then misses.
const std::string kTargetFirst = "first bytes of the target\r\n\r\n";
const std::string kClientFirst = "first bytes of the client";
// A marker compared with Step::expect, never sent or awaited as bytes. The script returns at
// either marker, so a marker belongs in the last step.
const std::string kClose = "<close>";          // the client closes without sending more
const std::string kPeerCloses = "<peer closes>";  // the proxy closes its side

// Makes binary mismatches readable in the test output: the bytes 05 00 become "05 00 ". The buffer
// holds exactly two digits, a space and the terminator; the unsigned loop variable keeps 0xFF from
// widening to FFFFFFFF.
std::string Hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

// One request the proxy must receive and the answer it sends back, in
// pieces that leave the proxy separately.
struct Step {
    // Either the exact request or one of the two markers above.
    std::string expect;
    // May be empty: the proxy then says nothing and goes on to the next step.
    std::vector<std::string> answer;
};

struct TunnelCase {
    const char* name;
    ProxyInfo proxy;
    std::string targetHost;
    uint16_t targetPort;
    std::vector<Step> steps;
    // 0 also changes the script: the proxy then adds the target's first bytes to its last answer
    // and waits for the client's.
    int result;
    // Compared only for mode 1; in the other modes the reply must keep its initial value.
    std::wstring reply;
};

// Leaves the port unset, because the case table is built before any scripted peer is listening.
// Handshake fills it into its own copy.
ProxyInfo Proxy(int mode, const std::string& user = "", const std::string& password = "") {
    ProxyInfo p;
    p.mode = mode;
    p.host = "127.0.0.1";
    p.user = user;
    p.password = password;
    return p;
}

const std::string kHttpPlain =
    "CONNECT 192.0.2.1:80 HTTP/1.1\r\n"
    "User-Agent: ZIVizavu/0.1\r\n"
    "\r\n";
// The wording matters, not just the code 200: a row below expects "200 OK" to be refused.
const std::string kHttpOk = "HTTP/1.0 200 Connection established\r\n\r\n";
const std::string kHttp407 =
    "HTTP/1.0 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
    "\r\n";
const std::string kSocks4Request = Bytes({0x04, 0x01, 0x00, 0x50, 0xC0, 0x00, 0x02, 0x01, 0x00});
// Here the port follows the address, the reverse of SOCKS4. The fourth byte, 1, announces an IPv4
// address.
const std::string kSocks5Connect =
    Bytes({0x05, 0x01, 0x00, 0x01, 0xC0, 0x00, 0x02, 0x01, 0x00, 0x50});
const std::string kSocks5Granted = Bytes({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x04, 0x38});

std::string HttpWithUser(const std::string& base64) {
    return "CONNECT 192.0.2.1:80 HTTP/1.1\r\n"
           "Proxy-Connection: Keep-Alive\r\n"
           "Host: 192.0.2.1:80\r\n"
           "Proxy-Authorization: Basic " + base64 + "\r\n"
           "User-Agent: ZIVizavu/19.1\r\n"
           "\r\n";
}

// Rows that succeed end with an answer, rows that fail with a marker. A first step of kClose means
// the client must send nothing at all. In the SOCKS5 name row, 13 is the length of "files.example"
// and 0x1F55 is port 8021. A user of 256 characters cannot be described by a one-byte length, so
// the client must stop after the method answer. The names become test names: letters and digits
// only, no duplicates.
const TunnelCase kCases[] = {
    // HTTP CONNECT.
    {"HttpWithoutUserSendsThreeLines", Proxy(1), "192.0.2.1", 80, {{kHttpPlain, {kHttpOk}}}, 0, L""},
    {"HttpWithUserSendsHostAndCredentials", Proxy(1, "user", "pass"), "192.0.2.1", 80,
     {{HttpWithUser("dXNlcjpwYXNz"), {kHttpOk}}}, 0, L""},
    {"HttpLongCredentialsStayOneBase64Line",
     Proxy(1, "administrator.of.the.remote.file.service", "a long pass phrase, 32 bytes :-)"),
     "192.0.2.1", 80,
     {{HttpWithUser("YWRtaW5pc3RyYXRvci5vZi50aGUucmVtb3RlLmZpbGUuc2VydmljZTphIGxvbmcgcGFzcyBwaHJh"
                    "c2UsIDMyIGJ5dGVzIDotKQ=="),
       {kHttpOk}}},
     0, L""},
    {"HttpNameTargetTravelsAsText", Proxy(1), "files.example", 8021,
     {{"CONNECT files.example:8021 HTTP/1.1\r\nUser-Agent: ZIVizavu/0.1\r\n\r\n", {kHttpOk}}}, 0,
     L""},
    {"HttpAnswerWithHeadersInPieces", Proxy(1), "192.0.2.1", 80,
     {{kHttpPlain,
       {"HTTP/1.1 200 Conn", "ection established\r\nProxy-agent: test/1.0\r", "\n", "\r\n"}}},
     0, L""},
    {"HttpAnswerEndedByBareLineFeeds", Proxy(1), "192.0.2.1", 80,
     {{kHttpPlain, {"HTTP/1.1 200 Connection established\n\n"}}}, 0, L""},
    {"HttpRefusalGivesTheAnswer", Proxy(1), "192.0.2.1", 80, {{kHttpPlain, {kHttp407}}, {kClose, {}}},
     3, Wide(kHttp407)},
    {"HttpOtherSuccessWordingIsRefused", Proxy(1), "192.0.2.1", 80,
     {{kHttpPlain, {"HTTP/1.0 200 OK\r\n\r\n"}}, {kClose, {}}}, 3, L"HTTP/1.0 200 OK\r\n\r\n"},
    {"HttpRefusalTextIsUtf8", Proxy(1), "192.0.2.1", 80,
     {{kHttpPlain, {"HTTP/1.1 403 \xe7\xa6\x81\xe6\xad\xa2\r\n\r\n"}}, {kClose, {}}}, 3,
     L"HTTP/1.1 403 \u7981\u6b62\r\n\r\n"},
    {"HttpAnswerCutShortByClose", Proxy(1), "192.0.2.1", 80,
     {{kHttpPlain, {"HTTP/1.1 502 Bad"}}, {kPeerCloses, {}}}, 3, L"HTTP/1.1 502 Bad"},
    {"HttpCloseWithoutAnswer", Proxy(1), "192.0.2.1", 80, {{kHttpPlain, {}}, {kPeerCloses, {}}}, 3,
     L""},
    {"HttpRequestTooLongIsNotSent", Proxy(1), std::string(480, 'h'), 80, {{kClose, {}}}, 3, L""},
    // SOCKS4.
    {"Socks4SendsNineBytes", Proxy(2, "ignored", "ignored"), "192.0.2.1", 80,
     {{kSocks4Request, {Bytes({0x00, 0x5A}), Bytes({0x00, 0x50, 0xC0, 0x00, 0x02, 0x01})}}}, 0, L""},
    {"Socks4NameIsResolvedFirst", Proxy(2), "localhost", 80,
     {{Bytes({0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0x00}), {Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}}},
     0, L""},
    {"Socks4Refused", Proxy(2), "192.0.2.1", 80,
     {{kSocks4Request, {Bytes({0x00, 0x5B, 0, 0, 0, 0, 0, 0})}}, {kClose, {}}}, 3, L""},
    {"Socks4ShortAnswerThenClose", Proxy(2), "192.0.2.1", 80,
     {{kSocks4Request, {Bytes({0x00, 0x5A})}}, {kPeerCloses, {}}}, 3, L""},
    // SOCKS5.
    {"Socks5WithoutUser", Proxy(3), "192.0.2.1", 80,
     {{Bytes({0x05, 0x01, 0x00}), {Bytes({0x05, 0x00})}},
      {kSocks5Connect, {Bytes({0x05, 0x00}), Bytes({0x00, 0x01, 127}), Bytes({0, 0, 1, 0x04, 0x38})}}},
     0, L""},
    {"Socks5WithUser", Proxy(3, "user", "secret"), "192.0.2.1", 80,
     {{Bytes({0x05, 0x01, 0x02}), {Bytes({0x05}), Bytes({0x02})}},
      {Bytes({0x01, 4}) + "user" + Bytes({6}) + "secret", {Bytes({0x01, 0x00})}},
      {kSocks5Connect, {kSocks5Granted}}},
     0, L""},
    {"Socks5AuthenticationAskedThoughNotOffered", Proxy(3), "192.0.2.1", 80,
     {{Bytes({0x05, 0x01, 0x00}), {Bytes({0x05, 0x02})}},
      {Bytes({0x01, 0x00, 0x00}), {Bytes({0x01, 0x00})}},
      {kSocks5Connect, {kSocks5Granted}}},
     0, L""},
    {"Socks5NameTargetUsesDomainForm", Proxy(3), "files.example", 8021,
     {{Bytes({0x05, 0x01, 0x00}), {Bytes({0x05, 0x00})}},
      {Bytes({0x05, 0x01, 0x00, 0x03, 13}) + "files.example" + Bytes({0x1F, 0x55}),
       {kSocks5Granted}}},
     0, L""},
    {"Socks5Ipv6Target", Proxy(3), "::1", 80,
     {{Bytes({0x05, 0x01, 0x00}), {Bytes({0x05, 0x00})}},
      {Bytes({0x05, 0x01, 0x00, 0x04}) + std::string(15, '\0') + Bytes({1, 0x00, 0x50}),
       {kSocks5Granted}}},
     0, L""},
    {"Socks5BoundNameIsReadWhole", Proxy(3), "192.0.2.1", 80,
     {{Bytes({0x05, 0x01, 0x00}), {Bytes({0x05, 0x00})}},
      {kSocks5Connect,
       {Bytes({0x05, 0x00, 0x00, 0x03, 9}) + "proxy.lan", Bytes({0x04, 0x38})}}},
     0, L""},
    {"Socks5BoundIpv6IsReadWhole", Proxy(3), "192.0.2.1", 80,
     {{Bytes({0x05, 0x01, 0x00}), {Bytes({0x05, 0x00})}},
      {kSocks5Connect, {Bytes({0x05, 0x00, 0x00, 0x04}) + std::string(16, '\x11') + Bytes({1, 2})}}},
     0, L""},
    {"Socks5NoAcceptableMethod", Proxy(3), "192.0.2.1", 80,
     {{Bytes({0x05, 0x01, 0x00}), {Bytes({0x05, 0xFF})}}, {kClose, {}}}, 3, L""},
    {"Socks5WrongVersion", Proxy(3), "192.0.2.1", 80,
     {{Bytes({0x05, 0x01, 0x00}), {Bytes({0x04, 0x00})}}, {kClose, {}}}, 3, L""},
    {"Socks5PasswordRefused", Proxy(3, "user", "wrong"), "192.0.2.1", 80,
     {{Bytes({0x05, 0x01, 0x02}), {Bytes({0x05, 0x02})}},
      {Bytes({0x01, 4}) + "user" + Bytes({5}) + "wrong", {Bytes({0x01, 0x01})}},
      {kClose, {}}},
     3, L""},
    {"Socks5ConnectRefused", Proxy(3), "192.0.2.1", 80,
     {{Bytes({0x05, 0x01, 0x00}), {Bytes({0x05, 0x00})}},
      {kSocks5Connect, {Bytes({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0})}},
      {kClose, {}}},
     3, L""},
    {"Socks5UnknownBoundAddressType", Proxy(3), "192.0.2.1", 80,
     {{Bytes({0x05, 0x01, 0x00}), {Bytes({0x05, 0x00})}},
      {kSocks5Connect, {Bytes({0x05, 0x00, 0x00, 0x07, 0, 0})}},
      {kClose, {}}},
     3, L""},
    {"Socks5OverlongUserIsNotSent", Proxy(3, std::string(256, 'u'), "p"), "192.0.2.1", 80,
     {{Bytes({0x05, 0x01, 0x02}), {Bytes({0x05, 0x02})}}, {kClose, {}}}, 3, L""},
    {"Socks5CloseAfterGreeting", Proxy(3), "192.0.2.1", 80,
     {{Bytes({0x05, 0x01, 0x00}), {}}, {kPeerCloses, {}}}, 3, L""},
    // Other modes send nothing.
    {"Mode4Fails", Proxy(4), "192.0.2.1", 80, {{kClose, {}}}, 3, L""},
    {"Mode0Fails", Proxy(0), "192.0.2.1", 80, {{kClose, {}}}, 3, L""},
};

// GoogleTest finds this through the parameter's namespace and prints the name; otherwise it would
// dump the raw bytes of the struct.
void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.name; }

class Tunnel : public testing::TestWithParam<TunnelCase> {};

// Turns a row into the proxy's side of the conversation: read a request, compare it, send the
// answer in pieces, and after a success exchange the first data. The lambda owns a copy of the
// row, so it doesn't depend on the caller's reference.
PeerScript ProxyScript(const TunnelCase& c) {
    return [c](PeerConnection& peer) {
        // Without TCP_NODELAY the system could hold back a small piece until the previous one is
        // acknowledged and send it together with later ones.
        int on = 1;
        ::setsockopt(peer.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (size_t s = 0; s < c.steps.size(); ++s) {
            const Step& step = c.steps[s];
            // Both markers must be recognised before ReadExact below, which would otherwise wait
            // for the marker's text as if it were a request.
            if (step.expect == kPeerCloses) {
                peer.Close();
                return;
            }
            if (step.expect == kClose) {
                try {
                    // Only an empty read passes here, which is the client's close; bytes that do
                    // arrive are shown in hex by the failure.
                    EXPECT_EQ(Hex(peer.ReadSome(1024)), "") << "nothing more may be sent";
                } catch (const PeerError&) {
                    // A reset: the client closed with answer bytes it did not need unread.
                }
                return;
            }
            // Reads only as many bytes as expected. Surplus bytes of a request are not noticed
            // here but turn up in the next read and fail there.
            EXPECT_EQ(Hex(peer.ReadExact(step.expect.size())), Hex(step.expect));
            for (size_t i = 0; i < step.answer.size(); ++i) {
                // A copy, because the last piece of a successful row grows. In
                // Socks4SendsNineBytes the second piece has 6 bytes and goes out as 6 + 29 = 35.
                std::string piece = step.answer[i];
                // The target speaks at once after the last answer, glued to it.
                if (c.result == 0 && s + 1 == c.steps.size() && i + 1 == step.answer.size())
                    piece += kTargetFirst;
                peer.Write(piece);
                // Lets each piece arrive on its own.
                if (i + 1 < step.answer.size())
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        }
        // Shows that the other direction works too, with nothing of the handshake left in front of
        // the client's data.
        if (c.result == 0) {
            EXPECT_EQ(peer.ReadExact(kClientFirst.size()), kClientFirst);
        }
    };
}

TEST_P(Tunnel, Handshake) {
    const TunnelCase& c = GetParam();
    ScriptedPeer peer({ProxyScript(c)});
    const int fd = ConnectTo("127.0.0.1", peer.port());
    // Starts non-blocking: the tunnel must make it blocking.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The row is const and shared, so the port the peer got at run time goes into a copy.
    ProxyInfo proxy = c.proxy;
    proxy.port = peer.port();
    // Tells the modes apart: HTTP replaces this text even on success, where the expected reply is
    // empty.
    std::wstring reply = L"untouched";
    const int result =
        VELK::OpenProxyTunnel(proxy, fd, c.targetHost, c.targetPort, reply, kShortLimitMs);
    EXPECT_EQ(result, c.result);
    // The SOCKS handshakes and the other modes leave the reply as it was.
    EXPECT_EQ(reply, c.proxy.mode == 1 ? c.reply : L"untouched");
    // Checked after refusals as well as successes. For modes 0 and 4 the test demands nothing of
    // the socket's settings.
    if (c.proxy.mode >= 1 && c.proxy.mode <= 3) {
        timeval tv{};
        socklen_t size = sizeof tv;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &size), 0);
        // The option comes back as seconds and microseconds: 1 s and 0 us give 1 * 1000 + 0 =
        // 1000.
        EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, kShortLimitMs);
        // The receive time-out works only on a blocking socket; a non-blocking one would return at
        // once when no data is there.
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    }
    if (result == 0) {
        // Nothing of the proxy's answer is left, nothing of the target's taken.
        EXPECT_EQ(RecvExact(fd, kTargetFirst.size()), kTargetFirst);
        EXPECT_EQ(::send(fd, kClientFirst.data(), kClientFirst.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(kClientFirst.size()));
    }
    ::close(fd);
    // Must follow the close above: scripts ending in kClose wait for exactly that, and waiting for
    // them first would hold both sides up.
    EXPECT_TRUE(peer.Wait());
}

INSTANTIATE_TEST_SUITE_P(Modes, Tunnel, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TunnelCase>& info) {
                             return std::string(info.param.name);
                         });

// A proxy that answers nothing: each mode gives up after the receive
// time-out (shortened here) instead of waiting.
TEST(TunnelSilence, EachModeGivesUpAtTheLimit) {
    struct Case {
        int mode;
        // For SOCKS5 only the greeting, since the connect request is not sent until the proxy has
        // chosen a method.
        std::string request;
    } cases[] = {
        {1, kHttpPlain},
        {2, kSocks4Request},
        {3, Bytes({0x05, 0x01, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Capturing by reference works because Wait is called before this round of the loop ends.
        ScriptedPeer peer({[&c](PeerConnection& p) {
            EXPECT_EQ(Hex(p.ReadExact(c.request.size())), Hex(c.request));
            // Ten seconds are well above the tunnel's limit of one, so the receive ends by its
            // time-out and not because the proxy closed.
            EXPECT_TRUE(p.WaitForClose(10000));
        }});
        const int fd = ConnectTo("127.0.0.1", peer.port());
        ProxyInfo proxy = Proxy(c.mode);
        proxy.port = peer.port();
        std::wstring reply;
        // Cleared so that the EAGAIN below comes from the tunnel; that is how Linux reports an
        // expired receive time-out.
        errno = 0;
        EXPECT_EQ(VELK::OpenProxyTunnel(proxy, fd, "192.0.2.1", 80, reply, kShortLimitMs), 3);
        // What the failed receive reports stays for the caller.
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(reply, L"");
        ::close(fd);
        EXPECT_TRUE(peer.Wait());
    }
}

// What a refused tunnel leaves in errno decides whether a new connection
// may mend it: a proxy that could not reach the server (or closed at the
// connect request, as ssh -D does) leaves a connection failure, a proxy
// that refused by its own rules does not.
TEST(TunnelRefusals, LeaveANumberThatTellsWhetherARetryCanHelp) {
    struct Case {
        const char* name;
        int mode;
        std::string request;
        std::string answer;  // to the connect request; empty: the proxy closes
        int number;
    } cases[] = {
        {"http 500 (tinyproxy, closed port)", 1, kHttpPlain, "HTTP/1.0 500 Unable to connect\r\n\r\n", ECONNREFUSED},
        {"http 502", 1, kHttpPlain, "HTTP/1.1 502 Bad Gateway\r\n\r\n", ECONNREFUSED},
        {"http 503 (squid, closed port)", 1, kHttpPlain, "HTTP/1.1 503 Service Unavailable\r\n\r\n",
         ECONNREFUSED},
        {"http 504", 1, kHttpPlain, "HTTP/1.1 504 Gateway Timeout\r\n\r\n", ETIMEDOUT},
        {"http 403", 1, kHttpPlain, "HTTP/1.0 403 Access violation\r\n\r\n", EACCES},
        {"http 407", 1, kHttpPlain, kHttp407, EACCES},
        {"not http", 1, kHttpPlain, "SSH-2.0-OpenSSH\r\n\r\n", EPROTO},
        {"socks4 rejected or failed", 2, kSocks4Request, Bytes({0x00, 0x5B, 0, 0, 0, 0, 0, 0}), ECONNREFUSED},
        // A SOCKS5-only proxy closes at a SOCKS4 request: the wrong kind.
        {"socks4 closed", 2, kSocks4Request, "", EPROTO},
        {"http closed", 1, kHttpPlain, "", EPROTO},
        {"socks5 network unreachable", 3, kSocks5Connect, Bytes({0x05, 0x03}), ENETUNREACH},
        {"socks5 host unreachable", 3, kSocks5Connect, Bytes({0x05, 0x04}), EHOSTUNREACH},
        {"socks5 connection refused", 3, kSocks5Connect, Bytes({0x05, 0x05}), ECONNREFUSED},
        {"socks5 ttl expired", 3, kSocks5Connect, Bytes({0x05, 0x06}), ETIMEDOUT},
        {"socks5 not allowed by rules", 3, kSocks5Connect, Bytes({0x05, 0x02}), EACCES},
        {"socks5 general failure", 3, kSocks5Connect, Bytes({0x05, 0x01}), EACCES},
        {"socks5 closed at the connect request", 3, kSocks5Connect, "", ECONNRESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer({[&c](PeerConnection& p) {
            if (c.mode == 3) {
                EXPECT_EQ(Hex(p.ReadExact(3)), Hex(Bytes({0x05, 0x01, 0x00})));
                p.Write(Bytes({0x05, 0x00}));
            }
            EXPECT_EQ(Hex(p.ReadExact(c.request.size())), Hex(c.request));
            if (!c.answer.empty()) {
                p.Write(c.answer);
                EXPECT_TRUE(p.WaitForClose(10000));
            }
        }});
        const int fd = ConnectTo("127.0.0.1", peer.port());
        ProxyInfo proxy = Proxy(c.mode);
        proxy.port = peer.port();
        std::wstring reply;
        errno = EINPROGRESS;  // what a connect left before
        EXPECT_EQ(VELK::OpenProxyTunnel(proxy, fd, "192.0.2.1", 80, reply, kShortLimitMs), 3);
        EXPECT_EQ(errno, c.number);
        ::close(fd);
        EXPECT_TRUE(peer.Wait());
    }
    EXPECT_TRUE(VELK::IsConnectionFailure(ECONNREFUSED) && VELK::IsConnectionFailure(ENETUNREACH) &&
                VELK::IsConnectionFailure(EHOSTUNREACH) && VELK::IsConnectionFailure(ETIMEDOUT) &&
                VELK::IsConnectionFailure(ECONNRESET));
    EXPECT_FALSE(VELK::IsConnectionFailure(EACCES) || VELK::IsConnectionFailure(EPROTO));
}

// An answer to the SOCKS5 greeting that is no SOCKS5 (an HTTP proxy's) or
// a close there is the wrong kind of proxy, never a connection failure,
// whatever an earlier call left in errno.
TEST(TunnelRefusals, TheWrongKindOfProxyIsNoConnectionFailure) {
    for (const std::string& answer : {std::string("HTTP/1.1 400 Bad Request\r\n\r\n"), std::string()}) {
        SCOPED_TRACE(answer);
        ScriptedPeer peer({[&answer](PeerConnection& p) {
            EXPECT_EQ(Hex(p.ReadExact(3)), Hex(Bytes({0x05, 0x01, 0x00})));
            if (!answer.empty()) {
                p.Write(answer);
                EXPECT_TRUE(p.WaitForClose(10000));
            }
        }});
        const int fd = ConnectTo("127.0.0.1", peer.port());
        ProxyInfo proxy = Proxy(3);
        proxy.port = peer.port();
        std::wstring reply;
        errno = EAGAIN;
        EXPECT_EQ(VELK::OpenProxyTunnel(proxy, fd, "192.0.2.1", 80, reply, kShortLimitMs), 3);
        EXPECT_EQ(errno, EPROTO);
        ::close(fd);
        EXPECT_TRUE(peer.Wait());
    }
}

// A header without its end is read no further than 8 KiB; the rest stays.
TEST(TunnelLimits, EndlessHttpHeaderStopsAtEightKiB) {
    // 37 bytes of status line and 16384 of filler, 16421 in all, with no blank line anywhere to
    // end the header.
    const std::string answer = "HTTP/1.1 200 Connection established\r\n" + std::string(16384, 'x');
    ScriptedPeer peer({[&answer](PeerConnection& p) {
        p.ReadExact(kHttpPlain.size());
        p.Write(answer);
        // Ends the stream after the answer, so that the RecvExact below, which asks for more than
        // is left, stops there. Waiting for the client's close afterwards keeps the connection up
        // while it reads.
        p.ShutdownWrite();
        EXPECT_TRUE(p.WaitForClose(10000));
    }});
    const int fd = ConnectTo("127.0.0.1", peer.port());
    ProxyInfo proxy = Proxy(1);
    std::wstring reply;
    // The designed check still decides: the success line is in the answer.
    EXPECT_EQ(VELK::OpenProxyTunnel(proxy, fd, "192.0.2.1", 80, reply, 10000), 0);
    // With 8192 bytes taken by the tunnel, 16421 - 8192 = 8229 must still be in the socket.
    EXPECT_EQ(RecvExact(fd, answer.size()).size(), answer.size() - VELK::kHttpAnswerLimit);
    ::close(fd);
    EXPECT_TRUE(peer.Wait());
}

// The designed receive time-out, once with its real value.
TEST(TunnelLimits, DefaultReceiveTimeoutIsFiveSeconds) {
    ScriptedPeer peer({[](PeerConnection& p) {
        // The three bytes of the greeting without a user. The content is not compared here; this
        // script only has to bring the handshake to its end.
        p.ReadExact(3);
        p.Write(Bytes({0x05, 0x00}));
        p.ReadExact(kSocks5Connect.size());
        p.Write(kSocks5Granted);
        p.WaitForClose(10000);
    }});
    const int fd = ConnectTo("127.0.0.1", peer.port());
    ProxyInfo proxy = Proxy(3);
    std::wstring reply;
    // The time limit argument is left out, so the default applies.
    EXPECT_EQ(VELK::OpenProxyTunnel(proxy, fd, "192.0.2.1", 80, reply), 0);
    timeval tv{};
    socklen_t size = sizeof tv;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &size), 0);
    // Read after the tunnel has returned: the option stays on the socket, so the caller's own
    // receives are limited by it as well.
    EXPECT_EQ(tv.tv_sec, 5);
    EXPECT_EQ(tv.tv_usec, 0);
    ::close(fd);
    EXPECT_TRUE(peer.Wait());
}

}  // namespace
