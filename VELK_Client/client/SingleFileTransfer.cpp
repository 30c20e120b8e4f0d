// upload and download: ask the server for a data port, start the task, and
// either return its number or wait for it and report its outcome.
#include <atomic>
#include <cerrno>

#include "VELK_Cmd.h"
#include "channel/CmdChannel.h"
#include "client/CommandCall.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "protocol/CommandDocument.h"
#include "protocol/DataProtocol.h"
#include "support/CallGuard.h"
#include "support/Failure.h"
#include "support/Paths.h"
#include "support/RuntimeStrings.h"
#include "transfer/VELK_DTP.h"

namespace VELK {

namespace {

using RADOZEZ::SetErrorNumber;
using Kind = RADOZEZ::Failure::Kind;
using RADOZEZ::MessageFailure;

int32_t FinalErrorCode(const CLSS& record) {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(record.errorCode))
        .load(std::memory_order_acquire);
}

// Waits for a single-file task that was started; its record, or a throw
// through the guard (missingText) when the record is not there.
const CLSS& JoinFileTask(CVELK_DTP& transfers, int task, const wchar_t* missingText) {
    const CLSS* record = transfers.FindTask(task);
    if (record == nullptr) {
        SetErrorNumber(RADOZEZ::ErrorCode::kServerRefused);
        throw MessageFailure(Kind::kWideText, missingText);
    }
    transfers.JoinTask(task);
    return *record;
}

// A task that could not be started: the system's description of the
// number its start left.
RADOZEZ::Failure TaskNotStarted() {
    return MessageFailure(Kind::kWideString,
                          RADOZEZ::SystemErrorText(RADOZEZ::CurrentErrorNumber()));
}

// The file name a download takes from its remote path must stay one local
// component: a remote name holding '/' or naming "." or ".." would lead
// outside the local folder.
bool IsSingleLocalName(const std::wstring& name) {
    if (name == L"." || name == L"..") return false;
    return name.find(L'/') == std::wstring::npos;
}

}  // namespace

int CVELK_Cmd::upload(const std::wstring& server, int port, const std::wstring& winUser,
                      const std::wstring& winUserPwd, const std::wstring& localFile,
                      const std::wstring& remoteFile, int& taskNumber, bool noWait) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    RADOZEZ::ClearErrorNumbers();
    taskNumber = 0;
    int result = -1;
    const RADOZEZ::GuardRules rules{L"upload function detected an unknow error, may be the ", {}};
    RADOZEZ::RunGuarded(lastErrorText, lastErrorNumber, rules, [&] {
        if (server.empty() || port < 0 || localFile.empty() || remoteFile.empty()) {
            SetErrorNumber(RADOZEZ::ErrorCode::kInvalidArgument);
            throw MessageFailure(Kind::kWideText, L"upload function detects an invalid parameter.");
        }
        if (RADOZEZ::PlatformAccess(localFile, 0) != 0) {
            throw MessageFailure(Kind::kWideString, localFile + L" connect failed. No such file");
        }
        // A folder's status looks like a file's here; it fails before the
        // server is asked.
        RADOZEZ::LocalFileStatus status;
        if (RADOZEZ::PlatformStat(localFile, status) && status.isDirectory) {
            SetErrorNumber(EISDIR);
            throw MessageFailure(Kind::kWideString,
                                 localFile + L" connect failed. " + RADOZEZ::SystemErrorText(EISDIR));
        }

        std::wstring offer;
        const uint16_t port16 = RequestDataPort(
            *channel, server, port, winUser, winUserPwd, CommandType::kUpload, remoteFile,
            RADOZEZ::ErrorCode::kServerRefused,
            L"upload function to get to a remote communication port is invalid.", &offer);
        dataPort = port16;

        // The data connection goes to the address of the connection that
        // carried this request.
        const int task = transfers->StartTask(channel->DataAddressFor(server), port16, localFile,
                                              remoteFile, 1, false, nullptr, OfferedEagerBytes(offer));
        if (task == -1) throw TaskNotStarted();
        if (!noWait) {
            const CLSS& record =
                JoinFileTask(*transfers, task, L"upload function get the load state info fails.");
            if (const int32_t code = FinalErrorCode(record); code != 0) {
                SetErrorNumber(code);
                throw MessageFailure(Kind::kWideString, record.errorText);
            }
        }
        taskNumber = task;
        result = 0;
    });
    return result;
}

int CVELK_Cmd::download(const std::wstring& server, int port, const std::wstring& winUser,
                        const std::wstring& winUserPwd, const std::wstring& remoteFile,
                        const std::wstring& localFolder, const std::wstring& localName,
                        int& taskNumber, bool noWait) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    RADOZEZ::ClearErrorNumbers();
    taskNumber = 0;

    // The name comes from the remote path by the remote rule and joins the
    // local folder by the local rule.
    std::wstring target;
    if (!localName.empty()) {
        target = RADOZEZ::LocalJoinPath(localFolder, localName);
    } else {
        const std::wstring name = RADOZEZ::GetFileName(remoteFile);
        if (IsSingleLocalName(name)) target = RADOZEZ::LocalJoinPath(localFolder, name);
    }

    int result = -1;
    const RADOZEZ::GuardRules rules{L"download function detected an unknow error, may be the ",
                                    {}};
    RADOZEZ::RunGuarded(lastErrorText, lastErrorNumber, rules, [&] {
        if (server.empty() || port < 0 || remoteFile.empty() || target.empty()) {
            SetErrorNumber(RADOZEZ::ErrorCode::kInvalidArgument);
            throw MessageFailure(Kind::kWideText, L"download function detects an invalid parameter.");
        }
        const uint16_t port16 = RequestDataPort(
            *channel, server, port, winUser, winUserPwd, CommandType::kDownload, remoteFile,
            RADOZEZ::ErrorCode::kServerRefused,
            L"download function to get to a remote communication port is invalid.");
        dataPort = port16;

        if (RADOZEZ::CreateFolderChain(RADOZEZ::LocalGetParentFolder(target)) == -1) {
            throw RADOZEZ::NarrowTextFailure("Sorry! The local file path create failure.");
        }
        const int task = transfers->StartTask(channel->DataAddressFor(server), port16, target,
                                              remoteFile, 0, false);
        if (task == -1) throw TaskNotStarted();
        if (!noWait) {
            const CLSS& record = JoinFileTask(*transfers, task,
                                              L"download function get the load state info fails.");
            if (const int32_t code = FinalErrorCode(record); code != 0) {
                SetErrorNumber(code);
                throw MessageFailure(Kind::kWideString,
                                     record.errorText + L"(FilePath: " + record.remotePath + L")");
            }
        }
        taskNumber = task;
        result = 0;
    });
    return result;
}

}  // namespace VELK
