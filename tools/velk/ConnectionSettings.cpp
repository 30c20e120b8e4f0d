/*
 * Turns the parsed options into the wide-string settings that the library's login call takes.
 * ResolveConnection checks the server and the port first, then finds a password, converts the
 * proxy URL, and widens the texts last, so a missing address or port is reported before anyone is
 * asked for a password. LogIn runs after it and passes on the resolved fields except the server
 * address, which the listing commands give with each call.
 */
#include "ConnectionSettings.h"

#include <cstdlib>
#include <sstream>

#include "PasswordInput.h"
#include "ProxyUrl.h"
#include "VELK_Cmd.h"
#include "WideText.h"

namespace velk_cli {

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Blanks, tabs and line ends all separate addresses; the library wants one
// blank between them.
std::string NormaliseServers(const std::string& text) {
    // Extraction skips white space of every kind, so " a\n\tb " gives "a b", and text of blanks
    // alone gives an empty result, which ResolveConnection reports as no server.
    std::istringstream in(text);
    std::string word, out;
    while (in >> word) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

bool ToWide(const std::string& text, const char* what, std::wstring& out, std::string& error) {
    bool ok = true;
    out = FromUtf8(text, &ok);
    if (!ok) error = std::string(what) + " is not valid UTF-8";
    return ok;
}

}  // namespace

// On false, connection may be partly filled, so callers use it only after true.
bool ResolveConnection(const ConnectionOptions& options, Connection& connection,
                       std::string& error) {
    connection.serverText = NormaliseServers(options.servers);
    if (connection.serverText.empty()) {
        error = "no server given: use --server ADDRESS or set VELK_SERVER";
        return false;
    }
    // Tested before the range because -1 stands for a port not given, which deserves its own
    // message; 0 and 65536 get the range message.
    if (options.port < 0) {
        error = "no port given: use --port PORT or set VELK_PORT";
        return false;
    }
    if (options.port < 1 || options.port > 65535) {
        error = "port must be from 1 to 65535";
        return false;
    }
    connection.port = options.port;
    connection.userText = options.user;

    std::string password;
    bool havePassword = false;
    // The first source present wins: the option's file, VELK_PASSWORD, VELK_PASSWORD_FILE, then
    // the prompt. A file that cannot be read ends the call instead of falling through to the next
    // source.
    if (!options.passwordFile.empty()) {
        if (!ReadPasswordFile(options.passwordFile, password, error)) return false;
        havePassword = true;
    } else if (const char* env = std::getenv("VELK_PASSWORD")) {
        // A variable that is set but empty still counts as a password, so it suppresses the
        // prompt.
        password = env;
        havePassword = true;
    } else if (std::string file = Env("VELK_PASSWORD_FILE"); !file.empty()) {
        if (!ReadPasswordFile(file, password, error)) return false;
        havePassword = true;
    }
    if (!havePassword && !options.user.empty()) {
        std::string prompt = options.user + "@" + connection.serverText + "'s password: ";
        if (!PromptPassword(prompt, password, error)) return false;
    }

    ProxyUrlResult proxy = ProxyUrlToSetting(options.proxy);
    if (!proxy.ok) {
        error = proxy.error;
        return false;
    }

    // The chain stops at the first text that fails, so error names that one.
    return ToWide(connection.serverText, "the server address", connection.server, error) &&
           ToWide(options.user, "the user name", connection.user, error) &&
           ToWide(password, "the password", connection.password, error) &&
           ToWide(options.session, "the session", connection.session, error) &&
           ToWide(options.loginServer, "the login server", connection.loginServer, error) &&
           ToWide(proxy.setting, "the proxy URL", connection.proxySetting, error);
}

void LogIn(VELK::CVELK_Cmd& client, const Connection& connection) {
    client.logIn(connection.loginServer, connection.port, connection.proxySetting,
                 connection.session, connection.user, connection.password);
}

}  // namespace velk_cli
