#include "transfer/StructureQuery.h"

#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/CharacterSets.h"
#include "xml/UQXmlDocument.h"

namespace VELK {

namespace {

// The queries the transfers write over whole structure documents, answered
// by one walk instead of libxml2's general evaluation, which costs several
// times more on documents of many thousand elements:
//   //*[@A='v']   //*[@A='v' or @B='w']
//   //*[@A='v' and (count(*)=0 or count(*[@A='v'])=0 )]
// The walk selects what libxml2 selects, in the same order; whenever it
// meets something it does not read the way libxml2 does (an attribute value
// made of entity references, say), libxml2 answers instead.
class ElementQuery {
public:
    // False when expression is not one of the forms above.
    bool Recognise(std::string_view expression) {
        std::string_view rest = expression;
        if (!Take(rest, "//*[") || !TakeTest(rest, first)) return false;
        if (rest == "]") {
            form = Form::kOne;
            return true;
        }
        if (Take(rest, " or ")) {
            if (!TakeTest(rest, second) || rest != "]") return false;
            form = Form::kEither;
            return true;
        }
        Test again;
        if (Take(rest, " and (count(*)=0 or count(*[") && TakeTest(rest, again) &&
            again.name == first.name && again.value == first.value && rest == "])=0 )]") {
            form = Form::kWithoutSuchChild;
            return true;
        }
        return false;
    }

    // False when libxml2 must answer.
    bool Run(xmlDoc* document, xmlNodeSet*& out) const {
        out = xmlXPathNodeSetCreate(nullptr);
        if (out == nullptr) return false;
        // Document order: each element before its descendants, children in
        // their order. Like libxml2, the walk does not go through entity
        // references.
        std::vector<xmlNode*> pending;
        for (xmlNode* top = document->last; top != nullptr; top = top->prev) {
            if (top->type == XML_ELEMENT_NODE) pending.push_back(top);
        }
        bool complete = true;
        while (!pending.empty()) {
            xmlNode* element = pending.back();
            pending.pop_back();
            const Answer answer = Matches(element);
            if (answer == Answer::kUnsure ||
                (answer == Answer::kYes && xmlXPathNodeSetAddUnique(out, element) != 0)) {
                complete = false;
                break;
            }
            for (xmlNode* child = element->last; child != nullptr; child = child->prev) {
                if (child->type == XML_ELEMENT_NODE) pending.push_back(child);
            }
        }
        if (complete) return true;
        xmlXPathFreeNodeSet(out);
        out = nullptr;
        return false;
    }

private:
    enum class Form { kOne, kEither, kWithoutSuchChild };
    enum class Answer { kNo, kYes, kUnsure };
    struct Test {
        std::string name;
        std::string value;
    };

    static bool Take(std::string_view& rest, std::string_view prefix) {
        if (rest.substr(0, prefix.size()) != prefix) return false;
        rest.remove_prefix(prefix.size());
        return true;
    }

    // @name='value': a plain ASCII name without prefix, a value without quote.
    static bool TakeTest(std::string_view& rest, Test& test) {
        if (!Take(rest, "@")) return false;
        size_t length = 0;
        while (length < rest.size()) {
            const char c = rest[length];
            const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
            const bool later = (c >= '0' && c <= '9') || c == '-' || c == '.';
            if (!letter && !(length > 0 && later)) break;
            ++length;
        }
        if (length == 0) return false;
        test.name = std::string(rest.substr(0, length));
        rest.remove_prefix(length);
        if (!Take(rest, "='")) return false;
        const size_t end = rest.find('\'');
        if (end == std::string_view::npos) return false;
        test.value = std::string(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        return true;
    }

    // @name='value' on one element: some attribute of that name without a
    // namespace prefix has that string value.
    static Answer Holds(const xmlNode* element, const Test& test) {
        const xmlChar* name = reinterpret_cast<const xmlChar*>(test.name.c_str());
        bool any = false;
        for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
            if (!xmlStrEqual(attr->name, name)) continue;
            if (attr->ns != nullptr && attr->ns->prefix != nullptr) continue;
            const xmlNode* child = attr->children;
            const char* value = "";
            if (child != nullptr) {
                if (child->next != nullptr ||
                    (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE)) {
                    return Answer::kUnsure;
                }
                if (child->content != nullptr) value = reinterpret_cast<const char*>(child->content);
            }
            if (test.value == value) any = true;
        }
        return any ? Answer::kYes : Answer::kNo;
    }

    Answer Matches(const xmlNode* element) const {
        const Answer one = Holds(element, first);
        if (one == Answer::kUnsure) return one;
        switch (form) {
            case Form::kOne:
                return one;
            case Form::kEither: {
                const Answer other = Holds(element, second);
                if (other == Answer::kUnsure) return other;
                return one == Answer::kYes || other == Answer::kYes ? Answer::kYes : Answer::kNo;
            }
            case Form::kWithoutSuchChild:
                if (one == Answer::kNo) return one;
                for (const xmlNode* child = element->children; child != nullptr;
                     child = child->next) {
                    if (child->type != XML_ELEMENT_NODE) continue;
                    const Answer below = Holds(child, first);
                    if (below == Answer::kYes) return Answer::kNo;
                    if (below == Answer::kUnsure) return below;
                }
                return Answer::kYes;
        }
        return Answer::kUnsure;
    }

    Form form = Form::kOne;
    Test first;
    Test second;
};

}  // namespace

RADOZEZ::UQXmlNodeList SelectStructureNodes(RADOZEZ::UQXmlDocument& document,
                                            const std::wstring& expression,
                                            const RADOZEZ::UQXmlNode* context) {
    ElementQuery query;
    xmlNodeSet* selected = nullptr;
    if (document.Raw() != nullptr && query.Recognise(RADOZEZ::WideToUtf8(expression)) &&
        query.Run(document.Raw(), selected)) {
        xmlXPathObject* wrapped = xmlXPathWrapNodeSet(selected);
        if (wrapped != nullptr) return RADOZEZ::UQXmlNodeList(wrapped, &document);
        xmlXPathFreeNodeSet(selected);
    }
    return document.SelectNodes(expression, context);
}

}  // namespace VELK
