// Faults that the reliability runs (fault proxy, fuzzers, load) found, each
// kept as the smallest case that showed it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/CharacterSets.h"
#include "support/RuntimeStrings.h"

namespace {

// A download cut by a time-out was reported with error number 7 (E2BIG):
// building the message "connection aborted" ran iconv, which left its own
// errno before the worker read the failure's number.
TEST(ReliabilityRegressions, CodePageConversionsLeaveTheErrorNumberAlone) {
    const std::string narrow[] = {"connection aborted", "", std::string(300, 'x'), "\xb0\xa1"};
    for (const std::string& text : narrow) {
        errno = ETIME;
        const std::wstring wide = RADOZEZ::MultiByteToWString(text);
        EXPECT_EQ(errno, ETIME) << text;
        errno = ECONNRESET;
        RADOZEZ::WStringToMultiByte(wide + L"\u4e2d");
        EXPECT_EQ(errno, ECONNRESET) << text;
    }
}

}  // namespace
