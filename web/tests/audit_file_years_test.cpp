// A company's audit files come back year after year: the years of its books, exported one
// by one and imported in order into a fresh company, give the same books (every account of
// every year, the items per relation and invoice in their currencies, the debtors and
// creditors, the exchange results); each file imported again adds nothing; the last year's
// file imported alone holds that year's books too. A refusal met inside a file keeps its
// own key, status and parameters and names the file's journal and number.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "currency_books.hpp"
#include "opening_books.hpp"
#include "validators.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using currency_books::Books;
using json = nlohmann::ordered_json;

namespace {

HttpResult import_file(const Books& b, const std::string& company, const std::string& content) {
    const std::string body = "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"boeken.xaf\"\r\n"
                             "Content-Type: application/xml\r\n\r\n" +
                             content + "\r\n--XyZb--\r\n";
    return b.server.client().request("POST", "/api/v1/xaf/import?company_id=" + company, body, b.auth,
                                     "multipart/form-data; boundary=XyZb");
}

std::string exported(const Books& b, int year) {
    const auto r = b.get("/api/v1/xaf/export?company_id=" + b.company + "&year=" + std::to_string(year));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(passes_xaf_schema(r.body)) << year;
    return r.body;
}

// Every account that moved in a year's trial balance, "account balance; " each.
std::string accounts_of(const Books& b, int year) {
    const json tb = b.ok(b.get(b.report("trial-balance", "fiscal_year=" + std::to_string(year))));
    std::string out;
    for (const auto& line : tb["lines"]) {
        out += line["account_id"].get<std::string>() + " " + line["balance"].get<std::string>() + "; ";
    }
    return out;
}

// The items in another currency open at the end of a year, as the revaluation would value
// them: "relation invoice currency amount euros; " each.
std::string foreign_items_of(const Books& b, int year) {
    const json r = b.ok(b.get(b.revalue("preview", year, 12, std::to_string(year) + "-12-31")));
    std::string out;
    for (const auto& item : r["items"]) {
        out += item["relation_id"].get<std::string>() + " " + item["invoice_ref"].get<std::string>() + " " +
               item["currency"].get<std::string>() + " " + item["original_amount"].get<std::string>() + " " +
               item["historical_base"].get<std::string>() + "; ";
    }
    return out;
}

// A year's books as its reports state them.
std::string year_of(const Books& b, int year) {
    return accounts_of(b, year) + "| " + b.owed("debtors", year) + " | " + b.owed("creditors", year) + " | " +
           foreign_items_of(b, year);
}

// "relation invoice open" per open item of both kinds, as the list shows them today.
std::string open_items_of(const Books& b) {
    std::vector<std::string> items;
    for (const char* kind : {"debtor", "creditor"}) {
        const json r = b.ok(b.get("/api/v1/bank/open-items?company_id=" + b.company + "&kind=" + kind));
        for (const auto& item : r["items"]) {
            items.push_back(item["relation_id"].get<std::string>() + " " + item["invoice_ref"].get<std::string>() +
                            " " + item["open_amount"].get<std::string>());
        }
    }
    std::sort(items.begin(), items.end());
    std::string out;
    for (const auto& item : items) out += item + "; ";
    return out;
}

// Every booking that books an exchange result (a line on 80090 or 40090) from `year` on,
// with its date and all its lines: "date: account side amount base relation invoice, ...".
std::string exchange_results_of(const Books& b, int from_year) {
    return db_text(b.db,
                   "SELECT IFNULL(group_concat(x, ' | '), '') FROM (SELECT t.date || ': ' || (SELECT group_concat(y, "
                   "', ') FROM (SELECT l.account_id || ' ' || substr(l.debit_credit, 1, 1) || ' ' || l.amount || ' ' "
                   "|| coalesce(l.base_amount, '-') || ' ' || coalesce(l.relation_id, '-') || ' ' || "
                   "coalesce(l.invoice_ref, '-') AS y FROM transaction_lines l WHERE l.company_id = t.company_id AND "
                   "l.transaction_id = t.id ORDER BY l.account_id, l.debit_credit, l.amount)) AS x FROM transactions "
                   "t WHERE t.company_id = '" + b.company + "' AND t.fiscal_year >= " + std::to_string(from_year) +
                       " AND EXISTS (SELECT 1 FROM transaction_lines r WHERE r.company_id = t.company_id AND "
                       "r.transaction_id = t.id AND r.account_id IN ('80090', '40090')) ORDER BY t.date, t.id)");
}

std::int64_t bookings_of(const Books& b, const std::string& company) {
    return db_scalar(b.db, "SELECT COUNT(*) FROM transactions WHERE company_id = '" + company + "'");
}

// Books kept over some years, and what they hold by hand: per year every account, the
// debtors, the creditors and the items in another currency at its end; at the end the open
// items and the exchange results. A period of the last year that holds one booking, that of
// `booked_in_closed`, closed in a company refuses that year's file there.
struct KeptBooks {
    std::string name;
    std::vector<int> years;
    std::function<void(Books&)> keep;
    std::map<int, std::string> years_by_hand;
    std::string open_items_by_hand;
    std::string results_by_hand;
    int closed_period;
    std::string booked_in_closed;
};

// 2023: F23-001 to ACME (1,210.00, 210.00 paid), the dollar invoice F23-006 to BRIT (USD
// 1,000.00 at 0.90 = 900.00), the purchase P23-01 from SUP (300.00); closed. 2024: USD
// 400.00 of F23-006 paid in dollars at 0.95 (380.00, so USD 600.00 and 520.00 stay open),
// 400.00 of F23-001 paid, P23-01 paid, F24-010 (242.00) invoiced; closed. 2025: the last
// USD 600.00 paid at 0.92 (552.00), a gain of 32.00; F23-001's last 600.00 paid; P25-02
// (484.00) from SUP. Bank: 210.00, then 210 + 380 + 400 - 300 = 690.00, then 690 + 552 +
// 600 = 1,842.00. Debtors 1,000 + 900, then 600 + 242 + 520, then 242. The closes carry the
// results to capital (99997) through the result account (99998): 2023 1,810.00 (sales
// 1,210 + 900 less 300.00), 2024 242.00, so 2,052.00; 2025 is open (purchases 484.00, the
// gain 32.00).
void three_years_from_the_first(Books& b) {
    b.rate("USD", "0.90", "2023-05-10");
    b.rate("USD", "0.93", "2023-12-29");
    b.rate("USD", "0.95", "2024-02-01");
    b.rate("USD", "0.92", "2025-03-03");
    b.book("2023-03-10", currency_books::invoice("F23-001", "1210.00"));
    b.book("2023-05-10", {{"13000", "1000.00", "Debit", "BRIT", "F23-006"}, {"80004", "1000.00", "Credit"}}, "USD");
    b.book("2023-06-01", currency_books::received("F23-001", "210.00"));
    b.book("2023-06-15", {{"40000", "300.00", "Debit"}, {"16000", "300.00", "Credit", "SUP", "P23-01"}});
    ASSERT_EQ(b.ok(b.post("/api/v1/yearend/2023/close?company_id=default"))["status"], "closed");
    b.book("2024-02-01", {{"11000", "400.00", "Debit"}, {"13000", "400.00", "Credit", "BRIT", "F23-006"}}, "USD");
    b.book("2024-04-01", currency_books::received("F23-001", "400.00"));
    b.book("2024-05-01", {{"16000", "300.00", "Debit", "SUP", "P23-01"}, {"11000", "300.00", "Credit"}});
    b.book("2024-06-01", currency_books::invoice("F24-010", "242.00"));
    ASSERT_EQ(b.ok(b.post("/api/v1/yearend/2024/close?company_id=default"))["status"], "closed");
    b.book("2025-03-03", {{"11000", "600.00", "Debit"}, {"13000", "600.00", "Credit", "BRIT", "F23-006"}}, "USD");
    b.book("2025-04-01", currency_books::received("F23-001", "600.00"));
    b.book("2025-05-01", {{"40000", "484.00", "Debit"}, {"16000", "484.00", "Credit", "SUP", "P25-02"}});
}

// The wholesaler that an office took over on 1 January 2026 per invoice, the dollar
// invoices in dollars at 0.90 (opening_books.hpp), and its first quarter; closed. F25-108
// (USD 1,000.00, 900.00) is open at the year's end and paid on 15 February 2027 with
// 940.00 at 0.94, a gain of 40.00 (beside F25-107's 40.00 of 2026). 2026: capital 28,200 +
// USD 3,000 at 0.90 = 30,900.00, VAT on sales 777 + 63, on purchases 147 + 210, the last
// quarter's 672.00 paid, purchases 700 + 1,000, sales 3,700 + 300; the result 4,000 + 40 -
// 1,700 = 2,340.00 closed to capital. 2027: bank 34,017 + 940, debtors 3,772 - 900.
void taken_over_per_invoice(Books& b) {
    opening_books::add_relations(b);
    opening_books::type_opening(b, opening_books::Dollars::InTheirCurrency);
    opening_books::book_first_quarter(b, opening_books::Dollars::InTheirCurrency);
    ASSERT_EQ(b.ok(b.post("/api/v1/yearend/2026/close?company_id=default"))["status"], "closed");
    b.rate("USD", "0.94", "2027-02-15");
    b.book("2027-02-15", {{"11000", "940.00", "Debit"}, {"13000", "940.00", "Credit", "D105", "F25-108"}});
}

}  // namespace

