// put, get, put -r, get -r: moving files and folder trees.
#include <CLI/CLI.hpp>

#include "ClientHandle.h"
#include "CommandContext.h"
#include "LocalTree.h"
#include "Messages.h"
#include "Transfers.h"
#include "WideText.h"

namespace velk_cli {

namespace {

// Option values shared by put and get. first and second follow the order on the command line:
// local then remote for put, remote then local for get.
struct TransferFlags {
    bool recursive = false;
    bool resume = false;
    int retries = 0;
    double retryWait = 1.0;
    std::string first;
    std::string second;
};

void AddFlags(CLI::App* command, TransferFlags& flags) {
    command->add_flag("-r,--recursive", flags.recursive, "Move a whole folder tree");
    command->add_flag("--resume", flags.resume,
                      "Continue an interrupted folder transfer (-r) where it stopped; a single "
                      "file always continues by itself");
    command->add_option("--retries", flags.retries,
                        "Try again up to N times when the connection breaks or times out, "
                        "continuing where it stopped")
        ->check(CLI::Range(0, 1000));
    // RunTransfer caps the doubling at 60 seconds. With the default of 1 the pauses are 1, 2, 4,
    // 8, 16, 32 and then 60 for every later try.
    command->add_option("--retry-wait", flags.retryWait,
                        "Seconds before the first retry; the pause doubles with every try")
        ->check(CLI::Range(0.0, 3600.0));
}

std::wstring RemoteLastComponent(const std::wstring& path) {
    std::wstring trimmed = path;
    while (!trimmed.empty() && trimmed.back() == L'\\') trimmed.pop_back();
    size_t cut = trimmed.rfind(L'\\');
    return cut == std::wstring::npos ? trimmed : trimmed.substr(cut + 1);
}

// Does not trim a trailing slash, unlike RemoteLastComponent: docs/a.txt gives a.txt, but docs/
// gives an empty name.
std::string FileName(const std::string& path) {
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Shared end of Put and Get. The request must already hold its kind, paths and label; this adds
// the flags and progress mode, then connects. A failed connection returns its own code before any
// transfer starts.
int Run(Context& context, TransferRequest& request, const TransferFlags& flags) {
    request.resume = flags.resume;
    request.retries = flags.retries;
    request.retryWaitSeconds = flags.retryWait;
    request.mode = ChooseProgressMode(1, context.quiet);
    ClientHandle client;
    Connection c;
    if (int rc = Connect(context, client, c)) return rc;
    return RunTransfer(client, c, request);
}

int Put(Context& context, const TransferFlags& flags) {
    TransferRequest request;
    std::wstring remote;
    if (!RemotePath(flags.second, remote)) return 2;
    std::string local = flags.first;
    if (flags.recursive) {
        if (!IsDirectory(local)) {
            ReportError(OneLine(local) + " is not a folder");
            return 1;
        }
        // The tree arrives as REMOTE\<name of the local folder>.
        request.kind = TransferKind::PutTree;
        // The absolute path is part of the key that names the resume record, so the same tree is
        // found again when the command is repeated from another working folder.
        request.resumeKeyLocal = AbsolutePath(local);
        if (!LocalPath(request.resumeKeyLocal, request.local)) return 2;
        request.label = LastComponent(local);
        UploadTree tree = MeasureUploadTree(request.resumeKeyLocal);
        request.filesTotal = tree.files;
        // A negative file count means the tree could not be measured. The byte total is then
        // passed as -1, which RunTransfer treats as unknown.
        request.treeBytes = tree.files >= 0 ? tree.bytes : -1;
    } else {
        if (IsDirectory(local)) {
            ReportError(OneLine(local) + " is a folder; use put -r to send a folder tree");
            return 1;
        }
        request.kind = TransferKind::PutFile;
        if (!LocalPath(local, request.local)) return 2;
        std::wstring name;
        if (!remote.empty() && remote.back() == L'\\') {
            // A remote folder (trailing separator): the file keeps its name.
            if (!LocalPath(FileName(local), name)) return 2;
            remote += name;
        }
        request.label = FileName(local);
        request.knownTotal = FileSize(local);
        // For a single upload the record is named by the remote path, not by this one. This path
        // goes into the record's identity text, where a different local file is noticed and the
        // upload starts from zero.
        request.resumeKeyLocal = AbsolutePath(local);
    }
    request.remote = remote;
    request.remoteText = ToUtf8(remote);
    return Run(context, request, flags);
}

int Get(Context& context, const TransferFlags& flags) {
    TransferRequest request;
    std::wstring remote;
    if (!RemotePath(flags.first, remote)) return 2;
    // An omitted local argument means the current folder. This also keeps local from being empty,
    // which the call to back() below relies on.
    std::string local = flags.second.empty() ? "." : flags.second;
    request.remote = remote;
    request.remoteText = ToUtf8(remote);
    request.label = ToUtf8(RemoteLastComponent(remote));
    if (flags.recursive) {
        // The tree arrives as LOCAL/<name of the remote folder>.
        request.kind = TransferKind::GetTree;
        request.resumeKeyLocal = AbsolutePath(local);
        if (!LocalPath(request.resumeKeyLocal, request.local)) return 2;
        return Run(context, request, flags);
    }
    if (!remote.empty() && remote.back() == L'\\') {
        ReportError(OneLine(flags.first) + " names a folder; use get -r to fetch a folder tree");
        return 1;
    }
    request.kind = TransferKind::GetFile;
    std::string folder = local, name;
    // An existing folder, or any path ending in a slash, leaves name empty, and the file keeps its
    // remote name.
    if (!IsDirectory(local) && local.back() != '/') {
        // A file path: its folder receives the file under that name.
        size_t cut = local.find_last_of('/');
        // old.pdf gives the folder . and /old.pdf gives /, where a plain substr would give an
        // empty folder. out/old.pdf gives out.
        folder = cut == std::string::npos ? "." : cut == 0 ? "/" : local.substr(0, cut);
        name = local.substr(cut == std::string::npos ? 0 : cut + 1);
        request.label = name;
    }
    if (!LocalPath(folder, request.local) || !LocalPath(name, request.localName)) return 2;
    // The full path of the finished file. RunTransfer downloads into a staging file beside it and
    // renames that into place at the end, so this must name the file and not just its folder.
    request.resumeKeyLocal = AbsolutePath(folder) + "/" + (name.empty() ? request.label : name);
    request.localFileText = request.resumeKeyLocal;
    return Run(context, request, flags);
}

}  // namespace

// Both commands bind their options to one flags object. The stored callbacks share its ownership,
// so it is still there when they run after this function has returned.
void AddTransferCommands(CLI::App& app, Context& context) {
    auto flags = std::make_shared<TransferFlags>();

    CLI::App* put = app.add_subcommand("put", "Send a local file (or, with -r, a folder tree) to the server");
    put->add_option("local", flags->first, "Local file, or folder with -r")->required();
    put->add_option("remote", flags->second,
                    "Remote file; a remote folder ending in \\ (or /) keeps the local name; "
                    "with -r the folder that receives the tree")
        ->required();
    AddFlags(put, *flags);
    put->footer(
        "\nExamples:\n"
        "  velk put report.pdf D:/docs/            # arrives as D:\\docs\\report.pdf\n"
        "  velk put report.pdf D:/docs/final.pdf\n"
        "  velk put -r photos D:/backup            # arrives as D:\\backup\\photos\n"
        "  velk put -r --resume photos D:/backup   # after Ctrl-C or a broken connection\n"
        "  velk put --retries 5 big.iso D:/images/");
    put->callback([&context, flags] { context.run = [&context, flags] { return Put(context, *flags); }; });

    CLI::App* get = app.add_subcommand("get", "Fetch a remote file (or, with -r, a folder tree) from the server");
    get->add_option("remote", flags->first, "Remote file, or folder with -r")->required();
    get->add_option("local", flags->second,
                    "Local folder (default: the current one) or local file name; "
                    "with -r the folder that receives the tree");
    AddFlags(get, *flags);
    get->footer(
        "\nExamples:\n"
        "  velk get D:/docs/report.pdf               # into the current folder\n"
        "  velk get D:/docs/report.pdf ~/old.pdf\n"
        "  velk get -r D:/backup/photos ~/restore    # arrives as ~/restore/photos\n"
        "  velk get -r --resume D:/backup/photos ~/restore");
    get->callback([&context, flags] { context.run = [&context, flags] { return Get(context, *flags); }; });
}

}  // namespace velk_cli
