#pragma once
// The per-company settings lookup.

#include <string>
#include <string_view>

#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

// The company's own value of `key`, else the value of the pseudo-company "default", else
// `default_value`. Values come back exactly as stored (an empty text is a value). Never
// fails: an unreadable row or a failing query counts as a missing value. Reads afresh on
// every call.
std::string load_setting_or_default(Pool& pool, std::string_view company_id, std::string_view key,
                                    std::string_view default_value);

}  // namespace vorandel::storage
