// The transfer manager: task records under their numbers and their workers.
#pragma once

#include <ace/Time_Value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "VELK_Cmd.h"

namespace VELK {

// What a worker needs besides its record: the manager's thread group (so
// that teardown cancels only this manager's workers) and the data time-out.
struct TaskControl {
    int threadGroup = -1;
    ACE_Time_Value dataTimeout{30, 0};
};

class CVELK_DTP {
public:
    CVELK_DTP();
    // A copy starts with an empty task table (and its own counter at 0).
    CVELK_DTP(const CVELK_DTP& other);
    CVELK_DTP& operator=(const CVELK_DTP& other);
    // Cancels this manager's workers, waits 5 ms, releases the records; a
    // worker still running keeps its record alive until it ends.
    ~CVELK_DTP();

    const CLSS* FindTask(long task) const;
    CLSS* FindTaskForWrite(long task);
    // The next task number, or -1 when the worker could not be started (the
    // record is registered all the same and holds the reason).
    int StartTask(const std::wstring& address, uint16_t dataPort, const std::wstring& localPath,
                  const std::wstring& remotePath, int direction, bool isFolder);
    // Joins the worker of a task started by this manager.
    int JoinTask(long task);

    // Tests shorten the data time-out.
    void SetDataTimeout(const ACE_Time_Value& timeout) { control.dataTimeout = timeout; }

    std::map<long, std::shared_ptr<CLSS>> tasks;
    std::atomic<int32_t> taskCounter{0};

private:
    void ReapFinished();

    TaskControl control;
};

}  // namespace VELK
