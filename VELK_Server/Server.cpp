/*
 * Accepts command connections and runs each in a thread of its own until a byte in a pipe asks for
 * the end. Prepare must succeed before Run: it checks the configuration, loads the users, opens
 * the pipe and binds the socket. Run hands each accepted socket to a SessionTracker, which holds
 * the threads and the numbers of the open sockets. When stopping, it shuts those sockets down so
 * that blocked sessions return, waits a limited time, and then joins the threads or detaches them.
 */
#include "Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "CommandSession.h"
#include "ServerIo.h"
#include "platform/SocketIo.h"
#include "xml/UQXmlDocument.h"

namespace VELK_Server {

SessionTracker::~SessionTracker() {
    ShutdownAll();
    // Joined without the lock, because each ending thread needs that lock to mark itself done;
    // holding it here would deadlock. Detached threads are not joinable and are passed over. There
    // is no time limit.
    for (Entry& entry : threads_) {
        if (entry.thread.joinable()) entry.thread.join();
    }
}

bool SessionTracker::Start(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back();
    // A list iterator stays valid while other entries come and go and even when its entry is
    // spliced into another list, so the thread can keep it until its end.
    auto entry = std::prev(threads_.end());
    try {
        // The entry is complete before the thread can mark it done: the
        // body takes the same lock at its end.
        entry->thread = std::thread([this, entry, body = std::move(body)]() {
            body();
            std::lock_guard<std::mutex> done(mutex_);
            entry->done = true;
            changed_.notify_all();
        });
    } catch (const std::system_error&) {
        // Without a thread nothing would ever set done, and WaitAll would run into its time-out.
        // The body has not run, so the caller must undo its own preparations.
        threads_.erase(entry);
        return false;
    }
    return true;
}

void SessionTracker::Register(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted, so a number registered twice stays known until it has been unregistered twice.
    ++sockets_[fd];
}

void SessionTracker::Unregister(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sockets_.find(fd);
    if (found != sockets_.end() && --found->second <= 0) sockets_.erase(found);
}

void SessionTracker::ShutdownAll() {
    // Under the lock: a socket is unregistered before it is closed, so no
    // number here belongs to another file by now.
    std::lock_guard<std::mutex> lock(mutex_);
    // Shut down but not closed: blocked reads and writes return, while each session still owns its
    // descriptor and closes it itself.
    for (const auto& socket : sockets_) ::shutdown(socket.first, SHUT_RDWR);
}

bool SessionTracker::WaitAll(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True at once when there are no threads. At the time-out the result is whatever the test says
    // then.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        for (const Entry& entry : threads_) {
            if (!entry.done) return false;
        }
        return true;
    });
}

void SessionTracker::Reap() {
    std::list<Entry> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            auto next = std::next(it);
            // Moving the node keeps the iterator held by its thread valid; next is taken
            // beforehand because it now belongs to the other list.
            if (it->done) ended.splice(ended.end(), threads_, it);
            it = next;
        }
    }
    // Outside the lock, so that sessions can start or end meanwhile. These threads have finished
    // their body, so the joins are short.
    for (Entry& entry : ended) entry.thread.join();
}

void SessionTracker::DetachAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entries stay: a detached thread still marks its own when it ends.
    for (Entry& entry : threads_) {
        // Do not call Reap after this: it joins without asking joinable, and joining a detached
        // thread throws.
        if (entry.thread.joinable()) entry.thread.detach();
    }
}

size_t SessionTracker::Running() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const Entry& entry : threads_) count += entry.done ? 0 : 1;
    return count;
}

