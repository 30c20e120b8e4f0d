/*
 * Walks a local folder for an upload and answers smaller questions about local paths, such as
 * their identity, size and whether a folder can be written to. The walk passes each entry through
 * the filter, the name check, the link rules and the kind of file, in that order, and sorts it
 * into files, folders or one of the lists of what stays behind. Where an entry must not travel
 * with its folder, that folder also goes into mustOpen, so that the cut into parts sends its
 * contents one by one. ReadStamps and StillAsWalked later tell whether a file changed since.
 */
#include "localtree/LocalTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "filters/PathFilter.h"
#include "view/Messages.h"

namespace velk_cli {

namespace {

// Strict decoding: stray or missing continuation bytes, overlong forms, surrogates and codes above
// U+10FFFF all fail. Empty text is valid.
bool ValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > text.size() || (length == 2 && c < 0xC2)) return false;
        // The shift leaves the payload bits of the lead byte. E2 82 AC has length 3, so the mask
        // is 0x0F and code goes 0x2, 0x82, 0x20AC.
        uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms would give one character several spellings: E0 80 AF decodes to 0x2F, a
        // '/', and is turned down here. Those of two bytes fell to the 0xC2 test above.
        if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (length == 4 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

int64_t Nanoseconds(const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

// A path for a message: bytes that are no UTF-8 are shown as \xNN, so
// that the terminal shows what the name holds.
std::string Shown(const std::string& path) {
    if (ValidUtf8(path)) return OneLine(path);
    std::string out;
    for (unsigned char c : path) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        if (c >= 0x80)
            out += escaped;
        else
            out.push_back(static_cast<char>(c));
    }
    return OneLine(out);
}

// Asked before anything else about the entry: a hidden link, FIFO or
// unreadable file is no concern of the transfer. A link counts as what it
// leads to, as the upload follows it.
bool Hidden(const PathFilter& filter, int folderFd, const dirent& entry, const std::string& relative) {
    if (filter.empty()) return false;
    bool folder = entry.d_type == DT_DIR;
    // Some file systems leave the type unknown, so only these two cases cost a stat. A link that
    // leads nowhere counts as no folder, and rules for folders alone pass it by.
    if (entry.d_type == DT_LNK || entry.d_type == DT_UNKNOWN) {
        struct stat st {};
        folder = fstatat(folderFd, entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    return filter.Hides(relative, folder);
}

}  // namespace

// Returns null for a name that can be sent, else the reason as a phrase for a message. UTF-8 is
// checked first, so that a C2 byte met in the loop is surely the start of a character.
const char* NameProblem(const std::string& name) {
    if (!ValidUtf8(name)) return "not valid UTF-8";
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // C0 controls and DEL; C1 controls are U+0080..U+009F (C2 80..9F).
        if (c < 0x20 || c == 0x7F || (c == 0xC2 && i + 1 < name.size() &&
                                      static_cast<unsigned char>(name[i + 1]) < 0xA0))
            return "a control character";
    }
    if (name.find('\\') != std::string::npos) return "a backslash, which separates remote paths";
    return nullptr;
}

// The change time is compared too, because a program can set the modification time back after
// writing but not the change time. A file that can no longer be read by stat counts as changed.
bool StillAsWalked(const std::string& path, const TreeFile& file) {
    TreeFile now;
    return ReadStamps(path, now) && now.size == file.size && now.modifiedNs == file.modifiedNs &&
           now.changedNs == file.changedNs;
}

// Follows links, as the walk does. On failure file is left untouched, and relative is not filled
// in either way.
bool ReadStamps(const std::string& path, TreeFile& file) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    file.size = static_cast<int64_t>(st.st_size);
    file.modifiedNs = Nanoseconds(st.st_mtim);
    file.changedNs = Nanoseconds(st.st_ctim);
    return true;
}

// False means the top itself could not be opened; trouble further down is recorded in tree and the
// walk goes on. Null files or folders only skip those lists, the counts are still kept. A folder
// is listed before what it holds, but siblings come in the order readdir gives, unsorted.
bool WalkUploadTree(const std::string& folder, std::vector<LocalFile>* files,
                    std::vector<std::string>* folders, UploadTree& tree, const PathFilter* filter,
                    bool followOutwardLinks) {
    tree = UploadTree{};
    int top = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return false;
    std::string topReal;
    if (char* real = realpath(folder.c_str(), nullptr)) {
        topReal = real;
        free(real);
    }
    // Whether a link's target lies inside the folder.
    auto inside = [&](const std::string& linkPath) {
        char* real = realpath(linkPath.c_str(), nullptr);
        if (!real) return true;  // leads nowhere: left out below
        std::string target = real;
        free(real);
        // The added '/' keeps a sibling with a longer name out: "/data/tree2" is not inside
        // "/data/tree". The root needs its own case, as "//" would match nothing.
        return target == topReal || (topReal == "/" ? true : target.rfind(topReal + "/", 0) == 0);
    };
    // Device and inode identify a folder whatever path led to it. Entering each one once ends the
    // loops that followed links could make.
    std::set<std::pair<dev_t, ino_t>> seen;
    struct stat st {};
    if (fstat(top, &st) == 0) seen.insert({st.st_dev, st.st_ino});
    // Explicit stack of open folders (with their relative paths): deep
    // trees cost no call depth.
    std::vector<std::pair<DIR*, std::string>> stack;
    // From here the DIR owns the descriptor and closedir closes it; only when fdopendir fails must
    // it be closed by hand.
    if (DIR* dir = fdopendir(top))
        stack.push_back({dir, ""});
    else {
        close(top);
        return false;
    }
    tree.files = 0;
    // A child goes on top and is read to its end before its parent continues. Each level holds a
    // descriptor, so depth is bound by the limit of open files; a folder past it is refused at
    // openat.
    while (!stack.empty()) {
        DIR* dir = stack.back().first;
        dirent* entry = readdir(dir);
        if (!entry) {
            closedir(dir);
            stack.pop_back();
            continue;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        // A reference into the stack: the push of a child may move it, so nothing may use parent
        // or refuse after that push.
        const std::string& parent = stack.back().second;
        std::string relative = parent.empty() ? entry->d_name : parent + "/" + entry->d_name;
        // For what the user would expect to be sent but cannot be. Opening the parent keeps a
        // folder task from picking the entry up again.
        auto refuse = [&](const std::string& why) {
            tree.refused.push_back(Shown(folder + "/" + relative) + ": " + why);
            tree.mustOpen.push_back(parent);
        };
        if (filter && Hidden(*filter, dirfd(dir), *entry, relative)) {
            // The library's own walk of the folder would send it.
            tree.hidden.push_back(relative);
            tree.mustOpen.push_back(parent);
            continue;
        }
        if (const char* problem = NameProblem(entry->d_name)) {
            refuse(std::string("the name cannot be sent (") + problem + ")");
            continue;
        }
        // What is no link has its status at the first look; a link is
        // looked at again, through it.
        const bool own = fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        const bool link = own && S_ISLNK(st.st_mode);
        if (link) {
            std::string linkPath = folder + "/" + relative;
            if (!inside(linkPath)) {
                // readlink adds no terminating zero, so the length comes from n.
                char target[4096];
                ssize_t n = readlink(linkPath.c_str(), target, sizeof target - 1);
                tree.outwardLinks.push_back(relative + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
                // Named alone: what lies behind it is no part of the tree.
                if (!followOutwardLinks) continue;
            }
        }
        if ((!own || link) && fstatat(dirfd(dir), entry->d_name, &st, 0) != 0) {
            tree.leftOut.push_back(relative + " (a link that leads nowhere)");
            tree.mustOpen.push_back(parent);
            continue;
        }
        if (link && S_ISDIR(st.st_mode) && inside(folder + "/" + relative)) {
            // The folder it leads to is part of the tree and goes as itself.
            tree.leftOut.push_back(relative + " (a link to a folder inside the tree)");
            tree.mustOpen.push_back(parent);
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            // AT_EACCESS asks with the effective user, the one a later open is judged by; plain
            // access rules would use the real one.
            if (faccessat(dirfd(dir), entry->d_name, R_OK, AT_EACCESS) != 0) {
                refuse(std::string("cannot read the local file (") + std::strerror(errno) + ")");
                continue;
            }
            ++tree.files;
            tree.bytes += static_cast<int64_t>(st.st_size);
            if (files)
                files->push_back({relative, static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec,
                                  Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)});
        } else if (S_ISDIR(st.st_mode) && seen.insert({st.st_dev, st.st_ino}).second) {
            int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                refuse(std::string("cannot read the local folder (") + std::strerror(errno) + ")");
                tree.unreadFolders.push_back(tree.refused.back());
                continue;
            }
            if (DIR* child = fdopendir(fd)) {
                if (folders) folders->push_back(relative);
                stack.push_back({child, relative});
            } else {
                close(fd);
            }
        } else if (!S_ISDIR(st.st_mode)) {
            const char* what = S_ISFIFO(st.st_mode)   ? "a FIFO"
                               : S_ISSOCK(st.st_mode) ? "a socket"
                               : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                            : "not a file";
            tree.leftOut.push_back(relative + " (" + what + ")");
            tree.mustOpen.push_back(parent);
        }
    }
    return true;
}

// Works on the text alone, so the path need not exist and links stay unresolved: from "/work",
// "a/../b/" becomes "/work/b" even if a is a link elsewhere. An empty path means the current
// folder.
std::string AbsolutePath(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path.empty() ? "." : path, error);
    if (error) absolute = path;
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Made absolute first, so that "." gives the name of the current folder and "tree/" gives "tree".
// The root has no last name and comes back as "/".
std::string LastComponent(const std::string& path) {
    std::string text = AbsolutePath(path);
    size_t cut = text.rfind('/');
    std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
    return last.empty() ? text : last;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Device, inode, size and modification time in ns, joined by colons. A file replaced by another of
// the same size still differs by its inode while both exist. Empty when the path cannot be read by
// stat.
std::string LocalIdentity(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
}

// Really creates a file, since permission bits say nothing of a read-only mount or a full disk.
// mkstemp writes the chosen name back into probe, which unlink then needs.
bool CanWriteIn(const std::string& folder, std::string& reason) {
    std::string probe = folder + "/.velk-probe-XXXXXX";
    int fd = mkstemp(probe.data());
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

bool CheckWritable(const std::string& folder) {
    std::string reason;
    if (CanWriteIn(folder, reason)) return true;
    ReportError(OneLine(folder) + ": cannot write there (" + reason + "); nothing was fetched");
    return false;
}

// -1 tells a failed stat from an empty file, which gives 0.
int64_t FileSize(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

}  // namespace velk_cli
