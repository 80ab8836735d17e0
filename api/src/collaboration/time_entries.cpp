// Time entries and their SQL.

#include "vorandel/api/collaboration/time_entries.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::collaboration {
namespace {

// Only NULL and blobs count as absent; a number is returned as its text form, and empty text stays
// a present value.
std::optional<std::string> optional_text(const SQLite::Column& c) {
    if (c.isNull() || !(c.isText() || c.isInteger() || c.isFloat())) return std::nullopt;
    return c.getString();
}
std::string text_or_empty(const SQLite::Column& c) { return optional_text(c).value_or(""); }
// NULL, text and fractional values all read as 0, so a row with an odd value is still listed.
std::int64_t int_or_zero(const SQLite::Column& c) { return c.isInteger() ? c.getInt64() : 0; }

// Binds the optional range (and action) filters after the company, in placeholder order.
void bind_texts(SQLite::Statement& q, const std::vector<const std::string*>& values) {
    // SQLite numbers parameters from 1 and gives each plain "?" the next number from left to
    // right. The callers must therefore push a value in the same step in which they append its
    // placeholder.
    int index = 1;
    for (const auto* v : values) q.bind(index++, *v);
}

}  // namespace

// Checks and stores one entry, then returns the values as stored: the trimmed action, the date
// used and the new id. Checks run before the transaction, so a refused entry never opens one.
Result<CreatedTimeEntry> create_time_entry(storage::Pool& pool, const NewTimeEntry& entry) {
    const std::string action(trim_unicode_space(entry.action));
    if (action.empty()) return fail(CoreError::validation("error.time_entry.action_required"));
    // Both bounds are inclusive: 0 minutes and exactly kMaxMinutesPerEntry are accepted.
    if (entry.minutes < 0) return fail(CoreError::validation("error.time_entry.negative_minutes"));
    if (entry.minutes > kMaxMinutesPerEntry) return fail(CoreError::validation("error.time_entry.over_24h"));
    CreatedTimeEntry created;
    created.action = action;
    // A given date is stored as it stands; without one, today's date in local time is used, not in
    // UTC.
    created.entry_date = entry.entry_date ? *entry.entry_date
                                          : format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d");
    auto id = storage::with_transaction<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        SQLite::Statement q(db,
                            "INSERT INTO time_entries (company_id, user_id, action, minutes, note, entry_date) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        q.bind(1, entry.company_id);
        if (entry.user_id) {
            q.bind(2, *entry.user_id);
        } else {
            // Binding an index without a value stores NULL, so an entry without a user differs
            // from one with an empty user id.
            q.bind(2);
        }
        q.bind(3, action);
        q.bind(4, entry.minutes);
        if (entry.note) {
            q.bind(5, *entry.note);
        } else {
            q.bind(5);
        }
        q.bind(6, created.entry_date);
        q.exec();
        return db.getLastInsertRowid();
    });
    if (!id) return fail(std::move(id.error()));
    created.id = *id;
    return created;
}

