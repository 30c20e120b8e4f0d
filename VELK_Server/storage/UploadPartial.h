// Resumable uploads. The data of an unfinished upload lives beside its
// target under a hidden name (".velk-partial.<name>"); at the position of
// the announced size it carries a 32-byte record of that size and of how
// many bytes it holds. A partial for another size holds nothing for this
// upload. The finished file is cut to its size and replaces the target in
// one rename, so a complete file is never taken for a partial one, and a
// reader of the target never sees half a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "storage/Disks.h"

namespace VELK_Server {

constexpr char kPartialPrefix[] = ".velk-partial.";
constexpr size_t kPartialRecordSize = 32;

// The partial's name for a target name; names too long to take the prefix
// are replaced by their SHA-256 digest.
std::string PartialName(const std::string& targetName);

// The record at the announced size, as bytes, and its reading.
std::string EncodePartialRecord(int64_t size, int64_t held);
bool DecodePartialRecord(const char* bytes, int64_t size, int64_t& held);

// Whether name in the folder still leads to the open file fd: a partial's
// lock counts only while its name leads to the locked file.
bool NameLeadsTo(int parentFd, const std::string& name, int fd);

class UploadPartial {
public:
    UploadPartial() = default;
    // Records what arrived and closes, unless committed.
    ~UploadPartial();
    UploadPartial(const UploadPartial&) = delete;
    UploadPartial& operator=(const UploadPartial&) = delete;

    // Opens the partial of target for an upload of size bytes (creating it,
    // or starting it again when it was for another size) and locks it
    // against a second upload of the same file. held() then tells what it
    // already holds. False with the reason.
    bool Open(const RemotePath& target, int64_t size, std::string& why);
    int64_t held() const { return held_; }
    int64_t size() const { return size_; }

    // Appends data at held(); false with errno.
    bool Append(const char* data, size_t length, int& error);
    // For data written at held() by others (spliced from the socket): the
    // partial's descriptor, and the bytes that were written there.
    int Handle() const { return fd_; }
    void Appended(size_t length) { held_ += static_cast<int64_t>(length); }
    // Writes the record of what is held, so a later upload resumes there.
    bool SaveRecord();
    // Cuts the file to its size and renames it over the target.
    bool Commit(std::string& why);
    void Close();

private:
    // Opens or creates the partial and takes its lock.
    bool OpenLocked(std::string& why);

    int parentFd_ = -1;
    int fd_ = -1;
    std::string partialName_;
    std::string targetName_;
    std::wstring targetText_;
    int64_t size_ = 0;
    int64_t held_ = 0;
    bool committed_ = false;
    bool locked_ = false;
    // The file may hold more than held_ bytes (a record, an older partial):
    // the commit must cut it.
    bool longer_ = false;
};

}  // namespace VELK_Server
