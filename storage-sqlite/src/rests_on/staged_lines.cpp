#include "rests_on.hpp"

namespace vorandel::storage::rests_on {

Result<void> follow_staged_lines_in(SQLite::Database& /*db*/, const std::string& /*company_id*/, std::int64_t /*id*/,
              BookingFate /*fate*/) {
    return {};
}

}  // namespace vorandel::storage::rests_on
