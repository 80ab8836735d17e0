#pragma once
// Password and API-key hashing: Argon2id in the PHC string form.

#include <cstdint>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api {

// Argon2id (version 19, 19,456 KiB, 2 passes, 1 lane) over the exact bytes of the
// secret, with 16 fresh random salt bytes and a 32-byte output, written as
// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" (97 characters). Two calls with the
// same secret give different strings. Failure: Internal "Password hashing failed: ...".
Result<std::string> hash_password(std::string_view password);

// Checks a secret against a stored PHC hash, recomputing with the algorithm (argon2d,
// argon2i, argon2id), version and parameters the stored string names; the outputs are
// compared in constant time. A stored text that is no PHC string at all is an error
// (Internal "Invalid password hash: ..."); a wrong secret and a PHC string that cannot
// be verified (other algorithm, bad parameters, missing salt or hash) give false.
Result<bool> verify_password(std::string_view password, std::string_view stored_hash);

// Spends one verification, exactly as costly as a real one, against a fixed hash of a
// random secret that nobody knows (made once, on first use). A refusal that needs no
// real check (unknown user name, inactive or locked account) calls it, so that the time
// of a refusal does not tell whether the account exists. Never matches.
void spend_dummy_verification(std::string_view password);

// The number of verify_password calls (dummy ones included) this process has made. For
// tests that check that refusals cost the same, without timing anything.
std::uint64_t password_verification_count();

}  // namespace vorandel::api
