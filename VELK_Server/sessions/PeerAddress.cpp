#include "sessions/PeerAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace VELK_Server {

namespace {

// An IPv4-mapped IPv6 address as plain IPv4.
sockaddr_storage Unmapped(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return address;
    const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) return address;
    sockaddr_storage out{};
    auto& four = reinterpret_cast<sockaddr_in&>(out);
    four.sin_family = AF_INET;
    four.sin_port = six.sin6_port;
    std::memcpy(&four.sin_addr, six.sin6_addr.s6_addr + 12, 4);
    return out;
}

}  // namespace

bool ParseListenAddress(const std::string& text, sockaddr_storage& out, socklen_t& length,
                        std::string& error) {
    std::string host;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "an IPv6 listening address is written [ADDR]:PORT";
            return false;
        }
        // For [::1]:7000 the bracket closes at index 4, so the host is the three characters from 1
        // and the port starts at 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits, so a host that itself holds colons keeps them.
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            error = "a listening address is written ADDR:PORT, e.g. 0.0.0.0:7000";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    // Empty text needs its own test: strtol returns 0 for it and leaves end on the terminator,
    // which would pass as port 0. Digits too many for a long come back as LONG_MAX and fail the
    // range.
    if (port.empty() || *end != '\0' || number < 0 || number > 65535) {
        error = "the listening port is a number from 0 to 65535: " + text;
        return false;
    }
    if (host.empty() || host == "*") host = "0.0.0.0";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (status != 0 || found == nullptr) {
        error = "cannot use the listening address " + text + ": " + ::gai_strerror(status);
        return false;
    }
    // The first result is the one used. Zeroing clears the bytes beyond ai_addrlen, since an IPv4
    // address fills just part of the storage.
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

std::string AddressText(const sockaddr_storage& address) {
    const sockaddr_storage plain = Unmapped(address);
    // The "?" stays for a family that is neither IPv4 nor IPv6.
    char text[INET6_ADDRSTRLEN] = "?";
    if (plain.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(plain).sin_addr, text,
                    sizeof text);
    } else if (plain.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(plain).sin6_addr, text,
                    sizeof text);
    }
    return text;
}

std::string EndpointText(const sockaddr_storage& address) {
    const sockaddr_storage plain = Unmapped(address);
    if (plain.ss_family == AF_INET) {
        return AddressText(plain) + ":" +
               std::to_string(ntohs(reinterpret_cast<const sockaddr_in&>(plain).sin_port));
    }
    if (plain.ss_family == AF_INET6) {
        return "[" + AddressText(plain) + "]:" +
               std::to_string(ntohs(reinterpret_cast<const sockaddr_in6&>(plain).sin6_port));
    }
    return "?";
}

bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
    const sockaddr_storage x = Unmapped(a);
    const sockaddr_storage y = Unmapped(b);
    if (x.ss_family != y.ss_family) return false;
    if (x.ss_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in&>(x).sin_addr,
                           &reinterpret_cast<const sockaddr_in&>(y).sin_addr,
                           sizeof(in_addr)) == 0;
    }
    if (x.ss_family == AF_INET6) {
        const auto& p = reinterpret_cast<const sockaddr_in6&>(x);
        const auto& q = reinterpret_cast<const sockaddr_in6&>(y);
        // The scope tells link-local addresses apart: fe80::1 on two interfaces can be two hosts.
        return std::memcmp(&p.sin6_addr, &q.sin6_addr, sizeof(in6_addr)) == 0 &&
               p.sin6_scope_id == q.sin6_scope_id;
    }
    // Two addresses of another family do not match, even when their bytes are equal.
    return false;
}

}  // namespace VELK_Server
