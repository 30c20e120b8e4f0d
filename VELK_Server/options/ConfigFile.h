// The configuration file's lines, checked before any of them is used: a
// junk line or a key that names no option is refused with its line number,
// so that a mistyped option never passes unnoticed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace VELK_Server {

// A configuration file larger than this is not one.
constexpr size_t kMaxConfigFileBytes = 1 << 20;

// Each line is blank, a comment ('#' or ';'), "[default]", or KEY = VALUE
// where optionNamed(KEY) holds; a VALUE that opens a list with '[' may go
// on over the next lines up to its ']'. False with "line N: ..." as error.
bool CheckConfigLines(const std::string& text,
                      const std::function<bool(const std::string&)>& optionNamed,
                      std::string& error);

}  // namespace VELK_Server
