// velk in scripts and pipes, against the real server: what goes to standard
// output and what to standard error for each command and flag, -v's line
// per file, --json's one object (parsed, with odd names), the exit statuses
// provoked for real, and a transfer through each real proxy that survives
// the server's restart within its retries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_harness.h"
#include "fixtures/FreePort.h"
#include "fixtures/RealProxies.h"
#include "fixtures/Unprivileged.h"
#include "view/ExitCodes.h"
#include "view/JsonSummary.h"

namespace {

using namespace velk_cli_test;
using nlohmann::json;

class CliScripts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
        WatchProgress() = false;
        server_ = std::make_unique<velk_test::ServerProcess>();
        tree_ = local_.sub("tree");
        WriteFile(tree_ + "/a.txt", "alpha");
        WriteFile(tree_ + "/sub/b.bin", PatternBytes(300000, 2));
        WriteFile(tree_ + "/sub/deeper/c.txt", "gamma!");
        WriteFile(local_.sub("one.txt"), "one file");
        WriteFile(disk() + "/docs/r.txt", "remote file");
        WriteFile(disk() + "/rtree/x.txt", "x");
        WriteFile(disk() + "/rtree/in/y.txt", "yy");
        // Destinations that are there already.
        for (const char* folder : {"u", "j", "j1", "v1", "v4"}) fs::create_directories(disk() + "/" + folder);
    }
    std::string disk() const { return server_->disk('D'); }
    std::vector<std::string> Env() const { return ServerEnvironment(*server_, state_.path()); }
    RunResult Velk(const std::vector<std::string>& args) const { return RunVelk(args, Env()); }

    std::unique_ptr<velk_test::ServerProcess> server_;
    velk_test::TempDir state_;
    velk_test::TempDir local_;
    std::string tree_;
};

// Output off a terminal (pipes on both): per command and flags, what each
// stream holds. {T} is the local tree, {L} the local folder, {O} a fresh
// local folder for downloads.
TEST_F(CliScripts, OffATerminalStandardOutputCarriesTheResultAlone) {
    struct Case {
        std::vector<std::string> args;
        // Lines stdout must hold, in order, and nothing else ("*" ends a
        // prefix).
        std::vector<std::string> out;
        bool progressOnErr;  // plain progress lines on stderr (and nothing else)
    };
    const std::vector<Case> cases = {
        {{"put", "{L}/one.txt", "D:/u/"}, {"put one.txt: *"}, false},
        {{"--progress", "put", "{L}/one.txt", "D:/u/"}, {"put one.txt: *"}, true},
        {{"-q", "put", "{L}/one.txt", "D:/u/"}, {}, false},
        {{"-q", "--progress", "put", "{L}/one.txt", "D:/u/"}, {}, false},
        {{"get", "D:/docs/r.txt", "{O}"}, {"get r.txt: *"}, false},
        {{"-v", "get", "D:/docs/r.txt", "{O}"}, {"fetched D:\\docs\\r.txt to {O}/r.txt", "get r.txt: *"}, false},
        {{"-v", "put", "{L}/one.txt", "D:/u/"}, {"sent {L}/one.txt to D:\\u\\one.txt", "put one.txt: *"}, false},
        {{"put", "-r", "{T}", "D:/up1"}, {"put -r tree: 3 files, *"}, false},
        {{"--progress", "put", "-r", "{T}", "D:/up2"}, {"put -r tree: 3 files, *"}, true},
        {{"get", "-r", "D:/rtree", "{O}"}, {"get -r rtree: 2 files, *"}, false},
    };
    for (const Case& c : cases) {
        velk_test::TempDir out;
        auto fill = [&](std::string text) {
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"{T}", tree_},
                                             {"{L}", local_.path()}, {"{O}", out.path()}})
                for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
            return text;
        };
        std::vector<std::string> args;
        std::string label;
        for (const std::string& a : c.args) {
            args.push_back(fill(a));
            label += a + " ";
        }
        SCOPED_TRACE(label);
        RunResult r = Velk(args);
        ASSERT_EQ(r.exit, 0) << r.Transcript();
        ASSERT_EQ(r.outLines.size(), c.out.size()) << r.Transcript();
        for (size_t i = 0; i < c.out.size(); ++i) {
            const std::string want = fill(c.out[i]);
            if (!want.empty() && want.back() == '*')
                EXPECT_EQ(r.outLines[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << r.Transcript();
            else
                EXPECT_EQ(r.outLines[i], want) << r.Transcript();
        }
        if (c.progressOnErr) {
            ASSERT_FALSE(r.errLines.empty()) << r.Transcript();
            for (const std::string& line : r.errLines) EXPECT_TRUE(Has(line, "% ")) << r.Transcript();
            EXPECT_TRUE(Has(r.errLines.back(), ": 100% ")) << r.Transcript();
        } else {
            EXPECT_EQ(r.err, "") << r.Transcript();
        }
    }
}

