#pragma once
// Rows that every installation starts with.

#include <string_view>

#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

// INSERT OR IGNORE of one company row; an existing row keeps its name.
Result<void> ensure_company_row(Pool& pool, std::string_view id, std::string_view name);

}  // namespace vorandel::storage
