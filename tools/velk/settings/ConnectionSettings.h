// Connection settings: where the server is, who logs in, through which
// proxy. Options on the command line win over a named server of the
// configuration file, which wins over the environment (VELK_SERVER,
// VELK_PORT, VELK_USER, VELK_SESSION, VELK_LOGIN_SERVER, VELK_PASSWORD,
// VELK_PASSWORD_FILE, VELK_PROXY, VELK_SSH); the password never comes from
// an option.
#pragma once

#include <string>

namespace VELK {
class CVELK_Cmd;
}

namespace velk_cli {

// The port velk-server listens on when --listen names none.
constexpr int kDefaultPort = 7000;

// As given on the command line (empty, or -1: not given).
struct ConnectionOptions {
    std::string servers;  // one or more addresses separated by blanks
    bool serversGiven = false;  // --server was given, even as empty text
    int port = -1;
    std::string user;
    std::string session;
    std::string loginServer;
    std::string passwordFile;
    std::string proxy;    // URL
    std::string ssh;      // [user@]host[:port] of an SSH host to tunnel through
    std::string bwlimit;  // --bwlimit RATE, as given
    std::string remote;   // a named server of the configuration file
    std::string configFile;  // empty: the default path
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
    std::string proxyUrl;      // as given, for messages
    std::string proxyAddress;  // "host:port" of the proxy, empty without one
    std::string ssh;           // the SSH host, when the route goes through one
};

// Fills connection, asking for the password on the terminal when a user is
// named and no password was given otherwise. False with error set when a
// setting is missing or wrong.
bool ResolveConnection(const ConnectionOptions& options, Connection& connection,
                       std::string& error);

// Without a proxy: whether some server address resolves, so that a
// misspelt host name is said as such instead of as a refused connection.
bool CheckReachable(const Connection& connection, std::string& error);

// Whether some server is named (option, named server or environment):
// velk without a command then opens the shell.
bool HaveServer(const ConnectionOptions& options);

// Hands the login settings to the client object (sends nothing).
void LogIn(VELK::CVELK_Cmd& client, const Connection& connection);

}  // namespace velk_cli
