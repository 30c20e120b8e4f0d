#include "protocol/DataProtocol.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>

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

std::string NumberPairText(int64_t first, int64_t second) {
    return std::to_string(first) + " " + std::to_string(second);
}

bool ParseNumberPair(const std::string& text, int64_t& first, int64_t& second) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    first = std::strtoll(begin, &end, 10);
    if (end == begin || *end != ' ' || errno != 0) return false;
    begin = end + 1;
    second = std::strtoll(begin, &end, 10);
    return end != begin && *end == '\0' && errno == 0;
}

}  // namespace VELK
