// A write that changes a receivable or payable reads, for each booking it touches, which
// items the booking names and what its lines count in their items' currencies, and a count
// asks of a booking whether it books exchange results alone. On the
// schema as the migrations leave it and without planner statistics, each read seeks by the
// booking's key, never through a company's lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query_plan.hpp"
#include "unanalyzed_schema.hpp"
#include "vorandel/api/currency/line_counts.hpp"

using namespace vorandel;
using test_support::expect_plan;
using test_support::UnanalyzedSchema;

TEST(ExchangeResultPlans, ABookingsLinesAreReadByItsKey) {
    UnanalyzedSchema database;
    struct Case {
        const char* sql;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {api::currency::queries::kNamedItems,
         {R"(^SEARCH transaction_lines USING INDEX sqlite_autoindex_transaction_lines_1 \(company_id=\? AND )"
          R"(transaction_id=\?\)$)"}},
        {api::currency::queries::kBookingLines,
         {R"(^SEARCH transaction_lines USING INDEX sqlite_autoindex_transaction_lines_1 \(company_id=\? AND )"
          R"(transaction_id=\?\)$)"}},
        {api::currency::queries::kCountsOfBooking,
         {R"(^SEARCH c USING .*\(company_id=\? AND transaction_id=\?( AND line_nr=\?)?\)$)",
          R"(^SEARCH tl USING .*\(company_id=\? AND transaction_id=\?( AND line_nr=\?)?\)$)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        expect_plan(database.db(), c.sql, c.expected, {R"(^SCAN )", R"(\(company_id=\?\)$)"});
    }
}

// The count of items reads the lines that carry an invoice reference, of one item, one
// relation or the whole company, and never every line of the company; whether an
// opening's line has earlier lines of its item, by its item's lines and their bookings'
// keys, never through the earlier years' bookings.
TEST(ExchangeResultPlans, TheCountReadsTheLinesOfItemsAlone) {
    UnanalyzedSchema database;
    using api::currency::ItemKey;
    using api::currency::ItemScope;
    const ItemScope scopes[] = {
        ItemScope{},
        ItemScope{.account_prefix = "13"},
        ItemScope{.account_prefix = "16", .relation_id = "ACME"},
        ItemScope{.item = ItemKey{"13000", "ACME", "INV-1"}, .leaving_out = 7},
        ItemScope{.item = ItemKey{"13000", std::nullopt, "INV-1"}},
        ItemScope{.up_to = std::pair{2025, 12U}},
        ItemScope{.invoice = api::currency::InvoiceOf{"ACME", "INV-1"}},
        ItemScope{.invoice = api::currency::InvoiceOf{std::nullopt, "INV-1"}},
    };
    for (const auto& scope : scopes) {
        const std::string sql = api::currency::item_lines_query(scope);
        SCOPED_TRACE(sql);
        expect_plan(database.db(), sql,
                    {R"(^SEARCH tl USING INDEX idx_tl_relation_invoice \(company_id=\?)",
                     R"(^SEARCH e USING INDEX idx_tl_relation_invoice \(company_id=\? AND relation_id=\? AND )"
                     R"(invoice_ref=\?\)$)",
                     R"(^SEARCH et USING INDEX sqlite_autoindex_transactions_1 \(company_id=\? AND id=\?\)$)"},
                    {R"(^SCAN (tl|t|e|et)\b)", R"(USING (COVERING )?INDEX idx_tl_account)",
                     R"(^SEARCH et USING (COVERING )?INDEX idx_transactions_year_id)"});
    }
    // The currency an item whose invoice was reversed keeps, read from that item's lines.
    expect_plan(database.db(), api::currency::reversed_openings_sql(),
                {R"(^SEARCH tl USING INDEX idx_tl_relation_invoice \(company_id=\? AND relation_id=\? AND )"
                 R"(invoice_ref=\?\)$)",
                 R"(^SEARCH t USING INDEX sqlite_autoindex_transactions_1 \(company_id=\? AND id=\?\)$)"},
                {R"(^SCAN (tl|t|x)\b)", R"(USING (COVERING )?INDEX idx_tl_account)"});
}

// The revaluation's write reads the items that bookings after its period name, the audit
// file the items its year's lines name: through the bookings of those periods and their
// lines by key, never through every booking or line of the company; and the company's
// count of item changes by its key. The one-time count reads a company's invoices in the
// order of their index, without sorting them.
TEST(ExchangeResultPlans, TheItemsOfSomePeriodsAreReadThroughTheirBookings) {
    UnanalyzedSchema database;
    for (const char* sql : {api::currency::queries::kItemsNamedAfter, api::currency::queries::kItemsNamedInYear}) {
        SCOPED_TRACE(sql);
        expect_plan(database.db(), sql,
                    {R"(^SEARCH t USING (COVERING )?INDEX \w+ \(company_id=\? AND fiscal_year)",
                     R"(^SEARCH tl USING INDEX sqlite_autoindex_transaction_lines_1 \(company_id=\? AND )"
                     R"(transaction_id=\?\)$)"},
                    {R"(^SCAN )", R"(\(company_id=\?\)$)"});
    }
    expect_plan(database.db(), api::currency::queries::kInvoicesOfCompany,
                {R"(^SEARCH transaction_lines USING COVERING INDEX idx_tl_relation_invoice \(company_id=\?\)$)"},
                {R"(^SCAN )", R"(TEMP B-TREE)"});
    expect_plan(database.db(), api::currency::queries::kItemChanges,
                {R"(^SEARCH companies USING INDEX sqlite_autoindex_companies_1 \(id=\?\)$)"}, {R"(^SCAN )"});
}
