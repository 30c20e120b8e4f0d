// What a user may do on each disk, and the check every request goes
// through. A rights text is a comma-separated list of LETTER:RIGHT, where
// RIGHT is "rw" (read and write) or "ro" (read only) and LETTER is a drive
// letter or '*' (every disk not named), e.g. "D:rw,E:ro" or "*:ro,D:rw".
// "all" is every disk read-write (a users line without rights), "none" no
// disk at all. The same text serves the users file, adduser --disks and
// grant, and the users listing.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace VELK_Server {

struct Disk;

enum class DiskRight { kNone, kRead, kReadWrite };
enum class Access { kRead, kWrite };

class DiskRights {
public:
    // Every disk, read-write: a user whose line names no rights.
    DiskRights() = default;
    static DiskRights None();

    // False (with the reason) for a text that is not a rights list.
    static bool Parse(const std::string& text, DiskRights& out, std::string& why);
    // The list as Parse reads it: "all", "none" or "D:rw,E:ro".
    std::string Text() const;
    // True for a user whose line needs no rights field.
    bool Unrestricted() const { return !restricted_; }

    DiskRight For(wchar_t letter) const;

private:
    bool restricted_ = false;
    // Upper-case letters or '*', in the order given.
    std::vector<std::pair<char, DiskRight>> entries_;
};

// Whether user may read or write on disk (a read-only disk refuses writes
// to everyone). False with the refusal text, e.g. "D: is read-only for
// alice" or "D: is not open to alice".
bool MayUse(const Disk& disk, const DiskRights& rights, const std::string& user, Access access,
            std::string& why);

}  // namespace VELK_Server
