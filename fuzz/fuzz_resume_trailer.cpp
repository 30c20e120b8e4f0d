// The resume trailer reader: the 48-byte codec, and the file form that a
// download runs on whatever local file it finds (a file of the user's, a
// damaged partial).
#include <ace/FILE_IO.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/ResumeTrailer.h"
#include "transfer/ResumeTrailerFile.h"

namespace {

int64_t ReadSize(const uint8_t* data) {
    int64_t value = 0;
    std::memcpy(&value, data, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const int64_t announced = ReadSize(data);
    data += 8;
    size -= 8;

    unsigned char trailer[VELK::kTrailerSize] = {};
    std::memcpy(trailer, data, size < sizeof trailer ? size : sizeof trailer);
    int64_t offset = -1;
    if (VELK::DecodeTrailer(trailer, announced, offset) && (offset < 0 || offset >= announced))
        __builtin_trap();
    int64_t stored = 0;
    (void)VELK::DecodeTrailerFields(trailer, stored, offset);
    // What is written is read back.
    if (announced > 0) {
        const int64_t at =
            static_cast<int64_t>(static_cast<uint64_t>(stored) % static_cast<uint64_t>(announced));
        unsigned char encoded[VELK::kTrailerSize];
        if (VELK::EncodeTrailer(announced, at, encoded) &&
            (!VELK::DecodeTrailer(encoded, announced, offset) || offset != at))
            __builtin_trap();
    }

    // The file form on the bytes as a local file; the size it looks at is
    // kept near the file so that the trailer's place is inside it.
    const int fd = memfd_create("trailer", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
        ACE_FILE_IO file;
        file.set_handle(fd);
        const int64_t look = static_cast<int64_t>(static_cast<uint64_t>(announced) % (size + 64));
        int64_t found = -1;
        VELK::ReadResumeTrailer(file, look, found);
        if (found < 0 || (found > 0 && found >= look)) __builtin_trap();
        (void)VELK::HoldsResumeTrailer(file);
    }
    ::close(fd);
    return 0;
}
