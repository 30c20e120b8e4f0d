/*
 * Keeps a mutex-guarded tally per key; a key whose count falls to zero loses its entry, so the map
 * holds only keys in use.
 */
#include "sessions/KeyedCounts.h"

namespace VELK_Server {

bool KeyedCounts::TryAdd(const std::string& key, int limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    int& count = counts_[key];
    if (count >= limit) {
        // The lookup has just created this zero entry when limit is 0 or less.
        if (count == 0) counts_.erase(key);
        return false;
    }
    ++count;
    return true;
}

void KeyedCounts::Remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = counts_.find(key);
    if (found != counts_.end() && --found->second <= 0) counts_.erase(found);
}

int KeyedCounts::Count(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = counts_.find(key);
    return found == counts_.end() ? 0 : found->second;
}

}  // namespace VELK_Server
