#include "relay/Socks5Server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "relay/RelaySocket.h"

namespace velk_relay {

bool HandshakeReader::Need(size_t count) {
    while (buffer_.size() - used_ < count) {
        char block[4096];
        const ssize_t n = ::recv(fd_, block, sizeof block, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer_.append(block, static_cast<size_t>(n));
    }
    return true;
}

std::string HandshakeReader::Take(size_t count) {
    std::string part = buffer_.substr(used_, count);
    used_ += part.size();
    return part;
}

bool HandshakeReader::Head(std::string& head) {
    for (;;) {
        const auto end = buffer_.find("\r\n\r\n", used_);
        if (end != std::string::npos) {
            head = Take(end + 4 - used_);
            return true;
        }
        if (buffer_.size() - used_ > 16384 || !Need(buffer_.size() - used_ + 1)) return false;
    }
}

namespace {

// Compares without stopping at the first difference, so that the time of
// an answer tells nothing of the secret.
bool SameSecret(const std::string& given, const std::string& expected) {
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

bool ReadLogin(HandshakeReader& in, int client, const Socks5Login& login) {
    if (!in.Need(2)) return false;
    const std::string head = in.Take(2);
    const auto userLength = static_cast<unsigned char>(head[1]);
    if (head[0] != 1 || !in.Need(userLength + 1u)) return false;
    const std::string user = in.Take(userLength);
    const auto passwordLength = static_cast<unsigned char>(in.Take(1)[0]);
    if (!in.Need(passwordLength)) return false;
    const std::string password = in.Take(passwordLength);
    const bool right = SameSecret(user, login.user) & SameSecret(password, login.password);
    SendAll(client, right ? "\x01\x00" : "\x01\x01", 2);
    return right;
}

}  // namespace

Socks5Outcome ReadSocks5Request(HandshakeReader& in, int client, const Socks5Login& login,
                                Socks5Target& target) {
    if (!in.Need(2)) return Socks5Outcome::kBrokenOff;
    const std::string hello = in.Take(2);
    if (hello[0] != 5) return Socks5Outcome::kBrokenOff;
    const auto methods = static_cast<unsigned char>(hello[1]);
    if (!in.Need(methods)) return Socks5Outcome::kBrokenOff;
    const std::string offered = in.Take(methods);
    const char wanted = login.user.empty() ? '\x00' : '\x02';
    if (offered.find(wanted) == std::string::npos) {
        SendAll(client, "\x05\xff", 2);
        return Socks5Outcome::kRefused;
    }
    const char choice[2] = {5, wanted};
    if (!SendAll(client, choice, 2)) return Socks5Outcome::kBrokenOff;
    if (!login.user.empty() && !ReadLogin(in, client, login)) return Socks5Outcome::kRefused;
    if (!in.Need(4)) return Socks5Outcome::kBrokenOff;
    const std::string request = in.Take(4);
    std::string host;
    if (request[3] == 1) {
        if (!in.Need(4)) return Socks5Outcome::kBrokenOff;
        const std::string a = in.Take(4);
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, a.data(), text, sizeof text);
        host = text;
    } else if (request[3] == 4) {
        if (!in.Need(16)) return Socks5Outcome::kBrokenOff;
        const std::string a = in.Take(16);
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, a.data(), text, sizeof text);
        host = text;
    } else if (request[3] == 3) {
        if (!in.Need(1)) return Socks5Outcome::kBrokenOff;
        const auto length = static_cast<unsigned char>(in.Take(1)[0]);
        if (!in.Need(length)) return Socks5Outcome::kBrokenOff;
        host = in.Take(length);
    } else {
        SendSocks5Reply(client, 8);
        return Socks5Outcome::kRefused;
    }
    if (!in.Need(2)) return Socks5Outcome::kBrokenOff;
    const std::string p = in.Take(2);
    if (request[1] != 1 || host.empty()) {
        SendSocks5Reply(client, 7);
        return Socks5Outcome::kRefused;
    }
    target.host = host;
    target.port =
        static_cast<uint16_t>(static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1]));
    return Socks5Outcome::kConnect;
}

bool SendSocks5Reply(int client, unsigned char code) {
    char answer[10] = {5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
    if (code == 0) answer[4] = 127, answer[7] = 1;
    return SendAll(client, answer, sizeof answer);
}

unsigned char Socks5ReplyFor(int error) {
    switch (error) {
    case EACCES: return 2;
    case ENETUNREACH: return 3;
    case ECONNREFUSED: return 5;
    default: return 4;  // unreachable, timed out, no such name
    }
}

}  // namespace velk_relay
