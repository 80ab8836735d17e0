// Receivables and payables in a foreign currency over HTTP, as a wholesaler with American
// and British customers and suppliers keeps them: the booking that pays an item in full
// carries its exchange result, a payment in euros counts in the item's currency at the
// day's rate, a held payment settles when its decision posts it, and the revaluation values
// what is still open, names what it cannot value and books once per period. Every figure
// is worked out by hand in the comments beside it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <latch>
#include <thread>
#include <tuple>

#include "currency_books.hpp"
#include "vorandel/api/journal/exchange_results.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace vorandel::test_support::currency_books;

// USD 10,000.00 invoiced at 0.95 (EUR 9,500.00) and paid in full at 0.91 (EUR 9,100.00):
// the payment's booking carries the EUR 400.00 left on the receivable as a loss, so the
// receivable, the open items, the debtors, the ageing and the bank matcher see nothing
// owed, and the year's profit and loss holds the loss. A storno of the payment reverses
// its result with it; a change of the payment's rate books its result afresh, once.
TEST(Settlement, AnInvoicePaidInFullAtAnotherRateCarriesItsResult) {
    Books b;
    b.rate("USD", "0.95", "2025-03-01");
    b.rate("USD", "0.91", "2025-05-01");
    const auto invoice = b.book("2025-03-10", {{"13000", "10000.00", "Debit", "ACME", "INV-1"},
                                               {"80004", "10000.00", "Credit"}}, "USD");
    ASSERT_EQ(b.lines_of(invoice), "1 13000 Debit 10000.00 9500.00 ACME INV-1; 2 80004 Credit 10000.00 9500.00 - -");
    EXPECT_EQ(b.open_items(), "INV-1 9500.00; ");

    const std::vector<EntryLine> paid = {{"11000", "10000.00", "Debit"}, {"13000", "10000.00", "Credit", "ACME", "INV-1"}};
    const auto payment = b.book("2025-05-12", paid, "USD");
    // 9,500.00 − 9,100.00 = 400.00 left on the debit side: credited to the item, a loss.
    EXPECT_EQ(b.lines_of(payment),
              "1 11000 Debit 10000.00 9100.00 - -; 2 13000 Credit 10000.00 9100.00 ACME INV-1; "
              "3 13000 Credit 0.00 400.00 ACME INV-1; 4 40090 Debit 0.00 400.00 ACME INV-1");
    EXPECT_EQ(db_text(b.db, "SELECT group_concat(description || '|' || COALESCE(doc_ref, '-'), ';') FROM (SELECT * FROM "
                            "transaction_lines WHERE transaction_id = " + std::to_string(payment) +
                                " AND line_nr > 2 ORDER BY line_nr)"),
              "Koersverschil USD factuur INV-1|INV-1;Koersverschil USD factuur INV-1|-");

    EXPECT_TRUE(b.balance(2025, "13000").is_zero());
    EXPECT_EQ(b.open_items(), "");
    EXPECT_EQ(b.owed("debtors", 2025), "total 0");
    EXPECT_EQ(b.aged("debtors", 2025), "total 0");
    // Revenue 9,500.00 less the loss of 400.00.
    EXPECT_EQ(b.profit_loss(2025), "80004 9500.00; 40090 400.00; net 9100.00");
    // A bank line of the 400.00 an earlier version left open is matched to no invoice.
    EXPECT_EQ(b.matched(kRelationIban, "400,00", "250602"), "-");

    // The storno mirrors all four lines and generates nothing: the invoice is open again.
    const json reversed = b.ok(b.post("/api/v1/transactions/reverse", json{{"id", payment}}));
    const std::int64_t storno = reversed["reversal_id"];
    EXPECT_EQ(b.lines_of(storno),
              "1 11000 Credit 10000.00 9100.00 - -; 2 13000 Debit 10000.00 9100.00 ACME INV-1; "
              "3 13000 Debit 0.00 400.00 ACME INV-1; 4 40090 Credit 0.00 400.00 ACME INV-1");
    EXPECT_EQ(b.open_items(), "INV-1 9500.00; ");
    EXPECT_EQ(b.owed("debtors", this_year()), "ACME 9500.00; total 9500.00");

    // Paid again, then the payment changed to 0.90 (EUR 9,000.00): its lines come back as
    // its user read them, and the result is booked afresh, 500.00, once.
    const auto again = b.book("2025-05-12", paid, "USD");
    EXPECT_EQ(b.open_items(), "");
    json changed = Books::entry("2025-05-12", paid, "USD");
    changed["id"] = again;
    changed["exchange_rate"] = "0.90";
    for (const auto& generated : {EntryLine{"13000", "0.00", "Credit", "ACME", "INV-1"},
                                  EntryLine{"40090", "0.00", "Debit", "ACME", "INV-1"}}) {
        json line = memorial_entry("default", 2025, 5, "2025-05-12", {generated})["lines"][0];
        line["line_nr"] = changed["lines"].size() + 1;
        changed["lines"].push_back(line);
    }
    const auto updated = b.server.client().request("PUT", "/api/v1/transactions/update", changed.dump(), b.auth);
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(b.lines_of(again),
              "1 11000 Debit 10000.00 9000.00 - -; 2 13000 Credit 10000.00 9000.00 ACME INV-1; "
              "3 13000 Credit 0.00 500.00 ACME INV-1; 4 40090 Debit 0.00 500.00 ACME INV-1");
    EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM fx_settlement_lines WHERE transaction_id = " + std::to_string(again)),
              2);
    // The storno lies in this year: what ACME owes counts every year up to it.
    EXPECT_EQ(b.owed("debtors", this_year()), "total 0");
    EXPECT_EQ(b.open_items(), "");
}

