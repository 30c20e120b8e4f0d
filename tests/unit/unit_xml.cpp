#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/OddXmlDocuments.h"
#include "xml/UQXmlDocument.h"
#include "xml/UQXmlNode.h"
#include "xml/UQXmlNodeList.h"
#include "platform/CharacterSets.h"

using RADOZEZ::UQXmlDocument;
using RADOZEZ::UQXmlNode;
using RADOZEZ::UQXmlNodeList;

namespace {

// The space before the line feed belongs to the expected text; with both it is 35 characters long,
// which EmptyTextFails checks.
const std::wstring kFailureText = L"Document not parsed successfully. \n";
const std::wstring kDeclaration = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// What the code wrote on file descriptor 2 while body ran.
std::string CaptureStderr(const std::function<void()>& body) {
    // Text still buffered in stderr would otherwise land in the sink and be taken for output of
    // body.
    std::fflush(stderr);
    FILE* sink = std::tmpfile();
    // body does not run in this case; the returned text differs from "", so a test expecting
    // silence fails instead of passing unseen.
    if (sink == nullptr) return "<no temporary file>";
    const int saved = dup(2);
    // Redirecting the descriptor, not the stream, also catches code that writes to descriptor 2
    // directly.
    dup2(fileno(sink), 2);
    body();
    // Flushed while descriptor 2 still points at the sink; after the next dup2 buffered text would
    // go to the real stderr and be missed.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    // The duplicated descriptor shares its file offset with sink, so after the writes reading
    // would begin at the end.
    std::rewind(sink);
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, sink)) > 0) out.append(buffer, n);
    std::fclose(sink);
    return out;
}

// A long text is handed to the parser in pieces: values that straddle two
// pieces, characters beyond ASCII and beyond the BMP, and a fault anywhere
// read as in one piece.
TEST(XmlParse, LongTextsReadWhereverThePiecesEnd) {
    for (size_t pad : {size_t{0}, size_t{1}, size_t{7}, size_t{16370}, size_t{16383}, size_t{40000}}) {
        std::wstring text = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r skip=\"" + std::wstring(pad, L'p') + L"\">";
        std::vector<std::wstring> values;
        for (int i = 0; i < 3000; ++i) {
            values.push_back(L"v" + std::to_wstring(i) + (i % 3 == 0 ? L"\u00fc\u6587\U0001F600&" : L""));
            text += L"<e a=\"" + values.back().substr(0, values.back().size() - (i % 3 == 0 ? 1 : 0)) +
                    (i % 3 == 0 ? L"&amp;" : L"") + L"\"/>";
        }
        text += L"</r>";
        UQXmlDocument doc;
        ASSERT_EQ(doc.Parse(text), 0) << pad;
        int index = 0;
        for (UQXmlNode e = doc.GetRoot().FirstChild(); !e.IsNull(); e = e.NextSibling(), ++index)
            ASSERT_EQ(e.GetAttribute(std::wstring(L"a")), values[static_cast<size_t>(index)]) << pad << " " << index;
        EXPECT_EQ(index, 3000) << pad;
        // Cut short, or broken far into the text, it is no document.
        EXPECT_EQ(doc.Parse(text.substr(0, text.size() - 1)), 1) << pad;
        std::wstring broken = text;
        broken[broken.size() - 100] = L'<';
        EXPECT_EQ(doc.Parse(broken), 1) << pad;
        EXPECT_FALSE(doc.IsLoaded());
    }
}

TEST(XmlParse, EmptyTextFails) {
    UQXmlDocument doc;
    // A document that has not parsed anything yet carries no failure; only the Parse below sets
    // the record.
    EXPECT_EQ(doc.ParseFailed(), 0);
    EXPECT_TRUE(doc.ParseErrorText().empty());
    EXPECT_EQ(doc.Parse(L""), 1);
    EXPECT_FALSE(doc.IsLoaded());
    EXPECT_EQ(doc.ParseFailed(), 1);
    EXPECT_EQ(doc.ParseErrorText(), kFailureText);
    EXPECT_EQ(doc.ParseErrorText().size(), 35u);
    EXPECT_TRUE(doc.GetRoot().IsNull());
    // Even the null root of an unloaded document remembers which document it came from.
    EXPECT_EQ(doc.GetRoot().Owner(), &doc);
}

