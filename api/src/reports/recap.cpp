// The recap's marker rows and counts.

#include "vorandel/api/reports/recap.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::reports {

// A user without a row gets a success that holds an empty optional, so a caller can tell "no
// marker yet" from a read that failed, which comes back as the error of the Result.
Result<std::optional<std::string>> load_recap_marker(storage::Pool& pool, const std::string& user_id,
                                                     const std::string& company_id) {
    return storage::with_connection<std::optional<std::string>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            storage::CachedStatement q(db, "SELECT last_seen_at FROM user_recap_state WHERE user_id = ?1 AND company_id = ?2");
            q->bind(1, user_id);
            q->bind(2, company_id);
            if (!q->executeStep()) return std::optional<std::string>{};
            return std::optional<std::string>{q->getColumn(0).getString()};
        });
}

// The result is dropped on purpose with the void cast: the caller gets no sign of a failed insert.
// OR IGNORE skips a row that would clash with a unique key, so a marker already stored under such
// a key keeps its time, where mark_recap_seen overwrites it.
void create_recap_marker(storage::Pool& pool, const std::string& user_id, const std::string& company_id) {
    (void)storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement q(db,
            "INSERT OR IGNORE INTO user_recap_state (user_id, company_id, last_seen_at) VALUES (?1, ?2, datetime('now'))");
        q->bind(1, user_id);
        q->bind(2, company_id);
        q->exec();
        return {};
    });
}

Result<void> mark_recap_seen(storage::Pool& pool, const std::string& user_id, const std::string& company_id) {
    return storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // OR REPLACE deletes a row that clashes on a unique key and inserts this one, so a column
        // not listed here would fall back to its default. datetime('now') is UTC text in whole
        // seconds.
        storage::CachedStatement q(db,
            "INSERT OR REPLACE INTO user_recap_state (user_id, company_id, last_seen_at) VALUES (?1, ?2, datetime('now'))");
        q->bind(1, user_id);
        q->bind(2, company_id);
        q->exec();
        return {};
    });
}

std::vector<RecapItem> count_recap_items(storage::Pool& pool, const std::string& company_id, const std::string& since) {
    // Each statement must take the company as ?1 and the marker time as ?2, because the loop below
    // binds them all alike. The order here is the order of the items returned. The comparison is
    // strict, so a row stamped exactly at the marker time is not counted.
    static constexpr std::pair<const char*, const char*> kCounts[] = {
        {"bank_imported", "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND imported_at > ?2"},
        {"bank_booked",
         "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = 'booked' AND booked_at > ?2"},
        {"mailbox_received", "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND created_at > ?2"},
        {"bookings_created",
         "SELECT COUNT(*) FROM transactions t JOIN journals j ON j.company_id = t.company_id AND j.id = t.journal_id "
         "WHERE t.company_id = ?1 AND t.created_at > ?2 AND j.journal_type <> 'Bank'"},
        {"other_changes",
         "SELECT COUNT(*) FROM audit_log WHERE company_id = ?1 AND timestamp > ?2 "
         "AND entity_type NOT IN ('bank', 'journals', 'transactions', 'mailbox')"},
    };
    std::vector<RecapItem> items;
    for (const auto& [type, sql] : kCounts) {
        // Each count runs in its own with_connection call, so one that fails is skipped below
        // without losing the others.
        auto count = storage::with_connection<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
            storage::CachedStatement q(db, sql);
            q->bind(1, company_id);
            q->bind(2, since);
            return q->executeStep() ? q->getColumn(0).getInt64() : 0;
        });
        if (count && *count > 0) items.push_back(RecapItem{type, *count});
    }
    return items;
}

Result<std::vector<RecapChange>> load_recap_changes(storage::Pool& pool, const std::string& company_id,
                                                    const std::string& since) {
    return storage::with_connection<std::vector<RecapChange>>(pool, [&](SQLite::Database& db) -> Result<std::vector<RecapChange>> {
        // The filter is the one of other_changes above; change both together. The list stops at
        // the newest 100, so with 140 changes the count says 140 and this returns 100.
        storage::CachedStatement q(db,
            "SELECT action, entity_type, entity_id, timestamp FROM audit_log WHERE company_id = ?1 AND timestamp > ?2 "
            "AND entity_type NOT IN ('bank', 'journals', 'transactions', 'mailbox') ORDER BY timestamp DESC LIMIT 100");
        q->bind(1, company_id);
        q->bind(2, since);
        std::vector<RecapChange> out;
        const auto text = [&](int i) { return q->getColumn(i).isNull() ? std::string() : q->getColumn(i).getString(); };
        while (q->executeStep()) out.push_back(RecapChange{text(0), text(1), text(2), text(3)});
        return out;
    });
}

}  // namespace vorandel::api::reports
