#include "protocol/ContentDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace VELK {

bool ParseDigestAlgorithm(const std::wstring& name, DigestAlgorithm& out) {
    if (name == L"sha256") {
        out = DigestAlgorithm::kSha256;
        return true;
    }
    if (name == L"md5") {
        out = DigestAlgorithm::kMd5;
        return true;
    }
    return false;
}

const wchar_t* DigestAlgorithmName(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::kMd5 ? L"md5" : L"sha256";
}

DigestResult DigestFileRange(int fd, DigestAlgorithm algorithm, int64_t offset, int64_t length,
                             const std::function<bool()>& keepGoing) {
    DigestResult result;
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                           EVP_MD_CTX_free);
    const EVP_MD* md = algorithm == DigestAlgorithm::kMd5 ? EVP_md5() : EVP_sha256();
    if (!context || md == nullptr || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) {
        result.error = ENOSYS;
        return result;
    }
    // Read once, front to back: the page cache may read ahead and drop
    // behind.
    ::posix_fadvise(fd, offset, length < 0 ? 0 : length, POSIX_FADV_SEQUENTIAL);
    std::vector<unsigned char> buffer(kDigestBufferBytes);
    int64_t position = offset;
    while (length < 0 || result.hashed < length) {
        if (keepGoing && !keepGoing()) {
            result.stopped = true;
            return result;
        }
        size_t want = buffer.size();
        if (length >= 0) want = static_cast<size_t>(std::min<int64_t>(want, length - result.hashed));
        const ssize_t got = ::pread(fd, buffer.data(), want, position);
        if (got < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            return result;
        }
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got)) != 1) {
            result.error = ENOSYS;
            return result;
        }
        position += got;
        result.hashed += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
        result.error = ENOSYS;
        return result;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    result.hex.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        result.hex.push_back(kHex[digest[i] >> 4]);
        result.hex.push_back(kHex[digest[i] & 15]);
    }
    return result;
}

}  // namespace VELK
