// What the command and data sessions share: the configuration, the disks,
// the users, the running sessions and the counts that the limits check.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <semaphore>
#include "data/WindowSlots.h"
#include "options/ServerConfig.h"
#include "sessions/KeyedCounts.h"
#include "sessions/LoginSummary.h"
#include "sessions/Metrics.h"
#include "sessions/RequestBudget.h"
#include "sessions/PendingConnections.h"
#include "sessions/SessionTracker.h"
#include "storage/Disks.h"
#include "storage/UploadReservations.h"
#include "users/LoginThrottle.h"
#include "users/Users.h"

namespace VELK_Server {

// Structure documents read at once; the others wait their turn (each may
// hold a document of up to the largest answer while it is read).
constexpr int kStructureWalksAtOnce = 2;
// Files hashed at once (the hash command); the others wait their turn.
constexpr int kHashesAtOnce = 4;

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
    KeyedCounts connectionsByAddress;
    // Command connections not logged in yet, by id: a newcomer beyond
    // their bound pushes the oldest of the fullest address out.
    PendingConnections pendingLogins{1, 1};
    KeyedCounts connectionsByUser;
    KeyedCounts transfersByUser;
    LoginThrottle loginThrottle;
    LoginSummary logins;
    Metrics metrics;
    UploadReservations reservations;
    std::counting_semaphore<kStructureWalksAtOnce> structureWalks{kStructureWalksAtOnce};
    std::counting_semaphore<kHashesAtOnce> hashes{kHashesAtOnce};
    // Large request frames held at once (config.requestBudget MiB).
    RequestBudget requestBudget;
    // Announcements pending in folder windows, across all connections.
    WindowSlots windowSlots;
};

}  // namespace VELK_Server
