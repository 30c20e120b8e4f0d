#include "session/SshRoute.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

namespace velk_cli {

namespace {

// A free loopback port below the kernel's ephemeral range: a port the
// kernel hands out for port 0 may be handed out again (to a server
// listening on port 0, to an outgoing connection) before ssh binds it.
// ExitOnForwardFailure makes a port taken meanwhile a clear failure.
int FreeLoopbackPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768;
    if (!(range >> low)) low = 32768;
    std::minstd_rand random(std::random_device{}());
    for (int attempt = 0; attempt <= 200; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool below = attempt < 200 && low > 10001;
        addr.sin_port = htons(below ? static_cast<uint16_t>(10000 + random() % (low - 10000)) : 0);
        socklen_t len = sizeof addr;
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        close(fd);
        if (port != 0) return port;
    }
    return 0;
}

// Whether a SOCKS5 proxy answers on the port (the greeting without
// authentication), so that some other program on it is not taken for
// ssh's route.
bool Socks5Answers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL) == 3) {
        struct pollfd p = {fd, POLLIN, 0};
        unsigned char reply[2] = {0, 0};
        ok = poll(&p, 1, 2000) == 1 && recv(fd, reply, 2, MSG_WAITALL) == 2 && reply[0] == 5 && reply[1] == 0;
    }
    close(fd);
    return ok;
}

}  // namespace

SshRoute::~SshRoute() { Stop(); }

bool SshRoute::Start(const std::string& targetText, std::string& error) {
    // [user@]host[:port]; an IPv6 host is written in brackets.
    std::string target = targetText, sshPort;
    size_t colon = target.rfind(':');
    size_t bracket = target.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        sshPort = target.substr(colon + 1);
        target = target.substr(0, colon);
        if (sshPort.empty() || sshPort.find_first_not_of("0123456789") != std::string::npos) {
            error = "--ssh takes [user@]host[:port]: \"" + targetText + "\"";
            return false;
        }
    }
    if (size_t at = target.find('@'); at != std::string::npos) {
        std::string host = target.substr(at + 1);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            target = target.substr(0, at + 1) + host.substr(1, host.size() - 2);
    } else if (target.size() > 2 && target.front() == '[' && target.back() == ']') {
        target = target.substr(1, target.size() - 2);
    }
    if (target.empty() || target[0] == '-') {
        error = "--ssh takes [user@]host[:port]: \"" + targetText + "\"";
        return false;
    }
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
        error = "no free loopback port for the SSH route";
        return false;
    }
    std::vector<std::string> args = {"-N", "-D", "127.0.0.1:" + std::to_string(port_), "-o",
                                     "ExitOnForwardFailure=yes"};
    if (!sshPort.empty()) {
        args.push_back("-p");
        args.push_back(sshPort);
    }
    // "--" keeps a host name from being read as an option.
    args.push_back("--");
    args.push_back(target);

    const char* custom = std::getenv("VELK_SSH_COMMAND");
    std::vector<std::string> argvText;
    if (custom && custom[0]) {
        argvText = {"/bin/sh", "-c", "exec " + std::string(custom) + " \"$@\"", "velk-ssh"};
    } else {
        argvText = {"ssh"};
    }
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) {
        error = std::string("cannot start ssh: ") + std::strerror(errno);
        return false;
    }
    if (pid_ > 0) setpgid(pid_, pid_);  // also here: no race with Stop
    if (pid_ == 0) {
        // Its own process group: Ctrl-C at the terminal stops velk's
        // transfer cleanly and velk then stops ssh, not both at once.
        setpgid(0, 0);
        // And it ends with velk, however velk ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // ssh may ask for a password or a host key on the terminal; wait long
    // enough for a person, and stop at once when ssh ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const struct timespec step = {0, 20 * 1000 * 1000};
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            error = code == 127 ? "cannot run ssh (is openssh-client installed?)"
                                : "ssh to " + targetText + " ended (exit status " + std::to_string(code) +
                                      ") before the route was up";
            return false;
        }
        if (Socks5Answers(port_)) return true;
        nanosleep(&step, nullptr);
    }
    error = "ssh to " + targetText + " did not open its SOCKS5 port in 120 s";
    Stop();
    return false;
}

std::string SshRoute::ProxySetting() const {
    return "3||~~||127.0.0.1||~~||" + std::to_string(port_) + "||~~||||~~||";
}

void SshRoute::Stop() {
    if (pid_ <= 0) return;
    // The whole group: a VELK_SSH_COMMAND may have started more.
    kill(-pid_, SIGTERM);
    const struct timespec step = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        nanosleep(&step, nullptr);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace velk_cli
