// An audit file carries a year's open items both ways: the export of a year whose opening
// is the close's own (per account) states the items open on its first day per relation
// and invoice, a dollar item in dollars, so that a company importing that year alone
// holds the same items and reports; a sub-ledger line in dollars is read as a dollar item;
// an opening overwritten by a file settles like any booking, with its exchange result;
// and the liquidity forecast keeps two suppliers' invoices of one number apart.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "currency_books.hpp"
#include "validators.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using currency_books::Books;
using json = nlohmann::ordered_json;

namespace {

HttpResult import_file(const Books& b, const std::string& company, const std::string& content,
                       const std::string& mode = "") {
    const std::string body = "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"boeken.xaf\"\r\n"
                             "Content-Type: application/xml\r\n\r\n" +
                             content + "\r\n--XyZb--\r\n";
    return b.server.client().request("POST",
                                     "/api/v1/xaf/import?company_id=" + company +
                                         (mode.empty() ? "" : "&opening_balance_mode=" + mode),
                                     body, b.auth, "multipart/form-data; boundary=XyZb");
}

// "relation invoice open" per open item of both kinds, sorted.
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

// What the revaluation would value of a period: "invoice currency original historical" per item.
std::string foreign_items(const Books& b, int year, int period, const std::string& as_of) {
    const json r = b.ok(b.get(b.revalue("preview", year, period, as_of)));
    std::string out;
    for (const auto& item : r["items"]) {
        out += item["invoice_ref"].get<std::string>() + " " + item["currency"].get<std::string>() + " " +
               item["original_amount"].get<std::string>() + " " + item["historical_base"].get<std::string>() + "; ";
    }
    return out;
}

// The figures of a year that the items make: open items, debtors, creditors, ageing, the
// receivables and payables in the trial balance.
std::string figures_of(const Books& b, int year) {
    return open_items_of(b) + "| " + b.owed("debtors", year) + " | " + b.owed("creditors", year) + " | " +
           b.aged("debtors", year) + " | " + b.aged("creditors", year) + " | 13000 " +
           b.balance(year, "13000").to_string() + " 16000 " + b.balance(year, "16000").to_string();
}

std::string exported(const Books& b, int year) {
    const auto r = b.get("/api/v1/xaf/export?company_id=" + b.company + "&year=" + std::to_string(year));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(passes_xaf_schema(r.body));
    return r.body;
}

}  // namespace

