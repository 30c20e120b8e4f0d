#pragma once

#include <string>

namespace VELK {

// RFC 4648 base64 with padding, one unbroken line.
std::string Base64Encode(const std::string& bytes);

}  // namespace VELK
