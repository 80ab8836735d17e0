// Maintenance of booked transactions over HTTP: update, reversal, review marks, delete
// and the PDF printout.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <numeric>
#include <thread>

#include "test_server.hpp"
#include "validators.hpp"
#include "vorandel/api/stores.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/services.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// One booking line in short form. The amount stays text so a test can write the exact spelling it
// wants, such as "100.5" against "100.50"; make_transaction parses it.
struct LineSpec {
    std::string account;
    std::string amount;
    DebitCredit side;
    std::string description = "regel";
};

// Builds a transaction in memory and stores nothing. Year and period are taken from the date, so
// "2023-11-02" gives fiscal year 2023 and period 11. The date and the amounts must be parseable,
// because the parse results are dereferenced directly. Whether debit equals credit is left to the
// caller.
Transaction make_transaction(const std::string& company, const std::string& date_text, std::vector<LineSpec> specs,
                             const std::string& description = "Huur maart") {
    const Date date = *parse_date(date_text);
    Transaction t;
    t.company_id = company;
    t.journal_id = "MEMO";
    t.description = description;
    t.date = date;
    t.fiscal_year = static_cast<int>(date.year());
    t.period_number = static_cast<std::uint8_t>(static_cast<unsigned>(date.month()));
    std::int64_t nr = 0;
    for (const auto& s : specs) {
        TransactionLine l;
        l.line_nr = ++nr;
        l.account_id = s.account;
        l.amount = *Decimal::parse(s.amount);
        l.debit_credit = s.side;
        l.description = s.description;
        l.effective_date = date;
        t.lines.push_back(std::move(l));
    }
    return t;
}

// Books through the journal service, as the booking route does, after creating the
// journal and accounts it names where the company lacks them.
std::int64_t book(const TestServer& server, const Transaction& t) {
    // OR IGNORE lets a test book several times in the same journal without a duplicate key
    // stopping the second call.
    db_exec(server.db_file(), "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES ('" +
                                  t.company_id + "', '" + t.journal_id + "', 'dagboek', 'Memorial')");
    // An account used by more than one line, or by an earlier booking, is inserted once and
    // skipped after that.
    for (const auto& l : t.lines) {
        db_exec(server.db_file(), "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) "
                                  "VALUES ('" + t.company_id + "', '" + l.account_id + "', 'rekening', 'Balance')");
    }
    // The store comes from the running server's own state, so a later HTTP request finds the
    // booking made here.
    const auto store = api::storage_from_state(server.state());
    const JournalService journals(store.journals());
    auto id = journals.book_validated_transaction(t);
    // A refused booking ends the test here with the service's message, instead of letting it go on
    // with an id that does not exist.
    if (!id) throw std::runtime_error(id.error().to_string());
    return *id;
}

// The smallest balanced booking: 100.00 debit on 4000 against 100.00 credit on 1600. It adds no
// period row, so a test that needs a closed month calls add_period itself.
std::int64_t book_simple(const TestServer& server, const std::string& date = "2024-03-15",
                         const std::string& company = "default") {
    return book(server, make_transaction(company, date,
                                         {{"4000", "100.00", DebitCredit::Debit, "Huur"},
                                          {"1600", "100.00", DebitCredit::Credit, "Crediteur"}}));
}

// A period row for the calendar month of `year`/`month`.
void add_period(const std::filesystem::path& db, const std::string& company, int year, unsigned month,
                const std::string& status) {
    // Dividing by std::chrono::last finds the real month end: 2024 and 4 give 2024-04-01 to
    // 2024-04-30, and leap years need no special case. The month also serves as period number,
    // matching what make_transaction derives from a date.
    const std::chrono::year_month ym{std::chrono::year{year}, std::chrono::month{month}};
    const Date first = ym / std::chrono::day{1};
    const Date last = ym / std::chrono::last;
    db_exec(db, "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, "
                "end_date, status) VALUES ('" + company + "', " + std::to_string(year) + ", " + std::to_string(month) +
                    ", 'p', '" + format_date(first) + "', '" + format_date(last) + "', '" + status + "')");
}

// Parsing throws on a reply that is not JSON, so an unexpected plain-text error fails the test as
// well.
json body_of(const HttpResult& r) { return json::parse(r.body); }

