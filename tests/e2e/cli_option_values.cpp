// "--NAME=" with nothing after the '=' against the real server on loopback:
// refused as a mistake before anything moves, never read as taking the
// next word (a path, or another option) for its value.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace {

using namespace velk_cli_test;
namespace fs = std::filesystem;

class CliOptionValues : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
        WatchProgress() = false;
        server_ = std::make_unique<velk_test::ServerProcess>();
        velk_test::WriteFile(local_.sub("tree/a.tmp"), "a");
        velk_test::WriteFile(local_.sub("tree/b.txt"), "b");
    }
    std::vector<std::string> Env() const { return ServerEnvironment(*server_, state_.path()); }
    std::string disk() const { return server_->disk('D'); }
    std::unique_ptr<velk_test::ServerProcess> server_;
    velk_test::TempDir state_;
    velk_test::TempDir local_;
};

TEST_F(CliOptionValues, AnEmptyValueAfterTheEqualsSignIsRefused) {
    const std::string tree = local_.sub("tree");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string word;       // the word the message names
        std::string untouched;  // what must not appear
        std::string input;      // the shell's lines, for "shell"
    } cases[] = {
        {"before the paths", {"put", "-r", "--exclude=", tree, "D:/up/"}, "--exclude=", disk() + "/up", ""},
        {"before another option", {"put", "-r", "--include=", "--exclude", "*", tree, "D:/up2/"}, "--include=",
         disk() + "/up2", ""},
        {"sync", {"sync", "--exclude-from=", tree, "D:/s"}, "--exclude-from=", disk() + "/s", ""},
        {"a global option", {"--bwlimit=", "put", "-r", tree, "D:/up3/"}, "--bwlimit=", disk() + "/up3", ""},
        {"shell", {"shell"}, "--exclude=", disk() + "/up4", "put -r --exclude= " + tree + " D:/up4/\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunVelk(c.args, Env(), c.input);
        EXPECT_EQ(r.exit, 2) << r.Transcript();
        EXPECT_TRUE(Has(r.err, "velk: " + c.word + ": no value after the '='")) << r.Transcript();
        EXPECT_FALSE(fs::exists(c.untouched)) << r.Transcript();
    }
    // A value given with the sign, or as the next word, still works.
    RunResult ok = RunVelk({"put", "-r", "--exclude=*.tmp", tree, "D:/ok/"}, Env());
    ASSERT_EQ(ok.exit, 0) << ok.Transcript();
    EXPECT_TRUE(fs::exists(disk() + "/ok/tree/b.txt"));
    EXPECT_FALSE(fs::exists(disk() + "/ok/tree/a.tmp"));
}

}  // namespace
