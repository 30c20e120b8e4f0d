#include "sessions/Server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "command/CommandSession.h"
#include "platform/SocketIo.h"
#include "sessions/PeerAddress.h"
#include "sessions/SocketFrames.h"
#include "storage/UploadPartial.h"
#include "xml/UQXmlDocument.h"

namespace VELK_Server {

Server::Server(ServerConfig config) { context_.config = std::move(config); }

Server::~Server() {
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

bool Server::Prepare(std::string& error) {
    ServerConfig& config = context_.config;
    if (config.disks.empty()) {
        error = "no disk given (--disk LETTER=FOLDER)";
        return false;
    }
    if (config.usersFile.empty()) {
        error = "no users file given (--users FILE)";
        return false;
    }
    if (config.maxConnections < 1 || config.idleTimeout < 1 || config.grantTimeout < 1 ||
        config.ioTimeout < 1 || config.maxTransfers < 1 || config.transfersPerConnection < 1 ||
        config.maxConnectionsPerAddress < 1 || config.maxConnectionsPerUser < 1 ||
        config.maxTransfersPerUser < 1 || config.loginTimeout < 1 || config.loginDelayMax < 0) {
        error = "limits and time-outs are at least 1";
        return false;
    }
    if ((config.dataPortLow == 0) != (config.dataPortHigh == 0) ||
        config.dataPortLow > config.dataPortHigh) {
        error = "a data port range is LOW-HIGH with 1 <= LOW <= HIGH <= 65535";
        return false;
    }
    for (const std::string& spec : config.disks) {
        if (!context_.disks.AddSpec(spec, error)) return false;
    }
    context_.loginThrottle.SetCeiling(std::chrono::seconds(config.loginDelayMax));
    context_.users = std::make_unique<UserDirectory>(config.usersFile);
    if (!context_.users->Load(error)) return false;
    RADOZEZ::EnsureXmlInitialised();

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    context_.wakeFd = wakeRead_;

    sockaddr_storage address{};
    socklen_t length = 0;
    if (!ParseListenAddress(config.listen, address, length, error)) return false;
    listenFd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (listenFd_ < 0 ||
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 128) != 0) {
        error = "cannot listen on " + config.listen + ": " + std::strerror(errno);
        return false;
    }
    socklen_t boundLength = sizeof bound_;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound_), &boundLength);
    return true;
}

std::string Server::ListeningAddress() const { return EndpointText(bound_); }

void Server::Stop() {
    const char byte = 1;
    // Async-signal-safe: a write to a pipe, nothing else.
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
}

bool Server::Run() {
    VLOG(kInfo, "listening on " << ListeningAddress() << " with " << context_.disks.All().size()
                                << " disks");
    std::unique_ptr<PartialSweeper> sweeper = std::make_unique<PartialSweeper>(
        context_.disks, context_.config.partialExpiry, wakeRead_, context_.stopping);
    LogRate refusedLog;
    while (true) {
        pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        // A bounded wait, so that ended sessions are joined while idle too.
        const int result = ::poll(entries, 2, 1000);
        if (result < 0 && errno != EINTR) {
            VLOG(kError, "poll: " << std::strerror(errno));
            break;
        }
        if (entries[1].revents != 0) break;
        context_.sessions.Reap();
        if (result <= 0 || (entries[0].revents & POLLIN) == 0) continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                 SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                VLOG(kError, "accept: " << std::strerror(errno));
                // Give sessions a moment to free descriptors.
                ::poll(nullptr, 0, 100);
            }
            continue;
        }
        const auto accepted = SessionTracker::Clock::now();
        const std::string address = AddressText(peer);
        const int perAddress =
            std::min(context_.config.maxConnectionsPerAddress, context_.config.maxConnections);
        const char* refusal = nullptr;
        int limit = 0;
        if (context_.commandConnections.load() >= context_.config.maxConnections) {
            refusal = "connections already";
            limit = context_.config.maxConnections;
        } else if (!context_.connectionsByAddress.TryAdd(address, perAddress)) {
            refusal = "connections from that address already";
            limit = perAddress;
        }
        if (refusal != nullptr) {
            uint64_t skipped = 0;
            if (refusedLog.Allow(skipped)) {
                VLOG(kWarn, "refused a connection from "
                                << EndpointText(peer) << ": "
                                << limit << " " << refusal
                                << (skipped > 0 ? " (and " + std::to_string(skipped) +
                                                      " more refused since the last such line)"
                                                : std::string()));
            }
            ::close(fd);
            continue;
        }
        RADOZEZ::SetNoDelay(fd);
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
        const uint64_t id = ++context_.nextId;
        VLOG(kDebug, "cmd#" << id << " connection from " << EndpointText(peer));
        ++context_.commandConnections;
        context_.sessions.Register(fd);
        ServerContext* shared = &context_;
        const bool started = context_.sessions.Start([shared, fd, peer, local, id, accepted,
                                                      address]() {
            RunGuarded("cmd", id, [&] { RunCommandSession(*shared, fd, peer, local, id, accepted); });
            shared->sessions.Unregister(fd);
            ::close(fd);
            --shared->commandConnections;
            shared->connectionsByAddress.Remove(address);
            VLOG(kDebug, "cmd#" << id << " ended");
        });
        if (!started) {
            VLOG(kError, "cannot start a session thread; refused " << EndpointText(peer));
            context_.sessions.Unregister(fd);
            ::close(fd);
            --context_.commandConnections;
            context_.connectionsByAddress.Remove(address);
        }
    }

    context_.stopping.store(true);
    sweeper.reset();
    ::close(listenFd_);
    listenFd_ = -1;
    const size_t running = context_.sessions.Running();
    VLOG(kInfo, "stopping; " << running << " sessions to end");
    context_.sessions.ShutdownAll();
    const bool ended = context_.sessions.WaitAll(context_.config.shutdownGrace * 1000);
    if (!ended) {
        VLOG(kWarn, context_.sessions.Running() << " sessions did not end in time");
        context_.sessions.DetachAll();
        return false;
    }
    context_.sessions.Reap();
    VLOG(kInfo, "stopped");
    return true;
}

}  // namespace VELK_Server
