/*
 * Converts between fixed-size blocks and strings or numbers. Writing goes through SetText, which
 * pads; reading is bounded by the block size, because a full block has no terminator.
 */
#include "protocol/ControlBlock.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "support/RuntimeStrings.h"

namespace VELK {

namespace {

constexpr char kErrorMark[] = "ERROR,";
constexpr size_t kErrorMarkSize = sizeof(kErrorMark) - 1;

}  // namespace

std::string ControlBlock::Text() const {
    const void* zero = std::memchr(bytes, 0, kControlBlockSize);
    const size_t length =
        zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : kControlBlockSize;
    return std::string(bytes, length);
}

void ControlBlock::SetText(const std::string& text) {
    // Clearing first supplies the padding and removes what a longer earlier text left behind.
    std::memset(bytes, 0, kControlBlockSize);
    std::memcpy(bytes, text.data(), std::min(text.size(), kControlBlockSize));
}

void ControlBlock::SetNumber(int64_t value) {
    // The longest int64_t takes 20 characters with its sign; to_chars adds no terminator, so the
    // string is built from the end pointer.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    SetText(std::string(digits, end));
}

bool ControlBlock::IsError() const {
    return std::strncmp(bytes, kErrorMark, kErrorMarkSize) == 0;
}

std::string ControlBlock::ErrorMessage() const {
    const std::string text = Text();
    // Exactly "ERROR," gives an empty message.
    return text.size() > kErrorMarkSize ? text.substr(kErrorMarkSize) : std::string();
}

int64_t ControlBlock::Number() const {
    return RADOZEZ::ParseLeadingInteger(bytes, kControlBlockSize);
}

}  // namespace VELK
