// The demo-data wipe takes the company's bookings away as a delete does, over HTTP: what
// rested on each (a margin good, a provider's confirmed payment, an asset's depreciation, a
// revaluation's items, a staged bank line and the marks a storno or a capital correction
// left) follows it in the same write, so nothing is left naming a booking that is gone and
// the payment can be booked again, once.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "provider_fixture.hpp"
#include "vorandel/ledger/dates.hpp"

using provider_testing::error_key;
using provider_testing::json;

namespace {

// The columns that name a booking of the company, each read as a number.
struct Naming {
    const char* table;
    const char* column;
};
constexpr Naming kNaming[] = {
    {"bank_staging_lines", "booked_transaction_id"},
    {"integration_events", "transaction_id"},
    {"margin_goods", "purchase_transaction_id"},
    {"margin_goods", "sale_transaction_id"},
    {"margin_reversed_sales", "sale_transaction_id"},
    {"fixed_asset_depreciation_lines", "transaction_id"},
    {"fx_revaluation_items", "transaction_id"},
    {"fx_settlement_lines", "transaction_id"},
    {"fx_line_counts", "transaction_id"},
    {"documents", "transaction_id"},
    {"transaction_line_analysis", "transaction_id"},
    {"anomaly_dismissals", "transaction_id"},
};

}  // namespace

