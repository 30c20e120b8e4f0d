// The call guard: what each kind of raised value becomes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/LastError.h"
#include "support/CallGuard.h"
#include "support/Failure.h"
#include "support/RuntimeStrings.h"
#include "support/UQ_Exception.h"

using namespace RADOZEZ;
using Kind = CaughtFailure::Kind;

namespace {

const GuardRules kRules{L"upload unknow error:", nullptr};

CaughtFailure Catch(void (*raise)(), const GuardRules& rules = kRules) {
    try {
        raise();
    } catch (...) {
        return CatchFailure(rules);
    }
    ADD_FAILURE() << "nothing raised";
    return {};
}

struct GuardCase {
    void (*raise)();
    Kind kind;
    std::wstring text;
    int32_t number;
};

template <size_t N>
void ExpectCaught(const GuardCase (&cases)[N]) {
    for (const GuardCase& c : cases) {
        ClearErrorNumbers();
        const CaughtFailure failure = Catch(c.raise);
        EXPECT_EQ(failure.kind, c.kind) << c.text;
        EXPECT_EQ(failure.text, c.text);
        EXPECT_EQ(failure.number, c.number);
    }
}

TEST(CallGuard, KindsOfRaisedValues) {
    static wchar_t mutableWide[] = L"mutable wide";
    static char mutableNarrow[] = "mutable narrow";
    const GuardCase cases[] = {
        {[] { SetErrorNumber(22); throw L"invalid parameter"; }, Kind::kWideText,
         L"invalid parameter", 22},
        {[] { SetErrorNumber(3); throw static_cast<wchar_t*>(mutableWide); }, Kind::kWideText,
         L"mutable wide", 3},
        {[] { SetErrorNumber(-1); throw std::wstring(L"server said no"); }, Kind::kWideString,
         L"server said no", -1},
        {[] { SetErrorNumber(ECONNREFUSED); throw "Connection refused"; }, Kind::kNarrowText,
         L"Connection refused", ECONNREFUSED},
        {[] { SetErrorNumber(5); throw static_cast<char*>(mutableNarrow); }, Kind::kNarrowText,
         L"mutable narrow", 5},
        {[] { SetErrorNumber(0); throw "caf\xc3\xa9"; }, Kind::kNarrowText, L"caf\u00e9", 0},
        {[] { SetErrorNumber(ENOENT); throw 7; }, Kind::kOther,
         L"upload unknow error:" + SystemErrorText(ENOENT), ENOENT},
        {[] { SetErrorNumber(ENOMEM); throw std::bad_alloc(); }, Kind::kOther,
         L"upload unknow error:" + SystemErrorText(ENOMEM), ENOMEM},
        {[] { SetErrorNumber(EIO); throw std::runtime_error("x"); }, Kind::kOther,
         L"upload unknow error:" + SystemErrorText(EIO), EIO},
        {[] { SetErrorNumber(EPIPE); throw UQ_Exception(L"m", L"", L"", 0); }, Kind::kOther,
         L"upload unknow error:" + SystemErrorText(EPIPE), EPIPE},
        {[] { throw static_cast<const wchar_t*>(nullptr); }, Kind::kWideText, L"", 0},
    };
    ExpectCaught(cases);
}

// The channel and the client members raise Failures: the guard goes by the
// kind each carries, with the number of the place of failure, as it goes by
// the type of a value raised bare.
TEST(CallGuard, RaisedFailuresKeepTheirKindAndNumber) {
    const GuardCase cases[] = {
        {[] {
             SetErrorNumber(22);
             throw MessageFailure(Kind::kWideText, L"invalid parameter");
         },
         Kind::kWideText, L"invalid parameter", 22},
        {[] {
             SetErrorNumber(-1);
             const Failure failure = MessageFailure(Kind::kWideString, L"server said no");
             SetErrorNumber(ENOENT);  // a clean-up on the way
             throw failure;
         },
         Kind::kWideString, L"server said no", -1},
        {[] {
             SetErrorNumber(ECONNREFUSED);
             throw SystemTextFailure();
         },
         Kind::kNarrowText, SystemErrorText(ECONNREFUSED), ECONNREFUSED},
        {[] {
             SetErrorNumber(0);
             throw NarrowTextFailure("caf\xc3\xa9");
         },
         Kind::kNarrowText, L"caf\u00e9", 0},
        {[] {
             SetErrorNumber(EAGAIN);  // left over from an earlier wait
             throw NoMemoryFailure();
         },
         Kind::kOther, L"upload unknow error:" + SystemErrorText(ENOMEM), ENOMEM},
        {[] {
             SetErrorNumber(EAGAIN);
             throw std::bad_alloc();
         },
         Kind::kOther, L"upload unknow error:" + SystemErrorText(ENOMEM), ENOMEM},
    };
    ExpectCaught(cases);
    ClearErrorNumbers();
}

TEST(CallGuard, NumberFromTheThreadsLastErrorWhenErrnoIsClear) {
    const CaughtFailure failure = Catch([] {
        SetSystemLastError(EACCES);
        errno = 0;
        throw 1;
    });
    EXPECT_EQ(failure.number, EACCES);
    EXPECT_EQ(failure.text, L"upload unknow error:" + SystemErrorText(EACCES));
    ClearErrorNumbers();
}

TEST(RunGuarded, StoresTheFailureAfterTheAdjustment) {
    std::wstring text = L"untouched";
    int32_t number = 99;
    EXPECT_TRUE(RunGuarded(text, number, kRules, [] {}));
    EXPECT_EQ(text, L"untouched");
    EXPECT_EQ(number, 99);

    EXPECT_FALSE(RunGuarded(text, number, kRules, [] {
        SetErrorNumber(ECONNRESET);
        throw std::wstring(L"reset");
    }));
    EXPECT_EQ(text, L"reset");
    EXPECT_EQ(number, ECONNRESET);

    int adjustments = 0;
    GuardRules rules{L"SendComand unknow error:", [&adjustments](CaughtFailure& failure) {
                         ++adjustments;
                         if (failure.kind == Kind::kOther) {
                             failure.text = L"fixed";
                             failure.number = -1;
                         }
                     }};
    EXPECT_FALSE(RunGuarded(text, number, rules, [] {
        SetErrorNumber(ENOENT);
        throw 3.5;
    }));
    EXPECT_EQ(text, L"fixed");
    EXPECT_EQ(number, -1);
    EXPECT_EQ(adjustments, 1);
    ClearErrorNumbers();
}

}  // namespace
