#include "engine/Transfers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>

#include "VELK_Cmd.h"
#include "engine/LaneLimits.h"
#include "engine/PartialDownload.h"
#include "engine/StalePartials.h"
#include "engine/TaskWatch.h"
#include "engine/TransferLanes.h"
#include "localtree/LocalTree.h"
#include "protocol/DataProtocol.h"
#include "protocol/FolderTree.h"
#include "protocol/PartialName.h"
#include "records/ResumeState.h"
#include "session/FolderBatch.h"
#include "session/RemoteNames.h"
#include "session/Session.h"
#include "view/ExitCodes.h"
#include "view/JsonSummary.h"
#include "view/Listing.h"
#include "view/Messages.h"
#include "view/Units.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

// The run looks at its tasks as often as the bar redraws; the lanes' events
// and a stop signal wake it earlier.
constexpr auto kTick = std::chrono::milliseconds(200);
// The pause between tries doubles up to this.
constexpr double kMaxRetryWaitSeconds = 60.0;
// A file that changes while it is read is sent again at most this often.
constexpr int kChangedTries = 2;
// Folder records are rewritten at most this often (and at every end).
constexpr auto kStateSaveInterval = std::chrono::milliseconds(500);

volatile sig_atomic_t stopSignal = 0;
// The run's wake-up, so that a stop is seen at once, not at the next tick.
volatile sig_atomic_t stopWakeFd = -1;

void OnStopSignal(int sig) {
    if (stopSignal != 0) {
        // A second Ctrl-C: the person does not want to wait.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    stopSignal = sig;
    const int saved = errno;
    const char byte = 1;
    if (stopWakeFd >= 0) (void)!write(stopWakeFd, &byte, 1);
    errno = saved;
}

// SIGINT and SIGTERM stop the transfer instead of the process while it
// runs. SA_RESTART keeps the library's own system calls going meanwhile.
class StopSignals {
public:
    StopSignals() {
        stopSignal = 0;
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGTERM, &action, &oldTerm_);
    }
    ~StopSignals() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

const char* Verb(TransferKind kind) {
    switch (kind) {
    case TransferKind::PutFile: return "put";
    case TransferKind::GetFile: return "get";
    case TransferKind::PutTree: return "put -r";
    case TransferKind::GetTree: return "get -r";
    }
    return "";
}

std::string Summary(const TransferRequest& r, const ProgressView& view, int32_t files) {
    std::string line = std::string(Verb(r.kind())) + " " + r.label + ": ";
    if (files >= 0) line += std::to_string(files) + (files == 1 ? " file, " : " files, ");
    int64_t total = view.shownTotal() >= 0 ? view.shownTotal() : view.shownDone();
    double seconds = view.elapsedSeconds();
    int64_t moved = view.movedBytes();
    line += FormatBytes(total) + " in " + FormatDuration(seconds);
    if (seconds > 0) line += " (" + FormatRate(static_cast<double>(moved) / seconds) + ")";
    if (total > moved && moved >= 0) line += ", " + FormatBytes(total - moved) + " were already there";
    static const std::vector<std::string> kNone;
    const std::vector<std::string>& leftOut = r.tree() ? r.tree()->leftOut : kNone;
    if (!leftOut.empty()) {
        // Named, a few of them: the rest only counted.
        constexpr size_t kNamed = 5;
        line += "; left out " + std::to_string(leftOut.size()) + ": ";
        for (size_t i = 0; i < leftOut.size() && i < kNamed; ++i)
            line += (i ? ", " : "") + OneLine(leftOut[i]);
        if (leftOut.size() > kNamed) line += " and " + std::to_string(leftOut.size() - kNamed) + " more";
    }
    return line + "\n";
}

// False when the text could not be written whole (a closed or full output).
bool WriteOut(int fd, const std::string& text) {
    if (text.empty()) return true;
    if (fd == STDOUT_FILENO) {
        const bool whole = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
        return std::fflush(stdout) == 0 && whole;
    }
    std::fflush(stdout);
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Whether the tree is still the one the record was written for: the count
// of finished entries names the first entries of the tree's own order, so a
// tree whose names, sizes or times changed must start again.
bool SameTree(const TransferRequest& r, const ResumePoint& point) {
    return !r.tree()->digest.empty() && point.identity == ResumeIdentity(TreeIdentity{r.tree()->digest});
}

// D:/backup, d:\backup\ and D:\\backup name one file or folder on the server.
std::string NormalRemote(const std::string& text) {
    std::string remote;
    for (char c : text)
        if (c != '\\' || remote.empty() || remote.back() != '\\') remote.push_back(c);
    while (remote.size() > 3 && remote.back() == '\\') remote.pop_back();
    if (remote.size() >= 2 && remote[1] == ':' && remote[0] >= 'a' && remote[0] <= 'z')
        remote[0] = static_cast<char>(remote[0] - 'a' + 'A');
    return remote;
}

// A session text no other transfer uses: the server resumes an upload only
// for the session text that started it.
std::string FreshSession() {
    unsigned char bytes[16] = {};
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, bytes, sizeof bytes) : -1;
    if (fd >= 0) close(fd);
    if (n != static_cast<ssize_t>(sizeof bytes)) {
        // Without the device: time and process still tell runs apart.
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        std::snprintf(reinterpret_cast<char*>(bytes), sizeof bytes, "%08lx%07x", static_cast<long>(now.tv_nsec),
                      static_cast<unsigned>(getpid()));
    }
    std::string text = "velk-";
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        text += hex;
    }
    return text;
}

// After a broken upload: whether the server's disk has run out of room.
// Says so and returns true when its free space is below what was still to
// be sent (or below a block).
bool ReportFullDisk(const ServerCalls& calls, const TransferRequest& r, int64_t stillToSend) {
    const std::string remote = ToUtf8(r.remote);
    if (remote.size() < 2 || remote[1] != ':') return false;
    std::wstring answer = calls.ListDisks();
    if (calls.client().GetErrorNumber() != 0) return false;
    std::optional<std::vector<ListingEntry>> disks = ParseListing(ToUtf8(answer));
    if (!disks) return false;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(remote[0])));
    constexpr int64_t kRoom = 1 << 20;
    for (const ListingEntry& d : *disks) {
        if (d.name.empty() || std::toupper(static_cast<unsigned char>(d.name[0])) != letter || d.free < 0) continue;
        if (d.free >= std::max(stillToSend, kRoom)) return false;
        ReportError(std::string("the server's disk ") + letter + ": is full (" + FormatBytes(d.free) +
                    " free); make room there, then run the same command again to continue");
        return true;
    }
    return false;
}

