/*
 * Keeps whole local copies of remote files, so that a mounted disk is read and written through
 * local descriptors. Open and Prefetch enter a copy in files_ and start its download; ReadFrom
 * waits just for the bytes it needs, Write for the whole file, and Send uploads what was changed.
 * A copy is Fetching, Complete or Failed, and those who wait for it sleep on its changed. lock_
 * guards the table and is taken before a copy's own lock, never after it. Evict drops idle,
 * unchanged copies when the sizes summed in held_ pass maxBytes_.
 */
#include "mount/FileCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include "session/RemoteNames.h"
#include "engine/TaskWatch.h"
#include "VELK_Cmd.h"

namespace velk_cli {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiter looks at a task's record: the library reports a block
// at a time and a host can only poll, so the wait starts short (a small
// file is done within a few round trips) and grows to a ceiling.
class PollPause {
public:
    // first: a longer first pause, when the wait's length is known roughly.
    explicit PollPause(std::chrono::microseconds ceiling, std::chrono::microseconds first = {})
        : first_(first), ceiling_(ceiling) {}
    // With a ceiling of 2000 the pauses run 50, 100, 200, 400, 800, 1600, 2000, 2000. A first
    // pause is handed out once, being exchanged for zero, and the doubling then starts at 50 as
    // usual.
    std::chrono::microseconds Next() {
        if (first_.count() > 0) return std::exchange(first_, std::chrono::microseconds{});
        const auto now = next_;
        next_ = std::min(ceiling_, next_ * 2);
        return now;
    }

private:
    std::chrono::microseconds first_;
    std::chrono::microseconds next_{50};
    std::chrono::microseconds ceiling_;
};
constexpr std::chrono::microseconds kReadPollCeiling{2000};
// A close waits for its upload: every file copied into the mount pays the
// look that comes late (half the ceiling on average) on top of its round
// trips, and a look costs microseconds.
constexpr std::chrono::microseconds kSendPollCeiling{1000};
constexpr const wchar_t* kServerPrefix = L".velk-";
// Uploads up to this size take about as long as one another (their round
// trips, not their bytes): a close sleeps most of the recent ones' time at
// once rather than waking again and again (each wake-up costs a CPU that a
// two-CPU machine lacks).
constexpr int64_t kSmallSend = 1 << 20;
// Limits how late a close can notice a quick upload that follows a row of slow ones.
constexpr std::chrono::microseconds kLongestFirstPause{50000};

// Strictly inside: the folder itself does not count, and the separator check keeps D:\ab out of
// D:\a. folder has to come without a trailing backslash, as the separator is looked for right
// behind it.
bool Below(const std::wstring& path, const std::wstring& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == L'\\';
}

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text comes back.
std::string Leaf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Mode 0600 keeps other users from reading the mounted files' content on the local disk, and
// O_CLOEXEC keeps the descriptor out of programs started from this process.
int OpenCopy(const std::string& path, bool truncate) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
}

}  // namespace

// Three quarters of the average: 20000 us give a first pause of 15000, while 100000 would give
// 75000 and are cut to 50000. An average of 0 gives no first pause, so the polling starts at 50.
std::chrono::microseconds RecentDuration::FirstPause() const {
    return std::min(kLongestFirstPause, std::chrono::microseconds(micros_.load() * 3 / 4));
}

void RecentDuration::Add(std::chrono::microseconds took) {
    // A moving average; one slow upload moves it by a bounded step.
    const int64_t before = micros_.load();
    // A sample counts as at most four times the average. At 8000 us an upload of 100000 is taken
    // as 32000, and the average becomes (3 * 8000 + 32000) / 4 = 14000. The first sample is taken
    // whole.
    const int64_t sample = before > 0 ? std::min<int64_t>(took.count(), 4 * before) : took.count();
    micros_.store(before > 0 ? (3 * before + sample) / 4 : sample);
}

FileCache::FileCache(RemoteDisk& disk, std::string folder, int64_t maxBytes)
    : disk_(disk), folder_(std::move(folder)), maxBytes_(maxBytes) {}

// The counter only goes up, so a name is not given twice. Truncate needs that: a fetch it has
// abandoned may still write to the old name.
std::string FileCache::NewLocalName() {
    return folder_ + "/copy-" + std::to_string(++counter_);
}

