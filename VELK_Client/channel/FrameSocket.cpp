#include "channel/FrameSocket.h"

#include <ace/SOCK_Stream.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/LastError.h"
#include "platform/SocketIo.h"
#include "support/Failure.h"

namespace VELK {

namespace {

constexpr wchar_t kBadHeaderText[] = L"RecvDataEx detected data head receive failed.";

// A payload is taken in pieces: the first this long, each next one as long
// as all that arrived before it, up to the announced length. The buffer
// grows only with bytes that came, so a header alone never makes this side
// hold what it announces.
constexpr size_t kFirstPiece = 64 * 1024;

}  // namespace

int64_t SendDataEx(ACE_SOCK_Stream& stream, const std::wstring& text,
                   const ACE_Time_Value* timeout) {
    std::string header;
    std::string payload;
    EncodeFrame(text, header, payload);
    iovec vectors[2];
    vectors[0].iov_base = header.data();
    vectors[0].iov_len = header.size();
    vectors[1].iov_base = payload.data();
    vectors[1].iov_len = payload.size();
    const ssize_t sent = RADOZEZ::SendVectorAll(stream.get_handle(), vectors, 2, timeout);
    if (sent <= 0) return -1;
    return static_cast<int64_t>(sent);
}

namespace {

// A peer that closed leaves errno as an earlier wait left it; the closed
// connection is reported as the reset it is to this side, as the data
// stream reports it, so that the exchange's retry sees it too.
bool ReceiveWhole(ACE_SOCK_Stream& stream, char* into, size_t size, const ACE_Time_Value* timeout) {
    const ssize_t got = RADOZEZ::RecvAll(stream.get_handle(), into, size, timeout);
    if (got == 0 && size > 0) RADOZEZ::SetErrorNumber(RADOZEZ::ErrorCode::kConnectionReset);
    return got == static_cast<ssize_t>(size);
}

// held bytes of buffer in a new buffer of size bytes.
std::unique_ptr<char[]> Grown(std::unique_ptr<char[]> buffer, size_t held, size_t size) {
    // Not zero-filled: the reads write every byte.
    std::unique_ptr<char[]> grown(new (std::nothrow) char[size]);
    if (!grown) throw RADOZEZ::NoMemoryFailure();
    if (held > 0) std::memcpy(grown.get(), buffer.get(), held);
    return grown;
}

}  // namespace

int64_t RecvDataEx(ACE_SOCK_Stream& stream, std::wstring& text, const ACE_Time_Value* timeout) {
    char header[kFrameHeaderSize] = {};
    if (!ReceiveWhole(stream, header, sizeof header, timeout)) return -1;

    const int64_t length = DecodeFrameHeader(header);
    if (length == 0) {
        RADOZEZ::SetErrorNumber(RADOZEZ::ErrorCode::kBadFrameHeader);
        throw RADOZEZ::MessageFailure(RADOZEZ::Failure::Kind::kWideText, kBadHeaderText);
    }
    // No frame can be longer: the length asks for an impossible size.
    if (length < 0 || length > kMaxFramePayload) throw RADOZEZ::NoMemoryFailure();

    const size_t size = static_cast<size_t>(length);
    std::unique_ptr<char[]> payload;
    size_t held = 0;
    while (held < size) {
        const size_t next = held + std::min(size - held, std::max(kFirstPiece, held));
        payload = Grown(std::move(payload), held, next);
        if (!ReceiveWhole(stream, payload.get() + held, next - held, timeout)) return -1;
        held = next;
    }
    try {
        text = DecodeFramePayload(payload.get(), size);
    } catch (const std::bad_alloc&) {
        throw RADOZEZ::NoMemoryFailure();
    }
    return length;
}

}  // namespace VELK
