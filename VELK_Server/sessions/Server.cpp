#include "sessions/Server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "command/CommandSession.h"
#include "platform/SocketIo.h"
#include "protocol/CommandDocument.h"
#include "protocol/FrameCodec.h"
#include "sessions/PeerAddress.h"
#include "sessions/SocketFrames.h"
#include "storage/PartialSweeper.h"
#include "xml/UQXmlDocument.h"

namespace VELK_Server {

Server::Server(ServerConfig config) { context_.config = std::move(config); }

namespace {

// Thousands of clients may connect at once: a connection that finds the
// backlog full waits a whole SYN retry (a second and more). The system
// caps it at net.core.somaxconn.
constexpr int kListenBacklog = 4096;
// Connections taken per wake-up before the stop and reload pipes are
// looked at again.
constexpr int kAcceptsPerRound = 256;

// Descriptors kept for what is neither a connection nor a transfer: the
// log, the users file, the disks' folders, the pipes and listeners.
constexpr int64_t kDescriptorReserve = 64;
// What one transfer may hold at once: its data port, its connection, its
// file and a few connections from its host that have not greeted yet.
constexpr int64_t kDescriptorsPerTransfer = 4;

// What an announcement pending in a folder window holds: its partial and
// the partial's folder. The pool of them is bounded in count as well, for
// the memory each takes (its path, up to a few KiB).
constexpr int64_t kDescriptorsPerPending = 2;
constexpr int64_t kMaxWindowSlots = 8192;

// The descriptors left for connections, transfers and windows, and what
// the connections and transfers need; -1 when there is no limit.
int64_t AvailableDescriptors(const ServerConfig& config) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<int64_t>(limit.rlim_cur) - kDescriptorReserve -
           static_cast<int64_t>(ClosingConnections::kMaxHeld) -
           (config.metrics.empty() ? 0 : MetricsEndpoint::kMaxAtOnce);
}

int64_t NeededDescriptors(const ServerConfig& config) {
    return config.maxConnections + static_cast<int64_t>(config.maxTransfers) * kDescriptorsPerTransfer;
}

// The announcements all folder windows may hold at once: what the
// descriptor limit holds beyond the connections and transfers.
size_t WindowPool(const ServerConfig& config) {
    const int64_t available = AvailableDescriptors(config);
    if (available < 0) return kMaxWindowSlots;
    const int64_t spare = available - NeededDescriptors(config);
    return static_cast<size_t>(std::clamp<int64_t>(spare / kDescriptorsPerPending, 0, kMaxWindowSlots));
}

// Lowers the connection and transfer limits to what the descriptor limit
// holds (the program has raised its soft limit to the hard one), so that
// accept never fails for want of one. A note for the log when it lowered
// them.
std::string FitToDescriptors(ServerConfig& config) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
    const int64_t available = AvailableDescriptors(config);
    const int64_t need = NeededDescriptors(config);
    if (need <= available) return {};
    const double share = std::max<double>(available, 2) / static_cast<double>(need);
    config.maxConnections = std::max(1, static_cast<int>(config.maxConnections * share));
    config.maxTransfers = std::max(1, static_cast<int>(config.maxTransfers * share));
    return "the descriptor limit " + std::to_string(limit.rlim_cur) + " holds at most " +
           std::to_string(config.maxConnections) + " connections and " +
           std::to_string(config.maxTransfers) + " transfers";
}

// What a connection from an address under a login delay gets, as the
// answer to its first request (the library reads no answer to a login).
const wchar_t* const kPenalizedAnswer =
    L"ERROR,login refused: too many failed logins from this address; try again later";

// What a connection over a connection limit gets, as the answer to its
// first request: the limit, so that a client with many connections can
// tell it from a dead server and go on with fewer.
std::wstring ConnectionLimitAnswer(int limit, bool perAddress) {
    const std::string text = std::string(VELK::kConnectionLimitRefusal) + std::to_string(limit) +
                             (limit == 1 ? " connection" : " connections") +
                             (perAddress ? " from this address" : " at once");
    return std::wstring(text.begin(), text.end());
}

