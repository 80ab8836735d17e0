#pragma once
// Session ids are stored only as their SHA-256 digest: the client keeps the id it was
// given, the `sessions` table holds session_digest(id) in its `id` column. A copy of the
// database or a backup therefore holds no id that works as `x-session-id`. Every
// statement that writes or finds a session by id binds session_digest() of the id the
// client sent, never the id itself.

#include <string>
#include <string_view>

namespace vorandel::api {

// SHA-256 of the id's bytes as 64 lower-case hexadecimal digits.
std::string session_digest(std::string_view session_id);

}  // namespace vorandel::api
