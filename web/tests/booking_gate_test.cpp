// Every path into the books passes the one booking gate. Three companies are prepared
// once: one whose periods are all closed, one with a hard approval rule, one that lacks
// an account every path books on. Each path, run against each company: the closed books
// refuse it and nothing is stored (unless the gate's table says otherwise: the year-end
// close's closing booking passes in the year it closes, and its opening booking and the
// capital correction are judged by their year's period 0 alone, which the periods closed
// one by one leave open); the
// missing account refuses it; the hard rule stores it unposted with its request, unless the
// gate's table says the path asks no approval.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <set>
#include <tuple>

#include "test_server.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/ledger/dates.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;
namespace jr = vorandel::api::journal;

namespace {

using Headers = std::multimap<std::string, std::string>;

// The account every path books on; the third company does not have it.
constexpr const char* kAccount = "4999";
// The three names are also written out in SQL texts and request paths further down, so a new name
// has to be changed there too.
constexpr const char* kClosed = "gesloten";
constexpr const char* kHeld = "goedkeuring";
constexpr const char* kMissing = "onvolledig";
const std::vector<std::string> kCompanies = {kClosed, kHeld, kMissing};

// Today in local time. The recurring run uses it to make its template due on the day the test
// runs.
std::string today() { return format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d"); }
// Puts the text between single quotes as it stands, so the text must hold no single quote of its
// own.
std::string q(const std::string& text) { return "'" + text + "'"; }

// One booking line without relation or invoice. The date defaults to that of entry(), so only the
// tests that book on another day need to pass one.
json line(int nr, const std::string& account, const std::string& amount, const std::string& side,
          const std::string& date = "2024-04-10") {
    return {{"line_nr", nr},   {"account_id", account}, {"doc_ref", nullptr},      {"effective_date", date},
            {"description", "regel"}, {"amount", amount}, {"debit_credit", side}, {"relation_id", nullptr},
            {"invoice_ref", nullptr}};
}

// 5000.00 from the company's account onto the bank: over the hard rule's 1000 on the debit side.
json entry(const std::string& company, const std::string& debit = kAccount) {
    // Date, year and period agree, since a year or period that does not fit the date is refused
    // for that reason alone and the row would then show nothing about the gate. Another debit
    // account can be passed for a booking that has to succeed without 4999.
    return {{"company_id", company}, {"id", 0},          {"journal_id", "MEMO"}, {"description", "Huur"},
            {"period_number", 4},    {"fiscal_year", 2024}, {"date", "2024-04-10"},
            {"lines", json::array({line(1, debit, "5000.00", "Debit"), line(2, "1600", "5000.00", "Credit")})}};
}

std::string multipart(const std::string& content) {
    // One form part called "file". Callers have to name the same boundary, XyZb, in their content
    // type, and the line ends have to be CRLF, as the multipart format demands.
    return "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.xaf\"\r\nContent-Type: "
           "application/xml\r\n\r\n" + content + "\r\n--XyZb--\r\n";
}

// An audit file of one booking of 5000.00 on the company's account (not in the file's own chart).
std::string audit_file() {
    // The booking uses 4999, but the file's own ledger lists only 1600, so the import depends on
    // the company having the account. The line count and both totals agree with the two lines, so
    // the file gives no other ground for refusal.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<auditfile xmlns="http://www.auditfiles.nl/XAF/3.2">
  <header><fiscalYear>2024</fiscalYear><startDate>2024-01-01</startDate><endDate>2024-12-31</endDate>
    <curCode>EUR</curCode><dateCreated>2025-01-15</dateCreated><softwareDesc>Hand</softwareDesc>
    <softwareVersion>1</softwareVersion></header>
  <company><companyIdent>x</companyIdent><companyName>X BV</companyName>
    <taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent></taxRegIdent>
    <streetAddress><streetname>Kade 1</streetname><city>Utrecht</city><postalCode>3511AA</postalCode>
      <country>NL</country></streetAddress>
    <customersSuppliers></customersSuppliers>
    <generalLedger><ledgerAccount><accID>1600</accID><accDesc>Crediteuren</accDesc><accTp>B</accTp>
      </ledgerAccount></generalLedger>
    <vatCodes></vatCodes><periods></periods>
    <transactions><linesCount>2</linesCount><totalDebit>5000.00</totalDebit><totalCredit>5000.00</totalCredit>
      <journal><jrnID>MEMO</jrnID><desc>Memoriaal</desc><jrnTp>M</jrnTp>
        <transaction><nr>7</nr><desc>Import</desc><periodNumber>4</periodNumber><trDt>2024-04-10</trDt>
          <trLine><nr>1</nr><accID>4999</accID><docRef></docRef><effDate>2024-04-10</effDate><desc>a</desc>
            <amnt>5000.00</amnt><amntTp>D</amntTp></trLine>
          <trLine><nr>2</nr><accID>1600</accID><docRef></docRef><effDate>2024-04-10</effDate><desc>b</desc>
            <amnt>5000.00</amnt><amntTp>C</amntTp></trLine>
        </transaction></journal></transactions>
  </company>
</auditfile>)";
}

// One server with the three companies, prepared once for the whole table.
class BookingGate : public ::testing::Test {
public:
    // The world is built when the suite starts and torn down after its last test, so the tests
    // share it and each sees the bookings that earlier ones left. That is why they compare with a
    // snapshot taken beforehand and not with fixed counts.
    static void SetUpTestSuite() { world_ = new World(); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }

    // The members build on each other in the order written: the database path comes from the
    // server, and the admin's session is created in that database.
    struct World {
        TestServer server;
        std::filesystem::path db = server.db_file();
        Headers admin = session_headers(create_user_with_session(db, "boss"));
        std::int64_t next_id = 1000;  // numbers far above those the companies' sequences hand out

