#include "Transfers.h"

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
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "ClientHandle.h"
#include "CommandContext.h"
#include "Listing.h"
#include "LocalTree.h"
#include "Messages.h"
#include "PartialDownload.h"
#include "RemoteNames.h"
#include "ResumeState.h"
#include "TaskWatch.h"
#include "Units.h"
#include "VELK_Cmd.h"
#include "WideText.h"
#include "protocol/DataProtocol.h"
#include "xml/XmlEscape.h"

namespace velk_cli {

namespace {

// Often enough that Ctrl-C and the end are seen at once; the display itself
// redraws less often. Faster at the start of a try, to catch the resumed
// offset before the first block adds to it.
constexpr long kPollMs = 50;
constexpr long kEarlyPollMs = 5;
constexpr auto kEarlyPhase = std::chrono::seconds(1);
// The pause between tries doubles up to this.
constexpr double kMaxRetryWaitSeconds = 60.0;
// Folder records are rewritten at most this often (and at every end).
constexpr auto kStateSaveInterval = std::chrono::milliseconds(500);

volatile sig_atomic_t stopSignal = 0;

void OnStopSignal(int sig) {
    if (stopSignal != 0) {
        // A second Ctrl-C: the person does not want to wait.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    stopSignal = sig;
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

void SleepMs(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000 * 1000};
    nanosleep(&pause, nullptr);  // a signal ends it early, which is wanted
}

// Waits the pause before a retry; false when a stop signal came meanwhile.
bool RetryPause(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (stopSignal) return false;
        SleepMs(kPollMs);
    }
    return !stopSignal;
}

bool IsFolder(TransferKind kind) { return kind == TransferKind::PutTree || kind == TransferKind::GetTree; }

const char* Verb(TransferKind kind) {
    switch (kind) {
    case TransferKind::PutFile: return "put";
    case TransferKind::GetFile: return "get";
    case TransferKind::PutTree: return "put -r";
    case TransferKind::GetTree: return "get -r";
    }
    return "";
}

int StartTask(VELK::CVELK_Cmd& client, const Connection& c, const TransferRequest& r, long finished,
              int& task) {
    task = 0;
    switch (r.kind) {
    case TransferKind::PutFile:
        return client.upload(c.server, c.port, c.user, c.password, r.local, r.remote, task, true);
    case TransferKind::GetFile:
        return client.download(c.server, c.port, c.user, c.password, r.remote, r.local, r.localName,
                               task, true);
    case TransferKind::PutTree:
        return client.upLoadFolder(c.server, c.port, c.user, c.password, r.local, r.remote, task, true,
                                   finished);
    case TransferKind::GetTree:
        return client.downLoadFolder(c.server, c.port, c.user, c.password, r.remote, r.local, task,
                                     true, finished);
    }
    return -1;
}

std::string Summary(const TransferRequest& r, const ProgressView& view, int32_t files) {
    std::string line = std::string(Verb(r.kind)) + " " + r.label + ": ";
    if (files >= 0) line += std::to_string(files) + (files == 1 ? " file, " : " files, ");
    int64_t total = view.shownTotal() >= 0 ? view.shownTotal() : view.shownDone();
    double seconds = view.elapsedSeconds();
    int64_t moved = view.movedBytes();
    line += FormatBytes(total) + " in " + FormatDuration(seconds);
    if (seconds > 0) line += " (" + FormatRate(static_cast<double>(moved) / seconds) + ")";
    if (total > moved && moved >= 0) line += ", " + FormatBytes(total - moved) + " were already there";
    if (!r.leftOut.empty()) {
        // Named, a few of them: the rest only counted.
        constexpr size_t kNamed = 5;
        line += "; left out " + std::to_string(r.leftOut.size()) + ": ";
        for (size_t i = 0; i < r.leftOut.size() && i < kNamed; ++i)
            line += (i ? ", " : "") + OneLine(r.leftOut[i]);
        if (r.leftOut.size() > kNamed) line += " and " + std::to_string(r.leftOut.size() - kNamed) + " more";
    }
    return line + "\n";
}

void WriteOut(int fd, const std::string& text) {
    if (text.empty()) return;
    if (fd == STDOUT_FILENO) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    std::fflush(stdout);
    (void)!write(fd, text.data(), text.size());
}

// Whether the tree is still the one the record was written for: the count
// of finished entries names the first entries of the tree's own order, so a
// tree whose names, sizes or times changed must start again.
bool SameTree(const TransferRequest& r, const ResumePoint& point) {
    return !r.treeDigest.empty() && point.identity == r.treeDigest;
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
bool ReportFullDisk(VELK::CVELK_Cmd& client, const Connection& c, const TransferRequest& r, int64_t stillToSend) {
    if (r.remoteText.size() < 2 || r.remoteText[1] != ':') return false;
    std::wstring answer = client.listdisk(c.server, c.port, c.user, c.password);
    if (client.GetErrorNumber() != 0) return false;
    std::optional<std::vector<ListingEntry>> disks = ParseListing(ToUtf8(answer));
    if (!disks) return false;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(r.remoteText[0])));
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
int64_t HeldOnServer(VELK::CVELK_Cmd& client, const Connection& c, const std::wstring& remote) {
    const size_t cut = remote.rfind(L'\\');
    if (cut == std::wstring::npos) return -1;
    const std::wstring query = remote.substr(0, cut + 1) + L".velk-partial." + remote.substr(cut + 1);
    std::wstring answer;
    int64_t held = -1;
    if (client.folderSize(c.server, c.port, c.user, c.password, query, answer) != 0 ||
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
    return s.totalSize > 0 && s.doneSize == s.totalSize && held < s.totalSize;
}

std::string ResumeCommandHint(const TransferRequest& r) {
    return IsFolder(r.kind) ? "run the same command with --resume to continue"
                            : "run the same command again to continue where it stopped";
}

// A lane sees the end of its part within this.
constexpr long kPartPollMs = 1;

std::wstring RemoteRelative(const std::string& relative) {
    std::wstring text = FromUtf8(relative);
    std::replace(text.begin(), text.end(), L'/', L'\\');
    return text;
}

// A tree in parts, side by side: every part is a task of its own on a data
// connection of its own. The record keeps each
// part's progress, so that --resume continues every part where it stopped.
int RunTreeParts(ClientHandle& client, const Connection& c, const TransferRequest& request, ProgressView& view,
                 ResumeState& state, ResumePoint point) {
    const bool upload = request.kind == TransferKind::PutTree;
    const int jobs = std::max(1, request.jobs);
    if (point.partSize <= 0) point.partSize = PartSize(static_cast<int64_t>(request.treeFiles.size()), jobs);
    const std::vector<TreePart> cut = SplitTree(request.treeFiles, request.treeFolders, point.partSize);

    // The tree's top at both ends.
    const std::wstring remoteTop = upload ? RemoteJoin(request.remote, FromUtf8(request.label)) : request.remote;
    const std::string localTop =
        upload ? request.resumeKeyLocal : request.resumeKeyLocal + "/" + ToUtf8(RemoteLeaf(request.remote));
    auto remoteOf = [&](const std::string& rel) {
        return rel.empty() ? remoteTop : RemoteJoin(remoteTop, RemoteRelative(rel));
    };
    auto localOf = [&](const std::string& rel) { return rel.empty() ? localTop : localTop + "/" + rel; };

    std::map<std::pair<char, std::string>, PartProgress> saved;
    for (const PartProgress& p : point.parts) saved[{p.kind, p.relative}] = p;
    std::vector<TreePart> makes, parts;
    std::vector<PartProgress> progress;
    for (const TreePart& part : cut) {
        if (part.kind == TreePart::Kind::Make) {
            makes.push_back(part);
            continue;
        }
        PartProgress p;
        p.kind = part.kind == TreePart::Kind::File ? 'f' : 'd';
        p.relative = part.relative;
        if (auto it = saved.find({p.kind, p.relative}); it != saved.end()) p = it->second;
        parts.push_back(part);
        progress.push_back(std::move(p));
    }

    auto lastSave = std::chrono::steady_clock::now();
    auto save = [&](bool force) {
        auto now = std::chrono::steady_clock::now();
        if (!force && now - lastSave < kStateSaveInterval) return;
        lastSave = now;
        point.parts = progress;
        point.finished = 0;
        point.bytes = 0;
        for (const PartProgress& p : progress) {
            point.finished += p.finished;
            point.bytes += p.bytes;
        }
        if (!state.Save(point)) {
            static bool warned = false;
            if (!warned) ReportError("cannot write the resume record " + state.path());
            warned = true;
        }
    };
    save(true);
    if (point.bytes > 0) view.SetStartingPoint(point.bytes);
    auto interrupted = [&]() {
        view.Clear();
        save(true);
        client.Release();
        std::string how = stopSignal == SIGTERM ? "terminated" : "interrupted";
        ReportError(how + "; " + ResumeCommandHint(request));
        return 130;
    };
    auto fail = [&](const std::wstring& text, long number) {
        view.Clear();
        save(true);
        // The other parts stop at their next block.
        client.Release();
        ReportError(DescribeFailure(text, number, CurrentFailureContext()));
        if (IsRetryableTaskFailure(static_cast<int32_t>(number))) ReportError(ResumeCommandHint(request));
        return 1;
    };

    // The folders that were cut open, parents first; their parts go inside.
    for (const TreePart& make : makes) {
        if (stopSignal) return interrupted();
        if (upload) {
            std::wstring tree = L"<FolderArgument name=\"" + RADOZEZ::XmlEscaped(remoteOf(make.relative)) + L"\"/>";
            if (client->mk(c.server, c.port, c.user, c.password, tree, true) != 0)
                return fail(client->GetLastError1(), client->GetErrorNumber());
        } else {
            std::error_code error;
            std::filesystem::create_directories(localOf(make.relative), error);
            if (error) {
                view.Clear();
                ReportError(OneLine(localOf(make.relative)) + ": cannot make the folder (" + error.message() + ")");
                return 1;
            }
        }
    }

    // Every lane is a thread with a client object of its own (the first
    // lane borrows the run's object): a part's start waits on command
    // round trips (the structure of the part, the folders to make), so
    // parts that start on one command connection one after another leave
    // the data connections idle meanwhile.
    struct Running {
        size_t part;
        const VELK::CLSS* record;
        int64_t base;
        int32_t seenFinished;
        int64_t previousDone;
        int64_t doneSize;
    };
    struct Lane {
        VELK::CVELK_Cmd* client = nullptr;
        bool own = false;
        std::optional<Running> running;
        std::thread thread;
    };
    std::mutex mutex;  // everything below, the view and the messages
    std::condition_variable laneEnded;
    std::vector<size_t> waiting;  // next at the back
    for (size_t i = parts.size(); i-- > 0;)
        if (!progress[i].done) waiting.push_back(i);
    std::vector<int> attempts(parts.size(), 0);
    std::vector<std::wstring> failures;
    std::optional<std::pair<std::wstring, long>> fatal;
    bool noWorker = false;
    // Set by the main thread, which alone reads the stop signal.
    bool stopLanes = false;
    int lanesActive = 0;

    auto start = [&](VELK::CVELK_Cmd& lane, size_t i, long finished, int& task) {
        const TreePart& part = parts[i];
        const std::string& rel = part.relative;
        if (part.kind == TreePart::Kind::File) {
            if (upload)
                return lane.upload(c.server, c.port, c.user, c.password, FromUtf8(localOf(rel)), remoteOf(rel), task,
                                   true);
            return lane.download(c.server, c.port, c.user, c.password, remoteOf(rel),
                                 FromUtf8(localOf(ParentOf(rel))), L"", task, true);
        }
        if (upload)
            return lane.upLoadFolder(c.server, c.port, c.user, c.password, FromUtf8(localOf(rel)),
                                     rel.empty() ? request.remote : remoteOf(ParentOf(rel)), task, true, finished);
        return lane.downLoadFolder(c.server, c.port, c.user, c.password, remoteOf(rel),
                                   FromUtf8(rel.empty() ? request.resumeKeyLocal : localOf(ParentOf(rel))), task,
                                   true, finished);
    };
    // With the lock held: whether part i goes again after a pause (the
    // pause is then the caller's, without the lock).
    auto mayRetry = [&](size_t i, bool retryable, const std::wstring& text, long number, double& pause) {
        if (!retryable || attempts[i] >= request.retries) return false;
        pause = std::min(kMaxRetryWaitSeconds, request.retryWaitSeconds * std::pow(2.0, attempts[i]));
        ++attempts[i];
        view.Clear();
        char note[96];
        std::snprintf(note, sizeof note, "; trying again in %s (%d of %d)", FormatDuration(pause).c_str(), attempts[i],
                      request.retries);
        ReportError(OneLine(ToUtf8(remoteOf(parts[i].relative))) + ": " + OneLine(text) + " (error " +
                    std::to_string(number) + ")" + note);
        return true;
    };
    // A part that may go again goes to the front of the queue once its
    // pause is over; false when a stop came meanwhile.
    auto retryAfter = [&](std::unique_lock<std::mutex>& lock, size_t i, double pause) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(pause);
        while (!stopLanes && std::chrono::steady_clock::now() < end)
            laneEnded.wait_for(lock, std::chrono::milliseconds(kPollMs));
        if (stopLanes) return false;
        waiting.push_back(i);
        return true;
    };

    auto runLane = [&](Lane& lane) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (stopLanes || fatal || noWorker || waiting.empty()) break;
            const size_t i = waiting.back();
            waiting.pop_back();
            const long finished = progress[i].finished;
            lock.unlock();
            int task = 0;
            const int rc = start(*lane.client, i, finished, task);
            const VELK::CLSS* record = rc == 0 && task > 0 ? lane.client->GetLoadState(task) : nullptr;
            lock.lock();
            if (rc != 0) {
                const std::wstring text = lane.client->GetLastError1();
                const long number = lane.client->GetErrorNumber();
                double pause = 0;
                if (mayRetry(i, IsRetryableCommandFailure(number), text, number, pause)) {
                    if (!retryAfter(lock, i, pause)) break;
                    continue;
                }
                if (!fatal) fatal.emplace(text, number);
                break;
            }
            if (!record) {
                noWorker = true;
                break;
            }
            lane.running = Running{i, record, progress[i].bytes, progress[i].finished, 0, 0};
            const bool folderPart = parts[i].kind == TreePart::Kind::Folder;
            for (;;) {
                Running& r = *lane.running;
                PartProgress& p = progress[i];
                TaskSnapshot s = ReadTask(*record);
                if (folderPart && s.finishedCount > r.seenFinished) {
                    // As with one task: the reading before the count grew is a
                    // lower bound of the finished entries' bytes.
                    r.seenFinished = s.finishedCount;
                    p.finished = r.seenFinished;
                    p.bytes = r.base + r.previousDone;
                }
                r.previousDone = s.doneSize;
                r.doneSize = s.doneSize;
                TaskOutcome outcome = JudgeTask(*record, folderPart, s);
                if (outcome.state == TaskState::Running) {
                    // A stop leaves the task to the release of the object.
                    if (stopLanes || fatal || noWorker) return;
                    lock.unlock();
                    SleepMs(kPartPollMs);
                    lock.lock();
                    continue;
                }
                lane.running.reset();
                if (outcome.state == TaskState::Failed) {
                    const bool retryable = IsRetryableTaskFailure(outcome.number);
                    double pause = 0;
                    if (mayRetry(i, retryable, outcome.text, outcome.number, pause)) {
                        if (!retryAfter(lock, i, pause)) return;
                        break;
                    }
                    if (retryable || folderPart) {
                        if (!fatal) fatal.emplace(outcome.text, outcome.number);
                        return;
                    }
                    // A single file the server refused fails alone, as in a folder task.
                    failures.push_back(FromUtf8(ToUtf8(remoteOf(parts[i].relative))) + L": " + outcome.text);
                } else if (outcome.state == TaskState::DoneWithFailures) {
                    failures.push_back(outcome.text);
                }
                p.done = true;
                p.finished = parts[i].files;
                p.bytes = parts[i].bytes;
                break;
            }
        }
    };

