#define FUSE_USE_VERSION 312
#include "mount/MountFileSystem.h"

#include <fuse3/fuse.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "view/Messages.h"
#include "session/RemoteNames.h"
#include "view/WideText.h"
#include "mount/FileCache.h"
#include "mount/ListingCache.h"
#include "mount/RemoteDisk.h"

namespace velk_cli {

namespace {

using Handle = std::shared_ptr<CachedFile>;

// What the kernel holds open. Its releases come asynchronously after the
// close, so an unmount can end the loop with some still on their way: the
// mount frees those itself.
template <typename T>
class OpenHandles {
public:
    uint64_t Add(T value) {
        T* held = new T(std::move(value));
        std::lock_guard<std::mutex> hold(lock_);
        held_.insert(held);
        return reinterpret_cast<uint64_t>(held);
    }
    void Remove(uint64_t fh) {
        T* held = reinterpret_cast<T*>(fh);
        {
            std::lock_guard<std::mutex> hold(lock_);
            held_.erase(held);
        }
        delete held;
    }
    // The handles never released, handed over to the caller's hands.
    std::vector<T> TakeAll() {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<T> left;
        for (T* held : held_) {
            left.push_back(std::move(*held));
            delete held;
        }
        held_.clear();
        return left;
    }
    ~OpenHandles() { TakeAll(); }

private:
    std::mutex lock_;
    std::unordered_set<T*> held_;
};

// An open folder: its path, and the entries its listing gave when the
// reading started, so that the pages of one readdir come from one listing.
struct OpenFolder {
    struct Entry {
        std::string name;
        struct stat st;
        bool full;  // st is what a stat answers
    };
    std::string path;
    std::vector<Entry> entries;
};

struct Mounted {
    Mounted(VELK::CVELK_Cmd& client, const Connection& connection, const MountOptions& o)
        : options(o),
          disk(client, connection, o.remote, o.ioTimeout),
          listings(disk, o.listingLifetime),
          files(disk, o.cacheFolder, o.cacheMaxBytes) {}
    MountOptions options;
    RemoteDisk disk;
    ListingCache listings;
    FileCache files;
    OpenHandles<Handle> openFiles;
    OpenHandles<OpenFolder> openFolders;
    uid_t uid = getuid();
    gid_t gid = getgid();
};

Mounted& M() { return *static_cast<Mounted*>(fuse_get_context()->private_data); }

Handle& HandleOf(fuse_file_info* fi) { return *reinterpret_cast<Handle*>(fi->fh); }

bool IsRoot(const char* path) { return path[0] == '/' && path[1] == '\0'; }

void FillFolder(Mounted& m, struct stat* st, int64_t modified) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_uid = m.uid;
    st->st_gid = m.gid;
    st->st_mtime = st->st_ctime = st->st_atime = modified >= 0 ? static_cast<time_t>(modified) : 0;
}

void FillItem(Mounted& m, const RemoteItem& item, struct stat* st) {
    if (item.folder) {
        FillFolder(m, st, item.modified);
        return;
    }
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_uid = m.uid;
    st->st_gid = m.gid;
    st->st_size = item.size;
    st->st_blocks = (item.size + 511) / 512;
    st->st_mtime = st->st_ctime = st->st_atime = item.modified >= 0 ? static_cast<time_t>(item.modified) : 0;
}

// The remote entry at remote, as the listing of its folder has it.
int Look(Mounted& m, const std::wstring& remote, RemoteItem& item) {
    return m.listings.Lookup(RemoteParent(remote), RemoteLeaf(remote), item);
}

// What a stat of remote answers: an open or changed copy's attributes
// first, else the listed item's.
bool StatCopy(Mounted& m, const std::wstring& remote, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    if (!m.files.Attributes(remote, *st)) return false;
    st->st_uid = m.uid;
    st->st_gid = m.gid;
    return true;
}

void FillListed(Mounted& m, const std::wstring& remote, const RemoteItem& item, struct stat* st) {
    FillItem(m, item, st);
    if (struct timespec when; !item.folder && m.files.ModifiedFor(remote, item, when)) st->st_mtim = when;
}

int StatRemote(Mounted& m, const std::wstring& remote, struct stat* st) {
    if (StatCopy(m, remote, st)) return 0;
    RemoteItem item;
    if (int rc = Look(m, remote, item); rc != 0) return rc;
    FillListed(m, remote, item, st);
    return 0;
}

// A read's reply (its header, its data and libfuse's margin) fits one pipe
// of the size an unprivileged process may ask for (1 MiB by default), so
// that it is spliced from the copy rather than copied through this
// process; the read-ahead window splits into whole requests.
constexpr unsigned kLargestRead = 1 << 19;

void* Init(fuse_conn_info* conn, fuse_config* cfg) {
    Mounted& m = M();
    // Large pieces: a sequential read or write takes fewer requests.
    conn->max_write = 1 << 20;
    conn->max_readahead = 1 << 20;
    conn->max_read = kLargestRead;
    conn->want |= conn->capable & FUSE_CAP_SPLICE_WRITE;
    const double lifetime = static_cast<double>(m.options.listingLifetime.count()) / 1000.0;
    cfg->entry_timeout = lifetime;
    cfg->attr_timeout = lifetime;
    cfg->negative_timeout = 0;
    // An open file that is unlinked is kept by its handles, not renamed to
    // a hidden name on the server.
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    cfg->use_ino = 0;
    return &m;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
    Mounted& m = M();
    if (fi && fi->fh) {
        Handle& file = HandleOf(fi);
        std::wstring remote;
        {
            std::lock_guard<std::mutex> hold(file->lock);
            remote = file->remote;
        }
        if (!remote.empty() && StatCopy(m, remote, st)) return 0;
        if (!path) return -ENOENT;
    }
    if (IsRoot(path)) {
        std::memset(st, 0, sizeof *st);
        FillFolder(m, st, -1);
        return 0;
    }
    return StatRemote(m, m.disk.RemoteOf(path), st);
}

// A folder handle holds the folder's path (readdir may get none of its
// own) and the listing its reading started with.
int OpenDir(const char* path, fuse_file_info* fi) {
    fi->fh = M().openFolders.Add(OpenFolder{path, {}});
    return 0;
}

int ReleaseDir(const char*, fuse_file_info* fi) {
    M().openFolders.Remove(fi->fh);
    return 0;
}

int ListFolder(Mounted& m, OpenFolder& open) {
    const std::wstring folder = m.disk.RemoteOf(open.path);
    std::vector<RemoteItem> items;
    if (int rc = m.listings.Entries(folder, items); rc != 0) return rc;
    open.entries.clear();
    open.entries.reserve(items.size() + 2);
    for (const char* dot : {".", ".."}) {
        struct stat st {};
        st.st_mode = S_IFDIR;
        open.entries.push_back({dot, st, false});
    }
    std::vector<std::wstring> local = m.files.LocalOnly(folder);
    for (const RemoteItem& item : items) {
        OpenFolder::Entry entry{ToUtf8(item.name), {}, true};
        const std::wstring remote = RemoteJoin(folder, item.name);
        if (!StatCopy(m, remote, &entry.st)) FillListed(m, remote, item, &entry.st);
        open.entries.push_back(std::move(entry));
        std::erase(local, item.name);
    }
    for (const std::wstring& name : local) {
        OpenFolder::Entry entry{ToUtf8(name), {}, false};
        entry.full = StatCopy(m, RemoteJoin(folder, name), &entry.st);
        if (!entry.full) entry.st.st_mode = S_IFREG | 0644;
        open.entries.push_back(std::move(entry));
    }
    return 0;
}

// Entries go out with their offsets, which lets the kernel's "plus"
// listing carry what a stat of each answers: ls -l or find then needs no
// look-up per entry.
int ReadDir(const char*, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info* fi,
            fuse_readdir_flags flags) {
    Mounted& m = M();
    OpenFolder& open = *reinterpret_cast<OpenFolder*>(fi->fh);
    if (offset <= 0 || open.entries.empty())
        if (int rc = ListFolder(m, open); rc != 0) return rc;
    const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    for (size_t i = static_cast<size_t>(std::max<off_t>(offset, 0)); i < open.entries.size(); ++i) {
        const OpenFolder::Entry& e = open.entries[i];
        const auto entryFlags = static_cast<fuse_fill_dir_flags>(plus && e.full ? FUSE_FILL_DIR_PLUS : 0);
        if (fill(buffer, e.name.c_str(), &e.st, static_cast<off_t>(i + 1), entryFlags) != 0) break;
    }
    return 0;
}

int MakeDir(const char* path, mode_t) {
    Mounted& m = M();
    if (m.options.readOnly) return -EROFS;
    const std::wstring remote = m.disk.RemoteOf(path);
    // The server makes missing parents and takes an existing folder as
    // done; mkdir(2) does neither.
    RemoteItem item;
    const std::wstring parent = RemoteParent(remote);
    int rc = Look(m, remote, item);
    if (rc == 0) return -EEXIST;
    if (rc != -ENOENT) return rc;
    if (parent != m.disk.RemoteOf("/")) {
        RemoteItem above;
        if (int up = Look(m, parent, above); up != 0) return up;
        if (!above.folder) return -ENOTDIR;
    }
    rc = m.disk.MakeFolder(remote);
    if (rc == 0) {
        RemoteItem made;
        made.name = RemoteLeaf(remote);
        made.folder = true;
        made.modified = std::time(nullptr);
        made.guessed = true;
        m.listings.Put(parent, made);
        m.listings.Confirm(remote);
    }
    return rc;
}

int RemoveDir(const char* path) {
    Mounted& m = M();
    if (m.options.readOnly) return -EROFS;
    const std::wstring remote = m.disk.RemoteOf(path);
    RemoteItem item;
    if (int rc = Look(m, remote, item); rc != 0) return rc;
    if (!item.folder) return -ENOTDIR;
    // The server removes a folder with all it holds; rmdir(2) only an empty one.
    m.listings.Forget(remote);
    std::vector<RemoteItem> inside;
    if (int rc = m.listings.Entries(remote, inside); rc != 0) return rc;
    if (!inside.empty() || !m.files.LocalOnly(remote).empty()) return -ENOTEMPTY;
    int rc = m.disk.RemoveFolder(remote);
    if (rc == 0) m.listings.Drop(RemoteParent(remote), RemoteLeaf(remote));
    m.listings.ForgetTree(remote);
    if (rc == 0) m.files.Deleted(remote);
    return rc;
}

// Whether remote exists only as a copy here (made and not sent yet).
bool OnlyHere(Mounted& m, const std::wstring& remote) {
    std::shared_ptr<CachedFile> file = m.files.Find(remote);
    if (!file) return false;
    std::lock_guard<std::mutex> hold(file->lock);
    return !file->onServer;
}

int Unlink(const char* path) {
    Mounted& m = M();
    if (m.options.readOnly) return -EROFS;
    const std::wstring remote = m.disk.RemoteOf(path);
    int rc = 0;
    if (!OnlyHere(m, remote)) rc = m.disk.DeleteFile(remote);
    if (rc == 0) {
        m.listings.Drop(RemoteParent(remote), RemoteLeaf(remote));
        m.files.Deleted(remote);
    }
    return rc;
}

int SendHandle(Mounted& m, CachedFile& file) {
    const int rc = m.files.Send(file);
    RemoteItem sent;
    std::wstring remote;
    {
        std::lock_guard<std::mutex> hold(file.lock);
        remote = file.remote;
        sent.size = file.size;
    }
    if (rc == 0 && !remote.empty()) {
        sent.name = RemoteLeaf(remote);
        sent.modified = std::time(nullptr);
        sent.guessed = true;
        m.listings.Put(RemoteParent(remote), sent);
        m.listings.Confirm(RemoteParent(remote));
    }
    return rc;
}

int Rename(const char* from, const char* to, unsigned int flags) {
    Mounted& m = M();
    if (m.options.readOnly) return -EROFS;
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    const std::wstring source = m.disk.RemoteOf(from);
    const std::wstring target = m.disk.RemoteOf(to);
    if (source == target) return 0;

    RemoteItem there;
    int rc = Look(m, target, there);
    const bool targetExists = rc == 0 || (rc == -ENOENT && OnlyHere(m, target));
    if (rc != 0 && rc != -ENOENT) return rc;
    if (targetExists && (flags & RENAME_NOREPLACE)) return -EEXIST;

    if (OnlyHere(m, source)) {
        // Not on the server yet: it is sent under its new name.
        if (rc == 0 && there.folder) return -EISDIR;
        m.files.Moved(source, target);
        // A closed copy was waiting for this name.
        std::shared_ptr<CachedFile> file = m.files.Find(target);
        bool closed = false;
        if (file) {
            std::lock_guard<std::mutex> hold(file->lock);
            closed = file->opens == 0;
        }
        return closed ? SendHandle(m, *file) : 0;
    }
    RemoteItem item;
    if (int found = Look(m, source, item); found != 0) return found;
    if (!item.folder) {
        // What was written goes first, so that the rename moves it.
        if (std::shared_ptr<CachedFile> file = m.files.Find(source))
            if (int sent = m.files.Send(*file); sent != 0) return sent;
    }
    // The server never replaces an entry; rename(2) replaces a file, or an
    // empty folder with a folder.
    if (rc == 0) {
        if (there.folder != item.folder) return item.folder ? -ENOTDIR : -EISDIR;
        if (there.folder) {
            std::vector<RemoteItem> inside;
            m.listings.Forget(target);
            if (int listed = m.listings.Entries(target, inside); listed != 0) return listed;
            if (!inside.empty()) return -ENOTEMPTY;
            if (int removed = m.disk.RemoveFolder(target); removed != 0) return removed;
        } else if (int removed = m.disk.DeleteFile(target); removed != 0) {
            return removed;
        }
        m.listings.Drop(RemoteParent(target), RemoteLeaf(target));
    }
    rc = m.disk.Rename(source, target);
    if (item.folder) {
        m.listings.ForgetTree(source);
        m.listings.ForgetTree(target);
    }
    if (rc != 0) {
        // What is where now is for the server to say.
        m.listings.Forget(RemoteParent(source));
        m.listings.Forget(RemoteParent(target));
        return rc;
    }
    m.listings.Drop(RemoteParent(source), RemoteLeaf(source));
    item.name = RemoteLeaf(target);
    m.listings.Put(RemoteParent(target), item);
    m.files.Moved(source, target);
    return 0;
}

// Read ahead: the small files that follow a small file opened for reading
// are fetched side by side, a window that moves with the reader (one command connection asks for them one
// after the other, their data moves at once).
constexpr size_t kReadAheadFiles = 8;
constexpr int64_t kReadAheadLargest = 1 << 20;

void ReadAhead(Mounted& m, const std::wstring& remote) {
    const std::wstring folder = RemoteParent(remote);
    std::vector<RemoteItem> following, picked;
    if (m.listings.Following(folder, RemoteLeaf(remote), 4 * kReadAheadFiles, following) != 0) return;
    for (const RemoteItem& item : following) {
        if (item.folder || item.size <= 0 || item.size > kReadAheadLargest) continue;
        if (m.files.Find(RemoteJoin(folder, item.name))) continue;
        picked.push_back(item);
        if (picked.size() == kReadAheadFiles) break;
    }
    m.files.Prefetch(folder, picked);
}

int OpenRemote(Mounted& m, const std::wstring& remote, bool create, bool truncate, fuse_file_info* fi) {
    Handle file;
    int rc = 0;
    bool readAhead = false;
    if (create || OnlyHere(m, remote)) {
        rc = m.files.Open(remote, nullptr, truncate, file);
    } else {
        RemoteItem item;
        if ((rc = Look(m, remote, item)) != 0) return rc;
        if (item.folder) return -EISDIR;
        readAhead = !truncate && (fi->flags & O_ACCMODE) == O_RDONLY && item.size <= kReadAheadLargest;
        rc = m.files.Open(remote, &item, truncate, file);
    }
    if (rc != 0) return rc;
    // Written past the kernel's page cache, which saves a copy of every
    // byte; such a descriptor cannot be mapped or read anyway.
    if ((fi->flags & O_ACCMODE) == O_WRONLY) fi->direct_io = 1;
    fi->fh = m.openFiles.Add(std::move(file));
    if (readAhead) ReadAhead(m, remote);
    return 0;
}

int Open(const char* path, fuse_file_info* fi) {
    Mounted& m = M();
    const bool writes = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (m.options.readOnly && (writes || (fi->flags & O_TRUNC))) return -EROFS;
    return OpenRemote(m, m.disk.RemoteOf(path), false, (fi->flags & O_TRUNC) != 0, fi);
}

int Create(const char* path, mode_t, fuse_file_info* fi) {
    Mounted& m = M();
    if (m.options.readOnly) return -EROFS;
    return OpenRemote(m, m.disk.RemoteOf(path), true, true, fi);
}

// The kernel gets the bytes straight from the copy (spliced, not copied
// through this process).
int ReadBuffer(const char*, fuse_bufvec** out, size_t size, off_t offset, fuse_file_info* fi) {
    int fd = -1;
    size_t count = 0;
    if (int rc = M().files.ReadFrom(*HandleOf(fi), size, offset, fd, count); rc != 0) return rc;
    auto* vector = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
    if (!vector) return -ENOMEM;
    *vector = FUSE_BUFVEC_INIT(count);
    vector->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    vector->buf[0].fd = fd;
    vector->buf[0].pos = offset;
    *out = vector;
    return 0;
}

int Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    Mounted& m = M();
    if (m.options.readOnly) return -EROFS;
    return m.files.Write(*HandleOf(fi), buffer, size, offset);
}