// -v names every file of a tree once, as it arrived, at any -j, both ways
// and in sync; the summary follows.
TEST_F(CliScripts, VerboseNamesEveryFileOfATreeOnce) {
    const std::set<std::string> relatives = {"a.txt", "sub/b.bin", "sub/deeper/c.txt"};
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const std::string up = std::string("D:/v") + jobs;
        struct Run {
            std::vector<std::string> args;
            std::string verb;
            std::function<std::string(const std::string&)> line;  // the line of one relative path
        };
        velk_test::TempDir down;
        const std::vector<Run> runs = {
            {{"-v", "put", "-r", "-j", jobs, tree_, up}, "put -r tree: ",
             [&](const std::string& rel) {
                 std::string remote = rel;
                 std::replace(remote.begin(), remote.end(), '/', '\\');
                 return "sent " + tree_ + "/" + rel + " to D:\\v" + jobs + "\\tree\\" + remote;
             }},
            {{"-v", "get", "-r", "-j", jobs, up + "/tree", down.path()}, "get -r tree: ",
             [&](const std::string& rel) {
                 std::string remote = rel;
                 std::replace(remote.begin(), remote.end(), '/', '\\');
                 return "fetched D:\\v" + std::string(jobs) + "\\tree\\" + remote + " to " + down.path() + "/tree/" + rel;
             }},
            {{"-v", "sync", "-j", jobs, tree_, up + "/synced"}, "sync: sent 3 files",
             [&](const std::string& rel) {
                 std::string remote = rel;
                 std::replace(remote.begin(), remote.end(), '/', '\\');
                 return "sent " + tree_ + "/" + rel + " to D:\\v" + jobs + "\\synced\\" + remote;
             }},
        };
        for (const Run& run : runs) {
            SCOPED_TRACE(run.args[1]);
            RunResult r = Velk(run.args);
            ASSERT_EQ(r.exit, 0) << r.Transcript();
            ASSERT_FALSE(r.outLines.empty()) << r.Transcript();
            // A file line for each file; the folders made are named too.
            std::multiset<std::string> said;
            for (auto line = r.outLines.begin(); line != r.outLines.end() - 1; ++line) {
                if (line->rfind("sent ", 0) == 0 || line->rfind("fetched ", 0) == 0)
                    said.insert(*line);
                else
                    EXPECT_TRUE(line->rfind("make folder ", 0) == 0 || line->rfind("made folder ", 0) == 0)
                        << r.Transcript();
            }
            std::multiset<std::string> wanted;
            for (const std::string& rel : relatives) wanted.insert(run.line(rel));
            EXPECT_EQ(said, wanted) << r.Transcript();
            EXPECT_EQ(r.outLines.back().rfind(run.verb, 0), 0u) << r.Transcript();
        }
    }
}

