// Recurring booking templates: the due list and the claim of one due date, which moves
// the template's dates inside the write that books the occurrence.

#include "vorandel/storage/recurring_templates.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <limits>
#include <utility>

#include "columns.hpp"

namespace vorandel::storage {

namespace {

// The query does not look at next_run_date, so a company can be listed while none of its templates
// is due.
constexpr const char* kListCompanies = "SELECT DISTINCT company_id FROM booking_templates WHERE is_recurring = 1";
// Dates are compared as text, which follows the calendar only while both sides have the same
// year-first, zero-padded form: '2024-01-31' sorts before '2024-02-01'. A date equal to ?2 is due
// as well.
constexpr const char* kListDue =
    "SELECT id, journal_id, lines, recurrence_interval, recurring_day, next_run_date FROM booking_templates "
    "WHERE company_id = ?1 AND is_recurring = 1 AND next_run_date IS NOT NULL AND next_run_date <= ?2";
// The compare-and-set that claims one due date: it matches only while the template is
// still recurring and still waits for exactly that date.
constexpr const char* kAdvance =
    "UPDATE booking_templates SET last_run_date = ?1, next_run_date = ?2 "
    "WHERE id = ?3 AND company_id = ?4 AND is_recurring = 1 AND next_run_date = ?5";
// For column "lines" of template T1 the message ends in "lines of template 'T1' is not text".
CoreError bad_row(const std::string& template_id, const char* column, const char* expected) {
    return CoreError::storage("Invalid booking template row in DB: " + std::string(column) + " of template '" +
                              template_id + "' is not " + expected);
}

// SQLite can store a value of another type than the column declares, so the stored type is tested
// before each conversion that would otherwise hide it. The id is decoded first because the later
// errors name the template by it.
Result<DueRecurringTemplate> decode_due(const SQLite::Statement& q) {
    DueRecurringTemplate t;
    const SQLite::Column id = q.getColumn("id");
    // t.id is not set yet, so the error names the row by whatever text the id converts to.
    if (id.getType() != SQLITE_TEXT) return fail(bad_row(id.getString(), "id", "text"));
    t.id = id.getString();
    const SQLite::Column journal = q.getColumn("journal_id");
    if (journal.getType() != SQLITE_TEXT) return fail(bad_row(t.id, "journal_id", "text"));
    t.journal_id = journal.getString();
    const SQLite::Column lines = q.getColumn("lines");
    if (lines.getType() != SQLITE_TEXT) return fail(bad_row(t.id, "lines", "text"));
    t.lines = lines.getString();
    const SQLite::Column interval = q.getColumn("recurrence_interval");
    // NULL is accepted here and leaves the field as it was constructed; any other type than text
    // is refused.
    if (!interval.isNull()) {
        if (interval.getType() != SQLITE_TEXT) return fail(bad_row(t.id, "recurrence_interval", "text"));
        t.recurrence_interval = interval.getString();
    }
    const SQLite::Column day = q.getColumn("recurring_day");
    if (!day.isNull()) {
        if (day.getType() != SQLITE_INTEGER) return fail(bad_row(t.id, "recurring_day", "a whole number"));
        const auto v = day.getInt64();
        // The range is tested on the 64-bit value, before the cast: 2147483648 is refused instead
        // of turning into another day.
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
            return fail(bad_row(t.id, "recurring_day", "a 32-bit whole number"));
        }
        t.recurring_day = static_cast<std::int32_t>(v);
    }
    // No NULL can arrive here, because kListDue selects only rows with a date.
    t.next_run_date = q.getColumn("next_run_date").getString();
    return t;
}

// Runs the compare-and-set; true when it matched the template.
bool advance_template(SQLite::Database& db, const std::string& company_id, const RecurringAdvance& a) {
    SQLite::Statement q(db, kAdvance);
    columns::bind_text(q, 1, a.last_run_date);
    columns::bind_text(q, 2, a.next_run_date);
    columns::bind_text(q, 3, a.template_id);
    columns::bind_text(q, 4, company_id);
    // The date the caller saw as due goes into the WHERE clause, while a.next_run_date above is
    // the new value.
    columns::bind_text(q, 5, a.due_date);
    // exec returns the number of changed rows. If two callers claim 2024-01-31 and the first moves
    // the date to 2024-02-29, the second matches nothing, gets 0 and returns false.
    return q.exec() == 1;
}

}  // namespace

Result<std::vector<std::string>> list_recurring_template_companies(Pool& pool) {
    return with_connection<std::vector<std::string>>(pool, [](SQLite::Database& db) -> Result<std::vector<std::string>> {
        SQLite::Statement q(db, kListCompanies);
        std::vector<std::string> out;
        while (q.executeStep()) out.push_back(q.getColumn(0).getString());
        return out;
    });
}

Result<std::vector<DueRecurringTemplate>> list_due_recurring_templates(Pool& pool, const std::string& company_id,
                                                                       const std::string& today) {
    return with_connection<std::vector<DueRecurringTemplate>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<DueRecurringTemplate>> {
            SQLite::Statement q(db, kListDue);
            columns::bind_text(q, 1, company_id);
            columns::bind_text(q, 2, today);
            std::vector<DueRecurringTemplate> out;
            while (q.executeStep()) {
                auto row = decode_due(q);
                // One undecodable row fails the whole list; the rows decoded before it are
                // dropped.
                if (!row) return fail(row.error());
                out.push_back(std::move(*row));
            }
            return out;
        });
}

// It works on the caller's connection, so the date moves in the same transaction as the booking,
// and a rollback of that booking also gives the due date back. On false the occurrence must not be
// booked.
bool claim_recurring_occurrence(SQLite::Database& db, const std::string& company_id, const RecurringAdvance& advance) {
    return advance_template(db, company_id, advance);
}

// The same compare-and-set for a caller without an open write. It is a single UPDATE, which SQLite
// applies whole or not at all. False means that the template no longer waited for that date, not
// that the database failed.
Result<bool> mark_recurring_template_run(Pool& pool, const std::string& company_id, const RecurringAdvance& advance) {
    return with_connection<bool>(
        pool, [&](SQLite::Database& db) -> Result<bool> { return advance_template(db, company_id, advance); });
}

}  // namespace vorandel::storage
