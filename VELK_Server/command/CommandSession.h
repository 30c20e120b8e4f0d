// A command connection: the login request (never answered), then one
// answer frame for every request. A connection whose login failed gets the
// reason as the answer to its first request and is closed.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "sessions/ServerContext.h"
#include "storage/StorageError.h"

namespace VELK_Server {

// accepted: when the connection was accepted; its login request must be
// whole within --login-timeout of it.
void RunCommandSession(ServerContext& context, int fd, const sockaddr_storage& peer,
                       const sockaddr_storage& local, uint64_t id,
                       SessionTracker::Clock::time_point accepted);

// The login request's credentials: user and pwd, or winUser and
// winUserPwd when user is empty. False (with the reason) for a text that
// is not a login request.
struct LoginRequest {
    std::string user;
    std::string password;
    std::string sessionId;
    std::string loginServer;
    std::string loginPort;
};
// One request text answered as a session logged in as user would answer it
// (empty user: one whose login was refused), without a socket; grants bind
// real data ports on 127.0.0.1. The fuzz target of request handling.
std::wstring AnswerOneRequest(ServerContext& context, const std::wstring& text,
                              const std::string& user);

bool ReadLoginRequest(const std::wstring& text, LoginRequest& out, std::string& why);

// The words of a storage failure in an answer (and in a data connection's
// refusal): "<what>: <why>".
std::string AnswerText(const StorageError& error);

}  // namespace VELK_Server
