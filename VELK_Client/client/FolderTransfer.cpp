// Folder transfers: one task moves a whole tree over one data connection.
// Upload walks the local folder into the folder-tree and file-list
// documents; download reads the server's structure document, which is
// checked whole before any local folder is made from it.
#include <cerrno>
#include <list>
#include <memory>

#include "VELK_Cmd.h"
#include "channel/CmdChannel.h"
#include "channel/FrameSocket.h"
#include "client/CommandCall.h"
#include "platform/FileSystem.h"
#include "platform/LastError.h"
#include "platform/SocketIo.h"
#include "protocol/FolderTree.h"
#include "protocol/FrameCodec.h"
#include "protocol/CommandDocument.h"
#include "support/CallGuard.h"
#include "support/Failure.h"
#include "support/Paths.h"
#include "transfer/FolderManifest.h"
#include "transfer/StructureDocument.h"
#include "transfer/StructureQuery.h"
#include "transfer/VELK_DTP.h"
#include "xml/UQXmlDocument.h"
#include "xml/UQXmlNodeList.h"

namespace VELK {

namespace {

constexpr wchar_t kUploadUnknown[] = L"upLoadFolder function detected an unknow error, may be the ";
constexpr wchar_t kDownloadUnknown[] =
    L"downLoadFolder function detected an unknow error, may be the ";
constexpr wchar_t kNoMemory[] = L"allocate memory failed";
constexpr wchar_t kRefusedStructure[] =
    L"downLoadFolder function refused the remote directory structure: ";

// The folder commands report an unknown failure with -1, not with the
// system's number.
RADOZEZ::GuardRules FolderGuardRules(const wchar_t* unknownPrefix) {
    RADOZEZ::GuardRules rules;
    rules.unknownPrefix = unknownPrefix;
    rules.adjust = [](RADOZEZ::CaughtFailure& failure) {
        if (failure.kind == RADOZEZ::Failure::Kind::kOther) failure.number = -1;
    };
    return rules;
}

[[noreturn]] void Raise(int32_t number, const wchar_t* text) {
    RADOZEZ::SetErrorNumber(number);
    throw RADOZEZ::MessageFailure(RADOZEZ::Failure::Kind::kWideText, text);
}

[[noreturn]] void RaiseSystemText() { throw RADOZEZ::SystemTextFailure(); }

// The end of a folder command that waits for its task, set into the error
// state directly, not by the guard: notStarted and notFound are the
// command's results when the task could not be started or is not there.
int AwaitFolderTask(CVELK_DTP& transfers, int taskNumber, int notStarted, int notFound,
                    std::wstring& errorText, int32_t& errorNumber) {
    const CLSS* record = taskNumber == -1 ? nullptr : transfers.FindTask(taskNumber);
    if (record == nullptr) {
        errorText = kNoMemory;
        errorNumber = RADOZEZ::ErrorCode::kNoMemory;
        return taskNumber == -1 ? notStarted : notFound;
    }
    transfers.JoinTask(taskNumber);
    // A folder task that went through its files ends with errorCode 1; its
    // failed files are the lines of errorText.
    if (!record->errorText.empty()) {
        errorNumber = -1;
        errorText = record->errorText;
        return -1;
    }
    return 0;
}

// A folder upload's grant and the mk of its tree, sent in one write and
// answered in order: the server makes the tree while the grant's answer
// travels back, one round trip fewer than one after the other.
enum class Pipelined { kAnswered, kNotConnected, kBroken };
Pipelined GrantAndMake(CCmdChannel& channel, const std::wstring& server, int port,
                       const std::wstring& winUser, const std::wstring& winUserPwd,
                       const std::wstring& grant, const std::wstring& make, std::wstring& grantAnswer,
                       std::wstring& makeAnswer) {
    // Its failure is left in the channel's error state.
    if (channel.ConnectServer(server, static_cast<uint16_t>(port), winUser, winUserPwd) == -1)
        return Pipelined::kNotConnected;
    ServerObject* object = channel.FindServer(server);
    std::string bytes;
    for (const std::wstring* request : {&grant, &make}) {
        std::string header, payload;
        EncodeFrame(*request, header, payload);
        bytes += header;
        bytes += payload;
    }
    try {
        if (RADOZEZ::SendAll(object->stream.get_handle(), bytes.data(), bytes.size(), &channel.timeout) ==
                static_cast<ssize_t>(bytes.size()) &&
            RecvDataEx(object->stream, grantAnswer, &channel.timeout) != -1 &&
            RecvDataEx(object->stream, makeAnswer, &channel.timeout) != -1)
            return Pipelined::kAnswered;
    } catch (const RADOZEZ::Failure&) {
    }
    // Out of step: a new connection asks again, one request at a time.
    channel.DropServer(server);
    return Pipelined::kBroken;
}

}  // namespace

int CVELK_Cmd::upLoadFolder(const std::wstring& server, int port, const std::wstring& winUser,
                            const std::wstring& winUserPwd, const std::wstring& localFolder,
                            const std::wstring& remoteFolder, int& taskNumber, bool noWait,
                            long finishedEntries) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    RADOZEZ::ClearErrorNumbers();
    int result = 0;
    bool mkFailed = false;
    const bool completed =
        RADOZEZ::RunGuarded(lastErrorText, lastErrorNumber, FolderGuardRules(kUploadUnknown), [&] {
            if (server.empty() || port < 1 || localFolder.empty() || remoteFolder.empty())
                Raise(RADOZEZ::ErrorCode::kInvalidArgument,
                      L"upLoadFolder function detects an invalid parameter.");

            // "." or "dir/" must name the tree by its real name, and the
            // worker cuts every listed path by this same text.
            const std::wstring folder = RADOZEZ::NormaliseLocalFolder(localFolder);
            if (folder.empty()) RaiseSystemText();
            RADOZEZ::UQXmlDocument treeDocument;
            auto fileDocument = std::make_unique<RADOZEZ::UQXmlDocument>();
            RADOZEZ::UQXmlNode treeRoot = treeDocument.CreateNode(kFolderTreeRoot);
            RADOZEZ::UQXmlNode fileRoot = fileDocument->CreateNode(L"File");
            std::wstring refusal;
            if (BuildFolderManifest(folder, treeRoot, fileRoot, &refusal) == -1) {
                if (!refusal.empty())
                    throw RADOZEZ::MessageFailure(RADOZEZ::Failure::Kind::kWideString, refusal);
                RaiseSystemText();
            }
            // The top folder's name by the local rule, joined by the remote one.
            const std::wstring remoteTop =
                RADOZEZ::JoinPath(remoteFolder, RADOZEZ::LocalGetFileName(folder));
            if (remoteTop.empty())  // the local folder is the root: it has no name
                Raise(RADOZEZ::ErrorCode::kInvalidArgument,
                      L"upLoadFolder function detects an invalid parameter.");
            treeRoot.SetAttribute(kFolderTreeName, remoteTop);
            const std::wstring treeText = treeDocument.ToText();

            constexpr wchar_t kBadPort[] =
                L"upLoadFoder function to get to a remote communication port is invalid.";
            std::wstring grantAnswer, makeAnswer;
            const Pipelined pipelined = GrantAndMake(
                *channel, server, port, winUser, winUserPwd,
                BuildCommand(CommandType::kUploadFolder, nullptr,
                             {{L"FileServer", server}, {L"source_path", remoteFolder}}),
                BuildCommand(CommandType::kMk, nullptr,
                             {{L"FileServer", server},
                              {L"source_path", RADOZEZ::GetParentFolder(remoteTop)},
                              {L"batch", L"1"},
                              {L"path", treeText}}),
                grantAnswer, makeAnswer);
            uint16_t port16 = 0;
            if (pipelined == Pipelined::kBroken) {
                // 22 for a refusal here, where the single-file commands say -1.
                port16 = RequestDataPort(*channel, server, port, winUser, winUserPwd,
                                         CommandType::kUploadFolder, remoteFolder,
                                         RADOZEZ::ErrorCode::kInvalidArgument, kBadPort);
                if (mk(server, port, winUser, winUserPwd, treeText, true) == -1) {
                    mkFailed = true;  // the error state stays as mk left it
                    return;
                }
            } else {
                RADOZEZ::Failure failure;
                if (pipelined == Pipelined::kNotConnected) {
                    failure.text = channel->errorText;
                    failure.number = channel->errorNumber;
                } else if (IsErrorAnswer(grantAnswer)) {
                    failure.text = ErrorReason(grantAnswer);
                    failure.number = RADOZEZ::ErrorCode::kInvalidArgument;
                } else if ((port16 = ReadDataPort(grantAnswer)) == 0) {
                    failure = RADOZEZ::Failure{RADOZEZ::ErrorCode::kServerRefused, kBadPort, 0, false};
                }
                if (port16 == 0) {
                    RADOZEZ::SetErrorNumber(failure.number);
                    throw failure;
                }
                if (IsErrorAnswer(makeAnswer)) {
                    lastErrorText = ErrorReason(makeAnswer);
                    lastErrorNumber = RADOZEZ::ErrorCode::kServerRefused;
                    mkFailed = true;
                    return;
                }
            }
            dataPort = port16;
            fileRoot.SetAttribute(L"LocalFolder", folder);
            MarkChildren(fileRoot, finishedEntries);
            // The worker takes the tree itself; the record holds its text.
            const std::wstring fileList = fileDocument->ToText();
            taskNumber = transfers->StartTask(channel->DataAddressFor(server), port16, fileList,
                                              remoteFolder, 1, true, std::move(fileDocument));
            if (noWait) return;
            result = AwaitFolderTask(*transfers, taskNumber, -598, -606, lastErrorText,
                                     lastErrorNumber);
        });
    if (!completed || mkFailed) return -1;
    return result;
}

