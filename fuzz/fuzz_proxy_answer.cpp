// The proxy tunnel reading a proxy's answers: the first byte picks the mode
// (HTTP CONNECT, SOCKS4, SOCKS5) and whether credentials are set; the rest
// is what the proxy answers, ending with an end of stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "proxy/ProxyTunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    VELK::ProxyInfo proxy;
    proxy.mode = 1 + data[0] % 3;
    proxy.host = "127.0.0.1";
    proxy.port = 1080;
    if (data[0] & 0x80) {
        proxy.user = "user";
        proxy.password = "secret";
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    // The answer waits in the socket before the tunnel asks; a longer one
    // than the socket holds is cut.
    const ssize_t written = ::send(ends[1], data + 1, size - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)written;
    ::shutdown(ends[1], SHUT_WR);
    std::wstring reply;
    // A name travels as text; SOCKS4 would resolve it, so it gets numbers.
    const char* target = (data[0] & 0x40) && proxy.mode != 2 ? "files.example" : "192.0.2.7";
    const int result = VELK::OpenProxyTunnel(proxy, ends[0], target, 7000, reply, 200);
    if (result != VELK::kTunnelOpen && result != VELK::kTunnelFailed) __builtin_trap();
    ::close(ends[0]);
    ::close(ends[1]);
    return 0;
}