// The column text goes into the SELECT as it is, so callers may pass an expression such as
// "review_status || '/' || review_note". The company is fixed to default; rows of another company
// have to be read with db_text.
std::string tx_text(const std::filesystem::path& db, std::int64_t id, const std::string& column) {
    return db_text(db, "SELECT " + column + " FROM transactions WHERE company_id = 'default' AND id = " +
                           std::to_string(id));
}

// Builds the JSON for an update. The first line is the debit and later ones are credits of the
// same 250.00, so the body balances with exactly two line numbers. Passing {1, 1} keeps the
// balance and makes just the numbering invalid. The amount differs from the 100.00 of book_simple,
// so replaced lines can be told from old ones.
json update_body(std::int64_t id, const std::string& date, int year, int period, const std::string& description,
                 const std::vector<int>& line_numbers = {1, 2}) {
    json lines = json::array();
    for (std::size_t i = 0; i < line_numbers.size(); ++i) {
        // The JSON library reads a brace list as an object when every entry is a pair that starts
        // with a string. An entry of another shape would turn the whole line into an array.
        lines.push_back({{"line_nr", line_numbers[i]},
                         {"account_id", i == 0 ? "4000" : "1600"},
                         {"doc_ref", nullptr},
                         {"effective_date", date},
                         {"description", "nieuw"},
                         {"amount", "250.00"},
                         {"debit_credit", i == 0 ? "Debit" : "Credit"},
                         {"relation_id", nullptr},
                         {"invoice_ref", nullptr}});
    }
    return {{"company_id", "default"}, {"id", id},        {"journal_id", "MEMO"}, {"description", description},
            {"period_number", period}, {"fiscal_year", year}, {"date", date},   {"lines", lines}};
}

}  // namespace