// Builds the query from the filters that are present, newest entry first. The filter values reach
// SQL as bound parameters; only the clamped limit is written into the text, as a number.
Result<std::vector<TimeEntryRow>> list_time_entries(storage::Pool& pool, const std::string& company,
                                                    const TimeEntryFilter& filter) {
    std::string sql =
        "SELECT t.id, t.company_id, t.user_id, t.action, t.minutes, t.note, t.entry_date, t.created_at, "
        "u.display_name AS user_display_name, u.username AS user_username FROM time_entries t LEFT JOIN users u ON "
        "u.id = t.user_id WHERE t.company_id = ?";
    // The list holds pointers to the caller's strings, not copies. The company comes first because
    // its "?" is the first one in the SQL.
    std::vector<const std::string*> values{&company};
    // Both ends of the range are included. The comparison is between texts, which matches the
    // calendar order for dates written like 2024-03-09.
    if (filter.from) {
        sql += " AND t.entry_date >= ?";
        values.push_back(&*filter.from);
    }
    if (filter.to) {
        sql += " AND t.entry_date <= ?";
        values.push_back(&*filter.to);
    }
    if (filter.action) {
        sql += " AND t.action = ?";
        values.push_back(&*filter.action);
    }
    // No limit gives 100, 0 or a negative one gives 1, and 5000 is cut to 1000.
    const std::int64_t limit = std::clamp<std::int64_t>(filter.limit.value_or(100), 1, 1000);
    sql += " ORDER BY t.entry_date DESC, t.id DESC LIMIT " + std::to_string(limit);
    return storage::with_connection<std::vector<TimeEntryRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<TimeEntryRow>> {
            SQLite::Statement q(db, sql);
            bind_texts(q, values);
            std::vector<TimeEntryRow> rows;
            while (q.executeStep()) {
                TimeEntryRow r;
                r.id = int_or_zero(q.getColumn(0));
                r.company_id = text_or_empty(q.getColumn(1));
                r.user_id = optional_text(q.getColumn(2));
                r.action = text_or_empty(q.getColumn(3));
                r.minutes = int_or_zero(q.getColumn(4));
                r.note = optional_text(q.getColumn(5));
                r.entry_date = text_or_empty(q.getColumn(6));
                r.created_at = text_or_empty(q.getColumn(7));
                r.user_name = optional_text(q.getColumn(8));
                // The name falls back from display name to username to the raw user id. The last
                // step also covers a user row that no longer exists; an entry without a user stays
                // without a name.
                if (!r.user_name) r.user_name = optional_text(q.getColumn(9));
                if (!r.user_name) r.user_name = r.user_id;
                rows.push_back(std::move(r));
            }
            return rows;
        });
}

// Adds up minutes and entries per action within an optional, inclusive date range, the largest
// total first. Actions are grouped by their stored text, and a range without entries gives an
// empty list.
Result<std::vector<TimeSummaryRow>> summarize_time_entries(storage::Pool& pool, const std::string& company,
                                                           const std::optional<std::string>& from,
                                                           const std::optional<std::string>& to) {
    std::string sql =
        "SELECT action, SUM(minutes) AS total_minutes, COUNT(*) AS entry_count FROM time_entries WHERE company_id = ?";
    std::vector<const std::string*> values{&company};
    if (from) {
        sql += " AND entry_date >= ?";
        values.push_back(&*from);
    }
    if (to) {
        sql += " AND entry_date <= ?";
        values.push_back(&*to);
    }
    sql += " GROUP BY action ORDER BY total_minutes DESC";
    return storage::with_connection<std::vector<TimeSummaryRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<TimeSummaryRow>> {
            SQLite::Statement q(db, sql);
            bind_texts(q, values);
            std::vector<TimeSummaryRow> rows;
            while (q.executeStep()) {
                TimeSummaryRow r;
                r.action = text_or_empty(q.getColumn(0));
                r.minutes = int_or_zero(q.getColumn(1));
                r.entries = int_or_zero(q.getColumn(2));
                rows.push_back(std::move(r));
            }
            return rows;
        });
}

// The company is part of the condition, so knowing an id is not enough to remove another company's
// entry; that case reports not_found, just like an unknown id.
Result<void> delete_time_entry(storage::Pool& pool, const std::string& company, std::int64_t id) {
    auto changed = storage::with_transaction<int>(pool, [&](SQLite::Database& db) -> Result<int> {
        SQLite::Statement q(db, "DELETE FROM time_entries WHERE id = ?1 AND company_id = ?2");
        q.bind(1, id);
        q.bind(2, company);
        return q.exec();
    });
    if (!changed) return fail(std::move(changed.error()));
    if (*changed == 0) return fail(CoreError::not_found("TimeEntry", std::to_string(id)));
    return {};
}

}  // namespace vorandel::api::collaboration
