#include "view/ExitCodes.h"

#include "VELK_TaskRecord.h"

namespace velk_cli {

namespace {

int noted = kExitFailure;

}  // namespace

int FailureExit(const std::wstring& text, long number) {
    // The server's texts: "login refused: ...", "PATH: no such file or
    // folder", "PATH: its folder does not exist" for an upload, and
    // "PATH: there is no disk D:".
    if (text.rfind(L"login refused", 0) == 0) return kExitLogin;
    if (text.find(L": no such file or folder") != std::wstring::npos ||
        text.find(L": its folder does not exist") != std::wstring::npos ||
        text.find(L": there is no disk ") != std::wstring::npos)
        return kExitNotFound;
    if (VELK::IsConnectionFailure(static_cast<int32_t>(number))) return kExitNetwork;
    if (text.find(L"Failed to connect to the server[") != std::wstring::npos) return kExitNetwork;
    return kExitFailure;
}

void NoteFailureExit(int status) {
    if (noted == kExitFailure) noted = status;
}

int RefinedExit(int status) { return status == kExitFailure ? noted : status; }

void ForgetFailureExit() { noted = kExitFailure; }

}  // namespace velk_cli
