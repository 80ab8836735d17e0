// The partners of a business over HTTP: stakeholders, their profit shares, the
// capital roll-forward of a year, and the capital-correction and inventory bookings.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "test_server.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// Goes in front of the paths given to call() and ok(); book() uses the journals API and writes its
// path in full.
constexpr const char* kBase = "/api/v1/annual-report";

// Company "default" with a small chart, company "c2" beside it, a system administrator signed in.
struct Partners {
    TestServer server;
    // Read from the running server, and used in turn by admin below, so the three members must
    // stay in this order.
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    Partners() {
        // The second company lets the tests show that rows of another company are neither listed
        // nor changed through requests for "default".
        create_company(db, "c2", "C2");
        // The accounts are inserted plainly and must not exist yet, while OR IGNORE lets the
        // statement pass if the company already has a MEMO journal.
        db_exec(db,
                "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                "('default','0500','Kapitaal Jan','Balance'),('default','0510','Prive Jan','Balance'),"
                "('default','1000','Bank','Balance'),('default','3000','Voorraad','Balance'),"
                "('default','7000','Kostprijs','ProfitLoss'),('default','8000','Omzet','ProfitLoss');"
                "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
                "VALUES ('default','MEMO','Memoriaal','Memorial')");
    }

    // Gives back the raw reply without judging it, for the requests that should be refused. Empty
    // headers stand for the administrator, so this helper cannot send a request with no headers.
    HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                    const Headers& headers = {}) const {
        return server.client().request(method, kBase + path, body, headers.empty() ? admin : headers);
    }
    // For requests that must succeed: another status is recorded as a failure but the test goes
    // on, with a discarded value if the body is not JSON.
    json ok(const std::string& method, const std::string& path, const std::string& body = "") const {
        auto r = call(method, path, body);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    static json parsed(const HttpResult& r) { return json::parse(r.body, nullptr, false); }
    std::int64_t count(const std::string& sql) const { return db_scalar(db, sql); }

    // A reply without an id throws when it is converted to a string, so a failed creation ends the
    // test here and no later step runs with an empty id.
    std::string create(const json& body) const { return ok("POST", "/stakeholders", body.dump())["id"]; }

    // Books one amount on two lines, the debit first, in fiscal year 2024. The period is passed
    // apart from the date, so that 1 January can be booked in period 0 as an opening balance.
    void book(int period, const std::string& date, const std::string& debit, const std::string& credit,
              const std::string& amount) const {
        json line = {{"effective_date", date}, {"description", "regel"}, {"amount", amount}};
        json d = line, c = line;
        d["line_nr"] = 1, d["account_id"] = debit, d["debit_credit"] = "Debit";
        c["line_nr"] = 2, c["account_id"] = credit, c["debit_credit"] = "Credit";
        json t = {{"company_id", "default"}, {"id", 0},     {"journal_id", "MEMO"},      {"description", "boeking"},
                  {"period_number", period}, {"fiscal_year", 2024}, {"date", date}, {"lines", json::array({d, c})}};
        auto r = server.client().request("POST", "/api/v1/journals/book?force=true", t.dump(), admin);
        // Leaves only book() on failure; the calling test continues and its later figures will be
        // off as well.
        ASSERT_EQ(r.status, 200) << r.body;
    }
};

