// The progress display: what a person sees while a transfer runs. The view
// is compiled in as the CLI compiles it; the real binary's bar in a
// terminal is checked in cli_transfers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "view/ProgressView.h"
#include "view/Units.h"

namespace {

using velk_cli::ProgressMode;
using velk_cli::ProgressSample;
using velk_cli::ProgressView;

ProgressSample Sample(int64_t done, int64_t total, int32_t files = -1, int32_t filesTotal = -1) {
    ProgressSample s;
    s.done = done;
    s.total = total;
    s.filesDone = files;
    s.filesTotal = filesTotal;
    return s;
}

// Everything written to a pipe by f.
template <typename F>
std::string Captured(F f) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    f(fds[1]);
    close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

TEST(CliProgress, ShownAmountOnlyMovesForwardAndTotalStaysFixed) {
    ProgressView view(ProgressMode::Quiet, "x");
    view.Update(Sample(0, -1));
    EXPECT_EQ(view.shownTotal(), -1);
    view.Update(Sample(300, 1000));
    // A retry's new task starts counting again; the display does not.
    view.Update(Sample(100, 1000));
    EXPECT_EQ(view.shownDone(), 300);
    view.Update(Sample(400, 5000));
    EXPECT_EQ(view.shownTotal(), 1000);
    view.Update(Sample(2000, 1000));
    EXPECT_EQ(view.shownDone(), 1000);
}

TEST(CliProgress, AFreshTransferMovesEverything) {
    // However far the first sample is: nothing was there before.
    ProgressView view(ProgressMode::Quiet, "x");
    view.Update(Sample(700, 1000));
    view.Update(Sample(1000, 1000));
    EXPECT_EQ(view.movedBytes(), 1000);
}

TEST(CliProgress, ResumedPartIsNoPartOfTheRate) {
    ProgressView view(ProgressMode::Quiet, "x");
    view.Update(Sample(0, 1000));
    view.SetStartingPoint(600);
    EXPECT_EQ(view.shownDone(), 600);
    view.Update(Sample(700, 1000));
    EXPECT_EQ(view.movedBytes(), 100);
    // A starting point never pulls the shown amount back.
    view.SetStartingPoint(100);
    EXPECT_EQ(view.shownDone(), 700);
}

TEST(CliProgress, BarLineFitsEveryWidth) {
    ProgressView view(ProgressMode::Quiet, "a-rather-long-folder-name-\xC3\xBC-of-photos");
    view.Update(Sample(512LL << 20, 3LL << 30, 17, 40));
    for (int width = 10; width <= 200; ++width) {
        std::string line = view.BarLine(width);
        size_t columns = 0;
        for (unsigned char c : line)
            if ((c & 0xC0) != 0x80) ++columns;
        EXPECT_LE(columns, static_cast<size_t>(width - 1 > 10 ? width - 1 : 10)) << width << ": " << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
    std::string wide = view.BarLine(120);
    EXPECT_NE(wide.find(" 16% ["), std::string::npos) << wide;
    EXPECT_NE(wide.find("512 MiB / 3.00 GiB"), std::string::npos) << wide;
    EXPECT_NE(wide.find("17/40 files"), std::string::npos) << wide;
    EXPECT_EQ(wide.rfind("a-rather-long-folder-name-\xC3\xBC-of-photos", 0), 0u) << wide;
}

TEST(CliProgress, UnknownTotalShowsNoPercent) {
    ProgressView view(ProgressMode::Quiet, "x");
    view.Update(Sample(2048, -1, 3, -1));
    std::string line = view.BarLine(80);
    EXPECT_EQ(line.find('%'), std::string::npos) << line;
    EXPECT_NE(line.find("2.00 KiB"), std::string::npos) << line;
    EXPECT_NE(line.find("3 files"), std::string::npos) << line;
    EXPECT_EQ(view.PlainLine(), "x: 2.00 KiB, 3 files");
}

TEST(CliProgress, BarRedrawsInPlace) {
    std::string out = Captured([](int fd) {
        ProgressView view(ProgressMode::Bar, "f", fd);
        for (int64_t done = 0; done <= 1000; done += 10) view.Update(Sample(done, 1000));
        view.Clear();
        view.Finish(Sample(1000, 1000));
    });
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), '\r');
    EXPECT_EQ(out.back(), '\n');
    // Every redraw is carriage return, the line, clear to the end of the
    // line; no line feed before the end.
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    size_t draws = 0;
    for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
        size_t next = out.find('\r', at + 1);
        std::string piece = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (piece == "\r\x1b[K") continue;  // Clear
        ++draws;
        EXPECT_NE(piece.find("\x1b[K"), std::string::npos) << piece;
    }
    EXPECT_GE(draws, 2u);
    EXPECT_NE(out.find("100% ["), std::string::npos);
}

TEST(CliProgress, PlainLinesAtEachTenthAndOneAtTheEnd) {
    std::string out = Captured([](int fd) {
        ProgressView view(ProgressMode::Lines, "tree", fd);
        for (int64_t done = 0; done <= 1000; done += 5) view.Update(Sample(done, 1000, static_cast<int32_t>(done / 100), 10));
        view.Finish(Sample(1000, 1000, 10, 10));
    });
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), 11u);
    EXPECT_EQ(lines.front().rfind("tree: 0% 0 B of 1000 B", 0), 0u) << lines.front();
    EXPECT_EQ(lines.back().rfind("tree: 100% 1000 B of 1000 B", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("10/10 files"), std::string::npos) << lines.back();
    EXPECT_EQ(out.find('\r'), std::string::npos);
}

// A tree's last file counts after its bytes: the end shows the whole count
// even when the 100% line went out before it, and only then a second time.
TEST(CliProgress, TheEndLineShowsFilesFinishedAfterTheBytes) {
    struct Case {
        int32_t filesAtFullBytes;
        size_t fullLines;
    };
    for (const Case c : {Case{9, 2u}, Case{10, 1u}}) {
        std::string out = Captured([&c](int fd) {
            ProgressView view(ProgressMode::Lines, "tree", fd);
            view.Update(Sample(1000, 1000, c.filesAtFullBytes, 10));
            view.Finish(Sample(1000, 1000, 10, 10));
        });
        size_t full = 0;
        for (size_t at = 0; (at = out.find("tree: 100%", at)) != std::string::npos; ++at) ++full;
        EXPECT_EQ(full, c.fullLines) << out;
        ASSERT_NE(out.rfind("tree:"), std::string::npos) << out;
        EXPECT_NE(out.substr(out.rfind("tree:")).find("10/10 files"), std::string::npos) << out;
    }
}

TEST(CliProgress, QuietWritesNothing) {
    std::string out = Captured([](int fd) {
        ProgressView view(ProgressMode::Quiet, "q", fd);
        view.Update(Sample(5, 10));
        view.Finish(Sample(10, 10));
        view.Clear();
    });
    EXPECT_EQ(out, "");
}

TEST(CliProgress, Durations) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {{0.44, "0.4 s"}, {12.9, "12 s"}, {187, "3:07"}, {3723, "1:02:03"}, {-1, "--:--"}, {1e9, ">99 h"}};
    for (const Case& c : cases) EXPECT_EQ(velk_cli::FormatDuration(c.seconds), c.text) << c.seconds;
}

}  // namespace
