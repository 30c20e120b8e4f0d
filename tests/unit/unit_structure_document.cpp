// The checks that a remote structure document passes before a folder
// download makes anything from it, and its marking.
#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <string>
#include <vector>

#include "fixtures/OddXmlDocuments.h"
#include "platform/CharacterSets.h"
#include "transfer/StructureDocument.h"
#include "transfer/StructureQuery.h"
#include "xml/UQXmlDocument.h"
#include "xml/UQXmlNodeList.h"

namespace {

using RADOZEZ::UQXmlDocument;
using RADOZEZ::UQXmlNode;
using RADOZEZ::UQXmlNodeList;

// Writes small structure documents as text, parses them and checks what the folder download would
// accept, mark and select. CheckStructureDocument answers with an empty string for acceptance and
// otherwise with a reason, so the tables compare either with an empty string or with part of that
// reason. Root and Entry compose the XML, and Check parses and judges it against the requested
// folder. The later tests cover marking, the query for leaf folders and the test for a single
// fetchable folder element. The last part runs the same queries through SelectStructureNodes and
// libxml2 on one shared tree and compares the selected node pointers.
std::wstring Check(const std::wstring& text, const std::wstring& requested = L"D:\\data") {
    UQXmlDocument doc;
    EXPECT_EQ(doc.Parse(text), 0) << text;
    return VELK::CheckStructureDocument(doc, requested);
}

// The texts go in unescaped, so a path must not hold characters that XML reserves in attributes,
// such as & or a double quote. Backslashes need no escape.
std::wstring Root(const std::wstring& rootPath, const std::wstring& inside) {
    return L"<Folder path=\"" + rootPath + L"\" port=\"9\" total_size=\"0\">" + inside +
           L"</Folder>";
}
// The element closes itself, so cases with children write their parent by hand. The default name
// is a plain one, so that a case about a bad path is not refused for its name instead.
std::wstring Entry(const wchar_t* type, const std::wstring& path, const std::wstring& name = L"n") {
    return std::wstring(L"<E type=\"") + type + L"\" path=\"" + path + L"\" name=\"" + name +
           L"\"/>";
}

// A component is refused for being exactly "." or "..", not for containing dots, which is why
// "..name.." passes.
TEST(StructureDocument, AcceptsATreeBelowTheRequestedFolder) {
    const struct {
        std::wstring requested;
        std::wstring text;
    } cases[] = {
        {L"D:\\data", Root(L"D:\\data", L"")},
        {L"D:\\data", Root(L"D:\\data", L"<E type=\"0\" path=\"D:\\data\\a\" name=\"a\">" +
                                            Entry(L"1", L"D:\\data\\a\\f.txt", L"f.txt") + L"</E>" +
                                            Entry(L"0", L"D:\\data\\c", L"c") +
                                            Entry(L"1", L"D:\\data\\..name..", L"..name..") +
                                            Entry(L"1", L"D:\\data\\x y", L"x y"))},
        // Letter case and trailing backslashes of the folder do not count.
        {L"D:\\Data\\", Root(L"d:\\DATA", Entry(L"1", L"d:\\data\\f", L"f"))},
        // The root element may itself be the top folder's entry.
        {L"D:\\data", L"<E type=\"0\" path=\"D:\\data\\\" port=\"9\" name=\"data\"/>"},
        // An entry without a name is fine for the folder download.
        {L"D:\\data", Root(L"D:\\data", L"<E type=\"1\" path=\"D:\\data\\f\"/>")},
        // Elements that are neither folders nor files are not used.
        {L"D:\\data", Root(L"D:\\data", L"<meta path=\"C:\\elsewhere\\..\"/>")},
    };
    for (const auto& c : cases) EXPECT_EQ(Check(c.text, c.requested), L"") << c.text;
}

// Comparing the start of the path is not enough: D:\database\f begins with D:\data, but no
// separator follows there, so it lies in another folder. Paths inside the folder are then judged
// component by component, with both kinds of slash as separators.
TEST(StructureDocument, RefusesPathsThatLeadOutsideTheTarget) {
    const struct {
        std::wstring text;
        std::wstring reasonPart;
    } cases[] = {
        {Root(L"D:\\data", Entry(L"1", L"D:\\data\\..\\..\\etc\\passwd")), L"outside"},
        {Root(L"D:\\data", Entry(L"0", L"D:\\data\\a\\..")), L"outside"},
        {Root(L"D:\\data", Entry(L"1", L"D:\\data\\.\\f")), L"outside"},
        // '/' separates locally, so it is checked as a separator too.
        {Root(L"D:\\data", Entry(L"1", L"D:\\data\\a/../../x")), L"outside"},
        // An absolute path after the cut: an empty component.
        {Root(L"D:\\data", Entry(L"1", L"D:\\data\\\\etc\\passwd")), L"outside"},
        {Root(L"D:\\data", Entry(L"1", L"D:\\data\\/etc/passwd")), L"outside"},
        // Not in the requested folder at all.
        {Root(L"D:\\data", Entry(L"1", L"D:\\other\\f")), L"does not lie in"},
        {Root(L"D:\\data", Entry(L"0", L"D:\\database\\f")), L"does not lie in"},
        {Root(L"D:\\data", Entry(L"1", L"/etc/passwd")), L"does not lie in"},
        {Root(L"D:\\data", Entry(L"1", L"D:\\dat")), L"does not lie in"},
        // A file where the top folder itself should be.
        {Root(L"D:\\data", Entry(L"1", L"D:\\data")), L"does not lie in"},
        {Root(L"D:\\data", L"<E type=\"1\" name=\"f\"/>"), L"no path"},
        // Names are single components.
        {Root(L"D:\\data", Entry(L"1", L"D:\\data\\f", L"..\\..\\f")), L"not a plain name"},
        {Root(L"D:\\data", Entry(L"0", L"D:\\data\\f", L"a/b")), L"not a plain name"},
        {Root(L"D:\\data", Entry(L"0", L"D:\\data\\f", L"..")), L"not a plain name"},
        // The worker cuts by the root's path: it must name the same folder.
        {Root(L"D:\\", Entry(L"1", L"D:\\data\\f")), L"not for the requested folder"},
        {Root(L"D:\\data\\sub", Entry(L"1", L"D:\\data\\sub\\f")), L"not for the requested"},
        {L"<Folder port=\"9\"/>", L"not for the requested folder"},
        // One bad entry among good ones refuses the whole document.
        {Root(L"D:\\data", Entry(L"1", L"D:\\data\\good") + L"<E type=\"0\" path=\"D:\\data\\a\">" +
                               Entry(L"1", L"D:\\data\\a\\..\\..\\..\\x") + L"</E>"),
         L"outside"},
    };
    for (const auto& c : cases) {
        const std::wstring reason = Check(c.text);
        // This also catches a wrongly accepted document, because nothing can be found in its empty
        // reason.
        EXPECT_NE(reason.find(c.reasonPart), std::wstring::npos) << c.text << "\n -> " << reason;
    }
}

// Request, root and entry all agree here, so the match of the paths alone would let it through.
// The ".." in the requested folder itself must be enough for a refusal.
TEST(StructureDocument, RefusesARequestedFolderNamedDotDot) {
    EXPECT_NE(Check(Root(L"D:\\..", Entry(L"1", L"D:\\..\\f")), L"D:\\.."), L"");
}

// Marks that came with the document must not survive, since they would pass for progress of this
// download. The root, the folder and the x element therefore lose theirs.
TEST(StructureDocument, MarkingDropsMarksOfTheServerAndMarksOnlyFiles) {
    UQXmlDocument doc;
    ASSERT_EQ(doc.Parse(L"<R path=\"D:\\d\" IsFinished=\"0\">"
                        L"<E type=\"1\" path=\"D:\\d\\a\" IsFinished=\"1\"/>"
                        L"<E type=\"0\" path=\"D:\\d\\s\" IsFinished=\"0\">"
                        L"<E type=\"1\" path=\"D:\\d\\s\\b\"/></E>"
                        L"<x IsFinished=\"0\" path=\"D:\\d\\..\\..\"/>"
                        L"<E type=\"1\" path=\"D:\\d\\c\"/></R>"),
              0);
    // The 2 is the number of files already done, counted in document order and through subfolders:
    // a and then b inside s become '1', and c becomes '0'.
    VELK::MarkStructureDocument(doc, 2);
    EXPECT_EQ(doc.SelectNodes(L"//*[@IsFinished='1']", nullptr).GetCount(), 2);
    const RADOZEZ::UQXmlNodeList open = doc.SelectNodes(L"//*[@IsFinished='0']", nullptr);
    ASSERT_EQ(open.GetCount(), 1);
    EXPECT_EQ(open.GetItem(0).GetAttribute(L"path"), L"D:\\d\\c");
    // No element other than a file may carry a mark, whatever its value.
    EXPECT_EQ(doc.SelectNodes(L"//*[@IsFinished and not(@type='1')]", nullptr).GetCount(), 0);
}

// A file child does not stop a folder from being a leaf, so c counts as well as the empty folder.
// The root, a and b each hold a folder and drop out.
TEST(StructureDocument, LeafFoldersAreTheFoldersWithoutFolderChildren) {
    UQXmlDocument doc;
    ASSERT_EQ(doc.Parse(L"<R type=\"0\" path=\"D:\\d\">"
                        L"<E type=\"0\" path=\"D:\\d\\a\"><E type=\"0\" path=\"D:\\d\\a\\b\">"
                        L"<E type=\"0\" path=\"D:\\d\\a\\b\\c\"><E type=\"1\" path=\"f\"/></E>"
                        L"</E></E><E type=\"0\" path=\"D:\\d\\empty\"/></R>"),
              0);
    const RADOZEZ::UQXmlNodeList leaves = doc.SelectNodes(VELK::kLeafFolders, nullptr);
    ASSERT_EQ(leaves.GetCount(), 2);
    EXPECT_EQ(leaves.GetItem(0).GetAttribute(L"path"), L"D:\\d\\a\\b\\c");
    EXPECT_EQ(leaves.GetItem(1).GetAttribute(L"path"), L"D:\\d\\empty");
}

// Stricter than the document check: a missing name or an unknown type refuses the element here,
// while the document check accepts an entry without a name. The rules reach down through all
// levels, as the bad name two folders below the top shows.
TEST(StructureDocument, FetchableFolderElement) {
    const struct {
        std::wstring text;
        bool ok;
    } cases[] = {
        {L"<E type=\"0\" name=\"top\"><E type=\"1\" name=\"a\"/><E type=\"0\" name=\"s\">"
         L"<E type=\"1\" name=\"b\"/></E></E>",
         true},
        {L"<E type=\"1\" name=\"top\"/>", false},
        {L"<E type=\"0\" name=\"..\"/>", false},
        {L"<E type=\"0\" name=\"\"/>", false},
        {L"<E type=\"0\" name=\"t\"><E type=\"0\" name=\"s\"><E type=\"1\" name=\"a/../../b\"/>"
         L"</E></E>",
         false},
        {L"<E type=\"0\" name=\"t\"><E type=\"2\" name=\"x\"/></E>", false},
        {L"<E type=\"0\" name=\"t\"><E type=\"1\"/></E>", false},
    };
    for (const auto& c : cases) {
        UQXmlDocument doc;
        ASSERT_EQ(doc.Parse(c.text), 0);
        EXPECT_EQ(VELK::IsFetchableFolderElement(doc.GetRoot()), c.ok) << c.text;
    }
}

// For the queries the transfers run: SelectStructureNodes must select
// exactly what libxml2's own evaluation selects, in the same order.
using velk_test::kOddDocuments;


// Besides the plain type and mark tests, the list varies the form: empty values, double quotes, an
// attribute with a prefix and an element name in place of the star. A shortcut that recognises
// some of these forms must still agree with libxml2 on the others.
const wchar_t* const kQueries[] = {
    L"//*[@type='0' and (count(*)=0 or count(*[@type='0'])=0 )]",
    L"//*[@type='1']",
    L"//*[@type='0']",
    L"//*[@type='0' or @type='1']",
    L"//*[@IsFinished='1']",
    L"//*[@IsFinished='0']",
    L"//*[@type='']",
    L"//*[@IsFinished='' or @type='2']",
    L"//*[@IsFinished='1' and (count(*)=0 or count(*[@IsFinished='1'])=0 )]",
    L"//*[@type='0' and (count(*)=0 or count(*[@type='1'])=0 )]",
    L"//*[@type=\"0\"]",
    L"//*[@a:type='0']",
    L"//c[@type='0']",
};

// Raw pointers compare identity and order, so two equal-looking elements cannot stand in for each
// other.
std::vector<xmlNode*> Selected(const UQXmlNodeList& list) {
    std::vector<xmlNode*> out;
    for (int i = 0; i < list.GetCount(); ++i) out.push_back(list.GetItem(i).Raw());
    return out;
}

// The returned pointers belong to the document and not to the XPath result, so they stay valid
// after the result and context are freed, as long as the document lives.
std::vector<xmlNode*> SelectedByLibxml2(xmlDoc* doc, const std::wstring& expression) {
    std::vector<xmlNode*> out;
    xmlXPathContext* context = xmlXPathNewContext(doc);
    context->error = [](void*, xmlErrorPtr) {};  // "a:" has no namespace here
    // Narrowing each character by itself gives correct UTF-8 only for ASCII.
    const std::string utf8(expression.begin(), expression.end());  // ASCII queries
    xmlXPathObject* result =
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(utf8.c_str()), context);
    // A failed evaluation gives a null result and so an empty list. For the query with the
    // undeclared prefix, SelectStructureNodes must therefore select nothing as well.
    if (result != nullptr && result->type == XPATH_NODESET && result->nodesetval != nullptr) {
        for (int i = 0; i < result->nodesetval->nodeNr; ++i)
            out.push_back(result->nodesetval->nodeTab[i]);
    }
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return out;
}

