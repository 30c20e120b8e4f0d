#include "commands/Shell.h"

#include <CLI/CLI.hpp>

#include <editline/readline.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include "VELK_Cmd.h"
#include "commands/CommandContext.h"
#include "commands/EmptyOptionValue.h"
#include "records/ResumeState.h"
#include "session/RemoteListing.h"
#include "session/RemoteNames.h"
#include "view/ExitCodes.h"
#include "view/Listing.h"
#include "view/Messages.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

// What completion needs while libedit calls back: the session, the
// current folder, and the folder listings already read (a listing per
// folder, for the rest of this line only).
struct ShellState {
    Context* context = nullptr;
    std::wstring folder;
    std::map<std::wstring, std::vector<RemoteEntry>> cache;
    std::vector<std::string> matches;
    size_t next = 0;
};

ShellState* state = nullptr;

const char* const kBuiltins[] = {"cd", "lcd", "pwd", "lpwd", "history", "help", "exit", "quit"};

std::vector<std::string> CommandNames() {
    CLI::App app;
    Context scratch;
    AddAllCommands(app, scratch);
    std::vector<std::string> names(std::begin(kBuiltins), std::end(kBuiltins));
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) names.push_back(sub->get_name());
    return names;
}

// The options of a command that take a value: the word after one of them
// is that value, not a path.
std::vector<std::string> OptionsWithValues(const std::string& verb) {
    CLI::App app;
    Context scratch;
    AddAllCommands(app, scratch);
    std::vector<std::string> names;
    CLI::App* command = nullptr;
    try {
        command = app.get_subcommand(verb);
    } catch (const CLI::OptionNotFound&) {
        return names;
    }
    for (const CLI::Option* option : command->get_options()) {
        if (option->get_positional() || option->get_type_size() == 0) continue;
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
    return names;
}

// The paths of a command line (words after the command that are neither
// options nor their values).
std::vector<std::string> PathWords(const std::vector<std::string>& words) {
    std::vector<std::string> paths;
    if (words.empty()) return paths;
    const std::vector<std::string> valued = OptionsWithValues(words[0]);
    bool onlyPaths = false;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (onlyPaths || word == "-" || word.empty() || word[0] != '-') {
            paths.push_back(word);
        } else if (word == "--") {
            onlyPaths = true;
        } else if (std::find(valued.begin(), valued.end(), word) != valued.end()) {
            ++i;
        }
    }
    return paths;
}

// Whether the last word is an option that waits for its value.
bool AwaitsValue(const std::vector<std::string>& words) {
    if (words.size() < 2) return false;
    const std::vector<std::string> valued = OptionsWithValues(words[0]);
    return std::find(valued.begin(), valued.end(), words.back()) != valued.end();
}

// sftp's "put FILE": one source goes into the current remote folder.
void AddPutDestination(const ShellState& s, std::vector<std::string>& words) {
    if (words[0] != "put" || s.folder.empty()) return;
    const std::vector<std::string> paths = PathWords(words);
    if (paths.size() != 1 || paths[0] == "-") return;
    std::string folder = ToUtf8(s.folder);
    if (folder.back() != '\\') folder += '\\';
    words.push_back(folder);
}

char* NextMatch(const char*, int index) {
    if (index == 0) state->next = 0;
    if (state->next >= state->matches.size()) return nullptr;
    return strdup(state->matches[state->next++].c_str());
}

