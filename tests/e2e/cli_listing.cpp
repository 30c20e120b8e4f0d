// How velk reads the server's listing documents and prints them: aligned
// tables for people, JSON for scripts. The formatting code is compiled in
// as the CLI compiles it; the end-to-end shape is in cli_commands.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "view/Listing.h"
#include "view/Units.h"
#include "view/WideText.h"

namespace {

using velk_cli::FormatJson;
using velk_cli::FormatTable;
using velk_cli::ParseListing;

// The fixture most tests here share: a folder, a small file, a file past 4 GiB, and a last entry
// with a non-ASCII name, escaped quotes and no date. Tests pick entries by position, so a new one
// belongs at the end, and the counts of entries and table lines change with it. The bytes are
// UTF-8 although the declaration says UTF-16; the expected names hold only if the declaration is
// not obeyed. The literal is split before "ber" because b and e are hex digits and would be drawn
// into the escape \xBC.
const char* kFolderListing =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
    "<listing kind=\"folders\" path=\"D:\\docs\">"
    "<entry name=\"photos\" type=\"folder\" size=\"4096\" modified=\"2024-05-01T12:34:56Z\" path=\"D:\\docs\\photos\"/>"
    "<entry name=\"a.txt\" type=\"file\" size=\"12\" modified=\"2024-05-02T00:00:00Z\" path=\"D:\\docs\\a.txt\"/>"
    "<entry name=\"big.iso\" type=\"file\" size=\"5368709120\" modified=\"2024-05-03T08:00:00Z\" path=\"D:\\docs\\big.iso\"/>"
    "<entry name=\"\xC3\xBC" "ber &amp; &quot;q&quot;.txt\" type=\"file\" size=\"0\" modified=\"\" path=\"D:\\docs\\x\"/>"
    "</listing>";

// Splits as getline does: a newline at the end adds no empty line, while one inside a name would
// add a line. The tests that count table lines rely on both.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(CliListing, ReadsTheServersEntries) {
    auto entries = ParseListing(kFolderListing);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 4u);
    const auto& e = *entries;
    EXPECT_EQ(e[0].name, "photos");
    EXPECT_EQ(e[0].type, "folder");
    EXPECT_EQ(e[0].path, "D:\\docs\\photos");
    // 2024-05-01 begins at 1714521600, and 12:34:56 adds 45296 seconds. The time is thus read as
    // UTC, whatever the zone of the machine.
    EXPECT_EQ(e[0].modifiedEpoch, 1714566896);
    // 5 x 2^30 bytes does not fit in 32 bits, so a narrower size anywhere on the way would show
    // here.
    EXPECT_EQ(e[2].size, 5368709120LL);
    EXPECT_EQ(e[3].name, "\xC3\xBC" "ber & \"q\".txt");
    // An empty modified attribute reads as -1, which keeps it apart from 0, the epoch itself.
    EXPECT_EQ(e[3].modifiedEpoch, -1);
}