        // The order of the steps matters. All three companies are first prepared alike, through
        // API calls that name 4999; only then does each get its own obstacle: closed periods, the
        // approval rule, or the loss of the account.
        World() {
            for (const auto& c : kCompanies) prepare(c);
            // Every period from 2023 to 2027 closed.
            for (int year = 2023; year <= 2027; ++year) {
                // Months 1 to 12 only. Period 0, where opening balances lie, gets no row and so is
                // not closed here. The years have to reach today as well, because the recurring
                // run books on the current day.
                for (unsigned m = 1; m <= 12; ++m) {
                    const std::chrono::year_month ym{std::chrono::year{year}, std::chrono::month{m}};
                    const Date first{ym / 1};
                    // Lets the calendar find the last day, so February 2024 ends on the 29th and
                    // no day is left outside the closed periods.
                    const Date last{std::chrono::year_month_day_last{ym.year(), std::chrono::month_day_last{ym.month()}}};
                    db_exec(db, "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
                                "start_date, end_date, status) VALUES ('gesloten', " + std::to_string(year) + ", " +
                                    std::to_string(m) + ", 'p', " + q(format_date(first)) + ", " +
                                    q(format_date(last)) + ", 'Closed')");
                }
            }
            // The rule created next names this group as its approvers, so the group has to exist
            // first.
            db_exec(db, "INSERT INTO groups (id, company_id, name) VALUES ('G', 'goedkeuring', 'Goedkeurders')");
            // Holds back a booking with more than 1000 on the debit side. The paths therefore
            // mostly use 5000.00, while the small stored bookings stay below it.
            auto rule = server.client().post(
                "/api/v1/approvals/rules/create?company_id=goedkeuring",
                json{{"name", "Groot"},
                     {"trigger", {{"type", "amount_over"}, {"amount", "1000"}, {"side", "debit"}}},
                     {"approver_group_id", "G"},
                     {"mode", "hard"}}
                    .dump(),
                admin);
            EXPECT_EQ(rule.status, 200) << rule.body;
            // Has to come last: the templates and stored bookings of this company were made with
            // the account, and only the paths under test should miss it.
            db_exec(db, "DELETE FROM ledger_accounts WHERE company_id = 'onvolledig' AND id = '4999'");
        }