// --json: one object on standard output and nothing else there, valid JSON
// whatever the names, with the files that arrived and every failure by name.
TEST_F(CliScripts, JsonIsOneObjectWithEveryFailureNamed) {
    const std::string odd = local_.sub("odd");
    const std::vector<std::string> good = {"quote\"d.txt", "\xC3\xBC" "ber space.txt", "\xE6\x96\x87\xE4\xBB\xB6.txt",
                                           "emoji \xF0\x9F\x98\x80.txt", "{braces}[and],commas.txt"};
    for (size_t i = 0; i < good.size(); ++i) WriteFile(odd + "/" + good[i], std::string(i + 1, 'x'));
    // Names the server cannot take: refused before anything is sent.
    WriteFile(odd + "/back\\slash.txt", "b");
    WriteFile(odd + "/tab\tname.txt", "t");
    WriteFile(odd + "/bad-\xFF-utf8.txt", "u");

    struct Case {
        std::vector<std::string> args;
        int exit;
        int64_t files;
        size_t failures;
    };
    velk_test::TempDir down;
    const std::vector<Case> cases = {
        {{"put", "--json", local_.sub("one.txt"), "D:/j/"}, 0, 1, 0},
        {{"put", "-r", "--json", odd, "D:/j"}, velk_cli::kExitPartial, static_cast<int64_t>(good.size()), 3},
        {{"put", "-r", "-j", "1", "--json", odd, "D:/j1"}, velk_cli::kExitPartial, static_cast<int64_t>(good.size()), 3},
        {{"get", "-r", "--json", "D:/j/odd", down.path()}, 0, static_cast<int64_t>(good.size()), 0},
        {{"sync", "--json", odd, "D:/js"}, velk_cli::kExitPartial, static_cast<int64_t>(good.size()), 3},
        {{"get", "--json", "D:/j/missing.txt", down.path()}, velk_cli::kExitNotFound, 0, 1},
        {{"-v", "get", "--json", "D:/docs/r.txt", down.path()}, 0, 1, 0},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        RunResult r = Velk(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.Transcript();
        ASSERT_EQ(r.outLines.size(), 1u) << r.Transcript();
        json object;
        ASSERT_NO_THROW(object = json::parse(r.outLines[0])) << r.outLines[0];
        ASSERT_TRUE(object.is_object());
        EXPECT_EQ(object["exit"].get<int>(), c.exit);
        EXPECT_EQ(object["files"].get<int64_t>(), c.files) << r.outLines[0];
        EXPECT_GE(object["seconds"].get<double>(), 0.0);
        ASSERT_EQ(object["failures"].size(), c.failures) << r.outLines[0];
        for (const json& f : object["failures"]) {
            EXPECT_FALSE(f["name"].get<std::string>().empty()) << r.outLines[0];
            EXPECT_FALSE(f["reason"].get<std::string>().empty()) << r.outLines[0];
        }
        // Every line said on standard error is among the messages.
        const json& messages = object["messages"];
        for (const std::string& line : r.errLines) {
            if (line.rfind("velk: ", 0) == 0) {
                EXPECT_NE(std::find(messages.begin(), messages.end(), line.substr(6)), messages.end()) << line;
            }
        }
        if (c.failures == 3) {
            std::string names;
            for (const json& f : object["failures"]) names += f["name"].get<std::string>() + "\n";
            EXPECT_TRUE(Has(names, odd + "/back\\slash.txt")) << names;
            EXPECT_TRUE(Has(names, "tab")) << names;
            EXPECT_TRUE(Has(names, "bad-\\xFF-utf8.txt")) << names;  // the byte, as messages show it
            int64_t bytes = 0;
            for (size_t i = 0; i < good.size(); ++i) bytes += static_cast<int64_t>(i + 1);
            EXPECT_EQ(object["bytes"].get<int64_t>(), bytes);
        }
    }
    // The files with odd names arrived under those names.
    for (size_t i = 0; i < good.size(); ++i)
        EXPECT_EQ(ReadFile(disk() + "/j/odd/" + good[i]), std::string(i + 1, 'x')) << good[i];
    // Standard output cannot be the file's and the object's at once.
    RunResult stream = Velk({"get", "--json", "D:/docs/r.txt", "-"});
    EXPECT_EQ(stream.exit, velk_cli::kExitUsage) << stream.Transcript();
    ASSERT_EQ(stream.outLines.size(), 1u) << stream.Transcript();
    EXPECT_EQ(json::parse(stream.outLines[0])["exit"].get<int>(), velk_cli::kExitUsage);
}

// Bytes that are not UTF-8 in a name or a reason still make valid JSON.
TEST(JsonSummary, AnyBytesMakeValidJson) {
    velk_cli::TransferReport report;
    report.command = "put";
    report.Arrived(5);
    report.Failed("/t/bad-\xFF\xFE-name \"q\" \\ \x01", "reason\twith\ncontrols \xC3");
    report.Failed("D:\\x: no such file or folder");
    const std::string text = velk_cli::FormatReport(report, velk_cli::kExitPartial);
    json object;
    ASSERT_NO_THROW(object = json::parse(text)) << text;
    EXPECT_EQ(object["failures"][0]["name"].get<std::string>(), "/t/bad-\xEF\xBF\xBD\xEF\xBF\xBD-name \"q\" \\ \x01");
    EXPECT_EQ(object["failures"][1]["name"].get<std::string>(), "D:\\x");
    EXPECT_EQ(object["failures"][1]["reason"].get<std::string>(), "no such file or folder");
    EXPECT_EQ(object["files"].get<int>(), 1);
    EXPECT_EQ(object["bytes"].get<int>(), 5);
    EXPECT_EQ(object["exit"].get<int>(), velk_cli::kExitPartial);
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
}

// Each exit status, provoked for real, alone and in --json.
TEST_F(CliScripts, EachFailureHasItsOwnExitStatus) {
    const std::string unreadable = local_.sub("partial");
    WriteFile(unreadable + "/ok.txt", "fine");
    WriteFile(unreadable + "/locked.txt", "secret");
    ::chmod((unreadable + "/locked.txt").c_str(), 0);
    // The unprivileged run reaches its folders.
    for (const std::string& folder : {local_.path(), unreadable, state_.path()})
        fs::permissions(folder, fs::perms::all);

    std::vector<std::string> wrongPassword = Env();
    SetEnv(wrongPassword, "VELK_PASSWORD", "not-the-password");
    std::vector<std::string> stopped = Env();
    SetEnv(stopped, "VELK_PORT", std::to_string(velk_test::PickFreePort()));

    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::vector<std::string> args;
        int exit;
        const char* says;
        bool unprivileged = false;
    };
    const std::vector<Case> cases = {
        {"success", Env(), {"get", "D:/docs/r.txt", local_.path()}, velk_cli::kExitSuccess, nullptr},
        {"usage", Env(), {"get"}, velk_cli::kExitUsage, nullptr},
        {"wrong password", wrongPassword, {"get", "D:/docs/r.txt", local_.path()}, velk_cli::kExitLogin,
         "login refused"},
        {"missing remote file", Env(), {"get", "D:/docs/none.txt", local_.path()}, velk_cli::kExitNotFound,
         "no such file or folder"},
        {"missing remote tree", Env(), {"get", "-r", "D:/none", local_.path()}, velk_cli::kExitNotFound,
         "no such file or folder"},
        {"server stopped", stopped, {"put", local_.sub("one.txt"), "D:/"}, velk_cli::kExitNetwork,
         "nothing listens on"},
        {"a tree with one unreadable file", Env(), {"put", "-r", unreadable, "D:/p"}, velk_cli::kExitPartial,
         "1 file of the folder failed", true},
    };
    for (const Case& c : cases) {
        for (bool asJson : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (asJson ? " --json" : ""));
            std::vector<std::string> args = c.args;
            if (asJson && args.size() > 1) args.insert(args.begin() + 1, "--json");
            if (c.unprivileged) {
                // Root reads every file: the run is made as nobody.
                const int rc = velk_test::RunUnprivileged([&] {
                    RunResult inner = RunVelk(args, c.env);
                    const bool ok = inner.exit == c.exit && Has(inner.err, c.says);
                    if (!ok) fprintf(stderr, "%s\n", inner.Transcript().c_str());
                    return ok ? 0 : 1;
                });
                EXPECT_EQ(rc, 0);
                continue;
            }
            RunResult r = RunVelk(args, c.env);
            EXPECT_EQ(r.exit, c.exit) << r.Transcript();
            if (c.says) {
                EXPECT_TRUE(Has(r.err, c.says)) << r.Transcript();
            }
            if (asJson && args.size() > 2) {
                ASSERT_EQ(r.outLines.size(), 1u) << r.Transcript();
                EXPECT_EQ(json::parse(r.outLines[0])["exit"].get<int>(), c.exit) << r.Transcript();
            }
        }
    }
}

