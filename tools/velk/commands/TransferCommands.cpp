// put, get, put -r, get -r: moving files and folder trees.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "VELK_Cmd.h"
#include "commands/CommandContext.h"
#include "commands/Destinations.h"
#include "commands/FilterOptions.h"
#include "commands/TreeChecks.h"
#include "engine/Transfers.h"
#include "engine/TreeParts.h"
#include "localtree/LocalTree.h"
#include "records/ResumeState.h"
#include "session/RemoteListing.h"
#include "session/RemoteNames.h"
#include "view/ExitCodes.h"
#include "view/JsonSummary.h"
#include "view/Listing.h"
#include "view/Messages.h"
#include "view/Units.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

// Registers the put and get subcommands and carries them out, from command-line arguments to a
// TransferRequest handed to the transfer engine. Parsing fills one TransferFlags and stores a
// closure in context.run; Put or Get then reads the filters, converts the paths and handles the
// sources one after another, merging their exit codes. Each source becomes a FileUpload,
// FileDownload, TreeUpload or TreeDownload in request.what, and a real transfer ends in Run, which
// adds the common settings and starts it. The session is reached through Connect and the context,
// so the steps of a command share it. Local checks come before the connection where they can, and
// a dry run takes the same path but returns before Run.
struct TransferFlags {
    bool recursive = false;
    bool resume = false;
    bool dryRun = false;
    bool followLinks = false;
    int retries = 0;
    double retryWait = 1.0;
    int jobs = 0;  // 0: from the CPU count
    std::vector<std::string> args;
    FilterOptions filters;
    PathFilter filter;  // read from filters when the command runs
};

// Binds the options that put and get share to the fields of flags. CLI11 keeps references to those
// fields and writes them while parsing, so flags must live at the same address until parsing is
// over.
void AddFlags(CLI::App* command, TransferFlags& flags) {
    command->add_flag("-r,--recursive", flags.recursive, "Move a whole folder tree");
    command->add_flag("--resume", flags.resume,
                      "Continue an interrupted folder transfer (-r) where it stopped; a single "
                      "file always continues by itself");
    command->add_flag("-n,--dry-run", flags.dryRun, "Print what would be moved, and move nothing");
    // Only an upload walks local links.
    if (command->get_name() == "put")
        command->add_flag("--follow-links", flags.followLinks,
                          "Send what links in the tree lead to, also outside it (without it, a tree "
                          "with such links is refused)");
    command->add_option("--retries", flags.retries,
                        "Try again up to N times when the connection breaks or times out, "
                        "continuing where it stopped")
        ->check(CLI::Range(0, 1000));
    command->add_option("--retry-wait", flags.retryWait,
                        "Seconds before the first retry; the pause doubles with every try")
        ->check(CLI::Range(0.0, 3600.0));
    // The range check applies to a value the user types, not to the default. That is why jobs can
    // stay 0 to mean "not given" although -j 0 is refused.
    command->add_option("-j,--jobs", flags.jobs,
                        "-r: move the tree in parts over N data connections at once (default: the CPU "
                        "count, at most 8; 1: the whole tree as one task)")
        ->check(CLI::Range(1, 64));
    AddFilterOptions(command, flags.filters);
}

// The filter files are read before anything moves; filters without -r are
// a mistake of the command line.
int ReadFilters(TransferFlags& flags) {
    // filters.given holds what the user typed, so the mistake is caught before any filter file is
    // opened.
    if (!flags.filters.given.empty() && !flags.recursive) {
        ReportError("--exclude and --include choose within a tree: they need -r");
        return kExitUsage;
    }
    // BuildFilter fills flags.filter, which both tree walks take by address later. This must
    // therefore run before PutOne or GetOne; a filter that cannot be built ends the command as a
    // usage error.
    return BuildFilter(flags.filters, flags.filter) ? 0 : kExitUsage;
}

