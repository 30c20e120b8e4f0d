#include "WideText.h"

#include "platform/CharacterSets.h"

namespace velk_cli {

std::wstring FromUtf8(std::string_view text, bool* ok) {
    if (ok) *ok = RADOZEZ::IsValidUtf8(text);
    return RADOZEZ::Utf8ToWide(text);
}

std::string ToUtf8(std::wstring_view text) {
    // The library's form keeps a lone surrogate as its three-byte form;
    // a terminal gets the replacement character instead.
    std::wstring printable(text);
    for (wchar_t& c : printable) {
        const auto value = static_cast<uint32_t>(c);
        if (value >= 0xD800 && value <= 0xDFFF) c = static_cast<wchar_t>(0xFFFD);
    }
    return RADOZEZ::WideToUtf8(printable);
}

}  // namespace velk_cli