// What the server holds of the upload to remote for this login (its user
// and session text): the size of the name with the partial prefix, which
// no real file can have. -1 when the server does not answer with a number
// (a server without that convention refuses the name).
int64_t HeldOnServer(const ServerCalls& calls, const std::wstring& remote) {
    const size_t cut = remote.rfind(L'\\');
    if (cut == std::wstring::npos) return -1;
    const std::wstring query = remote.substr(0, cut + 1) + FromUtf8(VELK::kPartialPrefix) + remote.substr(cut + 1);
    std::wstring answer;
    int64_t held = -1;
    if (calls.FolderSize(query, answer) != 0 ||
        !ParseSize(ToUtf8(answer), held))
        held = -1;
    return held;
}

// Whether a single upload's first reading fits a resume at held: no block
// moved yet, whole blocks after it, or the whole file.
bool FitsResumeAt(const TaskSnapshot& s, int64_t held) {
    constexpr int64_t kBlock = static_cast<int64_t>(VELK::kBlockSize);
    if (s.doneSize == held) return true;
    if (s.doneSize > held && (s.doneSize - held) % kBlock == 0) return true;
    // A file the server takes with its announcement is sent whole, from 0,
    // and shows no more than this: no resume is claimed for it.
    return s.totalSize > VELK::kEagerBytes && s.doneSize == s.totalSize && held < s.totalSize;
}

std::string ResumeCommandHint(const TransferRequest& r) {
    // A sync keeps no record: it finds what is left by itself.
    if (r.tree() && r.stream) return "run the same command again to continue";
    return r.tree() ? "run the same command with --resume to continue"
                            : "run the same command again to continue where it stopped";
}

std::wstring RemoteRelative(const std::string& relative) { return WithRemoteSeparators(FromUtf8(relative)); }

// The tree's top at both ends (a single file: the file): put -r sends
// LOCAL as REMOTE\<its name>, get -r fetches REMOTE as LOCAL/<its name>.
std::wstring RemoteTopOf(const TransferRequest& r) {
    const TreeMove* tree = r.tree();
    if (tree && !tree->remoteTop.empty()) return tree->remoteTop;
    return r.kind() == TransferKind::PutTree ? RemoteJoin(r.remote, FromUtf8(r.label)) : r.remote;
}

std::string LocalTopOf(const TransferRequest& r) {
    if (const auto* up = std::get_if<FileUpload>(&r.what)) return up->path;
    if (const auto* down = std::get_if<FileDownload>(&r.what)) return down->path;
    const TreeMove& tree = *r.tree();
    if (!tree.localTop.empty()) return tree.localTop;
    return r.kind() == TransferKind::GetTree ? tree.local + "/" + ToUtf8(RemoteLeaf(r.remote)) : tree.local;
}

// The bytes a run moves, when known before it starts (-1: the tasks say).
int64_t KnownTotal(const TransferRequest& r) {
    if (const TreeMove* tree = r.tree()) return tree->bytes;
    if (const auto* up = std::get_if<FileUpload>(&r.what)) return up->read.size;
    return -1;
}

// The local files a run reads or writes, as they were chosen.
std::vector<TreeFile> FilesOf(const TransferRequest& r) {
    if (const TreeMove* tree = r.tree()) return tree->files;
    if (const auto* up = std::get_if<FileUpload>(&r.what)) return {up->read};
    return {};
}

// One part of a run, as the main thread keeps it.
struct RunPart {
    PartTask task;
    std::string name;  // how messages name it: its remote path
    int32_t files = 1;
    int64_t bytes = 0;
    // A file download is written under staging and put into place as
    // final once whole, with the remote time modified (-1: left alone).
    std::string staging;
    std::string final;
    int64_t modified = -1;
    int attempts = 0;
    // An upload: the local files it reads (indexes of the request's tree
    // files), checked once it went through.
    std::vector<size_t> reads;
    int changedTries = 0;
    // A tree's part: its files (indexes of the request's tree files, in
    // the tree's order), and how many of them were said to have arrived.
    std::vector<size_t> members;
    size_t arrivedSaid = 0;
};

// What the main thread reads of a running part's task.
// A failure under the name of what failed; the server's answers often
// begin with that name already.
std::string Named(const std::string& name, const std::string& text) {
    return text.rfind(name + ":", 0) == 0 ? text : name + ": " + text;
}

int64_t SmallestSize(const std::vector<TreeFile>& files) {
    if (files.empty()) return 0;
    return std::min_element(files.begin(), files.end(), [](const TreeFile& a, const TreeFile& b) {
               return a.size < b.size;
           })->size;
}

struct PartWatch {
    size_t part = 0;
    const VELK::CLSS* record = nullptr;
    int64_t base = 0;  // the part's bytes before this try
    int32_t seenFinished = 0;
    int64_t previousDone = 0;
    TaskSnapshot last;
};

// What a single file adds to the run: where the display starts, and the
// record of its staging file.
struct SingleFileSide {
    std::function<void(const TaskSnapshot&)> reading;
    std::function<void()> note;
};

// The one runner of every transfer: its parts go to lanes, and everything
// the lanes report is judged here, on the main thread, which alone keeps
// the progress, the record and the view.
class TransferRun {
public:
    TransferRun(Session& session, const TransferRequest& request, ProgressView& view,
                std::optional<ResumeState>& state, ResumePoint& point, std::vector<RunPart> parts,
                std::vector<PartProgress> progress, SingleFileSide* single)
        : session_(session), request_(request), view_(view), state_(state), point_(point),
          parts_(std::move(parts)), progress_(std::move(progress)), single_(single),
          tree_(request.tree() != nullptr), knownTotal_(KnownTotal(request)), files_(FilesOf(request)),
          smallestFile_(SmallestSize(files_)), localTop_(LocalTopOf(request)), remoteTop_(RemoteTopOf(request)),
          failures_(tree_ ? request.tree()->refused : std::vector<std::string>{}) {}

