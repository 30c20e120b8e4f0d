// velk-bench-conns: many command connections and many transfers at once
// against one velk-server on 127.0.0.1, spoken with the library's frame
// codec, control blocks and command documents (a client object per
// connection would cost the client far more than the server). Every
// connection is bound to the source address ADDR, so that the load comes
// from several client hosts as the server counts them. Common options:
// --port P --user U; the password comes from VELK_PASSWORD.
//   hold ADDR COUNT            COUNT command connections, each logged in and
//                              answered once (a size query), then held idle
//                              until SIGTERM or SIGINT; "ready COUNT" once all
//                              are answered. Exits 1 when one was lost.
//   time ADDR COUNT PATH       COUNT size queries of PATH on one connection;
//                              "p50 p99 max" in ms
//   transfers ADDR COUNT REMOTE_PREFIX LOCAL_PREFIX FILES GO
//                              COUNT downloads at once, transfer i of
//                              REMOTE_PREFIX<i mod FILES>.bin, each checked byte
//                              by byte against LOCAL_PREFIX<i mod FILES>.bin;
//                              every one has its own command and data
//                              connection. "ready" once all data connections
//                              are greeted; they start when the file GO exists;
//                              then "ok N errors E seconds S"
// The descriptor limit is raised to the hard limit at start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/CommandDocument.h"
#include "protocol/ControlBlock.h"
#include "protocol/DataProtocol.h"
#include "protocol/FrameCodec.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
    uint16_t port = 0;
    std::wstring user;
    std::wstring password;
};

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

void RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A blocking socket from ADDR to 127.0.0.1:port; -1 with errno.
int Connect(const std::string& from, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    // Many connections from one address: the port is picked at connect,
    // where the kernel may share it between different destinations.
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Exactly size bytes, each wait at most timeoutMs.
bool ReadExact(int fd, char* out, size_t size, int timeoutMs = 30000) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, out + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0) return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string Frame(const std::wstring& text) {
    std::string header, payload;
    VELK::EncodeFrame(text, header, payload);
    return header + payload;
}

std::optional<std::wstring> ReadFrame(int fd) {
    char header[VELK::kFrameHeaderSize];
    if (!ReadExact(fd, header, sizeof header)) return std::nullopt;
    const int64_t length = VELK::DecodeFrameHeader(header);
    if (length <= 0 || length > (1 << 26)) return std::nullopt;
    std::string payload(static_cast<size_t>(length), '\0');
    if (!ReadExact(fd, payload.data(), payload.size())) return std::nullopt;
    return VELK::DecodeFramePayload(payload.data(), payload.size());
}

std::string Block(const std::string& text) {
    VELK::ControlBlock block;
    block.SetText(text);
    return std::string(block.bytes, sizeof block.bytes);
}

std::optional<std::string> ReadBlock(int fd) {
    VELK::ControlBlock block;
    if (!ReadExact(fd, block.bytes, sizeof block.bytes)) return std::nullopt;
    return block.Text();
}

std::string LoginFrame(const Target& t) {
    return Frame(VELK::BuildCommand(VELK::CommandType::kLogin, nullptr,
                                    {{L"LoginServer", L"127.0.0.1"},
                                     {L"port", std::to_wstring(t.port)},
                                     {L"sessionId", L"bench-conns"},
                                     {L"user", t.user},
                                     {L"pwd", t.password}}));
}

std::string CommandFrame(int type, const std::wstring& path) {
    return Frame(VELK::BuildCommand(type, nullptr,
                                    {{L"FileServer", L"127.0.0.1"}, {L"source_path", path}}));
}

// The answer to a command sent before; false for none or a refusal.
bool Answered(int fd, std::wstring* answer = nullptr) {
    const std::optional<std::wstring> text = ReadFrame(fd);
    if (!text || VELK::IsErrorAnswer(*text)) {
        if (text) std::fprintf(stderr, "velk-bench-conns: refused: %ls\n", text->c_str());
        return false;
    }
    if (answer) *answer = *text;
    return true;
}

volatile std::sig_atomic_t stopRequested = 0;
void RequestStop(int) { stopRequested = 1; }

