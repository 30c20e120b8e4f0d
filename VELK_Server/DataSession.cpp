#include "DataSession.h"

#include <ace/Time_Value.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "FileOps.h"
#include "Log.h"
#include "ServerIo.h"
#include "UploadPartial.h"
#include "channel/FrameCodec.h"
#include "platform/SocketIo.h"
#include "platform/ZeroCopy.h"
#include "platform/TextEncoding.h"
#include "transfer/DataProtocol.h"

namespace VELK_Server {

namespace {

using Clock = std::chrono::steady_clock;

// Path and direction frames are short texts.
constexpr int64_t kMaxDataFrame = 64 * 1024;
// Connections from other hosts do not end a grant, but they cannot keep it
// busy for ever either.
constexpr int kMaxStrangers = 64;
// Connections from the grant's host that have not greeted yet, at once.
constexpr size_t kMaxArrivals = 8;

const char* DirectionName(Direction direction) {
    return direction == Direction::kServerReceives ? "upload" : "download";
}

void SetPort(sockaddr_storage& address, uint16_t port) {
    if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
    } else if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
    }
}

int BindDataPort(const ServerConfig& config, sockaddr_storage local, uint16_t& port) {
    const int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const socklen_t length =
        local.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    bool bound = false;
    if (config.dataPortLow == 0) {
        SetPort(local, 0);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0;
    } else {
        // From a random place in the range, so that grants do not all
        // contend for its first ports.
        const int span = config.dataPortHigh - config.dataPortLow + 1;
        static thread_local std::minstd_rand random(
            static_cast<unsigned>(Clock::now().time_since_epoch().count()));
        const int first = static_cast<int>(random() % static_cast<unsigned>(span));
        for (int i = 0; i < span && !bound; ++i) {
            SetPort(local, static_cast<uint16_t>(config.dataPortLow + (first + i) % span));
            bound = ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0;
        }
    }
    if (!bound || ::listen(fd, 4) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    sockaddr_storage actual{};
    socklen_t actualLength = sizeof actual;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &actualLength);
    port = actual.ss_family == AF_INET
               ? ntohs(reinterpret_cast<sockaddr_in&>(actual).sin_port)
               : ntohs(reinterpret_cast<sockaddr_in6&>(actual).sin6_port);
    return fd;
}

std::string Number(int64_t value) { return std::to_string(value); }

