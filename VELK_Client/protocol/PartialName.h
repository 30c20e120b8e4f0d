// The name under which the server keeps an upload until it is whole: the
// target's folder, then this prefix and the target's name. No real file can
// have it, so a client asks the size of that name for what the server holds.
#pragma once

namespace VELK {

constexpr char kPartialPrefix[] = ".velk-partial.";

}  // namespace VELK
