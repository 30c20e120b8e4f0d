#include "platform/CharacterSets.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace RADOZEZ {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// wchar_t is signed on this platform: take its bits as a code point.
char32_t CodePoint(wchar_t c) { return static_cast<char32_t>(static_cast<uint32_t>(c)); }

// Decodes one sequence at bytes[pos]. Returns the number of bytes taken
// (at least 1) and the value in out; invalid input gives kReplacement and
// takes the longest prefix that could have started a valid sequence.
// allowSurrogates accepts the three-byte form of a surrogate value.
size_t DecodeOne(std::string_view bytes, size_t pos, bool allowSurrogates, char32_t& out,
                 bool& valid) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    valid = true;
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    size_t length;
    char32_t value;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;                      // overlong
        if (lead == 0xED && !allowSurrogates) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        valid = false;
        out = kReplacement;
        return 1;
    }
    for (size_t i = 1; i < length; ++i) {
        if (pos + i >= bytes.size()) {
            valid = false;
            out = kReplacement;
            return i;
        }
        const auto b = static_cast<unsigned char>(bytes[pos + i]);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) {
            valid = false;
            out = kReplacement;
            return i;
        }
        value = (value << 6) | (b & 0x3F);
    }
    out = value;
    return length;
}

// One iconv handle per call: no shared state between threads, and the
// process locale is never consulted.
class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
    ~IconvHandle() {
        if (ok()) iconv_close(handle_);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return handle_; }

private:
    iconv_t handle_;
};

// These conversions build failure messages between a failure and the
// reading of its number; iconv's own errno (E2BIG, EILSEQ) must not become
// that number.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int saved_;
};

// Converts until the input ends or a sequence cannot be converted; what was
// converted before that is kept.
std::string ConvertPrefix(iconv_t handle, const char* input, size_t size) {
    std::string out;
    std::vector<char> buffer(size * 2 + 16);
    char* in = const_cast<char*>(input);  // iconv's interface is not const
    size_t inLeft = size;
    while (true) {
        char* outPtr = buffer.data();
        size_t outLeft = buffer.size();
        const size_t result = iconv(handle, inLeft > 0 ? &in : nullptr, &inLeft, &outPtr, &outLeft);
        out.append(buffer.data(), buffer.size() - outLeft);
        if (result != static_cast<size_t>(-1)) {
            if (inLeft == 0) break;
            continue;
        }
        if (errno == E2BIG) continue;
        break;  // EILSEQ or EINVAL: the text ends there
    }
    return out;
}

}  // namespace

