#include "ClientHandle.h"

#include <time.h>

#include "TaskWatch.h"
#include "VELK_Cmd.h"

namespace velk_cli {

ClientHandle::ClientHandle()
    : client_(VELK::CVELK_Cmd::Instance()), threadsBefore_(CountProcessThreads()) {}

ClientHandle::~ClientHandle() { Release(); }

void ClientHandle::Release(int waitMs) {
    if (!client_) return;
    VELK::CVELK_Cmd::Release(client_);
    client_ = nullptr;
    // A host cannot join a worker of a task started without waiting; the
    // thread list of the process tells when the workers are gone.
    if (threadsBefore_ <= 0) return;
    const struct timespec step = {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < waitMs; waited += 10) {
        int now = CountProcessThreads();
        if (now < 0 || now <= threadsBefore_) return;
        nanosleep(&step, nullptr);
    }
}

}  // namespace velk_cli
