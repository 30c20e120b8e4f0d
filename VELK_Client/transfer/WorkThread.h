#pragma once

#include <memory>

namespace VELK {

struct CLSS;
struct TaskControl;

// Body of a transfer task's thread: connects (through the proxy when the
// process-wide setting names one), greets, and runs the single-file or
// folder conversation, reporting only through the record.
unsigned WorkThreadBody(CLSS* task, const TaskControl& control);

}  // namespace VELK
