// Local file-system calls. Every local path goes through NativePath, which
// turns a local wide path into its native UTF-8 form with '\' mapped to '/'
// (local paths may use both separators, as on Windows).
#pragma once

#include <cstdint>
#include <string>

namespace RADOZEZ {

std::string NativePath(const std::wstring& localPath);

// True for a native path longer than the platform accepts (PATH_MAX in all,
// or a component over NAME_MAX bytes); such paths are refused with
// ENAMETOOLONG, never cut short.
bool NativePathTooLong(const std::string& nativePath);

// Results mirror the Windows calls the protocol logic was written against.
enum class CreateDirectoryResult {
    kCreated,
    kAlreadyExists,  // EEXIST (also when the path names a file)
    kAccessDenied,   // EACCES / EPERM / EROFS
    kPathNotFound,   // ENOENT: a part of the path does not exist
    kOtherError,     // anything else; errno holds it
};
// mkdir on the native path; sets the thread's last-error value and errno to
// the errno of a failure.
CreateDirectoryResult PlatformCreateDirectory(const std::wstring& localPath);
// _wmkdir: 0, or -1 with errno set.
int PlatformMkdir(const std::wstring& localPath);
// _waccess: 0 when the check passes, else -1 with errno set.
int PlatformAccess(const std::wstring& localPath, int mode);
// _wstat64: the size and whether it is a folder; false with errno set.
struct LocalFileStatus {
    int64_t size = 0;
    bool isDirectory = false;
};
bool PlatformStat(const std::wstring& localPath, LocalFileStatus& out);

void SleepMilliseconds(unsigned milliseconds);

}  // namespace RADOZEZ
