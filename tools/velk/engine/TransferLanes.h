// The lanes of a transfer: threads that each start one library task at a
// time, on a client object of their own, and watch it to its end. A lane
// touches nothing of the run; it posts what happened as events, and the
// run's main thread alone keeps the progress, the record and the view.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/TaskWatch.h"
#include "session/ClientHandle.h"
#include "settings/ConnectionSettings.h"

namespace VELK {
class CVELK_Cmd;
struct CLSS;
}  // namespace VELK

namespace velk_cli {

class Session;

// One library task, in the library's own terms.
struct PartTask {
    enum class Kind { File, Folder };
    Kind kind = Kind::File;
    bool upload = true;
    // File up: the local file; file down: the local folder it goes into;
    // folder up: the local folder; folder down: the local parent.
    std::wstring local;
    // File up and down: the remote file; folder up: the remote parent;
    // folder down: the remote folder.
    std::wstring remote;
    // File down: the name it is written under.
    std::wstring localName;
};

struct LaneEvent {
    enum class Kind {
        Started,      // record names the task's record
        Reading,      // an early reading of the task (only when asked for)
        Ended,        // outcome and its final snapshot
        StartFailed,  // outcome.text and outcome.number tell why
        NoWorker,     // started, but the library hands out no record
    };
    Kind kind = Kind::Ended;
    size_t lane = 0;
    size_t part = 0;
    const VELK::CLSS* record = nullptr;
    TaskSnapshot snapshot;
    TaskOutcome outcome;
};

class TransferLanes {
public:
    // count lanes: the first borrows the session's object (logged in
    // already), every other has a helper object of the session's; with
    // connections below count, lane k shares the object of lane
    // k % connections (its command connection is idle while a task's data
    // connection works), one start at a time.
    // earlyReadings: lanes post the readings of a task's first second.
    TransferLanes(Session& session, size_t count, bool earlyReadings, size_t connections = 0);
    ~TransferLanes();
    TransferLanes(const TransferLanes&) = delete;
    TransferLanes& operator=(const TransferLanes&) = delete;

    size_t size() const { return lanes_.size(); }
    // Hands task to an idle lane; finished leading entries count as done.
    // Its events name it as part.
    void Assign(size_t lane, size_t part, const PartTask& task, long finished);
    // The events posted so far; waits for one at most timeout, and less
    // when a stop signal wakes it (WakeFd).
    std::vector<LaneEvent> Wait(std::chrono::milliseconds timeout);
    // Written to (one byte) to end a Wait early; safe in a signal handler.
    int WakeFd() const { return wake_[1]; }
    // Ends every lane; their own objects go, which cancels what still runs
    // there. The borrowed object stays the caller's.
    void Stop();

private:
    struct Lane {
        VELK::CVELK_Cmd* client = nullptr;
        HelperClient own;
        std::shared_ptr<std::mutex> calls;  // held for each call of the client
        struct Next {
            size_t part;
            PartTask task;
            long finished;
        };
        std::optional<Next> next;
        std::thread thread;
    };
    void Run(size_t lane);
    void Post(LaneEvent event);

    const Connection connection_;
    const bool earlyReadings_;
    std::vector<Lane> lanes_;
    std::mutex mutex_;  // the mailboxes, the events and stop_
    std::condition_variable assigned_;
    std::deque<LaneEvent> events_;
    bool stop_ = false;
    int wake_[2] = {-1, -1};
};

}  // namespace velk_cli