    int Go();

    // Saves the record, at most every kStateSaveInterval unless forced.
    void Save(bool force);
    int Interrupted();

private:
    struct Fatal {
        std::string name;  // the part that failed
        std::wstring text;
        long number = 0;
    };
    void Handle(LaneEvent& event);
    void Ended(size_t part, const LaneEvent& event);
    void PartFailed(size_t part, const std::wstring& text, long number);
    void Look(PartWatch& watch, const TaskSnapshot& s);
    void CheckReads(size_t part);
    // What arrived and what failed, for -v and --json.
    void SayArrived(const std::string& from, const std::string& to, int64_t size);
    void PartArrived(size_t part, const std::wstring& failureList);
    void AddFailure(const std::string& name, const std::string& reason);
    std::string LocalOf(const TreeFile& file) const {
        return file.relative.empty() ? localTop_ : localTop_ + "/" + file.relative;
    }
    std::wstring RemoteOf(const TreeFile& file) const {
        return file.relative.empty() ? remoteTop_ : RemoteJoin(remoteTop_, RemoteRelative(file.relative));
    }
    ProgressSample Sample() const;
    int Fail(const Fatal& fatal);
    int Finish();

    Session& session_;
    const TransferRequest& request_;
    ProgressView& view_;
    std::optional<ResumeState>& state_;
    ResumePoint& point_;
    std::vector<RunPart> parts_;
    std::vector<PartProgress> progress_;
    SingleFileSide* single_;
    const bool tree_;
    int64_t knownTotal_;
    // The local files of an upload as they were when the run chose them.
    std::vector<TreeFile> files_;
    int64_t smallestFile_ = 0;  // of files_, for a bound of finished bytes
    const std::string localTop_;    // uploads: the local file or folder
    const std::wstring remoteTop_;  // uploads: the remote file or folder

    std::chrono::steady_clock::time_point lastSave_{};
    std::vector<size_t> waiting_;  // next at the back
    std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> retrying_;
    std::vector<std::optional<PartWatch>> running_;  // per lane
    std::vector<bool> busy_;                         // per lane
    LaneLimits limits_{0};                           // the lanes the server took
    std::vector<std::string> failures_;              // one line each, named
    std::optional<Fatal> fatal_;
    std::optional<std::string> localFatal_;  // said as it is
    bool noWorker_ = false;
};

void TransferRun::Save(bool force) {
    if (!state_) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - lastSave_ < kStateSaveInterval) return;
    lastSave_ = now;
    if (tree_) {
        point_.parts = progress_;
        point_.finished = 0;
        point_.bytes = 0;
        for (const PartProgress& p : progress_) {
            point_.finished += p.finished;
            point_.bytes += p.bytes;
        }
    }
    if (!state_->Save(point_)) {
        static bool warned = false;
        if (!warned) ReportError("cannot write the resume record " + state_->path());
        warned = true;
    }
}

int TransferRun::Interrupted() {
    view_.Clear();
    Save(true);
    // Ending the object cancels the worker at its next block; a download
    // keeps its trailer, an upload its part on the server.
    session_.EndTransfers();
    if (single_) single_->note();
    std::string how = stopSignal == SIGTERM ? "terminated" : "interrupted";
    ReportError(how + "; " + ResumeCommandHint(request_));
    return kExitInterrupted;
}

void TransferRun::Look(PartWatch& w, const TaskSnapshot& s) {
    PartProgress& p = progress_[w.part];
    if (parts_[w.part].task.kind == PartTask::Kind::Folder && s.finishedCount > w.seenFinished) {
        // A lower bound of the bytes of the finished entries: the previous
        // reading was taken while fewer were finished (it was followed by
        // a smaller count). Where the server confirms files in a window,
        // readings are apart by many files, so the count times the
        // smallest file's size bounds them too.
        w.seenFinished = s.finishedCount;
        p.finished = w.seenFinished;
        p.bytes = std::max(w.base + w.previousDone, int64_t{w.seenFinished} * smallestFile_);
    }
    w.previousDone = s.doneSize;
    w.last = s;
    if (knownTotal_ < 0 && parts_.size() == 1 && (s.totalSize > 0 || s.doneSize > 0)) knownTotal_ = s.totalSize;
}

ProgressSample TransferRun::Sample() const {
    ProgressSample sample;
    sample.total = knownTotal_;
    for (const PartProgress& p : progress_) {
        sample.done += p.bytes;
        if (tree_) sample.filesDone = std::max(sample.filesDone, 0) + p.finished;
    }
    for (const std::optional<PartWatch>& w : running_)
        if (w) sample.done += w->base + w->last.doneSize - progress_[w->part].bytes;
    if (tree_) sample.filesTotal = static_cast<int32_t>(files_.size());
    return sample;
}

void TransferRun::PartFailed(size_t i, const std::wstring& text, long number) {
    RunPart& part = parts_[i];
    // The one classification of a failure: the library's public rule.
    const bool connection = VELK::IsConnectionFailure(static_cast<int32_t>(number));
    if (connection && part.attempts < session_.retry.retries) {
        const double pause =
            std::min(kMaxRetryWaitSeconds, session_.retry.waitSeconds * std::pow(2.0, part.attempts));
        ++part.attempts;
        view_.Clear();
        char note[96];
        std::snprintf(note, sizeof note, "; trying again in %s (%d of %d)", FormatDuration(pause).c_str(),
                      part.attempts, session_.retry.retries);
        // Said as the final message would be; a try that may still
        // succeed leaves the exit status as it was.
        const int noted = RefinedExit(kExitFailure);
        const std::string why = DescribeFailure(text, number, CurrentFailureContext());
        ForgetFailureExit();
        NoteFailureExit(noted);
        ReportError(Named(OneLine(part.name), why) + note);
        retrying_.emplace_back(std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(pause)),
                               i);
        return;
    }
    if (connection || part.task.kind == PartTask::Kind::Folder || !tree_) {
        // The run cannot go on without what broke; the first cause is said.
        if (!fatal_) fatal_ = Fatal{part.name, text, number};
        return;
    }
    // A single file of a tree that was refused fails alone, as in a folder task.
    AddFailure(OneLine(part.name), OneLine(text));
    progress_[i].done = true;
}

