#include "settings/ProxyProbe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace velk_cli {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> SettingFields(const std::string& setting) {
    const std::string separator = "||~~||";
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t at; (at = setting.find(separator, from)) != std::string::npos; from = at + separator.size())
        fields.push_back(setting.substr(from, at - from));
    fields.push_back(setting.substr(from));
    return fields;
}

class Probe {
public:
    explicit Probe(int timeoutMs) : deadline_(Clock::now() + std::chrono::milliseconds(timeoutMs)) {}
    ~Probe() {
        if (socket_ >= 0) ::close(socket_);
    }

    bool Connect(const std::string& host, const std::string& port) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return false;
        for (addrinfo* a = found; a && socket_ < 0; a = a->ai_next) {
            const int s = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s < 0) continue;
            if (::connect(s, a->ai_addr, a->ai_addrlen) == 0 || (errno == EINPROGRESS && Wait(s, POLLOUT))) {
                int error = 0;
                socklen_t size = sizeof error;
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
                    socket_ = s;
                    break;
                }
            }
            ::close(s);
        }
        ::freeaddrinfo(found);
        return socket_ >= 0;
    }

    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            if (!Wait(socket_, POLLOUT)) return false;
            const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Exactly n bytes; false on end of stream, error or the time limit.
    bool Read(size_t n, std::string& out) {
        out.clear();
        char buffer[64];
        while (out.size() < n) {
            if (!Wait(socket_, POLLIN)) return false;
            const ssize_t r = ::recv(socket_, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r <= 0) return false;
            out.append(buffer, static_cast<size_t>(r));
        }
        return true;
    }

    bool timedOut() const { return timedOut_; }

private:
    // One limit for the whole conversation: a message waits for it once.
    bool Wait(int s, short events) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) {
                timedOut_ = true;
                return false;
            }
            pollfd entry{s, events, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
    }

    Clock::time_point deadline_;
    int socket_ = -1;
    bool timedOut_ = false;
};

std::string PortBytes(int port) {
    return {static_cast<char>((port >> 8) & 0xFF), static_cast<char>(port & 0xFF)};
}

ProxyVerdict Verdict(ProxyVerdict::Kind kind, int version, int code = -1) {
    ProxyVerdict verdict;
    verdict.kind = kind;
    verdict.version = version;
    verdict.code = code;
    return verdict;
}

ProxyVerdict AskSocks4(Probe& probe, const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return Verdict(ProxyVerdict::Kind::kNotAsked, 4);
    const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    std::string request = "\x04\x01" + PortBytes(port);
    request.append(reinterpret_cast<const char*>(&address), 4);
    request.push_back('\0');
    std::string answer;
    if (!probe.Send(request) || !probe.Read(8, answer))
        return Verdict(probe.timedOut() ? ProxyVerdict::Kind::kNoAnswer : ProxyVerdict::Kind::kNotSocks, 4);
    if (answer[0] != 0x00) return Verdict(ProxyVerdict::Kind::kNotSocks, 4);
    const int code = static_cast<unsigned char>(answer[1]);
    return Verdict(code == 0x5A ? ProxyVerdict::Kind::kOpened : ProxyVerdict::Kind::kRefused, 4, code);
}

ProxyVerdict AskSocks5(Probe& probe, const std::string& user, const std::string& password,
                       const std::string& host, int port) {
    auto broken = [&probe] {
        return Verdict(probe.timedOut() ? ProxyVerdict::Kind::kNoAnswer : ProxyVerdict::Kind::kNotSocks, 5);
    };
    const char greeting[3] = {0x05, 0x01, static_cast<char>(user.empty() ? 0x00 : 0x02)};
    std::string choice;
    if (!probe.Send(std::string(greeting, 3)) || !probe.Read(2, choice)) return broken();
    if (choice[0] != 0x05) return Verdict(ProxyVerdict::Kind::kNotSocks, 5);
    const unsigned char method = static_cast<unsigned char>(choice[1]);
    if (method == 0xFF) return Verdict(user.empty() ? ProxyVerdict::Kind::kWantsLogin
                                                    : ProxyVerdict::Kind::kLoginRefused, 5);
    if (method == 0x02) {
        if (user.empty() || user.size() > 255 || password.size() > 255)
            return Verdict(ProxyVerdict::Kind::kWantsLogin, 5);
        std::string login = "\x01";
        login.push_back(static_cast<char>(user.size()));
        login += user;
        login.push_back(static_cast<char>(password.size()));
        login += password;
        std::string answer;
        if (!probe.Send(login) || !probe.Read(2, answer)) return broken();
        if (answer[1] != 0x00) return Verdict(ProxyVerdict::Kind::kLoginRefused, 5);
    } else if (method != 0x00) {
        return Verdict(ProxyVerdict::Kind::kNotSocks, 5);
    }
    std::string address;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        address = '\x01' + std::string(reinterpret_cast<const char*>(&v4), 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        address = '\x04' + std::string(reinterpret_cast<const char*>(&v6), 16);
    } else {
        if (host.empty() || host.size() > 255) return Verdict(ProxyVerdict::Kind::kNotAsked, 5);
        address = '\x03' + std::string(1, static_cast<char>(host.size())) + host;
    }
    std::string answer;
    if (!probe.Send(std::string("\x05\x01\x00", 3) + address + PortBytes(port)) || !probe.Read(2, answer))
        return probe.timedOut() ? broken() : Verdict(ProxyVerdict::Kind::kClosed, 5);
    if (answer[0] != 0x05) return Verdict(ProxyVerdict::Kind::kNotSocks, 5);
    const int code = static_cast<unsigned char>(answer[1]);
    return Verdict(code == 0 ? ProxyVerdict::Kind::kOpened : ProxyVerdict::Kind::kRefused, 5, code);
}

}  // namespace

ProxyVerdict AskSocksProxy(const std::string& setting, const std::string& targetHost, int targetPort,
                           int timeoutMs) {
    const std::vector<std::string> fields = SettingFields(setting);
    if (fields.size() < 3 || (fields[0] != "2" && fields[0] != "3")) return {};
    const int version = fields[0] == "2" ? 4 : 5;
    Probe probe(timeoutMs);
    if (!probe.Connect(fields[1], fields[2])) return Verdict(ProxyVerdict::Kind::kUnreachable, version);
    if (version == 4) return AskSocks4(probe, targetHost, targetPort);
    return AskSocks5(probe, fields.size() > 3 ? fields[3] : "", fields.size() > 4 ? fields[4] : "", targetHost,
                     targetPort);
}

std::string SocksReplyText(int version, int code) {
    if (version == 4) {
        switch (code) {
        case 0x5B: return "request rejected or failed";
        case 0x5C: return "no identd on the client";
        case 0x5D: return "identd did not confirm the user";
        default: return "reply code " + std::to_string(code);
        }
    }
    switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by its rules";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "reply code " + std::to_string(code);
    }
}

bool SocksReplyBlamesServer(int version, int code) {
    return version == 5 && (code == 3 || code == 4 || code == 5 || code == 6);
}

}  // namespace velk_cli
