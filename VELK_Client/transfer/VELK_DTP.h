// The transfer manager: task records under their numbers and their workers.
#pragma once

#include <ace/Time_Value.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "VELK_TaskRecord.h"
#include "transfer/FileStream.h"
#include "xml/UQXmlDocument.h"


namespace VELK {

// What a worker needs besides its record: the manager's thread group (so
// that teardown cancels only this manager's workers) and the data time-out.
struct TaskControl {
    int threadGroup = -1;
    ACE_Time_Value dataTimeout{30, 0};
    // Unit of the pauses between retries of a failed data-block send.
    std::chrono::milliseconds sendRetryPause = kSendRetryPause;
    // A single-file upload's grant: the most bytes a file may send behind
    // its announcement (0: the grant offered none).
    int64_t eagerBytes = 0;
};

class CVELK_DTP {
public:
    CVELK_DTP();
    // A copy starts with an empty task table (and its own counter at 0) and
    // its own thread group; it takes the time-outs. Assignment takes only
    // the time-outs: the tasks and workers of each manager stay its own.
    CVELK_DTP(const CVELK_DTP& other);
    CVELK_DTP& operator=(const CVELK_DTP& other);
    // Cancels this manager's workers, waits 5 ms, releases the records; a
    // worker still running keeps its record alive until it ends.
    ~CVELK_DTP();

    const CLSS* FindTask(long task) const;
    // The next task number, or -1 when the worker could not be started (the
    // record is registered all the same and holds the reason). folder: a
    // folder task's document already read from the very text the record
    // holds; the worker then takes it instead of reading the text again.
    // eagerBytes: what the grant of a single-file upload offered.
    int StartTask(const std::wstring& address, uint16_t dataPort, const std::wstring& localPath,
                  const std::wstring& remotePath, int direction, bool isFolder,
                  std::unique_ptr<RADOZEZ::UQXmlDocument> folder = nullptr,
                  int64_t eagerBytes = 0);
    // Joins the worker of a task started by this manager: 0 once it has
    // ended (also when it was joined before), -1 for an unknown task or a
    // failed join.
    int JoinTask(long task);

    // Tests shorten the data time-out and the send-retry pauses.
    void SetDataTimeout(const ACE_Time_Value& timeout) { control.dataTimeout = timeout; }
    void SetSendRetryPause(std::chrono::milliseconds pause) { control.sendRetryPause = pause; }
    const TaskControl& Control() const { return control; }
    // Workers of this manager not joined yet, and whether a task's worker
    // has ended (tests watch the reaping).
    size_t UnjoinedWorkers() const;
    bool WorkerEnded(long task) const;
    // Workers handed over by torn-down managers and not joined yet.
    static size_t OrphanedWorkers();

    std::map<long, std::shared_ptr<CLSS>> tasks;
    std::atomic<int32_t> taskCounter{0};

private:
    struct WorkerThread {
        pthread_t thread{};
        // Set by the worker as its last act; the teardown's bounded wait and
        // the reaping read it.
        std::shared_ptr<std::atomic<bool>> ended;
        bool joined = false;
    };

    // Joins every worker of this manager (and every orphan of an earlier
    // manager) that has ended.
    void ReapFinished();
    // The teardown's bounded wait for this manager's workers.
    void WaitBriefly(std::chrono::microseconds limit);

    TaskControl control;
    std::map<long, WorkerThread> workers;
};

}  // namespace VELK
