// velk-server: the program around the server library.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Log.h"
#include "options/Options.h"
#include "sessions/Server.h"

namespace {

VELK_Server::Server* runningServer = nullptr;

void OnStopSignal(int) {
    if (runningServer != nullptr) runningServer->Stop();
}

// Walks hold one descriptor per folder level and every session holds a few.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace VELK_Server;
    const CommandLine line = ParseCommandLine(argc, argv);
    if (line.action == CommandLine::Action::kExit) return line.exitCode;
    if (line.action == CommandLine::Action::kUsersFile) return RunUsersFileCommand(line);

    // Sends use MSG_NOSIGNAL; this only guards the standard output line.
    ::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    SetLogLevel(line.config.logLevel);

    Server server(line.config);
    std::string error;
    if (!server.Prepare(error)) {
        LogLine(LogLevel::kError, error);
        return 1;
    }
    runningServer = &server;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    // The first line of standard output: tests, the demo and the benchmarks
    // read the port from it.
    std::printf("listening %s\n", server.ListeningAddress().c_str());
    std::fflush(stdout);

    const bool ended = server.Run();
    runningServer = nullptr;
    if (!ended) {
        // Sessions still running use the server; do not tear it down under them.
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}
