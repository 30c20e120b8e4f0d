#pragma once

#include "xml/UQXmlNode.h"

typedef struct _xmlXPathObject xmlXPathObject;
typedef struct _xmlNodeSet xmlNodeSet;

namespace RADOZEZ {

class UQXmlDocument;

// The node set of one XPath query; movable, not copyable.
class UQXmlNodeList {
public:
    UQXmlNodeList();
    UQXmlNodeList(xmlXPathObject* result, UQXmlDocument* owner);  // takes ownership
    UQXmlNodeList(UQXmlNodeList&& other) noexcept;
    UQXmlNodeList& operator=(UQXmlNodeList&& other) noexcept;
    UQXmlNodeList(const UQXmlNodeList&) = delete;
    UQXmlNodeList& operator=(const UQXmlNodeList&) = delete;
    ~UQXmlNodeList();

    int GetCount() const;
    // A null node outside 0 <= index < GetCount().
    UQXmlNode GetItem(int index) const;

private:
    void Release();

    xmlXPathObject* result;
    bool owned;
    xmlNodeSet* nodes;
    UQXmlDocument* owner;
};

}  // namespace RADOZEZ
