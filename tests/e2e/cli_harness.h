// Helpers of the velk CLI tests: run the real binary (with pipes, or in a
// pseudo-terminal), and a SOCKS5 relay on loopback that can slow a transfer
// down or cut its connections, so that interruptions land mid-transfer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/ChildProcess.h"
#include "fixtures/FreePort.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"

namespace velk_cli_test {

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string CliBinary() {
#ifdef VELK_CLI_BINARY
    return VELK_CLI_BINARY;
#else
    throw std::runtime_error("velk is not part of this build");
#endif
}

inline bool HaveBinaries() {
#if defined(VELK_CLI_BINARY) && defined(VELK_SERVER_BINARY)
    return true;
#else
    return false;
#endif
}

struct RunResult {
    int exit = -1;
    std::string out;  // standard output, lines joined with "\n"
    std::string err;
    std::vector<std::string> outLines;
    std::vector<std::string> errLines;
    std::string Transcript() const {
        return "exit " + std::to_string(exit) + "\n--- stdout\n" + out + "\n--- stderr\n" + err;
    }
};

inline std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// The environment every run starts from: no setting leaks in from the
// machine, and the resume records go to the test's own folder.
inline std::vector<std::string> CleanEnvironment(const std::string& stateHome) {
    return {"VELK_SERVER=",        "VELK_PORT=",  "VELK_USER=",  "VELK_SESSION=",
            "VELK_LOGIN_SERVER=",  "VELK_PROXY=", "VELK_PASSWORD_FILE=",
            "XDG_STATE_HOME=" + stateHome, "HOME=" + stateHome};
}

// Sets NAME=VALUE in a list of environment entries, replacing any entry of
// that name (a list must hold each name once).
inline void SetEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    env.push_back(name + "=" + value);
}

// Settings that reach the server of a test, as environment entries.
inline std::vector<std::string> ServerEnvironment(const velk_test::ServerProcess& server,
                                                  const std::string& stateHome) {
    std::vector<std::string> env = CleanEnvironment(stateHome);
    SetEnv(env, "VELK_SERVER", server.host());
    SetEnv(env, "VELK_PORT", std::to_string(server.port()));
    SetEnv(env, "VELK_USER", server.user());
    SetEnv(env, "VELK_PASSWORD", server.password());
    return env;
}

// Suites that follow a transfer by its progress lines set this: every run
// then asks for them (--progress), on standard error.
inline bool& WatchProgress() {
    static bool watch = false;
    return watch;
}

// Starts velk; the caller waits or signals.
inline std::unique_ptr<velk_test::ChildProcess> StartVelk(const std::vector<std::string>& args,
                                                          std::vector<std::string> env,
                                                          const std::string& stdinText = "") {
    velk_test::ChildOptions options;
    options.environment = std::move(env);
    options.stdinText = stdinText;
    std::vector<std::string> all = args;
    if (WatchProgress()) all.insert(all.begin(), "--progress");
    return std::make_unique<velk_test::ChildProcess>(CliBinary(), all, options);
}

inline RunResult Collect(velk_test::ChildProcess& child, int timeoutMs) {
    RunResult r;
    std::optional<int> status = child.WaitForExit(timeoutMs);
    r.exit = status ? *status : (child.Stop(2000), -1);
    // The reader thread may take the last lines a moment after the exit: a
    // prefix no line has returns as soon as each output has ended.
    child.WaitForLine("\x01", 5000);
    child.WaitForErrorLine("\x01", 5000);
    r.outLines = child.OutputLines();
    r.errLines = child.ErrorLines();
    r.out = Join(r.outLines);
    r.err = Join(r.errLines);
    return r;
}

inline RunResult RunVelk(const std::vector<std::string>& args, std::vector<std::string> env,
                         const std::string& stdinText = "", int timeoutMs = 60000) {
    auto child = StartVelk(args, std::move(env), stdinText);
    return Collect(*child, timeoutMs);
}

// What to type into the terminal once the output shows a text.
struct TerminalInput {
    std::string after;
    std::string text;
    // Runs once the text shows, before typing (a check while velk waits).
    std::function<void()> first = nullptr;
};

