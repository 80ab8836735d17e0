#pragma once
// Recurring bookings made from booking templates: the next due date of a template and the
// run that books every due date of a company's templates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorandel/api/app_state.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/json_decode.hpp"

namespace vorandel::api {

// One line of a booking template, as stored in the JSON array of booking_templates.lines.
struct TemplateLine {
    std::string account_id;
    std::string description;
    std::string debit_credit;           // "Debit" or "Credit"
    std::optional<std::string> amount;  // a decimal as text; absent books 0
    std::optional<std::string> relation_id;
};
json::Status decode_record(json::Reader& r, TemplateLine& out);

// The due date after `current`: "weekly" adds 7 days; "quarterly" 3 months, "yearly" 12
// months and any other text 1 month, landing on `recurring_day` (else the day of `current`)
// clamped to 1..31 and lowered to the last day of the target month. Outside the calendar
// range the result is `current` plus 30 days.
Date compute_next_recurring_run_date(const Date& current, std::string_view interval,
                                     std::optional<std::int32_t> recurring_day);

// What the run did with one template.
struct RecurringTemplateResult {
    std::string template_id;
    std::vector<std::int64_t> created_transaction_ids;  // in booking order
    Date next_run_date{};
};
// {"template_id", "created_transaction_ids", "next_run_date"} in that order.
nlohmann::ordered_json to_json(const RecurringTemplateResult& result);

// A template the run could not book: it stays due at `next_run_date` (as stored, "%Y-%m-%d"
// when it reads as a date), the date that failed.
struct RecurringTemplateFailure {
    std::string template_id;
    std::string next_run_date;
    CoreError error;
};
// {"template_id", "next_run_date", "error", "error_key", "error_params"} in that order, the
// error as the API's error replies give it.
nlohmann::ordered_json to_json(const RecurringTemplateFailure& failure);

// What one run did: the templates it processed (booked, or found with nothing due) and
// those it could not book.
struct RecurringRun {
    std::vector<RecurringTemplateResult> items;
    std::vector<RecurringTemplateFailure> failures;
};

// Books every due date up to and including `today` of the company's recurring templates,
// one transaction per date ("Vaste boeking — " + template id), filed in the fiscal period
// that contains the date. Each booking is stored together with the move of its template's
// next_run_date, so a failure never books a date twice and a second run books nothing new.
// Each template is booked on its own: one that cannot be booked (a date in a closed period,
// lines that do not read or balance) stays due at the date that failed and is listed among
// the failures, with the dates booked before it among the items, and every other template
// is still booked. Only a failure to list the due templates fails the run as a whole.
// Uses only the state's pool; `today` is the current UTC date for the scheduled run.
Result<RecurringRun> run_due_recurring_templates(const AppState& state, const std::string& company_id,
                                                 const Date& today);

// The booking lines of a template for one date: numbered from 1, amounts read from the
// template (absent = 0), sides by name. A Validation error names the template when a
// side or an amount cannot be read.
Result<std::vector<TransactionLine>> template_booking_lines(const std::string& template_id,
                                                            const std::vector<TemplateLine>& lines, const Date& date);

}  // namespace vorandel::api
