// The audit log routes over HTTP: the paged list, the CSV export with its limit, and the
// verification of the hash chain.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "test_server.hpp"
#include "vorandel/api/audit.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// Runs the audit log routes against a test server and checks the JSON and CSV they answer with.
// Each test gets its own fixture, so its own server, company acme and three users. Entries go in
// directly through the server's connection pool and are read back over HTTP with a user's session.
// Some tests also open the database file itself, to derive expected counts or to alter a stored
// row.
class AuditRoutes : public ::testing::Test {
protected:
    // The company comes first because the clerk and the reader are tied to it by group and by
    // company access. Root gets neither, yet reads acme and default in the tests below.
    AuditRoutes() {
        create_company(db(), "acme", "Acme BV");
        root = create_user_with_session(db(), "root");
        acme_clerk = create_user_with_session(db(), "clerk", {{"acme", "Boekhouder"}}, {"acme"});
        acme_reader = create_user_with_session(db(), "reader", {{"acme", "Readonly"}}, {"acme"});
    }

    [[nodiscard]] std::filesystem::path db() const { return server.db_file(); }

    // A null user stands for an entry without one: the export shows its three user columns empty.
    void append(const std::string& company, const std::optional<std::string>& user, const std::string& action,
                const std::string& type, const std::string& id, const std::optional<std::string>& details) const {
        api::append_audit_entry_for_user(server.state().pool, company, user, action, type, id, details);
    }

    HttpResult get(const std::string& path, const TestUser& user) const {
        return server.client().get(path, session_headers(user));
    }
    // A JSON object without the key gives an empty string, but a body that is not JSON throws and
    // fails the test.
    static std::string error_key(const HttpResult& r) { return json::parse(r.body).value("error_key", ""); }

    // Must stay a member that is built before the constructor body runs, since the body writes the
    // company and users into this server's database.
    TestServer server;
    TestUser root, acme_clerk, acme_reader;
};

TEST_F(AuditRoutes, VerifyFindsTheFirstChangedRow) {
    append("default", root.id, "login", "user", root.id, std::nullopt);
    append("acme", std::nullopt, "reverse", "transaction", "7", "details");
    append("acme", root.id, "export", "file", "x", std::nullopt);

    auto r = get("/api/v1/audit/verify", root);
    ASSERT_EQ(r.status, 200) << r.body;
    // Counted from the table instead of written as 3, so rows logged by anything other than the
    // three appends would not upset the check. The body is then compared as text, which also pins
    // the key order.
    const auto hashed = db_scalar(db(), "SELECT COUNT(*) FROM audit_log WHERE row_hash IS NOT NULL AND row_hash <> ''");
    EXPECT_EQ(r.body, R"({"ok":true,"chained_rows":)" + std::to_string(hashed) +
                          R"(,"legacy_rows":0,"first_broken_id":null})");

    // The middle one of the three appended entries is changed, so there are rows on both sides of
    // the break. The statements run in order: the trigger is gone before the update. row_hash
    // stays as it was and no longer fits the details.
    const auto target = db_scalar(db(), "SELECT id FROM audit_log WHERE action = 'reverse'");
    db_exec(db(), "DROP TRIGGER trg_audit_log_no_update; UPDATE audit_log SET details = 'edited' WHERE id = " +
                      std::to_string(target));
    r = get("/api/v1/audit/verify", root);
    // A broken chain is a result, not a failed request, so the status stays 200.
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = json::parse(r.body);
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["first_broken_id"], target);
    // Counting stops at the break: neither the edited row nor the export entry after it is
    // included.
    EXPECT_EQ(body["chained_rows"],
              db_scalar(db(), "SELECT COUNT(*) FROM audit_log WHERE id < " + std::to_string(target) +
                                  " AND row_hash IS NOT NULL AND row_hash <> ''"));

    // Verification is a system-wide right: acme's reader may not.
    r = get("/api/v1/audit/verify?company_id=acme", acme_reader);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(error_key(r), "error.access_denied");
}