// The options a reload cannot change, by the name an operator writes.
std::vector<std::string> RestartOnlyChanges(const ServerConfig& now, const ServerConfig& next) {
    std::vector<std::string> changed;
    auto check = [&changed](bool differs, const char* name) {
        if (differs) changed.emplace_back(name);
    };
    check(now.listen != next.listen, "listen");
    check(now.usersFile != next.usersFile, "users (the file's name; its content reloads)");
    check(now.maxConnections != next.maxConnections, "max-connections");
    check(now.maxPendingLogins != next.maxPendingLogins, "max-pending-logins");
    check(now.maxConnectionsPerAddress != next.maxConnectionsPerAddress,
          "max-connections-per-address");
    check(now.maxConnectionsPerUser != next.maxConnectionsPerUser, "max-connections-per-user");
    check(now.maxTransfers != next.maxTransfers, "max-transfers");
    check(now.maxTransfersPerUser != next.maxTransfersPerUser, "max-transfers-per-user");
    check(now.loginTimeout != next.loginTimeout, "login-timeout");
    check(now.idleTimeout != next.idleTimeout, "idle-timeout");
    check(now.grantTimeout != next.grantTimeout, "grant-timeout");
    check(now.ioTimeout != next.ioTimeout, "io-timeout");
    check(now.shutdownGrace != next.shutdownGrace, "shutdown-grace");
    check(now.partialExpiry != next.partialExpiry, "partial-expiry");
    check(now.dataPortLow != next.dataPortLow || now.dataPortHigh != next.dataPortHigh,
          "data-ports");
    check(now.metrics != next.metrics, "metrics");
    return changed;
}

}  // namespace

Server::~Server() {
    if (reloadThread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(reloadMutex_);
            reloadStop_ = true;
        }
        reloadWanted_.notify_all();
        reloadThread_.join();
    }
    for (const int fd : {listenFd_, wakeRead_, wakeWrite_, reloadRead_, reloadWrite_}) {
        if (fd >= 0) ::close(fd);
    }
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
        config.maxTransfersPerUser < 1 || config.loginTimeout < 1 || config.loginDelayMax < 0 ||
        config.maxPendingLogins < 1) {
        error = "limits and time-outs are at least 1";
        return false;
    }
    if ((config.dataPortLow == 0) != (config.dataPortHigh == 0) ||
        config.dataPortLow > config.dataPortHigh) {
        error = "a data port range is LOW-HIGH with 1 <= LOW <= HIGH <= 65535";
        return false;
    }
    for (const std::string& entry : config.disks) {
        if (!context_.disks.AddEntry(entry, error)) return false;
    }
    const std::string fitted = FitToDescriptors(config);
    if (!fitted.empty()) startWarnings_.push_back(fitted);
    context_.windowSlots.SetTotal(WindowPool(config));
    if (config.maxConnectionsPerUser >= config.maxConnections)
        startWarnings_.push_back("max-connections-per-user " +
                                 std::to_string(config.maxConnectionsPerUser) +
                                 " is not below max-connections " +
                                 std::to_string(config.maxConnections) +
                                 ": one user can hold every slot");
    // Up to the per-address limit each: one address pushes out its own.
    context_.pendingLogins.SetLimits(
        static_cast<size_t>(std::min(config.maxPendingLogins, config.maxConnections)),
        static_cast<size_t>(config.maxConnectionsPerAddress));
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
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    reloadRead_ = pipeFds[0];
    reloadWrite_ = pipeFds[1];

    sockaddr_storage address{};
    socklen_t length = 0;
    if (!ParseListenAddress(config.listen, address, length, error)) return false;
    // Non-blocking: the accept loop takes every waiting connection until
    // none is left.
    listenFd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    if (listenFd_ < 0 || ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, kListenBacklog) != 0) {
        error = "cannot listen on " + config.listen + ": " + std::strerror(errno);
        return false;
    }
    socklen_t boundLength = sizeof bound_;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound_), &boundLength);
    if (!config.metrics.empty()) {
        metrics_ = std::make_unique<MetricsEndpoint>();
        if (!metrics_->Listen(config.metrics, error)) return false;
    }
    return true;
}

std::string Server::ListeningAddress() const { return EndpointText(bound_); }

void Server::Stop() {
    const char byte = 1;
    // Async-signal-safe: a write to a pipe, nothing else.
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
}

void Server::RequestReload() {
    const char byte = 1;
    // Async-signal-safe as Stop; a full pipe already holds a request.
    [[maybe_unused]] const ssize_t n = ::write(reloadWrite_, &byte, 1);
}

void Server::Reload() {
    {
        std::lock_guard<std::mutex> lock(reloadMutex_);
        // Requests that come while one runs make one more, not one each.
        reloadPending_ = true;
        if (!reloadThread_.joinable()) {
            try {
                reloadThread_ = std::thread([this] { ReloadLoop(); });
            } catch (const std::system_error& e) {
                reloadPending_ = false;
                ++context_.metrics.reloadsFailed;
                VLOG(kError, "reload failed, the settings in force stay: cannot start its thread: "
                                 << e.what());
                return;
            }
        }
    }
    reloadWanted_.notify_one();
}

