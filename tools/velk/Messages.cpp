#include "Messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "WideText.h"

namespace velk_cli {

namespace {

void WriteError(const std::string& line) {
    std::string text = "velk: " + line + "\n";
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

std::string OneLine(const std::string& utf8) {
    std::string out;
    for (unsigned char c : utf8) {
        if (c == '\n' || c == '\r' || c == '\t') {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string OneLine(const std::wstring& text) { return OneLine(ToUtf8(text)); }

void ReportLibraryError(const std::wstring& text, long number) {
    std::string line = OneLine(text);
    if (line.empty()) line = "the operation failed";
    WriteError(line + " (error " + std::to_string(number) + ")");
}

void ReportError(const std::string& text) { WriteError(OneLine(text)); }

}  // namespace velk_cli
