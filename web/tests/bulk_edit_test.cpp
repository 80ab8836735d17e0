// The bulk edit over HTTP: the request form, the preview, and the apply of its four
// actions, each all-or-nothing with the counts of what it changed.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <sstream>

#include "test_server.hpp"

using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// Drives the bulk-edit endpoints of a test server with JSON requests and checks both the replies
// and the rows left in the database. GoogleTest builds a new fixture for each test, so each one
// starts from the same accounts, VAT codes, closed period and four bookings. Requests go through
// post() as the user in admin_ or, where another body or user is needed, through the client
// directly. Results are read back by SQL on db_, with accounts() compared to initial_ as the quick
// proof that no line moved. Within a test the steps build on each other: a later request sees what
// an earlier apply left behind.
class BulkEdit : public ::testing::Test {
protected:
    BulkEdit() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {
        for (const auto& [id, description] : std::vector<std::pair<std::string, std::string>>{
                 {"8000", "Omzet"}, {"8010", "Omzet nieuw"}, {"1500", "BTW te betalen"}, {"1510", "BTW te vorderen"},
                 {"1600", "BTW te betalen nieuw"}, {"1610", "BTW te vorderen nieuw"}}) {
            db_exec(db_, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('default', '" +
                             id + "', '" + description + "', 'Balance')");
        }
        // HOOG and NIEUW each have a payable and a reclaimable account, so changing one into the
        // other maps 1500 to 1600 and 1510 to 1610. GEEN has neither, which gives the tests a code
        // that exists but has no line to move.
        db_exec(db_, "INSERT INTO vat_codes (company_id, id, description, to_pay_account_id, to_claim_account_id) VALUES "
                     "('default', 'HOOG', 'Hoog', '1500', '1510'), ('default', 'NIEUW', 'Nieuw', '1600', '1610'), "
                     "('default', 'GEEN', 'Geen', NULL, NULL)");
        // This is the one period the fixture closes. Booking 4 falls in it, so a selection that
        // reaches that booking is refused on apply, while one kept to 2024 goes through.
        db_exec(db_, "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, "
                     "end_date, status) VALUES ('default', 2023, 12, 'P12', '2023-12-01', '2023-12-31', 'Closed')");
        // Relation R1 stands on the first line only; the other two lines have none. The preview
        // cases use this to tell a filter on the booking from a filter on the line.
        transaction(1, "VRK", "2024-01-10", 2024, 1,
                    {{"1300", "121.00", "Debit", "R1"}, {"8000", "100.00", "Credit", ""}, {"1500", "21.00", "Credit", ""}});
        transaction(2, "VRK", "2024-01-20", 2024, 1,
                    {{"1300", "242.00", "Debit", ""}, {"8000", "200.00", "Credit", ""}, {"1500", "42.00", "Credit", ""}});
        // The relation R2 and the VAT account 1510 are on different lines of this booking, so a
        // filter on both finds something only if the relation is matched per booking.
        transaction(3, "INK", "2024-02-05", 2024, 2,
                    {{"4000", "100.00", "Debit", "R2"}, {"1510", "21.00", "Debit", ""}, {"1400", "121.00", "Credit", ""}});
        // The line on 1510 is a reclaimable VAT line in the closed period. It is what blocks a
        // change of HOOG that is not narrowed to 2024.
        transaction(4, "MEM", "2023-12-15", 2023, 12, {{"1510", "10.50", "Debit", ""}, {"1100", "10.50", "Credit", ""}});
    }

    // One line of a booking as it goes into the database. The amount is text such as "121.00", so
    // it is stored with exactly those decimals, and an empty relation becomes NULL.
    struct Line {
        std::string account;
        std::string amount;
        std::string side;
        std::string relation;
    };
    // Inserts a booking with its lines straight into the tables, past the API, which is how a
    // booking can be put in a closed period. The texts are pasted between single quotes, so they
    // must not contain one. The lines take the booking's date as their effective date.
    void transaction(int id, const std::string& journal, const std::string& date, int year, int period,
                     const std::vector<Line>& lines) {
        db_exec(db_, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                     "date) VALUES ('default', " + std::to_string(id) + ", '" + journal + "', 'Boeking " +
                         std::to_string(id) + "', " + std::to_string(period) + ", " + std::to_string(year) + ", '" +
                         date + "')");
        // Incremented before use, so lines are numbered from 1 in the order given; keys such as
        // "1/3" in the tests rely on it.
        int nr = 0;
        for (const auto& l : lines) {
            db_exec(db_, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                         "effective_date, description, amount, debit_credit, relation_id) VALUES ('default', " +
                             std::to_string(id) + ", " + std::to_string(++nr) + ", '" + l.account + "', '" + date +
                             "', 'Regel', '" + l.amount + "', '" + l.side + "', " +
                             (l.relation.empty() ? std::string("NULL") : "'" + l.relation + "'") + ")");
        }
    }

    HttpResult post(const std::string& path, const json& body) const {
        return server_.client().post("/api/v1/bulk-edit" + path, body.dump(), session_headers(admin_));
    }

    // Every line's account, in transaction and line order.
    std::string accounts() const {
        // The sorting is done in the subquery so that group_concat joins the rows in that order;
        // without it the text could differ between runs with the same data.
        return db_text(db_, "SELECT group_concat(account_id, ',') FROM (SELECT account_id FROM transaction_lines "
                            "ORDER BY transaction_id, line_nr)");
    }

    // The declaration order matters: db_ is initialised from server_ and admin_ from db_, and
    // members are built in the order they are declared.
    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
    // The accounts of the four bookings as the constructor inserts them, 3 + 3 + 3 + 2 lines. It
    // has to be changed together with those bookings.
    const std::string initial_ = "1300,8000,1500,1300,8000,1500,4000,1510,1400,1510,1100";
};

TEST_F(BulkEdit, RequestsThatDoNotFitAreRefusedBeforeTheHandler) {
    struct Case {
        std::string body;
        int status;
    };
    // A missing, unknown, repeated or wrongly typed member gives 422, and so does a filter of
    // null, although leaving the filter out is accepted. Text that is not complete JSON gives 400.
    // Members the request does not know are ignored, even with nested values, and "type" need not
    // come first in the action.
    for (const auto& c : std::vector<Case>{
             {R"({"action":{"new_account_id":"8010"}})", 422},
             {R"({"action":{"type":"rename","new_account_id":"8010"}})", 422},
             {R"({"action":{"type":"move_account"}})", 422},
             {R"({"action":{"type":"move_account","new_account_id":8010}})", 422},
             {R"({"action":{"type":"move_account","type":"move_account","new_account_id":"8010"}})", 422},
             {R"({"filter":null,"action":{"type":"recompute_margin"}})", 422},
             {R"({"filter":{"fiscal_year":"2024"},"action":{"type":"recompute_margin"}})", 422},
             {R"({"filter":{}})", 422},
             {R"({"action":)", 400},
             {R"({"action":{"foo":[1,{"a":2}],"type":"recompute_margin"},"extra":1})", 200},
             {R"({"action":{"new_account_id":"8010","type":"move_account"}})", 200},
         }) {
        // The body is sent as raw text because post() takes a json object, which can hold neither
        // a repeated key nor a document that is cut off.
        auto r = server_.client().post("/api/v1/bulk-edit/preview", c.body, session_headers(admin_));
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        if (c.status == 422) {
            // rfind with position 0 can match only at the start, so this tests the prefix and
            // leaves the detail after it free.
            EXPECT_EQ(r.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0U) << r.body;
        }
    }
}

TEST_F(BulkEdit, PreviewReportsWithoutChangingAnything) {
    auto r = post("/preview", json{{"filter", {{"journal_id", "VRK"}, {"account_id", "8000"}}},
                                   {"action", {{"type", "move_account"}, {"new_account_id", "8010"}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The whole text is compared, so the order of the members is fixed as well as their values.
    // The sample puts booking 2, the later one, before booking 1. Each row shows the account the
    // line is on now, 8000, not the 8010 it would move to.
    EXPECT_EQ(r.body,
              R"({"transaction_count":2,"line_count":2,"closed_period_count":0,"refused_count":0,"refused":[],"sample":[)"
              R"({"transaction_id":2,"date":"2024-01-20","journal_id":"VRK","description":"Boeking 2",)"
              R"("line_account_id":"8000","line_amount":"200.00","debit_credit":"Credit","fiscal_year":2024,)"
              R"("period_number":1,"period_closed":false},)"
              R"({"transaction_id":1,"date":"2024-01-10","journal_id":"VRK","description":"Boeking 1",)"
              R"("line_account_id":"8000","line_amount":"100.00","debit_credit":"Credit","fiscal_year":2024,)"
              R"("period_number":1,"period_closed":false}],)"
              R"("warnings":["warning.bulk_edit.move_account_balance_shift"]})");
    EXPECT_EQ(accounts(), initial_);

    // One request with its expected numbers joined in one text. For fiscal year 2023 this is
    // "1/2/2/2/2": one booking with two lines, both counted as closed because the closed count
    // goes by line, both in the sample, and two refusals: the closed period and the unknown
    // account "x".
    struct Case {
        json filter;
        json action;
        std::string counts;  // transactions/lines/closed/sample size/refusals
    };
    // A relation selects whole bookings: R1 is on one line of booking 1, yet all three count. An
    // account selects lines, so R2 with 1510 leaves one line of booking 3. Both date bounds are
    // inclusive, as bookings 1 and 2 lie exactly on them. A VAT change sets the account filter
    // aside: with 8000 given it still finds the lines on 1500 and 1510, four in four bookings, one
    // of them closed. If either code is GEEN there is no pair of accounts, so the counts are zero
    // and nothing is refused.
    for (const auto& c : std::vector<Case>{
             {json::object(), {{"type", "move_account"}, {"new_account_id", "x"}}, "4/11/2/11/2"},
             {{{"relation_id", "R1"}}, {{"type", "move_account"}, {"new_account_id", "x"}}, "1/3/0/3/1"},
             {{{"relation_id", "R2"}, {"account_id", "1510"}}, {{"type", "move_account"}, {"new_account_id", "x"}}, "1/1/0/1/1"},
             {{{"date_from", "2024-01-10"}, {"date_to", "2024-01-20"}}, {{"type", "add_attachment"}, {"filename", "a"},
              {"mime_type", "b"}, {"data_base64", "not base64"}}, "2/6/0/6/1"},
             {{{"fiscal_year", 2023}}, {{"type", "move_account"}, {"new_account_id", "x"}}, "1/2/2/2/2"},
             {{{"account_id", "8000"}}, {{"type", "change_vat_code"}, {"from_vat_code_id", "HOOG"}, {"to_vat_code_id", "NIEUW"}}, "4/4/1/4/1"},
             {{{"account_id", "8000"}}, {{"type", "change_vat_code"}, {"from_vat_code_id", "GEEN"}, {"to_vat_code_id", "NIEUW"}}, "0/0/0/0/0"},
             {{{"account_id", "8000"}}, {{"type", "change_vat_code"}, {"from_vat_code_id", "HOOG"}, {"to_vat_code_id", "GEEN"}}, "0/0/0/0/0"},
         }) {
        // A request the apply would refuse still gets status 200 here; the problems are reported
        // in refused_count instead.
        auto p = post("/preview", json{{"filter", c.filter}, {"action", c.action}});
        ASSERT_EQ(p.status, 200) << p.body;
        const json b = json::parse(p.body);
        EXPECT_EQ(std::to_string(b["transaction_count"].get<int>()) + "/" + std::to_string(b["line_count"].get<int>()) +
                      "/" + std::to_string(b["closed_period_count"].get<int>()) + "/" +
                      std::to_string(b["sample"].size()) + "/" + std::to_string(b["refused_count"].get<int>()),
                  c.counts)
            << c.filter.dump() << " " << c.action.dump();
    }
    // Unlike a code without accounts, a code that does not exist is an error even in the preview,
    // whether it is the old or the new one, and the reply names the code that is missing.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"NOPE", "HOOG"}, {"HOOG", "NOPE"}}) {
        auto missing = post("/preview", json{{"action", {{"type", "change_vat_code"}, {"from_vat_code_id", from},
                                                         {"to_vat_code_id", to}}}});
        EXPECT_EQ(missing.status, 400);
        EXPECT_EQ(json::parse(missing.body)["error_params"], (json{{"code", "NOPE"}}));
    }
    EXPECT_EQ(accounts(), initial_);
}

// The preview shows exactly what the apply then changes: as many bookings and lines, and
// in its sample the very lines, for each action; the apply is undone between the cases.
TEST_F(BulkEdit, ThePreviewShowsExactlyWhatTheApplyChanges) {
    // SCHUIF's payable account is HOOG's reclaimable one: a line is moved once, by the pair
    // of the account it was on.
    db_exec(db_, "INSERT INTO vat_codes (company_id, id, description, to_pay_account_id, to_claim_account_id) VALUES "
                 "('default', 'SCHUIF', 'Schuif', '1510', '1610'), ('default', 'HALF', 'Half', '1600', NULL)");
    // Splits text such as "1/2=8000,1/3=1500" into a map from line to account. The query gives no
    // order, but the map sorts its keys, and with single-digit numbers that is also booking and
    // line order, as the expected texts need.
    const auto line_accounts = [&] {
        std::map<std::string, std::string> out;  // "transaction/line" -> account
        const std::string text = db_text(db_, "SELECT group_concat(transaction_id || '/' || line_nr || '=' || account_id, "
                                              "',') FROM transaction_lines");
        std::stringstream in(text);
        for (std::string item; std::getline(in, item, ',');) {
            out[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
        }
        return out;
    };
    const auto before = line_accounts();
    // Keeps booking 4 out, since its closed period would have the apply refused and leave nothing
    // to compare.
    const json at_2024 = {{"fiscal_year", 2024}};
    const auto vat = [](const char* from, const char* to) {
        return json{{"type", "change_vat_code"}, {"from_vat_code_id", from}, {"to_vat_code_id", to}};
    };
    struct Case {
        json filter;
        json action;
        std::string moved;  // the lines the apply moves, "transaction/line=new account"
    };
    const std::vector<Case> cases = {
        {{{"journal_id", "VRK"}, {"account_id", "8000"}}, {{"type", "move_account"}, {"new_account_id", "8010"}},
         "1/2=8010 2/2=8010"},
        {{{"relation_id", "R1"}}, {{"type", "move_account"}, {"new_account_id", "8010"}}, "1/1=8010 1/2=8010 1/3=8010"},
        {at_2024, vat("HOOG", "NIEUW"), "1/3=1600 2/3=1600 3/2=1610"},
        {{{"fiscal_year", 2024}, {"account_id", "8000"}}, vat("HOOG", "SCHUIF"), "1/3=1510 2/3=1510 3/2=1610"},
        {at_2024, vat("HOOG", "HOOG"), ""},
        {at_2024, vat("HOOG", "HALF"), "1/3=1600 2/3=1600"},
        {at_2024, vat("GEEN", "NIEUW"), ""},
        {{{"journal_id", "VRK"}}, {{"type", "add_attachment"}, {"filename", "a.pdf"}, {"mime_type", "application/pdf"},
                                   {"data_base64", "JVBERi0xLjQ="}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action.dump() + " " + c.filter.dump());
        const json request = {{"filter", c.filter}, {"action", c.action}};
        auto previewed = post("/preview", request);
        ASSERT_EQ(previewed.status, 200) << previewed.body;
        const json preview = json::parse(previewed.body);
        auto applied = post("/apply", request);
        ASSERT_EQ(applied.status, 200) << applied.body;
        const json apply = json::parse(applied.body);

        EXPECT_EQ(preview["transaction_count"], apply["affected_transactions"]);
        // A sample row carries no line number, so a line is identified by its booking and old
        // account, such as "1 8000". That is enough here because no booking has two lines on the
        // same account.
        std::set<std::string> sampled;
        std::set<std::int64_t> sampled_bookings;
        for (const auto& row : preview["sample"]) {
            sampled.insert(std::to_string(row["transaction_id"].get<int>()) + " " + row["line_account_id"].get<std::string>());
            sampled_bookings.insert(row["transaction_id"].get<std::int64_t>());
        }
        // An attachment moves no line, so the bookings that received a document are compared with
        // those in the sample. The documents are then deleted, and as no account changed the
        // restore below can be skipped.
        if (c.action["type"] == "add_attachment") {
            EXPECT_EQ(db_text(db_, "SELECT group_concat(transaction_id, ' ') FROM (SELECT transaction_id FROM documents "
                                   "ORDER BY transaction_id)"),
                      "1 2");
            EXPECT_EQ(sampled_bookings, (std::set<std::int64_t>{1, 2}));
            db_exec(db_, "DELETE FROM documents");
            continue;
        }
        EXPECT_EQ(preview["line_count"], apply["affected_lines"]);
        // The lines whose account changed, each with the account it was on, are sampled.
        std::string moved;
        std::set<std::string> changed;
        for (const auto& [key, account] : line_accounts()) {
            if (account == before.at(key)) continue;
            moved += (moved.empty() ? "" : " ") + key + "=" + account;
            changed.insert(key.substr(0, key.find('/')) + " " + before.at(key));
        }
        EXPECT_EQ(moved, c.moved);
        for (const auto& line : changed) EXPECT_TRUE(sampled.contains(line)) << line;
        // Together with the loop above, equal sizes mean the two sets are the same, so the sample
        // holds no line that stays put. The size is left open when nothing moves, because lines
        // may be selected without their account changing.
        if (!c.moved.empty()) {
            EXPECT_EQ(sampled.size(), changed.size());
        }
        // Puts every line back on its first account by SQL, so the next case starts from the same
        // books. Audit rows of the earlier applies stay.
        for (const auto& [key, account] : before) {
            db_exec(db_, "UPDATE transaction_lines SET account_id = '" + account + "' WHERE transaction_id = " +
                             key.substr(0, key.find('/')) + " AND line_nr = " + key.substr(key.find('/') + 1));
        }
        ASSERT_EQ(accounts(), initial_);
    }

    // The margin goods previewed are those whose months the apply recomputes: a good bought
    // before January and sold after it is no good of January.
    db_exec(db_, "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, sale_date, "
                 "sale_price, status) VALUES ('g1', 'default', 'Kast', '2023-12-20', '100.00', '2024-02-10', "
                 "'150.00', 'sold')");
    const json january = {{"filter", {{"date_from", "2024-01-01"}, {"date_to", "2024-01-31"}}},
                          {"action", {{"type", "recompute_margin"}}}};
    // For this action the two numbers count different things: the preview's transaction_count is
    // the number of goods, the apply's affected_lines the number of months recomputed. They agree
    // here because there is one good and, in February, one month.
    EXPECT_EQ(json::parse(post("/preview", january).body)["transaction_count"], 0);
    EXPECT_EQ(json::parse(post("/apply", january).body)["affected_lines"], 0);
    const json february = {{"filter", {{"date_from", "2024-02-01"}, {"date_to", "2024-02-29"}}},
                           {"action", {{"type", "recompute_margin"}}}};
    EXPECT_EQ(json::parse(post("/preview", february).body)["transaction_count"], 1);
    EXPECT_EQ(json::parse(post("/apply", february).body)["affected_lines"], 1);
}

TEST_F(BulkEdit, MoveAccountChangesExactlyTheSelectedLinesAndCountsThem) {
    auto moved = post("/apply", json{{"filter", {{"journal_id", "VRK"}, {"account_id", "8000"}}},
                                     {"action", {{"type", "move_account"}, {"new_account_id", "8010"}}}});
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(moved.body, R"({"status":"applied","affected_transactions":2,"affected_lines":2,"audit_id":null,"note":null})");
    EXPECT_EQ(accounts(), "1300,8010,1500,1300,8010,1500,4000,1510,1400,1510,1100");
    // The audit row takes the number of bookings changed as its entity_id, here 2, and its details
    // spell out filters that were not given as null.
    EXPECT_EQ(db_text(db_, "SELECT entity_type || '|' || entity_id || '|' || details FROM audit_log WHERE action = "
                           "'bulk_move_account'"),
              R"(transaction|2|{"action":"bulk_move_account","filter":{"account_id":"8000","journal_id":"VRK",)"
              R"("date_from":null,"date_to":null,"fiscal_year":null,"relation_id":null,"period_from":null,)"
              R"("period_to":null},"affected_transactions":2,"affected_lines":2,"user":"u-boss"})");

    // A target the company does not have, and a selection with a line in a closed period,
    // change nothing.
    auto missing = post("/apply", json{{"filter", {{"journal_id", "NOPE"}}},
                                       {"action", {{"type", "move_account"}, {"new_account_id", "9999"}}}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(json::parse(missing.body)["error_params"], (json{{"account_id", "9999"}}));
    // Account 1510 is used by booking 3 in an open period and by booking 4 in the closed one. The
    // one closed line stops both, as the unchanged accounts below show.
    auto blocked = post("/apply", json{{"filter", {{"account_id", "1510"}}},
                                       {"action", {{"type", "move_account"}, {"new_account_id", "1610"}}}});
    EXPECT_EQ(blocked.status, 400);
    EXPECT_EQ(json::parse(blocked.body)["error_key"], "error.bulk_edit.closed_periods_blocked");
    EXPECT_EQ(accounts(), "1300,8010,1500,1300,8010,1500,4000,1510,1400,1510,1100");
    auto narrowed = post("/apply", json{{"filter", {{"account_id", "1510"}, {"fiscal_year", 2024}}},
                                        {"action", {{"type", "move_account"}, {"new_account_id", "1610"}}}});
    EXPECT_EQ(json::parse(narrowed.body)["affected_lines"], 1);

    // Nothing selected: applied with zero counts, and still recorded.
    auto nothing = post("/apply", json{{"filter", {{"journal_id", "NOPE"}}},
                                       {"action", {{"type", "move_account"}, {"new_account_id", "8000"}}}});
    EXPECT_EQ(nothing.body, R"({"status":"applied","affected_transactions":0,"affected_lines":0,"audit_id":null,"note":null})");
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM audit_log WHERE action = 'bulk_move_account' AND entity_id = '0'"), 1);
}

TEST_F(BulkEdit, ChangeVatCodeLandsWholeOrNotAtAll) {
    // The payable pair would succeed, the reclaimable pair meets the closed period: the
    // whole request fails and the payable lines stay where they were.
    auto blocked = post("/apply", json{{"action", {{"type", "change_vat_code"}, {"from_vat_code_id", "HOOG"},
                                                   {"to_vat_code_id", "NIEUW"}}}});
    EXPECT_EQ(blocked.status, 400);
    EXPECT_EQ(json::parse(blocked.body)["error_key"], "error.bulk_edit.closed_periods_blocked");
    EXPECT_EQ(accounts(), initial_);
    // The refused request leaves no audit row either, so the log does not claim a change that was
    // not made.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM audit_log WHERE action LIKE 'bulk_%'"), 0);

    auto changed = post("/apply", json{{"filter", {{"fiscal_year", 2024}, {"account_id", "ignored"}}},
                                       {"action", {{"type", "change_vat_code"}, {"from_vat_code_id", "HOOG"},
                                                   {"to_vat_code_id", "NIEUW"}}}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body, R"({"status":"applied","affected_transactions":3,"affected_lines":3,"audit_id":null,)"
                            R"("note":"BTW-rekening-regels gewijzigd van HOOG → NIEUW"})");
    EXPECT_EQ(accounts(), "1300,8000,1600,1300,8000,1600,4000,1610,1400,1510,1100");

    auto unknown = post("/apply", json{{"action", {{"type", "change_vat_code"}, {"from_vat_code_id", "NIEUW"},
                                                   {"to_vat_code_id", "NOPE"}}}});
    EXPECT_EQ(json::parse(unknown.body)["error_params"], (json{{"code", "NOPE"}}));
    EXPECT_EQ(accounts(), "1300,8000,1600,1300,8000,1600,4000,1610,1400,1510,1100");
}

TEST_F(BulkEdit, AttachmentsAreCheckedThenStoredOncePerTransaction) {
    const json vrk = {{"journal_id", "VRK"}};
    const auto attach = [&](const json& filter, const std::string& name, const std::string& type,
                            const std::string& data) {
        return post("/apply", json{{"filter", filter},
                                   {"action", {{"type", "add_attachment"}, {"filename", name}, {"mime_type", type},
                                               {"data_base64", data}}}});
    };
    // The data decodes to the eight bytes of "%PDF-1.4", which the query below finds back as size
    // 8 and as hex. Although each selected booking has three lines, affected_lines is 2: one
    // document per booking.
    auto stored = attach(vrk, "contract.pdf", "application/pdf", "JVBERi0xLjQ=");
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(stored.body, R"({"status":"applied","affected_transactions":2,"affected_lines":2,"audit_id":null,)"
                           R"("note":"Bijlage 'contract.pdf' gekoppeld aan 2 boekingen"})");
    EXPECT_EQ(db_text(db_, "SELECT group_concat(transaction_id || ':' || size_bytes || ':' || hex(data) || ':' || "
                           "uploaded_by, ',') FROM (SELECT * FROM documents ORDER BY transaction_id)"),
              "1:8:255044462D312E34:u-boss,2:8:255044462D312E34:u-boss");
    // Two checks in one number: 2 distinct ids plus 1 shared upload time times 10 makes 12. The id
    // is "doc-" followed by 36 characters, the length of a UUID in text form.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(DISTINCT id) + COUNT(DISTINCT uploaded_at) * 10 FROM documents "
                             "WHERE id LIKE 'doc-%' AND length(id) = 40"),
              12);

    struct Refusal {
        std::string name;
        std::string type;
        std::string data;
        std::string key;
        std::string reason;
    };
    // The base64 is read strictly. The line break is byte 10 at offset 4. In "LjR=" the last
    // symbol R has the value 17, binary 010001, whose two lowest bits fall outside the decoded
    // bytes and must be zero; Q, with 16, is accepted. Leaving out the "=" is refused too. The
    // last three rows carry valid data, so it is the name or the type that is refused.
    for (const auto& c : std::vector<Refusal>{
             {"a.pdf", "application/pdf", "JVBE\nRi0xLjQ=", "error.bulk_edit.bad_base64", "Invalid symbol 10, offset 4."},
             {"a.pdf", "application/pdf", "JVBERi0xLjR=", "error.bulk_edit.bad_base64", "Invalid last symbol 82, offset 10."},
             {"a.pdf", "application/pdf", "JVBERi0xLjQ", "error.bulk_edit.bad_base64", "Invalid padding"},
             {"a.pdf", "application/pdf", "", "error.bulk_edit.empty_attachment", ""},
             {"../a.pdf", "application/pdf", "JVBERi0xLjQ=", "error.bulk_edit.invalid_filename", ""},
             {"a.html", "text/html", "JVBERi0xLjQ=", "error.bulk_edit.unsupported_mime_type", ""},
             {"a.svg", "image/svg+xml", "JVBERi0xLjQ=", "error.bulk_edit.unsupported_mime_type", ""},
         }) {
        auto r = attach(vrk, c.name, c.type, c.data);
        EXPECT_EQ(r.status, 400) << c.name << " " << c.data;
        const json body = json::parse(r.body);
        EXPECT_EQ(body["error_key"], c.key) << c.data;
        // An empty reason means the case expects only the error key, so the parameters are not
        // looked at.
        if (!c.reason.empty()) {
            EXPECT_EQ(body["error_params"]["reason"], c.reason);
        }
    }
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM documents"), 2);

    // With no booking selected this action answers "no_match", where move_account answers
    // "applied" with zero counts.
    auto none = attach({{"journal_id", "NOPE"}}, "a.pdf", "application/pdf", "JVBERi0xLjQ=");
    EXPECT_EQ(none.body, R"({"status":"no_match","affected_transactions":0,"affected_lines":0,"audit_id":null,"note":null})");
    // The seven refusals above add nothing to the log, or the count would be higher than 2.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM audit_log WHERE action = 'bulk_add_attachment'"), 2);
}

TEST_F(BulkEdit, MarginRecomputeNeverWritesTotalsFromAFailedRead) {
    // g1 is bought and sold in May 2024, g2 is bought in March and unsold, and g3 dates from 2022,
    // outside the year asked for. That gives two goods in the preview and two months in the apply.
    db_exec(db_, "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, sale_date, "
                 "sale_price, status) VALUES "
                 "('g1', 'default', 'Kast', '2024-05-01', '879.00', '2024-05-20', '1000.00', 'sold'), "
                 "('g2', 'default', 'Stoel', '2024-03-10', '100.00', NULL, NULL, 'in_stock'), "
                 "('g3', 'default', 'Oud', '2022-03-10', '5', NULL, NULL, 'in_stock')");
    const json request = {{"filter", {{"fiscal_year", 2024}}}, {"action", {{"type", "recompute_margin"}}}};
    EXPECT_EQ(post("/preview", request).body,
              R"({"transaction_count":2,"line_count":0,"closed_period_count":0,"refused_count":0,"refused":[],)"
              R"("sample":[],"warnings":[]})");

    auto applied = post("/apply", request);
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(applied.body, R"({"status":"applied","affected_transactions":0,"affected_lines":2,"audit_id":null,)"
                            R"("note":"2 margin-periode(s) herberekend"})");
    const std::string totals_sql =
        "SELECT group_concat(fiscal_year || '/' || period_number || ':' || total_purchases || ':' || total_sales || "
        "':' || margin || ':' || vat_on_margin, ',') FROM (SELECT * FROM margin_period_totals ORDER BY period_number)";
    // In May the margin is 1000.00 - 879.00 = 121.00, and the VAT is contained in it: 121.00 x 21
    // / 121 = 21.00. March has only a purchase, so its margin is -100.00, and a negative margin
    // gives a VAT of 0 rather than a negative amount.
    EXPECT_EQ(db_text(db_, totals_sql), "2024/3:100.00:0:-100.00:0,2024/5:879.00:1000.00:121.00:21.00");

    // A price that cannot be read fails the whole recompute: no month is overwritten.
    db_exec(db_, "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, status) "
                 "VALUES ('g4', 'default', 'Raar', '2024-05-03', '12,50', 'in_stock')");
    // The price "12,50" has a comma and cannot be read as an amount. It belongs to a good of May,
    // yet March must keep its totals as well, and the audit count stays at the 1 of the first
    // apply.
    EXPECT_EQ(post("/apply", request).status, 500);
    EXPECT_EQ(db_text(db_, totals_sql), "2024/3:100.00:0:-100.00:0,2024/5:879.00:1000.00:121.00:21.00");
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM audit_log WHERE action = 'bulk_recompute_margin'"), 1);
}

TEST_F(BulkEdit, ApplyNeedsTheGuardedCompanyAndThePermission) {
    create_company(db_, "acme", "Acme BV");
    // This user has the role Klant in the default company, which is enough for the preview but not
    // for the apply.
    const auto klant = create_user_with_session(db_, "klant", {{"default", "Klant"}});
    const auto clerk = create_user_with_session(db_, "clerk", {{"acme", "Boekhouder"}}, {"acme"});
    const json move = {{"action", {{"type", "move_account"}, {"new_account_id", "8010"}}}};
    const auto client = server_.client();

    EXPECT_EQ(client.post("/api/v1/bulk-edit/preview", move.dump(), session_headers(klant)).status, 200);
    auto denied = client.post("/api/v1/bulk-edit/apply", move.dump(), session_headers(klant));
    EXPECT_EQ(denied.status, 400);
    // The key matters here, not just the status: without a filter the move also reaches the closed
    // period, which would be refused with 400 too.
    EXPECT_EQ(json::parse(denied.body)["error_key"], "error.permission_denied");
    // The clerk of acme may not name "default" in the body, whatever the query says.
    auto foreign = client.post("/api/v1/bulk-edit/apply?company_id=acme",
                               json{{"company_id", "default"}, {"action", move["action"]}}.dump(), session_headers(clerk));
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(accounts(), initial_);
}

}  // namespace
