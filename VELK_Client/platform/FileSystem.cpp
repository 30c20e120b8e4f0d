#include "platform/FileSystem.h"

#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"
#include "platform/CharacterSets.h"

namespace RADOZEZ {

namespace {

// A native path the kernel would read differently from the wide path it came
// from is refused: too long (ACE would cut it), or holding a zero byte (the
// call would see only the part before it).
bool CheckNativePath(const std::string& nativePath) {
    if (NativePathTooLong(nativePath)) {
        SetErrorNumber(ENAMETOOLONG);
        return false;
    }
    if (nativePath.find('\0') != std::string::npos) {
        SetErrorNumber(EINVAL);
        return false;
    }
    return true;
}

int FailWithErrno() {
    SetErrorNumber(errno);
    return -1;
}

}  // namespace

std::string NativePath(const std::wstring& localPath) {
    std::wstring mapped = localPath;
    for (auto& c : mapped) {
        if (c == L'\\') c = L'/';
    }
    return WideToUtf8(mapped);
}

bool NativePathTooLong(const std::string& nativePath) {
    // PATH_MAX counts the terminator.
    if (nativePath.size() >= static_cast<size_t>(PATH_MAX)) return true;
    // A name longer than any folder can hold is refused before anything is
    // created on the way to it.
    size_t start = 0;
    while (start <= nativePath.size()) {
        size_t end = nativePath.find('/', start);
        if (end == std::string::npos) end = nativePath.size();
        if (end - start > static_cast<size_t>(NAME_MAX)) return true;
        start = end + 1;
    }
    return false;
}

CreateDirectoryResult PlatformCreateDirectory(const std::wstring& localPath) {
    const std::string native = NativePath(localPath);
    if (!CheckNativePath(native)) return CreateDirectoryResult::kOtherError;
    if (::mkdir(native.c_str(), 0777) == 0) return CreateDirectoryResult::kCreated;
    const int number = errno;
    SetErrorNumber(number);
    switch (number) {
        case EEXIST:
            return CreateDirectoryResult::kAlreadyExists;
        case EACCES:
        case EPERM:
        case EROFS:
            return CreateDirectoryResult::kAccessDenied;
        case ENOENT:
            return CreateDirectoryResult::kPathNotFound;
        default:
            return CreateDirectoryResult::kOtherError;
    }
}

int PlatformMkdir(const std::wstring& localPath) {
    const std::string native = NativePath(localPath);
    if (!CheckNativePath(native)) return -1;
    if (::mkdir(native.c_str(), 0777) != 0) return FailWithErrno();
    return 0;
}

int PlatformAccess(const std::wstring& localPath, int mode) {
    const std::string native = NativePath(localPath);
    if (!CheckNativePath(native)) return -1;
    if (::access(native.c_str(), mode) != 0) return FailWithErrno();
    return 0;
}

bool PlatformStat(const std::wstring& localPath, LocalFileStatus& out) {
    const std::string native = NativePath(localPath);
    if (!CheckNativePath(native)) return false;
    struct stat status {};
    if (::stat(native.c_str(), &status) != 0) {
        FailWithErrno();
        return false;
    }
    out.size = static_cast<int64_t>(status.st_size);
    out.isDirectory = S_ISDIR(status.st_mode);
    return true;
}

void SleepMilliseconds(unsigned milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    const int saved = errno;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
}

}  // namespace RADOZEZ