        // Gives a company everything the paths work on. Keys of assets, goods, events and
        // templates end in the company's name, so a row can build the key it needs from the
        // company it runs against.
        void prepare(const std::string& c) {
            create_company(db, c, c);
            db_exec(db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES (" + q(c) +
                            ", 'MEMO', 'Memoriaal', 'Memorial'), (" + q(c) + ", 'INKOOP', 'Inkoop', 'Purchase'), (" +
                            q(c) + ", 'VERKAE', 'Verkoop marge', 'Sales'), (" + q(c) + ", 'BANK', 'Bank', 'Bank')");
            // The chart covers the accounts that the requests below name, such as 1100, 1600, 3000
            // and 0500, together with 4999. The company that lacks 4999 keeps all the others, so a
            // refusal there points to that one account.
            for (const char* a : {"1100", "1300", "1600", "3000", "4999", "8000", "00400", "30000", "30100", "80000",
                                  "15030", "0500", "99998"}) {
                db_exec(db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES (" + q(c) +
                                ", " + q(a) + ", 'rekening', 'Balance')");
            }
            // Some paths name no account in their request, such as the year-end close and the
            // revaluation. These settings send capital and exchange losses to 4999, so those paths
            // meet the missing account too. Exchange gains go to 8000, which every company keeps.
            for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                     {"capital_account", kAccount}, {"fx_loss_account", kAccount}, {"fx_gain_account", "8000"}}) {
                db_exec(db, "INSERT INTO settings (company_id, key, value) VALUES (" + q(c) + ", " + q(key) + ", " +
                                q(value) + ")");
            }
            // Stored bookings for the paths that change or reverse one, and 2023's result.
            stored(c, 1001, "2024-04-10", 4, 2024, kAccount, "1600", "5000.00");
            // The booking that the update row changes. It starts at 10.00 between two other
            // accounts, so both the use of 4999 and the amount above the rule's limit come from
            // the new content.
            stored(c, 1002, "2024-04-10", 4, 2024, "1600", "1100", "10.00");
            // Leaves 5000.00 on 8000 in 2023, which gives the year-end close a result to carry
            // over.
            stored(c, 1003, "2023-06-10", 6, 2023, "1100", "8000", "5000.00");
            // The only booking prepared on 3000, which the bulk edit finds by that account and its
            // date.
            stored(c, 1005, "2024-04-12", 4, 2024, "3000", "1100", "20.00");
            // 2023's opening balance, which carries what 2022 left, so 2023 may be closed.
            stored(c, 1006, "2023-01-01", 0, 2023, "1100", "1600", "1.00");
            // A receivable in dollars for the revaluation.
            db_exec(db, "INSERT INTO relations (company_id, id, name) VALUES (" + q(c) + ", 'R1', 'Klant')");
            // USD 10000.00 carried at 9200.00, a rate of 0.92. The revaluation row sets 0.80,
            // which makes it 8000.00: a loss of 1200.00, above the rule's 1000 and due on the loss
            // account 4999.
            db_exec(db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                        "date, currency) VALUES (" + q(c) + ", 1004, 'MEMO', 'f', 1, 2024, '2024-01-10', 'USD');"
                        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                        "description, amount, debit_credit, relation_id, invoice_ref, base_amount) VALUES (" + q(c) +
                            ", 1004, 1, '1300', '2024-01-10', 'f', '10000.00', 'Debit', 'R1', 'INV-1', '9200.00')");
            // A receivable in dollars settled in closed 2022 with a loss of 4.00, charged
            // USD 10.00 more in April 2024 and paid again (a loss of 0.40): deleting that
            // payment leaves the item open, so the 2022 loss is taken back by a result
            // booking of its own on the day of the delete.
            db_exec(db, "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, "
                        "end_date, status) VALUES (" + q(c) + ", 2022, 6, 'p', '2022-06-01', '2022-06-30', 'Closed')");
            // The invoice of USD 100.00 was booked at 95.00 and paid at 91.00, which leaves the
            // loss of 4.00; the later USD 10.00 went in at 9.50 and was paid at 9.10, a loss of
            // 0.40. The 2022 bookings lie in the period just closed, and that period is closed in
            // all three companies.
            for (const auto& [id, date, year, period] : {std::tuple{1010, "2022-06-10", 2022, 6},
                                                         std::tuple{1011, "2022-06-20", 2022, 6},
                                                         std::tuple{1012, "2024-04-14", 2024, 4},
                                                         std::tuple{1013, "2024-04-15", 2024, 4}}) {
                db_exec(db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
                            "fiscal_year, date, currency) VALUES (" + q(c) + ", " + std::to_string(id) + ", 'MEMO', "
                            "'dollars', " + std::to_string(period) + ", " + std::to_string(year) + ", " + q(date) +
                                ", 'USD')");
            }
            db_exec(db, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                        "description, amount, debit_credit, relation_id, invoice_ref, base_amount) VALUES " +
                            [&] {
                                // Puts the company in front of each row and joins the rows with
                                // commas, the first without one. The lines marked 'k' carry 0.00
                                // dollars and only a base amount: they move the exchange loss from
                                // the receivable to 4999, for example 91.00 + 4.00 = 95.00
                                // credited on 1300.
                                std::string rows;
                                for (const char* row :
                                     {"1010, 1, '1300', '2022-06-10', 'f', '100.00', 'Debit', 'R1', 'INV-9', '95.00'",
                                      "1010, 2, '8000', '2022-06-10', 'f', '100.00', 'Credit', NULL, NULL, '95.00'",
                                      "1011, 1, '1100', '2022-06-20', 'b', '100.00', 'Debit', NULL, NULL, '91.00'",
                                      "1011, 2, '1300', '2022-06-20', 'b', '100.00', 'Credit', 'R1', 'INV-9', '91.00'",
                                      "1011, 3, '1300', '2022-06-20', 'k', '0.00', 'Credit', 'R1', 'INV-9', '4.00'",
                                      "1011, 4, '4999', '2022-06-20', 'k', '0.00', 'Debit', 'R1', 'INV-9', '4.00'",
                                      "1012, 1, '1300', '2024-04-14', 'f', '10.00', 'Debit', 'R1', 'INV-9', '9.50'",
                                      "1012, 2, '8000', '2024-04-14', 'f', '10.00', 'Credit', NULL, NULL, '9.50'",
                                      "1013, 1, '1100', '2024-04-15', 'b', '10.00', 'Debit', NULL, NULL, '9.10'",
                                      "1013, 2, '1300', '2024-04-15', 'b', '10.00', 'Credit', 'R1', 'INV-9', '9.10'",
                                      "1013, 3, '1300', '2024-04-15', 'k', '0.00', 'Credit', 'R1', 'INV-9', '0.40'",
                                      "1013, 4, '4999', '2024-04-15', 'k', '0.00', 'Debit', 'R1', 'INV-9', '0.40'"}) {
                                    rows += std::string(rows.empty() ? "" : ", ") + "(" + q(c) + ", " + row + ")";
                                }
                                return rows;
                            }() +
                            "; INSERT INTO fx_settlement_lines (company_id, transaction_id, line_nr) VALUES (" + q(c) +
                            ", 1011, 3), (" + q(c) + ", 1011, 4), (" + q(c) + ", 1013, 3), (" + q(c) + ", 1013, 4)");
            // Spread evenly, 60000 over 5 years is 12000 for a full year, well above the rule's
            // 1000. The expense goes to 4999, so the depreciation row needs no account in its
            // request.
            db_exec(db, "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price, "
                        "depreciation_years, expense_account_id) VALUES ('fa-" + c + "', " + q(c) +
                            ", 'Machine', '2024-01-01', '60000', 5, '4999')");
            // In stock, so that the sale row can sell it. It was bought for 1000.00 and is sold
            // there for 6000.00.
            db_exec(db, "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, status) "
                        "VALUES ('mg-" + c + "', " + q(c) + ", 'Kast', '2024-02-01', '1000.00', 'in_stock')");
            // Made through the API because the server hands out the id, and the event stored below
            // has to refer to it.
            const auto made = server.client().post(
                "/api/v1/integrations/",
                json{{"company_id", c}, {"provider", "mollie"}, {"name", "M"}, {"credentials", json::object()},
                     {"sync_journal_id", "MEMO"}}
                    .dump(),
                admin);
            EXPECT_EQ(made.status, 200) << made.body;
            // A payment event still waiting for review, with its proposed booking stored as JSON.
            // Confirming it is what books the 5000.00 on 4999, so the lines that the gate judges
            // come from this text and not from the request.
            db_exec(db, "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, "
                        "event_type, payload_json, processed_at, match_confidence, match_status, suggested_lines_json) "
                        "VALUES ('ev-" + c + "', " + q(json::parse(made.body).value("id", "")) + ", " + q(c) +
                            ", 'mollie', 'x-" + c + "', 'payment.paid', '{}', '2024-04-10T10:00:00+00:00', 'high', "
                            "'pending_review', " +
                            q(R"({"date":"2024-04-10","description":"Mollie","lines":[{"account_id":"4999","debit":"5000.00","credit":"0","description":"a"},{"account_id":"1100","debit":"0","credit":"5000.00","description":"b"}],"issues":[]})") +
                            ")");
            // Both templates share these lines, so the run of a single template and the recurring
            // run put the same booking before the gate.
            const json template_lines = json::array(
                {{{"account_id", kAccount}, {"description", "Huur"}, {"amount", "5000.00"}, {"debit_credit", "Debit"}},
                 {{"account_id", "1600"}, {"description", "Bank"}, {"amount", "5000.00"}, {"debit_credit", "Credit"}}});
            // Makes one template to be run by hand and one that recurs each year, with the
            // prefixes "one-" and "rec-" by which the rows find them.
            for (const bool recurring : {false, true}) {
                json t = {{"company_id", c}, {"id", (recurring ? "rec-" : "one-") + c}, {"name", "T"},
                          {"journal_id", "MEMO"}, {"lines", template_lines}};
                if (recurring) {
                    t["is_recurring"] = true;
                    t["recurrence_interval"] = "yearly";
                    // Not yet due: the server's own recurring pass must not book it before the
                    // run under test makes it due.
                    t["next_run_date"] = "2099-01-01";
                }
                const auto saved = server.client().post("/api/v1/templates", t.dump(), admin);
                EXPECT_EQ(saved.status, 200) << saved.body;
            }
            // The stakeholder's capital is kept on 0500, which no prepared booking touches. The
            // capital correction can therefore count on an opening balance of nothing there.
            const auto jan = server.client().post(
                "/api/v1/annual-report/stakeholders?company_id=" + c,
                json{{"company_id", c}, {"name", "Jan"}, {"capital_account_id", "0500"}}.dump(), admin);
            EXPECT_EQ(jan.status, 200) << jan.body;
            // The server chooses the id, so it is kept per company for the row that books the
            // correction.
            stakeholders[c] = json::parse(jan.body, nullptr, false).value("id", "");
        }

