// Command connections to servers, login settings and the channel's error
// state.
#pragma once

#include <ace/SOCK_Stream.h>
#include <ace/Time_Value.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace VELK {

struct LoginInfo {
    std::wstring loginServer;
    uint16_t loginPort = 0;
    std::wstring sessionId;
    std::wstring user;
    std::wstring pwd;
    std::wstring proxySetting;

    bool operator==(const LoginInfo&) const = default;
};

// One registered, logged-in command connection. Destroying it closes the
// stream.
struct ServerObject {
    std::wstring serverText;
    uint16_t port = 0;
    ACE_SOCK_Stream stream;
    // The candidate address this connection was made to: transfers started
    // over this connection dial it (connectedAddress belongs to the most
    // recent attempt to any server).
    std::wstring candidate;

    ServerObject() = default;
    ServerObject(const ServerObject&) = delete;
    ServerObject& operator=(const ServerObject&) = delete;
    ~ServerObject();
};

class CCmdChannel {
public:
    explicit CCmdChannel(int timeoutSeconds);
    // A copy takes the texts, numbers, time-out and login settings and starts
    // with an empty connection table: each connection is closed exactly once.
    CCmdChannel(const CCmdChannel& other);
    CCmdChannel& operator=(const CCmdChannel& other);
    ~CCmdChannel();

    void SetLoginInfo(const std::wstring& loginServer, int port, const std::wstring& proxySetting,
                      const std::wstring& sessionId, const std::wstring& user,
                      const std::wstring& pwd);
    // Empty text: every connection.
    void DropServer(const std::wstring& serverText);
    ServerObject* FindServer(const std::wstring& serverText);

    // 0 when servers holds a live, logged-in connection for serverText.
    int ConnectServer(const std::wstring& serverText, uint16_t port, const std::wstring& winUser,
                      const std::wstring& winUserPwd);
    // One request, one answer. 0 or -1 (errorText / errorNumber say why).
    // tail: what a short answer carries behind its text (a grant's offer).
    int SendCommand(const std::wstring& serverText, uint16_t port, const std::wstring& winUser,
                    const std::wstring& winUserPwd, const std::wstring& request,
                    std::wstring& answer, bool noTimeout, std::wstring* tail = nullptr);

    // The address a transfer over serverText's connection should dial:
    // that connection's candidate when one is registered, else
    // connectedAddress.
    std::wstring DataAddressFor(const std::wstring& serverText) const;

    std::wstring errorText;
    int32_t errorNumber = 0;
    std::map<std::wstring, std::unique_ptr<ServerObject>> servers;
    ACE_Time_Value timeout;
    std::wstring connectedAddress;
    LoginInfo login;
};

// Retries of an exchange after a connection reset before the reset is
// reported like any other failure.
constexpr int kResetRetries = 3;

}  // namespace VELK
