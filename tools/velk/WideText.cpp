#include "WideText.h"

#include "platform/CharacterSets.h"

namespace velk_cli {

std::wstring FromUtf8(std::string_view text, bool* ok) {
    if (ok) *ok = RADOZEZ::IsValidUtf8(text);
    return RADOZEZ::Utf8ToWide(text);
}

std::string ToUtf8(std::wstring_view text) {
    // The library's form keeps a lone surrogate as its three-byte form;
    // a terminal gets the replacement character instead. Piece by piece:
    // a listing's answer may be tens of MiB in wide text.
    constexpr size_t kPiece = 4096;
    std::string out;
    std::wstring printable;
    for (size_t at = 0; at < text.size(); at += kPiece) {
        printable.assign(text.substr(at, kPiece));
        for (wchar_t& c : printable) {
            const auto value = static_cast<uint32_t>(c);
            if (value >= 0xD800 && value <= 0xDFFF) c = static_cast<wchar_t>(0xFFFD);
        }
        out += RADOZEZ::WideToUtf8(printable);
    }
    return out;
}

}  // namespace velk_cli