        // Writes a balanced booking of two lines straight into the tables and so goes around the
        // gate: preparation must not depend on what is under test. The caller picks the number, by
        // which the rows later refer to the booking.
        void stored(const std::string& c, std::int64_t id, const std::string& date, int period, int year,
                    const std::string& debit, const std::string& credit, const std::string& amount) const {
            const std::string n = std::to_string(id);
            db_exec(db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                        "date) VALUES (" + q(c) + ", " + n + ", 'MEMO', 'opgeslagen', " + std::to_string(period) + ", " +
                            std::to_string(year) + ", " + q(date) + ");"
                        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                        "description, amount, debit_credit) VALUES (" + q(c) + ", " + n + ", 1, " + q(debit) + ", " +
                            q(date) + ", 'r', " + q(amount) + ", 'Debit'), (" + q(c) + ", " + n + ", 2, " + q(credit) +
                            ", " + q(date) + ", 'r', " + q(amount) + ", 'Credit')");
        }

        // Sends every request as the same admin, so a refusal comes from the company's books and
        // not from who is asking. Uploads pass their own content type with the boundary.
        HttpResult call(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& content_type = "application/json") const {
            return server.client().request(method, path, body, admin, content_type);
        }

        // Filled by prepare(). Although declared below the constructor, it is ready when the
        // constructor's body runs, since all members are initialised before that.
        std::map<std::string, std::string> stakeholders;
    };

    // What the rows of a company look like, to see what a path stored or changed.
    struct Books {
        // Comparing the numbers from before and after a run gives the bookings that the run added.
        std::set<std::int64_t> ids;
        std::string fingerprint;  // every booking's header, lines and posting flag
    };
    // Takes a snapshot of one company. Tests take one before and one after a call and compare the
    // two, which works whatever earlier rows have stored.
    static Books books(const std::string& c) {
        Books out;
        const auto& db = world_->db;
        const auto n = db_scalar(db, "SELECT COUNT(*) FROM transactions WHERE company_id = " + q(c));
        // The helper answers one value at a time, so the numbers are fetched one by one. The fixed
        // order by id makes each offset point to another booking.
        for (std::int64_t i = 0; i < n; ++i) {
            out.ids.insert(db_scalar(db, "SELECT id FROM transactions WHERE company_id = " + q(c) +
                                             " ORDER BY id LIMIT 1 OFFSET " + std::to_string(i)));
        }
        // Joins all lines in a fixed order into one text, so a changed date, place, account,
        // amount, side or posting flag shows as a difference. An empty company gives an empty text
        // and not null.
        out.fingerprint = db_text(
            db, "SELECT IFNULL(group_concat(r, ';'), '') FROM (SELECT t.id || t.date || t.fiscal_year || t.period_number "
                "|| t.is_posted || l.line_nr || l.account_id || l.amount || l.debit_credit AS r FROM transactions t JOIN "
                "transaction_lines l ON l.company_id = t.company_id AND l.transaction_id = t.id WHERE t.company_id = " +
                    q(c) + " ORDER BY t.id, l.line_nr)");
        return out;
    }

    // A pointer, so that the server starts with the suite and stops with it, and not with the
    // program's static objects.
    static World* world_;
};

// A static member that is not inline needs this one definition outside the class. It stays null
// until the suite is set up.
BookingGate::World* BookingGate::world_ = nullptr;

// How a row's run ends for the caller.
struct Outcome {
    HttpResult reply;
    bool accepted = false;
};

// For paths where the status tells everything: 200 is accepted and any other status is a refusal.
Outcome plain(HttpResult r) {
    const bool ok = r.status == 200;
    return {std::move(r), ok};
}

// One way into the books. The loop at the end of the test runs it against each company and takes
// what to expect from the gate's own table, found through the path.
struct Row {
    std::string name;
    std::optional<jr::BookingPath> path;  // none: the path stores no booking of its own
    // Makes the call for one company and judges whether it was accepted. It may first write to the
    // database what only this path needs, such as a due date or an exchange rate.
    std::function<Outcome(const BookingGate::World&, const std::string& company)> run;
    // The booking a changing path works on; its new content is what the gate judged.
    std::optional<std::int64_t> changes = std::nullopt;
    // Set to false for a path that does not depend on 4999, which then has to succeed in the third
    // company as well.
    bool refuses_missing_account = true;
};

}  // namespace

