#pragma once
// The one digest the areas share: secrets that are looked up but never stored (session
// keys, reset codes, invitation tokens), the audit trail's chain and bank statement
// fingerprints are kept as their SHA-256.

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace vorandel::api {

// The bytes as lower-case hexadecimal digits, two to a byte.
std::string lower_hex(std::span<const unsigned char> bytes);

// SHA-256 of the text's bytes.
std::array<unsigned char, 32> sha256(std::string_view text);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

}  // namespace vorandel::api