// One file the client uploads. False when the connection is out of step
// and must close.
bool ReceiveFile(ServerContext& context, SocketReader& reader, const RemotePath& path,
                 std::string refusal, char* buffer, uint64_t id,
                 std::unique_ptr<UploadPartial>& finished) {
    const int fd = reader.fd();
    const int io = context.config.ioTimeout;
    VELK::ControlBlock block;
    if (!ReceiveBlock(reader, block, io)) return false;
    if (block.IsError()) {
        // The client gives this file up; it waits for one block back.
        VLOG(kInfo, "data#" << id << " client skipped upload of " << Printable(path.text) << ": "
                            << Printable(block.ErrorMessage()));
        return reader.SendBlockAfterDeferred(block, io);
    }
    const int64_t size = block.Number();
    if (refusal.empty() && size < 0) refusal = "invalid file size " + Printable(block.Text(), 64);
    auto owned = std::make_unique<UploadPartial>();
    UploadPartial& partial = *owned;
    std::string why;
    if (refusal.empty() && !partial.Open(path, size, why)) refusal = why;
    if (refusal.empty() && size == 0 && !partial.Commit(why)) refusal = why;
    if (!refusal.empty()) {
        VLOG(kWarn, "data#" << id << " upload refused: " << Printable(refusal));
        block.SetText(RefusalBlockText(refusal));
        return reader.SendBlockAfterDeferred(block, io);
    }
    const int64_t offset = partial.held();
    block.SetText(Number(offset));
    if (!reader.SendBlockAfterDeferred(block, io)) return false;
    // While the client turns round, the file before lets go of its handles.
    finished.reset();
    if (size == 0) {
        VLOG(kInfo, "data#" << id << " received " << Printable(path.text) << " (empty)");
        return true;
    }
    const ACE_Time_Value timeout(io, 0);
    // The data goes from the socket into the partial through a pipe
    // (splice), block by block, so that the record follows each block.
    RADOZEZ::SocketToFile receiver;
    int64_t remaining = size - offset;
    while (remaining > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, VELK::kBlockSize));
        // Bytes the reader already holds come first (a client that did not
        // wait for the offset); the rest goes straight into the file.
        const size_t early = reader.Take(buffer, want);
        int error = 0;
        if (early > 0 && !partial.Append(buffer, early, error)) {
            VLOG(kError, "data#" << id << " cannot write " << Printable(path.text) << ": "
                                 << FailureText(error));
            return false;
        }
        auto result = RADOZEZ::SocketToFile::Result::kDone;
        if (early < want) {
            int64_t at = partial.held();
            size_t got = 0;
            size_t written = 0;
            result = receiver.Receive(fd, partial.Handle(), &at, want - early, &timeout, buffer,
                                      VELK::kBlockSize, &got, &written);
            partial.Appended(written);
        }
        if (result == RADOZEZ::SocketToFile::Result::kWriteFailed) {
            VLOG(kError, "data#" << id << " cannot write " << Printable(path.text) << ": "
                                 << FailureText(errno));
            return false;
        }
        if (result != RADOZEZ::SocketToFile::Result::kDone) {
            partial.SaveRecord();
            VLOG(kInfo, "data#" << id << " upload of " << Printable(path.text)
                                << " interrupted; holding " << partial.held() << " of " << size
                                << " bytes for a resume");
            return false;
        }
        remaining -= static_cast<int64_t>(want);
        // After the last block the commit follows at once (and a failed
        // commit records what is held when the partial closes).
        if (remaining > 0) partial.SaveRecord();
    }
    if (!partial.Commit(why)) {
        VLOG(kError, "data#" << id << " cannot finish " << Printable(why));
        return false;
    }
    VLOG(kInfo, "data#" << id << " received " << Printable(path.text) << " (" << size
                        << " bytes, from " << offset << ")");
    // The final block goes out with the next file's offset when the client
    // has already asked for that file, else before the next wait.
    block.SetText(Number(size));
    reader.Defer(block.bytes, VELK::kControlBlockSize);
    finished = std::move(owned);
    return true;
}

// One file the client downloads. False when the connection must close.
bool SendFile(ServerContext& context, SocketReader& reader, const RemotePath& path,
              std::string refusal, char* buffer, uint64_t id) {
    const int fd = reader.fd();
    const int io = context.config.ioTimeout;
    if (!reader.FlushDeferred(io)) return false;
    int error = 0;
    int file = -1;
    if (refusal.empty()) {
        file = OpenRegularForReading(path, error);
        if (file < 0) refusal = RADOZEZ::WideToUtf8(path.text) + ": " + FailureText(error);
    }
    struct FileCloser {
        int fd;
        ~FileCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{file};
    VELK::ControlBlock reply;
    if (!refusal.empty()) {
        VLOG(kWarn, "data#" << id << " download refused: " << Printable(refusal));
        // The client answers a refusal with the same block.
        return SendBlockText(fd, RefusalBlockText(refusal), io) && ReceiveBlock(reader, reply, io);
    }
    struct stat status {};
    ::fstat(file, &status);
    const int64_t size = status.st_size;
    if (!SendBlockText(fd, Number(size), io) || !ReceiveBlock(reader, reply, io)) return false;
    if (reply.IsError()) {
        VLOG(kInfo, "data#" << id << " client skipped download of " << Printable(path.text)
                            << ": " << Printable(reply.ErrorMessage()));
        return true;
    }
    const int64_t offset = reply.Number();
    if (offset < 0 || offset > size) {
        VLOG(kWarn, "data#" << id << " impossible offset " << Printable(reply.Text(), 64)
                            << " for " << Printable(path.text) << " of " << size
                            << " bytes; closing");
        return false;
    }
    if (size == 0) {
        VLOG(kInfo, "data#" << id << " sent " << Printable(path.text) << " (empty)");
        return true;
    }
    const ACE_Time_Value timeout(io, 0);
    int64_t position = offset;
    while (position < size) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(size - position, VELK::kBlockSize));
        // From the page cache into the socket (sendfile).
        const ssize_t result = RADOZEZ::SendFileAll(fd, file, position, want, &timeout, buffer,
                                                    VELK::kBlockSize);
        if (result == 0) {
            // Announced bytes that no longer exist: the stream cannot stay
            // in step.
            VLOG(kWarn, "data#" << id << " " << Printable(path.text)
                                << " shrank while being sent; closing");
            return false;
        }
        if (result != static_cast<ssize_t>(want)) {
            VLOG(kInfo, "data#" << id << " download of " << Printable(path.text)
                                << " interrupted at " << position << " of " << size);
            return false;
        }
        position += static_cast<int64_t>(want);
    }
    if (!ReceiveBlock(reader, reply, io)) return false;
    VLOG(kInfo, "data#" << id << " sent " << Printable(path.text) << " (" << size
                        << " bytes, from " << offset << ")");
    return true;
}

