#pragma once
// Helpers the three payroll providers share inside this folder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
// The answer of a JSON service, or Provider "parse JSON: " with the parser's text.
IntegrationResult<nlohmann::ordered_json> parse_json_answer(std::string_view body);
// Compact JSON with the keys in the order received; "{}" when it cannot be written.
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace vorandel::api::integrations::payroll_detail
