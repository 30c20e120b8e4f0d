#include "session/ClientHandle.h"

#include <dirent.h>
#include <time.h>

#include <thread>

#include "VELK_Cmd.h"

namespace velk_cli {

namespace {

// Threads of this process, from /proc: how a host sees the workers gone
// after their object was released (it has no other way to learn it).
int CountProcessThreads() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// Threads of the process before any transfer. One thread is started and
// joined first, so that helper threads a runtime starts along with the
// first thread of a process (ThreadSanitizer's) are part of the count.
int BaselineThreads() {
    std::thread([] {}).join();
    return CountProcessThreads();
}

}  // namespace

void ReleaseClient::operator()(VELK::CVELK_Cmd* client) const { VELK::CVELK_Cmd::Release(client); }

ClientHandle::ClientHandle()
    : client_(VELK::CVELK_Cmd::Instance()), threadsBefore_(BaselineThreads()) {}

ClientHandle::~ClientHandle() { Release(); }

void ClientHandle::Release(int waitMs) {
    if (!client_) return;
    VELK::CVELK_Cmd::Release(client_);
    client_ = nullptr;
    // A host cannot join a worker of a task started without waiting; the
    // thread list of the process tells when the workers are gone.
    if (!workers_ || threadsBefore_ <= 0) return;
    const struct timespec step = {0, 10 * 1000 * 1000};
    bool gone = false;
    for (int waited = 0; waited < waitMs && !gone; waited += 10) {
        int now = CountProcessThreads();
        gone = now < 0 || now <= threadsBefore_;
        if (!gone) nanosleep(&step, nullptr);
    }
    // The teardown of a fresh object joins the ended workers that released
    // objects left behind; that also orders their last steps before the
    // end of this program.
    if (gone) VELK::CVELK_Cmd::Release(VELK::CVELK_Cmd::Instance());
}

void ClientHandle::CountThreadsAgain() { threadsBefore_ = BaselineThreads(); }

void ClientHandle::Renew() {
    if (client_) return;
    client_ = VELK::CVELK_Cmd::Instance();
    threadsBefore_ = CountProcessThreads();
    workers_ = false;
}

}  // namespace velk_cli
