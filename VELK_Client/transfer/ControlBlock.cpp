/*
 * Reads and writes the fixed-size blocks that carry short texts, numbers and error messages over a
 * connection. Text fills a block from its start and zeros pad the rest. Blocks are sent and
 * received whole, whatever the length of their text.
 */
#include "transfer/ControlBlock.h"

#include <ace/SOCK_Stream.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/LastError.h"
#include "platform/SocketIo.h"
#include "support/TextConvert.h"

namespace VELK {

namespace {

constexpr char kErrorMark[] = "ERROR,";
constexpr size_t kErrorMarkSize = sizeof(kErrorMark) - 1;

}  // namespace

std::string ControlBlock::Text() const {
    // A text that fills the block has no closing zero, so the search is bounded by the block size.
    const void* zero = std::memchr(bytes, 0, kControlBlockSize);
    const size_t length =
        zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : kControlBlockSize;
    return std::string(bytes, length);
}

void ControlBlock::SetText(const std::string& text) {
    // Clearing first keeps the end of a longer earlier text from being sent along; a text beyond
    // the block size is cut.
    std::memset(bytes, 0, kControlBlockSize);
    std::memcpy(bytes, text.data(), std::min(text.size(), kControlBlockSize));
}

void ControlBlock::SetNumber(int64_t value) {
    // The longest int64_t text has 20 characters; to_chars adds no closing zero, so end marks the
    // length.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    SetText(std::string(digits, end));
}

bool ControlBlock::IsError() const {
    return std::strncmp(bytes, kErrorMark, kErrorMarkSize) == 0;
}

// The mark is not tested here, so call IsError first. "ERROR,disk full" gives "disk full", and the
// bare mark gives an empty text.
std::string ControlBlock::ErrorMessage() const {
    const std::string text = Text();
    return text.size() > kErrorMarkSize ? text.substr(kErrorMarkSize) : std::string();
}

int64_t ControlBlock::Number() const {
    // An error text has no leading digits and reads as 0, the same as a real zero, so IsError has
    // to be asked before this.
    return RADOZEZ::ParseLeadingInteger(bytes, kControlBlockSize);
}

bool SendControlBlock(ACE_SOCK_Stream& stream, const ControlBlock& block,
                      const ACE_Time_Value* timeout) {
    return RADOZEZ::SendAll(stream.get_handle(), block.bytes, kControlBlockSize, timeout) ==
           static_cast<ssize_t>(kControlBlockSize);
}

bool RecvControlBlock(ACE_SOCK_Stream& stream, ControlBlock& block,
                      const ACE_Time_Value* timeout) {
    const ssize_t n =
        RADOZEZ::RecvAll(stream.get_handle(), block.bytes, kControlBlockSize, timeout);
    if (n == static_cast<ssize_t>(kControlBlockSize)) return true;
    // A peer that closed mid-conversation leaves no error number; report it
    // as a reset so that the failure text never reads "Success".
    if (n == 0) RADOZEZ::SetErrorNumber(ECONNRESET);
    return false;
}

}  // namespace VELK
