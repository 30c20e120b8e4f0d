#include "WideText.h"

#include <errno.h>
#include <iconv.h>

#include <vector>

namespace velk_cli {

namespace {

// One conversion handle per call: iconv handles keep shift state and are
// not to be shared between threads.
class Converter {
public:
    Converter(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
    ~Converter() {
        if (valid()) iconv_close(handle_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return handle_; }

private:
    iconv_t handle_;
};

}  // namespace

std::wstring FromUtf8(std::string_view text, bool* ok) {
    if (ok) *ok = true;
    std::wstring out;
    if (text.empty()) return out;
    Converter conv("WCHAR_T", "UTF-8");
    if (!conv.valid()) {
        for (unsigned char c : text) out.push_back(c < 0x80 ? static_cast<wchar_t>(c) : L'?');
        return out;
    }
    std::vector<wchar_t> buffer(text.size() + 1);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char* outPtr = reinterpret_cast<char*>(buffer.data());
    size_t outLeft = buffer.size() * sizeof(wchar_t);
    // Every UTF-8 sequence yields at most one wide character, so the buffer
    // cannot overflow; a failure is an invalid or cut sequence.
    if (iconv(conv.get(), &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) && ok)
        *ok = false;
    out.assign(buffer.data(),
               (reinterpret_cast<wchar_t*>(outPtr) - buffer.data()));
    return out;
}

std::string ToUtf8(std::wstring_view text) {
    std::string out;
    if (text.empty()) return out;
    Converter conv("UTF-8", "WCHAR_T");
    if (!conv.valid()) {
        for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        return out;
    }
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(text.data()));
    size_t inLeft = text.size() * sizeof(wchar_t);
    char buffer[4096];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof(buffer);
        size_t rc = iconv(conv.get(), &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        if (rc == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // A character UTF-8 cannot carry: replace it and go on.
            out.append("\xEF\xBF\xBD");
            in += sizeof(wchar_t);
            inLeft -= sizeof(wchar_t) <= inLeft ? sizeof(wchar_t) : inLeft;
        }
    }
    return out;
}

}  // namespace velk_cli
