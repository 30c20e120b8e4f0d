// Where a transfer lands: a destination folder that does not exist yet is
// made, with every missing folder on its way (as mkdir -p does), by put,
// get, sync, cp and mv alike. Something that is not a folder in the way
// stays an error. A dry run says what it would make and makes nothing.
#pragma once

#include <map>
#include <string>

namespace velk_cli {

class ServerCalls;

class Destinations {
public:
    // dryRun: say "would make folder X" and make nothing; verbose: say
    // "made folder X" for each folder made.
    Destinations(bool dryRun, bool verbose) : dryRun_(dryRun), verbose_(verbose) {}

    // The remote folder (a full path such as D:\a\b) is there afterwards,
    // or would be in a dry run. False after naming what stood in the way or
    // which folder could not be made. existed: whether it was there before.
    bool Remote(const ServerCalls& calls, const std::wstring& folder, bool* existed = nullptr);
    // The same for a local folder.
    bool Local(const std::string& folder, bool* existed = nullptr);

private:
    void Say(const std::string& folder) const;

    bool dryRun_;
    bool verbose_;
    // Folders known to be there (or, in a dry run, said), each asked once,
    // with whether it was there before.
    std::map<std::wstring, bool> remoteKnown_;
    std::map<std::string, bool> localKnown_;
};

}  // namespace velk_cli
