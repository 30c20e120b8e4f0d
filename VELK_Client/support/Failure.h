// The one failure value of the transfer engine: the system's error number
// (0 when there is none), the text the host will read, the step of the data
// conversation that broke (0 elsewhere) and whether trying again can help.
// It is thrown where the failure happens and turned into the record's or
// the client object's error text and number only where it is caught.
#pragma once

#include <cstdint>
#include <string>

namespace RADOZEZ {

struct Failure {
    int32_t number = 0;
    std::wstring text;
    int step = 0;
    bool retryHelps = false;
};

// Failures of the connection itself (reset, refused, timed out, ...): the
// ones a new connection may mend.
bool IsConnectionFailure(int32_t number);

// With the thread's current error number.
Failure FailureWithText(std::wstring text);
// text: the system's description of the current error number.
Failure SystemFailure();
// A broken step of the data conversation; its text is built where it is
// caught, with the address it went to.
Failure StepFailure(int step);
// Not a failure of an operation (a cancellation, a document that does not
// read): no error number, and trying again cannot help.
Failure PlainFailure(std::wstring text);

}  // namespace RADOZEZ
