// Data ports. A grant is one listening socket for one data connection:
// only from the address of the command connection that asked, only until it
// expires, and only for the file or folder and the direction that were
// asked for. The greeting identifies the
// protocol; the grant is what authorises.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sessions/ServerContext.h"
#include "storage/Disks.h"

namespace VELK_Server {

enum class Direction { kServerReceives, kServerSends };

struct Grant {
    RemotePath scope;    // the file, or the folder whose files are allowed
    bool folder = false;
    Direction direction = Direction::kServerReceives;
    sockaddr_storage peer{};   // host of the command connection
    sockaddr_storage local{};  // where the command connection arrived
    std::string user;
    std::string session;  // the login's session text: whose partials an upload resumes
    uint64_t commandId = 0;
    // A single-file upload's offer: the most bytes a file may send behind
    // its announcement without waiting for the offset (0: none).
    int64_t eagerBytes = 0;
    // Grants of one command connection not yet ended.
    std::shared_ptr<std::atomic<int>> outstanding;
};

// Binds a data port for the grant and starts its thread. Returns the port,
// or 0 with the reason.
uint16_t StartGrant(ServerContext& context, Grant grant, std::string& why);

// Whether a path frame and a direction fall inside the grant; the reason
// otherwise.
bool GrantAllows(const Grant& grant, const RemotePath& path, Direction direction,
                 std::string& why);

// "upload" or "download", for logs and refusals.
const char* DirectionName(Direction direction);

}  // namespace VELK_Server