// Runs one entry through a successful update and then through refusals. The order matters: the
// later checks that nothing changed compare with the description and date written by the first
// update.
TEST(TransactionUpdate, ReplacesContentAndGuardsClosedPeriods) {
    TestServer server;
    const auto db = server.db_file();
    const auto admin = create_user_with_session(db, "boss");
    const auto client = server.client();
    const auto headers = session_headers(admin);

    const auto id = book_simple(server);
    // The entry gets a dismissed anomaly, a pending approval and a cleared posted flag before the
    // update. Each is a leftover of the old content that the update has to deal with, and each is
    // read back below.
    db_exec(db, "INSERT INTO anomaly_dismissals (company_id, transaction_id, anomaly_type) VALUES ('default', " +
                    std::to_string(id) + ", 'amount_outlier')");
    db_exec(db, "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, status) "
                "VALUES ('apr_1', 'default', " + std::to_string(id) + ", 'r1', 'hard', 'pending')");
    // Set to 0 first, so that the 1 read back afterwards can only come from the update.
    db_exec(db, "UPDATE transactions SET is_posted = 0 WHERE id = " + std::to_string(id));

    auto updated = client.request("PUT", "/api/v1/transactions/update",
                                  update_body(id, "2024-03-20", 2024, 3, "Huur maart (gecorrigeerd)").dump(), headers);
    ASSERT_EQ(updated.status, 200) << updated.body;
    // Compared as raw text, which pins the order of the keys as well as their values.
    EXPECT_EQ(updated.body, R"({"status":"updated","approval":{"count":0,"hard_locked":false}})");
    EXPECT_EQ(tx_text(db, id, "description"), "Huur maart (gecorrigeerd)");
    EXPECT_EQ(tx_text(db, id, "date"), "2024-03-20");
    // Both new lines give the same text, so the result does not depend on the order in which
    // SQLite reads the rows. Two entries also show that the old lines were replaced and not added
    // to.
    EXPECT_EQ(db_text(db, "SELECT group_concat(amount || ' ' || description, ',') FROM transaction_lines WHERE "
                          "transaction_id = " + std::to_string(id)),
              "250.00 nieuw,250.00 nieuw");
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM anomaly_dismissals"), 0);
    // The pending request is kept as a row with a reason, unlike the dismissal, which is deleted.
    EXPECT_EQ(db_text(db, "SELECT status || '/' || decision_reason FROM approval_requests WHERE id = 'apr_1'"),
              "cancelled/auto: tx gewijzigd");
    EXPECT_EQ(tx_text(db, id, "is_posted"), "1");

    // Two lines with one number: refused by the store, nothing changes.
    auto same_nr = client.request("PUT", "/api/v1/transactions/update",
                                  update_body(id, "2024-03-20", 2024, 3, "dubbel", {1, 1}).dump(), headers);
    EXPECT_EQ(same_nr.status, 409) << same_nr.body;
    EXPECT_EQ(body_of(same_nr)["error_key"], "error.already_exists");
    // The description "dubbel" must not have been stored, so the heading is left alone too when
    // the lines collide.
    EXPECT_EQ(tx_text(db, id, "description"), "Huur maart (gecorrigeerd)");

    // Into a closed period, and out of one: both refused, nothing changes.
    add_period(db, "default", 2024, 4, "Closed");
    // The entry is dated 2024-03-20 and March has no period row, so this refusal can only come
    // from the target month.
    auto into = client.request("PUT", "/api/v1/transactions/update",
                               update_body(id, "2024-04-10", 2024, 4, "naar april").dump(), headers);
    EXPECT_EQ(into.status, 403) << into.body;
    EXPECT_EQ(body_of(into)["error_key"], "error.period_closed");
    EXPECT_EQ(tx_text(db, id, "date"), "2024-03-20");

    // April is opened just long enough to book an entry in it and is closed again before the
    // request. The target, March, has no period row, so here the refusal comes from the month the
    // entry is leaving.
    db_exec(db, "UPDATE fiscal_periods SET status = 'Open'");
    const auto april = book_simple(server, "2024-04-05");
    db_exec(db, "UPDATE fiscal_periods SET status = 'Closed'");
    auto out_of = client.request("PUT", "/api/v1/transactions/update",
                                 update_body(april, "2024-03-05", 2024, 3, "naar maart").dump(), headers);
    EXPECT_EQ(out_of.status, 403) << out_of.body;
    EXPECT_EQ(tx_text(db, april, "date"), "2024-04-05");

    // A number the company does not have.
    auto missing = client.request("PUT", "/api/v1/transactions/update",
                                  update_body(999, "2024-03-20", 2024, 3, "x").dump(), headers);
    EXPECT_EQ(missing.status, 404) << missing.body;
    // An update of an unknown number must not create the entry under that number.
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM transactions WHERE id = 999"), 0);

    // Unbalanced.
    auto unbalanced = update_body(id, "2024-03-20", 2024, 3, "scheef");
    // The credit is lowered by one cent: 250.00 debit against 249.99 credit. The smallest possible
    // difference has to be refused.
    unbalanced["lines"][1]["amount"] = "249.99";
    auto r = client.request("PUT", "/api/v1/transactions/update", unbalanced.dump(), headers);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["error_key"], "error.not_balanced");
}

// Separates the ways a caller can be turned down: wrong company, missing permission and read-only
// role. Each has its own status or error field, so the checks are not interchangeable.
TEST(TransactionUpdate, ActsOnTheGuardedCompanyWithThePermission) {
    TestServer server;
    const auto db = server.db_file();
    create_company(db, "acme", "Acme BV");
    const auto acme_id = book_simple(server, "2024-03-15", "acme");
    const auto own_id = book_simple(server);
    // All three users are tied to the default company alone; they differ in role.
    const auto clerk = create_user_with_session(db, "clerk", {{"default", "Boekhouder"}}, {"default"});
    const auto klant = create_user_with_session(db, "klant", {{"default", "Klant"}}, {"default"});
    const auto reader = create_user_with_session(db, "reader", {{"default", "Readonly"}}, {"default"});
    const auto client = server.client();

    // A body naming a company the caller may not use is refused; acme's entry stays.
    auto other = update_body(acme_id, "2024-03-20", 2024, 3, "overgenomen");
    other["company_id"] = "acme";
    // The clerk may update entries in default, as the last request shows, so the company in the
    // body is what decides here. This reply carries its key in "error", where the permission
    // refusal below uses "error_key".
    auto refused = client.request("PUT", "/api/v1/transactions/update", other.dump(), session_headers(clerk));
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(body_of(refused)["error"], "error.access_denied.company");
    // Read with db_text because tx_text looks in the default company. Acme has one entry, so no id
    // is needed.
    EXPECT_EQ(db_text(db, "SELECT description FROM transactions WHERE company_id = 'acme'"), "Huur maart");

    // Without booking.update, and as a read-only user.
    auto no_key = client.request("PUT", "/api/v1/transactions/update",
                                 update_body(own_id, "2024-03-20", 2024, 3, "x").dump(), session_headers(klant));
    // A missing update permission answers 400, whereas the read-only user below gets 403 for the
    // same body.
    EXPECT_EQ(no_key.status, 400);
    EXPECT_EQ(body_of(no_key)["error_key"], "error.permission_denied");
    EXPECT_EQ(client.request("PUT", "/api/v1/transactions/update",
                             update_body(own_id, "2024-03-20", 2024, 3, "x").dump(), session_headers(reader))
                  .status,
              403);
    // The same entry and date as in the refused requests, now accepted, which shows that the user
    // made the difference and not the content.
    auto ok = client.request("PUT", "/api/v1/transactions/update",
                             update_body(own_id, "2024-03-20", 2024, 3, "door clerk").dump(), session_headers(clerk));
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(tx_text(db, own_id, "description"), "door clerk");
}

