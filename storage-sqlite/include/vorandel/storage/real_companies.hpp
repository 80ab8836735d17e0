#pragma once
// The companies whose books are real: the ones the background jobs act for.

#include <string>
#include <string_view>
#include <vector>

#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

// Every company that keeps real books, by id: all rows of companies except the
// pseudo-company "system" and what-if scenarios (is_scenario other than 0). A scenario
// copies its parent's settings, its mail and mailbox settings among them, but it never
// mails, polls a mailbox or calls an outside service. Storage with the driver's text
// when the companies cannot be read.
Result<std::vector<std::string>> real_company_ids(Pool& pool);

// Whether `company_id` is one of real_company_ids; false when it cannot be read.
bool is_real_company(Pool& pool, std::string_view company_id);

}  // namespace vorandel::storage