// A download through each real proxy whose server goes away in the middle
// and comes back: the tries made while the proxy could not reach it count
// as connection failures, and the file arrives whole within the retries.
TEST(CliProxyRouteCut, ADownloadSurvivesTheServersRestartWithinItsRetries) {
    ASSERT_TRUE(HaveBinaries()) << "velk and velk-server must be part of this build";
    RestartableServer server;
    const std::string big = server.disk() + "/big.bin";
    WriteFile(big, PatternBytes(160 << 20, 7));
    struct Route {
        const char* name;
        std::function<std::unique_ptr<velk_test::RealProxy>()> start;
        const char* scheme;
    };
    const std::vector<Route> routes = {
        {"microsocks, SOCKS5", [] { return velk_test::StartMicrosocks(); }, "socks5"},
        {"danted, SOCKS5", [] { return velk_test::StartDante(); }, "socks5"},
        {"danted, SOCKS4", [] { return velk_test::StartDante(); }, "socks4"},
        {"tinyproxy, HTTP", [] { return velk_test::StartTinyproxy(); }, "http"},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        auto proxy = route.start();
        velk_test::TempDir state, into;
        std::vector<std::string> env = CleanEnvironment(state.path());
        SetEnv(env, "VELK_SERVER", "127.0.0.1");
        SetEnv(env, "VELK_PORT", std::to_string(server.port()));
        SetEnv(env, "VELK_USER", "tester");
        SetEnv(env, "VELK_PASSWORD", "tester-password");
        SetEnv(env, "VELK_PROXY",
               std::string(route.scheme) + "://" + proxy->host() + ":" + std::to_string(proxy->port()));
        auto velk = StartVelk({"get", "--retries", "4", "--retry-wait", "0.5", "D:/big.bin", into.path()}, env);
        // The first try after the cut meets the proxy's "cannot reach"; a
        // second note shows that it was taken as a failure to try again.
        ASSERT_TRUE(CutServerMidDownload(*velk, server, into.path() + "/.velk-part.big.bin", "(2 of 4)", 60000))
            << velk->Transcript();
        RunResult r = Collect(*velk, 120000);
        EXPECT_EQ(r.exit, 0) << r.Transcript();
        EXPECT_FALSE(Has(r.err, "(4 of 4)")) << r.Transcript();
        EXPECT_TRUE(fs::exists(into.path() + "/big.bin")) << r.Transcript();
        if (fs::exists(into.path() + "/big.bin")) {
            EXPECT_EQ(fs::file_size(into.path() + "/big.bin"), fs::file_size(big));
            EXPECT_TRUE(ReadFile(into.path() + "/big.bin") == ReadFile(big)) << "the file arrived changed";
        }
    }
}

}  // namespace

