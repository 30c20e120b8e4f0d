/*
 * Turns the server's XML answer into ListingEntry values and formats those as an aligned table or
 * as JSON. ParseListing walks the whole element tree through Collect, which copies the attributes
 * into entries, so nothing refers to the XML document once it is freed. Values that are absent or
 * unreadable keep the entry's defaults of -1 or empty text, and both formatters test for these to
 * print a placeholder or leave the field out. Server text is escaped at output time, by Printable
 * for the table and by JsonString for JSON, while the entries keep it as received.
 */
#include "Listing.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

#include "Units.h"

namespace velk_cli {

namespace {

// libxml2 hands back an allocated copy that the caller must release with xmlFree, so the text is
// moved into a std::string first. A missing attribute and an empty one both give ""; HasAttribute
// tells them apart.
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

// Changes ASCII letters alone, so the bytes of multi-byte UTF-8 characters stay intact and the
// locale plays no part.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Accepts digits only: a sign, blank or point makes it fail, so the text "-1" is not read as a
// number. On failure out is untouched, which lets callers keep their default.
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

// The type attribute decides first, with the codes 0 and 1 translated and other words lowered.
// Only without one is the element's name used, so <Dir name="a"/> gives "folder". An unknown word
// passes through in lower case.
std::string TypeWord(xmlNode* node) {
    std::string type = Attribute(node, "type");
    if (type == "0") return "folder";
    if (type == "1") return "file";
    if (!type.empty()) return Lower(type);
    std::string element = Lower(reinterpret_cast<const char*>(node->name));
    if (element == "folder" || element == "dir" || element == "directory") return "folder";
    if (element == "file") return "file";
    if (element == "disk" || element == "drive") return "disk";
    return element;
}

std::string LocalTime(int64_t epoch) {
    time_t t = static_cast<time_t>(epoch);
    struct tm parts {};
    // A time the C library cannot break down is shown as its plain number of seconds.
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
    // %n stores how many characters were read but is not counted as a conversion, so a full match
    // returns 6. For "2024-05-01T12:34:56Z" consumed is 19 and the rest is "Z".
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6)
        return false;
    std::string zone = text.substr(static_cast<size_t>(consumed));
    // Fractions of a second may follow; only UTC ("Z") is read.
    if (!zone.empty() && zone[0] == '.') zone.erase(0, zone.find_first_not_of("0123456789", 1));
    if (zone != "Z") return false;
    // struct tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
    time_t t = timegm(&parts);
    if (t == static_cast<time_t>(-1)) return false;
    epoch = static_cast<int64_t>(t);
    return true;
}

// The first of these attributes that the element carries.
std::string FirstAttribute(xmlNode* node, std::initializer_list<const char*> names) {
    // Presence decides, not content: an empty "size" attribute is returned as "" and "bytes" is
    // not tried after it.
    for (const char* name : names)
        if (HasAttribute(node, name)) return Attribute(node, name);
    return {};
}

// Depth first, with a parent ahead of its children. Elements without a name or path act as mere
// wrappers: they add no entry but are still searched. Nested entries therefore end up in one flat
// list in document order.
void Collect(xmlNode* parent, std::vector<ListingEntry>& out) {
    for (xmlNode* node = parent->children; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        if (HasAttribute(node, "name") || HasAttribute(node, "path")) {
            ListingEntry entry;
            entry.name = Attribute(node, "name");
            entry.path = Attribute(node, "path");
            // An element known only by its path shows the path as its name, so the name column and
            // pattern matching have something to work on.
            if (entry.name.empty()) entry.name = entry.path;
            entry.type = TypeWord(node);
            int64_t size = 0;
            // The variable is shared with the free-space line below; each field is assigned only
            // after a successful parse, so one value cannot leak into the other.
            if (ParseInt64(FirstAttribute(node, {"size", "total_size", "bytes"}), size)) entry.size = size;
            if (ParseInt64(Attribute(node, "free"), size)) entry.free = size;
            entry.modified = FirstAttribute(node, {"modified", "mtime", "time", "date"});
            int64_t epoch = 0;
            if (ParseTime(entry.modified, epoch)) entry.modifiedEpoch = epoch;
            out.push_back(std::move(entry));
        }
        Collect(node, out);
    }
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
            // Four characters such as \x1b plus the terminating zero fit in the 8 bytes.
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
    // The text came as wide characters and was turned into UTF-8 here, so
    // any encoding its declaration names is no longer true.
    xmlDoc* doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // Empty optional and empty list differ: the first means the text could not be parsed, the
    // second that it is XML without any entry.
    if (!doc) return std::nullopt;
    std::vector<ListingEntry> entries;
    if (xmlNode* root = xmlDocGetRootElement(doc)) Collect(root, entries);
    xmlFreeDoc(doc);
    return entries;
}

std::string FormatTable(const std::vector<ListingEntry>& entries, const TableOptions& options) {
    // The FREE column is printed only if some entry has the value, so plain folder listings do not
    // carry a column of dashes. The cell is still built for each row, which keeps the indexes
    // fixed.
    bool anyFree = std::any_of(entries.begin(), entries.end(),
                               [](const ListingEntry& e) { return e.free >= 0; });
    auto size = [&](int64_t bytes) {
        return bytes < 0 ? std::string("-") : options.exactBytes ? std::to_string(bytes) : FormatBytes(bytes);
    };
    // Columns: type, size, [free], modified, name (last: names vary most).
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"TYPE", "SIZE", "FREE", "MODIFIED", "NAME"});
    for (const ListingEntry& e : entries) {
        // A time before 1970 has a negative epoch and so falls to the server's own text, as does
        // one that could not be read.
        std::string when = e.modifiedEpoch >= 0 ? LocalTime(e.modifiedEpoch)
                           : e.modified.empty() ? "-"
                                                : Printable(e.modified);
        rows.push_back({Printable(e.type), e.type == "folder" ? "-" : size(e.size), size(e.free), when,
                        Printable(e.name)});
    }
    size_t widths[4] = {0, 0, 0, 0};
    // The heading is one of the rows, so a column is at least as wide as its title and the
    // subtractions below cannot go under zero. The name is last and needs no width.
    for (const auto& r : rows)
        for (size_t i = 0; i < 4; ++i) widths[i] = std::max(widths[i], Columns(r[i]));
    std::string out;
    for (const auto& r : rows) {
        // Text is padded on the right and numbers on the left. With "folder" as the widest type,
        // "file" gets 6 - 4 + 2 = 4 blanks after it.
        out += r[0] + std::string(widths[0] - Columns(r[0]) + 2, ' ');
        out += std::string(widths[1] - Columns(r[1]), ' ') + r[1] + "  ";
        if (anyFree) out += std::string(widths[2] - Columns(r[2]), ' ') + r[2] + "  ";
        out += r[3] + std::string(widths[3] - Columns(r[3]) + 2, ' ');
        out += r[4] + "\n";
    }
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
        // name, type, size and modified appear in each object, with null for an unknown size or
        // time, so a script can rely on those keys. free and path are left out when absent. Sizes
        // here are plain byte counts.
        out += ", \"size\": " + (e.size < 0 ? std::string("null") : std::to_string(e.size));
        if (e.free >= 0) out += ", \"free\": " + std::to_string(e.free);
        out += ", \"modified\": " + (e.modified.empty() ? std::string("null") : JsonString(e.modified));
        if (!e.path.empty()) out += ", \"path\": " + JsonString(e.path);
        out += "}";
    }
    // An empty list prints as "[]" on one line; otherwise the closing bracket gets its own line.
    out += entries.empty() ? "]\n" : "\n]\n";
    return out;
}

bool ParseSize(const std::string& text, int64_t& size) {
    size_t start = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    // Text of blanks alone, or none, stops here, before the npos positions are used. For " 1024\n"
    // start is 1 and end is 4, so four characters are parsed.
    if (start == std::string::npos) return false;
    return ParseInt64(text.substr(start, end - start + 1), size);
}

}  // namespace velk_cli
