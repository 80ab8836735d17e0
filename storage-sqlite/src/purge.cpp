// Removing one company's administration.

#include "vorandel/storage/purge.hpp"
#include "vorandel/storage/sql_identifiers.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <vector>

namespace vorandel::storage {

void delete_company_rows_on(SQLite::Database& db, std::string_view company_id) {
    const std::string id(company_id);
    // Foreign keys between purged tables are checked at commit, when both sides are gone,
    // so the order of the tables in the catalogue does not matter.
    db.exec("PRAGMA defer_foreign_keys = ON");

    std::vector<std::string> tables;
    {
        SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        while (q.executeStep()) tables.push_back(q.getColumn(0).getString());
    }

    std::vector<std::string> tenant_tables;
    bool has_mailbox_messages = false;
    bool has_mailbox_attachments = false;
    for (const std::string& table : tables) {
        if (table == "mailbox_messages") has_mailbox_messages = true;
        if (table == "mailbox_attachments") has_mailbox_attachments = true;
        // companies loses its row last; the append-only audit_log is kept.
        if (table == "companies" || table == "audit_log") continue;
        SQLite::Statement q(db, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = 'company_id'");
        q.bind(1, table);
        q.executeStep();
        if (q.getColumn(0).getInt64() > 0) tenant_tables.push_back(table);
    }

    // Attachments carry no company_id; they belong to the company through their message.
    if (has_mailbox_messages && has_mailbox_attachments) {
        SQLite::Statement q(db,
                            "DELETE FROM mailbox_attachments WHERE message_id IN "
                            "(SELECT id FROM mailbox_messages WHERE company_id = ?1)");
        q.bind(1, id);
        q.exec();
    }
    // Twice: a table's triggers may note rows of the company in a table already purged
    // (the open items a deleted line touched); the second pass finds only those.
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& table : tenant_tables) {
            SQLite::Statement q(db, "DELETE FROM " + quote_sql_identifier(table) + " WHERE company_id = ?1");
            q.bind(1, id);
            q.exec();
        }
    }
    SQLite::Statement q(db, "DELETE FROM companies WHERE id = ?1");
    q.bind(1, id);
    q.exec();
}

std::vector<std::pair<std::string, std::int64_t>> count_company_rows_on(SQLite::Database& db,
                                                                         std::string_view company_id,
                                                                         const std::vector<std::string>& tables) {
    std::vector<std::pair<std::string, std::int64_t>> counts;
    counts.reserve(tables.size());
    for (const std::string& table : tables) {
        SQLite::Statement q(db, "SELECT COUNT(*) AS c FROM " + quote_sql_identifier(table) + " WHERE company_id = ?1");
        q.bind(1, std::string(company_id));
        q.executeStep();
        counts.emplace_back(table, q.getColumn(0).getInt64());
    }
    return counts;
}

Result<void> delete_company_data(Pool& pool, std::string_view company_id) {
    if (company_id == "default" || company_id == "system") {
        return fail(CoreError::validation("error.company.purge_protected"));
    }
    // Everything, the catalogue reading included, runs in one write transaction: the set
    // of tables cannot change under the purge, and any failure undoes all of it.
    return with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        delete_company_rows_on(db, company_id);
        return {};
    });
}

}  // namespace vorandel::storage
