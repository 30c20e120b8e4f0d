// velk's "trying again" lines against the real server on loopback, stopped
// in the middle of a transfer: each retry is said in the words of the final
// message (what broke, in the user's terms), never the library's own text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace {

using namespace velk_cli_test;

struct RetryWordsCase {
    const char* name;
    std::vector<std::string> args;  // "{L}" is the local folder
};

void PrintTo(const RetryWordsCase& c, std::ostream* os) { *os << c.name; }

class CliRetryMessages : public ::testing::TestWithParam<RetryWordsCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
        WatchProgress() = false;
        server_ = std::make_unique<velk_test::ServerProcess>();
        const std::string data = velk_test::PatternBytes(8 << 20, 5);
        velk_test::WriteFile(local_.sub("big.bin"), data);
        velk_test::WriteFile(server_->disk('D') + "/big.bin", data);
    }
    std::unique_ptr<velk_test::ServerProcess> server_;
    velk_test::TempDir state_;
    velk_test::TempDir local_;
};

bool IsAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

TEST_P(CliRetryMessages, EveryRetryIsSaidAsTheFinalMessageIs) {
    std::vector<std::string> args = {"--bwlimit", "1M", "--progress"};
    for (std::string a : GetParam().args) {
        if (size_t at = a.find("{L}"); at != std::string::npos) a.replace(at, 3, local_.path());
        args.push_back(a);
    }
    for (const char* a : {"--retries", "2", "--retry-wait", "0.2"}) args.push_back(a);
    auto child = StartVelk(args, ServerEnvironment(*server_, state_.path()));
    // Once bytes move, the server goes away: the tries that follow meet
    // a port where nothing listens.
    ASSERT_TRUE(child->WaitForErrorText("%", 30000)) << child->Transcript();
    server_->Stop();
    RunResult r = Collect(*child, 60000);
    EXPECT_EQ(r.exit, 5) << r.Transcript();
    std::vector<std::string> retries;
    std::string final;
    for (const std::string& line : r.errLines) {
        if (line.find("; trying again in ") != std::string::npos) retries.push_back(line);
        else if (line.rfind("velk: D:\\", 0) == 0) final = line;
    }
    ASSERT_EQ(retries.size(), 2u) << r.Transcript();
    ASSERT_FALSE(final.empty()) << r.Transcript();
    for (const std::string& line : retries) EXPECT_TRUE(IsAscii(line)) << line;
    // The last try met what the final message says.
    EXPECT_EQ(retries.back().rfind(final + "; trying again in ", 0), 0u) << r.Transcript();
}

INSTANTIATE_TEST_SUITE_P(Transfers, CliRetryMessages,
                         ::testing::Values(RetryWordsCase{"put", {"put", "{L}/big.bin", "D:/into/"}},
                                           RetryWordsCase{"get", {"get", "D:/big.bin", "{L}/back.bin"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
