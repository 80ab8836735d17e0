// Journals and the reading of transactions over HTTP.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// Gives an empty string when the key is absent, but throws when the body is not JSON, so use it
// only on JSON replies.
std::string error_key(const HttpResult& r) { return json::parse(r.body).value("error_key", ""); }

// Stores a transaction of the company with two lines, straight into the tables.
void store_transaction(const std::filesystem::path& db, const std::string& company, int id, const std::string& journal,
                       const std::string& description, int year, int period, const std::string& date) {
    // This fragment opens each VALUES list below, which keeps the transaction and its two lines on
    // the same company and id.
    const std::string key = "'" + company + "', " + std::to_string(id);
    // The journal is not created here and need not exist: the transaction test stores entries on
    // BANK and MEMO without adding either.
    db_exec(db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
                "VALUES (" + key + ", '" + journal + "', '" + description + "', " + std::to_string(period) + ", " +
                    std::to_string(year) + ", '" + date + "')");
    // Both lines carry 10.00, one debit and one credit, so the stored transaction balances.
    db_exec(db, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                "description, amount, debit_credit) VALUES (" + key + ", 1, '4000', '" + date + "', 'regel', '10.00', "
                "'Debit'), (" + key + ", 2, '1000', '" + date + "', 'regel', '10.00', 'Credit')");
}

}  // namespace

// The steps build on each other: the journals created first are listed, changed, put to use and
// deleted further down, so moving a step changes what later ones find.
TEST(Journals, CreateListChangeDelete) {
    TestServer server;
    const auto db = server.db_file();
    const auto admin = create_user_with_session(db, "boss");
    const auto h = session_headers(admin);
    const auto c = server.client();
    const std::string memo = R"({"company_id":"default","id":"MEMO","description":"Memoriaal","journal_type":"Memorial"})";

    auto created = c.post("/api/v1/journals/", memo, h);
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(created.body, R"({"status":"created","id":"MEMO"})");
    // The same body again must be refused, not treated as an update.
    auto again = c.post("/api/v1/journals/", memo, h);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(error_key(again), "error.already_exists");
    // Posted without the trailing slash, unlike the calls above, so both spellings of the path are
    // covered.
    ASSERT_EQ(c.post("/api/v1/journals", R"({"company_id":"default","id":"BANK","description":"Bank","journal_type":"Bank"})",
                     h).status,
              200);

    auto list = c.get("/api/v1/journals/", h);
    EXPECT_EQ(list.status, 200);
    // BANK was created after MEMO yet comes first, so the list is not in order of creation.
    // Comparing the whole body also fixes the order of the keys.
    EXPECT_EQ(list.body, R"([{"company_id":"default","id":"BANK","description":"Bank","journal_type":"Bank"},)"
                         R"({"company_id":"default","id":"MEMO","description":"Memoriaal","journal_type":"Memorial"}])");
    create_company(db, "acme", "Acme BV");
    // A company without journals gets an empty array, and those of company default do not leak
    // into it.
    EXPECT_EQ(c.get("/api/v1/journals?company_id=acme", h).body, "[]");

    // The reader refuses a type in the wrong case and a missing key.
    EXPECT_EQ(c.post("/api/v1/journals/", R"({"company_id":"default","id":"V","description":"V","journal_type":"sales"})", h).status,
              422);
    EXPECT_EQ(c.post("/api/v1/journals/", R"({"company_id":"default","id":"V","description":"V"})", h).status, 422);

    // The body's company_id and id pick the journal; description and type are then both replaced,
    // as the query below confirms.
    auto updated = c.request("PUT", "/api/v1/journals/update",
                             R"({"company_id":"default","id":"MEMO","description":"Memo","journal_type":"Opening"})", h);
    EXPECT_EQ(updated.body, R"({"status":"updated"})");
    EXPECT_EQ(db_text(db, "SELECT description || ' ' || journal_type FROM journals WHERE id = 'MEMO'"), "Memo Opening");
    // An update of an unknown id must not create it. The final listing of ids would show a stray
    // NOPE.
    auto missing = c.request("PUT", "/api/v1/journals/update",
                             R"({"company_id":"default","id":"NOPE","description":"x","journal_type":"Bank"})", h);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_key(missing), "error.not_found");

    // Three transactions on BANK block its deletion and supply the number 3 in the message below.
    // MEMO stays unused and can therefore go.
    for (int id : {1, 2, 3}) store_transaction(db, "default", id, "BANK", "Betaling", 2024, 1, "2024-01-10");
    auto in_use = c.request("DELETE", "/api/v1/journals/delete?id=BANK", "", h);
    EXPECT_EQ(in_use.status, 400);
    EXPECT_EQ(error_key(in_use), "error.validation");
    EXPECT_EQ(json::parse(in_use.body)["error"], "Cannot delete journal 'BANK': 3 transactions exist");
    EXPECT_EQ(c.request("DELETE", "/api/v1/journals/delete?id=MEMO", "", h).body, R"({"status":"deleted"})");
    // Deleting again is a 404 rather than a silent success.
    EXPECT_EQ(c.request("DELETE", "/api/v1/journals/delete?id=MEMO", "", h).status, 404);
    // BANK survives its refused deletion, and nothing else is left.
    EXPECT_EQ(db_text(db, "SELECT group_concat(id) FROM journals"), "BANK");
    // A known path with the wrong method gives 405, not 404.
    EXPECT_EQ(c.request("GET", "/api/v1/journals/update", "", h).status, 405);
}

