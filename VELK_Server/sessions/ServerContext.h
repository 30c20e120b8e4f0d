// What the command and data sessions share: the configuration, the disks,
// the users, the running sessions and the counts that the limits check.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "options/ServerConfig.h"
#include "sessions/SessionTracker.h"
#include "storage/Disks.h"
#include "users/Users.h"

namespace VELK_Server {

struct ServerContext {
    ServerConfig config;
    DiskTable disks;
    std::unique_ptr<UserDirectory> users;
    SessionTracker sessions;
    std::atomic<bool> stopping{false};
    int wakeFd = -1;  // readable once the server stops
    std::atomic<uint64_t> nextId{0};
    std::atomic<int> commandConnections{0};
    std::atomic<int> transfers{0};
};

}  // namespace VELK_Server
