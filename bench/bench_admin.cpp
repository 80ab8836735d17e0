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
    SQLite::Statement q(db,
                        "UPDATE users SET password_hash = ?1, failed_login_attempts = 0, locked_until = NULL "
                        "WHERE username = 'admin'");
    q.bind(1, *hash);
    q.exec();
    return password;
}

}  // namespace vorandel::bench
