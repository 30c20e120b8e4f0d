// Opening and logging in a command connection: reuse a quiet registered
// one, otherwise try the candidate addresses in order, directly or through
// the proxy tunnel, and send the login request (it is never answered).
#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>

#include <cerrno>
#include <list>
#include <memory>

#include "channel/AddressSelection.h"
#include "channel/CmdChannel.h"
#include "channel/FrameSocket.h"
#include "platform/LastError.h"
#include "platform/SocketIo.h"
#include "platform/CharacterSets.h"
#include "protocol/CommandDocument.h"
#include "protocol/FrameCodec.h"
#include "proxy/ProxySetting.h"
#include "proxy/ProxyTunnel.h"
#include "support/CallGuard.h"
#include "support/Failure.h"
#include "support/RuntimeStrings.h"

namespace VELK {

namespace {

using RADOZEZ::NumberToWString;

// "host:port" split at its last colon, for an address ACE could not parse.
void SplitAddressText(const std::wstring& address, std::wstring& host, std::wstring& port) {
    const size_t colon = address.rfind(L':');
    host = colon == std::wstring::npos ? address : address.substr(0, colon);
    port = colon == std::wstring::npos ? L"" : address.substr(colon + 1);
}

// Connects stream to addressText within timeout. On failure appends one
// line to failures (and the hint after the last candidate), then raises
// the whole text with its number recorded.
void ConnectStream(ACE_SOCK_Stream& stream, const std::wstring& addressText,
                   const ACE_Time_Value& timeout, bool lastCandidate, std::wstring& failures) {
    ACE_INET_Addr address;
    std::wstring host;
    std::wstring port;
    int32_t number = 0;
    RADOZEZ::ClearErrorNumbers();
    if (address.set(RADOZEZ::WideToUtf8(addressText).c_str(), AF_UNSPEC) != 0) {
        // Never dial a half-parsed address (0.0.0.0 would reach this host).
        // An unknown name leaves a resolver code, not an errno.
        number = RADOZEZ::CurrentErrorNumber();
        if (number <= 0) number = EHOSTUNREACH;
        SplitAddressText(addressText, host, port);
    } else {
        ACE_SOCK_Connector connector;
        ACE_Time_Value limit = timeout;
        if (connector.connect(stream, address, &limit) == 0) {
            RADOZEZ::SetNoDelay(stream.get_handle());
            return;
        }
        number = RADOZEZ::CurrentErrorNumber();
        char numeric[INET6_ADDRSTRLEN + 1] = {};
        if (address.get_host_addr(numeric, sizeof numeric) == nullptr) numeric[0] = '\0';
        host = RADOZEZ::SystemText(numeric);
        port = NumberToWString(static_cast<int>(address.get_port_number()));
    }
    failures += L"\nFailed to connect to the server[" + host + L":" + port +
                L"], error number:" + NumberToWString(number);
    if (lastCandidate)
        failures += L"\nMake sure that service to open and make sure service has open the server port.";
    RADOZEZ::SetErrorNumber(number);
    throw RADOZEZ::MessageFailure(RADOZEZ::Failure::Kind::kWideString, failures);
}

}  // namespace

int CCmdChannel::ConnectServer(const std::wstring& serverText, uint16_t port,
                               const std::wstring& winUser, const std::wstring& winUserPwd) {
    RADOZEZ::ClearErrorNumbers();

    if (ServerObject* registered = FindServer(serverText)) {
        // Anything to read on an idle connection (data, end of stream, a
        // reset) means it is no longer in step: log in anew.
        if (registered->port == port &&
            RADOZEZ::PollReadableNow(registered->stream.get_handle()) == 0)
            return 0;
        DropServer(serverText);
    }

    std::list<std::wstring> references;
    std::list<std::wstring> candidates;
    if (ChooseBestIPtoConnect(*this, serverText, references, candidates) == -1) return -1;
    if (candidates.empty()) {
        errorText = L"ConnectServer function found no server address to connect to.";
        errorNumber = RADOZEZ::ErrorCode::kInvalidArgument;
        return -1;
    }

    RADOZEZ::GuardRules rules;
    rules.unknownPrefix =
        L"During ConnectServer function working an unknown error occurred, may be ";

    std::wstring failures;
    size_t remaining = candidates.size();
    for (const std::wstring& candidate : candidates) {
        const bool lastCandidate = --remaining == 0;
        std::unique_ptr<ServerObject> object;
        const bool registered = RADOZEZ::RunGuarded(errorText, errorNumber, rules, [&] {
            connectedAddress = candidate;
            object = std::make_unique<ServerObject>();

            const ProxySetting proxy = ParseProxySetting(login.proxySetting);
            const std::wstring addressText =
                proxy.mode == 0 ? candidate + L":" + NumberToWString(static_cast<int>(port))
                                : proxy.ProxyAddress();
            ConnectStream(object->stream, addressText, timeout, lastCandidate, failures);

            if (proxy.mode != 0) {
                std::wstring reply;
                if (OpenProxyTunnel(proxy.ToProxyInfo(), object->stream.get_handle(),
                                    RADOZEZ::WideToUtf8(candidate), port, reply) != kTunnelOpen) {
                    // The tunnel's number, not one the message's making left.
                    const int32_t number = RADOZEZ::CurrentErrorNumber();
                    std::wstring message = L"连接代理服务器失败, " + reply;
                    RADOZEZ::SetErrorNumber(number);
                    throw RADOZEZ::MessageFailure(RADOZEZ::Failure::Kind::kWideString,
                                                  std::move(message));
                }
            }

            const std::wstring request = BuildCommand(
                CommandType::kLogin, nullptr,
                {{L"LoginServer", login.loginServer},
                 {L"port", NumberToWString(static_cast<int>(login.loginPort))},
                 {L"sessionId", login.sessionId},
                 {L"user", login.user},
                 {L"pwd", login.pwd},
                 {L"winUser", winUser},
                 {L"winUserPwd", winUserPwd}});
            // The login request gets no answer: the next frame on this
            // connection answers the first command.
            if (SendDataEx(object->stream, request, &timeout) == -1)
                throw RADOZEZ::SystemTextFailure();

            object->serverText = serverText;
            object->port = port;
            object->candidate = candidate;
            servers[serverText] = std::move(object);
        });
        // A failed candidate's object goes here, closing its connection.
        if (registered) return 0;
    }
    return -1;
}

}  // namespace VELK