// Gives the part after the last slash: logs/a.log gives a.log, and a.log without a slash comes
// back whole. A path that ends in a slash gives an empty string.
std::string FileName(const std::string& path) {
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The common last step of uploads and downloads. The caller must already have set what, remote and
// label, and for a stream also stream and outFd; this adds what comes from the flags and the
// context. Returns the exit code of the connect or of the transfer, with 0 for success.
int Run(Context& context, TransferRequest& request, const TransferFlags& flags) {
    request.resume = flags.resume;
    request.jobs = flags.jobs > 0 ? flags.jobs : DefaultJobs();
    // jobs alone no longer tells a default from a typed number once DefaultJobs has filled it in,
    // so the difference is carried separately.
    request.jobsGiven = flags.jobs > 0;
    request.mode = ChooseProgressMode(context.quiet, context.progress);
    // Under --json the plain summary is left out, as it is under quiet.
    request.summary = !context.quiet && !context.json;
    request.verbose = context.verbose;
    request.report = context.report;
    Session* s = nullptr;
    if (int rc = Connect(context, s)) return rc;
    s->retry = {flags.retries, flags.retryWait};
    int rc = RunTransfer(*s, request);
    if (rc == 0) NoteAnswer();
    return rc;
}

// A local file as the library will need it: there, a regular file, and
// readable. Says what is wrong in the user's words.
bool CheckLocalFile(const std::string& path) {
    // stat follows links, so a link to a regular file passes and a link that leads nowhere is
    // reported as missing.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        ReportError(OneLine(path) + (errno == ENOENT ? ": no such local file" : ": " + std::string(std::strerror(errno))));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ReportError(OneLine(path) + ": not a regular file");
        return false;
    }
    // The mode bits alone do not settle whether this process may read the file, so it is opened
    // once as a test. The descriptor is closed at once; the transfer opens the file by its path.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ReportError(OneLine(path) + ": cannot read the local file (" + std::strerror(errno) + ")");
        return false;
    }
    close(fd);
    return true;
}

// The remote folder a put writes into, made when missing; false after
// saying why (a failed login included).
bool PutDestination(Context& context, Destinations& made, const std::wstring& folder) {
    // The order in the condition matters: s is set by Connect, and made.Remote runs only after
    // Connect has returned 0.
    Session* s = nullptr;
    return Connect(context, s) == 0 && made.Remote(s->calls(), folder);
}