TEST(AuditFileYears, TheYearsOfABooksImportedInOrderGiveTheSameBooks) {
    const std::vector<KeptBooks> cases = {
        {"three years from the first",
         {2023, 2024, 2025},
         three_years_from_the_first,
         {{2023, "11000 210.00; 13000 1900.00; 16000 -300.00; 40000 300.00; 80004 -2110.00; 99997 -1810.00; 99998 "
                 "1810.00; | ACME 1000.00; BRIT 900.00; total 1900.00 | SUP 300.00; total 300.00 | BRIT F23-006 USD "
                 "1000.00 900.00; "},
          {2024, "11000 690.00; 13000 1362.00; 16000 0.00; 80004 -242.00; 99997 -2052.00; 99998 242.00; | ACME "
                 "842.00; BRIT 520.00; total 1362.00 | total 0 | BRIT F23-006 USD 600.00 520.00; "},
          {2025, "11000 1842.00; 13000 242.00; 16000 -484.00; 40000 484.00; 80090 -32.00; 99997 -2052.00; | ACME "
                 "242.00; total 242.00 | SUP 484.00; total 484.00 | "}},
         "ACME F24-010 242.00; SUP P25-02 484.00; ",
         "2025-03-03: 11000 D 600.00 552.00 - -, 13000 C 600.00 552.00 BRIT F23-006, 13000 D 0.00 32.00 BRIT "
         "F23-006, 80090 C 0.00 32.00 BRIT F23-006",
         5,
         "2025-05-01"},
        {"taken over per invoice",
         {2026, 2027},
         taken_over_per_invoice,
         {{2026, "11000 34017.00; 13000 3772.00; 15010 -840.00; 15200 357.00; 15690 0.00; 16000 -4066.00; 20000 "
                 "-30900.00; 40000 1700.00; 80000 -4000.00; 80090 -40.00; 99997 -2340.00; 99998 2340.00; | D102 "
                 "2509.00; D104 363.00; D105 900.00; total 3772.00 | C202 1041.00; C203 3025.00; total 4066.00 | D105 "
                 "F25-108 USD 1000.00 900.00; "},
          {2027, "11000 34957.00; 13000 2872.00; 15010 -840.00; 15200 357.00; 16000 -4066.00; 20000 -30900.00; 80090 "
                 "-40.00; 99997 -2340.00; | D102 2509.00; D104 363.00; total 2872.00 | C202 1041.00; C203 3025.00; "
                 "total 4066.00 | "}},
         "C202 P25-202 1041.00; C203 P25-204 1815.00; C203 P26-012 1210.00; D102 F25-102 815.00; D102 F25-106 "
         "1694.00; D104 F26-002 363.00; ",
         "2026-01-20: 11000 D 1840.00 - - -, 13000 C 1840.00 - D105 F25-107, 13000 D 40.00 - D105 F25-107, 80090 C "
         "40.00 - D105 F25-107 | 2027-02-15: 11000 D 940.00 - - -, 13000 C 940.00 - D105 F25-108, 13000 D 40.00 - "
         "D105 F25-108, 80090 C 40.00 - D105 F25-108",
         2,
         "2027-02-15"},
    };
    for (const KeptBooks& c : cases) {
        SCOPED_TRACE(c.name);
        Books b;
        c.keep(b);
        if (::testing::Test::HasFatalFailure()) return;
        const int last = c.years.back();

        // The books as kept, as worked out by hand.
        std::map<int, std::string> books;
        std::map<int, std::string> files;
        for (const int year : c.years) {
            books[year] = year_of(b, year);
            EXPECT_EQ(books[year], c.years_by_hand.at(year)) << year;
            files[year] = exported(b, year);
        }
        const std::string items = open_items_of(b);
        EXPECT_EQ(items, c.open_items_by_hand);
        const std::string results = exchange_results_of(b, c.years.front());
        EXPECT_EQ(results, c.results_by_hand);
        const std::string results_of_last = exchange_results_of(b, last);

        // The years imported in order into a fresh company: after each, every year it holds
        // is the year as kept.
        b.company = "kopie";
        for (const int year : c.years) {
            SCOPED_TRACE(year);
            const auto r = import_file(b, "kopie", files[year]);
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(json::parse(r.body)["status"], "imported");
            for (const int held : c.years) {
                if (held > year) break;
                EXPECT_EQ(year_of(b, held), books[held]) << held;
            }
        }
        EXPECT_EQ(open_items_of(b), items);
        EXPECT_EQ(exchange_results_of(b, c.years.front()), results);

        // Each file again adds nothing.
        const std::int64_t held = bookings_of(b, "kopie");
        for (const int year : c.years) {
            const auto again = import_file(b, "kopie", files[year]);
            ASSERT_EQ(again.status, 200) << again.body;
            EXPECT_EQ(json::parse(again.body)["status"], "already_imported") << year << ": " << again.body;
        }
        EXPECT_EQ(bookings_of(b, "kopie"), held);
        for (const int year : c.years) EXPECT_EQ(year_of(b, year), books[year]) << year;
        EXPECT_EQ(exchange_results_of(b, c.years.front()), results);

        // The last year's file where one of its periods is closed: refused as every road
        // refuses a closed period, naming the file's booking in it, and nothing is stored.
        const std::string y = std::to_string(last);
        const std::string in_closed = std::to_string(db_scalar(
            b.db, "SELECT id FROM transactions WHERE company_id = 'default' AND date = '" + c.booked_in_closed + "'"));
        create_company(b.db, "dicht", "Dicht");
        b.ok(b.post("/api/v1/periods?company_id=dicht&year=" + y));
        b.ok(b.post("/api/v1/periods/close?company_id=dicht&year=" + y + "&period=" +
                    std::to_string(c.closed_period)));
        const auto closed = import_file(b, "dicht", files[last]);
        EXPECT_EQ(closed.status, 403) << closed.body;
        const json refusal = json::parse(closed.body, nullptr, false);
        EXPECT_EQ(refusal["error_key"], "error.period_closed");
        EXPECT_EQ(refusal["error_params"], json({{"year", last},
                                                 {"period", c.closed_period},
                                                 {"journal_id", "MEMO"},
                                                 {"transaction_nr", in_closed}}));
        EXPECT_EQ(bookings_of(b, "dicht"), 0);
        EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM relations WHERE company_id = 'dicht'"), 0);

        // The last year alone, in a company that holds no earlier year.
        b.company = "alleen";
        const auto alone = import_file(b, "alleen", files[last]);
        ASSERT_EQ(alone.status, 200) << alone.body;
        EXPECT_EQ(year_of(b, last), books[last]);
        EXPECT_EQ(open_items_of(b), items);
        EXPECT_EQ(exchange_results_of(b, last), results_of_last);
    }
}

