// velk-bench-relay: a long link on loopback. A proxy (SOCKS5 without
// authentication, and HTTP CONNECT) whose every chunk is delivered DELAY ms
// after it arrived, in order, in each direction; optionally at most RATE
// Mbit/s per direction, shared by all connections as one link would be.
//
//   velk-bench-relay --delay-ms D [--rate-mbit R] [--queue-mib Q] [--port P] [--trace FILE]
//
// A direction's queue holds at most Q MiB (default 64; with a cap, what the
// rate fills in a round trip and 20 ms) before it stops reading its sender.
// Prints "listening 127.0.0.1:PORT" once ready and runs until killed. The
// round-trip time it adds is 2 D; a connect through it takes 2 D (the TCP
// handshake to the far end) before its answer. Only loopback destinations
// are allowed. --trace writes one line a chunk: milliseconds since start,
// connection number, "up" (client to server) or "down", bytes.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::duration<double>;

struct Settings {
    Duration delay{0};
    double bytesPerSecond = 0;  // 0: no cap
    size_t queueLimit = 64u << 20;
    uint16_t port = 0;
    FILE* trace = nullptr;
};
Settings settings;
const Clock::time_point started = Clock::now();
std::mutex traceLock;
std::atomic<unsigned> connections{0};

// One direction of the link: a chunk occupies it for size / rate, after
// the chunks (of every connection) before it.
struct Link {
    std::mutex lock;
    Clock::time_point free = Clock::now();

    Clock::time_point Deliver(Clock::time_point arrived, size_t bytes) {
        if (settings.bytesPerSecond <= 0) return arrived + std::chrono::duration_cast<Clock::duration>(settings.delay);
        std::lock_guard<std::mutex> hold(lock);
        const auto sent = std::max(arrived, free) +
                          std::chrono::duration_cast<Clock::duration>(Duration(bytes / settings.bytesPerSecond));
        free = sent;
        return sent + std::chrono::duration_cast<Clock::duration>(settings.delay);
    }
};
Link upLink, downLink;

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void NoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One direction of one connection: the reader stamps each chunk with its
// delivery time, the writer hands it on at that time. The queue is bounded,
// so that a slow far end pushes back on the sender as a link's buffer does.
class Pipe {
public:
    Pipe(int from, int to, Link& link, unsigned id, const char* name)
        : from_(from), to_(to), link_(link), id_(id), name_(name) {}

    void Push(std::string bytes) {
        const auto now = Clock::now();
        Chunk chunk{link_.Deliver(now, bytes.size()), std::move(bytes), false};
        if (settings.trace) {
            std::lock_guard<std::mutex> hold(traceLock);
            std::fprintf(settings.trace, "%.3f %u %s %zu\n", Duration(now - started).count() * 1e3, id_, name_,
                         chunk.bytes.size());
        }
        std::unique_lock<std::mutex> hold(lock_);
        queued_ += chunk.bytes.size();
        chunks_.push_back(std::move(chunk));
        ready_.notify_all();
    }

    void Read() {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(lock_);
                ready_.wait(hold, [&] { return broken_ || queued_ < settings.queueLimit; });
                if (broken_) break;
            }
            const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the end or a reset: both end this direction
            Push(std::string(buffer.data(), static_cast<size_t>(n)));
        }
        // The end travels as late as the data before it.
        std::unique_lock<std::mutex> hold(lock_);
        chunks_.push_back(Chunk{link_.Deliver(Clock::now(), 0), {}, true});
        ready_.notify_all();
    }

    void Write() {
        for (;;) {
            Chunk chunk;
            {
                std::unique_lock<std::mutex> hold(lock_);
                ready_.wait(hold, [&] { return !chunks_.empty(); });
                chunk = std::move(chunks_.front());
                chunks_.pop_front();
            }
            std::this_thread::sleep_until(chunk.due);
            if (chunk.end) {
                ::shutdown(to_, SHUT_WR);
                return;
            }
            const bool sent = SendAll(to_, chunk.bytes.data(), chunk.bytes.size());
            std::unique_lock<std::mutex> hold(lock_);
            queued_ -= chunk.bytes.size();
            if (!sent) {
                // The far end is gone: stop reading this side too.
                broken_ = true;
                hold.unlock();
                ::shutdown(from_, SHUT_RD);
                ready_.notify_all();
                Drain();
                return;
            }
            ready_.notify_all();
        }
    }