// Sends one source of a put. The tree branch and the single-file branch each fill request.what and
// meet again at Run. A result of 1 concerns this source alone and lets Put go on to the next,
// while kExitUsage makes it stop.
int PutOne(Context& context, const TransferFlags& flags, Destinations& made, const std::string& local,
           std::wstring remote, bool intoFolder) {
    TransferRequest request;
    std::wstring checked;
    if (flags.recursive && IsDirectory(local)) {
        // The tree arrives as REMOTE\<name of the local folder>. A dry run
        // walks and checks it as the real run does, and stops before the
        // transfer.
        TreeUpload tree;
        tree.local = AbsolutePath(local);
        // The call is made for its verdict; the converted text in checked is not used afterwards.
        // A path that cannot be converted is refused here, before the walk and the connection.
        if (!LocalPath(tree.local, checked)) return kExitUsage;
        request.label = LastComponent(local);
        std::vector<LocalFile> files;
        std::vector<std::string> folders;
        UploadTree walk;
        if (!WalkUploadTree(tree.local, &files, &folders, walk, &flags.filter, flags.followLinks)) {
            ReportError(OneLine(local) + ": cannot read the local folder (" + std::strerror(errno) + ")");
            return 1;
        }
        // Checked before anything is sent: what such a link leads to is
        // not part of the tree.
        if (!flags.followLinks &&
            RefuseOutwardLinks(local, walk, "nothing was sent; --follow-links sends what these links lead to"))
            return 1;
        // The names are moved out of the walk's list, so files must not be read for its names
        // after this loop. From here on tree.files is the list that counts.
        for (LocalFile& f : files) tree.files.push_back({std::move(f.relative), f.size, f.modifiedNs, f.changedNs});
        tree.folders = std::move(folders);
        // The digest is taken from tree.files and tree.folders, so both must be filled before this
        // line. It is also part of the tree that goes to the engine.
        tree.digest = LocalTreeDigest(tree.files, tree.folders);
        tree.bytes = walk.bytes;
        tree.leftOut = std::move(walk.leftOut);
        tree.refused = std::move(walk.refused);
        tree.mustOpen = std::move(walk.mustOpen);
        // Before the first request: a later change of the text logs in anew.
        Session* s = nullptr;
        if (int rc = Connect(context, s)) return rc;
        s->UseSessionText(FromUtf8(TreeSessionText(tree)));
        if (!PutDestination(context, made, remote)) return 1;
        if (flags.dryRun) {
            const std::wstring top = RemoteJoin(remote, FromUtf8(request.label));
            for (const TreeFile& f : tree.files)
                Print("would send " + OneLine(local + "/" + f.relative) + " (" + FormatBytes(f.size) + ") to " +
                      OneLine(ToUtf8(RemoteJoin(top, WithRemoteSeparators(FromUtf8(f.relative))))) + "\n");
            // The refusals come after the list of files, so the user sees both. When there are
            // any, their exit code is returned and the closing "dry run" line is not printed.
            if (int rc = ReportDryRunRefusals(tree.refused, "nothing was sent")) return rc;
            Print("dry run: " + std::to_string(tree.files.size()) + (tree.files.size() == 1 ? " file, " : " files, ") +
                  FormatBytes(tree.bytes) + "; nothing was sent\n");
            return 0;
        }
        request.what = std::move(tree);
    } else {
        // With -r a source that exists but is not a folder is still accepted and sent as a single
        // file, so put -r photos a.txt D:/backup works. Only a missing path is reported as a
        // missing folder.
        if (flags.recursive && !std::filesystem::exists(local)) {
            ReportError(OneLine(local) + ": no such local folder");
            return 1;
        }
        if (IsDirectory(local)) {
            ReportError(OneLine(local) + " is a folder; use put -r to send a folder tree");
            return 1;
        }
        // Checked before the destination is made, so a mistyped local name neither connects nor
        // creates a remote folder.
        if (!CheckLocalFile(local)) return 1;
        if (!LocalPath(local, checked)) return kExitUsage;
        std::wstring name;
        // Unless the target turns out to be a folder, remote is the full file name and its parent
        // is what must exist. For D:\docs\final.pdf that is the folder part, and final.pdf is the
        // new name.
        std::wstring folder = RemoteParent(remote);
        if (intoFolder || (!remote.empty() && remote.back() == L'\\')) {
            // A remote folder: the file keeps its name.
            if (!LocalPath(FileName(local), name)) return kExitUsage;
            folder = remote;
            remote = RemoteJoin(remote, name);
        }
        if (!PutDestination(context, made, folder)) return 1;
        request.label = FileName(local);
        FileUpload file;
        file.path = AbsolutePath(local);
        // Records the state of the file as it is now, in file.read; the dry run takes the size it
        // prints from there.
        ReadStamps(file.path, file.read);
        if (flags.dryRun) {
            Print("would send " + OneLine(local) + " (" + FormatBytes(file.read.size) + ") to " +
                  OneLine(ToUtf8(remote)) + "\n");
            return 0;
        }
        request.what = std::move(file);
    }
    // For a tree this is the folder that receives it, without the tree's own name; for a file it
    // is the full remote path, name included.
    request.remote = remote;
    return Run(context, request, flags);
}

// put - REMOTE: standard input, spooled into a file that has no name
// (O_TMPFILE), so nothing is left behind however velk ends; the library
// opens it through /proc/self/fd.
int PutStream(Context& context, const TransferFlags& flags, const std::wstring& remote) {
    // Standard input has no name of its own to keep, so unlike a local file it cannot be sent to a
    // folder. Refused before any input is read.
    if (remote.empty() || remote.back() == L'\\') {
        ReportError("put - needs the remote file's name, such as D:/backup/t.tar");
        return kExitUsage;
    }
    // An empty TMPDIR counts as unset.
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp && tmp[0] ? tmp : "/tmp";
    // O_TMPFILE takes a folder, not a file name, and fails on file systems that do not support it;
    // that failure is reported like any other. Mode 0600 keeps the spooled data to the user.
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        ReportError("cannot make a temporary file in " + folder + ": " + std::strerror(errno));
        return 1;
    }
    char buffer[1 << 16];
    int64_t total = 0;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        // A signal that interrupts the read before any data arrived is no error; the read is
        // simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ReportError(std::string("reading standard input: ") + std::strerror(errno));
            close(fd);
            return 1;
        }
        if (n == 0) break;
        // write may take less than it was given. If it takes 40000 of 65536 bytes, off becomes
        // 40000 and the next round writes the remaining 25536.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(fd, buffer + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            // A result of 0 is treated as a failure too, since repeating it could loop forever
            // without moving off.
            if (w <= 0) {
                ReportError("writing the temporary file in " + folder + ": " + std::strerror(errno));
                close(fd);
                return 1;
            }
            off += w;
        }
        // Counted only after the whole block is written, so total is the number of bytes in the
        // spool file.
        total += n;
    }
    TransferRequest request;
    FileUpload file;
    // This path means something only in this process and only while fd is open. Closing fd before
    // Run returns would take the data away, as the file has no other name.
    file.path = "/proc/self/fd/" + std::to_string(fd);
    ReadStamps(file.path, file.read);
    file.read.size = total;
    request.what = std::move(file);
    request.remote = remote;
    request.label = ToUtf8(RemoteLeaf(remote));
    request.stream = true;
    // Standard output stays the caller's; the summary is a message.
    request.outFd = STDERR_FILENO;
    Destinations made(flags.dryRun, context.verbose);
    if (!PutDestination(context, made, RemoteParent(remote))) {
        close(fd);
        return 1;
    }
    // The comma expression prints the line and yields 0, so a dry run returns success. Standard
    // input has been read to its end by then, which is how the size is known.
    int rc = flags.dryRun ? (Print("would send standard input (" + FormatBytes(total) + ") to " +
                                   OneLine(ToUtf8(remote)) + "\n"),
                             0)
                          : Run(context, request, flags);
    close(fd);
    return rc;
}

