/*
 * Reads the server's XML answers into ListingEntry records and writes such records as a table or
 * as JSON. Both ParseListing overloads set up a libxml2 stream reader and hand it to ReadEntries,
 * which passes each element below the root to Take and frees the reader. The writers work from the
 * records alone and take a negative size, free space or time as unknown. Text from the server is
 * escaped on the way out, by Printable for the table and by JsonString for JSON.
 */
#include "Listing.h"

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

#include "Units.h"
#include "WideText.h"

namespace velk_cli {

namespace {

// A missing attribute and an empty one both come back as empty text; HasAttribute tells them
// apart. xmlGetProp returns a copy that the caller owns, so it is freed once the text is in a
// std::string.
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

// Takes decimal digits only: a sign, a blank or empty text is refused. On failure out keeps its
// old value.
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

// The type attribute wins over the element's name: "0" and "1" are codes, any other word is used
// in lower case. Without it the element decides, so <Drive name="D:"> becomes "disk" and an
// unknown element gives its own name.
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
    if (!localtime_r(&t, &parts)) return std::to_string(epoch);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return text;
}

// "2024-05-01T12:34:56Z" (the server's form) or seconds since 1970.
bool ParseTime(const std::string& text, int64_t& epoch) {
    // Digits alone are taken as seconds, so "1714566896" and "2024-05-01T12:34:56Z" give the same
    // epoch.
    if (ParseInt64(text, epoch)) return true;
    struct tm parts {};
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6)
        return false;
    // The %n conversion is not counted in sscanf's result, hence 6 above for seven pointers. For
    // "2024-05-01T12:34:56.250Z" consumed is 19, which leaves ".250Z", and dropping the fraction
    // leaves "Z".
    std::string zone = text.substr(static_cast<size_t>(consumed));
    // Fractions of a second may follow; only UTC ("Z") is read.
    if (!zone.empty() && zone[0] == '.') zone.erase(0, zone.find_first_not_of("0123456789", 1));
    // An offset such as "+02:00", or no zone at all, is refused; Take then keeps the text without
    // an epoch and the table shows it as received.
    if (zone != "Z") return false;
    // struct tm counts years from 1900 and months from 0, so May 2024 becomes 124 and 4.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    time_t t = timegm(&parts);
    if (t == static_cast<time_t>(-1)) return false;
    epoch = static_cast<int64_t>(t);
    return true;
}

// The first of these attributes that the element carries.
std::string FirstAttribute(xmlNode* node, std::initializer_list<const char*> names) {
    // An attribute that is present but empty still ends the search.
    for (const char* name : names)
        if (HasAttribute(node, name)) return Attribute(node, name);
    return {};
}

// Elements with neither a name nor a path are taken as mere structure and add no entry. An entry
// with only a path is named by it, so the table's last column has something to show.
void Take(xmlNode* node, std::vector<ListingEntry>& out) {
    if (!HasAttribute(node, "name") && !HasAttribute(node, "path")) return;
    ListingEntry entry;
    entry.name = Attribute(node, "name");
    entry.path = Attribute(node, "path");
    if (entry.name.empty()) entry.name = entry.path;
    entry.type = TypeWord(node);
    int64_t size = 0;
    if (ParseInt64(FirstAttribute(node, {"size", "total_size", "bytes"}), size)) entry.size = size;
    if (ParseInt64(Attribute(node, "free"), size)) entry.free = size;
    entry.modified = FirstAttribute(node, {"modified", "mtime", "time", "date"});
    int64_t epoch = 0;
    // The text in modified stays even when it parses, because FormatJson prints the time as the
    // server wrote it.
    if (ParseTime(entry.modified, epoch)) entry.modifiedEpoch = epoch;
    out.push_back(std::move(entry));
}

// Every element below the root that names an entry, in document order.
// The reader holds one element at a time, never the whole tree: a listing
// of fifty thousand entries as a tree took several times its text.
std::optional<std::vector<ListingEntry>> ReadEntries(xmlTextReaderPtr reader) {
    if (!reader) return std::nullopt;
    std::vector<ListingEntry> entries;
    int status = 0;
    // The reader returns 1 for a node, 0 at the end of the document and -1 on an error.
    while ((status = xmlTextReaderRead(reader)) == 1) {
        // Depth 0 is the root element. End tags have a node type of their own, so an element with
        // content is not taken twice.
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT || xmlTextReaderDepth(reader) < 1)
            continue;
        // The node belongs to the reader and holds only until the next read, so Take copies what
        // it needs.
        if (xmlNode* node = xmlTextReaderCurrentNode(reader)) Take(node, entries);
    }
    xmlFreeTextReader(reader);
    // An answer that breaks off or is malformed yields no list at all, not the entries read so
    // far; callers can thus tell it from an empty listing.
    if (status != 0) return std::nullopt;
    return entries;
}

// The text came as wide characters and is turned into UTF-8 here, so any
// encoding its declaration names is no longer true.
constexpr const char* kEncoding = "UTF-8";
// No network access for external entities, and no libxml2 messages on standard error; a parse
// error shows only in the reader's status.
constexpr int kReadOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// A wide answer handed to the reader as UTF-8, a piece at a time.
struct WideSource {
    // Only a view, so the answer must outlive the reader.
    std::wstring_view rest;
    std::string piece;
    size_t used = 0;
};

