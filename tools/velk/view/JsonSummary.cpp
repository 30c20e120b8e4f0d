/*
 * Wraps a transfer command so that its outcome ends up as one line of JSON. RunReported lends the
 * body a report through current and points descriptor 1 at standard error while the body runs. It
 * then restores the descriptor and writes what FormatReport builds from the report. Without json
 * the body runs as it is and only its status is refined.
 */
#include "view/JsonSummary.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "view/ExitCodes.h"
#include "view/Listing.h"
#include "view/Messages.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

// A JSON string of any bytes: what is not UTF-8 becomes U+FFFD.
std::string Text(const std::string& bytes) { return JsonString(ToUtf8(FromUtf8(bytes))); }

// write may take only part of the text, so the loop goes on from done. A result of 0 counts as
// failure, or the loop might never end.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// "D:/a.txt: disk full" gives the name "D:/a.txt", since the first colon has no space after it. A
// line without ": " becomes a reason with an empty name.
void TransferReport::Failed(const std::string& line) {
    const size_t cut = line.find(": ");
    if (cut == std::string::npos)
        Failed("", line);
    else
        Failed(line.substr(0, cut), line.substr(cut + 2));
}

std::string FormatReport(const TransferReport& r, int exitStatus) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
    std::string out = "{\"command\": " + Text(r.command) + ", \"files\": " + std::to_string(r.files) +
                      ", \"bytes\": " + std::to_string(r.bytes) + ", \"seconds\": " + seconds +
                      ", \"failures\": [";
    for (size_t i = 0; i < r.failures.size(); ++i)
        out += std::string(i ? ", " : "") + "{\"name\": " + Text(r.failures[i].name) +
               ", \"reason\": " + Text(r.failures[i].reason) + "}";
    out += "], \"messages\": [";
    for (size_t i = 0; i < r.messages.size(); ++i) out += std::string(i ? ", " : "") + Text(r.messages[i]);
    out += "], \"exit\": " + std::to_string(exitStatus) + "}\n";
    return out;
}

int RunReported(bool json, TransferReport*& current, const std::string& command, const std::function<int()>& body) {
    if (!json) return RefinedExit(body());
    TransferReport report;
    report.command = command;
    // Standard output is kept for the object: what would go there (summary
    // lines, -v lines, a dry run's list) goes to standard error meanwhile.
    std::fflush(stdout);
    const int out = dup(STDOUT_FILENO);
    if (out < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ReportError("--json: cannot set standard output aside");
        if (out >= 0) close(out);
        return kExitFailure;
    }
    current = &report;
    // The watcher holds a reference to the local report, so it is removed before this function
    // returns.
    WatchErrors([&report](const std::string& line) { report.messages.push_back(line); });
    const auto start = std::chrono::steady_clock::now();
    const int status = RefinedExit(body());
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    WatchErrors(nullptr);
    current = nullptr;
    // Flushed while descriptor 1 still leads to standard error; text left in the buffer would
    // otherwise come out beside the object.
    std::fflush(stdout);
    dup2(out, STDOUT_FILENO);
    close(out);
    // A failed write turns success into kExitFailure, but a status such as 23 is kept.
    if (!WriteAll(STDOUT_FILENO, FormatReport(report, status))) return status ? status : kExitFailure;
    return status;
}

}  // namespace velk_cli