// The fetched file, onto standard output; false after saying why.
bool CopyToStandardOutput(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ReportError("the fetched file is gone: " + std::string(std::strerror(errno)));
        return false;
    }
    // The name goes at once, but the data stays readable through fd until it is closed. However
    // the copy ends, no file is left under this path.
    unlink(path.c_str());
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ReportError("reading the fetched file: " + std::string(std::strerror(errno)));
            close(fd);
            return false;
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(STDOUT_FILENO, buffer + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A reader that went away (velk get X - | head) took less
                // than the whole file.
                ReportError(std::string("standard output: ") + std::strerror(w < 0 ? errno : EIO) +
                            "; the file was not written out whole");
                close(fd);
                return false;
            }
            off += w;
        }
    }
    close(fd);
    return true;
}

// get REMOTE -: fetched into a private temporary folder, then copied to
// standard output; the folder goes in every case.
int GetStream(Context& context, const TransferFlags& flags, const std::wstring& remote) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/velk-get-XXXXXX";
    // mkdtemp replaces the six X characters in place, so folder holds the real name afterwards.
    // The new folder is open to this user alone.
    if (!mkdtemp(folder.data())) {
        ReportError("cannot make a temporary folder: " + std::string(std::strerror(errno)));
        return 1;
    }
    // Declared after the folder exists and before the request, so it is destroyed after the
    // request. Run's result is worked out before the destructor runs, so the folder is there for
    // both the transfer and the copy. The error code overload keeps a failed removal from throwing
    // in a destructor.
    struct Cleanup {
        std::string folder;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } cleanup{folder};
    TransferRequest request;
    FileDownload file;
    file.path = folder + "/stream";
    // The lambda takes its own copy of the path because file is moved into the request on the next
    // line.
    request.complete = [path = file.path] { return CopyToStandardOutput(path); };
    request.what = std::move(file);
    request.remote = remote;
    request.label = ToUtf8(RemoteLeaf(remote));
    request.stream = true;
    request.outFd = STDERR_FILENO;
    // Copied out before the summary: a standard output that is closed or
    // full makes the transfer a failure, with no word of success.
    return Run(context, request, flags);
}

int Put(Context& context, const TransferFlags& given) {
    // A copy, because ReadFilters writes the built filter into it and the caller's flags are
    // const.
    TransferFlags flags = given;
    if (int rc = ReadFilters(flags)) return rc;
    if (flags.args.size() < 2) {
        ReportError("put needs a local file (or several) and the remote file or folder");
        return kExitUsage;
    }
    std::wstring remote;
    if (!RemotePath(context, flags.args.back(), remote)) return kExitUsage;
    std::vector<std::string> sources(flags.args.begin(), flags.args.end() - 1);
    // A lone - among the sources stands for standard input. It is caught here, before PutOne would
    // look for a local file of that name.
    if (std::find(sources.begin(), sources.end(), "-") != sources.end()) {
        if (sources.size() > 1) {
            ReportError("put - reads standard input; it takes no other sources");
            return kExitUsage;
        }
        return PutStream(context, flags, remote);
    }
    const bool several = sources.size() > 1;
    Destinations made(flags.dryRun, context.verbose);
    int rc = 0;
    for (const std::string& local : sources) {
        int one = PutOne(context, flags, made, local, remote, several);
        // An interruption or a usage error ends the whole command, so the remaining sources are
        // not tried. After other failures the loop goes on, and CombinedExit folds each result
        // into the code returned at the end.
        if (one == kExitInterrupted || one == kExitUsage) return one;
        rc = CombinedExit(rc, one);
    }
    return rc;
}

