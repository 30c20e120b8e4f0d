/*
 * Cuts a flat list of files and folders into parts that can move side by side, and works out how
 * large a part may be. SplitTree rebuilds the hierarchy from the relative paths, sums files and
 * bytes up to the top, then walks down from there, keeping small folders whole and opening the
 * others. PartSize and LongLinkPartSize give the limit of files a part; OneStreamPays and
 * RoundTripOfWalk weigh round trips against the work on files.
 */
#include "engine/TreeParts.h"

#include <sched.h>

#include <algorithm>
#include <map>
#include <set>

namespace velk_cli {

namespace {

struct Node {
    std::vector<std::string> folders;  // direct subfolders (relative paths)
    std::vector<size_t> files;         // direct files (indexes)
    int32_t subtreeFiles = 0;
    int64_t subtreeBytes = 0;
    bool open = false;  // cut open whatever its size
};

}  // namespace

std::string ParentOf(const std::string& relative) {
    size_t cut = relative.find_last_of('/');
    return cut == std::string::npos ? std::string() : relative.substr(0, cut);
}

std::vector<TreePart> SplitTree(const std::vector<TreeFile>& files, const std::vector<std::string>& folders,
                                int32_t maxFiles, const std::vector<std::string>& mustOpen) {
    std::map<std::string, Node> nodes;
    nodes[""];
    // Every folder on the way of a listed one exists too.
    std::set<std::string> linked;  // folders already in their parent's list
    // The climb stops at the first folder already linked, as its parents were linked with it. Each
    // folder so enters its parent's list once, even when listed twice or known only from a file's
    // path.
    auto addFolder = [&nodes, &linked](std::string folder) {
        while (!folder.empty() && linked.insert(folder).second) {
            nodes[folder];
            std::string parent = ParentOf(folder);
            nodes[parent].folders.push_back(folder);
            folder = parent;
        }
    };
    for (const std::string& f : folders) addFolder(f);
    for (size_t i = 0; i < files.size(); ++i) {
        std::string parent = ParentOf(files[i].relative);
        addFolder(parent);
        nodes[parent].files.push_back(i);
        // Counted up the chain of folders.
        for (std::string at = parent;; at = ParentOf(at)) {
            Node& n = nodes[at];
            ++n.subtreeFiles;
            n.subtreeBytes += files[i].size;
            if (at.empty()) break;
        }
    }

    for (const std::string& f : mustOpen) {
        addFolder(f);
        // A folder already open had all folders above it opened too, so the climb can end there;
        // duplicates in mustOpen cost nothing.
        for (std::string at = f; !nodes[at].open; at = ParentOf(at)) {
            nodes[at].open = true;
            if (at.empty()) break;
        }
    }

    std::vector<TreePart> makes, moves;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string at = pending.back();
        pending.pop_back();
        const Node& n = nodes[at];
        // Without subfolders there is nothing to cut: 5,000 files directly in one folder stay one
        // part even at a maxFiles of 100.
        if (!n.open && (n.folders.empty() || n.subtreeFiles <= maxFiles)) {
            moves.push_back({TreePart::Kind::Folder, at, n.subtreeFiles, n.subtreeBytes});
            continue;
        }
        makes.push_back({TreePart::Kind::Make, at, 0, 0});
        for (size_t i : n.files) moves.push_back({TreePart::Kind::File, files[i].relative, 1, files[i].size});
        std::vector<std::string> inside = n.folders;
        std::sort(inside.rbegin(), inside.rend());  // popped in name order
        for (std::string& f : inside) pending.push_back(std::move(f));
    }
    // 1,000 empty files weigh 65,536,000 and go before one file of 60,000,000 bytes. Equal weights
    // keep the walk's order, so the cut stays repeatable.
    std::stable_sort(moves.begin(), moves.end(), [](const TreePart& a, const TreePart& b) {
        // Large first by bytes, with a file's own round trips counted too.
        return a.bytes + a.files * 65536LL > b.bytes + b.files * 65536LL;
    });
    makes.insert(makes.end(), moves.begin(), moves.end());
    return makes;
}

int32_t PartSize(int64_t files, int jobs) {
    // Rounded up: 1,000 files and 4 jobs make 16 parts of at most 63 files.
    const int64_t parts = std::max(1, jobs) * 4LL;
    return static_cast<int32_t>(std::max<int64_t>(1, (files + parts - 1) / parts));
}

int32_t LongLinkPartSize(int64_t files, int jobs) {
    const int64_t parts = std::max(1, jobs);
    return static_cast<int32_t>(std::max<int64_t>(1, (files + parts - 1) / parts));
}

bool OneStreamPays(double roundTrip, int64_t files, int64_t bytes) {
    // For 2,000 files one stream pays from a round trip of 20 ms.
    return bytes <= kLongLinkOneStreamBytes && roundTrip >= static_cast<double>(files) * kOneStreamRoundTripAFile;
}

double RoundTripOfWalk(double seconds, size_t entries, size_t pages) {
    // 0.07 s for 1,000 entries on 2 pages: 0.01 s is work, the rest over 3 trips gives 0.02 s.
    return std::max(0.0, (seconds - static_cast<double>(entries) * kWalkEntrySeconds) / static_cast<double>(pages + 1));
}

int DefaultJobs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(cpus, 1, 8);
}

}  // namespace velk_cli