TEST(Stakeholders, CreateListAndRefuseInvalidFields) {
    Partners p;
    const json created = p.ok("POST", "/stakeholders", R"({"name":"Jan"})");
    EXPECT_EQ(created["status"], "created");
    const std::string id = created["id"];
    // The form of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
    // b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // Only the name was sent, so the other fields show the defaults. An ordered_json object
    // compares its keys in order too, so adding or moving a field in the reply breaks this.
    EXPECT_EQ(p.ok("GET", "/stakeholders"),
              json::array({json{{"id", id},
                                {"company_id", "default"},
                                {"name", "Jan"},
                                {"role", "partner"},
                                {"share_pct", "100.00"},
                                {"capital_account_id", nullptr},
                                {"current_account_id", nullptr},
                                {"interest_rate_pct", "0"},
                                {"sort_order", 0}}}));

    struct Case {
        const char* body;
        const char* key;
        const char* error;
    };
    // Roles are matched with their case, so "Partner" is refused where "partner" is the default. A
    // name of spaces counts as missing, and a decimal comma or an empty text is no decimal.
    for (const Case& c : std::vector<Case>{
             {R"({"name":"Piet","role":"Partner"})", "error.validation",
              "Invalid stakeholder role 'Partner' (must be one of: owner, partner, limited_partner, "
              "managing_partner, shareholder, board_member, member)"},
             {R"({"name":"   "})", "error.annual_report.name_required", "error.annual_report.name_required"},
             {R"({"name":"Piet","share_pct":"12,5"})", "error.validation", "Invalid decimal for 'share_pct': 12,5"},
             {R"({"name":"Piet","interest_rate_pct":""})", "error.validation",
              "Invalid decimal for 'interest_rate_pct': "}}) {
        auto r = p.call("POST", "/stakeholders", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(Partners::parsed(r)["error_key"], c.key) << c.body;
        EXPECT_EQ(Partners::parsed(r)["error"], c.error) << c.body;
    }
    // A share sent as a JSON number is answered with 422, unlike the 400 for a text that cannot be
    // read as a decimal.
    EXPECT_EQ(p.call("POST", "/stakeholders", R"({"name":"Piet","share_pct":50})").status, 422);

    // Shares are stored as sent; names sort in byte order after sort_order.
    p.create({{"name", "anna"}, {"role", "member"}, {"share_pct", "50"}, {"sort_order", 1}});
    // A negative share is accepted: the value must be a decimal, but is not held to a range.
    p.create({{"name", "Bea"}, {"share_pct", "-10"}, {"sort_order", 1}});
    const json listed = p.ok("GET", "/stakeholders");
    // Jan, Bea and anna: none of the refused requests above left a row.
    ASSERT_EQ(listed.size(), 3U);
    // Jan comes first with sort_order 0. Of the two with sort_order 1, "Bea" precedes "anna"
    // because a capital B (0x42) is a lower byte than a small a (0x61).
    EXPECT_EQ(listed[1]["name"], "Bea");
    EXPECT_EQ(listed[2]["share_pct"], "50");
    EXPECT_EQ(p.ok("GET", "/stakeholders?company_id=c2"), json::array());
}

TEST(Stakeholders, UpdatesKeepUnsentFieldsAndMissingRowsAnswerNotFound) {
    Partners p;
    const std::string id = p.create({{"name", "Jan"}, {"capital_account_id", "0500"}, {"interest_rate_pct", "4"}});
    // An update that carries nothing but the id is valid and succeeds.
    EXPECT_EQ(p.ok("PUT", "/stakeholders/update", json{{"id", id}}.dump()), (json{{"status", "updated"}, {"id", id}}));
    // The null for capital_account_id counts as not sent: 0500 is still there below, so null does
    // not unlink an account.
    p.ok("PUT", "/stakeholders/update",
         json{{"id", id}, {"capital_account_id", nullptr}, {"current_account_id", "0510"}, {"share_pct", "40"}}.dump());
    const json row = p.ok("GET", "/stakeholders")[0];
    EXPECT_EQ(row["capital_account_id"], "0500");
    EXPECT_EQ(row["current_account_id"], "0510");
    EXPECT_EQ(row["share_pct"], "40");
    EXPECT_EQ(row["interest_rate_pct"], "4");

    // Leaving the name out keeps it, but sending a blank one is refused, and the count after it
    // shows that Jan's name stayed.
    auto blank = p.call("PUT", "/stakeholders/update", json{{"id", id}, {"name", " "}}.dump());
    EXPECT_EQ(Partners::parsed(blank)["error_key"], "error.annual_report.name_required");
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM stakeholders WHERE name = 'Jan'"), 1);

    db_exec(p.db, "INSERT INTO stakeholders (id, company_id, name) VALUES ('s-c2','c2','Piet')");
    for (const char* other : {"s-c2", "unknown"}) {
        // The role is invalid as well, yet the answer is 404: whether the company has the
        // stakeholder is settled before the fields are judged. A row of c2 gets the same answer as
        // an id that does not exist.
        auto r = p.call("PUT", "/stakeholders/update", json{{"id", other}, {"role", "Nope"}}.dump());
        EXPECT_EQ(r.status, 404) << other;
        EXPECT_EQ(p.call("DELETE", std::string("/stakeholders/delete?id=") + other).status, 404) << other;
    }
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM stakeholders WHERE id = 's-c2'"), 1);

    // Deleting needs the company's write permission, like every other write.
    const Headers outsider =
        session_headers(create_user_with_session(p.db, "outsider", {{"c2", "Admin"}}, {"c2", "default"}));
    // The refusal comes as 400, and the count below shows that Jan was not deleted.
    EXPECT_EQ(p.call("DELETE", "/stakeholders/delete?id=" + id, "", outsider).status, 400);
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM stakeholders WHERE company_id = 'default'"), 1);
}

TEST(ProfitShares, SavedOncePerStakeholderAndYearAndOnlyForTheCompanysStakeholders) {
    Partners p;
    const std::string s = p.create({{"name", "Jan"}});
    const json body = {{"stakeholder_id", s}, {"fiscal_year", 2024}, {"share_pct", "60"}, {"notes", "akte"}};
    const json first = p.ok("POST", "/profit-shares", body.dump());
    EXPECT_EQ(first["status"], "saved");
    const json second =
        p.ok("POST", "/profit-shares", json{{"stakeholder_id", s}, {"fiscal_year", 2024}, {"share_pct", "60"}}.dump());
    // The stakeholder and year together identify a share. The second save answers with the same
    // id, so it replaced the row instead of adding one.
    EXPECT_EQ(second, first);
    p.ok("POST", "/profit-shares", json{{"stakeholder_id", s}, {"fiscal_year", 2025}, {"share_pct", "55"}}.dump());

    const json all = p.ok("GET", "/profit-shares");
    ASSERT_EQ(all["items"].size(), 2U);
    // The latest year comes first, although 2024 was saved before 2025.
    EXPECT_EQ(all["items"][0]["fiscal_year"], 2025);
    EXPECT_EQ(all["items"][1], (json{{"id", first["id"]},
                                     {"company_id", "default"},
                                     {"stakeholder_id", s},
                                     {"fiscal_year", 2024},
                                     {"share_pct", "60"},
                                     {"fixed_interest_amount", "0"}}));  // notes cleared by the second save
    EXPECT_EQ(p.ok("GET", "/profit-shares?fiscal_year=2025")["items"].size(), 1U);

    struct Case {
        json body;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{
             {{{"stakeholder_id", s}, {"fiscal_year", 2024}, {"share_pct", "abc"}},
              "share_pct 'abc' is geen geldig getal"},
             {{{"stakeholder_id", s}, {"fiscal_year", 2024}, {"share_pct", "1"}, {"fixed_interest_amount", "1,5"}},
              "fixed_interest_amount '1,5' is geen geldig getal"},
             {{{"stakeholder_id", "  "}, {"fiscal_year", 2024}, {"share_pct", "1"}}, "stakeholder_id is verplicht"}}) {
        auto r = p.call("POST", "/profit-shares", c.body.dump());
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(Partners::parsed(r)["error"], c.error);
    }

    db_exec(p.db, "INSERT INTO stakeholders (id, company_id, name) VALUES ('s-c2','c2','Piet')");
    // Here an unknown stakeholder is a bad reference within the request, hence 400, where updating
    // or deleting one answers 404.
    for (const char* other : {"s-c2", "unknown"}) {
        auto r = p.call("POST", "/profit-shares",
                        json{{"stakeholder_id", other}, {"fiscal_year", 2024}, {"share_pct", "1"}}.dump());
        EXPECT_EQ(r.status, 400) << other;
        EXPECT_EQ(Partners::parsed(r)["error_key"], "error.invalid_reference") << other;
    }
    // Still the rows of 2024 and 2025: no refused request stored anything.
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM partner_profit_shares"), 2);

    db_exec(p.db, "INSERT INTO partner_profit_shares (id, company_id, stakeholder_id, fiscal_year, share_pct) "
                  "VALUES (900, 'c2', 's-c2', 2024, '5')");
    // Row 900 exists but belongs to c2, so for "default" it is not found; an id that is no number
    // is a bad request instead.
    EXPECT_EQ(p.call("DELETE", "/profit-shares/delete?id=900").status, 404);
    EXPECT_EQ(p.call("DELETE", "/profit-shares/delete?id=abc").status, 400);
    // The id is a JSON number, so dump() gives bare digits for the query; a string would come with
    // its quotes.
    EXPECT_EQ(p.ok("DELETE", "/profit-shares/delete?id=" + first["id"].dump()), (json{{"status", "deleted"}}));

    // Deleting the stakeholder takes its remaining shares with it.
    p.ok("DELETE", "/stakeholders/delete?id=" + s);
    // Only the 2025 share was left to go with Jan. The count is limited to "default" because row
    // 900 of c2 is still in the table.
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM partner_profit_shares WHERE company_id = 'default'"), 0);
}

TEST(CapitalMutations, RollForwardPerStakeholder) {
    Partners p;
    // Jan is created with the default share of 100.00; the 60 saved for 2024 below takes its place
    // in that year's statement.
    const std::string jan = p.create({{"name", "Jan"}, {"capital_account_id", "0500"}, {"current_account_id", "0510"}});
    const std::string kees = p.create({{"name", "Kees"}, {"share_pct", "40"}, {"sort_order", 2}});
    // The interest ends in half a cent, which shows that the closing balance is summed before it
    // is rounded for display.
    p.ok("POST", "/profit-shares",
         json{{"stakeholder_id", jan}, {"fiscal_year", 2024}, {"share_pct", "60"}, {"fixed_interest_amount", "25.005"}}
             .dump());
    p.book(0, "2024-01-01", "1000", "0500", "1000.00");  // opening capital
    p.book(3, "2024-03-10", "0510", "1000", "200.00");   // withdrawal
    p.book(5, "2024-05-10", "1000", "8000", "1000.00");  // revenue
    p.book(6, "2024-06-10", "7000", "1000", "333.33");   // costs

    const json body = p.ok("GET", "/capital-mutations?fiscal_year=2024");
    EXPECT_EQ(body["fiscal_year"], 2024);
    // Revenue 1000.00 less costs 333.33. The opening capital and the withdrawal move between
    // balance accounts only and leave the result alone.
    EXPECT_EQ(body["net_result"], "666.67");
    ASSERT_EQ(body["partners"].size(), 2U);
    // 666.67 x 60% = 400.002, a share of 400.00 in whole cents; closing 1000.00 - 200.00 +
    // 25.005 + 400.00 = 1225.005, shown as 1225.00.
    EXPECT_EQ(body["partners"][0], (json{{"stakeholder_id", jan},
                                         {"name", "Jan"},
                                         {"role", "partner"},
                                         {"share_pct", "60"},
                                         {"account_ids", {"0500", "0510"}},
                                         {"opening_balance", "1000.00"},
                                         {"withdrawals", "200.00"},
                                         {"contributions", "0"},
                                         {"interest_allowance", "25.00"},
                                         {"profit_share_amount", "400.00"},
                                         {"closing_balance", "1225.00"}}));
    // Without a linked account there is no balance to roll forward: the entry carries an error in
    // place of the figures, and the statement still succeeds for the others. The 40 is his own
    // share, as none was saved for 2024.
    EXPECT_EQ(body["partners"][1], (json{{"stakeholder_id", kees},
                                         {"name", "Kees"},
                                         {"role", "partner"},
                                         {"share_pct", "40"},
                                         {"error", "geen kapitaal- of rekening-courantrekening gekoppeld"}}));
    // The year has no default; leaving it out is a bad request.
    EXPECT_EQ(p.call("GET", "/capital-mutations").status, 400);
}

TEST(CapitalBookings, InventoryMutationBooksTheDifferenceOnce) {
    Partners p;
    const auto mutation = [&](const json& extra) {
        json body = {{"fiscal_year", 2024}, {"voorraad_account_id", "3000"}, {"kostprijs_account_id", "7000"}};
        // Fields in extra replace those of the base body, so a case can swap an account as well as
        // add an amount.
        body.update(extra);
        return p.call("POST", "/capital-mutations/book-voorraadmutation", body.dump());
    };
    const json first = Partners::parsed(mutation({{"mutation_amount", "250.00"}}));
    EXPECT_EQ(first["status"], "booked");
    // With a mutation amount the booking does not start from a balance, so none is reported.
    EXPECT_EQ(first["current_closing_balance_before"], nullptr);
    EXPECT_EQ(first["correction_amount"], "250.00");
    const std::string tx = first["transaction_id"].dump();
    // The request named no period or journal, so the booking falls on the last day of the year, in
    // period 12 and journal MEMO.
    EXPECT_EQ(db_text(p.db, "SELECT date || ' ' || period_number || ' ' || journal_id || ' ' || description FROM "
                            "transactions WHERE id = " + tx),
              "2024-12-31 12 MEMO Voorraadmutatie 2024 (correctie naar target)");
    // The inner query sorts by line_nr so that the joined text follows the order of the lines. A
    // positive amount debits the stock account and credits the cost account.
    EXPECT_EQ(db_text(p.db, "SELECT group_concat(account_id || ':' || debit_credit || ':' || amount, ' ') FROM "
                            "(SELECT * FROM transaction_lines WHERE transaction_id = " + tx + " ORDER BY line_nr)"),
              "3000:Debit:250.00 7000:Credit:250.00");

    // A target books only the difference from the balance so far: 1000 - 250.00 = 750.00.
    const json second = Partners::parsed(mutation({{"target_closing_balance", "1000"}}));
    EXPECT_EQ(second["status"], "booked");
    EXPECT_EQ(second["current_closing_balance_before"], "250.00");
    EXPECT_EQ(second["correction_amount"], "750.00");
    // 250.00 + 750.00 already meets the target, so asking again books nothing. The balance is
    // shown in cents, the target as it was sent.
    EXPECT_EQ(Partners::parsed(mutation({{"target_closing_balance", "1000"}})),
              json::parse(R"({"status":"no-op","current_closing_balance":"1000.00","target_closing_balance":"1000",
                              "correction_amount":"0"})"));

    // A negative amount is accepted and lowers the stock. With period 3 given, the booking is
    // dated 28 March instead of the year's end.
    const json lower = Partners::parsed(mutation({{"mutation_amount", "-80"}, {"period_number", 3}}));
    EXPECT_EQ(lower["correction_amount"], "-80");
    EXPECT_EQ(db_text(p.db, "SELECT date || ' ' || period_number FROM transactions WHERE id = " +
                                lower["transaction_id"].dump()),
              "2024-03-28 3");

    struct Case {
        json extra;
        const char* error;
    };
    // The empty object leaves both the amount and the target out, and one of them is required. A
    // number with a thousands point and decimal comma is refused, not reinterpreted.
    for (const Case& c : std::vector<Case>{
             {{{"kostprijs_account_id", "3000"}, {"mutation_amount", "1"}},
              "voorraad_account_id en kostprijs_account_id moeten verschillend zijn"},
             {json::object(), "Geef mutation_amount \u00f3f target_closing_balance mee"},
             {{{"mutation_amount", "1.000,50"}}, "mutation_amount '1.000,50' is geen geldig getal"}}) {
        auto r = mutation(c.extra);
        EXPECT_EQ(r.status, 400) << c.extra;
        EXPECT_EQ(Partners::parsed(r)["error"], c.error);
    }
}

TEST(CapitalBookings, RefusedBookingsLeaveNoJournalBehind) {
    Partners p;
    // An account the company does not have: the booking is refused, and the journal it
    // would have created is not left behind.
    auto refused = p.call("POST", "/capital-mutations/book-voorraadmutation",
                          R"({"fiscal_year":2024,"voorraad_account_id":"3000","kostprijs_account_id":"9999",
                              "mutation_amount":"10","journal_id":"NIEUW"})");
    EXPECT_EQ(refused.status, 400) << refused.body;
    // The journal and the booking must succeed or fail together; a journal stored ahead of the
    // check on the accounts would show up here.
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM journals WHERE id = 'NIEUW'"), 0);

    // Closes December, the period used when the request names none. The accounts of the next
    // request do exist, so the closed period is what refuses it, with 403 instead of 400.
    db_exec(p.db, "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, "
                  "end_date, status) VALUES ('default', 2024, 12, 'December', '2024-12-01', '2024-12-31', 'Closed')");
    auto closed = p.call("POST", "/capital-mutations/book-voorraadmutation",
                         R"({"fiscal_year":2024,"voorraad_account_id":"3000","kostprijs_account_id":"7000",
                             "mutation_amount":"10","journal_id":"NIEUW"})");
    EXPECT_EQ(closed.status, 403) << closed.body;
    EXPECT_EQ(Partners::parsed(closed)["error_key"], "error.period_closed");
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM journals WHERE id = 'NIEUW'"), 0);
    // Counts both attempts: neither the unknown account nor the closed period left a transaction.
    EXPECT_EQ(p.count("SELECT COUNT(*) FROM transactions"), 0);
}

