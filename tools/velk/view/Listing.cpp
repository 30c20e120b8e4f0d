#include "view/Listing.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "view/Units.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

std::string Attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value) return {};
    std::string out(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return out;
}

bool HasAttribute(xmlNode* node, const char* name) {
    return xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)) != nullptr;
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool ParseInt64(const std::string& text, int64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// An element of the tree, as xmlGetProp reads its attributes (defaults
// from a DTD and entities included).
struct TreeElement {
    xmlNode* node;
    const char* Name() const { return reinterpret_cast<const char*>(node->name); }
    bool Has(const char* name) const { return HasAttribute(node, name); }
    std::string Get(const char* name) const { return Attribute(node, name); }
};

// An element as the parser reports its start tag in a document without a
// DOCTYPE (no defaults, no entities but the predefined ones): the first
// attribute of a local name, in any namespace, as xmlGetProp finds it. The
// tree names an element or attribute whose prefix is not bound by its
// qualified name, which no name looked up here matches.
struct TagElement {
    std::string name;
    int count;
    const xmlChar** attributes;  // localname, prefix, URI, value, end: five per attribute

    const char* Name() const { return name.c_str(); }
    const xmlChar* const* Find(const char* want) const {
        for (int i = 0; i < count; ++i) {
            const xmlChar* const* attribute = attributes + 5 * i;
            if (attribute[1] != nullptr && attribute[2] == nullptr) continue;
            if (xmlStrEqual(attribute[0], reinterpret_cast<const xmlChar*>(want))) return attribute;
        }
        return nullptr;
    }
    bool Has(const char* name) const { return Find(name) != nullptr; }
    std::string Get(const char* name) const {
        const xmlChar* const* found = Find(name);
        if (!found) return {};
        std::string value(reinterpret_cast<const char*>(found[3]), static_cast<size_t>(found[4] - found[3]));
        // Without entity substitution the parser hands an ampersand on as
        // "&#38;", for the tree to read back; no other reference is left in
        // a document without a DOCTYPE.
        constexpr std::string_view kAmpersand = "&#38;";
        size_t at = value.find(kAmpersand);
        if (at == std::string::npos) return value;
        std::string out(value, 0, at);
        while (at != std::string::npos) {
            out += '&';
            const size_t next = value.find(kAmpersand, at + kAmpersand.size());
            out.append(value, at + kAmpersand.size(),
                       (next == std::string::npos ? value.size() : next) - at - kAmpersand.size());
            at = next;
        }
        return out;
    }
};

template <class Element>
std::string TypeWord(const Element& node) {
    std::string type = node.Get("type");
    if (type == "0") return "folder";
    if (type == "1") return "file";
    if (!type.empty()) return Lower(type);
    std::string element = Lower(node.Name());
    if (element == "folder" || element == "dir" || element == "directory") return "folder";
    if (element == "file") return "file";
    if (element == "disk" || element == "drive") return "disk";
    return element;
}

std::string LocalTime(int64_t epoch) {
    time_t t = static_cast<time_t>(epoch);
    struct tm parts {};
    if (!localtime_r(&t, &parts)) return std::to_string(epoch);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return text;
}

// "2024-05-01T12:34:56Z" (the server's form) or seconds since 1970.
bool ParseTime(const std::string& text, int64_t& epoch) {
    if (ParseInt64(text, epoch)) return true;
    struct tm parts {};
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6)
        return false;
    std::string zone = text.substr(static_cast<size_t>(consumed));
    // Fractions of a second may follow; only UTC ("Z") is read.
    if (!zone.empty() && zone[0] == '.') zone.erase(0, zone.find_first_not_of("0123456789", 1));
    if (zone != "Z") return false;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    time_t t = timegm(&parts);
    if (t == static_cast<time_t>(-1)) return false;
    epoch = static_cast<int64_t>(t);
    return true;
}

// The first of these attributes that the element carries.
template <class Element>
std::string FirstAttribute(const Element& node, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (node.Has(name)) return node.Get(name);
    return {};
}

// The entries of a folder mostly share their time of modification: the
// last one read is kept with its reading.
struct TimeCache {
    std::string text;
    int64_t epoch = -1;
    bool valid = false;
};

