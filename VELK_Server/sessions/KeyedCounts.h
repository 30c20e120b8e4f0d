// Counts of what is in use per key (a client address, a user), so that one
// client cannot take every slot of a limit that all share.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace VELK_Server {

class KeyedCounts {
public:
    // Counts one more for key unless it already has limit; false then.
    bool TryAdd(const std::string& key, int limit);
    void Remove(const std::string& key);
    int Count(const std::string& key);

private:
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};

}  // namespace VELK_Server
