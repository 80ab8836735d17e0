#pragma once
// The recurring booking templates as the scheduled run reads and advances them. A booking
// made from a template and the claim of the template's due date are written in one database
// transaction, so a due date is never booked twice and never skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/pool.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::storage {

// A recurring template that has fallen due, as stored.
struct DueRecurringTemplate {
    std::string id;
    std::string journal_id;
    std::string lines;                               // the JSON array of template lines
    std::optional<std::string> recurrence_interval;  // NULL counts as monthly
    std::optional<std::int32_t> recurring_day;
    std::string next_run_date;                       // text as stored
};

// The companies that have at least one recurring template.
Result<std::vector<std::string>> list_recurring_template_companies(Pool& pool);

// The company's recurring templates whose next_run_date is set and sorts on or before
// `today` ("%Y-%m-%d", compared as text). A row whose id, journal_id, lines or
// recurring_day has a value of the wrong kind is a Storage error naming the template.
Result<std::vector<DueRecurringTemplate>> list_due_recurring_templates(Pool& pool, const std::string& company_id,
                                                                       const std::string& today);

// How one occurrence moves its template on.
struct RecurringAdvance {
    std::string template_id;
    std::string due_date;       // the next_run_date the template must still have
    std::string next_run_date;  // the date it gets
    std::string last_run_date;  // the day of the run
};

// Claims one due date on `db`, inside the write that books the occurrence: moves the
// template's dates when it is still recurring with next_run_date equal to the due date.
// False, with nothing written, when another run has claimed that date already.
bool claim_recurring_occurrence(SQLite::Database& db, const std::string& company_id, const RecurringAdvance& advance);

// Writes last_run_date and next_run_date of a template that booked nothing, when its
// next_run_date is still the due date; false when the template had changed.
Result<bool> mark_recurring_template_run(Pool& pool, const std::string& company_id, const RecurringAdvance& advance);

}  // namespace vorandel::storage
