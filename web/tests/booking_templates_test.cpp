// Booking templates over HTTP: save, list, get and delete within one company, the
// proposals for a relation or a bank line, the recurring run and the one-off booking.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "test_server.hpp"
#include "vorandel/ledger/dates.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// The amount goes into both lines, so debit 4300 and credit 1100 balance. Tests spoil one side by
// index: 0 is the debit, 1 the credit. Amounts are strings, since the save call answers 422 to a
// JSON number.
json rent_lines(const std::string& amount = "750.00") {
    return json::array({{{"account_id", "4300"}, {"description", "Huur"}, {"amount", amount}, {"debit_credit", "Debit"}},
                        {{"account_id", "1100"}, {"description", "Bank"}, {"amount", amount}, {"debit_credit", "Credit"}}});
}

// Without an id the key is left out altogether, and the server then makes one up. Recurrence,
// relation and match fields are absent too; tests that need them add them to the result.
json template_body(const std::string& company, const std::optional<std::string>& id, const std::string& name) {
    json body = {{"company_id", company}, {"name", name}, {"journal_id", "MEM"}, {"lines", rent_lines()}};
    if (id) body["id"] = *id;
    return body;
}


// Gives each test its own server and database with an admin session and two companies that can
// both book. Tests mix HTTP calls with direct SQL: SQL plants rows the API would refuse and reads
// back columns the answers do not show.
class BookingTemplates : public ::testing::Test {
protected:
    BookingTemplates() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {
        create_company(db_, "acme", "Acme BV");
        // The journal and accounts of the templates: bookings name only what the company has.
        for (const char* company : {"default", "acme"}) {
            // Both companies get the same journal and account ids, so one template body fits
            // either of them and a refusal in a test comes from the company guard, not from a
            // missing account.
            db_exec(db_, std::string("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('") +
                             company + "', 'MEM', 'Memoriaal', 'Memorial');"
                             "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('" +
                             company + "', '4300', 'Huur', 'ProfitLoss'), ('" + company +
                             "', '1100', 'Bank', 'Balance')");
        }
    }

    // Sends as the admin. A null body becomes an empty request body, while json::object() is not
    // null and goes out as "{}", which is how the run tests post without any fields.
    HttpResult call(const std::string& method, const std::string& path, const json& body = nullptr) const {
        return server_.client().request(method, path, body.is_null() ? std::string() : body.dump(),
                                        session_headers(admin_));
    }

