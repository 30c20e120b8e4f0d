#include "view/WideText.h"

#include "platform/CharacterSets.h"

namespace velk_cli {

std::wstring FromUtf8(std::string_view text, bool* ok) {
    if (ok) *ok = RADOZEZ::IsValidUtf8(text);
    return RADOZEZ::Utf8ToWide(text);
}

std::string ToUtf8(std::wstring_view text) {
    // The library's form keeps a lone surrogate as its three-byte form;
    // a terminal gets the replacement character instead. Runs of ASCII
    // (nearly all of a listing) are copied as they are; the rest goes
    // through the library's conversion a run at a time.
    std::string out;
    out.reserve(text.size());
    std::wstring run;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = at;
        while (end < text.size() && static_cast<uint32_t>(text[end]) < 0x80) ++end;
        if (end > at) {
            const size_t old = out.size();
            out.resize(old + (end - at));
            char* into = out.data() + old;
            for (; at < end; ++at) *into++ = static_cast<char>(text[at]);
        }
        run.clear();
        for (; at < text.size() && static_cast<uint32_t>(text[at]) >= 0x80; ++at) {
            const auto value = static_cast<uint32_t>(text[at]);
            run.push_back(value >= 0xD800 && value <= 0xDFFF ? static_cast<wchar_t>(0xFFFD) : text[at]);
        }
        if (!run.empty()) out += RADOZEZ::WideToUtf8(run);
    }
    return out;
}

}  // namespace velk_cli
