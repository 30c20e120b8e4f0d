#include "data/Grants.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "Log.h"
#include "data/DataSession.h"
#include "platform/SocketIo.h"
#include "platform/CharacterSets.h"
#include "sessions/PeerAddress.h"
#include "sessions/SocketFrames.h"
#include "storage/FileOps.h"

namespace VELK_Server {

namespace {

using Clock = std::chrono::steady_clock;

// Connections from other hosts do not end a grant, but they cannot keep it
// busy for ever either.
constexpr int kMaxStrangers = 64;

void SetPort(sockaddr_storage& address, uint16_t port) {
    if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
    } else if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
    }
}

int BindDataPort(const ServerConfig& config, sockaddr_storage local, uint16_t& port) {
    const int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const socklen_t length =
        local.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    bool bound = false;
    if (config.dataPortLow == 0) {
        SetPort(local, 0);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0;
    } else {
        // From a random place in the range, so that grants do not all
        // contend for its first ports.
        const int span = config.dataPortHigh - config.dataPortLow + 1;
        static thread_local std::minstd_rand random(
            static_cast<unsigned>(Clock::now().time_since_epoch().count()));
        const int first = static_cast<int>(random() % static_cast<unsigned>(span));
        for (int i = 0; i < span && !bound; ++i) {
            SetPort(local, static_cast<uint16_t>(config.dataPortLow + (first + i) % span));
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0;
        }
    }
    if (!bound || ::listen(fd, 4) != 0) {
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

void WaitForDataConnection(ServerContext& context, int listenFd, const Grant& grant,
                           uint16_t port, uint64_t id) {
    const auto deadline = Clock::now() + std::chrono::seconds(context.config.grantTimeout);
    int strangers = 0;
    int fd = -1;
    while (!context.stopping.load() && strangers < kMaxStrangers) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const int ready = WaitReadable(listenFd, context.wakeFd, static_cast<int>(left));
        if (ready <= 0) break;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int accepted =
            ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        if (!SameHost(peer, grant.peer)) {
            ++strangers;
            VLOG(kWarn, "data#" << id << " refused a connection from " << EndpointText(peer)
                                << " to port " << port << ", granted to "
                                << AddressText(grant.peer));
            ::close(accepted);
            continue;
        }
        fd = accepted;
        break;
    }
    // One connection per grant: the port closes before the conversation.
    ::close(listenFd);
    if (fd < 0) {
        if (!context.stopping.load())
            VLOG(kInfo, "data#" << id << " port " << port << " expired unused");
        return;
    }
    RADOZEZ::SetNoDelay(fd);
    context.sessions.Register(fd);
    VLOG(kDebug, "data#" << id << " connected on port " << port);
    // A stop that came while this was accepting has already shut the other
    // sockets down; this one must not start a conversation after it.
    if (!context.stopping.load()) RunDataSession(context, fd, grant, id);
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
    uint16_t port = 0;
    const int listenFd = BindDataPort(context.config, grant.local, port);
    if (listenFd < 0) {
        why = std::string("no data port available: ") + FailureText(errno);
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
        WaitForDataConnection(*shared, listenFd, grant, port, id);
        grant.outstanding->fetch_sub(1);
        shared->transfers.fetch_sub(1);
    };
    if (!context.sessions.Start(body)) {
        ::close(listenFd);
        grant.outstanding->fetch_sub(1);
        context.transfers.fetch_sub(1);
        why = "the server cannot start a transfer now";
        return 0;
    }
    return port;
}

}  // namespace VELK_Server
