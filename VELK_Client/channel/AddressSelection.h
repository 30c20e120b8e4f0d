#pragma once

#include <list>
#include <string>

namespace VELK {

class CCmdChannel;

// Orders the blank-separated candidates of serverText, best first, by the
// longest run of leading dot-separated fields shared with a local interface
// address or the login server. 0, or -1 with the channel's error set.
// references is a working list: filled here when it arrives empty, and
// empty again on return.
int ChooseBestIPtoConnect(CCmdChannel& channel, const std::wstring& serverText,
                          std::list<std::wstring>& references,
                          std::list<std::wstring>& candidates);

// Numeric IPv4 addresses of this machine's interfaces, without ports.
std::list<std::wstring> GetLocalAddresses();

// The parts of the selection that read nothing from the machine.
// loginServer goes in front when it has exactly four dot-separated fields
// and is not the loop-back address.
void AddLoginServerReference(const std::wstring& loginServer,
                             std::list<std::wstring>& references);
// The candidates of serverText, highest score first, equal scores in the
// order of the text (duplicates and empty candidates included).
std::list<std::wstring> OrderCandidates(const std::wstring& serverText,
                                        const std::list<std::wstring>& references);

}  // namespace VELK
