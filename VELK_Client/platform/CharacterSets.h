// Conversions between wide text (UTF-32 wchar_t here) and the byte forms the
// library needs: UTF-8 (XML, native paths, system texts), UTF-16LE (frames)
// and code page 936 (multibyte texts from the peer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace RADOZEZ {

// UTF-8. Invalid input never throws: an invalid byte becomes U+FFFD on
// decoding; a lone surrogate value is encoded as its three-byte form, and
// that form decodes back to the same value, so nothing is lost.
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view bytes);
// True when bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool IsValidUtf8(std::string_view bytes);

// UTF-16LE as frames carry it. Characters outside the BMP become surrogate
// pairs; a received pair becomes one character; a lone surrogate is kept as
// its own value.
std::string WideToUtf16Le(std::wstring_view text);  // no terminator
// Decodes whole code units, stopping at the first zero code unit (an odd
// last byte is ignored).
std::wstring Utf16LeToWide(const char* bytes, size_t size);
// Number of UTF-16 code units text needs.
size_t Utf16Length(std::wstring_view text);

// Code page 936 (GBK) through iconv, one handle per call; the process locale
// is never touched. Falls back to a plain ASCII byte copy if iconv lacks the
// code page. Unconvertible input ends the text there.
std::wstring Gbk936ToWide(std::string_view bytes);
std::string WideToGbk936(std::wstring_view text);

}  // namespace RADOZEZ
