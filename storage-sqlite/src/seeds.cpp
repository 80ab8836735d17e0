/*
 * Inserts a company's row under the given id unless one is already there; an existing row keeps
 * its name, so the call can be repeated.
 */
#include "vorandel/storage/seeds.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace vorandel::storage {

Result<void> ensure_company_row(Pool& pool, std::string_view id, std::string_view name) {
    return with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "INSERT OR IGNORE INTO companies (id, name) VALUES (?1, ?2)");
        q.bind(1, std::string(id));
        q.bind(2, std::string(name));
        q.exec();
        return {};
    });
}

}  // namespace vorandel::storage
