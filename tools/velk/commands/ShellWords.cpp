/*
 * Splits a line in one pass, both for running commands and for completion, which uses the words
 * even when a quote is open.
 */
#include "commands/Shell.h"

namespace velk_cli {

bool SplitShellWords(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word.push_back(c);
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            // Set here so that '' still yields an empty word.
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    // Words finished before the open quote stay in the list.
    if (quote) return false;
    if (inWord) words.push_back(word);
    return true;
}

}  // namespace velk_cli
