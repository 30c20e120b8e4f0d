// Wide text (what the library speaks) to and from UTF-8 (what the terminal,
// the command line and the file system speak here).
#pragma once

#include <string>
#include <string_view>

namespace velk_cli {

// The library's own conversions. Invalid UTF-8 sets *ok to false (when
// given; its bytes become U+FFFD); callers refuse such arguments rather than
// send mangled paths.
std::wstring FromUtf8(std::string_view text, bool* ok = nullptr);
// Characters UTF-8 cannot carry (a lone surrogate kept from the wire)
// become U+FFFD, so that printing never fails.
std::string ToUtf8(std::wstring_view text);

}  // namespace velk_cli
