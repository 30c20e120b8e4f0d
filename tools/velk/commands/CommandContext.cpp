/*
 * Turns what was typed into checked paths and one open session for the sub-commands. RemotePath
 * takes a server name off the front of a remote path and leaves it in the context, where Connect
 * finds it, so a command reads its remote paths before it connects. The session stays in the
 * context and serves later calls. ReportUnknownCommand works on the raw words and suggests the
 * nearest registered name by edit distance. Problems are reported where they are found, and the
 * return value tells the caller to stop.
 */
#include "commands/CommandContext.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cwctype>

#include "VELK_Cmd.h"
#include "session/RemoteNames.h"
#include "settings/ClientConfig.h"
#include "view/ExitCodes.h"
#include "view/Messages.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

// "D:" alone passes as well; RemotePath has refused forms such as D:docs before it asks this.
bool IsFullRemotePath(const std::wstring& path) {
    return path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0]);
}

}  // namespace

int Connect(Context& context, Session*& session) {
    const std::string& prefixServer = context.prefixServer;
    if (!prefixServer.empty()) {
        // An open session is bound to the server it was opened for, so a prefix may only repeat
        // that name.
        if (context.session && context.connection.remote != prefixServer) {
            ReportError("this session talks to one server; " + prefixServer + ": names another");
            return kExitUsage;
        }
        if (context.connection.remote.empty()) context.connection.remote = prefixServer;
    }
    if (!context.session) {
        int status = kExitSuccess;
        // Open leaves the reason in status when it hands back no session, and that becomes the
        // exit status.
        context.session = Session::Open(context.connection, status);
        if (!context.session) return status;
    }
    session = context.session.get();
    // Runs for a reused session as well as for a new one.
    session->Begin();
    return 0;
}

// ReportUnknownCommand takes its names from the application, so a command registered here is known
// there without a second list.
void AddAllCommands(CLI::App& app, Context& context) {
    AddListingCommands(app, context);
    AddManageCommands(app, context);
    AddTransferCommands(app, context);
    AddSyncCommand(app, context);
    AddCheckCommand(app, context);
}

namespace {

// Levenshtein distance, for "did you mean".
size_t Distance(const std::string& a, const std::string& b) {
    // One row is enough: after round i, row[j] is the distance between the first i characters of a
    // and the first j of b.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Keeps the value up and to the left, which the loop overwrites before the next column
        // needs it.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            // The cheapest of dropping a character of a, inserting one of b, or replacing one,
            // which is free when they are equal.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

}  // namespace

bool ReportUnknownCommand(CLI::App& app, const std::vector<std::string>& words,
                          const std::vector<std::string>& extra) {
    std::vector<std::string> names = extra;
    // The filter that accepts everything yields the registered sub-commands; without a filter
    // CLI11 returns those that were parsed.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) names.push_back(sub->get_name());
    // Global options with a value take the next word.
    static const std::vector<std::string> valued = {"-s", "--server", "-p", "--port", "-u", "--user",
                                                    "--session", "--login-server", "--password-file",
                                                    "--proxy", "-r", "--remote", "--ssh", "--config",
                                                    "--bwlimit"};
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.empty() || word[0] == '-') {
            // In "--port 22 ls" the 22 is skipped and ls is tested; "--port=22" carries its value
            // and skips nothing.
            if (word.find('=') == std::string::npos &&
                std::find(valued.begin(), valued.end(), word) != valued.end())
                ++i;
            continue;
        }
        // The first command word decides: once it is known, the words after it are its own
        // arguments.
        if (std::find(names.begin(), names.end(), word) != names.end()) return false;
        std::string best;
        // Only names at distance 1 or 2 are suggested: "chekc" is 2 from "check". On a tie the
        // earlier name stays.
        size_t bestDistance = 3;
        for (const std::string& name : names)
            if (size_t d = Distance(word, name); d < bestDistance) {
                best = name;
                bestDistance = d;
            }
        std::string line = "\"" + word + "\" is not a velk command";
        if (!best.empty()) line += "; did you mean \"" + best + "\"?";
        ReportError(line + " (help lists the commands)");
        return true;
    }
    return false;
}

bool RemotePath(Context& context, const std::string& given, std::wstring& out) {
    std::string& prefixServer = context.prefixServer;
    const std::wstring& remoteBase = context.remoteBase;
    std::string text = given, name, rest;
    if (SplitServerPrefix(given, name, rest)) {
        // A command with two remote paths may repeat the same name but not give two.
        if (!prefixServer.empty() && prefixServer != name) {
            ReportError("one command talks to one server: " + prefixServer + ": and " + name + ": differ");
            return false;
        }
        prefixServer = name;
        text = rest;
    }
    bool ok = true;
    out = WithRemoteSeparators(FromUtf8(text, &ok));
    if (!ok) {
        ReportError("the remote path is not valid UTF-8: " + OneLine(text));
        return false;
    }
    // An unquoted D:\docs reaches us as D:docs (the shell ate the
    // backslash); such a drive-relative path is no path on the server.
    if (out.size() >= 3 && out[1] == L':' && out[2] != L'\\' && std::iswalpha(out[0])) {
        ReportError("\"" + OneLine(text) + "\" is not a full remote path; quote backslashes ('D:\\docs') "
                    "or write D:/docs");
        return false;
    }
    if (!remoteBase.empty() && !IsFullRemotePath(out)) {
        // "x\", "." and ".." name folders: a put into them keeps the name.
        std::wstring leaf = out.substr(out.find_last_of(L'\\') == std::wstring::npos ? 0 : out.find_last_of(L'\\') + 1);
        bool folder = out.empty() || out.back() == L'\\' || leaf == L"." || leaf == L"..";
        std::wstring joined = remoteBase;
        if (joined.back() != L'\\') joined += L'\\';
        out = NormaliseRemote(joined + out);
        if (folder && out.back() != L'\\') out += L'\\';
    }
    return true;
}

bool LocalPath(const std::string& text, std::wstring& out) {
    bool ok = true;
    out = FromUtf8(text, &ok);
    if (!ok) {
        // The library turns wide paths into UTF-8; other bytes cannot travel.
        ReportError("the local path is not valid UTF-8: " + OneLine(text));
        return false;
    }
    return true;
}

// Written by length, so a zero byte does not cut the text, and flushed so that it appears at once.
void Print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace velk_cli