// Sizes change through here so that held_ stays the sum over the copies not yet discarded: going
// from 100 to 40 bytes lowers it by 60. A direct assignment to size would mislead the first check
// of Evict.
void FileCache::Resize(CachedFile& file, int64_t size) {
    held_ += size - file.size;
    file.size = size;
}

// Retired descriptors come from Truncate, which swaps the file under a copy while a reader may
// still use the number ReadFrom gave it. Closed too early, that number could be reused for another
// file in the middle of the read.
void FileCache::CloseRetired(CachedFile& file) {
    for (int fd : file.retired) ::close(fd);
    file.retired.clear();
}

// The caller holds file.lock. The copy ends as Failed with ENOENT, so whoever still has a pointer
// to it gets an error rather than a closed descriptor. The entry in files_ is not touched: the
// caller erases it, or leaves it for the next Open to replace.
void FileCache::Discard(CachedFile& file) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    CloseRetired(file);
    if (!file.local.empty()) ::unlink(file.local.c_str());
    file.local.clear();
    file.state = CachedFile::State::Failed;
    file.error = ENOENT;
    file.task = nullptr;
    file.dirty = false;
    Resize(file, 0);
}

// item is the server's listing of the file, null when the server has none. A copy in the table is
// reused if it still matches; otherwise a new one is entered and its download started without
// waiting for it. Returns 0 or a negative errno, and sets out only on success. Each success needs
// one Close.
int FileCache::Open(const std::wstring& remote, const RemoteItem* item, bool truncate,
                    std::shared_ptr<CachedFile>& out) {
    // Room first, before any copy's lock is held (Evict takes the table's
    // lock, which comes before a copy's).
    Evict(item && !truncate ? item->size : 0);
    std::shared_ptr<CachedFile> file;
    std::unique_lock<std::mutex> map(lock_);
    if (auto it = files_.find(remote); it != files_.end()) {
        file = it->second;
        std::lock_guard<std::mutex> hold(file->lock);
        // Only a copy at rest is held against the listing. With open handles, unsent changes or an
        // upload under way the copy may be ahead of the server, so it is kept whatever the listing
        // says.
        if (file->opens == 0 && !file->dirty && !file->sending) {
            bool stale = file->state == CachedFile::State::Failed || !item;
            // Send leaves remoteModified at -1, because the time the server gave is not known yet.
            // A listing of the same size supplies it; a guessed one keeps the copy usable but
            // leaves adoptListing set for a later, real one.
            if (!stale && file->adoptListing && item->size == file->size) {
                // Just sent: the server's listing names the time it gave.
                if (!item->guessed) {
                    file->remoteModified = item->modified;
                    file->adoptListing = false;
                }
            } else {
                stale = stale || item->size != file->size || item->modified != file->remoteModified;
            }
            if (stale) {
                Discard(*file);
                files_.erase(it);
                file.reset();
            }
        }
    }
    if (file) {
        // The count goes up before the table's lock is let go. Evict and Deleted work under that
        // lock and discard only copies with no opens, so neither can take this one in between.
        std::unique_lock<std::mutex> hold(file->lock);
        ++file->opens;
        file->lastUse = Clock::now();
        map.unlock();
        if (truncate) {
            if (int rc = Truncate(*file, 0, hold); rc != 0) {
                --file->opens;
                return rc;
            }
        }
        out = std::move(file);
        return 0;
    }

    file = std::make_shared<CachedFile>();
    file->remote = remote;
    file->local = NewLocalName();
    file->opens = 1;
    file->lastUse = Clock::now();
    // Locked before the table shows it: a second Open of the same path finds the entry but waits
    // here until the descriptor and the state are set.
    std::unique_lock<std::mutex> hold(file->lock);
    files_[remote] = file;
    map.unlock();

    const bool empty = !item || truncate || item->size == 0;
    // Opened before the fetch starts, since ReadFrom hands out this descriptor while the download
    // is still filling the file.
    file->fd = OpenCopy(file->local, true);
    if (file->fd < 0) {
        // errno is saved first because the unlink in Discard may change it. The failed entry stays
        // in files_, and with opens back at 0 the next Open finds it stale.
        const int error = errno;
        --file->opens;
        Discard(*file);
        return -error;
    }
    file->onServer = item != nullptr;
    file->remoteModified = item ? item->modified : -1;
    // Nothing is fetched in this case. Opening an existing empty file leaves the copy clean, while
    // emptying one of 500 bytes makes it dirty.
    if (empty) {
        file->state = CachedFile::State::Complete;
        Resize(*file, 0);
        // A new or emptied file is sent on close even when nothing is written.
        file->dirty = !item || (truncate && item->size > 0);
    } else {
        // The full size from the listing, not the bytes that have arrived: ReadFrom clips against
        // it, and held_ counts the room the finished copy will take.
        Resize(*file, item->size);
        if (int rc = StartFetch(*file, hold); rc != 0) {
            --file->opens;
            return rc;
        }
    }
    out = std::move(file);
    return 0;
}

