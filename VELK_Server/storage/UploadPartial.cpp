#include "storage/UploadPartial.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "Log.h"
#include "platform/CharacterSets.h"
#include "storage/FileOps.h"
#include "storage/Tree.h"

namespace VELK_Server {

namespace {

constexpr uint64_t kMagic = 0x32545241504b4c56ULL;  // "VLKPART2" little-endian
constexpr size_t kDigestPart = 16;

void PutLe(char* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint64_t GetLe(const char* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return value;
}

std::string Sha256(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Each text goes in with its length, so that no two pairs of texts meet.
std::string Framed(const std::string& text) {
    char length[8];
    PutLe(length, text.size());
    return std::string(length, sizeof length) + text;
}

std::string Sha256Hex(const std::string& text) {
    const std::string digest = Sha256(text);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool WriteAllAt(int fd, const char* data, size_t length, off_t at, int& error) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(fd, data + done, length - done, at + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The session of an upload that was just interrupted may still hold the
// lock for a moment (its client is gone, the server has not seen it yet);
// an immediate retry waits for that instead of calling itself concurrent.
bool LockBriefly(int fd) {
    constexpr int kTries = 100;
    constexpr useconds_t kPause = 10000;  // 1 s in all
    for (int attempt = 1;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if ((errno != EWOULDBLOCK && errno != EINTR) || attempt >= kTries) return false;
        ::usleep(kPause);
    }
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

namespace {

// Whether name in parentFd is the file whose status is held.
bool NameLeadsToFile(int parentFd, const std::string& name, const struct stat& held) {
    struct stat named {};
    return ::fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(named, held);
}

}  // namespace

bool NameLeadsTo(int parentFd, const std::string& name, int fd) {
    struct stat held {};
    return ::fstat(fd, &held) == 0 && NameLeadsToFile(parentFd, name, held);
}

std::string PartialName(const std::string& targetName) {
    const std::string plain = kPartialPrefix + targetName;
    if (plain.size() <= NAME_MAX) return plain;
    return std::string(kPartialPrefix) + "#" + Sha256Hex(targetName);
}

PartialOwner PartialOwner::Of(const std::string& user, const std::string& sessionText) {
    PartialOwner owner;
    owner.user = Sha256("velk-partial-user" + Framed(user)).substr(0, kDigestPart);
    owner.session =
        Sha256("velk-partial-session" + Framed(user) + Framed(sessionText)).substr(0, kDigestPart);
    return owner;
}

// Layout, little-endian: magic, size, held, user digest (16 bytes), session
// digest (16 bytes), the first 8 bytes of the SHA-256 of all that.
std::string EncodePartialRecord(const PartialRecord& record) {
    std::string bytes(kPartialRecordSize, '\0');
    PutLe(&bytes[0], kMagic);
    PutLe(&bytes[8], static_cast<uint64_t>(record.size));
    PutLe(&bytes[16], static_cast<uint64_t>(record.held));
    record.owner.user.copy(&bytes[24], kDigestPart);
    record.owner.session.copy(&bytes[40], kDigestPart);
    Sha256(bytes.substr(0, 56)).copy(&bytes[56], 8);
    return bytes;
}

bool DecodePartialRecord(const char* bytes, PartialRecord& out) {
    if (GetLe(bytes) != kMagic) return false;
    if (Sha256(std::string(bytes, 56)).compare(0, 8, bytes + 56, 8) != 0) return false;
    PartialRecord record;
    record.size = static_cast<int64_t>(GetLe(bytes + 8));
    record.held = static_cast<int64_t>(GetLe(bytes + 16));
    if (record.size < 0 || record.held < 0 || record.held > record.size) return false;
    record.owner.user.assign(bytes + 24, kDigestPart);
    record.owner.session.assign(bytes + 40, kDigestPart);
    out = record;
    return true;
}

bool DecodePartialRecord(const char* bytes, int64_t size, int64_t& held) {
    PartialRecord record;
    if (!DecodePartialRecord(bytes, record) || record.size != size) return false;
    held = record.held;
    return true;
}

bool ReadPartialRecord(int fd, PartialRecord& out) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(kPartialRecordSize))
        return false;
    const off_t at = status.st_size - static_cast<off_t>(kPartialRecordSize);
    char bytes[kPartialRecordSize];
    PartialRecord record;
    if (::pread(fd, bytes, sizeof bytes, at) != static_cast<ssize_t>(sizeof bytes) ||
        !DecodePartialRecord(bytes, record) || record.size != static_cast<int64_t>(at))
        return false;
    out = record;
    return true;
}

UploadPartial::~UploadPartial() { Close(); }

bool UploadPartial::OpenLocked(std::string& why, struct stat& status) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    // An upload that held the lock may have committed the file under the
    // target's name, or removed it, before letting go: the locked file then
    // is no partial any more, and the name is tried again.
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fd_ = ::openat(parentFd_, partialName_.c_str(), kFlags | O_EXCL, 0644);
        if (fd_ < 0 && errno == EEXIST) fd_ = ::openat(parentFd_, partialName_.c_str(), kFlags, 0644);
        if (fd_ < 0) {
            if (errno == ENOENT) continue;  // removed between the two opens
            why = FailureText(errno);
            return false;
        }
        if (!LockBriefly(fd_)) {
            why = "another upload of this file is in progress";
            return false;
        }
        // Read under the lock: no other upload changes the file since.
        if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
            why = "the upload's partial file is not a regular file";
            return false;
        }
        if (NameLeadsToFile(parentFd_, partialName_, status)) return true;
        ::close(fd_);
        fd_ = -1;
    }
    why = "another upload of this file is in progress";
    return false;
}

bool UploadPartial::Open(const RemotePath& target, int64_t size, const PartialOwner& owner,
                         std::string& why) {
    Close();
    const std::string where = RADOZEZ::WideToUtf8(target.text) + ": ";
    if (target.IsRoot()) {
        why = where + "a disk's root is not a file";
        return false;
    }
    parentFd_ = OpenParentFolder(target);
    if (parentFd_ < 0) {
        why = where + (errno == ENOENT ? std::string("its folder does not exist")
                                       : FailureText(errno));
        return false;
    }
    targetName_ = target.Name();
    target_ = target;
    struct stat status {};
    if (::fstatat(parentFd_, targetName_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode)) {
        why = where + "a folder of that name is in the way";
        Close();
        return false;
    }
    partialName_ = PartialName(targetName_);
    if (!OpenLocked(why, status)) {
        why = where + why;
        Close();
        return false;
    }
    locked_ = true;
    owner_ = owner;
    size_ = size;
    held_ = 0;
    // Data of another sender, or for another file, holds nothing for this
    // upload; it is started again in the same (locked) file. An empty
    // file (a new partial) holds no record.
    PartialRecord record;
    if (status.st_size != 0 && ReadPartialRecord(fd_, record) && record.size == size && record.owner == owner)
        held_ = record.held;
    if (held_ == 0 && status.st_size != 0 && ::ftruncate(fd_, 0) != 0) {
        why = where + FailureText(errno);
        Close();
        return false;
    }
    longer_ = held_ != 0;
    device_ = status.st_dev;
    if (!Reserve(why)) {
        why = where + why;
        Close();
        return false;
    }
    return true;
}

bool UploadPartial::Reserve(std::string& why) {
    const int64_t need = size_ - held_ + static_cast<int64_t>(kPartialRecordSize);
    struct statvfs space {};
    if (::fstatvfs(fd_, &space) != 0) return true;  // the writes will tell
    const auto free = static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
    int64_t othersNeed = 0;
    if (!reservations_.Reserve(device_, free, need, reservation_, othersNeed)) {
        why = "not enough free space on the disk";
        if (othersNeed > 0)
            why += " (uploads in progress still need " + std::to_string(othersNeed) + " bytes)";
        return false;
    }
    return true;
}

int64_t UploadPartial::StillNeeded() const {
    return std::max<int64_t>(0, size_ - std::max(held_, ahead_.allocatedEnd()));
}

void UploadPartial::Prepare(size_t count) {
    ahead_.Prepare(fd_, held_, count, size_);
    // Allocated blocks are off the free space already: no longer reserved.
    reservation_.Update(StillNeeded(), 0);
}

void UploadPartial::Appended(size_t length) {
    held_ += static_cast<int64_t>(length);
    reservation_.Update(StillNeeded(), static_cast<int64_t>(length));
}

bool UploadPartial::Append(const char* data, size_t length, int& error) {
    if (!WriteAllAt(fd_, data, length, static_cast<off_t>(held_), error)) return false;
    Appended(length);
    return true;
}

bool UploadPartial::SaveRecord() {
    if (fd_ < 0 || committed_) return false;
    PartialRecord record;
    record.size = size_;
    record.held = held_;
    record.owner = owner_;
    const std::string bytes = EncodePartialRecord(record);
    int error = 0;
    longer_ = true;
    return WriteAllAt(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_), error);
}

bool UploadPartial::Commit(std::string& why) {
    const std::string where = RADOZEZ::WideToUtf8(target_.text) + ": ";
    if (held_ != size_) {
        why = where + "the upload is not complete";
        return false;
    }
    // A partial that never held more than its data needs no cut.
    if (longer_ && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        why = where + FailureText(errno);
        return false;
    }
    // The file goes where the client was granted it: the folder its path
    // names now, not the one the partial was opened in (it may have been
    // moved meanwhile, and the partial with it).
    const int folderFd = OpenParentFolder(target_);
    if (folderFd < 0) {
        why = where + (errno == ENOENT ? std::string("its folder was moved or removed during the upload")
                                       : FailureText(errno));
        return false;
    }
    const bool renamed =
        ::renameat(parentFd_, partialName_.c_str(), folderFd, targetName_.c_str()) == 0;
    const int renameError = errno;
    ::close(folderFd);
    if (!renamed) {
        why = where + FailureText(renameError);
        return false;
    }
    committed_ = true;
    reservation_.Release();
    // An upload waiting for this partial sees at once that it is gone.
    ::flock(fd_, LOCK_UN);
    locked_ = false;
    return true;
}

void UploadPartial::Close() {
    reservation_.Release();
    if (fd_ >= 0) {
        if (!committed_ && locked_) {
            // Only data worth resuming is kept, and only the blocks it fills.
            if (held_ > 0) {
                SaveRecord();
                ahead_.Release(fd_, held_);
            } else {
                ::unlinkat(parentFd_, partialName_.c_str(), 0);
            }
        }
        ::close(fd_);
        fd_ = -1;
    }
    ahead_.Release(-1, 0);
    locked_ = false;
    committed_ = false;
    if (parentFd_ >= 0) {
        ::close(parentFd_);
        parentFd_ = -1;
    }
}

namespace {

bool IsPartialName(const std::string& name) {
    return name.compare(0, sizeof kPartialPrefix - 1, kPartialPrefix) == 0;
}

// Opens a partial by name and takes its lock without waiting; -1 when it
// is not there, not a regular file, or held by an upload (busy says so).
int LockPartialNow(int parentFd, const std::string& name, bool& busy) {
    busy = false;
    const int fd = ::openat(parentFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        busy = true;
        ::close(fd);
        return -1;
    }
    // Committed or replaced meanwhile: no longer this name's partial.
    if (!NameLeadsTo(parentFd, name, fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Sweep {
    int64_t cutoff;  // seconds since the epoch
    const std::atomic<bool>& stopping;
    int removed = 0;
    int64_t kept = 0;

    // Folders are opened one level at a time without following links, so
    // the sweep never leaves the disk.
    void Folder(int dirFd, const std::string& where, int depth) {
        constexpr int kMaxDepth = 256;
        std::vector<std::string> names;
        int error = 0;
        if (!ForEachName(dirFd, [&](const std::string& name) { names.push_back(name); }, error))
            return;
        for (const std::string& name : names) {
            if (stopping.load()) return;
            struct stat status {};
            if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(status.st_mode)) {
                if (depth >= kMaxDepth) continue;
                const int child = ::openat(dirFd, name.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) continue;
                Folder(child, where + "/" + name, depth + 1);
                ::close(child);
            } else if (S_ISREG(status.st_mode) && IsPartialName(name) &&
                       status.st_mtim.tv_sec >= cutoff) {
                ++kept;
            } else if (S_ISREG(status.st_mode) && IsPartialName(name)) {
                bool busy = false;
                const int fd = LockPartialNow(dirFd, name, busy);
                if (fd < 0) {
                    kept += busy ? 1 : 0;
                    continue;
                }
                // Written since it was listed: not expired.
                if (::fstat(fd, &status) == 0 && status.st_mtim.tv_sec < cutoff &&
                    ::unlinkat(dirFd, name.c_str(), 0) == 0) {
                    ++removed;
                    VLOG(kInfo, "removed the expired unfinished upload " << Printable(where + "/" + name)
                                                                         << " (" << status.st_size
                                                                         << " bytes)");
                } else {
                    ++kept;
                }
                ::close(fd);
            }
        }
    }
};

}  // namespace

PartialRemoval RemovePartialOf(const RemotePath& target, const PartialOwner& owner,
                               std::string& why) {
    const std::string where = RADOZEZ::WideToUtf8(target.text) + ": ";
    if (target.IsRoot()) return PartialRemoval::kNone;
    const int parentFd = OpenParentFolder(target);
    if (parentFd < 0) return PartialRemoval::kNone;
    const std::string name = PartialName(target.Name());
    bool busy = false;
    const int fd = LockPartialNow(parentFd, name, busy);
    PartialRemoval result = PartialRemoval::kNone;
    if (busy) {
        why = where + "an upload of this file is in progress";
        result = PartialRemoval::kInProgress;
    } else if (fd >= 0) {
        PartialRecord record;
        // Another user's partial is not theirs to see.
        if (!ReadPartialRecord(fd, record) || record.owner.user == owner.user) {
            if (::unlinkat(parentFd, name.c_str(), 0) == 0) {
                result = PartialRemoval::kRemoved;
            } else {
                why = where + FailureText(errno);
                result = PartialRemoval::kFailed;
            }
        }
    }
    if (fd >= 0) ::close(fd);
    ::close(parentFd);
    return result;
}

int64_t HeldFor(const RemotePath& target, const PartialOwner& owner) {
    if (target.IsRoot()) return 0;
    const int parentFd = OpenParentFolder(target);
    if (parentFd < 0) return 0;
    const std::string name = PartialName(target.Name());
    int64_t held = 0;
    const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        // The record is written when an upload lets go: waiting for the lock
        // reads what the upload that was just cut left.
        PartialRecord record;
        if (!LockBriefly(fd))
            held = -1;
        else if (NameLeadsTo(parentFd, name, fd) && ReadPartialRecord(fd, record) && record.owner == owner)
            held = record.held;
    }
    if (fd >= 0) ::close(fd);
    ::close(parentFd);
    return held;
}

int64_t HeldByPartials(int dirFd) {
    int64_t total = 0;
    int error = 0;
    ForEachName(
        dirFd,
        [&](const std::string& name) {
            if (!IsPartialName(name)) return;
            const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return;
            PartialRecord record;
            if (ReadPartialRecord(fd, record)) total += record.held;
            ::close(fd);
        },
        error);
    return total;
}

int SweepExpiredPartials(const DiskTable& disks, int64_t maxAgeSeconds,
                         const std::atomic<bool>& stopping, int64_t* kept) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    Sweep sweep{static_cast<int64_t>(now) - maxAgeSeconds, stopping};
    for (const auto& disk : disks.All()) {
        const int root = ::openat(disk->rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) continue;
        sweep.Folder(root, std::string(1, static_cast<char>(disk->letter)) + ":", 0);
        ::close(root);
    }
    if (kept != nullptr) *kept = sweep.kept;
    return sweep.removed;
}

PartialSweeper::PartialSweeper(const DiskTable& disks, int64_t maxAgeSeconds, int wakeFd,
                               const std::atomic<bool>& stopping, std::atomic<int64_t>* held) {
    const int64_t periodMs = std::clamp<int64_t>(maxAgeSeconds * 250, 250, 3600 * 1000);
    thread_ = std::thread([&disks, maxAgeSeconds, wakeFd, &stopping, periodMs, held] {
        while (!stopping.load()) {
            int64_t kept = 0;
            SweepExpiredPartials(disks, maxAgeSeconds, stopping, &kept);
            if (held != nullptr && !stopping.load()) held->store(kept);
            pollfd wake{wakeFd, POLLIN, 0};
            int ready = 0;
            do {
                ready = ::poll(&wake, 1, static_cast<int>(periodMs));
            } while (ready < 0 && errno == EINTR && !stopping.load());
            if (ready != 0) break;
        }
    });
}

PartialSweeper::~PartialSweeper() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace VELK_Server