// Remote names that complete text: its folder listed once per line.
void RemoteMatches(const std::string& text) {
    size_t cut = text.find_last_of("/\\");
    std::string head = cut == std::string::npos ? "" : text.substr(0, cut + 1);
    std::string stem = cut == std::string::npos ? text : text.substr(cut + 1);
    std::wstring folder;
    if (head.empty()) {
        folder = state->folder;
    } else {
        std::wstring wide = WithRemoteSeparators(FromUtf8(head));
        folder = wide.size() >= 2 && wide[1] == L':' ? wide : RemoteJoin(state->folder, wide);
        folder = NormaliseRemote(folder);
    }
    if (folder.empty()) return;
    auto it = state->cache.find(folder);
    if (it == state->cache.end()) {
        Session* s = nullptr;
        std::vector<RemoteEntry> entries;
        // Completion stays quiet: a failed listing completes nothing.
        if (Connect(*state->context, s) == 0) {
            s->calls().ListFolder(folder, Want::Both, entries, true);
            for (RemoteEntry& e : entries) e.path = RemoteLeaf(e.path);  // the names, as typed
        }
        it = state->cache.emplace(folder, entries).first;
    }
    // The separator the person typed is the one the completion adds.
    char separator = head.find('\\') != std::string::npos ? '\\' : '/';
    for (const RemoteEntry& e : it->second) {
        std::string name = ToUtf8(e.path);
        if (name.compare(0, stem.size(), stem) != 0) continue;
        state->matches.push_back(head + name + (e.folder ? std::string(1, separator) : ""));
    }
}

// Local names that complete text, a folder with its "/" (libedit's own
// file-name completion ends a folder with a blank, as it does a file).
// False for a "~" path, which libedit completes itself.
bool LocalMatches(const std::string& text) {
    if (!text.empty() && text[0] == '~') return false;
    const size_t cut = text.rfind('/');
    const std::string head = cut == std::string::npos ? "" : text.substr(0, cut + 1);
    const std::string stem = cut == std::string::npos ? text : text.substr(cut + 1);
    std::error_code error;
    std::filesystem::directory_iterator it(head.empty() ? "." : head, error), end;
    for (; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, stem.size(), stem) != 0) continue;
        if (name[0] == '.' && (stem.empty() || stem[0] != '.')) continue;
        std::error_code ignored;
        state->matches.push_back(head + name + (it->is_directory(ignored) ? "/" : ""));
    }
    std::sort(state->matches.begin(), state->matches.end());
    return true;
}

char** Complete(const char* text, int start, int) {
    state->matches.clear();
    rl_attempted_completion_over = 1;
    std::string line(rl_line_buffer, static_cast<size_t>(start));
    std::vector<std::string> words;
    SplitShellWords(line, words);
    if (words.empty()) {
        for (const std::string& name : CommandNames())
            if (name.rfind(text, 0) == 0) state->matches.push_back(name);
    } else if (words[0] == "lcd" || (words[0] == "sync" && words.size() == 1) ||
               (AwaitsValue(words) && (words.back() == "--exclude-from" || words.back() == "--include-from")) ||
               (words[0] == "check" && !AwaitsValue(words) && PathWords(words).empty())) {
        if (!LocalMatches(text)) {
            rl_attempted_completion_over = 0;
            return nullptr;
        }
    } else if ((words[0] == "put" || words[0] == "get") && !AwaitsValue(words)) {
        // As sftp: put LOCAL REMOTE, get REMOTE LOCAL. After put's first
        // source a remote name is offered (the destination), a local one
        // when no remote name fits (a further source).
        const bool first = PathWords(words).empty();
        if (words[0] == "put" ? first : !first) {
            if (!LocalMatches(text)) {
                rl_attempted_completion_over = 0;
                return nullptr;
            }
        } else {
            RemoteMatches(text);
            if (!first && state->matches.empty() && !LocalMatches(text)) {
                rl_attempted_completion_over = 0;
                return nullptr;
            }
        }
    } else {
        RemoteMatches(text);
    }
    // A folder goes on with its contents: no blank after it.
    rl_completion_append_character =
        state->matches.size() == 1 && !state->matches[0].empty() &&
                (state->matches[0].back() == '/' || state->matches[0].back() == '\\')
            ? '\0'
            : ' ';
    if (state->matches.empty()) return nullptr;
    return rl_completion_matches(text, NextMatch);
}

