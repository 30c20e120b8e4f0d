// Reading a running task's record the way the library allows a host to:
// numbers with atomic loads at any time, texts only once errorCode is
// non-zero (the worker writes it last, with release order). A host cannot
// join a task started without waiting, so the end is read from the record:
// a single file has ended when progress is 100.0 with errorCode 0, a folder
// task when errorCode turns non-zero.
#pragma once

#include <cstdint>
#include <string>

namespace VELK {
struct CLSS;
}

namespace velk_cli {

struct TaskSnapshot {
    int32_t errorCode = 0;
    double progress = 0.0;
    int64_t totalSize = 0;
    int64_t doneSize = 0;
    int32_t finishedCount = 0;
};

// errorCode first, with acquire order, so that a non-zero value makes the
// other fields (read after it) final.
TaskSnapshot ReadTask(const VELK::CLSS& record);

enum class TaskState {
    Running,
    Done,             // everything moved
    DoneWithFailures, // folder task: went through, some files failed (text lists them)
    Failed,           // ended early; text and number tell why
};

struct TaskOutcome {
    TaskState state = TaskState::Running;
    std::wstring text;  // only when not Running
    int32_t number = 0;
};

TaskOutcome JudgeTask(const VELK::CLSS& record, bool isFolder, const TaskSnapshot& snapshot);

}  // namespace velk_cli
