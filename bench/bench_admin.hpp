#pragma once
// The administrator a benchmark signs in as. Apart from the shared benchmark tools, since
// it hashes the password with the server's own hasher: only benchmarks that link the API
// library use it.

#include <filesystem>
#include <optional>
#include <string>

#include "bench_support.hpp"

namespace vorandel::bench {

// Gives the administrator of the books in `dir` (database `db_file`) a password of this run
// and returns it: a first start of `server` makes the administrator on books without
// users, and the password is then written again into the books, so that books of an
// earlier run take it too. None, after saying why on stderr, when the server did not start
// or the password could not be set.
std::optional<std::string> set_admin_password_of_this_run(const std::filesystem::path& server,
                                                           const std::filesystem::path& dir,
                                                           const std::filesystem::path& db_file);

// The server started on the books in `dir` (database `db_file`) with the administrator of
// this run signed in: the server and the headers that carry the session. None, after saying
// why on stderr, when the server did not start or the sign-in failed.
struct SignedInServer {
    BenchServer server;
    Headers auth;
};
std::optional<SignedInServer> start_signed_in(const std::filesystem::path& server, const std::filesystem::path& dir,
                                              const std::filesystem::path& db_file);

}  // namespace vorandel::bench
