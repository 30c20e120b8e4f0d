/*
 * Turns the text of a client's path into a descriptor inside one configured folder. A DiskTable
 * maps letters to Disk objects; ParseRemotePath looks the letter up there and checks the
 * components, and OpenInDisk opens the joined result against the Disk's root descriptor. The
 * kernel's openat2 does the confinement, while a realpath comparison serves links it refuses and
 * systems that lack it. In the opening steps, EXDEV in errno is the signal that a path leads
 * outside. Disk pointers are used after the table's lock is released, so ReplaceWith retires the
 * Disks it displaces instead of freeing them.
 */
#include "storage/Disks.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>

#include "platform/CharacterSets.h"

namespace VELK_Server {

namespace {

// Set when the kernel (or a sandbox) refuses openat2; the realpath check
// then stands in for it.
std::atomic<bool> noOpenat2{false};

int CallOpenat2(int dirFd, const char* path, int flags) {
    // Zeroed because openat2 rejects a non-zero mode unless the flags create a file.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the lookup; bounded retries.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EAGAIN && errno != EINTR) return -1;
    }
    // After 16 attempts errno still holds the last EAGAIN or EINTR, which the caller sees as an
    // ordinary failure.
    return -1;
}

// The relative form of a fully resolved path inside the disk, or false.
bool RealRelative(const Disk& disk, const std::string& relative, std::string& out) {
    const std::string full = relative.empty() ? disk.realFolder : disk.realFolder + "/" + relative;
    char* resolved = ::realpath(full.c_str(), nullptr);
    if (resolved == nullptr) {
        // A missing entry behind a link that leads outside is outside too.
        const int error = errno;
        // Climbs one component per call until something exists or the root is reached. With "link"
        // pointing to /etc and "x" missing there, "link/x" gives ENOENT, then "link" resolves to
        // /etc and yields EXDEV, which is what the caller gets.
        const size_t slash = relative.rfind('/');
        std::string ignored;
        if (error == ENOENT && !relative.empty() &&
            !RealRelative(disk, slash == std::string::npos ? "" : relative.substr(0, slash),
                          ignored) &&
            errno == EXDEV)
            return false;
        // The recursive call may have overwritten errno, so the first failure is put back.
        errno = error;
        return false;
    }
    const std::string real(resolved);
    std::free(resolved);
    if (real == disk.realFolder) {
        out.clear();
        return true;
    }
    // The closing slash keeps /srv/share2 from counting as inside /srv/share. A disk on "/"
    // already ends in one, and a second would match no resolved path.
    const std::string prefix = disk.realFolder == "/" ? "/" : disk.realFolder + "/";
    if (real.compare(0, prefix.size(), prefix) != 0) {
        errno = EXDEV;
        return false;
    }
    out = real.substr(prefix.size());
    return true;
}

bool ValidCodePoint(wchar_t c) {
    // The unsigned cast turns a negative wchar_t into a huge value, which the upper limit below
    // then refuses.
    const auto value = static_cast<uint32_t>(c);
    if (value < 0x20 || value == 0x7f) return false;
    if (value >= 0x80 && value < 0xa0) return false;  // C1 controls
    if (value >= 0xd800 && value <= 0xdfff) return false;
    if (value > 0x10ffff) return false;
    return true;
}

}  // namespace

// Frees the current and the retired Disks alike, so no Disk pointer obtained from the table may
// outlive it.
DiskTable::~DiskTable() = default;

char DiskEntryLetter(const std::string& entry) {
    // Looks only at the letter, its mark and that something follows; AddEntry does the full check
    // of the shape.
    if (entry.size() < 3 || (entry[1] != '=' && entry[1] != ':') ||
        !std::isalpha(static_cast<unsigned char>(entry[0])))
        return 0;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(entry[0])));
}