int Hold(const Target& t, const std::string& from, int count) {
    std::signal(SIGTERM, RequestStop);
    std::signal(SIGINT, RequestStop);
    // In batches below the server's listen backlog: a connect that
    // overflows it waits a whole SYN retry.
    constexpr int kBatch = 100;
    const std::string login = LoginFrame(t);
    const std::string query = CommandFrame(VELK::CommandType::kListDisk, L"");
    std::vector<int> fds;
    fds.reserve(static_cast<size_t>(count));
    while (static_cast<int>(fds.size()) < count && !stopRequested) {
        const size_t first = fds.size();
        const int batch = std::min(kBatch, count - static_cast<int>(first));
        for (int i = 0; i < batch; ++i) {
            const int fd = Connect(from, t.port);
            if (fd < 0) {
                std::fprintf(stderr, "velk-bench-conns: connection %zu from %s: %s\n",
                             fds.size() + 1, from.c_str(), std::strerror(errno));
                return 1;
            }
            fds.push_back(fd);
            // The login has no answer; the query's answer says it passed.
            if (!WriteAll(fd, login + query)) {
                std::fprintf(stderr, "velk-bench-conns: login not sent\n");
                return 1;
            }
        }
        for (size_t i = first; i < fds.size(); ++i) {
            if (!Answered(fds[i])) {
                std::fprintf(stderr, "velk-bench-conns: connection %zu from %s not logged in\n",
                             i + 1, from.c_str());
                return 1;
            }
        }
    }
    std::printf("ready %zu\n", fds.size());
    std::fflush(stdout);
    // Idle: any readable connection is one the server ended.
    std::vector<pollfd> entries;
    for (const int fd : fds) entries.push_back({fd, POLLIN, 0});
    size_t lost = 0;
    while (!stopRequested && lost == 0) {
        const int ready = ::poll(entries.data(), entries.size(), 200);
        if (ready < 0 && errno != EINTR) break;
        for (const pollfd& e : entries) lost += e.revents != 0 ? 1 : 0;
    }
    for (const int fd : fds) ::close(fd);
    if (lost > 0) {
        std::fprintf(stderr, "velk-bench-conns: the server ended %zu idle connections\n", lost);
        return 1;
    }
    return 0;
}

int Time(const Target& t, const std::string& from, int count, const std::wstring& path) {
    const int fd = Connect(from, t.port);
    if (fd < 0) {
        std::fprintf(stderr, "velk-bench-conns: connect: %s\n", std::strerror(errno));
        return 1;
    }
    const std::string query = CommandFrame(VELK::CommandType::kFolderSize, path);
    if (!WriteAll(fd, LoginFrame(t) + query) || !Answered(fd)) return 1;
    std::vector<double> ms;
    ms.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!WriteAll(fd, query) || !Answered(fd)) return 1;
        ms.push_back(Seconds(start) * 1e3);
    }
    ::close(fd);
    std::sort(ms.begin(), ms.end());
    const auto at = [&ms](double q) {
        return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
    };
    std::printf("%.3f %.3f %.3f\n", at(0.5), at(0.99), ms.back());
    return 0;
}

// One download: its own command connection, grant and data connection,
// greeted before the start so that all of them are open at once.
struct Transfer {
    std::wstring remote;
    std::string local;
    int command = -1;
    int data = -1;
    bool ok = false;
    std::string failure;
};

bool Prepare(const Target& t, const std::string& from, Transfer& x) {
    x.command = Connect(from, t.port);
    if (x.command < 0) return (x.failure = std::string("connect: ") + std::strerror(errno)), false;
    std::wstring answer;
    if (!WriteAll(x.command, LoginFrame(t) + CommandFrame(VELK::CommandType::kDownload, x.remote)) ||
        !Answered(x.command, &answer))
        return (x.failure = "no data port granted"), false;
    const uint16_t port = VELK::ReadDataPort(answer);
    x.data = port == 0 ? -1 : Connect(from, port);
    if (x.data < 0) return (x.failure = "data connection"), false;
    if (!WriteAll(x.data, Frame(VELK::kDataGreeting))) return (x.failure = "greeting"), false;
    const std::optional<std::wstring> reply = ReadFrame(x.data);
    if (reply != std::wstring(VELK::kGreetingAccepted)) return (x.failure = "greeting refused"), false;
    return true;
}