// The listing entry of one remote file; false when its folder does not
// show it (the download then says what is wrong).
bool LookUpRemoteFile(Context& context, const std::wstring& remote, RemoteEntry& out) {
    Session* s = nullptr;
    if (Connect(context, s)) return false;
    // There is no question about a single file here: the parent folder is listed and searched for
    // the last part of the path. Names are compared exactly, so one that differs in case counts as
    // not found.
    std::wstring folder = RemoteParent(remote), leaf = RemoteLeaf(remote);
    const ServerCalls calls = s->calls();
    std::wstring answer = calls.ListFiles(folder);
    // The error number belongs to the latest call, so it is read right after ListFiles. A failed
    // listing and a missing file both give false.
    if (calls.client().GetErrorNumber() != 0) return false;
    std::optional<std::vector<ListingEntry>> entries = ParseListing(ToUtf8(answer));
    if (!entries) return false;
    for (const ListingEntry& e : *entries)
        if (FromUtf8(e.name) == leaf) {
            out.path = remote;
            out.size = e.size;
            out.modified = e.modifiedEpoch;
            return true;
        }
    return false;
}

// get -r: the tree is walked first, for the record that tells a changed
// tree at --resume and for the files' modification times. Until it has all
// arrived, LOCAL/<name>.velk-unfinished says that the tree is not whole.
// A dry run walks and checks as the real run does, and stops before the
// transfer; a local folder that is missing is made only after the walk.
int GetTree(Context& context, TransferRequest& request, const TransferFlags& flags, Destinations& made,
            const std::string& local) {
    // The tree lands in a folder named after the remote one: D:\backup\photos into /home/u/restore
    // gives /home/u/restore/photos.
    const std::string top = AbsolutePath(local) + "/" + ToUtf8(RemoteLeaf(request.remote));
    // Folders that exist but cannot be written are found before connecting. Missing ones pass,
    // since they are made later.
    if (IsDirectory(local) && (!CheckWritable(AbsolutePath(local)) || (IsDirectory(top) && !CheckWritable(top))))
        return 1;
    // The target may be left from an earlier run and may hold links that lead out of it; writing
    // through those would change files elsewhere. The walk is given no lists to fill, as only its
    // findings about links are wanted.
    if (IsDirectory(top)) {
        UploadTree there;
        if (WalkUploadTree(top, nullptr, nullptr, there) && RefuseOutwardLinks(top, there, kTargetLinksRefused))
            return 1;
    }
    Session* s = nullptr;
    // A new session connects with the walk's first request.
    const bool fresh = !context.session;
    if (int rc = Connect(context, s)) return rc;
    std::vector<RemoteEntry> files;
    std::vector<std::wstring> folders;
    // -j counts the data connections; the walk before is listings alone,
    // on as many command connections as the default would use.
    const int jobs = flags.jobs > 0 ? flags.jobs : DefaultJobs();
    std::vector<std::wstring> hidden;
    const auto walkBegan = std::chrono::steady_clock::now();
    size_t pages = 0;
    if (!WalkRemoteTree(*s, request.remote, files, folders, std::max(jobs, DefaultJobs()), &flags.filter, &hidden,
                        &pages))
        return 1;
    const double walkSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - walkBegan).count();
    if (!made.Local(local)) return 1;
    if (flags.dryRun) {
        int64_t bytes = 0;
        for (const RemoteEntry& f : files) {
            // A negative size means unknown and counts as nothing, so it cannot lower the sum.
            bytes += std::max<int64_t>(f.size, 0);
            Print("would fetch " + OneLine(ToUtf8(RemoteJoin(request.remote, f.path))) + " (" + FormatBytes(f.size) +
                  ") to " + OneLine(top + "/" + WithLocalSeparators(ToUtf8(f.path))) + "\n");
        }
        Print("dry run: " + std::to_string(files.size()) + (files.size() == 1 ? " file, " : " files, ") +
              FormatBytes(bytes) + "; nothing was fetched\n");
        return 0;
    }
    std::vector<std::string> entries;
    // One line per file with its path, size and time, such as f, docs\a.txt, 12, 1700000000 parted
    // by tabs. A change to any of these changes the text the digest is made from. Folders get
    // lines with d, so an added or removed empty folder counts as well.
    for (const RemoteEntry& f : files)
        entries.push_back("f\t" + ToUtf8(f.path) + "\t" + std::to_string(f.size) + "\t" + std::to_string(f.modified));
    for (const std::wstring& f : folders) entries.push_back("d\t" + ToUtf8(f));
    TreeDownload tree;
    tree.local = AbsolutePath(local);
    tree.digest = TreeDigest(std::move(entries));
    // What the tree is cut by, and what its progress counts to.
    tree.bytes = 0;
    for (const RemoteEntry& f : files) {
        std::string rel = WithLocalSeparators(ToUtf8(f.path));
        tree.bytes += std::max<int64_t>(f.size, 0);
        // The listing gives whole seconds and the tree holds nanoseconds: 1700000000 becomes
        // 1700000000000000000. An unknown time stays -1 rather than being multiplied.
        tree.files.push_back({std::move(rel), f.size, f.modified >= 0 ? f.modified * 1000000000 : -1});
    }
    for (const std::wstring& f : folders) tree.folders.push_back(WithLocalSeparators(ToUtf8(f)));
    // The tree listing's pages and the connect, when it was made for them.
    if (fresh && pages > 0)
        tree.walkRoundTrip = RoundTripOfWalk(walkSeconds, files.size() + folders.size() + hidden.size(), pages);
    // A folder that holds a hidden entry goes entry by entry: the library's
    // folder download would fetch all of it.
    for (const std::wstring& h : hidden) tree.mustOpen.push_back(ParentOf(WithLocalSeparators(ToUtf8(h))));
    request.what = std::move(tree);

    // The marker lies beside the tree, not inside it. It is written after the walk and the dry
    // run's return but before the first file is fetched, so a failed or interrupted transfer
    // leaves it standing. If it cannot be written, nothing is fetched.
    const std::string marker = top + ".velk-unfinished";
    if (!ReplaceFile(marker, "velk get -r of " + ToUtf8(request.remote) + " into " + top +
                                 " has not finished; the files there may be incomplete.\n"
                                 "velk get -r --resume with the same paths completes it.\n")) {
        ReportError(OneLine(marker) + ": cannot write there (" + std::strerror(errno) + "); nothing was fetched");
        return 1;
    }
    request.complete = [&files, top, marker, jobs] {
        // Two system calls a file: for a large tree, on several threads.
        std::atomic<size_t> next{0};
        constexpr size_t kChunk = 256;
        auto stamp = [&] {
            // fetch_add hands each thread its own block of 256 indexes, so no file is stamped
            // twice and no lock is needed. With 600 files the blocks start at 0, 256 and 512, and
            // the last one ends at 600.
            for (size_t from; (from = next.fetch_add(kChunk)) < files.size();)
                for (size_t i = from; i < std::min(files.size(), from + kChunk); ++i) {
                    const RemoteEntry& f = files[i];
                    if (f.modified < 0) continue;
                    const std::string path = top + "/" + WithLocalSeparators(ToUtf8(f.path));
                    // A local file whose size differs from the listing is not the file that was
                    // listed, so it does not get that time. A missing file is passed over in the
                    // same way.
                    if (FileSize(path) != f.size) continue;
                    // UTIME_OMIT leaves the access time as it is; only the modification time is
                    // set, to the whole second.
                    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(f.modified), 0}};
                    utimensat(AT_FDCWD, path.c_str(), times, 0);
                }
        };
        std::vector<std::thread> helpers;
        // No more threads than there are blocks of work: 600 files give 600 / 256 + 1 = 3, so with
        // 8 jobs three threads run, two helpers and the calling one. A small tree starts no helper
        // at all.
        const size_t wanted = std::min<size_t>(static_cast<size_t>(std::max(1, jobs)), files.size() / kChunk + 1);
        for (size_t k = 1; k < wanted; ++k) helpers.emplace_back(stamp);
        stamp();
        // The helpers use next and stamp from this stack frame, so they must end before the lambda
        // returns. Joining first also means the marker goes only after the times are set.
        for (std::thread& t : helpers) t.join();
        unlink(marker.c_str());
        return true;
    };
    // The completion lambda holds files by reference, so Run has to finish with it before this
    // function returns. Do not keep the request beyond this call.
    return Run(context, request, flags);
}

