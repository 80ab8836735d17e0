// The look-ups that recognise what the books already hold run once per booking of an
// import: an audit file's booking under its number, an imported entry's invoice. On the
// schema as the migrations leave it and without planner statistics (as right after the
// first import of a year), each must seek by its index, never read a company's or a
// journal's bookings once per booking of the file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query_plan.hpp"
#include "unanalyzed_schema.hpp"
#include "vorandel/api/journal/duplicates.hpp"
#include "vorandel/api/xaf/xaf.hpp"

using namespace vorandel;
using test_support::expect_plan;
using test_support::UnanalyzedSchema;

TEST(ImportLookupPlans, WhatTheBooksHoldIsFoundByItsIndex) {
    UnanalyzedSchema database;
    struct Case {
        const char* sql;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {api::xaf::queries::kBookingsUnderNumber,
         {R"(^SEARCH transactions USING INDEX idx_transactions_source_ref \(company_id=\? AND fiscal_year=\? AND )"
          R"(journal_id=\? AND source_ref=\?\)$)"}},
        {api::xaf::queries::kUnnumberedBookingsOn,
         {R"(^SEARCH transactions USING INDEX idx_transactions_(journal_year \(company_id=\? AND journal_id=\? AND )"
          R"(fiscal_year=\?\)|date \(company_id=\? AND date=\?\))$)"}},
        {api::journal::queries::kBookedInvoice,
         {R"(^SEARCH l USING INDEX idx_tl_relation_invoice \(company_id=\? AND relation_id=\? AND invoice_ref=\?\)$)",
          R"(^SEARCH t USING .*\(company_id=\? AND id=\?\)$)",
          R"(^SEARCH s USING .*INDEX idx_transactions_reverses \(company_id=\? AND reverses_id=\?\)$)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        expect_plan(database.db(), c.sql, c.expected,
                    {R"(^SCAN (transactions|l|t|s)\b)", R"(\(company_id=\?\)$)"});
    }
}
