// A velk run's session with its server: the settings resolved once, the
// SSH route there, the client object logged in with them, the helper
// objects of lanes and the retry policy. One per run; the shell keeps it
// from line to line, so that the password is asked once and command
// connections stay open. The session alone decides when its client object
// goes and when a new one comes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "session/ClientHandle.h"
#include "session/RateLimitRelay.h"
#include "session/ServerCalls.h"
#include "session/SshRoute.h"
#include "settings/ConnectionSettings.h"
#include "view/Messages.h"

namespace velk_cli {

// How often a transfer is tried again after a broken connection.
struct RetryPolicy {
    int retries = 0;
    double waitSeconds = 1.0;  // before the first retry; doubles with each
};

class Session {
public:
    // Resolves the settings (asking for the password when needed), starts
    // the SSH route and logs a client object in. Null after printing why,
    // with the exit status in status.
    static std::unique_ptr<Session> Open(const ConnectionOptions& options, int& status);

    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Connection& connection() const { return connection_; }

    // The client object, logged in: a new one when stopped transfers took
    // the last one away.
    VELK::CVELK_Cmd& client();
    // The library's calls on that object.
    ServerCalls calls() { return ServerCalls(client(), connection_); }
    // Whether the object is still there (stopped transfers end it).
    bool HasClient() const { return client_.alive(); }
    // A client object of a helper thread, logged in with these settings.
    HelperClient NewHelper() const;

    // Until LogInAgain, the object logs in with another session text (a
    // single upload's own, which its resume sends again).
    void LogInWithSessionText(const std::wstring& text);
    // The settings' own login again, when the object is still there.
    void LogInAgain();
    // Every login from now on (the object's, its helpers', a retry's)
    // sends text, unless the settings name a text of their own (the user's
    // stays). A login already made is made again (lazily: the next request
    // connects anew).
    void UseSessionText(const std::wstring& text);

    // Transfers are about to start on the object: ending them waits for
    // their workers.
    void ExpectWorkers() {
        client();
        client_.ExpectWorkers();
    }
    // Ends the object, which cancels its transfers at their next block;
    // the next call of client() logs a new one in. The relay's connections
    // go with it: paced, they would hold its workers' end for seconds.
    void EndTransfers() {
        if (relay_) relay_->DropConnections();
        client_.Release();
    }

    // A command begins: its failures are explained with this session.
    void Begin();
    // What a failure's explanation knows of the session.
    FailureContext Where() const;

    RetryPolicy retry;
    // Some call had an answer: a connection that breaks later is no sign
    // of a port that is not a velk server.
    bool answered = false;
    // When the latest command began (the login goes with the first one).
    std::chrono::steady_clock::time_point began;

private:
    Session() = default;
    // With a --bwlimit, the relay that keeps the connections to it.
    bool StartRateLimit(const std::string& rateText, int& status);

    Connection connection_;
    std::wstring ownSessionText_;  // the settings' session text
    // Before the client, so that ssh stops after the object is gone.
    std::unique_ptr<SshRoute> ssh_;
    // After ssh, which it may forward to; before the client.
    std::unique_ptr<RateLimitRelay> relay_;
    // The proxy setting that a failure's explanation asks (the user's
    // proxy itself, not the relay before it).
    std::wstring askSetting_;
    ClientHandle client_;
};

// Of the session whose command runs (none: what is known without one).
FailureContext CurrentFailureContext();
// Prints a failed call's library text and number, in the user's words
// where the number says what happened; returns the exit status 1.
int LibraryFailure(VELK::CVELK_Cmd& client);
// A call of the current session went through.
void NoteAnswer();

}  // namespace velk_cli
