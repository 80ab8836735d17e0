// Company administration over HTTP: creating, updating and reading companies, their
// workflow status, the list and dashboard under the visibility rule, purging a company,
// the two downloads of the whole database and the demonstration data.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/SQLiteCpp.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <regex>

#include "test_server.hpp"
#include "vorandel/api/companies/companies.hpp"
#include "vorandel/ledger/dates.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using Json = nlohmann::ordered_json;

// Sends HTTP requests to a test server and checks each outcome in the reply and often also by SQL
// on the server's database file, so a refused request must leave the tables as they were. Most
// tests share a fixture that starts the server, makes the user root and sends root's session
// headers unless a test passes other ones. Restricted users and an API key are made inside the
// tests that need them. Two plain tests call pure functions without a server, and the last one
// starts its own server with a changed environment. The dump test goes furthest: it loads the
// downloaded SQL through the library and through the sqlite3 shell and compares both copies with
// the source.
extern char** environ;

namespace {

using HeaderList = std::multimap<std::string, std::string>;

// With exceptions switched off, a body that is not JSON becomes a discarded value instead of a
// parse error. Indexing such a value by key still throws a type error, so a test that reads a
// field from a broken reply fails at that point.
Json body_of(const HttpResult& r) { return Json::parse(r.body, nullptr, false); }

// `sqlite3 <database> < <script>`: the exit status and what it wrote to standard error.
std::pair<int, std::string> run_sqlite3_shell(const std::filesystem::path& database,
                                              const std::filesystem::path& script,
                                              const std::filesystem::path& errors) {
    // The file actions run in the child before sqlite3 starts: descriptor 0 reads the script, 1 is
    // thrown away and 2 goes to the errors file, which is emptied first. The test's own streams
    // stay untouched.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawnp wants an array of mutable char pointers, so the arguments live in local strings
    // that must outlast the call. The array has to end in a null pointer.
    std::string program = "sqlite3";
    std::string target = database.string();
    char* argv[] = {program.data(), target.data(), nullptr};
    pid_t pid = 0;
    // The p variant looks sqlite3 up through PATH, and environ hands the child the environment of
    // the test process. The result is an error number rather than -1 with errno.
    const int rc = ::posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
    // Freed before the result is looked at, so the early return for a failed start does not leak
    // it.
    posix_spawn_file_actions_destroy(&actions);
    // An exit status lies between 0 and 255, so -1 cannot be mistaken for one that the shell
    // returned.
    if (rc != 0) return {-1, "sqlite3 could not be started"};
    int status = 0;
    // A signal can interrupt the wait before the child has ended; the loop then waits again. The
    // errors file may be read once the child is gone, because its output is complete by then.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and is reported as 128 plus the signal number,
    // as shells do: signal 9 gives 137.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_text_file(errors)};
}

// Keeps the order of the reply, so comparing the result with a vector checks sorting as well as
// content. A null list gives an empty vector, because iterating a JSON null visits nothing.
std::vector<std::string> ids_of(const Json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item["id"].get<std::string>());
    return out;
}

// Members are initialised in the order in which they are declared, and each builds on the one
// before: db needs the running server, root is written into db, and auth comes from root.
// Reordering them would read members that do not exist yet. GoogleTest makes a new fixture object
// for each test, so a test does not inherit the server object of another.
struct CompaniesFixture : ::testing::Test {
    TestServer server;
    std::filesystem::path db = server.db_file();
    TestUser root = create_user_with_session(db, "root");
    HeaderList auth = session_headers(root);

    // A null body is sent as an empty string, not as the JSON text null, which is how GET requests
    // and the purge calls go out without content. The headers are taken as given; auth is not
    // added to them.
    HttpResult call(const std::string& method, const std::string& path, const Json& body, const HeaderList& h) const {
        return server.client().request(method, path, body.is_null() ? std::string() : body.dump(), h);
    }
    // Sends the request as root. A test that plays another user has to use the overload with
    // headers, and pass nullptr explicitly when there is no body.
    HttpResult call(const std::string& method, const std::string& path, const Json& body = nullptr) const {
        return call(method, path, body, auth);
    }
    // Reads the database file directly, past the API, so it also sees rows that no endpoint would
    // show to the caller.
    std::int64_t count(const std::string& sql) const { return db_scalar(db, sql); }
};

