/*
 * Answers one hash request: the texts for algorithm and range are checked first, then a turn is
 * taken from the semaphore shared through the context, and only then does HashFile read the disk.
 * Any failure leaves as prefixed error text in the same string a success would use, so bad input
 * is refused without waiting for a turn.
 */
#include "command/FileHashCommand.h"

#include <cerrno>
#include <chrono>

#include "command/CommandSession.h"
#include "platform/CharacterSets.h"
#include "protocol/CommandDocument.h"
#include "protocol/ContentDigest.h"
#include "storage/FileHash.h"
#include "support/RuntimeStrings.h"

namespace VELK_Server {

namespace {

std::wstring Refuse(const StorageError& failed) {
    return std::wstring(VELK::kErrorPrefix) + RADOZEZ::Utf8ToWide(AnswerText(failed));
}

std::wstring Refuse(const RemotePath& file, const std::string& why) {
    return Refuse(StorageError::Refused(file, why));
}

// Plain decimal digits that fit a file offset; an empty text stays "not given".
bool ReadCount(const std::wstring& text, int64_t& out) {
    // Eighteen digits reach at most 999999999999999999, below the int64_t limit of about 9.22e18,
    // so the loop cannot overflow.
    if (text.empty() || text.size() > 18) return false;
    out = 0;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        out = out * 10 + (c - L'0');
    }
    return true;
}

}  // namespace

std::wstring FileHashAnswer(ServerContext& context, const RemotePath& file, const std::wstring& algorithm,
                            const std::wstring& offset, const std::wstring& length) {
    VELK::DigestAlgorithm chosen{};
    if (!VELK::ParseDigestAlgorithm(algorithm, chosen))
        return Refuse(file, "unknown hash algorithm \"" + RADOZEZ::WideToUtf8(algorithm) +
                                "\" (this server knows sha256 and md5)");
    ByteRange range;
    // An empty text skips ReadCount, which would reject it, and leaves that ByteRange member at
    // its default.
    if ((!offset.empty() && !ReadCount(offset, range.offset)) ||
        (!length.empty() && !ReadCount(length, range.length)))
        return Refuse(file, "the range must be given as decimal numbers of bytes, offset " +
                                RADOZEZ::WideToUtf8(offset) + " and length " + RADOZEZ::WideToUtf8(length));
    // A hash reads its whole range from the disk: few run at once, so that
    // hashes of huge files cannot take every core and the disk's bandwidth.
    if (!context.hashes.try_acquire_for(std::chrono::seconds(context.config.ioTimeout)))
        return Refuse(file, "the server is hashing other files; try again shortly");
    // Declared only after the turn is taken, so the time-out refusal above gives nothing back,
    // while every later return does.
    struct Release {
        std::counting_semaphore<kHashesAtOnce>& slots;
        ~Release() { slots.release(); }
    } release{context.hashes};
    VELK::DigestResult result;
    // Lets a long hash end early once the server begins to stop; the resulting ECANCELED is
    // reworded below.
    const auto keepGoing = [&context] { return !context.stopping.load(); };
    if (StorageError failed = HashFile(file, chosen, range, keepGoing, result)) {
        if (failed.number == ECANCELED) failed = StorageError::Refused(file, "the server is stopping");
        return Refuse(failed);
    }
    return RADOZEZ::Utf8ToWide(result.hex) + L" " + RADOZEZ::NumberToWString(static_cast<long long>(result.hashed));
}

}  // namespace VELK_Server
