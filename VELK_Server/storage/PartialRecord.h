// The record of an unfinished upload. Its data lives beside the target
// under a hidden name (".velk-partial.<name>"); at the position of the
// announced size it carries a record of that size, of how many bytes it
// holds and of who sent them (digests of the user, and of the session text
// of the login).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/PartialName.h"

namespace VELK_Server {

using VELK::kPartialPrefix;
// Records of the first version (32 bytes, "VLKPART1") name no sender:
// they are read as holding nothing.
constexpr size_t kPartialRecordSize = 64;

// The partial's name for a target name; names too long to take the prefix
// are replaced by their SHA-256 digest.
std::string PartialName(const std::string& targetName);
bool IsPartialName(const std::string& name);

// Who sends an upload: digests of the user and of the user with the login's
// session text (the texts themselves are not stored).
struct PartialOwner {
    std::string user;     // 16 bytes
    std::string session;  // 16 bytes
    static PartialOwner Of(const std::string& user, const std::string& sessionText);
    bool operator==(const PartialOwner& other) const {
        return user == other.user && session == other.session;
    }
};

struct PartialRecord {
    int64_t size = 0;
    int64_t held = 0;
    PartialOwner owner;
};

// The record as bytes, and its reading; false for a damaged record, one of
// another version, or one whose held bytes do not fit its size.
std::string EncodePartialRecord(const PartialRecord& record);
bool DecodePartialRecord(const char* bytes, PartialRecord& out);
// What a record holds for an upload of size bytes, by anyone.
bool DecodePartialRecord(const char* bytes, int64_t size, int64_t& held);

// The record of a partial file, read from its end (the file is as long as
// the announced size and the record); false when it has none.
bool ReadPartialRecord(int fd, PartialRecord& out);
// Writes record at its place (the end of the announced size); errno set
// when false.
bool WritePartialRecord(int fd, const PartialRecord& record);

// Writes all length bytes at at; false with errno.
bool WriteAllAt(int fd, const char* data, size_t length, int64_t at);

}  // namespace VELK_Server