// Two outcomes must stay distinct: no value for text that is not well-formed XML, and an empty
// list for a sound document without entries, such as an empty folder.
TEST(CliListing, AnswersThatAreNoListing) {
    EXPECT_FALSE(ParseListing("12345").has_value());
    EXPECT_FALSE(ParseListing("<listing><entry").has_value());
    // A document that would fetch an outside entity stays a plain document.
    auto entries = ParseListing("<!DOCTYPE l [<!ENTITY x SYSTEM \"http://127.0.0.1:1/x\">]><l>&x;</l>");
    // Either outcome passes, a refusal or a document without entries; the root element itself is
    // never counted as one.
    if (entries) {
        EXPECT_TRUE(entries->empty());
    }
    auto empty = ParseListing("<listing kind=\"files\" path=\"D:\\\"/>");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(CliListing, TableColumnsLineUp) {
    auto entries = ParseListing(kFolderListing);
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> lines = Lines(FormatTable(*entries, {}));
    // The heading and four entries, so entry n is on line n + 1.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("TYPE", 0), 0u);
    // Sizes are right-aligned: every row's size ends in the same column,
    // and every name starts in the same column as the NAME heading.
    size_t nameColumn = lines[0].find("NAME");
    // The comparison runs to the end of the line, so NAME has to be the last column and nothing,
    // not even padding, may follow it.
    EXPECT_EQ(lines[1].substr(nameColumn), "photos");
    EXPECT_EQ(lines[2].substr(nameColumn), "a.txt");
    EXPECT_EQ(lines[3].substr(nameColumn), "big.iso");
    EXPECT_NE(lines[2].find(" 12 B  "), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("5.00 GiB"), std::string::npos) << lines[3];
    // One past the last letter of the SIZE heading. Cells are measured back from here: "12 B"
    // fills exactly the heading's four columns, while "5.00 GiB" takes eight and starts four
    // before it.
    size_t sizeEnd = lines[0].find("SIZE") + 4;
    EXPECT_EQ(lines[2].substr(sizeEnd - 4, 4), "12 B");
    EXPECT_EQ(lines[3].substr(sizeEnd - 8, 8), "5.00 GiB");
    // A folder's size on the disk says nothing about its content.
    EXPECT_EQ(lines[1].substr(sizeEnd - 1, 1), "-");
    // No FREE column without disks.
    EXPECT_EQ(lines[0].find("FREE"), std::string::npos);

    // The options' first field asks for exact sizes: the big file's cell is then the plain byte
    // count instead of 5.00 GiB.
    std::vector<std::string> exact = Lines(FormatTable(*entries, {true}));
    EXPECT_NE(exact[3].find("5368709120"), std::string::npos);
}

TEST(CliListing, DisksShowTheirFreeSpace) {
    auto entries = ParseListing(
        "<listing kind=\"disks\"><entry name=\"D:\" type=\"disk\" letter=\"D\" size=\"2048\" "
        "free=\"1024\" total=\"2048\" modified=\"2024-05-01T12:34:56Z\" path=\"D:\"/></listing>");
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1u);
    std::vector<std::string> lines = Lines(FormatTable(*entries, {}));
    EXPECT_NE(lines[0].find("FREE"), std::string::npos);
    // The two spaces between the cells are part of the check: FREE stands directly after SIZE. The
    // JSON below keeps plain bytes, with no units.
    EXPECT_NE(lines[1].find("2.00 KiB  1.00 KiB"), std::string::npos) << lines[1];
    EXPECT_NE(FormatJson(*entries).find("\"free\": 1024"), std::string::npos);
}