// 2025: F1 (1,210.00, 210.00 paid), F2 (paid whole), the purchase P1 (300.00), 50.00 that
// ACME paid on account (no invoice) and the dollar invoice D1 (USD 1,000.00 at 0.90 =
// 900.00); closed. 2026: USD 400.00 of D1 paid
// in dollars at 0.95 (380.00), 400.00 of F1 paid, F3 (242.00) invoiced; closed. The audit
// file of 2026 opens with the close's opening, per account; it states F1 1,000.00, P1
// 300.00, ACME's 50.00 on account and D1 in dollars (USD 1,000.00, 900.00), so that a
// company that imports it alone holds on 31 December: F1 600.00, F3 242.00, D1 USD 600.00
// (520.00), P1 300.00, debtors ACME 792.00 and BRIT 520.00, creditors SUP 300.00. D1's last USD 600.00, paid in 2027 as
// 570.00 at 0.95, settles it with a gain of 50.00 in the books and in the copy alike.
TEST(AuditFileOpenItems, AYearsFileImportedAloneHoldsTheSameOpenItems) {
    Books b;
    b.rate("USD", "0.90", "2025-09-01");
    b.rate("USD", "0.95", "2026-02-01");
    b.book("2025-03-10", currency_books::invoice("F1", "1210.00"));
    b.book("2025-04-10", currency_books::received("F1", "210.00"));
    b.book("2025-05-01", currency_books::invoice("F2", "500.00"));
    b.book("2025-06-01", currency_books::received("F2", "500.00"));
    b.book("2025-06-15", {{"40000", "300.00", "Debit"}, {"16000", "300.00", "Credit", "SUP", "P1"}});
    b.book("2025-07-01", {{"11000", "50.00", "Debit"}, {"13000", "50.00", "Credit", "ACME"}});
    b.book("2025-09-01", {{"13000", "1000.00", "Debit", "BRIT", "D1"}, {"80004", "1000.00", "Credit"}}, "USD");
    ASSERT_EQ(b.ok(b.post("/api/v1/yearend/2025/close?company_id=default"))["status"], "closed");
    b.book("2026-02-01", {{"11000", "400.00", "Debit"}, {"13000", "400.00", "Credit", "BRIT", "D1"}}, "USD");
    b.book("2026-04-01", currency_books::received("F1", "400.00"));
    b.book("2026-05-01", currency_books::invoice("F3", "242.00"));
    ASSERT_EQ(b.ok(b.post("/api/v1/yearend/2026/close?company_id=default"))["status"], "closed");

    const std::string books = figures_of(b, 2026);
    ASSERT_EQ(books,
              "ACME F1 600.00; ACME F3 242.00; BRIT D1 520.00; SUP P1 300.00; | ACME 792.00; BRIT 520.00; total "
              "1312.00 | SUP 300.00; total 300.00 | ACME 792.00; BRIT 520.00; total 1312.00 | SUP 300.00; total "
              "300.00 | 13000 1312.00 16000 -300.00");
    ASSERT_EQ(foreign_items(b, 2026, 12, "2026-12-31"), "D1 USD 600.00 520.00; ");

    const std::string file = exported(b, 2026);
    std::string flat = file;
    std::erase_if(flat, [](char ch) { return ch == ' ' || ch == '\n'; });
    // The close's opening per account, the euro items as sub-ledger lines of their
    // accounts, D1 in dollars in a transaction of period 0 beside it.
    for (const char* want :
         {"<obLine><nr>2</nr><accID>13000</accID><amnt>1850.00</amnt><amntTp>D</amntTp></obLine>",
          "<amnt>50.00</amnt><amntTp>C</amntTp><custSupID>ACME</custSupID></obSbLine>",
          "<amnt>1000.00</amnt><amntTp>D</amntTp><docRef>F1</docRef><custSupID>ACME</custSupID><invRef>F1</invRef>",
          "<amnt>300.00</amnt><amntTp>C</amntTp><docRef>P1</docRef><custSupID>SUP</custSupID><invRef>P1</invRef>",
          "<amnt>900.00</amnt><amntTp>D</amntTp><custSupID>BRIT</custSupID><invRef>D1</invRef><currency><curCode>"
          "USD</curCode><curAmnt>1000.00</curAmnt></currency>"}) {
        EXPECT_NE(flat.find(want), std::string::npos) << want << "\n" << file;
    }

    const auto first = import_file(b, "kopie", file);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(json::parse(first.body)["status"], "imported");
    b.company = "kopie";
    EXPECT_EQ(figures_of(b, 2026), books);
    EXPECT_EQ(foreign_items(b, 2026, 12, "2026-12-31"), "D1 USD 600.00 520.00; ");
    // The file again adds nothing.
    const auto again = import_file(b, "kopie", file);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body)["status"], "already_imported") << again.body;
    EXPECT_EQ(figures_of(b, 2026), books);

    // D1 paid in euros in 2027, in the books and in the copy: settled with its result.
    b.rate("USD", "0.95", "2027-01-20");
    for (const std::string company : {"default", "kopie"}) {
        SCOPED_TRACE(company);
        b.company = company;
        json paid = Books::entry("2027-01-20", {{"11000", "570.00", "Debit"}, {"13000", "570.00", "Credit", "BRIT", "D1"}},
                                 std::nullopt);
        paid["company_id"] = company;
        b.book(paid);
        EXPECT_EQ(open_items_of(b), "ACME F1 600.00; ACME F3 242.00; SUP P1 300.00; ");
        EXPECT_EQ(b.owed("debtors", 2027), "ACME 792.00; total 792.00");
        EXPECT_EQ(b.balance(2027, "80090").to_string(), "-50.00");
    }
}

