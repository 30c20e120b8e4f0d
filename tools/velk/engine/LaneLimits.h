// The server's connection limits as a transfer's lanes meet them: every
// lane is a command connection of its own, and a server turns away those
// past its limit for one address or one user. Such a lane is given up and
// its part goes to the lanes that remain, so that a limit costs speed,
// never files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velk_cli {

// What a refused start of a lane tells: the limit it names ("the server
// allows 16 connections from this address"), or none.
std::optional<std::string> ConnectionLimitOf(const std::wstring& text);

// Which lanes still take parts.
class LaneLimits {
public:
    explicit LaneLimits(size_t lanes) : retired_(lanes, false), started_(lanes, false) {}

    bool Retired(size_t lane) const { return lane < retired_.size() && retired_[lane]; }
    // The lane's connection answered.
    void Started(size_t lane) { started_.at(lane) = true; }
    // Whether a failed start of lane is the server turning its connection
    // away while other lanes work: then the lane is given up and the note
    // to show is set (empty when it says nothing new). A lane that never
    // answered and broke at once while another has answered counts too (a
    // server that names no limit just closes).
    bool TurnedAway(size_t lane, const std::wstring& text, bool connectionFailure, std::string& note);
    size_t Remaining() const;

private:
    std::vector<bool> retired_;
    std::vector<bool> started_;
    std::string said_;
};

}  // namespace velk_cli
