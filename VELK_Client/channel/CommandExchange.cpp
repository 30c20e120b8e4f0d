// One request, one answer over the server's command connection, retried
// after a connection reset.
#include "channel/CmdChannel.h"
#include "channel/FrameSocket.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "protocol/FrameCodec.h"
#include "support/CallGuard.h"
#include "support/Failure.h"
#include "support/RuntimeStrings.h"

namespace VELK {

namespace {

constexpr unsigned kResetRetryDelayMs = 50;

[[noreturn]] void RaiseSystemText() { throw RADOZEZ::SystemTextFailure(); }

}  // namespace

int CCmdChannel::SendCommand(const std::wstring& serverText, uint16_t port,
                             const std::wstring& winUser, const std::wstring& winUserPwd,
                             const std::wstring& request, std::wstring& answer, bool noTimeout,
                             std::wstring* tail) {
    RADOZEZ::ClearErrorNumbers();
    answer.clear();
    if (tail) tail->clear();

    int resets = 0;
    bool retry = false;
    RADOZEZ::GuardRules rules;
    rules.unknownPrefix =
        L"During SendCommand function working an unknown error occurred, may be ";
    rules.adjust = [&](RADOZEZ::CaughtFailure& failure) {
        // Only send and receive failures arrive as system texts; the others
        // leave the connection registered.
        if (failure.kind != RADOZEZ::Failure::Kind::kNarrowText) return;
        if (failure.number == RADOZEZ::ErrorCode::kConnectionReset && resets < kResetRetries) {
            retry = true;
            return;
        }
        failure.text =
            L"SendComand function detected data send failed, please check whether the server open." +
            failure.text + L"(" + RADOZEZ::NumberToWString(failure.number) + L")";
        DropServer(serverText);
    };

    for (;;) {
        int result = 0;
        retry = false;
        const bool completed = RADOZEZ::RunGuarded(errorText, errorNumber, rules, [&] {
            if (serverText.empty() || request.empty()) {
                RADOZEZ::SetErrorNumber(RADOZEZ::ErrorCode::kInvalidArgument);
                throw RADOZEZ::MessageFailure(RADOZEZ::Failure::Kind::kWideText,
                                              L"SendCommand function detects an invalid parameter.");
            }
            // Its failure is already in errorText / errorNumber.
            if (ConnectServer(serverText, port, winUser, winUserPwd) == -1) {
                result = -1;
                return;
            }
            ServerObject* server = FindServer(serverText);
            if (SendDataEx(server->stream, request, &timeout) == -1) RaiseSystemText();
            std::wstring received;
            // The request always goes under the time-out; a long server-side
            // job (copy, folder size) may take as long as it needs to answer.
            const ACE_Time_Value* wait = noTimeout ? nullptr : &timeout;
            if ((tail ? RecvDataExWithTail(server->stream, received, *tail, wait)
                      : RecvDataEx(server->stream, received, wait)) == -1)
                RaiseSystemText();
            answer = std::move(received);
        });
        if (completed) return result;
        if (!retry) return -1;
        // The reset connection now polls readable: ConnectServer drops it
        // and logs in a new one before the request goes again.
        ++resets;
        RADOZEZ::SleepMilliseconds(kResetRetryDelayMs);
    }
}

}  // namespace VELK
