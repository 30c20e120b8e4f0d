#include "view/Messages.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "view/ExitCodes.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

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

namespace {
std::function<void(const std::string&)> errorWatcher;
}  // namespace

void WatchErrors(std::function<void(const std::string&)> watcher) { errorWatcher = std::move(watcher); }

void ReportError(const std::string& text) {
    const std::string line = OneLine(text);
    if (errorWatcher) errorWatcher(line);
    WriteError(line);
}

namespace {

// "Failed to connect to the server[HOST:PORT], ...": the address the
// library tried, empty when the text names none.
std::string ConnectTarget(const std::string& text) {
    const std::string lead = "Failed to connect to the server[";
    size_t at = text.find(lead);
    if (at == std::string::npos) return "";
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

// What the library puts before the proxy's answer when its tunnel through
// the proxy did not open (the answer is empty for SOCKS).
const std::wstring kTunnelFailed = L"\u8fde\u63a5\u4ee3\u7406\u670d\u52a1\u5668\u5931\u8d25, ";
// The library waits this long for each answer of a proxy.
constexpr int kProxyAnswerSeconds = 5;

bool TimedOut(long number) { return number == EAGAIN || number == EWOULDBLOCK || number == ETIMEDOUT; }

bool StartsWith(const std::string& text, const char* lead) { return text.rfind(lead, 0) == 0; }

// The proxy's HTTP status line: "407 Proxy Authentication Required" and
// its code, or code -1 when the answer is no HTTP.
std::string StatusOf(const std::wstring& reply, int& code) {
    std::string line = ToUtf8(reply.substr(0, reply.find_first_of(L"\r\n")));
    code = -1;
    if (!StartsWith(line, "HTTP/")) return "";
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return "";
    std::string status = OneLine(line.substr(blank + 1));
    if (status.size() > 80) status = status.substr(0, 80) + "...";
    if (status.size() >= 3 && std::isdigit(static_cast<unsigned char>(status[0])) &&
        std::isdigit(static_cast<unsigned char>(status[1])) && std::isdigit(static_cast<unsigned char>(status[2])))
        code = std::stoi(status.substr(0, 3));
    return status;
}

bool HasCredentials(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t at = url.find('@', scheme == std::string::npos ? 0 : scheme + 3);
    return at != std::string::npos;
}

std::string DescribeTunnelFailure(const std::wstring& reply, long number, const FailureContext& where) {
    const std::string proxy = "the proxy " + ProxyForMessages(where.proxyUrl);
    const std::string server = "the server " + where.server + ":" + std::to_string(where.port);
    const std::string serverMissing = ": is velk-server running there, and is the port right?";
    const bool http = StartsWith(where.proxyUrl, "http://") || !reply.empty();
    if (!reply.empty()) {
        int code = -1;
        const std::string status = StatusOf(reply, code);
        const std::string answered = " (it answered \"" + status + "\")";
        if (code < 0)
            return proxy + " answered something that is not HTTP: is that port an HTTP proxy? (a SOCKS proxy "
                           "is written socks5://HOST:PORT)";
        if (code == 407)
            return proxy + " asks for a user name and password" + answered +
                   ": give them in the URL, http://USER:PASSWORD@HOST:PORT";
        if ((code == 401 || code == 403) && HasCredentials(where.proxyUrl))
            return proxy + " refused the user name and password" + answered;
        if (code == 403) return proxy + " refused to connect to " + server + answered;
        if (code == 500 || code == 502 || code == 503 || code == 504)
            return proxy + " could not reach " + server + answered + serverMissing;
        return proxy + " answered \"" + status + "\" instead of connecting to " + server +
               ": is that port an HTTP proxy?";
    }
    if (TimedOut(number))
        return proxy + " took the connection but did not answer within " + std::to_string(kProxyAnswerSeconds) +
               " s: is that port a proxy of this kind, and is it working?";
    if (http) return proxy + " closed the connection without an answer: is that port an HTTP proxy?";
    const ProxyVerdict verdict = where.askProxy ? where.askProxy() : ProxyVerdict{};
    const std::string kind = verdict.version == 4 ? "SOCKS4" : "SOCKS5";
    switch (verdict.kind) {
    case ProxyVerdict::Kind::kRefused: {
        const std::string answered = " (it answered: " + SocksReplyText(verdict.version, verdict.code) + ")";
        if (SocksReplyBlamesServer(verdict.version, verdict.code))
            return proxy + " could not reach " + server + answered + serverMissing;
        if (verdict.version == 4)
            return proxy + " did not connect to " + server + answered +
                   ": the proxy refused, or could not reach the server";
        return proxy + " refused to connect to " + server + answered;
    }
    case ProxyVerdict::Kind::kClosed:
        return proxy + " did not connect to " + server +
               " (it closed the connection instead of answering): is velk-server running there, and does the "
               "proxy allow that port?";
    case ProxyVerdict::Kind::kWantsLogin:
        return proxy + " asks for a user name and password: give them in the URL, "
                       "socks5://USER:PASSWORD@HOST:PORT";
    case ProxyVerdict::Kind::kLoginRefused: return proxy + " refused the user name and password";
    case ProxyVerdict::Kind::kNotSocks:
        return proxy + " does not answer as a " + kind + " proxy: is that port a " + kind + " proxy?";
    case ProxyVerdict::Kind::kNoAnswer:
        return proxy + " took the connection but did not answer within " + std::to_string(kProxyAnswerSeconds) +
               " s: is that port a proxy of this kind, and is it working?";
    case ProxyVerdict::Kind::kOpened:
        return proxy + " did not connect to " + server + " at first, and did when asked again: try again";
    case ProxyVerdict::Kind::kUnreachable:
        return proxy + " did not connect to " + server + ", and could not be reached when asked why";
    case ProxyVerdict::Kind::kNotAsked: break;
    }
    return proxy + " did not connect to " + server;
}

// The server slows logins down after wrong passwords: a refusal that came
// late says how long the server held it.
std::string LoginWait(const std::string& text, const FailureContext& where) {
    if (!StartsWith(text, "login refused") || where.waitedSeconds < 1.0) return "";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", where.waitedSeconds);
    return " (the answer came after " + std::string(seconds) +
           " s: the server slows logins down after wrong passwords)";
}

}  // namespace

std::string ProxyForMessages(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t at = url.find('@', from);
    if (at == std::string::npos) return url;
    const size_t colon = url.find(':', from);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon) + url.substr(at);
}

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
    NoteFailureExit(FailureExit(wideText, number));
    std::string text = OneLine(wideText);
    // -1 and 0 are no system's numbers: they would tell the user nothing.
    const std::string tail = number > 0 ? " (error " + std::to_string(number) + ")" : "";
    if (wideText.rfind(kTunnelFailed, 0) == 0 && !where.relayFailure.empty()) return where.relayFailure;
    if (wideText.rfind(kTunnelFailed, 0) == 0)
        return DescribeTunnelFailure(wideText.substr(kTunnelFailed.size()), number, where);
    std::string target = ConnectTarget(text);
    const char* problem = ConnectProblem(number);
    if (!target.empty() && problem) {
        if (!where.proxyAddress.empty() && target == where.proxyAddress)
            return "the proxy " + ProxyForMessages(where.proxyUrl) + " " + problem + ": is the proxy running?" +
                   tail;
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
    // granted, so the server had answered: it went away. The library
    // gives the system's text as UTF-8 decoded.
    const bool dataConnection =
        wideText == L"connection aborted" ||
        (!wideText.empty() && wideText == FromUtf8(std::strerror(static_cast<int>(number))));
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
    return text + LoginWait(text, where) + tail;
}

}  // namespace velk_cli
