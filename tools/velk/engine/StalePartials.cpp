#include "engine/StalePartials.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <set>

#include "engine/PartialDownload.h"
#include "protocol/ResumeTrailer.h"
#include "view/Messages.h"

namespace velk_cli {

namespace {

constexpr int64_t kSecondNs = 1000000000;

// The names in a local folder; empty when it cannot be read.
const std::set<std::string>& NamesIn(const std::string& folder, std::map<std::string, std::set<std::string>>& seen) {
    auto [it, fresh] = seen.try_emplace(folder);
    if (!fresh) return it->second;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) it->second.insert(entry->d_name);
        closedir(dir);
    }
    return it->second;
}

// Whether path holds a partial of a file of size bytes that may not be
// resumed for a remote file last changed at remoteNs.
bool Stale(const std::string& path, int64_t size, int64_t remoteNs) {
    struct stat st {};
    // The trailer sits after the announced size: a whole file is not read.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != static_cast<off_t>(size + static_cast<int64_t>(VELK::kTrailerSize)))
        return false;
    const PartialDownload held = ReadPartialDownload(path);
    if (held.size != size) return false;
    if (remoteNs < 0) return true;
    // Remote times are whole seconds: the partial must be younger than the
    // whole second of the remote change.
    const int64_t writtenNs = static_cast<int64_t>(st.st_mtim.tv_sec) * kSecondNs + st.st_mtim.tv_nsec;
    return writtenNs < remoteNs + kSecondNs;
}

}  // namespace

std::string StalePartialNote(const std::string& path) {
    return OneLine(path) + ": the unfinished download there is of another remote file, or one of them "
                           "changed since; starting from zero";
}

void RemoveStalePartials(const std::string& localTop, const std::vector<TreeFile>& files) {
    std::map<std::string, std::set<std::string>> seen;
    for (const TreeFile& f : files) {
        const size_t cut = f.relative.find_last_of('/');
        const std::string folder = cut == std::string::npos ? localTop : localTop + "/" + f.relative.substr(0, cut);
        const std::string leaf = cut == std::string::npos ? f.relative : f.relative.substr(cut + 1);
        const std::set<std::string>& names = NamesIn(folder, seen);
        if (names.empty()) continue;
        for (const std::string& name : {leaf, StagingName(leaf)}) {
            if (!names.count(name)) continue;
            const std::string path = folder + "/" + name;
            if (!Stale(path, f.size, f.modifiedNs)) continue;
            // A folder that keeps its names still lets the trailer go.
            if (unlink(path.c_str()) == 0 || truncate(path.c_str(), 0) == 0)
                ReportError(StalePartialNote(folder + "/" + leaf));
        }
    }
}

}  // namespace velk_cli
