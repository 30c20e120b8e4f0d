// velk-server: the program around the server library.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Log.h"
#include "platform/DescriptorTable.h"
#include "options/Options.h"
#include "sessions/Server.h"

namespace {

VELK_Server::Server* runningServer = nullptr;

// Both handlers only write a byte to a pipe (async-signal-safe); the
// accept loop does the work.
void OnStopSignal(int) {
    const int saved = errno;
    if (runningServer != nullptr) runningServer->Stop();
    errno = saved;
}

void OnReloadSignal(int) {
    const int saved = errno;
    if (runningServer != nullptr) runningServer->RequestReload();
    errno = saved;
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

    // Fixed thresholds instead of glibc's sliding ones: once a large answer
    // (a listing of 50,000 entries) has been freed, the sliding threshold
    // keeps the next ones in a session thread's arena, whose free top is
    // never given back, and a long-running server keeps tens of MiB per
    // arena it no longer uses.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
    // Sends use MSG_NOSIGNAL; this only guards the standard output line.
    ::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    // Connections and the folder windows' partials, in a descriptor table
    // grown before the first thread starts.
    RADOZEZ::ReserveDescriptorTable(16384);
    SetLogLevel(line.config.logLevel);

    Server server(line.config);
    // A reload reads the same command line again, and with it the
    // configuration file as it is now.
    server.SetReloader([argc, argv](ServerConfig& next, std::string& why) {
        return ReadServerConfig(argc, argv, next, why);
    });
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
    struct sigaction reload {};
    reload.sa_handler = OnReloadSignal;
    sigemptyset(&reload.sa_mask);
    reload.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &reload, nullptr);

    // The first line of standard output, once the server is up with all
    // its own threads: tests, the demo and the benchmarks read the port
    // from it.
    const bool ended = server.Run([&server] {
        std::printf("listening %s\n", server.ListeningAddress().c_str());
        std::fflush(stdout);
    });
    runningServer = nullptr;
    if (!ended) {
        // Sessions still running use the server; do not tear it down under them.
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}
