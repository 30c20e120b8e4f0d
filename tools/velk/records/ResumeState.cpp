#include "records/ResumeState.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace velk_cli {

namespace {

constexpr const char* kMagic = "velk-resume 2";

uint64_t Fnv1a64(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Keys hold paths, which may hold line ends; the record is line-based.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out.push_back(c);
    }
    return out;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        char next = text[++i];
        out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
    }
    return out;
}

bool MakeFolders(const std::string& folder) {
    std::string partial;
    std::istringstream parts(folder);
    std::string part;
    if (!folder.empty() && folder[0] == '/') partial = "/";
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        partial += part;
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        partial += '/';
    }
    return true;
}

}  // namespace

std::string ResumeState::DefaultFolder() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::string(state) + "/velk";
    if (const char* home = std::getenv("HOME"); home && home[0])
        return std::string(home) + "/.local/state/velk";
    return "/tmp/velk-state-" + std::to_string(getuid());
}

std::string ResumeState::KeyHash(const std::string& key) {
    char name[20];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(Fnv1a64(key)));
    return name;
}

ResumeState::ResumeState(std::string key, std::string folder)
    : key_(std::move(key)), folder_(std::move(folder)) {
    path_ = folder_ + "/" + KeyHash(key_) + ".state";
}

std::optional<ResumePoint> ResumeState::Load() const {
    std::ifstream in(path_);
    if (!in) return std::nullopt;
    std::string magic, keyLine, finishedLine, bytesLine;
    if (!std::getline(in, magic) || magic != kMagic) return std::nullopt;
    if (!std::getline(in, keyLine) || keyLine != "key " + Escape(key_)) return std::nullopt;
    ResumePoint point;
    std::string treeLine;
    if (!std::getline(in, finishedLine) || !std::getline(in, bytesLine) || !std::getline(in, treeLine))
        return std::nullopt;
    if (std::sscanf(finishedLine.c_str(), "finished %d", &point.finished) != 1) return std::nullopt;
    long long bytes = 0, treeBytes = 0;
    if (std::sscanf(bytesLine.c_str(), "bytes %lld", &bytes) != 1) return std::nullopt;
    if (std::sscanf(treeLine.c_str(), "tree %lld %d", &treeBytes, &point.treeFiles) != 2) return std::nullopt;
    if (point.finished < 0 || bytes < 0) return std::nullopt;
    std::string identityLine;
    if (!std::getline(in, identityLine) || identityLine.rfind("identity ", 0) != 0) return std::nullopt;
    point.identity = ParseIdentity(Unescape(identityLine.substr(9)));
    point.bytes = bytes;
    point.treeBytes = treeBytes;
    // A tree in parts: its part size, then a line per part.
    std::string line;
    if (std::getline(in, line)) {
        if (std::sscanf(line.c_str(), "parts %d", &point.partSize) != 1 || point.partSize < 1) return std::nullopt;
        while (std::getline(in, line)) {
            PartProgress part;
            long long partBytes = 0;
            int done = 0, used = 0;
            if (std::sscanf(line.c_str(), "part %c %d %d %lld%n", &part.kind, &done, &part.finished, &partBytes,
                            &used) != 4 ||
                static_cast<size_t>(used) >= line.size() || line[static_cast<size_t>(used)] != ' ' ||
                (part.kind != 'd' && part.kind != 'f') || part.finished < 0 || partBytes < 0)
                return std::nullopt;
            part.done = done != 0;
            part.bytes = partBytes;
            part.relative = Unescape(line.substr(static_cast<size_t>(used) + 1));
            point.parts.push_back(std::move(part));
        }
    }
    return point;
}

bool ResumeState::Save(const ResumePoint& point) const {
    if (!MakeFolders(folder_)) return false;
    std::ostringstream out;
    out << kMagic << "\nkey " << Escape(key_) << "\nfinished " << point.finished << "\nbytes " << point.bytes
        << "\ntree " << point.treeBytes << " " << point.treeFiles << "\nidentity " << Escape(FormatIdentity(point.identity))
        << "\n";
    if (point.partSize > 0) {
        out << "parts " << point.partSize << "\n";
        for (const PartProgress& part : point.parts)
            out << "part " << part.kind << " " << (part.done ? 1 : 0) << " " << part.finished << " " << part.bytes
                << " " << Escape(part.relative) << "\n";
    }
    return ReplaceFile(path_, out.str());
}

namespace {

constexpr std::string_view kRemote = "remote ";
constexpr std::string_view kPart = "\tpart ";
constexpr std::string_view kSession = "session ";
constexpr std::string_view kLocal = "\tlocal ";
// The staging file of a download that has none yet.
constexpr std::string_view kNoPart = "-";

bool ParseNumber(const std::string& text, int64_t& out) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0') return false;
    out = value;
    return true;
}

}  // namespace

std::string FormatIdentity(const ResumeIdentity& identity) {
    if (const auto* tree = std::get_if<TreeIdentity>(&identity)) return tree->digest;
    if (const auto* down = std::get_if<DownloadIdentity>(&identity))
        return std::string(kRemote) + down->remote + "\t" + std::to_string(down->size) + "\t" +
               std::to_string(down->modified) + std::string(kPart) +
               (down->part.empty() ? std::string(kNoPart) : down->part);
    if (const auto* up = std::get_if<UploadIdentity>(&identity))
        return std::string(kSession) + up->session + std::string(kLocal) + up->local + "\t" + up->file;
    return "";
}

ResumeIdentity ParseIdentity(const std::string& text) {
    if (text.empty()) return std::monostate{};
    if (text.rfind(kRemote, 0) == 0) {
        // remote NAME\tSIZE\tMTIME\tpart PART; a remote name holds no tab.
        DownloadIdentity down;
        const size_t name = kRemote.size(), size = text.find('\t', name);
        const size_t modified = size == std::string::npos ? size : text.find('\t', size + 1);
        const size_t part = modified == std::string::npos ? modified : text.find('\t', modified + 1);
        if (part == std::string::npos || text.compare(part, kPart.size(), kPart) != 0) return std::monostate{};
        down.remote = text.substr(name, size - name);
        if (!ParseNumber(text.substr(size + 1, modified - size - 1), down.size) ||
            !ParseNumber(text.substr(modified + 1, part - modified - 1), down.modified))
            return std::monostate{};
        down.part = text.substr(part + kPart.size());
        if (down.part == kNoPart) down.part.clear();
        return down;
    }
    if (text.rfind(kSession, 0) == 0) {
        // session TEXT\tlocal PATH\tFILE; the session text holds no tab, the
        // path may, FILE does not.
        UploadIdentity up;
        const size_t local = text.find(kLocal), file = text.rfind('\t');
        if (local == std::string::npos || file < local + kLocal.size()) return std::monostate{};
        up.session = text.substr(kSession.size(), local - kSession.size());
        up.local = text.substr(local + kLocal.size(), file - local - kLocal.size());
        up.file = text.substr(file + 1);
        return up;
    }
    return TreeIdentity{text};
}

std::string TreeDigest(std::vector<std::string> entries) {
    std::sort(entries.begin(), entries.end());
    std::string all;
    for (const std::string& e : entries) all += e + "\n";
    return std::to_string(entries.size()) + "/" + ResumeState::KeyHash(all);
}

bool ReplaceFile(const std::string& path, const std::string& text) {
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) return false;
        out << text;
        out.flush();
        if (!out) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

void ResumeState::Remove() const { std::remove(path_.c_str()); }

}  // namespace velk_cli
