// "--exclude=" with nothing after the '=': CLI11 would take the next word
// as the value (a path, or another option), so such a word is refused
// before the command line is parsed.
#pragma once

#include <string>
#include <vector>

namespace velk_cli {

// Says which word is "--NAME=" without a value, and returns true, when one
// is (words before a "--" only).
bool ReportEmptyOptionValue(const std::vector<std::string>& words);

}  // namespace velk_cli
