// The server-side digest of a remote file (velk-server's hash command).
#include "VELK_Cmd.h"
#include "channel/CmdChannel.h"
#include "client/CommandCall.h"
#include "platform/LastError.h"
#include "protocol/CommandDocument.h"
#include "support/RuntimeStrings.h"

namespace VELK {

int CVELK_Cmd::fileHash(const std::wstring& server, int port, const std::wstring& winUser,
                        const std::wstring& winUserPwd, const std::wstring& path, const std::wstring& algorithm,
                        int64_t offset, int64_t length, std::wstring& answer) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    RADOZEZ::ClearErrorNumbers();
    if (server.empty() || path.empty() || algorithm.empty() || offset < 0 || length < -1) {
        lastErrorText = L"invalid argument";
        lastErrorNumber = RADOZEZ::ErrorCode::kInvalidArgument;
        return -1;
    }
    CommandPairs pairs{{L"FileServer", server}, {L"source_path", path}, {L"algorithm", algorithm}};
    // The whole file goes without a range, as the plainest request.
    if (offset > 0 || length >= 0) {
        pairs.emplace_back(L"offset", RADOZEZ::NumberToWString(static_cast<long long>(offset)));
        if (length >= 0) pairs.emplace_back(L"length", RADOZEZ::NumberToWString(static_cast<long long>(length)));
    }
    const std::wstring request = BuildCommand(CommandType::kFileHash, nullptr, pairs);
    return RunCommand(*channel, lastErrorText, lastErrorNumber, server, port, winUser, winUserPwd, request,
                      answer, true);
}

}  // namespace VELK