bool DiskTable::AddEntry(const std::string& entry, std::string& error) {
    const size_t equals = entry.find('=');
    const std::string head = entry.substr(0, equals);
    // The head must be one character, or that character with ":ro" or ":rw". "D:ro=/srv/a" has the
    // head "D:ro" and passes, "D:rx=/srv/a" does not, and neither does "D=" with nothing behind
    // it. Whether the character is a letter is left to Add.
    const bool shaped = equals != std::string::npos && equals + 1 < entry.size() &&
                        (head.size() == 1 || head == entry.substr(0, 1) + ":ro" ||
                         head == entry.substr(0, 1) + ":rw");
    if (!shaped) {
        error = "a disk is given as LETTER=FOLDER or LETTER:ro=FOLDER, e.g. D=/srv/share: " + entry;
        return false;
    }
    // Going through unsigned char keeps a byte above 0x7f positive, so that Add's range test
    // refuses it.
    return Add(static_cast<wchar_t>(static_cast<unsigned char>(entry[0])), entry.substr(equals + 1),
               error, head.size() > 1 && head.substr(2) == "ro");
}

bool DiskTable::Add(wchar_t letter, const std::string& folder, std::string& error,
                    bool readOnly) {
    if (letter > 0x7f || !std::iswalpha(letter)) {
        error = "a disk letter is one of A to Z";
        return false;
    }
    letter = static_cast<wchar_t>(std::towupper(letter));
    // Held until the disk is in the list, so two calls for the same letter cannot both find it
    // free.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (FindLocked(letter) != nullptr) {
        error = std::string("disk ") + static_cast<char>(letter) + " is given twice";
        return false;
    }
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) {
        error = "disk folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    auto disk = std::make_unique<Disk>();
    disk->letter = letter;
    disk->folder = folder;
    disk->readOnly = readOnly;
    disk->realFolder = resolved;
    std::free(resolved);
    // The descriptor fixes the directory itself: openat2 lookups start from it even if the folder
    // is renamed later. O_DIRECTORY makes a plain file fail here.
    disk->root.Reset(::open(disk->realFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!disk->root.valid()) {
        error = "disk folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    disks_.push_back(std::move(disk));
    return true;
}

const Disk* DiskTable::Find(wchar_t letter) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return FindLocked(letter);
}

// The caller must hold mutex_, shared or exclusive. Add calls this under its exclusive lock, where
// calling Find would lock the same mutex twice.
const Disk* DiskTable::FindLocked(wchar_t letter) const {
    letter = static_cast<wchar_t>(std::towupper(letter));
    for (const auto& disk : disks_) {
        if (disk->letter == letter) return disk.get();
    }
    return nullptr;
}

std::vector<const Disk*> DiskTable::All() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::vector<const Disk*> out;
    out.reserve(disks_.size());
    for (const auto& disk : disks_) out.push_back(disk.get());
    return out;
}

std::string DiskTable::Describe() const {
    std::string out;
    // All takes the lock and releases it again, so the text is built from a snapshot of the list.
    for (const Disk* disk : All()) {
        if (!out.empty()) out += ", ";
        out += static_cast<char>(disk->letter);
        if (disk->readOnly) out += ":ro";
        out += '=' + disk->folder;
    }
    return out;
}

std::string DiskTable::ReplaceWith(DiskTable& fresh) {
    // Locks both tables without risk of deadlock; fresh must therefore be a different table from
    // this one.
    std::scoped_lock lock(mutex_, fresh.mutex_);
    std::vector<std::unique_ptr<Disk>> next;
    std::string changes;
    auto note = [&changes](const std::string& text) {
        if (!changes.empty()) changes += "; ";
        changes += text;
    };
    // The new list follows the order of fresh. Replacing D=/a, E=/b by D=/a, F=/c keeps the Disk
    // of D and returns "added F=/c; removed E=/b".
    for (auto& candidate : fresh.disks_) {
        const std::string letter(1, static_cast<char>(candidate->letter));
        auto same = std::find_if(disks_.begin(), disks_.end(), [&](const auto& old) {
            // Entries already moved out by an earlier round are null and must be skipped.
            return old && old->letter == candidate->letter;
        });
        if (same != disks_.end() && (*same)->realFolder == candidate->realFolder &&
            (*same)->folder == candidate->folder && (*same)->readOnly == candidate->readOnly) {
            next.push_back(std::move(*same));
            continue;
        }
        if (same != disks_.end()) {
            note(letter + " now " + (candidate->readOnly ? "read-only " : "") + candidate->folder +
                 " (was " + ((*same)->readOnly ? "read-only " : "") + (*same)->folder + ")");
            retired_.push_back(std::move(*same));
        } else {
            note("added " + letter + "=" + candidate->folder);
        }
        next.push_back(std::move(candidate));
    }
    // What has not been moved out by now has a letter that fresh lacks.
    for (auto& old : disks_) {
        if (!old) continue;
        note(std::string("removed ") + static_cast<char>(old->letter) + "=" + old->folder);
        retired_.push_back(std::move(old));
    }
    disks_ = std::move(next);
    // Drops the moved-out nulls together with the candidates whose existing Disk was kept.
    fresh.disks_.clear();
    return changes;
}