// Checks the counter-booking line by line, then the refusals, then the audit trail. The audit rows
// are read after the refused attempts, so they also show that those left no trace.
TEST(TransactionReversal, BooksOneCounterBookingAndAudits) {
    TestServer server;
    const auto db = server.db_file();
    const auto admin = create_user_with_session(db, "boss");
    const auto client = server.client();
    const auto headers = session_headers(admin);

    // Two debits, 60.00 and 40.00, against one credit of 100.00, so a swap of sides is visible on
    // every line. The date lies in the past, so a counter-booking that copied it would not match
    // today's date.
    auto source = make_transaction("default", "2023-11-02",
                                   {{"4000", "60.00", DebitCredit::Debit, "Kosten"},
                                    {"1500", "40.00", DebitCredit::Debit, "BTW"},
                                    {"1600", "100.00", DebitCredit::Credit, "Crediteur"}});
    // Just the third line has an invoice reference. The expected text has INK-7 there and "-" on
    // the other two, so the reference must stay with its own line.
    source.lines[2].invoice_ref = "INK-7";
    const auto id = book(server, source);
    const auto sid = std::to_string(id);
    // A reversal is dated on the day it is made, in UTC, and not on the day of the source entry.
    const std::string today = format_date(today_utc());

    auto reversed = client.post("/api/v1/transactions/reverse", R"({"id":)" + sid + "}", headers);
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    const auto reply = body_of(reversed);
    const std::int64_t rid = reply["reversal_id"];
    EXPECT_EQ(reversed.body, R"({"status":"reversed","original_id":)" + sid + R"(,"reversal_id":)" +
                                 std::to_string(rid) + R"(,"date":")" + today +
                                 R"(","reason":"Storno van boeking #)" + sid + R"("})");
    EXPECT_EQ(tx_text(db, rid, "reverses_id"), sid);
    EXPECT_EQ(tx_text(db, rid, "journal_id"), "MEMO");
    EXPECT_EQ(tx_text(db, rid, "date"), today);
    // The amounts stay positive and the sides are exchanged: 60.00 Debit becomes 60.00 Credit.
    // IFNULL is needed because joining text with NULL gives NULL, and group_concat would then
    // silently drop the line. The inner query sorts the lines so that the joined text follows the
    // line numbers.
    EXPECT_EQ(db_text(db, "SELECT group_concat(line_nr || ' ' || account_id || ' ' || amount || ' ' || debit_credit "
                          "|| ' ' || description || ' ' || effective_date || ' ' || IFNULL(invoice_ref, '-'), '|') "
                          "FROM (SELECT * FROM transaction_lines WHERE transaction_id = " + std::to_string(rid) +
                          " ORDER BY line_nr)"),
              "1 4000 60.00 Credit Storno \u2014 Kosten " + today + " -|2 1500 40.00 Credit Storno \u2014 BTW " +
                  today + " -|3 1600 100.00 Debit Storno \u2014 Crediteur " + today + " INK-7");

    auto again = client.post("/api/v1/transactions/reverse", R"({"id":)" + sid + "}", headers);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(body_of(again)["error_key"], "error.already_reversed");
    // The counter-booking has no reversal of its own, yet it is refused under a different key than
    // an entry that was already reversed.
    auto of_reversal = client.post("/api/v1/transactions/reverse", R"({"id":)" + std::to_string(rid) + "}", headers);
    EXPECT_EQ(of_reversal.status, 400);
    EXPECT_EQ(body_of(of_reversal)["error_key"], "error.cannot_reverse_reversal");
    EXPECT_EQ(client.post("/api/v1/transactions/reverse", R"({"id":999})", headers).status, 404);

    // One reversal writes two audit rows, first for the source and then for the counter-booking,
    // each naming the other. The second attempt, the reversal of the reversal and the unknown id
    // add none.
    EXPECT_EQ(db_text(db, "SELECT group_concat(action || ' ' || entity_id || ' ' || details || ' ' || user_id, '|') "
                          "FROM (SELECT * FROM audit_log WHERE entity_type = 'transaction' ORDER BY id)"),
              "reverse " + sid + " Storno geboekt als #" + std::to_string(rid) + ": Storno van boeking #" + sid + " " +
                  admin.id + "|reversed_from " + std::to_string(rid) + " Draait boeking #" + sid + " terug " +
                  admin.id);

    // Once the counter-booking is gone, the entry may be reversed again, with a reason.
    db_exec(db, "DELETE FROM transactions WHERE id = " + std::to_string(rid));
    auto third = client.post("/api/v1/transactions/reverse", R"({"id":)" + sid + R"(,"reason":"  Correctie  "})",
                             headers);
    ASSERT_EQ(third.status, 200) << third.body;
    // The reason comes back with its spaces; it is not trimmed.
    EXPECT_EQ(body_of(third)["reason"], "  Correctie  ");
}

