// The users file: one line per user, "name:pbkdf2-sha256:ITERATIONS:SALT:HASH"
// (salt and hash in hexadecimal), optionally followed by ":RIGHTS", the
// user's disks (see DiskRights.h; without it every disk, read-write), '#'
// starts a comment line. Passwords are checked with PBKDF2-HMAC-SHA256 and
// a constant-time comparison.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "users/DiskRights.h"

namespace VELK_Server {

constexpr int kDefaultIterations = 100000;
// Below this a hash is too cheap to stand for a password (tests may use it).
constexpr int kMinIterations = 1000;
constexpr int kMaxIterations = 100000000;

struct UserRecord {
    std::string name;
    int iterations = 0;
    std::string salt;  // raw bytes
    std::string hash;  // raw bytes (32)
    DiskRights rights;
};

// Names are UTF-8 text of 1 to 128 bytes without ':' and control
// characters, and without blanks at either end.
bool ValidUserName(const std::string& name, std::string& why);

// A fresh random salt; false when the random source or PBKDF2 failed.
bool MakeUserRecord(const std::string& name, const std::string& password, int iterations,
                    UserRecord& out);
bool VerifyPassword(const UserRecord& record, const std::string& password);
// The iteration count an unknown name is checked with: the highest of the
// file, so that no user's count stands out by its time.
int UnknownUserIterations(const std::vector<UserRecord>& records);
// How many password hashes run at once at most (half the cores, 1 to 4).
int ConcurrentHashes();

bool ParseUsersText(const std::string& text, std::vector<UserRecord>& out, std::string& error);
std::string FormatUsersText(const std::vector<UserRecord>& records);
// Only a regular file of at most kMaxUsersFileBytes is read (see
// RegularFile.h); status receives the status of the file that was read.
constexpr size_t kMaxUsersFileBytes = 16 << 20;
bool LoadUsersFile(const std::string& path, std::vector<UserRecord>& out, std::string& error,
                   struct stat* status = nullptr);
// Written to a new temporary file beside it (O_EXCL) with the file's owner,
// group and mode (a new file: the caller's, 0600), synced and renamed over
// it; a link is followed to the file it names.
bool SaveUsersFile(const std::string& path, const std::vector<UserRecord>& records,
                   std::string& error);
// Reads the file (none when missing and mayCreate), lets edit change the
// records (false with the reason stops it) and saves them.
bool EditUsersFile(const std::string& path, bool mayCreate,
                   const std::function<bool(std::vector<UserRecord>&, std::string&)>& edit,
                   std::string& error);
// Adds the user or replaces its password; creates the file when missing.
// rights: the new user's disks, or for a known user its new ones; nullptr
// keeps a known user's rights (a new one gets every disk, read-write).
bool AddOrReplaceUser(const std::string& path, const std::string& name,
                      const std::string& password, int iterations, std::string& error,
                      const DiskRights* rights = nullptr);
// Each of these refuses a name that the file does not hold.
bool ChangePassword(const std::string& path, const std::string& name,
                    const std::string& password, int iterations, std::string& error);
bool SetUserRights(const std::string& path, const std::string& name, const DiskRights& rights,
                   std::string& error);
bool RemoveUser(const std::string& path, const std::string& name, std::string& error);

// The users the server checks logins against, and the logged-in command
// connections of each. The file is read again when it changes (at a login)
// and at a reload, so adduser takes effect without a restart; a user who
// leaves the file has its connections closed, and changed rights count from
// a connection's next request (see CurrentRights).
class UserDirectory {
public:
    explicit UserDirectory(std::string path);
    // Loads the file once; false (with the reason) when it cannot be used.
    bool Load(std::string& error);
    // Takes records (read from the file, whose status was status) in place
    // of the users held: what a reload does once everything else is valid.
    void Adopt(std::vector<UserRecord> records, const struct stat& status);
    // True when name and password match. Every failed check costs as much
    // as the file's highest iteration count, whether the name is unknown or
    // its own count is lower, so that the answer time tells neither which
    // names exist nor how each is hashed. A name and password that passed
    // within kRecentLogin pass again without PBKDF2; a wrong password
    // always costs the full hash. rights (when given) receives the user's
    // disks from the same reading of the file.
    bool Check(const std::string& name, const std::string& password,
               DiskRights* rights = nullptr);
    // Whether the users held name it (no hash is run, nothing is reread).
    bool Knows(const std::string& name);
    // The user's disks as the users held now give them; false when the
    // user is no longer one of them.
    bool CurrentRights(const std::string& name, DiskRights& out);

    // A logged-in connection's socket, shut down when its user leaves the
    // file. Attach returns the token for Detach, which must come before
    // the socket is closed.
    uint64_t Attach(const std::string& name, int fd);
    void Detach(uint64_t token);

    static constexpr std::chrono::minutes kRecentLogin{10};

private:
    void RefreshLocked();
    void AdoptLocked(std::vector<UserRecord> records, const struct stat& status);
    // HMAC-SHA256 under a key of this process over the record and the
    // password; empty when there is no key.
    std::string LoginTag(const UserRecord& record, const std::string& password) const;

    // Clients that log in again and again (one velk process per command)
    // pay the slow hash once per kRecentLogin. Only keyed digests are kept,
    // never passwords, and a changed record no longer matches its digest.
    struct RecentLogin {
        std::string tag;
        std::chrono::steady_clock::time_point until;
    };
    std::map<std::string, RecentLogin> recent_;
    unsigned char recentKey_[32] = {};
    bool recentKeyReady_ = false;

    std::string path_;
    std::mutex mutex_;
    std::map<std::string, UserRecord> records_;
    int highestIterations_ = kDefaultIterations;
    timespec loadedMtime_{};
    off_t loadedSize_ = -1;
    ino_t loadedInode_ = 0;
    dev_t loadedDevice_ = 0;

    struct Attached {
        std::string name;
        int fd;
    };
    std::mutex attachedMutex_;
    std::map<uint64_t, Attached> attached_;
    uint64_t nextToken_ = 0;
};

}  // namespace VELK_Server
