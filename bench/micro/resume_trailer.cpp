// The resume trailer: the codec on a buffer, and the file forms a download
// calls once per block (write) and once per file (read).
#include <ace/FILE_Addr.h>
#include <ace/FILE_Connector.h>
#include <ace/FILE_IO.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "protocol/DataProtocol.h"
#include "protocol/ResumeTrailer.h"
#include "transfer/ResumeTrailerFile.h"

namespace {

constexpr int64_t kSize = int64_t{1} << 30;

void BM_EncodeTrailer(benchmark::State& state) {
    unsigned char out[VELK::kTrailerSize];
    int64_t offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(VELK::EncodeTrailer(kSize, offset, out));
        // One block further per pass, so each trailer is encoded from a new offset.
        offset += static_cast<int64_t>(VELK::kBlockSize);
    }
}
BENCHMARK(BM_EncodeTrailer);

void BM_DecodeTrailer(benchmark::State& state) {
    unsigned char in[VELK::kTrailerSize];
    // Encoded with the same kSize that the loop passes to DecodeTrailer, so the two sizes agree.
    VELK::EncodeTrailer(kSize, 716800, in);
    int64_t offset = 0;
    for (auto _ : state) benchmark::DoNotOptimize(VELK::DecodeTrailer(in, kSize, offset));
}
BENCHMARK(BM_DecodeTrailer);

// A file in the folder of TMPDIR, removed when the benchmark ends.
class TempFile {
public:
    TempFile() {
        const char* dir = getenv("TMPDIR");
        path = std::string(dir ? dir : "/tmp") + "/velk-trailer-XXXXXX";
        // mkstemp writes the chosen name over the six X characters, so path must be writable and
        // holds the real name afterwards. Its descriptor is closed at once because the connector
        // opens the file again by name.
        const int fd = mkstemp(path.data());
        if (fd >= 0) ::close(fd);
        ACE_FILE_Connector connector;
        // The flags lack O_CREAT, so a file that mkstemp could not create is not made here and ok
        // ends up false.
        ok = connector.connect(file, ACE_FILE_Addr(path.c_str()), nullptr, ACE_Addr::sap_any, 0,
                               O_RDWR) == 0;
    }
    ~TempFile() {
        file.close();
        ::unlink(path.c_str());
    }
    ACE_FILE_IO file;
    // Test this before using file.
    bool ok = false;

private:
    std::string path;
};

void BM_WriteResumeTrailer(benchmark::State& state) {
    TempFile temp;
    if (!temp.ok) {
        state.SkipWithError("no temporary file");
        // Leaves before the loop can write to a file that did not open; the destructor of temp
        // still runs.
        return;
    }
    // Evaluated as (64 * 1) << 20, which is 67108864 bytes or 64 MiB.
    const int64_t size = 64 * int64_t{1} << 20;
    int64_t offset = 0;
    for (auto _ : state) {
        VELK::WriteResumeTrailer(temp.file, size, offset);
        // The remainder keeps the offset below size however many passes run.
        offset = (offset + static_cast<int64_t>(VELK::kBlockSize)) % size;
    }
}
BENCHMARK(BM_WriteResumeTrailer);

void BM_ReadResumeTrailer(benchmark::State& state) {
    TempFile temp;
    if (!temp.ok) {
        state.SkipWithError("no temporary file");
        return;
    }
    const int64_t size = 64 * int64_t{1} << 20;
    // Written once up front, so every read in the loop has a trailer to find.
    VELK::WriteResumeTrailer(temp.file, size, 716800);
    int64_t offset = 0;
    for (auto _ : state) {
        VELK::ReadResumeTrailer(temp.file, size, offset);
        benchmark::DoNotOptimize(offset);
    }
    // offset started at 0, so a read that never set it shows up here as an error instead of a
    // plausible timing.
    if (offset != 716800) state.SkipWithError("the trailer was not read back");
}
BENCHMARK(BM_ReadResumeTrailer);

}  // namespace

BENCHMARK_MAIN();
