// The request audit trail over HTTP: one chained audit entry per write request under
// /api/v1 (outside /audit and /auth) that succeeded or changed data, committed with the
// request's first write or, without one, before the response leaves.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_server.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/storage/pool.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSession = "3f0c2b1e-7d7a-4e55-9d1c-0a6b1f6e2c11";
constexpr const char* kUser = "u-auditor";

// A test module: every route answers with the status named by the query's "status"
// (200 when absent), a fixed body and a header of its own.
void widget_routes(api::Router& router) {
    const api::Handler answer = [](api::AppState&, api::Request& request) -> Result<api::Response> {
        const int status = std::stoi(request.query_param("status").value_or("200"));
        auto response = api::Response::json(status, "{\"widget\":true}");
        response.set_header("x-widget", "kept");
        return response;
    };
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
        router.add(method, "/api/v1/widgets", answer);
        router.add(method, "/api/v1/widgets/{id}", answer);
        router.add(method, "/api/v1/widgets/{id}/parts", answer);
    }
    router.post("/api/v1/auth/widget", answer);
    router.post("/api/v1/authority/widget", answer);
    router.post("/api/v1/audit/widget", answer);

    // Writes a mark (table gadget_marks) through the pool as the query says: "ok" once,
    // "twice" in two writes, "fail" in a write that is refused; then answers "status".
    router.post("/api/v1/gadgets/{id}", [](api::AppState& state, api::Request& request) -> Result<api::Response> {
        const std::string write = request.query_param("write").value_or("ok");
        const std::string id = request.path_params.at("id");
        auto mark = [&](bool refuse) {
            return storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
                SQLite::Statement q(db, "INSERT INTO gadget_marks (id) VALUES (?1)");
                q.bind(1, id);
                q.exec();
                if (refuse) return std::unexpected(CoreError::validation("refused"));
                return {};
            });
        };
        for (int i = 0; i < (write == "twice" ? 2 : 1); ++i) (void)mark(write == "fail");
        return api::Response::json(std::stoi(request.query_param("status").value_or("200")), "{}");
    });
}

struct Row {
    std::string company_id;
    std::optional<std::string> user_id;
    std::string action, entity_type, entity_id;
    std::optional<std::string> details;
};

class AuditTrail : public ::testing::Test {
protected:
    AuditTrail() : server_({}, widget_routes) {
        // A signed-in administrator of company "default" who may also use "acme".
        exec("INSERT OR IGNORE INTO companies (id, name) VALUES ('acme', 'Acme BV');"
             "INSERT INTO users (id, username, password_hash, display_name, role) "
             "VALUES ('" + std::string(kUser) + "', 'auditor', 'x', 'Auditor', 'Admin');"
             "INSERT INTO sessions (id, user_id, expires_at) "
             "VALUES ('" + api::session_digest(kSession) + "', '" + kUser + "', '2999-01-01T00:00:00+00:00');"
             "INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES ('" + kUser + "', 'default');"
             "INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES ('" + kUser + "', 'acme');"
             "INSERT OR IGNORE INTO groups (id, company_id, name, is_system) "
             "VALUES ('grp_test_admin', 'default', 'Admin', 1);"
             "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
             "SELECT 'default', '" + kUser + "', id FROM groups WHERE company_id = 'default' AND name = 'Admin';");
    }

