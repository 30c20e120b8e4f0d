#pragma once

#include <memory>

#include "xml/UQXmlDocument.h"


namespace VELK {

struct CLSS;
struct TaskControl;

// Body of a transfer task's thread: connects (through the proxy when the
// process-wide setting names one), greets, and runs the single-file or
// folder conversation, reporting only through the record. folder: the
// folder task's document, when the one who started it has read it already.
unsigned WorkThreadBody(CLSS* task, const TaskControl& control,
                        std::unique_ptr<RADOZEZ::UQXmlDocument> folder = nullptr);

}  // namespace VELK
