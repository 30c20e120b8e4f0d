/*
 * Turns the result lines of a benchmark into a Markdown report. WriteReport gathers the values of
 * all runs by workload and system, then prints a comparison table, a table for links with a long
 * round trip, and a list of goals with their verdicts. The constant tables decide which rows and
 * columns can appear, in what order and under what title; the results only decide which of them
 * are filled. The goals are collected in one list, to which the long-link part adds its own before
 * anything is judged. NaN stands for a figure that was not measured and passes through the
 * arithmetic to the verdict.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace velk_bench {

namespace {

// One row of the main table. An id in the results that is not listed here gets no row, though the
// goals can still look it up.
struct Workload {
    const char* id;
    const char* title;
    const char* unit;
    // Only adds the words "(higher better)" to the unit column. The goals carry a direction of
    // their own, so a change here does not change a verdict.
    bool higherIsBetter;
};

// Row order of the table.
constexpr Workload kWorkloads[] = {
    {"file_up", "1 GiB file, upload", "MB/s", true},
    {"file_down", "1 GiB file, download", "MB/s", true},
    {"tree_up", "5,000 x 8 KiB in 50 folders, upload", "s", false},
    {"tree_down", "5,000 x 8 KiB in 50 folders, download", "s", false},
    {"tree_up_j", "5,000 x 8 KiB in 50 folders, upload, velk -j (default)", "s", false},
    {"tree_down_j", "5,000 x 8 KiB in 50 folders, download, velk -j (default)", "s", false},
    {"big_up", "100,000 x 2,000 B in 1,100 folders, upload (velk -j default)", "s", false},
    {"big_down", "100,000 x 2,000 B in 1,100 folders, download (velk -j default)", "s", false},
    {"big_rss_up", "client peak RSS, 100,000-file upload", "MiB", false},
    {"big_rss_down", "client peak RSS, 100,000-file download", "MiB", false},
    {"big_srss_up", "server peak RSS, 100,000-file upload", "MiB", false},
    {"big_srss_down", "server peak RSS, 100,000-file download", "MiB", false},
    {"list50k", "listing a folder of 50,000 entries (velk ls, rsync, ls -l)", "ms", false},
    {"list50k_rss", "client peak RSS, listing 50,000 entries", "MiB", false},
    {"cpu_up", "CPU per GiB, 1 GiB upload, client + server (raw: the pair)", "s", false},
    {"cpu_up_client", "CPU per GiB, 1 GiB upload, client", "s", false},
    {"cpu_up_server", "CPU per GiB, 1 GiB upload, server", "s", false},
    {"cpu_down", "CPU per GiB, 1 GiB download, client + server (raw: the pair)", "s", false},
    {"cpu_down_client", "CPU per GiB, 1 GiB download, client", "s", false},
    {"cpu_down_server", "CPU per GiB, 1 GiB download, server", "s", false},
    {"list", "listing a folder of 5,000 entries", "ms", false},
    {"rtt", "one small command (mkdir) on an open session", "us", false},
    {"rtt_query", "one small query (size of a file) on an open session", "us", false},
    {"login", "connect and log in", "ms", false},
    {"bwlimit_up", "velk --bwlimit 20M, 64 MiB upload at 10 ms RTT: rate achieved / asked", "ratio", false},
    {"bwlimit_down", "velk --bwlimit 20M, 64 MiB download at 10 ms RTT: rate achieved / asked", "ratio", false},
    {"conc", "32 concurrent 64 MiB downloads, aggregate", "MB/s", true},
    {"rss", "client peak RSS, 1 GiB download", "MiB", false},
    {"rss_over", "client peak over idle, 1 GiB transfer", "MiB", false},
    {"mount_read", "mount: 1 GiB file, sequential read (dd)", "MB/s", true},
    {"mount_write", "mount: 1 GiB file, sequential write (dd), until close returned", "MB/s", true},
    {"mount_tree_in", "mount: cp -r of the 5,000-file tree into it", "s", false},
    {"mount_tree_out", "mount: cp -r of the 5,000-file tree out of it", "s", false},
    {"mount_lslr", "mount: ls -lR of the 5,000-file tree", "ms", false},
    {"mount_grep", "mount: grep -r over the 5,000-file tree", "ms", false},
    {"hash_sha256", "server hashing the 1 GiB file, SHA-256 (velk check, sync -c)", "MB/s", true},
    {"hash_md5", "server hashing the 1 GiB file, MD5", "MB/s", true},
    {"hash_srss", "server peak RSS while hashing the 1 GiB file", "MiB", false},
    {"hash_srss_idle", "server RSS just before that hash", "MiB", false},
    {"conns_held", "idle logged-in command connections held at once by one server", "connections", true},
    {"conns_open", "opening and logging in those connections, all clients at once", "s", false},
    {"conns_rss", "server RSS with those connections held", "MiB", false},
    {"conns_threads", "server threads with those connections held", "threads", false},
    {"conns_p50", "a size query meanwhile from another client, median", "ms", false},
    {"conns_p99", "a size query meanwhile from another client, 99th percentile", "ms", false},
    {"conns_xfer", "1,000 concurrent 1 MiB downloads (own connections each), all done", "s", false},
    {"conns_xfer_errors", "1,000 concurrent 1 MiB downloads, failed or wrong", "transfers", false},
};

// One column. The id is the second field of a result line; VELK's own must stay "velk", since the
// ratios and goals look for that name.
struct System {
    const char* id;
    const char* title;
};

constexpr System kSystems[] = {
    {"velk", "VELK"},
    {"raw", "raw TCP: sendfile/splice; 255 B ping-pong"},
    {"readsend", "raw TCP, read+send 716,800 B"},
    {"socat", "socat"},
    {"local", "local (cp, ls -l; the mkdir or stat call alone)"},
    {"rsync", "rsync daemon"},
    {"ftp", "FTP (vsftpd)"},
    {"sftp", "SFTP (OpenSSH)"},
    {"smb", "SMB3 (Samba)"},
    {"sshfs", "sshfs (OpenSSH)"},
};

// What one cell shows: the median with the lowest and highest run around it.
struct Stats {
    double median = 0, min = 0, max = 0;
    size_t runs = 0;
};

// Needs at least one value, because the smallest and largest element of an empty vector can't be
// read. The lists in the table meet this: each is created by the push_back of its first value.
Stats Summarise(const std::vector<double>& values) {
    Stats s;
    s.runs = values.size();
    s.median = Median(values);
    s.min = *std::min_element(values.begin(), values.end());
    s.max = *std::max_element(values.begin(), values.end());
    return s;
}

std::string Figure(double value) {
    char text[64];
    // The digits shrink as the value grows: 1.234 gives "1.23", 12.34 gives "12.3" and 123.4 gives
    // "123". The sign plays no part in the choice, which is made before rounding, so 99.96 gives
    // "100.0".
    const double magnitude = std::fabs(value);
    if (magnitude >= 100)
        std::snprintf(text, sizeof text, "%.0f", value);
    else if (magnitude >= 10)
        std::snprintf(text, sizeof text, "%.1f", value);
    else
        std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

using Table = std::map<std::string, std::map<std::string, std::vector<double>>>;

// The long-link rows: workload "lat<RTT>_<id>". Their physical limit is
// the bytes at the link's rate plus the round trips no protocol avoids:
// the TCP connect, the login, and one request that carries the whole
// work (every file or command of it sent without waiting in between).
struct LongLinkWorkload {
    const char* id;
    const char* title;
    // 0 for work that moves hardly any data, such as listing or mkdir; its limit is then the round
    // trips alone.
    double bytes;
    bool capped;  // at the cap's rate (link_cap, Mbit/s); else at the uncapped link's (lat<RTT>_link)
    int roundTrips;
};

constexpr LongLinkWorkload kLongLink[] = {
    {"tree_up", "2,000 x 8 KiB in 20 folders, upload", 2000.0 * 8192, false, 3},
    {"tree_down", "2,000 x 8 KiB in 20 folders, download", 2000.0 * 8192, false, 3},
    {"file_up", "256 MiB file at the rate cap, upload", 268435456.0, true, 3},
    {"file_down", "256 MiB file at the rate cap, download", 268435456.0, true, 3},
    {"list", "listing a folder of 5,000 entries", 0, false, 3},
    {"mkdir", "100 mkdir in one session (velk shell, sftp -b)", 0, false, 3},
    {"mount_read", "mount: 256 MiB file, sequential read (dd)", 268435456.0, false, 3},
    {"mount_write", "mount: 256 MiB file, sequential write (dd), until close returned", 268435456.0, false, 3},
    {"mount_tree_in", "mount: cp -r of the 2,000-file tree into it", 2000.0 * 8192, false, 3},
    {"mount_tree_out", "mount: cp -r of the 2,000-file tree out of it", 2000.0 * 8192, false, 3},
    {"mount_lslr", "mount: ls -lR of the 2,000-file tree", 0, false, 3},
    {"mount_grep", "mount: grep -r over the 2,000-file tree", 2000.0 * 8192, false, 3},
};

constexpr System kLongLinkSystems[] = {
    {"velk_j1", "velk -j 1"},
    {"velk", "velk (default -j)"},
    {"rsync", "rsync daemon"},
    {"sftp", "SFTP (OpenSSH)"},
    {"sshfs", "sshfs (OpenSSH)"},
};

// The round-trip times of the long-link rows in a results table.
std::vector<int> LongLinkRtts(const Table& table) {
    std::vector<int> rtts;
    for (const auto& [workload, systems] : table) {
        int rtt = 0;
        char rest = 0;
        // Both conversions must succeed, so "lat40_tree_up" gives 40 while "lat40_" and a plain
        // "list" are passed over. The row "lat40_link" counts as well, so a round-trip time is
        // listed even if only the raw stream was measured.
        if (std::sscanf(workload.c_str(), "lat%d_%c", &rtt, &rest) == 2 &&
            std::find(rtts.begin(), rtts.end(), rtt) == rtts.end())
            rtts.push_back(rtt);
    }
    // The table is ordered as text, where "lat100_" comes before "lat20_"; sorting the numbers
    // puts 20 first.
    std::sort(rtts.begin(), rtts.end());
    return rtts;
}

// Builds the key that LongLinkRtts takes apart: 40 and "list" give "lat40_list". The two must
// change together.
std::string LongLinkId(int rtt, const char* id) { return "lat" + std::to_string(rtt) + "_" + id; }

}  // namespace

double Median(std::vector<double> values) {
    // values is the function's own copy, so sorting leaves the caller's order alone. An empty list
    // gives 0, whereas the lambda median in WriteReport gives NaN for a missing one.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even number of runs has no middle one: 1, 2, 4 and 8 give (2 + 4) / 2 = 3. An odd number
    // such as 1, 2 and 9 gives the value at index 1, which is 2.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Returns 0 when the report was written and 1 when the results can't be read or the output stream
// has failed. Missing measurements are no failure: they show as "-" or as "not measured".
int WriteReport(const std::string& resultsPath, const std::string& outPath) {
    std::ifstream in(resultsPath);
    if (!in) {
        std::cerr << "velk-bench-raw: cannot read " << resultsPath << "\n";
        return 1;
    }
    // Workload id, then system id, then one value for each run in the order of the lines.
    Table table;
    std::vector<std::string> notes;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            notes.push_back(line.substr(line.find_first_not_of("# ")));
            continue;
        }
        std::istringstream fields(line);
        std::string workload, system;
        double value = 0;
        // The fields are workload, system and value, with tabs between them; what follows the
        // number is ignored. A line that lacks one of the three is passed over without a message.
        // Further lines with the same two ids add runs to the same cell.
        if (std::getline(fields, workload, '\t') && std::getline(fields, system, '\t') &&
            fields >> value)
            table[workload][system].push_back(value);
    }

    // A system gets a column as soon as any workload has a value for it. The order is that of
    // kSystems, and the break keeps a system from being added once for each of its workloads.
    std::vector<const System*> columns;
    for (const auto& system : kSystems) {
        for (const auto& [workload, systems] : table)
            if (systems.count(system.id)) {
                columns.push_back(&system);
                break;
            }
    }

    // The report is put together in memory, as the same text goes to the file and to standard
    // output at the end.
    std::ostringstream out;
    out << "# Benchmarks: VELK against raw TCP, rsync, FTP, SFTP and SMB\n\n";
    for (const auto& note : notes) out << "- " << note << "\n";
    // A run of the long-link rows alone has no row here.
    const bool anyRow = std::any_of(std::begin(kWorkloads), std::end(kWorkloads),
                                    [&](const Workload& w) { return table.count(w.id) > 0; });
    if (anyRow) {
        out << "\nEach cell: median (min-max) of the runs, then the ratio figure / VELK's "
               "figure. Higher is better for MB/s, lower for s, ms, us and MiB. "
               "All servers on 127.0.0.1, warm page cache, one run of `./dev.sh bench`.\n\n";
        out << "| workload | unit |";
        for (const auto* c : columns) out << ' ' << c->title << " |";
        out << "\n|---|---|";
        for (size_t i = 0; i < columns.size(); ++i) out << "---|";
        out << "\n";
    }
    std::map<std::string, Stats> velk;
    for (const auto& w : kWorkloads) {
        const auto row = table.find(w.id);
        if (row == table.end()) continue;
        const auto own = row->second.find("velk");
        // VELK's figure is needed before the row's cells are printed, since the other systems are
        // divided by it.
        if (own != row->second.end()) velk[w.id] = Summarise(own->second);
        out << "| " << w.title << " | " << w.unit << (w.higherIsBetter ? " (higher better)" : "")
            << " |";
        for (const auto* c : columns) {
            const auto cell = row->second.find(c->id);
            if (cell == row->second.end()) {
                out << " - |";
                continue;
            }
            const Stats s = Summarise(cell->second);
            out << ' ' << Figure(s.median) << " (" << Figure(s.min) << "-" << Figure(s.max) << ")";
            // The ratio is always this system over VELK: 500 MB/s against VELK's 1000 gives x0.50,
            // and 4 s against 2 s gives x2.00. Which side is ahead thus depends on the unit. There
            // is no ratio in VELK's own column, without a VELK figure or with one of 0.
            if (std::string(c->id) != "velk" && own != row->second.end() && velk[w.id].median != 0)
                out << " x" << Figure(s.median / velk[w.id].median);
            out << " |";
        }
        out << "\n";
    }

    // The goals, judged from the same run.
    const auto median = [&](const std::string& w, const char* s) -> double {
        const auto row = table.find(w);
        if (row == table.end()) return NAN;
        const auto cell = row->second.find(s);
        return cell == row->second.end() ? NAN : Median(cell->second);
    };
    // The best of the tools users pick instead (the peers), for a workload.
    const auto bestPeer = [&](const char* w, bool higher) -> double {
        // Starts as NaN, and a comparison with NaN is false, so the first measured peer has to be
        // taken by the isnan test. If no peer was measured the result stays NaN. Raw TCP, socat,
        // the local commands and sshfs are not among the peers.
        double best = NAN;
        for (const char* peer : {"rsync", "ftp", "sftp", "smb"}) {
            const double value = median(w, peer);
            if (std::isnan(value)) continue;
            if (std::isnan(best) || (higher ? value > best : value < best)) best = value;
        }
        return best;
    };
    // The highest value of all runs, so it suits only figures where low is good. With 0, 0 and 2
    // errors the median would be 0 and hide the bad run; this gives 2.
    const auto worst = [&](const char* w, const char* s) -> double {
        const auto row = table.find(w);
        if (row == table.end()) return NAN;
        const auto cell = row->second.find(s);
        return cell == row->second.end() ? NAN
                                         : *std::max_element(cell->second.begin(), cell->second.end());
    };
    // A goal compares value with target: higher asks for at least the target, otherwise value must
    // stay below it. unit is printed, and "MiB" also changes the comparison, as the verdict below
    // shows.
    struct Goal {
        std::string text;
        double value, target;
        bool higher;
        std::string unit;
    };
    // 716800 bytes are 0.68 MiB, so the target comes to 4.68 MiB.
    const double blockPlus4MiB = (716800.0 + 4.0 * 1048576.0) / 1048576.0;
    // Factors are worked into the target, so each goal is one plain comparison. "At least 1.5 x
    // faster than rsync" divides rsync's time: 30 s there leaves 20 s here. "At least 0.95 of the
    // raw ceiling" with 2000 MB/s raw asks for 1900. The value is VELK's median, except for the
    // transfer errors, and their target of 1 with a low direction means that only 0 passes.
    std::vector<Goal> goals = {
        {"1 GiB upload faster than every peer", median("file_up", "velk"), bestPeer("file_up", true), true, "MB/s"},
        {"1 GiB upload at least 0.95 of the raw sendfile ceiling (blocks allocated ahead)",
         median("file_up", "velk"), 0.95 * median("file_up", "raw"), true, "MB/s"},
        {"1 GiB download faster than every peer", median("file_down", "velk"), bestPeer("file_down", true), true, "MB/s"},
        {"1 GiB download at least 0.95 of the raw sendfile ceiling (blocks allocated ahead)",
         median("file_down", "velk"), 0.95 * median("file_down", "raw"), true, "MB/s"},
        {"tree upload faster than every peer", median("tree_up", "velk"), bestPeer("tree_up", false), false, "s"},
        {"tree download faster than every peer", median("tree_down", "velk"), bestPeer("tree_down", false), false, "s"},
        {"tree upload -j no slower than a local cp -r", median("tree_up_j", "velk"), median("tree_up", "local"), false, "s"},
        {"tree download -j no slower than a local cp -r", median("tree_down_j", "velk"), median("tree_down", "local"), false, "s"},
        {"tree upload -j 1 at most 0.8 x rsync", median("tree_up", "velk"), 0.8 * median("tree_up", "rsync"), false, "s"},
        {"tree download -j 1 at most 0.8 x rsync", median("tree_down", "velk"), 0.8 * median("tree_down", "rsync"), false, "s"},
        {"100,000-file upload at least 1.5 x faster than rsync", median("big_up", "velk"), median("big_up", "rsync") / 1.5, false, "s"},
        {"100,000-file download at least 1.5 x faster than rsync", median("big_down", "velk"), median("big_down", "rsync") / 1.5, false, "s"},
        {"client peak RSS, 100,000-file upload, at most 128 MiB", median("big_rss_up", "velk"), 128, false, "MiB"},
        {"client peak RSS, 100,000-file download, at most 128 MiB", median("big_rss_down", "velk"), 128, false, "MiB"},
        {"server peak RSS, 100,000-file upload, at most 64 MiB", median("big_srss_up", "velk"), 64, false, "MiB"},
        {"server peak RSS, 100,000-file download, at most 64 MiB", median("big_srss_down", "velk"), 64, false, "MiB"},
        {"50,000-entry velk ls at most 0.7 x a local ls -l", median("list50k", "velk"),
         0.7 * median("list50k", "local"), false, "ms"},
        {"50,000-entry velk ls within 64 MiB", median("list50k_rss", "velk"), 64, false, "MiB"},
        {"CPU per GiB up at most 1.2 x the raw pair", median("cpu_up", "velk"), 1.2 * median("cpu_up", "raw"), false, "s"},
        {"CPU per GiB up at most half of the best peer", median("cpu_up", "velk"), 0.5 * bestPeer("cpu_up", false), false, "s"},
        {"CPU per GiB down at most 1.2 x the raw pair", median("cpu_down", "velk"), 1.2 * median("cpu_down", "raw"), false, "s"},
        {"CPU per GiB down at most half of the best peer", median("cpu_down", "velk"), 0.5 * bestPeer("cpu_down", false), false, "s"},
        {"round trip per command (mkdir) at most 1.25 x the raw ping-pong plus a local mkdir",
         median("rtt", "velk"), 1.25 * (median("rtt", "raw") + median("rtt", "local")), false, "us"},
        {"round trip per command (mkdir) faster than every peer", median("rtt", "velk"), bestPeer("rtt", false), false, "us"},
        {"round trip per command (size query) at most 1.25 x the raw ping-pong plus a local stat",
         median("rtt_query", "velk"), 1.25 * (median("rtt_query", "raw") + median("rtt_query", "local")), false, "us"},
        {"round trip per command (size query) faster than every peer", median("rtt_query", "velk"), bestPeer("rtt_query", false), false, "us"},
        {"5,000-entry listing faster than every peer", median("list", "velk"), bestPeer("list", false), false, "ms"},
        {"5,000-entry listing no slower than a local ls -l", median("list", "velk"), median("list", "local"), false, "ms"},
        {"connect and log in no slower than FTP's anonymous login", median("login", "velk"), median("login", "ftp"), false, "ms"},
        {"memory during a transfer at most one block + 4 MiB over idle", median("rss_over", "velk"),
         blockPlus4MiB, false, "MiB"},
        {"32-way aggregate at least the single-stream download", median("conc", "velk"),
         median("file_down", "velk"), true, "MB/s"},
        {"10,000 idle logged-in command connections held by one server", median("conns_held", "velk"),
         10000, true, "connections"},
        {"server RSS with 10,000 idle connections at most 512 MiB", median("conns_rss", "velk"), 512,
         false, "MiB"},
        {"a command's 99th percentile meanwhile within 5 ms", median("conns_p99", "velk"), 5, false, "ms"},
        {"mount: sequential read at least sshfs", median("mount_read", "velk"), median("mount_read", "sshfs"), true, "MB/s"},
        {"mount: sequential write at least sshfs", median("mount_write", "velk"), median("mount_write", "sshfs"), true, "MB/s"},
        {"mount: sequential read at least 0.8 of velk get", median("mount_read", "velk"),
         0.8 * median("file_down", "velk"), true, "MB/s"},
        {"mount: sequential write at least 0.8 of velk put", median("mount_write", "velk"),
         0.8 * median("file_up", "velk"), true, "MB/s"},
        {"mount: cp -r in faster than sshfs", median("mount_tree_in", "velk"), median("mount_tree_in", "sshfs"), false, "s"},
        {"mount: cp -r out faster than sshfs", median("mount_tree_out", "velk"), median("mount_tree_out", "sshfs"), false, "s"},
        {"mount: ls -lR faster than sshfs", median("mount_lslr", "velk"), median("mount_lslr", "sshfs"), false, "ms"},
        {"mount: grep -r faster than sshfs", median("mount_grep", "velk"), median("mount_grep", "sshfs"), false, "ms"},
        // Any error in any run fails the goal: the worst run counts.
        {"1,000 concurrent transfers with no error", worst("conns_xfer_errors", "velk"), 1, false,
         "failed"},
    };

    // Over long links: the limit of each row, the figures and their ratio to it.
    const std::vector<int> rtts = LongLinkRtts(table);
    // In Mbit/s, stored in the results under a system id of its own, which is in neither list of
    // columns.
    const double cap = median("link_cap", "relay");
    const auto limit = [&](int rtt, const LongLinkWorkload& w) -> double {
        // Both branches give bytes per second: the cap is in Mbit/s, the raw stream in MB/s of a
        // million bytes. A cap of 1000 Mbit/s is 125,000,000 bytes per second.
        const double rate = w.capped ? cap * 1e6 / 8 : median(LongLinkId(rtt, "link"), "raw") * 1e6;
        // Work without bytes does not touch the rate, so its limit is known even when the link was
        // not measured and the rate is NaN.
        const double moving = w.bytes == 0 ? 0 : w.bytes / rate;
        // In seconds. Three round trips of 40 ms are 0.12 s; 268,435,456 bytes at 1000 Mbit/s take
        // 2.15 s more, which makes 2.27 s. Listing a folder at 40 ms has a limit of 0.12 s.
        return w.roundTrips * rtt / 1e3 + moving;
    };
    if (!rtts.empty()) {
        out << "\n## Over a long link\n\nThe same commands through a relay that delays every chunk by half "
               "the round trip each way; seconds for the whole command, connect and login included. The limit: "
               "the bytes at the link's rate (the rate cap"
            << (std::isnan(cap) ? "" : " of " + Figure(cap) + " Mbit/s")
            << ", else one raw TCP stream through the same relay) plus "
               "the round trips no protocol avoids (connect, login, one request carrying all of the work). "
               "Each cell: median (min-max), then x the ratio to the limit.";
        for (const int rtt : rtts) {
            // The measured rate that the uncapped limits rest on. Without it those limits that
            // have bytes to move are shown as "-".
            const double link = median(LongLinkId(rtt, "link"), "raw");
            if (!std::isnan(link)) out << " The raw stream at " << rtt << " ms: " << Figure(link) << " MB/s.";
        }
        out << "\n\n| workload | RTT | limit |";
        for (const auto& c : kLongLinkSystems) out << ' ' << c.title << " |";
        out << "\n|---|---|---|";
        for (size_t i = 0; i < std::size(kLongLinkSystems); ++i) out << "---|";
        out << "\n";
        // All round-trip times of one workload stand together, from the shortest to the longest,
        // so the effect of the delay can be read down the column.
        for (const auto& w : kLongLink) {
            for (const int rtt : rtts) {
                const auto row = table.find(LongLinkId(rtt, w.id));
                if (row == table.end()) continue;
                const double bound = limit(rtt, w);
                out << "| " << w.title << " | " << rtt << " ms | "
                    << (std::isnan(bound) ? "-" : Figure(bound) + " s") << " |";
                for (const auto& c : kLongLinkSystems) {
                    const auto cell = row->second.find(c.id);
                    if (cell == row->second.end()) {
                        out << " - |";
                        continue;
                    }
                    const Stats s = Summarise(cell->second);
                    out << ' ' << Figure(s.median) << " (" << Figure(s.min) << "-" << Figure(s.max) << ")";
                    // The limit is NaN without a measured rate, and 0 for work without bytes at a
                    // round-trip time of 0; neither can be divided by.
                    if (!std::isnan(bound) && bound > 0) out << " x" << Figure(s.median / bound);
                    out << " |";
                }
                out << "\n";
            }
        }
        const auto ms = [](int rtt) { return " at " + std::to_string(rtt) + " ms"; };
        // These goals are added for each round-trip time found, whether or not the rows exist. The
        // ones without figures are sorted out when the goals are printed. Listing and mkdir have
        // rows in the table but no goal.
        for (const int rtt : rtts) {
            for (const auto& w : kLongLink) {
                const std::string id = LongLinkId(rtt, w.id);
                // Read only by the goals for the tree and for the capped file, where the ids end
                // in up or down. For other workloads it says "download" and goes unused.
                const std::string way = w.id == std::string("tree_up") || w.id == std::string("file_up") ? "upload"
                                                                                                      : "download";
                // The ids are C strings, so one side is made a std::string: == between two
                // pointers would compare addresses, not text.
                if (w.id == std::string("tree_up") || w.id == std::string("tree_down")) {
                    goals.push_back({"2,000-file tree " + way + ms(rtt) + ", default -j, faster than rsync",
                                     median(id, "velk"), median(id, "rsync"), false, "s"});
                    goals.push_back({"2,000-file tree " + way + ms(rtt) + ", default -j, within 3 x the limit",
                                     median(id, "velk"), 3 * limit(rtt, w), false, "s"});
                    goals.push_back({"2,000-file tree " + way + ms(rtt) + ", -j 1, no slower than rsync",
                                     median(id, "velk_j1"), median(id, "rsync"), false, "s"});
                } else if (id.find("_mount_") != std::string::npos) {
                    // "mount: what" as "mount at RTT ms: what".
                    const std::string what = std::string(w.title).substr(std::string("mount: ").size());
                    goals.push_back({"mount" + ms(rtt) + ": " + what + ", velk no slower than sshfs",
                                     median(id, "velk"), median(id, "sshfs"), false, "s"});
                } else if (w.capped) {
                    // The bytes' own time: the round trips before them are the limit's too.
                    const double moving = median(id, "velk") - w.roundTrips * rtt / 1e3;
                    goals.push_back({"256 MiB " + way + ms(rtt) + " at least 0.97 of the rate cap (after connect, login, request)",
                                     w.bytes * 8 / 1e6 / moving, 0.97 * cap, true, "Mbit/s"});
                }
            }
        }
    }
    out << "\n| goal | VELK | target | met |\n|---|---|---|---|\n";
    // Runs after the long-link goals were added, so both kinds share one table. The order is that
    // in which they entered the list.
    for (const auto& g : goals) {
        // Nothing of it in this run (one part of the bench alone).
        if (std::isnan(g.value) && (std::isnan(g.target) || !anyRow)) continue;
        // Both sides are needed for a verdict. A VELK figure without, say, one from rsync to
        // compare with is printed as "not measured", not as a failed goal.
        const bool known = !std::isnan(g.value) && !std::isnan(g.target);
        // Equality meets a goal that asks for a high value. Where a low one is asked for it does
        // not, except in MiB: exactly 64 of 64 MiB passes, while 5 ms against 5 ms fails.
        const bool met = known && (g.higher ? g.value >= g.target : g.value < g.target ||
                                                                        (g.unit == "MiB" && g.value <= g.target));
        out << "| " << g.text << " | " << (known ? Figure(g.value) + " " + g.unit : "-") << " | "
            << (known ? (g.higher ? ">= " : "< ") + Figure(g.target) + " " + g.unit : "-") << " | "
            << (known ? (met ? "yes" : "no") : "not measured") << " |\n";
    }

    // An earlier report at this path is overwritten. If the file can't be opened, the report still
    // reaches standard output, and the result is 1.
    std::ofstream file(outPath, std::ios::trunc);
    file << out.str();
    std::cout << out.str();
    return file ? 0 : 1;
}

}  // namespace velk_bench
