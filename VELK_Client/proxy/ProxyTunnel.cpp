#include "proxy/ProxyTunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <ace/Time_Value.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/SocketIo.h"
#include "platform/CharacterSets.h"
#include "proxy/Base64.h"

namespace VELK {

namespace {

using Clock = std::chrono::steady_clock;

// The limit for one answer: the socket's receive time-out, which
// OpenProxyTunnel sets.
int AnswerLimitMs(int socket) {
    timeval tv{};
    socklen_t size = sizeof tv;
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, &size) == 0) {
        const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
        if (ms > 0) return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
    }
    return kProxyReceiveTimeoutMs;
}

// An error ends the sending; the handshake still reads the answer, whose
// absence then fails it.
void SendMessage(int socket, const void* bytes, size_t size) {
    const ACE_Time_Value limit(0, static_cast<suseconds_t>(AnswerLimitMs(socket)) * 1000);
    RADOZEZ::SendAll(socket, bytes, size, &limit);
}

void SendMessage(int socket, const std::string& bytes) {
    SendMessage(socket, bytes.data(), bytes.size());
}

// Reads one proxy answer within one overall limit, never taking a byte
// beyond the answer: what follows belongs to the target.
class AnswerReader {
public:
    explicit AnswerReader(int socket)
        : socket_(socket),
          deadline_(Clock::now() + std::chrono::milliseconds(AnswerLimitMs(socket))) {}

    // Exactly n more bytes into out; false on end of stream, error or
    // time-out.
    bool ReadExact(size_t n, std::string& out) {
        const size_t goal = out.size() + n;
        char buf[512];
        while (out.size() < goal) {
            if (!WaitReadable()) return false;
            const ssize_t r =
                ::recv(socket_, buf, std::min(sizeof buf, goal - out.size()), MSG_DONTWAIT);
            if (r == 0) {
                // Closed: no number of an earlier call stays behind.
                errno = 0;
                return false;
            }
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return false;
            }
            out.append(buf, static_cast<size_t>(r));
        }
        return true;
    }

    // The HTTP answer up to and including its blank line, at most limit
    // bytes; whatever arrived when the answer stops early.
    void ReadHttpHead(std::string& out, size_t limit) {
        char buf[1024];
        while (out.size() < limit) {
            if (!WaitReadable()) return;
            // Peek first, so that only the header's own bytes are taken.
            const ssize_t r = ::recv(socket_, buf, std::min(sizeof buf, limit - out.size()),
                                     MSG_PEEK | MSG_DONTWAIT);
            if (r == 0) {
                errno = 0;
                return;
            }
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return;
            }
            const size_t before = out.size();
            std::string seen = out;
            seen.append(buf, static_cast<size_t>(r));
            const size_t end = HeadEnd(seen, before >= 2 ? before - 2 : 0);
            const size_t take = (end == std::string::npos ? seen.size() : end) - before;
            if (!ReadExact(take, out)) return;
            if (end != std::string::npos) return;
        }
    }

private:
    // The end of the blank line that closes a header (a line break followed
    // by an empty line, with CR LF or LF alone), or npos.
    static size_t HeadEnd(const std::string& text, size_t from) {
        for (size_t i = from; i < text.size(); ++i) {
            if (text[i] != '\n') continue;
            if (i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
            if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
        }
        return std::string::npos;
    }

    // A time-out fails with EAGAIN, as a receive under SO_RCVTIMEO reports
    // it.
    bool WaitReadable() {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now())
                    .count();
            if (left <= 0) {
                errno = EAGAIN;
                return false;
            }
            pollfd entry{socket_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
    }

    int socket_;
    Clock::time_point deadline_;
};

// A proxy that says it could not reach the target leaves the number the
// system would have given for that connection, so that the failure counts
// as one a new connection may mend; a refusal of its own rules leaves one
// that does not.
int Failed(int number) {
    errno = number;
    return kTunnelFailed;
}

