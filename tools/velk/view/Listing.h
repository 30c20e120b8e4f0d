// Listings as a person or a script wants them: the server's XML answer read
// into entries, then printed as an aligned table or as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_cli {

struct ListingEntry {
    std::string name;
    std::string type;      // "folder", "file", "disk", or the server's own word
    int64_t size = -1;     // -1: not given
    int64_t free = -1;     // disks: free bytes, when given
    std::string access;    // disks: "rw" or "ro" for this user, when given
    std::string modified;  // as the server wrote it
    int64_t modifiedEpoch = -1;  // seconds since 1970 UTC, when it could be read
    std::string path;      // when the server gives one
};

// Nothing when the answer is not XML; the caller then prints it raw.
std::optional<std::vector<ListingEntry>> ParseListing(const std::string& utf8);
// The same from the library's wide answer, turned into UTF-8 piece by piece
// as it is read: a long listing is never copied whole.
std::optional<std::vector<ListingEntry>> ParseListing(std::wstring_view answer);
// A size answer (folderSize): decimal digits, blanks around them allowed.
bool ParseSize(const std::string& text, int64_t& size);

struct TableOptions {
    bool exactBytes = false;  // sizes in bytes instead of human units
};
// The table handed to write in pieces of some KiB as it is made; FormatTable
// collects them.
void WriteTable(const std::vector<ListingEntry>& entries, const TableOptions& options,
                const std::function<void(std::string_view)>& write);
std::string FormatTable(const std::vector<ListingEntry>& entries, const TableOptions& options);
std::string FormatJson(const std::vector<ListingEntry>& entries);
std::string JsonString(const std::string& utf8);

}  // namespace velk_cli