int GetOne(Context& context, const TransferFlags& flags, Destinations& made, const RemoteEntry& source,
           const std::string& local, bool intoFolder) {
    TransferRequest request;
    const std::wstring& remote = source.path;
    request.remote = remote;
    request.label = ToUtf8(RemoteLeaf(remote));
    std::wstring checked;
    if (flags.recursive && (source.folder || !HasPattern(RemoteLeaf(remote)))) {
        // The tree arrives as LOCAL/<name of the remote folder>.
        if (!LocalPath(AbsolutePath(local), checked)) return kExitUsage;
        return GetTree(context, request, flags, made, local);
    }
    if (!remote.empty() && remote.back() == L'\\') {
        ReportError(OneLine(ToUtf8(remote)) + " names a folder; use get -r to fetch a folder tree");
        return 1;
    }
    std::string folder = local, name;
    // The file keeps its remote name when it goes into a folder: one of several sources, an
    // existing folder, or a path ending in a slash. Otherwise the last part of local is the new
    // name.
    if (!intoFolder && !IsDirectory(local) && local.back() != '/') {
        // A file path: its folder receives the file under that name.
        size_t cut = local.find_last_of('/');
        // old.pdf gives the folder . and the name old.pdf; /old.pdf gives / and old.pdf; a/old.pdf
        // gives a and old.pdf. The case of a cut at 0 is needed because substr(0, 0) would be
        // empty.
        folder = cut == std::string::npos ? "." : cut == 0 ? "/" : local.substr(0, cut);
        name = local.substr(cut == std::string::npos ? 0 : cut + 1);
        request.label = name;
    }
    if (!LocalPath(folder, checked) || !LocalPath(name, checked)) return kExitUsage;
    Session* s = nullptr;
    if (int rc = Connect(context, s)) return rc;
    // The remote file as it is now: the download resumes only while it
    // stays so, and the local file gets its modification time.
    RemoteEntry listed = source;
    // An entry that already carries a size and a time is used as it is. Only otherwise is the
    // parent folder listed, which costs a request per file.
    const bool known = (source.size >= 0 && source.modified >= 0) || LookUpRemoteFile(context, remote, listed);
    if (!known && !IsDirectory(folder)) {
        // No folder is made for a file that is not there.
        ReportError(OneLine(ToUtf8(remote)) + ": no such file or folder");
        return 1;
    }
    bool existed = true;
    if (!made.Local(folder, &existed)) return 1;
    // A folder that was there before is tested for writing before the transfer; one just made by
    // made.Local is not tested again.
    if (existed && !CheckWritable(folder)) return 1;
    FileDownload file;
    file.path = AbsolutePath(folder) + "/" + (name.empty() ? request.label : name);
    if (flags.dryRun) {
        Print("would fetch " + OneLine(ToUtf8(remote)) + " to " + OneLine(file.path) + "\n");
        return 0;
    }
    // When the file was not found in the listing, both fields keep their defaults and the download
    // itself finds out what is wrong.
    if (known) {
        file.remoteSize = listed.size;
        file.remoteModified = listed.modified;
    }
    request.what = std::move(file);
    return Run(context, request, flags);
}

