/*
 * Turns the exception being handled into one Failure value for the call guard. RaisedFailure
 * rethrows it to sort it by type, and CatchFailure then supplies the text for failures of kind
 * kOther.
 */
#include "support/CallGuard.h"

#include <exception>
#include <new>

#include "platform/LastError.h"
#include "support/RuntimeStrings.h"

namespace RADOZEZ {

Failure RaisedFailure() {
    using Kind = Failure::Kind;
    // Once, before anything here can change errno.
    const int32_t current = CurrentErrorNumber();
    if (!std::current_exception()) return Failure{current, L"", 0, false, Kind::kOther};
    try {
        // Rethrowing lets the handlers below see the exception's real type, even when the caller
        // caught it with an ellipsis.
        throw;
    } catch (const Failure& raised) {
        return raised;
    } catch (const wchar_t* text) {
        return Failure{current, text ? text : L"", 0, false, Kind::kWideText};
    } catch (const std::wstring& text) {
        return Failure{current, text, 0, false, Kind::kWideString};
    } catch (const char* text) {
        return Failure{current, SystemText(text), 0, false, Kind::kNarrowText};
    } catch (const std::bad_alloc&) {
        // Whatever the thread held before, this is the number of the failure.
        return Failure{ErrorCode::kNoMemory, L"", 0, false, Kind::kOther};
    } catch (...) {
        return Failure{current, L"", 0, false, Kind::kOther};
    }
}

CaughtFailure CatchFailure(const GuardRules& rules) {
    Failure failure = RaisedFailure();
    // This also replaces the text of a raised Failure of kind kOther, such as NoMemoryFailure's.
    if (failure.kind == Failure::Kind::kOther)
        failure.text = rules.unknownPrefix + SystemErrorText(failure.number);
    return failure;
}

}  // namespace RADOZEZ