std::string RemotePath::Relative() const {
    std::string out;
    for (const std::string& part : components) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

std::string RemotePath::ParentRelative() const {
    std::string out;
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        if (!out.empty()) out += '/';
        out += components[i];
    }
    return out;
}

std::wstring RemotePath::Trimmed() const {
    std::wstring out = text;
    while (!out.empty() && out.back() == L'\\') out.pop_back();
    return out;
}

// The name is taken as it is, without CheckName. Trimming first gives "D:\a" for the child "a" of
// both "D:" and "D:\".
RemotePath RemotePath::Child(const std::string& name) const {
    RemotePath child;
    child.disk = disk;
    child.components = components;
    child.components.push_back(name);
    child.text = Trimmed() + L'\\' + RADOZEZ::Utf8ToWide(name);
    return child;
}

// Comparing whole components keeps D:\ab from counting as below D:\a. A root has no components and
// so contains every path of its disk. Case matters, and the disks are compared by pointer.
bool RemotePath::Contains(const RemotePath& other) const {
    if (disk != other.disk || other.components.size() < components.size()) return false;
    for (size_t i = 0; i < components.size(); ++i) {
        if (components[i] != other.components[i]) return false;
    }
    return true;
}

bool CheckName(const std::wstring& name, std::string& utf8, std::string& why) {
    if (name.empty()) {
        why = "an empty name";
        return false;
    }
    if (name == L"." || name == L"..") {
        why = "\".\" and \"..\" are not allowed in a path";
        return false;
    }
    for (wchar_t c : name) {
        if (c == L'/' || c == L'\\') {
            why = "a name holds neither '/' nor '\\'";
            return false;
        }
        if (!ValidCodePoint(c)) {
            why = "control characters and invalid characters are not allowed in a name";
            return false;
        }
    }
    utf8 = RADOZEZ::WideToUtf8(name);
    // Measured after the conversion because the limit counts bytes: 100 characters of three bytes
    // each make 300 and are refused.
    if (utf8.size() > NAME_MAX) {
        why = "a name is longer than " + std::to_string(NAME_MAX) + " bytes";
        return false;
    }
    if (utf8.compare(0, sizeof kReservedPrefix - 1, kReservedPrefix) == 0) {
        why = std::string("names beginning with ") + kReservedPrefix + " are reserved";
        return false;
    }
    return true;
}

namespace {

constexpr char kNoColon[] = "a new name holds no ':'";

}  // namespace

bool CheckNewName(const std::wstring& name, std::string& utf8, std::string& why) {
    if (!CheckName(name, utf8, why)) return false;
    if (name.find(L':') == std::wstring::npos) return true;
    why = kNoColon;
    return false;
}

bool CheckNewPath(const RemotePath& path, std::string& why) {
    for (const std::string& component : path.components) {
        if (component.find(':') == std::string::npos) continue;
        why = RADOZEZ::WideToUtf8(path.text) + ": " + kNoColon;
        return false;
    }
    return true;
}

bool IsListableName(const std::string& utf8) {
    if (utf8 == "." || utf8 == ".." || utf8.empty() || utf8.size() > NAME_MAX) return false;
    // Names on disk can be any bytes, so validity is tested before the conversion to wide
    // characters.
    if (!RADOZEZ::IsValidUtf8(utf8)) return false;
    if (utf8.compare(0, sizeof kReservedPrefix - 1, kReservedPrefix) == 0) return false;
    for (wchar_t c : RADOZEZ::Utf8ToWide(utf8)) {
        if (!ValidCodePoint(c)) return false;
    }
    return true;
}