void TransferRun::Ended(size_t i, const LaneEvent& event) {
    RunPart& part = parts_[i];
    PartProgress& p = progress_[i];
    const TaskOutcome& outcome = event.outcome;
    if (outcome.state == TaskState::Failed) {
        PartFailed(i, outcome.text, outcome.number);
        return;
    }
    if (outcome.state == TaskState::DoneWithFailures) {
        std::wistringstream lines(outcome.text);
        std::wstring line;
        while (std::getline(lines, line))
            if (!line.empty()) {
                failures_.push_back(OneLine(line));
                if (request_.report) request_.report->Failed(DescribeFileFailure(line));
            }
    }
    bool placed = true;
    if (outcome.state != TaskState::DoneWithFailures && !part.staging.empty()) {
        // Whole: into place in one step, over any older copy.
        if (part.modified >= 0) {
            struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(part.modified), 0}};
            utimensat(AT_FDCWD, part.staging.c_str(), times, 0);
        }
        if (rename(part.staging.c_str(), part.final.c_str()) != 0) {
            placed = false;
            const std::string why = std::string("cannot put the fetched file into place (") + std::strerror(errno) +
                                    "); it is kept as " + OneLine(part.staging);
            if (tree_)
                AddFailure(OneLine(part.final), why);
            else if (!localFatal_)
                localFatal_ = Named(OneLine(part.final), why);
        }
    }
    p.done = true;
    p.finished = part.files;
    p.bytes = tree_ ? part.bytes : std::max(part.bytes, event.snapshot.totalSize);
    if (!tree_ && knownTotal_ < 0) knownTotal_ = std::max<int64_t>(event.snapshot.totalSize, 0);
    if (placed) PartArrived(i, outcome.state == TaskState::DoneWithFailures ? outcome.text : std::wstring());
    // Last: it may add parts.
    if (part.task.upload) CheckReads(i);
}

void TransferRun::AddFailure(const std::string& name, const std::string& reason) {
    failures_.push_back(Named(name, reason));
    if (request_.report) request_.report->Failed(name, reason);
}

void TransferRun::SayArrived(const std::string& from, const std::string& to, int64_t size) {
    if (request_.report) request_.report->Arrived(size);
    if (!request_.verbose) return;
    view_.Clear();
    const bool upload = request_.kind() == TransferKind::PutFile || request_.kind() == TransferKind::PutTree;
    WriteOut(request_.outFd, std::string(upload ? "sent " : "fetched ") + OneLine(from) + " to " + OneLine(to) + "\n");
}

// A part went through: its files arrived, but for those its failure list
// names. A folder part's files are said here, at its end: the library
// counts a failed file among the finished ones, and its list of failures
// is only whole (and safe to read) once the task ended.
void TransferRun::PartArrived(size_t i, const std::wstring& failureList) {
    RunPart& part = parts_[i];
    const bool upload = part.task.upload;
    if (!tree_) {
        const auto* up = std::get_if<FileUpload>(&request_.what);
        const std::string local = request_.stream ? (up ? "standard input" : "standard output")
                                                  : (up ? up->path : part.final);
        const std::string remote = ToUtf8(request_.remote);
        SayArrived(upload ? local : remote, upload ? remote : local, progress_[i].bytes);
        return;
    }
    const std::string failures = ToUtf8(failureList);
    // Whether the list names path as a whole name (not the start of a longer one).
    auto named = [&failures](const std::string& path) {
        for (size_t at = failures.find(path); at != std::string::npos; at = failures.find(path, at + 1)) {
            const size_t end = at + path.size();
            if (end == failures.size() || failures[end] == ' ' || failures[end] == ':' || failures[end] == '\n')
                return true;
        }
        return false;
    };
    const std::vector<TreeFile>& files = request_.tree()->files;
    for (; part.arrivedSaid < part.members.size(); ++part.arrivedSaid) {
        const TreeFile& file = files[part.members[part.arrivedSaid]];
        const std::string local = LocalOf(file), remote = ToUtf8(RemoteOf(file));
        if (!failures.empty() && (named(local) || named(remote))) continue;
        SayArrived(upload ? local : remote, upload ? remote : local, file.size);
    }
}

// A file that changed while the library read it may be stored as neither
// version: it is sent again, as it is now, up to kChangedTries times.
void TransferRun::CheckReads(size_t i) {
    const std::vector<size_t> reads = parts_[i].reads;
    for (size_t index : reads) {
        TreeFile& file = files_[index];
        const std::string path = LocalOf(file);
        if (StillAsWalked(path, file)) continue;
        RunPart again;
        if (parts_[i].task.kind == PartTask::Kind::File) {
            again = parts_[i];
        } else {
            again.name = ToUtf8(RemoteOf(file));
            again.task.upload = true;
            again.task.local = FromUtf8(path);
            again.task.remote = RemoteOf(file);
            again.reads = {index};
        }
        if (again.changedTries >= kChangedTries) {
            AddFailure(OneLine(path), "changed while being read, " + std::to_string(kChangedTries + 1) +
                                          " times; the copy at " + OneLine(again.name) + " may be of neither version");
            continue;
        }
        ++again.changedTries;
        again.attempts = 0;
        again.bytes = 0;
        if (!ReadStamps(path, file)) {
            AddFailure(OneLine(path), "went away while being read");
            continue;
        }
        again.bytes = file.size;
        if (knownTotal_ >= 0) knownTotal_ += file.size;
        view_.Clear();
        ReportError(OneLine(path) + ": changed while being read; sending it again");
        parts_.push_back(std::move(again));
        PartProgress p;
        p.kind = 'f';
        p.relative = file.relative;
        progress_.push_back(p);
        waiting_.push_back(parts_.size() - 1);
    }
}

