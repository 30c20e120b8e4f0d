// One libxml2 document; UTF-8 inside, wide text outside. A failed parse or
// query prints nothing.
#pragma once

#include <cstdint>
#include <string>

#include "xml/UQXmlNode.h"
#include "xml/UQXmlNodeList.h"

typedef struct _xmlDoc xmlDoc;

namespace RADOZEZ {

class UQXmlDocument {
public:
    UQXmlDocument();
    ~UQXmlDocument();
    UQXmlDocument(const UQXmlDocument&) = delete;
    UQXmlDocument& operator=(const UQXmlDocument&) = delete;

    void Free();
    bool IsLoaded() const;
    // 0 on success, 1 on failure (the document is then empty).
    int Parse(const std::wstring& text);
    UQXmlNode CreateNode(const std::wstring& name);
    UQXmlNode GetRoot();
    UQXmlNodeList SelectNodes(const std::wstring& expression, const UQXmlNode* context);
    std::wstring ToText() const;
    std::string ToUtf8() const;

    int32_t ParseFailed() const { return parseFailed; }
    // The libxml2 document (null when none is loaded).
    xmlDoc* Raw() const { return document; }
    const std::wstring& ParseErrorText() const { return parseErrorText; }

private:
    xmlDoc* document;
    int32_t parseFailed;
    std::wstring parseErrorText;
};

// Once per process before threads parse; never cleaned up (the host may
// use libxml2 too).
void EnsureXmlInitialised();

}  // namespace RADOZEZ
