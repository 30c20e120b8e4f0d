// The shared road of the synchronous commands: one exchange over the
// command channel, then the answer rule, into the client's error state.
#pragma once

#include <cstdint>
#include <string>

namespace VELK {

class CCmdChannel;

// 0 with the answer, or -1 with errorText / errorNumber set: the channel's
// failure copied, or a refusal ("ERROR," and a reason: the reason, -1).
// The answer keeps a refusal whole.
int RunCommand(CCmdChannel& channel, std::wstring& errorText, int32_t& errorNumber,
               const std::wstring& server, int port, const std::wstring& winUser,
               const std::wstring& winUserPwd, const std::wstring& request,
               std::wstring& answer, bool noTimeout);

}  // namespace VELK
