#pragma once

#include <string>

typedef struct _xmlNode xmlNode;

namespace RADOZEZ {

class UQXmlDocument;

// A light handle onto one element; owns nothing.
class UQXmlNode {
public:
    UQXmlNode();
    UQXmlNode(UQXmlDocument* owner, xmlNode* node);
    UQXmlNode(const UQXmlNode&) = default;
    UQXmlNode& operator=(const UQXmlNode&) = default;
    ~UQXmlNode();

    bool IsNull() const;
    int GetChildCount() const;
    UQXmlNode GetChild(int index) const;
    // The first child element and the next sibling element (null at the
    // end): a walk over many children without counting from the first each
    // time, as GetChild(i) does.
    UQXmlNode FirstChild() const;
    UQXmlNode NextSibling() const;
    void AddChild(const UQXmlNode& child);
    std::wstring GetAttribute(const std::wstring& name) const;
    std::string GetAttribute(const std::string& name) const;
    void SetAttribute(const std::wstring& name, const std::wstring& value);
    void SetAttribute(const std::string& name, const std::string& value);  // UTF-8

    UQXmlDocument* Owner() const { return owner; }
    xmlNode* Raw() const { return node; }

private:
    UQXmlDocument* owner;
    xmlNode* node;
};

}  // namespace RADOZEZ
