#pragma once
// Helpers the three payroll providers share inside this folder.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorandel/api/integrations/payroll.hpp"
#include "vorandel/api/integrations/provider.hpp"

namespace vorandel::api::integrations::payroll_detail {

// "03"
std::string two_digits(unsigned value);
// A string value that is not empty; none for a missing object, key, other type or "".
std::optional<std::string> non_empty_text(const nlohmann::ordered_json* object, std::string_view key);
// `mock_base_url` when it is non-empty text and the test switch is on, else the default.
std::string base_url(const nlohmann::ordered_json* config, std::string_view default_base);
// The provider's own two config keys read as a whole (the identifier and
// `mock_base_url`, each text or null); the identifier when it reads and is not empty.
std::optional<std::string> read_own_config(const nlohmann::ordered_json* config, std::string_view id_key);
// The nine account fields of the mapping; Loket's carry help keys.
std::vector<FieldSpec> payroll_account_fields(bool loket_help_keys);
// The answer of a JSON service, or Provider "parse JSON: " with the parser's text. A key
// that the top-level object holds twice is refused too ("parse JSON: ... twice"): the
// parser would keep one of its values, and which of them is the month's is not known.
IntegrationResult<nlohmann::ordered_json> parse_json_answer(std::string_view body);

// The names a JSON service gives the month's figures: the seven amounts of
// `PayrollMonthTotals` and the employee count.
struct JsonTotalsKeys {
    std::array<std::pair<const char*, Decimal PayrollMonthTotals::*>, 7> amounts;
    const char* employee_count;
};
// The month's figures of a JSON answer (year and month not set). An answer that names
// none of the amounts (an error object, a list, renamed fields) is the service's failure:
// Provider "<service> answer names none of the month's totals (<keys>)", so that the
// month is asked for again.
IntegrationResult<PayrollMonthTotals> read_json_month_totals(const nlohmann::ordered_json& document,
                                                             const JsonTotalsKeys& keys, std::string_view service);
// Compact JSON with the keys in the order received; "{}" when it cannot be written.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace vorandel::api::integrations::payroll_detail