// Runs velk with a pseudo-terminal as its standard input, output and error
// (and controlling terminal), width columns wide; everything it wrote.
// unset names variables to remove from the inherited environment.
// steps are typed one after the other, each once the output (after what
// the step before it waited for) shows its text.
inline RunResult RunVelkInTerminalSteps(const std::vector<std::string>& args,
                                        const std::vector<std::string>& env,
                                        std::vector<TerminalInput> steps, int width = 100,
                                        int timeoutMs = 60000,
                                        const std::vector<std::string>& unset = {}) {
    struct winsize size {};
    size.ws_col = static_cast<unsigned short>(width);
    size.ws_row = 24;
    int master = -1;
    std::vector<std::string> argvStore = {CliBinary()};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) envStore.push_back(*e);
    for (const std::string& name : unset)
        std::erase_if(envStore, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    for (const std::string& add : env) {
        std::string name = add.substr(0, add.find('='));
        std::erase_if(envStore, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        envStore.push_back(add);
    }
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    RunResult r;
    size_t next = 0, seen = 0;
    int eofRepeats = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, std::min(left, 200)) <= 0) {
            // A Ctrl-D that reaches the terminal while the line editor is
            // still switching it to raw mode lands in the line as a
            // character (no person types that fast): clear the line (Ctrl-U)
            // and press it again.
            if (next == steps.size() && next > 0 && steps[next - 1].text == "\x04" && eofRepeats < 50) {
                ++eofRepeats;
                (void)!write(master, "\x15\x04", 2);
            }
            continue;
        }
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has gone and closed its side
        r.out.append(buffer, static_cast<size_t>(n));
        while (next < steps.size()) {
            size_t at = r.out.find(steps[next].after, seen);
            if (at == std::string::npos) break;
            seen = at + steps[next].after.size();
            if (steps[next].first) steps[next].first();
            (void)!write(master, steps[next].text.data(), steps[next].text.size());
            ++next;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

inline RunResult RunVelkInTerminal(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env, int width = 100,
                                   int timeoutMs = 60000, const TerminalInput* input = nullptr,
                                   const std::vector<std::string>& unset = {}) {
    std::vector<TerminalInput> steps;
    if (input) steps.push_back(*input);
    return RunVelkInTerminalSteps(args, env, steps, width, timeoutMs, unset);
}

// A SOCKS5 proxy (no authentication) that relays to loopback targets only,
// at most bytesPerSecond per direction of each connection. Once armed, it
// breaks every open connection after cutAfter more relayed bytes (once):
// from then on it forwards nothing and drops what arrives, and resets both
// sides when they have gone quiet, that is, when each waits for the other.
// It counts the connections it relayed.
class SlowSocks5Relay {
public:
    explicit SlowSocks5Relay(int64_t bytesPerSecond) : rate_(bytesPerSecond) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listenFd_, 64) != 0)
            throw std::runtime_error("relay: cannot listen");
        socklen_t len = sizeof addr;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~SlowSocks5Relay() {
        stop_ = true;
        shutdown(listenFd_, SHUT_RDWR);
        close(listenFd_);
        acceptor_.join();
        std::list<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
            threads.swap(threads_);
        }
        for (std::thread& t : threads) t.join();
    }
    SlowSocks5Relay(const SlowSocks5Relay&) = delete;
    SlowSocks5Relay& operator=(const SlowSocks5Relay&) = delete;

    uint16_t port() const { return port_; }
    std::string url() const { return "socks5://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    int64_t relayed() const { return relayed_; }
    // After this many more relayed bytes, reset every open connection once.
    void CutAfter(int64_t bytes) {
        cutAt_ = relayed_ + bytes;
        cutDone_ = false;
    }
    bool cut() const { return cutDone_; }
    // Holds every chunk this long before it goes on: a long link.
    void DelayEachChunk(std::chrono::milliseconds delay) { delayMs_ = static_cast<int>(delay.count()); }

private:
    static bool ReadExact(int fd, unsigned char* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
            ssize_t r = read(fd, buf + got, n - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    static bool WriteAll(int fd, const void* data, size_t n) {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    static void Reset(int fd) {
        struct linger hard = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        shutdown(fd, SHUT_RDWR);
    }

    void AcceptLoop() {
        while (!stop_) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stop_) return;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            open_.push_back(fd);
            threads_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    void Forget(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(open_, fd);
        close(fd);
    }

    void Serve(int client) {
        int target = Handshake(client);
        if (target >= 0) {
            ++connections_;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                open_.push_back(target);
            }
            Relay(client, target);
            Forget(target);
        }
        Forget(client);
    }

    int Handshake(int client) {
        unsigned char b[262];
        if (!ReadExact(client, b, 2) || b[0] != 5 || !ReadExact(client, b + 2, b[1])) return -1;
        if (!WriteAll(client, "\x05\x00", 2)) return -1;
        if (!ReadExact(client, b, 4) || b[0] != 5 || b[1] != 1) return -1;
        std::string host;
        if (b[3] == 1) {
            if (!ReadExact(client, b + 4, 4)) return -1;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, b + 4, text, sizeof text);
            host = text;
        } else if (b[3] == 3) {
            if (!ReadExact(client, b + 4, 1) || !ReadExact(client, b + 5, b[4])) return -1;
            host.assign(reinterpret_cast<char*>(b + 5), b[4]);
            if (host == "localhost") host = "127.0.0.1";
        } else {
            return -1;
        }
        unsigned char portBytes[2];
        if (!ReadExact(client, portBytes, 2)) return -1;
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = static_cast<uint16_t>(portBytes[0] | (portBytes[1] << 8));
        // Loopback targets only: tests never reach out of the machine.
        if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
            (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
            WriteAll(client, "\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10);
            return -1;
        }
        int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(target);
            WriteAll(client, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
            return -1;
        }
        int one = 1;
        setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!WriteAll(client, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)) {
            close(target);
            return -1;
        }
        return target;
    }

    void Relay(int a, int b) {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const int generation = cutGeneration_;
        auto lastData = Clock::now();
        int64_t moved[2] = {0, 0};
        char buffer[16384];
        while (!stop_) {
            struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (poll(p, 2, 50) < 0) return;
            if (cutAt_ >= 0 && !cutDone_ && relayed_ >= cutAt_) {
                cutDone_ = true;
                cutAt_ = -1;
                ++cutGeneration_;
            }
            const bool broken = cutGeneration_ != generation;
            if (broken && Clock::now() - lastData > std::chrono::milliseconds(300)) {
                Reset(a);
                Reset(b);
                return;
            }
            for (int side = 0; side < 2; ++side) {
                if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                int from = side == 0 ? a : b, to = side == 0 ? b : a;
                ssize_t n = read(from, buffer, sizeof buffer);
                if (n <= 0) return;
                lastData = Clock::now();
                if (broken) continue;  // dropped
                if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
                if (!WriteAll(to, buffer, static_cast<size_t>(n))) return;
                moved[side] += n;
                relayed_ += n;
                // Hold the pace: never ahead of rate_ bytes a second.
                auto due = start + std::chrono::microseconds(moved[side] * 1000000 / rate_);
                while (!stop_ && Clock::now() < due)
                    std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(),
                                                                          std::chrono::milliseconds(50)));
            }
        }
    }

    int64_t rate_;
    std::atomic<int> delayMs_{0};
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int64_t> relayed_{0};
    std::atomic<int64_t> cutAt_{-1};
    std::atomic<bool> cutDone_{false};
    std::atomic<int> cutGeneration_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<std::thread> threads_;
    std::vector<int> open_;
};