// Each bad text, parsed over a loaded document: the old document is gone,
// the failure is recorded and nothing is printed.
class XmlBadText : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(XmlBadText, FailsQuietlyAndEmptiesTheDocument) {
    UQXmlDocument doc;
    // Something must be loaded first, or the later IsLoaded and ToText checks would pass without
    // showing that the old tree was dropped.
    ASSERT_EQ(doc.Parse(L"<old><x/></old>"), 0);
    int result = 0;
    const std::string printed = CaptureStderr([&] { result = doc.Parse(GetParam()); });
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(doc.IsLoaded());
    EXPECT_EQ(doc.ParseFailed(), 1);
    EXPECT_EQ(doc.ParseErrorText(), kFailureText);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(doc.ToText().empty());
}

// Builds nested entities in which each level refers ten times to the one below, so l10 stands for
// 10^10 copies of l0 although the text itself stays small. The last line uses it in an attribute
// and in content, the two places where expansion happens.
std::wstring BillionLaughs() {
    std::wstring text = L"<!DOCTYPE l [<!ENTITY l0 \"lollollollollollollollollollol\">";
    for (int i = 1; i <= 10; ++i) {
        std::wstring refs;
        for (int k = 0; k < 10; ++k) refs += L"&l" + std::to_wstring(i - 1) + L";";
        text += L"<!ENTITY l" + std::to_wstring(i) + L" \"" + refs + L"\">";
    }
    return text + L"]><a x=\"&l10;\">&l10;</a>";
}
// The test parameter is a bare pointer from c_str(), so the string has to outlive the tests; a
// local or temporary one would leave it dangling.
const std::wstring kBillionLaughs = BillionLaughs();

INSTANTIATE_TEST_SUITE_P(
    Texts, XmlBadText,
    ::testing::Values(L"", L"not xml", L"<a>", L"<a></b>", L"<a/><b/>",
                      L"<?xml version=\"1.0\"?>", L"<a x=\"1\" x=\"2\"/>", L"<a>&undefined;</a>",
                      L"<a>\x1</a>",
                      // entity expansion beyond libxml2's default limits
                      kBillionLaughs.c_str()));

// The failure record is sticky: a later good parse loads the document but does not clear
// ParseFailed or ParseErrorText. Whether the latest text was accepted is told by the result of
// Parse or by IsLoaded.
TEST(XmlParse, SuccessAfterFailureKeepsTheFailureRecord) {
    UQXmlDocument doc;
    ASSERT_EQ(doc.Parse(L"<broken"), 1);
    EXPECT_EQ(doc.Parse(L"<root a=\"1\"/>"), 0);
    EXPECT_TRUE(doc.IsLoaded());
    EXPECT_EQ(doc.ParseFailed(), 1);
    EXPECT_EQ(doc.ParseErrorText(), kFailureText);
    EXPECT_EQ(doc.GetRoot().GetAttribute(std::wstring(L"a")), L"1");
}

TEST(XmlParse, WideTextNamingUtf8ParsesNonAscii) {
    UQXmlDocument doc;
    // Mixes characters of two, three and four UTF-8 bytes, so a conversion that handles only short
    // sequences is noticed.
    const std::wstring value = L"中文 \U0001F600 é";
    ASSERT_EQ(doc.Parse(kDeclaration + L"<a v=\"" + value + L"\"/>"), 0);
    EXPECT_EQ(doc.GetRoot().GetAttribute(std::wstring(L"v")), value);
}

// The bytes handed over are UTF-8, whatever encoding the declaration names.
TEST(XmlParse, DeclaredEncodingDoesNotChangeTheReading) {
    // Were the declaration obeyed, the UTF-8 bytes of the one character in v would be decoded by
    // another encoding's rules and give a different value.
    for (const wchar_t* encoding : {L"ISO-8859-1", L"UTF-16", L"GBK"}) {
        UQXmlDocument doc;
        ASSERT_EQ(doc.Parse(std::wstring(L"<?xml version=\"1.0\" encoding=\"") + encoding +
                            L"\"?><a v=\"中\"/>"),
                  0)
            << encoding;
        EXPECT_EQ(doc.GetRoot().GetAttribute(std::wstring(L"v")), L"中") << encoding;
    }
}

TEST(XmlParse, ExternalEntitiesAreNeverLoaded) {
    // mkstemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/velk_xml_secretXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "SECRET", 6), 6);
    close(fd);
    const std::string file(path);
    // Widening byte by byte is right here because the path is plain ASCII.
    const std::wstring wfile(file.begin(), file.end());
    UQXmlDocument doc;
    const std::string printed = CaptureStderr([&] {
        // The result of Parse is left open: refusing the text and leaving the entity unresolved
        // both pass, as long as the file's content does not show up in the document.
        doc.Parse(L"<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + wfile + L"\">]><a>&x;</a>");
    });
    unlink(path);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(doc.ToText().find(L"SECRET"), std::wstring::npos);
}