std::string Prompt(const ShellState& s) {
    std::string folder = s.folder.empty() ? "?" : OneLine(ToUtf8(s.folder));
    return "velk " + folder + "> ";
}

// The first disk of the server, as the starting folder; status is the
// login's exit status.
std::wstring FirstDisk(Context& context, int& status) {
    Session* s = nullptr;
    if ((status = Connect(context, s)) != kExitSuccess) return L"";
    const ServerCalls calls = s->calls();
    std::wstring answer = calls.ListDisks();
    if (answer.empty()) {
        if (calls.Failed(answer)) LibraryFailure(calls.client());
        return L"";
    }
    NoteAnswer();
    auto disks = ParseListing(ToUtf8(answer));
    if (!disks || disks->empty()) return L"";
    std::wstring name = FromUtf8(disks->front().name);
    if (name.size() >= 2 && name[1] == L':') return name.substr(0, 2) + L"\\";
    return L"";
}

int Builtin(ShellState& s, const std::vector<std::string>& words, bool& handled) {
    handled = true;
    const std::string& verb = words[0];
    if (verb == "pwd") {
        Print((s.folder.empty() ? std::string("(none)") : OneLine(ToUtf8(s.folder))) + "\n");
        return 0;
    }
    if (verb == "lpwd") {
        char here[PATH_MAX];
        if (!getcwd(here, sizeof here)) {
            ReportError(std::string("lpwd: ") + std::strerror(errno));
            return kExitFailure;
        }
        Print(OneLine(std::string(here)) + "\n");
        return 0;
    }
    if (verb == "history") {
        // The lines of this and earlier sessions, oldest first, numbered.
        for (int i = 0; i < history_length; ++i) {
            HIST_ENTRY* entry = history_get(history_base + i);
            if (!entry || !entry->line) continue;
            std::string number = std::to_string(i + 1);
            Print(std::string(number.size() < 5 ? 5 - number.size() : 0, ' ') + number + "  " +
                  OneLine(entry->line) + "\n");
        }
        return 0;
    }
    if (verb == "lcd") {
        std::string to = words.size() > 1 ? words[1] : (std::getenv("HOME") ? std::getenv("HOME") : "/");
        if (chdir(to.c_str()) != 0) {
            ReportError("lcd " + OneLine(to) + ": " + std::strerror(errno));
            return kExitFailure;
        }
        return 0;
    }
    if (verb == "cd") {
        if (words.size() != 2) {
            ReportError("cd takes one remote folder");
            return kExitUsage;
        }
        std::wstring target;
        if (!RemotePath(*s.context, words[1], target)) return kExitUsage;
        target = NormaliseRemote(target);
        Session* session = nullptr;
        if (int rc = Connect(*s.context, session)) return rc;
        // The folder must be listable: a cd to a file or to nowhere fails.
        std::vector<RemoteEntry> entries;
        if (!session->calls().ListFolder(target, Want::Folders, entries))
            return kExitFailure;
        s.folder = target;
        s.context->remoteBase = s.folder;
        return 0;
    }
    handled = false;
    return 0;
}

std::string HistoryPath() {
    std::error_code ignored;
    std::filesystem::create_directories(ResumeState::DefaultFolder(), ignored);
    return ResumeState::DefaultFolder() + "/history";
}

}  // namespace

