#include "command/CommandSession.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>

#include "Log.h"
#include "command/Documents.h"
#include "command/FileHashCommand.h"
#include "command/TreeListing.h"
#include "data/Grants.h"
#include "platform/SocketIo.h"
#include "platform/CharacterSets.h"
#include "protocol/CommandDocument.h"
#include "protocol/DataProtocol.h"
#include "sessions/PeerAddress.h"
#include "sessions/SocketFrames.h"
#include "storage/FileOps.h"
#include "storage/Tree.h"
#include "storage/PartialRequests.h"
#include "support/RuntimeStrings.h"
#include "xml/UQXmlDocument.h"

namespace VELK_Server {

namespace {

namespace Type = VELK::CommandType;
using RADOZEZ::WideToUtf8;

// A login request is a few short texts: names of up to 128 bytes, and a
// password of up to 4,096 bytes (at most 8 KiB as UTF-16) that the library
// sends twice. A connection that is not logged in makes the server hold and
// parse no more than this.
constexpr int64_t kMaxLoginFrame = 20 * 1024;
// Every request but a batch mk: a few paths and names, each at most 4 KiB
// on the disk, escaped.
constexpr int64_t kMaxPlainRequestFrame = 256 * 1024;
// Batch mk carries a whole folder tree.
constexpr int64_t kMaxCommandFrame = 64 * 1024 * 1024;
// How long a large request waits for its share of the request budget. The
// client is held in its send meanwhile, and gives up after 30 s.
constexpr int kRequestBudgetWaitSeconds = 10;
// A request document is one command element in its root.
constexpr MarkupLimits kRequestLimits{16, kMaxAttributesPerElement};
// What ReadPlainRequest takes is within them: its declaration, two
// elements and at most kMaxAttributesPerElement attributes.
static_assert(kRequestLimits.elements >= 3 &&
              kRequestLimits.attributesPerElement >= kMaxAttributesPerElement);

struct Request {
    int type = 0;
    // Read without the parse (the library's own form), or the parsed element.
    bool plain = false;
    RequestAttributes attributes;
    RADOZEZ::UQXmlNode command;
    std::wstring Attribute(const wchar_t* name) const {
        if (!plain) return command.GetAttribute(std::wstring(name));
        for (const auto& [key, value] : attributes)
            if (key == name) return value;
        return std::wstring();
    }
};

// Parses a request_command document; false with the reason.
bool ParseRequest(RADOZEZ::UQXmlDocument& document, const std::wstring& text, Request& out,
                  std::string& why) {
    // The library's own form is within the limits by its shape (two
    // elements, at most as many attributes as the limit).
    out.plain = ReadPlainRequest(text, out.attributes);
    if (!out.plain) {
        const MarkupCheck check = CheckMarkup(text, kRequestLimits);
        if (check != MarkupCheck::kWithin) {
            why = MarkupRefusal(check, "the request", kRequestLimits);
            return false;
        }
        if (document.Parse(text) != 0) {
            why = "the request is not a well-formed XML document";
            return false;
        }
        RADOZEZ::UQXmlNode root = document.GetRoot();
        out.command = root.GetChild(0);
        if (out.command.IsNull()) {
            why = "the request has no command element";
            return false;
        }
    }
    const std::wstring type = out.Attribute(L"cmdType");
    if (type.empty()) {
        why = "the request has no cmdType";
        return false;
    }
    out.type = RADOZEZ::WToInt(type);
    return true;
}

// The command's name in log lines, as the library's members call it.
std::string CommandName(int type) {
    switch (type) {
        case Type::kLogin: return "login";
        case Type::kDir: return "dir";
        case Type::kListFile: return "listFile";
        case Type::kMk: return "mk";
        case Type::kRm: return "rm";
        case Type::kDelFile: return "delFile";
        case Type::kUpload: return "upload";
        case Type::kDownload: return "download";
        case Type::kRename: return "rename";
        case Type::kListDisk: return "listdisk";
        case Type::kFolderInfo: return "folder structure";
        case Type::kUploadFolder: return "upLoadFolder";
        case Type::kCopy: return "copy";
        case Type::kFolderSize: return "folderSize";
        case Type::kCopyFolder: return "copyFolder";
        case Type::kFileHash: return "fileHash";
        case Type::kListTree: return "listTree";
        default: return "command type " + std::to_string(type);
    }
}

// Answer recognises a refusal by its text alone, so a handler's failure has to go through here to
// be counted and logged as one.
std::wstring Error(const std::string& reason) {
    return std::wstring(VELK::kErrorPrefix) + RADOZEZ::Utf8ToWide(reason);
}

class CommandSession {
public:
    CommandSession(ServerContext& context, int fd, const sockaddr_storage& peer,
                   const sockaddr_storage& local, uint64_t id,
                   SessionTracker::Clock::time_point accepted = SessionTracker::Clock::now())
        : context_(context), fd_(fd), reader_(fd, &context.sessions), peer_(peer),
          local_(local), id_(id), accepted_(accepted),
          outstanding_(std::make_shared<std::atomic<int>>(0)) {}
    ~CommandSession() {
        if (attached_ != 0) context_.users->Detach(attached_);
        if (countedUser_) context_.connectionsByUser.Remove(user_);
    }

