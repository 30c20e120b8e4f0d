#include "support/Failure.h"

#include <cerrno>
#include <utility>

#include "VELK_TaskRecord.h"
#include "platform/LastError.h"
#include "support/RuntimeStrings.h"

namespace RADOZEZ {

Failure FailureWithText(std::wstring text) {
    const int32_t number = CurrentErrorNumber();
    return Failure{number, std::move(text), 0, VELK::IsConnectionFailure(number)};
}

Failure SystemFailure() {
    const int32_t number = CurrentErrorNumber();
    return Failure{number, SystemErrorText(number), 0, VELK::IsConnectionFailure(number)};
}

Failure StepFailure(int step) {
    const int32_t number = CurrentErrorNumber();
    return Failure{number, L"", step, VELK::IsConnectionFailure(number)};
}

Failure PlainFailure(std::wstring text) {
    ClearErrorNumbers();
    return Failure{0, std::move(text), 0, false};
}

Failure MessageFailure(Failure::Kind kind, std::wstring text) {
    Failure failure = FailureWithText(std::move(text));
    failure.kind = kind;
    return failure;
}

Failure SystemTextFailure() {
    Failure failure = SystemFailure();
    failure.kind = Failure::Kind::kNarrowText;
    return failure;
}

Failure NarrowTextFailure(const char* text) {
    return MessageFailure(Failure::Kind::kNarrowText, SystemText(text));
}

Failure NoMemoryFailure() {
    // Must come first, because SystemFailure takes both number and text from the thread's current
    // error.
    SetErrorNumber(ErrorCode::kNoMemory);
    Failure failure = SystemFailure();
    failure.kind = Failure::Kind::kOther;
    return failure;
}

}  // namespace RADOZEZ
