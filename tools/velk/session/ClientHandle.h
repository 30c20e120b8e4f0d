// The one client object of a velk run, released exactly once: at the end,
// or early when Ctrl-C stops a transfer (its teardown cancels the worker at
// the next block).
#pragma once

#include <memory>

namespace VELK {
class CVELK_Cmd;
}

namespace velk_cli {

// A client object of a helper thread (a transfer lane, a listing helper):
// released, which cancels what still runs on it, when it goes.
struct ReleaseClient {
    void operator()(VELK::CVELK_Cmd* client) const;
};
using HelperClient = std::unique_ptr<VELK::CVELK_Cmd, ReleaseClient>;

class ClientHandle {
public:
    ClientHandle();
    ~ClientHandle();
    ClientHandle(const ClientHandle&) = delete;
    ClientHandle& operator=(const ClientHandle&) = delete;

    VELK::CVELK_Cmd& operator*() const { return *client_; }
    VELK::CVELK_Cmd* operator->() const { return client_; }
    bool alive() const { return client_ != nullptr; }

    // A transfer is about to start: Release will wait for its worker.
    void ExpectWorkers() { workers_ = true; }

    // Releases the object, then (after a transfer) waits, bounded, until its
    // workers have left the process, so that nothing of a transfer runs
    // while the program ends. Harmless when already released.
    void Release(int waitMs = 3000);
    // A new object after Release (the shell goes on after a stopped
    // transfer); the caller logs it in again.
    void Renew();
    // The process started a thread of its own that outlives the workers
    // (the --bwlimit relay's): the count of threads before any transfer
    // is taken again.
    void CountThreadsAgain();

private:
    VELK::CVELK_Cmd* client_;
    int threadsBefore_;
    bool workers_ = false;
};

}  // namespace velk_cli
