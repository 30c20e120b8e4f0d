/*
 * Turns disks, folder entries and whole folder trees into XML text, and reads the XML that a
 * client sends. DiskListing builds a node tree, while FolderListing and StructureDocument append
 * straight to one string. For a structure, Read hands a StructureWriter to WalkEntries, which
 * fills the text and sums the files; TakeText must follow a successful Read, since it inserts the
 * sums at the offset Read kept. On the way in, ParseFolderTree runs CheckMarkup over the raw text
 * before it parses, then CollectFolders flattens the nesting into one list. ReadPlainRequest is a
 * strict scanner for one exact spelling and builds no document.
 */
#include "command/Documents.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/CharacterSets.h"
#include "protocol/FolderTree.h"
#include "support/RuntimeStrings.h"
#include "xml/UQXmlDocument.h"
#include "xml/XmlEscape.h"

namespace VELK_Server {

using RADOZEZ::NumberToWString;
using RADOZEZ::UQXmlDocument;
using RADOZEZ::UQXmlNode;
using RADOZEZ::Utf8ToWide;

namespace {

std::wstring Number(int64_t value) { return NumberToWString(static_cast<long long>(value)); }

std::wstring WideTime(const timespec& when) { return Utf8ToWide(IsoTime(when)); }

// Depth first: a folder is appended before the call for its children, so parents precede children
// in the list. On false the list keeps what was gathered so far, and the caller must not use it as
// a whole tree.
bool CollectFolders(const RemotePath& parent, const UQXmlNode& element,
                    std::vector<RemotePath>& folders, std::string& why, int depth) {
    // Bounded by the path length limit anyway; this keeps the recursion
    // shallow for a document that nests empty names.
    if (depth > 2048) {
        why = "the folder tree nests too deep";
        return false;
    }
    // Sibling by sibling: fetching the i-th child walks the list from its
    // start, which made a wide folder cost the square of its width.
    for (UQXmlNode child = element.FirstChild(); !child.IsNull(); child = child.NextSibling()) {
        // Tested before the append, with the root already in the list: the root and 99999 folders
        // below it pass, one more is refused.
        if (folders.size() >= kMaxTreeFolders) {
            why = "folder tree: more than " + std::to_string(kMaxTreeFolders) +
                  " folders in one request; create the tree in parts";
            return false;
        }
        std::string utf8;
        if (!CheckName(child.GetAttribute(std::wstring(L"name")), utf8, why)) {
            // The prefix goes on where the failure arises; the outer calls pass why on untouched,
            // so it appears once however deep the folder was.
            why = "folder tree: " + why;
            return false;
        }
        RemotePath path = parent.Child(utf8);
        // Measured on the real disk path, not on the remote one. With 4000 bytes of realFolder, a
        // relative part of 94 gives 4095 and passes, while 95 gives 4096 and is refused.
        size_t bytes = path.disk->realFolder.size() + path.Relative().size() + 1;
        if (bytes >= 4096) {
            why = "folder tree: a path is longer than the platform allows";
            return false;
        }
        folders.push_back(path);
        // The local path is passed on, not a reference into folders: the appends further down may
        // reallocate the vector while the callee still uses its parent.
        if (!CollectFolders(path, child, folders, why, depth + 1)) return false;
    }
    return true;
}

}  // namespace

// UTC, with the nanoseconds dropped. Two times within one second therefore give the same text,
// which the caches keyed on tv_sec below depend on.
std::string IsoTime(const timespec& when) {
    tm parts{};
    const time_t seconds = when.tv_sec;
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::wstring DiskListing(const DiskTable& disks, const DiskRights& rights) {
    UQXmlDocument document;
    UQXmlNode root = document.CreateNode(L"listing");
    root.SetAttribute(L"kind", L"disks");
    for (const auto& disk : disks.All()) {
        const DiskRight right = rights.For(disk->letter);
        // A disk without any right is left out altogether, so the listing does not even show that
        // it exists.
        if (right == DiskRight::kNone) continue;
        UQXmlNode entry = document.CreateNode(L"entry");
        const std::wstring letter(1, disk->letter);
        struct statvfs space {};
        int64_t total = 0;
        int64_t free = 0;
        // If the query fails, both figures stay 0 and the disk is still listed.
        if (::fstatvfs(disk->root.get(), &space) == 0) {
            // Block counts are in units of f_frsize, not f_bsize: 1000 blocks of 4096 bytes give
            // 4096000. The casts come before the product so that it is computed in 64 bits.
            total = static_cast<int64_t>(space.f_blocks) * static_cast<int64_t>(space.f_frsize);
            // f_bavail leaves out the blocks reserved for the superuser, so free can be less than
            // total minus what is in use.
            free = static_cast<int64_t>(space.f_bavail) * static_cast<int64_t>(space.f_frsize);
        }
        struct stat status {};
        ::fstat(disk->root.get(), &status);
        entry.SetAttribute(L"name", letter + L":");
        entry.SetAttribute(L"type", L"disk");
        entry.SetAttribute(L"letter", letter);
        entry.SetAttribute(L"size", Number(total));
        entry.SetAttribute(L"free", Number(free));
        entry.SetAttribute(L"total", Number(total));
        entry.SetAttribute(L"modified", WideTime(status.st_mtim));
        entry.SetAttribute(L"path", letter + L":");
        // Writing takes both the user's right and a writable disk; either one missing gives "ro".
        entry.SetAttribute(L"access",
                           right == DiskRight::kReadWrite && !disk->readOnly ? L"rw" : L"ro");
        root.AddChild(entry);
    }
    return document.ToText();
}

namespace {

// Char is deduced from out alone: type_identity_t keeps the other parameters out of deduction, so
// literals and strings convert to them. The value is escaped here but the name is not, so it must
// be a valid attribute name already.
template <class Char>
void AppendAttribute(std::basic_string<Char>& out, const std::type_identity_t<Char>* name,
                     std::type_identity_t<std::basic_string_view<Char>> value) {
    out += static_cast<Char>(' ');
    out += name;
    out += static_cast<Char>('=');
    out += static_cast<Char>('"');
    RADOZEZ::AppendXmlEscaped(out, value);
    out += static_cast<Char>('"');
}

void AppendNumber(std::string& out, int64_t value) {
    // The longest int64_t, -9223372036854775808, takes 20 characters. to_chars writes no
    // terminating zero, hence the append up to end.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The elements below the root, in document order. An element's start tag
// stays open until it is known whether it has children ("/>" or ">").
class StructureWriter : public EntryVisitor {
public:
    // A UTF-8 byte is at most one UTF-16 unit (two bytes) on the wire; the
    // root's totals and port and the closing tag come on top.
    static constexpr size_t kMaxText = static_cast<size_t>(kMaxAnswerPayload / 2) - 512;

    // Writes into the caller's string, which must outlive the writer. The root path is escaped
    // once here, and each level below adds just its own escaped name, so no part is escaped twice.
    StructureWriter(std::string& out, const std::string& rootPath) : out_(out) {
        paths_.emplace_back();
        RADOZEZ::AppendXmlEscaped(paths_.back(), rootPath);
    }
    // Pushes the folder's path, which LeaveFolder pops: the two calls must be paired, with the
    // folder's entries between them. Below "D:\x", a folder "a&b" gets the path "D:\x\a&amp;b".
    bool EnterFolder(const RemotePath&, const EntryInfo& entry) override {
        CloseStartTag();
        const std::string& name = EscapedName(entry.name);
        out_ += "<Folder type=\"0\" name=\"";
        out_ += name;
        std::string path = paths_.back();
        path += '\\';
        path += name;
        out_ += "\" path=\"";
        out_ += path;
        out_ += "\" modified=\"";
        out_ += Time(entry.modified);
        out_ += '"';
        // Entries below take the path without its trailing backslashes
        // (a name may end with one), as every child path does.
        while (path.back() == '\\') path.pop_back();
        paths_.push_back(std::move(path));
        startTagOpen_ = true;
        return Fits();
    }
    bool LeaveFolder(const RemotePath&) override {
        // A flag still set means nothing was written since this folder's start tag, so it closes
        // as "/>". Clearing it makes the enclosing folder, which now has a child, close with
        // "</Folder>".
        out_ += startTagOpen_ ? "/>" : "</Folder>";
        startTagOpen_ = false;
        paths_.pop_back();
        return Fits();
    }
    bool File(const RemotePath&, const EntryInfo& entry) override {
        CloseStartTag();
        const std::string& name = EscapedName(entry.name);
        out_ += "<File type=\"1\" name=\"";
        out_ += name;
        out_ += "\" path=\"";
        out_ += paths_.back();
        out_ += '\\';
        out_ += name;
        out_ += "\" size=\"";
        AppendNumber(out_, entry.size);
        out_ += "\" modified=\"";
        out_ += Time(entry.modified);
        out_ += "\"/>";
        // Sums for the root's total_size and file_count. Folders add to neither.
        total += entry.size;
        ++files;
        return Fits();
    }
    int64_t total = 0;
    int64_t files = 0;
    bool tooLarge = false;

private:
    // Called after each append, so the text may pass the limit by one element before false stops
    // the walk. The text only grows, so tooLarge stays set once it is; Read uses it to tell this
    // stop from a storage failure.
    bool Fits() {
        tooLarge = out_.size() > kMaxText;
        return !tooLarge;
    }
    // Each child calls this before writing itself; the first one ends the parent's start tag and
    // the later ones find the flag cleared.
    void CloseStartTag() {
        if (startTagOpen_) out_ += '>';
        startTagOpen_ = false;
    }
    // A name goes into both name and path.
    const std::string& EscapedName(const std::string& name) {
        // One buffer serves every entry, so the returned reference holds only until the next call.
        name_.clear();
        RADOZEZ::AppendXmlEscaped(name_, name);
        return name_;
    }
    // The entries of a folder mostly share their second of modification.
    const std::string& Time(const timespec& when) {
        // The flag is needed because second 0 is a real time: without it, a first entry from
        // 1970-01-01T00:00:00Z would match the initial value and get an empty text.
        if (!timeValid_ || when.tv_sec != lastSecond_) {
            lastSecond_ = when.tv_sec;
            lastTime_ = IsoTime(when);
            timeValid_ = true;
        }
        return lastTime_;
    }

    std::string& out_;
    // Escaped paths of the open folders, the root's first, without
    // trailing backslashes.
    std::vector<std::string> paths_;
    bool startTagOpen_ = false;
    std::string name_;
    bool timeValid_ = false;
    time_t lastSecond_ = 0;
    std::string lastTime_;
};

}  // namespace

// Written directly rather than through a document tree: a folder of many
// thousand entries is listed several times faster, with the same text as
// the tree's serialisation (a test holds the two together).
std::wstring FolderListing(const RemotePath& folder, const std::vector<EntryInfo>& entries,
                           bool files) {
    // The part that each entry's path shares, escaped once: for "D:\x" it is "D:\x\".
    std::wstring prefix;
    RADOZEZ::AppendXmlEscaped(prefix, folder.Trimmed() + L'\\');
    std::wstring out = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<listing";
    // An estimate to avoid repeated growth: 1000 entries under a 5 character prefix reserve about
    // 130000 characters. Entries of the kind that is skipped count too, and longer names simply
    // make the string grow.
    out.reserve(out.size() + 128 + entries.size() * (120 + 2 * prefix.size()));
    AppendAttribute(out, L"kind", files ? L"files" : L"folders");
    AppendAttribute(out, L"path", folder.text);
    bool any = false;
    // Reused from entry to entry: the name as wide text and escaped (it goes
    // into name and path), the size's digits.
    std::wstring name;
    std::wstring escaped;
    // Entries of one folder often share their second of modification.
    time_t lastSecond = 0;
    std::wstring lastTime;
    for (const EntryInfo& info : entries) {
        // Keeps folders when files is false and files when it is true.
        if (info.isFolder == files) continue;
        if (!any || info.modified.tv_sec != lastSecond) {
            lastSecond = info.modified.tv_sec;
            lastTime = WideTime(info.modified);
        }
        // The root's start tag stays open until an entry passes the filter, so a listing without
        // entries can end as "/>".
        if (!any) out += L'>';
        any = true;
        name.clear();
        // ASCII bytes equal their wide characters and need no decoding. The cast matters where
        // char is signed: a byte such as 0xC3 would be negative and pass as less than 0x80.
        if (std::all_of(info.name.begin(), info.name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            name.assign(info.name.begin(), info.name.end());
        else
            name = Utf8ToWide(info.name);
        escaped.clear();
        RADOZEZ::AppendXmlEscaped(escaped, name);
        out += L"<entry name=\"";
        out += escaped;
        out += info.isFolder ? L"\" type=\"folder\" size=\"" : L"\" type=\"file\" size=\"";
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, info.size).ptr;
        for (const char* digit = digits; digit != end; ++digit) out += static_cast<wchar_t>(*digit);
        out += L'"';
        AppendAttribute(out, L"modified", lastTime);
        out += L" path=\"";
        out += prefix;
        out += escaped;
        out += L"\"/>";
    }
    out += any ? L"</listing>\n" : L"/>\n";
    return out;
}

// Written directly rather than through a document tree, for the same
// reason as the listings; the root's remaining attributes (totals and the
// port) go in at rootEnd_ once known.
bool StructureDocument::Read(const RemotePath& folder, int& error) {
    struct stat status {};
    if (const StorageError failed = StatPath(folder, status)) {
        // The number is an errno value, as are the ones set below, so the caller handles a single
        // kind of error.
        error = failed.number;
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        error = ENOTDIR;
        return false;
    }
    text_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Folder";
    AppendAttribute(text_, "type", "0");
    AppendAttribute(text_, "name",
                    folder.IsRoot() ? RADOZEZ::WideToUtf8(std::wstring(1, folder.disk->letter)) + ":"
                                    : folder.Name());
    const std::wstring path = folder.Trimmed();
    const std::string utf8Path = RADOZEZ::WideToUtf8(path);
    AppendAttribute(text_, "path", utf8Path);
    // The root's start tag is still open here and its ">" is missing. The writer does not know
    // about it and appends the children right behind; TakeText puts the rest of the tag in
    // between.
    rootEnd_ = text_.size();
    StructureWriter writer(text_, utf8Path);
    RemotePath top = folder;
    // The walk starts from the trimmed path, the same one the writer was given.
    top.text = path;
    if (const StorageError failed = WalkEntries(top, writer)) {
        // A stop by the writer comes back as a failed walk too, so tooLarge decides: EFBIG for the
        // size limit, otherwise the storage error's own number.
        error = writer.tooLarge ? EFBIG : failed.number;
        text_ = std::string();
        return false;
    }
    total_ = writer.total;
    files_ = writer.files;
    return true;
}

// To be called once after a Read that returned true, since the text is given away and a second
// call would have no tree to complete.
std::wstring StructureDocument::TakeText(uint16_t port, int window) {
    std::string root = " total_size=\"";
    AppendNumber(root, total_);
    root += "\" file_count=\"";
    AppendNumber(root, files_);
    root += "\" port=\"";
    AppendNumber(root, port);
    root += "\" window=\"";
    AppendNumber(root, window);
    // Decided before the insert, while a size equal to rootEnd_ still means that the walk wrote
    // nothing. An empty folder ends in "/>" here and gets no closing tag below; one with a single
    // file gets ">" and then "</Folder>".
    root += text_.size() == rootEnd_ ? "\"/>" : "\">";
    text_.insert(rootEnd_, root);
    if (text_.size() > rootEnd_ + root.size()) text_ += "</Folder>";
    text_ += '\n';
    std::wstring wide = Utf8ToWide(text_);
    text_ = std::string();
    return wide;
}

namespace {

// ASCII only. A name with other characters that XML allows makes the caller return false.
bool IsNameStart(wchar_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(wchar_t c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// A character that stands for itself in an attribute value, the same
// after the parse's normalisation: no markup, no white space but the
// blank, no character XML leaves out or that libxml2 words its own way.
bool IsPlainValueChar(wchar_t w) {
    // wchar_t is signed on some platforms; as an unsigned value, a negative one becomes huge and
    // fails every range below.
    const auto c = static_cast<uint32_t>(w);
    // ">" and the apostrophe pass, as both may stand in a value held by double quotes. A literal
    // tab or line break does not: a parser turns it into a blank, and only a reference keeps it.
    if (c >= 0x20 && c < 0x7F) return c != '<' && c != '&' && c != '"';
    // Leaves out the control characters 0x7F to 0x9F, the surrogates 0xD800 to 0xDFFF, and 0xFFFE
    // and 0xFFFF.
    return (c >= 0xA0 && c < 0xD800) || (c >= 0xE000 && c < 0xFFFE) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The reference at text's start, as XmlEscape.h writes them; 0 if none.
wchar_t ReadReference(std::wstring_view text, size_t& length) {
    // Each entry ends in ";", so none is the start of another and their order does not matter.
    // None stands for the character 0, which leaves 0 free to mean no match.
    static constexpr std::pair<std::wstring_view, wchar_t> kReferences[] = {
        {L"&lt;", L'<'},    {L"&gt;", L'>'},   {L"&amp;", L'&'},  {L"&quot;", L'"'},
        {L"&apos;", L'\''}, {L"&#10;", L'\n'}, {L"&#13;", L'\r'}, {L"&#9;", L'\t'},
    };
    for (const auto& [reference, character] : kReferences) {
        if (text.starts_with(reference)) {
            length = reference.size();
            return character;
        }
    }
    return 0;
}

}  // namespace

// On false the attributes may hold those read before the mismatch, so they count only when the
// result is true.
bool ReadPlainRequest(std::wstring_view text, RequestAttributes& attributes) {
    static constexpr std::wstring_view kHead =
        L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<request_command><command";
    static constexpr std::wstring_view kTail = L"/></request_command>\n";
    attributes.clear();
    if (!text.starts_with(kHead) || !text.ends_with(kTail)) return false;
    size_t at = kHead.size();
    // Head and tail cannot overlap, because the tail begins with "/" and the head has none; end is
    // therefore never before at. When they are equal the command has no attributes, and the result
    // is true with an empty list.
    const size_t end = text.size() - kTail.size();
    while (at < end) {
        if (text[at++] != L' ' || at >= end || !IsNameStart(text[at])) return false;
        const size_t nameStart = at;
        while (at < end && IsNameChar(text[at])) ++at;
        const std::wstring_view name = text.substr(nameStart, at - nameStart);
        // This may look past end without leaving the text, as the tail follows there. The tail
        // begins with "/", so a name or "=" that runs up to end fails the comparison.
        if (text.compare(at, 2, L"=\"") != 0) return false;
        at += 2;
        std::wstring value;
        size_t plainFrom = at;  // characters taken as they are, in runs
        while (at < end && text[at] != L'"') {
            const wchar_t c = text[at];
            if (IsPlainValueChar(c)) {
                ++at;
                continue;
            }
            size_t length = 0;
            const wchar_t referenced = c == L'&' ? ReadReference(text.substr(at), length) : 0;
            // Any other reference, such as "&#65;", is valid XML but not this spelling, so the
            // text is turned down rather than decoded.
            if (referenced == 0) return false;
            // For a&lt;b the run "a" is copied, then "<" is added and at moves on by 4; the final
            // run "b" is copied at the closing quote, giving a<b.
            value.append(text, plainFrom, at - plainFrom);
            value += referenced;
            at += length;
            plainFrom = at;
        }
        if (at >= end) return false;
        value.append(text, plainFrom, at - plainFrom);
        ++at;  // the closing quote
        // A linear search is enough, as the limit below keeps the list at 32 entries or fewer.
        for (const auto& earlier : attributes)
            if (earlier.first == name) return false;
        if (attributes.size() == kMaxAttributesPerElement) return false;
        attributes.emplace_back(std::wstring(name), std::move(value));
    }
    return at == end;
}

// kWithin means that the limits hold, not that the text is well-formed: an unclosed tag, comment
// or section ends the scan and is left for the parse to judge.
MarkupCheck CheckMarkup(const std::wstring& text, const MarkupLimits& limits) {
    const size_t size = text.size();
    size_t elements = 0;
    // Everything up to the next "<" is text.
    for (size_t at = text.find(L'<'); at != std::wstring::npos; at = text.find(L'<', at)) {
        const std::wstring_view rest = std::wstring_view(text).substr(at);
        if (rest.starts_with(L"</")) {
            // An end tag has no attributes: up to its ">" or the next markup.
            at = text.find_first_of(L"<>", at + 2);
            if (at == std::wstring::npos) break;
            // When the search stopped at "<" instead, at stays on it, so the loop's next find
            // takes it as new markup.
            if (text[at] == L'>') ++at;
            continue;
        }
        const wchar_t* close = nullptr;
        // Comments and CDATA sections are tested before the bare "<!", which they also begin with;
        // in the other order they would be refused as declarations.
        if (rest.starts_with(L"<!--")) {
            close = L"-->";
        } else if (rest.starts_with(L"<![CDATA[")) {
            close = L"]]>";
        } else if (rest.starts_with(L"<?")) {
            close = L"?>";
        } else if (rest.starts_with(L"<!")) {
            return MarkupCheck::kDeclaration;
        }
        if (close != nullptr) {
            const size_t end = text.find(close, at + 2);
            const size_t stop = end == std::wstring::npos ? size : end;
            // The section itself costs nothing but each "<" inside it counts: <!-- <a> <b> -->
            // adds 2. A find without a result gives npos, which is never below stop, and ends the
            // loop.
            for (size_t inner = text.find(L'<', at + 1); inner < stop;
                 inner = text.find(L'<', inner + 1)) {
                if (++elements > limits.elements) return MarkupCheck::kTooManyElements;
            }
            if (end == std::wstring::npos) break;
            at = end + std::char_traits<wchar_t>::length(close);
            continue;
        }
        if (++elements > limits.elements) return MarkupCheck::kTooManyElements;
        // A start tag: every "=" outside a quoted value begins an attribute.
        size_t attributes = 0;
        wchar_t quote = 0;
        for (++at; at < size; ++at) {
            const wchar_t c = text[at];
            // Refused inside quotes too, since XML forbids a literal "<" in an attribute value.
            if (c == L'<') return MarkupCheck::kNotWellFormed;
            if (quote != 0) {
                // Only the quote that opened the value closes it. In <a b="x=1>2" c='"'> the inner
                // "=", ">" and double quote are passed over, and the count is 2.
                if (c == quote) quote = 0;
            } else if (c == L'"' || c == L'\'') {
                quote = c;
            } else if (c == L'=') {
                if (++attributes > limits.attributesPerElement) return MarkupCheck::kTooManyAttributes;
            } else if (c == L'>') {
                break;
            }
        }
    }
    return MarkupCheck::kWithin;
}

// what begins the sentence, so it should be a noun phrase. For kWithin there is nothing to refuse
// and the result is empty.
std::string MarkupRefusal(MarkupCheck check, const std::string& what, const MarkupLimits& limits) {
    switch (check) {
        case MarkupCheck::kWithin:
            break;
        case MarkupCheck::kTooManyElements:
            return what + " has more than " + std::to_string(limits.elements) + " XML elements";
        case MarkupCheck::kTooManyAttributes:
            return what + " has an XML element of more than " +
                   std::to_string(limits.attributesPerElement) + " attributes";
        case MarkupCheck::kDeclaration:
            return what + " carries a document type declaration, which this server does not read";
        case MarkupCheck::kNotWellFormed:
            return what + " is not a well-formed XML document";
    }
    return std::string();
}

bool ParseFolderTree(const DiskTable& disks, const std::wstring& text,
                     std::vector<RemotePath>& folders, std::string& why) {
    folders.clear();
    // The root element counts as a folder here as well, which keeps this limit in step with the
    // one in CollectFolders.
    constexpr MarkupLimits kTreeLimits{kMaxTreeFolders, kMaxAttributesPerElement};
    // Must come before the parse, whose memory and time it bounds.
    const MarkupCheck check = CheckMarkup(text, kTreeLimits);
    // Worded as in CollectFolders, so that the client reads the same advice whichever of the two
    // checks stops the tree.
    if (check == MarkupCheck::kTooManyElements) {
        why = "folder tree: more than " + std::to_string(kMaxTreeFolders) +
              " folders in one request; create the tree in parts";
        return false;
    }
    if (check != MarkupCheck::kWithin) {
        why = MarkupRefusal(check, "the folder tree", kTreeLimits);
        return false;
    }
    UQXmlDocument document;
    if (document.Parse(text) != 0) {
        why = "the folder tree is not a well-formed XML document";
        return false;
    }
    const UQXmlNode root = document.GetRoot();
    RemotePath top;
    // The root names a full remote path that is resolved against the disks; the names below it are
    // single components, checked one at a time by CheckName.
    if (!ParseRemotePath(disks, root.GetAttribute(std::wstring(VELK::kFolderTreeName)), top, why)) {
        why = "folder tree: " + why;
        return false;
    }
    // Trimmed before the copy goes into the list, so the list entry and the parent passed for the
    // children agree.
    top.text = top.Trimmed();
    folders.push_back(top);
    return CollectFolders(top, root, folders, why, 0);
}

}  // namespace VELK_Server