// No answer: a proxy that closed leaves closed (at the connect request of
// SOCKS5, ssh -D closes when its forward cannot connect: the server could
// not be reached); a time-out keeps its EAGAIN, a broken connection its own
// number.
int NotAnswered(int closed) {
    if (errno == 0) errno = closed;
    return kTunnelFailed;
}

int HttpStatusNumber(const std::string& answer) {
    const size_t blank = answer.find(' ');
    const int code = blank == std::string::npos ? -1 : std::atoi(answer.c_str() + blank + 1);
    switch (code) {
        // tinyproxy answers 500, squid 503, others 502 when the target
        // refused or could not be reached.
        case 500:
        case 502:
        case 503: return ECONNREFUSED;
        case 504: return ETIMEDOUT;
        default: return answer.rfind("HTTP/", 0) == 0 ? EACCES : EPROTO;
    }
}

// SOCKS5 reply codes 3 to 6: the network, the host or the port could not
// be reached, or the time ran out.
int Socks5ReplyNumber(unsigned char code) {
    switch (code) {
        case 3: return ENETUNREACH;
        case 4: return EHOSTUNREACH;
        case 5: return ECONNREFUSED;
        case 6: return ETIMEDOUT;
        default: return EACCES;
    }
}

std::string PortBytes(uint16_t port) {
    return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

// Dotted IPv4 text as it is, a name through the resolver (IPv4 only).
bool ResolveIPv4(const std::string& host, in_addr& address) {
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return true;
    if (host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

// ATYP and address of a SOCKS5 request: IPv4 (1), a name (3), IPv6 (4).
bool Socks5Address(const std::string& host, std::string& out) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        out = '\x01' + std::string(reinterpret_cast<const char*>(&v4), 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        out = '\x04' + std::string(reinterpret_cast<const char*>(&v6), 16);
    } else {
        if (host.empty() || host.size() > 255) return false;
        out = '\x03' + std::string(1, static_cast<char>(host.size())) + host;
    }
    return true;
}

}  // namespace

int OpenProxyTunnel(const ProxyInfo& proxy, int socket, const std::string& targetHost,
                    uint16_t targetPort, std::wstring& reply, int receiveTimeoutMs) {
    // Stays on the socket for the rest of the connection.
    const timeval tv{receiveTimeoutMs / 1000, static_cast<suseconds_t>(receiveTimeoutMs % 1000) * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int nonBlocking = 0;
    ::ioctl(socket, FIONBIO, &nonBlocking);
    switch (proxy.mode) {
        case 1: return HttpConnectTunnel(proxy, socket, targetHost, targetPort, reply);
        case 2: return Socks4Tunnel(proxy, socket, targetHost, targetPort, reply);
        case 3: return Socks5Tunnel(proxy, socket, targetHost, targetPort, reply);
        default: return Failed(EINVAL);
    }
}

int HttpConnectTunnel(const ProxyInfo& proxy, int socket, const std::string& targetHost,
                      uint16_t targetPort, std::wstring& reply) {
    reply.clear();
    char request[512];
    int length;
    if (proxy.user.empty()) {
        length = std::snprintf(request, sizeof request,
                               "CONNECT %s:%d HTTP/1.1\r\nUser-Agent: ZIVizavu/0.1\r\n\r\n",
                               targetHost.c_str(), static_cast<int>(targetPort));
    } else {
        const std::string credentials = Base64Encode(proxy.user + ":" + proxy.password);
        length = std::snprintf(request, sizeof request,
                               "CONNECT %s:%d HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\n"
                               "Host: %s:%d\r\nProxy-Authorization: Basic %s\r\n"
                               "User-Agent: ZIVizavu/19.1\r\n\r\n",
                               targetHost.c_str(), static_cast<int>(targetPort),
                               targetHost.c_str(), static_cast<int>(targetPort),
                               credentials.c_str());
    }
    if (length < 0 || static_cast<size_t>(length) >= sizeof request) return Failed(EINVAL);
    SendMessage(socket, request, static_cast<size_t>(length));

    std::string answer;
    AnswerReader(socket).ReadHttpHead(answer, kHttpAnswerLimit);
    // The answer is judged as text, up to a zero byte.
    answer.resize(std::min(answer.size(), answer.find('\0')));
    if (answer.find("HTTP/1.0 200 Connection established") != std::string::npos ||
        answer.find("HTTP/1.1 200 Connection established") != std::string::npos)
        return kTunnelOpen;
    reply = RADOZEZ::Utf8ToWide(answer);
    // An empty answer (closed, or no answer in time) keeps its own number.
    return answer.empty() ? NotAnswered(EPROTO) : Failed(HttpStatusNumber(answer));
}

int Socks4Tunnel(const ProxyInfo&, int socket, const std::string& targetHost,
                 uint16_t targetPort, std::wstring&) {
    // The request carries four address bytes only; SOCKS4a is not used.
    in_addr address{};
    if (!ResolveIPv4(targetHost, address)) return Failed(EINVAL);
    std::string request = "\x04\x01" + PortBytes(targetPort);
    request.append(reinterpret_cast<const char*>(&address), 4);
    request.push_back('\0');  // empty user identifier
    SendMessage(socket, request);

    std::string answer;
    if (!AnswerReader(socket).ReadExact(8, answer)) return NotAnswered(EPROTO);
    if (answer[0] == 0x00 && answer[1] == 0x5A) return kTunnelOpen;
    // 91 says "rejected or failed": a server that is down gets it too.
    return Failed(answer[1] == 0x5B ? ECONNREFUSED : EACCES);
}

int Socks5Tunnel(const ProxyInfo& proxy, int socket, const std::string& targetHost,
                 uint16_t targetPort, std::wstring&) {
    std::string address;
    if (!Socks5Address(targetHost, address)) return Failed(EINVAL);

    const char greeting[3] = {0x05, 0x01, static_cast<char>(proxy.user.empty() ? 0x00 : 0x02)};
    SendMessage(socket, greeting, sizeof greeting);
    std::string choice;
    if (!AnswerReader(socket).ReadExact(2, choice)) return NotAnswered(EPROTO);
    if (choice[0] != 0x05 || (choice[1] != 0x00 && choice[1] != 0x02)) return Failed(choice[0] != 0x05 ? EPROTO : EACCES);

    // Whenever the proxy asks for it, even when it was not offered.
    if (choice[1] == 0x02) {
        if (proxy.user.size() > 255 || proxy.password.size() > 255) return Failed(EINVAL);
        std::string login = "\x01";
        login.push_back(static_cast<char>(proxy.user.size()));
        login += proxy.user;
        login.push_back(static_cast<char>(proxy.password.size()));
        login += proxy.password;
        SendMessage(socket, login);
        std::string verdict;
        if (!AnswerReader(socket).ReadExact(2, verdict)) return NotAnswered(EACCES);
        if (verdict[0] != 0x01 || verdict[1] != 0x00) return Failed(EACCES);
    }

    SendMessage(socket, std::string("\x05\x01\x00", 3) + address + PortBytes(targetPort));
    AnswerReader reader(socket);
    std::string answer;
    if (!reader.ReadExact(2, answer)) return NotAnswered(ECONNRESET);
    if (answer[0] != 0x05) return Failed(EPROTO);
    if (answer[1] != 0x00) return Failed(Socks5ReplyNumber(static_cast<unsigned char>(answer[1])));
    // The bound address that follows is read by the lengths it gives, so
    // that none of it is left for the target's conversation.
    if (!reader.ReadExact(2, answer)) return NotAnswered(EPROTO);
    size_t rest;
    switch (answer[3]) {
        case 0x01: rest = 4 + 2; break;
        case 0x04: rest = 16 + 2; break;
        case 0x03:
            if (!reader.ReadExact(1, answer)) return NotAnswered(EPROTO);
            rest = static_cast<unsigned char>(answer[4]) + 2;
            break;
        default: return Failed(EPROTO);
    }
    return reader.ReadExact(rest, answer) ? kTunnelOpen : NotAnswered(EPROTO);
}

}  // namespace VELK