// First checks that the table leaves out no path the gate knows, then runs every row in every
// company. The rows run in the order written and on the same books, so a new row has to fit in
// with what the earlier ones leave behind.
TEST_F(BookingGate, EveryPathPassesTheGateInEveryCompany) {
    using P = jr::BookingPath;
    // Covers the usual case of a JSON body and an answer judged by its status alone. The row
    // functions hold it by reference, which works because they live no longer than this test.
    const auto json_call = [](const BookingGate::World& w, const std::string& method, const std::string& path,
                              const json& body) { return plain(w.call(method, path, body.dump())); };
    const std::vector<Row> rows = {
        {"manual booking", P::Manual,
         [&](const World& w, const std::string& c) {
             return json_call(w, "POST", "/api/v1/journals/book?force=true", entry(c));
         }},
        {"batch row", P::BatchRow,
         [&](const World& w, const std::string& c) {
             // A VAT rate of 0 keeps the full 5000.00 on 4999 and brings in no VAT account that
             // could cause a refusal of its own.
             json row = {{"date", "2024-04-10"}, {"journal_id", "MEMO"},        {"description", "Rij"},
                         {"expense_account_id", kAccount}, {"counter_account_id", "1600"}, {"amount", "5000.00"},
                         {"vat_rate", 0}};
             auto r = w.call("POST", "/api/v1/journals/book-batch",
                             json{{"company_id", c}, {"items", json::array({row})}}.dump());
             // The batch answers per item, so a 200 alone does not mean that the row was booked.
             // The body has to be read here, before the reply is moved into the outcome.
             const bool ok = r.status == 200 && json::parse(r.body)["items"][0]["status"] == "ok";
             return Outcome{std::move(r), ok};
         }},
        {"quick booking", P::QuickBooking,
         [&](const World& w, const std::string& c) {
             // An expense without VAT, so the category account 4999 takes the whole 5000.00 on the
             // debit side.
             return json_call(w, "POST", "/api/v1/transactions/quick-book?force=true",
                              {{"company_id", c}, {"kind", "expense"}, {"amount_inc_vat", "5000.00"}, {"vat_rate", 0},
                               {"date", "2024-04-10"}, {"category_account_id", kAccount},
                               {"payment_account_id", "1100"}});
         }},
        {"entry import", P::EntryImport,
         [&](const World& w, const std::string& c) {
             json e = {{"date", "2024-04-10"},
                       {"journal_id", "MEMO"},
                       {"description", "Import"},
                       {"lines", json::array({{{"account_id", kAccount}, {"debit", "5000.00"}},
                                              {{"account_id", "1600"}, {"credit", "5000.00"}}})}};
             // Like the batch, the import can answer 200 without booking anything, so the status
             // inside the body decides.
             auto r = w.call("POST", "/api/v1/journals/import-entries?force=true",
                             json{{"company_id", c}, {"entries", json::array({e})}}.dump());
             const bool ok = r.status == 200 && json::parse(r.body)["status"] == "created";
             return Outcome{std::move(r), ok};
         }},
        {"update", P::Update,
         [&](const World& w, const std::string& c) {
             // Sends the full new content under the number of the stored booking. The amount goes
             // from 10.00 to 5000.00 and the debit moves to 4999, so the gate has to judge the new
             // lines and not the old ones.
             json changed = entry(c);
             changed["id"] = 1002;
             return json_call(w, "PUT", "/api/v1/transactions/update", changed);
         },
         1002},
        {"reversal", P::Reversal,
         [&](const World& w, const std::string& c) {
             // The request names only booking 1001. Its reversal swaps the sides: 4999 is now
             // credited and 5000.00 is debited on 1600, so it still uses the missing account and
             // still exceeds the rule's debit limit.
             return json_call(w, "POST", "/api/v1/transactions/reverse", {{"company_id", c}, {"id", 1001}});
         }},
        {"recurring run", P::RecurringRun,
         [&](const World& w, const std::string& c) {
             // Makes the template due only now. Until this moment its date lies far ahead, so
             // nothing else books it.
             db_exec(w.db, "UPDATE booking_templates SET next_run_date = " + q(today()) + " WHERE id = " +
                               q("rec-" + c));
             return json_call(w, "POST", "/api/v1/templates/run-recurring?company_id=" + c, {{"company_id", c}});
         }},
        {"template run", P::TemplateRun,
         [&](const World& w, const std::string& c) {
             // Runs the template that does not recur, so it needs no due date.
             return json_call(w, "POST", "/api/v1/templates/run-one", {{"company_id", c}, {"id", "one-" + c}});
         }},
        {"bank booking", P::BankBooking,
         [&](const World& w, const std::string& c) {
             // A debit on the bank side, booked against 4999. The year is sent along and agrees
             // with the date, as a different one would be refused for that reason.
             const json e = {{"date", "2024-04-10"}, {"amount", "5000.00"}, {"credit_debit", "Debit"},
                             {"description", "Huur"}, {"counter_account_id", kAccount}};
             return json_call(w, "POST", "/api/v1/bank/book",
                              {{"company_id", c}, {"journal_id", "BANK"}, {"bank_account_id", "1100"},
                               {"fiscal_year", 2024}, {"entries", {e}}});
         }},
        {"integration draft", P::IntegrationDraft,
         [&](const World& w, const std::string& c) {
             // Needs nothing but the event's id in the query; the lines come from the proposal
             // stored with the event.
             return json_call(w, "POST", "/api/v1/integrations/drafts/confirm?company_id=" + c + "&id=ev-" + c,
                              json::object());
         }},
        {"margin purchase", P::MarginPurchase,
         [&](const World& w, const std::string& c) {
             // auto_book asks for a booking along with the new article. Paying from 4999 brings
             // the company's account into a request that names no expense account.
             return json_call(w, "POST", "/api/v1/margin/goods",
                              {{"company_id", c}, {"description", "Stoel"}, {"purchase_date", "2024-04-10"},
                               {"purchase_price", "5000.00"}, {"auto_book", true}, {"journal_id", "MEMO"},
                               {"payment_account", kAccount}});
         }},
        {"margin sale", P::MarginSale,
         [&](const World& w, const std::string& c) {
             // Sells the article prepared for this company and receives the 6000.00 on 4999.
             return json_call(w, "POST", "/api/v1/margin/goods/sell",
                              {{"company_id", c}, {"good_id", "mg-" + c}, {"sale_date", "2024-04-10"},
                               {"sale_price", "6000.00"}, {"payment_account", kAccount}});
         }},
        {"fixed-asset depreciation", P::Depreciation,
         [&](const World& w, const std::string& c) {
             // Year and company travel in the query and the body is empty. The asset prepared with
             // 4999 as its expense account supplies the amounts.
             return plain(w.call("POST", "/api/v1/annual-report/fixed-assets/post-depreciation?year=2024&company_id=" + c,
                                 ""));
         }},
        {"currency revaluation", P::Revaluation,
         [&](const World& w, const std::string& c) {
             // Rates carry no company, and this row runs once for each of the three, so the rate
             // is replaced and not just inserted.
             db_exec(w.db, "INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
                           "('USD', 'EUR', '0.80', '2024-03-01')");
             return plain(w.call("POST", "/api/v1/currency/revalue/apply?year=2024&period=3&company_id=" + c, ""));
         }},
        {"XAF and CLAIR import", P::AuditFileImport,
         [&](const World& w, const std::string& c) {
             // The company comes from the query: the audit file carries an ident of its own, "x",
             // which is none of the three.
             return plain(w.call("POST", "/api/v1/xaf/import?company_id=" + c, multipart(audit_file()),
                                 "multipart/form-data; boundary=XyZb"));
         }},
        // The closing booking first, then the opening booking of 2024 beside it. The year-end
        // close comes before the capital correction, which is refused while 2023 has no close
        // standing.
        {"year-end close", P::YearEndClose,
         [&](const World& w, const std::string& c) {
             // Leaves out the opening balance, so that a single booking, the closing one, is
             // judged under this path's rule.
             return json_call(w, "POST", "/api/v1/yearend/2023/close?skip_opening_balance=true&company_id=" + c,
                              {{"company_id", c}});
         }},
        {"year-end opening", P::YearEndOpening,
         [&](const World& w, const std::string& c) {
             // Closes the same year again, now with its opening balance. The closing booking
             // already stands from the row before, which leaves the opening booking as the new one
             // to be judged under its own rule.
             return json_call(w, "POST", "/api/v1/yearend/2023/close?company_id=" + c, {{"company_id", c}});
         }},
        {"capital correction", P::CapitalCorrection,
         [&](const World& w, const std::string& c) {
             // Nothing was booked on 0500 before, so reaching the target takes a correction of the
             // full 5000.00, with 4999 on the other side.
             return json_call(w, "POST", "/api/v1/annual-report/capital-mutations/book-correction?company_id=" + c,
                              {{"company_id", c}, {"fiscal_year", 2024}, {"stakeholder_id", w.stakeholders.at(c)},
                               {"target_opening_balance", "5000.00"}, {"offset_account_id", kAccount}});
         }},
        {"inventory mutation", P::InventoryMutation,
         [&](const World& w, const std::string& c) {
             // Books a change in stock between 3000 and 4999, the second as the cost account, so
             // the missing account is met here too.
             return json_call(w, "POST",
                              "/api/v1/annual-report/capital-mutations/book-voorraadmutation?company_id=" + c,
                              {{"company_id", c}, {"fiscal_year", 2024}, {"voorraad_account_id", "3000"},
                               {"kostprijs_account_id", kAccount}, {"mutation_amount", "5000.00"}});
         }},
        {"bulk edit", P::BulkEdit,
         [&](const World& w, const std::string& c) {
             // The account and the single day together narrow the filter to booking 1005. The edit
             // then moves its line from 3000 to 4999, the account that the third company lacks.
             return json_call(w, "POST", "/api/v1/bulk-edit/apply",
                              {{"company_id", c},
                               {"filter", {{"account_id", "3000"}, {"date_from", "2024-04-12"}, {"date_to", "2024-04-12"}}},
                               {"action", {{"type", "move_account"}, {"new_account_id", kAccount}}}});
         },
         1005},
        {"demo seed", P::DemoSeed,
         [&](const World& w, const std::string& c) {
             // Needs only the company, since the demo data comes with its own accounts.
             return json_call(w, "POST", "/api/v1/demo/seed", {{"company_id", c}});
         },
         std::nullopt, /*refuses_missing_account=*/false},  // it brings its own chart
        // The delete of a payment that leaves a settled item open takes back the loss its
        // closed settlement booked, in a booking of its own (on the gain account, 8000,
        // which every company has).
        {"exchange result of its own", P::ExchangeResult,
         [&](const World& w, const std::string& c) {
             // Deletes the payment of 2024-04-15. The booking under test is not the deleted one
             // but the new one that gives back the 4.00 of 2022, which cannot be changed in its
             // closed period.
             return plain(w.call("DELETE", "/api/v1/transactions/delete?company_id=" + c + "&id=1013", ""));
         },
         std::nullopt, /*refuses_missing_account=*/false},
        // Paths that answer proposals and store nothing: their proposals come back through
        // the manual booking or the entry import above.
        {"OCR extraction", std::nullopt,
         [&](const World& w, const std::string& c) {
             // The text is no receipt, and the answer to it does not matter: a row without a path
             // is checked only for leaving the books as they were.
             return plain(w.call("POST", "/api/v1/ocr/extract?company_id=" + c, multipart("geen bon"),
                                 "multipart/form-data; boundary=XyZb"));
         }},
        {"mobile capture", std::nullopt,
         [&](const World& w, const std::string& c) {
             return plain(w.call("POST", "/api/v1/mobile-capture?company_id=" + c, multipart("geen bon"),
                                 "multipart/form-data; boundary=XyZb"));
         }},
        {"trial-balance workbook", std::nullopt,
         [&](const World& w, const std::string& c) {
             return plain(w.call("POST", "/api/v1/journals/parse-saldibalans?company_id=" + c,
                                 multipart("geen werkboek"), "multipart/form-data; boundary=XyZb"));
         }},
        {"margin write-off", std::nullopt,
         [&](const World& w, const std::string& c) {
             // Names an article that does not exist. Here too only the unchanged books are
             // checked, not the reply.
             return json_call(w, "POST", "/api/v1/margin/goods/write-off", {{"company_id", c}, {"good_id", "none"}});
         }},
    };

    // The table holds every path of the gate.
    std::set<jr::BookingPath> covered;
    // Several rows may share a path and some have none, so the paths are gathered in a set first.
    for (const auto& row : rows) {
        if (row.path) covered.insert(*row.path);
    }
    // A path added to the gate's table without a row here fails at this line, by its name.
    for (const auto& rule : jr::booking_paths()) EXPECT_TRUE(covered.contains(rule.path)) << rule.name;

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& c : kCompanies) {
            SCOPED_TRACE(c);
            // Taken right before the run, because the rows before this one have already changed
            // the same books.
            const Books before = books(c);
            // Counted over all companies, so a refused run may not leave a request behind
            // anywhere.
            const auto requests_before = db_scalar(world_->db, "SELECT COUNT(*) FROM approval_requests");
            const Outcome out = row.run(*world_, c);
            const Books after = books(c);
            // These rows have no rule to look up. Whether the call succeeded is left open; only
            // the books are compared.
            if (!row.path) {
                EXPECT_EQ(after.fingerprint, before.fingerprint) << out.reply.body;
                continue;
            }
            const jr::BookingPathRule& rule = jr::booking_path_rule(*row.path);
            // Read from the gate's own table, so a path that may book in closed periods is
            // expected to be accepted there without a special case in this test.
            const bool closed_refuses = rule.closed == jr::ClosedPeriods::Refuse;
            // The two grounds for refusal. The company with the approval rule is in neither, so
            // there every path has to be accepted.
            if ((c == kClosed && closed_refuses) || (c == kMissing && row.refuses_missing_account)) {
                EXPECT_FALSE(out.accepted) << out.reply.body;
                // The error key is checked only with status 403, as a path that reports refusals
                // inside a 200 answer has a body of another shape.
                if (c == kClosed && out.reply.status == 403) {
                    EXPECT_EQ(json::parse(out.reply.body).value("error_key", ""), "error.period_closed");
                }
                // Bookings are compared in full and not by number, so an update that was refused
                // but had already changed a line would show up here.
                EXPECT_EQ(after.fingerprint, before.fingerprint) << "stored although refused";
                EXPECT_EQ(db_scalar(world_->db, "SELECT COUNT(*) FROM approval_requests"), requests_before);
                continue;
            }
            // Reached by every path in the company with the rule, and in the other two by the
            // paths that are not refused there. It ends the whole test on failure, since later
            // rows build on the bookings of earlier ones.
            ASSERT_TRUE(out.accepted) << out.reply.status << " " << out.reply.body;
            // Only this company has an approval rule, so posting flags and requests tell nothing
            // about the other two.
            if (c != kHeld) continue;
            // The bookings this run made, or the one it changed.
            std::vector<std::int64_t> touched;
            // The run's new bookings are those whose numbers were not there before; it may have
            // made more than one, and each is checked.
            for (const auto id : after.ids) {
                if (!before.ids.contains(id)) touched.push_back(id);
            }
            // A changed booking keeps its number, so the comparison above cannot find it and the
            // row has to name it.
            if (row.changes) touched.push_back(*row.changes);
            // Without this, a run that stored nothing would skip the loop below and pass.
            ASSERT_FALSE(touched.empty()) << out.reply.body;
            for (const auto id : touched) {
                const std::string n = std::to_string(id);
                const auto posted = db_scalar(world_->db, "SELECT is_posted FROM transactions WHERE company_id = "
                                                          "'goedkeuring' AND id = " + n);
                // Counts pending requests only, so one that was withdrawn or decided earlier does
                // not count.
                const auto requests = db_scalar(world_->db, "SELECT COUNT(*) FROM approval_requests WHERE company_id = "
                                                            "'goedkeuring' AND transaction_id = " + n +
                                                            " AND status = 'pending'");
                // What to expect comes from the gate's table. A path that asks leaves the booking
                // unposted with exactly one pending request, also when it asks again after a
                // change; the other two steps leave it posted without a request.
                switch (rule.approval) {
                    case jr::ApprovalStep::Asked:
                    case jr::ApprovalStep::AskedAgain:
                        EXPECT_EQ(posted, 0) << "booking " << n;
                        EXPECT_EQ(requests, 1) << "booking " << n;
                        break;
                    case jr::ApprovalStep::Exempt:
                    case jr::ApprovalStep::Unchanged:
                        // A path that skips approval has to state its reason in the table.
                        EXPECT_FALSE(rule.why.empty());
                        EXPECT_EQ(posted, 1) << "booking " << n;
                        EXPECT_EQ(requests, 0) << "booking " << n;
                        break;
                }
            }
        }
    }
}

