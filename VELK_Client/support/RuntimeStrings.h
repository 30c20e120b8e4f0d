// Numbers to wide text and back, multibyte texts, splitting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace RADOZEZ {

// int64_t is long here and long long elsewhere: the three signed forms
// below cover it either way, and the unsigned forms keep sizes and counts
// unambiguous. Every form gives the plain decimal text of its full range.
std::wstring NumberToWString(long long value);
std::wstring NumberToWString(long value);
std::wstring NumberToWString(int value);
std::wstring NumberToWString(unsigned long long value);
std::wstring NumberToWString(unsigned long value);
std::wstring NumberToWString(unsigned int value);

// Every character after an optional sign counts as a digit (non-digits as 0).
// Too many digits wrap modulo 2^64 (never undefined overflow).
int64_t WStringToInt64(const std::wstring& text);
// The runtime's _wtoi: leading white space, optional sign, digits up to the
// first other character; 0 without digits. Saturates instead of overflowing.
int WToInt(const std::wstring& text);
// The narrow atoi reading with the same rules, within at most size bytes
// (a zero byte ends the text earlier); saturates at the 64-bit limits.
int64_t ParseLeadingInteger(const char* text, size_t size);

// Code page 936 texts (messages from the peer).
std::wstring MultiByteToWString(const std::string& text);
std::string WStringToMultiByte(const std::wstring& text);

// Texts of the system (strerror and the like), decoded in the platform's own
// character set.
std::wstring SystemText(const char* text);
// The system's description of an error number, as wide text.
std::wstring SystemErrorText(int32_t number);

// An empty delimiter gives the whole text as one field (no field for an
// empty text).
std::vector<std::wstring> SplitString(const std::wstring& text, const std::wstring& delimiter,
                                      bool dropDelimiter, bool skipEmpty);

}  // namespace RADOZEZ