// Sends four reversals of one entry at the same moment. A check for an earlier reversal that is
// separate from the booking could let two through. Repeating this for six entries gives such an
// overlap more chances to show.
TEST(TransactionReversal, SimultaneousReversalsBookOnce) {
    TestServer server;
    const auto db = server.db_file();
    const auto admin = create_user_with_session(db, "boss");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(book_simple(server));

    for (const auto id : ids) {
        // Each thread writes its own slot and the slots are read after the joins, so no lock is
        // needed.
        std::array<int, 4> statuses{};
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < statuses.size(); ++k) {
            // The index is captured by value because the loop changes it while threads are
            // running. The rest can be captured by reference, since the threads are joined before
            // this round's variables go away.
            threads.emplace_back([&, k] {
                statuses[k] = server.client()
                                  .post("/api/v1/transactions/reverse", R"({"id":)" + std::to_string(id) + "}",
                                        session_headers(admin))
                                  .status;
            });
        }
        for (auto& t : threads) t.join();
        // How the three losing requests are answered is left open; the rule is that exactly one
        // succeeds.
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1) << id;
        // The replies alone do not prove it, so the stored counter-bookings are counted as well.
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM transactions WHERE reverses_id = " + std::to_string(id)), 1);
    }
}

// The source entry is from 2024-03-15, a month without a period row. The closed month is the
// current one, where the counter-booking would land, and that is enough to refuse it.
TEST(TransactionReversal, RefusedInAClosedCurrentPeriod) {
    TestServer server;
    const auto db = server.db_file();
    const auto admin = create_user_with_session(db, "boss");
    const auto id = book_simple(server);
    const Date today = today_utc();
    add_period(db, "default", static_cast<int>(today.year()), static_cast<unsigned>(today.month()), "Closed");

    auto r = server.client().post("/api/v1/transactions/reverse", R"({"id":)" + std::to_string(id) + "}",
                                  session_headers(admin));
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(body_of(r)["error_key"], "error.period_closed");
    // The one transaction left is the source. Together with the empty audit count it shows that a
    // refused reversal stores nothing.
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM transactions"), 1);
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM audit_log WHERE entity_type = 'transaction'"), 0);
}

