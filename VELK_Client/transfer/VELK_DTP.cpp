// The transfer manager: records, worker threads, their reaping and the
// teardown that cancels only this manager's workers.
#include "transfer/VELK_DTP.h"

#include <ace/Thread_Manager.h>

#include <list>
#include <mutex>
#include <thread>

#include "platform/LastError.h"
#include "support/FaultTranslation.h"
#include "support/TeardownLog.h"
#include "support/RuntimeStrings.h"
#include "transfer/WorkThread.h"
#include "xml/UQXmlDocument.h"

namespace VELK {

namespace {

// What the thread receives: its own reference to the record, so that a
// worker still running after the teardown never writes into freed memory.
struct WorkerStart {
    std::shared_ptr<CLSS> record;
    TaskControl control;
    std::shared_ptr<std::atomic<bool>> ended;
    std::unique_ptr<RADOZEZ::UQXmlDocument> folder;
};

ACE_THR_FUNC_RETURN WorkerEntry(void* argument) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(argument));
    const unsigned result =
        WorkThreadBody(start->record.get(), start->control, std::move(start->folder));
    start->record.reset();
    start->ended->store(true, std::memory_order_release);
    return reinterpret_cast<ACE_THR_FUNC_RETURN>(static_cast<uintptr_t>(result));
}

// Workers that outlived their manager's teardown. Whichever manager next
// starts a task or is torn down joins those that have ended, so a host that
// releases objects during transfers never piles up unjoined threads.
struct Orphan {
    pthread_t thread;
    std::shared_ptr<std::atomic<bool>> ended;
};

struct OrphanList {
    std::mutex mutex;
    std::list<Orphan> orphans;
};

OrphanList& Orphans() {
    // Never destroyed: a manager may be torn down during static destruction.
    static OrphanList* const list = new OrphanList();
    return *list;
}

void ReapOrphans() {
    std::list<Orphan> ended;
    {
        std::lock_guard<std::mutex> lock(Orphans().mutex);
        auto& orphans = Orphans().orphans;
        for (auto it = orphans.begin(); it != orphans.end();) {
            auto next = std::next(it);
            if (it->ended->load(std::memory_order_acquire)) ended.splice(ended.end(), orphans, it);
            it = next;
        }
    }
    for (const Orphan& orphan : ended) ACE_Thread_Manager::instance()->join(orphan.thread);
}

constexpr RADOZEZ::TeardownPlace kTeardownPlace{"VELK_DTP", "CVELK_DTP::~CVELK_DTP", 49};
constexpr std::chrono::microseconds kTeardownWait{5000};

}  // namespace

// ACE makes its thread manager at the first call, behind an unsynchronised
// check: it is made with every manager, before a host can start tasks of
// several client objects side by side.
CVELK_DTP::CVELK_DTP() { ACE_Thread_Manager::instance(); }

CVELK_DTP::CVELK_DTP(const CVELK_DTP& other) {
    ACE_Thread_Manager::instance();
    control.dataTimeout = other.control.dataTimeout;
    control.sendRetryPause = other.control.sendRetryPause;
}

CVELK_DTP& CVELK_DTP::operator=(const CVELK_DTP& other) {
    if (this == &other) return *this;
    // The records stay with the manager that made them: pointers the host
    // holds from GetLoadState remain valid, and nothing is freed twice.
    control.dataTimeout = other.control.dataTimeout;
    control.sendRetryPause = other.control.sendRetryPause;
    return *this;
}

CVELK_DTP::~CVELK_DTP() {
    RADOZEZ::GuardTeardown(kTeardownPlace, [this] {
        RADOZEZ::InstallTeardownTranslators();
        // Only this manager's group: other client objects' transfers go on.
        // The mark is seen by a worker between two blocks.
        if (control.threadGroup != -1) {
            ACE_Thread_Manager::instance()->cancel_grp(control.threadGroup);
        }
        WaitBriefly(kTeardownWait);
        ReapFinished();
        // Workers still running keep their records (shared ownership) and
        // are joined later by whichever manager reaps next.
        std::lock_guard<std::mutex> lock(Orphans().mutex);
        for (auto& [number, worker] : workers) {
            if (!worker.joined) Orphans().orphans.push_back({worker.thread, worker.ended});
            worker.joined = true;
        }
    });
    // Released in ascending task order; a record lives on while its worker
    // still holds it.
    for (auto& entry : tasks) entry.second.reset();
}