// ---------------------------------------------------------------- create, update, read

TEST_F(CompaniesFixture, CreateSeedsPeriodsGroupsAndCreatorAndRefusesBadIds) {
    // An administrator's own grant in another company's group survives the creation.
    create_company(db, "beta", "Beta");
    // Takes report.custom away from one group of beta. The count of 0 after acme has been created
    // shows that seeding the new company's groups does not hand the permission back to a company
    // that already existed.
    db_exec(db,
            "DELETE FROM group_permissions WHERE company_id = 'beta' AND permission_key = 'report.custom' AND group_id = "
            "(SELECT id FROM groups WHERE company_id = 'beta' AND name = 'Boekhouder')");

    auto r = call("POST", "/api/v1/companies", Json{{"id", "acme"}, {"name", "Acme BV"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Comparing the raw text, not the parsed JSON, also fixes the order of the keys and the
    // absence of spaces.
    EXPECT_EQ(r.body, R"({"status":"created","id":"acme"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'acme'"), 12);
    // The inner query sorts the names first, since group_concat by itself promises no order.
    EXPECT_EQ(db_text(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM groups WHERE company_id = 'acme' "
                          "ORDER BY name)"),
              "Admin,Api,Boekhouder,Klant,Readonly");
    EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions gp JOIN groups g ON g.id = gp.group_id "
                    "WHERE g.company_id = 'acme' AND g.name = 'Admin'"),
              27);
    // The creator needs two separate rows to work in the new company: membership of its Admin
    // group, checked here, and the link in user_companies, checked next.
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups ug JOIN groups g ON g.id = ug.group_id "
                    "WHERE ug.user_id = 'u-root' AND g.company_id = 'acme' AND g.name = 'Admin'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies WHERE user_id = 'u-root' AND company_id = 'acme'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions gp JOIN groups g ON g.id = gp.group_id WHERE "
                    "g.company_id = 'beta' AND g.name = 'Boekhouder' AND gp.permission_key = 'report.custom'"),
              0);

    struct Case {
        Json body;
        std::string key;
    };
    // The id is trimmed and compared without regard to case, so " SyStem " is the reserved id and
    // three spaces count as no id at all. The last case breaks two rules at once, a reserved id
    // and a blank name; the expected key shows that the check for empty fields comes before the
    // one for reserved ids.
    for (const Case& c : std::vector<Case>{{Json{{"id", " SyStem "}, {"name", "x"}}, "error.company.reserved_system"},
                                           {Json{{"id", "default"}, {"name", "x"}}, "error.company.exists"},
                                           {Json{{"id", "acme"}, {"name", "again"}}, "error.company.exists"},
                                           {Json{{"id", "   "}, {"name", "x"}}, "error.company.id_name_required"},
                                           {Json{{"id", "system"}, {"name", " "}}, "error.company.id_name_required"}}) {
        r = call("POST", "/api/v1/companies", c.body);
        EXPECT_EQ(r.status, 400) << c.body.dump();
        EXPECT_EQ(body_of(r)["error_key"], c.key) << c.body.dump();
    }
    // The refused second creation of acme must not have overwritten the name with "again".
    EXPECT_EQ(db_text(db, "SELECT name FROM companies WHERE id = 'acme'"), "Acme BV");

    // Only holders of admin.companies in company default create companies, Admin of another
    // company or not.
    const auto other = create_user_with_session(db, "other", {{"acme", "Admin"}}, {"acme"});
    r = call("POST", "/api/v1/companies?company_id=acme", Json{{"id", "x1"}, {"name", "X"}}, session_headers(other));
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'x1'"), 0);
}

