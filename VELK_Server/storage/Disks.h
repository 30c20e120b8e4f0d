// Disks: drive letters mapped to local folders, and the confinement of every
// remote path inside its disk. Remote paths are Windows paths ("D:" or
// "D:\docs\a.txt", backslashes only). Each component is checked lexically
// ("." and "..", control characters, '/', names too long, our reserved
// names); every open then goes through the kernel's RESOLVE_BENEATH, so that
// no link can lead outside the disk's folder.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace VELK_Server {

// Names beginning with this are the server's own (upload partials, copies
// in progress): hidden from listings and refused in requests.
constexpr char kReservedPrefix[] = ".velk-";

struct Disk {
    wchar_t letter = 0;  // upper case
    std::string folder;  // as configured
    std::string realFolder;
    RADOZEZ::UniqueFd root;  // O_PATH directory
    bool readOnly = false;  // refuses every write, whoever asks
};

class DiskTable {
public:
    DiskTable() = default;
    ~DiskTable();
    DiskTable(const DiskTable&) = delete;
    DiskTable& operator=(const DiskTable&) = delete;

    // "D=/srv/share", or with a mode between the letter and the '='
    // ("D:ro=/srv/share", "D:rw=..."): everything after the first '=' is
    // the folder, so a folder name may hold ':' and '='. The folder must
    // exist. False with the reason.
    bool AddEntry(const std::string& entry, std::string& error);
    bool Add(wchar_t letter, const std::string& folder, std::string& error, bool readOnly = false);
    const Disk* Find(wchar_t letter) const;
    // The disks of this moment, in the order they were given.
    std::vector<const Disk*> All() const;
    // "D=/srv/share, E:ro=/srv/backup".
    std::string Describe() const;
    // Takes the disks of fresh in place of these (a reload); fresh is left
    // empty. A letter whose folder is unchanged keeps its Disk, so requests
    // in progress see no change. Disks that go stay open until the table
    // ends: requests and grants of running sessions may still point at
    // them. Returns what changed ("added E=/x; removed F"), empty for
    // nothing.
    std::string ReplaceWith(DiskTable& fresh);

private:
    const Disk* FindLocked(wchar_t letter) const;

    mutable std::shared_mutex mutex_;
    std::vector<std::unique_ptr<Disk>> disks_;
    std::vector<std::unique_ptr<Disk>> retired_;
};

// The letter of a disk given as "D=/srv/share" or "D:ro=..." (upper case), or 0.
char DiskEntryLetter(const std::string& entry);

// A remote path split into its disk and its checked components (UTF-8).
struct RemotePath {
    const Disk* disk = nullptr;
    std::vector<std::string> components;
    std::wstring text;  // as the client wrote it, for messages

    bool IsRoot() const { return components.empty(); }
    // "a/b/c", or "" for the disk's root.
    std::string Relative() const;
    std::string ParentRelative() const;
    const std::string& Name() const { return components.back(); }
    // The path with its trailing backslashes removed: the prefix of the
    // paths the server writes for entries below it.
    std::wstring Trimmed() const;
    RemotePath Child(const std::string& name) const;
    // True when other is this path or lies below it (same disk).
    bool Contains(const RemotePath& other) const;
};

// One component as the platform must hold it: 1 to 255 bytes of UTF-8, no
// control characters, no '/', not "." or "..", not reserved. False with the
// reason.
bool CheckName(const std::wstring& name, std::string& utf8, std::string& why);
// What a name the server makes (a folder, a file, a new name) must also be
// free of: ':', which every Windows client reads as a disk's mark.
bool CheckNewName(const std::wstring& name, std::string& utf8, std::string& why);
// The same for every component of a path that a request makes.
bool CheckNewPath(const RemotePath& path, std::string& why);
// Same test as CheckName for a name read from the disk (listings skip what fails).
bool IsListableName(const std::string& utf8);

bool ParseRemotePath(const DiskTable& disks, const std::wstring& text, RemotePath& out,
                     std::string& why);

// Opens relative (below the disk's folder; "" is the folder itself) with
// open flags; links are followed only while they stay inside the disk.
// Returns the descriptor, or an invalid one with errno (EXDEV: it leads
// outside).
RADOZEZ::UniqueFd OpenInDisk(const Disk& disk, const std::string& relative, int flags);

// The system's text for a failure, phrased for a client ("leads outside the
// disk" for EXDEV). Storage itself never words its failures: it hands a
// StorageError to the session, which words it (AnswerText).
std::string FailureText(int error);

}  // namespace VELK_Server
