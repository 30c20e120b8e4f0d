// Teardown never throws: a failing step is logged through ACE's logger at
// error priority and the step ends there.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace RADOZEZ {

struct TeardownPlace {
    const char* file;      // source file of the guard
    const char* function;  // e.g. "VELK::CVELK_Cmd::Release"
    int32_t line;
};

// Logs the exception being handled ("%D: error4/5/6, %s \n"). Call only
// inside a catch block.
void LogTeardownFailure(const TeardownPlace& place, std::exception_ptr failure);

// Runs step; anything it throws is logged. Returns false when it threw.
template <class Step>
bool GuardTeardown(const TeardownPlace& place, Step&& step) noexcept {
    try {
        step();
        return true;
    } catch (...) {
        try {
            LogTeardownFailure(place, std::current_exception());
        } catch (...) {
        }
        return false;
    }
}

}  // namespace RADOZEZ
