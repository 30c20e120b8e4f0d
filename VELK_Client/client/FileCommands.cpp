// Remote file-management commands. Each sends one request and succeeds
// unless the exchange fails or the server answers "ERROR,"; the content of
// a successful answer is not looked at.
#include "VELK_Cmd.h"
#include "channel/CmdChannel.h"
#include "channel/CommandDocument.h"
#include "client/CommandCall.h"
#include "platform/LastError.h"
#include "support/Paths.h"
#include "xml/UQXmlDocument.h"

namespace VELK {

int CVELK_Cmd::mk(const std::wstring& server, int port, const std::wstring& winUser,
                  const std::wstring& winUserPwd, const std::wstring& path, bool batch) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    if (server.empty() || port < 0 || path.empty()) {
        lastErrorText = L"mk function detection an invalidate argument";
        lastErrorNumber = RADOZEZ::ErrorCode::kInvalidArgument;
        return -1;
    }

    std::wstring parent;
    if (!batch) {
        parent = RADOZEZ::GetParentFolder(path);
        // A bare name or a drive alone: nothing to create under a parent.
        if (parent.empty()) return 0;
    } else {
        // The folder-tree document: its root names the top folder to make.
        RADOZEZ::UQXmlDocument tree;
        if (tree.Parse(path) != 0) {
            lastErrorText = L"mk function detection an invalidate xml argument";
            lastErrorNumber = RADOZEZ::ErrorCode::kInvalidArgument;
            return -1;
        }
        parent = RADOZEZ::GetParentFolder(tree.GetRoot().GetAttribute(std::wstring(L"name")));
    }

    const std::wstring request =
        BuildCommand(CommandType::kMk, nullptr,
                     {{L"FileServer", server},
                      {L"source_path", parent},
                      {L"batch", batch ? L"1" : L"0"},
                      {L"path", path}});
    std::wstring answer;
    return RunCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser,
                      winUserPwd, request, answer, false);
}

namespace {

// rm, delFile, renameFile and renameFolder test nothing locally: only the
// exchange refuses an empty server text.
CommandPairs PathPairs(const std::wstring& server, const std::wstring& path) {
    return {{L"FileServer", server}, {L"source_path", path}};
}

}  // namespace

int CVELK_Cmd::rm(const std::wstring& server, int port, const std::wstring& winUser,
                  const std::wstring& winUserPwd, const std::wstring& path) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    const std::wstring request = BuildCommand(CommandType::kRm, nullptr, PathPairs(server, path));
    std::wstring answer;
    return RunCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser,
                      winUserPwd, request, answer, false);
}

int CVELK_Cmd::delFile(const std::wstring& server, int port, const std::wstring& winUser,
                       const std::wstring& winUserPwd, const std::wstring& path) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    const std::wstring request =
        BuildCommand(CommandType::kDelFile, nullptr, PathPairs(server, path));
    std::wstring answer;
    return RunCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser,
                      winUserPwd, request, answer, false);
}

int CVELK_Cmd::renameFile(const std::wstring& server, int port, const std::wstring& winUser,
                          const std::wstring& winUserPwd, const std::wstring& path,
                          const std::wstring& newName) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    CommandPairs pairs = PathPairs(server, path);
    pairs.emplace_back(L"new_name", newName);
    const std::wstring request = BuildCommand(CommandType::kRename, nullptr, pairs);
    std::wstring answer;
    return RunCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser,
                      winUserPwd, request, answer, false);
}

// The server renames files and folders with the same request.
int CVELK_Cmd::renameFolder(const std::wstring& server, int port, const std::wstring& winUser,
                            const std::wstring& winUserPwd, const std::wstring& path,
                            const std::wstring& newName) {
    return renameFile(server, port, winUser, winUserPwd, path, newName);
}

int CVELK_Cmd::copy(const std::wstring& server, int port, const std::wstring& winUser,
                    const std::wstring& winUserPwd, const std::wstring& sourcePath,
                    const std::wstring& destination) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    RADOZEZ::ClearErrorNumbers();
    if (server.empty() || sourcePath.empty() || destination.empty()) {
        lastErrorNumber = RADOZEZ::ErrorCode::kInvalidArgument;
        return -1;
    }
    const std::wstring request =
        BuildCommand(CommandType::kCopy, nullptr,
                     {{L"FileServer", server}, {L"source_path", sourcePath}, {L"to", destination}});
    // A server-side copy answers when it is done, however long that takes.
    std::wstring answer;
    return RunCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser,
                      winUserPwd, request, answer, true);
}

// Destination first, source second: the opposite order of copy.
int CVELK_Cmd::copyFolder(const std::wstring& server, int port, const std::wstring& winUser,
                          const std::wstring& winUserPwd, const std::wstring& destination,
                          const std::wstring& sourcePath) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    RADOZEZ::ClearErrorNumbers();
    if (server.empty() || sourcePath.empty() || destination.empty()) {
        lastErrorNumber = RADOZEZ::ErrorCode::kInvalidArgument;
        return -1;
    }
    const std::wstring request =
        BuildCommand(CommandType::kCopyFolder, nullptr,
                     {{L"FileServer", server}, {L"source_path", sourcePath}, {L"to", destination}});
    std::wstring answer;
    return RunCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser,
                      winUserPwd, request, answer, true);
}

}  // namespace VELK
