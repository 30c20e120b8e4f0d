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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/RelaySocket.h"
#include "relay/Socks5Server.h"
#include "relay/TokenBucket.h"

namespace {

using velk_relay::HandshakeReader;
using velk_relay::NoDelay;
using velk_relay::SendAll;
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
// the chunks (of every connection) before it: a bucket without burst.
struct Link {
    std::unique_ptr<velk_relay::TokenBucket> rate;  // none: no cap

    Clock::time_point Deliver(Clock::time_point arrived, size_t bytes) {
        const auto delay = std::chrono::duration_cast<Clock::duration>(settings.delay);
        return (rate ? rate->Reserve(bytes, arrived) : arrived) + delay;
    }
};
Link upLink, downLink;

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

// Loopback destinations only.
int ConnectTo(const std::string& host, uint16_t port, int& error) {
    return velk_relay::ConnectTo(host, port, true, 10000, error);
}

// The far end's TCP handshake crosses the link: one round trip.
void CrossTheLink() {
    std::this_thread::sleep_for(2 * settings.delay);
}

// SOCKS5, no authentication, CONNECT only. Returns the far end or -1.
int Socks5(HandshakeReader& in, int client) {
    velk_relay::Socks5Target target;
    if (velk_relay::ReadSocks5Request(in, client, {}, target) != velk_relay::Socks5Outcome::kConnect) return -1;
    int error = 0;
    const int far = ConnectTo(target.host, target.port, error);
    CrossTheLink();
    if (!velk_relay::SendSocks5Reply(client, far < 0 ? velk_relay::Socks5ReplyFor(error) : 0) || far < 0) {
        if (far >= 0) ::close(far);
        return -1;
    }
    return far;
}

// HTTP CONNECT host:port. Returns the far end or -1.
int HttpConnect(HandshakeReader& in, int client) {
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
    int error = 0;
    const int far = port > 0 && port < 65536 ? ConnectTo(host, static_cast<uint16_t>(port), error) : -1;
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
    HandshakeReader in(client);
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
    if (settings.bytesPerSecond > 0)
        for (Link* link : {&upLink, &downLink})
            link->rate = std::make_unique<velk_relay::TokenBucket>(settings.bytesPerSecond, 0);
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