    void Run();
    // The answer to one request frame's text (frameBytes long on the wire).
    std::wstring Answer(const std::wstring& text, int64_t frameBytes);
    // As after a login of user (empty: a refused login), for AnswerOneRequest.
    void AssumeLogin(const std::string& user) {
        loggedIn_ = !user.empty();
        user_ = user;
        rightsFromDirectory_ = false;
        loginFailure_ = "login refused: unknown user or wrong password";
    }

private:
    bool Login();
    // The next request frame into text; a large one first takes its share
    // of the server's request budget. A frame that found none is dropped
    // unread, and refusal says why.
    FrameResult ReceiveRequest(std::wstring& text, int64_t& frameBytes,
                               RequestBudget::Share& share, std::wstring& refusal);
    bool CheckPassword(const LoginRequest& login);
    void AnswerRefusedAndClose();
    std::wstring Dispatch(const Request& request);
    // Parses the path and checks the user's right on its disk.
    bool Path(const Request& request, const wchar_t* attribute, Access access, RemotePath& out,
              std::string& why);
    // A path that the request makes: writable, and a name fit to be made.
    bool NewPath(const Request& request, const wchar_t* attribute, RemotePath& out,
                 std::string& why);
    bool May(const RemotePath& path, Access access, std::string& why);
    std::wstring Listing(const Request& request, bool files);
    std::wstring FolderSizeAnswer(const Request& request);
    std::wstring Mk(const Request& request);
    std::wstring DelFile(const Request& request);
    std::wstring GrantAnswer(const Request& request, Direction direction, bool folder);
    std::wstring StructureAnswer(const Request& request);
    std::wstring TreeListingAnswer(const Request& request);
    // Starts a grant bound to this connection: its peer, address, user and
    // count of outstanding grants. 0 when it cannot start (why says so).
    uint16_t StartOwnGrant(Grant& grant, std::string& why);
    std::wstring Done(const char* what, const RemotePath& path);
    // For moves and copies: both sides.
    std::wstring Done(const char* what, const RemotePath& from, const std::wstring& to);

