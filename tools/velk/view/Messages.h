// What velk says on standard error: "velk: <text> (error N)" for a failure
// the library reported (DescribeFailure), "velk: <text>" for everything else.
#pragma once

#include <functional>
#include <string>

#include "settings/ProxyProbe.h"

namespace velk_cli {

void ReportError(const std::string& text);
// Sees every line ReportError writes (as written, without "velk: ") until
// it is replaced; null: none.
void WatchErrors(std::function<void(const std::string&)> watcher);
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
    // Asks a SOCKS proxy again why it did not connect (the library does
    // not say); unset: the message goes without the proxy's reason.
    std::function<ProxyVerdict()> askProxy;
    // Seconds the failed call waited for its answer; -1 when not known.
    double waitedSeconds = -1;
    // Set when a relay of velk's own before the proxy could not reach it:
    // a tunnel that failed is said so.
    std::string relayFailure;
};

// The library's text and number in the user's words where the number says
// what happened (a refused or unreachable server or proxy, a proxy that
// would not connect and what it answered, a port that is not a velk server,
// a file where a folder was meant, a local file that cannot be read or
// written), otherwise the text as it is. " (error N)" follows where the
// number is the system's (not for -1, 0 or a proxy's refusal).
std::string DescribeFailure(const std::wstring& text, long number, const FailureContext& where);

// One failed file of a transfer as the library names it (a line of a folder
// task's failure list, or a task's text): a local file that cannot be read
// ("PATH connect failed. WHY") or written ("PATH create failed. WHY") said
// as such, any other text as it is.
std::string DescribeFileFailure(const std::wstring& text);

// A proxy URL as messages show it: without its password.
std::string ProxyForMessages(const std::string& url);

}  // namespace velk_cli
