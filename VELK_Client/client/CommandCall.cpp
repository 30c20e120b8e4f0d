#include "client/CommandCall.h"

#include "channel/CmdChannel.h"
#include "platform/LastError.h"
#include "protocol/CommandDocument.h"
#include "support/Failure.h"

namespace VELK {

int RunCommand(CCmdChannel& channel, std::wstring& errorText, int32_t& errorNumber,
               const std::wstring& server, int port, const std::wstring& winUser,
               const std::wstring& winUserPwd, const std::wstring& request,
               std::wstring& answer, bool noTimeout, std::wstring* tail) {
    // Only the low 16 bits of the port count.
    if (channel.SendCommand(server, static_cast<uint16_t>(port), winUser, winUserPwd, request,
                            answer, noTimeout, tail) == -1) {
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

uint16_t RequestDataPort(CCmdChannel& channel, const std::wstring& server, int port,
                         const std::wstring& winUser, const std::wstring& winUserPwd, int cmdType,
                         const std::wstring& path, int32_t refusedNumber,
                         const wchar_t* badPortText, std::wstring* offer) {
    const std::wstring request =
        BuildCommand(cmdType, nullptr, {{L"FileServer", server}, {L"source_path", path}});
    std::wstring answer;
    RADOZEZ::Failure failure;
    if (RunCommand(channel, failure.text, failure.number, server, port, winUser, winUserPwd,
                   request, answer, false, offer) == -1) {
        if (IsErrorAnswer(answer)) failure.number = refusedNumber;
        RADOZEZ::SetErrorNumber(failure.number);
        throw failure;
    }
    const uint16_t granted = ReadDataPort(answer);
    if (granted == 0) {
        RADOZEZ::SetErrorNumber(RADOZEZ::ErrorCode::kServerRefused);
        throw RADOZEZ::Failure{RADOZEZ::ErrorCode::kServerRefused, badPortText, 0, false};
    }
    return granted;
}

}  // namespace VELK
