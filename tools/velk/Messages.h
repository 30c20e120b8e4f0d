// What velk says on standard error: "velk: <text> (error N)" for a failure
// the library reported, "velk: <text>" for everything else.
#pragma once

#include <string>

namespace velk_cli {

void ReportLibraryError(const std::wstring& text, long number);
void ReportError(const std::string& text);
// A library or server text made safe for one terminal line: line ends
// become blanks, other control characters are shown escaped.
std::string OneLine(const std::wstring& text);
std::string OneLine(const std::string& utf8);

}  // namespace velk_cli
