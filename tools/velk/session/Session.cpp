/*
 * Sets up a run's way to its server and keeps it usable from command to command. Open resolves the
 * settings, starts the SSH route if one is asked for, puts the rate limit's relay in front of it
 * and logs in last, because the login takes the settings that both steps rewrite. When stopped
 * transfers have ended the client object, client() makes a new one from the same stored
 * connection. Begin records the session in a pointer shared by this code, through which
 * LibraryFailure and NoteAnswer reach it without being handed it.
 */
#include "session/Session.h"

#include "VELK_Cmd.h"
#include "settings/ProxyProbe.h"
#include "settings/ProxyUrl.h"
#include "settings/RateText.h"
#include "view/ExitCodes.h"
#include "view/Messages.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

// The session whose command runs: its failures are explained with it.
Session* current = nullptr;

// The first of the server addresses, which the library tries first.
std::string FirstServer(const std::string& servers) {
    // Leading spaces are skipped: in "  alpha beta" start is 2 and the next space is at 7, which
    // gives "alpha". With no space after the address, the count is so large that substr simply
    // runs to the end.
    const size_t start = servers.find_first_not_of(' ');
    if (start == std::string::npos) return "";
    return servers.substr(start, servers.find(' ', start) - start);
}

}  // namespace

std::unique_ptr<Session> Session::Open(const ConnectionOptions& options, int& status) {
    std::unique_ptr<Session> fresh(new Session());
    Connection& c = fresh->connection_;
    std::string error;
    // status is set ahead of the steps it describes, so each early return already carries the
    // right one: usage for settings that do not resolve, failure from the reachability check on.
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
        // With an SSH route, this replaces any proxy the settings named: the library now connects
        // to ssh's local SOCKS5 port.
        c.proxySetting = FromUtf8(ProxyUrlToSetting("socks5://" + address).setting);
        c.proxyUrl = "of the SSH route to " + c.ssh;
        c.proxyAddress = address;
    }
    // Kept before StartRateLimit rewrites proxySetting, so that a failure's explanation asks the
    // proxy behind the relay.
    fresh->askSetting_ = c.proxySetting;
    fresh->ownSessionText_ = c.session;
    if (!fresh->StartRateLimit(options.bwlimit, status)) return nullptr;
    LogIn(*fresh->client_, c);
    status = kExitSuccess;
    return fresh;
}

bool Session::StartRateLimit(const std::string& rateText, int& status) {
    if (rateText.empty()) return true;
    const RateResult rate = ParseRate(rateText);
    if (!rate.ok) {
        status = kExitUsage;
        ReportError("--bwlimit " + rate.error);
        return false;
    }
    // A rate of zero or less means no limit, so no relay is started.
    if (rate.bytesPerSecond <= 0) return true;
    Connection& c = connection_;
    relay_ = std::make_unique<RateLimitRelay>();
    std::string error;
    if (!relay_->Start(rate.bytesPerSecond, c.proxyAddress, error)) {
        status = kExitFailure;
        ReportError("the --bwlimit relay could not start: " + error);
        return false;
    }
    client_.CountThreadsAgain();
    // The relay is given the old setting and returns the one that replaces it, so this must follow
    // a successful Start and come before the login.
    c.proxySetting = FromUtf8(relay_->ProxySetting(ToUtf8(c.proxySetting)));
    // Without a proxy behind it, the relay is itself the only proxy, so messages and the
    // explanation's check are pointed at it.
    if (c.proxyAddress.empty()) {
        c.proxyUrl = "(velk's own --bwlimit relay)";
        c.proxyAddress = relay_->address();
        askSetting_ = c.proxySetting;
    }
    return true;
}

Session::~Session() {
    // Keeps CurrentFailureContext from following a pointer to a destroyed session; another session
    // that has begun since is left alone.
    if (current == this) current = nullptr;
}

void Session::Begin() {
    began = std::chrono::steady_clock::now();
    current = this;
}

FailureContext Session::Where() const {
    FailureContext where;
    where.server = connection_.serverText;
    where.port = connection_.port;
    where.proxyUrl = connection_.proxyUrl;
    where.proxyAddress = connection_.proxyAddress;
    where.firstExchange = !answered;
    where.waitedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::string setting = ToUtf8(askSetting_);
    const std::string server = FirstServer(connection_.serverText);
    const int port = connection_.port;
    if (relay_) {
        // Passing began asks about the current command, so a failure of an earlier one is not
        // blamed for this one.
        const std::string why = relay_->UpstreamFailure(began);
        if (!why.empty())
            where.relayFailure = "velk's --bwlimit relay could not reach the proxy " +
                                 ProxyForMessages(connection_.proxyUrl) + ": " + why + ": is the proxy running?";
    }
    // The check is only prepared here and runs if the explanation calls it. It captures copies, so
    // it does not depend on the session still being there.
    if (!setting.empty())
        where.askProxy = [setting, server, port] { return AskSocksProxy(setting, server, port, 5000); };
    return where;
}

FailureContext CurrentFailureContext() { return current ? current->Where() : FailureContext{}; }

int LibraryFailure(VELK::CVELK_Cmd& client) {
    ReportError(DescribeFailure(client.GetLastError1(), client.GetErrorNumber(), CurrentFailureContext()));
    return kExitFailure;
}

// Works without a lock on the shared pointer, so it belongs to the command's own thread;
// ListFolder leaves it out for quiet listings.
void NoteAnswer() {
    if (current) current->answered = true;
}

VELK::CVELK_Cmd& Session::client() {
    if (!client_.alive()) {
        // Stopped transfers ended the object; the settings stand. A
        // failure's wait counts from the new login.
        client_.Renew();
        LogIn(*client_, connection_);
        began = std::chrono::steady_clock::now();
    }
    return *client_;
}

HelperClient Session::NewHelper() const {
    HelperClient helper(VELK::CVELK_Cmd::Instance());
    LogIn(*helper, connection_);
    return helper;
}

// Changes a copy, so connection_ keeps its own text and LogInAgain can bring it back. A renewal by
// client() also returns to the stored text.
void Session::LogInWithSessionText(const std::wstring& text) {
    Connection other = connection_;
    other.session = text;
    LogIn(client(), other);
}

void Session::LogInAgain() {
    // An ended object needs nothing here, since client() logs the next one in with the same
    // settings.
    if (client_.alive()) LogIn(*client_, connection_);
}

void Session::UseSessionText(const std::wstring& text) {
    // A text the user chose is sent unchanged.
    if (!ownSessionText_.empty()) return;
    const std::wstring next = text;
    // An unchanged text returns early, which spares a login that would make the next request
    // connect anew.
    if (next == connection_.session) return;
    connection_.session = next;
    LogInAgain();
}

}  // namespace velk_cli