void TransferRun::Handle(LaneEvent& event) {
    switch (event.kind) {
    case LaneEvent::Kind::Started:
        // The server answered: a connection that breaks later is no sign
        // of a port that is not a velk server.
        NoteAnswer();
        limits_.Started(event.lane);
        running_[event.lane] = PartWatch{event.part, event.record, progress_[event.part].bytes,
                                         progress_[event.part].finished, 0, {}};
        return;
    case LaneEvent::Kind::Reading:
        if (std::optional<PartWatch>& w = running_[event.lane]) Look(*w, event.snapshot);
        if (single_) single_->reading(event.snapshot);
        return;
    case LaneEvent::Kind::Ended:
        if (std::optional<PartWatch>& w = running_[event.lane]) Look(*w, event.snapshot);
        if (single_) single_->reading(event.snapshot);
        running_[event.lane].reset();
        busy_[event.lane] = false;
        Ended(event.part, event);
        return;
    case LaneEvent::Kind::StartFailed: {
        busy_[event.lane] = false;
        std::string note;
        if (limits_.TurnedAway(event.lane, event.outcome.text,
                               VELK::IsConnectionFailure(event.outcome.number), note)) {
            // Not a try of the part: it waits for a lane that remains.
            waiting_.push_back(event.part);
            if (!note.empty()) {
                view_.Clear();
                ReportError(note);
            }
            return;
        }
        PartFailed(event.part, event.outcome.text, event.outcome.number);
        return;
    }
    case LaneEvent::Kind::NoWorker:
        busy_[event.lane] = false;
        noWorker_ = true;
        return;
    }
}

int TransferRun::Fail(const Fatal& fatal) {
    view_.Clear();
    Save(true);
    const bool connection = VELK::IsConnectionFailure(static_cast<int32_t>(fatal.number));
    const bool upload = request_.kind() == TransferKind::PutFile || request_.kind() == TransferKind::PutTree;
    bool said = false;
    if (upload && connection && session_.HasClient()) {
        // A full disk is the cause, not the broken connection it made.
        const ProgressSample sample = Sample();
        const int64_t total = knownTotal_ >= 0 ? knownTotal_ : point_.treeBytes;
        said = ReportFullDisk(session_.calls(), request_, total >= 0 ? total - sample.done : 0);
    }
    // The other parts stop at their next block.
    session_.EndTransfers();
    // A full disk is said as the cause; the broken connection it made is
    // not described (nor counted as a network failure).
    const std::string why =
        said ? "the server's disk is full" : DescribeFailure(fatal.text, fatal.number, CurrentFailureContext());
    if (!said) ReportError(Named(OneLine(fatal.name), why));
    if (request_.report) request_.report->Failed(OneLine(fatal.name), why);
    if (single_) single_->note();
    // What was moved is kept (the server's part of an upload, the staging
    // file of a download, the record of a tree).
    if (connection && !said) ReportError(ResumeCommandHint(request_));
    return 1;
}

int TransferRun::Finish() {
    if (!failures_.empty()) {
        // Not everything arrived: no summary. The record goes, as it
        // counts the failed entries among the finished ones.
        view_.Clear();
        if (state_) state_->Remove();
        for (const std::string& line : failures_) ReportError(line);
        const size_t failed = failures_.size();
        ReportError(std::to_string(failed) + (failed == 1 ? " file" : " files") + " of the folder failed");
        return tree_ ? kExitPartial : kExitFailure;
    }
    if (request_.complete && !request_.complete()) {
        view_.Clear();
        return 1;
    }
    ProgressSample sample = Sample();
    if (sample.total < 0) sample.total = sample.done;
    sample.done = std::max(sample.done, sample.total);
    view_.Finish(sample);
    if (state_) state_->Remove();
    if (request_.summary &&
        !WriteOut(request_.outFd, Summary(request_, view_, tree_ ? sample.filesDone : -1))) {
        ReportError(std::string("the summary could not be written: ") + std::strerror(errno));
        return 1;
    }
    return 0;
}

int TransferRun::Go() {
    Save(true);
    if (request_.report && tree_)
        for (const std::string& line : request_.tree()->refused) request_.report->Failed(line);
    if (point_.bytes > 0) view_.SetStartingPoint(point_.bytes);
    for (size_t i = parts_.size(); i-- > 0;)
        if (!progress_[i].done) waiting_.push_back(i);
    const size_t jobs = static_cast<size_t>(std::max(1, request_.jobs));
    session_.ExpectWorkers();
    TransferLanes lanes(session_, std::max<size_t>(1, std::min(jobs, waiting_.size())), single_ != nullptr,
                        static_cast<size_t>(std::max(0, request_.connections)));
    stopWakeFd = lanes.WakeFd();
    struct Unhook {
        ~Unhook() { stopWakeFd = -1; }
    } unhook;
    running_.assign(lanes.size(), std::nullopt);
    busy_.assign(lanes.size(), false);
    limits_ = LaneLimits(lanes.size());

    for (;;) {
        if (stopSignal || fatal_ || localFatal_ || noWorker_) break;
        const auto now = std::chrono::steady_clock::now();
        // A part whose pause is over goes first.
        std::sort(retrying_.begin(), retrying_.end(), std::greater<>());
        while (!retrying_.empty() && retrying_.back().first <= now) {
            waiting_.push_back(retrying_.back().second);
            retrying_.pop_back();
        }
        for (size_t k = 0; k < lanes.size() && !waiting_.empty(); ++k) {
            if (busy_[k] || limits_.Retired(k)) continue;
            const size_t i = waiting_.back();
            waiting_.pop_back();
            busy_[k] = true;
            lanes.Assign(k, i, parts_[i].task, progress_[i].finished);
        }
        const bool anyBusy = std::find(busy_.begin(), busy_.end(), true) != busy_.end();
        if (!anyBusy && waiting_.empty() && retrying_.empty()) break;

        auto timeout = kTick;
        if (!retrying_.empty())
            timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            retrying_.back().first - now + std::chrono::milliseconds(1)));
        for (LaneEvent& event : lanes.Wait(std::max(timeout, std::chrono::milliseconds(0)))) Handle(event);
        for (std::optional<PartWatch>& w : running_)
            if (w) Look(*w, ReadTask(*w->record));
        ProgressSample sample = Sample();
        if (tree_ && point_.treeBytes < 0 && sample.total >= 0) point_.treeBytes = sample.total;
        Save(false);
        if (!stopSignal) view_.Update(sample);
    }
    const bool stillRunning = std::find(busy_.begin(), busy_.end(), true) != busy_.end();
    lanes.Stop();
    if (stopSignal) return Interrupted();
    if (noWorker_) {
        view_.Clear();
        session_.EndTransfers();
        ReportError("the transfer could not be started (no worker thread)");
        return 1;
    }
    if (fatal_) return Fail(*fatal_);
    if (localFatal_) {
        view_.Clear();
        if (stillRunning) session_.EndTransfers();
        ReportError(*localFatal_);
        return 1;
    }
    return Finish();
}

