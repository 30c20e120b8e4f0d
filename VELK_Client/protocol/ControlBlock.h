// 255-byte control blocks: ASCII text padded with 0x00.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/DataProtocol.h"

namespace VELK {

struct ControlBlock {
    char bytes[kControlBlockSize] = {};

    // Text up to the first 0x00 (all 255 characters when there is none).
    std::string Text() const;
    void SetText(const std::string& text);  // cut to 255 characters
    void SetNumber(int64_t value);
    bool IsError() const;                   // begins with "ERROR,"
    std::string ErrorMessage() const;       // the text after "ERROR,"
    // Signed decimal reading of the text; no digits give 0.
    int64_t Number() const;
};

}  // namespace VELK
