// The data-connection conversation: the answer to the greeting, then one
// file after another, each within the grant the connection was accepted for.
#pragma once

#include <cstdint>

#include "data/Grants.h"
#include "sessions/ServerContext.h"

namespace VELK_Server {

// The conversation on an accepted data connection, after the peer check
// and its greeting.
void RunDataSession(ServerContext& context, int fd, const Grant& grant, uint64_t id);

}  // namespace VELK_Server