    std::vector<Lane> lanes(static_cast<size_t>(std::max<size_t>(1, std::min<size_t>(jobs, waiting.size()))));
    lanes[0].client = &*client;
    for (size_t k = 1; k < lanes.size(); ++k) {
        lanes[k].client = VELK::CVELK_Cmd::Instance();
        lanes[k].own = true;
        LogIn(*lanes[k].client, c);
    }
    auto releaseLanes = [&]() {
        for (Lane& lane : lanes) {
            if (lane.thread.joinable()) lane.thread.join();
            // Cancels what still runs there; the run's own object goes with
            // the caller's release.
            if (lane.own) VELK::CVELK_Cmd::Release(lane.client);
            lane.own = false;
        }
    };

    client.ExpectWorkers();
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (Lane& lane : lanes) {
            ++lanesActive;
            lane.thread = std::thread([&, lanePtr = &lane] {
                runLane(*lanePtr);
                std::lock_guard<std::mutex> ended(mutex);
                --lanesActive;
                laneEnded.notify_all();
            });
        }
    }
    const auto began = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    ProgressSample sample;
    for (;;) {
        sample.total = request.treeBytes;
        sample.filesTotal = request.filesTotal;
        sample.done = 0;
        sample.filesDone = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            sample.done += progress[i].bytes;
            sample.filesDone += progress[i].finished;
        }
        for (const Lane& lane : lanes)
            if (const std::optional<Running>& r = lane.running)
                sample.done += r->base + r->doneSize - progress[r->part].bytes;
        save(false);
        if (lanesActive == 0) break;
        if (stopSignal || fatal || noWorker) {
            stopLanes = true;
            lock.unlock();
            releaseLanes();
            lock.lock();
            continue;
        }
        view.Update(sample);
        const long pause = std::chrono::steady_clock::now() - began < kEarlyPhase ? kEarlyPollMs : kPollMs;
        laneEnded.wait_for(lock, std::chrono::milliseconds(pause), [&] { return lanesActive == 0; });
    }
    lock.unlock();
    releaseLanes();

    if (stopSignal) return interrupted();
    if (noWorker) {
        view.Clear();
        client.Release();
        ReportError("the transfer could not be started (no worker thread)");
        return 1;
    }
    if (fatal) return fail(fatal->first, fatal->second);
    if (!waiting.empty()) return interrupted();  // a retry pause cut short by a stop
    if (!failures.empty()) {
        view.Clear();
        state.Remove();
        int failed = 0;
        for (const std::wstring& text : failures) {
            std::wistringstream lines(text);
            std::wstring line;
            while (std::getline(lines, line))
                if (!line.empty()) {
                    ReportError(OneLine(line));
                    ++failed;
                }
        }
        ReportError(std::to_string(failed) + (failed == 1 ? " file" : " files") + " of the folder failed");
        return 1;
    }
    if (request.complete && !request.complete()) {
        view.Clear();
        return 1;
    }
    if (sample.total < 0) sample.total = sample.done;
    sample.done = std::max(sample.done, sample.total);
    view.Finish(sample);
    state.Remove();
    if (request.mode != ProgressMode::Quiet) WriteOut(request.outFd, Summary(request, view, sample.filesDone));
    return 0;
}

}  // namespace

