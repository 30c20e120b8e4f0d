/*
 * Builds a request as XML text and reads the plain-text answer. ReadDataPort does not look for the
 * refusal prefix, so IsErrorAnswer has to come first.
 */
#include "protocol/CommandDocument.h"

#include "support/RuntimeStrings.h"
#include "xml/UQXmlDocument.h"

namespace VELK {

// A null head goes out as the word null, whereas a pointer to an empty string passes on an empty
// value.
std::wstring BuildCommand(int cmdType, const std::wstring* head, const CommandPairs& pairs) {
    RADOZEZ::UQXmlDocument document;
    RADOZEZ::UQXmlNode root = document.CreateNode(L"request_command");
    RADOZEZ::UQXmlNode command = document.CreateNode(L"command");
    // The server reads the attributes in this order: head, cmdType, then the
    // command's own.
    command.SetAttribute(L"head", head != nullptr ? *head : std::wstring(L"null"));
    command.SetAttribute(L"cmdType", RADOZEZ::NumberToWString(cmdType));
    for (const auto& [name, value] : pairs) {
        if (name.empty()) break;
        command.SetAttribute(name, value);
    }
    root.AddChild(command);
    return document.ToText();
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
