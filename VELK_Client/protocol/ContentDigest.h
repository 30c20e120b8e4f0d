// The digest of a file's bytes that both ends compute to compare contents:
// the algorithm names of the hash command, and a streamed hash of a byte
// range of an open file through OpenSSL EVP, in a fixed buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace VELK {

enum class DigestAlgorithm { kSha256, kMd5 };

// "sha256" or "md5" (lower case, as the request carries it); false for
// anything else.
bool ParseDigestAlgorithm(const std::wstring& name, DigestAlgorithm& out);
const wchar_t* DigestAlgorithmName(DigestAlgorithm algorithm);

// Bytes read at a time: memory stays this much whatever the file's size.
constexpr size_t kDigestBufferBytes = 1 << 20;

struct DigestResult {
    std::string hex;      // lower case
    int64_t hashed = 0;   // bytes read into the digest
    int error = 0;        // errno of a failed read (0: none)
    bool stopped = false; // keepGoing said no
};

// Hashes length bytes of fd from offset (length < 0: to the end of the
// file), reading from that offset on without moving the file's position.
// A file that ends before the range does is hashed up to its end (hashed
// tells how much). keepGoing, when given, is asked before every buffer.
DigestResult DigestFileRange(int fd, DigestAlgorithm algorithm, int64_t offset, int64_t length,
                             const std::function<bool()>& keepGoing = {});

}  // namespace VELK