    // Declaration order matters: members are initialised in this order, db_ takes its path from
    // server_ and admin_ is created in the database at db_.
    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

TEST_F(BookingTemplates, SaveListGetAndDelete) {
    json huur = template_body("default", "huur", "huur");
    // Three departures from the stored form: an unknown key, a missing amount and a last_run_date
    // set by the caller. The checks below expect the key dropped, the amount stored as null and
    // the date ignored.
    huur["lines"][0]["extra"] = 1;
    huur["lines"][1].erase("amount");
    huur["last_run_date"] = "2024-01-01";
    ASSERT_EQ(call("POST", "/api/v1/templates", huur).body, R"({"status":"created","id":"huur"})");
    EXPECT_EQ(db_text(db_, "SELECT lines FROM booking_templates WHERE id = 'huur'"),
              R"([{"account_id":"4300","description":"Huur","amount":"750.00","debit_credit":"Debit","relation_id":null},)"
              R"({"account_id":"1100","description":"Bank","amount":null,"debit_credit":"Credit","relation_id":null}])");
    // In SQLite a NULL operand makes the whole || result NULL, so quote() turns such columns into
    // the text NULL that can be compared.
    EXPECT_EQ(db_text(db_, "SELECT is_recurring || '|' || quote(recurring_day) || '|' || quote(last_run_date) "
                           "FROM booking_templates WHERE id = 'huur'"),
              "0|NULL|NULL");

    auto generated = json::parse(call("POST", "/api/v1/templates", template_body("default", std::nullopt, "Zakelijk")).body);
    const std::string generated_id = generated["id"];
    // A version 4 UUID has 36 characters, and after 8 digits, a dash, 4 digits and a dash the
    // version digit stands at index 14.
    EXPECT_EQ(generated_id.size(), 36U);
    EXPECT_EQ(generated_id[14], '4');
    ASSERT_EQ(call("POST", "/api/v1/templates", template_body("default", "abo", "abonnement")).status, 200);
    // Planted by SQL because lines is not JSON and is_recurring is neither 0 nor 1. The list must
    // still show the row, with null lines and any non-zero flag read as true.
    db_exec(db_, "INSERT INTO booking_templates (id, company_id, name, journal_id, lines, is_recurring) "
                 "VALUES ('kapot', 'acme', 'Kapot', 'MEM', 'not json', 2)");

    auto list = json::parse(call("GET", "/api/v1/templates").body);
    std::vector<std::string> names;
    for (const auto& item : list["items"]) names.push_back(item["name"]);
    // Names sort by byte value, so the capital Z comes before the small a; an order that ignored
    // case would put Zakelijk last. Kapot is missing because it belongs to acme.
    EXPECT_EQ(names, (std::vector<std::string>{"Zakelijk", "abonnement", "huur"}));
    EXPECT_EQ(list["items"][2].size(), 14U);
    EXPECT_EQ(list["items"][2]["lines"][1]["amount"], nullptr);
    auto acme = json::parse(call("GET", "/api/v1/templates?company_id=acme").body);
    ASSERT_EQ(acme["items"].size(), 1U);
    EXPECT_EQ(acme["items"][0]["lines"], nullptr);
    EXPECT_EQ(acme["items"][0]["is_recurring"], true);

    auto detail = call("GET", "/api/v1/templates/get?id=huur");
    // Compared as raw text, since parsing into nlohmann::json sorts the keys and would hide the
    // order the server sends. The detail has 5 fields against 14 for a list item.
    EXPECT_EQ(detail.body.substr(0, 68), R"({"id":"huur","name":"huur","description":null,"journal_id":"MEM","li)");
    EXPECT_EQ(json::parse(detail.body).size(), 5U);
    // A missing id is treated as an empty one that matches nothing, so the answer is 404 with "id"
    // empty in its parameters.
    auto none = call("GET", "/api/v1/templates/get");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(json::parse(none.body)["error_params"], (json{{"entity", "Template"}, {"id", ""}}));

    // Saving an id again replaces the template afresh.
    db_exec(db_, "UPDATE booking_templates SET last_run_date = '2024-05-01', last_used = 'x' WHERE id = 'huur'");
    ASSERT_EQ(call("POST", "/api/v1/templates", template_body("default", "huur", "huur 2")).status, 200);
    // Both run columns go back to NULL, so a save does not merge with the old row: fields absent
    // from the new body are lost.
    EXPECT_EQ(db_text(db_, "SELECT name || '|' || quote(last_run_date) || '|' || quote(last_used) FROM "
                           "booking_templates WHERE id = 'huur'"),
              "huur 2|NULL|NULL");

    // Bodies that do not fit: an amount given as a number, a line without its side.
    json number_amount = template_body("default", "n", "n");
    number_amount["lines"][0]["amount"] = 750;
    EXPECT_EQ(call("POST", "/api/v1/templates", number_amount).status, 422);
    json no_side = template_body("default", "n", "n");
    no_side["lines"][0].erase("debit_credit");
    EXPECT_EQ(call("POST", "/api/v1/templates", no_side).status, 422);
    // The body has the right shape, so this is not a 422: the unknown company gets 400 with its
    // own error key, even for the admin.
    auto no_company = call("POST", "/api/v1/templates", template_body("nocompany", "n", "n"));
    EXPECT_EQ(no_company.status, 400);
    EXPECT_EQ(json::parse(no_company.body)["error_key"], "error.invalid_company_id");

    EXPECT_EQ(call("DELETE", "/api/v1/templates/delete?id=huur").body, R"({"status":"deleted"})");
    auto again = call("DELETE", "/api/v1/templates/delete?id=huur");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(json::parse(again.body)["error_params"]["entity"], "BookingTemplate");
}

TEST_F(BookingTemplates, AnotherCompanysTemplateIsNeverReadOrOverwritten) {
    // The clerk may use acme alone, while the admin reaches both companies; the difference
    // separates "not found here" from "not allowed here" below.
    const auto acme_clerk = create_user_with_session(db_, "clerk", {{"acme", "Boekhouder"}}, {"acme"});
    const auto client = server_.client();
    ASSERT_EQ(client.post("/api/v1/templates?company_id=acme", template_body("acme", "gedeeld", "Van acme").dump(),
                          session_headers(acme_clerk)).status,
              200);

    // The same id saved for "default" would replace acme's row: refused, acme's row stays.
    auto clash = call("POST", "/api/v1/templates", template_body("default", "gedeeld", "Van default"));
    // Template ids are unique across companies, not per company, so an id taken elsewhere is a
    // conflict even though the caller cannot see that row in "default".
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(db_text(db_, "SELECT company_id || '|' || name FROM booking_templates WHERE id = 'gedeeld'"),
              "acme|Van acme");

    // Read, delete and book only within the guarded company.
    EXPECT_EQ(call("GET", "/api/v1/templates/get?id=gedeeld").status, 404);
    // The admin may use acme, yet gets 404: without a company_id the lookup stays in "default",
    // where the id does not exist. Naming acme in the query finds it.
    EXPECT_EQ(call("DELETE", "/api/v1/templates/delete?id=gedeeld").status, 404);
    EXPECT_EQ(call("POST", "/api/v1/templates/run-one", json{{"id", "gedeeld"}}).status, 404);
    EXPECT_EQ(call("GET", "/api/v1/templates/get?id=gedeeld&company_id=acme").status, 200);
    // The same request from the clerk gives 403, because the company check on "default" fails
    // before the template is looked up.
    EXPECT_EQ(client.get("/api/v1/templates/get?id=gedeeld", session_headers(acme_clerk)).status, 403);
    // A body naming a company the clerk may not use is refused whatever the query says.
    auto foreign = client.post("/api/v1/templates?company_id=acme", template_body("default", "x", "x").dump(),
                               session_headers(acme_clerk));
    EXPECT_EQ(foreign.status, 403);
    // The one row left is acme's own, so neither the conflict nor the refused save stored
    // anything.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM booking_templates"), 1);
}

TEST_F(BookingTemplates, ProposalsForARelationAndABankLine) {
    // Seven templates for one relation exceed the five that for-relation returns, which makes the
    // cap visible.
    for (int i = 1; i <= 7; ++i) {
        json body = template_body("default", "rel" + std::to_string(i), "Rel " + std::to_string(i));
        body["relation_id"] = "R1";
        ASSERT_EQ(call("POST", "/api/v1/templates", body).status, 200);
    }
    json by_iban = template_body("default", "iban", "Telefoon");
    by_iban["match_iban"] = "NL00BANK0123456789";
    json by_name = template_body("default", "naam", "Tanken");
    by_name["match_name_contains"] = "TANKSTATION";
    by_name["relation_id"] = "R9";
    json accented = template_body("default", "accent", "Café");
    // Accented capitals need case folding beyond ASCII: folding only A to Z would leave É unequal
    // to é and the lower-case query below would find nothing.
    accented["match_name_contains"] = "CAFÉ ÉÉN";
    for (const auto& b : {by_iban, by_name, accented}) ASSERT_EQ(call("POST", "/api/v1/templates", b).status, 200);

    EXPECT_EQ(json::parse(call("GET", "/api/v1/templates/for-relation?relation_id=R1").body)["items"].size(), 5U);
    // Without a relation the answer is an empty list, not an error and not the templates that have
    // no relation.
    EXPECT_EQ(json::parse(call("GET", "/api/v1/templates/for-relation").body)["items"], json::array());

    // A null match together with a null id means that no template is proposed.
    struct Case {
        std::string query;
        json match;
        json id;
    };
    // The IBAN is tried first and compared exactly, so small letters or spaces ("+" decodes to a
    // space) find nothing. An empty or unmatched IBAN falls through to the name, which must
    // contain the stored text regardless of case: "Tankstation De Brug" contains TANKSTATION, but
    // "Tank" does not.
    for (const auto& c : std::vector<Case>{
             {"", nullptr, nullptr},
             {"?company_id=default", nullptr, nullptr},
             {"?iban=NL00BANK0123456789", "iban", "iban"},
             {"?iban=nl00bank0123456789", nullptr, nullptr},
             {"?iban=NL00+BANK+0123+4567+89", nullptr, nullptr},
             {"?iban=&name=Tankstation+De+Brug", "name", "naam"},
             {"?iban=NL00BANK0123456789&name=Tankstation", "iban", "iban"},
             {"?iban=NL99&name=tankstation", "name", "naam"},
             {"?name=caf%C3%A9%20%C3%A9%C3%A9n%20utrecht", "name", "accent"},
             {"?name=Tank", nullptr, nullptr},
         }) {
        auto r = call("GET", "/api/v1/templates/for-match" + c.query);
        ASSERT_EQ(r.status, 200) << c.query;
        const json body = json::parse(r.body);
        EXPECT_EQ(body["match"], c.match) << c.query;
        // The template is indexed only when one is expected, since indexing a null const json by
        // key throws. A proposal that should not be there is caught by the match check above.
        EXPECT_EQ(c.id.is_null() ? json(nullptr) : body["template"]["id"], c.id) << c.query;
    }
    // ordered_json keeps the keys in the order sent, so dumping the nested object can check that
    // order; plain json would sort them.
    auto named = nlohmann::ordered_json::parse(call("GET", "/api/v1/templates/for-match?name=Tankstation").body);
    EXPECT_EQ(named["template"].dump().substr(0, 53), R"({"id":"naam","name":"Tanken","journal_id":"MEM","line)");
    EXPECT_EQ(named["template"]["relation_id"], "R9");
}

TEST_F(BookingTemplates, RecurringRunBooksEveryDueDateOnce) {
    using namespace std::chrono;
    const Date today = local_today();
    // Arithmetic on year_month carries over the year end: February 2025 minus three months is
    // November 2024. Day 1 exists in every month, so the dates built from it are always valid.
    const year_month this_month{today.year(), today.month()};
    const auto first_of = [](year_month ym) { return format_date(Date{ym.year(), ym.month(), day{1}}); };

    json body = template_body("default", "huur", "Huur");
    body["is_recurring"] = true;
    body["recurrence_interval"] = "monthly";
    body["recurring_day"] = 1;
    // Three months back makes four dates due, as the first of this month is never after today. On
    // 15 May these are 1 February, March, April and May, and the next run date becomes 1 June.
    body["next_run_date"] = first_of(this_month - months{3});
    ASSERT_EQ(call("POST", "/api/v1/templates", body).status, 200);
    json future = template_body("default", "later", "Later");
    future["is_recurring"] = true;
    // Not due yet, so this template must be absent from the result, which holds one item.
    future["next_run_date"] = first_of(this_month + months{2});
    ASSERT_EQ(call("POST", "/api/v1/templates", future).status, 200);

    auto run = call("POST", "/api/v1/templates/run-recurring", json::object());
    ASSERT_EQ(run.status, 200) << run.body;
    const json result = json::parse(run.body);
    EXPECT_EQ(result["status"], "ok");
    // The count is of templates, not bookings: one template here yields four transaction ids.
    EXPECT_EQ(result["count"], 1);
    ASSERT_EQ(result["items"].size(), 1U);
    EXPECT_EQ(result["items"][0]["template_id"], "huur");
    EXPECT_EQ(result["items"][0]["created_transaction_ids"].size(), 4U);
    EXPECT_EQ(result["items"][0]["next_run_date"], first_of(this_month + months{1}));

    std::string expected_dates;
    // Oldest date first, each with a trailing comma, to match the SQL below. Ordering that by id
    // also proves that missed dates are booked in date order. The description carries the
    // template's id "huur", not its name "Huur".
    for (int back = 3; back >= 0; --back) expected_dates += first_of(this_month - months{back}) + ",";
    EXPECT_EQ(db_text(db_, "SELECT group_concat(date || ',', '') FROM (SELECT date FROM transactions WHERE "
                           "description = 'Vaste boeking — huur' ORDER BY id)"),
              expected_dates);
    // This is the day of the run itself, not the last due date that was booked.
    EXPECT_EQ(db_text(db_, "SELECT last_run_date FROM booking_templates WHERE id = 'huur'"), format_date(today));
    // Four bookings of two lines each.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transaction_lines"), 8);

    // The first run moved next_run_date past today, so repeating it on the same day finds nothing
    // due.
    auto second = call("POST", "/api/v1/templates/run-recurring", json{{"company_id", "default"}});
    EXPECT_EQ(second.body, R"({"status":"ok","count":0,"items":[]})");
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions"), 4);

    // Run-one books once, today, and leaves the schedule alone.
    auto one = call("POST", "/api/v1/templates/run-one", json{{"id", "huur"}});
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.body, R"({"status":"created","transaction_id":5})");
    EXPECT_EQ(db_text(db_, "SELECT date FROM transactions WHERE id = 5"), format_date(today));
    EXPECT_EQ(db_text(db_, "SELECT next_run_date FROM booking_templates WHERE id = 'huur'"),
              first_of(this_month + months{1}));
    // Here a missing id is a malformed body, unlike the get call, which answers 404 for it.
    EXPECT_EQ(call("POST", "/api/v1/templates/run-one", json::object()).status, 422);

