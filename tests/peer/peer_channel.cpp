// The command channel against a scripted server: reuse and repair of
// connections, the login request, resets, time-outs, candidates and proxies.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel/CmdChannel.h"
#include "fixtures/FreePort.h"
#include "fixtures/ScriptedPeer.h"
#include "peer/RequestText.h"
#include "platform/CharacterSets.h"
#include "support/RuntimeStrings.h"

namespace {

using velk_test::DefaultLogin;
using velk_test::PeerConnection;
using velk_test::PickFreePort;
using velk_test::ScriptedPeer;
using VELK::CCmdChannel;

constexpr int kShortTimeout = 1;  // seconds; every time-out path here uses it
const std::wstring kServer = L"127.0.0.1";
// Compared as a whole text, so every letter must match what the channel reports. The system's
// message and the error number in parentheses follow it.
const std::wstring kSendFailed =
    L"SendComand function detected data send failed, please check whether the server open.";
// Comes once, after the lines for all the failed candidates, and not once for each of them.
const std::wstring kHint =
    L"\nMake sure that service to open and make sure service has open the server port.";

// Takes the wording from the C library at run time, so the expected texts don't depend on how one
// system phrases an error.
std::wstring SystemText(int number) { return RADOZEZ::SystemText(std::strerror(number)); }

// Bounded wait until the client side of a connection has something to read.
bool BecomesReadable(int handle, int timeoutMs) {
    // POLLIN is also raised by an end of stream, which is how a test learns that the peer's close
    // has arrived. A time-out gives 0 and an error -1, and both come back as false.
    pollfd p{handle, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
}

// The peer's side of one exchange: the login request, one request, one
// answer.
void ServeOne(PeerConnection& c, const std::wstring& request, const std::wstring& answer) {
    // A new connection opens with a login, so this fits only the first exchange on a connection.
    // Scripts that go on afterwards read the next request directly, and a repeated login would
    // fail there.
    EXPECT_EQ(c.ReadFrame(), DefaultLogin());
    EXPECT_EQ(c.ReadFrame(), request);
    c.WriteFrame(answer);
}

// Sends with no Windows user or password for the call and with the channel's time-out in force.
// The result is 0 on success and -1 on failure, with the reason in errorText and errorNumber.
int Send(CCmdChannel& channel, uint16_t port, const std::wstring& request, std::wstring& answer,
         const std::wstring& server = kServer) {
    return channel.SendCommand(server, port, L"", L"", request, answer, false);
}

// The exchange gave up on resets: the reset with its own number, no answer,
// the connection gone.
void ExpectResetReported(CCmdChannel& channel, const std::wstring& answer) {
    // The number appears twice, inside the text and in errorNumber, and both must be that of the
    // reset. The empty answer matters because callers pass in "stale" to see it cleared.
    EXPECT_EQ(channel.errorText,
              kSendFailed + SystemText(ECONNRESET) + L"(" + std::to_wstring(ECONNRESET) + L")");
    EXPECT_EQ(channel.errorNumber, ECONNRESET);
    EXPECT_EQ(answer, L"");
    EXPECT_EQ(channel.FindServer(kServer), nullptr);
}

// A peer takes a list of scripts, one for each connection in the order they are accepted. A single
// script therefore has to serve both commands.
TEST(CommandChannel, QuietConnectionIsReusedWithOneLogin) {
    ScriptedPeer peer({[](PeerConnection& c) {
        ServeOne(c, L"first", L"answer 1");
        // Expects the request with no login before it, since the connection is already logged in.
        EXPECT_EQ(c.ReadFrame(), L"second");
        c.WriteFrame(L"answer 2");
    }});
    CCmdChannel channel(kShortTimeout);
    std::wstring answer;
    ASSERT_EQ(Send(channel, peer.port(), L"first", answer), 0) << channel.errorText;
    EXPECT_EQ(answer, L"answer 1");
    ASSERT_EQ(Send(channel, peer.port(), L"second", answer), 0) << channel.errorText;
    EXPECT_EQ(answer, L"answer 2");
    EXPECT_TRUE(peer.Wait());
    // One accepted connection for two commands is the proof of reuse; the answers alone would look
    // the same after a reconnect.
    EXPECT_EQ(peer.accepted(), 1);
}

// The values contain &, quotes and angle brackets, so the login matches only if the channel
// escapes them for XML. Server, port, session, user and password come from SetLoginInfo, while the
// Windows pair comes from the call itself.
TEST(CommandChannel, LoginRequestCarriesTheSettingsAndPerCallTexts) {
    velk_test::LoginFields login;
    login.loginServer = L"10.1.9.9";
    // The setting below is 8000 + 65536 = 73536, of which the low 16 bits are 8000 again.
    login.port = L"8000";
    login.sessionId = L"s&1";
    login.user = L"bob";
    login.pwd = L"se\"cret";
    login.winUser = L"wu";
    login.winUserPwd = L"wp<>";
    // Captures login by reference, so login must be declared before the peer and outlive it.
    ScriptedPeer peer({[&](PeerConnection& c) {
        EXPECT_EQ(c.ReadFrame(), velk_test::LoginText(login));
        EXPECT_EQ(c.ReadFrame(), L"request");
        c.WriteFrame(L"ok");
    }});
    CCmdChannel channel(kShortTimeout);
    // Only the low 16 bits of the login port count.
    channel.SetLoginInfo(L"10.1.9.9", 8000 + 65536, L"", L"s&1", L"bob", L"se\"cret");
    std::wstring answer;
    ASSERT_EQ(channel.SendCommand(kServer, peer.port(), L"wu", L"wp<>", L"request", answer, false),
              0)
        << channel.errorText;
    EXPECT_TRUE(peer.Wait());
}

TEST(CommandChannel, ReconnectsWhenThePeerClosedAnIdleConnection) {
    ScriptedPeer peer({[](PeerConnection& c) {
                           ServeOne(c, L"one", L"1");
                           c.Close();
                       },
                       [](PeerConnection& c) { ServeOne(c, L"two", L"2"); }});
    CCmdChannel channel(kShortTimeout);
    std::wstring answer;
    ASSERT_EQ(Send(channel, peer.port(), L"one", answer), 0) << channel.errorText;
    ASSERT_NE(channel.FindServer(kServer), nullptr);
    // Waits until the close has reached this side. Without it the second request could leave
    // first, which is the different case of the next test.
    ASSERT_TRUE(BecomesReadable(channel.FindServer(kServer)->stream.get_handle(), 5000));
    ASSERT_EQ(Send(channel, peer.port(), L"two", answer), 0) << channel.errorText;
    EXPECT_EQ(answer, L"2");
    EXPECT_TRUE(peer.Wait());
    // The second command had to open a connection of its own, and its script expects a new login
    // on it.
    EXPECT_EQ(peer.accepted(), 2);
}

TEST(CommandChannel, AnIdleConnectionClosedAsTheRequestWentIsRetriedOnANewOne) {
    // The server's end of stream was still on its way when the connection
    // looked idle: the request went out and met the close.
    ScriptedPeer peer({[](PeerConnection& c) {
                           ServeOne(c, L"one", L"1");
                           // Reading the request before closing makes sure it was really sent on
                           // the old connection. The channel then has to log in again and send the
                           // same request once more, while the caller sees only a success.
                           EXPECT_EQ(c.ReadFrame(), L"two");
                           c.Close();
                       },
                       [](PeerConnection& c) { ServeOne(c, L"two", L"2"); }});
    CCmdChannel channel(kShortTimeout);
    std::wstring answer;
    ASSERT_EQ(Send(channel, peer.port(), L"one", answer), 0) << channel.errorText;
    ASSERT_EQ(Send(channel, peer.port(), L"two", answer), 0) << channel.errorText;
    EXPECT_EQ(answer, L"2");
    EXPECT_TRUE(peer.Wait());
    EXPECT_EQ(peer.accepted(), 2);
}

// Here the connection fails during its very first exchange, so the retry isn't limited to
// connections that had worked before and gone idle.
TEST(CommandChannel, ResetAfterTheLoginIsRetriedOnANewConnection) {
    ScriptedPeer peer({[](PeerConnection& c) {
                           EXPECT_EQ(c.ReadFrame(), DefaultLogin());
                           c.Reset();
                       },
                       [](PeerConnection& c) { ServeOne(c, L"request", L"done"); }});
    CCmdChannel channel(kShortTimeout);
    std::wstring answer;
    ASSERT_EQ(Send(channel, peer.port(), L"request", answer), 0) << channel.errorText;
    EXPECT_EQ(answer, L"done");
    EXPECT_TRUE(peer.Wait());
    EXPECT_EQ(peer.accepted(), 2);
}

TEST(CommandChannel, ResetsInARowAreRetriedABoundedNumberOfTimes) {
    std::vector<velk_test::PeerScript> scripts;
    // The bound is inclusive: n retries come on top of the first attempt, so n + 1 connections are
    // served and each of them is reset.
    for (int i = 0; i <= VELK::kResetRetries; ++i)
        scripts.push_back([](PeerConnection& c) {
            EXPECT_EQ(c.ReadFrame(), DefaultLogin());
            c.Reset();
        });
    ScriptedPeer peer(scripts);
    CCmdChannel channel(kShortTimeout);
    std::wstring answer = L"stale";
    // A further attempt would wait on a connection nobody serves and fail
    // with a time-out instead.
    ASSERT_EQ(Send(channel, peer.port(), L"request", answer), -1);
    // After the last retry the reset itself is reported, and no entry for the server may remain in
    // the table.
    ExpectResetReported(channel, answer);
    EXPECT_TRUE(peer.Wait());
}

// A connection with an unanswered request can't be used again, because a late answer would be
// taken for the answer to the next command. The channel has to drop it and log in anew.
TEST(CommandChannel, ReceiveTimeOutDropsTheConnectionAndTheNextCommandReconnects) {
    ScriptedPeer peer({[](PeerConnection& c) {
                           EXPECT_EQ(c.ReadFrame(), DefaultLogin());
                           EXPECT_EQ(c.ReadFrame(), L"slow");
                           // The peer stays silent and waits for the client to hang up. Ten
                           // seconds is well above the one-second time-out, so the wait ends by
                           // the client's close.
                           EXPECT_TRUE(c.WaitForClose(10000));
                       },
                       [](PeerConnection& c) { ServeOne(c, L"again", L"ok"); }});
    CCmdChannel channel(kShortTimeout);
    std::wstring answer;
    ASSERT_EQ(Send(channel, peer.port(), L"slow", answer), -1);
    // The time-out is reported as ETIME, which is a different number from ETIMEDOUT.
    EXPECT_EQ(channel.errorText,
              kSendFailed + SystemText(ETIME) + L"(" + std::to_wstring(ETIME) + L")");
    EXPECT_EQ(channel.errorNumber, ETIME);
    EXPECT_EQ(channel.FindServer(kServer), nullptr);
    ASSERT_EQ(Send(channel, peer.port(), L"again", answer), 0) << channel.errorText;
    EXPECT_EQ(answer, L"ok");
    EXPECT_TRUE(peer.Wait());
}

// Connections are kept by server text and not by port, so a command to another port must close the
// old connection and take over its entry.
TEST(CommandChannel, AnotherPortReplacesTheConnection) {
    ScriptedPeer first({[](PeerConnection& c) {
        ServeOne(c, L"a", L"1");
        // Shows that the old socket was closed and not merely forgotten by the table.
        EXPECT_TRUE(c.WaitForClose(10000));
    }});
    ScriptedPeer second({[](PeerConnection& c) { ServeOne(c, L"b", L"2"); }});
    CCmdChannel channel(kShortTimeout);
    std::wstring answer;
    ASSERT_EQ(Send(channel, first.port(), L"a", answer), 0) << channel.errorText;
    ASSERT_EQ(Send(channel, second.port(), L"b", answer), 0) << channel.errorText;
    EXPECT_EQ(answer, L"2");
    ASSERT_NE(channel.FindServer(kServer), nullptr);
    EXPECT_EQ(channel.FindServer(kServer)->port, second.port());
    // A second entry here would mean that the old port was kept alongside the new one.
    EXPECT_EQ(channel.servers.size(), 1u);
    EXPECT_TRUE(first.Wait());
    EXPECT_TRUE(second.Wait());
}

// The login goes out only when a connection opens, so after a change the open ones still stand for
// the old settings and have to go.
TEST(CommandChannel, ChangedLoginClosesEveryConnection) {
    // Two server texts (the trailing blank makes a second key for the same
    // address) on two peers.
    auto serveThenWaitForClose = [](PeerConnection& c) {
        ServeOne(c, L"x", L"1");
        EXPECT_TRUE(c.WaitForClose(10000));
    };
    ScriptedPeer first({serveThenWaitForClose});
    ScriptedPeer second({serveThenWaitForClose});
    CCmdChannel channel(kShortTimeout);
    std::wstring answer;
    ASSERT_EQ(Send(channel, first.port(), L"x", answer, L"127.0.0.1"), 0) << channel.errorText;
    ASSERT_EQ(Send(channel, second.port(), L"x", answer, L"127.0.0.1 "), 0) << channel.errorText;
    // Makes sure that both connections exist at the same time; otherwise the checks below would
    // prove less than the test's name says.
    ASSERT_EQ(channel.servers.size(), 2u);

    // The same six values keep the connections.
    channel.SetLoginInfo(L"", 0, L"", L"", L"", L"");
    // The channel was never given a login, so empty texts and port 0 equal what it started with
    // and count as no change.
    EXPECT_EQ(channel.servers.size(), 2u);

    // A changed proxy setting alone closes them all.
    channel.SetLoginInfo(L"", 0, L"0||~~||127.0.0.1||~~||1", L"", L"", L"");
    // Only the third value differs from the call before. Its mode is 0, which connects directly,
    // yet a difference in the text is enough.
    EXPECT_TRUE(channel.servers.empty());
    EXPECT_EQ(channel.login.proxySetting, L"0||~~||127.0.0.1||~~||1");
    EXPECT_TRUE(first.Wait());
    EXPECT_TRUE(second.Wait());
}

TEST(CommandChannel, ProxySettingWithModeZeroConnectsDirectly) {
    ScriptedPeer peer({[](PeerConnection& c) { ServeOne(c, L"r", L"direct"); }});
    CCmdChannel channel(kShortTimeout);
    // The setting has three fields, mode, address and port, split by ||~~||. The port is one
    // nobody listens on, so a channel that dialled the proxy in spite of mode 0 would be refused.
    channel.SetLoginInfo(L"", 0, L"0||~~||127.0.0.1||~~||" + std::to_wstring(PickFreePort()), L"",
                         L"", L"");
    std::wstring answer;
    ASSERT_EQ(Send(channel, peer.port(), L"r", answer), 0) << channel.errorText;
    EXPECT_EQ(answer, L"direct");
    EXPECT_TRUE(peer.Wait());
}

TEST(CommandChannel, ConnectionsThroughAnHttpProxyTunnel) {
    // The proxy is the scripted peer; the server text is only ever named in
    // the CONNECT request, never dialled.
    ScriptedPeer proxy({[](PeerConnection& c) {
        EXPECT_EQ(c.ReadUntil("\r\n\r\n"),
                  "CONNECT 192.0.2.10:4321 HTTP/1.1\r\nUser-Agent: ZIVizavu/0.1\r\n\r\n");
        // The reply ends at its blank line and frames begin right after it. The channel has to
        // consume exactly that much, or the rest would be taken for the header of the first
        // answer.
        c.Write("HTTP/1.0 200 Connection established\r\nProxy-agent: scripted\r\n\r\n");
        // Inside the tunnel the exchange is the usual one, login included, as if the peer were the
        // server itself.
        ServeOne(c, L"through", L"tunnelled");
    }});
    CCmdChannel channel(kShortTimeout);
    channel.SetLoginInfo(L"", 0, L"1||~~||127.0.0.1||~~||" + std::to_wstring(proxy.port()), L"",
                         L"", L"");
    std::wstring answer;
    ASSERT_EQ(Send(channel, 4321, L"through", answer, L"192.0.2.10"), 0) << channel.errorText;
    EXPECT_EQ(answer, L"tunnelled");
    // Names the server that was asked for and not the proxy that was dialled.
    EXPECT_EQ(channel.connectedAddress, L"192.0.2.10");
    EXPECT_TRUE(proxy.Wait());
}

TEST(CommandChannel, RefusedTunnelReportsTheProxyAnswer) {
    ScriptedPeer proxy({[](PeerConnection& c) {
        c.ReadUntil("\r\n\r\n");
        c.Write("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n");
        // After a refusal the channel has to close the socket; the script waits for that and fails
        // if it stays open.
        EXPECT_TRUE(c.WaitForClose(10000));
    }});
    CCmdChannel channel(kShortTimeout);
    channel.SetLoginInfo(L"", 0, L"1||~~||127.0.0.1||~~||" + std::to_wstring(proxy.port()), L"",
                         L"", L"");
    std::wstring answer;
    ASSERT_EQ(Send(channel, 4321, L"r", answer, L"192.0.2.10"), -1);
    // Checks the beginning only: the proxy's status line must follow the channel's own words, and
    // what comes after it is left open.
    EXPECT_EQ(channel.errorText.rfind(L"连接代理服务器失败, HTTP/1.0 407 Proxy Authentication Required", 0),
              0u)
        << RADOZEZ::WideToUtf8(channel.errorText);
    EXPECT_TRUE(channel.servers.empty());
    EXPECT_TRUE(proxy.Wait());
}

// A zero length leaves no body behind, so the stream is still at the start of the next frame. That
// is why this failure, unlike a time-out, may keep the connection.
TEST(CommandChannel, ZeroLengthHeaderKeepsTheConnection) {
    ScriptedPeer peer({[](PeerConnection& c) {
        EXPECT_EQ(c.ReadFrame(), DefaultLogin());
        EXPECT_EQ(c.ReadFrame(), L"a");
        c.WriteRawFrame("0", "");
        // Nothing further to read: the next command reuses the connection.
        EXPECT_EQ(c.ReadFrame(), L"b");
        c.WriteFrame(L"second");
    }});
    CCmdChannel channel(kShortTimeout);
    std::wstring answer;
    ASSERT_EQ(Send(channel, peer.port(), L"a", answer), -1);
    EXPECT_EQ(channel.errorText, L"RecvDataEx detected data head receive failed.");
    EXPECT_EQ(channel.errorNumber, 42);
    // The entry survives the failure, and the next command goes out on it without a login.
    EXPECT_NE(channel.FindServer(kServer), nullptr);
    ASSERT_EQ(Send(channel, peer.port(), L"b", answer), 0) << channel.errorText;
    EXPECT_EQ(answer, L"second");
    EXPECT_TRUE(peer.Wait());
    EXPECT_EQ(peer.accepted(), 1);
}

// Every address fails here, so the error text shows both the order of the attempts and that none
// was left out.
TEST(CommandChannel, CandidatesAreTriedInTurnAndEveryFailureIsReported) {
    // Nobody listens on this port, so connecting is refused at once and the test needs no peer.
    const uint16_t closed = PickFreePort();
    const std::wstring port = std::to_wstring(closed);
    struct Case {
        std::wstring server;
        std::wstring proxySetting;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"127.0.0.1", L"",
         L"\nFailed to connect to the server[127.0.0.1:" + port + L"], error number:111" + kHint},
        // 127.0.0.1 shares more leading fields with a local address: first.
        {L"127.0.0.2 127.0.0.1", L"",
         L"\nFailed to connect to the server[127.0.0.1:" + port +
             L"], error number:111\nFailed to connect to the server[127.0.0.2:" + port +
             L"], error number:111" + kHint},
        // Through a proxy the failure names the proxy's address.
        {L"192.0.2.10", L"3||~~||127.0.0.1||~~||" + port,
         L"\nFailed to connect to the server[127.0.0.1:" + port + L"], error number:111" + kHint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(RADOZEZ::WideToUtf8(c.server));
        CCmdChannel channel(kShortTimeout);
        channel.SetLoginInfo(L"", 0, c.proxySetting, L"", L"", L"");
        std::wstring answer;
        EXPECT_EQ(Send(channel, closed, L"r", answer, c.server), -1);
        EXPECT_EQ(channel.errorText, c.expected);
        EXPECT_EQ(channel.errorNumber, ECONNREFUSED);
        // A failed connection must leave no entry, or the next command would find a server that
        // was never reached.
        EXPECT_TRUE(channel.servers.empty());
    }
}

// A refusal moves on to the next address within the same command, and the caller gets a plain
// success with no trace of the first attempt.
TEST(CommandChannel, SecondCandidateAcceptsAfterTheFirstRefuses) {
    // Bound to 127.0.0.2 only: the same port on 127.0.0.1 refuses.
    ScriptedPeer peer({[](PeerConnection& c) { ServeOne(c, L"r", L"ok"); }}, "127.0.0.2");
    CCmdChannel channel(kShortTimeout);
    std::wstring answer;
    ASSERT_EQ(Send(channel, peer.port(), L"r", answer, L"127.0.0.1 127.0.0.2"), 0)
        << channel.errorText;
    EXPECT_EQ(channel.connectedAddress, L"127.0.0.2");
    // The key is the whole server text with both addresses; the result is the one address that
    // accepted.
    EXPECT_EQ(channel.DataAddressFor(L"127.0.0.1 127.0.0.2"), L"127.0.0.2");
    EXPECT_TRUE(peer.Wait());
}

// Two servers are connected at once. Taking the latest address for every transfer would send those
// of the first server to the second.
TEST(CommandChannel, DataAddressIsTheCandidateOfThatServersConnection) {
    ScriptedPeer a({[](PeerConnection& c) { ServeOne(c, L"r", L"a"); }}, "127.0.0.2");
    ScriptedPeer b({[](PeerConnection& c) { ServeOne(c, L"r", L"b"); }});
    CCmdChannel channel(kShortTimeout);
    std::wstring answer;
    ASSERT_EQ(Send(channel, a.port(), L"r", answer, L"127.0.0.2"), 0) << channel.errorText;
    ASSERT_EQ(Send(channel, b.port(), L"r", answer, L"127.0.0.1"), 0) << channel.errorText;
    // connectedAddress follows the latest attempt; A's transfers still dial A.
    EXPECT_EQ(channel.connectedAddress, L"127.0.0.1");
    EXPECT_EQ(channel.DataAddressFor(L"127.0.0.2"), L"127.0.0.2");
    EXPECT_EQ(channel.DataAddressFor(L"127.0.0.1"), L"127.0.0.1");
    // A text with no connection gets the address of the latest attempt, here 127.0.0.1.
    EXPECT_EQ(channel.DataAddressFor(L"unknown"), L"127.0.0.1");
    EXPECT_TRUE(a.Wait());
    EXPECT_TRUE(b.Wait());
}

TEST(CommandChannel, InvalidParametersAreRefusedBeforeAnyConnection) {
    const uint16_t closed = PickFreePort();
    // One row leaves out the server and the other the request; the port is the same closed one in
    // both.
    const std::pair<std::wstring, std::wstring> cases[] = {{L"", L"request"}, {kServer, L""}};
    for (const auto& [server, request] : cases) {
        CCmdChannel channel(kShortTimeout);
        std::wstring answer = L"stale";
        // A connection attempt would report the refused port instead.
        EXPECT_EQ(channel.SendCommand(server, closed, L"", L"", request, answer, false), -1);
        EXPECT_EQ(channel.errorText, L"SendCommand function detects an invalid parameter.");
        EXPECT_EQ(channel.errorNumber, 22);
        EXPECT_EQ(answer, L"");
        // Still empty, so the channel refused the call before it tried an address.
        EXPECT_EQ(channel.connectedAddress, L"");
    }
}

// Calls ConnectServer directly, because SendCommand turns down an empty server text itself and the
// check in address selection would never be reached.
TEST(CommandChannel, EmptyServerTextIsRefusedByAddressSelection) {
    CCmdChannel channel(kShortTimeout);
    EXPECT_EQ(channel.ConnectServer(L"", 1, L"", L""), -1);
    EXPECT_EQ(channel.errorText, L"ChooseBestIPtoConnect function detects an invalid parameter.");
    EXPECT_EQ(channel.errorNumber, 22);
}

TEST(CommandChannel, UnlimitedWaitOutlastsTheTimeOut) {
    ScriptedPeer peer({[](PeerConnection& c) {
        EXPECT_EQ(c.ReadFrame(), DefaultLogin());
        EXPECT_EQ(c.ReadFrame(), L"long job");
        // Longer than the channel's time-out of one second.
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        c.WriteFrame(L"finished");
    }});
    CCmdChannel channel(kShortTimeout);
    std::wstring answer;
    // The last argument lifts the time-out for this call. With false, as Send passes it, the
    // two-second pause would end in a time-out after one.
    ASSERT_EQ(channel.SendCommand(kServer, peer.port(), L"", L"", L"long job", answer, true), 0)
        << channel.errorText;
    EXPECT_EQ(answer, L"finished");
    EXPECT_TRUE(peer.Wait());
}

// A long answer is taken as its bytes arrive: one that is really sent
// arrives whole, whatever its length within a frame's 31 bits.
TEST(CommandChannel, ALongAnswerThatIsSentArrivesWhole) {
    // 300 pieces of 1 MiB make 314572800 bytes, well below the 2147483647 that 31 bits can hold.
    constexpr size_t kPiece = 1024 * 1024;
    constexpr size_t kPieces = 300;  // 300 MiB, longer than any listing
    constexpr size_t kLength = kPiece * kPieces;
    // Piece i holds the code unit 'A' + i % 26; the last two bytes end it.
    const auto unitOf = [](size_t piece) { return static_cast<char>('A' + piece % 26); };
    ScriptedPeer peer({[&](PeerConnection& c) {
        EXPECT_EQ(c.ReadFrame(), DefaultLogin());
        EXPECT_EQ(c.ReadFrame(), L"long");
        // The header is the length in decimal digits, filled up with zero bytes to 255.
        std::string header = std::to_string(kLength);
        header.resize(255, '\0');
        c.Write(header);
        std::string piece(kPiece, '\0');
        for (size_t i = 0; i < kPieces; ++i) {
            // A code unit takes two bytes with the low one first. Only even positions are set, and
            // the zeros from the constructor stay as the high bytes.
            for (size_t b = 0; b < kPiece; b += 2) piece[b] = unitOf(i);
            // Turns the last unit of the last piece into the terminating zero, which counts in the
            // announced length but not in the answer.
            if (i + 1 == kPieces) piece[kPiece - 2] = '\0';
            c.Write(piece);
        }
    }});
    CCmdChannel channel(kShortTimeout);
    std::wstring answer;
    ASSERT_EQ(Send(channel, peer.port(), L"long", answer), 0) << channel.errorText;
    // 314572800 bytes are 157286400 units, and without the terminator 157286399 remain.
    ASSERT_EQ(answer.size(), kLength / 2 - 1);
    constexpr size_t kUnitsPerPiece = kPiece / 2;
    for (size_t i = 0; i < kPieces; ++i) {
        const size_t first = i * kUnitsPerPiece;
        // For the last piece the minimum steps back over the terminator, to index 157286398.
        // Checking only the first and last unit of each piece finds shifted or missing bytes
        // without comparing them all.
        const size_t last = std::min(first + kUnitsPerPiece, answer.size()) - 1;
        ASSERT_EQ(answer[first], static_cast<wchar_t>(unitOf(i))) << "piece " << i;
        ASSERT_EQ(answer[last], static_cast<wchar_t>(unitOf(i))) << "piece " << i;
    }
    EXPECT_NE(channel.FindServer(kServer), nullptr);
    EXPECT_TRUE(peer.Wait());
}

// A peer that announces more than it sends and closes: the close is a
// reset to this side (retried, then reported with its own number), never
// a refusal for the length alone or a number left over from a wait.
TEST(CommandChannel, AnAnnouncedAnswerThatNeverComesFailsWithTheClose) {
    // The first is the largest length that 31 bits can hold, the second an ordinary large one.
    // Both are valid, so the failure must come from the close and not from the number.
    for (const char* announced : {"2147483647", "300000000"}) {
        std::vector<velk_test::PeerScript> scripts;
        // One script for the first attempt and one for each retry, as each of them meets the same
        // early close.
        for (int i = 0; i <= VELK::kResetRetries; ++i)
            scripts.push_back([announced](PeerConnection& c) {
                EXPECT_EQ(c.ReadFrame(), DefaultLogin());
                EXPECT_EQ(c.ReadFrame(), L"request");
                // The size of 5 is needed because the literal contains zero bytes and would
                // otherwise end after the "a". It gives two whole code units and half of a third.
                c.WriteRawFrame(announced, std::string("a\0b\0c", 5));
                c.Close();
            });
        ScriptedPeer peer(scripts);
        CCmdChannel channel(kShortTimeout);
        std::wstring answer = L"stale";
        ASSERT_EQ(Send(channel, peer.port(), L"request", answer), -1) << announced;
        ExpectResetReported(channel, answer);
        EXPECT_TRUE(peer.Wait());
    }
}

// A length no frame can have asks for an impossible size: the exchange's
// unknown-error text with "no memory", and the connection stays.
TEST(CommandChannel, ALengthNoFrameCanHaveIsReportedAsNoMemory) {
    // A negative length, 2147483648 as the first value past 31 bits, and one that doesn't fit in
    // 32 bits either.
    for (const char* announced : {"-2", "2147483648", "99999999999"}) {
        ScriptedPeer peer({[announced](PeerConnection& c) {
            EXPECT_EQ(c.ReadFrame(), DefaultLogin());
            EXPECT_EQ(c.ReadFrame(), L"request");
            c.WriteRawFrame(announced, "");
            EXPECT_TRUE(c.WaitForClose(5000));
        }});
        CCmdChannel channel(kShortTimeout);
        std::wstring answer = L"stale";
        ASSERT_EQ(Send(channel, peer.port(), L"request", answer), -1) << announced;
        EXPECT_EQ(channel.errorText,
                  L"During SendCommand function working an unknown error occurred, may be " +
                      SystemText(ENOMEM));
        EXPECT_EQ(channel.errorNumber, ENOMEM);
        EXPECT_EQ(answer, L"");
        // Nothing was read beyond the header, and the connection keeps its place in the table.
        EXPECT_NE(channel.FindServer(kServer), nullptr);
        // An empty text closes the connection although it is registered under another name. The
        // peer's script is waiting for this close and would fail after five seconds without it.
        channel.DropServer(L"");
        EXPECT_TRUE(peer.Wait());
    }
}

// A copy takes over the settings but not the sockets, so two channels never read from or close the
// same connection.
TEST(CommandChannel, CopiesStartWithAnEmptyTable) {
    ScriptedPeer peer({[](PeerConnection& c) {
        ServeOne(c, L"one", L"1");
        EXPECT_EQ(c.ReadFrame(), L"two");
        c.WriteFrame(L"2");
    }});
    CCmdChannel channel(kShortTimeout);
    channel.SetLoginInfo(L"", 0, L"", L"", L"", L"");
    std::wstring answer;
    ASSERT_EQ(Send(channel, peer.port(), L"one", answer), 0) << channel.errorText;
    {
        CCmdChannel copy(channel);
        EXPECT_TRUE(copy.servers.empty());
        EXPECT_EQ(copy.timeout, channel.timeout);
        EXPECT_EQ(copy.login, channel.login);
        EXPECT_EQ(copy.connectedAddress, channel.connectedAddress);
        // Starts with another time-out, so the equality below can only come from the assignment.
        CCmdChannel assigned(5);
        assigned = channel;
        EXPECT_TRUE(assigned.servers.empty());
        EXPECT_EQ(assigned.timeout, channel.timeout);
    }
    // The copies went without touching the original's connection.
    ASSERT_EQ(Send(channel, peer.port(), L"two", answer), 0) << channel.errorText;
    EXPECT_TRUE(peer.Wait());
    EXPECT_EQ(peer.accepted(), 1);
}

// The inner block ends the channel's life before the peer is asked for its result, so the close
// the script waits for has to come from the destructor.
TEST(CommandChannel, DestroyingTheChannelClosesItsConnections) {
    ScriptedPeer peer({[](PeerConnection& c) {
        ServeOne(c, L"r", L"1");
        EXPECT_TRUE(c.WaitForClose(10000));
    }});
    {
        CCmdChannel channel(kShortTimeout);
        std::wstring answer;
        ASSERT_EQ(Send(channel, peer.port(), L"r", answer), 0) << channel.errorText;
        // A name that isn't in the table changes nothing, in contrast to the empty text, which
        // does drop a connection.
        channel.DropServer(L"not registered");
        EXPECT_EQ(channel.servers.size(), 1u);
    }
    EXPECT_TRUE(peer.Wait());
}

}  // namespace
