// The channel's table of logged-in command connections and its login
// settings.
#include "channel/CmdChannel.h"

namespace VELK {

ServerObject::~ServerObject() {
    // ACE's stream does not close its handle when it goes.
    if (stream.get_handle() != ACE_INVALID_HANDLE) stream.close();
}

CCmdChannel::CCmdChannel(int timeoutSeconds) : timeout(timeoutSeconds, 0) {}

CCmdChannel::CCmdChannel(const CCmdChannel& other)
    : errorText(other.errorText),
      errorNumber(other.errorNumber),
      timeout(other.timeout),
      connectedAddress(other.connectedAddress),
      login(other.login) {}

CCmdChannel& CCmdChannel::operator=(const CCmdChannel& other) {
    if (this == &other) return *this;
    // The connections belong to this channel's old login; the copy's table
    // starts empty as a copy-constructed one does.
    DropServer(L"");
    errorText = other.errorText;
    errorNumber = other.errorNumber;
    timeout = other.timeout;
    connectedAddress = other.connectedAddress;
    login = other.login;
    return *this;
}

CCmdChannel::~CCmdChannel() { DropServer(L""); }

void CCmdChannel::SetLoginInfo(const std::wstring& loginServer, int port,
                               const std::wstring& proxySetting, const std::wstring& sessionId,
                               const std::wstring& user, const std::wstring& pwd) {
    LoginInfo next;
    next.loginServer = loginServer;
    next.loginPort = static_cast<uint16_t>(port);
    next.sessionId = sessionId;
    next.user = user;
    next.pwd = pwd;
    next.proxySetting = proxySetting;
    if (next == login) return;
    // Connections were logged in (and tunnelled) under the old settings.
    DropServer(L"");
    login = std::move(next);
}

void CCmdChannel::DropServer(const std::wstring& serverText) {
    if (serverText.empty()) {
        servers.clear();
        return;
    }
    servers.erase(serverText);
}

ServerObject* CCmdChannel::FindServer(const std::wstring& serverText) {
    const auto found = servers.find(serverText);
    return found == servers.end() ? nullptr : found->second.get();
}

std::wstring CCmdChannel::DataAddressFor(const std::wstring& serverText) const {
    const auto found = servers.find(serverText);
    if (found != servers.end() && !found->second->candidate.empty())
        return found->second->candidate;
    return connectedAddress;
}

}  // namespace VELK
