// What the machinery books of its own accord is a booking like any other: a revaluation's
// lines go with the item they revalued, every booking the machinery makes, changes or
// removes has its entry in the audit trail naming the write that caused it, a copy of the
// books as a scenario carries what hangs on their lines, and the invoice, not the line
// dated first, tells an item's currency. Every figure is worked out by hand beside it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "currency_books.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace vorandel::test_support::currency_books;

namespace {

std::vector<EntryLine> refunded(const std::string& ref, const std::string& amount) {
    return {{"13000", amount, "Debit", "ACME", ref}, {"11000", amount, "Credit"}};
}
std::vector<EntryLine> purchased(const std::string& relation, const std::string& ref, const std::string& amount) {
    return {{"40060", amount, "Debit"}, {"16000", amount, "Credit", relation, ref}};
}

void close_period(const Books& b, int year, int period) {
    ASSERT_EQ(b.post("/api/v1/periods/?company_id=default&year=" + std::to_string(year)).status, 200);
    ASSERT_EQ(b.post("/api/v1/periods/close?company_id=default&year=" + std::to_string(year) +
                     "&period=" + std::to_string(period))
                  .status,
              200);
}

// "action #booking: details" of the machinery's audit entries, oldest first.
std::vector<std::string> machine_entries(const Books& b) {
    std::vector<std::string> out;
    const std::string rows =
        db_text(b.db, "SELECT group_concat(action || ' #' || entity_id || ': ' || details, '\n') FROM (SELECT * FROM "
                      "audit_log WHERE action LIKE 'exchange_result_%' ORDER BY id)");
    std::size_t start = 0;
    while (start < rows.size()) {
        const std::size_t end = std::min(rows.find('\n', start), rows.size());
        out.push_back(rows.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string boss_id(const Books& b) { return db_text(b.db, "SELECT id FROM users WHERE username = 'boss'"); }

void expect_trail_verifies(const Books& b) {
    const json verified = b.ok(b.get("/api/v1/audit/verify"));
    EXPECT_EQ(verified["ok"], true) << verified.dump();
}

}  // namespace

// A supplier's invoice of USD 2,045.37 of 26 November, booked at 0.94 (1,922.65), is
// revalued with December at 0.90 (1,840.83): the payable owes 81.82 less, 16000 debit and
// 80090 credit 81.82. Then the invoice is reversed or deleted and nothing of it is left in
// dollars. With December open the revaluation loses its lines on that item (it keeps those
// of Zürcher's invoice of USD 1,000.00, 940.00 revalued to 900.00: a gain of 40.00); with
// December closed the 81.82 is countered on 16000 and 80090, on the storno or, for a
// delete, in a booking of its own on the day of the write. Either way the supplier owes
// nothing, no item is open for him and 80090 holds, over both years, Zürcher's 40.00 alone.
TEST(MachineTrail, ARevaluationsLinesGoWithTheItemTheyRevalued) {
    const int year = this_year();
    const int old_year = year - 1;
    struct Case {
        const char* name;
        bool december_closed;
        bool reverse;
    };
    for (const Case& c : {Case{"storno, December open", false, true}, Case{"delete, December open", false, false},
                          Case{"storno, December closed", true, true}, Case{"delete, December closed", true, false}}) {
        SCOPED_TRACE(c.name);
        Books b;
        b.rate("USD", "0.94", on(old_year, "11-01"));
        b.rate("USD", "0.90", on(old_year, "12-01"));
        const auto sup = b.book(on(old_year, "11-26"), purchased("SUP", "PI-9", "2045.37"), "USD");
        b.book(on(old_year, "11-26"), purchased("ZUR", "CH-7", "1000.00"), "USD");
        const json posted = b.ok(b.post(b.revalue("apply", old_year, 12)));
        ASSERT_EQ(posted["total_gain"], "121.82");
        const std::int64_t revaluation = posted["transaction_id"];
        ASSERT_EQ(b.lines_of(revaluation), "1 16000 Debit 81.82 81.82 SUP PI-9; 2 80090 Credit 81.82 81.82 SUP PI-9; "
                                           "3 16000 Debit 40.00 40.00 ZUR CH-7; 4 80090 Credit 40.00 40.00 ZUR CH-7");
        if (c.december_closed) close_period(b, old_year, 12);
        const auto bookings_before = db_scalar(b.db, "SELECT MAX(id) FROM transactions");
        const std::string day_before = format_date(local_today());

        const HttpResult undone =
            c.reverse ? b.post("/api/v1/transactions/reverse", json{{"id", sup}}) : remove_booking(b, sup);
        ASSERT_EQ(undone.status, 200) << undone.body;
        const std::string day_after = format_date(local_today());

        const std::vector<std::string> entries = machine_entries(b);
        ASSERT_EQ(entries.size(), 1U);
        const std::string cause = c.reverse ? "reversal " + std::to_string(bookings_before + 1) + " of booking " +
                                                  std::to_string(sup) + " (POST /api/v1/transactions/reverse?)"
                                            : "delete of booking " + std::to_string(sup) +
                                                  " (DELETE /api/v1/transactions/delete?id=" + std::to_string(sup) + ")";
        if (!c.december_closed) {
            EXPECT_EQ(b.lines_of(revaluation), "3 16000 Debit 40.00 40.00 ZUR CH-7; 4 80090 Credit 40.00 40.00 ZUR CH-7");
            EXPECT_EQ(db_text(b.db, "SELECT group_concat(line_nr || ' ' || invoice_ref) FROM fx_revaluation_items"),
                      "3 CH-7");
            EXPECT_EQ(db_scalar(b.db, "SELECT MAX(id) FROM transactions"), bookings_before + (c.reverse ? 1 : 0));
            EXPECT_EQ(entries[0], "exchange_result_changed #" + std::to_string(revaluation) +
                                      ": item 16000 SUP PI-9 USD; before: 1 16000 Debit 81.82, 2 80090 Credit 81.82; "
                                      "after: -; cause: " + cause);
        } else {
            EXPECT_EQ(b.lines_of(revaluation), "1 16000 Debit 81.82 81.82 SUP PI-9; 2 80090 Credit 81.82 81.82 SUP PI-9; "
                                               "3 16000 Debit 40.00 40.00 ZUR CH-7; 4 80090 Credit 40.00 40.00 ZUR CH-7");
            const std::int64_t counter = bookings_before + 1;
            if (c.reverse) {
                EXPECT_EQ(b.lines_of(counter), "1 40060 Credit 2045.37 1922.65 - -; 2 16000 Debit 2045.37 1922.65 SUP PI-9; "
                                               "3 16000 Credit 0.00 81.82 SUP PI-9; 4 80090 Debit 0.00 81.82 SUP PI-9");
                EXPECT_EQ(entries[0], "exchange_result_changed #" + std::to_string(counter) +
                                          ": item 16000 SUP PI-9 USD; before: -; after: 3 16000 Credit 81.82, "
                                          "4 80090 Debit 81.82; cause: " + cause);
            } else {
                EXPECT_EQ(b.lines_of(counter), "1 16000 Credit 81.82 - SUP PI-9; 2 80090 Debit 81.82 - SUP PI-9");
                const std::string booked = db_text(
                    b.db, "SELECT journal_id || '|' || date || '|' || description FROM transactions WHERE id = " +
                              std::to_string(counter));
                EXPECT_TRUE(booked == "MEMO|" + day_before + "|Koersverschil USD factuur PI-9" ||
                            booked == "MEMO|" + day_after + "|Koersverschil USD factuur PI-9")
                    << booked;
                EXPECT_EQ(entries[0], "exchange_result_booked #" + std::to_string(counter) +
                                          ": item 16000 SUP PI-9 USD; before: -; after: 1 16000 Credit 81.82, "
                                          "2 80090 Debit 81.82; cause: " + cause);
            }
        }
        EXPECT_EQ(db_text(b.db, "SELECT user_id FROM audit_log WHERE action LIKE 'exchange_result_%'"), boss_id(b));
        // Zürcher owes 940.00 − 40.00; Pacific Supply nothing.
        EXPECT_EQ(b.open_items("creditor"), "CH-7 900.00; ");
        EXPECT_EQ(b.owed("creditors", year), "ZUR 900.00; total 900.00");
        EXPECT_EQ(b.aged("creditors", year), "ZUR 900.00; total 900.00");
        const Decimal gains = *b.balance(old_year, "80090").add(b.balance(year, "80090"));
        EXPECT_EQ(gains.to_string(), "-40.00");
        EXPECT_EQ(b.ok(b.get(b.revalue("preview", year, 12)))["items"], json::array());
        expect_trail_verifies(b);
        if (c.reverse || c.december_closed) continue;
        // The deleted invoice's year, carried to another company by its audit file, reads the same.
        const auto exported = b.get("/api/v1/xaf/export?company_id=default&year=" + std::to_string(old_year));
        ASSERT_EQ(exported.status, 200) << exported.body;
        const auto imported = b.server.client().request(
            "POST", "/api/v1/xaf/import?company_id=kopie",
            "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.xaf\"\r\nContent-Type: "
            "application/xml\r\n\r\n" + exported.body + "\r\n--XyZb--\r\n",
            b.auth, "multipart/form-data; boundary=XyZb");
        ASSERT_EQ(imported.status, 200) << imported.body;
        const auto figures = [&](const std::string& company) {
            b.company = company;
            return b.open_items("creditor") + " | " + b.owed("creditors", old_year) + " | " + b.profit_loss(old_year);
        };
        const std::string original = figures("default");
        EXPECT_EQ(original, "CH-7 900.00;  | ZUR 900.00; total 900.00 | 80090 40.00; 40060 940.00; net -900.00");
        EXPECT_EQ(figures("kopie"), original);
    }
}

// USD 1,000.00 invoiced at 0.95 (950.00), USD 400.00 paid at 0.93 (372.00) and the rest,
// USD 600.00 at 0.91 (546.00), settling the item with a loss of 32.00 on its booking.
// Deleting the part payment takes the loss off the rest's booking, and the trail says so.
// Then an item settled in closed March (USD 1,000.00 at 0.95 paid at 0.91: a loss of
// 40.00) is reopened by a refund of USD 200.00 in June (182.00): a booking of its own
// counters the loss (13000 debit, 80090 credit 40.00); deleting the refund settles the
// item again and takes that booking back, its number explained by the trail.
TEST(MachineTrail, EveryBookingTheMachineryChangesIsInTheTrail) {
    Books b;
    b.rate("USD", "0.95", "2025-02-01");
    b.rate("USD", "0.91", "2025-03-15");
    b.rate("USD", "0.93", "2025-04-01");
    b.rate("USD", "0.91", "2025-05-01");
    b.book("2025-03-10", invoice("T1", "1000.00"), "USD");
    const auto part = b.book("2025-04-10", received("T1", "400.00"), "USD");
    const auto rest = b.book("2025-05-12", received("T1", "600.00"), "USD");
    ASSERT_EQ(b.lines_of(rest), "1 11000 Debit 600.00 546.00 - -; 2 13000 Credit 600.00 546.00 ACME T1; "
                                "3 13000 Credit 0.00 32.00 ACME T1; 4 40090 Debit 0.00 32.00 ACME T1");
    ASSERT_EQ(machine_entries(b).size(), 0U);
    ASSERT_EQ(remove_booking(b, part).status, 200);
    EXPECT_EQ(b.lines_of(rest), "1 11000 Debit 600.00 546.00 - -; 2 13000 Credit 600.00 546.00 ACME T1");
    ASSERT_EQ(machine_entries(b).size(), 1U);
    EXPECT_EQ(machine_entries(b)[0],
              "exchange_result_changed #" + std::to_string(rest) +
                  ": item 13000 ACME T1 USD; before: 3 13000 Credit 32.00, 4 40090 Debit 32.00; after: -; cause: "
                  "delete of booking " + std::to_string(part) + " (DELETE /api/v1/transactions/delete?id=" +
                  std::to_string(part) + ")");

    b.book("2025-02-10", invoice("T2", "1000.00"), "USD");
    const auto paid = b.book("2025-03-20", received("T2", "1000.00"), "USD");
    ASSERT_EQ(b.lines_of(paid), "1 11000 Debit 1000.00 910.00 - -; 2 13000 Credit 1000.00 910.00 ACME T2; "
                                "3 13000 Credit 0.00 40.00 ACME T2; 4 40090 Debit 0.00 40.00 ACME T2");
    close_period(b, 2025, 3);
    const auto refund = b.book("2025-06-10", refunded("T2", "200.00"), "USD");
    const auto own = db_scalar(b.db, "SELECT MAX(id) FROM transactions");
    ASSERT_EQ(own, refund + 1);
    EXPECT_EQ(b.lines_of(own), "1 13000 Debit 40.00 - ACME T2; 2 80090 Credit 40.00 - ACME T2");
    ASSERT_EQ(machine_entries(b).size(), 2U);
    EXPECT_EQ(machine_entries(b)[1],
              "exchange_result_booked #" + std::to_string(own) +
                  ": item 13000 ACME T2 USD; before: -; after: 1 13000 Debit 40.00, 2 80090 Credit 40.00; cause: "
                  "manual booking " + std::to_string(refund) + " (POST /api/v1/journals/book?force=true)");
    // USD 200.00 open: 950.00 − 910.00 − 40.00 + 182.00 + 40.00; T1 USD 400.00 at 950.00 − 546.00.
    EXPECT_EQ(b.open_items(), "T2 222.00; T1 404.00; ");

    ASSERT_EQ(remove_booking(b, refund).status, 200);
    EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM transactions WHERE id = " + std::to_string(own)), 0);
    ASSERT_EQ(machine_entries(b).size(), 3U);
    EXPECT_EQ(machine_entries(b)[2],
              "exchange_result_removed #" + std::to_string(own) +
                  ": item 13000 ACME T2 USD; before: 1 13000 Debit 40.00, 2 80090 Credit 40.00; after: -; cause: "
                  "delete of booking " + std::to_string(refund) + " (DELETE /api/v1/transactions/delete?id=" +
                  std::to_string(refund) + ")");
    EXPECT_EQ(b.open_items(), "T1 404.00; ");
    EXPECT_EQ(b.profit_loss(2025), "80004 1900.00; 40090 40.00; net 1860.00");
    // The numbers the number control misses are the deleted bookings' and the one the
    // machinery took back, which its entry names.
    b.book("2025-06-20", received("T1", "100.00"), "USD");
    const json gaps = b.ok(b.get("/api/v1/number-control/gaps?company_id=default"))["gaps"];
    EXPECT_EQ(gaps, json::parse("[{\"from\":" + std::to_string(part) + ",\"to\":" + std::to_string(part) +
                                ",\"count\":1},{\"from\":" + std::to_string(refund) + ",\"to\":" +
                                std::to_string(own) + ",\"count\":2}]"));
    expect_trail_verifies(b);
}

// A customer pays EUR 900.00 on 5 January (USD 1,000.00 at 0.90) for a dollar invoice
// booked on 10 January, USD 1,000.00 at 0.95 (950.00): the invoice opens the item, so it
// is held in dollars and settled, with a loss of 50.00 booked by the booking that settled
// it. The same amounts booked invoice first settle the same.
TEST(MachineTrail, AnAdvancePaymentCountsForTheInvoiceThatFollowsIt) {
    Books b;
    b.rate("USD", "0.90", "2025-01-01");
    b.rate("USD", "0.95", "2025-01-08");
    b.rate("USD", "0.90", "2025-01-12");
    b.book("2025-01-05", received("ADV", "900.00"));
    const auto sold = b.book("2025-01-10", invoice("ADV", "1000.00"), "USD");
    EXPECT_EQ(b.lines_of(sold), "1 13000 Debit 1000.00 950.00 ACME ADV; 2 80004 Credit 1000.00 950.00 - -; "
                                "3 13000 Credit 0.00 50.00 ACME ADV; 4 40090 Debit 0.00 50.00 ACME ADV");
    b.book("2025-01-10", invoice("AFT", "1000.00"), "USD");
    const auto paid = b.book("2025-01-15", received("AFT", "900.00"));
    EXPECT_EQ(b.lines_of(paid), "1 11000 Debit 900.00 - - -; 2 13000 Credit 900.00 - ACME AFT; "
                                "3 13000 Credit 50.00 - ACME AFT; 4 40090 Debit 50.00 - ACME AFT");

    EXPECT_EQ(b.open_items(), "");
    EXPECT_EQ(b.owed("debtors", 2025), "total 0");
    EXPECT_EQ(b.profit_loss(2025), "80004 1900.00; 40090 100.00; net 1800.00");
    EXPECT_EQ(b.ok(b.get(b.revalue("preview", 2025, 1)))["items"], json::array());
    // A credit note alone is held in the currency of its first line.
    b.book("2025-01-20", {{"80004", "100.00", "Debit"}, {"13000", "100.00", "Credit", "ACME", "CN-1"}}, "USD");
    EXPECT_EQ(b.open_items(), "CN-1 -90.00; ");
}

// A what-if scenario, and a backup restored as a scenario, read the same open items,
// results, revaluation preview and dimension figures as their company, also after a rate
// is saved anew for a day already counted. INV-E of USD 1,000.00 at 0.95 is paid with EUR
// 910.00 (USD 1,000.00 at 0.91: a loss of 40.00); INV-P of USD 2,000.00 at 0.95 is paid
// in part with EUR 455.00 (USD 500.00), leaving USD 1,500.00 open at 1,445.00. Its
// revenue line is tagged to project P1.
TEST(MachineTrail, ACopyOfTheBooksReadsWhatItsCompanyReads) {
    Books b;
    b.rate("USD", "0.95", "2025-03-01");
    b.rate("USD", "0.91", "2025-05-01");
    b.rate("USD", "0.90", "2025-12-01");
    b.book("2025-03-10", invoice("INV-E", "1000.00"), "USD");
    const auto sold = b.book("2025-03-10", invoice("INV-P", "2000.00"), "USD");
    b.book("2025-05-12", received("INV-E", "910.00"));
    b.book("2025-05-12", received("INV-P", "455.00"));
    const std::string dimension = b.ok(b.post("/api/v1/analysis/dimensions", {{"code", "PRJ"}, {"name", "Project"}}))["id"];
    const std::string value =
        b.ok(b.post("/api/v1/analysis/values", {{"dimension_id", dimension}, {"code", "P1"}, {"name", "P1"}}))["id"];
    b.ok(b.post("/api/v1/analysis/lines/tag",
                {{"transaction_id", sold}, {"line_nr", 2}, {"dimension_id", dimension}, {"value_id", value}}));

    const auto figures = [&](const std::string& company) {
        b.company = company;
        const json config = {{"rows", {{"type", "dimension"}, {"dimension_id", dimension}}},
                             {"columns", {{"type", "total"}}},
                             {"measure", "debit_minus_credit"},
                             {"filter", {{"date_range", {{"from", "2025-01-01"}, {"to", "2025-12-31"}}}}}};
        const json by_project =
            b.ok(b.post("/api/v1/custom-reports/preview?company_id=" + company,
                        {{"company_id", company}, {"config", config}}))["rows"];
        return b.open_items() + " | " + b.profit_loss(2025) + " | " + b.owed("debtors", 2025) + " | " +
               b.ok(b.get(b.revalue("preview", 2025, 12)))["items"].dump() + " | " + by_project.dump();
    };
    const std::string company = figures("default");
    ASSERT_EQ(company.substr(0, company.find(" | [{")),
              "INV-P 1445.00;  | 80004 2850.00; 40090 40.00; net 2810.00 | ACME 1445.00; total 1445.00");
    ASSERT_NE(company.find("\"code\":\"P1\""), std::string::npos) << company;

    const json scenario = b.ok(b.post("/api/v1/scenarios", {{"company_id", "default"}, {"label", "Plan"}}));
    const std::string what_if = scenario["scenario_id"];
    for (const char* table : {"fx_line_counts", "fx_settlement_lines", "transaction_line_analysis"}) {
        EXPECT_GT(scenario["rows_copied"][table].get<int>(), 0) << table;
    }
    const json made = b.ok(b.post("/api/v1/settings/backup-now"));
    const std::string file = std::filesystem::path(made["file"].get<std::string>()).filename().string();
    const json restored = b.ok(
        b.post("/api/v1/settings/backup/restore-as-scenario", {{"filename", file}, {"source_company_id", "default"}}));
    const std::string from_backup = restored["scenario_id"];
    EXPECT_EQ(figures(what_if), company);
    EXPECT_EQ(figures(from_backup), company);

    ASSERT_EQ(b.post("/api/v1/currency/rates",
                     json{{"from_currency", "USD"}, {"to_currency", "EUR"}, {"rate", "0.905"}, {"date", "2025-05-01"}})
                  .status,
              200);
    EXPECT_EQ(figures("default"), company);
    EXPECT_EQ(figures(what_if), company);
    EXPECT_EQ(figures(from_backup), company);
}