int Get(Context& context, const TransferFlags& given) {
    TransferFlags flags = given;
    if (int rc = ReadFilters(flags)) return rc;
    std::vector<std::string> remotes = flags.args;
    std::string local = ".";
    // With a single argument it is the remote path and the file goes to the current folder. With
    // more, the last is the local target: get a b dst fetches a and b into dst.
    if (remotes.size() >= 2) {
        local = remotes.back();
        remotes.pop_back();
    }
    std::vector<std::wstring> paths(remotes.size());
    // All paths are converted before any is fetched, so one bad path stops the command with
    // nothing done.
    for (size_t i = 0; i < remotes.size(); ++i)
        if (!RemotePath(context, remotes[i], paths[i])) return kExitUsage;
    bool patterns = std::any_of(paths.begin(), paths.end(),
                                [](const std::wstring& p) { return HasPattern(RemoteLeaf(p)); });
    if (local == "-") {
        // Standard output can hold just one file, and a pattern could match several, so patterns
        // are refused even if they would match one.
        if (paths.size() != 1 || patterns || flags.recursive) {
            ReportError("get REMOTE - writes one file to standard output");
            return kExitUsage;
        }
        // The file's bytes and the JSON summary would be mixed in one stream.
        if (context.json) {
            ReportError("get REMOTE - gives standard output to the file; --json cannot go there too");
            return kExitUsage;
        }
        return GetStream(context, flags, paths[0]);
    }
    std::vector<RemoteEntry> sources;
    // One pattern is enough to send every path through ExpandRemote, the plain ones too. Without
    // patterns no connection is made here, and the entries carry just their path; GetOne looks up
    // the rest.
    if (patterns) {
        Session* s = nullptr;
        if (int rc = Connect(context, s)) return rc;
        for (const std::wstring& p : paths)
            if (!ExpandRemote(s->calls(), p, flags.recursive ? Want::Both : Want::Files, sources))
                return 1;
    } else {
        for (const std::wstring& p : paths) sources.push_back({p});
    }
    // Several files go into a folder, made when missing.
    const bool several = sources.size() > 1;
    Destinations made(flags.dryRun, context.verbose);
    int rc = 0;
    for (const RemoteEntry& source : sources) {
        int one = GetOne(context, flags, made, source, local, several);
        if (one == kExitInterrupted || one == kExitUsage) return one;
        rc = CombinedExit(rc, one);
    }
    return rc;
}

}  // namespace