// A connection from the grant's host, until its greeting is complete.
struct Arrival {
    int fd = -1;
    sockaddr_storage peer{};
    Clock::time_point deadline;
    std::string bytes;  // what it has sent, at most the greeting's frame
};

enum class Greeting { kIncomplete, kRight, kWrong, kEnded };

// Reads what the arrival has sent, never past the greeting's frame, so
// that what follows it stays in the socket for the conversation.
Greeting ReadGreeting(Arrival& arrival, const std::string& expected) {
    char buffer[512];
    const size_t want = expected.size() - arrival.bytes.size();
    const ssize_t n = ::recv(arrival.fd, buffer, std::min(want, sizeof buffer), MSG_DONTWAIT);
    if (n == 0) return Greeting::kEnded;
    if (n < 0) return errno == EAGAIN || errno == EINTR ? Greeting::kIncomplete : Greeting::kEnded;
    arrival.bytes.append(buffer, static_cast<size_t>(n));
    // The header decides as soon as it is whole: another length is
    // another frame.
    if (arrival.bytes.size() >= VELK::kFrameHeaderSize &&
        VELK::DecodeFrameHeader(arrival.bytes.data()) !=
            static_cast<int64_t>(expected.size() - VELK::kFrameHeaderSize))
        return Greeting::kWrong;
    if (arrival.bytes.size() < expected.size()) return Greeting::kIncomplete;
    const std::wstring text = VELK::DecodeFramePayload(arrival.bytes.data() + VELK::kFrameHeaderSize,
                                                       expected.size() - VELK::kFrameHeaderSize);
    return text == VELK::kDataGreeting ? Greeting::kRight : Greeting::kWrong;
}

