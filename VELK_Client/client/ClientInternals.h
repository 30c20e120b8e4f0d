// Access to a client object's parts for the library's own tests.
#pragma once

#include "VELK_Cmd.h"
#include "channel/CmdChannel.h"
#include "transfer/VELK_DTP.h"

namespace VELK {

struct ClientInternals {
    static CCmdChannel& Channel(CVELK_Cmd& client) { return *client.channel; }
    static CVELK_DTP& Transfers(CVELK_Cmd& client) { return *client.transfers; }
};

}  // namespace VELK
