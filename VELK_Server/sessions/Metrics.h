// Counters of the running server, and the small HTTP endpoint that serves
// them to Prometheus (GET /metrics, text exposition format 0.0.4).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace VELK_Server {

// Why something was turned away; one label value each.
enum class Refusal {
    kConnectionLimit,  // --max-connections, --max-connections-per-address
    kUserConnections,  // --max-connections-per-user
    kLoginThrottled,   // too many failed logins from the address
    kCommand,          // a command answered with ERROR
    kTransfer,         // an upload or download refused on its data connection
    kDataConnection,   // a data connection from a stranger, or with a wrong greeting
    kPushedOut,        // not logged in yet, closed to make room for a newcomer
    kCount
};

struct Metrics {
    std::atomic<uint64_t> connectionsAccepted{0};
    std::atomic<uint64_t> connectionsRefused{0};
    std::atomic<uint64_t> loginsPassed{0};
    std::atomic<uint64_t> loginsFailed{0};
    std::atomic<uint64_t> filesReceived{0};
    std::atomic<uint64_t> filesSent{0};
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<uint64_t> reloads{0};
    std::atomic<uint64_t> reloadsFailed{0};
    // Unfinished uploads on the disks as the last sweep found them; -1
    // before the first.
    std::atomic<int64_t> partialsHeld{-1};
    std::atomic<uint64_t> refusals[static_cast<int>(Refusal::kCount)] = {};

    void Refused(Refusal kind) {
        refusals[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
    }
};

// Gauges that live elsewhere in the server, read at each request.
struct MetricsGauges {
    int64_t connectionsOpen = 0;
    int64_t connectionsNotLoggedIn = 0;
    int64_t transfersOpen = 0;
    int64_t disks = 0;
};

// The exposition text of the counters and gauges.
std::string MetricsText(const Metrics& metrics, const MetricsGauges& gauges);

// One thread that serves many HTTP requests at once, each as far as its
// bytes allow: a request is at most kMaxRequest bytes and must be answered
// within kRequestTimeMs, so a slow or large client costs little and is
// closed. At most kMaxAtOnce connections are open, kMaxPerSource of one
// source address; a newcomer beyond either pushes out the oldest of the
// source that holds the most, so idle or trickling connections never keep
// a scrape waiting.
class MetricsEndpoint {
public:
    using GaugeReader = std::function<MetricsGauges()>;

    MetricsEndpoint() = default;
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Binds address ("ADDR:PORT"); false with the reason.
    bool Listen(const std::string& address, std::string& error);
    std::string ListeningAddress() const;
    // Serves until wakeFd becomes readable.
    void Start(const Metrics& metrics, GaugeReader gauges, int wakeFd);
    void Join();

    static constexpr size_t kMaxRequest = 8192;
    static constexpr int kRequestTimeMs = 2000;
    static constexpr int kMaxAtOnce = 64;
    static constexpr int kMaxPerSource = 8;

private:
    void ServeAll(const Metrics& metrics, const GaugeReader& gauges, int wakeFd);

    int listenFd_ = -1;
    sockaddr_storage bound_{};
    std::thread thread_;
};

}  // namespace VELK_Server
