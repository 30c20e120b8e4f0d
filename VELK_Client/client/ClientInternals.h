// Access to a client object's parts for the library's own tests.
#pragma once

#include "VELK_Cmd.h"
#include "channel/CmdChannel.h"
#include "transfer/VELK_DTP.h"
#include "xml/UQXmlNode.h"

namespace VELK {

struct ClientInternals {
    // The client keeps ownership: the references from Channel and Transfers must not outlive it.
    static CCmdChannel& Channel(CVELK_Cmd& client) { return *client.channel; }
    static CVELK_DTP& Transfers(CVELK_Cmd& client) { return *client.transfers; }
    // Passes its arguments on unchanged to the client's own method and returns its result. element
    // and taskNumbers go by non-const reference, so what that method changes in them is seen by
    // the caller.
    static int DownLoadFolderEx(CVELK_Cmd& client, const std::wstring& server, int port,
                                const std::wstring& winUser, const std::wstring& winUserPwd,
                                const std::wstring& localFolder, RADOZEZ::UQXmlNode& element,
                                std::list<long>& taskNumbers, bool noWait) {
        return client.downLoadFolderEx(server, port, winUser, winUserPwd, localFolder, element,
                                       taskNumbers, noWait);
    }
};

}  // namespace VELK
