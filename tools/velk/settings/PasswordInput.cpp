#include "settings/PasswordInput.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

namespace velk_cli {

namespace {

// A password line longer than this is not a password but a wrong file.
constexpr size_t kMaxPasswordBytes = 4096;

int promptFd = -1;
struct termios savedTerminal;

void RestoreTerminalAndDie(int sig) {
    if (promptFd >= 0) tcsetattr(promptFd, TCSAFLUSH, &savedTerminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int err = errno;
        error = "cannot read the password file " + path + ": " + strerror(err);
        return false;
    }
    std::string line;
    std::getline(in, line);
    if (line.size() > kMaxPasswordBytes) {
        error = "the password file " + path + " has an overlong first line";
        return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    password = std::move(line);
    return true;
}

bool PromptPassword(const std::string& prompt, std::string& password, std::string& error) {
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "no terminal to ask for the password; set VELK_PASSWORD or VELK_PASSWORD_FILE";
        return false;
    }
    struct termios quiet;
    if (tcgetattr(fd, &savedTerminal) != 0) {
        close(fd);
        error = "cannot switch the terminal's echo off; set VELK_PASSWORD or VELK_PASSWORD_FILE";
        return false;
    }
    quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;

    promptFd = fd;
    struct sigaction restore {}, oldInt{}, oldTerm{}, oldQuit{}, oldHup{};
    restore.sa_handler = RestoreTerminalAndDie;
    sigemptyset(&restore.sa_mask);
    sigaction(SIGINT, &restore, &oldInt);
    sigaction(SIGTERM, &restore, &oldTerm);
    sigaction(SIGQUIT, &restore, &oldQuit);
    sigaction(SIGHUP, &restore, &oldHup);

    bool ok = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    if (ok) {
        ssize_t ignored = write(fd, prompt.data(), prompt.size());
        (void)ignored;
        password.clear();
        char c;
        for (;;) {
            ssize_t n = read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n' || c == '\r') break;
            if (password.size() >= kMaxPasswordBytes) {
                ok = false;
                error = "password too long";
                break;
            }
            password.push_back(c);
        }
        tcsetattr(fd, TCSAFLUSH, &savedTerminal);
    } else {
        error = "cannot switch the terminal's echo off; set VELK_PASSWORD or VELK_PASSWORD_FILE";
    }

    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    promptFd = -1;
    close(fd);
    return ok;
}

}  // namespace velk_cli