// The built-in charts hold no exchange-result accounts: a payment that settles an item at
// another rate is refused naming the account and the setting that chooses it, and nothing
// is stored; once the setting names an account of the chart, the same payment books its
// result there. A payment that leaves the item open needs no result account.
TEST(Settlement, AResultOnAnAccountTheChartLacksIsRefusedNamingItsSetting) {
    Books b;
    db_exec(b.db, "DELETE FROM ledger_accounts WHERE company_id = 'default' AND id IN ('40090', '80090')");
    b.rate("USD", "0.95", "2025-03-01");
    b.rate("USD", "0.91", "2025-05-01");
    b.book("2025-03-10", {{"13000", "10000.00", "Debit", "ACME", "INV-7"}, {"80004", "10000.00", "Credit"}}, "USD");
    const auto bookings = [&] { return db_scalar(b.db, "SELECT COUNT(*) FROM transactions"); };
    const std::int64_t before = bookings();

    // USD 4,000.00 of 10,000.00: the item stays open, no result is due.
    b.book("2025-05-12", {{"11000", "4000.00", "Debit"}, {"13000", "4000.00", "Credit", "ACME", "INV-7"}}, "USD");
    ASSERT_EQ(bookings(), before + 1);

    // The rest at 0.91: EUR 9,500.00 - 3,640.00 - 5,460.00 = 400.00 left, a loss.
    const json rest = Books::entry("2025-05-20", {{"11000", "6000.00", "Debit"},
                                                  {"13000", "6000.00", "Credit", "ACME", "INV-7"}}, "USD");
    auto refused = b.post("/api/v1/journals/book?force=true", rest);
    EXPECT_EQ(refused.status, 400) << refused.body;
    const json answer = json::parse(refused.body, nullptr, false);
    EXPECT_EQ(answer.value("error_key", ""), "error.currency.result_account_missing");
    EXPECT_EQ(answer["error_params"], (json{{"account_id", "40090"}, {"setting", "fx_loss_account"}}));
    EXPECT_EQ(bookings(), before + 1);
    EXPECT_EQ(b.open_items(), "INV-7 5860.00; ");

    ASSERT_EQ(b.post("/api/v1/settings/", json{{"key", "fx_loss_account"}, {"value", "49000"}}).status, 200);
    const auto paid = b.book(rest);
    EXPECT_EQ(b.lines_of(paid), "1 11000 Debit 6000.00 5460.00 - -; 2 13000 Credit 6000.00 5460.00 ACME INV-7; "
                                "3 13000 Credit 0.00 400.00 ACME INV-7; 4 49000 Debit 0.00 400.00 ACME INV-7");
    EXPECT_EQ(b.open_items(), "");
}

