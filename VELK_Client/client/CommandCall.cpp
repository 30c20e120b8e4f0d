#include "client/CommandCall.h"

#include "channel/CmdChannel.h"
#include "platform/LastError.h"
#include "protocol/CommandDocument.h"

namespace VELK {

int RunCommand(CCmdChannel& channel, std::wstring& errorText, int32_t& errorNumber,
               const std::wstring& server, int port, const std::wstring& winUser,
               const std::wstring& winUserPwd, const std::wstring& request,
               std::wstring& answer, bool noTimeout) {
    // Only the low 16 bits of the port count.
    if (channel.SendCommand(server, static_cast<uint16_t>(port), winUser, winUserPwd, request,
                            answer, noTimeout) == -1) {
        errorText = channel.errorText;
        errorNumber = channel.errorNumber;
        return -1;
    }
    if (IsErrorAnswer(answer)) {
        errorText = ErrorReason(answer);
        errorNumber = RADOZEZ::ErrorCode::kServerRefused;
        return -1;
    }
    return 0;
}

}  // namespace VELK