std::string ResumeKey(const Connection& connection, const TransferRequest& request) {
    std::string remote = request.kind == TransferKind::GetFile ? "" : NormalRemote(request.remoteText);
    std::ostringstream key;
    key << Verb(request.kind) << '\n'
        << connection.serverText << '\n'
        << connection.port << '\n'
        << connection.userText << '\n'
        << (request.kind == TransferKind::PutFile ? "" : request.resumeKeyLocal) << '\n'
        << remote;
    return key.str();
}

int RunTransfer(ClientHandle& client, const Connection& connection, const TransferRequest& given) {
    const bool folder = IsFolder(given.kind);
    TransferRequest request = given;
    StopSignals signals;
    ProgressView view(request.mode, request.label, request.outFd);

    // What an earlier run left: where a folder transfer stopped, which
    // files a single transfer joined.
    std::optional<ResumeState> state;
    ResumePoint point;
    if (!request.stream) state.emplace(ResumeKey(connection, request));
    if (folder) {
        if (request.resume) {
            std::optional<ResumePoint> saved = state->Load();
            if (!saved) {
                ReportError("nothing recorded to resume for this transfer; starting from the beginning");
            } else if (!SameTree(request, *saved)) {
                ReportError("the folder changed since the transfer stopped; starting from the beginning "
                            "(its names, sizes or modification times are not those recorded)");
            } else {
                point = *saved;
            }
        } else {
            state->Remove();
        }
        point.identity = request.treeDigest;
    }
    // A local tree is measured before it starts; a remote one once the
    // task reports its total.
    if (request.treeBytes >= 0) point.treeBytes = request.treeBytes;
    if (request.filesTotal >= 0) point.treeFiles = request.filesTotal;
    // A tree in parts, fresh, or resumed from a record kept in parts.
    if (folder && state && (point.partSize > 0 || (request.jobs > 1 && point.finished == 0)))
        return RunTreeParts(client, connection, request, view, *state, point);
    auto lastSave = std::chrono::steady_clock::now();
    auto save = [&](bool force) {
        if (!state) return;
        // Nothing worth resuming before the tree is known.
        if (folder && point.treeBytes < 0 && point.identity.empty()) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && now - lastSave < kStateSaveInterval) return;
        lastSave = now;
        if (!state->Save(point)) {
            static bool warned = false;
            if (!warned) ReportError("cannot write the resume record " + state->path());
            warned = true;
        }
    };

    // A single download goes into its staging file beside the target and
    // continues from there only while the remote file and the staging file
    // are those the record names.
    std::string finalPath, staging, remoteIdentity;
    if (request.kind == TransferKind::GetFile) {
        finalPath = request.localFileText;
        size_t cut = finalPath.find_last_of('/');
        std::string leaf = StagingName(finalPath.substr(cut + 1));
        staging = finalPath.substr(0, cut + 1) + leaf;
        request.localName = FromUtf8(leaf);
        remoteIdentity = "remote " + NormalRemote(request.remoteText) + "\t" + std::to_string(request.remoteSize) +
                         "\t" + std::to_string(request.remoteModified);
        struct stat st {};
        if (lstat(staging.c_str(), &st) == 0) {
            std::optional<ResumePoint> saved = state ? state->Load() : std::nullopt;
            const bool known = request.remoteSize >= 0 && request.remoteModified >= 0;
            if (!known || !saved || saved->identity != remoteIdentity + "\tpart " + LocalIdentity(staging)) {
                unlink(staging.c_str());
                ReportError(OneLine(finalPath) + ": the unfinished download there is of another remote file, "
                            "or one of them changed since; starting from zero");
            }
        }
        point.identity = remoteIdentity + "\tpart -";
        save(true);
    }
    auto notePart = [&]() {
        if (request.kind != TransferKind::GetFile) return;
        std::string part = LocalIdentity(staging);
        point.identity = remoteIdentity + "\tpart " + (part.empty() ? "-" : part);
        save(true);
    };

    // A single upload logs in with a session text of its own: a fresh one
    // for a new transfer, the recorded one to resume the same local file.
    // A session text the user chose is sent unchanged.
    bool ownSession = false;
    // What the server said it holds of a resumed upload; -1: not asked, or
    // no answer.
    int64_t heldOnServer = -1;
    if (request.kind == TransferKind::PutFile && connection.session.empty() && state) {
        const std::string local = "\tlocal " + request.resumeKeyLocal + "\t" + LocalIdentity(request.resumeKeyLocal);
        std::string session;
        if (std::optional<ResumePoint> saved = state->Load()) {
            const std::string& id = saved->identity;
            if (id.rfind("session ", 0) == 0 && id.size() > local.size() &&
                id.compare(id.size() - local.size(), local.size(), local) == 0)
                session = id.substr(8, id.size() - local.size() - 8);
            else
                ReportError(OneLine(request.remoteText) + ": the part on the server came from another local "
                            "file, or the file changed since; starting from zero");
        }
        const bool resuming = !session.empty();
        if (!resuming) session = FreshSession();
        point.identity = "session " + session + local;
        save(true);
        Connection sending = connection;
        sending.session = FromUtf8(session);
        LogIn(*client, sending);
        ownSession = true;
        if (resuming) heldOnServer = HeldOnServer(*client, sending, request.remote);
    }
    struct LoginBack {
        ClientHandle& client;
        const Connection& connection;
        bool active;
        ~LoginBack() {
            if (active && client.alive()) LogIn(*client, connection);
        }
    } loginBack{client, connection, ownSession};

    int64_t knownTotal = request.knownTotal;
    bool startingPointSet = false;
    if (point.bytes > 0) {
        view.SetStartingPoint(point.bytes);
        startingPointSet = true;
    }
    // A single download continues from its trailer, if the remote file
    // still has the size the trailer was written for.
    PartialDownload partial;
    if (request.kind == TransferKind::GetFile) partial = ReadPartialDownload(staging);
    auto startAt = [&](int64_t offset) {
        view.SetStartingPoint(offset);
        startingPointSet = true;
        if (offset > 0 && request.mode != ProgressMode::Quiet)
            WriteOut(request.outFd, request.label + ": resuming at " + FormatBytes(offset) + "\n");
    };

    auto interrupted = [&]() {
        view.Clear();
        save(true);
        // Releasing the object cancels the worker at its next block; a
        // download keeps its trailer, an upload its part on the server.
        client.Release();
        notePart();
        std::string how = stopSignal == SIGTERM ? "terminated" : "interrupted";
        ReportError(how + "; " + ResumeCommandHint(request));
        return 130;
    };

    for (int attempt = 0;; ++attempt) {
        bool mayRetry = attempt < request.retries;
        double pause = std::min(kMaxRetryWaitSeconds, request.retryWaitSeconds * std::pow(2.0, attempt));
        auto retryNote = [&](const std::wstring& text, long number) {
            view.Clear();
            char note[96];
            std::snprintf(note, sizeof note, "; trying again in %s (%d of %d)",
                          FormatDuration(pause).c_str(), attempt + 1, request.retries);
            ReportError(OneLine(text) + " (error " + std::to_string(number) + ")" + note);
        };

        int task = 0;
        client.ExpectWorkers();
        int rc = StartTask(*client, connection, request, point.finished, task);
        if (stopSignal) return interrupted();
        if (rc != 0) {
            std::wstring text = client->GetLastError1();
            long number = client->GetErrorNumber();
            if (mayRetry && IsRetryableCommandFailure(number)) {
                retryNote(text, number);
                if (!RetryPause(pause)) return interrupted();
                continue;
            }
            view.Clear();
            ReportError(DescribeFailure(text, number, CurrentFailureContext()));
            notePart();
            return 1;
        }
        const VELK::CLSS* record = task > 0 ? client->GetLoadState(task) : nullptr;
        if (!record) {
            view.Clear();
            ReportError("the transfer could not be started (no worker thread)");
            return 1;
        }

        // Per try: the library counts bytes and entries of this try only;
        // entries skipped as finished count in finishedCount, not in doneSize.
        const int64_t base = folder ? point.bytes : 0;
        const int32_t skipped = point.finished;
        int32_t seenFinished = point.finished;
        int64_t previousDone = 0;
        int64_t boundForSeen = 0;

        const auto tryStart = std::chrono::steady_clock::now();
        for (;;) {
            TaskSnapshot s = ReadTask(*record);
            if (folder && s.finishedCount > seenFinished) {
                // A lower bound of the bytes of the finished entries: the
                // previous reading was taken while fewer were finished (it
                // was followed by a smaller count), so it cannot include
                // any byte of an entry not yet finished now.
                seenFinished = s.finishedCount;
                boundForSeen = previousDone;
                point.finished = seenFinished;
                point.bytes = base + boundForSeen;
                save(false);
            }
            previousDone = s.doneSize;

            if (heldOnServer >= 0 && !startingPointSet && attempt == 0) {
                // The first reading after the server's offset reply decides:
                // the answer counts only when the reading fits it.
                if (s.doneSize > 0 || s.progress >= 100.0 || s.errorCode != 0) {
                    if (heldOnServer > 0 && s.errorCode == 0 && FitsResumeAt(s, heldOnServer))
                        startAt(heldOnServer);
                    startingPointSet = true;
                }
            } else if (!folder && !startingPointSet && attempt == 0) {
                if (partial.size > 0 && s.totalSize == partial.size) {
                    startAt(partial.offset);
                } else if (s.progress == 0.0 && s.doneSize > 0) {
                    // No block has moved yet: what doneSize holds is the
                    // part that was already there (the resumed offset).
                    startAt(s.doneSize);
                }
            }

            ProgressSample sample;
            sample.done = base + s.doneSize;
            if (knownTotal >= 0)
                sample.total = knownTotal;
            else if (s.totalSize > 0 || s.doneSize > 0 || (!folder && s.progress >= 100.0))
                sample.total = knownTotal = s.totalSize;
            if (folder && point.treeBytes < 0 && sample.total >= 0) point.treeBytes = sample.total;
            if (folder) {
                // The worker counts the skipped entries first; show them at once.
                sample.filesDone = std::max(s.finishedCount, skipped);
                sample.filesTotal = request.filesTotal;
            }

            TaskOutcome outcome = JudgeTask(*record, folder, s);
            if (outcome.state == TaskState::Running) {
                view.Update(sample);
                if (stopSignal) return interrupted();
                SleepMs(std::chrono::steady_clock::now() - tryStart < kEarlyPhase ? kEarlyPollMs : kPollMs);
                continue;
            }

            if (outcome.state == TaskState::Done) {
                if (request.kind == TransferKind::GetFile) {
                    // Whole: into place in one step, over any older copy.
                    if (request.remoteModified >= 0) {
                        struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(request.remoteModified), 0}};
                        utimensat(AT_FDCWD, staging.c_str(), times, 0);
                    }
                    if (rename(staging.c_str(), finalPath.c_str()) != 0) {
                        view.Clear();
                        ReportError(OneLine(finalPath) + ": cannot put the fetched file into place (" +
                                    std::strerror(errno) + "); it is kept as " + OneLine(staging));
                        return 1;
                    }
                }
                if (request.complete && !request.complete()) {
                    view.Clear();
                    return 1;
                }
                if (sample.total < 0) sample.total = std::max<int64_t>(s.totalSize, 0);
                sample.done = std::max(sample.done, sample.total);
                view.Finish(sample);
                if (state) state->Remove();
                if (request.mode != ProgressMode::Quiet)
                    WriteOut(request.outFd, Summary(request, view, folder ? s.finishedCount : -1));
                return 0;
            }
            if (outcome.state == TaskState::DoneWithFailures) {
                // Not everything arrived: no summary. The record goes, as
                // it counts the failed entries among the finished ones.
                view.Clear();
                if (state) state->Remove();
                std::wistringstream lines(outcome.text);
                std::wstring line;
                int failed = 0;
                while (std::getline(lines, line))
                    if (!line.empty()) {
                        ReportError(OneLine(line));
                        ++failed;
                    }
                ReportError(std::to_string(failed) + (failed == 1 ? " file" : " files") +
                            " of the folder failed");
                return 1;
            }

            // Failed on the way.
            if (folder) save(true);
            if (mayRetry && IsRetryableTaskFailure(outcome.number)) {
                view.Update(sample);
                retryNote(outcome.text, outcome.number);
                if (!RetryPause(pause)) return interrupted();
                break;  // next try; the library resumes what is there
            }
            view.Clear();
            // A full disk is the cause, not the broken connection it made.
            const bool upload = request.kind == TransferKind::PutFile || request.kind == TransferKind::PutTree;
            if (upload && IsRetryableTaskFailure(outcome.number)) {
                int64_t total = folder ? point.treeBytes : knownTotal;
                if (ReportFullDisk(*client, connection, request, total >= 0 ? total - sample.done : 0)) return 1;
            }
            ReportError(DescribeFailure(outcome.text, outcome.number, CurrentFailureContext()));
            notePart();
            // What was moved is kept (the server's part of an upload, the
            // staging file of a download, the record of a folder).
            if (IsRetryableTaskFailure(outcome.number)) ReportError(ResumeCommandHint(request));
            return 1;
        }
    }
}

}  // namespace velk_cli
