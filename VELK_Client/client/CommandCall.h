// The shared road of the synchronous commands: one exchange over the
// command channel, then the answer rule, into the client's error state;
// and the opening of the transfer commands.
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
               std::wstring& answer, bool noTimeout, std::wstring* tail = nullptr);

// The opening that upload, download and upLoadFolder share: the request of
// cmdType for path, then the data port the answer grants. Throws a
// RADOZEZ::Failure for the member's guard: the channel's failure as the
// channel reports it, a refusal with its reason and refusedNumber, an
// answer without a port with badPortText. offer: what the answer carries
// behind the port (an upload grant's offer of bytes behind the
// announcement), empty for none.
uint16_t RequestDataPort(CCmdChannel& channel, const std::wstring& server, int port,
                         const std::wstring& winUser, const std::wstring& winUserPwd, int cmdType,
                         const std::wstring& path, int32_t refusedNumber,
                         const wchar_t* badPortText, std::wstring* offer = nullptr);

}  // namespace VELK
