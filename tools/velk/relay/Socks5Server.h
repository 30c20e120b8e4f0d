// The proxy side of a relay's handshakes: buffered reads of what the
// client sends before its data, and the SOCKS5 greeting, login (RFC 1929)
// and CONNECT request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk_relay {

// Buffered reads of a handshake; what follows it is the client's first
// data (Rest).
class HandshakeReader {
public:
    explicit HandshakeReader(int fd) : fd_(fd) {}

    // Waits until count bytes are buffered; false at the end or an error.
    bool Need(size_t count);
    std::string Take(size_t count);
    // An HTTP request head, up to its empty line (at most 16 KiB).
    bool Head(std::string& head);
    char Peek() const { return buffer_[used_]; }
    std::string Rest() { return Take(buffer_.size() - used_); }

private:
    int fd_;
    std::string buffer_;
    size_t used_ = 0;
};

// Empty user: no authentication is asked for.
struct Socks5Login {
    std::string user;
    std::string password;
};

struct Socks5Target {
    std::string host;  // a name or an address in text
    uint16_t port = 0;
};

enum class Socks5Outcome {
    kConnect,    // a CONNECT request for target: answer it with SendSocks5Reply
    kRefused,    // no acceptable method, a wrong login, or not CONNECT (answered)
    kBrokenOff,  // the client ended or sent no SOCKS5
};

// Reads and answers the greeting (and the login when login.user is set),
// then reads the request.
Socks5Outcome ReadSocks5Request(HandshakeReader& in, int client, const Socks5Login& login,
                                Socks5Target& target);

// The answer to a CONNECT: 0 success, otherwise a SOCKS5 reply code.
bool SendSocks5Reply(int client, unsigned char code);
// The reply code that says why a connect failed with this errno.
unsigned char Socks5ReplyFor(int error);

}  // namespace velk_relay