// Copies made here have no open handle, so nobody waits for their tasks; Evict or a later read
// notices the end. The first item that does not fit ends the run: with a limit of 100, 80 held and
// nothing to evict, sizes 30 and 10 stop at the 30.
void FileCache::Prefetch(const std::wstring& folder, const std::vector<RemoteItem>& items) {
    for (const RemoteItem& item : items) {
        Evict(item.size);
        // Reading ahead never takes the cache past its limit.
        if (maxBytes_ > 0 && held_ + item.size > maxBytes_) break;
        const std::wstring remote = RemoteJoin(folder, item.name);
        auto file = std::make_shared<CachedFile>();
        // The table's lock before a copy's, as everywhere.
        std::unique_lock<std::mutex> map(lock_);
        if (files_.count(remote)) continue;
        std::unique_lock<std::mutex> hold(file->lock);
        file->remote = remote;
        file->local = NewLocalName();
        file->lastUse = Clock::now();
        file->remoteModified = item.modified;
        files_[remote] = file;
        map.unlock();
        file->fd = OpenCopy(file->local, true);
        if (file->fd < 0) {
            Discard(*file);
            continue;
        }
        Resize(*file, item.size);
        // A failed start leaves a failed copy, which the next open replaces.
        StartFetch(*file, hold);
    }
}

// The lock is not used in the body; it stands for the rule that the caller holds file.lock, as
// state, error and task are written here. disk_ returns a negative errno, which file.error keeps
// as a positive one.
int FileCache::StartFetch(CachedFile& file, std::unique_lock<std::mutex>&) {
    const VELK::CLSS* task = nullptr;
    const int rc = disk_.StartDownload(file.remote, folder_, Leaf(file.local), task);
    if (rc != 0) {
        file.state = CachedFile::State::Failed;
        file.error = -rc;
        return rc;
    }
    file.task = task;
    file.state = CachedFile::State::Fetching;
    return 0;
}

// Waits for the whole file, or with end >= 0 until that many bytes from the front are there: a
// read of 4096 at offset 8192 waits for 12288. Sleeping releases the lock, so another thread may
// finish, fail or replace the fetch meanwhile; state and task are therefore read anew on every
// turn.
int FileCache::WaitFor(CachedFile& file, int64_t end, std::unique_lock<std::mutex>& hold) {
    int64_t seen = -1;
    auto progressAt = Clock::now();
    PollPause pause(kReadPollCeiling);
    for (int attempt = 0;;) {
        if (file.state == CachedFile::State::Complete) return 0;
        if (file.state == CachedFile::State::Failed) return -file.error;
        const VELK::CLSS* task = file.task;
        const TaskSnapshot s = ReadTask(*task);
        const TaskOutcome outcome = JudgeTask(*task, false, s);
        if (outcome.state == TaskState::Done) {
            file.state = CachedFile::State::Complete;
            file.task = nullptr;
            file.changed.notify_all();
            return 0;
        }
        const auto now = Clock::now();
        // Only a new highest count is progress. A restarted fetch that counts from 0 again does
        // not extend the time until it gets past what was seen before.
        if (s.doneSize > seen) {
            seen = s.doneSize;
            progressAt = now;
        }
        if (outcome.state == TaskState::Failed) {
            if (VELK::IsConnectionFailure(outcome.number) && now - progressAt < disk_.ioTimeout()) {
                // The server went away mid-file (a restart): a new fetch
                // continues from the copy's resume trailer.
                hold.unlock();
                PauseBeforeRetry(attempt++, progressAt + disk_.ioTimeout());
                hold.lock();
                // During the pause Truncate may have replaced the copy, or another reader
                // restarted the fetch. Starting only while the failed task is still the current
                // one keeps two downloads from writing the same file. A start that fails sets
                // Failed, which the next turn returns.
                if (file.state == CachedFile::State::Fetching && file.task == task) StartFetch(file, hold);
                continue;
            }
            file.state = CachedFile::State::Failed;
            file.error = VELK::IsConnectionFailure(outcome.number) ? EIO : RemoteDisk::ErrnoOf(outcome.text, outcome.number);
            file.changed.notify_all();
            return -file.error;
        }
        // Enough for this reader, so the state stays Fetching and the next one judges for itself.
        if (end >= 0 && s.doneSize >= end) return 0;
        if (now - progressAt > disk_.ioTimeout()) {
            // Stuck: this copy is given up (its worker may still hold it).
            file.state = CachedFile::State::Failed;
            file.error = EIO;
            file.changed.notify_all();
            return -EIO;
        }
        file.changed.wait_for(hold, pause.Next());
    }
}

