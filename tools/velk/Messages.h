// What velk says on standard error: "velk: <text> (error N)" for a failure
// the library reported (DescribeFailure), "velk: <text>" for everything else.
#pragma once

#include <string>

namespace velk_cli {

void ReportError(const std::string& text);
// A library or server text made safe for one terminal line: line ends
// become blanks, other control characters are shown escaped.
std::string OneLine(const std::wstring& text);
std::string OneLine(const std::string& utf8);

}  // namespace velk_cli

namespace velk_cli {

// What a failed call was talking to, for DescribeFailure.
struct FailureContext {
    std::string server;        // as given (one or more addresses)
    int port = 0;
    std::string proxyUrl;      // as given; empty without a proxy
    std::string proxyAddress;  // "host:port" of the proxy
    bool firstExchange = false;  // nothing of this session was answered yet
};

// The library's text and number in the user's words where the number says
// what happened (a refused or unreachable server or proxy, a port that is
// not a velk server, a file where a folder was meant, a local file that
// cannot be read or written), otherwise the text as it is; " (error N)"
// follows either way.
std::string DescribeFailure(const std::wstring& text, long number, const FailureContext& where);

// One failed file of a transfer as the library names it (a line of a folder
// task's failure list, or a task's text): a local file that cannot be read
// ("PATH connect failed. WHY") or written ("PATH create failed. WHY") said
// as such, any other text as it is.
std::string DescribeFileFailure(const std::wstring& text);

}  // namespace velk_cli
