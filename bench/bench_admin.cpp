/*
 * Gets a benchmark signed in as administrator. The server is started once and stopped, the hash of
 * a random password is written straight into the users table, and the server is then started again
 * and signed in to with that password. The first start has to come before the update, because on
 * new books it is what creates the row being updated.
 */
#include "bench_admin.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <random>

#include "bench_support.hpp"
#include "vorandel/api/passwords.hpp"

namespace vorandel::bench {

std::optional<std::string> set_admin_password_of_this_run(const std::filesystem::path& server,
                                                           const std::filesystem::path& dir,
                                                           const std::filesystem::path& db_file) {
    std::random_device rd;
    const std::string password = "bench-" + std::to_string(rd()) + std::to_string(rd());
    if (auto first = start_bench_server(server, dir, password)) {
        // The server is stopped before its database is opened for writing below.
        first->process->stop();
    } else {
        std::fprintf(stderr, "the server did not start; see %s\n", dir.c_str());
        return std::nullopt;
    }
    auto hash = api::hash_password(password);
    if (!hash) {
        std::fprintf(stderr, "cannot hash the password: %s\n", hash.error().to_string().c_str());
        return std::nullopt;
    }
    SQLite::Database db(db_file.string(), SQLite::OPEN_READWRITE);
    // The failure count and lock are cleared along with the hash, since a lock left by earlier
    // failed sign-ins could refuse even the right password.
    SQLite::Statement q(db,
                        "UPDATE users SET password_hash = ?1, failed_login_attempts = 0, locked_until = NULL "
                        "WHERE username = 'admin'");
    q.bind(1, *hash);
    q.exec();
    return password;
}

std::optional<SignedInServer> start_signed_in(const std::filesystem::path& server, const std::filesystem::path& dir,
                                              const std::filesystem::path& db_file) {
    const auto password = set_admin_password_of_this_run(server, dir, db_file);
    if (!password) return std::nullopt;
    auto started = start_bench_server(server, dir);
    if (!started) {
        std::fprintf(stderr, "the server did not start; see %s\n", dir.c_str());
        return std::nullopt;
    }
    // This client serves only the sign-in; the returned headers carry the session to whichever
    // client the benchmark uses next.
    HttpClient client(started->port, std::chrono::seconds(60));
    auto login = bench_login(client, *password);
    if (!login) return std::nullopt;
    // The running server moves into the result, so the caller owns it from here.
    return SignedInServer{std::move(*started), std::move(*login)};
}

}  // namespace vorandel::bench
