#include "transfer/ResumeTrailerFile.h"

#include <ace/ACE.h>
#include <ace/FILE_IO.h>
#include <ace/OS_NS_unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace VELK {

namespace {

void RequireStorage(const CByteBuffer& buffer) {
    if (buffer.m_ptr == nullptr) {
        throw std::runtime_error(
            "catch an exception: std::runtime_error, because m_ptr != 0 not established");
    }
}

}  // namespace

CByteBuffer::CByteBuffer(size_t size) : m_ptr(nullptr), m_size(size) {
    if (size == 0) {
        throw std::invalid_argument(
            "catch an exception: std::invalid_argument, because ( m_size = size ) > 0 && "
            "m_ptr == 0 not established");
    }
    // The nothrow form makes the null test below meaningful, and the trailing () zeroes the bytes.
    m_ptr = new (std::nothrow) unsigned char[size]();
    if (m_ptr == nullptr) {
        throw std::runtime_error(
            "catch an exception: std::exception, because (m_ptr = new _Elem[m_size]) != 0 not "
            "established");
    }
}

CByteBuffer::~CByteBuffer() { delete[] m_ptr; }

void ReadResumeTrailer(ACE_FILE_IO& file, int64_t size, int64_t& offset) {
    offset = 0;
    try {
        CByteBuffer buffer(kTrailerSize);
        RequireStorage(buffer);
        if (size >= 0 && file.seek(static_cast<ACE_OFF_T>(size), SEEK_SET) >= 0) {
            size_t got = 0;
            ACE::read_n(file.get_handle(), buffer.m_ptr, buffer.m_size, &got);
            int64_t found = 0;
            if (got == kTrailerSize && DecodeTrailer(buffer.m_ptr, size, found)) offset = found;
        }
        // Runs for a missing or rejected trailer too; offset is still 0 then, so the file is put
        // at its beginning.
        file.seek(static_cast<ACE_OFF_T>(offset), SEEK_SET);
    } catch (...) {
    }
}

void WriteResumeTrailer(ACE_FILE_IO& file, int64_t size, int64_t offset) {
    // Once per block of a download: one positioned write, the file's
    // position untouched.
    unsigned char bytes[kTrailerSize];
    if (size < 0 || !EncodeTrailer(size, offset, bytes)) return;
    size_t done = 0;
    while (done < kTrailerSize) {
        const ssize_t n =
            ACE_OS::pwrite(file.get_handle(), bytes + done, kTrailerSize - done,
                           static_cast<ACE_OFF_T>(size) + static_cast<ACE_OFF_T>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

namespace {

// The trailer at the end of an open file: it sits at the size it records,
// with an offset below that size.
bool TrailerAtEnd(ACE_HANDLE handle, int64_t& storedSize, int64_t& offset) {
    try {
        const ACE_OFF_T end = ACE_OS::lseek(handle, 0, SEEK_END);
        if (end < static_cast<ACE_OFF_T>(kTrailerSize)) return false;
        CByteBuffer buffer(kTrailerSize);
        RequireStorage(buffer);
        if (ACE_OS::lseek(handle, end - static_cast<ACE_OFF_T>(kTrailerSize), SEEK_SET) < 0)
            return false;
        size_t got = 0;
        ACE::read_n(handle, buffer.m_ptr, buffer.m_size, &got);
        if (got != kTrailerSize) return false;
        if (!DecodeTrailerFields(buffer.m_ptr, storedSize, offset)) return false;
        return storedSize == static_cast<int64_t>(end) - static_cast<int64_t>(kTrailerSize) &&
               offset >= 0 && offset < storedSize;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool HoldsResumeTrailer(ACE_FILE_IO& file) {
    int64_t storedSize = 0;
    int64_t offset = 0;
    return TrailerAtEnd(file.get_handle(), storedSize, offset);
}

void PeekResumeTrailer(const std::string& nativePath, int64_t& size, int64_t& held) {
    size = -1;
    held = 0;
    const int fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat status {};
    int64_t storedSize = 0;
    int64_t offset = 0;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        TrailerAtEnd(fd, storedSize, offset)) {
        size = storedSize;
        held = offset;
    }
    ::close(fd);
}

}  // namespace VELK
