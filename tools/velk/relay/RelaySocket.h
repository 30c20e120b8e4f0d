// Plain-socket pieces of a relay: whole sends, a timed connect, and which
// addresses are this machine's loopback.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace velk_relay {

// Sends all of data (no SIGPIPE); false when the peer is gone.
bool SendAll(int fd, const char* data, size_t size);
void NoDelay(int fd);
bool IsLoopback(const sockaddr* address);

// The first address of host:port that takes the connection within
// timeoutMs (each), or -1 with error set to the errno of the last try
// (ETIMEDOUT for a time-out, EHOSTUNREACH for a name that does not
// resolve, EACCES when loopbackOnly refused every address).
int ConnectTo(const std::string& host, uint16_t port, bool loopbackOnly, int timeoutMs, int& error);

// "host:port" (host may be [IPv6]) split; false when malformed.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port);

}  // namespace velk_relay
