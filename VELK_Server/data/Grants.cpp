#include "data/Grants.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Log.h"
#include "data/DataSession.h"
#include "platform/CharacterSets.h"
#include "platform/SocketIo.h"
#include "protocol/DataProtocol.h"
#include "protocol/FrameCodec.h"
#include "sessions/PeerAddress.h"
#include "sessions/SocketFrames.h"
#include "storage/FileOps.h"

namespace VELK_Server {

namespace {

using Clock = std::chrono::steady_clock;

// Connections from other hosts never end a grant; each is closed at once,
// and past this many in a window the port is left alone for the rest of
// it, so that a flood costs the grant little (its own client waits at most
// one window in the backlog).
constexpr int kStrangersPerWindow = 16;
constexpr std::chrono::milliseconds kStrangerWindow{100};
// Connections from the grant's host that have not greeted yet, at once;
// one more pushes out the oldest, so silent ones never keep the client
// waiting. The client greets as soon as it has connected (through a proxy
// or a tunnel, a round trip later): a connection silent for longer is not
// the client's.
constexpr size_t kMaxArrivals = 16;
constexpr auto kGreetingTime = std::chrono::seconds(5);
constexpr int kBacklog = 64;

void SetPort(sockaddr_storage& address, uint16_t port) {
    if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
    } else if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
    }
}

// Ports in an order that the system's random source decides, so that the
// next grant's port cannot be told from the last one.
uint16_t RandomPortIn(int low, int high) {
    static thread_local std::mt19937 random(std::random_device{}());
    return static_cast<uint16_t>(std::uniform_int_distribution<int>(low, high)(random));
}

// The system's range of ports for automatic binds.
void EphemeralRange(int& low, int& high) {
    low = 32768;
    high = 60999;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int a = 0, b = 0;
        if (std::fscanf(range, "%d %d", &a, &b) == 2 && a > 0 && a <= b && b <= 65535) {
            low = a;
            high = b;
        }
        std::fclose(range);
    }
}

int BindDataPort(const ServerConfig& config, sockaddr_storage local, uint16_t& port) {
    const int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const socklen_t length =
        local.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    bool bound = false;
    if (config.dataPortLow == 0) {
        int low = 0, high = 0;
        EphemeralRange(low, high);
        for (int i = 0; i < 16 && !bound; ++i) {
            SetPort(local, RandomPortIn(low, high));
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0;
        }
        if (!bound) {
            SetPort(local, 0);
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0;
        }
    } else {
        // From a random place in the range, on with a random stride that
        // still visits every port once.
        const int span = config.dataPortHigh - config.dataPortLow + 1;
        const int first = RandomPortIn(0, span - 1);
        int stride = 1;
        if (span > 2) {
            for (int tries = 0; tries < 8; ++tries) {
                const int candidate = RandomPortIn(1, span - 1);
                if (std::gcd(candidate, span) == 1) {
                    stride = candidate;
                    break;
                }
            }
        }
        for (int i = 0; i < span && !bound; ++i) {
            const int offset = static_cast<int>((first + static_cast<int64_t>(i) * stride) % span);
            SetPort(local, static_cast<uint16_t>(config.dataPortLow + offset));
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0;
        }
    }
    if (!bound || ::listen(fd, kBacklog) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    sockaddr_storage actual{};
    socklen_t actualLength = sizeof actual;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &actualLength);
    port = actual.ss_family == AF_INET
               ? ntohs(reinterpret_cast<sockaddr_in&>(actual).sin_port)
               : ntohs(reinterpret_cast<sockaddr_in6&>(actual).sin6_port);
    return fd;
}

// A connection from the grant's host, until its greeting is complete.
struct Arrival {
    int fd = -1;
    sockaddr_storage peer{};
    Clock::time_point deadline;
    std::string bytes;  // what it has sent, at most the greeting's frame
};

enum class Greeting { kIncomplete, kRight, kWrong, kEnded };

// Reads what the arrival has sent, never past the greeting's frame, so
// that what follows it stays in the socket for the conversation.
Greeting ReadGreeting(Arrival& arrival, const std::string& expected) {
    char buffer[512];
    const size_t want = expected.size() - arrival.bytes.size();
    const ssize_t n = ::recv(arrival.fd, buffer, std::min(want, sizeof buffer), MSG_DONTWAIT);
    if (n == 0) return Greeting::kEnded;
    if (n < 0) return errno == EAGAIN || errno == EINTR ? Greeting::kIncomplete : Greeting::kEnded;
    arrival.bytes.append(buffer, static_cast<size_t>(n));
    // The header decides as soon as it is whole: another length is
    // another frame.
    if (arrival.bytes.size() >= VELK::kFrameHeaderSize &&
        VELK::DecodeFrameHeader(arrival.bytes.data()) !=
            static_cast<int64_t>(expected.size() - VELK::kFrameHeaderSize))
        return Greeting::kWrong;
    if (arrival.bytes.size() < expected.size()) return Greeting::kIncomplete;
    const std::wstring text = VELK::DecodeFramePayload(arrival.bytes.data() + VELK::kFrameHeaderSize,
                                                       expected.size() - VELK::kFrameHeaderSize);
    return text == VELK::kDataGreeting ? Greeting::kRight : Greeting::kWrong;
}

