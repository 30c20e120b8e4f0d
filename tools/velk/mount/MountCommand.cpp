/*
 * Registers the mount subcommand and carries it out. Parsing fills a shared MountArguments and
 * leaves a closure in context.run; running it checks the paths, prepares a cache folder, connects
 * and serves the mount until it ends. The cleanup order matters: transfers end first, then the
 * cache folder is swept, and last a folder made here is removed. The result is 2 for arguments
 * that cannot be used, 1 when no cache folder can be made, and otherwise what Connect or RunMount
 * returned.
 */
#include "mount/MountCommand.h"

#include <CLI/CLI.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "commands/CommandContext.h"
#include "view/Messages.h"
#include "mount/MountFileSystem.h"

namespace velk_cli {

namespace {

// The initial values are what an omitted option leaves in place; an empty cacheFolder makes Mount
// create a folder of its own.
struct MountArguments {
    std::string remote;
    std::string mountPoint;
    std::string cacheFolder;
    int64_t cacheMaxBytes = int64_t{1} << 30;
    double listingSeconds = 1.0;
    int ioSeconds = 30;
    bool readOnly = false;
    bool foreground = false;
    bool allowOther = false;
};

// Where copies go when --cache-dir names no folder: a fresh folder of the
// user's cache, removed at unmount.
std::string FreshCacheFolder() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.cache";
    else
        base = "/tmp";
    base += "/velk";
    std::error_code ignored;
    // A failure here needs no check: mkdtemp then fails too, and its errno is what the caller
    // reports.
    std::filesystem::create_directories(base, ignored);
    std::string pattern = base + "/mount.XXXXXX";
    // mkdtemp writes the chosen name into pattern itself and makes the folder accessible to this
    // user alone (0700).
    if (!mkdtemp(pattern.data())) return "";
    return pattern;
}

int Mount(Context& context, const MountArguments& a) {
    MountOptions options;
    if (!RemotePath(context, a.remote, options.remote)) return 2;
    std::error_code error;
    // Made absolute because going to the background changes the working directory to /. On failure
    // the path comes back empty, which the stat below turns down.
    options.mountPoint = std::filesystem::absolute(a.mountPoint, error).string();
    struct stat st {};
    if (::stat(options.mountPoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        ReportError(a.mountPoint + ": the mount point must be an existing folder");
        return 2;
    }
    options.cacheMaxBytes = a.cacheMaxBytes;
    // Cut to whole milliseconds: 1.5 gives 1500, while 0.0004 gives 0, with which no listing is
    // kept.
    options.listingLifetime = std::chrono::milliseconds(static_cast<int64_t>(a.listingSeconds * 1000.0));
    options.ioTimeout = std::chrono::seconds(a.ioSeconds);
    options.readOnly = a.readOnly;
    options.foreground = a.foreground;
    options.allowOther = a.allowOther;

    // Copies of an earlier mount in a folder given by the user stay
    // theirs; a folder made here goes when it is empty.
    bool ownFolder = a.cacheFolder.empty();
    if (ownFolder) {
        options.cacheFolder = FreshCacheFolder();
        if (options.cacheFolder.empty()) {
            ReportError(std::string("cannot make a cache folder: ") + std::strerror(errno));
            return 1;
        }
    } else {
        options.cacheFolder = std::filesystem::absolute(a.cacheFolder, error).string();
        // The error is not looked at: the stat that follows decides, and it also accepts a link to
        // a folder.
        std::filesystem::create_directories(options.cacheFolder, error);
        if (::stat(options.cacheFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            ReportError(a.cacheFolder + ": cannot use it as the cache folder");
            return 2;
        }
    }

    Session* session = nullptr;
    int rc = Connect(context, session);
    std::vector<std::string> kept;
    if (rc == 0) {
        session->ExpectWorkers();
        rc = RunMount(session->client(), session->connection(), options, kept);
        // Fetches read ahead may still run: they end with the object, and
        // only then is nothing left to write into the cache folder.
        session->EndTransfers();
    }
    SweepCacheFolder(options.cacheFolder, kept);
    // rmdir refuses a folder that still holds something, so unsent copies named in kept survive
    // along with it.
    if (ownFolder) ::rmdir(options.cacheFolder.c_str());
    return rc;
}

}  // namespace

void AddMountCommand(CLI::App& app, Context& context) {
    // Shared because the options write into it during parsing, after this function has returned;
    // the callback and the closure it stores keep it alive. context is held by reference and must
    // outlive both.
    auto a = std::make_shared<MountArguments>();
    CLI::App* mount = app.add_subcommand(
        "mount", "Show a remote folder as a local folder (FUSE); fusermount3 -u MOUNTPOINT ends it");
    mount->add_option("remote", a->remote, "The remote folder, such as D:/share")->required();
    mount->add_option("mountpoint", a->mountPoint, "An existing local folder")->required();
    mount->add_flag("--read-only", a->readOnly, "Refuse every change (EROFS)");
    mount->add_flag("-f,--foreground", a->foreground, "Stay in the foreground until unmounted or Ctrl-C");
    mount->add_flag("--allow-other", a->allowOther,
                    "Let other users reach the mount (needs user_allow_other in /etc/fuse.conf)");
    mount->add_option("--cache-dir", a->cacheFolder,
                      "Keep the local copies here (default: a fresh folder under ~/.cache/velk, removed at "
                      "unmount)");
    // Suffixes are accepted and count in steps of 1024: 10MB gives 10485760.
    mount->add_option("--cache-max-size", a->cacheMaxBytes,
                      "Drop unused copies beyond this size (default 1GiB; 0: no limit)")
        ->transform(CLI::AsSizeValue(false));
    mount->add_option("--attr-timeout", a->listingSeconds,
                      "Seconds a listing or a file's attributes are taken as current (default 1)")
        ->check(CLI::Range(0.0, 3600.0));
    mount->add_option("--io-timeout", a->ioSeconds,
                      "Seconds an operation waits for a server that does not answer, retries included "
                      "(default 30)")
        ->check(CLI::Range(1, 3600));
    mount->callback([&context, a] {
        context.run = [&context, a] { return Mount(context, *a); };
    });
}

}  // namespace velk_cli
