// Choice of the server address to dial: text comparison only, nothing is
// probed on the network.
#include "channel/AddressSelection.h"

#include <ace/ACE.h>
#include <ace/INET_Addr.h>

#include <algorithm>
#include <vector>

#include "channel/CmdChannel.h"
#include "platform/LastError.h"
#include "support/CallGuard.h"
#include "support/Failure.h"
#include "support/RuntimeStrings.h"

namespace VELK {

namespace {

using Fields = std::vector<std::wstring>;

Fields DotFields(const std::wstring& address) {
    return RADOZEZ::SplitString(address, L".", true, false);
}

size_t SharedLeadingFields(const Fields& a, const Fields& b) {
    const size_t limit = std::min(a.size(), b.size());
    size_t count = 0;
    while (count < limit && a[count] == b[count]) ++count;
    return count;
}

}  // namespace

void AddLoginServerReference(const std::wstring& loginServer,
                             std::list<std::wstring>& references) {
    if (loginServer.empty() || loginServer == L"127.0.0.1") return;
    // Only the number of fields is looked at, not that they are numbers.
    if (DotFields(loginServer).size() != 4) return;
    // The position has no effect on the scores, since OrderCandidates takes the maximum over all
    // references.
    references.push_front(loginServer);
}

std::list<std::wstring> OrderCandidates(const std::wstring& serverText,
                                        const std::list<std::wstring>& references) {
    const std::vector<std::wstring> candidates = RADOZEZ::SplitString(serverText, L" ", true, false);
    std::vector<Fields> referenceFields;
    referenceFields.reserve(references.size());
    for (const std::wstring& reference : references) referenceFields.push_back(DotFields(reference));

    std::vector<size_t> scores;
    scores.reserve(candidates.size());
    size_t top = 0;
    for (const std::wstring& candidate : candidates) {
        const Fields fields = DotFields(candidate);
        size_t score = 0;
        // Without references each score stays 0 and the candidates keep the order of the text.
        for (const Fields& reference : referenceFields)
            score = std::max(score, SharedLeadingFields(fields, reference));
        scores.push_back(score);
        top = std::max(top, score);
    }

    std::list<std::wstring> ordered;
    // The test decrements after comparing, so the unsigned level runs from top down to 0
    // inclusive: top 3 gives 3, 2, 1, 0. Level 0 must be visited, or candidates that match no
    // reference would be lost.
    for (size_t level = top + 1; level-- > 0;) {
        for (size_t i = 0; i < candidates.size(); ++i)
            if (scores[i] == level) ordered.push_back(candidates[i]);
    }
    return ordered;
}

std::list<std::wstring> GetLocalAddresses() {
    std::list<std::wstring> addresses;
    size_t count = 0;
    ACE_INET_Addr* interfaces = nullptr;
    // A failed query yields an empty list, not an error: the ordering then rests on the login
    // server, if that qualifies.
    if (ACE::get_ip_interfaces(count, interfaces) != 0) return addresses;
    for (size_t i = 0; i < count; ++i) {
        // An IPv6 text is cut at its first colon and could never match a
        // dotted candidate: leave those out.
        if (interfaces[i].get_type() != AF_INET) continue;
        char text[130] = {};
        if (interfaces[i].addr_to_string(text, sizeof text, 1) != 0) continue;
        std::string numeric(text);
        numeric = numeric.substr(0, numeric.find(':'));
        addresses.push_back(RADOZEZ::SystemText(numeric.c_str()));
    }
    delete[] interfaces;
    return addresses;
}

int ChooseBestIPtoConnect(CCmdChannel& channel, const std::wstring& serverText,
                          std::list<std::wstring>& references,
                          std::list<std::wstring>& candidates) {
    RADOZEZ::GuardRules rules;
    rules.unknownPrefix =
        L"During ChooseBestIPtoConnect function working an unknown error occurred, may be ";
    rules.adjust = [](RADOZEZ::CaughtFailure& failure) {
        if (failure.kind == RADOZEZ::Failure::Kind::kNarrowText)
            failure.text = L"ChooseBestIPtoConnect function failed.";
    };

    // Kept outside the guarded block so that a failure inside it leaves the caller's candidates
    // untouched.
    std::list<std::wstring> ordered;
    const bool done = RADOZEZ::RunGuarded(channel.errorText, channel.errorNumber, rules, [&] {
        RADOZEZ::ClearErrorNumbers();
        if (serverText.empty()) {
            RADOZEZ::SetErrorNumber(RADOZEZ::ErrorCode::kInvalidArgument);
            throw RADOZEZ::MessageFailure(
                RADOZEZ::Failure::Kind::kWideText,
                L"ChooseBestIPtoConnect function detects an invalid parameter.");
        }
        // A list that arrives filled is used as it stands: neither the interfaces nor the login
        // server are added.
        if (references.empty()) {
            references = GetLocalAddresses();
            AddLoginServerReference(channel.login.loginServer, references);
        }
        ordered = OrderCandidates(serverText, references);
    });
    // Emptied before the result is tested, so failure clears it as well.
    references.clear();
    if (!done) return -1;
    // Nothing is appended before the order is complete.
    candidates.splice(candidates.end(), ordered);
    return 0;
}

}  // namespace VELK
