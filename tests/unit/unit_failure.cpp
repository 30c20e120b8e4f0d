// The transfer engine's failure value: the number it carries is the one at
// the place of failure, whatever the thread's error number is by the time
// it is caught.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/LastError.h"
#include "support/CallGuard.h"
#include "support/Failure.h"
#include "support/RuntimeStrings.h"

using namespace RADOZEZ;

namespace {

TEST(Failure, MakersTakeTheNumberAndJudgeWhetherTryingAgainHelps) {
    const struct {
        int32_t number;
        Failure (*make)();
        std::wstring text;
        int32_t carried;
        int step;
        bool retryHelps;
    } cases[] = {
        {ECONNRESET, [] { return StepFailure(4); }, L"", ECONNRESET, 4, true},
        {1, [] { return StepFailure(5); }, L"", 1, 5, false},  // a refused greeting
        {EINVAL, [] { return StepFailure(2); }, L"", EINVAL, 2, false},
        {ETIME, [] { return SystemFailure(); }, SystemErrorText(ETIME), ETIME, 0, true},
        {ENOSPC, [] { return SystemFailure(); }, SystemErrorText(ENOSPC), ENOSPC, 0, false},
        {EPIPE, [] { return FailureWithText(L"connection aborted"); }, L"connection aborted", EPIPE,
         0, true},
        {ECONNRESET, [] { return PlainFailure(L"cancelled"); }, L"cancelled", 0, 0, false},
    };
    for (const auto& c : cases) {
        SetErrorNumber(c.number);
        const Failure failure = c.make();
        EXPECT_EQ(failure.number, c.carried) << c.number;
        EXPECT_EQ(failure.text, c.text) << c.number;
        EXPECT_EQ(failure.step, c.step) << c.number;
        EXPECT_EQ(failure.retryHelps, c.retryHelps) << c.number;
    }
    EXPECT_EQ(CurrentErrorNumber(), 0);  // a plain failure clears the number
}

TEST(Failure, TheCallGuardTakesTheCarriedNumberNotTheThreadsLater) {
    const GuardRules rules{L"unknown:", nullptr};
    CaughtFailure caught;
    try {
        SetErrorNumber(ECONNREFUSED);
        const Failure failure = SystemFailure();
        SetErrorNumber(ENOENT);  // a clean-up on the way changed it
        throw failure;
    } catch (...) {
        caught = CatchFailure(rules);
    }
    EXPECT_EQ(caught.kind, CaughtFailure::Kind::kFailure);
    EXPECT_EQ(caught.number, ECONNREFUSED);
    EXPECT_EQ(caught.text, SystemErrorText(ECONNREFUSED));
}

}  // namespace