// The demo data loaded into company "default", and beside it: a Mollie payment of 37.50
// confirmed into a booking, a chair bought as a margin good for 120.00 (its purchase booked
// on 30000), a machine of 6,000.00 depreciated for the year, an invoice of USD 100.00 booked
// at 92.00 and revalued at 0.95 (3.00), a staged line of 50.00 booked and reversed (the
// storno's mark of the line), and the capital-correction mark of a demo booking. The wipe
// leaves the nine demo bookings and nothing that names another: the payment's draft is back
// in review, the chair gone with the books and 30000 empty, the machine kept without its
// depreciation, no revaluation item, the line in the inbox and no mark. The payment is then
// confirmed once into the new books, and a sync drafts and books nothing.
TEST(DemoWipe, AWipeAsksWhatRestsOnEveryBookingAndLeavesNothingNamingOne) {
    provider_testing::ProviderFixture f;
    const std::string y = std::to_string(static_cast<int>(vorandel::today_utc().year()));
    ASSERT_EQ(f.ok("POST", "/api/v1/demo/seed", {{"company_id", "default"}})["transactions"], 9);
    for (const auto& [account, type] : std::vector<std::pair<std::string, std::string>>{
             {"30000", "Balance"}, {"15030", "Balance"}, {"02100", "Balance"}, {"80090", "ProfitLoss"},
             {"40090", "ProfitLoss"}}) {
        f.exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('default', '" + account +
               "', 'Rekening " + account + "', '" + type + "')");
    }

    // The payment, drafted on the demo bank and sales accounts and confirmed.
    const json eur{{"currency", "EUR"}, {"value", "37.50"}};
    const json payment{{"resource", "payment"}, {"id", "tr_w"}, {"status", "paid"}, {"amount", eur},
                       {"settlementAmount", eur}, {"description", "Order 7"}, {"paidAt", y + "-03-04T10:00:00+00:00"}};
    const auto page = [](const char* key, const json& items) {
        return json{{"_embedded", {{key, items}}}, {"_links", {{"next", nullptr}}}}.dump();
    };
    f.fake.reply("GET", "/payments", 200, page("payments", json::array({payment})));
    for (const char* none : {"settlements", "refunds", "chargebacks"}) {
        f.fake.reply("GET", std::string("/") + none, 200, page(none, json::array()));
    }
    const std::string integration =
        f.create("mollie", {{"api_key", "test_x"}},
                 {{"bank_mollie_account_id", "11001"}, {"default_revenue_account_id", "80002"}}, true);
    f.confirm_into_memorial(integration);
    ASSERT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + integration)["events_processed"], 1);
    const std::string draft = f.text("SELECT id FROM integration_events WHERE external_id = 'tr_w'");
    const std::int64_t paid = f.ok("POST", "/api/v1/integrations/drafts/confirm?id=" + draft, json::object())
                                  .value("transaction_id", std::int64_t{0});
    ASSERT_GT(paid, 0);

    // The chair.
    f.ok("POST", "/api/v1/margin/goods",
         {{"company_id", "default"}, {"description", "Stoel"}, {"purchase_date", y + "-03-01"},
          {"purchase_price", "120.00"}, {"auto_book", true}, {"journal_id", "MEMO"}, {"payment_account", "11001"}});
    const std::int64_t bought = f.count("SELECT purchase_transaction_id FROM margin_goods");
    ASSERT_GT(bought, 0);

    // The machine and its depreciation of the year.
    f.exec("INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price, depreciation_years, "
           "expense_account_id, accumulated_depreciation_account_id) VALUES ('fa-1', 'default', 'Machine', '" + y +
           "-01-01', '6000.00', 5, '40100', '02100')");
    f.ok("POST", "/api/v1/annual-report/fixed-assets/post-depreciation?year=" + y);
    ASSERT_EQ(f.count("SELECT COUNT(*) FROM fixed_asset_depreciation_lines"), 1);

    // The dollar invoice and its revaluation in March.
    f.exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '0.92', '" + y +
           "-02-01'), ('USD', 'EUR', '0.95', '" + y + "-03-01');"
           "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
           "currency) VALUES ('default', 900, 'VERKOOP', 'Invoice USD', 2, " + y + ", '" + y + "-02-10', 'USD');"
           "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
           "description, amount, debit_credit, relation_id, invoice_ref, base_amount) VALUES ('default', 900, 1, "
           "'13010', '" + y + "-02-10', 'f', '100.00', 'Debit', 'CUST-EU-001', 'INV-USD', '92.00'), ('default', 900, "
           "2, '80003', '" + y + "-02-10', 'f', '100.00', 'Credit', NULL, NULL, '92.00')");
    const json revalued = f.ok("POST", "/api/v1/currency/revalue/apply?year=" + y + "&period=3");
    ASSERT_EQ(revalued.value("status", ""), "posted") << revalued.dump();
    ASSERT_EQ(revalued.value("total_gain", ""), "3.00") << revalued.dump();
    ASSERT_EQ(f.count("SELECT COUNT(*) FROM fx_revaluation_items"), 1);

    // The staged line, booked and reversed; the capital-correction mark of demo booking 1.
    f.exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, dedup_hash) "
           "VALUES ('default', '" + y + "-03-05', '50.00', 'Credit', 'Betaling', 'h-wipe')");
    const std::int64_t line = f.count("SELECT id FROM bank_staging_lines");
    f.ok("POST", "/api/v1/bank/book",
         {{"company_id", "default"},
          {"journal_id", "BANK"},
          {"bank_account_id", "11001"},
          {"entries", json::array({{{"date", y + "-03-05"}, {"amount", "50.00"}, {"credit_debit", "Credit"},
                                    {"description", "Betaling"}, {"counter_account_id", "80002"},
                                    {"staging_id", line}}})}});
    const std::int64_t banked = f.count("SELECT booked_transaction_id FROM bank_staging_lines");
    ASSERT_GT(banked, 0);
    f.ok("POST", "/api/v1/transactions/reverse", {{"id", banked}});
    ASSERT_EQ(f.count("SELECT COUNT(*) FROM server_marks WHERE key = 'bank_line_given_back_" + std::to_string(banked) +
                      "'"),
              1);
    f.exec("INSERT INTO server_marks (company_id, key, value) VALUES ('default', 'capital_correction_1', '" + y + "')");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM margin_goods WHERE status = 'in_stock'"), 1);

    const json wiped = f.ok("POST", "/api/v1/demo/seed", {{"company_id", "default"}, {"wipe_existing", true}});
    EXPECT_EQ(wiped["transactions"], 9);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), 9);
    for (const auto& n : kNaming) {
        SCOPED_TRACE(std::string(n.table) + "." + n.column);
        EXPECT_EQ(f.count(std::string("SELECT COUNT(*) FROM ") + n.table + " r WHERE r." + n.column +
                          " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM transactions t WHERE t.company_id = r.company_id "
                          "AND t.id = CAST(r." + n.column + " AS INTEGER))"),
                  0);
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM server_marks"), 0);
    // The payment is back in review, to be booked by a person; the booking it came back from
    // is kept as that, not as its booking.
    EXPECT_EQ(f.text("SELECT match_status || '|' || IFNULL(transaction_id, '-') || '|' || "
                     "returned_from_transaction_id FROM integration_events WHERE id = '" + draft + "'"),
              "pending_review|-|" + std::to_string(paid));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM margin_goods"), 0);
    EXPECT_EQ(f.ok("GET", "/api/v1/margin/goods").dump().find("Stoel"), std::string::npos);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transaction_lines WHERE account_id = '30000'"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM fixed_assets WHERE id = 'fa-1'"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM fixed_asset_depreciation_lines"), 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM fx_revaluation_items"), 0);
    EXPECT_EQ(f.text("SELECT status || ':' || IFNULL(booked_transaction_id, '-') FROM bank_staging_lines"),
              "unbooked:-");

    // Booked again, once: 11001 holds the demo's 21.00 and the payment's 37.50.
    const std::int64_t bookings = f.count("SELECT COUNT(*) FROM transactions");
    const std::int64_t again = f.ok("POST", "/api/v1/integrations/drafts/confirm?id=" + draft, json::object())
                                   .value("transaction_id", std::int64_t{0});
    EXPECT_GT(again, paid);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), bookings + 1);
    EXPECT_EQ(f.text("SELECT group_concat(account_id || ' ' || debit_credit || ' ' || amount, '; ') FROM (SELECT * "
                     "FROM transaction_lines WHERE transaction_id = " + std::to_string(again) + " ORDER BY line_nr)"),
              "11001 Debit 37.50; 80002 Credit 37.50");
    EXPECT_EQ(f.text("SELECT printf('%d', SUM(CASE debit_credit WHEN 'Debit' THEN 1 ELSE -1 END * "
                     "CAST(REPLACE(amount, '.', '') AS INTEGER))) FROM transaction_lines WHERE account_id = '11001'"),
              "5850");
    const auto twice = f.call("POST", "/api/v1/integrations/drafts/confirm?id=" + draft, json::object());
    EXPECT_EQ(twice.status, 400) << twice.body;
    EXPECT_EQ(error_key(twice), "error.integrations.config");
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + integration)["events_processed"], 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), bookings + 1);
}