// Read callback for libxml2. A new piece is converted only when the last one is used up; 40000
// wide characters go through as 16384, 16384 and 7232. What does not fit in buffer waits for the
// next call, and a count of 0 tells the reader that the input has ended.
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

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "Größe" is 7 bytes but 5
// columns.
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
        // Escape (0x1B) becomes the four characters \x1b. Bytes from 0x80 up pass unchanged, which
        // keeps UTF-8 names readable.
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
    // The reader takes its length as an int.
    if (utf8.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
    return ReadEntries(xmlReaderForMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, kEncoding,
                                          kReadOptions));
}

std::optional<std::vector<ListingEntry>> ParseListing(std::wstring_view answer) {
    xmlInitParser();
    // The reader keeps a pointer to this local, which holds because ReadEntries frees the reader
    // before it returns.
    WideSource source;
    source.rest = answer;
    return ReadEntries(xmlReaderForIO(ReadWide, nullptr, &source, nullptr, kEncoding, kReadOptions));
}

void WriteTable(const std::vector<ListingEntry>& entries, const TableOptions& options,
                const std::function<void(std::string_view)>& write) {
    bool anyFree = std::any_of(entries.begin(), entries.end(),
                               [](const ListingEntry& e) { return e.free >= 0; });
    auto size = [&](int64_t bytes) {
        return bytes < 0 ? std::string("-") : options.exactBytes ? std::to_string(bytes) : FormatBytes(bytes);
    };
    // The entries of a folder mostly share their minute of modification.
    int64_t lastEpoch = -1;
    std::string lastTime;
    auto when = [&](const ListingEntry& e) -> std::string {
        if (e.modifiedEpoch < 0) return e.modified.empty() ? "-" : Printable(e.modified);
        // Only known times, 0 or later, get this far, so the starting value of -1 cannot match by
        // accident.
        if (e.modifiedEpoch != lastEpoch) {
            lastEpoch = e.modifiedEpoch;
            lastTime = LocalTime(e.modifiedEpoch);
        }
        return lastTime;
    };
    // Columns: type, size, [free], modified, name (last: names vary most).
    // The widths come from a first pass; the rows are then written one by
    // one, never held all at once.
    using Row = std::array<std::string, 5>;
    // Called for each entry in both passes and must give the same text each time: a cell wider in
    // the second pass would make the unsigned padding in put wrap around.
    auto row = [&](const ListingEntry& e) {
        return Row{Printable(e.type), e.type == "folder" ? "-" : size(e.size), size(e.free), when(e),
                   Printable(e.name)};
    };
    const Row heading{"TYPE", "SIZE", "FREE", "MODIFIED", "NAME"};
    size_t widths[4] = {0, 0, 0, 0};
    auto widen = [&](const Row& r) {
        // The name is not measured, since nothing is aligned after it.
        for (size_t i = 0; i < 4; ++i) widths[i] = std::max(widths[i], Columns(r[i]));
    };
    widen(heading);
    for (const ListingEntry& e : entries) widen(row(e));
    constexpr size_t kFlushAt = 64 * 1024;
    std::string out;
    // Sizes are set to the right, the other columns to the left, with two blanks between columns.
    // With "folder" as the widest type, "file" is followed by 6 - 4 + 2 = 4 blanks.
    auto put = [&](const Row& r) {
        out.append(r[0]).append(widths[0] - Columns(r[0]) + 2, ' ');
        out.append(widths[1] - Columns(r[1]), ' ').append(r[1]).append("  ");
        if (anyFree) out.append(widths[2] - Columns(r[2]), ' ').append(r[2]).append("  ");
        out.append(r[3]).append(widths[3] - Columns(r[3]) + 2, ' ');
        out.append(r[4]).append("\n");
        // Tested after a whole row, so each part handed to write ends at a line end.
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

// Name, type, size and modified appear in each object, with null for an unknown size or time; free
// and path appear only when known. Sizes are plain byte counts.
std::string FormatJson(const std::vector<ListingEntry>& entries) {
    std::string out = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        const ListingEntry& e = entries[i];
        out += i ? ",\n " : "\n ";
        out += "{\"name\": " + JsonString(e.name) + ", \"type\": " + JsonString(e.type);
        out += ", \"size\": " + (e.size < 0 ? std::string("null") : std::to_string(e.size));
        if (e.free >= 0) out += ", \"free\": " + std::to_string(e.free);
        out += ", \"modified\": " + (e.modified.empty() ? std::string("null") : JsonString(e.modified));
        if (!e.path.empty()) out += ", \"path\": " + JsonString(e.path);
        out += "}";
    }
    out += entries.empty() ? "]\n" : "\n]\n";
    return out;
}

// Blanks and line ends around the number are dropped, so " 4096\r\n" gives 4096; a blank inside
// it, as in "4 096", fails.
bool ParseSize(const std::string& text, int64_t& size) {
    size_t start = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    if (start == std::string::npos) return false;
    return ParseInt64(text.substr(start, end - start + 1), size);
}

}  // namespace velk_cli
