#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/CharacterSets.h"
#include "protocol/CommandDocument.h"
#include "protocol/FolderTree.h"
#include "protocol/FrameCodec.h"
#include "xml/UQXmlDocument.h"

using VELK::BuildCommand;
using VELK::CommandPairs;

namespace {

const std::wstring kDeclaration = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string Printable(const std::wstring& text) { return RADOZEZ::WideToUtf8(text); }

TEST(CommandDocument, DirRequestText) {
    const std::wstring text = BuildCommand(
        VELK::CommandType::kDir, nullptr,
        {{L"FileServer", L"192.0.2.10"}, {L"source_path", L"D:\\share\\docs"}});
    EXPECT_EQ(text, kDeclaration +
                        L"<request_command><command head=\"null\" cmdType=\"2\" "
                        L"FileServer=\"192.0.2.10\" source_path=\"D:\\share\\docs\"/>"
                        L"</request_command>\n");
}

TEST(CommandDocument, LoginRequestText) {
    const std::wstring text = BuildCommand(VELK::CommandType::kLogin, nullptr,
                                           {{L"LoginServer", L"192.0.2.10 198.51.100.7"},
                                            {L"port", L"9000"},
                                            {L"sessionId", L"s-42"},
                                            {L"user", L"alice"},
                                            {L"pwd", L""},
                                            {L"winUser", L""},
                                            {L"winUserPwd", L""}});
    EXPECT_EQ(text, kDeclaration +
                        L"<request_command><command head=\"null\" cmdType=\"-1\" "
                        L"LoginServer=\"192.0.2.10 198.51.100.7\" port=\"9000\" "
                        L"sessionId=\"s-42\" user=\"alice\" pwd=\"\" winUser=\"\" "
                        L"winUserPwd=\"\"/></request_command>\n");
}

TEST(CommandDocument, HeadTypeAndPairEnd) {
    const std::wstring head = L"h1";
    struct Case {
        int type;
        const std::wstring* head;
        CommandPairs pairs;
        std::wstring command;
    } cases[] = {
        {17, nullptr, {}, L"<command head=\"null\" cmdType=\"17\"/>"},
        {22, nullptr, {{L"a", L"1"}}, L"<command head=\"null\" cmdType=\"22\" a=\"1\"/>"},
        {0, &head, {}, L"<command head=\"h1\" cmdType=\"0\"/>"},
        {INT_MIN, nullptr, {}, L"<command head=\"null\" cmdType=\"-2147483648\"/>"},
        {INT_MAX, nullptr, {}, L"<command head=\"null\" cmdType=\"2147483647\"/>"},
        // the pairs end at the first pair without a name
        {5, nullptr, {{L"a", L"1"}, {L"", L"x"}, {L"b", L"2"}},
         L"<command head=\"null\" cmdType=\"5\" a=\"1\"/>"},
        {5, nullptr, {{L"", L"x"}, {L"b", L"2"}}, L"<command head=\"null\" cmdType=\"5\"/>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildCommand(c.type, c.head, c.pairs),
                  kDeclaration + L"<request_command>" + c.command + L"</request_command>\n")
            << c.type;
    }
}

// Escaped as libxml2 escapes inside double-quoted attributes, and read back
// unchanged.
TEST(CommandDocument, ValuesAreEscapedAndReadBackUnchanged) {
    struct Case {
        std::wstring value;
        std::wstring written;
    } cases[] = {
        {L"a&b", L"a&amp;b"},
        {L"say \"hi\"", L"say &quot;hi&quot;"},
        {L"line\nfeed", L"line&#10;feed"},
        {L"<x>", L"&lt;x&gt;"},
        {L"t\tr\r", L"t&#9;r&#13;"},
        {L"it's", L"it's"},
        {L"D:\\共享\\文档", L"D:\\共享\\文档"},
        {L"\U0001F600", L"\U0001F600"},
    };
    for (const Case& c : cases) {
        const std::wstring text =
            BuildCommand(VELK::CommandType::kDir, nullptr, {{L"source_path", c.value}});
        EXPECT_NE(text.find(L" source_path=\"" + c.written + L"\"/>"), std::wstring::npos)
            << Printable(text);

        RADOZEZ::UQXmlDocument read;
        ASSERT_EQ(read.Parse(text), 0) << Printable(text);
        RADOZEZ::UQXmlNode command = read.GetRoot().GetChild(0);
        EXPECT_EQ(command.GetAttribute(std::wstring(L"source_path")), c.value) << Printable(text);
        EXPECT_EQ(command.GetAttribute(std::wstring(L"head")), L"null");
        EXPECT_EQ(command.GetAttribute(std::wstring(L"cmdType")), L"2");
    }
}

// What libxml2's own tree writes for the same command, byte for byte.
std::wstring WrittenByLibxml2(int type, const std::wstring& head, const CommandPairs& pairs) {
    RADOZEZ::UQXmlDocument document;
    RADOZEZ::UQXmlNode root = document.CreateNode(L"request_command");
    RADOZEZ::UQXmlNode command = document.CreateNode(L"command");
    command.SetAttribute(L"head", head);
    command.SetAttribute(L"cmdType", std::to_wstring(type));
    for (const auto& [name, value] : pairs) {
        if (name.empty()) break;
        command.SetAttribute(name, value);
    }
    root.AddChild(command);
    return document.ToText();
}

// Requests are the same bytes as libxml2 writes, whatever the values hold.
TEST(CommandDocument, RequestsAreTheBytesLibxml2Writes) {
    const std::wstring values[] = {
        L"",
        L"D:\\share\\docs",
        L"a&b<c>d\"e'f",
        L"\t\n\r mixed \r\n",
        L"D:\\共享\\文档",
        L"\U0001F600 and \u00e9",
        L"\u0085\u009f",  // C1 controls
        L"\u0001\u001f",  // C0 controls XML does not allow
        L"\x7f",
        std::wstring(1, static_cast<wchar_t>(0xD800)),  // a lone surrogate
        L"\ufffe\uffff",
        L"&#10;&amp;",
    };
    for (const std::wstring& value : values) {
        const CommandPairs pairs[] = {
            {{L"source_path", value}},
            {{L"FileServer", L"192.0.2.10"}, {L"path", value}, {L"batch", L"0"}},
            {{L"a", L"1"}, {L"a", value}},  // a repeated name
            {{L"head", value}},             // a pair named as the head
            {{L"x y", value}},              // a name XML does not allow
            {{L"to", value}, {L"", L"x"}, {L"b", value}},
        };
        for (const CommandPairs& p : pairs) {
            for (const std::wstring* head : {static_cast<const std::wstring*>(nullptr), &value}) {
                const std::wstring expected =
                    WrittenByLibxml2(VELK::CommandType::kMk, head ? *head : L"null", p);
                EXPECT_EQ(BuildCommand(VELK::CommandType::kMk, head, p), expected)
                    << Printable(expected);
            }
        }
    }
}

// Chinese text travels as its own UTF-16LE code units inside the frame.
TEST(CommandDocument, ChineseValueTravelsUnchangedInTheFrame) {
    const std::wstring text =
        BuildCommand(VELK::CommandType::kDir, nullptr, {{L"source_path", L"D:\\中文"}});
    std::string header, payload;
    VELK::EncodeFrame(text, header, payload);
    const std::string units = RADOZEZ::WideToUtf16Le(L"\"D:\\中文\"");
    EXPECT_NE(payload.find(units), std::string::npos);
    EXPECT_EQ(VELK::DecodeFramePayload(payload.data(), payload.size()), text);
}

// The one-folder tree document of a batch mk, byte for byte, and as the
// XML reader sees it: the root's name attribute holds the path unchanged.
TEST(FolderTreeDocument, OneFolderTextAndItsReading) {
    struct Case {
        std::wstring folder;
        std::wstring text;
    } cases[] = {
        {L"D:\\backup\\photos", L"<FolderArgument name=\"D:\\backup\\photos\"/>"},
        {L"D:\\a&b \"<q>\"", L"<FolderArgument name=\"D:\\a&amp;b &quot;&lt;q&gt;&quot;\"/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Printable(c.folder));
        const std::wstring text = VELK::FolderTreeDocument(c.folder);
        EXPECT_EQ(text, c.text);
        RADOZEZ::UQXmlDocument document;
        ASSERT_EQ(document.Parse(text), 0);
        EXPECT_EQ(document.GetRoot().GetAttribute(std::wstring(VELK::kFolderTreeName)), c.folder);
    }
}

TEST(CommandAnswer, ErrorRule) {
    struct Case {
        std::wstring answer;
        bool error;
        std::wstring reason;
    } cases[] = {
        {L"ERROR,", true, L""},
        {L"ERROR,no such folder", true, L"no such folder"},
        {L"ERROR,ERROR,x", true, L"ERROR,x"},
        {L"ERROR", false, L""},
        {L"", false, L""},
        {L"OK ERROR,later", false, L""},
        {L"error,lower case", false, L""},
        {L" ERROR,leading blank", false, L""},
        {L"4464", false, L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VELK::IsErrorAnswer(c.answer), c.error) << Printable(c.answer);
        EXPECT_EQ(VELK::ErrorReason(c.answer), c.reason) << Printable(c.answer);
    }
}

TEST(CommandAnswer, DataPortIsTheLeadingNumberLow16Bits) {
    struct Case {
        std::wstring answer;
        uint16_t port;
    } cases[] = {
        {L"5000", 5000},   {L"0", 0},        {L"", 0},        {L"port", 0},
        {L"70000", 4464},  {L"65536", 0},    {L"65535", 65535}, {L"123abc", 123},
        {L"  42\n", 42},   {L"+8", 8},       {L"-1", 65535},  {L"99999999999", 65535},
        {L"ERROR,5", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(VELK::ReadDataPort(c.answer), c.port) << Printable(c.answer);
}

}  // namespace