int Flush(const char*, fuse_file_info* fi) { return SendHandle(M(), *HandleOf(fi)); }

int FSync(const char*, int, fuse_file_info* fi) { return SendHandle(M(), *HandleOf(fi)); }

int ReleaseFile(Mounted& m, fuse_file_info* fi) {
    m.files.Close(HandleOf(fi));
    m.openFiles.Remove(fi->fh);
    return 0;
}

int Release(const char*, fuse_file_info* fi) { return ReleaseFile(M(), fi); }

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
    Mounted& m = M();
    if (m.options.readOnly) return -EROFS;
    if (fi && fi->fh) return m.files.Truncate(*HandleOf(fi), size);
    fuse_file_info own {};
    own.flags = O_RDWR;
    if (int rc = OpenRemote(m, m.disk.RemoteOf(path), false, size == 0, &own); rc != 0) return rc;
    Handle& file = HandleOf(&own);
    int rc = m.files.Truncate(*file, size);
    if (rc == 0) rc = SendHandle(m, *file);
    ReleaseFile(m, &own);
    return rc;
}

int StatFs(const char*, struct statvfs* st) {
    int64_t freeBytes = -1, totalBytes = -1;
    if (int rc = M().disk.Space(freeBytes, totalBytes); rc != 0) return rc;
    std::memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = static_cast<fsblkcnt_t>(std::max<int64_t>(totalBytes, 0) / 4096);
    st->f_bfree = st->f_bavail = static_cast<fsblkcnt_t>(std::max<int64_t>(freeBytes, 0) / 4096);
    st->f_namemax = 255;
    return 0;
}