size_t MovesOf(const std::vector<TreePart>& cut) {
    return static_cast<size_t>(std::count_if(cut.begin(), cut.end(),
                                             [](const TreePart& p) { return p.kind != TreePart::Kind::Make; }));
}

// The folders an upload cuts open, made on the server in one request (one
// a disk); false after saying why.
bool MakeRemoteFolders(const ServerCalls& calls, ProgressView& view, const std::vector<TreePart>& cut,
                       const std::function<std::wstring(const std::string&)>& remoteOf) {
    std::vector<std::wstring> folders;
    for (const TreePart& part : cut)
        if (part.kind == TreePart::Kind::Make) folders.push_back(remoteOf(part.relative));
    for (const FolderBatch& batch : FolderBatches(folders)) {
        if (calls.MakeFolders(batch.document) == 0) continue;
        view.Clear();
        ReportError(DescribeFailure(calls.client().GetLastError1(), calls.client().GetErrorNumber(),
                                    CurrentFailureContext()));
        return false;
    }
    return true;
}

// One round trip on the session's connection, logged in already, in
// seconds (0 when it failed). An upload repeats the top's mk, which
// changes nothing; a download lists the disks, which needs no right to
// write and costs the server next to nothing.
double RoundTrip(const ServerCalls& calls, const std::wstring& top, bool upload) {
    const auto began = std::chrono::steady_clock::now();
    if (upload ? calls.MakeFolders(VELK::FolderTreeDocument(top)) != 0 : calls.Failed(calls.ListDisks()))
        return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// The parts of a tree: the folders cut open are made first (parents first),
// then the folder and file parts go side by side. The record keeps each
// part's progress, so that --resume continues every part where it stopped.
int RunTree(Session& session, const TransferRequest& request, ProgressView& view,
            std::optional<ResumeState>& state, ResumePoint& point) {
    const bool upload = request.kind() == TransferKind::PutTree;
    const TreeMove& tree = *request.tree();
    // The cut is chosen here, not read from a record.
    const bool freshCut = point.partSize <= 0 && point.finished == 0 && request.jobs > 1;
    if (point.partSize <= 0)
        // A record of the tree as one task (older runs) continues as one
        // part; so does -j 1.
        point.partSize = point.finished > 0 || request.jobs <= 1
                             ? std::numeric_limits<int32_t>::max()
                             : PartSize(static_cast<int64_t>(tree.files.size()), request.jobs);
    // The tree's top at both ends.
    const std::wstring remoteTop = RemoteTopOf(request);
    const std::string localTop = LocalTopOf(request);

    if (!upload && IsDirectory(localTop)) RemoveStalePartials(localTop, tree.files);
    std::vector<std::string> mustOpen = tree.mustOpen;
    if (!point.parts.empty()) {
        // Resumed: the folders the record's parts show cut open, so that the
        // cut is the recorded one.
        for (const PartProgress& p : point.parts)
            if (!p.relative.empty()) mustOpen.push_back(ParentOf(p.relative));
    } else if (!upload && point.finished == 0 && IsDirectory(localTop)) {
        // An older copy in the way goes in its folder's part: the library's
        // folder download stages it and replaces the copy only once whole.
        // Anything else in the way of a file goes alone, so that it is
        // named as what stands in the way.
        struct stat st {};
        for (const TreeFile& f : tree.files)
            if (lstat((localTop + "/" + f.relative).c_str(), &st) == 0 && !S_ISREG(st.st_mode))
                mustOpen.push_back(ParentOf(f.relative));
    }
    std::sort(mustOpen.begin(), mustOpen.end());
    mustOpen.erase(std::unique(mustOpen.begin(), mustOpen.end()), mustOpen.end());
    std::vector<TreePart> cut = SplitTree(tree.files, tree.folders, point.partSize, mustOpen);
    auto remoteOf = [&](const std::string& rel) {
        return rel.empty() ? remoteTop : RemoteJoin(remoteTop, RemoteRelative(rel));
    };
    // A copy with more lanes, when a long link wants them.
    std::optional<TransferRequest> widened;
    if (upload && !MakeRemoteFolders(session.calls(), view, cut, remoteOf)) return 1;
    // The cut of a long link opens only folders that this one opened (an
    // upload has made them already).
    // A walk that took long enough tells a long link without a probe. The
    // batch of folders cannot time it: it may be the session's first
    // request, which carries the connect and the login.
    double roundTrip = tree.walkRoundTrip;
    if (MovesOf(cut) > 1 && roundTrip < kLongLinkSeconds) roundTrip = RoundTrip(session.calls(), remoteTop, upload);
    if (MovesOf(cut) > 1 && roundTrip >= kLongLinkSeconds) {
        const int lanes = request.jobsGiven ? request.jobs : kLongLinkLanes;
        if (freshCut) {
            int64_t bytes = 0;
            for (const TreeFile& f : tree.files) bytes += f.size;
            const auto files = static_cast<int64_t>(tree.files.size());
            const bool oneStream = !request.jobsGiven &&
                                   (upload ? bytes <= kLongLinkOneStreamBytes && roundTrip >= kOneUploadStreamSeconds
                                           : OneStreamPays(roundTrip, files, bytes));
            point.partSize = oneStream
                                 ? std::numeric_limits<int32_t>::max()
                                 : LongLinkPartSize(files, lanes);
            cut = SplitTree(tree.files, tree.folders, point.partSize, mustOpen);
        }
        if (!request.jobsGiven) {
            widened = request;
            // A download's lanes share the connections two by two: a part
            // then starts while the one before it on that connection still
            // moves, instead of a wave after it.
            const size_t most = static_cast<size_t>(upload ? lanes : kLongLinkLanesAConnection * lanes);
            widened->jobs = static_cast<int>(std::min<size_t>(most, MovesOf(cut)));
            widened->connections = lanes;
        }
    }
    auto localOf = [&](const std::string& rel) { return rel.empty() ? localTop : localTop + "/" + rel; };

    std::map<std::pair<char, std::string>, PartProgress> saved;
    for (const PartProgress& p : point.parts) saved[{p.kind, p.relative}] = p;
    if (point.parts.empty() && point.finished > 0) {
        PartProgress whole;
        whole.relative = "";
        whole.finished = point.finished;
        whole.bytes = point.bytes;
        saved[{whole.kind, whole.relative}] = whole;
    }
    std::vector<TreePart> makes;
    std::vector<RunPart> parts;
    std::vector<PartProgress> progress;
    std::map<std::string, size_t> partOf;  // the parts by their relative path
    for (const TreePart& part : cut) {
        if (part.kind == TreePart::Kind::Make) {
            makes.push_back(part);
            continue;
        }
        const std::string& rel = part.relative;
        RunPart run;
        run.name = ToUtf8(remoteOf(rel));
        run.files = part.files;
        run.bytes = part.bytes;
        run.task.upload = upload;
        if (part.kind == TreePart::Kind::File) {
            run.task.kind = PartTask::Kind::File;
            run.task.remote = remoteOf(rel);
            if (upload) {
                run.task.local = FromUtf8(localOf(rel));
            } else {
                const std::string leaf = rel.substr(rel.find_last_of('/') + 1);
                const std::string folder = localOf(ParentOf(rel));
                run.task.local = FromUtf8(folder);
                run.task.localName = FromUtf8(StagingName(leaf));
                run.staging = folder + "/" + StagingName(leaf);
                run.final = localOf(rel);
            }
        } else {
            run.task.kind = PartTask::Kind::Folder;
            if (upload) {
                run.task.local = FromUtf8(localOf(rel));
                run.task.remote = rel.empty() ? request.remote : remoteOf(ParentOf(rel));
            } else {
                run.task.remote = remoteOf(rel);
                run.task.local = FromUtf8(rel.empty() ? tree.local : localOf(ParentOf(rel)));
            }
        }
        partOf[rel] = parts.size();
        PartProgress p;
        p.kind = part.kind == TreePart::Kind::File ? 'f' : 'd';
        p.relative = rel;
        if (auto it = saved.find({p.kind, p.relative}); it != saved.end()) p = it->second;
        parts.push_back(std::move(run));
        progress.push_back(std::move(p));
    }

    // Each file goes with the part of its own path or the nearest folder
    // part above it: an upload's part reads it, a file download takes its
    // remote time.
    for (size_t f = 0; f < tree.files.size(); ++f)
        for (std::string at = tree.files[f].relative;; at = ParentOf(at)) {
            if (auto it = partOf.find(at); it != partOf.end()) {
                RunPart& part = parts[it->second];
                part.members.push_back(f);
                if (upload)
                    part.reads.push_back(f);
                else if (part.task.kind == PartTask::Kind::File && tree.files[f].modifiedNs >= 0)
                    part.modified = tree.files[f].modifiedNs / 1000000000;
                break;
            }
            if (at.empty()) break;
        }
    // A resumed part's first files (in the tree's order) arrived before.
    for (size_t k = 0; k < parts.size(); ++k)
        parts[k].arrivedSaid = std::min<size_t>(static_cast<size_t>(std::max(0, progress[k].finished)),
                                                parts[k].members.size());

    TransferRun run(session, widened ? *widened : request, view, state, point, std::move(parts),
                    std::move(progress), nullptr);
    run.Save(true);
    for (const TreePart& make : makes) {
        if (stopSignal) return run.Interrupted();
        if (!upload) {
            std::error_code error;
            std::filesystem::create_directories(localOf(make.relative), error);
            if (error) {
                view.Clear();
                ReportError(OneLine(localOf(make.relative)) + ": cannot make the folder (" + error.message() + ")");
                return 1;
            }
        }
    }
    return run.Go();
}

// A single file: a run of one part, with what only a single file has: the
// staging file of a download, the session text of an upload, and the
// display's start at what an earlier run left.
int RunSingle(Session& session, const TransferRequest& request,
              ProgressView& view, std::optional<ResumeState>& state, ResumePoint& point) {
    auto save = [&] {
        if (state && !state->Save(point)) ReportError("cannot write the resume record " + state->path());
    };
    const std::string remoteText = ToUtf8(request.remote);
    const auto* up = std::get_if<FileUpload>(&request.what);
    const auto* down = std::get_if<FileDownload>(&request.what);
    RunPart part;
    part.name = remoteText;
    part.bytes = std::max<int64_t>(0, up ? up->read.size : down->remoteSize);
    part.task.kind = PartTask::Kind::File;
    part.task.upload = up != nullptr;
    part.task.remote = request.remote;
    if (up) {
        part.task.local = FromUtf8(up->path);
        part.reads = {0};
    }

    // A single download goes into its staging file beside the target and
    // continues from there only while the remote file and the staging file
    // are those the record names.
    DownloadIdentity download{NormalRemote(remoteText), down ? down->remoteSize : -1,
                              down ? down->remoteModified : -1, ""};
    if (down) {
        part.final = down->path;
        size_t cut = part.final.find_last_of('/');
        std::string leaf = StagingName(part.final.substr(cut + 1));
        part.staging = part.final.substr(0, cut + 1) + leaf;
        part.modified = down->remoteModified;
        part.task.local = FromUtf8(cut == 0 ? "/" : part.final.substr(0, cut));
        part.task.localName = FromUtf8(leaf);
        struct stat st {};
        if (lstat(part.staging.c_str(), &st) == 0) {
            std::optional<ResumePoint> saved = state ? state->Load() : std::nullopt;
            const bool known = down->remoteSize >= 0 && down->remoteModified >= 0;
            DownloadIdentity held = download;
            held.part = LocalIdentity(part.staging);
            if (!known || !saved || saved->identity != ResumeIdentity(held)) {
                unlink(part.staging.c_str());
                ReportError(StalePartialNote(part.final));
            }
        }
        point.identity = download;
        save();
    }
    const std::string staging = part.staging;
    SingleFileSide side;
    side.note = [&] {
        if (!down) return;
        DownloadIdentity held = download;
        held.part = LocalIdentity(staging);
        point.identity = held;
        save();
    };

    // A single upload logs in with a session text of its own: a fresh one
    // for a new transfer, the recorded one to resume the same local file.
    // A session text the user chose is sent unchanged.
    bool ownSession = false;
    // What the server said it holds of a resumed upload; -1: not asked, or
    // no answer.
    int64_t heldOnServer = -1;
    if (up && session.connection().session.empty() && state) {
        UploadIdentity upload{"", up->path, LocalIdentity(up->path)};
        std::string sessionText;
        if (std::optional<ResumePoint> saved = state->Load()) {
            const auto* id = std::get_if<UploadIdentity>(&saved->identity);
            if (id && !id->session.empty() && id->local == upload.local && id->file == upload.file)
                sessionText = id->session;
            else
                ReportError(OneLine(remoteText) + ": the part on the server came from another local "
                            "file, or the file changed since; starting from zero");
        }
        const bool resuming = !sessionText.empty();
        if (!resuming) sessionText = FreshSession();
        upload.session = sessionText;
        point.identity = upload;
        save();
        session.LogInWithSessionText(FromUtf8(sessionText));
        ownSession = true;
        if (resuming) heldOnServer = HeldOnServer(session.calls(), request.remote);
    }
    struct LoginBack {
        Session& session;
        bool active;
        ~LoginBack() {
            if (active) session.LogInAgain();
        }
    } loginBack{session, ownSession};

    // The display starts at what was already there: a download at its
    // trailer, if the remote file still has the size it was written for;
    // an upload at what the server holds, when the first reading fits it.
    const PartialDownload partial =
        down ? ReadPartialDownload(staging) : PartialDownload{};
    bool startingPointSet = false;
    side.reading = [&](const TaskSnapshot& s) {
        if (startingPointSet) return;
        auto startAt = [&](int64_t offset) {
            view.SetStartingPoint(offset);
            startingPointSet = true;
            if (offset > 0 && (request.mode != ProgressMode::Quiet || request.summary))
                WriteOut(STDERR_FILENO, request.label + ": resuming at " + FormatBytes(offset) + "\n");
        };
        if (heldOnServer >= 0) {
            // The first reading after the server's offset reply decides.
            if (s.doneSize > 0 || s.progress >= 100.0 || s.errorCode != 0) {
                if (heldOnServer > 0 && s.errorCode == 0 && FitsResumeAt(s, heldOnServer)) startAt(heldOnServer);
                startingPointSet = true;
            }
        } else if (partial.size > 0 && s.totalSize == partial.size) {
            startAt(partial.offset);
        } else if (s.progress == 0.0 && s.doneSize > 0) {
            // No block has moved yet: what doneSize holds is the part that
            // was already there (the resumed offset).
            startAt(s.doneSize);
        }
    };

    std::vector<RunPart> parts;
    parts.push_back(std::move(part));
    TransferRun run(session, request, view, state, point, std::move(parts), {PartProgress{}}, &side);
    return run.Go();
}

}  // namespace

