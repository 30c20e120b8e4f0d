// The exported progress record of a transfer task.
#include "VELK_TaskRecord.h"

#include <utility>

namespace VELK {

namespace {

// Texts moved out are left empty, whatever the library's move leaves.
void ClearMovedTexts(CLSS& record) {
    record.address.clear();
    record.localPath.clear();
    record.remotePath.clear();
    record.errorText.clear();
    record.localRoot.clear();
    record.remoteRoot.clear();
}

}  // namespace

// The three texts not listed here, errorText and both roots, start empty. errorCode starts at 0
// and becomes non-zero when StartTask cannot spawn the worker or when the worker calls Finish.
CLSS::CLSS(const std::wstring& address, int dataPort, const std::wstring& localPath,
           const std::wstring& remotePath, int direction, bool isFolder)
    : address(address),
      localPath(localPath),
      remotePath(remotePath),
      dataPort(dataPort),
      direction(direction),
      errorCode(0),
      progress(0.0),
      threadId{},
      isFolder(isFolder),
      totalSize(0),
      doneSize(0),
      finishedCount(0) {}

// Reads the fields plainly, without the atomic access the worker uses for its writes, so copy a
// record only while no worker is writing to it.
CLSS::CLSS(const CLSS& other) = default;

// Only the texts leave the source; its numbers, flag and threadId are copied and keep their values
// there.
CLSS::CLSS(CLSS&& other) noexcept
    : address(std::move(other.address)),
      localPath(std::move(other.localPath)),
      remotePath(std::move(other.remotePath)),
      dataPort(other.dataPort),
      direction(other.direction),
      errorText(std::move(other.errorText)),
      errorCode(other.errorCode),
      progress(other.progress),
      threadId(other.threadId),
      isFolder(other.isFolder),
      totalSize(other.totalSize),
      doneSize(other.doneSize),
      finishedCount(other.finishedCount),
      localRoot(std::move(other.localRoot)),
      remoteRoot(std::move(other.remoteRoot)) {
    // Runs in the body, after every initializer has taken its text; clearing sooner would lose
    // them.
    ClearMovedTexts(other);
}

CLSS& CLSS::operator=(const CLSS& other) = default;

CLSS& CLSS::operator=(CLSS&& other) noexcept {
    // Without this check a self-move would reach ClearMovedTexts and empty the record's own texts.
    if (this == &other) return *this;
    address = std::move(other.address);
    localPath = std::move(other.localPath);
    remotePath = std::move(other.remotePath);
    dataPort = other.dataPort;
    direction = other.direction;
    errorText = std::move(other.errorText);
    errorCode = other.errorCode;
    progress = other.progress;
    threadId = other.threadId;
    isFolder = other.isFolder;
    totalSize = other.totalSize;
    doneSize = other.doneSize;
    finishedCount = other.finishedCount;
    localRoot = std::move(other.localRoot);
    remoteRoot = std::move(other.remoteRoot);
    ClearMovedTexts(other);
    return *this;
}

// Runs on whichever thread drops the last shared_ptr, the manager's or the worker's. It does not
// join the thread named by threadId.
CLSS::~CLSS() = default;

}  // namespace VELK
