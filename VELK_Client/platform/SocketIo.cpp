/*
 * Moves exact byte counts over a socket with non-blocking calls, so that the caller's time-out,
 * not the socket's own mode, limits how long a transfer sleeps. The send and receive loops try the
 * system call first, wait in WaitReady when it would block, then try again from where they
 * stopped. Receives watch the socket briefly through SpinUntilReadable before they sleep. Failures
 * of the transfer calls go through Fail, which copies errno to the thread's last-error value;
 * WaitReady and PollReadableNow set errno alone.
 */
#include "platform/SocketIo.h"

#include <ace/Time_Value.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/LastError.h"

namespace RADOZEZ {

namespace {

using Clock = std::chrono::steady_clock;

// Must run before any other call can change errno, since it reads the failure from there.
ssize_t Fail() {
    SetErrorNumber(errno);
    return -1;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

// The setting counts only if the whole text is a number: "5000" is clamped to 1000 and "-3" to 0,
// while "50us" is ignored and the CPU count decides.
int SpinBudgetFor(const char* setting, int cpus) {
    if (setting) {
        char* end = nullptr;
        const long value = std::strtol(setting, &end, 10);
        if (end != setting && *end == '\0') return static_cast<int>(std::clamp(value, 0L, 1000L));
    }
    return cpus >= 4 ? 200 : 0;
}

int SpinBudgetMicroseconds() {
    // Worked out once per process, so a later change of the environment or the affinity has no
    // effect.
    static const int budget = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        // Counts the CPUs this thread may run on, not those of the machine; if the query fails, 1
        // is assumed, which gives no spinning by default.
        const int cpus =
            ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
        return SpinBudgetFor(std::getenv("VELK_SPIN_US"), cpus);
    }();
    return budget;
}

bool SpinUntilReadable(SocketHandle handle) {
    const int budget = SpinBudgetMicroseconds();
    if (budget <= 0) return false;
    const auto deadline = Clock::now() + std::chrono::microseconds(budget);
    // poll reads the socket's state without its lock, so the watching
    // does not slow down the delivery it waits for (a peeking receive
    // would).
    pollfd entry{handle, POLLIN, 0};
    do {
        CpuRelax();
        const int result = ::poll(&entry, 1, 0);
        // A poll failure also answers true, so that the caller's next receive reports it; an
        // interruption ends the watch with false.
        if (result != 0) return result > 0 || errno != EINTR;
    } while (Clock::now() < deadline);
    return false;
}

int WaitReady(SocketHandle handle, short events, const ACE_Time_Value* timeout) {
    // Fixed once, so interruptions and early wake-ups do not extend the wait.
    Clock::time_point deadline{};
    if (timeout) {
        const auto usec = std::max<long long>(
            0, static_cast<long long>(timeout->sec()) * 1000000LL + timeout->usec());
        deadline = Clock::now() + std::chrono::microseconds(usec);
    }
    while (true) {
        int waitMs = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - Clock::now());
            // Rounded up to whole milliseconds: 300 us left gives 1, where rounding down would
            // give 0 and turn the end of the wait into a busy loop.
            const long long ms = left.count() <= 0 ? 0 : (left.count() + 999) / 1000;
            waitMs = static_cast<int>(std::min<long long>(ms, INT_MAX));
        }
        pollfd entry{handle, events, 0};
        const int result = ::poll(&entry, 1, waitMs);
        if (result > 0) {
            // poll reports a descriptor that is not open as a positive result, so it has to be
            // told apart from readiness here.
            if (entry.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1;
        }
        if (result == 0) {
            // poll may wake a little early on a coarse clock: only the
            // deadline itself ends the wait.
            if (timeout && Clock::now() < deadline) continue;
            errno = ETIME;
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

void SetNoDelay(SocketHandle handle) {
    const int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

ssize_t SendAll(SocketHandle handle, const void* buf, size_t size, const ACE_Time_Value* timeout,
                size_t* sent) {
    iovec single{const_cast<void*>(buf), size};
    return SendVectorAll(handle, &single, 1, timeout, sent);
}

ssize_t SendVectorAll(SocketHandle handle, const iovec* vectors, int count,
                      const ACE_Time_Value* timeout, size_t* sent) {
    size_t done = 0;
    if (sent) *sent = 0;
    if (count <= 0) return 0;
    // A copy, because partial sends advance the entries; the caller's array stays as it was.
    std::vector<iovec> left(vectors, vectors + count);
    size_t first = 0;
    size_t total = 0;
    for (const auto& v : left) total += v.iov_len;
    while (true) {
        while (first < left.size() && left[first].iov_len == 0) ++first;
        if (first == left.size()) break;
        msghdr message{};
        message.msg_iov = &left[first];
        // One sendmsg takes at most IOV_MAX buffers; the rest go in later rounds.
        message.msg_iovlen = std::min<size_t>(left.size() - first, IOV_MAX);
        // Never SIGPIPE (the host's signal handling is not ours to change);
        // never block beyond the wait below.
        const ssize_t n = ::sendmsg(handle, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Each wait gets the full time-out again, so a peer that keeps taking a little can
                // stretch the whole send beyond it.
                const int ready = WaitReady(handle, POLLOUT, timeout);
                if (ready <= 0) return Fail();
                continue;
            }
            return Fail();
        }
        done += static_cast<size_t>(n);
        if (sent) *sent = done;
        auto moved = static_cast<size_t>(n);
        // Steps past what was sent: with buffers of 10 and 20 bytes and 15 sent, the first is
        // finished and the second keeps its last 15.
        while (moved > 0) {
            iovec& v = left[first];
            const size_t take = std::min(moved, v.iov_len);
            v.iov_base = static_cast<char*>(v.iov_base) + take;
            v.iov_len -= take;
            moved -= take;
            if (v.iov_len == 0) ++first;
        }
    }
    return static_cast<ssize_t>(total);
}

ssize_t RecvAll(SocketHandle handle, void* buf, size_t size, const ACE_Time_Value* timeout,
                size_t* received) {
    size_t done = 0;
    if (received) *received = 0;
    auto* bytes = static_cast<char*>(buf);
    while (done < size) {
        // MSG_DONTWAIT: a socket-level receive time-out or a blocking socket
        // never decides how long this waits; the poll below does.
        const ssize_t n = ::recv(handle, bytes + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (received) *received = done;
            continue;
        }
        // End of stream, even after part of the data; errno is not set, so the caller looks at
        // received.
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (SpinUntilReadable(handle)) continue;
            const int ready = WaitReady(handle, POLLIN, timeout);
            if (ready <= 0) return Fail();
            continue;
        }
        return Fail();
    }
    return static_cast<ssize_t>(size);
}

ssize_t RecvAnswer(SocketHandle handle, void* buf, size_t size, const ACE_Time_Value* timeout,
                   size_t* received) {
    if (received) *received = 0;
    // With size 0 there is no answer to wait for, and waiting could block for nothing.
    if (size > 0 && !SpinUntilReadable(handle) && WaitReady(handle, POLLIN, timeout) <= 0)
        return Fail();
    return RecvAll(handle, buf, size, timeout, received);
}

int PollReadableNow(SocketHandle handle) {
    // Only interruptions repeat the poll, and at most 100 times, so a stream of signals cannot
    // hold the caller here.
    for (int attempt = 0; attempt < 100; ++attempt) {
        pollfd entry{handle, POLLIN, 0};
        const int result = ::poll(&entry, 1, 0);
        if (result == 0) return 0;
        if (result > 0) {
            if (entry.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1;
        }
        if (errno != EINTR) return -1;
    }
    return -1;
}

}  // namespace RADOZEZ