TEST(XmlQuery, ElementQueriesSelectWhatLibxml2Selects) {
    for (const wchar_t* text : kOddDocuments) {
        UQXmlDocument doc;
        ASSERT_EQ(doc.Parse(text), 0) << RADOZEZ::WideToUtf8(text);
        // Both sides must search this same tree, as pointers from a second parse would never
        // match.
        xmlDoc* raw = doc.GetRoot().Raw()->doc;
        for (const wchar_t* query : kQueries) {
            // The queries start with "//" and so search from the top of the document, whichever
            // node is passed. The built document below is queried with a null node.
            UQXmlNode root = doc.GetRoot();
            EXPECT_EQ(Selected(VELK::SelectStructureNodes(doc, query, &root)),
                      SelectedByLibxml2(raw, query))
                << RADOZEZ::WideToUtf8(query) << " on " << RADOZEZ::WideToUtf8(text);
        }
    }
    // Built documents, values set after the parse, and a long run of siblings.
    UQXmlDocument built;
    UQXmlNode root = built.CreateNode(L"Folder");
    root.SetAttribute(L"type", L"0");
    // Makes 100 folders and 200 files, with the mark alternating independently of the type. The
    // value "&z;" is set directly and never parsed, so it must be treated as plain characters and
    // not as an entity.
    for (int i = 0; i < 300; ++i) {
        UQXmlNode child = built.CreateNode(i % 3 == 0 ? L"Folder" : L"File");
        child.SetAttribute(L"type", i % 3 == 0 ? L"0" : L"1");
        child.SetAttribute(L"IsFinished", i % 2 == 0 ? L"&z;" : L"1");
        root.AddChild(child);
    }
    for (const wchar_t* query : kQueries) {
        EXPECT_EQ(Selected(VELK::SelectStructureNodes(built, query, nullptr)),
                  SelectedByLibxml2(root.Raw()->doc, query))
            << RADOZEZ::WideToUtf8(query) << " on a built document";
    }
}

}  // namespace
