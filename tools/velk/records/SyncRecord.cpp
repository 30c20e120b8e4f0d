#include "records/SyncRecord.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "records/ResumeState.h"

namespace velk_cli {

namespace {

constexpr const char* kMagic = "velk-sync 1";

}  // namespace

SyncRecord::SyncRecord(std::string key, std::string folder)
    : key_(std::move(key)), folder_(folder.empty() ? ResumeState::DefaultFolder() : std::move(folder)) {
    path_ = folder_ + "/" + ResumeState::KeyHash(key_) + ".sync";
}

std::map<std::string, SyncedFile> SyncRecord::Load() const {
    std::map<std::string, SyncedFile> files;
    std::ifstream in(path_);
    std::string line;
    if (!std::getline(in, line) || line != kMagic) return files;
    // The key is kept whole (lines of it joined by NUL), to tell a hash
    // collision from the same pair.
    std::string key = key_;
    for (char& c : key)
        if (c == '\n') c = '\0';
    if (!std::getline(in, line) || line != "key " + key) return files;
    while (std::getline(in, line)) {
        SyncedFile f;
        long long a, b, c, d;
        int used = 0;
        if (std::sscanf(line.c_str(), "%lld %lld %lld %lld%n", &a, &b, &c, &d, &used) != 4 || used <= 0 ||
            static_cast<size_t>(used) + 1 >= line.size())
            return {};
        f.localSize = a;
        f.localModified = b;
        f.remoteSize = c;
        f.remoteModified = d;
        files[line.substr(static_cast<size_t>(used) + 1)] = f;
    }
    return files;
}

bool SyncRecord::Save(const std::map<std::string, SyncedFile>& files) const {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    std::ostringstream out;
    std::string key = key_;
    for (char& c : key)
        if (c == '\n') c = '\0';
    out << kMagic << "\nkey " << key << "\n";
    for (const auto& [name, f] : files) {
        // A name with a line end cannot be a line: it is compared by the
        // listing alone next time.
        if (name.find('\n') != std::string::npos) continue;
        out << f.localSize << ' ' << f.localModified << ' ' << f.remoteSize << ' ' << f.remoteModified << ' '
            << name << '\n';
    }
    return ReplaceFile(path_, out.str());
}

}  // namespace velk_cli
