#include "Messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "WideText.h"
#include "support/RuntimeStrings.h"

namespace velk_cli {

namespace {

// write may take only part of the text or be interrupted by a signal, so the loop goes on from
// where it stopped. Any other failure ends it silently, as there is nowhere left to report it.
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

// Keeps control characters from splitting a message or steering the terminal: "a\r\nb" becomes "a
// b", and an escape byte becomes the text \x1b. The unsigned type lets UTF-8 bytes from 0x80 up
// pass unchanged. A second pass changes nothing.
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

void ReportError(const std::string& text) { WriteError(OneLine(text)); }

namespace {

// "Failed to connect to the server[HOST:PORT], ...": the address the
// library tried, empty when the text names none.
std::string ConnectTarget(const std::string& text) {
    const std::string lead = "Failed to connect to the server[";
    size_t at = text.find(lead);
    if (at == std::string::npos) return "";
    // "Failed to connect to the server[nas:80], ..." gives "nas:80".
    size_t end = text.find(']', at + lead.size());
    return end == std::string::npos ? "" : text.substr(at + lead.size(), end - at - lead.size());
}

const char* ConnectProblem(long number) {
    switch (number) {
    case ECONNREFUSED: return "refused the connection";
    case ETIMEDOUT: return "did not answer in time";
    case EHOSTUNREACH: return "cannot be reached (no route to the host)";
    case ENETUNREACH: return "cannot be reached (the network is unreachable)";
    default: return nullptr;
    }
}

// "PATH connect failed. WHY" (an upload's local file did not open) and
// "PATH create failed. WHY" (a download's): the path and the system's text.
bool LocalFileText(const std::wstring& text, const std::wstring& marker, std::wstring& path,
                   std::wstring& why) {
    size_t at = text.rfind(marker);
    if (at == std::wstring::npos || at == 0) return false;
    path = text.substr(0, at);
    why = text.substr(at + marker.size());
    return true;
}

}  // namespace

std::string DescribeFileFailure(const std::wstring& text) {
    std::wstring path, why;
    if (LocalFileText(text, L" connect failed. ", path, why)) {
        // A name that is not UTF-8 reached the library with U+FFFD in it,
        // so it looked for a file that is not there.
        if (path.find(L'\uFFFD') != std::wstring::npos)
            return OneLine(path) + ": the local name is not valid UTF-8, so it cannot be sent";
        if (why == L"No such file") return OneLine(path) + ": no such local file";
        return OneLine(path) + ": cannot read the local file (" + OneLine(why) + ")";
    }
    if (LocalFileText(text, L" create failed. ", path, why))
        return OneLine(path) + ": cannot write the local file (" + OneLine(why) + ")";
    return OneLine(text);
}

std::string DescribeFailure(const std::wstring& wideText, long number, const FailureContext& where) {
    std::string text = OneLine(wideText);
    const std::string tail = " (error " + std::to_string(number) + ")";
    std::string target = ConnectTarget(text);
    const char* problem = ConnectProblem(number);
    if (!target.empty() && problem) {
        if (!where.proxyAddress.empty() && target == where.proxyAddress)
            return "the proxy " + where.proxyUrl + " " + problem + ": is the proxy running?" + tail;
        // A server that answered earlier in this run is there and right:
        // it stopped, or the network went.
        if (number == ECONNREFUSED && where.firstExchange)
            return "nothing listens on " + target + ": is velk-server running there, and is the port right?" +
                   tail;
        if (!where.firstExchange) return "the server " + target + " " + problem + " (it had answered before)" + tail;
        return "the server " + target + " " + problem + tail;
    }
    if (target.empty()) {
        std::string file = DescribeFileFailure(wideText);
        if (file != text) return file + tail;
    }
    // A transfer's data stream failed ("connection aborted" in a download,
    // the system's text alone in an upload). Its data connection was
    // granted, so the server had answered: it went away.
    const bool dataConnection =
        wideText == L"connection aborted" ||
        (!wideText.empty() && wideText == RADOZEZ::SystemErrorText(static_cast<int32_t>(number)));
    if (dataConnection && (number == ECONNRESET || number == EPIPE) && !where.server.empty())
        return "the data connection to " + where.server + ":" + std::to_string(where.port) + " broke (" + text +
               "): did the server stop?" + tail;
    // The first exchange broke after the connection was made: something
    // listens there, but it does not answer as a velk server would.
    if (where.firstExchange && !dataConnection &&
        (number == ECONNRESET || number == EPIPE || number == 62 /* ETIME */ || number == ETIMEDOUT) &&
        target.empty() && !where.server.empty()) {
        return where.server + ":" + std::to_string(where.port) +
               " took the connection but gave no velk answer: is that port a velk server?" + tail;
    }
    // rm names the library's member; say it in velk's commands.
    const std::string member = "(delete files with delFile)";
    if (size_t at = text.find(member); at != std::string::npos)
        text.replace(at, member.size(), "(delete files with velk del)");
    if (text.empty()) text = "the operation failed";
    return text + tail;
}

}  // namespace velk_cli