// Covers the single mark first and the bulk form after it. The second entry is there to show that
// marking one leaves the other alone.
TEST(TransactionReview, MarksOneAndManyTransactions) {
    TestServer server;
    const auto db = server.db_file();
    const auto admin = create_user_with_session(db, "boss");
    const auto client = server.client();
    const auto headers = session_headers(admin);
    const auto a = book_simple(server);
    const auto b = book_simple(server);
    const auto sa = std::to_string(a);

    auto ok = client.post("/api/v1/transactions/review", R"({"id":)" + sa + R"(,"status":"approved","note":"ok"})",
                          headers);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.body, R"({"status":"ok","review_status":"approved"})");
    // Three columns are joined in one read. If one of them were NULL the whole value would be
    // NULL, so this also checks that all three were filled.
    EXPECT_EQ(tx_text(db, a, "review_status || '/' || review_note || '/' || reviewed_by"), "approved/ok/" + admin.id);
    // The first ten characters must form a date; the time of day is not compared.
    EXPECT_TRUE(parse_date(tx_text(db, a, "substr(reviewed_at, 1, 10)")));

    // The status is case-sensitive, so "Approved" is refused just like a word that is not in use.
    for (const char* wrong : {"Approved", "rejected"}) {
        auto r = client.post("/api/v1/transactions/review",
                             R"({"id":)" + sa + R"(,"status":")" + std::string(wrong) + R"("})", headers);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_of(r)["error_key"], "error.review.invalid_status");
    }
    EXPECT_EQ(tx_text(db, a, "review_status"), "approved");
    EXPECT_EQ(client.post("/api/v1/transactions/review", R"({"id":999,"status":"open"})", headers).status, 404);

    // Reopening without a note wipes the earlier note, time and user. Each NULL is shown as a
    // dash, which gives "open" followed by three dashes.
    auto reopened = client.post("/api/v1/transactions/review", R"({"id":)" + sa + R"(,"status":"open"})", headers);
    EXPECT_EQ(reopened.status, 200);
    EXPECT_EQ(tx_text(db, a, "review_status || IFNULL(review_note, '-') || IFNULL(reviewed_at, '-') || "
                             "IFNULL(reviewed_by, '-')"),
              "open---");

    // Bulk: the checks come first and change nothing.
    std::vector<std::int64_t> many(501, a);
    // The limit counts list entries and not different ids: 501 copies of one id are too many. The
    // limit in the reply is the text "500", not a number.
    auto too_many = client.post("/api/v1/transactions/bulk", json{{"ids", many}, {"action", "approve"}}.dump(), headers);
    EXPECT_EQ(too_many.status, 400);
    EXPECT_EQ(body_of(too_many)["error_key"], "error.bulk.too_many");
    EXPECT_EQ(body_of(too_many)["error_params"], (json{{"max", "500"}}));
    EXPECT_EQ(tx_text(db, a, "review_status"), "open");
    struct Refusal {
        std::string body;
        std::string key;
    };
    // The first body is wrong in two ways and must report the empty list, so the ids are checked
    // before the action. The second uses the status word "approved", where the bulk route expects
    // the action "approve".
    for (const auto& c : std::vector<Refusal>{{R"({"ids":[],"action":"nonsense"})", "error.bulk.no_ids"},
                                              {R"({"ids":[1],"action":"approved"})", "error.bulk.invalid_action"},
                                              {R"({"ids":[1],"action":"Open"})", "error.bulk.invalid_action"}}) {
        auto r = client.post("/api/v1/transactions/bulk", c.body, headers);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(body_of(r)["error_key"], c.key) << c.body;
    }

    // An id given twice is handled and reported twice, so the reply counts two successes for one
    // entry. The unknown id lands in "failed" without stopping the others, and the reply is still
    // 200.
    auto bulk = client.post("/api/v1/transactions/bulk",
                            json{{"ids", {a, 999999, a}}, {"action", "approve"}, {"note", "bulk"}}.dump(), headers);
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    EXPECT_EQ(bulk.body, R"({"status":"ok","action":"approve","succeeded":[)" + sa + "," + sa +
                             R"(],"failed":[{"id":999999,"error":"not_found"}],"succeeded_count":2,"failed_count":1})");
    EXPECT_EQ(tx_text(db, a, "review_status || '/' || review_note"), "approved/bulk");
    EXPECT_EQ(tx_text(db, b, "review_status"), "open");
    // Exactly at the limit: 500 entries pass where 501 were refused.
    auto exactly_500 = client.post("/api/v1/transactions/bulk",
                                   json{{"ids", std::vector<std::int64_t>(500, b)}, {"action", "question"}}.dump(),
                                   headers);
    EXPECT_EQ(exactly_500.status, 200);
    EXPECT_EQ(body_of(exactly_500)["succeeded_count"], 500);
    EXPECT_EQ(tx_text(db, b, "review_status"), "question");
}