private:
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
        bool end = false;
    };

    // Waits for the reader's end after a failed write.
    void Drain() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            ready_.wait(hold, [&] { return !chunks_.empty(); });
            const bool end = chunks_.back().end;
            chunks_.clear();
            queued_ = 0;
            if (end) return;
        }
    }

    int from_, to_;
    Link& link_;
    unsigned id_;
    const char* name_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Chunk> chunks_;
    size_t queued_ = 0;
    bool broken_ = false;
};

// Buffered reads of the proxy handshake; what follows it is the client's
// first data.
class Handshake {
public:
    explicit Handshake(int fd) : fd_(fd) {}

    bool Need(size_t count) {
        while (buffer_.size() - used_ < count) {
            char block[4096];
            const ssize_t n = ::recv(fd_, block, sizeof block, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer_.append(block, static_cast<size_t>(n));
        }
        return true;
    }
    std::string Take(size_t count) {
        std::string part = buffer_.substr(used_, count);
        used_ += count;
        return part;
    }
    // The HTTP request head, up to its empty line (bounded).
    bool Head(std::string& head) {
        for (;;) {
            const auto end = buffer_.find("\r\n\r\n", used_);
            if (end != std::string::npos) {
                head = Take(end + 4 - used_);
                return true;
            }
            if (buffer_.size() - used_ > 16384 || !Need(buffer_.size() - used_ + 1)) return false;
        }
    }
    char Peek() const { return buffer_[used_]; }
    std::string Rest() { return Take(buffer_.size() - used_); }

private:
    int fd_;
    std::string buffer_;
    size_t used_ = 0;
};

bool Loopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return false;
}

// A connection to host:port, loopback only; -1 when refused or unreachable.
int ConnectTo(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        if (!Loopback(a->ai_addr)) continue;
        fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0) NoDelay(fd);
    return fd;
}

// The far end's TCP handshake crosses the link: one round trip.
void CrossTheLink() {
    std::this_thread::sleep_for(2 * settings.delay);
}

// SOCKS5, no authentication, CONNECT only. Returns the far end or -1.
int Socks5(Handshake& in, int client) {
    if (!in.Need(2)) return -1;
    const std::string hello = in.Take(2);
    const auto methods = static_cast<unsigned char>(hello[1]);
    if (!in.Need(methods)) return -1;
    const std::string offered = in.Take(methods);
    if (offered.find('\0') == std::string::npos) {
        SendAll(client, "\x05\xff", 2);
        return -1;
    }
    if (!SendAll(client, "\x05\x00", 2) || !in.Need(4)) return -1;
    const std::string request = in.Take(4);
    std::string host;
    if (request[3] == 1) {
        if (!in.Need(4)) return -1;
        const std::string a = in.Take(4);
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, a.data(), text, sizeof text);
        host = text;
    } else if (request[3] == 4) {
        if (!in.Need(16)) return -1;
        const std::string a = in.Take(16);
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, a.data(), text, sizeof text);
        host = text;
    } else if (request[3] == 3) {
        if (!in.Need(1)) return -1;
        const auto length = static_cast<unsigned char>(in.Take(1)[0]);
        if (!in.Need(length)) return -1;
        host = in.Take(length);
    }
    if (!in.Need(2)) return -1;
    const std::string p = in.Take(2);
    const auto port = static_cast<uint16_t>(static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1]));
    const int far = request[1] == 1 && !host.empty() ? ConnectTo(host, port) : -1;
    CrossTheLink();
    if (far < 0) {
        // 0x02: not allowed (not loopback), 0x05: refused, 0x07: not CONNECT.
        SendAll(client, request[1] == 1 ? "\x05\x05\x00\x01\0\0\0\0\0\0" : "\x05\x07\x00\x01\0\0\0\0\0\0", 10);
        return -1;
    }
    if (!SendAll(client, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10)) {
        ::close(far);
        return -1;
    }
    return far;
}