// Needed before a copy's content is changed. A running upload reads the local file without holding
// the lock, so it must end first; a running download would write over the change.
int FileCache::Complete(CachedFile& file, std::unique_lock<std::mutex>& hold) {
    while (file.sending) file.changed.wait(hold);
    return WaitFor(file, -1, hold);
}

// Reads nothing itself: it gives the descriptor and how many bytes may be read from it, clipped at
// the file's end. With a size of 1000, 200 bytes at offset 900 give 100, and offset 1200 gives 0,
// which waits for nothing. The caller reads after the lock is gone.
int FileCache::ReadFrom(CachedFile& file, size_t size, int64_t offset, int& fd, size_t& count) {
    std::unique_lock<std::mutex> hold(file.lock);
    if (file.state == CachedFile::State::Failed) return -file.error;
    const int64_t left = std::max<int64_t>(file.size - offset, 0);
    count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), left));
    if (file.state == CachedFile::State::Fetching && count > 0)
        if (int rc = WaitFor(file, offset + static_cast<int64_t>(count), hold); rc != 0) return rc;
    file.lastUse = Clock::now();
    fd = file.fd;
    return 0;
}

// Even a small write waits for the whole download. Returns the bytes written, which may be fewer
// than asked as with pwrite, or a negative errno.
int FileCache::Write(CachedFile& file, const char* buffer, size_t size, int64_t offset) {
    std::unique_lock<std::mutex> hold(file.lock);
    if (int rc = Complete(file, hold); rc != 0) return rc;
    const ssize_t n = ::pwrite(file.fd, buffer, size, offset);
    if (n < 0) return -errno;
    file.dirty = true;
    // After a broken upload the server may hold a part of the old content. The flag makes the next
    // Send start over instead of resuming onto it, and stays set until then.
    file.sendFresh = file.sendFresh || file.partialLeft;
    // A write inside the file leaves its size alone; 100 bytes at offset 950 of a 1000-byte file
    // make it 1050.
    Resize(file, std::max(file.size, offset + static_cast<int64_t>(n)));
    file.lastUse = Clock::now();
    return static_cast<int>(n);
}

int FileCache::Truncate(CachedFile& file, int64_t size) {
    std::unique_lock<std::mutex> hold(file.lock);
    return Truncate(file, size, hold);
}

// The caller's lock on the copy is released for as long as this waits. A size beyond the end is
// allowed too: ftruncate fills the gap with zeros.
int FileCache::Truncate(CachedFile& file, int64_t size, std::unique_lock<std::mutex>& hold) {
    while (file.sending) file.changed.wait(hold);
    if (file.state == CachedFile::State::Fetching && size == 0) {
        // Nothing of the fetch is needed: a fresh empty copy takes its
        // place, and the worker finishes into a name no one reads.
        const std::string fresh = NewLocalName();
        // The new file is opened before anything of the old one is given up, so a failure here
        // leaves the copy and its fetch as they were.
        const int fd = OpenCopy(fresh, true);
        if (fd < 0) return -errno;
        file.retired.push_back(file.fd);
        ::unlink(file.local.c_str());
        file.fd = fd;
        file.local = fresh;
        file.task = nullptr;
        file.state = CachedFile::State::Complete;
    } else if (int rc = Complete(file, hold); rc != 0) {
        return rc;
    }
    if (::ftruncate(file.fd, size) != 0) return -errno;
    // file.size still holds the old value, so this has to stay ahead of Resize. Cutting to the
    // present size leaves nothing to send, unless the server does not have the file yet.
    if (size != file.size || !file.onServer) file.dirty = true;
    file.sendFresh = file.sendFresh || file.partialLeft;
    Resize(file, size);
    return 0;
}

