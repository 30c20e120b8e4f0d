// Attribute values as libxml2 writes them inside double quotes: the five
// markup characters and the white space that attribute normalisation would
// change become references; everything else stays as it is. For documents
// written as text (listings, the structure document, folder trees, the
// tests' own requests) that libxml2 reads back.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace RADOZEZ {

// Wide or UTF-8, as the text around it.
template <class Char>
void AppendXmlEscaped(std::basic_string<Char>& out,
                      std::type_identity_t<std::basic_string_view<Char>> value) {
    size_t plain = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const char* reference;
        switch (value[i]) {
            case '<': reference = "&lt;"; break;
            case '>': reference = "&gt;"; break;
            case '&': reference = "&amp;"; break;
            case '"': reference = "&quot;"; break;
            case '\n': reference = "&#10;"; break;
            case '\r': reference = "&#13;"; break;
            case '\t': reference = "&#9;"; break;
            default: continue;
        }
        out.append(value, plain, i - plain);
        for (; *reference != '\0'; ++reference) out += static_cast<Char>(*reference);
        plain = i + 1;
    }
    out.append(value, plain, value.size() - plain);
}

inline std::wstring XmlEscaped(std::wstring_view value) {
    std::wstring out;
    AppendXmlEscaped(out, value);
    return out;
}

}  // namespace RADOZEZ
