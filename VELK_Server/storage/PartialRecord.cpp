/*
 * Stores the state of an unfinished upload as a fixed-size record directly after the space for its
 * data, at offset size. Encoding and decoding share one byte layout, closed by a shortened SHA-256
 * that exposes a torn or foreign record. Reading finds the record from the file's end and accepts
 * it only if its own size field names that same offset. Owners are kept as digests, so the record
 * holds neither the user nor the session text.
 */
#include "storage/PartialRecord.h"

#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace VELK_Server {

namespace {

constexpr uint64_t kMagic = 0x32545241504b4c56ULL;  // "VLKPART2" little-endian
constexpr size_t kDigestPart = 16;

void PutLe(char* out, uint64_t value) {
    // The lowest byte goes first: 0x0102 is stored as 02 01 and six zeros, whatever the machine's
    // byte order.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint64_t GetLe(const char* in) {
    uint64_t value = 0;
    // The cast to unsigned char matters where char is signed: byte 0x80 would otherwise widen to a
    // value with all upper bits set and spoil the bytes above it.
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
    // Without lengths, "ab" with "c" and "a" with "bc" would both be hashed as "abc".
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

}  // namespace

std::string PartialName(const std::string& targetName) {
    const std::string plain = kPartialPrefix + targetName;
    if (plain.size() <= NAME_MAX) return plain;
    // The digest form adds 65 characters to the prefix, "#" and 64 hex digits, however long the
    // target name is.
    return std::string(kPartialPrefix) + "#" + Sha256Hex(targetName);
}

bool IsPartialName(const std::string& name) {
    // The sizeof counts the terminating null character, which a name does not contain at that
    // place, hence the minus one.
    return name.compare(0, sizeof kPartialPrefix - 1, kPartialPrefix) == 0;
}

PartialOwner PartialOwner::Of(const std::string& user, const std::string& sessionText) {
    PartialOwner owner;
    // Different leading words keep the two digests apart, and the user digest stays the same
    // across that user's sessions.
    owner.user = Sha256("velk-partial-user" + Framed(user)).substr(0, kDigestPart);
    owner.session =
        Sha256("velk-partial-session" + Framed(user) + Framed(sessionText)).substr(0, kDigestPart);
    return owner;
}

// Layout, little-endian: magic, size, held, user digest (16 bytes), session
// digest (16 bytes), the first 8 bytes of the SHA-256 of all that.
std::string EncodePartialRecord(const PartialRecord& record) {
    // The fields start at 0, 8, 16, 24 and 40, and the checksum over bytes 0 to 55 fills 56 to 63.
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
    // Callers can rely on 0 <= held <= size; out is written only after every check has passed.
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
    // For a size of 1000 the record must start at byte 1000, so a file cut or extended since then
    // is rejected even with an intact record.
    if (::pread(fd, bytes, sizeof bytes, at) != static_cast<ssize_t>(sizeof bytes) ||
        !DecodePartialRecord(bytes, record) || record.size != static_cast<int64_t>(at))
        return false;
    out = record;
    return true;
}

bool WritePartialRecord(int fd, const PartialRecord& record) {
    const std::string bytes = EncodePartialRecord(record);
    return WriteAllAt(fd, bytes.data(), bytes.size(), record.size);
}

bool WriteAllAt(int fd, const char* data, size_t length, int64_t at) {
    size_t done = 0;
    while (done < length) {
        // pwrite leaves the descriptor's position alone, and after a short write the loop resumes
        // at the first byte not yet written.
        const ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(at) + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace VELK_Server