// Uses three entries in three months with just April closed. They are removed step by step, so the
// final count depends on every delete before it.
TEST(TransactionDelete, SingleAndBulkDeleteNeedTheKeyAndAnOpenPeriod) {
    TestServer server;
    const auto db = server.db_file();
    const auto admin = create_user_with_session(db, "boss");
    const auto clerk = create_user_with_session(db, "clerk", {{"default", "Boekhouder"}}, {"default"});
    const auto client = server.client();
    const auto headers = session_headers(admin);
    const auto march = book_simple(server, "2024-03-15");
    const auto april = book_simple(server, "2024-04-15");
    const auto may = book_simple(server, "2024-05-15");
    // Added after the April entry was booked, so that the booking itself does not meet a closed
    // period.
    add_period(db, "default", 2024, 4, "Closed");

    auto closed = client.request("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(april), "", headers);
    EXPECT_EQ(closed.status, 403) << closed.body;
    EXPECT_EQ(body_of(closed)["error_key"], "error.period_closed");
    // The heading and both lines must survive the refusal, so the lines are counted separately.
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = " + std::to_string(april)), 2);

    // Boekhouder holds no booking.delete: neither the single nor the bulk delete.
    auto no_key = client.request("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(march), "",
                                 session_headers(clerk));
    // A missing delete permission gives 403 with error.access_denied, unlike the update route,
    // which answers 400 for a missing permission.
    EXPECT_EQ(no_key.status, 403);
    EXPECT_EQ(body_of(no_key)["error_key"], "error.access_denied");
    auto bulk_no_key = client.post("/api/v1/transactions/bulk", json{{"ids", {march}}, {"action", "delete"}}.dump(),
                                   session_headers(clerk));
    // The bulk delete is refused as a whole and does not list the id under "failed".
    EXPECT_EQ(bulk_no_key.status, 403);
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM transactions WHERE id = " + std::to_string(march)), 1);
    // ... while marking is theirs.
    EXPECT_EQ(client.post("/api/v1/transactions/bulk", json{{"ids", {march}}, {"action", "question"}}.dump(),
                          session_headers(clerk))
                  .status,
              200);

    auto deleted = client.request("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(march), "", headers);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
    // The lines have to go together with the heading; otherwise they would stay behind without a
    // transaction.
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = " + std::to_string(march)), 0);
    auto gone = client.request("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(march), "", headers);
    EXPECT_EQ(gone.status, 404);
    // Leaving out the id is answered like an unknown id.
    EXPECT_EQ(client.request("DELETE", "/api/v1/transactions/delete", "", headers).status, 404);

    // Each id is judged on its own: May is deleted, April is kept because of its closed period and
    // 4242 does not exist. The April failure carries a readable sentence with period and year, not
    // an error key.
    auto bulk = client.post("/api/v1/transactions/bulk", json{{"ids", {april, may, 4242}}, {"action", "delete"}}.dump(),
                            headers);
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    EXPECT_EQ(bulk.body, R"({"status":"ok","action":"delete","succeeded":[)" + std::to_string(may) +
                             R"(],"failed":[{"id":)" + std::to_string(april) +
                             R"(,"error":"Period 4 of year 2024 is closed - no mutations allowed"},)"
                             R"({"id":4242,"error":"not_found"}],"succeeded_count":1,"failed_count":2})");
    // Three entries were booked; March and May are gone, which leaves the April one.
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM transactions"), 1);
}

// Reads the printout back as text. A small booking checks the heading and awkward characters, and
// a long one checks the page break and the totals.
TEST(TransactionPdf, PrintsHeadingLinesAndTotalsOfEveryLine) {
    TestServer server;
    const auto db = server.db_file();
    // Parentheses and backslashes have a meaning of their own inside PDF strings, so an unescaped
    // name would damage the text. The doubled backslash is C++ notation; SQLite receives a single
    // one.
    db_exec(db, "UPDATE companies SET name = 'Bakkerij (De Korst) \\ BV' WHERE id = 'default'");
    const auto admin = create_user_with_session(db, "boss");
    const auto client = server.client();

    // The amounts are written differently but are equal in value, so the booking balances. The
    // dash lies outside ASCII, and the quotes and angle brackets must be printed as they are.
    auto small = make_transaction("default", "2024-03-15",
                                  {{"4000", "100.5", DebitCredit::Debit, "Huur \u2014 kantoor (maart)"},
                                   {"1600", "100.50", DebitCredit::Credit, std::string(45, 'x')}},
                                  "Huur \"maart\" <b>");
    const auto id = book(server, small);
    const auto sid = std::to_string(id);
    auto r = client.get("/api/v1/transactions/pdf?id=" + sid, session_headers(admin));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/pdf");
    EXPECT_EQ(r.header("content-disposition"), "inline; filename=\"boeking-" + sid + ".pdf\"");
    // Stops here if the body is not a PDF, since the text checks below would then say nothing
    // useful.
    ASSERT_TRUE(r.body.starts_with("%PDF-"));

    const auto text = pdf_text(r.body);
    for (const std::string& expected : std::vector<std::string>{"Bakkerij (De Korst) \\ BV", "Boeking #" + sid, "Datum: 2024-03-15", "Dagboek: MEMO",
          "Periode: 3 / Boekjaar: 2024", "Omschrijving: Huur \"maart\" <b>", "Huur \u2014 kantoor (maart)",
          "Totaal", "Gegenereerd op "}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // The description cut at 40 bytes; as one word wider than its column it is broken over two lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 40) << text;
    EXPECT_NE(text.find("Totaal"), std::string::npos);
    EXPECT_NE(text.find("100.50"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\f'), 1) << "one page";

    // Sixty lines: the table goes on on a second page and the totals count all of them.
    std::vector<LineSpec> lines;
    // The total is kept in whole cents to avoid rounding. The numbers 1 to 59 add up to 1770 and
    // 59 times 25 cents is 14.75, so the result is 178475 cents.
    long cents = 0;
    for (int i = 1; i <= 59; ++i) {
        lines.push_back({"A" + std::to_string(i), std::to_string(i) + ".25", DebitCredit::Debit, "r"});
        cents += i * 100 + 25;
    }
    // Gives "1784.75". No leading zero is added to the cents, which works because the remainder
    // here is 75; a different number of lines could need padding.
    const std::string total = std::to_string(cents / 100) + "." + std::to_string(cents % 100);
    // A single credit of the full sum balances the 59 debits and brings the table to sixty lines.
    lines.push_back({"1600", total, DebitCredit::Credit, "tegen"});
    const auto big = book(server, make_transaction("default", "2024-03-15", lines));
    auto long_print = client.get("/api/v1/transactions/pdf?id=" + std::to_string(big), session_headers(admin));
    ASSERT_EQ(long_print.status, 200);
    const auto long_text = pdf_text(long_print.body);
    // Page ends show up as form feeds in the extracted text, so this is everything after the first
    // page.
    const auto last_page = long_text.substr(long_text.find('\f') + 1);
    EXPECT_NE(last_page.find("A59"), std::string::npos) << long_text;
    const auto totals_at = last_page.find("Totaal");
    // Must stop the test when the word is missing, because substr would throw on that position.
    ASSERT_NE(totals_at, std::string::npos) << long_text;
    // Cuts out the totals row up to its line end, so amounts elsewhere on the page cannot satisfy
    // the checks.
    const auto totals_row = last_page.substr(totals_at, last_page.find('\n', totals_at) - totals_at);
    // Two decimal points mean two amounts, debit and credit. The first is found by the space after
    // it and the second by ending the row; both must be 1784.75, which includes the lines on the
    // first page.
    EXPECT_EQ(std::count(totals_row.begin(), totals_row.end(), '.'), 2) << totals_row;
    EXPECT_NE(totals_row.find(total + " "), std::string::npos) << totals_row;
    EXPECT_TRUE(totals_row.ends_with(total)) << totals_row;

    auto missing = client.get("/api/v1/transactions/pdf?id=999", session_headers(admin));
    EXPECT_EQ(missing.status, 404);
    // The id is returned as text, although it is a number elsewhere in the replies.
    EXPECT_EQ(body_of(missing)["error_params"], (json{{"entity", "Transaction"}, {"id", "999"}}));
}
