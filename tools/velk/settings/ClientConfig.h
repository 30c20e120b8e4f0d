// Named servers in the client's configuration file,
// $XDG_CONFIG_HOME/velk/config (or ~/.config/velk/config), in sections as
// rclone keeps its remotes:
//
//   [work]
//   server = files.example.net
//   port = 7000
//   user = alice
//   proxy = socks5://127.0.0.1:1080
//   password_file = ~/.config/velk/work.password
//
// "velk -r work ls D:/" or "velk ls work:D:/" uses one. Keys: server, port,
// user, session, login_server, proxy, password_file, ssh. Lines starting
// with "#" or ";" are comments; values may be quoted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk_cli {

struct NamedServer {
    std::string name;
    std::map<std::string, std::string> values;  // key to value, as written (~ expanded)
};

struct ClientConfig {
    std::vector<NamedServer> servers;
    const NamedServer* Find(const std::string& name) const;
};

// The file's path by the XDG rules; empty when neither XDG_CONFIG_HOME nor
// HOME is set.
std::string DefaultConfigPath();

// A missing file is an empty configuration; a line that is not
// "[name]", "key = value", a comment or blank, an unknown key or a port
// that is not a number is an error naming the file and line.
bool LoadClientConfig(const std::string& path, ClientConfig& config, std::string& error);
bool ParseClientConfig(const std::string& text, const std::string& origin, ClientConfig& config,
                       std::string& error);

// "work:D:/docs" names the server "work" and the path "D:/docs". A name
// has two characters or more (a single letter is a drive), of letters,
// digits, "_", "-" and ".".
bool SplitServerPrefix(const std::string& text, std::string& name, std::string& rest);

}  // namespace velk_cli
