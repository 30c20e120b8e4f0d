// The 48-byte trailer written after the announced end of a partly
// downloaded file: two magic values, the size, the offset received so far,
// and the MD5 digest of those 32 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VELK {

constexpr size_t kTrailerSize = 48;
constexpr uint64_t kTrailerMagic1 = 0xAF427436AA2A12ACull;
constexpr uint64_t kTrailerMagic2 = 0x5451F2FC014C9B96ull;

// False when MD5 is not available: then no trailer is
// written and none accepted.
bool EncodeTrailer(int64_t size, int64_t offset, unsigned char out[kTrailerSize]);
// True for a valid trailer (magic values and digest); offset receives it.
// An offset not below size (or negative) counts as no trailer.
bool DecodeTrailer(const unsigned char in[kTrailerSize], int64_t size, int64_t& offset);
// Magic values and digest only; the recorded size and offset as stored.
bool DecodeTrailerFields(const unsigned char in[kTrailerSize], int64_t& storedSize,
                         int64_t& offset);

}  // namespace VELK
