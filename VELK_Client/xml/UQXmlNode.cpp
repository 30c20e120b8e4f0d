/*
 * Reads and edits single libxml2 nodes through a handle that pairs a node pointer with its
 * document wrapper. Navigation returns new handles carrying the same owner, and a missing target
 * becomes a null handle, so calls can be chained and tested once at the end. The nodes belong to
 * the libxml2 tree, so a handle must not be used after that tree is freed.
 */
#include "xml/UQXmlNode.h"

#include <libxml/tree.h>

#include "platform/CharacterSets.h"

namespace RADOZEZ {

namespace {

const xmlChar* AsXml(const std::string& text) {
    // Borrows the string's buffer, so the string must outlive the use of the pointer.
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

}  // namespace

UQXmlNode::UQXmlNode() : owner(nullptr), node(nullptr) {}

UQXmlNode::UQXmlNode(UQXmlDocument* owner, xmlNode* node) : owner(owner), node(node) {}

UQXmlNode::~UQXmlNode() { node = nullptr; }

bool UQXmlNode::IsNull() const { return node == nullptr; }

int UQXmlNode::GetChildCount() const {
    if (node == nullptr) return 0;
    // Counts elements only: <a> <b/> text <c/></a> gives 2, in step with the indexes GetChild
    // takes.
    return static_cast<int>(xmlChildElementCount(node));
}

UQXmlNode UQXmlNode::GetChild(int index) const {
    if (node == nullptr || index < 0) return UQXmlNode(owner, nullptr);
    xmlNode* child = xmlFirstElementChild(node);
    // Stops early when the siblings run out: with two children, index 2 steps past the second and
    // yields a null handle.
    for (int i = 0; i < index && child != nullptr; ++i) child = xmlNextElementSibling(child);
    return UQXmlNode(owner, child);
}

UQXmlNode UQXmlNode::FirstChild() const {
    if (node == nullptr) return UQXmlNode(owner, nullptr);
    return UQXmlNode(owner, xmlFirstElementChild(node));
}

UQXmlNode UQXmlNode::NextSibling() const {
    if (node == nullptr) return UQXmlNode(owner, nullptr);
    return UQXmlNode(owner, xmlNextElementSibling(node));
}

void UQXmlNode::AddChild(const UQXmlNode& child) {
    if (node == nullptr || child.node == nullptr) return;
    // A node of a query result may be an attribute; only elements nest here.
    if (node->type != XML_ELEMENT_NODE || child.node->type != XML_ELEMENT_NODE) return;
    // Links the node itself, not a copy, after the last child; from then on the tree frees it.
    xmlAddChild(node, child.node);
}

std::string UQXmlNode::GetAttribute(const std::string& name) const {
    if (node == nullptr || node->type != XML_ELEMENT_NODE) return std::string();
    // The first attribute of that name standing on the element, in any
    // namespace (defaults from a DTD do not count). A value that is one
    // text node is read in place; any other form is put together by libxml2.
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
        if (xmlStrcmp(attr->name, AsXml(name)) != 0) continue;
        const xmlNode* child = attr->children;
        // An attribute written as a="" gives the same empty string as a missing one.
        if (child == nullptr) return std::string();
        if (child->next == nullptr &&
            (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)) {
            return child->content != nullptr
                       ? std::string(reinterpret_cast<const char*>(child->content))
                       : std::string();
        }
        // The 1 asks for entity references to be replaced by their text; the result is a fresh
        // allocation, hence the copy and xmlFree.
        xmlChar* value = xmlNodeListGetString(attr->doc, attr->children, 1);
        if (value == nullptr) return std::string();
        std::string copy(reinterpret_cast<const char*>(value));
        xmlFree(value);
        return copy;
    }
    return std::string();
}

std::wstring UQXmlNode::GetAttribute(const std::wstring& name) const {
    return Utf8ToWide(GetAttribute(WideToUtf8(name)));
}

void UQXmlNode::SetAttribute(const std::wstring& name, const std::wstring& value) {
    if (node == nullptr) return;
    const std::string utf8Name = WideToUtf8(name);
    const std::string utf8Value = WideToUtf8(value);
    // Replaces an attribute of that name or adds one. The value goes in unescaped, as markup
    // characters are escaped when the document is written out.
    xmlSetProp(node, AsXml(utf8Name), AsXml(utf8Value));
}

void UQXmlNode::SetAttribute(const std::string& name, const std::string& value) {
    if (node == nullptr) return;
    xmlSetProp(node, AsXml(name), AsXml(value));
}

}  // namespace RADOZEZ
