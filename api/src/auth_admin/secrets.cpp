#include "vorandel/api/auth_admin/secrets.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace vorandel::api::auth_admin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::array<unsigned char, 16> random_uuid_bytes() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // No secret may be made from anything weaker than the system's random source.
        throw std::runtime_error("the random source could not deliver");
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0FU) | 0x40U);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3FU) | 0x80U);  // RFC 4122 variant
    return bytes;
}

std::string hex_of(const unsigned char* data, std::size_t size, bool hyphens) {
    std::string out;
    out.reserve(size * 2 + 4);
    for (std::size_t i = 0; i < size; ++i) {
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
        out.push_back(kHex[data[i] >> 4U]);
        out.push_back(kHex[data[i] & 0x0FU]);
    }
    return out;
}

}  // namespace

std::string random_uuid() {
    const auto bytes = random_uuid_bytes();
    return hex_of(bytes.data(), bytes.size(), true);
}

std::string random_simple_uuid() {
    const auto bytes = random_uuid_bytes();
    return hex_of(bytes.data(), bytes.size(), false);
}

std::string random_double_uuid() { return random_uuid() + "-" + random_uuid(); }

std::string random_temporary_password() { return random_simple_uuid().substr(0, 12); }

}  // namespace vorandel::api::auth_admin
