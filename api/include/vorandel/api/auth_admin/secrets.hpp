#pragma once
// Random identifiers and one-time secrets of the account administration (their stored
// form is their digest: vorandel/api/digest.hpp).

#include <string>
#include <string_view>

namespace vorandel::api::auth_admin {

// A version 4 UUID from the operating system's cryptographic random source, in its
// 36-character hyphenated lower-case form.
std::string random_uuid();

// The same kind of UUID in its 32-digit simple form (no hyphens): invitation tokens.
std::string random_simple_uuid();

// Two independent random UUIDs joined by "-" (73 characters): raw API keys and password
// reset codes.
std::string random_double_uuid();

// A temporary password: the first 12 hexadecimal digits of a random UUID (48 random bits).
std::string random_temporary_password();

}  // namespace vorandel::api::auth_admin
