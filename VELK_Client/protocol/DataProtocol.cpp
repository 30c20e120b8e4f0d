#include "protocol/DataProtocol.h"

#include <charconv>
#include <system_error>

namespace VELK {

std::wstring GreetingWithWindow(int window) {
    std::wstring text(kGreetingAccepted);
    text.push_back(L'\0');
    return text + kWindowOffer + std::to_wstring(window);
}

int OfferedWindow(const std::wstring& tail) {
    const std::wstring prefix(kWindowOffer);
    if (!tail.starts_with(prefix) || tail.size() == prefix.size()) return 0;
    int window = 0;
    for (size_t i = prefix.size(); i < tail.size(); ++i) {
        if (tail[i] < L'0' || tail[i] > L'9') return 0;
        window = window * 10 + (tail[i] - L'0');
        if (window > kMaxFolderWindow) return 0;
    }
    return window;
}

std::wstring GrantWithEagerOffer(unsigned port, int64_t bytes) {
    std::wstring text = std::to_wstring(port);
    text.push_back(L'\0');
    return text + kEagerOffer + std::to_wstring(bytes);
}

int64_t OfferedEagerBytes(const std::wstring& tail) {
    const std::wstring prefix(kEagerOffer);
    if (!tail.starts_with(prefix) || tail.size() == prefix.size()) return 0;
    int64_t bytes = 0;
    for (size_t i = prefix.size(); i < tail.size(); ++i) {
        if (tail[i] < L'0' || tail[i] > L'9') return 0;
        bytes = bytes * 10 + (tail[i] - L'0');
        if (bytes > kMaxEagerBytes) return 0;
    }
    return bytes;
}

std::string NumberPairText(int64_t first, int64_t second) {
    return std::to_string(first) + " " + std::to_string(second);
}

bool ParseNumberPair(const std::string& text, int64_t& first, int64_t& second) {
    const char* end = text.data() + text.size();
    const auto one = std::from_chars(text.data(), end, first);
    if (one.ec != std::errc() || one.ptr == end || *one.ptr != ' ') return false;
    const auto two = std::from_chars(one.ptr + 1, end, second);
    return two.ec == std::errc() && two.ptr == end;
}

}  // namespace VELK
