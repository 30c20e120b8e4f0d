#include "view/ProgressView.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "view/Units.h"

namespace velk_cli {

namespace {

// A few redraws a second look live without costing the terminal anything.
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
// Rate over the last few seconds: steady enough to read, quick to follow.
constexpr auto kRateWindow = std::chrono::seconds(5);
constexpr auto kPlainLineInterval = std::chrono::seconds(10);
constexpr int kMaxBarCells = 30;
constexpr int kMinBarCells = 8;

// Code points of UTF-8 text (a close enough measure of columns for labels).
size_t Columns(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The first `columns` code points, never cutting a sequence; "…" marks a cut.
std::string FitColumns(const std::string& text, size_t columns) {
    if (Columns(text) <= columns) return text;
    if (columns == 0) return "";
    std::string out;
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            if (n == columns - 1) break;
            ++n;
        }
        out.push_back(text[i]);
    }
    return out + "\xE2\x80\xA6";
}

double Percent(int64_t done, int64_t total) {
    if (total <= 0) return 100.0;
    return std::min(100.0, 100.0 * static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace

ProgressMode ChooseProgressMode(bool quiet, bool asked) {
    if (quiet) return ProgressMode::Quiet;
    if (isatty(STDERR_FILENO)) return ProgressMode::Bar;
    return asked ? ProgressMode::Lines : ProgressMode::Quiet;
}

ProgressView::ProgressView(ProgressMode mode, std::string label, int fd)
    : mode_(mode), label_(std::move(label)), fd_(fd), start_(Clock::now()), lastDraw_(start_) {}

double ProgressView::elapsedSeconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

void ProgressView::SetStartingPoint(int64_t done) {
    startDone_ = std::max(startDone_, done);
    shownDone_ = std::max(shownDone_, done);
    if (shownTotal_ >= 0) shownDone_ = std::min(shownDone_, shownTotal_);
    // What was already there is no part of the rate.
    window_.clear();
}

void ProgressView::Take(const ProgressSample& sample) {
    if (shownTotal_ < 0 && sample.total >= 0) shownTotal_ = sample.total;
    int64_t done = std::max(shownDone_, sample.done);
    if (shownTotal_ >= 0) done = std::min(done, shownTotal_);
    shownDone_ = done;
    if (sample.filesDone >= 0) filesDone_ = std::max(filesDone_, sample.filesDone);
    if (sample.filesTotal >= 0) filesTotal_ = sample.filesTotal;

    Clock::time_point now = Clock::now();
    window_.emplace_back(now, shownDone_);
    while (window_.size() > 2 && now - window_[1].first > kRateWindow) window_.pop_front();
}

double ProgressView::Rate() const {
    if (window_.size() >= 2) {
        double seconds =
            std::chrono::duration<double>(window_.back().first - window_.front().first).count();
        if (seconds >= 0.25) return static_cast<double>(window_.back().second - window_.front().second) / seconds;
    }
    // Too short a window (a quick transfer): the average of this run.
    double elapsed = elapsedSeconds();
    if (elapsed >= 0.05 && movedBytes() > 0) return static_cast<double>(movedBytes()) / elapsed;
    return -1.0;
}

std::string ProgressView::BarLine(int width) const {
    // Fields keep their widths from one redraw to the next, so that the bar
    // does not change length when, say, the time left gets shorter.
    auto padLeft = [](std::string text, size_t width) {
        return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
    };
    auto padRight = [](std::string text, size_t width) {
        return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
    };
    double rate = Rate();
    std::string amount = padLeft(FormatBytes(shownDone_), 8);
    std::string percent;
    std::string eta;
    if (shownTotal_ >= 0) {
        amount += " / " + FormatBytes(shownTotal_);
        char text[16];
        std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(Percent(shownDone_, shownTotal_)));
        percent = text;
        if (rate > 0 && shownDone_ < shownTotal_)
            eta = FormatDuration(static_cast<double>(shownTotal_ - shownDone_) / rate) + " left";
        eta = padRight(eta, 13);
    }
    std::string tail = "  " + amount + "  " + padLeft(rate >= 0 ? FormatRate(rate) : "-- B/s", 10);
    if (!eta.empty()) tail += "  " + eta;
    if (filesDone_ >= 0) {
        std::string done = std::to_string(filesDone_);
        if (filesTotal_ >= 0) {
            std::string all = std::to_string(std::max(filesTotal_, filesDone_));
            tail += "  " + padLeft(done, all.size()) + "/" + all + " files";
        } else {
            tail += "  " + done + " files";
        }
    }

    int usable = std::max(width - 1, 10);
    std::string label = label_;
    size_t fixed = Columns(label) + 1 + percent.size() + Columns(tail);
    int cells = 0;
    if (!percent.empty()) {
        int room = usable - static_cast<int>(fixed) - 3;
        if (room < kMinBarCells) {
            // Narrow terminal: the label gives way before the bar does.
            size_t labelRoom = std::max<int>(8, static_cast<int>(Columns(label)) + room - kMinBarCells);
            label = FitColumns(label, labelRoom);
            fixed = Columns(label) + 1 + percent.size() + Columns(tail);
            room = usable - static_cast<int>(fixed) - 3;
        }
        cells = room >= kMinBarCells ? std::min(room, kMaxBarCells) : 0;
    }
    std::string line = label + " " + percent;
    if (cells > 0) {
        int filled = static_cast<int>(Percent(shownDone_, shownTotal_) / 100.0 * cells);
        line += " [" + std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(cells - filled), '.') + "]";
    }
    line += tail;
    return FitColumns(line, static_cast<size_t>(usable));
}

std::string ProgressView::PlainLine() const {
    std::string line = label_ + ":";
    if (shownTotal_ >= 0) {
        char text[16];
        std::snprintf(text, sizeof text, " %d%%", static_cast<int>(Percent(shownDone_, shownTotal_)));
        line += text;
        line += " " + FormatBytes(shownDone_) + " of " + FormatBytes(shownTotal_);
    } else {
        line += " " + FormatBytes(shownDone_);
    }
    double rate = Rate();
    if (rate >= 0) line += ", " + FormatRate(rate);
    if (filesDone_ >= 0) {
        line += ", " + std::to_string(filesDone_);
        if (filesTotal_ >= 0) line += "/" + std::to_string(std::max(filesTotal_, filesDone_));
        line += " files";
    }
    return line;
}

int ProgressView::TerminalWidth() const {
    struct winsize size {};
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void ProgressView::Write(const std::string& text) const {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void ProgressView::Draw(bool force) {
    Clock::time_point now = Clock::now();
    switch (mode_) {
    case ProgressMode::Quiet:
        return;
    case ProgressMode::Bar:
        if (!force && drawn_ && now - lastDraw_ < kRedrawInterval) return;
        // One write per redraw: carriage return, the line, clear to its end.
        Write("\r" + BarLine(TerminalWidth()) + "\x1b[K");
        lineOpen_ = true;
        break;
    case ProgressMode::Lines: {
        if (shownTotal_ < 0 && !force) return;
        int decile = static_cast<int>(Percent(shownDone_, shownTotal_) / 10.0);
        bool due = force || decile > lastPlainDecile_ || now - lastDraw_ >= kPlainLineInterval;
        if (!due) return;
        lastPlainDecile_ = std::max(lastPlainDecile_, decile);
        lastPlainFiles_ = filesDone_;
        Write(PlainLine() + "\n");
        break;
    }
    }
    drawn_ = true;
    lastDraw_ = now;
}

void ProgressView::Update(const ProgressSample& sample) {
    Take(sample);
    Draw(false);
}

void ProgressView::Clear() {
    if (mode_ == ProgressMode::Bar && lineOpen_) {
        Write("\r\x1b[K");
        lineOpen_ = false;
    }
}

void ProgressView::Finish(const ProgressSample& sample) {
    Take(sample);
    // The 100% line once, unless files finished after it was written (the
    // bytes of a tree's last file arrive before its count).
    if (mode_ == ProgressMode::Lines && lastPlainDecile_ >= 10 && lastPlainFiles_ == filesDone_) return;
    Draw(true);
    if (mode_ == ProgressMode::Bar) {
        Write("\n");
        lineOpen_ = false;
    }
}

}  // namespace velk_cli