// Waits for the grant's data connection: the first connection from the
// command connection's host that greets in the protocol. Connections that
// end or say something else before that are let go and the grant goes on
// waiting, so that a probe or a stray connection never uses it up; the
// port closes as soon as the greeting is whole.
void WaitForDataConnection(ServerContext& context, int listenFd, const Grant& grant,
                           uint16_t port, uint64_t id) {
    const auto deadline = Clock::now() + std::chrono::seconds(context.config.grantTimeout);
    const auto greetingTime =
        std::min<Clock::duration>(std::chrono::seconds(context.config.ioTimeout), kGreetingTime);
    std::string header, payload;
    VELK::EncodeFrame(VELK::kDataGreeting, header, payload);
    const std::string expected = header + payload;
    std::vector<Arrival> arrivals;
    uint64_t strangers = 0;
    int windowStrangers = 0;
    auto windowEnd = Clock::now();
    LogRate strangerLog;
    int fd = -1;
    sockaddr_storage dataPeer{};
    auto letGo = [&](size_t i, const char* why) {
        VLOG(kInfo, "data#" << id << " connection from " << EndpointText(arrivals[i].peer) << " to port "
                            << port << " " << why << "; the port waits on");
        ::close(arrivals[i].fd);
        arrivals.erase(arrivals.begin() + static_cast<std::ptrdiff_t>(i));
    };
    while (fd < 0 && !context.stopping.load()) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        auto wakeAt = deadline;
        if (now >= windowEnd) {
            windowStrangers = 0;
            windowEnd = now + kStrangerWindow;
        }
        const bool resting = windowStrangers >= kStrangersPerWindow;
        if (resting) wakeAt = std::min(wakeAt, windowEnd);
        for (size_t i = arrivals.size(); i-- > 0;) {
            if (arrivals[i].deadline <= now)
                letGo(i, "sent no greeting in time");
            else
                wakeAt = std::min(wakeAt, arrivals[i].deadline);
        }
        const bool accepting = !resting;
        std::vector<pollfd> entries{{context.wakeFd, POLLIN, 0},
                                    {accepting ? listenFd : -1, POLLIN, 0}};
        for (const Arrival& a : arrivals) entries.push_back({a.fd, POLLIN, 0});
        const auto waitMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;
        const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(waitMs));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (entries[0].revents != 0) break;
        for (size_t i = arrivals.size(); i-- > 0 && fd < 0;) {
            if (entries[i + 2].revents == 0) continue;
            switch (ReadGreeting(arrivals[i], expected)) {
                case Greeting::kIncomplete: break;
                case Greeting::kRight:
                    fd = arrivals[i].fd;
                    dataPeer = arrivals[i].peer;
                    arrivals.erase(arrivals.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                case Greeting::kWrong:
                    context.metrics.Refused(Refusal::kDataConnection);
                    VLOG(kWarn, "data#" << id << " wrong greeting from " << EndpointText(arrivals[i].peer));
                    SendFrame(arrivals[i].fd, L"ERROR,unknown data protocol", 1);
                    letGo(i, "spoke another protocol");
                    break;
                case Greeting::kEnded: letGo(i, "closed before its greeting"); break;
            }
        }
        if (fd >= 0 || (entries[1].revents & POLLIN) == 0) continue;
        Arrival arrival;
        socklen_t length = sizeof arrival.peer;
        arrival.fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&arrival.peer), &length,
                               SOCK_CLOEXEC);
        if (arrival.fd < 0) continue;
        if (!SameHost(arrival.peer, grant.peer)) {
            context.metrics.Refused(Refusal::kDataConnection);
            ++strangers;
            ++windowStrangers;
            uint64_t skipped = 0;
            if (strangerLog.Allow(skipped)) {
                VLOG(kWarn, "data#" << id << " refused a connection from "
                                    << EndpointText(arrival.peer) << " to port " << port
                                    << ", granted to " << AddressText(grant.peer)
                                    << (skipped > 0 ? " (and " + std::to_string(skipped) +
                                                          " more since the last such line)"
                                                    : std::string()));
            }
            ::close(arrival.fd);
            continue;
        }
        if (arrivals.size() >= kMaxArrivals)
            letGo(0, "was pushed out by newer ones before its greeting");
        arrival.deadline = std::min(deadline, Clock::now() + greetingTime);
        arrivals.push_back(std::move(arrival));
    }
    // One connection per grant: the port closes before the conversation.
    ::close(listenFd);
    for (const Arrival& a : arrivals) ::close(a.fd);
    if (strangers > 0)
        VLOG(kWarn, "data#" << id << " port " << port << " refused " << strangers
                            << " connections from other hosts");
    if (fd < 0) {
        if (!context.stopping.load())
            VLOG(kInfo, "data#" << id << " port " << port << " expired unused");
        return;
    }
    RADOZEZ::SetNoDelay(fd);
    context.sessions.Register(fd);
    // The peer's port tells the client's own connection from another
    // program's on its host (the protocol cannot tell them apart).
    VLOG(kInfo, "data#" << id << " port " << port << " connected from " << EndpointText(dataPeer)
                        << " for cmd#" << grant.commandId << " (user " << Printable(grant.user)
                        << ")");
    // A stop that came while this was accepting has already shut the other
    // sockets down; this one must not start a conversation after it.
    if (!context.stopping.load())
        RunGuarded("data", id, [&] { RunDataSession(context, fd, grant, id); });
    context.sessions.Unregister(fd);
    ::close(fd);
}

}  // namespace