// USD 10,000.00 invoiced at 0.95 (9,500.00), 4,000.00 paid at 0.92 (3,680.00): nothing
// settled, no result. The year end values the 6,000.00 left at 0.90: 5,400.00 against the
// 5,820.00 booked, a loss of 420.00. The year is closed; the rest, paid in February at 0.93
// (5,580.00), settles the item and books what the revaluation left: 5,400.00 − 5,580.00,
// a gain of 180.00, once. Together −240.00 = 4,000 × (0.92 − 0.95) + 6,000 × (0.93 − 0.95).
TEST(Settlement, APartPaymentThenTheRestInTheNextYearAfterTheYearEndRevaluation) {
    Books b;
    b.rate("USD", "0.95", "2025-10-01");
    b.rate("USD", "0.92", "2025-11-01");
    b.rate("USD", "0.90", "2025-12-01");
    b.rate("USD", "0.93", "2026-02-01");
    b.book("2025-10-15", {{"13000", "10000.00", "Debit", "ACME", "INV-2"}, {"80004", "10000.00", "Credit"}}, "USD");
    const auto part = b.book("2025-11-20", {{"11000", "4000.00", "Debit"}, {"13000", "4000.00", "Credit", "ACME", "INV-2"}},
                             "USD");
    EXPECT_EQ(b.lines_of(part), "1 11000 Debit 4000.00 3680.00 - -; 2 13000 Credit 4000.00 3680.00 ACME INV-2");
    EXPECT_EQ(b.open_items(), "INV-2 5820.00; ");

    const json preview = b.ok(b.get(b.revalue("preview", 2025, 12)));
    EXPECT_EQ(preview["items"], json::array({preview_item("13000", "ACME", "INV-2", "USD", "6000.00", "5820.00",
                                                          "5400.00", "-420.00")}));
    EXPECT_EQ(preview["unvalued"], json::array());
    const json posted = b.ok(b.post(b.revalue("apply", 2025, 12)));
    EXPECT_EQ(posted["status"], "posted");
    EXPECT_EQ(posted["total_loss"], "420.00");
    EXPECT_EQ(b.owed("debtors", 2025), "ACME 5400.00; total 5400.00");
    ASSERT_EQ(b.ok(b.post("/api/v1/yearend/2025/close?company_id=default"))["status"], "closed");

    const auto rest = b.book("2026-02-10", {{"11000", "6000.00", "Debit"}, {"13000", "6000.00", "Credit", "ACME", "INV-2"}},
                             "USD");
    EXPECT_EQ(b.lines_of(rest),
              "1 11000 Debit 6000.00 5580.00 - -; 2 13000 Credit 6000.00 5580.00 ACME INV-2; "
              "3 13000 Debit 0.00 180.00 ACME INV-2; 4 80090 Credit 0.00 180.00 ACME INV-2");
    EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM transaction_lines WHERE account_id IN ('40090', '80090') AND "
                              "invoice_ref = 'INV-2'"),
              2);
    EXPECT_EQ(b.profit_loss(2026), "80090 180.00; net 180.00");
    EXPECT_EQ(b.open_items(), "");
    EXPECT_EQ(b.owed("debtors", 2026), "total 0");
    EXPECT_EQ(b.aged("debtors", 2026), "total 0");
    // Settled and at nothing in euros: the next revaluation has nothing to book.
    EXPECT_EQ(b.ok(b.post(b.revalue("apply", 2026, 2)))["status"], "no_adjustments");
}