    void exec(const std::string& sql) const {
        SQLite::Database db(server_.db_file().string(), SQLite::OPEN_READWRITE);
        db.setBusyTimeout(10'000);
        db.exec(sql);
    }

    std::vector<Row> rows() const {
        SQLite::Database db(server_.db_file().string(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(10'000);
        SQLite::Statement q(db,
                            "SELECT company_id, user_id, action, entity_type, entity_id, details "
                            "FROM audit_log ORDER BY id");
        std::vector<Row> out;
        auto opt = [&](int i) -> std::optional<std::string> {
            if (q.getColumn(i).isNull()) return std::nullopt;
            return q.getColumn(i).getString();
        };
        while (q.executeStep()) {
            out.push_back(Row{q.getColumn(0).getString(), opt(1), q.getColumn(2).getString(),
                              q.getColumn(3).getString(), q.getColumn(4).getString(), opt(5)});
        }
        return out;
    }

    HttpResult send(const std::string& method, const std::string& target) const {
        return server_.client().request(method, target, method == "GET" ? "" : "{}", {{"x-session-id", kSession}});
    }

    // Waits for the audit table to hold `n` rows.
    bool rows_reach(std::size_t n) const {
        return eventually([&] { return rows().size() >= n; }, std::chrono::seconds(20));
    }

    TestServer server_;
};

}  // namespace

TEST_F(AuditTrail, ASuccessfulWriteLeavesOneEntry) {
    const std::string pad(200, 'x');
    struct Case {
        std::string method, target;
        int status;
        std::string company, entity_type, entity_id, details;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/v1/widgets/book?company_id=acme", 200, "acme", "widgets", "book",
         "POST /api/v1/widgets/book?company_id=acme"},
        {"PUT", "/api/v1/widgets/w1", 200, "default", "widgets", "w1", "PUT /api/v1/widgets/w1?"},
        {"DELETE", "/api/v1/widgets/w1?x=1&company_id=acme", 200, "acme", "widgets", "w1",
         "DELETE /api/v1/widgets/w1?x=1&company_id=acme"},
        {"POST", "/api/v1/widgets", 200, "default", "widgets", "", "POST /api/v1/widgets?"},
        {"POST", "/api/v1/widgets/w2/parts?status=201", 201, "default", "widgets", "w2",
         "POST /api/v1/widgets/w2/parts?status=201"},
        {"DELETE", "/api/v1/widgets/w3?status=204", 204, "default", "widgets", "w3",
         "DELETE /api/v1/widgets/w3?status=204"},
        // Only the first 120 characters of the query go into the details; the company is
        // still found past the cut.
        {"POST", "/api/v1/widgets/long?pad=" + pad + "&company_id=acme", 200, "acme", "widgets", "long",
         "POST /api/v1/widgets/long?pad=" + pad.substr(0, 116)},
        // The company is read as the handlers read it: percent-decoded.
        {"POST", "/api/v1/widgets/enc?company_id=ac%6De", 200, "acme", "widgets", "enc",
         "POST /api/v1/widgets/enc?company_id=ac%6De"},
        // Values of secret-looking parameters never reach the log.
        {"POST", "/api/v1/widgets/s?token=abc123&company_id=acme&Password=hunter2", 200, "acme", "widgets", "s",
         "POST /api/v1/widgets/s?token=***&company_id=acme&Password=***"},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto response = send(c.method, c.target);
        ASSERT_EQ(response.status, c.status);
        ++expected;
        ASSERT_TRUE(rows_reach(expected));
        const auto all = rows();
        ASSERT_EQ(all.size(), expected);
        const Row& row = all.back();
        EXPECT_EQ(row.company_id, c.company);
        EXPECT_EQ(row.user_id, std::optional<std::string>(kUser));
        EXPECT_EQ(row.action, c.method);
        EXPECT_EQ(row.entity_type, c.entity_type);
        EXPECT_EQ(row.entity_id, c.entity_id);
        EXPECT_EQ(row.details, std::optional<std::string>(c.details));
    }
    auto report = api::check_audit_chain(*server_.state().pool);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->ok);
    EXPECT_EQ(report->chained_rows, cases.size());
}

TEST_F(AuditTrail, TheEntryNamesTheCompanyTheGuardSettledOn) {
    // The company named in the body only: the data and its trail entry both land in it.
    const std::string code = R"({"company_id":"acme","id":"H21","description":"BTW hoog","rate":"21.00",)"
                             R"("to_pay_account_id":null,"to_claim_account_id":null})";
    auto created = server_.client().request("POST", "/api/v1/vat/codes", code, {{"x-session-id", kSession}});
    ASSERT_EQ(created.status, 200) << created.body;
    ASSERT_TRUE(rows_reach(1));
    const auto all = rows();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].company_id, "acme");
    EXPECT_EQ(all[0].entity_type, "vat");
    SQLite::Database db(server_.db_file().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT company_id FROM vat_codes WHERE id = 'H21'").getString(), "acme");
}

TEST_F(AuditTrail, OtherRequestsLeaveNoEntry) {
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"POST", "/api/v1/widgets/a?status=400"},
        {"PUT", "/api/v1/widgets/a?status=404"},
        {"DELETE", "/api/v1/widgets/a?status=409"},
        {"POST", "/api/v1/widgets/a?status=500"},
        {"POST", "/api/v1/widgets/a?status=302"},
        {"GET", "/api/v1/widgets/a"},
        {"PATCH", "/api/v1/widgets/a"},
        {"OPTIONS", "/api/v1/widgets/a"},
        {"POST", "/api/v1/auth/widget"},
        {"POST", "/api/v1/authority/widget"},
        {"POST", "/api/v1/audit/widget"},
        // An encoded path is judged as the router reads it.
        {"POST", "/api/v1/%61uth/widget"},
    };
    for (const auto& [method, target] : requests) {
        const auto response = send(method, target);
        EXPECT_NE(response.status, 0) << method << " " << target;
    }
    // A recorded request after all of them: once its entry is there, it is the only one.
    ASSERT_EQ(send("POST", "/api/v1/widgets/marker").status, 200);
    ASSERT_TRUE(rows_reach(1));
    const auto all = rows();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].entity_id, "marker");

    // A blank company is the company the guard works on: "default".
    ASSERT_EQ(send("POST", "/api/v1/widgets/blank?company_id=%20").status, 200);
    ASSERT_TRUE(rows_reach(2));
    EXPECT_EQ(rows()[1].company_id, "default");
}

TEST_F(AuditTrail, TheResponseIsPassedOnUnchanged) {
    const auto response = send("POST", "/api/v1/widgets/r?status=201");
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "{\"widget\":true}");
    EXPECT_EQ(response.header("x-widget"), std::optional<std::string>("kept"));
    ASSERT_TRUE(rows_reach(1));
}