// Uploads a dirty copy and waits for the end. The lock is free during the transfer so that
// attributes and reads are still answered, while sending holds back Write, Truncate and a second
// Send. Returns 0 also when there was nothing to send; after a failure the copy stays dirty, so a
// later Send tries again.
int FileCache::Send(CachedFile& file) {
    std::unique_lock<std::mutex> hold(file.lock);
    while (file.sending) file.changed.wait(hold);
    // Deleted clears remote, so an empty one means there is no longer a file to send to.
    if (!file.dirty || file.remote.empty()) return 0;
    // The server keeps such names for its own partials: the copy waits
    // here for the rename that gives it its real name (rsync's temporary
    // files are named so).
    if (RemoteLeaf(file.remote).rfind(kServerPrefix, 0) == 0) return 0;
    if (int rc = Complete(file, hold); rc != 0) return rc;
    file.sending = true;
    if (file.sendFresh) {
        // Same size, other bytes: a resume would join the two.
        disk_.NewSession();
        file.sendFresh = file.partialLeft = false;
    }
    const std::wstring remote = file.remote;
    const std::string local = file.local;
    const int64_t size = file.size;
    hold.unlock();

    int result = 0;
    int64_t seen = -1;
    auto progressAt = Clock::now();
    // Each turn is one attempt. seen and progressAt live outside the loop, so the time for retries
    // runs from the last new byte of any attempt, not from the start of the latest.
    for (int attempt = 0;;) {
        const VELK::CLSS* task = nullptr;
        result = disk_.StartUpload(local, remote, task);
        if (result != 0) break;
        TaskOutcome outcome;
        const bool small = size <= kSmallSend;
        PollPause pause(kSendPollCeiling, small ? smallSends_.FirstPause() : std::chrono::microseconds{});
        const auto started = Clock::now();
        for (;;) {
            const TaskSnapshot s = ReadTask(*task);
            outcome = JudgeTask(*task, false, s);
            if (outcome.state != TaskState::Running) break;
            if (s.doneSize > seen) {
                seen = s.doneSize;
                progressAt = Clock::now();
            }
            if (Clock::now() - progressAt > disk_.ioTimeout()) {
                // No new byte for ioTimeout: the outcome is filled in by hand, and the code below
                // judges this number like one the task reported.
                outcome.state = TaskState::Failed;
                outcome.number = ETIMEDOUT;
                break;
            }
            std::this_thread::sleep_for(pause.Next());
        }
        if (outcome.state == TaskState::Done) {
            using std::chrono::microseconds;
            // Only small uploads that succeeded feed the average, so failures and large files do
            // not stretch the first pause.
            if (small) smallSends_.Add(std::chrono::duration_cast<microseconds>(Clock::now() - started));
            break;
        }
        const bool retryable = VELK::IsConnectionFailure(outcome.number);
        result = retryable ? -EIO : -RemoteDisk::ErrnoOf(outcome.text, outcome.number);
        if (result == -EBUSY) {
            // Another mount sends this file: after it, this one replaces it whole.
            if (!PauseBeforeRetry(attempt++, progressAt + disk_.ioTimeout())) break;
            continue;
        }
        if (!retryable) break;
        // A broken connection may be a full disk on the server's side.
        int64_t freeBytes = -1, totalBytes = -1;
        // Only the missing part has to fit: with 60 MB of 100 MB sent, less than 40 MB free ends
        // the retries. A seen of -1 counts as nothing sent, and an unknown free space decides
        // nothing.
        if (disk_.Space(freeBytes, totalBytes) == 0 && freeBytes >= 0 && freeBytes < size - std::max<int64_t>(seen, 0)) {
            result = -ENOSPC;
            break;
        }
        // A restarted server resumes the upload from the part it holds.
        if (!PauseBeforeRetry(attempt++, progressAt + disk_.ioTimeout())) break;
    }

    hold.lock();
    file.sending = false;
    // Unchanged content may still be resumed from that part. Write and Truncate turn this mark
    // into sendFresh once the content differs.
    if (result != 0 && seen > 0) file.partialLeft = true;
    if (result == 0) {
        file.dirty = false;
        file.onServer = true;
        file.adoptListing = true;
        file.remoteModified = -1;
    }
    file.changed.notify_all();
    return result;
}

// The pointer keeps the copy alive after lock_ is released, though it may leave the table at any
// moment; callers lock the copy before they look at it.
std::shared_ptr<CachedFile> FileCache::Find(const std::wstring& remote) {
    std::lock_guard<std::mutex> map(lock_);
    auto it = files_.find(remote);
    return it == files_.end() ? nullptr : it->second;
}