// No period of 2025 exists in the company with the approval rule: a booking's date places
// it in the year and period the date will have once they exist, and a year or period sent
// that is not that place is refused as it is where the periods exist.
TEST_F(BookingGate, ABookingWhoseDateNoPeriodHoldsYetLiesWhereItsDateWillLie) {
    // Starts from the usual booking and replaces date, place and lines. The 12.50 stays below the
    // rule's limit, and 1100 and 1600 both exist, so only the year and period can cause a refusal.
    const auto entry_of = [](const std::string& date, int year, int period) {
        json e = entry(kHeld, "1100");
        e["date"] = date;
        e["fiscal_year"] = year;
        e["period_number"] = period;
        e["lines"] = json::array({line(1, "1100", "12.50", "Debit", date), line(2, "1600", "12.50", "Credit", date)});
        return e;
    };
    // "year/period" of the booking the condition finds.
    const auto place_where = [&](const std::string& condition) {
        // Joins year and period into one text, so that both are compared at once, for example
        // "2025/3".
        return db_text(world_->db, "SELECT fiscal_year || '/' || period_number FROM transactions WHERE company_id = " +
                                       q(kHeld) + " AND " + condition);
    };
    // Looks the booking up by number, which stays the same when an update moves it to another
    // period.
    const auto stored_place = [&](std::int64_t id) { return place_where("id = " + std::to_string(id)); };
    // The error has to name the place the date belongs to, not the one that was sent, and it
    // carries both numbers as strings.
    const auto refused = [](const HttpResult& r, const std::string& year, const std::string& period) {
        EXPECT_EQ(r.status, 400) << r.body;
        const json body = json::parse(r.body, nullptr, false);
        EXPECT_EQ(body.value("error_key", ""), "error.period_mismatch") << r.body;
        EXPECT_EQ(body["error_params"], json({{"fiscal_year", year}, {"period_number", period}})) << r.body;
    };

    const Books before = books(kHeld);
    // Nothing filled in, a missing year, a wrong year with the right period, and the right year
    // with a wrong period. All four are answered with 2025 and 3, the place of 10 March 2025.
    for (const auto& [year, period] : {std::pair{0, 0}, std::pair{0, 3}, std::pair{2024, 3}, std::pair{2025, 4}}) {
        SCOPED_TRACE(std::to_string(year) + "/" + std::to_string(period));
        refused(world_->call("POST", "/api/v1/journals/book?force=true", entry_of("2025-03-10", year, period).dump()),
                "2025", "3");
    }
    // One comparison after all four attempts is enough, since a booking stored by any of them
    // would change the text.
    EXPECT_EQ(books(kHeld).fingerprint, before.fingerprint);

    // The same booking with the right place is accepted, so the refusals above were about the
    // place and nothing else. Its number is used by the updates that follow.
    const auto booked = world_->call("POST", "/api/v1/journals/book?force=true",
                                     entry_of("2025-03-10", 2025, 3).dump());
    ASSERT_EQ(booked.status, 200) << booked.body;
    const std::int64_t id = json::parse(booked.body).value("id", std::int64_t{0});
    ASSERT_GT(id, 0) << booked.body;
    EXPECT_EQ(stored_place(id), "2025/3");

    // An update that names no year, or moves the date away from the period it names, is
    // refused and the booking stays where it was.
    for (const auto& [date, year, period] : {std::tuple{"2025-03-10", 0, 0}, std::tuple{"2025-05-02", 2025, 3}}) {
        // Each attempt starts from a fresh entry and carries the stored number, so it addresses
        // the booking made above.
        json changed = entry_of(date, year, period);
        changed["id"] = id;
        // The expected period follows the new date: 3 for March, and 5 for the attempt that moves
        // the booking to May but still names period 3. The date is compared as a std::string
        // because the tuple holds plain pointers.
        refused(world_->call("PUT", "/api/v1/transactions/update", changed.dump()), "2025",
                date == std::string("2025-03-10") ? "3" : "5");
        EXPECT_EQ(stored_place(id), "2025/3");
    }
    // Moving the date together with its period is accepted, which shows that the refusal above was
    // about the two not agreeing and not about moving.
    json moved = entry_of("2025-05-02", 2025, 5);
    moved["id"] = id;
    const auto updated = world_->call("PUT", "/api/v1/transactions/update", moved.dump());
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(stored_place(id), "2025/5");

    // The opening balance lies in period 0 of the year whose first period holds its date.
    const auto opening = world_->call("POST", "/api/v1/journals/book?force=true",
                                      entry_of("2025-01-01", 2025, 0).dump());
    ASSERT_EQ(opening.status, 200) << opening.body;
    // 1 January would otherwise lie in period 1. Period 0 is accepted for this date and stored as
    // sent, not turned into 1.
    EXPECT_EQ(stored_place(json::parse(opening.body).value("id", std::int64_t{0})), "2025/0");

    // A bank booking sent without a year takes its date's; one sent with another is refused.
    const auto bank = [&](int year) {
        // Only the year varies between the two calls. A bank booking sends no period, so the
        // server has to find that from the date in any case.
        const json e = {{"date", "2025-03-11"}, {"amount", "12.50"}, {"credit_debit", "Debit"},
                        {"description", "Koffie"}, {"counter_account_id", "1600"}};
        return world_->call("POST", "/api/v1/bank/book",
                            json{{"company_id", kHeld}, {"journal_id", "BANK"}, {"bank_account_id", "1100"},
                                 {"fiscal_year", year}, {"entries", {e}}}
                                .dump());
    };
    // The error names the period as well, although the request held none.
    refused(bank(2024), "2025", "3");
    // A year of 0 stands for "not given" here and is filled in from the date, whereas the manual
    // booking above is refused for the same 0.
    const auto banked = bank(0);
    ASSERT_EQ(banked.status, 200) << banked.body;
    // The booking is found by its date, which no other booking of this test uses, so its number
    // need not be read from the reply.
    EXPECT_EQ(place_where("date = '2025-03-11'"), "2025/3");
}