// CreateNode has two effects: on an empty document the new node becomes the root, afterwards it
// makes a node that belongs to no parent. The same child is therefore absent from the count and
// the text first, and present in both after AddChild.
TEST(XmlBuild, FirstNodeBecomesRootOthersWaitForAddChild) {
    UQXmlDocument doc;
    EXPECT_FALSE(doc.IsLoaded());
    UQXmlNode root = doc.CreateNode(L"request_command");
    ASSERT_TRUE(doc.IsLoaded());
    EXPECT_EQ(doc.GetRoot().Raw(), root.Raw());
    EXPECT_EQ(root.Owner(), &doc);

    UQXmlNode child = doc.CreateNode(L"command");
    ASSERT_FALSE(child.IsNull());
    EXPECT_EQ(root.GetChildCount(), 0);
    EXPECT_EQ(doc.ToText(), kDeclaration + L"<request_command/>\n");

    root.AddChild(child);
    EXPECT_EQ(root.GetChildCount(), 1);
    // Comparing raw pointers shows that AddChild links the very node it was given, not a copy.
    EXPECT_EQ(root.GetChild(0).Raw(), child.Raw());
    EXPECT_EQ(doc.ToText(), kDeclaration + L"<request_command><command/></request_command>\n");
}

TEST(XmlBuild, ToTextOfEmptyDocumentIsEmpty) {
    UQXmlDocument doc;
    EXPECT_TRUE(doc.ToText().empty());
    EXPECT_TRUE(doc.ToUtf8().empty());
}

// A default-made node accepts each call: reads give null, zero or empty, and writes are ignored.
// AddChild is tried with null on either side, and the final text shows that the real root was left
// unchanged.
TEST(XmlBuild, NullNodesDoNothing) {
    UQXmlDocument doc;
    UQXmlNode root = doc.CreateNode(L"r");
    UQXmlNode null;
    EXPECT_TRUE(null.IsNull());
    EXPECT_EQ(null.Owner(), nullptr);
    EXPECT_EQ(null.GetChildCount(), 0);
    EXPECT_TRUE(null.GetChild(0).IsNull());
    EXPECT_TRUE(null.GetAttribute(std::wstring(L"a")).empty());
    null.SetAttribute(L"a", L"1");
    null.AddChild(root);
    root.AddChild(null);
    EXPECT_EQ(root.GetChildCount(), 0);
    EXPECT_EQ(doc.ToText(), kDeclaration + L"<r/>\n");
}

TEST(XmlNavigate, ChildrenCountElementsOnlyAndStayInBounds) {
    UQXmlDocument doc;
    // The root holds seven nodes: text, a, a comment, a processing instruction, b, text and c.
    // Only the three elements are counted, so index 1 means b although it is the fifth node.
    ASSERT_EQ(doc.Parse(L"<r>text<a/><!-- c --><?pi x?><b>in</b>tail<c/></r>"), 0);
    UQXmlNode root = doc.GetRoot();
    ASSERT_EQ(root.GetChildCount(), 3);
    const wchar_t* names[] = {L"a", L"b", L"c"};
    for (int i = 0; i < 3; ++i) {
        UQXmlNode child = root.GetChild(i);
        ASSERT_FALSE(child.IsNull());
        EXPECT_EQ(child.Owner(), &doc);
        // libxml2 stores names as unsigned UTF-8 bytes, hence the cast; the expected names are
        // single ASCII letters, so copying one wide character is enough.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(child.Raw()->name)),
                  std::string(names[i], names[i] + 1));
    }
    // Index 3 equals the count and is the first one past the end; negative indexes must give a
    // null node too, not count from the back.
    for (int index : {-1, -100, 3, 4, 1000}) EXPECT_TRUE(root.GetChild(index).IsNull()) << index;
    EXPECT_EQ(root.GetChild(0).GetChildCount(), 0);
    EXPECT_TRUE(root.GetChild(0).GetChild(0).IsNull());
}