std::string ResumeKey(const Connection& connection, const TransferRequest& request) {
    const TransferKind kind = request.kind();
    std::string remote = kind == TransferKind::GetFile ? "" : NormalRemote(ToUtf8(request.remote));
    std::string local;
    if (const auto* down = std::get_if<FileDownload>(&request.what)) local = down->path;
    if (const TreeMove* tree = request.tree()) local = tree->local;
    std::ostringstream key;
    key << Verb(kind) << '\n'
        << connection.serverText << '\n'
        << connection.port << '\n'
        << connection.userText << '\n'
        << local << '\n'
        << remote;
    return key.str();
}

int RunTransfer(Session& session, const TransferRequest& request) {
    const Connection& connection = session.connection();
    StopSignals signals;
    // The display is no result: it goes to standard error.
    ProgressView view(request.mode, request.label, STDERR_FILENO);

    // What an earlier run left: where a folder transfer stopped, which
    // files a single transfer joined.
    std::optional<ResumeState> state;
    ResumePoint point;
    if (!request.stream) state.emplace(ResumeKey(connection, request));
    const TreeMove* tree = request.tree();
    if (!tree) return RunSingle(session, request, view, state, point);
    if (request.kind() == TransferKind::PutTree) session.UseSessionText(FromUtf8(TreeSessionText(*tree)));
    if (state && request.resume) {
        std::optional<ResumePoint> saved = state->Load();
        if (!saved) {
            ReportError("nothing recorded to resume for this transfer; starting from the beginning");
        } else if (!SameTree(request, *saved)) {
            ReportError("the folder changed since the transfer stopped; starting from the beginning "
                        "(its names, sizes or modification times are not those recorded)");
        } else {
            point = *saved;
        }
    } else if (state) {
        state->Remove();
    }
    point.identity = TreeIdentity{tree->digest};
    // A local tree is measured before it starts; a remote one by its walk.
    if (tree->bytes >= 0) point.treeBytes = tree->bytes;
    point.treeFiles = static_cast<int32_t>(tree->files.size());
    return RunTree(session, request, view, state, point);
}

const TreeMove* TransferRequest::tree() const {
    if (const auto* up = std::get_if<TreeUpload>(&what)) return up;
    return std::get_if<TreeDownload>(&what);
}

std::string LocalTreeDigest(const std::vector<TreeFile>& files, const std::vector<std::string>& folders) {
    std::vector<std::string> entries;
    entries.reserve(files.size() + folders.size());
    for (const TreeFile& f : files)
        entries.push_back("f\t" + f.relative + "\t" + std::to_string(f.size) + "\t" + std::to_string(f.modifiedNs));
    for (const std::string& f : folders) entries.push_back("d\t" + f);
    return TreeDigest(std::move(entries));
}

std::string TreeSessionText(const TreeMove& tree) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return "velk-tree-" + ResumeState::KeyHash(std::string(host) + "\n" + tree.local + "\n" + tree.digest);
}

}  // namespace velk_cli