int RunShell(Context& context) {
    ShellState shell;
    shell.context = &context;
    state = &shell;
    // Ask for the password and log in once, before the first prompt.
    int status = kExitSuccess;
    shell.folder = FirstDisk(context, status);
    if (!context.session) return status != kExitSuccess ? status : kExitUsage;
    context.remoteBase = shell.folder;

    rl_readline_name = const_cast<char*>("velk");
    static char breaks[] = " \t\n\"'";
    rl_completer_word_break_characters = breaks;
    rl_attempted_completion_function = Complete;
    using_history();
    std::string history = HistoryPath();
    read_history(history.c_str());
    // Ctrl-C at the prompt leaves the shell running; a transfer handles
    // it itself (it stops the transfer).
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old);

    // What the shell exits with: the status of the last line that failed,
    // so that a script fed to it can tell that something went wrong.
    int failed = kExitSuccess;
    auto note = [&failed](int rc) {
        if (rc != kExitSuccess) failed = rc;
    };
    const bool quiet = context.quiet, verbose = context.verbose;
    for (;;) {
        shell.cache.clear();
        std::string prompt = Prompt(shell);
        char* raw = readline(prompt.c_str());
        if (!raw) {
            Print("\n");
            break;
        }
        std::string line = raw;
        std::free(raw);
        std::vector<std::string> words;
        if (!SplitShellWords(line, words)) {
            ReportError("a quote is not closed");
            note(kExitUsage);
            continue;
        }
        if (words.empty()) continue;
        add_history(line.c_str());
        if (words[0] == "exit" || words[0] == "quit") break;
        bool handled = false;
        note(Builtin(shell, words, handled));
        if (handled) continue;

        AddPutDestination(shell, words);
        CLI::App app("velk shell: every velk command, relative to the current folders; also cd, lcd, "
                     "pwd, lpwd, history, exit",
                     "");
        app.require_subcommand(1);
        app.fallthrough();
        context.run = nullptr;
        // -q and -v hold for one line.
        context.quiet = quiet;
        context.verbose = verbose;
        app.add_flag("-q,--quiet", context.quiet, "No progress display and no summary");
        app.add_flag("-v,--verbose", context.verbose, "A line for every file moved, deleted or skipped");
        AddAllCommands(app, context);
        if (words[0] != "help" &&
            (ReportUnknownCommand(app, words, std::vector<std::string>(std::begin(kBuiltins), std::end(kBuiltins))) ||
             ReportEmptyOptionValue(words))) {
            note(kExitUsage);
            continue;
        }
        if (words[0] == "help") {
            if (words.size() == 1) {
                std::cout << app.help() << "Shell: cd FOLDER, lcd FOLDER, pwd, lpwd, history, help [COMMAND], exit\n"
                             "put FILE sends into the current remote folder, get FILE into the local one.\n";
            } else {
                try {
                    std::cout << app.get_subcommand(words[1])->help();
                } catch (const CLI::OptionNotFound&) {
                    ReportError("\"" + words[1] + "\" is not a command here");
                    note(kExitUsage);
                }
            }
            std::cout.flush();
            continue;
        }
        std::vector<std::string> reversed(words.rbegin(), words.rend());
        try {
            app.parse(reversed);
        } catch (const CLI::ParseError& e) {
            if (e.get_exit_code() != 0) ReportError(e.what());
            else app.exit(e);
            note(e.get_exit_code() != 0 ? kExitUsage : kExitSuccess);
            continue;
        }
        ForgetFailureExit();
        if (context.run) note(RefinedExit(context.run()));
        context.run = nullptr;
    }
    sigaction(SIGINT, &old, nullptr);
    write_history(history.c_str());
    state = nullptr;
    return failed;
}

void AddShellCommand(CLI::App& app, Context& context) {
    CLI::App* shell = app.add_subcommand("shell", "An interactive session: one login, cd and lcd, history, completion");
    shell->footer("\nInside: every velk command (paths relative to the current remote and local folders),\n"
                  "cd FOLDER, lcd FOLDER, pwd, lpwd, history, help [COMMAND], exit. As in sftp, put FILE\n"
                  "sends into the current remote folder and get FILE fetches into the local one. Tab\n"
                  "completes commands, remote names, and local ones where put and get take them.\n"
                  "History is kept in $XDG_STATE_HOME/velk/history.\n"
                  "\nExamples:\n  velk -r work shell\n  velk -s files.example.net -u alice shell");
    shell->callback([&context] { context.run = [&context] { return RunShell(context); }; });
}

}  // namespace velk_cli
