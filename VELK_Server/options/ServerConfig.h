// What velk-server is told to do: where to listen, its disks, its users and
// its limits, as the command line gives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Log.h"

namespace VELK_Server {

struct ServerConfig {
    std::string listen;              // "ADDR:PORT", "[ADDR]:PORT"
    std::vector<std::string> disks;  // "D=/srv/share"
    std::string usersFile;
    int maxConnections = 4096;     // command connections at once
    int maxPendingLogins = 1024;   // of them not logged in yet
    int maxConnectionsPerAddress = 16;  // of them from one client address
    int maxConnectionsPerUser = 32;     // logged in as one user
    int maxTransfers = 256;        // data ports granted or in use at once
    int maxTransfersPerUser = 64;  // of them for one user
    int transfersPerConnection = 16;
    int loginTimeout = 5;          // seconds from accept to a whole login request
    int loginDelayMax = 10;        // ceiling of the delay after failed logins (0: none)
    int idleTimeout = 600;         // seconds a logged-in connection may stay quiet
    int grantTimeout = 20;         // seconds a granted data port waits for its connection
    int ioTimeout = 30;            // seconds for a whole frame, block or block of data
    int shutdownGrace = 5;         // seconds sessions get to end on SIGTERM
    int partialExpiry = 7 * 86400; // seconds an unfinished upload is kept unwritten
    int requestBudget = 64;        // MiB of large request frames held at once, server-wide
    uint16_t dataPortLow = 0;      // 0: any free port
    uint16_t dataPortHigh = 0;
    std::string metrics;           // "ADDR:PORT" of the metrics endpoint; empty: none
    LogLevel logLevel = LogLevel::kInfo;
};

}  // namespace VELK_Server
