// The books a client brings are open from the first day: a year's opening whose lines name
// a relation and an invoice is booked on every road, and its invoices are the open items
// that the bank matcher proposes, the debtors, creditors and ageing reports count and the
// revaluation values, unless an earlier year of the books already holds the item.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "audit_fixtures.hpp"
#include "currency_books.hpp"
#include "opening_books.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using currency_books::Books;
using json = nlohmann::ordered_json;
namespace ob = opening_books;

namespace {

// The preview of the revaluation: "invoice original historical current delta" per item.
std::string revalued(const Books& b, int period, const std::string& as_of) {
    const json r = b.ok(b.get(b.revalue("preview", ob::kYear, period, as_of)));
    std::string out;
    for (const auto& item : r["items"]) {
        out += item["invoice_ref"].get<std::string>() + " " + item["original_amount"].get<std::string>() + " " +
               item["historical_base"].get<std::string>() + " " + item["current_base"].get<std::string>() + " " +
               item["delta"].get<std::string>() + "; ";
    }
    return out;
}

}  // namespace

// The take-over typed per invoice in period 0 of the memorial journal, the dollar invoices
// in euros or in dollars, then the first quarter: every opening invoice is an open item at
// once, the matcher proposes each invoice the statements pay, and at 31 March the open
// items, the debtors, creditors and ageing reports, the ledger and the revaluation agree.
TEST(OpeningItems, ATakeOverTypedPerInvoiceIsOpenFromTheFirstDay) {
    struct Case {
        const char* what;
        ob::Dollars dollars;
        const char* revalued_in_january;  // on 20 January, before F25-107 is paid, at 0.92
        const char* revalued_in_march;
    };
    const Case cases[] = {
        {"dollar invoices in euros", ob::Dollars::InEuros, "", ""},
        {"dollar invoices in dollars", ob::Dollars::InTheirCurrency,
         "F25-107 2000.00 1800.00 1840.00 40.00; F25-108 1000.00 900.00 920.00 20.00; ",
         "F25-108 1000.00 900.00 920.00 20.00; "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Books b;
        ob::add_relations(b);
        ob::type_opening(b, c.dollars);
        ASSERT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM transactions WHERE period_number = 0"),
                  c.dollars == ob::Dollars::InEuros ? 1 : 2);

        ob::expect_first_day_figures(b);
        EXPECT_EQ(revalued(b, 1, "2026-01-20"), c.revalued_in_january);

        const auto proposals = ob::book_first_quarter(b, c.dollars);
        EXPECT_EQ(proposals, ob::kQuarterProposals);
        ob::expect_march_figures(b);
        EXPECT_EQ(revalued(b, 3, "2026-03-31"), c.revalued_in_march);

        // The quarter's VAT return holds the quarter's invoices alone, nothing of the
        // opening: the settlement account shows January's payment of 672.00 to the tax
        // office, not the opening's 672.00 to pay that would bring it to nothing.
        const json vat = b.ok(b.get("/api/v1/vat/ob-worksheet?company_id=default&fiscal_year=2026&from_period=1&"
                                    "to_period=3"));
        std::string boxes;
        for (const char* box : {"r1a_rev", "r1a_vat", "r5b_vat", "r5g", "afdracht"}) {
            boxes += std::string(box) + " " + vat[box].dump() + "; ";
        }
        EXPECT_EQ(boxes, "r1a_rev 4000.0; r1a_vat 840.0; r5b_vat 357.0; r5g 483.0; afdracht 672.0; ");
        const json trail = b.ok(b.get("/api/v1/audit/verify"));
        EXPECT_EQ(trail["ok"], true) << trail.dump();
    }
}

