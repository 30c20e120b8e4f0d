/*
 * Reads a small file whole, after checking its type and size on the open descriptor and not on the
 * path, so that the file checked is the file read even if the path is replaced meanwhile. On
 * failure text may hold part of the contents; use it only after true.
 */
#include "options/RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace VELK_Server {

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Closes the descriptor on every return path, including the early refusals.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& text,
                     std::string& error, struct stat* status) {
    // O_NONBLOCK: opening a FIFO without a writer would wait for one.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat opened {};
    if (::fstat(file.fd, &opened) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(opened.st_mode)) {
        error = path + " is " + KindOf(opened.st_mode) + ", not a regular file";
        return false;
    }
    const std::string tooLarge =
        path + " is larger than " + std::to_string(maxBytes >> 10) + " KiB, more than it may hold";
    if (static_cast<size_t>(opened.st_size) > maxBytes) {
        error = tooLarge;
        return false;
    }
    text.clear();
    // The extra byte lets end of file show without growing: for 100 bytes the buffer has 101, the
    // first read gives 100, the next 0.
    text.resize(static_cast<size_t>(opened.st_size) + 1);
    size_t done = 0;
    // One byte past the size it had: a file that grows meanwhile is still
    // read only up to the cap.
    while (true) {
        if (done == text.size()) {
            if (text.size() > maxBytes) {
                error = tooLarge;
                return false;
            }
            // Doubles up to one byte past the cap. With a cap of 1000, a growing file takes 101,
            // 202, 404, 808, then 1001, and filling that is refused.
            text.resize(std::min(maxBytes + 1, text.size() * 2));
        }
        const ssize_t n = ::read(file.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    text.resize(done);
    if (status != nullptr) *status = opened;
    return true;
}

}  // namespace VELK_Server