int UTimens(const char* path, const struct timespec times[2], fuse_file_info* fi) {
    Mounted& m = M();
    if (m.options.readOnly) return -EROFS;
    std::wstring remote;
    if (fi && fi->fh) {
        std::lock_guard<std::mutex> hold(HandleOf(fi)->lock);
        remote = HandleOf(fi)->remote;
    } else if (path) {
        remote = m.disk.RemoteOf(path);
    }
    // The server keeps its own times; a time set here holds for the
    // cached copy.
    if (!remote.empty() && times[1].tv_nsec != UTIME_OMIT) {
        struct timespec when = times[1];
        if (when.tv_nsec == UTIME_NOW) clock_gettime(CLOCK_REALTIME, &when);
        m.files.SetModified(remote, when);
    }
    return 0;
}

// Modes and owners are not kept by the server: accepted and not stored.
int ChangeMode(const char*, mode_t, fuse_file_info*) { return M().options.readOnly ? -EROFS : 0; }
int ChangeOwner(const char*, uid_t, gid_t, fuse_file_info*) { return M().options.readOnly ? -EROFS : 0; }
int NoLinks(const char*, const char*) { return -EPERM; }
// Folder changes reach the server before their call returns.
int FSyncDir(const char*, int, fuse_file_info*) { return 0; }

