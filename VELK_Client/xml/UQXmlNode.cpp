#include "xml/UQXmlNode.h"

#include <libxml/tree.h>

#include "platform/TextEncoding.h"

namespace RADOZEZ {

namespace {

const xmlChar* AsXml(const std::string& text) {
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

}  // namespace

UQXmlNode::UQXmlNode() : owner(nullptr), node(nullptr) {}

UQXmlNode::UQXmlNode(UQXmlDocument* owner, xmlNode* node) : owner(owner), node(node) {}

UQXmlNode::~UQXmlNode() { node = nullptr; }

bool UQXmlNode::IsNull() const { return node == nullptr; }

int UQXmlNode::GetChildCount() const {
    if (node == nullptr) return 0;
    return static_cast<int>(xmlChildElementCount(node));
}

UQXmlNode UQXmlNode::GetChild(int index) const {
    if (node == nullptr || index < 0) return UQXmlNode(owner, nullptr);
    xmlNode* child = xmlFirstElementChild(node);
    for (int i = 0; i < index && child != nullptr; ++i) child = xmlNextElementSibling(child);
    return UQXmlNode(owner, child);
}

void UQXmlNode::AddChild(const UQXmlNode& child) {
    if (node == nullptr || child.node == nullptr) return;
    // A node of a query result may be an attribute; only elements nest here.
    if (node->type != XML_ELEMENT_NODE || child.node->type != XML_ELEMENT_NODE) return;
    xmlAddChild(node, child.node);
}

std::string UQXmlNode::GetAttribute(const std::string& name) const {
    if (node == nullptr) return std::string();
    if (xmlHasProp(node, AsXml(name)) == nullptr) return std::string();
    // xmlHasProp also answers with a default from the DTD; only an attribute
    // that stands on the element itself counts.
    bool onElement = false;
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
        if (xmlStrcmp(attr->name, AsXml(name)) == 0) {
            onElement = true;
            break;
        }
    }
    if (!onElement) return std::string();
    xmlChar* value = xmlGetProp(node, AsXml(name));
    if (value == nullptr) return std::string();
    std::string copy(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return copy;
}

std::wstring UQXmlNode::GetAttribute(const std::wstring& name) const {
    return Utf8ToWide(GetAttribute(WideToUtf8(name)));
}

void UQXmlNode::SetAttribute(const std::wstring& name, const std::wstring& value) {
    if (node == nullptr) return;
    const std::string utf8Name = WideToUtf8(name);
    const std::string utf8Value = WideToUtf8(value);
    xmlSetProp(node, AsXml(utf8Name), AsXml(utf8Value));
}

}  // namespace RADOZEZ
