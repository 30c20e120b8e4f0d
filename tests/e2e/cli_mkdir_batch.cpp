// velk mkdir with several paths against the real server: one batch request
// a disk, and where the server refuses one path, that path is named and
// every other is still made.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace {

using namespace velk_cli_test;
namespace fs = std::filesystem;

class CliMkdirBatch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build"; }
    velk_test::ServerProcess server_;
    velk_test::TempDir state_;
    RunResult Velk(const std::vector<std::string>& args) const {
        return RunVelk(args, ServerEnvironment(server_, state_.path()));
    }
};

TEST_F(CliMkdirBatch, ManyPathsGoAsOneRequest) {
    std::vector<std::string> args = {"-v", "mkdir"};
    for (int i = 0; i < 30; ++i) args.push_back("D:/many/f" + std::to_string(i) + "/inner");
    args.push_back("D:/many/f3");  // on the way of another: made once
    RunResult r = Velk(args);
    ASSERT_EQ(r.exit, 0) << r.Transcript();
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(fs::is_directory(server_.disk('D') + "/many/f" + std::to_string(i) + "/inner")) << i;
        EXPECT_TRUE(Has(r.out, "made D:\\many\\f" + std::to_string(i) + "\\inner\n")) << r.out;
    }
    // The 30 folders, their 30 parents and the top: one tree.
    EXPECT_TRUE(server_.process().WaitForErrorText("made a tree of 61 folders at D:\\many", 10000));
}

// A refused path among good ones, on two disks' worth of forms: the batch
// goes again path by path, the refusal names the bad one, the others exist.
TEST_F(CliMkdirBatch, OneBadPathAmongGoodOnesIsNamedAndTheOthersAreMade) {
    struct Case {
        std::vector<std::string> paths;
        std::string bad;  // as the failure names it
        std::vector<std::string> made;
        int exit = 1;  // a disk that is not there is a missing name (4)
    };
    const std::vector<Case> cases = {
        {{"D:/t1/a", "D:/t1/bad:name", "D:/t1/b"}, "D:\\t1\\bad:name", {"t1/a", "t1/b"}},
        {{"D:/t2/bad:first", "D:/t2/x/y"}, "D:\\t2\\bad:first", {"t2/x/y"}},
        {{"D:/t3/a", "Q:/nowhere", "D:/t3/b"}, "Q:", {"t3/a", "t3/b"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths[1]);
        std::vector<std::string> args = {"mkdir"};
        args.insert(args.end(), c.paths.begin(), c.paths.end());
        RunResult r = Velk(args);
        EXPECT_EQ(r.exit, c.exit) << r.Transcript();
        EXPECT_TRUE(Has(r.err, c.bad)) << r.err;
        for (const std::string& made : c.made)
            EXPECT_TRUE(fs::is_directory(server_.disk('D') + "/" + made)) << made;
    }
}

}  // namespace