void AddTransferCommands(CLI::App& app, Context& context) {
    // Both commands bind their options to this one object. The callbacks hold it by shared_ptr,
    // which keeps it alive after this function returns and until the command has run.
    auto flags = std::make_shared<TransferFlags>();

    CLI::App* put = app.add_subcommand("put", "Send local files (or, with -r, folder trees) to the server");
    put->add_option("paths", flags->args,
                    "Local files (or folders with -r; - for standard input), then the remote file, or "
                    "a remote folder: ending in \\ (or /), or any destination of several sources")
        ->required()
        ->expected(2, -1);
    AddFlags(put, *flags);
    put->footer(
        "\nExamples:\n"
        "  velk put report.pdf D:/docs/            # arrives as D:\\docs\\report.pdf\n"
        "  velk put report.pdf D:/docs/final.pdf\n"
        "  velk put a.txt b.txt logs/*.log D:/backup/  # makes D:\\backup when missing\n"
        "  tar c . | velk put - D:/backup/t.tar    # standard input\n"
        "  velk put -r photos D:/backup            # arrives as D:\\backup\\photos\n"
        "  velk put -r --dry-run photos D:/backup  # what would go\n"
        "  velk put -r --resume photos D:/backup   # after Ctrl-C or a broken connection\n"
        "  velk put --retries 5 big.iso D:/images/");
    put->footer(put->get_footer() + "\n  velk put -r --exclude '*.tmp' --exclude .git/ src D:/backup\n" + kFilterHelp);
    put->add_flag("--json", context.json, kJsonFlagHelp);
    // Parsing only stores the work in context.run; nothing is transferred inside the callback. The
    // context is held by reference and must outlive that run, and context.json is read when it
    // runs, after all options are known.
    put->callback([&context, flags] {
        context.run = [&context, flags] {
            return RunReported(context.json, context.report, "put", [&] { return Put(context, *flags); });
        };
    });

    CLI::App* get = app.add_subcommand("get", "Fetch remote files (or, with -r, folder trees) from the server");
    get->add_option("paths", flags->args,
                    "Remote files (patterns * ? [...] in the last part; folders with -r), then the local "
                    "folder (default: the current one), a local file name, or - for standard output")
        ->required()
        ->expected(1, -1);
    AddFlags(get, *flags);
    get->footer(
        "\nExamples:\n"
        "  velk get D:/docs/report.pdf               # into the current folder\n"
        "  velk get D:/docs/report.pdf ~/old.pdf\n"
        "  velk get 'D:/docs/*.pdf' ~/papers\n"
        "  velk get D:/backup/t.tar - | tar x      # to standard output\n"
        "  velk get -r D:/backup/photos ~/restore    # arrives as ~/restore/photos (made when missing)\n"
        "  velk get -r --resume D:/backup/photos ~/restore");
    get->footer(get->get_footer() + "\n  velk get -r --include '*/' --include '*.pdf' --exclude '*' D:/docs .\n" + kFilterHelp);
    get->add_flag("--json", context.json, kJsonFlagHelp);
    get->callback([&context, flags] {
        context.run = [&context, flags] {
            return RunReported(context.json, context.report, "get", [&] { return Get(context, *flags); });
        };
    });
}

}  // namespace velk_cli