fuse_operations Operations() {
    fuse_operations ops {};
    ops.init = Init;
    ops.getattr = GetAttr;
    ops.opendir = OpenDir;
    ops.readdir = ReadDir;
    ops.releasedir = ReleaseDir;
    ops.mkdir = MakeDir;
    ops.rmdir = RemoveDir;
    ops.unlink = Unlink;
    ops.rename = Rename;
    ops.open = Open;
    ops.create = Create;
    ops.read_buf = ReadBuffer;
    ops.write = Write;
    ops.flush = Flush;
    ops.fsync = FSync;
    ops.release = Release;
    ops.truncate = Truncate;
    ops.statfs = StatFs;
    ops.utimens = UTimens;
    ops.chmod = ChangeMode;
    ops.chown = ChangeOwner;
    ops.link = NoLinks;
    ops.symlink = NoLinks;
    ops.fsyncdir = FSyncDir;
    return ops;
}

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

void SweepCacheFolder(const std::string& folder, const std::vector<std::string>& kept) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string path = entry.path().string();
        // Only the mount's own names: a folder the user gave may hold more.
        if (entry.path().filename().string().rfind("copy-", 0) != 0) continue;
        if (std::find(kept.begin(), kept.end(), path) == kept.end()) std::filesystem::remove(entry.path(), error);
    }
}