namespace {

// Which library failure says which status; the first that says more than 1
// stands for the run.
TEST(ExitStatus, EachFailureSaysItsStatus) {
    struct Case {
        std::wstring text;
        long number;
        int status;
    } cases[] = {
        {L"login refused: unknown user or wrong password", 0, velk_cli::kExitLogin},
        {L"D:\\x: no such file or folder", 2, velk_cli::kExitNotFound},
        {L"D:\\x\\f: its folder does not exist", 0, velk_cli::kExitNotFound},
        {L"\nFailed to connect to the server[127.0.0.1:1], Connection refused", ECONNREFUSED, velk_cli::kExitNetwork},
        {L"connection aborted", ECONNRESET, velk_cli::kExitNetwork},
        {L"\u8fde\u63a5\u4ee3\u7406\u670d\u52a1\u5668\u5931\u8d25, ", ECONNREFUSED, velk_cli::kExitNetwork},
        {L"\u8fde\u63a5\u4ee3\u7406\u670d\u52a1\u5668\u5931\u8d25, HTTP/1.0 407 Proxy Authentication Required", EACCES,
         velk_cli::kExitFailure},
        {L"D:\\x: access denied", EACCES, velk_cli::kExitFailure},
    };
    for (const Case& c : cases) EXPECT_EQ(velk_cli::FailureExit(c.text, c.number), c.status) << c.number;

    velk_cli::ForgetFailureExit();
    EXPECT_EQ(velk_cli::RefinedExit(velk_cli::kExitFailure), velk_cli::kExitFailure);
    velk_cli::NoteFailureExit(velk_cli::kExitFailure);
    velk_cli::NoteFailureExit(velk_cli::kExitNotFound);
    velk_cli::NoteFailureExit(velk_cli::kExitNetwork);
    EXPECT_EQ(velk_cli::RefinedExit(velk_cli::kExitFailure), velk_cli::kExitNotFound);
    // Other statuses stand as they are.
    EXPECT_EQ(velk_cli::RefinedExit(velk_cli::kExitPartial), velk_cli::kExitPartial);
    EXPECT_EQ(velk_cli::RefinedExit(velk_cli::kExitSuccess), velk_cli::kExitSuccess);
    velk_cli::ForgetFailureExit();
}

}  // namespace