TEST(XmlAttributes, OnlyAttributesStandingOnTheElementCount) {
    UQXmlDocument doc;
    ASSERT_EQ(doc.Parse(L"<!DOCTYPE r [<!ATTLIST r dflt CDATA \"from-dtd\">]>"
                        L"<r present=\"yes\" empty=\"\"><c inner=\"x\"/></r>"),
              0);
    UQXmlNode root = doc.GetRoot();
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"present", "yes"}, {"empty", ""},  {"absent", ""},
        {"dflt", ""},  // a DTD default is not on the element
        {"inner", ""},  // a child's attribute is not this element's
    };
    for (const Case& c : cases) {
        // The narrow and the wide overload are checked with the same case, so they cannot drift
        // apart.
        EXPECT_EQ(root.GetAttribute(std::string(c.name)), c.expected) << c.name;
        const std::string wide(c.name);
        EXPECT_EQ(root.GetAttribute(std::wstring(wide.begin(), wide.end())),
                  std::wstring(c.expected, c.expected + std::string(c.expected).size()))
            << c.name;
    }
}

TEST(XmlAttributes, SetReplacesAndValuesRoundTripThroughText) {
    // XML readers turn a literal tab or line break inside an attribute into a space, so these
    // values survive only if the writer emits character references. The empty value shows that
    // setting "" replaces "first" too.
    const std::wstring values[] = {
        L"plain", L"a&b", L"say \"hi\"", L"it's", L"<tag>", L"line\nfeed", L"tab\there",
        L"cr\rhere", L"中文路径", L"\U0001F600 outside the BMP", L"",
    };
    for (const std::wstring& value : values) {
        UQXmlDocument built;
        UQXmlNode root = built.CreateNode(L"r");
        root.SetAttribute(L"v", L"first");
        // Setting the name again must overwrite; two attributes of one name would make the text
        // unparsable, as the x="1" x="2" case above shows.
        root.SetAttribute(L"v", value);
        EXPECT_EQ(root.GetAttribute(std::wstring(L"v")), value);

        UQXmlDocument read;
        ASSERT_EQ(read.Parse(built.ToText()), 0) << built.ToUtf8();
        EXPECT_EQ(read.GetRoot().GetAttribute(std::wstring(L"v")), value) << built.ToUtf8();
    }
}

TEST(XmlQuery, NodeSetsInDocumentOrder) {
    UQXmlDocument doc;
    // Item 2 sits deeper than its neighbours, so the order 1, 2, 3 holds for document order but
    // not for a walk level by level.
    ASSERT_EQ(doc.Parse(L"<r><item n=\"1\"/><g><item n=\"2\"/></g><item n=\"3\"/></r>"), 0);
    UQXmlNodeList list = doc.SelectNodes(L"//item", nullptr);
    ASSERT_EQ(list.GetCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list.GetItem(i).GetAttribute(std::wstring(L"n")), std::to_wstring(i + 1));
        EXPECT_EQ(list.GetItem(i).Owner(), &doc);
    }
    EXPECT_TRUE(list.GetItem(3).IsNull());
    EXPECT_TRUE(list.GetItem(-1).IsNull());

    UQXmlNode group = doc.GetRoot().GetChild(1);
    // Without a leading slash the expression starts at the given node: only the item directly
    // inside g matches, not items 1 and 3.
    UQXmlNodeList relative = doc.SelectNodes(L"item", &group);
    ASSERT_EQ(relative.GetCount(), 1);
    EXPECT_EQ(relative.GetItem(0).GetAttribute(std::wstring(L"n")), L"2");

    UQXmlNode null;
    // A pointer to a null node is accepted as context; the absolute path finds items 1 and 3 and
    // passes over the nested one.
    EXPECT_EQ(doc.SelectNodes(L"/r/item", &null).GetCount(), 2);
}

TEST(XmlQuery, NonNodeSetsAndFailuresGiveEmptyListsQuietly) {
    UQXmlDocument doc;
    ASSERT_EQ(doc.Parse(L"<r><item/></r>"), 0);
    // The first is a node set without members, the next three give a number, a string and a
    // boolean, and the rest are malformed or name something undefined. Callers get the same empty
    // list for each and cannot tell them apart.
    const wchar_t* expressions[] = {
        L"//nothing", L"count(//item)", L"'text'", L"1 = 1", L"//[", L"", L"item[", L"foo()",
        L"$undefined",
    };
    for (const wchar_t* expression : expressions) {
        // Starts at -1 so that the 0 expected below can only come from the list.
        int count = -1;
        const std::string printed = CaptureStderr([&] {
            UQXmlNodeList list = doc.SelectNodes(expression, nullptr);
            count = list.GetCount();
            EXPECT_TRUE(list.GetItem(0).IsNull());
        });
        EXPECT_EQ(count, 0) << std::string(expression, expression + wcslen(expression));
        EXPECT_EQ(printed, "") << std::string(expression, expression + wcslen(expression));
    }
    UQXmlDocument empty;
    EXPECT_EQ(empty.SelectNodes(L"//item", nullptr).GetCount(), 0);
}