// A disk's access for this user is a column of its own, and a field of
// the JSON; listings without it (folders, an older server) keep their shape.
TEST(CliListing, DisksShowWhetherTheyCanBeWritten) {
    // The third disk has no access attribute, so one listing covers both cases: the column appears
    // because the others have one, and the disk without it gets a dash.
    auto entries = ParseListing(
        "<listing kind=\"disks\">"
        "<entry name=\"D:\" type=\"disk\" size=\"2048\" free=\"1024\" access=\"rw\" path=\"D:\"/>"
        "<entry name=\"E:\" type=\"disk\" size=\"4096\" free=\"0\" access=\"ro\" path=\"E:\"/>"
        "<entry name=\"F:\" type=\"disk\" size=\"4096\" free=\"0\" path=\"F:\"/></listing>");
    ASSERT_TRUE(entries.has_value());
    std::vector<std::string> lines = Lines(FormatTable(*entries, {}));
    ASSERT_EQ(lines.size(), 4u);
    const size_t column = lines[0].find("ACCESS");
    ASSERT_NE(column, std::string::npos) << lines[0];
    const size_t nameColumn = lines[0].find("NAME");
    const struct {
        size_t line;
        const char* access;
        const char* name;
    } rows[] = {{1, "rw", "D:"}, {2, "ro", "E:"}, {3, "-", "F:"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Takes one character more than the value, so that the space after it proves the cell ends
        // there: "rw" is compared as "rw ".
        EXPECT_EQ(lines[row.line].substr(column, std::string(row.access).size() + 1),
                  std::string(row.access) + " ");
        EXPECT_EQ(lines[row.line].substr(nameColumn), row.name);
    }
    const std::string json = FormatJson(*entries);
    EXPECT_NE(json.find("\"free\": 1024, \"access\": \"rw\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"free\": 0, \"access\": \"ro\""), std::string::npos) << json;
    // The search starts at F:, the last entry, so the access fields of D: and E: before it cannot
    // match. A missing access leaves the field out; it is not written as null.
    EXPECT_EQ(json.find("\"access\"", json.find("\"F:\"")), std::string::npos) << json;

    auto folders = ParseListing(kFolderListing);
    ASSERT_TRUE(folders.has_value());
    EXPECT_EQ(FormatTable(*folders, {}).find("ACCESS"), std::string::npos);
    EXPECT_EQ(FormatJson(*folders).find("access"), std::string::npos);
}

TEST(CliListing, NamesCannotDriveTheTerminal) {
    // The control characters are written as character references because an XML parser turns a
    // literal line break or tab in an attribute into a space; only references bring them through
    // to the table.
    auto entries = ParseListing(
        "<listing><entry name=\"evil&#x0D;name&#x0A;next&#x09;\" type=\"file\" size=\"1\"/></listing>");
    ASSERT_TRUE(entries.has_value());
    std::string table = FormatTable(*entries, {});
    EXPECT_NE(table.find("evil\\x0dname\\x0anext\\x09"), std::string::npos) << table;
    // The heading and one row: a line feed printed raw would have made a third line.
    EXPECT_EQ(Lines(table).size(), 2u);
}

TEST(CliListing, JsonEscapesAndTypes) {
    auto entries = ParseListing(kFolderListing);
    ASSERT_TRUE(entries.has_value());
    std::string json = FormatJson(*entries);
    EXPECT_EQ(json.front(), '[');
    // Pins the order of the fields and their types: size is a bare number, the date goes out as
    // text, and each backslash of the path is doubled.
    EXPECT_NE(json.find("{\"name\": \"photos\", \"type\": \"folder\", \"size\": 4096, "
                        "\"modified\": \"2024-05-01T12:34:56Z\", \"path\": \"D:\\\\docs\\\\photos\"}"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"size\": 5368709120"), std::string::npos);
    EXPECT_NE(json.find("\"name\": \"\xC3\xBC" "ber & \\\"q\\\".txt\""), std::string::npos) << json;
    // The last entry's empty date becomes null rather than an empty string, so a script can tell
    // it from a date.
    EXPECT_NE(json.find("\"modified\": null"), std::string::npos);
    EXPECT_EQ(velk_cli::JsonString(std::string("a\x01\n", 3)), "\"a\\u0001\\n\"");
    EXPECT_EQ(FormatJson({}), "[]\n");
}

// Entries are read from the parser's start tags unless a DOCTYPE may bring
// defaults or entities, when they are read from the tree. Either way an
// attribute is what xmlGetProp gives: references resolved, in any bound
// namespace, an unbound prefix naming another attribute.
TEST(CliListing, AttributesReadAsTheTreeHasThem) {
    // Each document is paired with the names it must give. References are resolved once:
    // "&amp;#38;" ends as the text "&#38;", not as "&". An entry without a name shows its path,
    // which is how the unbound prefix cases reveal that x:name was not taken for name. Elements
    // below the root count at any depth and under any tag, but one with neither name nor path,
    // like <x/>, gives none. In the declared entity, "&#38;#38;" becomes "&#38;" at the
    // declaration and "&" at the use.
    struct Case {
        const char* label;
        std::string document;
        std::vector<std::string> names;  // of the entries, in order
    } cases[] = {
        {"references", "<l><entry name=\"a&amp;b&#38;c&lt;&#x41;&quot;\"/></l>", {"a&b&c<A\""}},
        {"escaped reference", "<l><entry name=\"&amp;#38;&#38;amp;\"/></l>", {"&#38;&amp;"}},
        {"white space", "<l><entry name=\"a&#9;b\nc\"/></l>", {"a\tb c"}},
        {"bound prefix", "<l xmlns:v=\"urn:v\"><entry v:name=\"n\" name=\"m\"/></l>", {"n"}},
        {"unbound prefix", "<l><entry x:name=\"n\" path=\"p\"/></l>", {"p"}},
        {"bound prefix, tree", "<!DOCTYPE l []><l xmlns:v=\"urn:v\"><entry v:name=\"n\" name=\"m\"/></l>", {"n"}},
        {"unbound prefix, tree", "<!DOCTYPE l []><l><entry x:name=\"n\" path=\"p\"/></l>", {"p"}},
        {"references, tree", "<!DOCTYPE l []><l><entry name=\"a&amp;b&#38;c&lt;&#x41;&quot;\"/></l>", {"a&b&c<A\""}},
        {"nested", "<l><folder name=\"a\"><file name=\"b\"/></folder><x/><y path=\"c\"/></l>", {"a", "b", "c"}},
        {"root itself", "<entry name=\"root\"><entry name=\"child\"/></entry>", {"child"}},
        {"declared entity",
         "<!DOCTYPE l [<!ENTITY e \"E&#38;#38;\">]><l><entry name=\"x&e;y\"/></l>", {"xE&y"}},
        {"default attribute",
         "<!DOCTYPE l [<!ATTLIST entry name CDATA \"dflt\">]><l><entry path=\"p\"/><entry name=\"own\"/></l>",
         {"dflt", "own"}},
    };
    for (const Case& c : cases) {
        // Both overloads must agree on every document, as each takes its text to the parser in its
        // own way.
        for (bool wide : {false, true}) {
            // The view points into a temporary string that lives only to the end of this
            // statement, so the entries must own their text.
            auto entries = wide ? ParseListing(std::wstring_view(velk_cli::FromUtf8(c.document)))
                                : ParseListing(c.document);
            ASSERT_TRUE(entries.has_value()) << c.label << (wide ? " (wide)" : "");
            std::vector<std::string> names;
            for (const auto& e : *entries) names.push_back(e.name);
            EXPECT_EQ(names, c.names) << c.label << (wide ? " (wide)" : "");
        }
    }
}

// A wide answer is converted piece by piece as the parser asks; what it
// reads must not depend on where the pieces end.
TEST(CliListing, WideAnswersReadAsTheirText) {
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><listing kind=\"files\">";
    // Numbers of one to five digits, and a two-byte and a four-byte character in every seventh
    // name, vary the entries' lengths, so that piece ends fall at shifting places, also near
    // characters of several bytes.
    for (int i = 0; i < 20000; ++i)
        document += "<entry name=\"f" + std::to_string(i) + (i % 7 == 0 ? "\xC3\xBC\xF0\x9F\x98\x80" : "") +
                    "\" type=\"file\" size=\"" + std::to_string(i) +
                    "\" modified=\"2024-05-01T12:34:56Z\" path=\"D:\\x\"/>";
    document += "</listing>";
    auto narrow = ParseListing(document);
    auto wide = ParseListing(std::wstring_view(velk_cli::FromUtf8(document)));
    ASSERT_TRUE(narrow.has_value());
    ASSERT_TRUE(wide.has_value());
    ASSERT_EQ(narrow->size(), 20000u);
    ASSERT_EQ(wide->size(), narrow->size());
    for (size_t i = 0; i < narrow->size(); ++i) {
        EXPECT_EQ((*wide)[i].name, (*narrow)[i].name) << i;
        // Size equals index, so a lost, doubled or reordered entry shows at once.
        EXPECT_EQ((*wide)[i].size, static_cast<int64_t>(i)) << i;
        EXPECT_EQ((*wide)[i].modifiedEpoch, 1714566896) << i;
    }
    EXPECT_EQ((*wide)[7].name, "f7\xC3\xBC\xF0\x9F\x98\x80");
    // Cut short anywhere, it is no listing.
    EXPECT_FALSE(ParseListing(std::wstring_view(velk_cli::FromUtf8(document)).substr(0, 500000)).has_value());
}

TEST(CliListing, WideTextToTerminalText) {
    // A surrogate without its partner becomes U+FFFD, the bytes EF BF BD, and its neighbours
    // survive. The long case sets one accented letter between two runs of 5000 plain ones, so
    // leaving and rejoining the ASCII stretch loses nothing.
    struct Case {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {L"", ""},
        {L"plain", "plain"},
        {L"\u00fcber \u6587\U0001F600.", "\xC3\xBC" "ber \xE6\x96\x87\xF0\x9F\x98\x80."},
        {std::wstring(L"a") + static_cast<wchar_t>(0xD800) + L"b", "a\xEF\xBF\xBD" "b"},
        {std::wstring(1, static_cast<wchar_t>(0xDFFF)), "\xEF\xBF\xBD"},
        {std::wstring(5000, L'x') + L"\u00e9" + std::wstring(5000, L'y'),
         std::string(5000, 'x') + "\xC3\xA9" + std::string(5000, 'y')},
    };
    for (const Case& c : cases) EXPECT_EQ(velk_cli::ToUtf8(c.wide), c.utf8) << c.utf8;
}

// Three digits are aimed at: two decimals below 10, one below 100, none above. Unit and decimals
// are chosen before rounding, which the last cases pin: 10239 / 1024 is 9.999, still below 10, so
// it prints as 10.00 KiB, and 1048575 stays in KiB as 1024 instead of moving up to 1.00 MiB. A
// negative count prints as a dash.
TEST(CliListing, HumanUnits) {
    struct Case {
        int64_t bytes;
        const char* text;
    } cases[] = {{0, "0 B"},          {1023, "1023 B"},          {1024, "1.00 KiB"},
                 {1536, "1.50 KiB"},  {10 * 1024, "10.0 KiB"},   {1023 * 1024, "1023 KiB"},
                 {1048576, "1.00 MiB"}, {INT64_MAX, "8.00 EiB"}, {-1, "-"},
                 // Rounding as printf rounds, past the digits' own bounds.
                 {10239, "10.00 KiB"}, {102348, "99.9 KiB"}, {102349, "100.0 KiB"},
                 {1048575, "1024 KiB"}};
    for (const Case& c : cases) EXPECT_EQ(velk_cli::FormatBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