TEST_F(AuditRoutes, ListPagesNewestFirstWithFilters) {
    // Four entries belong to acme, three of them invoices. F-9 in default shares the type, so it
    // would raise the total to 4 if the company filter failed.
    append("acme", root.id, "create", "invoice", "F-1", "eerste");
    append("acme", std::nullopt, "update", "invoice", "F-2", std::nullopt);
    append("acme", "u-gone", "delete", "invoice", "F-3", "weg");
    append("acme", std::nullopt, "create", "relation", "R-1", std::nullopt);
    append("default", std::nullopt, "create", "invoice", "F-9", std::nullopt);

    auto r = get("/api/v1/audit?company_id=acme&entity_type=invoice&per_page=2", root);
    ASSERT_EQ(r.status, 200) << r.body;
    json body = json::parse(r.body);
    // The total counts all matches, not the two on this page.
    EXPECT_EQ(body["total"], 3);
    EXPECT_EQ(body["page"], 1);
    EXPECT_EQ(body["per_page"], 2);
    ASSERT_EQ(body["items"].size(), 2u);
    EXPECT_EQ(body["items"][0]["entity_id"], "F-3");  // newest first
    EXPECT_EQ(body["items"][0]["user_id"], "u-gone");
    EXPECT_TRUE(body["items"][0]["username"].is_null());  // that user no longer exists
    // Plain json sorts its keys; ordered_json keeps them as sent, which the order check needs.
    const auto ordered = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered["items"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "user_id", "username", "display_name", "action",
                                              "entity_type", "entity_id", "details"}));

    r = get("/api/v1/audit?company_id=acme&entity_type=invoice&per_page=2&page=2", root);
    body = json::parse(r.body);
    ASSERT_EQ(body["items"].size(), 1u);
    EXPECT_EQ(body["items"][0]["entity_id"], "F-1");
    EXPECT_EQ(body["items"][0]["username"], "root");
    EXPECT_EQ(body["items"][0]["details"], "eerste");

    struct Bounds {
        const char* query;
        int page, per_page, items, total;
    };
    // Zero is raised to 1, per_page is capped at 500, and the defaults are page 1 with 50 per
    // page. A page past the end keeps its number and the total but has no items. An empty
    // entity_type still filters, and so matches nothing.
    for (const auto& c : std::vector<Bounds>{{"page=0&per_page=0", 1, 1, 1, 4},
                                             {"per_page=1000", 1, 500, 4, 4},
                                             {"page=99", 99, 50, 0, 4},
                                             {"entity_type=", 1, 50, 0, 0},
                                             {"entity_id=R-1", 1, 50, 1, 1}}) {
        r = get(std::string("/api/v1/audit?company_id=acme&") + c.query, root);
        ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
        body = json::parse(r.body);
        EXPECT_EQ(body["page"], c.page) << c.query;
        EXPECT_EQ(body["per_page"], c.per_page) << c.query;
        EXPECT_EQ(body["items"].size(), static_cast<std::size_t>(c.items)) << c.query;
        EXPECT_EQ(body["total"], c.total) << c.query;
    }
    EXPECT_EQ(get("/api/v1/audit?company_id=acme&page=-1", root).status, 400);
}

TEST_F(AuditRoutes, ListAccessFollowsTheCompanysGrant) {
    append("acme", std::nullopt, "create", "invoice", "F-1", std::nullopt);
    // Boekhouder holds admin.audit in acme by default; Readonly does not.
    EXPECT_EQ(get("/api/v1/audit?company_id=acme", acme_clerk).status, 200);
    // A user of the company who lacks the permission gets 400, while a user without access to the
    // company gets 403.
    auto r = get("/api/v1/audit?company_id=acme", acme_reader);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_key(r), "error.permission_denied");
    // Another company's log stays closed to acme's users.
    EXPECT_EQ(get("/api/v1/audit?company_id=default", acme_clerk).status, 403);
    EXPECT_EQ(server.client().get("/api/v1/audit?company_id=acme").status, 401);
}

TEST_F(AuditRoutes, ExportIsSafeCsvAndLimited) {
    append("acme", root.id, "=HYPERLINK(\"http://x\")", "user", "a;b", "zei \"hallo\"");
    append("acme", std::nullopt, "delete", "invoice", "-1", std::nullopt);

    // The format parameter has no effect here: xlsx is asked for and CSV comes back.
    const auto r = get("/api/v1/audit/export?company_id=acme&format=xlsx", root);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"audit_log.csv\"");
    // Starts with the three bytes of the UTF-8 byte order mark. The escape ends at the "t" of
    // timestamp; a first column starting with a hex digit, a to f included, would be read as part
    // of it.
    const std::string header = "\xEF\xBB\xBFtimestamp;user_id;username;display_name;action;entity_type;entity_id;details\n";
    ASSERT_EQ(r.body.substr(0, header.size()), header);
    // Newest first: the delete, then the formula-looking action, neutralised and quoted.
    const std::string rows = r.body.substr(header.size());
    const auto first_end = rows.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    const std::string first = rows.substr(0, first_end);
    const std::string second = rows.substr(first_end + 1);
    // The first 19 characters are the timestamp. The leading semicolon ends it and the next three
    // close the empty user columns. The id -1 gets an apostrophe like a formula, and null details
    // become a quoted empty field.
    EXPECT_EQ(first.substr(19), ";;;;delete;invoice;'-1;\"\"");
    // The apostrophe goes inside the quotes, inner quotes are doubled, and a;b is quoted for its
    // separator. The final newline is there because only the first row was cut at one.
    EXPECT_EQ(second.substr(19), ";" + root.id + ";root;root;\"'=HYPERLINK(\"\"http://x\"\")\";user;\"a;b\";\"zei \"\"hallo\"\"\"\n");

    // Nineteen more go through; the twenty-first within the window is refused.
    for (int i = 0; i < 19; ++i) ASSERT_EQ(get("/api/v1/audit/export?company_id=acme", root).status, 200) << i;
    const auto refused = get("/api/v1/audit/export?company_id=acme", root);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(error_key(refused), "error.rate_limited");
    EXPECT_EQ(json::parse(refused.body)["error"], "error.export.rate_limited");
    // Requests refused by the access rule are not counted against their sender.
    for (int i = 0; i < 21; ++i) ASSERT_EQ(get("/api/v1/audit/export?company_id=acme", acme_reader).status, 400);
    // Root has used up the exports of this same company, so the limit is counted per user, not per
    // company.
    EXPECT_EQ(get("/api/v1/audit/export?company_id=acme", acme_clerk).status, 200);
}

TEST_F(AuditRoutes, ExportOfACompanyWithoutEntriesIsTheHeaderOnly) {
    create_company(db(), "leeg", "Leeg BV");
    const auto r = get("/api/v1/audit/export?company_id=leeg", root);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "\xEF\xBB\xBFtimestamp;user_id;username;display_name;action;entity_type;entity_id;details\n");
}

}  // namespace
