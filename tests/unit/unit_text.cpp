// Number and text conversions, splitting, and the byte forms of wide text.
#include <gtest/gtest.h>

#include <clocale>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/CharacterSets.h"
#include "support/RuntimeStrings.h"

using namespace RADOZEZ;

namespace {

// Checks the conversions between numbers, wide text, UTF-8, UTF-16LE, GBK and system messages,
// mostly by tables that are run row by row with the input in the failure message. The number
// parsers differ on purpose in what they do with stray characters and overflow, and the decoders
// differ in whether bad input is replaced or ends the text. LocaleNow asks for the current locale
// without changing it and returns a copy, because a later setlocale call may overwrite the text it
// gets. The GBK test calls it before and after converting.
std::string LocaleNow() {
    const char* name = std::setlocale(LC_ALL, nullptr);
    return name ? name : "";
}

TEST(NumberToWString, EveryFormGivesThePlainDecimalText) {
    struct Case {
        long long value;
        const wchar_t* text;
    };
    // All values fit into an int, so the casts below lose nothing and each form must give the same
    // text. The smallest int is written as a subtraction because 2147483648 is itself no int.
    const Case cases[] = {
        {0, L"0"},           {5, L"5"},     {-5, L"-5"},      {6, L"6"},
        {-6, L"-6"},         {10, L"10"},   {-10, L"-10"},    {1234567, L"1234567"},
        {-2147483647 - 1, L"-2147483648"},  {2147483647, L"2147483647"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NumberToWString(c.value), c.text) << c.value;
        EXPECT_EQ(NumberToWString(static_cast<long>(c.value)), c.text) << c.value;
        EXPECT_EQ(NumberToWString(static_cast<int>(c.value)), c.text) << c.value;
        EXPECT_EQ(NumberToWString(static_cast<int64_t>(c.value)), c.text) << c.value;
    }
}

// The smallest values have no positive counterpart in their own type, so a conversion that simply
// negates them would overflow. The unsigned values must not pass through a signed type, where
// 4294967295 could turn into -1.
TEST(NumberToWString, ExtremeValuesKeepAllTheirDigits) {
    EXPECT_EQ(NumberToWString(LLONG_MAX), L"9223372036854775807");
    EXPECT_EQ(NumberToWString(LLONG_MIN), L"-9223372036854775808");
    // The width of long depends on the platform, so the expected text is computed.
    EXPECT_EQ(NumberToWString(LONG_MIN), SystemText(std::to_string(LONG_MIN).c_str()));
    EXPECT_EQ(NumberToWString(INT64_MIN), L"-9223372036854775808");
    EXPECT_EQ(NumberToWString(INT_MIN), L"-2147483648");
    EXPECT_EQ(NumberToWString(ULLONG_MAX), L"18446744073709551615");
    EXPECT_EQ(NumberToWString(size_t{42}), L"42");
    EXPECT_EQ(NumberToWString(4294967295u), L"4294967295");
}

// A character that is no digit counts as 0 but still takes a decimal place. "12.5" runs through 1,
// 12, 120 and 1205, and "1x" gives 10. Callers that need parsing to stop at such a character want
// WToInt or ParseLeadingInteger.
TEST(WStringToInt64, EveryCharacterAfterTheSignIsADigit) {
    struct Case {
        const wchar_t* text;
        int64_t value;
    };
    const Case cases[] = {
        {L"", 0},
        {L"+", 0},
        {L"-", 0},
        {L"-42", -42},
        {L"+7", 7},
        {L"12.5", 1205},
        {L" 3", 3},
        {L"1x", 10},
        {L"5368709120", 5368709120LL},
        {L"9223372036854775807", INT64_MAX},
        {L"-9223372036854775808", INT64_MIN},
        // Too many digits wrap modulo 2^64.
        {L"18446744073709551616", 0},
        {L"9223372036854775808", INT64_MIN},
        {L"99999999999999999999999999", static_cast<int64_t>(15908979783594147839ULL)},
    };
    for (const auto& c : cases) EXPECT_EQ(WStringToInt64(c.text), c.value) << c.text;
}

// Unlike WStringToInt64, this skips leading blanks, stops at the first character that is no digit
// and clamps to the int range. The sign must touch its digits, so "- 8" gives 0. Leading zeros do
// not count towards overflow: the 25-character text still gives 12.
TEST(WToInt, ReadsLeadingDigitsAndSaturates) {
    struct Case {
        const wchar_t* text;
        int value;
    };
    const Case cases[] = {
        {L"", 0},
        {L"abc", 0},
        {L"  \t42xyz", 42},
        {L"-17", -17},
        {L"+8", 8},
        {L"- 8", 0},
        {L"12.5", 12},
        {L"2147483647", INT_MAX},
        {L"2147483648", INT_MAX},
        {L"-2147483648", INT_MIN},
        {L"-99999999999999999999", INT_MIN},
        {L"0000000000000000000000012", 12},
    };
    for (const auto& c : cases) EXPECT_EQ(WToInt(c.text), c.value) << c.text;
}

// The size limits the reading, not a terminator: "123" with size 2 gives 12. A zero byte inside
// the bound ends the number as well, so " 77" followed by a zero and "99" gives 77.
TEST(ParseLeadingInteger, StaysWithinItsBound) {
    struct Case {
        const char* text;
        size_t size;
        int64_t value;
    };
    const Case cases[] = {
        {"123", 3, 123},
        {"123", 2, 12},
        {"123", 0, 0},
        {" 77\0" "99", 6, 77},
        {"-12ab", 5, -12},
        {"99999999999999999999", 20, INT64_MAX},
        {"-99999999999999999999", 21, INT64_MIN},
        {"", 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseLeadingInteger(c.text, c.size), c.value) << c.text;
    // A null pointer gives 0 even with a nonzero size.
    EXPECT_EQ(ParseLeadingInteger(nullptr, 10), 0);

    // 255 digits with no terminator after them: the sanitizers catch a read
    // beyond the buffer.
    auto header = std::make_unique<char[]>(255);
    std::memset(header.get(), '9', 255);
    EXPECT_EQ(ParseLeadingInteger(header.get(), 255), INT64_MAX);
    std::memset(header.get(), '0', 255);
    // The only nonzero digit is the last byte inside the bound, so stopping one byte early would
    // give 0, and clamping by the number of digits would give INT64_MAX.
    header[254] = '7';
    EXPECT_EQ(ParseLeadingInteger(header.get(), 255), 7);
}

// Empty fields at the start and in the middle are kept unless skipEmpty is set, but a delimiter at
// the end opens no further field: "a," gives just "a". With dropDelimiter false, each field keeps
// the delimiter that ended it, so "," is a field of its own and not an empty one. An empty
// delimiter leaves the text whole.
TEST(SplitString, FieldsAsTheCallersUseThem) {
    struct Case {
        const wchar_t* text;
        const wchar_t* delimiter;
        bool dropDelimiter;
        bool skipEmpty;
        std::vector<std::wstring> fields;
    };
    const Case cases[] = {
        {L"", L",", true, false, {}},
        {L"abc", L",", true, false, {L"abc"}},
        {L"a,b", L",", true, false, {L"a", L"b"}},
        {L"a,,b", L",", true, false, {L"a", L"", L"b"}},
        {L",a", L",", true, false, {L"", L"a"}},
        {L"a,", L",", true, false, {L"a"}},
        {L"h||~~||8080||~~||||~~||u", L"||~~||", true, false, {L"h", L"8080", L"", L"u"}},
        {L"10.0.0.1 10.0.0.2", L" ", true, false, {L"10.0.0.1", L"10.0.0.2"}},
        {L"a,,b", L",", true, true, {L"a", L"b"}},
        {L"a,b,", L",", false, false, {L"a,", L"b,"}},
        {L"a,b", L",", false, false, {L"a,", L"b"}},
        {L",", L",", false, true, {L","}},
        {L"abc", L"", true, false, {L"abc"}},
        {L"", L"", true, false, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SplitString(c.text, c.delimiter, c.dropDelimiter, c.skipEmpty), c.fields)
            << WideToUtf8(c.text) << " split at [" << WideToUtf8(c.delimiter) << "]";
    }
}

// One wchar_t holds a whole code point here. Lone surrogates are encoded like other three-byte
// values, so that such text survives the way there and back. A value above U+10FFFF becomes U+FFFD
// and cannot be recovered.
TEST(Utf8, RoundTripsAndKeepsLoneSurrogates) {
    const std::wstring texts[] = {
        L"",
        L"plain ascii",
        L"\u00e9t\u00e9 \u4e2d\u6587",
        std::wstring(1, static_cast<wchar_t>(0x1F600)) + L"x",
        std::wstring(1, static_cast<wchar_t>(0xD800)),
        std::wstring(1, static_cast<wchar_t>(0xDFFF)) + L"z",
    };
    for (const auto& text : texts) EXPECT_EQ(Utf8ToWide(WideToUtf8(text)), text);
    EXPECT_EQ(WideToUtf8(L"\u4e2d"), "\xe4\xb8\xad");
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x1F600))), "\xf0\x9f\x98\x80");
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xed\xa0\x80");
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xef\xbf\xbd");
}