// Answers for copies that are open or unsent, where the server's listing may be behind. On false
// st has not been touched, so the caller can fill it from elsewhere.
bool FileCache::Attributes(const std::wstring& remote, struct stat& st) {
    std::shared_ptr<CachedFile> file = Find(remote);
    if (!file) return false;
    std::lock_guard<std::mutex> hold(file->lock);
    if (file->opens == 0 && !file->dirty) return false;
    if (file->state == CachedFile::State::Failed) return false;
    struct stat local {};
    if (file->fd < 0 || ::fstat(file->fd, &local) != 0) return false;
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_size = file->size;
    // Counted in units of 512 bytes, rounded up: 1000 bytes give 2.
    st.st_blocks = (file->size + 511) / 512;
    struct timespec when = local.st_mtim;
    // A time set through SetModified wins, then the server's time while the copy is unchanged.
    // What remains is the local file's own time, which moves with each write.
    if (file->modifiedOverride.tv_sec >= 0)
        when = file->modifiedOverride;
    else if (!file->dirty && file->remoteModified >= 0)
        when = {static_cast<time_t>(file->remoteModified), 0};
    st.st_mtim = st.st_ctim = st.st_atim = when;
    return true;
}

// Names directly in folder that a server listing cannot contain yet: files not sent so far that
// are open or wait to be sent.
std::vector<std::wstring> FileCache::LocalOnly(const std::wstring& folder) {
    std::vector<std::wstring> names;
    std::lock_guard<std::mutex> map(lock_);
    for (const auto& [remote, file] : files_) {
        if (RemoteParent(remote) != folder) continue;
        std::lock_guard<std::mutex> hold(file->lock);
        if (!file->onServer && (file->opens > 0 || file->dirty)) names.push_back(RemoteLeaf(remote));
    }
    return names;
}

// Right after an upload the server's new time is still unknown, so while adoptListing is set an
// equal size is enough to match.
bool FileCache::ModifiedFor(const std::wstring& remote, const RemoteItem& item, struct timespec& when) {
    std::shared_ptr<CachedFile> file = Find(remote);
    if (!file) return false;
    std::lock_guard<std::mutex> hold(file->lock);
    // Only while the server's file is still the one the copy holds.
    if (file->modifiedOverride.tv_sec < 0 || file->state != CachedFile::State::Complete || item.size != file->size ||
        (!file->adoptListing && item.modified != file->remoteModified))
        return false;
    when = file->modifiedOverride;
    return true;
}

// The time is only remembered with the copy: nothing is sent and the copy does not become dirty.
// Without a copy the call has no effect.
void FileCache::SetModified(const std::wstring& remote, const struct timespec& when) {
    if (std::shared_ptr<CachedFile> file = Find(remote)) {
        std::lock_guard<std::mutex> hold(file->lock);
        file->modifiedOverride = when;
    }
}

// Covers the path itself and everything below it. It takes lock_ and each copy's lock, so a caller
// must hold neither.
void FileCache::Deleted(const std::wstring& remote) {
    std::lock_guard<std::mutex> map(lock_);
    for (auto it = files_.begin(); it != files_.end();) {
        if (it->first != remote && !Below(it->first, remote)) {
            ++it;
            continue;
        }
        // Declared before hold and so released after it: erase drops the table's reference, and
        // the mutex has to outlive the lock on it.
        std::shared_ptr<CachedFile> file = it->second;
        std::lock_guard<std::mutex> hold(file->lock);
        // Open handles keep the copy; an unlinked file's data is not sent.
        file->remote.clear();
        file->dirty = false;
        if (file->opens == 0) Discard(*file);
        it = files_.erase(it);
    }
}

