// velk-bench: the benchmark host. Like any host it includes only the public
// header and links the shared library. Sub-commands (server, port and user
// from --server/--port/--user, the password from VELK_PASSWORD):
//   login N                 N new client objects, each connects, logs in and
//                           lists the disks; one line of ms each
//   rtt N FOLDER            N mk commands in a row on one connection; us per command
//   rtt-query N PATH        N folderSize commands of PATH (a file: one stat); us per command
//   list PATH N             N listFile calls of PATH on one connection; one line of ms each
//   put LOCAL REMOTE        one upload; "MB/s peak-over-idle-MiB peak-MiB"
//   get REMOTE LOCALDIR     one download; the same figures
//   conc N REMOTE_PREFIX LOCALDIR
//                           N downloads REMOTE_PREFIX<i>.bin at once; aggregate MB/s
//   hash PATH ALGORITHM     the server's digest of PATH; "MB/s digest"
#include <VELK_Cmd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
    std::wstring server = L"127.0.0.1";
    int port = 0;
    std::wstring user;
    std::wstring password;
};

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

[[noreturn]] void Fail(VELK::CVELK_Cmd* client, const char* what) {
    std::fprintf(stderr, "velk-bench: %s failed: %s (%ld)\n", what,
                 Narrow(client->GetLastError1()).c_str(), client->GetErrorNumber());
    std::exit(1);
}

// Resident sizes in KiB from /proc/self/status.
long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// The kernel's peak becomes the current size, so the peak that follows
// belongs to the transfer alone.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

VELK::CVELK_Cmd* Open(const Target& t) {
    VELK::CVELK_Cmd* client = VELK::CVELK_Cmd::Instance();
    client->logIn(L"", 0, L"", L"", t.user, t.password);
    return client;
}

int Login(const Target& t, int count) {
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        VELK::CVELK_Cmd* client = Open(t);
        client->listdisk(t.server, t.port, t.user, t.password);
        const double seconds = Seconds(start);
        if (client->GetErrorNumber() != 0) Fail(client, "listdisk");
        VELK::CVELK_Cmd::Release(client);
        std::printf("%.3f\n", seconds * 1e3);
    }
    return 0;
}

int RoundTrips(const Target& t, int count, const std::wstring& folder) {
    VELK::CVELK_Cmd* client = Open(t);
    if (client->mk(t.server, t.port, t.user, t.password, folder, false) != 0) Fail(client, "mk");
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (client->mk(t.server, t.port, t.user, t.password,
                       folder + L"\\d" + std::to_wstring(i), false) != 0)
            Fail(client, "mk");
    }
    const double seconds = Seconds(start);
    VELK::CVELK_Cmd::Release(client);
    std::printf("%.1f\n", seconds / count * 1e6);
    return 0;
}

int QueryRoundTrips(const Target& t, int count, const std::wstring& path) {
    VELK::CVELK_Cmd* client = Open(t);
    std::wstring answer;
    if (client->folderSize(t.server, t.port, t.user, t.password, path, answer) != 0)
        Fail(client, "folderSize");
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (client->folderSize(t.server, t.port, t.user, t.password, path, answer) != 0)
            Fail(client, "folderSize");
    }
    const double seconds = Seconds(start);
    VELK::CVELK_Cmd::Release(client);
    std::printf("%.1f\n", seconds / count * 1e6);
    return 0;
}

int List(const Target& t, const std::wstring& path, int count) {
    VELK::CVELK_Cmd* client = Open(t);
    client->listdisk(t.server, t.port, t.user, t.password);  // the connection, outside the timing
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        const std::wstring answer = client->listFile(t.server, t.port, t.user, t.password, path);
        const double seconds = Seconds(start);
        if (client->GetErrorNumber() != 0) Fail(client, "listFile");
        size_t entries = 0;
        for (size_t at = answer.find(L"<entry"); at != std::wstring::npos;
             at = answer.find(L"<entry", at + 1))
            ++entries;
        if (entries < 5000) {
            std::fprintf(stderr, "velk-bench: listing has %zu entries\n", entries);
            return 1;
        }
        std::printf("%.3f\n", seconds * 1e3);
    }
    VELK::CVELK_Cmd::Release(client);
    return 0;
}

int Transfer(const Target& t, bool upload, const std::wstring& from, const std::wstring& to) {
    VELK::CVELK_Cmd* client = Open(t);
    client->listdisk(t.server, t.port, t.user, t.password);
    if (client->GetErrorNumber() != 0) Fail(client, "listdisk");
    ResetPeak();
    const long idle = StatusKiB("VmRSS:");
    int task = 0;
    const auto start = Clock::now();
    const int result = upload ? client->upload(t.server, t.port, t.user, t.password, from, to,
                                               task, false)
                              : client->download(t.server, t.port, t.user, t.password, from, to,
                                                 L"", task, false);
    const double seconds = Seconds(start);
    if (result != 0) Fail(client, upload ? "upload" : "download");
    const long peak = StatusKiB("VmHWM:");
    const VELK::CLSS* record = client->GetLoadState(task);
    const double bytes = record ? static_cast<double>(record->totalSize) : 0;
    VELK::CVELK_Cmd::Release(client);
    std::printf("%.1f %.2f %.2f\n", bytes / seconds / 1e6, (peak - idle) / 1024.0, peak / 1024.0);
    return 0;
}