TEST_F(AuditTrail, TheBackgroundTaskNamesTheUser) {
    exec("INSERT INTO sessions (id, user_id, expires_at) VALUES ('" + api::session_digest("expired") + "', '" +
         std::string(kUser) + "', '2000-01-01T00:00:00+00:00')");
    struct Case {
        std::string session_id;
        std::string user;
    };
    const std::vector<Case> cases = {
        {"", "api-or-anon"},        // no session header (an API key)
        {kSession, kUser},          // the session's user
        {"expired", kUser},         // expiry was judged by authentication, not here
        {"removed-session", "unknown"},
    };
    for (const auto& c : cases) {
        api::append_request_audit_entry(server_.state().pool, c.session_id, "company_id=acme", "/api/v1/widgets/u",
                                        "acme", "widgets", "u", "PUT");
    }
    const auto all = rows();
    ASSERT_EQ(all.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(all[i].user_id, std::optional<std::string>(cases[i].user)) << cases[i].session_id;
        EXPECT_EQ(all[i].details, std::optional<std::string>("PUT /api/v1/widgets/u?company_id=acme"));
        EXPECT_EQ(all[i].company_id, "acme");
    }
}

TEST_F(AuditTrail, TheEntryIsCommittedWithTheRequestsFirstWrite) {
    exec("CREATE TABLE gadget_marks (id TEXT)");
    struct Case {
        std::string target;
        int status;
        bool entry;         // the request has its entry
        std::string marks;  // the marks stored by then
    };
    const std::vector<Case> cases = {
        {"/api/v1/gadgets/g1", 200, true, "g1"},
        // The write stands, so does the entry committed with it.
        {"/api/v1/gadgets/g2?status=500", 500, true, "g1,g2"},
        // The write was refused and the request failed: neither is stored.
        {"/api/v1/gadgets/g3?write=fail&status=409", 409, false, "g1,g2"},
        // A successful request whose write was refused still gets its entry.
        {"/api/v1/gadgets/g4?write=fail", 200, true, "g1,g2"},
        // One entry per request, however many writes it makes.
        {"/api/v1/gadgets/g5?write=twice", 200, true, "g1,g2,g5,g5"},
    };
    std::size_t entries = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_EQ(send("POST", c.target).status, c.status);
        if (c.entry) ++entries;
        // Written before the response left: no waiting.
        const auto all = rows();
        ASSERT_EQ(all.size(), entries);
        if (c.entry) {
            EXPECT_EQ(all.back().entity_id, c.target.substr(16, 2));
        }
        EXPECT_EQ(db_text(server_.db_file(), "SELECT COALESCE(group_concat(id), '') FROM gadget_marks"), c.marks);
    }
    auto report = api::check_audit_chain(*server_.state().pool);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->ok);
}

TEST(RequestAuditValues, EntityCompanyAndDetails) {
    struct EntityCase {
        std::string path, type, id;
    };
    for (const auto& c : std::vector<EntityCase>{
             {"/api/v1/journals/book", "journals", "book"},
             {"/api/v1/settings", "settings", ""},
             {"/api/v1/settings/", "settings", ""},
             {"//api/v1/a/b/c", "a", "b"},
             {"/api/v1/a//b", "a", ""},
             {"/", "", ""},
         }) {
        EXPECT_EQ(api::request_audit_entity(c.path), std::make_pair(c.type, c.id)) << c.path;
    }

    struct CompanyCase {
        std::string query, company;
    };
    for (const auto& c : std::vector<CompanyCase>{
             {"", "default"},
             {"company_id=a&company_id=b", "a"},
             {"x=1&company_id=b", "b"},
             {"company_id=", "default"}, {"company_id=%20acme%20", "acme"},
             {"company_id", "default"},
             {"xcompany_id=a", "default"},
             {"company_id=a%20b", "a b"},
             {"company%5Fid=acme", "acme"},
         }) {
        EXPECT_EQ(api::request_audit_company(c.query), c.company) << c.query;
    }

    struct DetailsCase {
        std::string query, details;
    };
    const std::string e_acute = "\xc3\xa9";
    std::string many_accents;
    for (int i = 0; i < 130; ++i) many_accents += e_acute;
    std::string first_120_accents;
    for (int i = 0; i < 120; ++i) first_120_accents += e_acute;
    for (const auto& c : std::vector<DetailsCase>{
             {"", "POST /p?"},
             {"a=1", "POST /p?a=1"},
             // Characters, not bytes.
             {many_accents, "POST /p?" + first_120_accents},
             {"api_key=k&client_secret=s&refresh_token=t&session_id=x&key=v&code=EUR",
              "POST /p?api_key=***&client_secret=***&refresh_token=***&session_id=***&key=v&code=EUR"},
             {"pass%77ord=x", "POST /p?pass%77ord=***"},
             {"token=&token", "POST /p?token=&token"},
         }) {
        EXPECT_EQ(api::request_audit_details("POST", "/p", c.query), c.details) << c.query;
    }
}