namespace {

// A file of 2026 as another package writes its opening, in two bookings of period 0 in its
// opening journal BEGIN, in the order given: "1-USD" holds BRIT's invoice F25-107 of 2025 in
// dollars (USD 2,000.00 as 1,800.00) against the debtors' account, "1" the debtors of
// 3,010.00 (ACME's F25-101, 1,210.00, per invoice and 1,800.00 on the account) against
// capital.
std::string opening_of_2026(bool dollars_first) {
    const auto line = [](int nr, const std::string& account, const std::string& amount, const char* side,
                         const std::string& relation, const std::string& invoice, bool dollars) {
        return "<trLine><nr>" + std::to_string(nr) + "</nr><accID>" + account + "</accID><docRef>" + invoice +
               "</docRef><effDate>2026-01-01</effDate><desc>Beginbalans</desc><amnt>" + amount + "</amnt><amntTp>" +
               side + "</amntTp>" + (relation.empty() ? "" : "<custSupID>" + relation + "</custSupID>") +
               (invoice.empty() ? "" : "<invRef>" + invoice + "</invRef>") +
               (dollars ? "<currency><curCode>USD</curCode><curAmnt>2000.00</curAmnt></currency>" : "") +
               "</trLine>";
    };
    const std::string in_dollars = "<transaction><nr>1-USD</nr><desc>Beginbalans USD</desc><periodNumber>0"
                                   "</periodNumber><trDt>2026-01-01</trDt>" +
                                   line(1, "13000", "1800.00", "D", "BRIT", "F25-107", true) +
                                   line(2, "13000", "1800.00", "C", "", "", true) + "</transaction>";
    const std::string in_euros = "<transaction><nr>1</nr><desc>Beginbalans</desc><periodNumber>0</periodNumber>"
                                 "<trDt>2026-01-01</trDt>" +
                                 line(1, "13000", "1210.00", "D", "ACME", "F25-101", false) +
                                 line(2, "13000", "1800.00", "D", "", "", false) +
                                 line(3, "20000", "3010.00", "C", "", "", false) + "</transaction>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\">"
           "<header><fiscalYear>2026</fiscalYear><startDate>2026-01-01</startDate><endDate>2026-12-31</endDate>"
           "<curCode>EUR</curCode><dateCreated>2026-01-05</dateCreated><softwareDesc>Boekhoudpakket Midden"
           "</softwareDesc><softwareVersion>8.2.1</softwareVersion></header>"
           "<company><companyIdent>30123456</companyIdent><companyName>Groothandel Van Leeuwen B.V.</companyName>"
           "<taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent>NL812345678B01</taxRegIdent>"
           "<streetAddress><city>Amersfoort</city><country>NL</country></streetAddress>"
           "<generalLedger><ledgerAccount><accID>13000</accID><accDesc>Debiteuren</accDesc><accTp>B</accTp>"
           "</ledgerAccount><ledgerAccount><accID>20000</accID><accDesc>Eigen vermogen</accDesc><accTp>B</accTp>"
           "</ledgerAccount></generalLedger>"
           "<transactions><linesCount>5</linesCount><totalDebit>4810.00</totalDebit><totalCredit>4810.00"
           "</totalCredit><journal><jrnID>BEGIN</jrnID><desc>Beginbalans</desc><jrnTp>O</jrnTp>" +
           (dollars_first ? in_dollars + in_euros : in_euros + in_dollars) +
           "</journal></transactions></company></auditfile>";
}

HttpResult import_merging(const Books& b, const std::string& content) {
    const std::string body = "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"2026.xaf\"\r\n"
                             "Content-Type: application/xml\r\n\r\n" +
                             content + "\r\n--XyZb--\r\n";
    return b.server.client().request("POST", "/api/v1/xaf/import?company_id=default&opening_balance_mode=merge", body,
                                     b.auth, "multipart/form-data; boundary=XyZb");
}

}  // namespace

