// velk --ssh [user@]host[:port]: an "ssh -N -D 127.0.0.1:PORT" to that host
// for the lifetime of the run, and velk's connections through it as
// through a SOCKS5 proxy, so that a clear-text velk session crosses an
// untrusted network inside SSH. VELK_SSH_COMMAND replaces "ssh" (run by
// /bin/sh, as git does with GIT_SSH_COMMAND), for options of one's own.
#pragma once

#include <sys/types.h>

#include <string>

namespace velk_cli {

class SshRoute {
public:
    SshRoute() = default;
    ~SshRoute();
    SshRoute(const SshRoute&) = delete;
    SshRoute& operator=(const SshRoute&) = delete;

    // Starts ssh on a free loopback port and waits (bounded) until the
    // port takes connections. False with error set when ssh fails or ends
    // before.
    bool Start(const std::string& target, std::string& error);
    // The library's proxy setting text for the SOCKS5 port.
    std::string ProxySetting() const;
    int port() const { return port_; }
    // SIGTERM to ssh, then waits for it (bounded).
    void Stop();

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace velk_cli