// HTTP CONNECT host:port. Returns the far end or -1.
int HttpConnect(Handshake& in, int client) {
    std::string head;
    if (!in.Head(head)) return -1;
    const auto bad = [&](const char* status) {
        const std::string answer = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\n\r\n";
        SendAll(client, answer.data(), answer.size());
        return -1;
    };
    if (head.compare(0, 8, "CONNECT ") != 0) return bad("405 Method Not Allowed");
    const auto space = head.find(' ', 8);
    std::string target = head.substr(8, space == std::string::npos ? std::string::npos : space - 8);
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) return bad("400 Bad Request");
    std::string host = target.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const int port = std::atoi(target.c_str() + colon + 1);
    const int far = port > 0 && port < 65536 ? ConnectTo(host, static_cast<uint16_t>(port)) : -1;
    CrossTheLink();
    if (far < 0) return bad("502 Bad Gateway");
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!SendAll(client, ok, sizeof ok - 1)) {
        ::close(far);
        return -1;
    }
    return far;
}

// The proxy handshake, then the two directions until both have ended.
void Serve(int client) {
    NoDelay(client);
    const unsigned id = ++connections;
    Handshake in(client);
    int far = -1;
    // SOCKS5 begins with its version byte; anything else is read as HTTP.
    if (in.Need(1)) far = in.Peek() == 5 ? Socks5(in, client) : HttpConnect(in, client);
    if (far < 0) {
        ::close(client);
        return;
    }
    Pipe up(client, far, upLink, id, "up"), down(far, client, downLink, id, "down");
    const std::string early = in.Rest();
    if (!early.empty()) up.Push(early);
    std::thread threads[] = {std::thread(&Pipe::Read, &up), std::thread(&Pipe::Write, &up),
                             std::thread(&Pipe::Read, &down), std::thread(&Pipe::Write, &down)};
    for (auto& t : threads) t.join();
    ::close(far);
    ::close(client);
}

int Usage() {
    std::fprintf(stderr, "usage: velk-bench-relay --delay-ms D [--rate-mbit R] [--queue-mib Q] [--port P] "
                         "[--trace FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool delayGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return Usage();
        const char* value = argv[++i];
        if (option == "--delay-ms") {
            settings.delay = Duration(std::strtod(value, nullptr) / 1e3);
            delayGiven = true;
        } else if (option == "--rate-mbit") {
            settings.bytesPerSecond = std::strtod(value, nullptr) * 1e6 / 8;
        } else if (option == "--queue-mib") {
            settings.queueLimit = static_cast<size_t>(std::strtod(value, nullptr) * 1048576);
        } else if (option == "--port") {
            settings.port = static_cast<uint16_t>(std::atoi(value));
        } else if (option == "--trace") {
            settings.trace = std::fopen(value, "w");
            if (!settings.trace) {
                std::perror(value);
                return 1;
            }
            std::setvbuf(settings.trace, nullptr, _IOLBF, 0);
        } else {
            return Usage();
        }
    }
    if (!delayGiven || settings.delay.count() < 0) return Usage();
    // With a cap, a link's buffer: what the rate fills in a round trip and
    // a bit, not more (a deep queue would hold every other connection's
    // chunks behind it).
    if (settings.bytesPerSecond > 0)
        settings.queueLimit = std::min(settings.queueLimit,
                                       std::max<size_t>(256 * 1024, static_cast<size_t>(settings.bytesPerSecond *
                                                                    (2 * settings.delay.count() + 0.02))));
    ::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(settings.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 256) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("velk-bench-relay: listen");
        return 1;
    }
    std::printf("listening 127.0.0.1:%u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: wait for connections to end, do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::perror("velk-bench-relay: accept");
            return 1;
        }
        std::thread(Serve, client).detach();
    }
}
