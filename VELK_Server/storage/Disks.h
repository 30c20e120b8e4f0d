// Disks: drive letters mapped to local folders, and the confinement of every
// remote path inside its disk. Remote paths are Windows paths ("D:" or
// "D:\docs\a.txt", backslashes only). Each component is checked lexically
// ("." and "..", control characters, '/', names too long, our reserved
// names); every open then goes through the kernel's RESOLVE_BENEATH, so that
// no link can lead outside the disk's folder.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace VELK_Server {

// Names beginning with this are the server's own (upload partials, copies
// in progress): hidden from listings and refused in requests.
constexpr char kReservedPrefix[] = ".velk-";

struct Disk {
    wchar_t letter = 0;  // upper case
    std::string folder;  // as configured
    std::string realFolder;
    int rootFd = -1;  // O_PATH directory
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
    bool AddSpec(const std::string& spec, std::string& error);
    bool Add(wchar_t letter, const std::string& folder, std::string& error, bool readOnly = false);
    const Disk* Find(wchar_t letter) const;
    const std::vector<std::unique_ptr<Disk>>& All() const { return disks_; }

private:
    std::vector<std::unique_ptr<Disk>> disks_;
};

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
// Same test for a name read from the disk (listings skip what fails).
bool IsListableName(const std::string& utf8);

bool ParseRemotePath(const DiskTable& disks, const std::wstring& text, RemotePath& out,
                     std::string& why);

// Opens relative (below the disk's folder; "" is the folder itself) with
// open flags; links are followed only while they stay inside the disk.
// Returns the descriptor, or -1 with errno (EXDEV: it leads outside).
int OpenInDisk(const Disk& disk, const std::string& relative, int flags);

// The system's text for a failure, phrased for a client ("leads outside the
// disk" for EXDEV).
std::string FailureText(int error);

}  // namespace VELK_Server
