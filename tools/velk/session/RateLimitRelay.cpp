#include "session/RateLimitRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "relay/RelaySocket.h"
#include "relay/Socks5Server.h"

namespace velk_cli {

namespace {

constexpr std::string_view kSeparator = "||~~||";
// Below the library's 5 s wait for the proxy's answer, so that a target
// that does not answer is said as such, not as a silent proxy.
constexpr int kConnectTimeoutMs = 4000;
// The library sends its whole handshake at once; a peer that holds one
// open without it (another local user) does not keep a thread for long.
constexpr int kHandshakeTimeoutMs = 5000;

void ReceiveTimeout(int fd, int ms) {
    const timeval tv{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// 128 random bits in hex: a login no other local user can guess.
bool RandomSecret(std::string& out) {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    out.clear();
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return true;
}

}  // namespace

RateLimitRelay::~RateLimitRelay() { Stop(); }

bool RateLimitRelay::Start(double bytesPerSecond, const std::string& upstream, std::string& error) {
    bucket_ = std::make_unique<velk_relay::TokenBucket>(bytesPerSecond, kBurstSeconds);
    // Chunks well below the burst, so that the pace is even.
    chunk_ = static_cast<size_t>(std::clamp(bucket_->burstBytes() / 4, 512.0, 65536.0));
    upstream_ = upstream;
    if (upstream_.empty() && (!RandomSecret(user_) || !RandomSecret(password_))) {
        error = std::string("no random login for it: ") + std::strerror(errno);
        return false;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = std::string("no loopback port for it: ") + std::strerror(errno);
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        return false;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread(&RateLimitRelay::Accept, this);
    return true;
}

std::string RateLimitRelay::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string RateLimitRelay::ProxySetting(const std::string& without) const {
    const std::string port = std::to_string(port_);
    if (upstream_.empty()) {
        std::string setting = "3";
        for (const std::string& field : {std::string("127.0.0.1"), port, user_, password_})
            setting += std::string(kSeparator) + field;
        return setting;
    }
    // The user's setting with the relay in the proxy's place.
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
        const size_t at = without.find(kSeparator, from);
        fields.push_back(without.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + kSeparator.size();
    }
    fields.resize(std::max<size_t>(fields.size(), 3));
    fields[1] = "127.0.0.1";
    fields[2] = port;
    std::string setting = fields[0];
    for (size_t i = 1; i < fields.size(); ++i) setting += std::string(kSeparator) + fields[i];
    return setting;
}

void RateLimitRelay::Accept() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int client = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        std::unique_lock<std::mutex> hold(lock_);
        if (stopping_) {
            if (client >= 0) ::close(client);
            return;
        }
        if (client < 0) {
            // Out of descriptors, or an aborted connection: wait a little
            // rather than spin.
            wake_.wait_for(hold, std::chrono::milliseconds(10));
            continue;
        }
        if (!velk_relay::IsLoopback(reinterpret_cast<const sockaddr*>(&peer))) {
            ::close(client);
            continue;
        }
        // Threads of connections that ended are joined here, so that a
        // long run (the shell, a mount) does not gather them.
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (*it->done) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        open_.insert(client);
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{std::thread([this, client, done] {
                                      Serve(client);
                                      *done = true;
                                  }),
                                  done});
    }
}

void RateLimitRelay::Track(int fd) {
    std::lock_guard<std::mutex> hold(lock_);
    open_.insert(fd);
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void RateLimitRelay::Untrack(int fd) {
    std::lock_guard<std::mutex> hold(lock_);
    open_.erase(fd);
    ::close(fd);
}

int RateLimitRelay::Open(int client, std::string& early) {
    velk_relay::HandshakeReader in(client);
    std::string host;
    uint16_t port = 0;
    int error = 0;
    if (!upstream_.empty()) {
        const int far = velk_relay::SplitHostPort(upstream_, host, port)
                            ? velk_relay::ConnectTo(host, port, false, kConnectTimeoutMs, error)
                            : (error = EINVAL, -1);
        if (far < 0) {
            std::lock_guard<std::mutex> hold(lock_);
            upstreamError_ = error;
            upstreamFailed_ = std::chrono::steady_clock::now();
        }
        return far;
    }
    velk_relay::Socks5Target target;
    ReceiveTimeout(client, kHandshakeTimeoutMs);
    if (velk_relay::ReadSocks5Request(in, client, {user_, password_}, target) !=
        velk_relay::Socks5Outcome::kConnect)
        return -1;
    ReceiveTimeout(client, 0);
    const int far = velk_relay::ConnectTo(target.host, target.port, false, kConnectTimeoutMs, error);
    if (!velk_relay::SendSocks5Reply(client, far < 0 ? velk_relay::Socks5ReplyFor(error) : 0) || far < 0) {
        if (far >= 0) ::close(far);
        return -1;
    }
    early = in.Rest();
    return far;
}

std::string RateLimitRelay::UpstreamFailure(std::chrono::steady_clock::time_point since) {
    std::lock_guard<std::mutex> hold(lock_);
    if (upstreamError_ == 0 || upstreamFailed_ < since) return "";
    std::string why = std::strerror(upstreamError_);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return why + " (error " + std::to_string(upstreamError_) + ")";
}

void RateLimitRelay::Serve(int client) {
    velk_relay::NoDelay(client);
    std::string early;
    const int far = Open(client, early);
    if (far >= 0) {
        Track(far);
        // What came with the handshake is the client's first data.
        if (!early.empty() && WaitUntil(bucket_->Reserve(early.size())))
            velk_relay::SendAll(far, early.data(), early.size());
        std::thread down(&RateLimitRelay::Pump, this, far, client);
        Pump(client, far);
        down.join();
        Untrack(far);
    }
    Untrack(client);
}

void RateLimitRelay::Pump(int from, int to) {
    std::vector<char> buffer(chunk_);
    for (;;) {
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!WaitUntil(bucket_->Reserve(static_cast<size_t>(n)))) break;
        if (!velk_relay::SendAll(to, buffer.data(), static_cast<size_t>(n))) {
            // The far side is gone: this side reads no more either.
            ::shutdown(from, SHUT_RD);
            break;
        }
    }
    ::shutdown(to, SHUT_WR);
}

bool RateLimitRelay::WaitUntil(velk_relay::TokenBucket::Clock::time_point due) {
    std::unique_lock<std::mutex> hold(lock_);
    wake_.wait_until(hold, due, [&] { return stopping_; });
    return !stopping_;
}

void RateLimitRelay::DropConnections() {
    std::lock_guard<std::mutex> hold(lock_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void RateLimitRelay::Stop() {
    if (listener_ < 0) return;
    std::list<Worker> workers;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        // Wakes the blocked accept, every blocked read and every wait.
        ::shutdown(listener_, SHUT_RDWR);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        wake_.notify_all();
    }
    acceptor_.join();
    {
        std::lock_guard<std::mutex> hold(lock_);
        workers.swap(workers_);
    }
    for (Worker& worker : workers) worker.thread.join();
    ::close(listener_);
    listener_ = -1;
}

}  // namespace velk_cli
