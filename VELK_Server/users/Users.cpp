/*
 * Keeps user accounts in a text file and checks logins against them with PBKDF2. File text passes
 * through ParseUsersText into records and back through FormatUsersText and SaveUsersFile; the edit
 * functions run that whole circle around one change. UserDirectory holds the records in memory for
 * a server: a login first rereads a changed file, then hashes against a copy of the record outside
 * the lock, because the hash is slow. Its mutex_ guards the records and the recent logins,
 * attachedMutex_ the open sockets; where both are held, mutex_ is taken first.
 */
#include "users/Users.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <sstream>
#include <thread>

#include "Log.h"
#include "options/RegularFile.h"

namespace VELK_Server {

namespace {

// The salt length of records made here. ParseUsersText takes any salt that is not empty, so
// entries of another length still work.
constexpr size_t kSaltSize = 16;
// The digest length of SHA-256. ParseUsersText refuses an entry whose decoded hash has any other
// length.
constexpr size_t kHashSize = 32;
constexpr char kScheme[] = "pbkdf2-sha256";

// Fills out with kHashSize raw bytes. Password and salt go in with their lengths, so zero bytes in
// them count. On failure out is left as it was, so a caller that needs it must look at the result
// first.
bool Derive(const std::string& password, const std::string& salt, int iterations,
            std::string& out) {
    unsigned char digest[kHashSize];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof digest,
                          digest) != 1)
        return false;
    out.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    // A plain memset of a buffer about to go out of scope may be optimised away; OPENSSL_cleanse
    // is not.
    OPENSSL_cleanse(digest, sizeof digest);
    return true;
}

std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are read as unsigned: with a signed char, a byte of 0x80 or more would give a
    // negative index into digits. The byte 0x3f gives digits 3 and 15, written "3f".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Accepts digits of either case, two to a byte: "3F" is 3 * 16 + 15 = 63. An odd length or a
// foreign character fails, and out may then hold the bytes decoded so far. Empty text succeeds
// with empty bytes, so ParseUsersText checks the sizes itself.
bool FromHex(const std::string& text, std::string& out) {
    if (text.size() % 2 != 0) return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = value(text[i]);
        const int low = value(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
    }
    return true;
}

// Keeps empty fields: "a::b" gives "a", "" and "b", and a line without a colon gives one field.
// Field positions therefore stay fixed whatever the contents.
std::vector<std::string> SplitColons(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t colon = line.find(':', start);
        if (colon == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, colon - start));
        start = colon + 1;
    }
}

// The stand-in for unknown names, as costly as the file's own entries.
UserRecord DummyRecord(int iterations) {
    UserRecord record;
    record.iterations = iterations;
    // Salt and hash have the sizes of a newly made record, so hashing and comparing do the same
    // work as for a real user. Check ignores the outcome for this record, so it can't let anyone
    // in.
    record.salt = std::string(kSaltSize, '\x5a');
    record.hash = std::string(kHashSize, '\0');
    return record;
}

// PBKDF2 runs on at most this many threads at once, so that logins can
// never take every core; the rest wait their turn.
std::counting_semaphore<64>& HashSlots() {
    // Built once, at the first hash, and shared by all threads. The 64 is only the upper bound of
    // the type; ConcurrentHashes gives 1 to 4 and must stay within that bound.
    static std::counting_semaphore<64> slots(ConcurrentHashes());
    return slots;
}

// A check that fails costs costOfFailure iterations in all: a user whose
// own count is lower pays the rest on a stand-in.
bool VerifyWithinSlots(const UserRecord& record, const std::string& password,
                       int costOfFailure) {
    HashSlots().acquire();
    // The destructor gives the slot back on every way out. Since it runs at the end of the
    // function, the extra hashing below also counts against the limit.
    struct Release {
        ~Release() { HashSlots().release(); }
    } release;
    if (VerifyPassword(record, password)) return true;
    // PBKDF2's time grows in line with its iterations, so two runs add up to one long one: with a
    // highest count of 100,000, a user at 10,000 pays 90,000 more here. The derived bytes are of
    // no use and are wiped.
    if (costOfFailure > record.iterations) {
        std::string ignored;
        Derive(password, record.salt, costOfFailure - record.iterations, ignored);
        OPENSSL_cleanse(ignored.data(), ignored.size());
    }
    return false;
}

}  // namespace