int CVELK_Cmd::downLoadFolder(const std::wstring& server, int port, const std::wstring& winUser,
                              const std::wstring& winUserPwd, const std::wstring& remoteFolder,
                              const std::wstring& localFolder, int& taskNumber, bool noWait,
                              long finishedEntries) {
    lastErrorText.clear();
    lastErrorNumber = 0;
    RADOZEZ::ClearErrorNumbers();
    int result = 0;
    bool infoFailed = false;
    const bool completed = RADOZEZ::RunGuarded(
        lastErrorText, lastErrorNumber, FolderGuardRules(kDownloadUnknown), [&] {
            if (server.empty() || port < 1 || remoteFolder.empty() || localFolder.empty())
                Raise(RADOZEZ::ErrorCode::kInvalidArgument,
                      L"downLoadFolder function detects an invalid parameter.");
            const std::wstring local = RADOZEZ::NormaliseLocalFolder(localFolder);
            if (local.empty()) RaiseSystemText();
            RADOZEZ::CreateFolderChain(local);  // a failure shows in the worker's files

            std::wstring answer;
            if (GetRemoteFolderInfo(server, port, winUser, winUserPwd, remoteFolder, answer) ==
                -1) {
                infoFailed = true;  // the error state stays as it was left
                return;
            }
            // What is checked and made here is the very tree the worker goes
            // through: it is handed over as it is.
            auto document = std::make_unique<RADOZEZ::UQXmlDocument>();
            document->Parse(answer);
            answer = std::wstring();
            if (!document->IsLoaded())
                Raise(RADOZEZ::ErrorCode::kInvalidArgument,
                      L"downLoadFolder function in XML format to get a remote directory "
                      L"structure, but get the wrong format XML data.");
            const std::wstring reason = CheckStructureDocument(*document, remoteFolder);
            if (!reason.empty()) {
                RADOZEZ::SetErrorNumber(RADOZEZ::ErrorCode::kServerRefused);
                throw RADOZEZ::MessageFailure(RADOZEZ::Failure::Kind::kWideString,
                                              kRefusedStructure + reason);
            }
            MarkStructureDocument(*document, finishedEntries);
            const RADOZEZ::UQXmlNodeList leaves =
                SelectStructureNodes(*document, kLeafFolders, nullptr);
            for (int index = 0; index < leaves.GetCount(); ++index) {
                const std::wstring path = leaves.GetItem(index).GetAttribute(L"path");
                // Results ignored: a folder that cannot be made fails its files.
                RADOZEZ::CreateFolderChain(
                    MapToOtherSide(remoteFolder, path, PathSide::kRemote, local));
            }
            const uint16_t port16 = ReadDataPort(document->GetRoot().GetAttribute(L"port"));
            if (port16 == 0)
                Raise(RADOZEZ::ErrorCode::kServerRefused,
                      L"downLoadFolder function to get to a remote communication port is "
                      L"invalid.");
            dataPort = port16;

            // Until the worker names the remote root, the record names the
            // folder asked for (the tree written out as text would cost as
            // much as its parse).
            taskNumber = transfers->StartTask(channel->DataAddressFor(server), port16, local,
                                              remoteFolder, 0, true, std::move(document));
            if (noWait) return;
            // As upLoadFolder reports it, with this command's result -1.
            result = AwaitFolderTask(*transfers, taskNumber, -1, -1, lastErrorText,
                                     lastErrorNumber);
        });
    if (!completed || infoFailed) return -1;
    return result;
}