void Server::ReloadLoop() {
    std::unique_lock<std::mutex> lock(reloadMutex_);
    while (true) {
        reloadWanted_.wait(lock, [this] { return reloadPending_ || reloadStop_; });
        if (reloadStop_) return;
        reloadPending_ = false;
        lock.unlock();
        ApplyReload();
        lock.lock();
    }
}

// All or nothing for what a reload can change: a file that does not parse,
// that is not a regular file, a disk folder that is missing or a users file
// that cannot be read leaves every setting as it was. Options that need a
// restart are named and kept.
void Server::ApplyReload() {
    ServerConfig& current = context_.config;
    std::string error;
    ServerConfig next;
    if (!reloader_) {
        error = "this server has no configuration to read again";
    } else if (reloader_(next, error)) {
        error.clear();
    } else if (error.empty()) {
        error = "the configuration cannot be read";
    }
    if (error.empty()) FitToDescriptors(next);
    DiskTable disks;
    if (error.empty()) {
        for (const std::string& entry : next.disks) {
            if (!disks.AddEntry(entry, error)) break;
        }
    }
    std::vector<UserRecord> records;
    struct stat usersStatus {};
    if (error.empty()) LoadUsersFile(current.usersFile, records, error, &usersStatus);
    if (!error.empty()) {
        ++context_.metrics.reloadsFailed;
        VLOG(kError, "reload failed, the settings in force stay: " << error);
        return;
    }
    const size_t users = records.size();
    context_.users->Adopt(std::move(records), usersStatus);
    std::string changes = context_.disks.ReplaceWith(disks);
    current.disks = next.disks;
    SetLogLevel(next.logLevel);
    current.logLevel = next.logLevel;
    context_.loginThrottle.SetCeiling(std::chrono::seconds(next.loginDelayMax));
    current.loginDelayMax = next.loginDelayMax;
    ++context_.metrics.reloads;
    VLOG(kInfo, "reloaded: disks " << context_.disks.Describe()
                                   << (changes.empty() ? " (unchanged)" : " (" + changes + ")")
                                   << "; " << users << " users; log level "
                                   << LevelName(next.logLevel) << "; login delay at most "
                                   << next.loginDelayMax << " s");
    const std::vector<std::string> restart = RestartOnlyChanges(current, next);
    if (!restart.empty()) {
        std::string names;
        for (const std::string& name : restart) names += (names.empty() ? "" : ", ") + name;
        VLOG(kWarn, "reload kept the running values of what takes a restart: " << names);
    }
}

// A new command connection: refused over a limit, else a session of its own.
// Connections not logged in yet take part of the slots only: beyond that
// part, or when every slot is taken, a newcomer pushes out the oldest of
// them from the address that has the most, so that those that never log
// in cannot keep out anyone who does.
void Server::Admit(int fd, const sockaddr_storage& peer, LogRate& refusedLog) {
    const auto accepted = SessionTracker::Clock::now();
    const std::string address = AddressText(peer);
    const ServerConfig& config = context_.config;
    const int perAddress = std::min(config.maxConnectionsPerAddress, config.maxConnections);
    auto pushOut = [this](uint64_t victim, int victimFd) {
        ::shutdown(victimFd, SHUT_RDWR);
        context_.metrics.Refused(Refusal::kPushedOut);
        VLOG(kDebug, "cmd#" << victim << " not logged in yet; closed to make room");
    };
    std::string refusal;
    int limit = 0;
    bool perAddressLimit = false;
    Refusal kind = Refusal::kConnectionLimit;
    // Before any other cost: its guesses would only wait their turn.
    if (context_.loginThrottle.AddressPenalized(address)) {
        refusal = "the address is waiting after failed logins";
        kind = Refusal::kLoginThrottled;
    } else if (!context_.connectionsByAddress.TryAdd(address, perAddress)) {
        refusal = std::to_string(perAddress) + " connections from that address already";
        limit = perAddress;
        perAddressLimit = true;
    } else if (context_.commandConnections.load() >= config.maxConnections &&
               !context_.pendingLogins.PushOutOne(pushOut)) {
        context_.connectionsByAddress.Remove(address);
        refusal = std::to_string(config.maxConnections) + " connections already";
        limit = config.maxConnections;
    }
    if (!refusal.empty()) {
        ++context_.metrics.connectionsRefused;
        context_.metrics.Refused(kind);
        uint64_t skipped = 0;
        if (refusedLog.Allow(skipped)) {
            VLOG(kWarn, "refused a connection from "
                            << EndpointText(peer) << ": " << refusal
                            << (skipped > 0 ? " (and " + std::to_string(skipped) +
                                                  " more refused since the last such line)"
                                            : std::string()));
        }
        if (kind == Refusal::kLoginThrottled) {
            static const std::string frame = [] {
                std::string header, payload;
                VELK::EncodeFrame(kPenalizedAnswer, header, payload);
                return header + payload;
            }();
            closing_.Add(fd, frame);
        } else {
            std::string header, payload;
            VELK::EncodeFrame(ConnectionLimitAnswer(limit, perAddressLimit), header, payload);
            closing_.Add(fd, header + payload);
        }
        return;
    }
    ++context_.metrics.connectionsAccepted;
    RADOZEZ::SetNoDelay(fd);
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
    const uint64_t id = ++context_.nextId;
    VLOG(kDebug, "cmd#" << id << " connection from " << EndpointText(peer));
    ++context_.commandConnections;
    context_.sessions.Register(fd);
    context_.pendingLogins.Enter(address, id, fd, pushOut);
    ServerContext* shared = &context_;
    // Out of the pending ones before the close: a push-out may be shutting
    // this socket down.
    auto release = [shared, fd, id, address] {
        shared->pendingLogins.Leave(id);
        shared->sessions.Unregister(fd);
        ::close(fd);
        --shared->commandConnections;
        shared->connectionsByAddress.Remove(address);
    };
    const bool started = context_.sessions.Start([shared, fd, peer, local, id, accepted,
                                                  release]() {
        RunGuarded("cmd", id, [&] { RunCommandSession(*shared, fd, peer, local, id, accepted); });
        release();
        VLOG(kDebug, "cmd#" << id << " ended");
    });
    if (!started) {
        VLOG(kError, "cannot start a session thread; refused " << EndpointText(peer));
        release();
    }
}

