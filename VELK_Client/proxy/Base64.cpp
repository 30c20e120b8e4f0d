#include "proxy/Base64.h"

#include <openssl/evp.h>

namespace VELK {

// EVP_EncodeBlock writes one unbroken line with padding, however long the
// credentials are (the streaming EVP encoder would break lines at 64).
std::string Base64Encode(const std::string& bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

}  // namespace VELK