    // Only users who may book run templates.
    const auto client_user = create_user_with_session(db_, "klant", {{"default", "Klant"}});
    const auto reader = create_user_with_session(db_, "reader", {{"default", "Readonly"}});
    // Both roles are refused on both paths but in different ways: Klant gets 400 with a permission
    // key, Readonly gets 403. The count after the loop shows that neither booked anything.
    for (const auto& path : {"/api/v1/templates/run-recurring", "/api/v1/templates/run-one"}) {
        const std::string b = json{{"id", "huur"}}.dump();
        auto denied = server_.client().post(path, b, session_headers(client_user));
        EXPECT_EQ(denied.status, 400);
        EXPECT_EQ(json::parse(denied.body)["error_key"], "error.permission_denied");
        EXPECT_EQ(server_.client().post(path, b, session_headers(reader)).status, 403);
    }
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions"), 5);
}

TEST_F(BookingTemplates, ARecurringRunThatFailsHalfWayNeverBooksADateTwice) {
    using namespace std::chrono;
    const Date today = local_today();
    const year_month this_month{today.year(), today.month()};
    // Two months back gives three due dates, hence the counts of 3 below.
    const std::string start = format_date(Date{(this_month - months{2}).year(), (this_month - months{2}).month(), day{1}});
    json good = template_body("default", "goed", "Goed");
    // No recurrence_interval is given; the three bookings expected later show that the run then
    // steps by month.
    good["is_recurring"] = true;
    good["recurring_day"] = 1;
    good["next_run_date"] = start;
    ASSERT_EQ(call("POST", "/api/v1/templates", good).status, 200);
    // Planted by SQL, because the API refuses a line without debit_credit. Both templates share
    // the same start date, so either may be handled first.
    db_exec(db_, "INSERT INTO booking_templates (id, company_id, name, journal_id, lines, is_recurring, recurring_day, "
                 "next_run_date) VALUES ('kapot', 'default', 'Kapot', 'MEM', '[{\"account_id\":1}]', 1, 1, '" +
                     start + "')");
    const auto booked_for = [&](const std::string& id) {
        return db_scalar(db_, "SELECT COUNT(*) FROM transactions WHERE description = 'Vaste boeking — " + id + "'");
    };

    // Whichever template comes first, the broken one ends the run with its error.
    EXPECT_EQ(call("POST", "/api/v1/templates/run-recurring", json::object()).status, 500);
    const auto after_first = booked_for("goed");
    // If the broken template comes first, "goed" gets nothing; if it comes second, all three dates
    // are already booked and stay booked. A count of 1 or 2 would mean a template was left half
    // done.
    EXPECT_TRUE(after_first == 0 || after_first == 3) << after_first;
    EXPECT_EQ(call("POST", "/api/v1/templates/run-recurring", json::object()).status, 500);
    // A retry must not add to the count: at 3 the schedule has moved on along with the bookings,
    // and at 0 the run stops at the broken template again.
    EXPECT_EQ(booked_for("goed"), after_first);

    // Mended, the next run books what is still due, each date once.
    json mended = template_body("default", "kapot", "Kapot");
    mended["is_recurring"] = true;
    mended["recurring_day"] = 1;
    mended["next_run_date"] = start;
    // Saving under the same id replaces the broken row and puts its start date back; "goed" is
    // left as the failed runs left it.
    ASSERT_EQ(call("POST", "/api/v1/templates", mended).status, 200);
    auto run = call("POST", "/api/v1/templates/run-recurring", json::object());
    ASSERT_EQ(run.status, 200) << run.body;
    EXPECT_EQ(booked_for("goed"), 3);
    EXPECT_EQ(booked_for("kapot"), 3);
    // Two templates with three bookings each, six in total, share the same three dates.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(DISTINCT date) FROM transactions"), 3);
}