// Waits for the grant's data connection: the first connection from the
// command connection's host that greets in the protocol. Connections that
// end or say something else before that are let go and the grant goes on
// waiting, so that a probe or a stray connection never uses it up; the
// port closes as soon as the greeting is whole.
void WaitForDataConnection(ServerContext& context, int listenFd, const Grant& grant,
                           uint16_t port, uint64_t id) {
    const auto deadline = Clock::now() + std::chrono::seconds(context.config.grantTimeout);
    const auto greetingTime = std::chrono::seconds(std::max(context.config.ioTimeout, 1));
    std::string header, payload;
    VELK::EncodeFrame(VELK::kDataGreeting, header, payload);
    const std::string expected = header + payload;
    std::vector<Arrival> arrivals;
    int strangers = 0;
    int fd = -1;
    auto letGo = [&](size_t i, const char* why) {
        VLOG(kInfo, "data#" << id << " connection from " << EndpointText(arrivals[i].peer) << " to port "
                            << port << " " << why << "; the port waits on");
        ::close(arrivals[i].fd);
        arrivals.erase(arrivals.begin() + static_cast<std::ptrdiff_t>(i));
    };
    while (fd < 0 && !context.stopping.load() && strangers < kMaxStrangers) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        auto wakeAt = deadline;
        for (size_t i = arrivals.size(); i-- > 0;) {
            if (arrivals[i].deadline <= now)
                letGo(i, "sent no greeting in time");
            else
                wakeAt = std::min(wakeAt, arrivals[i].deadline);
        }
        // Past a few at once, later ones wait in the backlog.
        const bool accepting = arrivals.size() < kMaxArrivals;
        std::vector<pollfd> entries{{context.wakeFd, POLLIN, 0},
                                    {accepting ? listenFd : -1, POLLIN, 0}};
        for (const Arrival& a : arrivals) entries.push_back({a.fd, POLLIN, 0});
        const auto waitMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;
        const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(waitMs));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (entries[0].revents != 0) break;
        for (size_t i = arrivals.size(); i-- > 0 && fd < 0;) {
            if (entries[i + 2].revents == 0) continue;
            switch (ReadGreeting(arrivals[i], expected)) {
                case Greeting::kIncomplete: break;
                case Greeting::kRight:
                    fd = arrivals[i].fd;
                    arrivals.erase(arrivals.begin() + static_cast<std::ptrdiff_t>(i));
                    break;
                case Greeting::kWrong:
                    VLOG(kWarn, "data#" << id << " wrong greeting from " << EndpointText(arrivals[i].peer));
                    SendFrame(arrivals[i].fd, L"ERROR,unknown data protocol", 1);
                    letGo(i, "spoke another protocol");
                    break;
                case Greeting::kEnded: letGo(i, "closed before its greeting"); break;
            }
        }
        if (fd >= 0 || (entries[1].revents & POLLIN) == 0) continue;
        Arrival arrival;
        socklen_t length = sizeof arrival.peer;
        arrival.fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&arrival.peer), &length,
                               SOCK_CLOEXEC);
        if (arrival.fd < 0) continue;
        if (!SameHost(arrival.peer, grant.peer)) {
            ++strangers;
            VLOG(kWarn, "data#" << id << " refused a connection from " << EndpointText(arrival.peer)
                                << " to port " << port << ", granted to "
                                << AddressText(grant.peer));
            ::close(arrival.fd);
            continue;
        }
        arrival.deadline = std::min(deadline, Clock::now() + greetingTime);
        arrivals.push_back(std::move(arrival));
    }
    // One connection per grant: the port closes before the conversation.
    ::close(listenFd);
    for (const Arrival& a : arrivals) ::close(a.fd);
    if (fd < 0) {
        if (!context.stopping.load())
            VLOG(kInfo, "data#" << id << " port " << port << " expired unused");
        return;
    }
    RADOZEZ::SetNoDelay(fd);
    context.sessions.Register(fd);
    VLOG(kDebug, "data#" << id << " connected on port " << port);
    // A stop that came while this was accepting has already shut the other
    // sockets down; this one must not start a conversation after it.
    if (!context.stopping.load()) RunDataSession(context, fd, grant, id);
    context.sessions.Unregister(fd);
    ::close(fd);
}

}  // namespace

bool GrantAllows(const Grant& grant, const RemotePath& path, Direction direction,
                 std::string& why) {
    const std::string where = RADOZEZ::WideToUtf8(path.text) + ": ";
    if (direction != grant.direction) {
        why = where + "this data port was granted for " + DirectionName(grant.direction) +
              ", not " + DirectionName(direction);
        return false;
    }
    if (grant.folder) {
        if (!grant.scope.Contains(path) ||
            path.components.size() <= grant.scope.components.size()) {
            why = where + "outside the folder this data port was granted for";
            return false;
        }
        return true;
    }
    if (path.disk != grant.scope.disk || path.components != grant.scope.components) {
        why = where + "not the file this data port was granted for";
        return false;
    }
    return true;
}