// The take-over brought by the earlier package's audit file of 2026 alone: its opening
// balance states the twelve invoices per customer and supplier in its sub-ledgers (the
// dollar invoices at their euros, as a sub-ledger line carries no currency). Imported, the
// invoices are open from the first day, and the first quarter ends with the same figures
// as the opening typed per invoice.
TEST(OpeningItems, AnAuditFilesOpeningIsOpenFromTheFirstDay) {
    Books b;
    ob::add_relations(b);
    const std::string upload = "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"overname_2026.xaf\"\r\n"
                               "Content-Type: application/xml\r\n\r\n" +
                               audit_fixture("takeover_opening_2026.xaf") + "\r\n--XyZb--\r\n";
    auto imported = b.server.client().request("POST", "/api/v1/xaf/import?company_id=default", upload, b.auth,
                                              "multipart/form-data; boundary=XyZb");
    ASSERT_EQ(imported.status, 200) << imported.body;
    ASSERT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM transactions WHERE period_number = 0"), 1);
    ob::expect_first_day_figures(b);

    EXPECT_EQ(ob::book_first_quarter(b, ob::Dollars::InEuros), ob::kQuarterProposals);
    ob::expect_march_figures(b);
    const json trail = b.ok(b.get("/api/v1/audit/verify"));
    EXPECT_EQ(trail["ok"], true) << trail.dump();
}

