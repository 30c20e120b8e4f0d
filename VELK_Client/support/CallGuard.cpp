#include "support/CallGuard.h"

#include <exception>

#include "platform/LastError.h"
#include "support/Failure.h"
#include "support/RuntimeStrings.h"

namespace RADOZEZ {

CaughtFailure CatchFailure(const GuardRules& rules) {
    CaughtFailure failure;
    // Once, before anything here can change errno.
    failure.number = CurrentErrorNumber();
    const std::exception_ptr current = std::current_exception();
    try {
        if (current) std::rethrow_exception(current);
        failure.kind = CaughtFailure::Kind::kOther;
        failure.text = rules.unknownPrefix + SystemErrorText(failure.number);
    } catch (const Failure& raised) {
        failure.kind = CaughtFailure::Kind::kFailure;
        failure.text = raised.text;
        failure.number = raised.number;
    } catch (const wchar_t* text) {
        failure.kind = CaughtFailure::Kind::kWideText;
        failure.text = text ? text : L"";
    } catch (const std::wstring& text) {
        failure.kind = CaughtFailure::Kind::kWideString;
        failure.text = text;
    } catch (const char* text) {
        failure.kind = CaughtFailure::Kind::kNarrowText;
        failure.text = SystemText(text);
    } catch (...) {
        failure.kind = CaughtFailure::Kind::kOther;
        failure.text = rules.unknownPrefix + SystemErrorText(failure.number);
    }
    return failure;
}

}  // namespace RADOZEZ
