// How SQLite runs the statements of the debtors, creditors and ageing reports and of a
// profit and loss over given dates, on the schema as the migrations leave it and without
// planner statistics (as after an import): what a relation owes reaches back over every
// earlier year, so the relation reports read the lines that carry a relation from their
// own index alone, and the posted bookings of the years from the year index alone; no
// line's booking is sought in the table, and neither walks the company's lines. The
// profit and loss reads the transactions of its dates and each one's lines by its number.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <vector>

#include "query_plan.hpp"
#include "unanalyzed_schema.hpp"
#include "vorandel/api/reports/reports.hpp"

using namespace vorandel;
using test_support::expect_plan;
using test_support::UnanalyzedSchema;

namespace {

struct PlanCase {
    const char* name;
    const char* sql;
    std::vector<std::string> expected;   // patterns that each match a plan row
    std::vector<std::string> forbidden;  // patterns that match no plan row
};

// Lines or transactions read by the company alone, or scanned whole.
const std::vector<std::string> kNeverInAnyPlan = {
    R"(^SCAN (tl|t)\b)",
    R"(^SEARCH (tl|t) .*\(company_id=\?\)$)",
};

const char* const kLinesWithARelation =
    R"(^SEARCH tl USING COVERING INDEX idx_tl_relation_lines \(company_id=\? AND relation_id>\?\)$)";
const char* const kPostedBookingsOfTheYears =
    R"(^SEARCH transactions USING COVERING INDEX idx_transactions_year_id \(company_id=\? AND fiscal_year<\?\)$)";

TEST(RelationReportPlans, EveryYearUpToTheOneAskedIsReadFromIndexesAlone) {
    UnanalyzedSchema database;
    const std::vector<PlanCase> cases = {
        {"relation lines", api::reports::kRelationLinesSql, {kLinesWithARelation}, {"transactions"}},
        {"posted bookings up to the year", api::reports::kPostedBookingsUpToYearSql, {kPostedBookingsOfTheYears},
         {"^SCAN"}},
        {"opening lines of items earlier years hold",
         api::reports::opening_lines_of_earlier_items_sql().c_str(),
         {R"(^SEARCH transactions USING COVERING INDEX idx_transactions_year_id \(company_id=\? AND fiscal_year<\?\)$)",
          R"(^SEARCH o USING INDEX idx_transactions_journal_year \(company_id=\? AND journal_id=\? AND fiscal_year<\?\)$)",
          R"(^SEARCH tl USING INDEX sqlite_autoindex_transaction_lines_1 \(company_id=\? AND transaction_id=\?\)$)",
          R"(^SEARCH e USING INDEX idx_tl_relation_invoice \(company_id=\? AND relation_id=\? AND invoice_ref=\?\)$)",
          R"(^SEARCH et USING INDEX sqlite_autoindex_transactions_1 \(company_id=\? AND id=\?\)$)"},
         {"idx_tl_account_", R"(^SEARCH (o|et) USING (COVERING )?INDEX idx_transactions_year_id)"}},
        {"profit and loss over given dates",
         api::reports::kAccountTotalsOfDatesSql,
         {R"(^SEARCH t USING INDEX idx_transactions_date \(company_id=\? AND date>\? AND date<\?\)$)",
          R"(^SEARCH tl USING INDEX sqlite_autoindex_transaction_lines_1 \(company_id=\? AND transaction_id=\?\)$)"},
         {"idx_tl_account_"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> never = kNeverInAnyPlan;
        never.insert(never.end(), c.forbidden.begin(), c.forbidden.end());
        expect_plan(database.db(), c.sql, c.expected, never);
    }
}

}  // namespace