// F1 of 2025 (1,210.00, 210.00 paid) typed again in 2026's opening, which the bookkeeper
// typed per invoice with the new customer's F9 (500.00) beside it: the opening's F1 adds
// nothing to the item that 2025 holds, so the file states F1 once, at 1,000.00, and F9 as
// typed; a company importing 2026 alone holds F1 1,000.00 and F9 500.00.
TEST(AuditFileOpenItems, AnInvoiceTypedAgainInTheOpeningGoesOutOnce) {
    Books b;
    b.book("2025-03-10", currency_books::invoice("F1", "1210.00"));
    b.book("2025-04-10", currency_books::received("F1", "210.00"));
    b.book(memorial_entry("default", 2026, 0, "2026-01-01",
                          {{"13000", "1000.00", "Debit", "ACME", "F1"}, {"13000", "500.00", "Debit", "BRIT", "F9"},
                           {"20000", "1500.00", "Credit"}}));
    const std::string items = "ACME F1 1000.00; BRIT F9 500.00; ";
    ASSERT_EQ(open_items_of(b), items);

    const auto r = import_file(b, "kopie", exported(b, 2026));
    ASSERT_EQ(r.status, 200) << r.body;
    b.company = "kopie";
    EXPECT_EQ(open_items_of(b), items);
    EXPECT_EQ(b.owed("debtors", 2026), "ACME 1000.00; BRIT 500.00; total 1500.00");
}

namespace {

// An opening of 2026 as another package writes it: bank 1,000.00 and capital, and the
// debtors' obLine with one sub-ledger line of D105's invoice `invoice`, `amount` euros,
// with a currency element of `usd` dollars when given.
std::string opening_file(const std::string& invoice, const std::string& amount, const std::string& usd) {
    const std::string debtors = amount;
    const auto capital = *Decimal::parse(amount)->add(*Decimal::parse("1000.00"));
    const std::string currency =
        usd.empty() ? "" : "<currency><curCode>USD</curCode><curAmnt>" + usd + "</curAmnt></currency>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\">"
           "<header><fiscalYear>2026</fiscalYear><startDate>2026-01-01</startDate><endDate>2026-12-31</endDate>"
           "<curCode>EUR</curCode><dateCreated>2026-01-05</dateCreated><softwareDesc>Boekhoudpakket Midden"
           "</softwareDesc><softwareVersion>8.2.1</softwareVersion></header>"
           "<company><companyIdent>30123456</companyIdent><companyName>Groothandel Van Leeuwen B.V.</companyName>"
           "<taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent>NL812345678B01</taxRegIdent>"
           "<streetAddress><city>Amersfoort</city><country>NL</country></streetAddress>"
           "<customersSuppliers><customerSupplier><custSupID>D105</custSupID><custSupName>Atlantic Foods Inc"
           "</custSupName><streetAddress><city>Boston</city><country>US</country></streetAddress>"
           "</customerSupplier></customersSuppliers>"
           "<generalLedger><ledgerAccount><accID>11000</accID><accDesc>Bank</accDesc><accTp>B</accTp></ledgerAccount>"
           "<ledgerAccount><accID>13000</accID><accDesc>Debiteuren</accDesc><accTp>B</accTp></ledgerAccount>"
           "<ledgerAccount><accID>20000</accID><accDesc>Eigen vermogen</accDesc><accTp>B</accTp></ledgerAccount>"
           "</generalLedger>"
           "<openingBalance><opBalDate>2026-01-01</opBalDate><opBalDesc>Beginbalans 2026</opBalDesc>"
           "<linesCount>3</linesCount><totalDebit>" + capital.to_string() + "</totalDebit><totalCredit>" +
           capital.to_string() + "</totalCredit>"
           "<obLine><nr>1</nr><accID>11000</accID><amnt>1000.00</amnt><amntTp>D</amntTp></obLine>"
           "<obLine><nr>2</nr><accID>13000</accID><amnt>" + debtors + "</amnt><amntTp>D</amntTp></obLine>"
           "<obLine><nr>3</nr><accID>20000</accID><amnt>" + capital.to_string() + "</amnt><amntTp>C</amntTp></obLine>"
           "<obSubledgers><obSubledger><sbType>CU</sbType><linesCount>1</linesCount><totalDebit>" + amount +
           "</totalDebit><totalCredit>0.00</totalCredit><obSbLine><nr>1</nr><obLineNr>2</obLineNr><desc>Factuur " +
           invoice + "</desc><amnt>" + amount + "</amnt><amntTp>D</amntTp><custSupID>D105</custSupID><invRef>" +
           invoice + "</invRef>" + currency + "</obSbLine></obSubledger></obSubledgers></openingBalance>"
           "<transactions><linesCount>0</linesCount><totalDebit>0</totalDebit><totalCredit>0</totalCredit>"
           "</transactions></company></auditfile>";
}

// The bookings of period 0: "currency rate: account amount base relation invoice, ..." each.
std::string period_zero(const Books& b) {
    return db_text(b.db, "SELECT group_concat(x, ' | ') FROM (SELECT t.currency || ' ' || coalesce(t.exchange_rate, "
                         "'-') || ': ' || (SELECT group_concat(y, ', ') FROM (SELECT l.account_id || ' ' || "
                         "substr(l.debit_credit, 1, 1) || ' ' || l.amount || ' ' || coalesce(l.base_amount, '-') || "
                         "' ' || coalesce(l.relation_id, '-') || ' ' || coalesce(l.invoice_ref, '-') AS y FROM "
                         "transaction_lines l WHERE l.company_id = t.company_id AND l.transaction_id = t.id ORDER BY "
                         "l.line_nr)) AS x FROM transactions t WHERE t.company_id = 'default' AND t.period_number = 0 "
                         "ORDER BY t.id)");
}

}  // namespace

