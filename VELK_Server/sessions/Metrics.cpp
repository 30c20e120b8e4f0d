/*
 * Answers HTTP scrapes with the server's counters and gauges as text, on one thread that waits for
 * no single client. ServeAll polls the stop descriptor, the listener and the open connections, and
 * hands a ready connection to Advance. Advance reads until AnswerTo returns something, then sends
 * it over as many passes as the socket needs; an empty answer is what marks a connection as still
 * reading. PendingConnections picks who yields to a newcomer, while the map in ServeAll owns the
 * sockets. Listen comes before Start, and Join waits until the thread has seen the stop
 * descriptor.
 */
#include "sessions/Metrics.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>
#include <sstream>

#include "Log.h"
#include "sessions/PeerAddress.h"
#include "sessions/PendingConnections.h"

namespace VELK_Server {

namespace {

// There is no default case, so a compiler that checks switches over enums can point out a kind
// added without a label. kCount is a bound, not a kind, and ends up as "other".
const char* RefusalLabel(Refusal kind) {
    switch (kind) {
        case Refusal::kConnectionLimit: return "connection_limit";
        case Refusal::kUserConnections: return "user_connections";
        case Refusal::kLoginThrottled: return "login_throttled";
        case Refusal::kCommand: return "command";
        case Refusal::kTransfer: return "transfer";
        case Refusal::kDataConnection: return "data_connection";
        case Refusal::kPushedOut: return "pushed_out";
        case Refusal::kCount: break;
    }
    return "other";
}

// Opens a metric family; its samples have to follow under the same name before the next family
// starts.
void Family(std::ostringstream& out, const char* name, const char* type, const char* help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

// The labels go out as given, so the caller supplies whole pairs with their quotes: kind="command"
// with the value 3 gives velk_refusals_total{kind="command"} 3.
template <typename T>
void Sample(std::ostringstream& out, const char* name, const std::string& labels, T value) {
    out << name;
    if (!labels.empty()) out << '{' << labels << '}';
    out << ' ' << value << '\n';
}

// "Connection: close" matches Advance, which reports a connection as done after one answer and
// reads no second request.
std::string Response(const char* status, const char* type, const std::string& body) {
    std::ostringstream out;
    out << "HTTP/1.1 " << status << "\r\nContent-Type: " << type
        << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
        << body;
    return out.str();
}


// The whole request's answer; empty while its headers are not all there.
std::string AnswerTo(const std::string& request, const Metrics& metrics,
                     const MetricsEndpoint::GaugeReader& gauges) {
    // The request line and headers; a body is never expected.
    if (request.find("\r\n\r\n") == std::string::npos &&
        request.find("\n\n") == std::string::npos) {
        // Empty tells Advance to read on. With no blank line yet, 8191 bytes still wait for more,
        // and 8192 get the 431.
        if (request.size() < MetricsEndpoint::kMaxRequest) return {};
        return Response("431 Request Header Fields Too Large", "text/plain", "request too large\n");
    }
    const size_t lineEnd = request.find_first_of("\r\n");
    const std::string line = request.substr(0, lineEnd);
    // "GET /metrics?x=1 HTTP/1.1" gives the method GET and, after the cuts at the next space and
    // at the question mark, the target /metrics. A line without a space is all method and has an
    // empty target.
    const size_t space = line.find(' ');
    const std::string method = line.substr(0, space);
    std::string target = space == std::string::npos ? "" : line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    target = target.substr(0, target.find('?'));
    if (method != "GET" && method != "HEAD")
        return Response("405 Method Not Allowed", "text/plain", "only GET\n");
    if (target != "/metrics") return Response("404 Not Found", "text/plain", "see /metrics\n");
    // The gauges are read on the endpoint's thread, and only once method and target have passed.
    std::string answer = Response("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                                  MetricsText(metrics, gauges()));
    // HEAD keeps the headers of the full answer, including its Content-Length; the 4 keeps the
    // blank line that ends them.
    if (method == "HEAD") answer.resize(answer.find("\r\n\r\n") + 4);
    return answer;
}

// One HTTP connection: its request as far as it came, then its answer as
// far as it went.
struct Scrape {
    int fd = -1;
    // Set once when the connection is accepted and not moved by progress, so it covers reading and
    // sending together.
    std::chrono::steady_clock::time_point deadline;
    std::string request;
    std::string answer;
    size_t sent = 0;
};

// Reads and writes what the socket takes now; false once the connection is
// done with (answered, closed by the peer, or failed).
bool Advance(Scrape& scrape, const Metrics& metrics, const MetricsEndpoint::GaugeReader& gauges) {
    while (scrape.answer.empty()) {
        char buffer[1024];
        // Never zero: a request that reaches kMaxRequest has its answer by then, which ends the
        // loop. A recv of zero bytes would return 0 and look like a peer that closed.
        const size_t room = MetricsEndpoint::kMaxRequest - scrape.request.size();
        const ssize_t n = ::recv(scrape.fd, buffer, std::min(sizeof buffer, room), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) return false;
        scrape.request.append(buffer, static_cast<size_t>(n));
        // The whole request is searched again after each piece, so a blank line split between two
        // reads is still found.
        scrape.answer = AnswerTo(scrape.request, metrics, gauges);
    }
    // If the socket takes 3000 of 5000 bytes and then reports EAGAIN, sent stays at 3000 and the
    // next call goes on from there.
    while (scrape.sent < scrape.answer.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error; otherwise SIGPIPE would
        // by default end the whole process.
        const ssize_t n = ::send(scrape.fd, scrape.answer.data() + scrape.sent,
                                 scrape.answer.size() - scrape.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) return false;
        scrape.sent += static_cast<size_t>(n);
    }
    return false;
}

}  // namespace

// Each counter is loaded on its own, so counters that move meanwhile may show slightly different
// moments.
std::string MetricsText(const Metrics& m, const MetricsGauges& gauges) {
    std::ostringstream out;
    Family(out, "velk_connections_accepted_total", "counter", "Command connections accepted.");
    Sample(out, "velk_connections_accepted_total", "", m.connectionsAccepted.load());
    Family(out, "velk_connections_refused_total", "counter",
           "Command connections closed at once because a connection limit was reached.");
    Sample(out, "velk_connections_refused_total", "", m.connectionsRefused.load());
    Family(out, "velk_connections_open", "gauge", "Command connections open now.");
    Sample(out, "velk_connections_open", "", gauges.connectionsOpen);
    Family(out, "velk_connections_not_logged_in", "gauge",
           "Command connections open now that have not logged in yet.");
    Sample(out, "velk_connections_not_logged_in", "", gauges.connectionsNotLoggedIn);
    Family(out, "velk_logins_total", "counter", "Logins by result.");
    Sample(out, "velk_logins_total", "result=\"passed\"", m.loginsPassed.load());
    Sample(out, "velk_logins_total", "result=\"failed\"", m.loginsFailed.load());
    Family(out, "velk_transfers_total", "counter", "Files moved whole, by direction.");
    Sample(out, "velk_transfers_total", "direction=\"received\"", m.filesReceived.load());
    Sample(out, "velk_transfers_total", "direction=\"sent\"", m.filesSent.load());
    Family(out, "velk_transfer_bytes_total", "counter",
           "Bytes of file data moved over data connections, by direction.");
    Sample(out, "velk_transfer_bytes_total", "direction=\"received\"", m.bytesReceived.load());
    Sample(out, "velk_transfer_bytes_total", "direction=\"sent\"", m.bytesSent.load());
    Family(out, "velk_transfers_open", "gauge", "Data ports granted or in use now.");
    Sample(out, "velk_transfers_open", "", gauges.transfersOpen);
    Family(out, "velk_refusals_total", "counter", "Requests and connections turned away, by kind.");
    // Kinds that never occurred are written as 0, so their series exist from the first scrape on.
    for (int i = 0; i < static_cast<int>(Refusal::kCount); ++i) {
        Sample(out, "velk_refusals_total",
               std::string("kind=\"") + RefusalLabel(static_cast<Refusal>(i)) + "\"",
               m.refusals[i].load());
    }
    // Before the first sweep the value is -1, and the family is left out rather than shown as a
    // false count.
    const int64_t held = m.partialsHeld.load();
    if (held >= 0) {
        Family(out, "velk_partials_held", "gauge",
               "Unfinished uploads kept on the disks, as the last sweep counted them.");
        Sample(out, "velk_partials_held", "", held);
    }
    Family(out, "velk_disks", "gauge", "Disks served now.");
    Sample(out, "velk_disks", "", gauges.disks);
    Family(out, "velk_reloads_total", "counter", "Reloads (SIGHUP) by result.");
    Sample(out, "velk_reloads_total", "result=\"applied\"", m.reloads.load());
    Sample(out, "velk_reloads_total", "result=\"failed\"", m.reloadsFailed.load());
    return out.str();
}

// The thread polls and accepts on listenFd_ until it ends, so the join has to come before the
// close.
MetricsEndpoint::~MetricsEndpoint() {
    Join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

bool MetricsEndpoint::Listen(const std::string& address, std::string& error) {
    sockaddr_storage where{};
    socklen_t length = 0;
    if (!ParseListenAddress(address, where, length, error)) {
        error = "--metrics: " + error;
        return false;
    }
    // Non-blocking: each wake-up takes every waiting connection.
    listenFd_ = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    // The chain stops at the first call that fails. The descriptor then stays in listenFd_, where
    // the destructor closes it.
    if (listenFd_ < 0 || ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
        ::listen(listenFd_, 4 * kMaxAtOnce) != 0) {
        error = "cannot serve metrics on " + address + ": " + std::strerror(errno);
        return false;
    }
    // Asks the kernel what was really bound, for ListeningAddress to report.
    socklen_t boundLength = sizeof bound_;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound_), &boundLength);
    return true;
}

std::string MetricsEndpoint::ListeningAddress() const { return EndpointText(bound_); }

// The thread keeps a reference to metrics, which must outlive it, but owns its gauge reader. Join
// before starting again: assigning over a joinable thread ends the process.
void MetricsEndpoint::Start(const Metrics& metrics, GaugeReader gauges, int wakeFd) {
    thread_ = std::thread([this, &metrics, gauges = std::move(gauges), wakeFd] {
        ServeAll(metrics, gauges, wakeFd);
    });
}

void MetricsEndpoint::Join() {
    if (thread_.joinable()) thread_.join();
}

void MetricsEndpoint::ServeAll(const Metrics& metrics, const GaugeReader& gauges, int wakeFd) {
    using Clock = std::chrono::steady_clock;
    std::map<uint64_t, Scrape> open;  // by id, which grows with arrival
    PendingConnections sources(kMaxAtOnce, kMaxPerSource);
    uint64_t nextId = 0;
    // The one way a connection ends here: out of the sources, closed, and out of the map. The
    // returned iterator lets a loop go on after the erase.
    auto finish = [&](std::map<uint64_t, Scrape>::iterator it) {
        sources.Leave(it->first);
        ::close(it->second.fd);
        return open.erase(it);
    };
    std::vector<uint64_t> pushedOut;
    // Only notes the id, because it runs while PendingConnections holds its mutex; finish calls
    // Leave, which takes that same mutex and would deadlock.
    const PendingConnections::PushOut pushOut = [&pushedOut](uint64_t id, int) {
        pushedOut.push_back(id);
    };
    while (true) {
        const auto now = Clock::now();
        auto wake = Clock::time_point::max();
        for (auto it = open.begin(); it != open.end();) {
            if (it->second.deadline <= now) {
                it = finish(it);
            } else {
                wake = std::min(wake, it->second.deadline);
                ++it;
            }
        }
        // Rebuilt each pass with two fixed entries in front, so ids[i] belongs to entries[i + 2].
        std::vector<pollfd> entries{{wakeFd, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        std::vector<uint64_t> ids;
        for (const auto& [id, scrape] : open) {
            const short events = scrape.answer.empty() ? POLLIN : POLLOUT;
            entries.push_back({scrape.fd, events, 0});
            ids.push_back(id);
        }
        using std::chrono::milliseconds;
        // The cast cuts fractions, so 1 is added to wake after the deadline: 0.4 ms left waits 1
        // ms, where 0 would spin. With nothing open, -1 waits without limit.
        const int waitMs =
            wake == Clock::time_point::max()
                ? -1
                : static_cast<int>(std::chrono::duration_cast<milliseconds>(wake - now).count() + 1);
        const int ready = ::poll(entries.data(), entries.size(), waitMs);
        if (ready < 0 && errno == EINTR) continue;
        // The stop byte is left unread, since the server's accept loop and the sweeper are given
        // the same descriptor.
        if (ready < 0 || entries[0].revents != 0) break;
        // finish erases just the connection at hand, so the later ids are still found.
        for (size_t i = 0; i < ids.size(); ++i) {
            if (entries[i + 2].revents == 0) continue;
            const auto it = open.find(ids[i]);
            if (!Advance(it->second, metrics, gauges)) finish(it);
        }
        if ((entries[1].revents & POLLIN) == 0) continue;
        // Bounded so that open connections get their turn; newcomers still queued make the next
        // poll return at once.
        for (int taken = 0; taken < kMaxAtOnce; ++taken) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // Out of descriptors: let the sessions free some first.
                if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 100);
                break;
            }
            const uint64_t id = ++nextId;
            pushedOut.clear();
            // The source is the address without its port. Victims are closed after Enter returns,
            // and their Leave then finds nothing to remove.
            sources.Enter(AddressText(peer), id, fd, pushOut);
            for (const uint64_t victim : pushedOut) finish(open.find(victim));
            Scrape& scrape = open[id];
            scrape.fd = fd;
            scrape.deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeMs);
            // Its request has often arrived with it: answered before the
            // next newcomer may push it out.
            if (!Advance(scrape, metrics, gauges)) finish(open.find(id));
        }
    }
    // Connections still open at the stop are closed without waiting for their answers.
    for (auto it = open.begin(); it != open.end();) it = finish(it);
}

}  // namespace VELK_Server
