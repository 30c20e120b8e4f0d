#include "engine/ContentCheck.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "VELK_Cmd.h"
#include "localtree/LocalHash.h"
#include "session/Session.h"
#include "view/Messages.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

// SHA-256: the server's hashes of both ends must be of one algorithm, and
// this one leaves no doubt about two different files.
constexpr VELK::DigestAlgorithm kAlgorithm = VELK::DigestAlgorithm::kSha256;
// The server hashes at most four files at once; more lanes would wait.
constexpr int kMostLanes = 4;
// From this size on, the local copy is hashed while the server hashes its own.
constexpr int64_t kConcurrentHashBytes = 4 << 20;
// What an older velk-server answers to a command type it does not know.
constexpr wchar_t kUnknownCommand[] = L"unknown command type";

struct RemoteDigest {
    std::string hex;
    int64_t bytes = -1;
};

// "<hex> <bytes>"; false for anything else.
bool ReadDigestAnswer(const std::wstring& answer, RemoteDigest& out) {
    std::istringstream in(ToUtf8(answer));
    std::string rest;
    return static_cast<bool>(in >> out.hex >> out.bytes) && !(in >> rest) && !out.hex.empty() &&
           std::all_of(out.hex.begin(), out.hex.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct LaneFailure {
    std::wstring text;
    long number = 0;
};

}  // namespace

bool CompareContents(Session& session, const std::vector<ContentPair>& pairs, int lanes,
                     std::vector<ContentResult>& out) {
    out.assign(pairs.size(), ContentResult{});
    if (pairs.empty()) return true;
    const Connection& c = session.connection();
    std::vector<LaneFailure> failures(pairs.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> oldServer{false};
    auto work = [&](VELK::CVELK_Cmd& lane) {
        const ServerCalls calls(lane, c);
        for (size_t i; !oldServer.load() && (i = next.fetch_add(1)) < pairs.size();) {
            const ContentPair& pair = pairs[i];
            ContentResult& result = out[i];
            // A large file's two copies are read at once, the local one
            // here while the server reads its own; a small one is not worth
            // a thread.
            const bool large = pair.size < 0 || pair.size >= kConcurrentHashBytes;
            std::future<LocalDigest> localDigest = std::async(
                large ? std::launch::async : std::launch::deferred, [&pair] { return HashLocalFile(pair.local, kAlgorithm); });
            std::wstring answer;
            const int rc = calls.FileHash(pair.remote, VELK::DigestAlgorithmName(kAlgorithm), answer);
            const LocalDigest local = localDigest.get();
            if (rc != 0) {
                failures[i] = {lane.GetLastError1(), lane.GetErrorNumber()};
                if (failures[i].text.rfind(kUnknownCommand, 0) == 0) oldServer = true;
                continue;
            }
            RemoteDigest remote;
            if (!ReadDigestAnswer(answer, remote)) {
                result.failure = "the server's digest of " + OneLine(pair.remote) + " is not one (" +
                                 OneLine(answer.substr(0, 80)) + ")";
                continue;
            }
            if (local.hex.empty()) {
                result.failure = OneLine(pair.local) + ": cannot be read (" + local.error + ")";
                continue;
            }
            result.verdict = local.hex == remote.hex && local.bytes == remote.bytes ? ContentVerdict::kSame
                                                                                    : ContentVerdict::kDiffers;
        }
    };
    const size_t wanted = std::min<size_t>(static_cast<size_t>(std::clamp(lanes, 1, kMostLanes)), pairs.size());
    std::vector<HelperClient> helpers;
    while (helpers.size() + 1 < wanted) helpers.push_back(session.NewHelper());
    std::vector<std::thread> threads;
    for (size_t k = 0; k + 1 < wanted; ++k) threads.emplace_back(work, std::ref(*helpers[k]));
    work(session.client());
    for (std::thread& t : threads) t.join();
    if (oldServer) {
        ReportError("checking contents needs a newer velk-server: the server at " + c.serverText +
                    " does not know the hash command");
        return false;
    }
    for (size_t i = 0; i < pairs.size(); ++i)
        if (failures[i].number != 0)
            out[i].failure = DescribeFailure(failures[i].text, failures[i].number, CurrentFailureContext());
    NoteAnswer();
    return true;
}

}  // namespace velk_cli
