#include "vorandel/api/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vorandel::api {

std::string lower_hex(std::span<const unsigned char> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (const unsigned char b : bytes) {
        out.push_back(kHex[b >> 4U]);
        out.push_back(kHex[b & 0x0FU]);
    }
    return out;
}

std::array<unsigned char, 32> sha256(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // Fetched once: EVP_sha256() makes every digest look the algorithm up again under the
    // provider store's lock, and every request hashes its session key.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const EVP_MD* md = fetched != nullptr ? fetched : EVP_sha256();
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, md, nullptr) != 1 || size != 32) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    std::array<unsigned char, 32> out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

std::string sha256_hex(std::string_view text) { return lower_hex(sha256(text)); }

}  // namespace vorandel::api
