#include "engine/TransferLanes.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "VELK_Cmd.h"
#include "session/Session.h"

namespace velk_cli {

namespace {

// A lane looks at its task often at first (most files of a tree end within
// milliseconds) and then less and less: after a 32nd of the time the task
// has run, so that its end is seen late by a small part of its time (3%),
// and never later than kSlowestLook. Once the bytes left would go within
// that pause at the pace so far, it looks as often as at first: the end of
// a large file is then seen within a millisecond, not 3% of it late.
constexpr auto kFirstLook = std::chrono::milliseconds(1);
constexpr auto kSlowestLook = std::chrono::milliseconds(50);
// Readings of a task's start go to the run for this long (what it resumed).
constexpr auto kEarlyPhase = std::chrono::seconds(1);

std::chrono::nanoseconds NextLook(std::chrono::steady_clock::duration running, const TaskSnapshot& s) {
    std::chrono::nanoseconds pause = running / 32;
    if (s.doneSize > 0 && s.totalSize >= s.doneSize) {
        const double left = static_cast<double>(s.totalSize - s.doneSize) / static_cast<double>(s.doneSize) *
                            static_cast<double>(std::chrono::nanoseconds(running).count());
        if (left < static_cast<double>(pause.count())) pause = kFirstLook;
    }
    return std::clamp<std::chrono::nanoseconds>(pause, kFirstLook, kSlowestLook);
}

void Pause(std::chrono::nanoseconds pause) {
    struct timespec wait = {static_cast<time_t>(pause.count() / 1000000000),
                            static_cast<long>(pause.count() % 1000000000)};
    nanosleep(&wait, nullptr);
}

bool SameReading(const TaskSnapshot& a, const TaskSnapshot& b) {
    return a.errorCode == b.errorCode && a.progress == b.progress && a.totalSize == b.totalSize &&
           a.doneSize == b.doneSize && a.finishedCount == b.finishedCount;
}

int StartPart(const ServerCalls& calls, const PartTask& p, long finished, int& task) {
    task = 0;
    if (p.kind == PartTask::Kind::File)
        return p.upload ? calls.StartUpload(p.local, p.remote, task)
                        : calls.StartDownload(p.remote, p.local, p.localName, task);
    return p.upload ? calls.StartFolderUpload(p.local, p.remote, finished, task)
                    : calls.StartFolderDownload(p.remote, p.local, finished, task);
}

}  // namespace

TransferLanes::TransferLanes(Session& session, size_t count, bool earlyReadings, size_t connections)
    : connection_(session.connection()), earlyReadings_(earlyReadings), lanes_(std::max<size_t>(1, count)) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    const size_t own = connections == 0 ? lanes_.size() : std::min(connections, lanes_.size());
    lanes_[0].client = &session.client();
    // Every lane has a command connection of its own: a part's start waits
    // on round trips (its structure, its folders), which would otherwise
    // leave the other lanes' data connections idle meanwhile. Past the
    // connections asked for, lanes share them.
    for (size_t k = 1; k < own; ++k) {
        lanes_[k].own = session.NewHelper();
        lanes_[k].client = lanes_[k].own.get();
    }
    for (size_t k = 0; k < lanes_.size(); ++k) {
        if (k < own) {
            lanes_[k].calls = std::make_shared<std::mutex>();
        } else {
            lanes_[k].client = lanes_[k % own].client;
            lanes_[k].calls = lanes_[k % own].calls;
        }
    }
    for (size_t k = 0; k < lanes_.size(); ++k) lanes_[k].thread = std::thread([this, k] { Run(k); });
}

TransferLanes::~TransferLanes() {
    Stop();
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

void TransferLanes::Assign(size_t lane, size_t part, const PartTask& task, long finished) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lanes_[lane].next = Lane::Next{part, task, finished};
    }
    assigned_.notify_all();
}

void TransferLanes::Post(LaneEvent event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
}

std::vector<LaneEvent> TransferLanes::Wait(std::chrono::milliseconds timeout) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!events_.empty()) timeout = std::chrono::milliseconds(0);
    }
    struct pollfd p = {wake_[0], POLLIN, 0};
    if (wake_[0] >= 0 && poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
        char drain[256];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
    } else if (wake_[0] < 0) {
        Pause(timeout);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LaneEvent> events(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
    return events;
}

void TransferLanes::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    assigned_.notify_all();
    for (Lane& lane : lanes_)
        if (lane.thread.joinable()) lane.thread.join();
    for (Lane& lane : lanes_) lane.own.reset();
}

void TransferLanes::Run(size_t k) {
    Lane& lane = lanes_[k];
    auto stopped = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    };
    for (;;) {
        std::optional<Lane::Next> next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            assigned_.wait(lock, [&] { return stop_ || lane.next; });
            if (stop_) return;
            next.swap(lane.next);
        }
        const PartTask& part = next->task;
        LaneEvent event;
        event.lane = k;
        event.part = next->part;
        int task = 0;
        const VELK::CLSS* record = nullptr;
        {
            std::lock_guard<std::mutex> hold(*lane.calls);
            if (StartPart(ServerCalls(*lane.client, connection_), part, next->finished, task) != 0) {
                event.kind = LaneEvent::Kind::StartFailed;
                event.outcome.state = TaskState::Failed;
                event.outcome.text = lane.client->GetLastError1();
                event.outcome.number = static_cast<int32_t>(lane.client->GetErrorNumber());
            } else if (task > 0) {
                record = lane.client->GetLoadState(task);
            }
        }
        if (event.kind == LaneEvent::Kind::StartFailed) {
            Post(std::move(event));
            continue;
        }
        event.kind = record ? LaneEvent::Kind::Started : LaneEvent::Kind::NoWorker;
        event.record = record;
        Post(event);
        if (!record) continue;
        const bool folder = part.kind == PartTask::Kind::Folder;
        const auto began = std::chrono::steady_clock::now();
        TaskSnapshot posted;
        for (;;) {
            // A stop leaves the task to the release of the object.
            if (stopped()) return;
            const TaskSnapshot s = ReadTask(*record);
            TaskOutcome outcome = JudgeTask(*record, folder, s);
            const auto running = std::chrono::steady_clock::now() - began;
            if (outcome.state != TaskState::Running) {
                event.kind = LaneEvent::Kind::Ended;
                event.snapshot = s;
                event.outcome = std::move(outcome);
                Post(std::move(event));
                break;
            }
            if (earlyReadings_ && running < kEarlyPhase && !SameReading(s, posted)) {
                posted = s;
                event.kind = LaneEvent::Kind::Reading;
                event.snapshot = s;
                Post(event);
            }
            Pause(NextLook(running, s));
        }
    }
}

}  // namespace velk_cli