TEST(Journals, ChangesActOnTheGuardedCompanyWithThePermission) {
    TestServer server;
    const auto db = server.db_file();
    create_company(db, "acme", "Acme BV");
    // This user and the next have the same company and access and differ only in role, so a
    // different outcome for the same request comes from the role.
    const auto clerk = create_user_with_session(db, "clerk", {{"acme", "Boekhouder"}}, {"acme"});
    const auto client_user = create_user_with_session(db, "klant", {{"acme", "Klant"}}, {"acme"});
    const auto c = server.client();

    // Admitted for acme by the query, but the body names company default.
    auto other = c.post("/api/v1/journals/?company_id=acme",
                        R"({"company_id":"default","id":"X","description":"X","journal_type":"Bank"})", session_headers(clerk));
    // Two refusals are kept apart here: a company the user was not admitted for gives 403 with
    // access_denied, a role without the permission gives 400 with permission_denied.
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(error_key(other), "error.access_denied");
    auto denied = c.post("/api/v1/journals/?company_id=acme",
                         R"({"company_id":"acme","id":"X","description":"X","journal_type":"Bank"})",
                         session_headers(client_user));
    EXPECT_EQ(denied.status, 400);
    EXPECT_EQ(error_key(denied), "error.permission_denied");
    // Journal X does not exist yet, still the answer is 400 and not 404: the permission is judged
    // before the journal is looked up.
    EXPECT_EQ(c.request("DELETE", "/api/v1/journals/delete?id=X&company_id=acme", "", session_headers(client_user)).status,
              400);
    // None of the refused calls may have left a row. The count is taken before the clerk's valid
    // creation below.
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM journals"), 0);

    // The leading space in " acme" is trimmed before the company is compared with the admitted
    // one. Without that, this would be refused like the first request.
    EXPECT_EQ(c.post("/api/v1/journals/?company_id=acme",
                     R"({"company_id":" acme","id":"X","description":"X","journal_type":"Bank"})", session_headers(clerk))
                  .status,
              200);
    // The trimmed id is also what gets stored, so the journal does not end up under a company
    // named " acme".
    EXPECT_EQ(db_text(db, "SELECT company_id FROM journals"), "acme");
    // Reads pass the guard as well: the clerk never sees company default.
    EXPECT_EQ(c.get("/api/v1/journals?company_id=acme", session_headers(clerk)).body,
              R"([{"company_id":"acme","id":"X","description":"X","journal_type":"Bank"}])");
}

