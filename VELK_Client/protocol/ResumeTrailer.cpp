#include "protocol/ResumeTrailer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace VELK {

namespace {

constexpr size_t kDigestOffset = 32;
constexpr size_t kDigestSize = 16;

void PutLittleEndian(unsigned char* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLittleEndian(const unsigned char* in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

// MD5 of the first 32 bytes; false when the digest is not available (a
// provider without MD5): then no trailer is trusted or written.
bool DigestOf(const unsigned char* fields, unsigned char digest[kDigestSize]) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD* md5 = EVP_md5();
    if (md5 == nullptr) return false;
    if (EVP_Digest(fields, kDigestOffset, out, &length, md5, nullptr) != 1) return false;
    if (length != kDigestSize) return false;
    std::memcpy(digest, out, kDigestSize);
    return true;
}

}  // namespace

bool EncodeTrailer(int64_t size, int64_t offset, unsigned char out[kTrailerSize]) {
    PutLittleEndian(out, kTrailerMagic1);
    PutLittleEndian(out + 8, kTrailerMagic2);
    PutLittleEndian(out + 16, static_cast<uint64_t>(size));
    PutLittleEndian(out + 24, static_cast<uint64_t>(offset));
    return DigestOf(out, out + kDigestOffset);
}

bool DecodeTrailerFields(const unsigned char in[kTrailerSize], int64_t& storedSize,
                         int64_t& offset) {
    if (GetLittleEndian(in) != kTrailerMagic1 || GetLittleEndian(in + 8) != kTrailerMagic2) {
        return false;
    }
    unsigned char digest[kDigestSize];
    if (!DigestOf(in, digest)) return false;
    if (CRYPTO_memcmp(digest, in + kDigestOffset, kDigestSize) != 0) return false;
    storedSize = static_cast<int64_t>(GetLittleEndian(in + 16));
    offset = static_cast<int64_t>(GetLittleEndian(in + 24));
    return true;
}

bool DecodeTrailer(const unsigned char in[kTrailerSize], int64_t size, int64_t& offset) {
    int64_t storedSize = 0;
    int64_t found = 0;
    if (!DecodeTrailerFields(in, storedSize, found)) return false;
    // WriteResumeTrailer never records the whole file: such a trailer (or a
    // negative offset) is not one of ours, and resuming from it would make
    // the download receive a negative number of bytes.
    if (found < 0 || found >= size) return false;
    offset = found;
    return true;
}

}  // namespace VELK