TEST_F(BookingTemplates, BookingATemplateChecksItsLinesAndPeriod) {
    const Date today = local_today();
    // An ASSERT in a lambda leaves only the lambda, so a failed save is reported but the test goes
    // on. The 200 expected here shows that saving accepts lines that booking later refuses.
    const auto save = [&](const std::string& id, const json& lines) {
        json body = template_body("default", id, id);
        body["lines"] = lines;
        ASSERT_EQ(call("POST", "/api/v1/templates", body).status, 200);
    };
    json lower_side = rent_lines();
    // One line gets two faults, and the expected error names the side, so the side is checked
    // before the amount.
    lower_side[0]["debit_credit"] = "debit";
    lower_side[0]["amount"] = "abc";
    save("side", lower_side);
    json bad_amount = rent_lines();
    bad_amount[1]["amount"] = "";
    save("amount", bad_amount);
    json unbalanced = rent_lines();
    // Debit 750.00 against credit 700.00 leaves a difference of 50.00.
    unbalanced[1]["amount"] = "700.00";
    save("scheef", unbalanced);
    save("leeg", json::array());
    db_exec(db_, "INSERT INTO booking_templates (id, company_id, name, journal_id, lines) "
                 "VALUES ('kapot', 'default', 'Kapot', 'MEM', '[{\"account_id\":1}]')");

    // An empty error_prefix means that the message text is not compared, only the status and the
    // key.
    struct Case {
        std::string id;
        int status;
        std::string key;
        std::string error_prefix;
    };
    // Faults in well-formed lines are the caller's and give 400; a stored line that cannot be read
    // back gives 500 with a storage key.
    for (const auto& c : std::vector<Case>{
             {"side", 400, "error.validation", "invalid debit_credit 'debit' in template side"},
             {"amount", 400, "error.validation", "invalid amount in template amount: "},
             {"scheef", 400, "error.not_balanced", ""},
             {"leeg", 400, "error.validation", "Transaction must have at least one line"},
             {"kapot", 500, "error.storage", ""},
         }) {
        auto r = call("POST", "/api/v1/templates/run-one", json{{"id", c.id}});
        EXPECT_EQ(r.status, c.status) << c.id << " " << r.body;
        const json body = json::parse(r.body);
        EXPECT_EQ(body["error_key"], c.key) << c.id;
        if (!c.error_prefix.empty()) {
            EXPECT_EQ(body["error"].get<std::string>().substr(0, c.error_prefix.size()), c.error_prefix) << c.id;
        }
    }
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions"), 0);
    // Refused bookings must not even start the number sequence, so they leave no gap in the
    // transaction ids.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM sequences WHERE name = 'transaction_id'"), 0);

    // Filed in the fiscal period that holds the date (here a year that starts elsewhere in
    // the calendar); a closed period refuses the booking.
    save("huur", rent_lines());
    // The period spans just today and carries a year and number that do not follow from the
    // calendar, so 2099/4 can only come from looking up the period by date.
    db_exec(db_, "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, "
                 "end_date, status) VALUES ('default', 2099, 4, 'P4', '" + format_date(today) + "', '" +
                     format_date(today) + "', 'Open')");
    auto booked = call("POST", "/api/v1/templates/run-one", json{{"id", "huur"}});
    ASSERT_EQ(booked.status, 200) << booked.body;
    EXPECT_EQ(db_text(db_, "SELECT fiscal_year || '/' || period_number FROM transactions"), "2099/4");
    db_exec(db_, "UPDATE fiscal_periods SET status = 'Closed'");
    auto closed = call("POST", "/api/v1/templates/run-one", json{{"id", "huur"}});
    EXPECT_EQ(closed.status, 403);
    EXPECT_EQ(json::parse(closed.body)["error_key"], "error.period_closed");
    // The count stays at the one booking made while the period was open.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions"), 1);
}

}  // namespace