const char* DirectionName(Direction direction) {
    return direction == Direction::kServerReceives ? "upload" : "download";
}


bool GrantAllows(const Grant& grant, const RemotePath& path, Direction direction,
                 std::string& why) {
    const std::string where = RADOZEZ::WideToUtf8(path.text) + ": ";
    if (direction != grant.direction) {
        why = where + "this data port was granted for " + DirectionName(grant.direction) +
              ", not " + DirectionName(direction);
        return false;
    }
    if (grant.folder) {
        if (!grant.scope.Contains(path) ||
            path.components.size() <= grant.scope.components.size()) {
            why = where + "outside the folder this data port was granted for";
            return false;
        }
        return true;
    }
    if (path.disk != grant.scope.disk || path.components != grant.scope.components) {
        why = where + "not the file this data port was granted for";
        return false;
    }
    return true;
}

uint16_t StartGrant(ServerContext& context, Grant grant, std::string& why) {
    if (context.transfers.fetch_add(1) >= context.config.maxTransfers) {
        context.transfers.fetch_sub(1);
        why = "the server has too many transfers in progress; try again later";
        return 0;
    }
    if (grant.outstanding->fetch_add(1) >= context.config.transfersPerConnection) {
        grant.outstanding->fetch_sub(1);
        context.transfers.fetch_sub(1);
        why = "too many transfers in progress on this connection";
        return 0;
    }
    if (!context.transfersByUser.TryAdd(grant.user, context.config.maxTransfersPerUser)) {
        grant.outstanding->fetch_sub(1);
        context.transfers.fetch_sub(1);
        why = "too many transfers in progress for user " + grant.user + " (" +
              std::to_string(context.config.maxTransfersPerUser) + "); try again later";
        return 0;
    }
    uint16_t port = 0;
    const int listenFd = BindDataPort(context.config, grant.local, port);
    if (listenFd < 0) {
        why = std::string("no data port available: ") + FailureText(errno);
        context.transfersByUser.Remove(grant.user);
        grant.outstanding->fetch_sub(1);
        context.transfers.fetch_sub(1);
        return 0;
    }
    const uint64_t id = ++context.nextId;
    VLOG(kInfo, "data#" << id << " port " << port << " granted to cmd#" << grant.commandId
                        << " for " << DirectionName(grant.direction) << " of "
                        << (grant.folder ? "folder " : "") << Printable(grant.scope.text));
    ServerContext* shared = &context;
    auto body = [shared, listenFd, grant, port, id]() {
        RunGuarded("data", id, [&] { WaitForDataConnection(*shared, listenFd, grant, port, id); });
        shared->transfersByUser.Remove(grant.user);
        grant.outstanding->fetch_sub(1);
        shared->transfers.fetch_sub(1);
    };
    if (!context.sessions.Start(body)) {
        ::close(listenFd);
        context.transfersByUser.Remove(grant.user);
        grant.outstanding->fetch_sub(1);
        context.transfers.fetch_sub(1);
        why = "the server cannot start a transfer now";
        return 0;
    }
    return port;
}

}  // namespace VELK_Server
