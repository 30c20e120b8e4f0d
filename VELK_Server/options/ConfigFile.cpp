#include "options/ConfigFile.h"

#include <sstream>

namespace VELK_Server {

namespace {

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\f\v");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r\f\v");
    return text.substr(first, last - first + 1);
}

std::string Unquoted(const std::string& text) {
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front())
        return text.substr(1, text.size() - 2);
    return text;
}

// For messages: the line as written, cut short.
std::string Shown(const std::string& line) {
    constexpr size_t kShown = 60;
    return "\"" + (line.size() > kShown ? line.substr(0, kShown) + "..." : line) + "\"";
}

}  // namespace

bool CheckConfigLines(const std::string& text,
                      const std::function<bool(const std::string&)>& optionNamed,
                      std::string& error) {
    std::istringstream lines(text);
    std::string raw;
    int number = 0;
    while (std::getline(lines, raw)) {
        ++number;
        const std::string line = Trimmed(raw);
        const std::string where = "line " + std::to_string(number) + ": ";
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            std::string lower;
            for (char c : line) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            if (lower == "[default]") continue;
            error = where + Shown(line) +
                    " is not an option line (KEY = VALUE); this file has no sections";
            return false;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            error = where + Shown(line) + " is not an option line (KEY = VALUE)";
            return false;
        }
        const std::string key = Unquoted(Trimmed(line.substr(0, equals)));
        std::string value = Trimmed(line.substr(equals + 1));
        const size_t comment = value.find('#');
        if (comment != std::string::npos) value = Trimmed(value.substr(0, comment));
        if (key.empty()) {
            error = where + Shown(line) + " has no key before its '='";
            return false;
        }
        if (!optionNamed(key)) {
            error = where + "\"" + key + "\" is not an option of velk-server";
            return false;
        }
        if (value.empty()) {
            error = where + "\"" + key + "\" has no value";
            return false;
        }
        if (value.size() > 1 && value.front() == '[') {
            const int opened = number;
            while (value.back() != ']') {
                if (!std::getline(lines, raw)) {
                    error = "line " + std::to_string(opened) + ": the list of \"" + key +
                            "\" has no closing ']'";
                    return false;
                }
                ++number;
                value = Trimmed(raw);
                if (value.empty()) value = " ";
            }
        }
    }
    return true;
}

}  // namespace VELK_Server