// Every download of this number starts with the noWait flag; the server
// grants 16 ports per command connection, so they are spread over client
// objects of 8 tasks each.
int Concurrent(const Target& t, int count, const std::wstring& prefix, const std::wstring& dir) {
    constexpr int kPerClient = 8;
    std::vector<VELK::CVELK_Cmd*> clients;
    for (int i = 0; i < (count + kPerClient - 1) / kPerClient; ++i) {
        clients.push_back(Open(t));
        clients.back()->listdisk(t.server, t.port, t.user, t.password);
        if (clients.back()->GetErrorNumber() != 0) Fail(clients.back(), "listdisk");
    }
    struct Running {
        VELK::CVELK_Cmd* client;
        int task;
    };
    std::vector<Running> tasks;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        VELK::CVELK_Cmd* client = clients[static_cast<size_t>(i / kPerClient)];
        int task = 0;
        if (client->download(t.server, t.port, t.user, t.password,
                             prefix + std::to_wstring(i) + L".bin", dir,
                             L"c" + std::to_wstring(i) + L".bin", task, true) != 0)
            Fail(client, "download");
        tasks.push_back({client, task});
    }
    double bytes = 0;
    for (const auto& r : tasks) {
        const VELK::CLSS* record = r.client->GetLoadState(r.task);
        // The worker writes errorCode last, with release order.
        const auto deadline = Clock::now() + std::chrono::minutes(5);
        while (std::atomic_ref<const int32_t>(record->errorCode).load(std::memory_order_acquire) ==
                   0 &&
               std::atomic_ref<const double>(record->progress).load() < 100.0 &&
               Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (std::atomic_ref<const int32_t>(record->errorCode).load(std::memory_order_acquire) !=
                0 ||
            std::atomic_ref<const double>(record->progress).load() < 100.0) {
            std::fprintf(stderr, "velk-bench: a download failed or did not finish\n");
            return 1;
        }
        bytes += static_cast<double>(std::atomic_ref<const int64_t>(record->totalSize).load());
    }
    const double seconds = Seconds(start);
    for (auto* client : clients) VELK::CVELK_Cmd::Release(client);
    std::printf("%.1f\n", bytes / seconds / 1e6);
    return 0;
}

int Hash(const Target& t, const std::wstring& path, const std::wstring& algorithm) {
    VELK::CVELK_Cmd* client = Open(t);
    std::wstring answer;
    // The login goes with a first small command, outside the timing.
    client->listdisk(t.server, t.port, t.user, t.password);
    const auto start = Clock::now();
    if (client->fileHash(t.server, t.port, t.user, t.password, path, algorithm, 0, -1, answer) != 0)
        Fail(client, "fileHash");
    const double seconds = Seconds(start);
    VELK::CVELK_Cmd::Release(client);
    const std::string text = Narrow(answer);
    const size_t blank = text.find(' ');
    const double bytes = blank == std::string::npos ? 0 : std::atof(text.c_str() + blank + 1);
    std::printf("%.1f %s\n", bytes / seconds / 1e6, text.substr(0, blank).c_str());
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: velk-bench --port P --user U [--server S] login N | rtt N FOLDER | "
                 "rtt-query N PATH | list PATH N | put LOCAL REMOTE | get REMOTE LOCALDIR | conc N PREFIX LOCALDIR | "
                 "hash PATH ALGORITHM\n"
                 "(the password comes from VELK_PASSWORD)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Target t;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string option = argv[i];
        if (option == "--server") t.server = Wide(argv[i + 1]);
        else if (option == "--port") t.port = std::atoi(argv[i + 1]);
        else if (option == "--user") t.user = Wide(argv[i + 1]);
        else return Usage();
    }
    if (const char* password = std::getenv("VELK_PASSWORD")) t.password = Wide(password);
    if (t.port == 0 || i >= argc) return Usage();
    const std::string command = argv[i];
    const int left = argc - i - 1;
    char** a = argv + i + 1;
    if (command == "login" && left == 1) return Login(t, std::atoi(a[0]));
    if (command == "rtt" && left == 2) return RoundTrips(t, std::atoi(a[0]), Wide(a[1]));
    if (command == "rtt-query" && left == 2) return QueryRoundTrips(t, std::atoi(a[0]), Wide(a[1]));
    if (command == "list" && left == 2) return List(t, Wide(a[0]), std::atoi(a[1]));
    if (command == "put" && left == 2) return Transfer(t, true, Wide(a[0]), Wide(a[1]));
    if (command == "get" && left == 2) return Transfer(t, false, Wide(a[0]), Wide(a[1]));
    if (command == "conc" && left == 3) return Concurrent(t, std::atoi(a[0]), Wide(a[1]), Wide(a[2]));
    if (command == "hash" && left == 2) return Hash(t, Wide(a[0]), Wide(a[1]));
    return Usage();
}
