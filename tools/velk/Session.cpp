/*
 * Turns connection options into a logged-in client and keeps the resolved settings, so that the
 * login can be repeated on a renewed object or a helper. Opening resolves the settings, checks
 * reachability and starts any SSH route before logging in, because the route replaces the proxy
 * settings the login uses.
 */
#include "Session.h"

#include "ExitCodes.h"
#include "Messages.h"
#include "ProxyUrl.h"
#include "VELK_Cmd.h"
#include "WideText.h"

namespace velk_cli {

std::unique_ptr<Session> Session::Open(const ConnectionOptions& options, int& status) {
    std::unique_ptr<Session> fresh(new Session());
    Connection& c = fresh->connection_;
    std::string error;
    // Set ahead of each stage, so an early return already carries the right code: usage for bad
    // options, failure for the reachability check or the SSH route.
    status = kExitUsage;
    if (!ResolveConnection(options, c, error)) {
        ReportError(error);
        return nullptr;
    }
    status = kExitFailure;
    if (!CheckReachable(c, error)) {
        ReportError(error);
        return nullptr;
    }
    if (!c.ssh.empty()) {
        fresh->ssh_ = std::make_unique<SshRoute>();
        if (!fresh->ssh_->Start(c.ssh, error)) {
            ReportError(error);
            return nullptr;
        }
        std::string address = "127.0.0.1:" + std::to_string(fresh->ssh_->port());
        c.proxySetting = FromUtf8(ProxyUrlToSetting("socks5://" + address).setting);
        c.proxyUrl = "of the SSH route to " + c.ssh;
        c.proxyAddress = address;
    }
    LogIn(*fresh->client_, c);
    status = kExitSuccess;
    return fresh;
}

VELK::CVELK_Cmd& Session::client() {
    if (!client_.alive()) {
        // Stopped transfers ended the object; the settings stand.
        client_.Renew();
        LogIn(*client_, connection_);
    }
    return *client_;
}

HelperClient Session::NewHelper() const {
    HelperClient helper(VELK::CVELK_Cmd::Instance());
    LogIn(*helper, connection_);
    return helper;
}

// Only a copy of the settings gets the other session text, so LogInAgain can restore the original
// login.
void Session::LogInWithSessionText(const std::wstring& text) {
    Connection other = connection_;
    other.session = text;
    LogIn(client(), other);
}

void Session::LogInAgain() {
    if (client_.alive()) LogIn(*client_, connection_);
}

}  // namespace velk_cli