// Every regular file below root, relative path to content; the server's
// partial uploads and velk's staging files (names beginning ".velk-") are
// left out, other names beginning with a dot count.
inline std::vector<std::pair<std::string, std::string>> TreeContents(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string relative = std::filesystem::relative(entry.path(), root).string();
        if (relative.find("/.velk-") != std::string::npos || relative.rfind(".velk-", 0) == 0) continue;
        files.emplace_back(relative, velk_test::ReadFile(entry.path().string()));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// velk-server on a port of its own choosing that stays the same over a
// restart (a client keeps talking to one address); user tester, password
// tester-password; disk D: the folder given, or one of its own.
class RestartableServer {
public:
    explicit RestartableServer(std::string disk = "") : disk_(std::move(disk)), port_(velk_test::PickFreePort()) {
        users_ = scratch_.sub("users");
        if (disk_.empty()) {
            disk_ = scratch_.sub("disk");
            std::filesystem::create_directories(disk_);
        }
        velk_test::AddServerUser(users_, "tester", "tester-password");
        Start();
    }
    void Start() {
        process_ = std::make_unique<velk_test::ChildProcess>(
            velk_test::ServerBinary(),
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port_), "--users", users_, "--disk",
                                     "D=" + disk_, "--shutdown-grace", "0"});
        if (!process_->WaitForLine("listening ", 20000))
            throw std::runtime_error("velk-server did not start:\n" + process_->Transcript());
    }
    void Kill() {
        ::kill(process_->pid(), SIGKILL);
        process_->WaitForExit(10000);
    }
    uint16_t port() const { return port_; }
    const std::string& disk() const { return disk_; }
    std::string Transcript() const { return process_->Transcript(); }

private:
    velk_test::TempDir scratch_;
    std::string disk_;
    std::string users_;
    uint16_t port_;
    std::unique_ptr<velk_test::ChildProcess> process_;
};

// A route cut in the middle of a download: once bytes arrived at staging,
// velk is held still, the server killed, velk let go on; the server starts
// again once velk's standard error shows restartAfter (a retry note), or
// after the wait. False (after restarting the server) when the download
// did not start or the note did not come (all bounded by timeoutMs each).
inline bool CutServerMidDownload(velk_test::ChildProcess& velk, RestartableServer& server,
                                 const std::string& staging, const std::string& restartAfter, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    bool started = false;
    for (auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
         !started && velk.Running() && Clock::now() < deadline;) {
        std::error_code gone;
        started = std::filesystem::exists(staging, gone) && std::filesystem::file_size(staging, gone) > 0 && !gone;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!started) return false;
    ::kill(velk.pid(), SIGSTOP);
    server.Kill();
    ::kill(velk.pid(), SIGCONT);
    bool noted = false;
    for (auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
         !noted && velk.Running() && Clock::now() < deadline;) {
        for (const std::string& line : velk.ErrorLines())
            if (line.find(restartAfter) != std::string::npos) noted = true;
        if (!noted) velk.WaitForErrorLine("\x01", 20);
    }
    server.Start();
    return noted;
}

// What the CLI suites share, taken in with one using-directive.
namespace fs = std::filesystem;
using velk_test::PatternBytes;
using velk_test::ReadFile;
using velk_test::WriteFile;

}  // namespace velk_cli_test
