/*
 * Turns the text of a refused connection into a short limit sentence and decides whether the lane
 * that met it is given up. TurnedAway weighs that sentence against which lanes have answered, so
 * Started has to be called once a lane's connection answers. Nothing here locks, so callers on
 * several threads must serialise their calls.
 */
#include "engine/LaneLimits.h"

#include <algorithm>

#include "protocol/CommandDocument.h"
#include "view/WideText.h"

namespace velk_cli {

namespace {

// The server's refusal for the connections of one user at login.
constexpr char kUserLimit[] = "too many connections of user ";

}  // namespace

std::optional<std::string> ConnectionLimitOf(const std::wstring& wide) {
    const std::string text = ToUtf8(wide);
    // The refusal reads "ERROR,connection refused: the server allows ...",
    // with or without its prefix.
    const std::string named = std::string(VELK::kConnectionLimitRefusal).substr(sizeof VELK::kErrorPrefix - 1);
    if (const size_t at = text.find(named); at != std::string::npos) {
        // Steps back over the phrase that ends the matched text, so the result begins with it.
        const std::string limit = text.substr(at + named.size() - std::string("the server allows ").size());
        return limit.substr(0, limit.find_first_of(";\n"));
    }
    if (const size_t at = text.find(kUserLimit); at != std::string::npos) {
        // "too many connections of user NAME (N); close some and try again"
        const size_t open = text.find(" (", at);
        const size_t close = open == std::string::npos ? open : text.find(')', open);
        if (close != std::string::npos) {
            // "too many connections of user ann (16); ..." gives "the server allows 16 connections
            // of user ann".
            const std::string user = text.substr(at + sizeof kUserLimit - 1, open - at - (sizeof kUserLimit - 1));
            return "the server allows " + text.substr(open + 2, close - open - 2) + " connections of user " + user;
        }
    }
    return std::nullopt;
}

bool LaneLimits::TurnedAway(size_t lane, const std::wstring& text, bool connectionFailure, std::string& note) {
    note.clear();
    // The last remaining lane is never given up, so some lane is left to take the parts.
    if (lane >= retired_.size() || started_[lane] || Remaining() <= 1) return false;
    std::optional<std::string> limit = ConnectionLimitOf(text);
    const bool othersAnswered = std::find(started_.begin(), started_.end(), true) != started_.end();
    // A named limit is enough alone; a bare connection failure counts only once some lane has
    // answered.
    if (!limit && !(connectionFailure && othersAnswered)) return false;
    retired_[lane] = true;
    const std::string why = limit ? *limit : "the server closed a further connection";
    // Lanes refused in a row for the same reason yield one note.
    if (why != said_) {
        said_ = why;
        note = why + "; going on with the lanes it took";
    }
    return true;
}

size_t LaneLimits::Remaining() const { return static_cast<size_t>(std::count(retired_.begin(), retired_.end(), false)); }

}  // namespace velk_cli
