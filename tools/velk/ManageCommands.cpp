// mkdir, rm, del, mv, cp, cpdir: changes made on the server.
#include <CLI/CLI.hpp>

#include "ClientHandle.h"
#include "CommandContext.h"
#include "Messages.h"
#include "VELK_Cmd.h"
#include "WideText.h"
#include "xml/XmlEscape.h"

namespace velk_cli {

namespace {

// The library's plain mk sends nothing for a path without a parent folder
// (a bare name, or a drive alone) and reports success; say so instead.
bool HasParent(const std::wstring& path) {
    std::wstring trimmed = path;
    while (!trimmed.empty() && trimmed.back() == L'\\') trimmed.pop_back();
    // A cut of 0 means the only separator left is the leading one, as in \docs, and that is no
    // parent either. D:\docs gives a cut of 2 and passes.
    size_t cut = trimmed.rfind(L'\\');
    return cut != std::wstring::npos && cut > 0;
}

using PathAction = std::function<int(VELK::CVELK_Cmd&, const Connection&, const std::wstring&)>;

// Runs action on every path; stops at the first failure.
int ForEachPath(Context& context, const std::vector<std::string>& paths, const PathAction& action) {
    // All paths are converted before the connection is made, so one that cannot be converted ends
    // the command with 2 while the server is still untouched.
    std::vector<std::wstring> remote(paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        if (!RemotePath(paths[i], remote[i])) return 2;
    ClientHandle client;
    Connection c;
    if (int rc = Connect(context, client, c)) return rc;
    // Paths handled before a failure stay changed, since nothing is rolled back, and those after
    // it are not tried. The library's own return value is replaced by what LibraryFailure returns.
    for (const std::wstring& path : remote)
        if (action(*client, c, path) != 0) return LibraryFailure(*client);
    return 0;
}

}  // namespace

// Registers the commands; nothing is sent from here. Each callback stores a closure in
// context.run, and the connection is made only when that closure is called. The closures hold
// context by reference, so it must outlive them.
void AddManageCommands(CLI::App& app, Context& context) {
    // CLI11 writes the parsed values through references into these objects, after this function
    // has returned. They therefore live on the heap, and the callbacks keep them alive through
    // their captured copies. A plain local here would leave the options bound to dead storage.
    auto paths = std::make_shared<std::vector<std::string>>();
    auto first = std::make_shared<std::string>();
    auto second = std::make_shared<std::string>();
    auto parents = std::make_shared<bool>(false);
    auto folder = std::make_shared<bool>(false);

    CLI::App* mkdir = app.add_subcommand("mkdir", "Create remote folders");
    mkdir->add_option("path", *paths, "Remote folder to create, with its full path")->required();
    mkdir->add_flag("-p,--parents", *parents, "Also create missing parent folders");
    mkdir->footer("\nExamples:\n  velk mkdir D:/backup/2024\n  velk mkdir -p D:/a/b/c");
    mkdir->callback([&context, paths, parents] {
        context.run = [&context, paths, parents] {
            std::vector<std::wstring> remote(paths->size());
            // Checks every path before ForEachPath starts, so that a bare name late in the list
            // cannot leave the earlier folders already made. ForEachPath takes the original texts
            // and converts them once more itself.
            for (size_t i = 0; i < paths->size(); ++i) {
                if (!RemotePath((*paths)[i], remote[i])) return 2;
                if (!HasParent(remote[i])) {
                    ReportError("give the folder's full path, such as D:\\" + OneLine((*paths)[i]));
                    return 2;
                }
            }
            return ForEachPath(context, *paths, [parents](VELK::CVELK_Cmd& client, const Connection& c,
                                                          const std::wstring& path) {
                // The last argument tells mk how to read the one before it: false for a plain
                // path, true for a folder tree in XML.
                if (!*parents) return client.mk(c.server, c.port, c.user, c.password, path, false);
                // The folder-tree form creates the named folder with every
                // folder on its way.
                std::wstring tree = L"<FolderArgument name=\"" + RADOZEZ::XmlEscaped(path) + L"\"/>";
                return client.mk(c.server, c.port, c.user, c.password, tree, true);
            });
        };
    });

    CLI::App* rm = app.add_subcommand("rm", "Remove remote folders with everything in them");
    rm->add_option("path", *paths, "Remote folder")->required();
    rm->footer("\nExamples:\n  velk rm D:/old-backup");
    rm->callback([&context, paths] {
        context.run = [&context, paths] {
            return ForEachPath(context, *paths,
                               [](VELK::CVELK_Cmd& client, const Connection& c, const std::wstring& path) {
                                   return client.rm(c.server, c.port, c.user, c.password, path);
                               });
        };
    });

    CLI::App* del = app.add_subcommand("del", "Delete remote files");
    del->add_option("path", *paths, "Remote file")->required();
    del->footer("\nExamples:\n  velk del D:/docs/old.txt D:/docs/older.txt");
    del->callback([&context, paths] {
        context.run = [&context, paths] {
            return ForEachPath(context, *paths,
                               [](VELK::CVELK_Cmd& client, const Connection& c, const std::wstring& path) {
                                   return client.delFile(c.server, c.port, c.user, c.password, path);
                               });
        };
    });

    CLI::App* mv = app.add_subcommand("mv", "Rename a remote file or folder");
    mv->add_option("path", *first, "Remote file or folder")->required();
    mv->add_option("new-name", *second, "Its new name")->required();
    mv->add_flag("-d,--folder", *folder, "The path names a folder");
    mv->footer("\nExamples:\n  velk mv D:/docs/a.txt b.txt\n  velk mv -d D:/docs/old new");
    mv->callback([&context, first, second, folder] {
        context.run = [&context, first, second, folder] {
            std::wstring path, name;
            // Both texts are converted before connecting, so a bad name costs no round trip.
            if (!RemotePath(*first, path) || !RemotePath(*second, name)) return 2;
            ClientHandle client;
            Connection c;
            if (int rc = Connect(context, client, c)) return rc;
            // The flag alone picks the call; nothing here asks the server whether the path is a
            // file or a folder.
            int rc = *folder ? client->renameFolder(c.server, c.port, c.user, c.password, path, name)
                             : client->renameFile(c.server, c.port, c.user, c.password, path, name);
            return rc == 0 ? 0 : LibraryFailure(*client);
        };
    });

    // One row per copy command. The two differ only in their texts and in tree, which selects
    // copyFolder instead of copy.
    struct Copier {
        const char* name;
        const char* help;
        const char* examples;
        bool tree;
    };
    static const Copier copiers[] = {
        {"cp", "Copy a remote file on the server", "\nExamples:\n  velk cp D:/docs/a.txt D:/backup/a.txt", false},
        {"cpdir", "Copy a remote folder on the server",
         "\nExamples:\n  velk cpdir D:/docs D:/backup/docs", true},
    };
    for (const Copier& copier : copiers) {
        CLI::App* command = app.add_subcommand(copier.name, copier.help);
        command->add_option("source", *first, "What to copy")->required();
        command->add_option("destination", *second, "Where the copy goes")->required();
        command->footer(std::string("\nThe server makes the copy; nothing travels through this machine.\n") +
                        copier.examples);
        // Taken out as a value because the callback runs after the loop, when the copier reference
        // is out of scope.
        bool tree = copier.tree;
        command->callback([&context, first, second, tree] {
            context.run = [&context, first, second, tree] {
                std::wstring source, destination;
                if (!RemotePath(*first, source) || !RemotePath(*second, destination)) return 2;
                ClientHandle client;
                Connection c;
                if (int rc = Connect(context, client, c)) return rc;
                // Note the orders: copy takes the source first, copyFolder
                // the destination first.
                int rc = tree ? client->copyFolder(c.server, c.port, c.user, c.password, destination, source)
                              : client->copy(c.server, c.port, c.user, c.password, source, destination);
                return rc == 0 ? 0 : LibraryFailure(*client);
            };
        });
    }
}

}  // namespace velk_cli