// Splits text at the port and resolves the host. "[::1]:7000" has its bracket at 4, giving host
// "::1" and port "7000"; ":7000" means all IPv4 addresses. out and length are written only on
// success.
bool ParseListenAddress(const std::string& text, sockaddr_storage& out, socklen_t& length,
                        std::string& error) {
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "an IPv6 listening address is written [ADDR]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            error = "a listening address is written ADDR:PORT, e.g. 0.0.0.0:7000";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    // strtol returns 0 for an empty text and stops at the first odd character, so "" and "70x"
    // need these extra tests. Port 0 is allowed and lets the system choose one.
    if (port.empty() || *end != '\0' || number < 0 || number > 65535) {
        error = "the listening port is a number from 0 to 65535: " + text;
        return false;
    }
    if (host.empty() || host == "*") host = "0.0.0.0";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (status != 0 || found == nullptr) {
        error = "cannot use the listening address " + text + ": " + ::gai_strerror(status);
        return false;
    }
    std::memset(&out, 0, sizeof out);
    // Only the first address found is used. It is copied because the list is freed next.
    std::memcpy(&out, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

Server::Server(ServerConfig config) { context_.config = std::move(config); }

// Also cleans up after a Prepare that failed halfway. Run sets listenFd_ to -1 once it has closed
// it, so it is not closed twice.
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
        config.ioTimeout < 1 || config.maxTransfers < 1 || config.transfersPerConnection < 1) {
        error = "limits and time-outs are at least 1";
        return false;
    }
    // Either both ends are zero, for no range, or neither is: 5000 with 0 fails the first test,
    // 6000 with 5000 the second.
    if ((config.dataPortLow == 0) != (config.dataPortHigh == 0) ||
        config.dataPortLow > config.dataPortHigh) {
        error = "a data port range is LOW-HIGH with 1 <= LOW <= HIGH <= 65535";
        return false;
    }
    for (const std::string& spec : config.disks) {
        if (!context_.disks.AddSpec(spec, error)) return false;
    }
    context_.users = std::make_unique<UserDirectory>(config.usersFile);
    if (!context_.users->Load(error)) return false;
    RADOZEZ::EnsureXmlInitialised();

    int pipeFds[2];
    // Non-blocking, so that Stop cannot hang in a signal handler on a full pipe. A full pipe is
    // readable anyway, so a lost byte does no harm.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // Run never reads the byte, so once written it keeps the pipe readable for whoever else polls
    // this descriptor.
    context_.wakeFd = wakeRead_;

    sockaddr_storage address{};
    socklen_t length = 0;
    if (!ParseListenAddress(config.listen, address, length, error)) return false;
    listenFd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // One chain, so that errno still belongs to the call that failed. SO_REUSEADDR has to be set
    // before bind to let a restarted server take its port while old connections linger.
    if (listenFd_ < 0 ||
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 128) != 0) {
        error = "cannot listen on " + config.listen + ": " + std::strerror(errno);
        return false;
    }
    // Asks for the address really bound, which matters when port 0 was configured.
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
        // Covers the time-out and an interrupted poll, where revents is still 0; Reap has run in
        // both cases.
        if (result <= 0 || (entries[0].revents & POLLIN) == 0) continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                 SOCK_CLOEXEC);
        if (fd < 0) {
            // The waiting connection stays in the queue, so poll would report it again at once and
            // the loop would spin without the pause.
            if (errno == EMFILE || errno == ENFILE) {
                VLOG(kError, "accept: " << std::strerror(errno));
                // Give sessions a moment to free descriptors.
                ::poll(nullptr, 0, 100);
            }
            continue;
        }
        if (context_.commandConnections.load() >= context_.config.maxConnections) {
            VLOG(kWarn, "refused a connection from " << EndpointText(peer) << ": "
                                                     << context_.config.maxConnections
                                                     << " connections already");
            ::close(fd);
            continue;
        }
        RADOZEZ::SetNoDelay(fd);
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
        const uint64_t id = ++context_.nextId;
        VLOG(kDebug, "cmd#" << id << " connection from " << EndpointText(peer));
        // Counted and registered before the thread starts, since the thread undoes both at its end
        // and may end very quickly.
        ++context_.commandConnections;
        context_.sessions.Register(fd);
        ServerContext* shared = &context_;
        // The addresses are copied into the body because these locals are gone by the next round,
        // while the session runs on.
        const bool started = context_.sessions.Start([shared, fd, peer, local, id]() {
            RunCommandSession(*shared, fd, peer, local, id);
            shared->sessions.Unregister(fd);
            ::close(fd);
            --shared->commandConnections;
            VLOG(kDebug, "cmd#" << id << " ended");
        });
        if (!started) {
            VLOG(kError, "cannot start a session thread; refused " << EndpointText(peer));
            context_.sessions.Unregister(fd);
            ::close(fd);
            --context_.commandConnections;
        }
    }

    // Set before the sockets are shut down, so that a session woken by that already finds the
    // flag.
    context_.stopping.store(true);
    ::close(listenFd_);
    listenFd_ = -1;
    const size_t running = context_.sessions.Running();
    VLOG(kInfo, "stopping; " << running << " sessions to end");
    context_.sessions.ShutdownAll();
    // The grace is configured in seconds: 5 waits up to 5000 ms.
    const bool ended = context_.sessions.WaitAll(context_.config.shutdownGrace * 1000);
    if (!ended) {
        VLOG(kWarn, context_.sessions.Running() << " sessions did not end in time");
        // Detached because the tracker's destructor would otherwise wait for them without limit.
        // They still use context_, so after a false result this object must not be destroyed while
        // they run.
        context_.sessions.DetachAll();
        return false;
    }
    // Each thread has marked itself done by now, so this joins them all.
    context_.sessions.Reap();
    VLOG(kInfo, "stopped");
    return true;
}

}  // namespace VELK_Server
