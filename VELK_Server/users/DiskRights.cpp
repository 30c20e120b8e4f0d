/*
 * Turns the text of a user's disk rights into a list of letters with rights and back, and decides
 * from that list whether a disk may be read or written. Parse fills the entries, Text writes them
 * out in the same order, and For looks up one letter for MayUse. Rights that are not restricted
 * have no need of entries and allow everything; restricted ones refuse each disk that no entry
 * covers.
 */
#include "users/DiskRights.h"

#include <cwctype>

#include "storage/Disks.h"

namespace VELK_Server {

namespace {

const char* RightText(DiskRight right) {
    switch (right) {
        case DiskRight::kReadWrite: return "rw";
        case DiskRight::kRead: return "ro";
        case DiskRight::kNone: break;
    }
    return "none";
}

}  // namespace

DiskRights DiskRights::None() {
    DiskRights rights;
    rights.restricted_ = true;
    return rights;
}

// "all" and "none" count only as the whole text and in lower case. After a false return out may
// hold the entries read so far, so it is to be used only on true.
bool DiskRights::Parse(const std::string& text, DiskRights& out, std::string& why) {
    if (text == "all") {
        out = DiskRights();
        return true;
    }
    out = None();
    if (text == "none") return true;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Exactly four characters, so spaces, an empty text and a trailing comma as in "D:rw," are
        // refused.
        const bool shaped = item.size() == 4 && item[1] == ':' &&
                            (item[0] == '*' || (item[0] >= 'A' && item[0] <= 'Z') ||
                             (item[0] >= 'a' && item[0] <= 'z'));
        const std::string right = shaped ? item.substr(2) : "";
        if (right != "rw" && right != "ro") {
            why = "disk rights are LETTER:rw or LETTER:ro separated by commas (e.g. D:rw,E:ro; "
                  "* for every other disk), \"all\" or \"none\", not \"" + item + "\"";
            return false;
        }
        // Letters are stored in upper case, which For relies on and which makes "D:rw,d:ro" a
        // repeated name. The star is left as it is.
        const char letter = static_cast<char>(std::towupper(static_cast<unsigned char>(item[0])));
        for (const auto& entry : out.entries_) {
            if (entry.first == letter) {
                why = std::string("disk rights name ") + letter + " twice";
                return false;
            }
        }
        out.entries_.emplace_back(letter, right == "rw" ? DiskRight::kReadWrite : DiskRight::kRead);
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

std::string DiskRights::Text() const {
    if (!restricted_) return "all";
    if (entries_.empty()) return "none";
    std::string text;
    for (const auto& entry : entries_) {
        if (!text.empty()) text += ',';
        text += entry.first;
        text += ':';
        text += RightText(entry.second);
    }
    return text;
}

// An entry for the letter wins over the star wherever either stands. With "*:ro,D:rw", D gives
// read and write and E gives read only.
DiskRight DiskRights::For(wchar_t letter) const {
    if (!restricted_) return DiskRight::kReadWrite;
    letter = static_cast<wchar_t>(std::towupper(letter));
    DiskRight others = DiskRight::kNone;
    for (const auto& entry : entries_) {
        if (entry.first == letter) return entry.second;
        if (entry.first == '*') others = entry.second;
    }
    return others;
}

// A disk without rights is refused first, so the user does not learn whether it is read-only. Any
// access but kRead counts as writing and needs both a writable disk and the right rw. why is set
// only on refusal.
bool MayUse(const Disk& disk, const DiskRights& rights, const std::string& user, Access access,
            std::string& why) {
    const std::string name = std::string(1, static_cast<char>(disk.letter)) + ":";
    const DiskRight right = rights.For(disk.letter);
    if (right == DiskRight::kNone) {
        why = name + " is not open to " + user;
        return false;
    }
    if (access == Access::kRead) return true;
    if (disk.readOnly) {
        why = name + " is read-only for " + user + " (a read-only disk)";
        return false;
    }
    if (right != DiskRight::kReadWrite) {
        why = name + " is read-only for " + user;
        return false;
    }
    return true;
}

}  // namespace VELK_Server