bool Run(Transfer& x) {
    const int fd = x.data;
    if (!WriteAll(fd, Frame(x.remote) + Frame(VELK::kServerSends)))
        return (x.failure = "request"), false;
    const std::optional<std::string> size = ReadBlock(fd);
    if (!size || size->compare(0, 6, "ERROR,") == 0)
        return (x.failure = "refused: " + size.value_or("no size")), false;
    const long long total = std::atoll(size->c_str());
    const int file = ::open(x.local.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (file < 0 || ::fstat(file, &status) != 0 || status.st_size != total) {
        if (file >= 0) ::close(file);
        return (x.failure = "size differs from " + x.local), false;
    }
    if (!WriteAll(fd, Block("0"))) return ::close(file), (x.failure = "offset"), false;
    std::vector<char> got(256 * 1024), want(got.size());
    long long done = 0;
    bool same = true;
    while (done < total && same) {
        const size_t n = static_cast<size_t>(std::min<long long>(total - done, static_cast<long long>(got.size())));
        if (!ReadExact(fd, got.data(), n)) return ::close(file), (x.failure = "data ended early"), false;
        same = ::pread(file, want.data(), n, done) == static_cast<ssize_t>(n) &&
               std::memcmp(got.data(), want.data(), n) == 0;
        done += static_cast<long long>(n);
    }
    ::close(file);
    if (!same) return (x.failure = "bytes differ"), false;
    // The final acknowledgement, as the library sends it.
    if (!WriteAll(fd, Block("0"))) return (x.failure = "final block"), false;
    return true;
}

int Transfers(const Target& t, const std::string& from, int count, const std::string& remotePrefix,
              const std::string& localPrefix, int files, const std::string& go) {
    std::vector<Transfer> all(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i % files);
        all[static_cast<size_t>(i)].remote = Wide(remotePrefix + n + ".bin");
        all[static_cast<size_t>(i)].local = localPrefix + n + ".bin";
    }
    std::mutex mutex;
    std::condition_variable changed;
    int prepared = 0;
    bool started = false;
    Clock::time_point start;
    std::vector<std::thread> threads;
    for (Transfer& x : all) {
        threads.emplace_back([&, &x = x] {
            const bool ready = Prepare(t, from, x);
            std::unique_lock<std::mutex> lock(mutex);
            ++prepared;
            changed.notify_all();
            changed.wait(lock, [&] { return started; });
            lock.unlock();
            x.ok = ready && Run(x);
            if (x.data >= 0) ::close(x.data);
            if (x.command >= 0) ::close(x.command);
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return prepared == count; });
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Every process of the run is ready before any starts.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (::access(go.c_str(), F_OK) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> lock(mutex);
        start = Clock::now();
        started = true;
        changed.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = Seconds(start);
    int errors = 0;
    for (const Transfer& x : all) {
        if (x.ok) continue;
        if (errors++ < 5)
            std::fprintf(stderr, "velk-bench-conns: %ls: %s\n", x.remote.c_str(), x.failure.c_str());
    }
    std::printf("ok %d errors %d seconds %.3f\n", count - errors, errors, seconds);
    return errors == 0 ? 0 : 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: velk-bench-conns --port P --user U hold ADDR COUNT | time ADDR COUNT PATH | "
                 "transfers ADDR COUNT REMOTE_PREFIX LOCAL_PREFIX FILES GO\n"
                 "(the password comes from VELK_PASSWORD)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    RaiseDescriptorLimit();
    Target t;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string option = argv[i];
        if (option == "--port") t.port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
        else if (option == "--user") t.user = Wide(argv[i + 1]);
        else return Usage();
    }
    if (const char* password = std::getenv("VELK_PASSWORD")) t.password = Wide(password);
    if (t.port == 0 || i >= argc) return Usage();
    const std::string command = argv[i];
    const int left = argc - i - 1;
    char** a = argv + i + 1;
    if (command == "hold" && left == 2) return Hold(t, a[0], std::atoi(a[1]));
    if (command == "time" && left == 3) return Time(t, a[0], std::atoi(a[1]), Wide(a[2]));
    if (command == "transfers" && left == 6)
        return Transfers(t, a[0], std::atoi(a[1]), a[2], a[3], std::max(1, std::atoi(a[4])), a[5]);
    return Usage();
}