int UnknownUserIterations(const std::vector<UserRecord>& records) {
    // The highest count: a name whose cost differs from the unknown one's
    // would tell that it exists.
    int highest = records.empty() ? kDefaultIterations : 0;
    // Counts of 100,000 and 250,000 give 250,000. Starting from 0 lets a file with only low counts
    // give its own maximum; the default stands in only when there are no records.
    for (const UserRecord& record : records) highest = std::max(highest, record.iterations);
    return highest;
}

int ConcurrentHashes() {
    // The call may return 0 when the number is not known; clamping turns that into 1. With 6 cores
    // the result is 3, with 16 it is 4.
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
}

bool ValidUserName(const std::string& name, std::string& why) {
    // The size counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
    if (name.empty() || name.size() > 128) {
        why = "a user name has 1 to 128 bytes";
        return false;
    }
    for (unsigned char c : name) {
        // A colon would shift the fields of the entry and a line break would cut it in two. Read
        // as unsigned, the bytes of UTF-8 letters (0x80 and up) are not mistaken for control
        // characters.
        if (c < 0x20 || c == 0x7f || c == ':') {
            why = "a user name holds no ':' and no control characters";
            return false;
        }
    }
    if (name.front() == ' ' || name.back() == ' ') {
        why = "a user name neither begins nor ends with a blank";
        return false;
    }
    return true;
}

bool MakeUserRecord(const std::string& name, const std::string& password, int iterations,
                    UserRecord& out) {
    unsigned char salt[kSaltSize];
    // Without random bytes no record is made and out stays untouched. The rights in out are left
    // alone in either case, so callers set them.
    if (RAND_bytes(salt, sizeof salt) != 1) return false;
    out.name = name;
    out.iterations = iterations;
    out.salt.assign(reinterpret_cast<const char*>(salt), sizeof salt);
    return Derive(password, out.salt, iterations, out.hash);
}

bool VerifyPassword(const UserRecord& record, const std::string& password) {
    std::string derived;
    if (!Derive(password, record.salt, record.iterations, derived)) return false;
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // sides. Its time does not depend on where they differ.
    const bool same = derived.size() == record.hash.size() &&
                      CRYPTO_memcmp(derived.data(), record.hash.data(), derived.size()) == 0;
    OPENSSL_cleanse(derived.data(), derived.size());
    return same;
}

// Stops at the first bad line, and out then holds the entries before it; a caller must not use
// them after a false. Line numbers in errors start at 1 and count comments and blank lines too.
bool ParseUsersText(const std::string& text, std::vector<UserRecord>& out, std::string& error) {
    out.clear();
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // getline cuts at the line feed only, so a file with CR LF endings leaves a CR that would
        // spoil the last field.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> fields = SplitColons(line);
        UserRecord record;
        std::string why;
        bool ok = fields.size() >= 5 && fields[1] == kScheme;
        if (ok) {
            record.name = fields[0];
            ok = ValidUserName(record.name, why);
        }
        if (ok) {
            char* end = nullptr;
            // strtol reports overflow only through errno and never resets it. The end pointer
            // catches the other cases: no digits at all, or text after them such as "1000x". The
            // range check comes last, and a number outside int is refused there even though it is
            // still stored below.
            errno = 0;
            const long iterations = std::strtol(fields[2].c_str(), &end, 10);
            ok = errno == 0 && end != fields[2].c_str() && *end == '\0' &&
                 iterations >= kMinIterations && iterations <= kMaxIterations;
            record.iterations = static_cast<int>(iterations);
        }
        ok = ok && FromHex(fields[3], record.salt) && !record.salt.empty() &&
             FromHex(fields[4], record.hash) && record.hash.size() == kHashSize;
        if (!ok) {
            error = "line " + std::to_string(number) + " is not a valid user entry";
            return false;
        }
        if (fields.size() > 5) {
            // The rights hold colons of their own: the rest of the line.
            size_t start = 0;
            // Five steps, each to just behind the next colon, lead past name, scheme, iterations,
            // salt and hash. The check for more than five fields guarantees those colons; without
            // it find could return npos, and npos + 1 wraps to 0.
            for (int i = 0; i < 5; ++i) start = line.find(':', start) + 1;
            if (!DiskRights::Parse(line.substr(start), record.rights, why)) {
                error = "line " + std::to_string(number) + ": " + why;
                return false;
            }
        }
        // A repeated name fails the whole file, so which of two passwords or rights would count is
        // never a question of order.
        for (const UserRecord& other : out) {
            if (other.name == record.name) {
                error = "line " + std::to_string(number) + " repeats a user name";
                return false;
            }
        }
        out.push_back(std::move(record));
    }
    return true;
}

