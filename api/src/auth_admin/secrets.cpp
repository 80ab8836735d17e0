/*
 * Makes random identifiers and passwords from 16 bytes of OpenSSL's generator, written as hex. The
 * other forms are built on the simple one, and a failing generator throws through them.
 */
#include "vorandel/api/auth_admin/secrets.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "vorandel/api/digest.hpp"

namespace vorandel::api::auth_admin {
namespace {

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

}  // namespace

std::string random_uuid() {
    std::string text = random_simple_uuid();
    // Inserting from the back keeps the smaller offsets valid; 32 digits become 36 characters.
    for (const std::size_t at : {20, 16, 12, 8}) text.insert(at, 1, '-');  // 8-4-4-4-12
    return text;
}

std::string random_simple_uuid() { return lower_hex(random_uuid_bytes()); }

std::string random_double_uuid() { return random_uuid() + "-" + random_uuid(); }

// The 12 digits come from bytes 0 to 5, before the fixed version bits: 48 random bits.
std::string random_temporary_password() { return random_simple_uuid().substr(0, 12); }

}  // namespace vorandel::api::auth_admin
