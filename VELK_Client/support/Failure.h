// The one failure value of the library: the system's error number (0 when
// there is none), the text the host will read, the step of the data
// conversation that broke (0 elsewhere), whether trying again can help, and
// the form it was raised in (whether trying again helps is the public
// header's rule, VELK::IsConnectionFailure). It is thrown where the failure
// happens, with the number of that moment, and turned into the record's or the error
// state's text and number only where it is caught (the worker's catch, the
// call guard).
#pragma once

#include <cstdint>
#include <string>

namespace RADOZEZ {

struct Failure {
    // What the text is; the call guards' rules tell failures apart by it.
    enum class Kind {
        kFailure,     // the whole message, as the transfer engine builds it
        kWideText,    // a fixed message of the operation
        kWideString,  // a message built where the failure happened
        kNarrowText,  // the system's description of the error (a send or receive failed)
        kOther,       // unforeseen (memory ran out): the guard's unknown-error text
    };

    int32_t number = 0;
    std::wstring text;
    int step = 0;
    bool retryHelps = false;
    Kind kind = Kind::kFailure;
};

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

// The channel's and the client members' forms, with the thread's current
// error number (set it first where the operation fixes one).
Failure MessageFailure(Failure::Kind kind, std::wstring text);
// kNarrowText: the system's description of the current error number.
Failure SystemTextFailure();
// kNarrowText: a narrow message of the operation, decoded.
Failure NarrowTextFailure(const char* text);
// kOther with the out-of-memory number, set as the thread's number too:
// never whatever an earlier call left there.
Failure NoMemoryFailure();

}  // namespace RADOZEZ