TEST_F(CompaniesFixture, UpdateTrimsClearsAndAuditsAndDetailShowsIt) {
    ASSERT_EQ(call("POST", "/api/v1/companies", Json{{"id", "acme"}, {"name", "Acme BV"}}).status, 200);
    // Gives street and city a value first, so that the next update can show the difference between
    // clearing a field and leaving it alone.
    ASSERT_EQ(call("PUT", "/api/v1/companies/acme", Json{{"street", "Dam 1"}, {"city", "Amsterdam"}}).status, 200);

    // Each field tests another rule. The name is trimmed, an empty street is cleared to null, a
    // null city means no change and keeps Amsterdam, a blank country reads back as NL, and an
    // empty kvk_number is kept as an empty string. Null and "" are therefore not interchangeable
    // in this request.
    auto r = call("PUT", "/api/v1/companies/acme",
                  Json{{"name", "  Acme 2  "}, {"street", ""}, {"city", nullptr}, {"country", " "}, {"kvk_number", ""}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"updated","id":"acme"})");

    r = call("GET", "/api/v1/companies/acme");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json detail = body_of(r);
    EXPECT_EQ(detail["name"], "Acme 2");
    EXPECT_TRUE(detail["street"].is_null());
    EXPECT_EQ(detail["city"], "Amsterdam");
    EXPECT_EQ(detail["country"], "NL");
    EXPECT_EQ(detail["kvk_number"], "");
    // Two updates have run by now, so the newest entry is picked by id. It holds the name after
    // trimming, not the text that was sent.
    EXPECT_EQ(db_text(db, "SELECT details FROM audit_log WHERE action = 'update' AND entity_type = 'company' "
                          "ORDER BY id DESC LIMIT 1"),
              "Acme 2");

    // A company without its own setting shows null, whatever company default holds.
    db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'company_kvk', '123')");
    create_company(db, "beta", "Beta");
    EXPECT_TRUE(body_of(call("GET", "/api/v1/companies/beta"))["kvk_number"].is_null());

    // The row for system does exist in the companies table, as the purge test counts it, yet
    // reading it answers 404 like an unknown id. Updating it is refused with the error for
    // reserved ids instead, whatever the case of the letters.
    EXPECT_EQ(call("GET", "/api/v1/companies/system").status, 404);
    r = call("GET", "/api/v1/companies/nobody");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body_of(r)["error_key"], "error.not_found");
    r = call("PUT", "/api/v1/companies/SYSTEM", Json{{"name", "x"}});
    EXPECT_EQ(body_of(r)["error_key"], "error.company.reserved_system");
    EXPECT_EQ(call("PUT", "/api/v1/companies/nobody", Json{{"name", "x"}}).status, 404);
    // A value of the wrong JSON type gives 422, whereas a well-typed value that breaks a company
    // rule gives 400, as in the creation test.
    EXPECT_EQ(call("PUT", "/api/v1/companies/acme", Json{{"city", 5}}).status, 422);
    // Fixed paths never reach the handlers of one company.
    EXPECT_EQ(call("PUT", "/api/v1/companies/purge", Json{{"name", "x"}}).status, 405);
    EXPECT_EQ(call("GET", "/api/v1/companies/purge").status, 405);
    // Had purge been taken for a company id, the PUT could have created or renamed a row; neither
    // trace may be there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'purge' OR name = 'x'"), 0);

    // A user restricted to other companies may not read this one.
    const auto linked = create_user_with_session(db, "linked", {{"beta", "Boekhouder"}}, {"beta"});
    // The request runs in the context of beta, where this user is a member, so the refusal
    // concerns the company in the path.
    r = call("GET", "/api/v1/companies/acme?company_id=beta", nullptr, session_headers(linked));
    EXPECT_EQ(body_of(r)["error_key"], "error.permission_denied") << r.body;
}

