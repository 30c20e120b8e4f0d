#include "engine/PartialDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/PartialName.h"

namespace velk_cli {

namespace {

constexpr size_t kTrailerBytes = 48;
constexpr uint64_t kMagic1 = 0xAF427436AA2A12ACull;
constexpr uint64_t kMagic2 = 0x5451F2FC014C9B96ull;

uint64_t LittleEndian64(const unsigned char* p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

}  // namespace

PartialDownload ReadPartialDownload(const std::string& path) {
    PartialDownload none;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return none;
    struct stat st {};
    unsigned char trailer[kTrailerBytes];
    bool read = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                st.st_size >= static_cast<off_t>(kTrailerBytes) &&
                pread(fd, trailer, kTrailerBytes, st.st_size - static_cast<off_t>(kTrailerBytes)) ==
                    static_cast<ssize_t>(kTrailerBytes);
    close(fd);
    if (!read) return none;
    // The digest is not checked here: a damaged trailer only makes the
    // display start lower once the library has refused it.
    if (LittleEndian64(trailer) != kMagic1 || LittleEndian64(trailer + 8) != kMagic2) return none;
    int64_t size = static_cast<int64_t>(LittleEndian64(trailer + 16));
    int64_t offset = static_cast<int64_t>(LittleEndian64(trailer + 24));
    if (size != static_cast<int64_t>(st.st_size) - static_cast<int64_t>(kTrailerBytes)) return none;
    if (offset < 0 || offset >= size) return none;
    return PartialDownload{size, offset};
}

// The library's folder download stages under the same name.
std::string StagingName(const std::string& name) { return VELK::StagingName(name); }

}  // namespace velk_cli