TEST(CapitalBookings, CapitalCorrectionBooksTheOpeningDifference) {
    Partners p;
    const std::string jan = p.create({{"name", "Jan"}, {"capital_account_id", "0500"}});
    // Sends a complete correction for Jan; extra replaces single fields, so each case below
    // differs from a valid request in one point.
    const auto correct = [&](const json& extra) {
        json body = {{"fiscal_year", 2024}, {"stakeholder_id", jan}, {"target_opening_balance", "2500.50"},
                     {"offset_account_id", "1000"}};
        body.update(extra);
        return p.call("POST", "/capital-mutations/book-correction", body.dump());
    };
    const json booked = Partners::parsed(correct(json::object()));
    EXPECT_EQ(booked["status"], "booked");
    // Account 0500 has no bookings yet, so the opening balance is 0 and the correction equals the
    // full target.
    EXPECT_EQ(booked["current_opening_balance_before"], "0");
    EXPECT_EQ(booked["correction_amount"], "2500.50");
    // No target account was sent, so Jan's own capital account is used.
    EXPECT_EQ(booked["target_account_id"], "0500");
    const std::string tx = booked["transaction_id"].dump();
    // An opening correction is dated on the first day of the year in period 0, which keeps it
    // apart from the movements of January.
    EXPECT_EQ(db_text(p.db, "SELECT date || ' ' || period_number || ' ' || journal_id || ' ' || description FROM "
                            "transactions WHERE id = " + tx),
              "2024-01-01 0 BEGIN Kapitaal-correctie Jan volgens accountant 2024");
    // The fixture inserts no BEGIN journal, yet after the booking the company has it, with the
    // type for opening entries.
    EXPECT_EQ(db_text(p.db, "SELECT journal_type FROM journals WHERE company_id = 'default' AND id = 'BEGIN'"),
              "Opening");
    // Raising capital credits the capital account and debits the offset account, the reverse of
    // the stock booking, where the raised account is debited.
    EXPECT_EQ(db_text(p.db, "SELECT group_concat(account_id || ':' || debit_credit || ':' || amount, ' ') FROM "
                            "(SELECT * FROM transaction_lines WHERE transaction_id = " + tx + " ORDER BY line_nr)"),
              "0500:Credit:2500.50 1000:Debit:2500.50");

    // Target and balance are compared as numbers, so 2500.5 equals 2500.50 and nothing is booked;
    // the reply repeats the target as it was written.
    EXPECT_EQ(Partners::parsed(correct({{"target_opening_balance", "2500.5"}})),
              json::parse(R"({"status":"no-op","current_opening_balance":"2500.50",
                              "target_opening_balance":"2500.5","correction_amount":"0"})"));
    // The first correction now counts in the opening balance: 2000.00 - 2500.50 = -500.50.
    const json lower = Partners::parsed(correct({{"target_opening_balance", "2000.00"}}));
    EXPECT_EQ(lower["correction_amount"], "-500.50");

    struct Case {
        json extra;
        int status;
        const char* error;
    };
    // In the second case a target account in the request takes the place of Jan's capital account
    // and then equals the offset account. An unknown stakeholder is answered with 404, the other
    // two with 400.
    for (const Case& c : std::vector<Case>{
             {{{"target_opening_balance", "1.000,50"}}, 400, "target_opening_balance '1.000,50' is geen geldig getal"},
             {{{"target_account_id", "1000"}}, 400, "target_account_id en offset_account_id moeten verschillend zijn"},
             {{{"stakeholder_id", "nobody"}}, 404, "Stakeholder 'nobody' not found"}}) {
        auto r = correct(c.extra);
        EXPECT_EQ(r.status, c.status) << c.extra;
        EXPECT_EQ(Partners::parsed(r)["error"], c.error);
    }
    // A stakeholder without a capital account offers nothing to fall back on, so the request would
    // have to name the target account itself.
    const std::string loose = p.create({{"name", "Loos"}});
    auto no_account = p.call("POST", "/capital-mutations/book-correction",
                             json{{"fiscal_year", 2024}, {"stakeholder_id", loose}, {"target_opening_balance", "1"},
                                  {"offset_account_id", "1000"}}
                                 .dump());
    EXPECT_EQ(Partners::parsed(no_account)["error"],
              "Geen target_account_id opgegeven en vennoot heeft geen capital_account_id");
}

}  // namespace