void CVELK_DTP::WaitBriefly(std::chrono::microseconds limit) {
    // ACE's group wait has no time-out; poll the workers' end marks instead.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        bool running = false;
        for (const auto& [number, worker] : workers) {
            if (!worker.joined && !worker.ended->load(std::memory_order_acquire)) {
                running = true;
                break;
            }
        }
        if (!running || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void CVELK_DTP::ReapFinished() {
    for (auto& [number, worker] : workers) {
        if (!worker.joined && worker.ended->load(std::memory_order_acquire)) {
            ACE_Thread_Manager::instance()->join(worker.thread);
            worker.joined = true;
        }
    }
    ReapOrphans();
}

size_t CVELK_DTP::UnjoinedWorkers() const {
    size_t count = 0;
    for (const auto& [number, worker] : workers) count += worker.joined ? 0 : 1;
    return count;
}

size_t CVELK_DTP::OrphanedWorkers() {
    std::lock_guard<std::mutex> lock(Orphans().mutex);
    return Orphans().orphans.size();
}

bool CVELK_DTP::WorkerEnded(long task) const {
    const auto it = workers.find(task);
    return it != workers.end() && it->second.ended->load(std::memory_order_acquire);
}

const CLSS* CVELK_DTP::FindTask(long task) const {
    const auto it = tasks.find(task);
    return it == tasks.end() ? nullptr : it->second.get();
}

int CVELK_DTP::StartTask(const std::wstring& address, uint16_t dataPort,
                         const std::wstring& localPath, const std::wstring& remotePath,
                         int direction, bool isFolder,
                         std::unique_ptr<RADOZEZ::UQXmlDocument> folder, int64_t eagerBytes) {
    RADOZEZ::ClearErrorNumbers();
    ReapFinished();
    auto record =
        std::make_shared<CLSS>(address, dataPort, localPath, remotePath, direction, isFolder);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto start = std::make_unique<WorkerStart>(
        WorkerStart{record, control, ended, isFolder ? std::move(folder) : nullptr});
    start->control.eagerBytes = isFolder ? 0 : eagerBytes;

    const int number = taskCounter.fetch_add(1) + 1;
    tasks.emplace(number, record);

    ACE_thread_t thread{};
    // Joinable (flags 0), in this manager's group: the first spawn makes the
    // group, later ones join it.
    const int group = ACE_Thread_Manager::instance()->spawn(
        WorkerEntry, start.get(), 0, &thread, nullptr, ACE_DEFAULT_THREAD_PRIORITY,
        control.threadGroup);
    if (group == -1) {
        int32_t code = errno != 0 ? errno : RADOZEZ::GetSystemLastError();
        if (code == 0) code = -1;
        record->errorText = RADOZEZ::SystemErrorText(code);
        std::atomic_ref<int32_t>(record->errorCode).store(code, std::memory_order_release);
        RADOZEZ::SetErrorNumber(code);
        return -1;
    }
    start.release();  // the thread owns it now
    if (control.threadGroup == -1) control.threadGroup = group;
    record->threadId = thread;
    workers.emplace(number, WorkerThread{thread, std::move(ended), false});
    return number;
}

int CVELK_DTP::JoinTask(long task) {
    const auto it = workers.find(task);
    if (it == workers.end()) return -1;
    if (it->second.joined) return 0;
    const int result = ACE_Thread_Manager::instance()->join(it->second.thread);
    it->second.joined = true;
    return result == 0 ? 0 : -1;
}

}  // namespace VELK