// The counterpart of the test above, in a company where the periods do exist: 2024-01-22 lies in
// period 1 of 2024, and that period is closed.
TEST_F(BookingGate, TheYearOfABankBookingIsThatOfThePeriodHoldingItsDate) {
    const auto book = [&](int year) {
        const json e = {{"date", "2024-01-22"}, {"amount", "12.50"}, {"credit_debit", "Debit"},
                        {"description", "Koffie"}, {"counter_account_id", kAccount}};
        return world_->call("POST", "/api/v1/bank/book",
                            json{{"company_id", kClosed}, {"journal_id", "BANK"}, {"bank_account_id", "1100"},
                                 {"fiscal_year", year}, {"entries", {e}}}
                                .dump());
    };
    const Books before = books(kClosed);
    // Both 2023 and 2024 are closed here, so the 400 shows that the year is held against the date
    // before the closed period is looked at.
    auto mismatch = book(2023);
    EXPECT_EQ(mismatch.status, 400) << mismatch.body;
    EXPECT_EQ(json::parse(mismatch.body)["error_key"], "error.period_mismatch");
    // Names the period that holds the date, as strings, in the same form as when the period does
    // not exist yet.
    EXPECT_EQ(json::parse(mismatch.body)["error_params"], json({{"fiscal_year", "2024"}, {"period_number", "1"}}));
    // With the right year the place is no longer in question, and the closed period becomes the
    // reason for the refusal.
    auto closed = book(2024);
    EXPECT_EQ(closed.status, 403) << closed.body;
    EXPECT_EQ(json::parse(closed.body)["error_key"], "error.period_closed");
    // Covers both refused calls at once: neither the mismatch nor the closed period left anything
    // in the books.
    EXPECT_EQ(books(kClosed).fingerprint, before.fingerprint);
}