// An opening's sub-ledger line with USD 2,000.00 as 1,800.00 is a dollar item: booked in
// dollars beside the opening (which keeps the 1,800.00 on its debtors' line), valued by the
// revaluation in dollars (at 0.93 on 10 February), and settled by 1,860.00 received at 0.93 with a gain of 60.00. The
// file again adds nothing. A sub-ledger line whose currency element states dollars for no
// euros implies no rate and is refused, naming it.
TEST(AuditFileOpenItems, ASubledgerLineInDollarsIsADollarItem) {
    Books b;
    b.rate("USD", "0.90", "2025-12-31");
    b.rate("USD", "0.93", "2026-02-10");
    const std::string file = opening_file("F25-107", "1800.00", "2000.00");
    ASSERT_TRUE(passes_xaf_schema(opening_file("F25-107", "1800.00", "")));
    const auto r = import_file(b, "default", file);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["transactions"], 2);
    EXPECT_EQ(period_zero(b),
              "EUR -: 11000 D 1000.00 - - -, 13000 D 1800.00 - - -, 20000 C 2800.00 - - - | "
              "USD 0.9: 13000 D 2000.00 1800.00 D105 F25-107, 13000 C 2000.00 1800.00 - -");
    EXPECT_EQ(b.open_items(), "F25-107 1800.00; ");
    EXPECT_EQ(foreign_items(b, 2026, 2, "2026-02-10"), "F25-107 USD 2000.00 1800.00; ");
    EXPECT_EQ(b.balance(2026, "13000").to_string(), "1800.00");

    const auto again = import_file(b, "default", file);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body)["status"], "already_imported") << again.body;

    b.book("2026-02-10", {{"11000", "1860.00", "Debit"}, {"13000", "1860.00", "Credit", "D105", "F25-107"}});
    EXPECT_EQ(b.open_items(), "");
    EXPECT_EQ(b.owed("debtors", 2026), "total 0");
    EXPECT_EQ(b.balance(2026, "80090").to_string(), "-60.00");

    const auto refused = import_file(b, "nul", opening_file("F25-107", "0.00", "2000.00"));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(json::parse(refused.body)["error"],
              "The USD amounts (curAmnt) of obSbLine 1 of obSubledger CU imply no rate: debit 2000.00 USD against 0.00");
    EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM transactions WHERE company_id = 'nul'"), 0);
}

// F25-108 opened by a file at USD 1,100.00 (990.00); 930.00 received on 10 March at 0.93
// counts USD 1,000.00 and leaves USD 100.00 (60.00). The same file with F25-108 at USD
// 1,000.00 (900.00), overwriting the opening, settles it in dollars: the payment then
// books the 30.00 left as a gain, and nothing is open.
TEST(AuditFileOpenItems, AnOpeningOverwrittenByAFileSettlesWithItsResult) {
    Books b;
    b.rate("USD", "0.90", "2025-12-31");
    b.rate("USD", "0.93", "2026-03-10");
    ASSERT_EQ(import_file(b, "default", opening_file("F25-108", "990.00", "1100.00")).status, 200);
    b.book("2026-03-10", {{"11000", "930.00", "Debit"}, {"13000", "930.00", "Credit", "D105", "F25-108"}});
    ASSERT_EQ(b.open_items(), "F25-108 60.00; ");
    ASSERT_EQ(foreign_items(b, 2026, 3, "2026-03-31"), "F25-108 USD 100.00 60.00; ");

    const auto r = import_file(b, "default", opening_file("F25-108", "900.00", "1000.00"), "overwrite");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["opening_balance_mode_applied"], "overwrite");
    EXPECT_EQ(b.open_items(), "");
    EXPECT_EQ(b.owed("debtors", 2026), "total 0");
    EXPECT_EQ(b.aged("debtors", 2026), "total 0");
    EXPECT_EQ(b.balance(2026, "80090").to_string(), "-30.00");
    EXPECT_EQ(b.balance(2026, "13000").to_string(), "0.00");
    const json forecast = b.ok(b.get(b.report("liquidity-forecast", "payment_days=30")));
    for (const auto& week : forecast["items"]) {
        EXPECT_EQ(week["inflow"], "0");
        EXPECT_EQ(week["outflow"], "0");
    }
}

