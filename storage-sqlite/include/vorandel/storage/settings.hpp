#pragma once
// The per-company settings lookup.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

// The company's own value of `key`, else the value of the pseudo-company "default", else
// `default_value`. Values come back exactly as stored (an empty text is a value). Never
// fails: an unreadable row or a failing query counts as a missing value. Reads afresh on
// every call.
std::string load_setting_or_default(Pool& pool, std::string_view company_id, std::string_view key,
                                    std::string_view default_value);

// The same, read on a connection the caller holds (the writer, inside a write).
std::string setting_or_default_in(SQLite::Database& db, std::string_view company_id, std::string_view key,
                                  std::string_view default_value);

// The company's own value of `key`, without falling back to "default"; `default_value`
// when the company has no readable row of it. For values that belong to one company alone.
std::string load_own_setting(Pool& pool, std::string_view company_id, std::string_view key,
                             std::string_view default_value);

// load_setting_or_default for several keys at once, read in one go; the values come back
// in the order of `keys`.
std::vector<std::string> load_settings_or_default(Pool& pool, std::string_view company_id,
                                                  std::span<const std::string_view> keys,
                                                  std::string_view default_value);

// Keys whose values are secrets: never shown, never copied into another company. A key
// is one when, in any letter case, it ends in "_password", "_secret", "_token" or
// "_api_key" (or is that word alone), and the integrations master key.
bool is_secret_setting_key(std::string_view key);

// An SQL condition on the text column `column` (a catalogue name, quoted here) that holds
// exactly for the keys is_secret_setting_key accepts.
std::string secret_setting_key_condition(std::string_view column);

}  // namespace vorandel::storage