template <class Element>
void Take(const Element& node, std::vector<ListingEntry>& out, TimeCache& times) {
    if (!node.Has("name") && !node.Has("path")) return;
    ListingEntry entry;
    entry.name = node.Get("name");
    entry.path = node.Get("path");
    if (entry.name.empty()) entry.name = entry.path;
    entry.type = TypeWord(node);
    int64_t size = 0;
    if (ParseInt64(FirstAttribute(node, {"size", "total_size", "bytes"}), size)) entry.size = size;
    if (ParseInt64(node.Get("free"), size)) entry.free = size;
    entry.access = node.Get("access");
    entry.modified = FirstAttribute(node, {"modified", "mtime", "time", "date"});
    if (!times.valid || times.text != entry.modified) {
        int64_t epoch = 0;
        times.text = entry.modified;
        times.epoch = ParseTime(entry.modified, epoch) ? epoch : -1;
        times.valid = true;
    }
    entry.modifiedEpoch = times.epoch;
    out.push_back(std::move(entry));
}

// Every element below the root that names an entry, in document order, as
// the tree holds them. The reader keeps one element at a time, never the
// whole tree: a listing of fifty thousand entries as a tree took several
// times its text. For documents with a DOCTYPE (see ScanEntries).
// expected: about how many entries the text holds (room is made for them
// at once rather than by doubling, which held one and a half times the
// entries while they moved).
std::optional<std::vector<ListingEntry>> ReadEntries(xmlTextReaderPtr reader, size_t expected) {
    if (!reader) return std::nullopt;
    std::vector<ListingEntry> entries;
    entries.reserve(expected);
    TimeCache times;
    int status = 0;
    while ((status = xmlTextReaderRead(reader)) == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT || xmlTextReaderDepth(reader) < 1)
            continue;
        if (xmlNode* node = xmlTextReaderCurrentNode(reader)) Take(TreeElement{node}, entries, times);
    }
    xmlFreeTextReader(reader);
    if (status != 0) return std::nullopt;
    return entries;
}

// At most the number of elements: start tags without the root's.
template <class Char>
size_t ElementCount(std::basic_string_view<Char> text) {
    size_t count = 0;
    for (size_t at = text.find(Char('<')); at != text.npos; at = text.find(Char('<'), at + 1))
        if (at + 1 < text.size() && text[at + 1] != Char('/') && text[at + 1] != Char('?') &&
            text[at + 1] != Char('!'))
            ++count;
    return count > 0 ? count - 1 : 0;
}

// The text came as wide characters and is turned into UTF-8 here, so any
// encoding its declaration names is no longer true.
constexpr const char* kEncoding = "UTF-8";
constexpr int kReadOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// A wide answer handed to the reader as UTF-8, a piece at a time.
struct WideSource {
    std::wstring_view rest;
    std::string piece;
    size_t used = 0;
};

int ReadWide(void* context, char* buffer, int length) {
    auto& source = *static_cast<WideSource*>(context);
    if (source.used == source.piece.size()) {
        constexpr size_t kPieceCharacters = 16384;
        const std::wstring_view next = source.rest.substr(0, kPieceCharacters);
        source.rest.remove_prefix(next.size());
        source.piece = ToUtf8(next);
        source.used = 0;
    }
    const size_t count = std::min(source.piece.size() - source.used, static_cast<size_t>(length));
    std::memcpy(buffer, source.piece.data() + source.used, count);
    source.used += count;
    return static_cast<int>(count);
}

// Hands out UTF-8 text a piece at a time: the bytes given, or a wide answer
// converted as it goes.
class PieceSource {
public:
    explicit PieceSource(std::string_view utf8) : utf8_(utf8) {}
    explicit PieceSource(std::wstring_view wide) : wide_(wide), isWide_(true) {}
    // Empty at the end.
    std::string_view Next() {
        constexpr size_t kPiece = 65536;
        if (!isWide_) {
            const std::string_view next = utf8_.substr(0, kPiece);
            utf8_.remove_prefix(next.size());
            return next;
        }
        const std::wstring_view next = wide_.substr(0, kPiece / 4);
        wide_.remove_prefix(next.size());
        piece_ = ToUtf8(next);
        return piece_;
    }

private:
    std::string_view utf8_;
    std::wstring_view wide_;
    bool isWide_ = false;
    std::string piece_;
};