TEST_F(CompaniesFixture, WorkflowStatusIsCheckedStoredAndAudited) {
    ASSERT_EQ(call("POST", "/api/v1/companies", Json{{"id", "acme"}, {"name", "Acme BV"}}).status, 200);
    // Statuses are matched exactly, without trimming or folding case: " intake" fails here
    // although "intake" is accepted further down. The error parameters return the text as it was
    // sent, spaces included.
    for (const std::string bad : {"Closed", " intake", ""}) {
        auto r = call("PUT", "/api/v1/companies/acme/workflow", Json{{"status", bad}});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_of(r)["error_key"], "error.workflow.invalid_status");
        EXPECT_EQ(body_of(r)["error_params"]["status"], bad);
    }
    // Counted before the first valid change, so an entry written by one of the refused requests
    // would show up.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'workflow_status_change'"), 0);

    auto r = call("PUT", "/api/v1/companies/acme/workflow", Json{{"status", "in_progress"}, {"note", "n"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json reply = body_of(r);
    EXPECT_EQ(reply["workflow_status"], "in_progress");
    // The reply and the stored column must hold the very same text, so the time may be taken once
    // and used for both. The offset +00:00 marks it as UTC.
    const std::string at = reply["workflow_status_at"];
    EXPECT_TRUE(at.ends_with("+00:00")) << at;
    EXPECT_EQ(db_text(db, "SELECT workflow_status_at FROM companies WHERE id = 'acme'"), at);
    EXPECT_EQ(db_text(db, "SELECT workflow_note FROM companies WHERE id = 'acme'"), "n");
    // The details are compared as one whole text, so the Some("...") around the user id is part of
    // the stored format and has to stay.
    EXPECT_EQ(db_text(db, "SELECT action || '|' || details FROM audit_log WHERE entity_type = 'company' ORDER BY id "
                          "DESC LIMIT 1"),
              "workflow_status_change|status=in_progress by=Some(\"u-root\")");

    // A step back is allowed; no note clears the old one.
    ASSERT_EQ(call("PUT", "/api/v1/companies/acme/workflow", Json{{"status", "intake"}}).status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme' AND workflow_note IS NULL"), 1);

    EXPECT_EQ(call("PUT", "/api/v1/companies/nobody/workflow", Json{{"status", "closed"}}).status, 404);
    // A member without ledger.manage may not move the company.
    const auto reader = create_user_with_session(db, "reader", {{"acme", "Klant"}}, {"acme"});
    r = call("PUT", "/api/v1/companies/acme/workflow?company_id=acme", Json{{"status", "closed"}}, session_headers(reader));
    EXPECT_EQ(body_of(r)["error_key"], "error.permission_denied") << r.body;
    // Still the value from the last accepted change, so neither the unknown company nor the
    // refused reader moved it.
    EXPECT_EQ(db_text(db, "SELECT workflow_status FROM companies WHERE id = 'acme'"), "intake");
}

// ---------------------------------------------------------------- list and dashboard

TEST_F(CompaniesFixture, ListAndDashboardShowWhatTheCallerMaySee) {
    create_company(db, "acme", "acme");
    create_company(db, "Beta", "Beta");
    create_company(db, "gamma", "gamma");
    db_exec(db, "INSERT INTO companies (id, name, is_scenario, parent_company_id, scenario_label) VALUES "
                "('acme__scn_1', 'Acme plan', 1, 'acme', 'plan')");
    // One entry falls on today and one in 2001, so a month total that ignored the date would come
    // to 75 instead of 30.
    db_exec(db, "INSERT INTO time_entries (company_id, action, minutes, entry_date) VALUES "
                "('acme', 'boekingen', 30, '" + format_date(today_utc()) + "'), "
                "('acme', 'boekingen', 45, '2001-01-01')");

    auto r = call("GET", "/api/v1/companies");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json items = body_of(r)["items"];
    // Names sort by byte value, capitals before small letters: Beta, then Mijn Administratie (the
    // name of default), then acme and gamma. The scenario is named "Acme plan" and would come
    // first by that rule, but scenarios follow the ordinary companies. The system company is not
    // listed.
    EXPECT_EQ(ids_of(items), (std::vector<std::string>{"Beta", "default", "acme", "gamma", "acme__scn_1"}));
    EXPECT_EQ(db_text(db, "SELECT name FROM companies WHERE id = 'default'"), "Mijn Administratie");
    EXPECT_EQ(items[4]["is_scenario"], true);
    EXPECT_EQ(items[4]["parent_company_id"], "acme");
    EXPECT_TRUE(items[0]["parent_company_id"].is_null());

    r = call("GET", "/api/v1/companies/dashboard");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json dash = body_of(r);
    // The same order as the list, but without the scenario, so index 2 below is acme in both
    // replies.
    EXPECT_EQ(ids_of(dash["items"]), (std::vector<std::string>{"Beta", "default", "acme", "gamma"}));
    EXPECT_EQ(dash["items"][2]["minutes_this_month"], 30);
    // The object type keeps its keys in order and compares them in order, so this check fixes the
    // sequence of the four counters too. All are present even when nothing has been booked.
    EXPECT_EQ(dash["items"][2]["review"], Json::parse(R"({"open":0,"question":0,"approved":0,"total":0})"));
    EXPECT_EQ(dash["items"][2]["workflow_status"], "active");

    // A user linked to two companies sees exactly those two, in list and dashboard.
    const auto linked = create_user_with_session(db, "linked", {{"acme", "Boekhouder"}}, {"acme", "gamma"});
    r = call("GET", "/api/v1/companies", nullptr, session_headers(linked));
    EXPECT_EQ(ids_of(body_of(r)["items"]), (std::vector<std::string>{"acme", "gamma"})) << r.body;
    r = call("GET", "/api/v1/companies/dashboard", nullptr, session_headers(linked));
    EXPECT_EQ(ids_of(body_of(r)["items"]), (std::vector<std::string>{"acme", "gamma"})) << r.body;

    // An API key bound to a company shows that company only.
    r = call("POST", "/api/v1/auth/api-keys", Json{{"name", "shop"}, {"company_id", "gamma"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The key is taken from the reply that created it and is sent as the one header, without
    // root's session, so the result cannot come from root's own rights.
    const HeaderList key{{"authorization", "Bearer " + body_of(r)["api_key"].get<std::string>()}};
    r = call("GET", "/api/v1/companies?company_id=gamma", nullptr, key);
    EXPECT_EQ(ids_of(body_of(r)["items"]), (std::vector<std::string>{"gamma"})) << r.body;
    r = call("GET", "/api/v1/companies/dashboard?company_id=gamma", nullptr, key);
    EXPECT_EQ(ids_of(body_of(r)["items"]), (std::vector<std::string>{"gamma"})) << r.body;
}

// The expected days lead to the last day of January, April, July or October. From 15 January 2025
// that is 16 + 28 + 31 + 30 = 105, up to 30 April. The deadline day itself gives 0 on 30 April,
// and 1 May starts counting to 31 July, 91 days. November and December run into the next year. On
// 31 January the count already goes to 30 April: 29 + 31 + 30 = 90 in leap year 2024.
TEST(CompanyDashboard, VatDeadlineDaysCountToTheNextQuarterlyDeadline) {
    using namespace std::chrono;
    struct Case {
        Date today;
        std::int64_t days;
    };
    for (const Case& c : std::vector<Case>{{2025y / January / 15, 105},
                                           {2025y / April / 30, 0},
                                           {2025y / May / 1, 91},
                                           {2025y / November / 1, 91},
                                           {2025y / December / 31, 31},
                                           {2024y / January / 31, 90}}) {
        EXPECT_EQ(api::companies::vat_deadline_days(c.today), c.days) << format_date(c.today);
    }
}

// ---------------------------------------------------------------- purge

TEST_F(CompaniesFixture, PurgeNeedsConfirmationRefusesReservedIdsAndCountsWhatItDeletes) {
    auto r = call("POST", "/api/v1/demo/seed", Json{{"company_id", "demo2"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Remembered so that the refused purges below can be shown to have removed no bookings.
    const std::int64_t before = count("SELECT COUNT(*) FROM transactions WHERE company_id = 'demo2'");

    // The confirmation is case-sensitive, unlike the company ids: nothing but the exact YES is
    // used for a purge that goes through.
    for (const std::string confirm : {"yes", "Yes"}) {
        r = call("POST", "/api/v1/companies/purge?company_id=demo2&confirm=" + confirm);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_of(r)["error_key"], "error.validation");
        EXPECT_EQ(body_of(r)["error"], "Add ?confirm=YES to confirm deletion. This is irreversible!") << r.body;
    }
    struct Case {
        std::string id;
        std::string key;
    };
    // The %20 is decoded to a space before the id is trimmed and folded, so " DeFault" still means
    // default. These calls carry a valid confirmation, which leaves the reserved id as the reason
    // for the refusal.
    for (const Case& c : std::vector<Case>{{"default", "error.company.reserved_default"},
                                           {"%20DeFault", "error.company.reserved_default"},
                                           {"SYSTEM", "error.company.reserved_system"}}) {
        r = call("POST", "/api/v1/companies/purge?company_id=" + c.id + "&confirm=YES");
        EXPECT_EQ(r.status, 400) << c.id;
        EXPECT_EQ(body_of(r)["error_key"], c.key) << r.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id IN ('default', 'system')"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'demo2'"), before);

    r = call("POST", "/api/v1/companies/purge?company_id=demo2&confirm=YES");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json reply = body_of(r);
    EXPECT_EQ(reply["status"], "purged");
    // The counts for relations, accounts, bookings and journals are those the demo seed reports
    // for a new company: 4, 9, 9 and 4. Key order counts in this comparison as well.
    EXPECT_EQ(reply["deleted"], Json::parse(R"({"relaties":4,"rekeningen":9,"boekingen":9,"boekingsregels":21,)"
                                            R"("dagboeken":4,"btw_codes":0,"documenten":0})"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'demo2'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'demo2'"), 0);
    // The entry is filed under system, not under the company that has just been removed, and
    // repeats two of the counts from the reply.
    EXPECT_EQ(db_text(db, "SELECT company_id || '|' || details FROM audit_log WHERE action = 'purge'"),
              "system|Purged: 4 relations, 9 transactions");

    // Without admin.companies in company default nothing is purged.
    create_company(db, "acme", "Acme");
    const auto other = create_user_with_session(db, "other", {{"acme", "Admin"}}, {"acme"});
    r = call("POST", "/api/v1/companies/purge?company_id=acme&confirm=YES", nullptr, session_headers(other));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme'"), 1);
}

// ---------------------------------------------------------------- downloads

TEST_F(CompaniesFixture, SqlDumpReplaysIntoAnEmptyDatabase) {
    ASSERT_EQ(call("POST", "/api/v1/demo/seed", Json{{"company_id", "demo1"}}).status, 200);
    // A purged company leaves its audit trail behind, which the audit trail's company
    // guard would refuse to take in again.
    ASSERT_EQ(call("POST", "/api/v1/demo/seed", Json{{"company_id", "demo2"}}).status, 200);
    ASSERT_EQ(call("POST", "/api/v1/companies/purge?company_id=demo2&confirm=YES").status, 200);
    const auto purged_trail = count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'demo2'");
    // With no entries left behind, the later comparison of the two copies would hold without
    // proving anything.
    ASSERT_GT(purged_trail, 0);
    db_exec(db, "INSERT INTO settings (company_id, key, value) VALUES ('demo1', 'note', 'O''Brien\nline two')");
    // A text that is not UTF-8 survives byte for byte.
    db_exec(db, "INSERT INTO settings (company_id, key, value) VALUES ('demo1', 'raw', CAST(x'4142FF' AS TEXT))");
    // A table whose name needs quoting and holds a line break that must not end a comment.
    db_exec(db, "CREATE TABLE \"zz \"\"q\"\"\nDELETE FROM companies;\" (v BLOB, r REAL);"
                "INSERT INTO \"zz \"\"q\"\"\nDELETE FROM companies;\" VALUES (x'00AB', 2.0)");

    // What the dump holds: the dump's own audit entry comes after it.
    const auto trail = count("SELECT COUNT(*) FROM audit_log");
    // Taken together with the trail before the request, because the download writes an audit entry
    // of its own and that moves the counter of its table.
    const auto counters = db_text(db, "SELECT group_concat(name || '=' || seq) FROM sqlite_sequence");
    auto r = call("GET", "/api/v1/companies/backup-sql");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/sql; charset=utf-8");
    // regex_match must cover the whole header. A missing header becomes an empty string and fails
    // the match instead of throwing.
    EXPECT_TRUE(std::regex_match(r.header("content-disposition").value_or(""),
                                 std::regex(R"(attachment; filename="vorandel-backup-\d{8}-\d{6}\.sql")")));
    // The fixed first line and the closing COMMIT show that the text is complete; a dump cut off
    // halfway would leave its transaction open.
    ASSERT_TRUE(r.body.starts_with("-- Vorandel database SQL dump\n"));
    ASSERT_TRUE(r.body.ends_with("\nCOMMIT;\n"));
    EXPECT_NE(r.body.find("'O''Brien\nline two'"), std::string::npos);
    // The REAL 2.0 is written as plain 2. The column's REAL affinity turns it back into a
    // floating-point value on loading, which the check for 2.0 in the copy confirms.
    EXPECT_NE(r.body.find("VALUES (X'00AB', 2);"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'database_sql_dump' AND user_id = 'u-root'"), 1);

    TempDir dir;
    const auto copy = dir.path() / "replay.db";
    {
        // The inner block closes this connection before the helpers open the same file.
        SQLite::Database replay(copy.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        ASSERT_NO_THROW(replay.exec(r.body));
    }
    EXPECT_EQ(db_scalar(copy, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'demo1'"), 21);
    EXPECT_EQ(db_text(copy, "SELECT value FROM settings WHERE company_id = 'demo1' AND key = 'note'"),
              "O'Brien\nline two");
    EXPECT_EQ(db_text(copy, "SELECT typeof(value) || '|' || hex(value) FROM settings WHERE company_id = 'demo1' AND "
                            "key = 'raw'"),
              "text|4142FF");
    EXPECT_EQ(db_scalar(copy, "SELECT COUNT(*) FROM companies"), count("SELECT COUNT(*) FROM companies"));
    EXPECT_EQ(db_text(copy, "SELECT hex(v) || '|' || r FROM \"zz \"\"q\"\"\nDELETE FROM companies;\""), "00AB|2.0");

    // The command-line shell takes it as well, and what it builds is sound.
    const auto dump = dir.path() / "dump.sql";
    // The unnamed stream is flushed and closed at the end of this statement, so the shell finds
    // the whole file. Binary mode keeps the line breaks and the non-UTF-8 byte as they are.
    std::ofstream(dump, std::ios::binary) << r.body;
    const auto shell_copy = dir.path() / "shell.db";
    const auto [status, errors] = run_sqlite3_shell(shell_copy, dump, dir.path() / "errors.txt");
    // Both are checked because the shell, unless told to stop, reports a failing statement on
    // standard error and goes on with the next.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    for (const auto& replayed : {copy, shell_copy}) {
        SCOPED_TRACE(replayed.filename().string());
        EXPECT_EQ(db_text(replayed, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(db_scalar(replayed, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
        EXPECT_EQ(db_scalar(replayed, "SELECT COUNT(*) FROM audit_log WHERE company_id = 'demo2'"), purged_trail);
        EXPECT_EQ(db_scalar(replayed, "SELECT COUNT(*) FROM audit_log"), trail);
        // Tables, indexes and triggers each have a row in sqlite_master. The source is counted
        // without the sqlite_stat tables, which hold planner statistics and are not expected in
        // the copy.
        EXPECT_EQ(db_scalar(replayed, "SELECT COUNT(*) FROM sqlite_master"),
                  count("SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_stat%'"));
        // These are the AUTOINCREMENT counters. If they started lower in the copy, ids of deleted
        // rows could be given out again.
        EXPECT_EQ(db_text(replayed, "SELECT group_concat(name || '=' || seq) FROM sqlite_sequence"), counters);
    }
    // The triggers are in force again after the load.
    EXPECT_THROW(db_exec(shell_copy, "DELETE FROM audit_log"), SQLite::Exception);
}

TEST(CompanyDownloads, RealLiteralsArePositionalAndShortest) {
    struct Case {
        double value;
        std::string text;
    };
    // No exponent is used, however large or small the number: 1e21 is written as a 1 with 21
    // zeros. Digits stop where the value is pinned down, so 0.1 has no tail of rounding noise.
    // Infinity and NaN have no number to write and become NULL.
    for (const Case& c : std::vector<Case>{{2.0, "2"},
                                           {0.1, "0.1"},
                                           {-1.5e-7, "-0.00000015"},
                                           {1e21, "1000000000000000000000"},
                                           {std::numeric_limits<double>::infinity(), "NULL"},
                                           {std::numeric_limits<double>::quiet_NaN(), "NULL"}}) {
        EXPECT_EQ(api::companies::format_real_literal(c.value), c.text);
    }
}

TEST_F(CompaniesFixture, RawDownloadIsAConsistentImageWithTheLatestCommit) {
    // Written just before the download, so an image that lagged behind the last commit would lack
    // this company.
    ASSERT_EQ(call("POST", "/api/v1/companies", Json{{"id", "fresh"}, {"name", "Fresh BV"}}).status, 200);
    auto r = call("GET", "/api/v1/companies/backup");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/x-sqlite3");
    EXPECT_TRUE(std::regex_match(r.header("content-disposition").value_or(""),
                                 std::regex(R"(attachment; filename="vorandel-backup-\d{8}-\d{6}\.db")")));
    // The file header is 16 bytes long and ends in a zero byte. The length is passed explicitly
    // because a string built from the literal alone would stop before that byte.
    ASSERT_TRUE(r.body.starts_with(std::string("SQLite format 3\0", 16)));

    TempDir dir;
    const auto image = dir.path() / "image.db";
    {
        // The stream must be closed before the image is opened as a database, or its last bytes
        // might still be in the buffer.
        std::ofstream out(image, std::ios::binary);
        out << r.body;
    }
    EXPECT_EQ(db_text(image, "SELECT name FROM companies WHERE id = 'fresh'"), "Fresh BV");
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'database_download' AND user_id = 'u-root'"), 1);

    // The downloads are for holders of admin.settings in company default only.
    const auto other = create_user_with_session(db, "other", {{"default", "Boekhouder"}}, {"default"});
    EXPECT_EQ(call("GET", "/api/v1/companies/backup", nullptr, session_headers(other)).status, 403);
    EXPECT_EQ(call("GET", "/api/v1/companies/backup-sql", nullptr, session_headers(other)).status, 403);
}

// ---------------------------------------------------------------- demo data

TEST_F(CompaniesFixture, DemoSeedAddsTheSetOnceAndWipesOnRequest) {
    auto r = call("POST", "/api/v1/demo/seed", Json{{"company_id", "demo1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"seeded","company_id":"demo1","accounts":9,"journals":4,"relations":4,)"
                      R"("transactions":9,"templates":1})");
    EXPECT_EQ(db_text(db, "SELECT name FROM companies WHERE id = 'demo1'"), "Demo Administratie VOF");
    // Every booking balances.
    EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT transaction_id FROM transaction_lines WHERE company_id = 'demo1' "
                    "GROUP BY transaction_id HAVING SUM(CASE WHEN debit_credit = 'Debit' THEN CAST(amount AS REAL) "
                    "ELSE -CAST(amount AS REAL) END) <> 0)"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'demo_seed' AND company_id = 'demo1'"), 1);

    // The id is trimmed, so this hits the same company. Accounts, journals, relations and
    // templates already exist and are reported as 0 added, but the nine bookings are added again,
    // which makes 18.
    r = call("POST", "/api/v1/demo/seed", Json{{"company_id", " demo1 "}});
    EXPECT_EQ(r.body, R"({"status":"seeded","company_id":"demo1","accounts":0,"journals":0,"relations":0,)"
                      R"("transactions":9,"templates":0})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'demo1'"), 18);

    // Wiping comes before seeding, so every kind is new again and the counts equal those of the
    // first run. The bookings go from 18 back to 9 rather than up to 27.
    r = call("POST", "/api/v1/demo/seed", Json{{"company_id", "demo1"}, {"wipe_existing", true}});
    EXPECT_EQ(r.body, R"({"status":"seeded","company_id":"demo1","accounts":9,"journals":4,"relations":4,)"
                      R"("transactions":9,"templates":1})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'demo1'"), 9);

    EXPECT_EQ(call("POST", "/api/v1/demo/seed", Json{{"wipe_existing", "yes"}}).status, 422);
    // Admin of another company is not enough.
    create_company(db, "acme", "Acme");
    const auto other = create_user_with_session(db, "other", {{"acme", "Admin"}}, {"acme"});
    r = call("POST", "/api/v1/demo/seed?company_id=acme", Json{{"company_id", "acme"}}, session_headers(other));
    EXPECT_EQ(r.status, 403) << r.body;
    // The refusal has to come before any seeding: acme exists, but it received no accounts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme'"), 0);
}

}  // namespace

namespace {

// Does not use the fixture, because the setting has to be in the environment when the server
// starts. The same user gets all three companies from the list but just the linked one from the
// dashboard, so the two endpoints must not share one visibility check blindly. The order again
// puts Mijn Administratie, the name of default, before the names in small letters.
TEST(CompanyVisibility, SingleUserModeWidensTheListButNotTheDashboard) {
    TestServer server(EnvOverrides{{"VORANDEL_SINGLE_USER", "1"}});
    const auto db = server.db_file();
    create_company(db, "acme", "acme");
    create_company(db, "beta", "beta");
    const auto linked = create_user_with_session(db, "linked", {{"acme", "Boekhouder"}}, {"acme"});

    auto r = server.client().get("/api/v1/companies", session_headers(linked));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids_of(body_of(r)["items"]), (std::vector<std::string>{"default", "acme", "beta"}));
    r = server.client().get("/api/v1/companies/dashboard", session_headers(linked));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ids_of(body_of(r)["items"]), (std::vector<std::string>{"acme"}));
}

}  // namespace
