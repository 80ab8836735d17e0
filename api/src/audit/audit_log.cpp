#include "vorandel/api/audit.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <exception>

#include "vorandel/api/digest.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api {

namespace {

constexpr char kRecordSeparator = '\x1e';

std::optional<std::string> column_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

}  // namespace

std::string compute_audit_row_hash(std::string_view prev_hash, std::string_view company_id,
                                   std::string_view user_id, std::string_view action,
                                   std::string_view entity_type, std::string_view entity_id,
                                   std::string_view details, std::string_view timestamp) {
    const std::array<std::string_view, 8> parts{prev_hash, company_id,  user_id, action,
                                                entity_type, entity_id, details, timestamp};
    std::string input;
    std::size_t size = parts.size() - 1;
    for (const auto part : parts) size += part.size();
    input.reserve(size);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) input.push_back(kRecordSeparator);
        input.append(parts[i]);
    }

    try {
        return sha256_hex(input);
    } catch (const std::exception&) {
        // Only a broken crypto library gets here; an empty hash never verifies.
        spdlog::error("SHA-256 digest of an audit row failed");
        return {};
    }
}

Result<void> append_audit_entry_on(SQLite::Database& db, std::string_view company_id,
                                   const std::optional<std::string>& user_id, std::string_view action,
                                   std::string_view entity_type, std::string_view entity_id,
                                   const std::optional<std::string>& details) {
    try {
        const std::string timestamp = format_sql_timestamp(std::chrono::system_clock::now());
        // The caller holds the write lock, so the head read here is the head the new row
        // follows. A failing read ends the append rather than storing a row that would
        // restart the chain mid-table. A row with an empty hash is a legacy row, skipped
        // here as in the chain check.
        std::string prev_hash;
        {
            storage::CachedStatement head(db,
                                          "SELECT row_hash FROM audit_log WHERE row_hash IS NOT NULL AND row_hash <> '' "
                                          "ORDER BY id DESC LIMIT 1");
            if (head->executeStep()) prev_hash = head->getColumn(0).getString();
        }
        const std::string row_hash = compute_audit_row_hash(prev_hash, company_id, user_id.value_or(""), action,
                                                            entity_type, entity_id, details.value_or(""), timestamp);
        storage::CachedStatement insert(db,
                                        "INSERT INTO audit_log (company_id, user_id, action, entity_type, entity_id, "
                                        "details, timestamp, prev_hash, row_hash) "
                                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        insert->bind(1, std::string(company_id));
        if (user_id) {
            insert->bind(2, *user_id);
        } else {
            insert->bind(2);
        }
        insert->bind(3, std::string(action));
        insert->bind(4, std::string(entity_type));
        insert->bind(5, std::string(entity_id));
        if (details) {
            insert->bind(6, *details);
        } else {
            insert->bind(6);
        }
        insert->bind(7, timestamp);
        insert->bind(8, prev_hash);
        insert->bind(9, row_hash);
        insert->exec();
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(storage::storage_error_from(e));
    }
}

void append_audit_entry_for_user(const storage::PoolHandle& pool, std::string_view company_id,
                                 const std::optional<std::string>& user_id, std::string_view action,
                                 std::string_view entity_type, std::string_view entity_id,
                                 const std::optional<std::string>& details) {
    try {
        if (!pool) {
            spdlog::warn("audit entry '{}' on {} not stored: no database pool", action, entity_type);
            return;
        }
        // A write of its own through the writer; called from inside another write it is
        // a savepoint of that write, committed with it.
        auto stored = storage::with_transaction<void>(*pool, [&](SQLite::Database& db) -> Result<void> {
            return append_audit_entry_on(db, company_id, user_id, action, entity_type, entity_id, details);
        });
        if (!stored) {
            // The entry's details are not logged: they are the caller's text.
            spdlog::warn("audit entry '{}' on {} '{}' of company '{}' not stored: {}", action, entity_type, entity_id,
                         company_id, stored.error().to_string());
        }
    } catch (const std::exception& e) {
        spdlog::warn("audit entry '{}' on {} not stored: {}", action, entity_type, e.what());
    } catch (...) {
        spdlog::warn("audit entry '{}' on {} not stored", action, entity_type);
    }
}

void append_audit_entry(const storage::PoolHandle& pool, std::string_view company_id, std::string_view action,
                        std::string_view entity_type, std::string_view entity_id,
                        const std::optional<std::string>& details) {
    append_audit_entry_for_user(pool, company_id, std::nullopt, action, entity_type, entity_id, details);
}

bool AuditChainWalk::step(const AuditEntry& row) {
    if (!report_.ok) return false;
    if (!row.row_hash || row.row_hash->empty()) {
        ++report_.legacy_rows;
        return true;
    }
    const bool prev_matches = row.prev_hash.value_or("") == expected_prev_;
    const bool hash_matches =
        prev_matches && compute_audit_row_hash(expected_prev_, row.company_id, row.user_id.value_or(""), row.action,
                                               row.entity_type, row.entity_id, row.details.value_or(""),
                                               row.timestamp) == *row.row_hash;
    if (!hash_matches) {
        report_.ok = false;
        report_.first_broken_id = row.id;
        return false;
    }
    ++report_.chained_rows;
    expected_prev_ = *row.row_hash;
    return true;
}

Result<AuditChainReport> check_audit_chain(storage::Pool& pool) {
    return storage::with_connection<AuditChainReport>(pool, [](SQLite::Database& db) -> Result<AuditChainReport> {
        // One statement: the walk sees the rows committed when it started. Rows are
        // checked as they are read, so the table is never held in memory as a whole.
        SQLite::Statement rows(db,
                               "SELECT id, company_id, user_id, action, entity_type, entity_id, details, timestamp, "
                               "prev_hash, row_hash FROM audit_log ORDER BY id");
        AuditChainWalk walk;
        while (rows.executeStep()) {
            AuditEntry row;
            row.id = rows.getColumn(0).getInt64();
            row.company_id = rows.getColumn(1).getString();
            row.user_id = column_text(rows.getColumn(2));
            row.action = rows.getColumn(3).getString();
            row.entity_type = rows.getColumn(4).getString();
            row.entity_id = rows.getColumn(5).getString();
            row.details = column_text(rows.getColumn(6));
            row.timestamp = rows.getColumn(7).getString();
            row.prev_hash = column_text(rows.getColumn(8));
            row.row_hash = column_text(rows.getColumn(9));
            if (!walk.step(row)) break;
        }
        return walk.report();
    });
}

namespace {

// The columns of a listed entry, in the order read_listed_entry takes them.
constexpr const char* kListedColumns =
    "SELECT a.id, a.timestamp, a.user_id, a.action, a.entity_type, a.entity_id, a.details, u.username, "
    "u.display_name FROM audit_log a LEFT JOIN users u ON u.id = a.user_id ";

std::optional<std::string> text_or_absent(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

ListedAuditEntry read_listed_entry(const SQLite::Statement& q) {
    ListedAuditEntry e;
    e.id = q.getColumn(0).getInt64();
    AuditCsvRow& f = e.fields;
    f.timestamp = q.getColumn(1).getString();
    f.user_id = text_or_absent(q.getColumn(2));
    f.action = q.getColumn(3).getString();
    f.entity_type = q.getColumn(4).getString();
    f.entity_id = q.getColumn(5).getString();
    f.details = text_or_absent(q.getColumn(6));
    f.username = text_or_absent(q.getColumn(7));
    f.display_name = text_or_absent(q.getColumn(8));
    return e;
}

// The filters are bound by number whatever statement is used: ?2 the entity type, ?3
// the entity id; only those the statement holds are bound.
void bind_entry_filter(SQLite::Statement& q, const std::string& company_id, const AuditEntryFilter& filter) {
    q.bind(1, company_id);
    if (filter.entity_type) q.bind(2, *filter.entity_type);
    if (filter.entity_id) q.bind(3, *filter.entity_id);
}

// The count and the page for each combination of filters, as fixed texts: a filter that
// is absent is left out of the statement, so the planner seeks by the company and the
// filters given instead of testing every entry of the company. The company's entries
// come newest first from idx_audit_timestamp, an entity type's from idx_audit_entity_time;
// one entity's few entries are found by idx_audit_entity and sorted (walking the type in
// time order would pass all of the type's entries to find them).
#define VORANDEL_AUDIT_LIST_SQL(from, where)                                                        \
    AuditListStatements {                                                                          \
        "SELECT COUNT(*) FROM audit_log a WHERE " where,                                           \
            "SELECT a.id, a.timestamp, a.user_id, a.action, a.entity_type, a.entity_id, a.details, " \
            "u.username, u.display_name FROM " from " LEFT JOIN users u ON u.id = a.user_id WHERE " where \
            " ORDER BY a.timestamp DESC, a.id DESC LIMIT ?4 OFFSET ?5"                              \
    }
constexpr AuditListStatements kAuditListStatements[4] = {
    VORANDEL_AUDIT_LIST_SQL("audit_log a", "a.company_id = ?1"),
    VORANDEL_AUDIT_LIST_SQL("audit_log a", "a.company_id = ?1 AND a.entity_type = ?2"),
    VORANDEL_AUDIT_LIST_SQL("audit_log a", "a.company_id = ?1 AND a.entity_id = ?3"),
    VORANDEL_AUDIT_LIST_SQL("audit_log a INDEXED BY idx_audit_entity",
                            "a.company_id = ?1 AND a.entity_type = ?2 AND a.entity_id = ?3"),
};
#undef VORANDEL_AUDIT_LIST_SQL

}  // namespace

AuditListStatements audit_list_statements(const AuditEntryFilter& filter) {
    return kAuditListStatements[(filter.entity_type ? 1 : 0) + (filter.entity_id ? 2 : 0)];
}

Result<AuditEntryPage> read_audit_page(storage::Pool& pool, const std::string& company_id,
                                       const AuditEntryFilter& filter, std::int64_t limit, std::int64_t offset) {
    return storage::with_connection<AuditEntryPage>(pool, [&](SQLite::Database& db) -> Result<AuditEntryPage> {
        // Count and page from one snapshot, so the total matches the page.
        SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
        AuditEntryPage page;
        const AuditListStatements sql = audit_list_statements(filter);
        SQLite::Statement count(db, sql.count);
        bind_entry_filter(count, company_id, filter);
        count.executeStep();
        page.total = count.getColumn(0).getInt64();
        SQLite::Statement rows(db, sql.page);
        bind_entry_filter(rows, company_id, filter);
        rows.bind(4, limit);
        rows.bind(5, offset);
        while (rows.executeStep()) page.items.push_back(read_listed_entry(rows));
        snapshot.commit();
        return page;
    });
}

Result<void> for_each_audit_entry(storage::Pool& pool, const std::string& company_id,
                                  const std::function<void(const ListedAuditEntry&)>& each) {
    return storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement rows(db, std::string(kListedColumns) +
                                       "WHERE a.company_id = ?1 ORDER BY a.timestamp DESC, a.id DESC");
        rows.bind(1, company_id);
        while (rows.executeStep()) each(read_listed_entry(rows));
        return {};
    });
}

}  // namespace vorandel::api
