// Control blocks as both ends read them: text up to the first zero byte,
// the "ERROR," test, the decimal reading, and the refusal text in code page
// 936 as the file stream turns it into wide text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "protocol/ControlBlock.h"
#include "support/RuntimeStrings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VELK::ControlBlock block;
    std::memcpy(block.bytes, data, size < sizeof block.bytes ? size : sizeof block.bytes);
    const std::string text = block.Text();
    if (text.size() > sizeof block.bytes) __builtin_trap();
    const int64_t number = block.Number();
    if (block.IsError()) {
        const std::wstring message = RADOZEZ::MultiByteToWString(block.ErrorMessage());
        (void)message;
    }
    // What is read goes out again unchanged.
    VELK::ControlBlock copy;
    copy.SetText(text);
    if (copy.Text() != text || std::memcmp(copy.bytes, block.bytes, text.size()) != 0)
        __builtin_trap();
    VELK::ControlBlock numeric;
    numeric.SetNumber(number);
    if (numeric.Number() != number) __builtin_trap();
    return 0;
}