// What GetAttribute answered when it asked libxml2 (xmlHasProp, xmlGetProp).
std::string AttributeByLibxml2(xmlNode* node, const char* name) {
    const xmlChar* xname = reinterpret_cast<const xmlChar*>(name);
    // This check must come before the loop: the caller also passes attribute nodes, for which
    // xmlHasProp answers null, while node->properties exists only on elements.
    if (xmlHasProp(node, xname) == nullptr) return "";
    // xmlHasProp can also answer with a default declared in the DTD, so the element's own list is
    // searched to leave such defaults out.
    bool onElement = false;
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next)
        onElement = onElement || xmlStrcmp(attr->name, xname) == 0;
    if (!onElement) return "";
    // xmlGetProp hands over an allocated string, so it is copied and then released with xmlFree.
    xmlChar* value = xmlGetProp(node, xname);
    std::string copy = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return copy;
}

using velk_test::kOddDocuments;

TEST(XmlAttributes, ReadsAsLibxml2ReadsThem) {
    // Covers spellings that differ only in case, a prefixed name and one expected nowhere, so that
    // matching is compared as well as values.
    const char* names[] = {"type", "Type", "IsFinished", "path", "name", "a:type", "absent"};
    for (const wchar_t* text : kOddDocuments) {
        UQXmlDocument doc;
        ASSERT_EQ(doc.Parse(text), 0);
        // The union brings in attribute nodes as well as elements, so GetAttribute is also
        // compared on nodes that cannot carry attributes.
        UQXmlNodeList all = doc.SelectNodes(L"//* | //@*", nullptr);
        // An empty list would let the loop below pass without comparing anything.
        ASSERT_GT(all.GetCount(), 0);
        for (int i = 0; i < all.GetCount(); ++i) {
            const UQXmlNode node = all.GetItem(i);
            for (const char* name : names) {
                EXPECT_EQ(node.GetAttribute(std::string(name)), AttributeByLibxml2(node.Raw(), name))
                    << name << " on " << RADOZEZ::WideToUtf8(text);
            }
        }
    }
}

// Under LeakSanitizer a result not released on move assignment shows as a leak.
TEST(XmlQuery, MovingListsHandsOverOwnership) {
    UQXmlDocument doc;
    ASSERT_EQ(doc.Parse(L"<r><a/><a/><b/></r>"), 0);
    UQXmlNodeList list = doc.SelectNodes(L"//a", nullptr);
    ASSERT_EQ(list.GetCount(), 2);
    // Assigns over a list that still holds a result, so that result has to be released before the
    // new one is taken.
    list = doc.SelectNodes(L"//b", nullptr);
    EXPECT_EQ(list.GetCount(), 1);

    UQXmlNodeList taken(std::move(list));
    EXPECT_EQ(taken.GetCount(), 1);
    EXPECT_EQ(list.GetCount(), 0);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_TRUE(list.GetItem(0).IsNull());

    UQXmlNodeList other = doc.SelectNodes(L"//a", nullptr);
    other = std::move(taken);
    EXPECT_EQ(other.GetCount(), 1);
    EXPECT_EQ(taken.GetCount(), 0);
    // Assigning a default-made list is a way to drop a result early.
    other = UQXmlNodeList();
    EXPECT_EQ(other.GetCount(), 0);
}

// The handlers that keep libxml2 quiet are per thread; threads parsing their
// own documents at once must neither print nor disturb each other.
TEST(XmlThreads, SeparateDocumentsOnSeveralThreads) {
    std::vector<int> failures(4, 0);
    const std::string printed = CaptureStderr([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t, &failures] {
                for (int i = 0; i < 50; ++i) {
                    UQXmlDocument doc;
                    const std::wstring value = std::to_wstring(t * 1000 + i);
                    // A node list must not outlive the parse it came from:
                    // each is gone before the document is parsed again.
                    bool good = doc.Parse(L"<r v=\"" + value + L"\"><c/></r>") == 0 &&
                                doc.GetRoot().GetAttribute(std::wstring(L"v")) == value &&
                                doc.SelectNodes(L"//c", nullptr).GetCount() == 1;
                    good = good && doc.Parse(L"<broken") == 1 &&
                           doc.SelectNodes(L"//[", nullptr).GetCount() == 0;
                    if (!good) ++failures[t];
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
    });
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    EXPECT_EQ(printed, "");
}

}  // namespace
