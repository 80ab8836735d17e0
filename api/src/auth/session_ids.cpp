/*
 * SHA-256 hex of a session id, the form session rows are keyed by.
 */
#include "vorandel/api/auth/session_ids.hpp"

#include "vorandel/api/digest.hpp"

namespace vorandel::api {

std::string session_digest(std::string_view session_id) { return sha256_hex(session_id); }

}  // namespace vorandel::api
