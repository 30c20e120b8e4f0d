/*
 * Turns numbers into decimal wide text and back, converts narrow texts to wide ones and cuts texts
 * at a delimiter. Signed numbers pass through SignedText to DecimalText and unsigned ones go there
 * directly, while the long long form takes small values from a table. WToInt and
 * ParseLeadingInteger share one saturating reader; WStringToInt64 follows looser rules of its own
 * and wraps.
 */
#include "support/RuntimeStrings.h"

#include <ace/OS_NS_string.h>

#include <climits>
#include <cstring>
#include <limits>

#include "platform/CharacterSets.h"

namespace RADOZEZ {

namespace {

// Digits least significant first, each prepended; the magnitude is taken in
// unsigned arithmetic so that the most negative value needs no negation.
std::wstring DecimalText(bool negative, unsigned long long magnitude) {
    // The longest result has 20 characters, either the 20 digits of 2^64-1 or a sign and 19
    // digits, so 32 are enough.
    wchar_t buffer[32];
    wchar_t* end = buffer + 32;
    wchar_t* p = end;
    // The body runs once even for 0, which therefore gives "0" and not an empty text.
    do {
        *--p = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = L'-';
    return std::wstring(p, end);
}

template <class Signed>
std::wstring SignedText(Signed value) {
    const bool negative = value < 0;
    // 0 - (unsigned)v is the magnitude, INT64_MIN included.
    const auto magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    return DecimalText(negative, magnitude);
}

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

// Leading blanks, an optional sign, decimal digits up to the first other
// character; the result saturates at [low, high].
template <class Char>
long long LeadingInteger(const Char* text, size_t size, long long low, long long high) {
    size_t i = 0;
    while (i < size && text[i] != 0 && IsBlank(static_cast<wchar_t>(text[i]))) ++i;
    bool negative = false;
    if (i < size && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The largest magnitude allowed depends on the sign: for the int range it is 2147483648 after
    // a minus and 2147483647 otherwise.
    const unsigned long long limit = negative ? 0ULL - static_cast<unsigned long long>(low)
                                              : static_cast<unsigned long long>(high);
    unsigned long long value = 0;
    for (; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<unsigned long long>(text[i] - '0');
        // Tested before multiplying, so value never exceeds limit. With limit 2147483647 and value
        // 214748364, a digit 7 gives (limit - 7) / 10 = 214748364 and is taken, while 8 gives
        // 214748363 and saturates.
        if (value > (limit - digit) / 10) {
            value = limit;
            break;
        }
        value = value * 10 + digit;
    }
    if (!negative) return static_cast<long long>(value);
    return value == 0 ? 0 : static_cast<long long>(0ULL - value);
}

}  // namespace

std::wstring NumberToWString(long long value) {
    static const wchar_t* const kSmall[] = {L"-5", L"-4", L"-3", L"-2", L"-1", L"0",
                                            L"1",  L"2",  L"3",  L"4",  L"5"};
    // Adding 5 maps -5 to index 0 and 5 to index 10, so the table and this range must change
    // together.
    if (value >= -5 && value <= 5) return kSmall[value + 5];
    return SignedText(value);
}

std::wstring NumberToWString(long value) { return SignedText(value); }

std::wstring NumberToWString(int value) { return SignedText(value); }

std::wstring NumberToWString(unsigned long long value) { return DecimalText(false, value); }

std::wstring NumberToWString(unsigned long value) { return DecimalText(false, value); }

std::wstring NumberToWString(unsigned int value) { return DecimalText(false, value); }

int64_t WStringToInt64(const std::wstring& text) {
    if (text.empty()) return 0;
    size_t start = 0;
    bool negative = false;
    if (text[0] == L'+') {
        start = 1;
    } else if (text[0] == L'-') {
        start = 1;
        negative = true;
    }
    // Unsigned arithmetic: too many digits wrap instead of overflowing.
    uint64_t value = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const wchar_t c = text[i];
        // A non-digit still moves the earlier digits up one place: "12a4" gives 1204 here, where
        // WToInt stops at 12. A sign counts only as the first character, so " -5" gives 5.
        const uint64_t digit = (c >= L'0' && c <= L'9') ? static_cast<uint64_t>(c - L'0') : 0;
        value = value * 10 + digit;
    }
    if (negative) value = 0 - value;
    return static_cast<int64_t>(value);
}

int WToInt(const std::wstring& text) {
    // The bounds keep the result within int, so the cast loses nothing.
    return static_cast<int>(LeadingInteger(text.c_str(), text.size(), INT_MIN, INT_MAX));
}

int64_t ParseLeadingInteger(const char* text, size_t size) {
    if (!text) return 0;
    return LeadingInteger(text, size, LLONG_MIN, LLONG_MAX);
}

std::wstring MultiByteToWString(const std::string& text) { return Gbk936ToWide(text); }

std::string WStringToMultiByte(const std::wstring& text) { return WideToGbk936(text); }

std::wstring SystemText(const char* text) {
    if (!text) return std::wstring();
    return Utf8ToWide(std::string_view(text, std::strlen(text)));
}

std::wstring SystemErrorText(int32_t number) { return SystemText(ACE_OS::strerror(number)); }

std::vector<std::wstring> SplitString(const std::wstring& text, const std::wstring& delimiter,
                                      bool dropDelimiter, bool skipEmpty) {
    std::vector<std::wstring> fields;
    if (delimiter.empty()) {
        // The search would find an empty delimiter at the same place forever.
        if (!text.empty()) fields.push_back(text);
        return fields;
    }
    size_t position = 0;
    // With "," the text "a,,b," gives "a", "", "b" when the delimiter is dropped: the empty rest
    // after the last one adds no field. skipEmpty also removes the middle field, but has no effect
    // when delimiters are kept, since such a field holds at least the delimiter.
    while (true) {
        const size_t found = text.find(delimiter, position);
        if (found == std::wstring::npos) {
            if (position < text.size()) fields.push_back(text.substr(position));
            break;
        }
        std::wstring field = text.substr(position, found - position);
        if (!dropDelimiter) field += delimiter;
        if (!(field.empty() && skipEmpty)) fields.push_back(std::move(field));
        position = found + delimiter.size();
    }
    return fields;
}

}  // namespace RADOZEZ
