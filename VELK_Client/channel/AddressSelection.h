#pragma once

#include <list>
#include <string>

namespace VELK {

class CCmdChannel;

// Orders the blank-separated candidates of serverText, best first, by the
// longest run of leading dot-separated fields shared with a local interface
// address or the login server. 0, or -1 with the channel's error set.
int ChooseBestIPtoConnect(CCmdChannel& channel, const std::wstring& serverText,
                          std::list<std::wstring>& references,
                          std::list<std::wstring>& candidates);

// Numeric IPv4 addresses of this machine's interfaces, without ports.
std::list<std::wstring> GetLocalAddresses();

}  // namespace VELK