struct Scan {
    std::vector<ListingEntry>* entries;
    TimeCache times;
    int depth = 0;
    bool doctype = false;
};

Scan& ScanOf(void* context) {
    return *static_cast<Scan*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

void ScanStart(void* context, const xmlChar* name, const xmlChar* prefix, const xmlChar* uri, int,
               const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
    Scan& scan = ScanOf(context);
    if (scan.depth++ == 0) return;
    std::string element = reinterpret_cast<const char*>(name);
    if (prefix != nullptr && uri == nullptr)
        element = reinterpret_cast<const char*>(prefix) + (":" + element);
    Take(TagElement{std::move(element), attributeCount, attributes}, *scan.entries, scan.times);
}

void ScanEnd(void* context, const xmlChar*, const xmlChar*, const xmlChar*) { --ScanOf(context).depth; }

// A DOCTYPE may bring defaults and entities that only the tree applies.
void ScanDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    ScanOf(context).doctype = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

enum class ScanResult { kDone, kNotXml, kHasDoctype };

// The entries straight from the parser's start tags, with no tree at all:
// several times faster than the reader. The text is read as UTF-8 whatever
// its declaration says (it came as wide text and was converted here).
ScanResult ScanEntries(PieceSource source, std::vector<ListingEntry>& entries) {
    xmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = ScanStart;
    handler.endElementNs = ScanEnd;
    handler.internalSubset = ScanDoctype;
    xmlParserCtxtPtr context = xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr);
    if (!context) return ScanResult::kNotXml;
    Scan scan;
    scan.entries = &entries;
    context->_private = &scan;
    xmlCtxtUseOptions(context, kReadOptions | XML_PARSE_IGNORE_ENC);
    // Only a fatal error fails the document, as for the tree (a namespace
    // error does not).
    for (std::string_view piece = source.Next(); !piece.empty() && context->wellFormed && !scan.doctype;
         piece = source.Next())
        xmlParseChunk(context, piece.data(), static_cast<int>(piece.size()), 0);
    if (context->wellFormed && !scan.doctype) xmlParseChunk(context, nullptr, 0, 1);
    const bool wellFormed = context->wellFormed != 0;
    xmlFreeParserCtxt(context);
    if (scan.doctype) return ScanResult::kHasDoctype;
    return wellFormed ? ScanResult::kDone : ScanResult::kNotXml;
}

size_t Columns(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Names from a server are outside input: a control character in one must
// not move the cursor or change the terminal.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<ListingEntry>> ParseListing(const std::string& utf8) {
    xmlInitParser();
    if (utf8.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
    std::vector<ListingEntry> entries;
    entries.reserve(ElementCount(std::string_view(utf8)));
    switch (ScanEntries(PieceSource(std::string_view(utf8)), entries)) {
    case ScanResult::kDone: return entries;
    case ScanResult::kNotXml: return std::nullopt;
    case ScanResult::kHasDoctype: break;
    }
    const size_t expected = entries.capacity();
    std::vector<ListingEntry>().swap(entries);
    return ReadEntries(xmlReaderForMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, kEncoding,
                                          kReadOptions),
                       expected);
}

std::optional<std::vector<ListingEntry>> ParseListing(std::wstring_view answer) {
    xmlInitParser();
    std::vector<ListingEntry> entries;
    entries.reserve(ElementCount(answer));
    switch (ScanEntries(PieceSource(answer), entries)) {
    case ScanResult::kDone: return entries;
    case ScanResult::kNotXml: return std::nullopt;
    case ScanResult::kHasDoctype: break;
    }
    const size_t expected = entries.capacity();
    std::vector<ListingEntry>().swap(entries);
    WideSource source;
    source.rest = answer;
    return ReadEntries(xmlReaderForIO(ReadWide, nullptr, &source, nullptr, kEncoding, kReadOptions),
                       expected);
}

