// The call guard: one mechanism that turns whatever an operation raised
// into an error text and number on the error target given (the client
// object's state or the channel's). Operations raise a Failure (which
// carries its number), or a wide-text pointer, a wide string, a narrow-text
// pointer or anything else after SetErrorNumber recorded the number.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace RADOZEZ {

struct CaughtFailure {
    enum class Kind { kFailure, kWideText, kWideString, kNarrowText, kOther };
    Kind kind = Kind::kOther;
    // Wide texts as raised; narrow texts decoded; kOther: the prefix and the
    // system's description of the number.
    std::wstring text;
    // CurrentErrorNumber() taken once, where the failure was caught.
    int32_t number = 0;
};

struct GuardRules {
    // Text for failures of kind kOther, before the system's description.
    std::wstring unknownPrefix;
    // Optional last word on a failure before it is stored (fixed texts, a
    // different number, a side effect such as dropping a connection).
    std::function<void(CaughtFailure&)> adjust;
};

// Builds the failure for the exception being handled. Call only inside a
// catch block.
CaughtFailure CatchFailure(const GuardRules& rules);

// Runs body; returns true when it completed, false when it raised (the
// failure is then in errorText / errorNumber).
template <class Body>
bool RunGuarded(std::wstring& errorText, int32_t& errorNumber, const GuardRules& rules,
                Body&& body) {
    CaughtFailure failure;
    try {
        body();
        return true;
    } catch (...) {
        failure = CatchFailure(rules);
    }
    if (rules.adjust) rules.adjust(failure);
    errorText = std::move(failure.text);
    errorNumber = failure.number;
    return false;
}

}  // namespace RADOZEZ
