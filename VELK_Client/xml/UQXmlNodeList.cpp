/*
 * Holds the result of one XPath query and hands out its nodes as handles. The list owns the
 * libxml2 result object, while the nodes in it belong to the document. The document must outlive
 * the list, because freeing a node set still looks at its nodes.
 */
#include "xml/UQXmlNodeList.h"

#include <libxml/xpath.h>

namespace RADOZEZ {

UQXmlNodeList::UQXmlNodeList() : result(nullptr), owned(false), nodes(nullptr), owner(nullptr) {}

// Delegating first sets every field to empty, so the early returns leave a valid empty list.
UQXmlNodeList::UQXmlNodeList(xmlXPathObject* result, UQXmlDocument* owner) : UQXmlNodeList() {
    if (result == nullptr) return;
    xmlNodeSet* set = result->nodesetval;
    // Only a non-empty node set makes a list; numbers, strings and empty
    // sets are released here.
    if (result->type != XPATH_NODESET || set == nullptr || set->nodeNr <= 0 ||
        set->nodeTab == nullptr) {
        xmlXPathFreeObject(result);
        return;
    }
    this->result = result;
    this->owned = true;
    this->nodes = set;
    this->owner = owner;
}

UQXmlNodeList::UQXmlNodeList(UQXmlNodeList&& other) noexcept
    : result(other.result), owned(other.owned), nodes(other.nodes), owner(other.owner) {
    // The source must let go, or both destructors would free the same result.
    other.result = nullptr;
    other.owned = false;
    other.nodes = nullptr;
    other.owner = nullptr;
}

UQXmlNodeList& UQXmlNodeList::operator=(UQXmlNodeList&& other) noexcept {
    // Without this test, a self-move would free the result and then lose it.
    if (this != &other) {
        Release();
        result = other.result;
        owned = other.owned;
        nodes = other.nodes;
        owner = other.owner;
        other.result = nullptr;
        other.owned = false;
        other.nodes = nullptr;
        other.owner = nullptr;
    }
    return *this;
}

UQXmlNodeList::~UQXmlNodeList() { Release(); }

void UQXmlNodeList::Release() {
    if (result != nullptr && owned) xmlXPathFreeObject(result);
    result = nullptr;
    owned = false;
    nodes = nullptr;
    owner = nullptr;
}

int UQXmlNodeList::GetCount() const {
    if (result == nullptr || nodes == nullptr) return 0;
    return nodes->nodeNr;
}

UQXmlNode UQXmlNodeList::GetItem(int index) const {
    if (index < 0 || index >= GetCount()) return UQXmlNode();
    // An element's handle points into the document's tree, so it stays usable after the list is
    // gone.
    return UQXmlNode(owner, nodes->nodeTab[index]);
}

}  // namespace RADOZEZ
