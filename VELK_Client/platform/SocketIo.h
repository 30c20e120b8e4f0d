// Socket I/O shared by the channel, the proxy tunnel, the data worker and
// the server: sends that never raise SIGPIPE, exact-length receives under a
// time-out, TCP_NODELAY and the zero-wait readability poll.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

class ACE_Time_Value;

namespace RADOZEZ {

using SocketHandle = int;

// Small frames and control blocks travel in lockstep: without this each
// exchange waits on Nagle's algorithm and delayed acknowledgements.
void SetNoDelay(SocketHandle handle);

// timeout: null means no limit; otherwise the limit of each wait, as in
// ACE's own timed calls. A time-out fails with errno ETIME.

// Sends all of buf, never raising SIGPIPE. Returns size, or -1 with errno
// set; *sent tells what went out.
ssize_t SendAll(SocketHandle handle, const void* buf, size_t size,
                const ACE_Time_Value* timeout, size_t* sent = nullptr);
// Gathering form: every buffer completely, or -1.
ssize_t SendVectorAll(SocketHandle handle, const iovec* vectors, int count,
                      const ACE_Time_Value* timeout, size_t* sent = nullptr);
// Receives exactly size bytes. Returns size; 0 when the peer closed first
// (*received tells how much arrived); -1 with errno set. Without a time-out,
// EAGAIN from a socket-level receive time-out (left by a proxy tunnel) is
// waited through, so an untimed receive waits without limit.
ssize_t RecvAll(SocketHandle handle, void* buf, size_t size, const ACE_Time_Value* timeout,
                size_t* received = nullptr);

// RecvAll for an answer that the peer sends only after what this side has
// just sent: the first wait comes before the first receive, which could
// only find nothing (one system call less per answer); results as RecvAll.
ssize_t RecvAnswer(SocketHandle handle, void* buf, size_t size, const ACE_Time_Value* timeout,
                   size_t* received = nullptr);

// Waits until handle is ready for events (POLLIN, POLLOUT), at most timeout
// (null: no limit). 1 when ready (an error or hang-up counts: the next call
// reports it), 0 on time-out with errno ETIME, -1 when poll fails.
int WaitReady(SocketHandle handle, short events, const ACE_Time_Value* timeout);

// Before a receive sleeps, it watches the socket for a short while: the
// answer to a control block or a short command usually comes within a
// hundred microseconds (a server's mkdir alone takes about fifty), and being
// put to sleep and woken again costs tens more (more on virtual machines).
// Only worth it when the peer can run on another CPU, so the budget is
// 200 us with four CPUs or more and 0 below; VELK_SPIN_US (0 to 1000) sets
// it. True when the socket became readable (data, end of stream or an
// error: the next receive tells which) within the budget.
bool SpinUntilReadable(SocketHandle handle);
int SpinBudgetMicroseconds();
// The budget for a setting (null: none) and a number of usable CPUs.
int SpinBudgetFor(const char* setting, int cpus);

// Zero-wait readability poll: 0 idle, 1 readable (data, end of stream or
// reset), -1 the poll failed.
int PollReadableNow(SocketHandle handle);

}  // namespace RADOZEZ
