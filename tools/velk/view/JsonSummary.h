// --json of the transfer commands: one object on standard output at the
// end (files, bytes, seconds, every failure by name and reason, every
// message, the exit status), and nothing else there. Whatever the command
// would print meanwhile goes to standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velk_cli {

struct TransferReport {
    struct Failure {
        std::string name;  // the file or folder (UTF-8)
        std::string reason;
    };
    std::string command;  // "put", "get", "sync"
    int64_t files = 0;    // files that arrived whole
    int64_t bytes = 0;    // their sizes
    double seconds = 0;
    std::vector<Failure> failures;
    std::vector<std::string> messages;  // what went to standard error

    void Arrived(int64_t size) {
        ++files;
        bytes += size < 0 ? 0 : size;
    }
    // A failure given as one line "NAME: REASON" (names of the server's
    // disks hold ":" but never ": ").
    void Failed(const std::string& line);
    void Failed(std::string name, std::string reason) { failures.push_back({std::move(name), std::move(reason)}); }
};

// What put, get and sync say of their --json.
constexpr const char* kJsonFlagHelp =
    "Print a summary object (files, bytes, seconds, failures), and nothing else, on standard output";

// The object, one line; names are any UTF-8 (bytes that are not become
// U+FFFD).
std::string FormatReport(const TransferReport& report, int exitStatus);

// Runs a transfer command. With json, current points at a fresh report
// meanwhile, standard output is held for the object alone, and the object
// follows the run. The exit status is the refined one (ExitCodes.h).
int RunReported(bool json, TransferReport*& current, const std::string& command, const std::function<int()>& body);

}  // namespace velk_cli