void WriteTable(const std::vector<ListingEntry>& entries, const TableOptions& options,
                const std::function<void(std::string_view)>& write) {
    bool anyFree = std::any_of(entries.begin(), entries.end(),
                               [](const ListingEntry& e) { return e.free >= 0; });
    bool anyAccess = std::any_of(entries.begin(), entries.end(),
                                 [](const ListingEntry& e) { return !e.access.empty(); });
    auto size = [&](int64_t bytes) {
        return bytes < 0 ? std::string("-") : options.exactBytes ? std::to_string(bytes) : FormatBytes(bytes);
    };
    // The entries of a folder mostly share their minute of modification.
    int64_t lastEpoch = -1;
    std::string lastTime;
    auto when = [&](const ListingEntry& e) -> std::string {
        if (e.modifiedEpoch < 0) return e.modified.empty() ? "-" : Printable(e.modified);
        if (e.modifiedEpoch != lastEpoch) {
            lastEpoch = e.modifiedEpoch;
            lastTime = LocalTime(e.modifiedEpoch);
        }
        return lastTime;
    };
    // Columns: type, size, [free], [access], modified, name (last: names
    // vary most). The widths come from a first pass; the rows are then
    // written one by one, never held all at once.
    using Row = std::array<std::string, 6>;
    auto row = [&](const ListingEntry& e) {
        return Row{Printable(e.type), e.type == "folder" ? "-" : size(e.size), size(e.free),
                   e.access.empty() ? "-" : Printable(e.access), when(e), Printable(e.name)};
    };
    const Row heading{"TYPE", "SIZE", "FREE", "ACCESS", "MODIFIED", "NAME"};
    size_t widths[5] = {0, 0, 0, 0, 0};
    auto widen = [&](const Row& r) {
        for (size_t i = 0; i < 5; ++i) widths[i] = std::max(widths[i], Columns(r[i]));
    };
    widen(heading);
    for (const ListingEntry& e : entries) widen(row(e));
    constexpr size_t kFlushAt = 64 * 1024;
    std::string out;
    auto put = [&](const Row& r) {
        out.append(r[0]).append(widths[0] - Columns(r[0]) + 2, ' ');
        out.append(widths[1] - Columns(r[1]), ' ').append(r[1]).append("  ");
        if (anyFree) out.append(widths[2] - Columns(r[2]), ' ').append(r[2]).append("  ");
        if (anyAccess) out.append(r[3]).append(widths[3] - Columns(r[3]) + 2, ' ');
        out.append(r[4]).append(widths[4] - Columns(r[4]) + 2, ' ');
        out.append(r[5]).append("\n");
        if (out.size() >= kFlushAt) {
            write(out);
            out.clear();
        }
    };
    put(heading);
    for (const ListingEntry& e : entries) put(row(e));
    if (!out.empty()) write(out);
}

std::string FormatTable(const std::vector<ListingEntry>& entries, const TableOptions& options) {
    std::string out;
    WriteTable(entries, options, [&out](std::string_view part) { out.append(part); });
    return out;
}

std::string JsonString(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

std::string FormatJson(const std::vector<ListingEntry>& entries) {
    std::string out = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        const ListingEntry& e = entries[i];
        out += i ? ",\n " : "\n ";
        out += "{\"name\": " + JsonString(e.name) + ", \"type\": " + JsonString(e.type);
        out += ", \"size\": " + (e.size < 0 ? std::string("null") : std::to_string(e.size));
        if (e.free >= 0) out += ", \"free\": " + std::to_string(e.free);
        if (!e.access.empty()) out += ", \"access\": " + JsonString(e.access);
        out += ", \"modified\": " + (e.modified.empty() ? std::string("null") : JsonString(e.modified));
        if (!e.path.empty()) out += ", \"path\": " + JsonString(e.path);
        out += "}";
    }
    out += entries.empty() ? "]\n" : "\n]\n";
    return out;
}

bool ParseSize(const std::string& text, int64_t& size) {
    size_t start = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    if (start == std::string::npos) return false;
    return ParseInt64(text.substr(start, end - start + 1), size);
}

}  // namespace velk_cli
