// Progress of one transfer as the person at the terminal sees it: a bar
// redrawn in place on a terminal, plain lines when the output goes to a file
// or a pipe, nothing with --quiet. The shown total is fixed once known and
// the shown amount only moves forward, also across retries and resumes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace velk_cli {

enum class ProgressMode { Bar, Lines, Quiet };

// The display goes to standard error: a bar when that is a terminal; when
// it is not, plain lines only if asked for (--progress), else nothing.
// Quiet when quiet is set.
ProgressMode ChooseProgressMode(bool quiet, bool asked);

struct ProgressSample {
    int64_t done = 0;       // bytes present at the target, resumed part included
    int64_t total = -1;     // -1 while unknown
    int32_t filesDone = -1; // folder tasks; -1 for a single file
    int32_t filesTotal = -1;
};

class ProgressView {
public:
    using Clock = std::chrono::steady_clock;

    ProgressView(ProgressMode mode, std::string label, int fd = 1);

    // Takes a sample; draws when the last drawing is old enough.
    void Update(const ProgressSample& sample);
    // Marks what was already present when this run started (it does not
    // count for the rate).
    void SetStartingPoint(int64_t done);
    // Removes the bar from the terminal line, so that a message can follow.
    void Clear();
    // Draws the final state (forced) and ends the line.
    void Finish(const ProgressSample& sample);

    int64_t shownDone() const { return shownDone_; }
    int64_t shownTotal() const { return shownTotal_; }
    // Bytes moved by this run and the time since the first sample.
    int64_t movedBytes() const { return shownDone_ - startDone_; }
    double elapsedSeconds() const;

    // The text of one bar line for a terminal of the given width (exposed
    // for the display itself and for tests).
    std::string BarLine(int width) const;
    std::string PlainLine() const;

private:
    void Take(const ProgressSample& sample);
    void Draw(bool force);
    double Rate() const;
    int TerminalWidth() const;
    void Write(const std::string& text) const;

    ProgressMode mode_;
    std::string label_;
    int fd_;
    int64_t shownDone_ = 0;
    int64_t shownTotal_ = -1;
    int64_t startDone_ = 0;  // what was there before this run (SetStartingPoint)
    int32_t filesDone_ = -1;
    int32_t filesTotal_ = -1;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
    bool drawn_ = false;
    bool lineOpen_ = false;
    int lastPlainDecile_ = -1;
    int32_t lastPlainFiles_ = -1;  // the file count the last plain line showed
    std::deque<std::pair<Clock::time_point, int64_t>> window_;
};

}  // namespace velk_cli