bool ParseRemotePath(const DiskTable& disks, const std::wstring& text, RemotePath& out,
                     std::string& why) {
    out = RemotePath();
    out.text = text;
    // Accepts "D:" and "D:\docs" but refuses "D:docs", which has no backslash after the colon.
    if (text.size() < 2 || text[1] != L':' || (text.size() > 2 && text[2] != L'\\')) {
        why = "a remote path begins with a disk letter and a colon, such as D:\\docs";
        return false;
    }
    out.disk = disks.Find(text[0]);
    if (out.disk == nullptr) {
        why = "there is no disk ";
        why += RADOZEZ::WideToUtf8(text.substr(0, 2));
        return false;
    }
    // Adds up the length of the full local path, one slash per component: "/srv/share" with
    // docs\a.txt gives 10 + 5 + 6 = 21. Repeated and trailing backslashes add nothing, as they
    // produce no component.
    size_t total = out.disk->realFolder.size();
    size_t start = 2;
    while (start < text.size()) {
        while (start < text.size() && text[start] == L'\\') ++start;
        if (start >= text.size()) break;
        size_t end = text.find(L'\\', start);
        if (end == std::wstring::npos) end = text.size();
        std::string utf8;
        if (!CheckName(text.substr(start, end - start), utf8, why)) return false;
        total += utf8.size() + 1;
        out.components.push_back(std::move(utf8));
        start = end;
    }
    // PATH_MAX includes the terminating null, so a length equal to it is already too long.
    if (total >= PATH_MAX) {
        why = "the path is longer than the platform allows";
        return false;
    }
    return true;
}

namespace {

int OpenBeneath(const Disk& disk, const std::string& relative, int flags) {
    const char* path = relative.empty() ? "." : relative.c_str();
    if (!noOpenat2.load(std::memory_order_relaxed)) {
        const int fd = CallOpenat2(disk.root.get(), path, flags);
        if (fd >= 0) return fd;
        if (errno == ENOSYS || errno == EPERM) {
            // Remembered for the whole process: later opens go straight to the realpath way below,
            // as this one does now.
            noOpenat2.store(true);
        } else if (errno != EXDEV) {
            // Any other error is the real answer for this path. Only EXDEV gets a second look,
            // because RESOLVE_BENEATH refuses every absolute link, even one that ends inside the
            // disk.
            return -1;
        }
        if (errno == EXDEV) {
            // Absolute links that still end inside the disk are followed
            // through their resolved form, which is opened beneath again.
            std::string real;
            if (!RealRelative(disk, relative, real)) {
                // A missing target stays "no such file"; every other failure to resolve is
                // reported as leading outside.
                if (errno != ENOENT) errno = EXDEV;
                return -1;
            }
            const int again = CallOpenat2(disk.root.get(), real.empty() ? "." : real.c_str(), flags);
            if (again < 0 && errno == ELOOP) errno = EXDEV;
            return again;
        }
    }
    std::string real;
    if (!RealRelative(disk, relative, real)) return -1;
    // The resolved form held no links when realpath ran, so O_NOFOLLOW fails only if its last
    // component has become one since.
    return ::openat(disk.root.get(), real.empty() ? "." : real.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

RADOZEZ::UniqueFd OpenInDisk(const Disk& disk, const std::string& relative, int flags) {
    return RADOZEZ::UniqueFd(OpenBeneath(disk, relative, flags));
}

// EXDEV is worded for its meaning in OpenInDisk, not with the system's text about links across
// devices.
std::string FailureText(int error) {
    switch (error) {
        case EXDEV: return "the path leads outside its disk";
        case ENOENT: return "no such file or folder";
        case ENOTDIR: return "a part of the path is not a folder";
        case EISDIR: return "it is a folder";
        case EEXIST: return "it already exists";
        case ENOTEMPTY: return "the folder is not empty";
        case EACCES:
        case EPERM: return "permission denied";
        case ENOSPC: return "no space left on the disk";
        case ENAMETOOLONG: return "the path is too long";
        case ELOOP: return "too many levels of links";
        default: return std::strerror(error);
    }
}

}  // namespace VELK_Server
