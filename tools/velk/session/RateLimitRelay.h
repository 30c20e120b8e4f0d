// velk --bwlimit RATE: a relay on a loopback port for the lifetime of the
// run, through which every connection of the library goes as through a
// SOCKS5 proxy, and whose bytes (both directions, all connections: command
// and data alike) pass one shared token bucket. So the whole process keeps
// to the rate however many lanes it runs.
//
// Without a proxy of the user's, the relay is the SOCKS5 proxy: it asks
// for a user name and password made for this run alone, takes connections
// from loopback addresses only, and connects to the target itself. With
// the user's proxy or the SSH route, it forwards every connection to that
// proxy unchanged (the library's handshake with it passes through), so
// that what it answers still reaches the library and the messages.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "relay/TokenBucket.h"

namespace velk_cli {

class RateLimitRelay {
public:
    RateLimitRelay() = default;
    ~RateLimitRelay();
    RateLimitRelay(const RateLimitRelay&) = delete;
    RateLimitRelay& operator=(const RateLimitRelay&) = delete;

    // upstream: "host:port" of the proxy that the library would use, or
    // empty. False with error set when no loopback port can be opened.
    bool Start(double bytesPerSecond, const std::string& upstream, std::string& error);
    // The library's proxy setting (UTF-8) through the relay, given the one
    // it would use without it.
    std::string ProxySetting(const std::string& without) const;
    // "127.0.0.1:PORT".
    std::string address() const;
    // Why the relay last failed to reach the upstream proxy, when that
    // happened at or after since; empty otherwise.
    std::string UpstreamFailure(std::chrono::steady_clock::time_point since);
    // Ends every relayed connection at once (what it still holds is not
    // sent); the port stays open for new ones.
    void DropConnections();
    // Closes the port and every relayed connection, and waits for its
    // threads; nothing of it remains.
    void Stop();

    // Share of the rate an idle relay may send at once.
    static constexpr double kBurstSeconds = 0.1;

private:
    void Accept();
    void Serve(int client);
    // One direction until its end, paced; then ends the other side's
    // sending.
    void Pump(int from, int to);
    // Far end for a client: the upstream, or the SOCKS5 request's target.
    int Open(int client, std::string& early);
    // Waits until the time or until Stop; false when stopping.
    bool WaitUntil(velk_relay::TokenBucket::Clock::time_point due);
    void Track(int fd);
    void Untrack(int fd);

    std::unique_ptr<velk_relay::TokenBucket> bucket_;
    size_t chunk_ = 16384;
    std::string upstream_;
    std::string user_, password_;
    int listener_ = -1;
    int port_ = 0;

    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::set<int> open_;  // relayed descriptors, shut down by Stop
    int upstreamError_ = 0;
    std::chrono::steady_clock::time_point upstreamFailed_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers_;
    std::thread acceptor_;
};

}  // namespace velk_cli
