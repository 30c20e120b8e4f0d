#include "xml/UQXmlDocument.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <limits>
#include <mutex>
#include <string_view>

#include "platform/CharacterSets.h"

namespace RADOZEZ {

namespace {

constexpr wchar_t kParseErrorText[] = L"Document not parsed successfully. \n";

// Documents come from the peer: no network, no external entities, no DTD
// loading, libxml2's default size and expansion limits (no XML_PARSE_HUGE),
// and nothing printed.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

void QuietStructuredError(void*, xmlErrorPtr) {}
void QuietGenericError(void*, const char*, ...) {}

// Keeps libxml2 silent on this thread while a document is parsed or
// queried. Its handlers are per thread, so no other thread is touched; the
// thread's own handlers come back afterwards.
class QuietXmlErrors {
public:
    QuietXmlErrors()
        : savedGeneric(xmlGenericError),
          savedGenericContext(xmlGenericErrorContext),
          savedStructured(xmlStructuredError),
          savedStructuredContext(xmlStructuredErrorContext) {
        xmlSetGenericErrorFunc(nullptr, QuietGenericError);
        xmlSetStructuredErrorFunc(nullptr, QuietStructuredError);
    }
    ~QuietXmlErrors() {
        xmlGenericError = savedGeneric;
        xmlGenericErrorContext = savedGenericContext;
        xmlStructuredError = savedStructured;
        xmlStructuredErrorContext = savedStructuredContext;
    }
    QuietXmlErrors(const QuietXmlErrors&) = delete;
    QuietXmlErrors& operator=(const QuietXmlErrors&) = delete;

private:
    xmlGenericErrorFunc savedGeneric;
    void* savedGenericContext;
    xmlStructuredErrorFunc savedStructured;
    void* savedStructuredContext;
};

}  // namespace

void EnsureXmlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

UQXmlDocument::UQXmlDocument() : document(nullptr), parseFailed(0) { EnsureXmlInitialised(); }

UQXmlDocument::~UQXmlDocument() { Free(); }

void UQXmlDocument::Free() {
    if (document != nullptr) {
        xmlFreeDoc(document);
        document = nullptr;
    }
}

bool UQXmlDocument::IsLoaded() const { return document != nullptr; }

int UQXmlDocument::Parse(const std::wstring& text) {
    Free();
    {
        QuietXmlErrors quiet;
        // Fed as UTF-8 a piece at a time, converted from the wide text as it
        // goes: neither a whole UTF-8 copy nor libxml2's converted copies of
        // it are held beside the tree. The bytes are UTF-8 whatever the
        // declaration says (the text arrived as wide text).
        xmlParserCtxt* context = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
        if (context != nullptr) {
            xmlCtxtUseOptions(context, kParseOptions | XML_PARSE_IGNORE_ENC);
            constexpr size_t kPieceCharacters = 16384;
            const std::wstring_view all(text);
            for (size_t at = 0; at < all.size() && context->wellFormed; at += kPieceCharacters) {
                const std::string piece = WideToUtf8(all.substr(at, kPieceCharacters));
                xmlParseChunk(context, piece.data(), static_cast<int>(piece.size()), 0);
            }
            if (context->wellFormed) xmlParseChunk(context, nullptr, 0, 1);
            if (context->wellFormed) {
                document = context->myDoc;
            } else if (context->myDoc != nullptr) {
                xmlFreeDoc(context->myDoc);
            }
            context->myDoc = nullptr;
            xmlFreeParserCtxt(context);
        }
    }
    if (document == nullptr) {
        parseFailed = 1;
        parseErrorText = kParseErrorText;
        return 1;
    }
    return 0;
}

UQXmlNode UQXmlDocument::CreateNode(const std::wstring& name) {
    const std::string utf8 = WideToUtf8(name);
    bool created = false;
    if (document == nullptr) {
        document = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
        if (document == nullptr) return UQXmlNode(this, nullptr);
        created = true;
    }
    xmlNode* node = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>(utf8.c_str()));
    if (node != nullptr && created) xmlDocSetRootElement(document, node);
    return UQXmlNode(this, node);
}

UQXmlNode UQXmlDocument::GetRoot() {
    return UQXmlNode(this, document != nullptr ? xmlDocGetRootElement(document) : nullptr);
}

UQXmlNodeList UQXmlDocument::SelectNodes(const std::wstring& expression,
                                         const UQXmlNode* context) {
    if (document == nullptr) return UQXmlNodeList();
    const std::string utf8 = WideToUtf8(expression);
    QuietXmlErrors quiet;
    xmlXPathContext* xpath = xmlXPathNewContext(document);
    if (xpath == nullptr) return UQXmlNodeList();
    xpath->error = QuietStructuredError;
    if (context != nullptr && !context->IsNull()) xpath->node = context->Raw();
    xmlXPathObject* result =
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(utf8.c_str()), xpath);
    xmlXPathFreeContext(xpath);
    // The list keeps only a non-empty node set and releases anything else.
    return UQXmlNodeList(result, this);
}

namespace {

// The serialised text as libxml2 writes it in UTF-8, handed to use as a
// view; released afterwards.
template <typename Use>
auto WithSerialised(xmlDoc* document, Use use) {
    xmlChar* buffer = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(document, &buffer, &size, "UTF-8");
    if (buffer == nullptr) return use(std::string_view());
    auto result = use(std::string_view(reinterpret_cast<const char*>(buffer)));
    xmlFree(buffer);
    return result;
}

}  // namespace

std::string UQXmlDocument::ToUtf8() const {
    if (document == nullptr) return std::string();
    return WithSerialised(document, [](std::string_view text) { return std::string(text); });
}

std::wstring UQXmlDocument::ToText() const {
    if (document == nullptr) return std::wstring();
    return WithSerialised(document, [](std::string_view text) { return Utf8ToWide(text); });
}

}  // namespace RADOZEZ
