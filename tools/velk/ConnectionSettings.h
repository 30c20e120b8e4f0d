// Connection settings: where the server is, who logs in, through which
// proxy. Options on the command line win over the environment (VELK_SERVER,
// VELK_PORT, VELK_USER, VELK_SESSION, VELK_LOGIN_SERVER, VELK_PASSWORD,
// VELK_PASSWORD_FILE, VELK_PROXY); the password never comes from an option.
#pragma once

#include <string>

namespace VELK {
class CVELK_Cmd;
}

namespace velk_cli {

// As parsed (CLI11 fills the environment fallbacks of the plain options).
struct ConnectionOptions {
    std::string servers;  // one or more addresses separated by blanks
    int port = -1;        // -1: not given
    std::string user;
    std::string session;
    std::string loginServer;
    std::string passwordFile;  // --password-file only; VELK_PASSWORD_FILE is read later
    std::string proxy;         // URL
};

// Ready for the library.
struct Connection {
    std::wstring server;
    int port = 0;
    std::wstring user;
    std::wstring password;
    std::wstring session;
    std::wstring loginServer;
    std::wstring proxySetting;
    std::string serverText;  // UTF-8, as shown and as part of the resume key
    std::string userText;
};

// Fills connection, asking for the password on the terminal when a user is
// named and no password was given otherwise. False with error set when a
// setting is missing or wrong.
bool ResolveConnection(const ConnectionOptions& options, Connection& connection,
                       std::string& error);

// Hands the login settings to the client object (sends nothing).
void LogIn(VELK::CVELK_Cmd& client, const Connection& connection);

}  // namespace velk_cli