// Both directions are sized first and written in place: whole documents of
// many thousand entries pass through here, mostly ASCII.
std::string WideToUtf8(std::wstring_view text) {
    size_t bytes = 0;
    for (const wchar_t w : text) {
        char32_t c = CodePoint(w);
        if (c > kMaxCodePoint) c = kReplacement;
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    std::string out(bytes, '\0');
    auto* next = reinterpret_cast<unsigned char*>(out.data());
    for (const wchar_t w : text) {
        char32_t c = CodePoint(w);
        if (c < 0x80) {
            *next++ = static_cast<unsigned char>(c);
            continue;
        }
        if (c > kMaxCodePoint) c = kReplacement;
        if (c < 0x800) {
            *next++ = static_cast<unsigned char>(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            *next++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *next++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        } else {
            *next++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *next++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *next++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        }
        *next++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::wstring Utf8ToWide(std::string_view bytes) {
    // Never more characters than bytes.
    std::wstring out(bytes.size(), L'\0');
    wchar_t* next = out.data();
    size_t pos = 0;
    while (pos < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[pos]);
        if (lead < 0x80) {
            *next++ = static_cast<wchar_t>(lead);
            ++pos;
            continue;
        }
        char32_t c;
        bool valid;
        pos += DecodeOne(bytes, pos, true, c, valid);
        *next++ = static_cast<wchar_t>(c);
    }
    out.resize(static_cast<size_t>(next - out.data()));
    return out;
}

bool IsValidUtf8(std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c;
        bool valid;
        pos += DecodeOne(bytes, pos, false, c, valid);
        if (!valid) return false;
    }
    return true;
}

std::string WideToUtf16Le(std::wstring_view text) {
    // Sized first and written in place: listings of many thousand entries
    // travel this way, and byte-wise appends dominated their cost.
    // Two bytes more than the text needs, cut off at the end: the frame
    // appends its terminator there without moving the whole text again.
    const size_t bytes = Utf16Length(text) * 2;
    std::string out(bytes + 2, '\0');
    auto* next = reinterpret_cast<unsigned char*>(out.data());
    for (wchar_t w : text) {
        char32_t c = CodePoint(w);
        if (c > kMaxCodePoint) c = kReplacement;
        if (c < 0x10000) {
            // A lone surrogate travels as its own value.
            next[0] = static_cast<unsigned char>(c & 0xFF);
            next[1] = static_cast<unsigned char>(c >> 8);
            next += 2;
        } else {
            c -= 0x10000;
            const char32_t high = 0xD800 + (c >> 10);
            const char32_t low = 0xDC00 + (c & 0x3FF);
            next[0] = static_cast<unsigned char>(high & 0xFF);
            next[1] = static_cast<unsigned char>(high >> 8);
            next[2] = static_cast<unsigned char>(low & 0xFF);
            next[3] = static_cast<unsigned char>(low >> 8);
            next += 4;
        }
    }
    out.resize(bytes);
    return out;
}

std::wstring Utf16LeToWide(const char* bytes, size_t size) {
    std::wstring out;
    const size_t units = size / 2;
    auto unitAt = [bytes](size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    // Written in place, then cut to what was decoded.
    out.resize(units);
    wchar_t* next = out.data();
    for (size_t i = 0; i < units; ++i) {
        const char32_t unit = unitAt(i);
        if (unit == 0) break;
        if (IsHighSurrogate(unit) && i + 1 < units && IsLowSurrogate(unitAt(i + 1))) {
            const char32_t low = unitAt(++i);
            *next++ = static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else {
            *next++ = static_cast<wchar_t>(unit);
        }
    }
    out.resize(static_cast<size_t>(next - out.data()));
    return out;
}

size_t Utf16Length(std::wstring_view text) {
    size_t units = 0;
    for (wchar_t w : text) {
        const char32_t c = CodePoint(w);
        units += (c >= 0x10000 && c <= kMaxCodePoint) ? 2 : 1;
    }
    return units;
}

std::wstring Gbk936ToWide(std::string_view bytes) {
    // The runtime conversion stops at the first zero byte.
    bytes = bytes.substr(0, bytes.find('\0'));
    const ErrnoKeeper keep;
    std::wstring out;
    IconvHandle handle("WCHAR_T", "GBK");
    if (!handle.ok()) {
        for (char b : bytes) {
            if (static_cast<unsigned char>(b) >= 0x80) break;
            out.push_back(static_cast<wchar_t>(b));
        }
        return out;
    }
    const std::string converted = ConvertPrefix(handle.get(), bytes.data(), bytes.size());
    out.resize(converted.size() / sizeof(wchar_t));
    std::memcpy(out.data(), converted.data(), out.size() * sizeof(wchar_t));
    return out;
}

std::string WideToGbk936(std::wstring_view text) {
    text = text.substr(0, text.find(L'\0'));
    const ErrnoKeeper keep;
    std::string out;
    IconvHandle handle("GBK", "WCHAR_T");
    if (!handle.ok()) {
        for (wchar_t c : text) {
            if (CodePoint(c) >= 0x80) break;
            out.push_back(static_cast<char>(c));
        }
        return out;
    }
    out = ConvertPrefix(handle.get(), reinterpret_cast<const char*>(text.data()),
                        text.size() * sizeof(wchar_t));
    return out.substr(0, out.find('\0'));
}

}  // namespace RADOZEZ