// Works in two steps, because Deleted takes lock_ itself and a std::mutex cannot be locked twice
// by one thread. Moving D:\a to D:\b turns D:\a\x.txt into D:\b plus \x.txt; for the moved path
// itself the remainder is empty.
void FileCache::Moved(const std::wstring& from, const std::wstring& to) {
    std::vector<std::pair<std::wstring, std::shared_ptr<CachedFile>>> moving;
    {
        std::lock_guard<std::mutex> map(lock_);
        for (auto it = files_.begin(); it != files_.end();) {
            if (it->first == from || Below(it->first, from)) {
                moving.emplace_back(to + it->first.substr(from.size()), it->second);
                it = files_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [target, file] : moving) {
        // The moved file replaces whatever the target held. Handles open on the old target keep
        // their data, which is no longer sent.
        Deleted(target);
        std::lock_guard<std::mutex> map(lock_);
        std::lock_guard<std::mutex> hold(file->lock);
        // From here on Send uploads under the new name.
        file->remote = target;
        files_[target] = file;
    }
}

// Does not upload; that is left to Send. The last handle of a deleted file throws its copy away
// here, since it is no longer in the table for Evict to find. The block ends before Evict, which
// takes lock_ and must not be called with a copy's lock held.
void FileCache::Close(const std::shared_ptr<CachedFile>& file) {
    {
        std::lock_guard<std::mutex> hold(file->lock);
        --file->opens;
        if (file->opens == 0) CloseRetired(*file);
        if (file->opens == 0 && file->remote.empty()) Discard(*file);
    }
    Evict(0);
}

// A limit of 0 or less means none. With a limit of 100, an open copy of 50, idle ones of 40 and 30
// and 10 incoming, the total is 130; dropping the 40, if used longest ago, gives 90 and ends it.
// Open, dirty or busy copies stay, so the limit can remain exceeded.
void FileCache::Evict(int64_t incoming) {
    if (maxBytes_ <= 0 || held_ + incoming <= maxBytes_) return;
    std::lock_guard<std::mutex> map(lock_);
    int64_t total = 0;
    struct Candidate {
        Clock::time_point lastUse;
        std::wstring remote;
        int64_t size;
    };
    std::vector<Candidate> idle;
    for (const auto& [remote, file] : files_) {
        // Tried, not awaited: a copy's lock may be held during work on the disk, and waiting for
        // it would keep lock_ from everyone else.
        std::unique_lock<std::mutex> hold(file->lock, std::try_to_lock);
        if (!hold.owns_lock()) continue;
        if (file->state == CachedFile::State::Failed) continue;
        if (file->state == CachedFile::State::Fetching && file->opens == 0 &&
            JudgeTask(*file->task, false, ReadTask(*file->task)).state == TaskState::Done) {
            // A fetch no one waited for (read ahead) has ended.
            file->state = CachedFile::State::Complete;
            file->task = nullptr;
        }
        total += file->size;
        if (file->opens == 0 && !file->dirty && !file->sending && file->state == CachedFile::State::Complete)
            idle.push_back({file->lastUse, remote, file->size});
    }
    total += incoming;
    if (total <= maxBytes_) return;
    std::sort(idle.begin(), idle.end(), [](const Candidate& a, const Candidate& b) { return a.lastUse < b.lastUse; });
    for (const Candidate& c : idle) {
        if (total <= maxBytes_) break;
        auto it = files_.find(c.remote);
        // The copy's lock was free since the first loop, so its state is checked again. The entry
        // itself is surely there, as lock_ has been held throughout.
        std::unique_lock<std::mutex> hold(it->second->lock, std::try_to_lock);
        if (!hold.owns_lock() || it->second->opens > 0 || it->second->dirty) continue;
        Discard(*it->second);
        // Unlocked first, because erase may destroy the copy together with its mutex.
        hold.unlock();
        files_.erase(it);
        total -= c.size;
    }
}

// For the end of the mount, as copies are discarded without a look at their open handles. lock_ is
// not held while sending, which can take long; the pointers in all keep the copies alive. Where
// Send fails the local file is left on disk and returned with its remote name, so that the caller
// can tell where the data is.
std::vector<FileCache::Unsent> FileCache::Shutdown() {
    std::vector<std::shared_ptr<CachedFile>> all;
    {
        std::lock_guard<std::mutex> map(lock_);
        for (const auto& [remote, file] : files_) all.push_back(file);
    }
    std::vector<Unsent> unsent;
    for (const std::shared_ptr<CachedFile>& file : all) {
        if (Send(*file) != 0) {
            std::lock_guard<std::mutex> hold(file->lock);
            unsent.push_back({file->remote, file->local});
            if (file->fd >= 0) ::close(file->fd);
            file->fd = -1;
            CloseRetired(*file);
            continue;
        }
        std::lock_guard<std::mutex> hold(file->lock);
        Discard(*file);
    }
    std::lock_guard<std::mutex> map(lock_);
    files_.clear();
    return unsent;
}

}  // namespace velk_cli
