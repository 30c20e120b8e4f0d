// The name under which the server keeps an upload until it is whole: the
// target's folder, then this prefix and the target's name. No real file can
// have it, so a client asks the size of that name for what the server holds.
// And the local name under which a download that replaces a file is kept
// until it is whole.
#pragma once

#include <string>

namespace VELK {

constexpr char kPartialPrefix[] = ".velk-partial.";

// The staging name of a download into name: ".velk-part.<name>", or
// ".velk-part.#<hash of name>" when that would be longer than a name may be.
std::string StagingName(const std::string& name);

}  // namespace VELK
