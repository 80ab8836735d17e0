#include "query_plan.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace vorandel::test_support {

std::vector<std::string> query_plan(SQLite::Database& db, std::string_view sql) {
    SQLite::Statement q(db, "EXPLAIN QUERY PLAN " + std::string(sql));
    std::vector<std::string> rows;
    while (q.executeStep()) rows.push_back(q.getColumn(3).getString());
    return rows;
}

std::string plan_text(const std::vector<std::string>& plan) {
    std::string out;
    for (const auto& row : plan) {
        if (!out.empty()) out += " | ";
        out += row;
    }
    return out;
}

}  // namespace vorandel::test_support
