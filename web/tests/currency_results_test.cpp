// An exchange result answers to its item as the books now hold it, whatever write changed
// the item: a part payment deleted or lowered after the rest settled the item, a settled
// invoice deleted or reversed, a revaluation of the period before the booking that settled
// the item, a rate saved anew for a day already counted, and the books carried to another
// company through the audit file. Every figure is worked out by hand beside it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "currency_books.hpp"
#include "validators.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace vorandel::test_support::currency_books;
namespace fs = std::filesystem;

namespace {

// What the open-items list says is left on one invoice of the receivables account, "-"
// when it lists none.
std::string open_on(const Books& b, const std::string& ref, const std::string& account = "13000") {
    const json r = b.ok(b.get("/api/v1/bank/open-items?company_id=" + b.company + "&kind=debtor"));
    for (const auto& item : r["items"]) {
        if (item["invoice_ref"] == ref && item["account_id"] == account) return item["open_amount"].get<std::string>();
    }
    return "-";
}

// What a year's books say of the items: the open items, the profit and loss, the debtors
// and the revaluation's preview of the year end.
std::string year_figures(const Books& b, int year) {
    return b.open_items() + " | " + b.profit_loss(year) + " | " + b.owed("debtors", year) + " | " +
           b.ok(b.get(b.revalue("preview", year, 12)))["items"].dump();
}

}  // namespace

// USD 1,000.00 invoiced at 0.95 (950.00); USD 400.00 paid at 0.93 (372.00); the rest,
// USD 600.00 at 0.91 (546.00), settles the item and carries the 32.00 left as a loss.
// Once the part payment goes, or is lowered to USD 300.00 (279.00), the item is open
// again and the loss is taken back from the rest's booking: USD 400.00 open at
// 950.00 − 546.00 = 404.00, or USD 100.00 open at 950.00 − 279.00 − 546.00 = 125.00.
TEST(ExchangeResults, APartPaymentUndoneAfterTheRestSettledTheItem) {
    Books b;
    b.rate("USD", "0.95", "2025-03-01");
    b.rate("USD", "0.93", "2025-04-01");
    b.rate("USD", "0.91", "2025-05-01");
    struct Case {
        const char* ref;
        std::function<HttpResult(std::int64_t part)> undo;
        const char* open;
    };
    const std::vector<Case> cases = {
        {"INV-D", [&](std::int64_t part) { return remove_booking(b, part); }, "404.00"},
        {"INV-L",
         [&](std::int64_t part) {
             json lowered = Books::entry("2025-04-10", received("INV-L", "300.00"), "USD");
             lowered["id"] = part;
             return b.server.client().request("PUT", "/api/v1/transactions/update", lowered.dump(), b.auth);
         },
         "125.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        const std::string ref = c.ref;
        b.book("2025-03-10", invoice(ref, "1000.00"), "USD");
        const auto part = b.book("2025-04-10", received(ref, "400.00"), "USD");
        const auto rest = b.book("2025-05-12", received(ref, "600.00"), "USD");
        ASSERT_EQ(b.lines_of(rest), "1 11000 Debit 600.00 546.00 - -; 2 13000 Credit 600.00 546.00 ACME " + ref +
                                        "; 3 13000 Credit 0.00 32.00 ACME " + ref + "; 4 40090 Debit 0.00 32.00 ACME " +
                                        ref);
        ASSERT_EQ(open_on(b, ref), "-");

        const auto undone = c.undo(part);
        ASSERT_EQ(undone.status, 200) << undone.body;
        EXPECT_EQ(b.lines_of(rest), "1 11000 Debit 600.00 546.00 - -; 2 13000 Credit 600.00 546.00 ACME " + ref);
        EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM fx_settlement_lines WHERE transaction_id = " +
                                      std::to_string(rest)),
                  0);
        EXPECT_EQ(open_on(b, ref), c.open);
    }
    // Two invoices of 950.00 and no loss left; ACME owes 404.00 + 125.00.
    EXPECT_EQ(b.profit_loss(2025), "80004 1900.00; net 1900.00");
    EXPECT_EQ(b.owed("debtors", 2025), "ACME 529.00; total 529.00");
    EXPECT_EQ(b.aged("debtors", 2025), "ACME 529.00; total 529.00");
}