// A line in euros counts in the item's currency at the day's stored rate. Each case an
// invoice and a payment in euros; an item paid in full is settled (its result booked with
// the payment) and the year end does not revalue it; one paid in part stays open in its
// currency and is revalued as such.
TEST(Settlement, ItemsPaidInEurosAtTheDaysRate) {
    Books b;
    b.rate("GBP", "1.18", "2025-06-01");
    b.rate("GBP", "1.17", "2025-07-01");
    b.rate("GBP", "1.15", "2025-12-01");
    b.rate("USD", "0.95", "2025-06-01");
    b.rate("USD", "0.92", "2025-07-01");
    b.rate("USD", "0.90", "2025-12-01");
    struct Case {
        const char* what;
        std::vector<EntryLine> invoice;
        const char* currency;
        std::vector<EntryLine> payment;  // in euros
        const char* result;              // the payment's generated lines
    };
    const std::vector<Case> cases = {
        // GBP 2,000.00 at 1.18 = 2,360.00; paid 2,340.00 = GBP 2,000.00 at 1.17; 20.00 left: a loss.
        {"receivable in GBP paid in full",
         {{"13000", "2000.00", "Debit", "BRIT", "GB-1"}, {"80004", "2000.00", "Credit"}},
         "GBP",
         {{"11000", "2340.00", "Debit"}, {"13000", "2340.00", "Credit", "BRIT", "GB-1"}},
         "3 13000 Credit 20.00 - BRIT GB-1; 4 40090 Debit 20.00 - BRIT GB-1"},
        // USD 5,000.00 at 0.95 = 4,750.00 owed; paid 4,600.00 = USD 5,000.00 at 0.92; 150.00 less: a gain.
        {"payable in USD paid in full",
         {{"40060", "5000.00", "Debit"}, {"16000", "5000.00", "Credit", "SUP", "PI-7"}},
         "USD",
         {{"16000", "4600.00", "Debit", "SUP", "PI-7"}, {"11000", "4600.00", "Credit"}},
         "3 16000 Debit 150.00 - SUP PI-7; 4 80090 Credit 150.00 - SUP PI-7"},
        // GBP 2,000.00 at 1.18 = 2,360.00; paid 1,170.00 = GBP 1,000.00 at 1.17: open, no result.
        {"receivable in GBP paid in part",
         {{"13000", "2000.00", "Debit", "BRIT", "GB-2"}, {"80004", "2000.00", "Credit"}},
         "GBP",
         {{"11000", "1170.00", "Debit"}, {"13000", "1170.00", "Credit", "BRIT", "GB-2"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        b.book("2025-06-10", c.invoice, std::string(c.currency));
        const auto payment = b.book("2025-07-15", c.payment);
        const std::string lines = b.lines_of(payment);
        const auto third = lines.find("; 3 ");
        EXPECT_EQ(third == std::string::npos ? std::string() : lines.substr(third + 2), c.result);
    }
    EXPECT_EQ(b.open_items("debtor"), "GB-2 1190.00; ");
    EXPECT_EQ(b.open_items("creditor"), "");
    EXPECT_EQ(b.owed("debtors", 2025), "BRIT 1190.00; total 1190.00");
    EXPECT_EQ(b.owed("creditors", 2025), "total 0");
    EXPECT_EQ(b.aged("creditors", 2025), "total 0");
    // GB-2: GBP 1,000.00 open at 1.15 = 1,150.00 against 2,360.00 − 1,170.00 = 1,190.00 booked.
    const json preview = b.ok(b.get(b.revalue("preview", 2025, 12)));
    EXPECT_EQ(preview["items"], json::array({preview_item("13000", "BRIT", "GB-2", "GBP", "1000.00", "1190.00",
                                                          "1150.00", "-40.00")}));
    EXPECT_EQ(b.ok(b.post(b.revalue("apply", 2025, 12)))["total_loss"], "40.00");
    // Profit and loss: revenue 2,360.00 × 2, the gain of 150.00; the purchase 4,750.00, the
    // loss of 20.00 and the revaluation's 40.00.
    EXPECT_EQ(b.profit_loss(2025), "80004 4720.00; 80090 150.00; 40060 4750.00; 40090 60.00; net 60.00");
}

// A payment in euros on a day without a stored rate cannot be counted in the item's
// currency: the payment books no result, and the item stays open, unvalued. Once the day's
// rate is stored the item is settled in its currency for every reader (the list the bank
// matcher reads follows the rates), and the revaluation books the 20.00 left as realised.
TEST(Settlement, APaymentOnADayWithoutARateSettlesOnceTheRateIsStored) {
    Books b;
    // GBP 2,000.00 at the invoice's own 1.18 = 2,360.00; paid 2,340.00 on a day without a rate.
    json gbp = Books::entry("2025-06-10", {{"13000", "2000.00", "Debit", "BRIT", "GB-3"}, {"80004", "2000.00", "Credit"}},
                            "GBP");
    gbp["exchange_rate"] = "1.18";
    b.book(gbp);
    const auto payment = b.book("2025-07-15", {{"11000", "2340.00", "Debit"}, {"13000", "2340.00", "Credit", "BRIT", "GB-3"}});
    EXPECT_EQ(b.lines_of(payment), "1 11000 Debit 2340.00 - - -; 2 13000 Credit 2340.00 - BRIT GB-3");
    EXPECT_EQ(b.open_items(), "GB-3 20.00; ");
    EXPECT_EQ(b.matched(kBritishIban, "20,00", "250720"), "GB-3");
    EXPECT_EQ(b.ok(b.get(b.revalue("preview", 2025, 7)))["unvalued"],
              json::array({unvalued("13000", "BRIT", "GB-3", "GBP", "2025-07-15")}));

    // 2,340.00 at 1.17 is GBP 2,000.00.
    b.rate("GBP", "1.17", "2025-07-01");
    EXPECT_EQ(b.open_items(), "");
    EXPECT_EQ(b.matched(kBritishIban, "20,00", "250721"), "-");
    const json preview = b.ok(b.get(b.revalue("preview", 2025, 7)));
    EXPECT_EQ(preview["items"], json::array({preview_item("13000", "BRIT", "GB-3", "GBP", "0.00", "20.00", "0.00",
                                                          "-20.00")}));
    EXPECT_EQ(preview["unvalued"], json::array());
}

// A payment held by an approval counts on no item, so its result is decided when the
// decision posts it. USD 10,000.00 at 0.95 (9,500.00); the payment at 0.91 (9,100.00) is
// held; meanwhile May is revalued at 0.85: the whole 10,000.00 is open, 8,500.00, a loss
// of 1,000.00. Approved, the payment leaves 8,500.00 − 9,100.00 on the item: a gain of
// 600.00 in place of the loss of 400.00 it was stored with.
TEST(Settlement, AHeldPaymentSettlesWhenItsDecisionPostsIt) {
    Books b;
    const TestUser approver = create_user_with_session(b.db, "controller", {}, {"default"});
    db_exec(b.db, "INSERT INTO groups (id, company_id, name) VALUES ('G', 'default', 'Goedkeurders');"
                  "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('default', '" + approver.id + "', 'G')");
    b.ok(b.post("/api/v1/approvals/rules/create?company_id=default",
                {{"name", "Bank"}, {"trigger", {{"type", "journal"}, {"journal_id", "BANK"}}},
                 {"approver_group_id", "G"}, {"mode", "hard"}}));
    b.rate("USD", "0.95", "2025-03-01");
    b.rate("USD", "0.91", "2025-05-01");
    b.rate("USD", "0.85", "2025-05-20");
    b.book("2025-03-10", {{"13000", "10000.00", "Debit", "ACME", "INV-H"}, {"80004", "10000.00", "Credit"}}, "USD");
    const auto payment = b.book("2025-05-12", {{"11000", "10000.00", "Debit"},
                                               {"13000", "10000.00", "Credit", "ACME", "INV-H"}}, "USD", "BANK");
    ASSERT_EQ(db_scalar(b.db, "SELECT is_posted FROM transactions WHERE id = " + std::to_string(payment)), 0);
    EXPECT_EQ(b.lines_of(payment),
              "1 11000 Debit 10000.00 9100.00 - -; 2 13000 Credit 10000.00 9100.00 ACME INV-H; "
              "3 13000 Credit 0.00 400.00 ACME INV-H; 4 40090 Debit 0.00 400.00 ACME INV-H");
    EXPECT_EQ(b.open_items(), "INV-H 9500.00; ");

    EXPECT_EQ(b.ok(b.post(b.revalue("apply", 2025, 5)))["total_loss"], "1000.00");
    EXPECT_EQ(b.open_items(), "INV-H 8500.00; ");

    const std::string request =
        db_text(b.db, "SELECT id FROM approval_requests WHERE transaction_id = " + std::to_string(payment));
    auto decided = b.server.client().post("/api/v1/approvals/decide?company_id=default",
                                          json{{"id", request}, {"decision", "approve"}}.dump(),
                                          session_headers(approver));
    ASSERT_EQ(decided.status, 200) << decided.body;
    ASSERT_EQ(db_scalar(b.db, "SELECT is_posted FROM transactions WHERE id = " + std::to_string(payment)), 1);
    EXPECT_EQ(b.lines_of(payment),
              "1 11000 Debit 10000.00 9100.00 - -; 2 13000 Credit 10000.00 9100.00 ACME INV-H; "
              "3 13000 Debit 0.00 600.00 ACME INV-H; 4 80090 Credit 0.00 600.00 ACME INV-H");
    EXPECT_TRUE(b.balance(2025, "13000").is_zero());
    EXPECT_EQ(b.open_items(), "");
    EXPECT_EQ(b.owed("debtors", 2025), "total 0");
    // 10,000 × (0.91 − 0.95) = −400.00: the revaluation's loss and the settlement's gain.
    EXPECT_EQ(b.profit_loss(2025), "80004 9500.00; 80090 600.00; 40090 1000.00; net 9100.00");
}

// An item the revaluation cannot value is named in the preview and in the apply's answer,
// and the others are booked: a CHF purchase booked at its invoice's own rate (no CHF rate
// stored), and a GBP invoice part paid in euros on a day without a GBP rate.
TEST(Revaluation, AnItemWithoutARateIsNamedAndTheOthersAreBooked) {
    Books b;
    b.rate("USD", "0.95", "2025-09-01");
    b.rate("USD", "0.90", "2025-12-01");
    json chf = Books::entry("2025-09-10", {{"40060", "1000.00", "Debit"}, {"16000", "1000.00", "Credit", "ZUR", "CH-1"}},
                            "CHF");
    chf["exchange_rate"] = "1.07";
    b.book(chf);
    json gbp = Books::entry("2025-07-10", {{"13000", "2000.00", "Debit", "BRIT", "GB-9"}, {"80004", "2000.00", "Credit"}},
                            "GBP");
    gbp["exchange_rate"] = "1.18";
    b.book(gbp);
    const auto part = b.book("2025-08-01", {{"11000", "500.00", "Debit"}, {"13000", "500.00", "Credit", "BRIT", "GB-9"}});
    EXPECT_EQ(b.lines_of(part), "1 11000 Debit 500.00 - - -; 2 13000 Credit 500.00 - BRIT GB-9");
    b.book("2025-09-15", {{"13000", "10000.00", "Debit", "ACME", "INV-5"}, {"80004", "10000.00", "Credit"}}, "USD");

    // INV-5: USD 10,000.00 at 0.90 = 9,000.00 against 9,500.00.
    const json items = json::array({preview_item("13000", "ACME", "INV-5", "USD", "10000.00", "9500.00", "9000.00",
                                                 "-500.00")});
    const json named = json::array({unvalued("13000", "BRIT", "GB-9", "GBP", "2025-08-01"),
                                    unvalued("16000", "ZUR", "CH-1", "CHF", "2025-12-31")});
    const json preview = b.ok(b.get(b.revalue("preview", 2025, 12)));
    EXPECT_EQ(preview["items"], items);
    EXPECT_EQ(preview["unvalued"], named);
    const json posted = b.ok(b.post(b.revalue("apply", 2025, 12)));
    EXPECT_EQ(posted["status"], "posted");
    EXPECT_EQ(posted["count"], 1);
    EXPECT_EQ(posted["total_loss"], "500.00");
    EXPECT_EQ(posted["unvalued"], named);
    EXPECT_EQ(b.lines_of(posted["transaction_id"]), "1 13000 Credit 500.00 500.00 ACME INV-5; 2 40090 Debit 500.00 500.00 ACME INV-5");
}

// December revalued at 12-31 (USD 10,000.00 at 0.85 = 8,500.00 against 9,500.00): asked
// again with another date it books nothing and names the booking; November, asked after
// it, is refused naming December's booking; the preview answers as the apply does.
TEST(Revaluation, OncePerPeriodAndNeverBeforeAStandingOne) {
    Books b;
    b.rate("USD", "0.95", "2025-10-01");
    b.rate("USD", "0.845", "2025-12-30");
    b.rate("USD", "0.85", "2025-12-31");
    b.book("2025-10-15", {{"13000", "10000.00", "Debit", "ACME", "INV-6"}, {"80004", "10000.00", "Credit"}}, "USD");
    const json december = b.ok(b.post(b.revalue("apply", 2025, 12)));
    ASSERT_EQ(december["status"], "posted");
    EXPECT_EQ(december["total_loss"], "1000.00");
    const std::string booking = december["transaction_id"].dump();

    struct Case {
        int period;
        const char* as_of;
        const char* key;
        json params;
    };
    for (const auto& c : std::vector<Case>{
             {12, "2025-12-30", "error.revaluation.already_posted", {{"transaction_id", booking}}},
             {12, "2025-12-31", "error.revaluation.already_posted", {{"transaction_id", booking}}},
             {11, "", "error.revaluation.later_period_posted",
              {{"transaction_id", booking}, {"fiscal_year", "2025"}, {"period", "12"}}},
         }) {
        for (const char* verb : {"apply", "preview"}) {
            SCOPED_TRACE(std::string(verb) + " " + std::to_string(c.period) + " " + c.as_of);
            const auto r = std::string(verb) == "apply" ? b.post(b.revalue(verb, 2025, c.period, c.as_of))
                                                         : b.get(b.revalue(verb, 2025, c.period, c.as_of));
            EXPECT_EQ(r.status, 409) << r.body;
            EXPECT_EQ(bank_testing::error_key(r), c.key);
            EXPECT_EQ(json::parse(r.body)["error_params"], c.params);
        }
    }
    EXPECT_EQ(b.revaluations(), 1);
    EXPECT_EQ(b.balance(2025, "13000"), *Decimal::parse("8500.00"));
}

// Two applies of one period at the same moment book once: the other is answered as a
// second apply is.
TEST(Revaluation, TwoAppliesAtOnceBookOnce) {
    Books b;
    b.rate("USD", "0.95", "2025-10-01");
    b.rate("USD", "0.90", "2025-12-01");
    b.book("2025-10-15", {{"13000", "10000.00", "Debit", "ACME", "INV-7"}, {"80004", "10000.00", "Credit"}}, "USD");
    std::latch start(2);
    std::vector<int> statuses(2);
    std::vector<std::thread> applies;
    for (std::size_t i = 0; i < 2; ++i) {
        applies.emplace_back([&, i] {
            start.arrive_and_wait();
            statuses[i] = b.post(b.revalue("apply", 2025, 12)).status;
        });
    }
    for (auto& t : applies) t.join();
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
    EXPECT_EQ(b.revaluations(), 1);
    // 10,000.00 at 0.90 = 9,000.00: 500.00 off the receivable, once.
    EXPECT_EQ(b.balance(2025, "13000"), *Decimal::parse("9000.00"));
}

// The apply computes on a reader and books in a write of its own; what another write
// changed in between is booked as the books then stand. Read for November at 0.92: USD
// 10,000.00 of INV-A (9,500.00) worth 9,200.00, USD 1,000.00 of INV-B (950.00) worth 920.00.
// Then USD 4,000.00 of INV-A is paid in November at 0.94 (3,760.00), and INV-B in full in
// December at 0.90 (900.00), carrying a loss of 50.00. The booking counts again: INV-A's
// USD 6,000.00 left are worth 5,520.00 against 5,740.00, a loss of 220.00; and the December
// payment, found inside the write, then carries 920.00 - 900.00 = 20.00.
TEST(Revaluation, WritesBetweenItsReadingAndItsBookingAreBookedAsTheyStand) {
    Books b;
    b.rate("USD", "0.95", "2025-10-01");
    b.rate("USD", "0.92", "2025-11-01");
    b.rate("USD", "0.90", "2025-12-01");
    b.book("2025-10-15", {{"13000", "10000.00", "Debit", "ACME", "INV-A"}, {"80004", "10000.00", "Credit"}}, "USD");
    b.book("2025-10-15", {{"13000", "1000.00", "Debit", "ACME", "INV-B"}, {"80004", "1000.00", "Credit"}}, "USD");

    const auto reading = api::journal::read_revaluation(b.server.state(), "default", 2025, 11, "2025-11-30");
    ASSERT_TRUE(reading.has_value()) << reading.error().to_string();
    ASSERT_EQ(reading->revaluation.items.size(), 2U);
    EXPECT_EQ(reading->revaluation.items[0].delta.to_string(), "-300.00");
    EXPECT_EQ(reading->revaluation.items[1].delta.to_string(), "-30.00");

    json part = Books::entry("2025-11-20", {{"11000", "4000.00", "Debit"}, {"13000", "4000.00", "Credit", "ACME", "INV-A"}},
                             "USD");
    part["exchange_rate"] = "0.94";
    b.book(part);
    const auto paid = b.book("2025-12-10", {{"11000", "1000.00", "Debit"}, {"13000", "1000.00", "Credit", "ACME", "INV-B"}},
                             "USD");
    ASSERT_EQ(b.lines_of(paid), "1 11000 Debit 1000.00 900.00 - -; 2 13000 Credit 1000.00 900.00 ACME INV-B; "
                                "3 13000 Credit 0.00 50.00 ACME INV-B; 4 40090 Debit 0.00 50.00 ACME INV-B");

    const auto posted =
        api::journal::book_revaluation(b.server.state(), "default", std::nullopt, 2025, 11, "2025-11-30", *reading);
    ASSERT_TRUE(posted.has_value()) << posted.error().to_string();
    ASSERT_TRUE(posted->transaction_id.has_value());
    EXPECT_EQ(posted->count, 2);
    EXPECT_EQ(posted->total_loss.to_string(), "250.00");
    EXPECT_EQ(b.lines_of(*posted->transaction_id),
              "1 13000 Credit 220.00 220.00 ACME INV-A; 2 40090 Debit 220.00 220.00 ACME INV-A; "
              "3 13000 Credit 30.00 30.00 ACME INV-B; 4 40090 Debit 30.00 30.00 ACME INV-B");
    EXPECT_EQ(b.lines_of(paid), "1 11000 Debit 1000.00 900.00 - -; 2 13000 Credit 1000.00 900.00 ACME INV-B; "
                                "3 13000 Credit 0.00 20.00 ACME INV-B; 4 40090 Debit 0.00 20.00 ACME INV-B");
    // 9,500.00 - 3,760.00 - 220.00 and 950.00 - 30.00 - 900.00 - 20.00.
    EXPECT_EQ(b.open_items(), "INV-A 5520.00; ");
    // The same reading again finds the booking inside its write, and books nothing.
    const auto again =
        api::journal::book_revaluation(b.server.state(), "default", std::nullopt, 2025, 11, "2025-11-30", *reading);
    ASSERT_FALSE(again.has_value());
    EXPECT_NE(again.error().to_string().find("error.revaluation.already_posted"), std::string::npos)
        << again.error().to_string();
    EXPECT_EQ(b.revaluations(), 1);
}

// Books an earlier version kept: a USD invoice paid in full left EUR 400.00 on the
// receivable (no result booked), and a GBP invoice paid in euros whose 20.00 left was
// written off by hand against the loss account. The first is no open item; the next
// revaluation books its 400.00 as realised, once; the hand-made result counts in euros
// only, so the second stays settled and is left alone.
TEST(Revaluation, BooksTheEurosAnEarlierVersionLeftOnSettledItemsOnce) {
    Books b;
    b.rate("GBP", "1.17", "2025-07-01");
    std::int64_t id = 1000;  // numbers far above those the company's sequence hands out
    const auto booking = [&](const std::string& date, const std::string& currency,
                             const std::vector<std::tuple<std::string, std::string, std::string, std::string,
                                                          std::string, std::string>>& lines) {
        ++id;
        db_exec(b.db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                      "date, currency) VALUES ('default', " + std::to_string(id) + ", 'MEMO', 'oud', " +
                          std::to_string(std::stoi(date.substr(5, 2))) + ", 2025, '" + date + "', '" + currency + "')");
        int nr = 0;
        for (const auto& [account, side, amount, base, relation, invoice] : lines) {
            db_exec(b.db, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                          "effective_date, description, amount, debit_credit, relation_id, invoice_ref, base_amount) "
                          "VALUES ('default', " + std::to_string(id) + ", " + std::to_string(++nr) + ", '" + account +
                              "', '" + date + "', 'oud', '" + amount + "', '" + side + "', " +
                              (relation.empty() ? "NULL" : "'" + relation + "'") + ", " +
                              (invoice.empty() ? "NULL" : "'" + invoice + "'") + ", " +
                              (base.empty() ? "NULL" : "'" + base + "'") + ")");
        }
    };
    booking("2025-03-10", "USD", {{"13000", "Debit", "10000.00", "9500.00", "ACME", "INV-OLD"},
                                  {"80004", "Credit", "10000.00", "9500.00", "", ""}});
    booking("2025-05-12", "USD", {{"11000", "Debit", "10000.00", "9100.00", "", ""},
                                  {"13000", "Credit", "10000.00", "9100.00", "ACME", "INV-OLD"}});
    booking("2025-06-10", "GBP", {{"13000", "Debit", "2000.00", "2360.00", "BRIT", "GB-OLD"},
                                  {"80004", "Credit", "2000.00", "2360.00", "", ""}});
    booking("2025-07-15", "EUR", {{"11000", "Debit", "2340.00", "", "", ""},
                                  {"13000", "Credit", "2340.00", "", "BRIT", "GB-OLD"}});
    booking("2025-07-16", "EUR", {{"40090", "Debit", "20.00", "", "BRIT", "GB-OLD"},
                                  {"13000", "Credit", "20.00", "", "BRIT", "GB-OLD"}});

    // Settled in USD: no open item, though the ledger still holds the 400.00.
    EXPECT_EQ(b.open_items(), "");
    EXPECT_EQ(b.owed("debtors", 2025), "ACME 400.00; total 400.00");

    const json preview = b.ok(b.get(b.revalue("preview", 2025, 12)));
    EXPECT_EQ(preview["items"], json::array({preview_item("13000", "ACME", "INV-OLD", "USD", "0.00", "400.00", "0.00",
                                                          "-400.00")}));
    EXPECT_EQ(preview["unvalued"], json::array());
    const json posted = b.ok(b.post(b.revalue("apply", 2025, 12)));
    EXPECT_EQ(posted["total_loss"], "400.00");
    EXPECT_EQ(b.owed("debtors", 2025), "total 0");
    EXPECT_EQ(b.ok(b.post(b.revalue("apply", 2026, 1)))["status"], "no_adjustments");
}
