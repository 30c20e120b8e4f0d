// The file server: configuration, the listening socket, the sessions (one
// thread per command or data connection) and their orderly end.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Disks.h"
#include "Log.h"
#include "Users.h"

namespace VELK_Server {

struct ServerConfig {
    std::string listen;              // "ADDR:PORT", "[ADDR]:PORT"
    std::vector<std::string> disks;  // "D=/srv/share"
    std::string usersFile;
    int maxConnections = 64;       // command connections at once
    int maxTransfers = 256;        // data ports granted or in use at once
    int transfersPerConnection = 16;
    int idleTimeout = 600;         // seconds a logged-in connection may stay quiet
    int grantTimeout = 20;         // seconds a granted data port waits for its connection
    int ioTimeout = 30;            // seconds for any one frame, block or piece of data
    int shutdownGrace = 5;         // seconds sessions get to end on SIGTERM
    uint16_t dataPortLow = 0;      // 0: any free port
    uint16_t dataPortHigh = 0;
    LogLevel logLevel = LogLevel::kInfo;
};

// Sockets of running sessions, so that a shutdown can wake every blocked
// receive; and the session threads, so that it can wait for them.
class SessionTracker {
public:
    // Wakes the sessions still tracked and waits for them: a thread left
    // joinable would end the process, one left running would outlive the
    // context it reads.
    ~SessionTracker();
    // Runs body on a new thread; false when the thread cannot start.
    bool Start(std::function<void()> body);
    void Register(int fd);
    void Unregister(int fd);
    void ShutdownAll();
    // Waits up to timeoutMs for all sessions; true when none is left.
    bool WaitAll(int timeoutMs);
    // Joins the threads that have ended.
    void Reap();
    // Lets the threads still running go (the process is about to end).
    void DetachAll();
    size_t Running();

private:
    struct Entry {
        std::thread thread;
        bool done = false;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Entry> threads_;
    std::map<int, int> sockets_;
};

// Shared by all sessions.
struct ServerContext {
    ServerConfig config;
    DiskTable disks;
    std::unique_ptr<UserDirectory> users;
    SessionTracker sessions;
    std::atomic<bool> stopping{false};
    int wakeFd = -1;  // readable once the server stops
    std::atomic<uint64_t> nextId{0};
    std::atomic<int> commandConnections{0};
    std::atomic<int> transfers{0};
};

class Server {
public:
    explicit Server(ServerConfig config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Checks the configuration, loads users and disks, binds the listening
    // socket. False with the reason.
    bool Prepare(std::string& error);
    // "127.0.0.1:40123": where it listens, after Prepare.
    std::string ListeningAddress() const;
    // Accepts until Stop; then ends the sessions (bounded by the grace).
    // Returns true when every session ended in time.
    bool Run();
    // Safe from a signal handler.
    void Stop();

private:
    ServerContext context_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    sockaddr_storage bound_{};
};

// "ADDR:PORT" to a socket address (numeric hosts, "*" or empty for all
// IPv4 interfaces). False with the reason.
bool ParseListenAddress(const std::string& text, sockaddr_storage& out, socklen_t& length,
                        std::string& error);

}  // namespace VELK_Server