void RunDataSession(ServerContext& context, int fd, const Grant& grant, uint64_t id) {
    const int io = context.config.ioTimeout;
    SocketReader reader(fd);
    if (!SendFrame(fd, VELK::kGreetingAccepted, io)) return;
    std::unique_ptr<char[]> buffer(new char[VELK::kBlockSize]);
    // A committed upload, closed once the next answer is out.
    std::unique_ptr<UploadPartial> finished;
    int files = 0;
    while (!context.stopping.load()) {
        std::wstring pathText;
        std::wstring directionText;
        const FrameResult first = ReceiveFrame(reader, pathText, io, kMaxDataFrame);
        if (first == FrameResult::kClosed) break;  // the client's orderly end
        if (first != FrameResult::kOk ||
            ReceiveFrame(reader, directionText, io, kMaxDataFrame) != FrameResult::kOk) {
            VLOG(kWarn, "data#" << id << " broken path or direction frame; closing");
            break;
        }
        Direction direction;
        if (directionText == VELK::kServerReceives) {
            direction = Direction::kServerReceives;
        } else if (directionText == VELK::kServerSends) {
            direction = Direction::kServerSends;
        } else {
            VLOG(kWarn, "data#" << id << " unknown direction " << Printable(directionText, 32)
                                << "; closing");
            break;
        }
        RemotePath path;
        std::string refusal;
        if (!ParseRemotePath(context.disks, pathText, path, refusal)) {
            refusal = RADOZEZ::WideToUtf8(pathText) + ": " + refusal;
        } else if (!GrantAllows(grant, path, direction, refusal)) {
            VLOG(kWarn, "data#" << id << " user " << Printable(grant.user) << ": "
                                << Printable(refusal));
        }
        if (direction == Direction::kServerSends) finished.reset();
        const bool inStep =
            direction == Direction::kServerReceives
                ? ReceiveFile(context, reader, path, refusal, buffer.get(), id, finished)
                : SendFile(context, reader, path, refusal, buffer.get(), id);
        if (!inStep) break;
        ++files;
    }
    reader.FlushDeferred(io);
    VLOG(kDebug, "data#" << id << " ended after " << files << " files");
}

uint16_t StartGrant(ServerContext& context, Grant grant, std::string& why) {
    if (context.transfers.fetch_add(1) >= context.config.maxTransfers) {
        context.transfers.fetch_sub(1);
        why = "the server has too many transfers in progress; try again later";
        return 0;
    }
    if (grant.outstanding->fetch_add(1) >= context.config.transfersPerConnection) {
        grant.outstanding->fetch_sub(1);
        context.transfers.fetch_sub(1);
        why = "too many transfers in progress on this connection";
        return 0;
    }
    uint16_t port = 0;
    const int listenFd = BindDataPort(context.config, grant.local, port);
    if (listenFd < 0) {
        why = std::string("no data port available: ") + FailureText(errno);
        grant.outstanding->fetch_sub(1);
        context.transfers.fetch_sub(1);
        return 0;
    }
    const uint64_t id = ++context.nextId;
    VLOG(kInfo, "data#" << id << " port " << port << " granted to cmd#" << grant.commandId
                        << " for " << DirectionName(grant.direction) << " of "
                        << (grant.folder ? "folder " : "") << Printable(grant.scope.text));
    ServerContext* shared = &context;
    auto body = [shared, listenFd, grant, port, id]() {
        WaitForDataConnection(*shared, listenFd, grant, port, id);
        grant.outstanding->fetch_sub(1);
        shared->transfers.fetch_sub(1);
    };
    if (!context.sessions.Start(body)) {
        ::close(listenFd);
        grant.outstanding->fetch_sub(1);
        context.transfers.fetch_sub(1);
        why = "the server cannot start a transfer now";
        return 0;
    }
    return port;
}

}  // namespace VELK_Server
