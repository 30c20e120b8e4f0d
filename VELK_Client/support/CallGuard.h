// The call guard: one mechanism that turns a failure into an error text and
// number on the error target given (the client object's state or the
// channel's). Operations raise a Failure, which carries its number and the
// form it was raised in; the rules of each guard go by that form. Anything
// else that reaches the guard (a runtime's exception, a translated machine
// fault's wide text) is read into a Failure once, here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/Failure.h"

namespace RADOZEZ {

// What a guard hands its rules: the failure as it will be stored.
using CaughtFailure = Failure;

struct GuardRules {
    // Text for failures of kind kOther, before the system's description of
    // their number.
    std::wstring unknownPrefix;
    // Optional last word on a failure before it is stored (fixed texts, a
    // different number, a side effect such as dropping a connection).
    std::function<void(CaughtFailure&)> adjust;
};

// The exception being handled as a Failure: a raised Failure as it is;
// anything else read by its type once, with the number the thread holds
// now (an exhausted memory with its own number). kOther's text is left
// empty. Call only inside a catch block.
Failure RaisedFailure();

// The failure for the exception being handled, with kOther's text made.
// Call only inside a catch block.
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
