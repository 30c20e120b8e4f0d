#include "protocol/PartialName.h"

#include <cstdint>
#include <cstdio>

namespace VELK {

std::string StagingName(const std::string& name) {
    constexpr size_t kMaxName = 255;
    const std::string prefix = ".velk-part.";
    if (prefix.size() + name.size() <= kMaxName) return prefix + name;
    // FNV-1a, 64 bits.
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char digits[20];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return prefix + "#" + digits;
}

}  // namespace VELK