    ServerContext& context_;
    int fd_;
    // Header and payload of a request arrive with one read.
    SocketReader reader_;
    sockaddr_storage peer_;
    sockaddr_storage local_;
    uint64_t id_;
    SessionTracker::Clock::time_point accepted_;
    std::shared_ptr<std::atomic<int>> outstanding_;
    bool loggedIn_ = false;
    bool countedUser_ = false;
    std::string user_;
    std::string session_;
    std::string loginFailure_;
    // Read again before every request: a reload that changes them counts
    // from the next one.
    DiskRights rights_;
    // This connection in the users' directory, which closes it when its
    // user leaves the file.
    uint64_t attached_ = 0;
    // False only for AnswerOneRequest, whose user has every disk.
    bool rightsFromDirectory_ = true;
};

bool CommandSession::Login() {
    using Clock = SessionTracker::Clock;
    const int io = context_.config.ioTimeout;
    // From accept to a whole login request, however slowly it trickles in.
    const auto deadline = accepted_ + std::chrono::seconds(context_.config.loginTimeout);
    std::wstring text;
    {
        const SocketReader::Within whole(reader_, deadline);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int waitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        const FrameResult result = reader_.Buffered() > 0 ||
                                           WaitReadable(fd_, context_.wakeFd, waitMs) > 0
                                       ? ReceiveFrame(reader_, text, io, kMaxLoginFrame)
                                       : FrameResult::kTooSlow;
        if (result != FrameResult::kOk) {
            if (result == FrameResult::kTooSlow || whole.Passed()) {
                VLOG(kInfo, "cmd#" << id_ << " no whole login request within "
                                   << context_.config.loginTimeout << " s; closing");
            } else {
                VLOG(kInfo, "cmd#" << id_ << " closed before a valid login frame");
            }
            return false;
        }
    }
    LoginRequest login;
    std::string why;
    if (!ReadLoginRequest(text, login, why)) {
        loginFailure_ = "not logged in: " + why;
        VLOG(kWarn, "cmd#" << id_ << " from " << AddressText(peer_) << ": " << why);
        return true;
    }
    VLOG(kDebug, "cmd#" << id_ << " login request: session " << Printable(login.sessionId, 64)
                        << ", login server " << Printable(login.loginServer, 64) << ":"
                        << Printable(login.loginPort, 16));
    const bool accepted = CheckPassword(login);
    OPENSSL_cleanse(login.password.data(), login.password.size());
    if (!accepted) return !context_.stopping.load();
    if (!context_.connectionsByUser.TryAdd(login.user, context_.config.maxConnectionsPerUser)) {
        loginFailure_ = "too many connections of user " + login.user + " (" +
                        std::to_string(context_.config.maxConnectionsPerUser) +
                        "); close some and try again";
        context_.metrics.Refused(Refusal::kUserConnections);
        VLOG(kWarn, "cmd#" << id_ << " user " << Printable(login.user) << " from "
                           << EndpointText(peer_) << " refused: "
                           << context_.config.maxConnectionsPerUser << " connections already");
        return true;
    }
    countedUser_ = true;
    // Logged in: no newcomer may push it out now; pushed out meanwhile, its
    // socket is shut already.
    if (!context_.pendingLogins.Leave(id_)) return false;
    loggedIn_ = true;
    user_ = login.user;
    if (fd_ >= 0) attached_ = context_.users->Attach(user_, fd_);
    session_ = login.sessionId;
    ++context_.metrics.loginsPassed;
    // velk logs in once per command: the repeats within a minute become
    // one summary line (every one stays at debug level).
    if (context_.logins.Note(user_, AddressText(peer_))) {
        VLOG(kInfo, "cmd#" << id_ << " user " << Printable(user_) << " logged in from "
                           << EndpointText(peer_));
    } else {
        VLOG(kDebug, "cmd#" << id_ << " user " << Printable(user_) << " logged in from "
                            << EndpointText(peer_));
    }
    return true;
}

// Failed logins make the next attempts from the same address wait (see
// LoginThrottle); the wait comes before the slow hash, so a queue of
// guesses costs sleeping threads, not cores.
bool CommandSession::CheckPassword(const LoginRequest& login) {
    loginFailure_ = "login refused: unknown user or wrong password";
    const std::string address = AddressText(peer_);
    // Unknown names share one budget; whether a name is known shows in no
    // answer (both budgets refuse with the same text).
    const bool known = !login.user.empty() && context_.users->Knows(login.user);
    LoginThrottle::Turn turn = context_.loginThrottle.Take(address, login.user, known);
    // Bounded by the throttle: past its ceiling the other attempt no longer
    // holds this one back.
    while (turn.again) {
        if (WaitReadable(context_.wakeFd, -1, static_cast<int>(turn.wait.count())) != 0)
            return false;
        turn = context_.loginThrottle.Take(address, login.user, known);
    }
    if (turn.refused) {
        loginFailure_ = turn.forAccount
                            ? "login refused: too many failed logins for this user name; try "
                              "again later"
                            : "login refused: too many failed logins from this address; try "
                              "again later";
        ++context_.metrics.loginsFailed;
        context_.metrics.Refused(Refusal::kLoginThrottled);
        uint64_t skipped = 0;
        static LogRate throttledLog;
        if (throttledLog.Allow(skipped))
            VLOG(kWarn, "cmd#" << id_ << " login from " << EndpointText(peer_)
                               << " refused unchecked after too many failures "
                               << (turn.forAccount ? "for user " + Printable(login.user)
                                                   : "from " + address)
                               << " (" << skipped << " more since the last such line)");
        return false;
    }
    if (turn.wait.count() > 0) {
        VLOG(kDebug, "cmd#" << id_ << " login from " << address << " waits " << turn.wait.count()
                            << " ms after failed logins");
        // Woken early only by a stop.
        if (WaitReadable(context_.wakeFd, -1, static_cast<int>(turn.wait.count())) != 0) {
            context_.loginThrottle.Abandoned(address, login.user);
            return false;
        }
    }
    const bool accepted =
        !login.user.empty() && context_.users->Check(login.user, login.password, &rights_);
    if (accepted) {
        context_.loginThrottle.Succeeded(address, login.user);
    } else {
        context_.loginThrottle.Failed(address, login.user);
        ++context_.metrics.loginsFailed;
        VLOG(kWarn, "cmd#" << id_ << " login refused for user " << Printable(login.user)
                           << " from " << EndpointText(peer_));
    }
    return accepted;
}

// The library never reads an answer to its login request; the reason
// reaches the host as the answer to its first command. After it the
// connection closes, so it holds no slot and takes no further frames.
void CommandSession::AnswerRefusedAndClose() {
    using Clock = SessionTracker::Clock;
    const auto deadline = Clock::now() + std::chrono::seconds(context_.config.loginTimeout);
    const SocketReader::Within whole(reader_, deadline);
    const int waitMs = context_.config.loginTimeout * 1000;
    if (reader_.Buffered() == 0 && WaitReadable(fd_, context_.wakeFd, waitMs) <= 0) return;
    // Whatever the command is, its answer is the refusal: it is read past,
    // not held or parsed.
    int64_t length = 0;
    const int io = context_.config.ioTimeout;
    if (ReceiveFrameHeader(reader_, length, io, kMaxPlainRequestFrame) != FrameResult::kOk ||
        SkipFramePayload(reader_, length, io) != FrameResult::kOk)
        return;
    SendFrame(fd_, Error(loginFailure_), io);
    VLOG(kDebug, "cmd#" << id_ << " answered its first request with the refusal; closing");
}

void CommandSession::Run() {
    if (!Login()) return;
    if (!loggedIn_) {
        AnswerRefusedAndClose();
        return;
    }
    const int io = context_.config.ioTimeout;
    while (!context_.stopping.load()) {
        // A request already read (a client that did not wait for its
        // answer) needs no wait.
        const bool now = reader_.Buffered() > 0 || RADOZEZ::SpinUntilReadable(fd_);
        // An idle connection holds no read buffer (thousands of them may
        // wait at once).
        if (!now) reader_.ReleaseBuffer();
        const int ready = now ? 1
                              : WaitReadable(fd_, context_.wakeFd,
                                             context_.config.idleTimeout * 1000);
        if (ready == 0) {
            VLOG(kInfo, "cmd#" << id_ << " idle for " << context_.config.idleTimeout
                               << " s; closing");
            break;
        }
        if (ready < 0) break;
        std::wstring text;
        int64_t frameBytes = 0;
        RequestBudget::Share share;
        std::wstring refusal;
        const FrameResult result = ReceiveRequest(text, frameBytes, share, refusal);
        if (result == FrameResult::kClosed) {
            VLOG(kDebug, "cmd#" << id_ << " closed by the client");
            break;
        }
        if (result == FrameResult::kTooSlow) {
            VLOG(kInfo, "cmd#" << id_ << " request frame not whole within " << io << " s; closing");
            break;
        }
        if (result == FrameResult::kBadHeader) {
            VLOG(kWarn, "cmd#" << id_ << " bad frame header; closing");
            break;
        }
        const std::wstring answer = refusal.empty() ? Answer(text, frameBytes) : refusal;
        text = std::wstring();
        share.Release();
        if (!SendFrame(fd_, answer, io)) {
            VLOG(kInfo, "cmd#" << id_ << " answer could not be sent; closing");
            break;
        }
        if (!loggedIn_) break;
    }
}

FrameResult CommandSession::ReceiveRequest(std::wstring& text, int64_t& frameBytes,
                                           RequestBudget::Share& share, std::wstring& refusal) {
    const int io = context_.config.ioTimeout;
    {
        // A frame of the usual size whole within the time-out, not each
        // wait for a piece.
        const SocketReader::Within whole(reader_, io);
        const FrameResult header = ReceiveFrameHeader(reader_, frameBytes, io, kMaxCommandFrame);
        if (header != FrameResult::kOk) return header;
        if (frameBytes <= kMaxPlainRequestFrame)
            return ReceiveFramePayload(reader_, frameBytes, text, io);
    }
    const int64_t limit = int64_t{context_.config.requestBudget} << 20;
    const auto deadline = RequestBudget::Clock::now() +
                          std::chrono::seconds(std::min(kRequestBudgetWaitSeconds, io));
    if (context_.requestBudget.Take(frameBytes, limit, deadline, context_.stopping, share)) {
        VLOG(kDebug, "cmd#" << id_ << " reads a request of " << frameBytes
                            << " bytes within the request budget");
        return ReceiveFramePayload(reader_, frameBytes, text, io);
    }
    context_.metrics.Refused(Refusal::kCommand);
    VLOG(kWarn, "cmd#" << id_ << " user " << Printable(user_) << ": a request of "
                       << frameBytes << " bytes found no room in the request budget ("
                       << context_.config.requestBudget << " MiB); refused");
    refusal = Error("the server is reading other large requests (" +
                    std::to_string(context_.config.requestBudget) +
                    " MiB of them at once); try again shortly");
    return SkipFramePayload(reader_, frameBytes, io);
}

std::wstring CommandSession::Answer(const std::wstring& text, int64_t frameBytes) {
    // Nothing of a connection that is not logged in is parsed.
    if (!loggedIn_) return Error(loginFailure_);
    if (rightsFromDirectory_ && !context_.users->CurrentRights(user_, rights_)) {
        // Removed from the users file: this answer is the last.
        loggedIn_ = false;
        loginFailure_ = "user " + user_ + " is no longer a user of this server";
        VLOG(kInfo, "cmd#" << id_ << " user " << Printable(user_)
                           << " left the users file; closing");
        return Error(loginFailure_);
    }
    RADOZEZ::UQXmlDocument document;
    Request request;
    std::string why;
    if (!ParseRequest(document, text, request, why)) {
        VLOG(kWarn, "cmd#" << id_ << " " << why);
        return Error(why);
    }
    // Only a batch mk carries more than a few paths.
    if (frameBytes > kMaxPlainRequestFrame &&
        !(request.type == Type::kMk && request.Attribute(L"batch") == L"1")) {
        why = "a " + CommandName(request.type) + " request may be at most " +
              std::to_string(kMaxPlainRequestFrame >> 10) +
              " KiB; only a batch mk may be larger";
        VLOG(kWarn, "cmd#" << id_ << " " << why);
        return Error(why);
    }
    std::wstring answer;
    try {
        answer = Dispatch(request);
    } catch (const std::bad_alloc&) {
        answer = Error("the server ran out of memory for this request");
    }
    if (VELK::IsErrorAnswer(answer)) {
        context_.metrics.Refused(Refusal::kCommand);
        VLOG(kInfo, "cmd#" << id_ << " " << CommandName(request.type) << " refused: "
                           << Printable(answer.substr(6)));
    } else {
        VLOG(kDebug, "cmd#" << id_ << " " << CommandName(request.type) << " answered ("
                            << answer.size() << " characters)");
    }
    return answer;
}

// out may already hold the parsed path when the right is refused, so it is to be used only after
// true.
bool CommandSession::Path(const Request& request, const wchar_t* attribute, Access access,
                          RemotePath& out, std::string& why) {
    const std::wstring text = request.Attribute(attribute);
    if (!ParseRemotePath(context_.disks, text, out, why)) {
        // Puts the path as the client wrote it in front, because a text that failed to parse has
        // no RemotePath to show.
        why = WideToUtf8(text) + ": " + why;
        return false;
    }
    return May(out, access, why);
}

bool CommandSession::NewPath(const Request& request, const wchar_t* attribute, RemotePath& out,
                             std::string& why) {
    return Path(request, attribute, Access::kWrite, out, why) && CheckNewPath(out, why);
}

// The path has to come from a successful parse: its disk pointer is followed without a check. The
// rights are those of the login, not of the moment.
bool CommandSession::May(const RemotePath& path, Access access, std::string& why) {
    return MayUse(*path.disk, rights_, user_, access, why);
}

// Called only after the change has succeeded, so its log line stands for something done. what is a
// verb phrase that reads on into the path, as in "removed the unfinished upload of".
std::wstring CommandSession::Done(const char* what, const RemotePath& path) {
    VLOG(kInfo, "cmd#" << id_ << " user " << Printable(user_) << " " << what << " "
                       << Printable(path.text));
    return L"OK";
}

std::wstring CommandSession::Done(const char* what, const RemotePath& from,
                                  const std::wstring& to) {
    VLOG(kInfo, "cmd#" << id_ << " user " << Printable(user_) << " " << what << " "
                       << Printable(from.text) << " to " << Printable(to));
    return L"OK";
}

std::wstring CommandSession::Listing(const Request& request, bool files) {
    RemotePath folder;
    std::string why;
    if (!Path(request, L"source_path", Access::kRead, folder, why)) return Error(why);
    std::vector<EntryInfo> entries;
    if (const StorageError failed = ListFolder(folder, entries, !files)) return Error(AnswerText(failed));
    return FolderListing(folder, entries, files);
}

std::wstring CommandSession::FolderSizeAnswer(const Request& request) {
    RemotePath folder;
    std::string why;
    // The size of "<folder>\.velk-partial.<name>" (a name no real file can
    // have) is what the unfinished upload of <folder>\<name> holds for this
    // user and session text: a client that resumes learns where it will
    // continue.
    const std::wstring text = request.Attribute(L"source_path");
    const std::wstring prefix = RADOZEZ::Utf8ToWide(kPartialPrefix);
    const size_t cut = text.rfind(L'\\');
    if (cut != std::wstring::npos && text.compare(cut + 1, prefix.size(), prefix) == 0) {
        const std::wstring targetText = text.substr(0, cut + 1) + text.substr(cut + 1 + prefix.size());
        if (!ParseRemotePath(context_.disks, targetText, folder, why)) return Error(WideToUtf8(text) + ": " + why);
        if (!May(folder, Access::kRead, why)) return Error(why);
        int64_t held = 0;
        if (StorageError failed = HeldFor(folder, PartialOwner::Of(user_, session_), held)) {
            failed.what = text;  // the name asked for, with its prefix
            return Error(AnswerText(failed));
        }
        return RADOZEZ::NumberToWString(static_cast<long long>(held));
    }
    if (!Path(request, L"source_path", Access::kRead, folder, why)) return Error(why);
    struct stat status {};
    if (const StorageError failed = StatPath(folder, status)) return Error(AnswerText(failed));
    if (S_ISREG(status.st_mode)) return RADOZEZ::NumberToWString(static_cast<long long>(status.st_size));
    int64_t total = 0;
    if (const StorageError failed = FolderSize(folder, total)) return Error(AnswerText(failed));
    return RADOZEZ::NumberToWString(static_cast<long long>(total));
}

std::wstring CommandSession::Mk(const Request& request) {
    std::string why;
    if (request.Attribute(L"batch") == L"1") {
        std::vector<RemotePath> folders;
        if (!ParseFolderTree(context_.disks, request.Attribute(L"path"), folders, why))
            return Error(why);
        // Every right before the first folder is made.
        for (const RemotePath& folder : folders) {
            if (!May(folder, Access::kWrite, why) || !CheckNewPath(folder, why)) return Error(why);
        }
        for (const RemotePath& folder : folders) {
            if (const StorageError failed = MakeFolders(folder)) return Error(AnswerText(failed));
        }
        VLOG(kInfo, "cmd#" << id_ << " user " << Printable(user_) << " made a tree of "
                           << folders.size() << " folders at " << Printable(folders[0].text));
        return L"OK";
    }
    RemotePath folder;
    if (!NewPath(request, L"path", folder, why)) return Error(why);
    if (const StorageError failed = MakeFolders(folder)) return Error(AnswerText(failed));
    return Done("made", folder);
}

std::wstring CommandSession::DelFile(const Request& request) {
    RemotePath file;
    std::string why;
    if (!Path(request, L"source_path", Access::kWrite, file, why)) return Error(why);
    struct stat status {};
    // Where only an unfinished upload of the name is left, that is what
    // goes (when it is this user's).
    if (StatPath(file, status).number == ENOENT) {
        bool removed = false;
        if (const StorageError failed = RemovePartialOf(file, PartialOwner::Of(user_, session_), removed))
            return Error(AnswerText(failed));
        if (removed) return Done("removed the unfinished upload of", file);
    }
    if (const StorageError failed = DeleteFile(file)) return Error(AnswerText(failed));
    return Done("deleted", file);
}

// Fills in only what belongs to the connection. Scope, folder and direction have to be set by the
// caller before.
uint16_t CommandSession::StartOwnGrant(Grant& grant, std::string& why) {
    grant.peer = peer_;
    grant.local = local_;
    grant.user = user_;
    grant.session = session_;
    grant.commandId = id_;
    grant.outstanding = outstanding_;
    return StartGrant(context_, grant, why);
}

std::wstring CommandSession::GrantAnswer(const Request& request, Direction direction,
                                         bool folder) {
    Grant grant;
    std::string why;
    const bool found = direction == Direction::kServerSends
                           ? Path(request, L"source_path", Access::kRead, grant.scope, why)
                           : NewPath(request, L"source_path", grant.scope, why);
    if (!found) return Error(why);
    const auto refused = [&grant](const char* reason) {
        return Error(AnswerText(StorageError::Refused(grant.scope, reason)));
    };
    struct stat status {};
    const StorageError missing = StatPath(grant.scope, status);
    const bool exists = !missing;
    if (direction == Direction::kServerSends && !folder) {
        if (!exists) return Error(AnswerText(missing));
        if (!S_ISREG(status.st_mode)) return refused("not a file");
    } else if (!exists && missing.number != ENOENT) {
        // A path that leads outside its disk, through a file, and the like.
        return Error(AnswerText(missing));
    } else if (!folder) {
        if (grant.scope.IsRoot()) return refused("a disk's root is not a file");
        if (exists && S_ISDIR(status.st_mode)) return refused("a folder of that name is in the way");
    } else if (exists && !S_ISDIR(status.st_mode)) {
        return refused("not a folder");
    }
    grant.folder = folder;
    grant.direction = direction;
    // A single-file upload is offered its bytes behind the announcement,
    // behind the port's terminator (a library that does not know it reads
    // the port).
    const bool eager = !folder && direction == Direction::kServerReceives;
    if (eager) grant.eagerBytes = VELK::kEagerBytes;
    const uint16_t port = StartOwnGrant(grant, why);
    if (port == 0) return Error(why);
    if (eager) return VELK::GrantWithEagerOffer(port, grant.eagerBytes);
    return RADOZEZ::NumberToWString(static_cast<unsigned>(port));
}

std::wstring CommandSession::StructureAnswer(const Request& request) {
    Grant grant;
    std::string why;
    if (!Path(request, L"source_path", Access::kRead, grant.scope, why)) return Error(why);
    // Walks at once are few: each may hold a document of up to the largest
    // answer while it is read and widened.
    if (!context_.structureWalks.try_acquire_for(std::chrono::seconds(context_.config.ioTimeout)))
        return Error(WideToUtf8(grant.scope.text) +
                     ": the server is reading other folders' structure; try again shortly");
    struct Release {
        std::counting_semaphore<kStructureWalksAtOnce>& slots;
        ~Release() { slots.release(); }
    } release{context_.structureWalks};
    // The tree is read before the port is granted, so that a long walk does
    // not eat into the grant's time; the port goes into the document after.
    StructureDocument document;
    int error = 0;
    if (!document.Read(grant.scope, error)) {
        StorageError failed = StorageError::Failed(grant.scope, error);
        if (error == ENOTDIR) failed.refusal = "not a folder";
        if (error == EFBIG)
            failed.refusal = "its structure document would be larger than " +
                             std::to_string(kMaxAnswerPayload >> 20) +
                             " MiB, the largest answer this server sends; download its subfolders "
                             "one by one";
        return Error(AnswerText(failed));
    }
    grant.folder = true;
    grant.direction = Direction::kServerSends;
    const uint16_t port = StartOwnGrant(grant, why);
    if (port == 0) return Error(why);
    // A download's data connection always offers the folder window.
    return document.TakeText(port, VELK::kFolderWindow);
}

std::wstring CommandSession::TreeListingAnswer(const Request& request) {
    RemotePath folder;
    std::string why;
    if (!Path(request, L"source_path", Access::kRead, folder, why)) return Error(why);
    // The same few walks at once as the structure documents: each holds
    // up to a page of text.
    if (!context_.structureWalks.try_acquire_for(std::chrono::seconds(context_.config.ioTimeout)))
        return Error(WideToUtf8(folder.text) + ": the server is reading other folders' structure; try again shortly");
    struct Release {
        std::counting_semaphore<kStructureWalksAtOnce>& slots;
        ~Release() { slots.release(); }
    } release{context_.structureWalks};
    std::wstring answer;
    if (const StorageError failed = ListTree(folder, WideToUtf8(request.Attribute(L"after")), answer))
        return Error(AnswerText(failed));
    return answer;
}

std::wstring CommandSession::Dispatch(const Request& request) {
    RemotePath source;
    RemotePath target;
    std::string why;
    switch (request.type) {
        case Type::kListDisk:
            return DiskListing(context_.disks, rights_);
        case Type::kDir:
            return Listing(request, false);
        case Type::kListFile:
            return Listing(request, true);
        case Type::kFolderSize:
            return FolderSizeAnswer(request);
        case Type::kListTree:
            return TreeListingAnswer(request);
        case Type::kMk:
            return Mk(request);
        case Type::kRm:
            if (!Path(request, L"source_path", Access::kWrite, source, why)) return Error(why);
            if (const StorageError failed = RemoveFolder(source)) return Error(AnswerText(failed));
            return Done("removed folder", source);
        case Type::kDelFile:
            return DelFile(request);
        case Type::kRename:
            if (!Path(request, L"source_path", Access::kWrite, source, why)) return Error(why);
            // A new name with a separator is a full path in the same disk:
            // a move between folders.
            if (request.Attribute(L"new_name").find(L'\\') != std::wstring::npos) {
                if (!NewPath(request, L"new_name", target, why)) return Error(why);
                if (const StorageError failed = MoveEntry(source, target)) return Error(AnswerText(failed));
                return Done("moved", source, target.text);
            }
            {
                std::string name;
                if (!CheckNewName(request.Attribute(L"new_name"), name, why))
                    return Error("new name: " + why);
            }
            if (const StorageError failed = RenameEntry(source, request.Attribute(L"new_name")))
                return Error(AnswerText(failed));
            {
                // The new name within the same folder, as a whole path.
                const std::wstring trimmed = source.Trimmed();
                const size_t slash = trimmed.rfind(L'\\');
                const std::wstring folder =
                    slash == std::wstring::npos ? trimmed + L"\\" : trimmed.substr(0, slash + 1);
                return Done("renamed", source, folder + request.Attribute(L"new_name"));
            }
        case Type::kCopy:
            if (!Path(request, L"source_path", Access::kRead, source, why) ||
                !NewPath(request, L"to", target, why))
                return Error(why);
            if (const StorageError failed = CopyFile(source, target)) return Error(AnswerText(failed));
            return Done("copied file", source, target.text);
        case Type::kCopyFolder:
            if (!Path(request, L"source_path", Access::kRead, source, why) ||
                !NewPath(request, L"to", target, why))
                return Error(why);
            if (const StorageError failed = CopyFolder(source, target)) return Error(AnswerText(failed));
            return Done("copied folder", source, target.text);
        case Type::kUpload:
            return GrantAnswer(request, Direction::kServerReceives, false);
        case Type::kDownload:
            return GrantAnswer(request, Direction::kServerSends, false);
        case Type::kUploadFolder:
            return GrantAnswer(request, Direction::kServerReceives, true);
        case Type::kFolderInfo:
            return StructureAnswer(request);
        case Type::kFileHash:
            if (!Path(request, L"source_path", Access::kRead, source, why)) return Error(why);
            VLOG(kDebug, "cmd#" << id_ << " user " << Printable(user_) << " hashes " << Printable(source.text));
            return FileHashAnswer(context_, source, request.Attribute(L"algorithm"),
                                  request.Attribute(L"offset"), request.Attribute(L"length"));
        case Type::kLogin:
            return Error("already logged in on this connection");
        default:
            return Error("unknown command type " + std::to_string(request.type));
    }
}

}  // namespace

std::string AnswerText(const StorageError& error) {
    std::string text = error.what.empty() ? std::string() : WideToUtf8(error.what) + ": ";
    return text + (error.refusal.empty() ? FailureText(error.number) : error.refusal);
}

// Reads the fields without judging them: true means a well-formed login request, not a valid user.
// On false, out is untouched.
bool ReadLoginRequest(const std::wstring& text, LoginRequest& out, std::string& why) {
    RADOZEZ::UQXmlDocument document;
    Request request;
    if (!ParseRequest(document, text, request, why)) return false;
    if (request.type != Type::kLogin) {
        why = "the first request of a connection must be the login request";
        return false;
    }
    out.sessionId = WideToUtf8(request.Attribute(L"sessionId"));
    out.loginServer = WideToUtf8(request.Attribute(L"LoginServer"));
    out.loginPort = WideToUtf8(request.Attribute(L"port"));
    out.user = WideToUtf8(request.Attribute(L"user"));
    out.password = WideToUtf8(request.Attribute(L"pwd"));
    // The second pair replaces the first as a whole, so a name from one is never tried with the
    // password of the other. If both names are empty, user stays empty and CheckPassword refuses
    // it.
    if (out.user.empty()) {
        out.user = WideToUtf8(request.Attribute(L"winUser"));
        out.password = WideToUtf8(request.Attribute(L"winUserPwd"));
    }
    return true;
}

std::wstring AnswerOneRequest(ServerContext& context, const std::wstring& text,
                              const std::string& user) {
    sockaddr_storage loopback{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(loopback);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CommandSession session(context, -1, loopback, loopback, ++context.nextId);
    session.AssumeLogin(user);
    return session.Answer(text, 2 * (static_cast<int64_t>(text.size()) + 1));
}

// Returns when the connection is finished, and the session's destructor then frees the user's
// slot. accepted is passed on so that time spent before this thread ran counts towards the login
// deadline.
void RunCommandSession(ServerContext& context, int fd, const sockaddr_storage& peer,
                       const sockaddr_storage& local, uint64_t id,
                       SessionTracker::Clock::time_point accepted) {
    CommandSession session(context, fd, peer, local, id, accepted);
    session.Run();
}

}  // namespace VELK_Server
