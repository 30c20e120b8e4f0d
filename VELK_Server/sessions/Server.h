// The file server: the listening socket, one thread per command connection
// and their orderly end.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "options/ServerConfig.h"
#include "sessions/ClosingConnections.h"
#include "sessions/Metrics.h"
#include "sessions/ServerContext.h"

namespace VELK_Server {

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
    // Returns true when every session ended in time. ready runs once every
    // thread of the server's own is up, just before the first accept.
    bool Run(const std::function<void()>& ready = {});
    // Safe from a signal handler.
    void Stop();
    // Safe from a signal handler: the accept loop then reads the
    // configuration again (see SetReloader) and applies what it can.
    void RequestReload();
    // How a reload reads the configuration: the command line with its file
    // as it is now. False with the reason.
    using Reloader = std::function<bool(ServerConfig&, std::string&)>;
    void SetReloader(Reloader reloader) { reloader_ = std::move(reloader); }

private:
    // Hands a reload to the reload thread (started at the first one): the
    // files are read there, so that a slow or odd file never holds up the
    // accept loop.
    void Reload();
    void ReloadLoop();
    void ApplyReload();
    void Admit(int fd, const sockaddr_storage& peer, LogRate& refusedLog);

    ServerContext context_;
    Reloader reloader_;
    std::unique_ptr<MetricsEndpoint> metrics_;
    // Refused with an answer, until their peers have read it.
    ClosingConnections closing_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    // Separate from the stop pipe, which every session watches.
    int reloadRead_ = -1;
    int reloadWrite_ = -1;
    sockaddr_storage bound_{};

    std::thread reloadThread_;
    std::mutex reloadMutex_;
    std::condition_variable reloadWanted_;
    bool reloadPending_ = false;
    bool reloadStop_ = false;
    // What Prepare found worth a warning once the log is up: limits
    // lowered to fit the descriptors, a per-user limit that is no limit.
    std::vector<std::string> startWarnings_;
};

}  // namespace VELK_Server
