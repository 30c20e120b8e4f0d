#include "engine/TaskWatch.h"

#include "VELK_Cmd.h"

namespace velk_cli {

namespace {

template <typename T>
T Load(const T& field) {
    T value;
    __atomic_load(&field, &value, __ATOMIC_ACQUIRE);
    return value;
}

}  // namespace

TaskSnapshot ReadTask(const VELK::CLSS& record) {
    TaskSnapshot s;
    // doneSize first: the worker stores a block's progress before it adds
    // the block there, so the progress read after it is at least as new.
    s.doneSize = Load(record.doneSize);
    s.errorCode = Load(record.errorCode);
    s.progress = Load(record.progress);
    s.totalSize = Load(record.totalSize);
    s.finishedCount = Load(record.finishedCount);
    return s;
}

TaskOutcome JudgeTask(const VELK::CLSS& record, bool isFolder, const TaskSnapshot& snapshot) {
    TaskOutcome outcome;
    if (snapshot.errorCode == 0) {
        if (!isFolder && snapshot.progress >= 100.0) outcome.state = TaskState::Done;
        return outcome;
    }
    // errorCode is non-zero: the worker has written its texts for good.
    outcome.text = record.errorText;
    outcome.number = snapshot.errorCode;
    if (isFolder && snapshot.errorCode == 1) {
        // A folder task that went through all its files ends with 1 and one
        // line (ended by a line feed) per failed file; a failure that ended
        // it replaces the text with one report that has no final line feed,
        // and may also carry the number 1 (EPERM, or a refused greeting).
        if (outcome.text.empty()) {
            outcome.state = TaskState::Done;
            return outcome;
        }
        if (outcome.text.back() == L'\n') {
            outcome.state = TaskState::DoneWithFailures;
            return outcome;
        }
    }
    outcome.state = TaskState::Failed;
    return outcome;
}

}  // namespace velk_cli