// The company's own file of an open year, imported back into it: every booking is one it
// holds under its own number, so nothing is added in either mode, and the overwrite puts
// the file's opening (per relation and invoice) in place of the one typed, keeping every
// figure. 2026: an opening typed per invoice (F0 400.00), F1 1,210.00 invoiced and 210.00
// of it paid, a dollar invoice D1 (USD 500.00 at 0.90 = 450.00).
TEST(AuditFileOpenItems, ACompanysOwnFileImportedBackAddsNothing) {
    Books b;
    b.rate("USD", "0.90", "2026-02-01");
    b.rate("USD", "0.95", "2026-12-31");
    b.book(memorial_entry("default", 2026, 0, "2026-01-01",
                          {{"13000", "400.00", "Debit", "ACME", "F0"}, {"20000", "400.00", "Credit"}}));
    b.book("2026-03-10", currency_books::invoice("F1", "1210.00"));
    b.book("2026-04-10", currency_books::received("F1", "210.00"));
    b.book("2026-02-01", {{"13000", "500.00", "Debit", "BRIT", "D1"}, {"80004", "500.00", "Credit"}}, "USD");
    const std::string figures = figures_of(b, 2026);
    ASSERT_EQ(figures,
              "ACME F0 400.00; ACME F1 1000.00; BRIT D1 450.00; | ACME 1400.00; BRIT 450.00; total 1850.00 | total 0 "
              "| ACME 1400.00; BRIT 450.00; total 1850.00 | total 0 | 13000 1850.00 16000 0");
    ASSERT_EQ(foreign_items(b, 2026, 12, "2026-12-31"), "D1 USD 500.00 450.00; ");
    const auto count = [&] { return db_scalar(b.db, "SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"); };
    const std::int64_t bookings = count();
    const std::string file = exported(b, 2026);
    for (const std::string mode : {"", "keep_existing", "overwrite"}) {
        SCOPED_TRACE(mode);
        const auto r = import_file(b, "default", file, mode);
        ASSERT_EQ(r.status, 200) << r.body;
        const json answer = json::parse(r.body);
        EXPECT_EQ(answer["transactions_already_present"], 3) << r.body;
        EXPECT_EQ(figures_of(b, 2026), figures);
        EXPECT_EQ(foreign_items(b, 2026, 12, "2026-12-31"), "D1 USD 500.00 450.00; ");
        EXPECT_EQ(count(), bookings);
    }
}

// Two suppliers' invoices "1001": 500.00 owed to SUP, 200.00 paid in advance to ZUR. The
// forecast expects 200.00 in and 500.00 out, as the open items list them.
TEST(AuditFileOpenItems, TheForecastKeepsTwoSuppliersInvoicesOfOneNumberApart) {
    Books b;
    b.book("2026-03-02", {{"40000", "500.00", "Debit"}, {"16000", "500.00", "Credit", "SUP", "1001"}});
    b.book("2026-03-03", {{"16000", "200.00", "Debit", "ZUR", "1001"}, {"11000", "200.00", "Credit"}});
    EXPECT_EQ(open_items_of(b), "SUP 1001 500.00; ZUR 1001 -200.00; ");
    const json forecast = b.ok(b.get(b.report("liquidity-forecast", "payment_days=30")));
    Decimal in, out;
    for (const auto& week : forecast["items"]) {
        in = *in.add(*Decimal::parse(week["inflow"].get<std::string>()));
        out = *out.add(*Decimal::parse(week["outflow"].get<std::string>()));
    }
    EXPECT_EQ(in.to_string() + " " + out.to_string(), "200.00 500.00");
}
