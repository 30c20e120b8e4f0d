// The streamed digest both ends compute: ranges within and past a file's
// end, buffer boundaries, and a stop between buffers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/Digest.h"
#include "fixtures/TempDir.h"
#include "platform/UniqueFd.h"
#include "protocol/ContentDigest.h"

namespace {

using VELK::DigestAlgorithm;
using VELK::kDigestBufferBytes;

TEST(ContentDigest, RangesAreHashedAsTheirBytes) {
    velk_test::TempDir dir;
    // Two full buffers and 77 bytes more, so hashing the whole file crosses two buffer boundaries
    // and ends on a short piece.
    const std::string bytes = velk_test::PatternBytes(2 * kDigestBufferBytes + 77, 3);
    velk_test::WriteFile(dir.sub("f"), bytes);
    const RADOZEZ::UniqueFd fd(::open(dir.sub("f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    struct Case {
        const char* what;
        // A length of -1 means up to the file's end, while 0 means no bytes at all; the cases hold
        // the two apart.
        int64_t offset, length;
        size_t expectedFrom, expectedLength;  // the slice of bytes hashed
    };
    const int64_t size = static_cast<int64_t>(bytes.size());
    const std::vector<Case> cases = {
        {"whole file", 0, -1, 0, bytes.size()},
        {"whole file, length given", 0, size, 0, bytes.size()},
        {"exactly one buffer", 0, static_cast<int64_t>(kDigestBufferBytes), 0, kDigestBufferBytes},
        {"across a buffer boundary", static_cast<int64_t>(kDigestBufferBytes) - 5, 10, kDigestBufferBytes - 5, 10},
        {"from an offset to the end", 1000, -1, 1000, bytes.size() - 1000},
        {"nothing", 7, 0, 7, 0},
        {"at the end", size, -1, bytes.size(), 0},
        // Past the end: what the file holds, and hashed says how much.
        {"past the end", size - 3, 100, bytes.size() - 3, 3},
    };
    // The cases share one descriptor, so each range has to be found from its own offset and not
    // from where the last one ended.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VELK::DigestResult result = VELK::DigestFileRange(fd.get(), DigestAlgorithm::kSha256, c.offset, c.length);
        EXPECT_EQ(result.error, 0);
        EXPECT_FALSE(result.stopped);
        // Counts the bytes the file had, not those asked for: 100 asked from three bytes before
        // the end give 3.
        EXPECT_EQ(result.hashed, static_cast<int64_t>(c.expectedLength));
        // An empty range has a digest too, that of no bytes. At the end, substr gets a start equal
        // to the size, which it allows and answers with an empty string.
        EXPECT_EQ(result.hex, velk_test::Sha256Hex(bytes.substr(c.expectedFrom, c.expectedLength)));
    }
    // The file's position is not moved.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
    // MD5 of "abc", a known value.
    velk_test::WriteFile(dir.sub("abc"), "abc");
    const RADOZEZ::UniqueFd abc(::open(dir.sub("abc").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(VELK::DigestFileRange(abc.get(), DigestAlgorithm::kMd5, 0, -1).hex, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ContentDigest, StopsBetweenBuffersWhenAsked) {
    velk_test::TempDir dir;
    velk_test::WriteFile(dir.sub("f"), velk_test::PatternBytes(3 * kDigestBufferBytes, 4));
    const RADOZEZ::UniqueFd fd(::open(dir.sub("f").c_str(), O_RDONLY | O_CLOEXEC));
    int asked = 0;
    // The callback says true on the first call (1 < 2) and false on the second (2 < 2 fails). One
    // buffer hashed therefore means it is asked before a buffer is hashed, not after.
    const VELK::DigestResult result =
        VELK::DigestFileRange(fd.get(), DigestAlgorithm::kSha256, 0, -1, [&asked] { return ++asked < 2; });
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.hashed, static_cast<int64_t>(kDigestBufferBytes));
    // A stopped run gives no digest, so the digest of a part can't pass for the whole file's.
    EXPECT_TRUE(result.hex.empty());
}

TEST(ContentDigest, AlgorithmNamesAreExact) {
    DigestAlgorithm algorithm{};
    EXPECT_TRUE(VELK::ParseDigestAlgorithm(L"sha256", algorithm));
    EXPECT_EQ(algorithm, DigestAlgorithm::kSha256);
    EXPECT_TRUE(VELK::ParseDigestAlgorithm(L"md5", algorithm));
    EXPECT_EQ(algorithm, DigestAlgorithm::kMd5);
    // Other case, a hyphen or a trailing blank makes a name unknown; nothing is trimmed or folded.
    for (const wchar_t* name : {L"", L"SHA256", L"sha-256", L"sha1", L"md5 "})
        EXPECT_FALSE(VELK::ParseDigestAlgorithm(name, algorithm));
    EXPECT_EQ(std::wstring(VELK::DigestAlgorithmName(DigestAlgorithm::kMd5)), L"md5");
    EXPECT_EQ(std::wstring(VELK::DigestAlgorithmName(DigestAlgorithm::kSha256)), L"sha256");
}

}  // namespace
