// Removing one company's administration.

#include "vorandel/storage/purge.hpp"
#include "vorandel/storage/company_tables.hpp"
#include "vorandel/storage/sql_identifiers.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vorandel::storage {

CompanyFiles company_document_files_on(SQLite::Database& db, std::string_view company_id, bool booked_only) {
    CompanyFiles out;
    out.company_id = std::string(company_id);
    {
        // The folder setting may have changed since a file was stored: the company's own
        // value and the one every company without its own falls back on.
        SQLite::Statement q(db, "SELECT value FROM settings WHERE company_id = ?1 AND key = 'document_storage_path'");
        for (const std::string& holder : {out.company_id, std::string("default")}) {
            q.reset();
            q.bind(1, holder);
            if (q.executeStep() && q.getColumn(0).isText()) {
                out.base_folders.push_back(q.getColumn(0).getString());
            } else if (holder == "default") {
                out.base_folders.emplace_back("./data/documents/");
            }
        }
    }
    SQLite::Statement q(db,
                        "SELECT id, storage_path FROM documents WHERE company_id = ?1 AND storage_path IS NOT NULL "
                        "AND (?2 = 0 OR transaction_id IS NOT NULL) ORDER BY id");
    q.bind(1, out.company_id);
    q.bind(2, booked_only ? 1 : 0);
    while (q.executeStep()) {
        if (!q.getColumn(1).isText()) continue;
        out.files.push_back(CompanyDocumentFile{q.getColumn(0).getString(), q.getColumn(1).getString()});
    }
    return out;
}

CompanyFiles delete_company_rows_on(SQLite::Database& db, std::string_view company_id) {
    const std::string id(company_id);
    // Read before the rows go: the files are removed once this write has committed.
    CompanyFiles files = company_document_files_on(db, company_id, false);
    // Foreign keys between purged tables are checked at commit, when both sides are gone,
    // so the order of the tables in the catalogue does not matter.
    db.exec("PRAGMA defer_foreign_keys = ON");

    // The company's tables as the catalogue gives them. A table without a company column
    // (a mail's attachments) selects its rows through its parent's, so the children go
    // first, the deepest first. The append-only audit_log is kept, with anything below it;
    // companies loses its row last.
    std::map<std::string, CompanyTable> tables;
    for (auto& t : company_tables_on(db)) tables.emplace(t.name, std::move(t));
    std::vector<std::pair<int, const CompanyTable*>> children;
    std::vector<const CompanyTable*> owners;
    for (const auto& [name, t] : tables) {
        int depth = 0;
        bool kept = name == "audit_log";
        for (auto at = tables.find(t.parent); at != tables.end(); at = tables.find(at->second.parent)) {
            kept = kept || at->first == "audit_log";
            ++depth;
        }
        if (kept) continue;
        if (depth == 0) {
            owners.push_back(&t);
        } else {
            children.emplace_back(depth, &t);
        }
    }
    std::ranges::stable_sort(children, std::greater<>{}, &std::pair<int, const CompanyTable*>::first);
    const auto purge_rows = [&](const CompanyTable& t) {
        SQLite::Statement q(db, "DELETE FROM " + quote_sql_identifier(t.name) + " WHERE " + t.company_rows);
        q.bind(1, id);
        q.exec();
    };
    for (const auto& [depth, child] : children) purge_rows(*child);
    // Twice: a table's triggers may note rows of the company in a table already purged
    // (the open items a deleted line touched); the second pass finds only those.
    for (int pass = 0; pass < 2; ++pass) {
        for (const CompanyTable* t : owners) purge_rows(*t);
    }
    SQLite::Statement q(db, "DELETE FROM companies WHERE id = ?1");
    q.bind(1, id);
    q.exec();
    return files;
}

bool company_exists_on(SQLite::Database& db, std::string_view company_id) {
    SQLite::Statement q(db, "SELECT 1 FROM companies WHERE id = ?1");
    q.bind(1, std::string(company_id));
    return q.executeStep();
}

Result<void> refuse_id_of_ended_company(SQLite::Database& db, std::string_view company_id) {
    const std::string id(company_id);
    SQLite::Statement q(db,
                        "SELECT 1 FROM audit_log WHERE company_id = ?1 AND NOT EXISTS "
                        "(SELECT 1 FROM companies WHERE id = ?1) LIMIT 1");
    q.bind(1, id);
    if (!q.executeStep()) return {};
    // The id is a parameter of the refusal: the characters that separate parameters stand
    // in as other ones.
    std::string named = id;
    for (char& c : named) {
        if (c == '|') c = ';';
        if (c == '&') c = '+';
    }
    return fail(CoreError::validation("error.company.exists|id=" + named));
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

Result<CompanyFiles> delete_company_data(Pool& pool, std::string_view company_id) {
    if (company_id == "default" || company_id == "system") {
        return fail(CoreError::validation("error.company.purge_protected"));
    }
    // Everything, the catalogue reading included, runs in one write transaction: the set
    // of tables cannot change under the purge, and any failure undoes all of it.
    return with_transaction<CompanyFiles>(pool, [&](SQLite::Database& db) -> Result<CompanyFiles> {
        return delete_company_rows_on(db, company_id);
    });
}

}  // namespace vorandel::storage
