#pragma once
// The plan SQLite makes for a query, for tests that hold a query to the index it must
// seek by: a planner that falls back to walking a whole company or date range shows in
// the plan long before it shows in a timing.

#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace vorandel::test_support {

// The detail column of EXPLAIN QUERY PLAN for `sql`, one entry per plan row, in the
// order SQLite gives them ("SEARCH t USING INDEX ... (company_id=? AND id=?)"). The
// parameters stay unbound: the plan does not depend on their values. Throws what
// SQLite throws when the text does not prepare.
std::vector<std::string> query_plan(SQLite::Database& db, std::string_view sql);

// The rows joined by " | ", for failure messages.
std::string plan_text(const std::vector<std::string>& plan);

// Holds the plan of `sql` to regular expressions: each of `expected` matches some row, and
// none of `never` matches any row. A text that does not prepare is a failure.
void expect_plan(SQLite::Database& db, std::string_view sql, const std::vector<std::string>& expected,
                 const std::vector<std::string>& never);

}  // namespace vorandel::test_support
