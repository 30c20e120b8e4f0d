/*
 * Turns the shared counters and freshly read gauges into Prometheus text and serves it over HTTP
 * from one thread. Listen must succeed before Start, whose thread waits on the listening socket
 * and the wake descriptor together, then hands each accepted connection to Serve and closes it.
 * Serve reads the headers, picks an answer and sends it, all under one deadline. Join returns only
 * once the wake descriptor has ended the loop.
 */
#include "sessions/Metrics.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "Log.h"
#include "sessions/PeerAddress.h"

namespace VELK_Server {

namespace {

const char* RefusalLabel(Refusal kind) {
    switch (kind) {
        case Refusal::kConnectionLimit: return "connection_limit";
        case Refusal::kUserConnections: return "user_connections";
        case Refusal::kLoginThrottled: return "login_throttled";
        case Refusal::kCommand: return "command";
        case Refusal::kTransfer: return "transfer";
        case Refusal::kDataConnection: return "data_connection";
        case Refusal::kCount: break;
    }
    return "other";
}

void Family(std::ostringstream& out, const char* name, const char* type, const char* help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

// Labels arrive already formatted, such as result="passed", and are written without escaping, so a
// caller must quote them itself.
template <typename T>
void Sample(std::ostringstream& out, const char* name, const std::string& labels, T value) {
    out << name;
    if (!labels.empty()) out << '{' << labels << '}';
    out << ' ' << value << '\n';
}

// The deadline bounds the whole text rather than each send, so a client that reads a few bytes at
// a time can't stretch it. False means the text went out in part or not at all.
bool SendAllWithin(int fd, const std::string& text, std::chrono::steady_clock::time_point deadline) {
    size_t sent = 0;
    while (sent < text.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would by default end the whole process. A short send is normal, and the loop goes on
        // from the new offset.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string Response(const char* status, const char* type, const std::string& body) {
    std::ostringstream out;
    out << "HTTP/1.1 " << status << "\r\nContent-Type: " << type
        << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
        << body;
    return out.str();
}

}  // namespace

// Counters are loaded one after another while sessions keep changing them, so a scrape isn't a
// snapshot of one instant. Samples of a family must stay together right after its HELP and TYPE
// lines.
std::string MetricsText(const Metrics& m, const MetricsGauges& gauges) {
    std::ostringstream out;
    Family(out, "velk_connections_accepted_total", "counter", "Command connections accepted.");
    Sample(out, "velk_connections_accepted_total", "", m.connectionsAccepted.load());
    Family(out, "velk_connections_refused_total", "counter",
           "Command connections closed at once because a connection limit was reached.");
    Sample(out, "velk_connections_refused_total", "", m.connectionsRefused.load());
    Family(out, "velk_connections_open", "gauge", "Command connections open now.");
    Sample(out, "velk_connections_open", "", gauges.connectionsOpen);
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
    // Relies on the kinds running from 0 without gaps up to kCount, which also sizes the array. A
    // new kind needs its own case in RefusalLabel, or it is shown as "other".
    for (int i = 0; i < static_cast<int>(Refusal::kCount); ++i) {
        Sample(out, "velk_refusals_total",
               std::string("kind=\"") + RefusalLabel(static_cast<Refusal>(i)) + "\"",
               m.refusals[i].load());
    }
    const int64_t held = m.partialsHeld.load();
    // Before the first sweep the value is -1 and the whole family is left out, rather than showing
    // a count nobody made.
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

MetricsEndpoint::~MetricsEndpoint() {
    // The thread still polls and accepts on listenFd_, so it has to end before the descriptor is
    // closed. If Start ran, this blocks until wakeFd has been signalled.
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
    listenFd_ = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The calls are chained so that errno belongs to the first one that failed. SO_REUSEADDR lets
    // a restarted server bind while old connections linger in TIME_WAIT. On failure the descriptor
    // stays in listenFd_ for the destructor to close.
    if (listenFd_ < 0 || ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
        ::listen(listenFd_, 16) != 0) {
        error = "cannot serve metrics on " + address + ": " + std::strerror(errno);
        return false;
    }
    // Asks the kernel for the address in effect: with port 0 it has chosen a free port, and
    // ListeningAddress then shows that one.
    socklen_t boundLength = sizeof bound_;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound_), &boundLength);
    return true;
}

std::string MetricsEndpoint::ListeningAddress() const { return EndpointText(bound_); }

void MetricsEndpoint::Start(const Metrics& metrics, GaugeReader gauges, int wakeFd) {
    // metrics is captured by reference and must outlive the thread, while the gauge reader is
    // moved in. The reader is called on this thread, so what it reads must allow for that.
    thread_ = std::thread([this, &metrics, gauges = std::move(gauges), wakeFd] {
        while (true) {
            pollfd entries[2] = {{listenFd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int ready = ::poll(entries, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            // Whatever event shows on wakeFd, a hangup or error included, ends the loop, and it is
            // checked before accept so that a stop wins over waiting clients. Nothing is read from
            // wakeFd here, so it stays readable for others that poll it.
            if (ready < 0 || entries[1].revents != 0) return;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // The refused connection stays in the queue, so without the pause poll would return at
            // once and the loop would spin.
            if (fd < 0) {
                // Out of descriptors: let the sessions free some first.
                if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 100);
                continue;
            }
            Serve(fd, metrics, gauges);
            ::close(fd);
        }
    });
}

void MetricsEndpoint::Join() {
    if (thread_.joinable()) thread_.join();
}

void MetricsEndpoint::Serve(int fd, const Metrics& metrics, const GaugeReader& gauges) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeMs);
    std::string request;
    char buffer[1024];
    // The request line and headers; a body is never expected.
    while (request.find("\r\n\r\n") == std::string::npos &&
           request.find("\n\n") == std::string::npos) {
        // Reached when the buffer is full and no blank line has come. The read below asks for no
        // more than the room left, so with 8000 bytes held it takes at most 192 and the size never
        // passes kMaxRequest.
        if (request.size() >= kMaxRequest) {
            SendAllWithin(fd, Response("431 Request Header Fields Too Large", "text/plain",
                                       "request too large\n"),
                          deadline);
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = ::recv(fd, buffer,
                                 std::min(sizeof buffer, kMaxRequest - request.size()), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // Zero means the client closed its side before the headers ended; it gets no answer.
        if (n <= 0) return;
        request.append(buffer, static_cast<size_t>(n));
    }
    // "GET /metrics?x=1 HTTP/1.1" gives the method GET and the target "/metrics?x=1 HTTP/1.1", cut
    // first at the space and then at the question mark to "/metrics". Where a separator is
    // missing, find returns npos and substr keeps the whole text.
    const size_t lineEnd = request.find_first_of("\r\n");
    const std::string line = request.substr(0, lineEnd);
    const size_t space = line.find(' ');
    const std::string method = line.substr(0, space);
    std::string target = space == std::string::npos ? "" : line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    target = target.substr(0, target.find('?'));
    std::string answer;
    if (method != "GET" && method != "HEAD") {
        answer = Response("405 Method Not Allowed", "text/plain", "only GET\n");
    } else if (target != "/metrics") {
        answer = Response("404 Not Found", "text/plain", "see /metrics\n");
    } else {
        answer = Response("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                          MetricsText(metrics, gauges()));
        // HEAD gets the same headers as GET, with the Content-Length of the full body, so the text
        // is built first and cut just after the blank line, whose four bytes are the + 4.
        if (method == "HEAD") answer.resize(answer.find("\r\n\r\n") + 4);
    }
    // The result is dropped because the caller closes the connection either way.
    SendAllWithin(fd, answer, deadline);
}

}  // namespace VELK_Server
