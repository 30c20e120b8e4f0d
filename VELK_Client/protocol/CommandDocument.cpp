#include "protocol/CommandDocument.h"

#include <algorithm>
#include <string_view>

#include "support/RuntimeStrings.h"
#include "xml/UQXmlDocument.h"
#include "xml/XmlEscape.h"

namespace VELK {

namespace {

// Characters that libxml2 writes inside a double-quoted attribute either
// as they are or as AppendXmlEscaped writes them: printable ASCII, tab,
// line feed, carriage return and the characters XML allows beyond ASCII
// but the C1 controls.
bool WrittenAsEscaped(std::wstring_view value) {
    for (const wchar_t w : value) {
        const auto c = static_cast<uint32_t>(w);
        if ((c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r') continue;
        if ((c >= 0xA0 && c < 0xD800) || (c >= 0xE000 && c < 0xFFFE) ||
            (c >= 0x10000 && c <= 0x10FFFF))
            continue;
        return false;
    }
    return true;
}

bool IsPlainName(std::wstring_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](wchar_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// Through libxml2's tree: for what the text below cannot be sure to write
// as libxml2 would (a repeated name replaces the first one's value, an odd
// character has libxml2's own form).
std::wstring BuildThroughTree(const std::wstring& head, int cmdType, const CommandPairs& pairs,
                              size_t used) {
    RADOZEZ::UQXmlDocument document;
    RADOZEZ::UQXmlNode root = document.CreateNode(L"request_command");
    RADOZEZ::UQXmlNode command = document.CreateNode(L"command");
    command.SetAttribute(L"head", head);
    command.SetAttribute(L"cmdType", RADOZEZ::NumberToWString(cmdType));
    for (size_t i = 0; i < used; ++i) command.SetAttribute(pairs[i].first, pairs[i].second);
    root.AddChild(command);
    return document.ToText();
}

}  // namespace

std::wstring BuildCommand(int cmdType, const std::wstring* head, const CommandPairs& pairs) {
    static const std::wstring kNoHead = L"null";
    const std::wstring& headText = head != nullptr ? *head : kNoHead;
    size_t used = 0;
    while (used < pairs.size() && !pairs[used].first.empty()) ++used;
    // Every request goes through here: written as text, the same bytes as
    // libxml2's tree would give cost a fraction of building and dumping one.
    bool plain = WrittenAsEscaped(headText);
    for (size_t i = 0; plain && i < used; ++i) {
        const std::wstring& name = pairs[i].first;
        plain = IsPlainName(name) && name != L"head" && name != L"cmdType" &&
                WrittenAsEscaped(pairs[i].second);
        for (size_t j = 0; plain && j < i; ++j) plain = pairs[j].first != name;
    }
    if (!plain) return BuildThroughTree(headText, cmdType, pairs, used);

    // The server reads the attributes in this order: head, cmdType, then the
    // command's own.
    std::wstring out =
        L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<request_command><command head=\"";
    RADOZEZ::AppendXmlEscaped(out, headText);
    out += L"\" cmdType=\"";
    out += RADOZEZ::NumberToWString(cmdType);
    out += L'"';
    for (size_t i = 0; i < used; ++i) {
        out += L' ';
        out += pairs[i].first;
        out += L"=\"";
        RADOZEZ::AppendXmlEscaped(out, pairs[i].second);
        out += L'"';
    }
    out += L"/></request_command>\n";
    return out;
}

bool IsErrorAnswer(const std::wstring& answer) { return answer.starts_with(kErrorPrefix); }

std::wstring ErrorReason(const std::wstring& answer) {
    if (!IsErrorAnswer(answer)) return std::wstring();
    // A bare "ERROR," also gives an empty reason, so only IsErrorAnswer tells a refusal apart.
    return answer.substr(std::char_traits<wchar_t>::length(kErrorPrefix));
}

uint16_t ReadDataPort(const std::wstring& answer) {
    // Going through unsigned keeps the low bits: 65537 becomes 1, -1 becomes 65535.
    return static_cast<uint16_t>(static_cast<unsigned>(RADOZEZ::WToInt(answer)) & 0xFFFFu);
}

}  // namespace VELK
