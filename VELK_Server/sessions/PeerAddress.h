// Socket addresses as the server reads, logs and compares them.
#pragma once

#include <sys/socket.h>

#include <string>

namespace VELK_Server {

// "ADDR:PORT" to a socket address (numeric hosts, "*" or empty for all
// IPv4 interfaces). False with the reason.
bool ParseListenAddress(const std::string& text, sockaddr_storage& out, socklen_t& length,
                        std::string& error);

// Numeric address text of a socket address ("192.0.2.1", "::1"), and with
// its port ("192.0.2.1:7000", "[::1]:7000"). IPv4-mapped IPv6 addresses
// are written as IPv4.
std::string AddressText(const sockaddr_storage& address);
std::string EndpointText(const sockaddr_storage& address);
// Same host address (ports ignored; IPv4-mapped forms equal IPv4).
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b);

}  // namespace VELK_Server
