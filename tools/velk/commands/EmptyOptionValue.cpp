/*
 * Scans the raw words for a long option that ends at its '=', reporting the first one found.
 */
#include "commands/EmptyOptionValue.h"

#include "view/Messages.h"

namespace velk_cli {

bool ReportEmptyOptionValue(const std::vector<std::string>& words) {
    for (const std::string& word : words) {
        if (word == "--") return false;
        // "--a=" is caught; "--=" is too short to name an option, and "--x=a=" has a value, "a=".
        if (word.size() > 3 && word.rfind("--", 0) == 0 && word.back() == '=' &&
            word.find('=') == word.size() - 1) {
            const std::string name = word.substr(0, word.size() - 1);
            ReportError(OneLine(word) + ": no value after the '='; give one (" + OneLine(name) +
                        "=VALUE) or leave " + OneLine(name) + " out");
            return true;
        }
    }
    return false;
}

}  // namespace velk_cli
