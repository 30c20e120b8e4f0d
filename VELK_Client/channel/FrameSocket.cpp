#include "channel/FrameSocket.h"

#include <ace/SOCK_Stream.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "platform/CharacterSets.h"
#include "platform/LastError.h"
#include "platform/SocketIo.h"
#include "support/Failure.h"

namespace VELK {

namespace {

constexpr wchar_t kBadHeaderText[] = L"RecvDataEx detected data head receive failed.";

// A payload is taken in pieces: the first this long, each next one as long
// as all that arrived before it, up to the announced length. What is held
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
bool ReceiveWhole(ACE_SOCK_Stream& stream, char* into, size_t size, const ACE_Time_Value* timeout,
                  bool answer = false) {
    const ssize_t got = answer ? RADOZEZ::RecvAnswer(stream.get_handle(), into, size, timeout)
                               : RADOZEZ::RecvAll(stream.get_handle(), into, size, timeout);
    if (got == 0 && size > 0) RADOZEZ::SetErrorNumber(RADOZEZ::ErrorCode::kConnectionReset);
    return got == static_cast<ssize_t>(size);
}

}  // namespace

namespace {

// One frame's payload in the pieces it came in; its length, or -1.
int64_t ReceivePayload(ACE_SOCK_Stream& stream, std::vector<std::unique_ptr<char[]>>& pieces,
                       std::vector<std::string_view>& views, const ACE_Time_Value* timeout) {
    char header[kFrameHeaderSize] = {};
    // Frames come as answers to this side's requests.
    if (!ReceiveWhole(stream, header, sizeof header, timeout, true)) return -1;

    const int64_t length = DecodeFrameHeader(header);
    if (length == 0) {
        RADOZEZ::SetErrorNumber(RADOZEZ::ErrorCode::kBadFrameHeader);
        throw RADOZEZ::MessageFailure(RADOZEZ::Failure::Kind::kWideText, kBadHeaderText);
    }
    // No frame can be longer: the length asks for an impossible size.
    if (length < 0 || length > kMaxFramePayload) throw RADOZEZ::NoMemoryFailure();

    // Kept in the pieces it came in: joining them would copy the whole
    // payload again at every piece.
    const size_t size = static_cast<size_t>(length);
    size_t held = 0;
    while (held < size) {
        const size_t piece = std::min(size - held, std::max(kFirstPiece, held));
        // Not zero-filled: the read writes every byte.
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[piece]);
        if (!buffer) throw RADOZEZ::NoMemoryFailure();
        if (!ReceiveWhole(stream, buffer.get(), piece, timeout)) return -1;
        views.emplace_back(buffer.get(), piece);
        pieces.push_back(std::move(buffer));
        held += piece;
    }
    return length;
}

}  // namespace

int64_t RecvDataEx(ACE_SOCK_Stream& stream, std::wstring& text, const ACE_Time_Value* timeout) {
    std::vector<std::unique_ptr<char[]>> pieces;
    std::vector<std::string_view> views;
    const int64_t length = ReceivePayload(stream, pieces, views, timeout);
    if (length < 0) return -1;
    try {
        text = DecodeFramePayload(views);
    } catch (const std::bad_alloc&) {
        throw RADOZEZ::NoMemoryFailure();
    }
    return length;
}

int64_t RecvDataExWithTail(ACE_SOCK_Stream& stream, std::wstring& text, std::wstring& tail,
                           const ACE_Time_Value* timeout) {
    std::vector<std::unique_ptr<char[]>> pieces;
    std::vector<std::string_view> views;
    const int64_t length = ReceivePayload(stream, pieces, views, timeout);
    if (length < 0) return -1;
    std::string joined;
    for (std::string_view view : views) joined.append(view);
    text = DecodeFramePayload(joined.data(), joined.size());
    tail.clear();
    // The text's units and its terminator.
    const size_t after = (RADOZEZ::Utf16Length(text) + 1) * 2;
    if (after < joined.size()) tail = DecodeFramePayload(joined.data() + after, joined.size() - after);
    return length;
}

}  // namespace VELK