bool Server::Run(const std::function<void()>& ready) {
    VLOG(kInfo, "listening on " << ListeningAddress() << "; disks " << context_.disks.Describe());
    for (const std::string& warning : startWarnings_) VLOG(kWarn, warning);
    if (metrics_) {
        VLOG(kInfo, "metrics on http://" << metrics_->ListeningAddress() << "/metrics");
        ServerContext* shared = &context_;
        metrics_->Start(
            context_.metrics,
            [shared] {
                MetricsGauges gauges;
                gauges.connectionsOpen = shared->commandConnections.load();
                gauges.connectionsNotLoggedIn =
                    static_cast<int64_t>(shared->pendingLogins.Size());
                gauges.transfersOpen = shared->transfers.load();
                gauges.disks = static_cast<int64_t>(shared->disks.All().size());
                return gauges;
            },
            wakeRead_);
    }
    std::unique_ptr<PartialSweeper> sweeper =
        std::make_unique<PartialSweeper>(context_.disks, context_.config.partialExpiry, wakeRead_,
                                         context_.stopping, &context_.metrics.partialsHeld);
    if (ready) ready();
    LogRate refusedLog;
    while (true) {
        // A bounded wait, so that ended sessions are joined and login
        // summaries written while idle too.
        const int waitMs = closing_.CloseExpired(1000);
        std::vector<pollfd> entries = {
            {listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}, {reloadRead_, POLLIN, 0}};
        closing_.AppendTo(entries);
        const int result = ::poll(entries.data(), entries.size(), waitMs);
        if (result < 0 && errno != EINTR) {
            VLOG(kError, "poll: " << std::strerror(errno));
            break;
        }
        if (entries[1].revents != 0) break;
        if (result > 0 && entries[2].revents != 0) {
            char drained[64];
            while (::read(reloadRead_, drained, sizeof drained) > 0) {
            }
            Reload();
        }
        if (result > 0) closing_.Handle(entries, 3);
        context_.sessions.Reap();
        context_.logins.Flush();
        if (result <= 0 || (entries[0].revents & POLLIN) == 0) continue;
        for (int round = 0; round < kAcceptsPerRound; ++round) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int fd =
                ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    VLOG(kError, "accept: " << std::strerror(errno));
                    // Give sessions a moment to free descriptors.
                    ::poll(nullptr, 0, 100);
                }
                // EAGAIN: the backlog is empty.
                break;
            }
            Admit(fd, peer, refusedLog);
        }
    }

    context_.stopping.store(true);
    sweeper.reset();
    if (metrics_) metrics_->Join();
    ::close(listenFd_);
    listenFd_ = -1;
    const size_t running = context_.sessions.Running();
    VLOG(kInfo, "stopping; " << running << " sessions to end");
    context_.sessions.ShutdownAll();
    const bool ended = context_.sessions.WaitAll(context_.config.shutdownGrace * 1000);
    if (!ended) {
        context_.logins.Flush(true);
        VLOG(kWarn, context_.sessions.Running() << " sessions did not end in time");
        context_.sessions.DetachAll();
        return false;
    }
    context_.sessions.Reap();
    context_.logins.Flush(true);
    VLOG(kInfo, "stopped");
    return true;
}

}  // namespace VELK_Server