// 2025 kept here: ACME's F25-101 (1,210.00) and BRIT's F25-107 (USD 2,000.00 at 0.90 =
// 1,800.00), open. The file of 2026 opens with both, in two bookings of its opening journal;
// each names an item 2025 holds, and neither is a second opening beside the other, in
// either order: the file is imported, its opening adds nothing to the items (F25-101
// 1,210.00, F25-107 USD 2,000.00 valued at 1,800.00), and 13000 holds 3,010.00. Beside an
// opening of 2026 entered here before (bank 100.00 against capital), the file's opening is a
// second one: refused naming the file's booking and the opening entered, nothing stored.
TEST(AuditFileYears, AFilesOpeningIsOneOpeningWhicheverOfItsBookingsComesFirst) {
    struct Case {
        const char* name;
        bool dollars_first;
        bool opening_entered;
    };
    for (const Case c : {Case{"dollars first", true, false}, Case{"euros first", false, false},
                         Case{"beside an opening entered", true, true}}) {
        SCOPED_TRACE(c.name);
        Books b;
        b.rate("USD", "0.90", "2025-06-01");
        b.rate("USD", "0.93", "2026-06-01");
        b.book("2025-03-10", currency_books::invoice("F25-101", "1210.00"));
        b.book("2025-06-01", {{"13000", "2000.00", "Debit", "BRIT", "F25-107"}, {"80004", "2000.00", "Credit"}}, "USD");
        const std::string file = opening_of_2026(c.dollars_first);
        ASSERT_TRUE(passes_xaf_schema(file));
        if (!c.opening_entered) {
            const auto r = import_merging(b, file);
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(json::parse(r.body)["transactions"], 2);
            EXPECT_EQ(open_items_of(b), "ACME F25-101 1210.00; BRIT F25-107 1800.00; ");
            EXPECT_EQ(foreign_items_of(b, 2026), "BRIT F25-107 USD 2000.00 1800.00; ");
            EXPECT_EQ(accounts_of(b, 2026), "13000 3010.00; 20000 -3010.00; ");
            EXPECT_EQ(json::parse(import_merging(b, file).body)["status"], "already_imported");
            continue;
        }
        const std::int64_t entered = b.book(
            memorial_entry("default", 2026, 0, "2026-01-01", {{"11000", "100.00", "Debit"}, {"20000", "100.00", "Credit"}}));
        const std::int64_t held = bookings_of(b, "default");
        const auto r = import_merging(b, file);
        EXPECT_EQ(r.status, 400) << r.body;
        const json refusal = json::parse(r.body, nullptr, false);
        EXPECT_EQ(refusal["error_key"], "error.period.second_opening");
        EXPECT_EQ(refusal["error_params"], json({{"fiscal_year", "2026"},
                                                 {"invoice_ref", "F25-107"},
                                                 {"relation_id", "BRIT"},
                                                 {"account_id", "13000"},
                                                 {"transaction_id", std::to_string(entered)},
                                                 {"journal_id", "BEGIN"},
                                                 {"transaction_nr", "1-USD"}}));
        EXPECT_EQ(bookings_of(b, "default"), held);
    }
}