int CVELK_Cmd::downLoadFolderEx(const std::wstring& server, int port, const std::wstring& winUser,
                                const std::wstring& winUserPwd, const std::wstring& localFolder,
                                RADOZEZ::UQXmlNode& element, std::list<long>& taskNumbers,
                                bool noWait) {
    // Names come from the server: the whole subtree is checked before the
    // first folder is made, so a bad name deep down creates nothing.
    if (!IsFetchableFolderElement(element)) {
        RADOZEZ::SetErrorNumber(RADOZEZ::ErrorCode::kInvalidArgument);
        return -1;
    }
    const std::wstring folder = RADOZEZ::LocalJoinPath(localFolder, element.GetAttribute(L"name"));
    if (RADOZEZ::PlatformMkdir(folder) == -1 &&
        RADOZEZ::CurrentErrorNumber() != RADOZEZ::ErrorCode::kAlreadyExists)
        return -1;
    for (int index = 0; index < element.GetChildCount(); ++index) {
        RADOZEZ::UQXmlNode child = element.GetChild(index);
        const std::wstring type = child.GetAttribute(L"type");
        if (type == L"0") {
            if (downLoadFolderEx(server, port, winUser, winUserPwd, folder, child, taskNumbers,
                                 noWait) == -1)
                return -1;  // the tasks already made stay
        } else if (type == L"1") {
            const int task =
                transfers->StartTask(channel->DataAddressFor(server), static_cast<uint16_t>(port),
                                     RADOZEZ::LocalJoinPath(folder, child.GetAttribute(L"name")),
                                     child.GetAttribute(L"path"), 0, false);
            taskNumbers.push_back(task);
            if (!noWait) {
                // A task that could not be started cannot be waited for.
                if (task == -1 || transfers->FindTask(task) == nullptr) {
                    RADOZEZ::SetErrorNumber(RADOZEZ::ErrorCode::kNoMemory);
                    return -1;
                }
                transfers->JoinTask(task);
            }
        } else {
            RADOZEZ::SetErrorNumber(RADOZEZ::ErrorCode::kInvalidArgument);
            return -1;
        }
    }
    return 0;
}

}  // namespace VELK
