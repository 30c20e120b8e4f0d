// Remote file-management commands. Each sends one request and succeeds
// unless the exchange fails or the server answers "ERROR,"; the content of
// a successful answer is not looked at.
#include "VELK_Cmd.h"
#include "channel/CmdChannel.h"
#include "client/CommandCall.h"
#include "platform/LastError.h"
#include "protocol/CommandDocument.h"
#include "support/Paths.h"
#include "xml/UQXmlDocument.h"

namespace VELK {

namespace {

// rm, delFile, renameFile and renameFolder test nothing locally: only the
// exchange refuses an empty server text.
CommandPairs PathPairs(const std::wstring& server, const std::wstring& path) {
    return {{L"FileServer", server}, {L"source_path", path}};
}

// One request whose answer is only judged, into the object's error state.
int Exchange(CCmdChannel& channel, std::wstring& errorText, int32_t& errorNumber,
             const std::wstring& server, int port, const std::wstring& winUser,
             const std::wstring& winUserPwd, int cmdType, const CommandPairs& pairs,
             bool noTimeout) {
    const std::wstring request = BuildCommand(cmdType, nullptr, pairs);
    std::wstring answer;
    return RunCommand(channel, errorText, errorNumber, server, port, winUser, winUserPwd,
                      request, answer, noTimeout);
}

// copy and copyFolder: the same checks and the same request but its type.
int CopyCommand(CCmdChannel& channel, std::wstring& errorText, int32_t& errorNumber,
                const std::wstring& server, int port, const std::wstring& winUser,
                const std::wstring& winUserPwd, int cmdType, const std::wstring& sourcePath,
                const std::wstring& destination) {
    errorText.clear();
    errorNumber = 0;
    RADOZEZ::ClearErrorNumbers();
    if (server.empty() || sourcePath.empty() || destination.empty()) {
        errorNumber = RADOZEZ::ErrorCode::kInvalidArgument;
        return -1;
    }
    // A server-side copy answers when it is done, however long that takes.
    return Exchange(channel, errorText, errorNumber, server, port, winUser, winUserPwd, cmdType,
                    {{L"FileServer", server}, {L"source_path", sourcePath}, {L"to", destination}},
                    true);
}

}  // namespace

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

    return Exchange(*channel, lastErrorText, lastErrorNumber, server, port, winUser, winUserPwd,
                    CommandType::kMk,
                    {{L"FileServer", server},
                     {L"source_path", parent},
                     {L"batch", batch ? L"1" : L"0"},
                     {L"path", path}},
                    false);
}

int CVELK_Cmd::rm(const std::wstring& server, int port, const std::wstring& winUser,
                  const std::wstring& winUserPwd, const std::wstring& path) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    return Exchange(*channel, lastErrorText, lastErrorNumber, server, port, winUser, winUserPwd,
                    CommandType::kRm, PathPairs(server, path), false);
}

int CVELK_Cmd::delFile(const std::wstring& server, int port, const std::wstring& winUser,
                       const std::wstring& winUserPwd, const std::wstring& path) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    return Exchange(*channel, lastErrorText, lastErrorNumber, server, port, winUser, winUserPwd,
                    CommandType::kDelFile, PathPairs(server, path), false);
}

int CVELK_Cmd::renameFile(const std::wstring& server, int port, const std::wstring& winUser,
                          const std::wstring& winUserPwd, const std::wstring& path,
                          const std::wstring& newName) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    CommandPairs pairs = PathPairs(server, path);
    pairs.emplace_back(L"new_name", newName);
    return Exchange(*channel, lastErrorText, lastErrorNumber, server, port, winUser, winUserPwd,
                    CommandType::kRename, pairs, false);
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
    return CopyCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser,
                       winUserPwd, CommandType::kCopy, sourcePath, destination);
}

// Destination first, source second: the opposite order of copy.
int CVELK_Cmd::copyFolder(const std::wstring& server, int port, const std::wstring& winUser,
                          const std::wstring& winUserPwd, const std::wstring& destination,
                          const std::wstring& sourcePath) {
    return CopyCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser,
                       winUserPwd, CommandType::kCopyFolder, sourcePath, destination);
}

}  // namespace VELK