// Decoding and validity are separate questions: the bytes ed a0 80 decode to the lone surrogate
// D800, yet IsValidUtf8 refuses them. Overlong forms give one replacement for each byte, while a
// sequence cut short gives a single one.
TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::wstring text;
        bool valid;
    };
    // The literal "a\xff" "b" is split because b is a hex digit and would otherwise join the
    // escape.
    const Case cases[] = {
        {"abc", L"abc", true},
        {"\xe4\xb8\xad", L"\u4e2d", true},
        {"a\xff" "b", L"a\ufffd" "b", false},
        {"\xc0\xaf", L"\ufffd\ufffd", false},          // overlong '/'
        {"\xe0\x80\xaf", L"\ufffd\ufffd\ufffd", false},  // overlong '/'
        {"\xe4\xb8", L"\ufffd", false},                  // cut short
        {"\xf4\x90\x80\x80", L"\ufffd\ufffd\ufffd\ufffd", false},  // beyond U+10FFFF
        {"\xed\xa0\x80", std::wstring(1, static_cast<wchar_t>(0xD800)), false},
        {"\x80", L"\ufffd", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToWide(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.bytes;
    }
}

// For U+1F600, subtracting 0x10000 leaves 0xF600. Its upper bits 0x3D give D83D and its lower ten
// bits 0x200 give DE00, stored low byte first as 3d d8 00 de.
TEST(Utf16Le, PairsOutsideTheBmpAndLoneSurrogatesKept) {
    struct Case {
        std::wstring text;
        std::string bytes;
    };
    const Case cases[] = {
        {L"A", std::string("A\0", 2)},
        {L"\u4e2d", std::string("\x2d\x4e", 2)},
        {std::wstring(1, static_cast<wchar_t>(0x1F600)), std::string("\x3d\xd8\x00\xde", 4)},
        {std::wstring(1, static_cast<wchar_t>(0x10FFFF)), std::string("\xff\xdb\xff\xdf", 4)},
        {std::wstring(1, static_cast<wchar_t>(0xD800)) + L"a", std::string("\x00\xd8" "a\0", 4)},
        {std::wstring(1, static_cast<wchar_t>(0xDC00)), std::string("\x00\xdc", 2)},
        // A low surrogate before a high one is two lone values, not a pair.
        {std::wstring{static_cast<wchar_t>(0xDC00), static_cast<wchar_t>(0xD800)},
         std::string("\x00\xdc\x00\xd8", 4)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideToUtf16Le(c.text), c.bytes);
        // Utf16Length counts 16-bit units and not characters, so U+1F600 has length 2 and takes 4
        // bytes.
        EXPECT_EQ(Utf16Length(c.text) * 2, c.bytes.size());
        EXPECT_EQ(Utf16LeToWide(c.bytes.data(), c.bytes.size()), c.text);
    }
}

TEST(Utf16Le, DecodingStopsAtZeroAndIgnoresAnOddByte) {
    // The units are a, b, zero and c, so the c after the zero is not returned.
    const std::string bytes("a\0b\0\0\0c\0", 8);
    EXPECT_EQ(Utf16LeToWide(bytes.data(), bytes.size()), L"ab");
    const std::string odd("a\0b", 3);
    EXPECT_EQ(Utf16LeToWide(odd.data(), odd.size()), L"a");
    // A high surrogate cut off at the end stays a lone value.
    const std::string cut("\x3d\xd8", 2);
    EXPECT_EQ(Utf16LeToWide(cut.data(), cut.size()), std::wstring(1, static_cast<wchar_t>(0xD83D)));
    EXPECT_EQ(Utf16LeToWide(nullptr, 0), L"");
}

// The locale belongs to the whole process, so a conversion that switched it would disturb other
// threads. Each Chinese character takes two bytes in GBK, and ASCII passes through unchanged.
TEST(MultiByte, Gbk936RoundTripAndLocaleUntouched) {
    const std::string before = LocaleNow();
    const std::wstring chinese = L"\u4e2d\u6587\u6d4b\u8bd5 ok";
    const std::string gbk = "\xd6\xd0\xce\xc4\xb2\xe2\xca\xd4 ok";
    EXPECT_EQ(WStringToMultiByte(chinese), gbk);
    EXPECT_EQ(MultiByteToWString(gbk), chinese);

    const std::wstring ascii = L"No such file or directory 123";
    EXPECT_EQ(WStringToMultiByte(ascii), "No such file or directory 123");
    EXPECT_EQ(MultiByteToWString(WStringToMultiByte(ascii)), ascii);
    EXPECT_EQ(LocaleNow(), before);
}

// These conversions cut the text at the first character they cannot convert, whereas Utf8ToWide
// puts in U+FFFD and goes on. An embedded zero ends the text in both directions too.
TEST(MultiByte, UnconvertibleInputEndsTheText) {
    // U+1F600 has no GBK form; an invalid GBK lead ends the text as well.
    EXPECT_EQ(WStringToMultiByte(L"ab" + std::wstring(1, static_cast<wchar_t>(0x1F600)) + L"cd"),
              "ab");
    EXPECT_EQ(MultiByteToWString(std::string("ab\xff" "cd")), L"ab");
    EXPECT_EQ(MultiByteToWString(std::string("ab\0cd", 5)), L"ab");
    EXPECT_EQ(WStringToMultiByte(std::wstring(L"ab\0cd", 5)), "ab");
    EXPECT_EQ(MultiByteToWString(""), L"");
}

// A null pointer gives empty text, and a bad byte is replaced instead of cutting the message. An
// unknown error number must still give some text.
TEST(SystemText, DecodesUtf8AndNeverThrows) {
    EXPECT_EQ(SystemText("Permission denied"), L"Permission denied");
    EXPECT_EQ(SystemText(nullptr), L"");
    EXPECT_EQ(SystemText("caf\xc3\xa9 \xff"), L"caf\u00e9 \ufffd");
    EXPECT_EQ(SystemErrorText(ENOENT), SystemText(std::strerror(ENOENT)));
    EXPECT_FALSE(SystemErrorText(-1).empty());
}

}  // namespace
