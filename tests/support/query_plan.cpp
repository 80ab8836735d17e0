/*
 * Asks SQLite how it would run a statement and checks the resulting rows against regular
 * expressions, reporting misses as GoogleTest failures that let the test go on.
 */
#include "query_plan.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace vorandel::test_support {

std::vector<std::string> query_plan(SQLite::Database& db, std::string_view sql) {
    SQLite::Statement q(db, "EXPLAIN QUERY PLAN " + std::string(sql));
    // EXPLAIN QUERY PLAN returns id, parent, an unused column and the detail text, hence column 3
    // below.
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

void expect_plan(SQLite::Database& db, std::string_view sql, const std::vector<std::string>& expected,
                 const std::vector<std::string>& never) {
    std::vector<std::string> plan;
    try {
        plan = query_plan(db, sql);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "statement does not prepare: " << e.what() << "\n" << sql;
        return;
    }
    const std::string shown = plan_text(plan);
    // A pattern may match anywhere in a row, but parentheses, question marks and dots in plan text
    // must be escaped. An empty plan fails each expected pattern and passes the never list.
    for (const auto& pattern : expected) {
        const std::regex re(pattern);
        EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [&](const std::string& row) { return std::regex_search(row, re); }))
            << "no plan row matches " << pattern << ": " << shown;
    }
    for (const auto& pattern : never) {
        const std::regex re(pattern);
        for (const auto& row : plan) {
            EXPECT_FALSE(std::regex_search(row, re)) << "plan row '" << row << "' matches " << pattern << ": " << shown;
        }
    }
}

}  // namespace vorandel::test_support
