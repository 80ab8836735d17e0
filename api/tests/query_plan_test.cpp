// The queries that run for every booking made, changed or deleted, held to the index
// they must seek by. The plans are read on a database of the real schema without
// planner statistics, as it is right after an import: there SQLite assumes that a
// company holds a handful of rows, and a query it can answer by walking a company's
// bookings or a date range costs what the company holds instead of what it touches.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "query_plan.hpp"
#include "unanalyzed_schema.hpp"
#include "vorandel/api/checks/check_queries.hpp"
#include "vorandel/api/journal/duplicates.hpp"
#include "vorandel/api/yearend/yearend_queries.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/transaction_maintenance_store.hpp"

using namespace vorandel;
namespace fs = std::filesystem;
using test_support::plan_text;
using test_support::query_plan;
using test_support::UnanalyzedSchema;

namespace {

struct PlanCase {
    const char* name;
    std::string sql;
    // Plan rows that must be there, in this order (other rows may come in between).
    std::vector<std::string> seeks;
    // Aliases of the books' tables that may never be read by company alone.
    std::vector<std::string> narrow;
};

const char* const kTransactionByNumber = "USING INDEX sqlite_autoindex_transactions_1 (company_id=? AND id=?)";

}  // namespace

TEST(QueryPlans, BookingAndMaintenanceQueriesSeekByTheirNarrowIndex) {
    UnanalyzedSchema schema;
    // The relation's lines of the window from the one index that holds all that is read.
    const std::string relation_window =
        "SEARCH l USING COVERING INDEX idx_tl_relation_lines (company_id=? AND relation_id=? AND booking_date>? AND "
        "booking_date<?)";
    const std::string booking_of_line = std::string("SEARCH t ") + kTransactionByNumber;
    const std::vector<PlanCase> cases = {
        {"VAT rate check: the relation's lines and bookings in the window",
         api::checks::queries::kVatHistory,
         {relation_window},
         {"l"}},
        {"outlier check: the relation's amounts on the account",
         api::checks::queries::kOutlierHistory,
         {relation_window},
         {"l"}},
        {"duplicate invoice check: the bookings with the relation's reference",
         api::checks::queries::kDuplicateInvoiceMatches,
         {"SEARCH l USING INDEX idx_tl_relation_invoice (company_id=? AND relation_id=? AND invoice_ref=?)",
          booking_of_line},
         {"l", "t"}},
        {"duplicate booking: earlier lines of the same account and amount",
         api::journal::queries::kCandidatesByAccount,
         {"SEARCH l USING COVERING INDEX idx_tl_account_amount (company_id=? AND account_id=? AND amount=? AND "
          "debit_credit=?)",
          booking_of_line},
         {"l", "t"}},
        {"duplicate booking: a candidate's debit lines",
         api::journal::queries::kDebitAmounts,
         {"SEARCH transaction_lines USING INDEX sqlite_autoindex_transaction_lines_1 (company_id=? AND "
          "transaction_id=?)"},
         {"transaction_lines"}},
        {"reversal link of a booking to change or delete",
         storage::queries::kReversalLink,
         {std::string("SEARCH t ") + kTransactionByNumber,
          "SEARCH x USING INDEX idx_transactions_reverses (company_id=? AND reverses_id=?)"},
         {"t", "x"}},
        {"stornos of a booking to reverse, and the rejections of each",
         storage::queries::kCountReversals,
         {"SEARCH s USING INDEX idx_transactions_reverses (company_id=? AND reverses_id=?)",
          "SEARCH ar USING INDEX idx_approval_requests_tx (company_id=? AND transaction_id=?)"},
         {"s", "ar"}},
        {"number control: invoice references of a year",
         storage::queries::kInvoiceRefs,
         {"SEARCH t USING INDEX idx_transactions_year_id (company_id=? AND fiscal_year=?)",
          "SEARCH l USING INDEX sqlite_autoindex_transaction_lines_1 (company_id=? AND transaction_id=?)"},
         {"t", "l"}},
        {"year-end close: the year's profit-and-loss lines",
         api::yearend::queries::kProfitLossLines,
         {"SEARCH t USING COVERING INDEX idx_transactions_year_id (company_id=? AND fiscal_year=?)",
          "SEARCH tl USING INDEX sqlite_autoindex_transaction_lines_1 (company_id=? AND transaction_id=?)"},
         {"t", "tl"}},
        {"year-end close: the year's balance lines for the opening booking",
         api::yearend::queries::kBalanceLines,
         {"SEARCH t USING COVERING INDEX idx_transactions_year_id (company_id=? AND fiscal_year=?)",
          "SEARCH tl USING INDEX sqlite_autoindex_transaction_lines_1 (company_id=? AND transaction_id=?)"},
         {"t", "tl"}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = query_plan(schema.db(), c.sql);
        const std::string text = plan_text(plan);
        auto at = plan.begin();
        for (const auto& seek : c.seeks) {
            at = std::find_if(at, plan.end(), [&](const std::string& row) { return row.ends_with(seek); });
            ASSERT_NE(at, plan.end()) << "no \"" << seek << "\" in: " << text;
            ++at;
        }
        for (const auto& row : plan) {
            EXPECT_FALSE(row.starts_with("SCAN ")) << text;
            EXPECT_EQ(row.find("idx_transactions_date"), std::string::npos) << text;
            for (const auto& alias : c.narrow) {
                const bool by_company_alone =
                    row.starts_with("SEARCH " + alias + " ") && row.ends_with("(company_id=?)");
                EXPECT_FALSE(by_company_alone) << text;
            }
        }
    }
}
