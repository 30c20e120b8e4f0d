// Read-only remote commands: disks, listings, tree listings, folder sizes. Listings are
// handed to the host exactly as the server wrote them.
#include "VELK_Cmd.h"
#include "channel/CmdChannel.h"
#include "client/CommandCall.h"
#include "platform/LastError.h"
#include "protocol/CommandDocument.h"

namespace VELK {

// Sends one request that names only the server. RunCommand is handed both error members to report
// through, so a caller sees a failure as empty text plus a non-zero GetErrorNumber().
std::wstring CVELK_Cmd::listdisk(const std::wstring& server, int port,
                                 const std::wstring& winUser, const std::wstring& winUserPwd) {
    // Cleared before anything can fail: a number left by an earlier call would make an empty but
    // good answer look like a failure.
    lastErrorText.clear();
    lastErrorNumber = 0;
    // No check of its own: the exchange refuses an empty server text.
    const std::wstring request =
        BuildCommand(CommandType::kListDisk, nullptr, {{L"FileServer", server}});
    std::wstring answer;
    // The closing false keeps the command time-out in force; folderSize passes true to wait
    // without limit.
    if (RunCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser, winUserPwd,
                   request, answer, false) == -1)
        return L"";
    return answer;
}

// Shared body of dir and listFile, which differ only in the command type that fileList selects.
std::wstring CVELK_Cmd::GetRemoteDirectoryListing(const std::wstring& server, int port,
                                                  const std::wstring& winUser,
                                                  const std::wstring& winUserPwd,
                                                  const std::wstring& path, int fileList) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    // Port 0 passes this check and -1 is refused, whereas the folder transfers demand at least 1.
    if (server.empty() || port < 0 || path.empty()) {
        lastErrorText = L"invalid argument";
        lastErrorNumber = RADOZEZ::ErrorCode::kInvalidArgument;
        return L"";
    }
    // fileList 0, as dir passes it, gives kDir; listFile's 1, like any other non-zero value, gives
    // kListFile.
    const std::wstring request =
        BuildCommand(fileList != 0 ? CommandType::kListFile : CommandType::kDir, nullptr,
                     {{L"FileServer", server}, {L"source_path", path}});
    std::wstring answer;
    // Whatever answer holds after a failure is dropped, which keeps the rule that failed text
    // members return empty text.
    if (RunCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser, winUserPwd,
                   request, answer, false) == -1)
        return L"";
    return answer;
}

std::wstring CVELK_Cmd::dir(const std::wstring& server, int port, const std::wstring& winUser,
                            const std::wstring& winUserPwd, const std::wstring& path) {
    return GetRemoteDirectoryListing(server, port, winUser, winUserPwd, path, 0);
}

std::wstring CVELK_Cmd::listFile(const std::wstring& server, int port,
                                 const std::wstring& winUser, const std::wstring& winUserPwd,
                                 const std::wstring& path) {
    return GetRemoteDirectoryListing(server, port, winUser, winUserPwd, path, 1);
}

int CVELK_Cmd::folderSize(const std::wstring& server, int port, const std::wstring& winUser,
                          const std::wstring& winUserPwd, const std::wstring& path,
                          std::wstring& answer) {
    // A refusal below leaves answer untouched, so the caller's old text survives in it; the result
    // must be tested before answer is read.
    lastErrorText.clear();
    lastErrorNumber = 0;
    RADOZEZ::ClearErrorNumbers();
    // The port is not looked at here.
    if (server.empty() || path.empty()) {
        // Only the number is set; the error text stays empty from the clearing above.
        lastErrorNumber = RADOZEZ::ErrorCode::kInvalidArgument;
        return -1;
    }
    const std::wstring request = BuildCommand(CommandType::kFolderSize, nullptr,
                                              {{L"FileServer", server}, {L"source_path", path}});
    // Summing a large tree may take the server longer than the time-out.
    return RunCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser,
                      winUserPwd, request, answer, true);
}

int CVELK_Cmd::listTree(const std::wstring& server, int port, const std::wstring& winUser,
                        const std::wstring& winUserPwd, const std::wstring& path, const std::wstring& after,
                        std::wstring& answer) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    RADOZEZ::ClearErrorNumbers();
    if (server.empty() || port < 0 || path.empty()) {
        lastErrorText = L"invalid argument";
        lastErrorNumber = RADOZEZ::ErrorCode::kInvalidArgument;
        return -1;
    }
    CommandPairs pairs = {{L"FileServer", server}, {L"source_path", path}};
    if (!after.empty()) pairs.emplace_back(L"after", after);
    const std::wstring request = BuildCommand(CommandType::kListTree, nullptr, pairs);
    return RunCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser, winUserPwd,
                      request, answer, false);
}

// Fetches the text that downLoadFolder parses as its structure document. On -1 that caller returns
// at once and leaves the error state as this call left it.
int CVELK_Cmd::GetRemoteFolderInfo(const std::wstring& server, int port,
                                   const std::wstring& winUser, const std::wstring& winUserPwd,
                                   const std::wstring& path, std::wstring& answer) {
    // The folder download that asks has cleared the state and checked the
    // arguments.
    const std::wstring request = BuildCommand(CommandType::kFolderInfo, nullptr,
                                              {{L"FileServer", server}, {L"source_path", path}});
    return RunCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser,
                      winUserPwd, request, answer, false);
}

void CVELK_Cmd::getSpace(const std::wstring&, int, const std::wstring&, const std::wstring&,
                         const std::wstring&) {
    // An earlier failure must be read before this call, because afterwards the number is 0 and the
    // text empty whatever the arguments were.
    lastErrorText.clear();
    lastErrorNumber = 0;
}

}  // namespace VELK
