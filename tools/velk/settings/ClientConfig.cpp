/*
 * Reads the named servers of velk's configuration, an INI-like text with [name] sections of key =
 * value lines. LoadClientConfig fetches the file that DefaultConfigPath or a caller names and
 * hands its text to ParseClientConfig, which stops at the first bad line and reports it as
 * origin:line. SplitServerPrefix takes a name off the front of a typed path, and Find looks such a
 * name up; both sides rest on ValidName.
 */
#include "settings/ClientConfig.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace velk_cli {

namespace {

// The error for an unknown key lists these by hand, so a key added here has to be added there too.
const std::set<std::string> kKeys = {"server", "port", "user", "session", "login_server",
                                     "proxy", "password_file", "ssh"};

// "\r" counts as blank so that files with Windows line ends parse like any others.
std::string Trim(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// The minimum of two characters keeps names apart from drive letters, and the ban on ":" lets
// SplitServerPrefix cut at the first one.
bool ValidName(const std::string& name) {
    if (name.size() < 2) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

std::string ExpandHome(const std::string& value) {
    // Only a leading "~/" is expanded; "~other/x" stays as it is. substr(1) keeps the slash, so
    // "~/pw" with HOME "/home/me" becomes "/home/me/pw".
    if (value.rfind("~/", 0) != 0) return value;
    const char* home = std::getenv("HOME");
    return home ? std::string(home) + value.substr(1) : value;
}

}  // namespace

// The pointer leads into servers, so do not keep it while sections are still being added.
const NamedServer* ClientConfig::Find(const std::string& name) const {
    for (const NamedServer& server : servers)
        if (server.name == name) return &server;
    return nullptr;
}

std::string DefaultConfigPath() {
    // A relative XDG_CONFIG_HOME is ignored in favour of HOME. With neither usable the path is
    // empty, which LoadClientConfig accepts as no configuration.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return std::string(config) + "/velk/config";
    if (const char* home = std::getenv("HOME"); home && home[0])
        return std::string(home) + "/.config/velk/config";
    return "";
}

bool ParseClientConfig(const std::string& text, const std::string& origin, ClientConfig& config,
                       std::string& error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    NamedServer* section = nullptr;
    auto fail = [&](const std::string& why) {
        error = origin + ":" + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        // Counted before blank lines and comments are skipped, so that messages give the line an
        // editor shows.
        ++number;
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t[0] == '[') {
            // A lone "[" fails here, so the text has at least two characters when the brackets are
            // cut off below.
            if (t.back() != ']') return fail("a section is written [name]");
            std::string name = Trim(t.substr(1, t.size() - 2));
            if (!ValidName(name))
                return fail("\"" + name + "\" is no server name (two or more letters, digits, _ - .)");
            if (config.Find(name)) return fail("the server \"" + name + "\" is named twice");
            config.servers.push_back({name, {}});
            // Taken again after each push_back, since growing the list may move the earlier
            // elements.
            section = &config.servers.back();
            continue;
        }
        // The first "=" divides the line, so a value may itself contain "=".
        size_t eq = t.find('=');
        if (eq == std::string::npos) return fail("expected key = value");
        std::string key = Trim(t.substr(0, eq));
        std::string value = Trim(t.substr(eq + 1));
        // One matching outer pair of quotes is removed after trimming, which lets a value keep
        // spaces at its ends. A single quote character stays.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        if (!section) return fail("\"" + key + "\" comes before any [name]");
        if (!kKeys.count(key))
            return fail("unknown key \"" + key +
                        "\" (known: server, port, user, session, login_server, proxy, password_file, ssh)");
        if (key == "port") {
            char* end = nullptr;
            long port = std::strtol(value.c_str(), &end, 10);
            // *end refuses trailing text such as "80x". The number is only checked; the value is
            // stored as text.
            if (value.empty() || *end || port < 1 || port > 65535)
                return fail("the port is a number from 1 to 65535");
        }
        if (key == "password_file") value = ExpandHome(value);
        // A key repeated within a section keeps its last value.
        section->values[key] = value;
    }
    return true;
}

bool LoadClientConfig(const std::string& path, ClientConfig& config, std::string& error) {
    if (path.empty()) return true;
    std::ifstream in(path);
    if (!in) {
        // A file that does not exist counts as an empty configuration, while one that exists but
        // cannot be opened is an error.
        if (errno == ENOENT) return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return ParseClientConfig(text.str(), path, config, error);
}

bool SplitServerPrefix(const std::string& text, std::string& name, std::string& rest) {
    // "nas:D:\a" has its first colon at 3 and gives "nas" and "D:\a"; "D:\a" has it at 1 and stays
    // a plain path. On false, name and rest are untouched; true does not mean that the server is
    // configured.
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon < 2) return false;
    std::string candidate = text.substr(0, colon);
    if (!ValidName(candidate)) return false;
    name = candidate;
    rest = text.substr(colon + 1);
    return true;
}

}  // namespace velk_cli