int RunMount(VELK::CVELK_Cmd& client, const Connection& connection, const MountOptions& options,
             std::vector<std::string>& kept) {
    Mounted mounted(client, connection, options);
    std::vector<RemoteItem> top;
    if (int rc = mounted.disk.List(mounted.disk.RemoteOf("/"), top); rc != 0) {
        ReportError(OneLine(options.remote) + ": cannot list it (" + std::strerror(-rc) + ")");
        return 1;
    }

    std::string mountOptions = "fsname=velk:" + Escaped(ToUtf8(options.remote)) + ",subtype=velk,max_read=" +
                               std::to_string(kLargestRead);
    if (options.readOnly) mountOptions += ",ro";
    // Other users get what the modes shown allow (the files are the
    // mounting user's, 0644), not everything this login may do.
    if (options.allowOther) mountOptions += ",allow_other,default_permissions";
    std::vector<std::string> words = {"velk", "-o", mountOptions};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_operations ops = Operations();
    fuse* fs = fuse_new(&args, &ops, sizeof ops, &mounted);
    if (!fs) {
        ReportError("cannot set up the FUSE file system");
        return 1;
    }
    if (fuse_mount(fs, options.mountPoint.c_str()) != 0) {
        ReportError(options.mountPoint + ": cannot mount there (is /dev/fuse there, and fusermount3?)");
        fuse_destroy(fs);
        return 1;
    }
    int status = 0;
    if (fuse_daemonize(options.foreground ? 1 : 0) != 0 || fuse_set_signal_handlers(fuse_get_session(fs)) != 0) {
        ReportError("cannot start serving the mount");
        status = 1;
    } else {
        fuse_loop_config* loop = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(loop, 16);
        // A signal ends the loop with its number: that is an unmount too.
        if (fuse_loop_mt(fs, loop) < 0) status = 1;
        fuse_loop_cfg_destroy(loop);
        fuse_remove_signal_handlers(fuse_get_session(fs));
    }
    fuse_unmount(fs);
    fuse_destroy(fs);
    fuse_opt_free_args(&args);

    for (Handle& file : mounted.openFiles.TakeAll()) mounted.files.Close(file);
    const std::vector<FileCache::Unsent> unsent = mounted.files.Shutdown();
    for (const FileCache::Unsent& copy : unsent) {
        ReportError(OneLine(copy.remote) + ": the changed copy could not be sent; it is kept as " + copy.local);
        kept.push_back(copy.local);
    }
    return unsent.empty() ? status : 1;
}

}  // namespace velk_cli
