#pragma once
// Booking templates: the saved form of a template, its store (always within one
// company), the booking of a template's lines and the look-ups that propose a template
// for a relation or a bank line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/recurring.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api {

// A whole template as the save route reads it.
struct BookingTemplate {
    std::optional<std::string> id;
    std::string company_id;
    std::string name;
    std::optional<std::string> description;
    std::string journal_id;
    std::vector<TemplateLine> lines;
    std::optional<std::string> relation_id;
    std::optional<std::string> match_iban;
    std::optional<std::string> match_name_contains;
    std::optional<bool> is_recurring;
    std::optional<std::string> recurrence_interval;
    std::optional<std::int32_t> recurring_day;
    std::optional<std::string> next_run_date;
    std::optional<std::string> last_run_date;  // read, never stored
};
json::Status decode_record(json::Reader& r, BookingTemplate& out);

// The stored form of the lines: a compact JSON array of objects with the keys
// account_id, description, amount, debit_credit, relation_id (absent values null).
std::string template_lines_text(const std::vector<TemplateLine>& lines);

// A stored JSON text as a value (any JSON value, with only blanks around it), else null.
nlohmann::ordered_json stored_json_or_null(std::string_view text);


// Books the template's lines once on `date` ("Vaste boeking — " + template id): the lines
// are read and checked (side, amount), the booking is filed in the fiscal period that
// contains the date (else the calendar year and month), validated and stored under a new
// number. Nothing is stored on failure; the template row is not touched.
Result<std::int64_t> book_template_lines(const AppState& state, const std::string& company_id,
                                         const std::string& template_id, const std::string& journal_id,
                                         const std::string& lines_text, const Date& date);

// ---- store, every operation within one company ----

// {"items": [...]} of the company's templates by name.
Result<nlohmann::ordered_json> list_booking_templates(storage::Pool& pool, const std::string& company_id);
// The detail object (id, name, description, journal_id, lines) of the company's template.
Result<std::optional<nlohmann::ordered_json>> fetch_booking_template(storage::Pool& pool, const std::string& company_id,
                                                                     const std::string& id);
// Inserts or replaces the company's template; the id is generated when absent. An id held
// by a template of another company is refused (AlreadyExists "BookingTemplate") and that
// template stays as it is. Returns the id.
Result<std::string> save_booking_template(storage::Pool& pool, const std::string& company_id,
                                          const BookingTemplate& body);
// False when the company has no template with that id.
Result<bool> delete_booking_template(storage::Pool& pool, const std::string& company_id, const std::string& id);

// The journal and lines text of the company's template, when it exists.
struct TemplateBookingSource {
    std::string journal_id;
    std::string lines;
};
Result<std::optional<TemplateBookingSource>> fetch_template_booking_source(storage::Pool& pool,
                                                                           const std::string& company_id,
                                                                           const std::string& id);

// {"items": [...]}: at most five templates of the relation.
Result<nlohmann::ordered_json> templates_for_relation(storage::Pool& pool, const std::string& company_id,
                                                      const std::string& relation_id);
// {"match": "iban" | "name" | null, "template": ... | null}.
Result<nlohmann::ordered_json> template_for_bank_line(storage::Pool& pool, const std::string& company_id,
                                                      const std::optional<std::string>& iban,
                                                      const std::optional<std::string>& name);

}  // namespace vorandel::api
