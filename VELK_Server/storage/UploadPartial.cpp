#include "storage/UploadPartial.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "platform/TextEncoding.h"
#include "storage/FileOps.h"

namespace VELK_Server {

namespace {

constexpr uint64_t kMagic = 0x31545241504b4c56ULL;  // "VLKPART1" little-endian
constexpr uint64_t kCheckSeed = 0x9e3779b97f4a7c15ULL;

void PutLe(char* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint64_t GetLe(const char* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return value;
}

uint64_t Check(uint64_t size, uint64_t held) {
    uint64_t mix = kCheckSeed ^ (size * 0xc2b2ae3d27d4eb4fULL);
    mix ^= held + 0x165667b19e3779f9ULL + (mix << 6) + (mix >> 2);
    return mix * 0xff51afd7ed558ccdULL;
}

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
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

bool NameLeadsTo(int parentFd, const std::string& name, int fd) {
    struct stat named {};
    struct stat held {};
    return ::fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &held) == 0 && SameFile(named, held);
}

std::string PartialName(const std::string& targetName) {
    const std::string plain = kPartialPrefix + targetName;
    if (plain.size() <= NAME_MAX) return plain;
    return std::string(kPartialPrefix) + "#" + Sha256Hex(targetName);
}

std::string EncodePartialRecord(int64_t size, int64_t held) {
    char bytes[kPartialRecordSize];
    PutLe(bytes, kMagic);
    PutLe(bytes + 8, static_cast<uint64_t>(size));
    PutLe(bytes + 16, static_cast<uint64_t>(held));
    PutLe(bytes + 24, Check(static_cast<uint64_t>(size), static_cast<uint64_t>(held)));
    return std::string(bytes, sizeof bytes);
}

bool DecodePartialRecord(const char* bytes, int64_t size, int64_t& held) {
    if (GetLe(bytes) != kMagic) return false;
    if (static_cast<int64_t>(GetLe(bytes + 8)) != size) return false;
    const auto value = static_cast<int64_t>(GetLe(bytes + 16));
    if (GetLe(bytes + 24) != Check(static_cast<uint64_t>(size), static_cast<uint64_t>(value)))
        return false;
    if (value < 0 || value > size) return false;
    held = value;
    return true;
}

UploadPartial::~UploadPartial() { Close(); }

bool UploadPartial::OpenLocked(std::string& why) {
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
        struct stat status {};
        if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
            why = "the upload's partial file is not a regular file";
            return false;
        }
        if (!LockBriefly(fd_)) {
            why = "another upload of this file is in progress";
            return false;
        }
        if (NameLeadsTo(parentFd_, partialName_, fd_)) return true;
        ::close(fd_);
        fd_ = -1;
    }
    why = "another upload of this file is in progress";
    return false;
}

bool UploadPartial::Open(const RemotePath& target, int64_t size, std::string& why) {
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
    targetText_ = target.text;
    struct stat status {};
    if (::fstatat(parentFd_, targetName_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(status.st_mode)) {
        why = where + "a folder of that name is in the way";
        Close();
        return false;
    }
    partialName_ = PartialName(targetName_);
    if (!OpenLocked(why)) {
        why = where + why;
        Close();
        return false;
    }
    locked_ = true;
    if (::fstat(fd_, &status) != 0) {
        why = where + FailureText(errno);
        Close();
        return false;
    }
    size_ = size;
    held_ = 0;
    char record[kPartialRecordSize];
    if (status.st_size == static_cast<off_t>(size + static_cast<int64_t>(kPartialRecordSize)) &&
        ::pread(fd_, record, sizeof record, static_cast<off_t>(size)) ==
            static_cast<ssize_t>(sizeof record)) {
        int64_t held = 0;
        if (DecodePartialRecord(record, size, held)) held_ = held;
    }
    if (held_ == 0 && status.st_size != 0 && ::ftruncate(fd_, 0) != 0) {
        why = where + FailureText(errno);
        Close();
        return false;
    }
    longer_ = held_ != 0;
    struct statvfs space {};
    if (::fstatvfs(fd_, &space) == 0) {
        const auto free = static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
        if (size - held_ > free) {
            why = where + "not enough free space on the disk";
            Close();
            return false;
        }
    }
    return true;
}

bool UploadPartial::Append(const char* data, size_t length, int& error) {
    if (!WriteAllAt(fd_, data, length, static_cast<off_t>(held_), error)) return false;
    held_ += static_cast<int64_t>(length);
    return true;
}

bool UploadPartial::SaveRecord() {
    if (fd_ < 0 || committed_) return false;
    const std::string record = EncodePartialRecord(size_, held_);
    int error = 0;
    longer_ = true;
    return WriteAllAt(fd_, record.data(), record.size(), static_cast<off_t>(size_), error);
}

bool UploadPartial::Commit(std::string& why) {
    const std::string where = RADOZEZ::WideToUtf8(targetText_) + ": ";
    if (held_ != size_) {
        why = where + "the upload is not complete";
        return false;
    }
    // A partial that never held more than its data needs no cut.
    if ((longer_ && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) ||
        ::renameat(parentFd_, partialName_.c_str(), parentFd_, targetName_.c_str()) != 0) {
        why = where + FailureText(errno);
        return false;
    }
    committed_ = true;
    // An upload waiting for this partial sees at once that it is gone.
    ::flock(fd_, LOCK_UN);
    locked_ = false;
    return true;
}

void UploadPartial::Close() {
    if (fd_ >= 0) {
        if (!committed_ && locked_) {
            // Only data worth resuming is kept.
            if (held_ > 0) {
                SaveRecord();
            } else {
                ::unlinkat(parentFd_, partialName_.c_str(), 0);
            }
        }
        ::close(fd_);
        fd_ = -1;
    }
    locked_ = false;
    committed_ = false;
    if (parentFd_ >= 0) {
        ::close(parentFd_);
        parentFd_ = -1;
    }
}

}  // namespace VELK_Server