// Every road into a year's opening books a line naming a relation and an invoice, in euros
// and in a foreign currency, and the line is its invoice's open item: period 0 of the
// memorial journal, an opening journal, the import of entries into an opening journal. A
// dollar item so opened books its exchange result when it is paid in euros.
TEST(OpeningItems, EveryRoadIntoAnOpeningBooksItsInvoice) {
    struct Case {
        const char* what;
        bool usd;
        bool import;
        int period;
        const char* journal;
    };
    const Case cases[] = {
        {"period 0 of the memorial journal, euros", false, false, 0, "MEMO"},
        {"period 0 of the memorial journal, dollars", true, false, 0, "MEMO"},
        {"an opening journal, euros", false, false, 1, "OB"},
        {"an opening journal, dollars", true, false, 1, "OB"},
        {"period 0 of an opening journal, dollars", true, false, 0, "OB"},
        {"entries imported into an opening journal", false, true, 1, "OB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Books b;
        db_exec(b.db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                      "('default', 'OB', 'Openingsbalans', 'Opening')");
        b.rate("USD", "0.90", "2025-12-31");
        b.rate("USD", "0.95", "2026-02-01");
        if (c.import) {
            const json e = {{"date", "2026-01-01"},
                            {"journal_id", c.journal},
                            {"description", "Beginbalans"},
                            {"lines", json::array({{{"account_id", "13000"}, {"debit", "900.00"},
                                                    {"relation_id", "ACME"}, {"invoice_ref", "INV-9"}},
                                                   {{"account_id", "20000"}, {"credit", "900.00"}}})}};
            auto r = b.post("/api/v1/journals/import-entries?force=true", json{{"entries", json::array({e})}});
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(json::parse(r.body)["status"], "created") << r.body;
        } else {
            json t = memorial_entry("default", 2026, c.period, "2026-01-01",
                                    {{"13000", c.usd ? "1000.00" : "900.00", "Debit", "ACME", "INV-9"},
                                     {"20000", c.usd ? "1000.00" : "900.00", "Credit"}});
            t["journal_id"] = c.journal;
            if (c.usd) {
                t["currency"] = "USD";
                t["exchange_rate"] = "0.90";
            }
            auto r = b.post("/api/v1/journals/book?force=true", t);
            ASSERT_EQ(r.status, 200) << r.body;
        }
        EXPECT_EQ(b.open_items(), "INV-9 900.00; ");
        EXPECT_EQ(b.owed("debtors", 2026), "ACME 900.00; total 900.00");
        EXPECT_EQ(b.matched(currency_books::kRelationIban, "900,00", "260210"), "INV-9");

        // Paid in euros: a dollar item is settled at the rate of the day, its difference an
        // exchange result; a euro item is paid as it stands.
        const std::string paid = c.usd ? "950.00" : "900.00";
        b.book("2026-02-10", currency_books::received("INV-9", paid));
        EXPECT_EQ(b.open_items(), "");
        EXPECT_EQ(b.owed("debtors", 2026), "total 0");
        EXPECT_EQ(b.balance(2026, "80090").to_string(), c.usd ? "-50.00" : "0");
    }
}

// An item whose invoice lies in a year closed here is the earlier year's lines: the close's
// opening names no relation, and carries the item already. An opening line typed for the
// same invoice in the next year would move the ledger and not the item: it is refused naming
// the invoice and the close's opening, and nothing is stored; the open items, the matcher
// and the reports still hold the item once, and in dollars its payment still settles it
// with its exchange result.
TEST(OpeningItems, AnItemOfAClosedYearCountsOnceInTheNext) {
    struct Case {
        const char* what;
        std::optional<std::string> currency;
        const char* open;     // in euros, after 210.00 of 1,210.00 was paid in 2025
        const char* matched;  // the received amount the matcher ties to it (MT940 text)
        const char* paid;     // in euros in 2026
        const char* gain;     // on 80090
    };
    const Case cases[] = {
        {"euros", std::nullopt, "1000.00", "1000,00", "1000.00", "0"},
        {"dollars at 0.90, paid at 0.95", "USD", "900.00", "900,00", "950.00", "-50.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Books b;
        b.rate("USD", "0.90", "2025-01-01");
        b.rate("USD", "0.95", "2026-01-10");
        b.book("2025-03-10", currency_books::invoice("F1", "1210.00"), c.currency);
        b.book("2025-04-10", currency_books::received("F1", "210.00"), c.currency);
        ASSERT_EQ(b.ok(b.post("/api/v1/yearend/2025/close?company_id=default"))["status"], "closed");
        const std::string open = std::string("F1 ") + c.open + "; ";
        const std::string owed = std::string("ACME ") + c.open + "; total " + c.open;
        ASSERT_EQ(b.open_items(), open);
        ASSERT_EQ(b.owed("debtors", 2026), owed);

        json typed = memorial_entry("default", 2026, 0, "2026-01-01",
                                    {{"13000", "1000.00", "Debit", "ACME", "F1"}, {"20000", "1000.00", "Credit"}});
        if (c.currency) {
            typed["currency"] = *c.currency;
            typed["exchange_rate"] = "0.90";
        }
        const std::int64_t opening = db_scalar(b.db,
                                               "SELECT id FROM transactions WHERE company_id = 'default' AND "
                                               "fiscal_year = 2026 AND period_number = 0");
        const std::int64_t bookings = db_scalar(b.db, "SELECT COUNT(*) FROM transactions");
        const auto refused = b.post("/api/v1/journals/book?force=true", typed);
        EXPECT_EQ(refused.status, 400) << refused.body;
        EXPECT_EQ(json::parse(refused.body, nullptr, false)["error_params"],
                  json({{"fiscal_year", "2026"}, {"invoice_ref", "F1"}, {"relation_id", "ACME"},
                        {"account_id", "13000"}, {"transaction_id", std::to_string(opening)}}));
        EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM transactions"), bookings);
        EXPECT_EQ(b.open_items(), open);
        EXPECT_EQ(b.owed("debtors", 2026), owed);
        EXPECT_EQ(b.aged("debtors", 2026), owed);
        EXPECT_EQ(b.matched(currency_books::kRelationIban, c.matched, "260115"), "F1");

        b.book("2026-01-15", currency_books::received("F1", c.paid));
        EXPECT_EQ(b.open_items(), "");
        EXPECT_EQ(b.owed("debtors", 2026), "total 0");
        EXPECT_EQ(b.aged("debtors", 2026), "total 0");
        EXPECT_EQ(b.balance(2026, "80090").to_string(), c.gain);
    }
}
