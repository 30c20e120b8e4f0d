#include "settings/ConnectionSettings.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <sstream>

#include "VELK_Cmd.h"
#include "settings/ClientConfig.h"
#include "settings/PasswordInput.h"
#include "settings/ProxyUrl.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Blanks, tabs and line ends all separate addresses; the library wants one
// blank between them.
std::string NormaliseServers(const std::string& text) {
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

// The first of: the command line, the named server, the environment.
struct Layers {
    const NamedServer* named = nullptr;
    std::string Pick(const std::string& given, const char* key, const char* env) const {
        if (!given.empty()) return given;
        if (named) {
            auto it = named->values.find(key);
            if (it != named->values.end()) return it->second;
        }
        return env ? Env(env) : "";
    }
};

// "host:port" of a proxy setting text "mode||~~||host||~~||port||~~||...".
std::string ProxyAddress(const std::string& setting) {
    const std::string sep = "||~~||";
    size_t a = setting.find(sep);
    if (a == std::string::npos) return "";
    size_t b = setting.find(sep, a + sep.size());
    size_t c = b == std::string::npos ? std::string::npos : setting.find(sep, b + sep.size());
    if (b == std::string::npos) return "";
    std::string host = setting.substr(a + sep.size(), b - a - sep.size());
    std::string port = setting.substr(b + sep.size(), c == std::string::npos ? std::string::npos
                                                                             : c - b - sep.size());
    return host + ":" + port;
}

}  // namespace

bool ResolveConnection(const ConnectionOptions& options, Connection& connection,
                       std::string& error) {
    ClientConfig config;
    std::string configPath = options.configFile.empty() ? DefaultConfigPath() : options.configFile;
    Layers layers;
    std::string remote = options.remote.empty() ? Env("VELK_REMOTE") : options.remote;
    if (!remote.empty()) {
        if (!LoadClientConfig(configPath, config, error)) return false;
        layers.named = config.Find(remote);
        if (!layers.named) {
            error = "no server named \"" + remote + "\" in " + configPath;
            if (!config.servers.empty()) {
                error += " (it names:";
                for (const NamedServer& s : config.servers) error += " " + s.name;
                error += ")";
            }
            return false;
        }
    }

    connection.serverText = NormaliseServers(
        options.serversGiven ? options.servers : layers.Pick(options.servers, "server", "VELK_SERVER"));
    if (connection.serverText.empty()) {
        error = "no server given: use --server ADDRESS, a named server (-r NAME), or set VELK_SERVER";
        return false;
    }
    int port = options.port;
    if (port < 0) {
        std::string text = layers.Pick("", "port", "VELK_PORT");
        if (text.empty()) {
            port = kDefaultPort;
        } else {
            char* end = nullptr;
            long value = std::strtol(text.c_str(), &end, 10);
            port = *end || text.empty() ? 0 : static_cast<int>(value);
        }
    }
    if (port < 1 || port > 65535) {
        error = "port must be from 1 to 65535";
        return false;
    }
    connection.port = port;
    std::string user = layers.Pick(options.user, "user", "VELK_USER");
    connection.userText = user;
    connection.ssh = layers.Pick(options.ssh, "ssh", "VELK_SSH");

    std::string password;
    bool havePassword = false;
    std::string namedPasswordFile = layers.Pick(options.passwordFile, "password_file", nullptr);
    if (!namedPasswordFile.empty()) {
        if (!ReadPasswordFile(namedPasswordFile, password, error)) return false;
        havePassword = true;
    } else if (const char* env = std::getenv("VELK_PASSWORD")) {
        password = env;
        havePassword = true;
    } else if (std::string file = Env("VELK_PASSWORD_FILE"); !file.empty()) {
        if (!ReadPasswordFile(file, password, error)) return false;
        havePassword = true;
    }
    if (!havePassword && !user.empty()) {
        std::string prompt = user + "@" + connection.serverText + "'s password: ";
        if (!PromptPassword(prompt, password, error)) return false;
    }

    connection.proxyUrl = layers.Pick(options.proxy, "proxy", "VELK_PROXY");
    if (!connection.ssh.empty() && !connection.proxyUrl.empty() && connection.proxyUrl != "none" &&
        connection.proxyUrl != "direct") {
        error = "--ssh routes velk through its own SOCKS5 proxy; give no --proxy with it";
        return false;
    }
    ProxyUrlResult proxy = ProxyUrlToSetting(connection.proxyUrl);
    if (!proxy.ok) {
        error = proxy.error;
        return false;
    }
    connection.proxyAddress = ProxyAddress(proxy.setting);

    return ToWide(connection.serverText, "the server address", connection.server, error) &&
           ToWide(user, "the user name", connection.user, error) &&
           ToWide(password, "the password", connection.password, error) &&
           ToWide(layers.Pick(options.session, "session", "VELK_SESSION"), "the session",
                  connection.session, error) &&
           ToWide(layers.Pick(options.loginServer, "login_server", "VELK_LOGIN_SERVER"),
                  "the login server", connection.loginServer, error) &&
           ToWide(proxy.setting, "the proxy URL", connection.proxySetting, error);
}

bool CheckReachable(const Connection& connection, std::string& error) {
    // Through a proxy or an SSH host the name is resolved over there.
    if (!connection.proxyAddress.empty() || !connection.ssh.empty()) return true;
    std::istringstream in(connection.serverText);
    std::string host, failed;
    while (in >> host) {
        struct addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* found = nullptr;
        int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (found) freeaddrinfo(found);
        if (rc == 0) return true;
        if (!failed.empty()) failed += ", ";
        failed += host;
    }
    error = "cannot find the server " + failed + ": the name does not resolve (check its spelling)";
    return false;
}

bool HaveServer(const ConnectionOptions& options) {
    return !options.servers.empty() || !options.remote.empty() || !Env("VELK_SERVER").empty() ||
           !Env("VELK_REMOTE").empty();
}

void LogIn(VELK::CVELK_Cmd& client, const Connection& connection) {
    client.logIn(connection.loginServer, connection.port, connection.proxySetting,
                 connection.session, connection.user, connection.password);
}

}  // namespace velk_cli