TEST(Transactions, ListYearsAndSingleRead) {
    TestServer server;
    const auto db = server.db_file();
    const auto admin = create_user_with_session(db, "boss");
    const auto h = session_headers(admin);
    const auto c = server.client();
    // The three entries of company default differ in journal, year and description so that each
    // filter below can single one out. Company acme reuses id 1 and is the only one with 2024,
    // which would expose a mix-up between companies.
    store_transaction(db, "default", 1, "BANK", "Huur januari", 2023, 1, "2023-01-31");
    store_transaction(db, "default", 2, "MEMO", "Afschrijving", 2025, 3, "2025-03-01");
    store_transaction(db, "default", 3, "BANK", "Rente", 2025, 3, "2025-03-02");
    create_company(db, "acme", "Acme BV");
    store_transaction(db, "acme", 1, "BANK", "Elders", 2024, 1, "2024-01-01");

    auto page = c.get("/api/v1/transactions/", h);
    ASSERT_EQ(page.status, 200);
    // ordered_json keeps the keys as they came in. The plain json type sorts them, which would
    // make the order check below meaningless.
    const auto p = nlohmann::ordered_json::parse(page.body);
    EXPECT_EQ(p["total"], 3);
    EXPECT_EQ(p["page"], 1);
    EXPECT_EQ(p["per_page"], 50);
    std::vector<std::string> keys;
    for (auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"items", "total", "page", "per_page"}));
    std::vector<int> ids;
    for (const auto& t : p["items"]) ids.push_back(t["id"]);
    // Without sort parameters the newest comes first. Ids and dates run in the same direction
    // here, so this does not tell which of them decides.
    EXPECT_EQ(ids, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(p["items"][0]["lines"].size(), 2U);
    // A transaction without a review status leaves the key out instead of sending null.
    EXPECT_FALSE(p["items"][0].contains("review_status"));

    struct Case {
        std::string query;
        std::vector<int> ids;
    };
    // Less obvious cases: the search ignores case, so huur finds "Huur januari". An empty search
    // is no filter, but an empty journal_id is one and matches nothing. Only lower-case asc sorts
    // upwards; ASC falls back to descending. With two per page, page 2 skips 3 and 2 and leaves 1.
    // A per_page of 0 gives an empty list, not the default of 50, and an unknown parameter is
    // ignored.
    for (const auto& q : std::vector<Case>{{"search=huur", {1}},
                                           {"search=", {3, 2, 1}},
                                           {"journal_id=BANK&fiscal_year=2025&period_number=3", {3}},
                                           {"sort_by=date&sort_dir=asc", {1, 2, 3}},
                                           {"sort_by=date&sort_dir=ASC", {3, 2, 1}},
                                           {"page=2&per_page=2", {1}},
                                           {"per_page=0", {}},
                                           {"journal_id=", {}},
                                           {"unknown=1", {3, 2, 1}},
                                           {"company_id=acme", {1}}}) {
        auto r = c.get("/api/v1/transactions?" + q.query, h);
        ASSERT_EQ(r.status, 200) << q.query << r.body;
        // The parsed document needs a name of its own: looping directly over an element of a
        // temporary would, before C++23, leave the loop with a dangling reference.
        const json listed = json::parse(r.body);
        std::vector<int> got;
        for (const auto& t : listed["items"]) got.push_back(t["id"]);
        EXPECT_EQ(got, q.ids) << q.query << " " << r.body;
    }
    struct Refusal {
        std::string query;
        std::string text;
    };
    // The number parameters are strict where the text ones are lenient: 300 is too large for the
    // period's type, -1 already fails on its minus sign, and an empty page is an error although an
    // empty search is not.
    for (const auto& q : std::vector<Refusal>{
             {"period_number=300", "Failed to deserialize query string: number too large to fit in target type"},
             {"period_number=-1", "Failed to deserialize query string: invalid digit found in string"},
             {"page=", "Failed to deserialize query string: cannot parse integer from empty string"},
             {"fiscal_year=20x4", "Failed to deserialize query string: invalid digit found in string"},
         }) {
        auto r = c.get("/api/v1/transactions/?" + q.query, h);
        EXPECT_EQ(r.status, 400) << q.query;
        // This refusal is plain text, not JSON with an error_key, so the whole body is compared.
        EXPECT_EQ(r.body, q.text);
    }

    // Two transactions in 2025 give that year once, and the 2024 of acme stays out.
    EXPECT_EQ(c.get("/api/v1/transactions/years", h).body, R"({"years":[2023,2025],"min":2023,"max":2025})");
    create_company(db, "empty", "Leeg");
    // Without transactions min and max are null, so a client cannot mistake them for a year 0.
    EXPECT_EQ(c.get("/api/v1/transactions/years?company_id=empty", h).body, R"({"years":[],"min":null,"max":null})");

    // A missing id is looked up as 0, which the error reports back as the string "0".
    auto none = c.get("/api/v1/transactions/get", h);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(json::parse(none.body)["error_params"], json({{"entity", "Transaction"}, {"id", "0"}}));
    // Id 3 exists in company default only, so asking for it under acme must not find it.
    EXPECT_EQ(c.get("/api/v1/transactions/get?id=3&company_id=acme", h).status, 404);

    // The reviewer's name: display name (also when empty), else the user id that remains.
    db_exec(db, "INSERT INTO users (id, username, password_hash, display_name, role) VALUES ('u-rev', 'rev', 'x', '', 'Boekhouder')");
    // Transaction 2 points to the user just inserted, who has an empty display name. Transaction 3
    // below points to u-gone, for whom no user row exists.
    db_exec(db, "UPDATE transactions SET review_status = 'approved', review_note = 'ok', reviewed_at = '2025-03-03', "
                "reviewed_by = 'u-rev' WHERE company_id = 'default' AND id = 2");
    db_exec(db, "UPDATE transactions SET review_status = 'question', reviewed_by = 'u-gone' WHERE company_id = 'default' AND id = 3");
    const json two = json::parse(c.get("/api/v1/transactions/get?id=2", h).body);
    EXPECT_EQ(two["review_status"], "approved");
    EXPECT_EQ(two["review_note"], "ok");
    EXPECT_EQ(two["reviewed_at"], "2025-03-03");
    EXPECT_EQ(two["reviewed_by"], "u-rev");
    // The empty display name is passed on as it is; neither the username rev nor the id takes its
    // place.
    EXPECT_EQ(two["reviewed_by_name"], "");
    EXPECT_EQ(json::parse(c.get("/api/v1/transactions/get?id=3", h).body)["reviewed_by_name"], "u-gone");

    // Company data only for those who may use the company.
    const auto outsider = create_user_with_session(db, "outsider", {{"acme", "Boekhouder"}}, {"acme"});
    // The outsider has a role and access in acme alone, so the same request is refused for default
    // and allowed for acme.
    EXPECT_EQ(c.get("/api/v1/transactions/?company_id=default", session_headers(outsider)).status, 403);
    EXPECT_EQ(c.get("/api/v1/transactions/?company_id=acme", session_headers(outsider)).status, 200);
}
