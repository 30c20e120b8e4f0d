#include "channel/FrameSocket.h"

#include <ace/SOCK_Stream.h>
#include <sys/uio.h>

#include <memory>

#include "platform/LastError.h"
#include "platform/SocketIo.h"
#include "support/Failure.h"

namespace VELK {

namespace {

constexpr wchar_t kBadHeaderText[] = L"RecvDataEx detected data head receive failed.";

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

}  // namespace

int64_t RecvDataEx(ACE_SOCK_Stream& stream, std::wstring& text, const ACE_Time_Value* timeout) {
    char header[kFrameHeaderSize] = {};
    if (!ReceiveWhole(stream, header, sizeof header, timeout)) return -1;

    const int64_t length = DecodeFrameHeader(header);
    if (length == 0) {
        RADOZEZ::SetErrorNumber(RADOZEZ::ErrorCode::kBadFrameHeader);
        throw RADOZEZ::MessageFailure(RADOZEZ::Failure::Kind::kWideText, kBadHeaderText);
    }
    if (length < 0 || length > kMaxFramePayload) throw RADOZEZ::NoMemoryFailure();

    // Not zero-filled: the read below writes every byte, and a header alone
    // must not make us touch the memory it asks for.
    std::unique_ptr<char[]> payload(new char[static_cast<size_t>(length)]);
    if (!ReceiveWhole(stream, payload.get(), static_cast<size_t>(length), timeout)) return -1;
    text = DecodeFramePayload(payload.get(), static_cast<size_t>(length));
    return length;
}

}  // namespace VELK