std::string FormatUsersText(const std::vector<UserRecord>& records) {
    std::string text =
        "# velk-server users: name:pbkdf2-sha256:iterations:salt:hash[:disks, e.g. D:rw,E:ro]\n";
    for (const UserRecord& record : records) {
        text += record.name + ':' + kScheme + ':' + std::to_string(record.iterations) + ':' +
                ToHex(record.salt) + ':' + ToHex(record.hash);
        // Unrestricted rights are written as no field at all, which ParseUsersText reads back as
        // the default rights of a new record.
        if (!record.rights.Unrestricted()) text += ':' + record.rights.Text();
        text += '\n';
    }
    return text;
}

bool LoadUsersFile(const std::string& path, std::vector<UserRecord>& out, std::string& error,
                   struct stat* status) {
    // status is handed on to ReadRegularFile, so that UserDirectory can later compare the file on
    // disk with the one it read.
    std::string text;
    if (!ReadRegularFile(path, kMaxUsersFileBytes, text, error, status)) {
        error = "cannot use the users file: " + error;
        return false;
    }
    if (!ParseUsersText(text, out, error)) {
        error = "users file " + path + ": " + error;
        return false;
    }
    return true;
}

// Readers see either the old file or the complete new one, because the text is finished under
// another name before rename puts it in place. Each failure before that removes the temporary file
// and leaves the target unchanged.
bool SaveUsersFile(const std::string& path, const std::vector<UserRecord>& records,
                   std::string& error) {
    // A link stays a link: the file it names is the one replaced.
    std::string target = path;
    struct stat status {};
    bool exists = ::lstat(path.c_str(), &status) == 0;
    if (exists && S_ISLNK(status.st_mode)) {
        // realpath resolves the whole chain of links and allocates the result, which must be
        // freed. A link to a missing file fails here, so no file is created through it.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            error = "cannot follow the link " + path + ": " + std::strerror(errno);
            return false;
        }
        target = resolved;
        std::free(resolved);
        exists = ::stat(target.c_str(), &status) == 0;
    }
    // errno comes from the lstat or stat that set exists to false. Only a missing file is
    // acceptable; after any other error the owner and mode to keep would be unknown.
    if (!exists && errno != ENOENT) {
        error = "cannot read the users file " + target + ": " + std::strerror(errno);
        return false;
    }
    if (exists && !S_ISREG(status.st_mode)) {
        error = "the users file " + target + " is not a regular file";
        return false;
    }
    const size_t slash = target.rfind('/');
    // The slash stays in, so "/users" gives "/" rather than an empty name; a bare "users" gives
    // ".".
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    int fd = -1;
    std::string temp;
    // Six random bytes add 12 hex digits to the name. O_EXCL refuses a name that is taken, and
    // only that case is tried again, up to 16 times. Staying beside the target keeps the rename
    // within one folder, as a rename can't cross file systems.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        unsigned char random[6];
        if (RAND_bytes(random, sizeof random) != 1) break;
        temp = target + ".tmp." +
               ToHex(std::string(reinterpret_cast<const char*>(random), sizeof random));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = "cannot write a temporary file beside " + target + ": " + std::strerror(errno);
        return false;
    }
    // The message is built before close and unlink, which may change errno.
    auto fail = [&](const std::string& what) {
        error = what + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    };
    // The owner first: a change of owner may clear set-id bits of the mode.
    struct stat made {};
    if (::fstat(fd, &made) != 0) return fail("cannot write " + temp);
    // Changed only when it differs, since giving a file to another owner usually needs privileges
    // that the caller may lack.
    if (exists && (made.st_uid != status.st_uid || made.st_gid != status.st_gid) &&
        ::fchown(fd, status.st_uid, status.st_gid) != 0)
        return fail("cannot keep the owner and group of " + target);
    // Set explicitly because the mode given to open is reduced by the umask. The mask 07777 drops
    // the file type bits and keeps the permission and set-id bits.
    if (::fchmod(fd, exists ? (status.st_mode & 07777) : 0600) != 0)
        return fail("cannot keep the mode of " + target);
    const std::string text = FormatUsersText(records);
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, or be interrupted by a signal before it takes
        // any; done marks where to go on.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is chosen here to give fail a reason to
            // print.
            if (n == 0) errno = EIO;
            return fail("cannot write " + temp);
        }
        done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename does, or a crash could leave the new name on
    // an empty or partial file.
    if (::fsync(fd) != 0) return fail("cannot write " + temp);
    if (::close(fd) != 0) {
        fd = -1;
        error = "cannot write " + temp + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        error = "cannot replace " + target + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself lasts once the folder is synced.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place by now, so a folder that can't be opened or synced does not
    // turn the save into a failure.
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

bool EditUsersFile(const std::string& path, bool mayCreate,
                   const std::function<bool(std::vector<UserRecord>&, std::string&)>& edit,
                   std::string& error) {
    std::vector<UserRecord> records;
    struct stat status {};
    // stat follows links, as LoadUsersFile gets the same path. A missing file with mayCreate
    // leaves records empty, and edit starts from nothing.
    if (::stat(path.c_str(), &status) == 0) {
        if (!LoadUsersFile(path, records, error)) return false;
    } else if (errno != ENOENT || !mayCreate) {
        error = "cannot read the users file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!edit(records, error)) return false;
    return SaveUsersFile(path, records, error);
}

namespace {

// The same bounds as in ParseUsersText: a count outside them would be saved and then make the
// whole file unreadable.
bool CheckIterations(int iterations, std::string& error) {
    if (iterations >= kMinIterations && iterations <= kMaxIterations) return true;
    error = "iterations must lie between " + std::to_string(kMinIterations) + " and " +
            std::to_string(kMaxIterations);
    return false;
}

// The pointer leads into records and is valid only until the vector grows or loses an element.
UserRecord* FindRecord(std::vector<UserRecord>& records, const std::string& name) {
    for (UserRecord& record : records) {
        if (record.name == name) return &record;
    }
    return nullptr;
}

// An edit of one user that the file must already hold.
bool EditKnownUser(const std::string& path, const std::string& name,
                   const std::function<bool(std::vector<UserRecord>&, UserRecord&, std::string&)>&
                       edit,
                   std::string& error) {
    return EditUsersFile(
        path, false,
        [&](std::vector<UserRecord>& records, std::string& why) {
            UserRecord* record = FindRecord(records, name);
            if (record == nullptr) {
                why = "there is no user " + name + " in " + path;
                return false;
            }
            return edit(records, *record, why);
        },
        error);
}

}  // namespace

bool AddOrReplaceUser(const std::string& path, const std::string& name,
                      const std::string& password, int iterations, std::string& error,
                      const DiskRights* rights) {
    std::string why;
    if (!ValidUserName(name, why)) {
        error = why;
        return false;
    }
    if (!CheckIterations(iterations, error)) return false;
    return EditUsersFile(
        path, true,
        [&](std::vector<UserRecord>& records, std::string& editError) {
            UserRecord record;
            if (!MakeUserRecord(name, password, iterations, record)) {
                editError = "the password could not be hashed";
                return false;
            }
            UserRecord* existing = FindRecord(records, name);
            // Three sources in rising order: the default of a new record, the rights the user
            // already has, and those the caller gave.
            if (existing != nullptr) record.rights = existing->rights;
            if (rights != nullptr) record.rights = *rights;
            if (existing != nullptr) *existing = record;
            else records.push_back(record);
            return true;
        },
        error);
}

bool ChangePassword(const std::string& path, const std::string& name,
                    const std::string& password, int iterations, std::string& error) {
    if (!CheckIterations(iterations, error)) return false;
    return EditKnownUser(
        path, name,
        [&](std::vector<UserRecord>&, UserRecord& record, std::string& why) {
            UserRecord fresh;
            if (!MakeUserRecord(name, password, iterations, fresh)) {
                why = "the password could not be hashed";
                return false;
            }
            // fresh has default rights, so without this line a new password would also reset the
            // user's disks.
            fresh.rights = record.rights;
            record = fresh;
            return true;
        },
        error);
}

bool SetUserRights(const std::string& path, const std::string& name, const DiskRights& rights,
                   std::string& error) {
    return EditKnownUser(
        path, name,
        [&](std::vector<UserRecord>&, UserRecord& record, std::string&) {
            record.rights = rights;
            return true;
        },
        error);
}

bool RemoveUser(const std::string& path, const std::string& name, std::string& error) {
    return EditKnownUser(
        path, name,
        [&](std::vector<UserRecord>& records, UserRecord& record, std::string&) {
            // A copy, because record lies inside records: while erase_if moves elements around, a
            // reference to its name would come to mean another user.
            const std::string gone = record.name;
            std::erase_if(records, [&](const UserRecord& r) { return r.name == gone; });
            return true;
        },
        error);
}

UserDirectory::UserDirectory(std::string path) : path_(std::move(path)) {
    // Without a key LoginTag returns an empty tag, no login is remembered, and each check pays the
    // full hash.
    recentKeyReady_ = RAND_bytes(recentKey_, sizeof recentKey_) == 1;
}

std::string UserDirectory::LoginTag(const UserRecord& record, const std::string& password) const {
    if (!recentKeyReady_) return "";
    // The count, salt and hash of the record go in before the password, so an edited record gives
    // another tag and an old one stops matching.
    std::string message = std::to_string(record.iterations) + ':' + record.salt + record.hash;
    message += password;
    unsigned char tag[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool made = HMAC(EVP_sha256(), recentKey_, sizeof recentKey_,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           tag, &length) != nullptr;
    OPENSSL_cleanse(message.data(), message.size());
    if (!made) return "";
    return std::string(reinterpret_cast<const char*>(tag), length);
}

bool UserDirectory::Load(std::string& error) {
    std::vector<UserRecord> records;
    struct stat status {};
    if (!LoadUsersFile(path_, records, error, &status)) return false;
    // The file is read before Adopt takes mutex_, so logins are not held up by the disk here.
    Adopt(std::move(records), status);
    return true;
}

void UserDirectory::Adopt(std::vector<UserRecord> records, const struct stat& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    AdoptLocked(std::move(records), status);
}

// The caller must hold mutex_. Adopt takes it for a reload, while RefreshLocked already has it
// from Check; locking again here would deadlock, as the mutex is not recursive.
void UserDirectory::AdoptLocked(std::vector<UserRecord> records, const struct stat& status) {
    highestIterations_ = UnknownUserIterations(records);
    std::map<std::string, UserRecord> fresh;
    for (UserRecord& record : records) {
        const std::string name = record.name;
        fresh.emplace(name, std::move(record));
    }
    records_.swap(fresh);
    loadedMtime_ = status.st_mtim;
    loadedSize_ = status.st_size;
    loadedInode_ = status.st_ino;
    loadedDevice_ = status.st_dev;
    // A removed user's connections end now: an idle one would otherwise
    // live until its next request, and a busy one for ever.
    int closed = 0;
    {
        // While this lock is held no Detach can finish, so an fd in the map has not yet been
        // closed and given to another connection. The socket is only shut down; closing it stays
        // with the connection.
        std::lock_guard<std::mutex> attachedLock(attachedMutex_);
        for (const auto& [token, session] : attached_) {
            if (records_.count(session.name) != 0) continue;
            ::shutdown(session.fd, SHUT_RDWR);
            ++closed;
        }
    }
    if (closed > 0)
        VLOG(kInfo, "closed " << closed << " connections of users no longer in the users file");
}

void UserDirectory::RefreshLocked() {
    struct stat status {};
    // A file that is missing or can't be examined leaves the present users in force.
    if (::stat(path_.c_str(), &status) != 0) return;
    // Device and inode show a file replaced by rename, as SaveUsersFile does it, even when size
    // and time are equal; size and time show one edited in place.
    if (status.st_ino == loadedInode_ && status.st_dev == loadedDevice_ &&
        status.st_size == loadedSize_ && status.st_mtim.tv_sec == loadedMtime_.tv_sec &&
        status.st_mtim.tv_nsec == loadedMtime_.tv_nsec)
        return;
    std::vector<UserRecord> records;
    std::string error;
    // On failure the remembered status stays the old one, so the next login tries the file again.
    if (!LoadUsersFile(path_, records, error, &status)) {
        // A broken edit keeps the users that were valid before.
        VLOG(kWarn, "users file not reloaded: " << error);
        return;
    }
    AdoptLocked(std::move(records), status);
    VLOG(kInfo, "users file reloaded: " << records_.size() << " users");
}

bool UserDirectory::Knows(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.count(name) != 0;
}

bool UserDirectory::CurrentRights(const std::string& name, DiskRights& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = records_.find(name);
    if (found == records_.end()) return false;
    out = found->second.rights;
    return true;
}

// Tokens count up from 1, so the connections of one user stay apart and an fd number used again
// later can't be confused with an earlier one.
uint64_t UserDirectory::Attach(const std::string& name, int fd) {
    std::lock_guard<std::mutex> lock(attachedMutex_);
    const uint64_t token = ++nextToken_;
    attached_.emplace(token, Attached{name, fd});
    return token;
}

void UserDirectory::Detach(uint64_t token) {
    std::lock_guard<std::mutex> lock(attachedMutex_);
    attached_.erase(token);
}

bool UserDirectory::Check(const std::string& name, const std::string& password,
                          DiskRights* rights) {
    using Clock = std::chrono::steady_clock;
    constexpr size_t kMaxRecent = 4096;
    UserRecord record;
    bool known = false;
    int highest = 0;
    std::string recentTag;
    {
        // The lock covers only the lookup. The record is copied so that other logins and reloads
        // can go on while this one hashes.
        std::lock_guard<std::mutex> lock(mutex_);
        RefreshLocked();
        const auto found = records_.find(name);
        known = found != records_.end();
        highest = highestIterations_;
        if (known) {
            record = found->second;
        } else {
            record = DummyRecord(highest);
        }
        const auto recent = recent_.find(name);
        if (known && recent != recent_.end() && recent->second.until > Clock::now())
            recentTag = recent->second.tag;
    }
    if (!known) {
        // The result is dropped on purpose: the hash is run only for its time.
        VerifyWithinSlots(record, password, highest);
        return false;
    }
    // Filled in before the password is checked, so a caller may rely on it only when the result is
    // true.
    if (rights != nullptr) *rights = record.rights;
    // A tag that does not match is no refusal yet: the password then goes through the full hash
    // like any other.
    if (!recentTag.empty()) {
        const std::string tag = LoginTag(record, password);
        if (tag.size() == recentTag.size() &&
            CRYPTO_memcmp(tag.data(), recentTag.data(), tag.size()) == 0)
            return true;
    }
    if (!VerifyWithinSlots(record, password, highest)) return false;
    std::string tag = LoginTag(record, password);
    if (!tag.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        // Expired entries go first. If 4096 or more are still in force, all are dropped, which
        // costs those users one full hash at their next login.
        if (recent_.size() >= kMaxRecent) {
            std::erase_if(recent_, [now](const auto& entry) { return entry.second.until <= now; });
            if (recent_.size() >= kMaxRecent) recent_.clear();
        }
        // The tag was made from the record copied above. If the file changed meanwhile, it will
        // not match the new record and does no harm.
        recent_[name] = RecentLogin{std::move(tag), now + kRecentLogin};
    }
    return true;
}

}  // namespace VELK_Server
