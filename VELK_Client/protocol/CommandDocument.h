// request_command documents and the rule by which answers are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace VELK {

using CommandPairs = std::vector<std::pair<std::wstring, std::wstring>>;

namespace CommandType {
constexpr int kLogin = -1;
constexpr int kDir = 2;
constexpr int kListFile = 3;
constexpr int kMk = 4;
constexpr int kRm = 5;
constexpr int kDelFile = 6;
constexpr int kUpload = 7;
constexpr int kDownload = 8;
constexpr int kRename = 15;
constexpr int kListDisk = 17;
constexpr int kFolderInfo = 18;
constexpr int kUploadFolder = 19;
constexpr int kCopy = 20;
constexpr int kFolderSize = 21;
constexpr int kCopyFolder = 22;
// An extension of velk-server: the digest of a file or of a byte range.
constexpr int kFileHash = 23;
// The tree listing of velk-server (an older server refuses it as unknown).
constexpr int kListTree = 24;
}  // namespace CommandType

// <?xml version="1.0" encoding="UTF-8"?>\n<request_command><command head=".."
// cmdType=".." name="value" .../></request_command>\n, as wide text. The
// pairs end at the first pair without a name.
std::wstring BuildCommand(int cmdType, const std::wstring* head, const CommandPairs& pairs);

// The answer rule: an answer whose first six characters are "ERROR," is a
// refusal; the reason is the rest (empty for any other answer).
constexpr wchar_t kErrorPrefix[] = L"ERROR,";
bool IsErrorAnswer(const std::wstring& answer);
// The answer of a server to a connection over one of its connection limits
// begins so (after kErrorPrefix), followed by "N connections from this
// address" or "N connections at once".
constexpr char kConnectionLimitRefusal[] = "ERROR,connection refused: the server allows ";
std::wstring ErrorReason(const std::wstring& answer);

// The data port of an answer: the _wtoi reading, low 16 bits (0: unusable).
uint16_t ReadDataPort(const std::wstring& answer);

}  // namespace VELK
