// Many clients at once against one velk-server for a bounded time, each
// with its own client object, mixing commands and small transfers in its
// own folder and checking every answer. No operation may fail; afterwards
// the server's threads and descriptors are back where they started and its
// resident memory has stopped growing. The CI run is short; ./dev.sh load
// sets VELK_LOAD_CLIENTS and VELK_LOAD_SECONDS for the long one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VELK_Cmd.h"
#include "client/ClientInternals.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"
#include "platform/CharacterSets.h"
#include "transfer/VELK_DTP.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // shadow memory and quarantine grow on their own
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr long kRuntimeThreads = 1;  // ThreadSanitizer starts a thread of its own
#else
constexpr long kRuntimeThreads = 0;
#endif

namespace {

namespace fs = std::filesystem;
using VELK::CVELK_Cmd;
using velk_test::PatternBytes;
using velk_test::ReadFile;
using velk_test::ServerProcess;
using velk_test::TempDir;
using velk_test::WriteFile;
using Clock = std::chrono::steady_clock;

std::string Narrow(const std::wstring& text) { return RADOZEZ::WideToUtf8(text); }
std::wstring Wide(const std::string& text) { return RADOZEZ::Utf8ToWide(text); }

int EnvInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// A field of /proc/PID/status in its own unit (kB for memory).
long ProcStatus(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

long OpenDescriptors(pid_t pid) {
    long count = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

struct Totals {
    std::atomic<long> operations{0};
    std::atomic<long> transfers{0};
    std::atomic<long> bytes{0};
    std::atomic<long> errors{0};
    std::mutex mutex;
    std::vector<std::string> samples;  // the first few failures

    void Fail(const std::string& what) {
        ++errors;
        std::lock_guard<std::mutex> lock(mutex);
        if (samples.size() < 10) samples.push_back(what);
    }
};

struct ReleaseClient {
    void operator()(CVELK_Cmd* p) const { CVELK_Cmd::Release(p); }
};

// One client: its own object, remote folder D:\cN and local folder.
void RunClient(int id, const ServerProcess& server, const std::string& localRoot,
               Clock::time_point end, Totals& totals) {
    std::unique_ptr<CVELK_Cmd, ReleaseClient> client(CVELK_Cmd::Instance());
    VELK::ClientInternals::Transfers(*client).SetDataTimeout(ACE_Time_Value(60));
    client->logIn(server.whost(), server.port(), L"", L"load", server.wuser(), server.wpassword());
    const std::wstring host = server.whost();
    const int port = server.port();
    const std::wstring folder = L"D:\\c" + std::to_wstring(id);
    const std::string local = localRoot + "/c" + std::to_string(id);
    fs::create_directories(local + "/back");
    unsigned seed = 2166136261u ^ static_cast<unsigned>(id);
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    auto failed = [&](const char* what) {
        totals.Fail("client " + std::to_string(id) + " " + what + ": " +
                    Narrow(client->GetLastError1()) + " (" +
                    std::to_string(client->GetErrorNumber()) + ")");
    };
    if (client->mk(host, port, L"", L"", folder, false) != 0) failed("mk");
    ++totals.operations;
    long step = 0;
    std::wstring lastFile;  // a file that is on the server now
    while (Clock::now() < end) {
        const long n = step++;
        const std::wstring name = L"f" + std::to_wstring(n) + L".bin";
        switch (n % 8) {
            case 0: {
                if (client->listdisk(host, port, L"", L"").find(L"name=\"D:\"") ==
                    std::wstring::npos)
                    failed("listdisk");
                break;
            }
            case 1: {
                if (client->mk(host, port, L"", L"", folder + L"\\d" + std::to_wstring(n % 5),
                               false) != 0)
                    failed("mk");
                break;
            }
            case 2: {
                // Small files, empty ones included.
                const std::string bytes = PatternBytes(next() % (64 * 1024), next());
                const std::string path = local + "/up.bin";
                WriteFile(path, bytes);
                int task = 0;
                if (client->upload(host, port, L"", L"", Wide(path), folder + L"\\" + name, task,
                                   false) != 0) {
                    failed("upload");
                    break;
                }
                int back = 0;
                if (client->download(host, port, L"", L"", folder + L"\\" + name,
                                     Wide(local + "/back"), L"", back, false) != 0) {
                    failed("download");
                    break;
                }
                if (ReadFile(local + "/back/" + Narrow(name)) != bytes) failed("download compare");
                fs::remove(local + "/back/" + Narrow(name));
                totals.transfers += 2;
                totals.bytes += static_cast<long>(2 * bytes.size());
                lastFile = name;
                break;
            }
            case 3: {
                if (client->listFile(host, port, L"", L"", folder).find(L"<listing") ==
                    std::wstring::npos)
                    failed("listFile");
                break;
            }
            case 4: {
                std::wstring answer;
                if (client->folderSize(host, port, L"", L"", folder, answer) != 0)
                    failed("folderSize");
                break;
            }
            case 5: {
                if (lastFile.empty()) break;
                if (client->copy(host, port, L"", L"", folder + L"\\" + lastFile,
                                 folder + L"\\copy.bin") != 0)
                    failed("copy");
                break;
            }
            case 6: {
                if (lastFile.empty()) break;
                const std::wstring renamed = L"r" + lastFile;
                if (client->renameFile(host, port, L"", L"", folder + L"\\" + lastFile, renamed) !=
                    0) {
                    failed("renameFile");
                    break;
                }
                lastFile = renamed;
                break;
            }
            case 7: {
                if (lastFile.empty()) break;
                if (client->delFile(host, port, L"", L"", folder + L"\\" + lastFile) != 0)
                    failed("delFile");
                lastFile.clear();
                if (client->dir(host, port, L"", L"", folder).find(L"<listing") ==
                    std::wstring::npos)
                    failed("dir");
                break;
            }
        }
        ++totals.operations;
    }
}

TEST(ReliabilityLoad, ManyClientsMixingCommandsAndTransfers) {
    const int clients = EnvInt("VELK_LOAD_CLIENTS", 50);
    const int seconds = EnvInt("VELK_LOAD_SECONDS", 5);
    velk_test::ServerOptions options;
    options.maxConnections = clients + 8;
    // A finished transfer's grant is released once the server has read the
    // end of its connection; clients that start the next one at once may
    // briefly hold two.
    // Every client is the same user on the same address.
    options.extraArguments = {"--max-transfers", std::to_string(4 * clients + 16),
                              "--max-transfers-per-user", std::to_string(4 * clients + 16),
                              "--max-connections-per-address", std::to_string(clients + 8),
                              "--max-connections-per-user", std::to_string(clients + 8)};
    options.logLevel = "warn";
    ServerProcess server(options);
    TempDir local;
    const pid_t pid = server.process().pid();
    const long rssStart = ProcStatus(pid, "VmRSS");
    const long threadsStart = ProcStatus(pid, "Threads");
    const long fdsStart = OpenDescriptors(pid);

    Totals totals;
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(clients));
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(RunClient, i, std::cref(server), local.path(), end, std::ref(totals));
    // Resident memory at each quarter of the run.
    std::vector<long> rss;
    for (int quarter = 1; quarter <= 4; ++quarter) {
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(seconds * 250 * quarter));
        rss.push_back(ProcStatus(pid, "VmRSS"));
    }
    const long threadsPeak = ProcStatus(pid, "Threads");
    for (std::thread& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

    // Every client closed its connections: the sessions end.
    long threadsAfter = 0;
    long fdsAfter = 0;
    for (int i = 0; i < 200; ++i) {
        threadsAfter = ProcStatus(pid, "Threads");
        fdsAfter = OpenDescriptors(pid);
        if (threadsAfter <= threadsStart + kRuntimeThreads && fdsAfter <= fdsStart) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const long rssAfter = ProcStatus(pid, "VmRSS");

    std::cout << "load: " << clients << " clients for " << seconds << " s: " << totals.operations
              << " operations (" << static_cast<long>(totals.operations / elapsed) << "/s), "
              << totals.transfers << " transfers of " << totals.bytes << " bytes, " << totals.errors
              << " errors\n"
              << "load: server RSS " << rssStart << " kB at start, quarters";
    for (long r : rss) std::cout << " " << r;
    std::cout << " kB, " << rssAfter << " kB after; threads " << threadsStart << " / peak "
              << threadsPeak << " / after " << threadsAfter << "; descriptors " << fdsStart
              << " / after " << fdsAfter << "\n";
    for (const std::string& sample : totals.samples) ADD_FAILURE() << sample;

    EXPECT_EQ(totals.errors, 0);
    EXPECT_GT(totals.operations, clients);
    EXPECT_LE(threadsAfter, threadsStart + kRuntimeThreads);
    EXPECT_LE(fdsAfter, fdsStart);
    if (!kSanitized) {
        // Memory follows the work in flight (a block buffer per transfer, a
        // thread per connection), not the work done.
        const long bound = rssStart + clients * 1024L + 32 * 1024;
        for (long r : rss) EXPECT_LE(r, bound) << "server memory beyond what the clients explain";
        EXPECT_LE(rssAfter, bound);
    }
    // Under the address sanitizer a leak makes the server's exit fail.
    EXPECT_EQ(server.Stop(), 0) << server.Transcript();
}

}  // namespace