// USD 1,000.00 invoiced at 0.95 (950.00) and paid in full at 0.91 (910.00), a loss of
// 40.00 on the payment. Once the invoice is deleted, reversed, or moved by a bulk edit to
// the other receivables account, no loss is left on an invoice the item no longer holds:
// the customer has paid 910.00 and that is what he has to his credit there. A payment that
// settles two invoices keeps the result of the one that stands.
TEST(ExchangeResults, ASettledInvoiceUndoneTakesItsResultBack) {
    Books b;
    b.rate("USD", "0.95", "2025-03-01");
    b.rate("USD", "0.91", "2025-05-01");
    struct Case {
        const char* ref;
        std::function<HttpResult(std::int64_t invoice)> undo;
    };
    const std::vector<Case> cases = {
        {"INV-X", [&](std::int64_t id) { return remove_booking(b, id); }},
        {"INV-S", [&](std::int64_t id) { return b.post("/api/v1/transactions/reverse", json{{"id", id}}); }},
        {"INV-M",
         [&](std::int64_t) {
             return b.post("/api/v1/bulk-edit/apply",
                           {{"company_id", "default"},
                            {"filter", {{"account_id", "13000"}, {"date_from", "2025-03-11"}, {"date_to", "2025-03-11"}}},
                            {"action", {{"type", "move_account"}, {"new_account_id", "13100"}}}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        const std::string ref = c.ref;
        // The invoice moved by the bulk edit is the only one booked on its day.
        const auto sold = b.book(ref == "INV-M" ? "2025-03-11" : "2025-03-10", invoice(ref, "1000.00"), "USD");
        const auto paid = b.book("2025-05-12", received(ref, "1000.00"), "USD");
        ASSERT_EQ(b.lines_of(paid), "1 11000 Debit 1000.00 910.00 - -; 2 13000 Credit 1000.00 910.00 ACME " + ref +
                                        "; 3 13000 Credit 0.00 40.00 ACME " + ref + "; 4 40090 Debit 0.00 40.00 ACME " +
                                        ref);

        const auto undone = c.undo(sold);
        ASSERT_EQ(undone.status, 200) << undone.body;
        EXPECT_EQ(b.lines_of(paid), "1 11000 Debit 1000.00 910.00 - -; 2 13000 Credit 1000.00 910.00 ACME " + ref);
        EXPECT_EQ(open_on(b, ref), "-910.00");
    }
    // The invoice moved to 13100 stands open there at its 950.00.
    EXPECT_EQ(open_on(b, "INV-M", "13100"), "950.00");
    EXPECT_TRUE(b.balance(2025, "40090").is_zero());
    EXPECT_TRUE(b.balance(this_year(), "40090").is_zero());

    // USD 1,000.00 and USD 500.00 at 0.95 (950.00 and 475.00) paid in one booking at 0.91
    // (910.00 and 455.00): losses of 40.00 and 20.00. The first invoice deleted, the
    // payment keeps the second's loss alone.
    const auto first = b.book("2025-03-10", invoice("INV-T1", "1000.00"), "USD");
    b.book("2025-03-10", invoice("INV-T2", "500.00"), "USD");
    const auto both = b.book("2025-05-12", {{"11000", "1500.00", "Debit"},
                                            {"13000", "1000.00", "Credit", "ACME", "INV-T1"},
                                            {"13000", "500.00", "Credit", "ACME", "INV-T2"}},
                             "USD");
    ASSERT_EQ(b.lines_of(both),
              "1 11000 Debit 1500.00 1365.00 - -; 2 13000 Credit 1000.00 910.00 ACME INV-T1; "
              "3 13000 Credit 500.00 455.00 ACME INV-T2; 4 13000 Credit 0.00 40.00 ACME INV-T1; "
              "5 40090 Debit 0.00 40.00 ACME INV-T1; 6 13000 Credit 0.00 20.00 ACME INV-T2; "
              "7 40090 Debit 0.00 20.00 ACME INV-T2");
    ASSERT_EQ(remove_booking(b, first).status, 200);
    EXPECT_EQ(b.lines_of(both),
              "1 11000 Debit 1500.00 1365.00 - -; 2 13000 Credit 1000.00 910.00 ACME INV-T1; "
              "3 13000 Credit 500.00 455.00 ACME INV-T2; 6 13000 Credit 0.00 20.00 ACME INV-T2; "
              "7 40090 Debit 0.00 20.00 ACME INV-T2");
    EXPECT_EQ(db_text(b.db, "SELECT group_concat(line_nr, ',') FROM (SELECT line_nr FROM fx_settlement_lines WHERE "
                            "transaction_id = " + std::to_string(both) + " ORDER BY line_nr)"),
              "6,7");
    EXPECT_EQ(open_on(b, "INV-T1"), "-910.00");
    EXPECT_EQ(open_on(b, "INV-T2"), "-");
    EXPECT_EQ(b.balance(2025, "40090").to_string(), "20.00");
}

// The order every office has: January's bank is booked before the accountant revalues
// December. USD 1,000.00 invoiced in November at 0.95 (950.00) and paid on 20 January at
// 0.92 (920.00): booked first, the payment carries a loss of 30.00. Then December is
// revalued at 0.90: the item was open at the year end, 900.00 against 950.00, a loss of
// 50.00 in the old year; the payment then leaves 900.00 − 920.00 on the item, a gain of
// 20.00 in the new year in place of the loss. Together −30.00 = 1,000 × (0.92 − 0.95).
// With January already closed the loss stays where it is booked and a booking of its own,
// on the day of the revaluation's write, turns it into the gain: 50.00.
TEST(ExchangeResults, ARevaluationOfThePeriodBeforeTheSettlementCorrectsIt) {
    const int year = this_year();
    const int old_year = year - 2;
    const int new_year = year - 1;
    for (const bool january_closed : {false, true}) {
        SCOPED_TRACE(january_closed ? "January closed" : "January open");
        Books b;
        b.rate("USD", "0.95", on(old_year, "11-01"));
        b.rate("USD", "0.90", on(old_year, "12-01"));
        b.rate("USD", "0.92", on(new_year, "01-01"));
        b.book(on(old_year, "11-10"), invoice("INV-R", "1000.00"), "USD");
        const auto paid = b.book(on(new_year, "01-20"), received("INV-R", "1000.00"), "USD");
        const std::string loss_of_30 = "1 11000 Debit 1000.00 920.00 - -; 2 13000 Credit 1000.00 920.00 ACME INV-R; "
                                       "3 13000 Credit 0.00 30.00 ACME INV-R; 4 40090 Debit 0.00 30.00 ACME INV-R";
        ASSERT_EQ(b.lines_of(paid), loss_of_30);
        if (january_closed) {
            ASSERT_EQ(b.post("/api/v1/periods/?company_id=default&year=" + std::to_string(new_year)).status, 200);
            ASSERT_EQ(b.post("/api/v1/periods/close?company_id=default&year=" + std::to_string(new_year) + "&period=1")
                          .status,
                      200);
        }
        const auto bookings_before = db_scalar(b.db, "SELECT COUNT(*) FROM transactions");

        const std::string day_before = format_date(local_today());
        const json posted = b.ok(b.post(b.revalue("apply", old_year, 12)));
        const std::string day_after = format_date(local_today());
        EXPECT_EQ(posted["total_loss"], "50.00");
        EXPECT_EQ(b.profit_loss(old_year), "80004 950.00; 40090 50.00; net 900.00");
        // The trail names the booking the revaluation changed or made of its own accord.
        const std::string rewritten = db_text(
            b.db, "SELECT group_concat(action || ' #' || entity_id || ' ' || (instr(details, 'cause: currency "
                  "revaluation ' || " + std::to_string(posted["transaction_id"].get<std::int64_t>()) + ") > 0)) FROM "
                  "audit_log WHERE action LIKE 'exchange_result_%'");
        if (!january_closed) {
            EXPECT_EQ(rewritten, "exchange_result_changed #" + std::to_string(paid) + " 1");
            EXPECT_EQ(b.lines_of(paid), "1 11000 Debit 1000.00 920.00 - -; 2 13000 Credit 1000.00 920.00 ACME INV-R; "
                                        "3 13000 Debit 0.00 20.00 ACME INV-R; 4 80090 Credit 0.00 20.00 ACME INV-R");
            EXPECT_EQ(b.profit_loss(new_year), "80090 20.00; net 20.00");
            EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM transactions"), bookings_before + 1);
        } else {
            EXPECT_EQ(b.lines_of(paid), loss_of_30);
            EXPECT_EQ(b.profit_loss(new_year), "40090 30.00; net -30.00");
            const auto own = db_scalar(b.db, "SELECT MAX(id) FROM transactions");
            EXPECT_EQ(rewritten, "exchange_result_booked #" + std::to_string(own) + " 1");
            // Dated the day of the write (either side of a midnight the request may straddle).
            const std::string booked = db_text(
                b.db, "SELECT journal_id || '|' || date || '|' || description FROM transactions WHERE id = " +
                          std::to_string(own));
            EXPECT_TRUE(booked == "MEMO|" + day_before + "|Koersverschil USD factuur INV-R" ||
                        booked == "MEMO|" + day_after + "|Koersverschil USD factuur INV-R")
                << booked;
            EXPECT_EQ(b.lines_of(own), "1 13000 Debit 50.00 - ACME INV-R; 2 80090 Credit 50.00 - ACME INV-R");
            EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM transactions"), bookings_before + 2);
            EXPECT_EQ(b.profit_loss(year), "80090 50.00; net 50.00");
        }
        EXPECT_EQ(b.open_items(), "");
        EXPECT_EQ(b.owed("debtors", year), "total 0");
        EXPECT_EQ(b.aged("debtors", year), "total 0");
        // Closed books keep what they said at their end: 950.00 − 50.00 − 920.00 − 30.00.
        EXPECT_EQ(b.owed("debtors", new_year), january_closed ? "ACME -50.00; total -50.00" : "total 0");
    }
}

// A euro payment counts for its dollar item at the rate of its date as it was counted when
// booked. USD 1,000.00 at 0.95 (950.00) paid with EUR 910.00 = USD 1,000.00 at 0.91: settled,
// a loss of 40.00. USD 2,000.00 at 0.95 (1,900.00) paid in part with EUR 455.00 = USD 500.00:
// USD 1,500.00 open at 1,445.00, which December at 0.90 values at 1,350.00. Saving 0.905 for
// the day anew changes none of it: counted at 0.905 the first would be paid USD 5.52 over
// (USD 1,005.52) and the second USD 2.76 more (USD 502.76).
TEST(ExchangeResults, ARateSavedAnewForACountedDayChangesNothingBooked) {
    Books b;
    b.rate("USD", "0.95", "2025-03-01");
    b.rate("USD", "0.91", "2025-05-01");
    b.rate("USD", "0.90", "2025-12-01");
    b.book("2025-03-10", invoice("INV-E", "1000.00"), "USD");
    b.book("2025-03-10", invoice("INV-P", "2000.00"), "USD");
    const auto paid = b.book("2025-05-12", received("INV-E", "910.00"));
    const auto part = b.book("2025-05-12", received("INV-P", "455.00"));
    ASSERT_EQ(b.lines_of(paid), "1 11000 Debit 910.00 - - -; 2 13000 Credit 910.00 - ACME INV-E; "
                                "3 13000 Credit 40.00 - ACME INV-E; 4 40090 Debit 40.00 - ACME INV-E");
    EXPECT_EQ(db_text(b.db, "SELECT group_concat(transaction_id || ':' || line_nr || ' ' || currency || ' ' || amount, "
                            "'; ') FROM (SELECT * FROM fx_line_counts ORDER BY transaction_id, line_nr)"),
              std::to_string(paid) + ":2 USD 1000.00; " + std::to_string(part) + ":2 USD 500.00");

    const auto figures = [&] { return year_figures(b, 2025); };
    const std::string before = figures();
    EXPECT_EQ(before, "INV-P 1445.00;  | 80004 2850.00; 40090 40.00; net 2810.00 | ACME 1445.00; total 1445.00 | " +
                          json::array({preview_item("13000", "ACME", "INV-P", "USD", "1500.00", "1445.00", "1350.00",
                                                    "-95.00")})
                              .dump());

    ASSERT_EQ(b.post("/api/v1/currency/rates",
                     json{{"from_currency", "USD"}, {"to_currency", "EUR"}, {"rate", "0.905"}, {"date", "2025-05-01"}})
                  .status,
              200);
    EXPECT_EQ(figures(), before);
    EXPECT_EQ(b.lines_of(paid), "1 11000 Debit 910.00 - - -; 2 13000 Credit 910.00 - ACME INV-E; "
                                "3 13000 Credit 40.00 - ACME INV-E; 4 40090 Debit 40.00 - ACME INV-E");
    // A change of the payment's text keeps the count its lines were booked with.
    json retold = Books::entry("2025-05-12", received("INV-P", "455.00"), std::nullopt);
    retold["id"] = part;
    retold["description"] = "Deelbetaling INV-P";
    ASSERT_EQ(b.server.client().request("PUT", "/api/v1/transactions/update", retold.dump(), b.auth).status, 200);
    EXPECT_EQ(figures(), before);
}

// A year of dollar invoices paid in pounds, in euros and in dollars, carried to another
// company through the audit file: the copy holds the same open items, the same results and
// the same revaluation. GBP 700.00 at 1.30 = 910.00 = USD 1,000.00 at 0.91 pays INV-A
// (950.00: a loss of 40.00, booked in pounds); EUR 455.00 = USD 500.00 pays INV-B (475.00:
// 20.00); EUR 910.00 = USD 1,000.00 pays half of INV-C (1,900.00), leaving USD 1,000.00 at
// 990.00, which the year end values at 900.00; USD 300.00 at 0.91 pays INV-D (285.00: 12.00).
TEST(ExchangeResults, TheAuditFileCarriesCountsAndResultsOutAndBack) {
    Books b;
    b.rate("USD", "0.95", "2025-03-01");
    b.rate("USD", "0.91", "2025-05-01");
    b.rate("USD", "0.90", "2025-12-01");
    b.rate("GBP", "1.30", "2025-05-01");
    b.book("2025-03-10", invoice("INV-A", "1000.00"), "USD");
    b.book("2025-03-10", invoice("INV-B", "500.00"), "USD");
    b.book("2025-03-10", invoice("INV-C", "2000.00"), "USD");
    b.book("2025-03-10", invoice("INV-D", "300.00"), "USD");
    const auto pounds = b.book("2025-05-12", received("INV-A", "700.00"), "GBP");
    EXPECT_EQ(b.lines_of(pounds), "1 11000 Debit 700.00 910.00 - -; 2 13000 Credit 700.00 910.00 ACME INV-A; "
                                  "3 13000 Credit 0.00 40.00 ACME INV-A; 4 40090 Debit 0.00 40.00 ACME INV-A");
    b.book("2025-05-12", received("INV-B", "455.00"));
    b.book("2025-05-12", received("INV-C", "910.00"));
    b.book("2025-05-12", received("INV-D", "300.00"), "USD");

    const auto exported = b.get("/api/v1/xaf/export?company_id=default&year=2025");
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_TRUE(passes_xaf_schema(exported.body));
    // The euro payment of INV-B counts USD 500.00 and its result nothing.
    for (const char* counted : {"<curCode>USD</curCode><curAmnt>500.00</curAmnt>",
                                "<curCode>USD</curCode><curAmnt>0.00</curAmnt>"}) {
        std::string flat = exported.body;
        std::erase_if(flat, [](char ch) { return ch == ' ' || ch == '\n' || ch == '\r'; });
        EXPECT_NE(flat.find(counted), std::string::npos) << counted;
    }
    const auto imported = b.server.client().request(
        "POST", "/api/v1/xaf/import?company_id=kopie",
        "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.xaf\"\r\nContent-Type: application/xml\r\n\r\n" +
            exported.body + "\r\n--XyZb--\r\n",
        b.auth, "multipart/form-data; boundary=XyZb");
    ASSERT_EQ(imported.status, 200) << imported.body;

    const auto figures = [&](const std::string& company) {
        b.company = company;
        return year_figures(b, 2025);
    };
    const std::string original = figures("default");
    EXPECT_EQ(original, "INV-C 990.00;  | 80004 3610.00; 40090 72.00; net 3538.00 | ACME 990.00; total 990.00 | " +
                            json::array({preview_item("13000", "ACME", "INV-C", "USD", "1000.00", "990.00", "900.00",
                                                      "-90.00")})
                                .dump());
    EXPECT_EQ(figures("kopie"), original);
}

// A year's audit file counts the items its lines name with all their lines: a euro payment
// in 2026 of a dollar invoice of 2025 (USD 1,000.00 at 0.95) carries what it counts in
// dollars, EUR 455.00 = USD 500.00 at 0.91; an item of 2025 that 2026 does not name is not
// in the file.
TEST(ExchangeResults, AYearsAuditFileCountsItsItemsWithTheirEarlierLines) {
    Books b;
    b.rate("USD", "0.95", "2025-03-01");
    b.rate("USD", "0.91", "2026-01-01");
    b.book("2025-11-10", invoice("INV-Y", "1000.00"), "USD");
    b.book("2025-11-10", invoice("INV-Z", "2000.00"), "USD");
    b.book("2026-01-15", received("INV-Y", "455.00"));
    const auto exported = b.get("/api/v1/xaf/export?company_id=default&year=2026");
    ASSERT_EQ(exported.status, 200) << exported.body;
    std::string flat = exported.body;
    std::erase_if(flat, [](char ch) { return ch == ' ' || ch == '\n' || ch == '\r'; });
    EXPECT_NE(flat.find("<invRef>INV-Y</invRef><currency><curCode>USD</curCode><curAmnt>500.00</curAmnt>"),
              std::string::npos)
        << flat;
    EXPECT_EQ(flat.find("INV-Z"), std::string::npos);
}

// Books of an earlier build hold euro payments of dollar items without a count: the first
// start of this build gives each its count once, at the rates in force then, and names how
// many; later starts, and a rate saved since, change none of them.
TEST(ExchangeResults, ABookOfAnEarlierBuildGetsItsCountsOnce) {
    TempDir keep;
    const auto db = keep.path() / "v.db";
    const EnvOverrides env = {{"DATABASE_URL", "sqlite:" + db.string()}};
    { TestServer first(env); }
    db_exec(db,
            "DELETE FROM settings WHERE key = 'fx_line_counts_given';"
            "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
            "('default', '11000', 'Bank', 'Balance'), ('default', '13000', 'Debiteuren', 'Balance'), "
            "('default', '80004', 'Omzet', 'ProfitLoss'), ('default', '40090', 'Koersverliezen', 'ProfitLoss');"
            "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEMO', 'Memoriaal', "
            "'Memorial');"
            "INSERT INTO relations (company_id, id, name) VALUES ('default', 'ACME', 'Acme Inc');"
            "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '0.95', "
            "'2025-03-01'), ('USD', 'EUR', '0.91', '2025-05-01');"
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
            "currency) VALUES ('default', 1, 'MEMO', 'f', 3, 2025, '2025-03-10', 'USD'), "
            "('default', 2, 'MEMO', 'f', 3, 2025, '2025-03-10', 'USD'), ('default', 3, 'MEMO', 'b', 5, 2025, "
            "'2025-05-12', 'EUR'), ('default', 4, 'MEMO', 'b', 5, 2025, '2025-05-12', 'EUR');"
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit, relation_id, invoice_ref, base_amount) VALUES "
            "('default', 1, 1, '13000', '2025-03-10', 'f', '1000.00', 'Debit', 'ACME', 'INV-1', '950.00'), "
            "('default', 1, 2, '80004', '2025-03-10', 'f', '1000.00', 'Credit', NULL, NULL, '950.00'), "
            "('default', 2, 1, '13000', '2025-03-10', 'f', '2000.00', 'Debit', 'ACME', 'INV-2', '1900.00'), "
            "('default', 2, 2, '80004', '2025-03-10', 'f', '2000.00', 'Credit', NULL, NULL, '1900.00'), "
            "('default', 3, 1, '11000', '2025-05-12', 'b', '910.00', 'Debit', NULL, NULL, NULL), "
            "('default', 3, 2, '13000', '2025-05-12', 'b', '910.00', 'Credit', 'ACME', 'INV-1', NULL), "
            "('default', 3, 3, '13000', '2025-05-12', 'k', '40.00', 'Credit', 'ACME', 'INV-1', NULL), "
            "('default', 3, 4, '40090', '2025-05-12', 'k', '40.00', 'Debit', 'ACME', 'INV-1', NULL), "
            "('default', 4, 1, '11000', '2025-05-12', 'b', '455.00', 'Debit', NULL, NULL, NULL), "
            "('default', 4, 2, '13000', '2025-05-12', 'b', '455.00', 'Credit', 'ACME', 'INV-2', NULL);"
            "INSERT INTO fx_settlement_lines (company_id, transaction_id, line_nr) VALUES ('default', 3, 3), "
            "('default', 3, 4);");
    const auto counts = [&] {
        return db_text(db, "SELECT group_concat(transaction_id || ':' || line_nr || ' ' || currency || ' ' || amount, "
                           "'; ') FROM (SELECT * FROM fx_line_counts ORDER BY transaction_id, line_nr)");
    };
    ASSERT_EQ(counts(), "");
    fs::remove(keep.path() / "vorandel.log");
    { TestServer second(env); }
    EXPECT_EQ(counts(), "3:2 USD 1000.00; 4:2 USD 500.00");
    EXPECT_NE(read_text_file(keep.path() / "vorandel.log")
                  .find("2 lines of foreign-currency items given their count in the item's currency"),
              std::string::npos);

    db_exec(db, "UPDATE exchange_rates SET rate = '0.905' WHERE date = '2025-05-01'");
    fs::remove(keep.path() / "vorandel.log");
    TestServer third(env);
    EXPECT_EQ(read_text_file(keep.path() / "vorandel.log").find("given their count"), std::string::npos);
    EXPECT_EQ(counts(), "3:2 USD 1000.00; 4:2 USD 500.00");
    const auto auth = session_headers(create_user_with_session(db, "boss"));
    const auto open = third.client().get("/api/v1/bank/open-items?company_id=default&kind=debtor", auth);
    ASSERT_EQ(open.status, 200) << open.body;
    const json items = json::parse(open.body)["items"];
    ASSERT_EQ(items.size(), 1U) << open.body;
    // INV-2: USD 1,500.00 open at 1,900.00 − 455.00.
    EXPECT_EQ(items[0]["invoice_ref"], "INV-2");
    EXPECT_EQ(items[0]["open_amount"], "1445.00");
}
