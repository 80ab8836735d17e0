// Integrations over HTTP: providers and catalogue, integration records with encrypted
// credentials, test and sync (by hand and by the scheduled pass), drafts and their
// confirmation into bookings, payout matching and the start of a bank-feed consent.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <regex>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "fake_http_server.hpp"
#include "test_server.hpp"
#include "vorandel/api/integrations/catalog.hpp"
#include "vorandel/api/integrations/drafts.hpp"
#include "vorandel/api/integrations/events.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/web/integrations_job.hpp"

using namespace vorandel::test_support;
namespace api = vorandel::api;
namespace web = vorandel::web;
namespace storage = vorandel::storage;
using vorandel::format_rfc3339;
using vorandel::Result;
using json = nlohmann::ordered_json;
namespace ig = vorandel::api::integrations;

namespace {

using Headers = std::multimap<std::string, std::string>;

// Parsing runs with exceptions off, so a body that is not JSON, or is JSON but not an object,
// gives an empty string instead of throwing. A test comparing the result with an expected key then
// fails with a readable message rather than stopping on a parse error.
std::string error_key(const HttpResult& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error_key", "") : "";
}

// Company "default" with a memorial journal, a bank, a revenue account and an administrator.
struct Integrations {
    // The order of these three members matters: C++ initialises them as declared, db asks server
    // for its file, and admin writes a user and session into db. Moving server down would make the
    // others read an object that does not exist yet.
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    // The rows go straight into the database, past the HTTP checks. The ids are relied on
    // elsewhere: balanced() writes its lines on 1100 and 8000, and the tests book into MEMO.
    Integrations() {
        db_exec(db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEMO', "
                    "'Memoriaal', 'Memorial')");
        db_exec(db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('default', '1100', 'Bank', 'Balance'), ('default', '8000', 'Omzet', 'ProfitLoss')");
    }

    // A null body is sent as an empty string, while json::object() is sent as "{}", so the two are
    // different requests. An empty header map stands for the administrator, which means a request
    // without a session cannot be made through this helper.
    HttpResult call(const std::string& method, const std::string& path, const json& body = nullptr,
                    const Headers& who = {}) const {
        return server.client().request(method, path, body.is_null() ? "" : body.dump(), who.empty() ? admin : who);
    }
    // The status is checked with EXPECT because ASSERT can only be used in functions returning
    // void. After a failure the test therefore runs on with whatever the reply held, or with a
    // discarded value if it was not JSON.
    json ok(const std::string& method, const std::string& path, const json& body = nullptr) const {
        auto r = call(method, path, body);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // An error reply that is a JSON object has no "id" and gives an empty string, after ok() has
    // already reported the wrong status. A reply that is not an object makes value() throw, which
    // ends the test.
    std::string create(const json& body) const { return ok("POST", "/api/v1/integrations/", body).value("id", ""); }
    std::int64_t count(const std::string& sql) const { return db_scalar(db, sql); }

    // A pending draft of integration `integration` with the given confidence (SQL text or NULL).
    void draft(const std::string& id, const std::string& integration, const std::string& confidence,
               const std::string& status = "pending_review", const std::string& suggestion = "") const {
        // The suggestion is pasted between single quotes without escaping, so it must not contain
        // one itself. An empty string stands for no suggestion and is stored as NULL. The
        // confidence, by contrast, has to bring its own quotes, as in "'high'", so that a plain
        // NULL can be passed too.
        const std::string s = suggestion.empty() ? "NULL" : "'" + suggestion + "'";
        // The row is written directly, so the integration id need not belong to a stored
        // integration; a later test uses this for a connection that is gone. The external id is
        // derived from the draft id, which keeps drafts of one integration apart, and processed_at
        // is the current time, which puts the row inside the seven-day count.
        db_exec(db, "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, event_type, "
                    "payload_json, processed_at, match_confidence, match_status, suggested_lines_json) VALUES ('" +
                        id + "', '" + integration + "', 'default', 'mollie', 'x-" + id +
                        "', 'payment.paid', '{\"n\":1}', strftime('%Y-%m-%dT%H:%M:%S+00:00','now'), " + confidence +
                        ", '" + status + "', " + s + ")");
    }
};

// Builds the suggestion text of a draft: 100.00 debit on the bank account against 100.00 credit on
// revenue. The date is inserted unchecked, so a test can pass an impossible one, and issues must
// already be the text of a JSON array. Amounts are strings, and the unused side is exactly "0",
// which the SQL of the racing test compares against.
std::string balanced(const std::string& date, const std::string& issues = "[]") {
    return R"({"date":")" + date +
           R"(","description":"Mollie betaling","lines":[{"account_id":"1100","debit":"100.00","credit":"0","description":"bank"},{"account_id":"8000","debit":"0","credit":"100.00","description":"omzet"}],"issues":)" +
           issues + "}";
}

// A provider standing in for a service: its sync stores one high-confidence draft.
class FakeProvider final : public ig::IntegrationProvider {
public:
    explicit FakeProvider(std::string id) : id_(std::move(id)) {}
    [[nodiscard]] std::string_view id() const override { return id_; }
    [[nodiscard]] std::string_view api_version() const override { return "test"; }
    [[nodiscard]] std::string_view docs_url() const override { return "https://example.invalid/"; }
    [[nodiscard]] std::vector<ig::FieldSpec> credential_fields() const override { return {}; }
    [[nodiscard]] std::vector<ig::FieldSpec> config_fields() const override { return {}; }
    [[nodiscard]] bool supports_sandbox() const override { return false; }
    [[nodiscard]] ig::IntegrationResult<void> test(const ig::ProviderContext&) const override { return {}; }
    [[nodiscard]] ig::IntegrationResult<ig::SyncOutcome> sync(const ig::ProviderContext& ctx) const override {
        // Keeps the key that reached the provider, so a test can prove which integration was
        // synced and that its credentials were decrypted on the way. A missing key is stored as an
        // empty string, and a second sync overwrites the first.
        seen_key = ig::json_string_field(*ctx.credentials, "api_key").value_or("");
        // The insert runs in the provider's own transaction, on the pool the context carries. With
        // OR IGNORE, a row that clashes with a stored one is skipped and exec() returns 0, so a
        // repeated sync would report no new events instead of failing.
        auto stored = storage::with_transaction<int>(*ctx.pool, [&](SQLite::Database& db) -> Result<int> {
            SQLite::Statement q(db,
                                "INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, "
                                "external_id, event_type, payload_json, processed_at, match_confidence, match_status, "
                                "suggested_lines_json) VALUES (?1, ?2, ?3, 'mollie', 'tr_1', 'payment.paid', '{}', "
                                "'2024-03-15T10:00:00+00:00', 'high', 'pending_review', ?4)");
            q.bind(1, "ev-" + ctx.integration_id);
            q.bind(2, ctx.integration_id);
            q.bind(3, ctx.company_id);
            // The suggestion balances and lists no issues, which together with the high confidence
            // makes the draft bookable under green_only.
            q.bind(4, balanced("2024-03-15"));
            return q.exec();
        });
        ig::SyncOutcome out;
        // The number of rows written becomes the number of events: 1 for a fresh draft, 0 for a
        // skipped one. A failed transaction is also counted as 0, so the outcome itself does not
        // tell the two apart.
        out.events_processed = stored ? static_cast<std::uint64_t>(*stored) : 0;
        out.new_cursor = "cursor-1";
        return out;
    }
    // Mutable because sync() is const in the provider interface. It has no lock, so read it after
    // the pass that calls sync() has returned.
    mutable std::string seen_key;

private:
    std::string id_;
};

}  // namespace

// Compares the two lists the interface is built from. Registered providers can be connected; the
// catalogue holds those eleven plus one that is announced but not registered, hence twelve items.
TEST(Integrations, ProvidersAndCatalogue) {
    Integrations f;
    auto providers = f.ok("GET", "/api/v1/integrations/providers")["providers"];
    std::vector<std::string> kinds;
    for (const auto& p : providers) {
        kinds.push_back(p["kind"].get<std::string>());
        EXPECT_EQ(p["label_key"], "integrations.provider." + kinds.back());
    }
    // Comparing whole vectors checks the order as well as the contents: a new provider has to be
    // added here at its alphabetical place.
    EXPECT_EQ(kinds, (std::vector<std::string>{"employes", "hubspot", "loket", "mollie", "nmbrs", "pipedrive", "shopify",
                                               "stripe", "tink", "woocommerce", "yapily"}));

    auto items = f.ok("GET", "/api/v1/integrations/catalog")["items"];
    ASSERT_EQ(items.size(), 12U);
    EXPECT_EQ(items.back()["kind"], "twinfield");
    for (const auto& item : items) {
        // The catalogue flag has to follow the registry: true for each kind except twinfield,
        // which also carries the status "coming_soon" and is refused on create.
        EXPECT_EQ(item["in_registry"], item["kind"] != "twinfield") << item["kind"];
    }
    EXPECT_EQ(items.back()["status"], "coming_soon");
    const auto& mollie = items.front();
    EXPECT_EQ(mollie["description_key"], "integrations.description.mollie");
    // Field descriptors: absent help and placeholder leave their keys out; a select lists
    // its options between "kind" and "required".
    const auto& fee = mollie["config_fields"][4];
    // The comparison is on the dumped text, so it fixes the order of the keys too. That works
    // because json is ordered_json here; the plain nlohmann type sorts its keys and would hide a
    // change of order.
    EXPECT_EQ(fee.dump(), R"({"id":"fee_pattern","label_key":"integrations.field.fee_pattern",)"
                          R"("help_key":"integrations.help.fee_pattern","kind":"select","options":[)"
                          R"({"value":"in_booking","label_key":"integrations.option.fee_pattern.in_booking"},)"
                          R"({"value":"separate","label_key":"integrations.option.fee_pattern.separate"}],)"
                          R"("required":true})");
    EXPECT_FALSE(items[2]["credential_fields"][0].contains("help_key"));  // tink client_id
}

// Follows one secret from the create request to the places it could turn up: the reply, the stored
// blob, the audit line, the list and the log. The raw reply text is searched rather than parsed
// fields, so that a secret nested in some other field is found as well.
TEST(Integrations, CreateStoresEncryptedCredentialsAndNeverShowsThem) {
    Integrations f;
    auto r = f.call("POST", "/api/v1/integrations/", {{"provider", "mollie"}, {"name", "M1"},
                                                       {"credentials", {{"api_key", "test_x"}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("credentials"), std::string::npos);
    EXPECT_EQ(r.body.find("test_x"), std::string::npos);
    auto created = json::parse(r.body);
    std::vector<std::string> keys;
    for (const auto& [k, _] : created.items()) keys.push_back(k);
    // Since json keeps insertion order, this pins both the set of keys and their sequence. A field
    // added to the record has to be added here, and a credentials field would make the comparison
    // fail.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "company_id", "provider", "name", "enabled", "sandbox", "config",
                                              "sync_journal_id", "sync_interval_minutes", "last_sync_at",
                                              "last_sync_status", "last_sync_error", "last_cursor", "created_at",
                                              "updated_at"}));
    const std::string id = created["id"];
    // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(created["config"], json::object());
    // The request named no interval, company or config, so these expectations fix the defaults: 15
    // minutes, company "default" and an empty object rather than null.
    EXPECT_EQ(created["sync_interval_minutes"], 15);
    EXPECT_EQ(created["company_id"], "default");
    EXPECT_TRUE(created["last_sync_at"].is_null());
    EXPECT_EQ(created["created_at"], created["updated_at"]);
    EXPECT_TRUE(created["created_at"].get<std::string>().ends_with("+00:00"));

    // 20 bytes of JSON text + 12 nonce + 16 tag; the blob opens with the master key only.
    EXPECT_EQ(f.count("SELECT length(credentials_encrypted) FROM integrations WHERE id = '" + id + "'"), 48);
    // Reads through the store with the server's own master key, since no reply gives the
    // credentials back. The dump must equal the text that was sent, so the round trip neither adds
    // nor reorders anything.
    auto creds = ig::load_integration_credentials(f.server.state().integrations->store, id);
    ASSERT_TRUE(creds) << creds.error().display();
    EXPECT_EQ(creds->dump(), R"({"api_key":"test_x"})");
    EXPECT_EQ(db_text(f.db, "SELECT details FROM audit_log WHERE action = 'integration.create' AND entity_id = '" + id +
                                "'"),
              "provider=mollie, name=M1");

    // List and get show the record without credentials.
    auto list = f.ok("GET", "/api/v1/integrations/");
    ASSERT_EQ(list["items"].size(), 1U);
    EXPECT_FALSE(list["items"][0].contains("credentials"));
    EXPECT_EQ(f.ok("GET", "/api/v1/integrations/get?id=" + id)["name"], "M1");
    EXPECT_EQ(f.ok("GET", "/api/v1/integrations/runs?id=" + id)["items"], json::array());
    // A sync that reads the credentials logs its failure, never the secret.
    f.call("POST", "/api/v1/integrations/sync?id=" + id);
    EXPECT_EQ(f.server.log_text().find("test_x"), std::string::npos);
}

// Each refusal is checked three ways: status 400, the error key, and the parameters that name the
// reason. The counts at the end show that the first, accepted create is still the only row and the
// only audit entry.
TEST(Integrations, CreateRefusalsWriteNothing) {
    Integrations f;
    // Takes the name M1, so that the first case below collides with a stored name. Without this
    // row that case would be accepted.
    f.create({{"provider", "mollie"}, {"name", "M1"}, {"credentials", {{"api_key", "k"}}}});
    struct Case {
        json body;
        std::string key;
        json params;  // the refusal's reason
    };
    const json none = json::object();
    // Parameters are strings, also for numbers: the minimum is "5", not 5. Both 4 and -1 must give
    // this same refusal, so a negative interval is treated as too short rather than as a malformed
    // body.
    const json too_short = {{"reason", "error.integrations.sync_interval_too_short"}, {"minimum", "5"}};
    // The cases fail for different reasons: a name already in use, a provider id with other
    // capitals ("Mollie" is not "mollie"), a provider in the catalogue but not in the registry,
    // two intervals below the minimum, and a config key that is not accepted in this setting.
    const std::vector<Case> cases = {
        {{{"provider", "mollie"}, {"name", "M1"}, {"credentials", json::object()}}, "error.integrations.storage", none},
        {{{"provider", "Mollie"}, {"name", "M2"}, {"credentials", json::object()}}, "error.integrations.unknown_provider",
         none},
        {{{"provider", "twinfield"}, {"name", "T"}, {"credentials", json::object()}}, "error.integrations.config",
         {{"reason", "error.integrations.provider_coming_soon"}, {"provider", "twinfield"}}},
        {{{"provider", "mollie"}, {"name", "M3"}, {"credentials", json::object()}, {"sync_interval_minutes", 4}},
         "error.integrations.config", too_short},
        {{{"provider", "mollie"}, {"name", "M4"}, {"credentials", json::object()}, {"sync_interval_minutes", -1}},
         "error.integrations.config", too_short},
        // Outside tests a provider address cannot be redirected.
        {{{"provider", "tink"}, {"name", "T"}, {"credentials", json::object()},
          {"config", {{"mock_base_url", "http://127.0.0.1:1"}}}},
         "error.integrations.config", {{"reason", "error.integrations.config_key_refused"}, {"key", "mock_base_url"}}},
    };
    for (const auto& c : cases) {
        auto r = f.call("POST", "/api/v1/integrations/", c.body);
        EXPECT_EQ(r.status, 400) << c.body.dump();
        EXPECT_EQ(error_key(r), c.key) << c.body.dump() << " " << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false)["error_params"], c.params) << r.body;
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integrations"), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM audit_log WHERE action = 'integration.create'"), 1);
    // A database's text stays in the log.
    EXPECT_EQ(f.call("POST", "/api/v1/integrations/", cases[0].body).body.find("UNIQUE"), std::string::npos);
}

// A session with the Api role is refused on create and then on five routes that act on an existing
// integration. The refusals are followed by row counts, since a route could answer with an error
// after it had already written.
TEST(Integrations, WritesNeedTheManagePermissionInTheirCompany) {
    Integrations f;
    create_company(f.db, "acme", "Acme");
    const auto api_user = session_headers(create_user_with_session(f.db, "api", {{"default", "Api"}}, {"default"}));
    const json body = {{"provider", "mollie"}, {"name", "M"}, {"credentials", json::object()}};
    EXPECT_EQ(error_key(f.call("POST", "/api/v1/integrations/", body, api_user)), "error.permission_denied");
    // Create guards the body's company, not the query's.
    const auto outsider = session_headers(create_user_with_session(f.db, "out", {}, {"default"}));
    // The path carries no company_id, so the body is the only place that names acme. A guard that
    // looked at the query alone would judge this request against another company.
    json other = body;
    other["company_id"] = "acme";
    EXPECT_EQ(f.call("POST", "/api/v1/integrations/", other, outsider).status, 403);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integrations"), 0);

    // The routes below are tried on an integration that exists, created by the administrator. With
    // an unknown id a "not found" could hide a missing permission check.
    const std::string id = f.create(body);
    for (const char* path : {"/update", "/delete", "/test", "/sync", "/match-payouts"}) {
        auto r = f.call("POST", std::string("/api/v1/integrations") + path + "?id=" + id, json::object(), api_user);
        EXPECT_EQ(error_key(r), "error.permission_denied") << path;
    }
    // The loop included a delete, so the row still being there shows that its refusal came before
    // the write.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integrations"), 1);
}

TEST(Integrations, UpdateAndDelete) {
    Integrations f;
    create_company(f.db, "acme", "Acme");
    const std::string id = f.create({{"provider", "mollie"}, {"name", "M1"}, {"credentials", {{"api_key", "a"}}},
                                     {"sync_journal_id", "MEMO"}});
    // Each encryption gives a different blob, even for the same text, as TextAndCrypto shows. An
    // unchanged blob after the update therefore proves that the column was left alone, not merely
    // rewritten with equal credentials.
    const std::string blob = db_text(f.db, "SELECT hex(credentials_encrypted) FROM integrations");

    // Fields left out of an update keep their value, and null counts as left out: sync_journal_id
    // stays MEMO. The interval of 1 is stored as sent; the minimum of 5 that create enforces does
    // not apply to this update.
    auto updated = f.ok("POST", "/api/v1/integrations/update?id=" + id,
                        {{"enabled", false}, {"sync_journal_id", nullptr}, {"sync_interval_minutes", 1}});
    EXPECT_EQ(updated["enabled"], false);
    EXPECT_EQ(updated["sync_journal_id"], "MEMO");
    EXPECT_EQ(updated["sync_interval_minutes"], 1);
    EXPECT_EQ(db_text(f.db, "SELECT hex(credentials_encrypted) FROM integrations"), blob);

    f.ok("POST", "/api/v1/integrations/update?id=" + id, {{"credentials", {{"api_key", "b"}}}});
    EXPECT_EQ(ig::load_integration_credentials(f.server.state().integrations->store, id)->dump(), R"({"api_key":"b"})");
    // Two updates were accepted so far, one of settings and one of credentials, and each left one
    // audit row.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM audit_log WHERE action = 'integration.update'"), 2);

    // Another company's view of the id: not found, nothing changes.
    for (const char* path : {"/update", "/delete"}) {
        auto r = f.call("POST", std::string("/api/v1/integrations") + path + "?company_id=acme&id=" + id,
                        json::object());
        EXPECT_EQ(error_key(r), "error.integrations.not_found") << path;
    }
    EXPECT_EQ(error_key(f.call("GET", "/api/v1/integrations/get?company_id=acme&id=" + id)),
              "error.integrations.not_found");

    // The drafts still waiting go with the connection, rejected in the same write and named
    // in the reply; the booked one stays as it was. The count agrees with the list.
    f.draft("E1", id, "'high'");
    f.draft("E2", id, "'high'");
    f.draft("B1", id, "'high'", "confirmed");
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/delete?id=" + id),
              (json{{"deleted", true}, {"rejected_drafts", {"E1", "E2"}}}));
    auto again = f.call("POST", "/api/v1/integrations/delete?id=" + id);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(error_key(again), "error.integrations.not_found");
    // The inner query sorts the rows before they are joined, because group_concat has no order of
    // its own here. The result shows that the drafts outlive the integration: deleting it changes
    // their status and leaves the rows.
    EXPECT_EQ(db_text(f.db, "SELECT group_concat(id || '=' || match_status, ',') FROM (SELECT * FROM "
                            "integration_events ORDER BY id)"),
              "B1=confirmed,E1=rejected,E2=rejected");
    EXPECT_EQ(f.ok("GET", "/api/v1/integrations/drafts/count")["pending_total"], 0);
    EXPECT_EQ(f.ok("GET", "/api/v1/integrations/drafts/")["items"].size(), 0U);
    // What is counted is listed and shown, also of a connection that is gone.
    auto rejected = f.ok("GET", "/api/v1/integrations/drafts/?status=rejected")["items"];
    ASSERT_EQ(rejected.size(), 2U);
    // The name comes from the integration, which no longer exists, so it is null. The draft must
    // still be listed; a lookup that demanded a matching integration would drop it.
    EXPECT_EQ(rejected[0]["integration_name"], nullptr);
    // No integration with the id "gone" was ever stored. Count, list, detail and reject have to
    // agree on such a draft, or it would be counted as pending with no way to open or clear it.
    f.draft("O1", "gone", "'high'");
    EXPECT_EQ(f.ok("GET", "/api/v1/integrations/drafts/count")["pending_total"], 1);
    auto listed = f.ok("GET", "/api/v1/integrations/drafts/")["items"];
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0]["id"], "O1");
    EXPECT_EQ(f.ok("GET", "/api/v1/integrations/drafts/get?id=O1")["match_status"], "pending_review");
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/drafts/reject?id=O1"), (json{{"status", "rejected"}}));
}

// Uses a failure that needs no network to see what a manual sync leaves behind: a status on the
// integration and a row among the runs, both with the error key. The reply carries the same key.
TEST(Integrations, ManualSyncOfAStubRecordsTheFailedRun) {
    Integrations f;
    // A live key on a sandbox integration: refused as Config before any request.
    const std::string id = f.create(
        {{"provider", "mollie"}, {"name", "M1"}, {"sandbox", true}, {"credentials", {{"api_key", "live_k"}}}});
    auto r = f.call("POST", "/api/v1/integrations/sync?id=" + id);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_key(r), "error.integrations.config");
    EXPECT_EQ(db_text(f.db, "SELECT last_sync_status || '|' || last_sync_error FROM integrations"),
              "error|error.integrations.config");
    // The column name is quoted because TRIGGER is an SQL keyword. The run records 0 events
    // together with the error, so a failed attempt is still visible in the history.
    EXPECT_EQ(db_text(f.db, "SELECT \"trigger\" || '|' || status || '|' || events_processed || '|' || error FROM "
                            "integration_runs"),
              "manual|error|0|error.integrations.config");
    // A failed manual sync writes no audit row. The scheduled pass differs:
    // ScheduledPassSyncsDueIntegrations finds an "outcome=error" row for the same failure.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM audit_log WHERE action = 'integration.sync'"), 0);
    auto runs = f.ok("GET", "/api/v1/integrations/runs?id=" + id)["items"];
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0]["trigger"], "manual");

    // The connection test of a stub fails alike and audits nothing.
    EXPECT_EQ(error_key(f.call("POST", "/api/v1/integrations/test?id=" + id)), "error.integrations.config");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM audit_log WHERE action = 'integration.test'"), 0);

    // A switched-off integration is refused before its provider and leaves no run.
    f.ok("POST", "/api/v1/integrations/update?id=" + id, {{"enabled", false}});
    EXPECT_EQ(error_key(f.call("POST", "/api/v1/integrations/sync?id=" + id)), "error.integrations.config");
    // The count is still 1, from the first sync. The refusal has the same key as that failure, so
    // the number of runs is what shows that the second attempt stopped earlier.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_runs"), 1);
}

// An integration set up in a what-if scenario is never synced by the scheduled pass: only
// the real company's service is called.
TEST(Integrations, TheScheduledPassNeverSyncsAScenario) {
    Integrations f;
    // The scenario's id is used as a company id below, which is how an integration can belong to
    // it.
    const std::string scenario =
        f.ok("POST", "/api/v1/scenarios", {{"company_id", "default"}, {"label", "Plan B"}}).value("scenario_id", "");
    ASSERT_FALSE(scenario.empty());
    const std::string real = f.create({{"provider", "mollie"}, {"name", "Echt"}, {"credentials", {{"api_key", "k_real"}}}});
    const std::string what_if = f.create(
        {{"company_id", scenario}, {"provider", "mollie"}, {"name", "Plan"}, {"credentials", {{"api_key", "k_plan"}}}});
    ASSERT_EQ(db_text(f.db, "SELECT company_id FROM integrations WHERE id = '" + what_if + "'"), scenario);

    const auto& state = f.server.state();
    auto fake = std::make_shared<FakeProvider>("mollie");
    auto registry = std::make_shared<ig::ProviderRegistry>();
    ig::register_provider(*registry, fake);
    auto ctx = std::make_shared<const api::IntegrationsContext>(
        api::IntegrationsContext{state.integrations->store, registry});
    web::TaskContext context{f.db, state.pool, ctx,
                             std::make_shared<web::ManualClock>(std::chrono::system_clock::now())};
    // One of the two integrations is taken up, though neither has been synced before. The checks
    // after it say which one: the key the provider saw, the id in the runs, and the empty
    // last_sync_at of the scenario's integration.
    EXPECT_EQ(web::run_integrations_pass(context), 1U);
    EXPECT_EQ(fake->seen_key, "k_real");
    EXPECT_EQ(db_text(f.db, "SELECT group_concat(integration_id) FROM integration_runs"), real);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integrations WHERE id = '" + what_if + "' AND last_sync_at IS NULL"), 1);
}

// Runs the pass three times on one integration: a sync that fails, a pass that finds nothing due,
// and, with the clock moved on and a working provider, a sync whose draft is booked straight away.
TEST(Integrations, ScheduledPassSyncsDueIntegrations) {
    Integrations f;
    const std::string id = f.create(
        {{"provider", "mollie"}, {"name", "M1"}, {"sandbox", true}, {"credentials", {{"api_key", "live_k"}}}});
    const auto& state = f.server.state();
    web::TaskContext context{f.db, state.pool, state.integrations};

    // The stub fails: the run is recorded and audited as a scheduled one.
    EXPECT_EQ(web::run_integrations_pass(context), 1U);
    EXPECT_EQ(db_text(f.db, "SELECT \"trigger\" FROM integration_runs"), "scheduled");
    EXPECT_EQ(db_text(f.db, "SELECT details FROM audit_log WHERE action = 'integration.sync'"),
              "outcome=error, events=0, error=error.integrations.config");
    // Not due again within its interval.
    EXPECT_EQ(web::run_integrations_pass(context), 0U);

    // With a working provider: the draft it stores is booked at once under green_only.
    auto fake = std::make_shared<FakeProvider>("mollie");
    auto registry = std::make_shared<ig::ProviderRegistry>();
    ig::register_provider(*registry, fake);
    auto ctx = std::make_shared<const api::IntegrationsContext>(
        api::IntegrationsContext{state.integrations->store, registry});
    // The clock is set 15 minutes ahead because create used the default interval of 15. The last
    // sync was a moment before this line, so at least 15 whole minutes have passed by this clock
    // and the integration is due again.
    web::TaskContext faked{f.db, state.pool, ctx, std::make_shared<web::ManualClock>(std::chrono::system_clock::now() +
                                                                                      std::chrono::minutes(15))};
    // Automatic booking needs both settings: a mode that accepts high confidence and a journal to
    // book into. They are set before the pass, because the pass stores and books the draft in one
    // go.
    f.ok("POST", "/api/v1/integrations/update?id=" + id,
         {{"config", {{"auto_confirm_mode", "green_only"}}}, {"sync_journal_id", "MEMO"}});
    EXPECT_EQ(web::run_integrations_pass(faked), 1U);
    EXPECT_EQ(fake->seen_key, "live_k");
    // Besides the new status and cursor, the error must be NULL again: IS NULL yields 1. Otherwise
    // the message of the earlier failure would stay beside the status "ok".
    EXPECT_EQ(db_text(f.db, "SELECT last_sync_status || '|' || last_cursor || '|' || (last_sync_error IS NULL) FROM "
                            "integrations"),
              "ok|cursor-1|1");
    EXPECT_EQ(db_text(f.db, "SELECT details FROM audit_log WHERE action = 'integration.sync' ORDER BY id DESC LIMIT 1"),
              "outcome=ok, events=1");
    EXPECT_EQ(db_text(f.db, "SELECT match_status FROM integration_events"), "auto_booked");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 1);
    EXPECT_EQ(f.ok("GET", "/api/v1/integrations/drafts/count")["auto_booked_last_7d"], 0);  // stored 2024
}

// Offers each mode the same seven drafts: five confidence texts, one NULL and one with an issue.
// For "always" three are booked, high, medium and low, while "none", "High", NULL and the draft
// with an issue stay pending.
TEST(Integrations, AutoConfirmBooksWhatTheModeAccepts) {
    struct Case {
        std::string mode;
        std::vector<std::string> booked;  // confidences booked
    };
    // Booked confidences are listed alphabetically because the query below sorts them that way.
    // "Always" with a capital books nothing: a mode that is not recognised exactly must not lead
    // to bookings.
    const std::vector<Case> cases = {{"never", {}},
                                     {"green_only", {"high"}},
                                     {"always", {"high", "low", "medium"}},
                                     {"Always", {}}};
    for (const auto& c : cases) {
        Integrations f;
        const std::string id = f.create({{"provider", "mollie"}, {"name", "M"}, {"credentials", json::object()},
                                         {"config", {{"auto_confirm_mode", c.mode}}}, {"sync_journal_id", "MEMO"}});
        for (const std::string conf : {"high", "medium", "low", "none", "High"}) {
            f.draft("E-" + conf, id, "'" + conf + "'", "pending_review", balanced("2024-03-15"));
        }
        f.draft("E-null", id, "NULL", "pending_review", balanced("2024-03-15"));
        // High confidence alone is not enough. With an issue in its suggestion the draft stays
        // pending, also under "always", since the account it needs is missing.
        f.draft("E-issue", id, "'high'", "pending_review",
                balanced("2024-03-15", R"(["integrations.draft.issue.revenue_missing"])"));
        const auto booked = ig::auto_confirm_drafts(f.server.state(), id, "default");
        EXPECT_EQ(booked, c.booked.size()) << c.mode;
        // group_concat returns NULL when no row matches, which is the normal result for "never";
        // COALESCE turns that into the empty text that want then holds.
        std::string got = db_text(f.db, "SELECT COALESCE(group_concat(match_confidence, ','), '') FROM (SELECT "
                                        "match_confidence FROM integration_events WHERE match_status = 'auto_booked' "
                                        "ORDER BY match_confidence)");
        std::string want;
        for (const auto& b : c.booked) want += (want.empty() ? "" : ",") + b;
        EXPECT_EQ(got, want) << c.mode;
        EXPECT_EQ(db_text(f.db, "SELECT match_status FROM integration_events WHERE id = 'E-issue'"), "pending_review");
    }
}

// Sets up five pending drafts and one booked automatically, then checks the counts, the list and
// the detail, and which drafts still accept a reject or an edit.
TEST(IntegrationDrafts, CountsListAndReject) {
    Integrations f;
    const std::string id = f.create({{"provider", "mollie"}, {"name", "M1"}, {"credentials", json::object()}});
    f.draft("H", id, "'high'");
    f.draft("M", id, "'medium'");
    f.draft("L", id, "'low'");
    f.draft("N", id, "'none'");
    f.draft("Z", id, "NULL");
    f.draft("A", id, "'high'", "auto_booked");
    // The buckets need not add up to the total. Pending are H, M, L, N and Z, so 5; high and
    // medium have one each, and low_or_none has L and N. Z has no confidence at all and appears in
    // the total alone. A is not pending and is counted as booked in the last seven days.
    EXPECT_EQ(f.ok("GET", "/api/v1/integrations/drafts/count").dump(),
              R"({"pending_total":5,"pending_high":1,"pending_medium":1,"pending_low_or_none":2,)"
              R"("auto_booked_last_7d":1})");

    // A limit of 0 is raised to 1 rather than giving an empty list or being read as no limit.
    auto list = f.ok("GET", "/api/v1/integrations/drafts/?limit=0")["items"];
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]["integration_name"], "M1");
    EXPECT_EQ(f.ok("GET", "/api/v1/integrations/drafts/")["items"].size(), 5U);
    auto detail = f.ok("GET", "/api/v1/integrations/drafts/get?id=H");
    EXPECT_EQ(detail["payload"], (json{{"n", 1}}));
    EXPECT_EQ(f.call("GET", "/api/v1/integrations/drafts/get?id=nope").status, 404);

    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/drafts/reject?id=H"), (json{{"status", "rejected"}}));
    // Rejecting twice gives 404, the same answer as for an unknown id: once it is no longer
    // pending, the draft does not exist for this route.
    auto again = f.call("POST", "/api/v1/integrations/drafts/reject?id=H");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(error_key(again), "error.not_found");

    // An edit replaces what is given and keeps the rest; the edit of a draft that is no
    // longer pending, or of none, is refused as a reject is, and changes nothing.
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/drafts/update?id=M", {{"matched_relation_id", "R1"}}),
              (json{{"status", "updated"}}));
    for (const char* refused : {"H", "A", "nope"}) {
        auto r = f.call("POST", std::string("/api/v1/integrations/drafts/update?id=") + refused,
                        {{"matched_relation_id", "R2"}});
        EXPECT_EQ(r.status, 404) << refused;
        EXPECT_EQ(error_key(r), "error.not_found") << refused;
    }
    // H was rejected and A was booked, so both refused edits must have left the relation empty; M
    // keeps R1 from the accepted one.
    EXPECT_EQ(db_text(f.db, "SELECT group_concat(id || '=' || COALESCE(matched_relation_id, '-'), ',') FROM "
                            "(SELECT * FROM integration_events WHERE id IN ('A', 'H', 'M') ORDER BY id)"),
              "A=-,H=-,M=R1");
    // M is still pending, so this refusal concerns the content: the suggestion has no lines and
    // lacks the "issues" key. It answers 422, unlike the 404 for a draft that cannot be edited.
    auto bad = f.call("POST", "/api/v1/integrations/drafts/update?id=M",
                      {{"suggestion", {{"date", "2024-01-01"}, {"description", "x"}, {"lines", json::array()}}}});
    EXPECT_EQ(bad.status, 422);
}

// Confirms one draft and checks the booking, then shows that neither a second confirmation nor an
// edit changes it. After that, suggestions that cannot be booked are tried one by one.
TEST(IntegrationDrafts, ConfirmBooksOnceInThePeriodOfTheDate) {
    Integrations f;
    const std::string id = f.create({{"provider", "mollie"}, {"name", "M1"}, {"credentials", json::object()},
                                     {"sync_journal_id", "MEMO"}});
    f.draft("E", id, "'high'", "pending_review", balanced("2024-03-15"));
    // The body names no journal, so the booking takes the integration's sync_journal_id, MEMO.
    auto r = f.ok("POST", "/api/v1/integrations/drafts/confirm?id=E", json::object());
    EXPECT_EQ(r["status"], "confirmed");
    const std::int64_t number = r["transaction_id"];
    // This test sets up no fiscal periods, and the period follows the calendar: 2024-03-15 becomes
    // period 3 of 2024. ConfirmTakesTheFiscalPeriodContainingTheDate has the case where a stored
    // period decides.
    EXPECT_EQ(db_text(f.db, "SELECT period_number || '/' || fiscal_year || '/' || journal_id FROM transactions WHERE id = " +
                                std::to_string(number)),
              "3/2024/MEMO");
    EXPECT_EQ(db_text(f.db, "SELECT match_status || '|' || transaction_id FROM integration_events WHERE id = 'E'"),
              "confirmed|" + std::to_string(number));
    // Amounts keep the two decimals of the suggestion, so "100.00" does not turn into "100".
    // Sorting by line_nr shows that the lines are booked in the order of the draft.
    EXPECT_EQ(db_text(f.db, "SELECT group_concat(debit_credit || amount, ',') FROM (SELECT * FROM transaction_lines "
                            "ORDER BY line_nr)"),
              "Debit100.00,Credit100.00");

    auto again = f.call("POST", "/api/v1/integrations/drafts/confirm?id=E", json::object());
    // A confirmation that comes too late answers 400 and names the current status, while a reject
    // or an edit of the same draft answers 404.
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(error_key(again), "error.integrations.config");
    EXPECT_EQ(json::parse(again.body)["error_params"],
              (json{{"reason", "error.integrations.draft.not_pending"}, {"match_status", "confirmed"}}));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 1);
    // Booked, the draft takes no edit: its suggestion stays what was booked.
    const std::string stored = db_text(f.db, "SELECT suggested_lines_json FROM integration_events WHERE id = 'E'");
    auto edit = f.call("POST", "/api/v1/integrations/drafts/update?id=E",
                       {{"suggestion", json::parse(balanced("2024-04-01"))}});
    EXPECT_EQ(edit.status, 404);
    EXPECT_EQ(db_text(f.db, "SELECT suggested_lines_json FROM integration_events WHERE id = 'E'"), stored);

    // Refusals leave the draft pending and book nothing, each naming its reason.
    struct Case {
        std::string suggestion;
        std::string key;
        json params;
    };
    // Of several issues only the first is reported. A debit given as the number 12.5 instead of
    // text makes the suggestion unreadable, so the reason is "no_suggestion". Line numbers count
    // from 1: the second line, with 0 on both sides, is reported as "2". The one-line suggestion
    // has 5 debit against 0 credit and is refused as not balanced.
    const std::vector<Case> cases = {
        {balanced("2024-03-15", R"(["integrations.draft.issue.revenue_missing","integrations.draft.issue.fee_account_missing"])"),
         "error.integrations.config", {{"reason", "integrations.draft.issue.revenue_missing"}}},
        {balanced("2024-13-01"), "error.integrations.config",
         {{"reason", "error.integrations.draft.invalid_date"}, {"date", "2024-13-01"}}},
        {R"({"date":"2024-03-15","description":"x","lines":[{"account_id":"1100","debit":12.5,"credit":"0","description":"d"}],"issues":[]})",
         "error.integrations.config", {{"reason", "error.integrations.draft.no_suggestion"}}},
        {R"({"date":"2024-03-15","description":"x","lines":[{"account_id":"1100","debit":"5","credit":"0","description":"d"},{"account_id":"8000","debit":"0","credit":"0","description":"d"}],"issues":[]})",
         "error.integrations.config", {{"reason", "error.integrations.draft.zero_amount_line"}, {"line_nr", "2"}}},
        {R"({"date":"2024-03-15","description":"x","lines":[{"account_id":"1100","debit":"5","credit":"0","description":"d"}],"issues":[]})",
         "error.integrations.config", {{"reason", "error.not_balanced"}, {"debit", "5"}, {"credit", "0"}}},
        {R"({"date":"2024-03-15","description":"x","lines":[{"account_id":"9999","debit":"5","credit":"0","description":"d"},{"account_id":"8000","debit":"0","credit":"5","description":"d"}],"issues":[]})",
         "error.integrations.config", {{"reason", "error.account_not_found"}, {"account_id", "9999"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case gets a draft of its own, R0, R1 and so on, so one refusal cannot influence the
        // next.
        const std::string draft = "R" + std::to_string(i);
        f.draft(draft, id, "'high'", "pending_review", cases[i].suggestion);
        auto refused = f.call("POST", "/api/v1/integrations/drafts/confirm?id=" + draft, json::object());
        EXPECT_EQ(refused.status, 400) << cases[i].suggestion;
        EXPECT_EQ(error_key(refused), cases[i].key) << cases[i].suggestion;
        EXPECT_EQ(json::parse(refused.body, nullptr, false)["error_params"], cases[i].params) << refused.body;
        EXPECT_EQ(db_text(f.db, "SELECT match_status FROM integration_events WHERE id = '" + draft + "'"),
                  "pending_review");
    }
    // The one transaction is the booking of draft E; none of the refused drafts added another.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 1);
    EXPECT_EQ(error_key(f.call("POST", "/api/v1/integrations/drafts/confirm?id=nope", json::object())),
              "error.integrations.not_found");
}

// A draft whose lines name a relation the company lacks (here one of another company) is
// refused by the booking road, by hand and automatically, naming the relation: it stays
// pending and books nothing until it names a relation of its own company.
TEST(IntegrationDrafts, ADraftNamingARelationTheCompanyLacksStaysPending) {
    Integrations f;
    create_company(f.db, "acme", "Acme BV");
    db_exec(f.db, "INSERT INTO relations (company_id, id, name) VALUES ('acme', 'RB-001', 'Elders'), "
                  "('default', 'K1', 'Klant')");
    const std::string id = f.create({{"provider", "mollie"}, {"name", "M1"}, {"credentials", json::object()},
                                     {"config", {{"auto_confirm_mode", "always"}}}, {"sync_journal_id", "MEMO"}});
    // Puts the same relation on both lines and returns JSON rather than text, so that the result
    // serves the stored draft, after dump(), as well as the edit request further down.
    const auto naming = [](const std::string& relation) {
        json s = json::parse(balanced("2024-03-15"));
        for (auto& line : s["lines"]) line["relation_id"] = relation;
        return s;
    };
    f.draft("E", id, "'high'", "pending_review", naming("RB-001").dump());

    auto refused = f.call("POST", "/api/v1/integrations/drafts/confirm?id=E", json::object());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_key(refused), "error.integrations.config");
    EXPECT_EQ(json::parse(refused.body)["error_params"],
              (json{{"reason", "error.relation_not_found"}, {"relation_id", "RB-001"}}))
        << refused.body;
    // Calls the function behind the route directly. Here the reason is one text, the key and its
    // parameter divided by a bar; the route splits it into "reason" and "relation_id", as the
    // check above shows.
    const auto direct = ig::confirm_draft(f.server.state(), "E", "default", std::nullopt, false);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().detail, "error.relation_not_found|relation_id=RB-001");
    // The mode is "always" and the confidence high, so the relation is all that holds this draft
    // back. The refusal counts as 0 booked and does not fail the call.
    EXPECT_EQ(ig::auto_confirm_drafts(f.server.state(), id, "default"), 0U);
    EXPECT_EQ(db_text(f.db, "SELECT match_status || '|' || IFNULL(transaction_id, '-') FROM integration_events"),
              "pending_review|-");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 0);

    // The edit works because the refusals left the draft pending. K1 belongs to this company, so
    // the same confirmation now goes through and both lines carry the relation.
    f.ok("POST", "/api/v1/integrations/drafts/update?id=E", {{"suggestion", naming("K1")}});
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/drafts/confirm?id=E", json::object())["status"], "confirmed");
    EXPECT_EQ(db_text(f.db, "SELECT group_concat(relation_id, ',') FROM transaction_lines"), "K1,K1");
}

// A refused confirmation names its reason beside the generic key: a draft dated in a
// closed period names the period; a draft held because the connection made before booked
// its payment names that booking and draft, whether a journal is asked for or not; one
// without a journal says so. Each stays pending and books nothing.
TEST(IntegrationDrafts, ARefusedConfirmationNamesItsReason) {
    Integrations f;
    const std::string first = f.create({{"provider", "mollie"}, {"name", "M1"}, {"credentials", json::object()},
                                        {"sync_journal_id", "MEMO"}});
    // The year's periods have to exist before one can be closed. Only March is closed; the payment
    // below is dated 2 April, so it can still be booked.
    ASSERT_EQ(f.call("POST", "/api/v1/periods?year=2024", json::object()).status, 200);
    ASSERT_EQ(f.call("POST", "/api/v1/periods/close?year=2024&period=3", json::object()).status, 200);

    // The same payment from the first connection and, once that is gone, from a new one.
    const auto payment = [&](const std::string& integration) {
        // The external id tr_7 is the same on every call and only the integration differs. That is
        // what makes the second draft the same payment as the one booked through the first
        // connection.
        ig::IntegrationEventRow row{integration, "default", "mollie", "tr_7", "payment.paid", "{}"};
        row.match_confidence = "high";
        row.suggested_lines_json = balanced("2024-04-02");
        row.match_status = "pending_review";
        auto stored = ig::insert_integration_event(*f.server.state().pool, row);
        // Two things have to hold: the insert did not fail, and it really added a row. A skipped
        // duplicate would leave the test looking at an older draft.
        EXPECT_TRUE(stored && *stored);
        // The new id is looked up by integration, which works while that integration has a single
        // event. This is why payment(again) is called before the draft C is added to the same
        // connection.
        return db_text(f.db, "SELECT id FROM integration_events WHERE integration_id = '" + integration + "'");
    };
    const std::string earlier = payment(first);
    const std::int64_t booked =
        f.ok("POST", "/api/v1/integrations/drafts/confirm?id=" + earlier, json::object())["transaction_id"];
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/delete?id=" + first)["deleted"], true);
    // This connection gets no journal on purpose, so that a confirmation without one has nothing
    // to fall back on.
    const std::string again = f.create({{"provider", "mollie"}, {"name", "M2"}, {"credentials", json::object()}});
    const std::string held = payment(again);
    f.draft("C", again, "'high'", "pending_review", balanced("2024-03-15"));

    struct Case {
        std::string draft;
        json body;
        json params;
    };
    // C is dated 2024-03-15 and so falls in the closed period 3. The held draft is tried with and
    // without a journal: both must name the earlier booking, so that check comes before the one
    // for a missing journal.
    const Case cases[] = {
        {"C", {{"journal_id", "MEMO"}}, {{"reason", "error.period_closed"}, {"year", "2024"}, {"period", "3"}}},
        {held, {{"journal_id", "MEMO"}},
         {{"reason", "integrations.draft.issue.already_booked"},
          {"transaction_id", std::to_string(booked)},
          {"draft_id", earlier}}},
        {held, json::object(), {{"reason", "integrations.draft.issue.already_booked"},
                                {"transaction_id", std::to_string(booked)},
                                {"draft_id", earlier}}},
    };
    for (const Case& c : cases) {
        auto refused = f.call("POST", "/api/v1/integrations/drafts/confirm?id=" + c.draft, c.body);
        EXPECT_EQ(refused.status, 400) << refused.body;
        EXPECT_EQ(error_key(refused), "error.integrations.config");
        EXPECT_EQ(json::parse(refused.body, nullptr, false)["error_params"], c.params) << refused.body;
    }
    // Both drafts must still be pending and must have no transaction, so a refusal leaves no
    // half-finished link behind.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE id IN ('C', '" + held +
                      "') AND match_status = 'pending_review' AND transaction_id IS NULL"),
              2);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 1);

    // The new connection has no journal of its own to book a draft into.
    f.draft("N", again, "'high'", "pending_review", balanced("2024-04-03"));
    auto no_journal = f.call("POST", "/api/v1/integrations/drafts/confirm?id=N", json::object());
    EXPECT_EQ(json::parse(no_journal.body, nullptr, false)["error_params"],
              (json{{"reason", "error.integrations.draft.no_journal"}}))
        << no_journal.body;
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 1);
}

// Adds a period whose number and year differ from the calendar, so the two ways of finding a
// period give different answers: 9/2023 from the stored period, 3/2024 from the date alone.
TEST(IntegrationDrafts, ConfirmTakesTheFiscalPeriodContainingTheDate) {
    Integrations f;
    // A fiscal year running from July: March 2024 is period 9 of fiscal year 2023.
    db_exec(f.db, "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, "
                  "end_date, status) VALUES ('default', 2023, 9, 'maart', '2024-03-01', '2024-03-31', 'Open')");
    const std::string id = f.create({{"provider", "mollie"}, {"name", "M1"}, {"credentials", json::object()}});
    f.draft("E", id, "'high'", "pending_review", balanced("2024-03-15"));
    // The integration was created without a journal, so the request names one. This is the
    // counterpart of the test above, where a confirmation without either is refused.
    f.ok("POST", "/api/v1/integrations/drafts/confirm?id=E", {{"journal_id", "MEMO"}});
    EXPECT_EQ(db_text(f.db, "SELECT period_number || '/' || fiscal_year FROM transactions"), "9/2023");
}

// Six threads confirm the same draft through the function itself, without HTTP in between. The
// first one to claim the draft books it; the other five must get an error, not a second
// transaction.
TEST(IntegrationDrafts, ConcurrentConfirmationsBookOnce) {
    Integrations f;
    const std::string id = f.create({{"provider", "mollie"}, {"name", "M1"}, {"credentials", json::object()},
                                     {"sync_journal_id", "MEMO"}});
    f.draft("E", id, "'high'", "pending_review", balanced("2024-03-15"));
    std::atomic<int> confirmed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        // The loop variable is captured by copy because it changes while the threads run. The rest
        // is captured by reference, which is valid because the threads are joined before those
        // objects go out of scope.
        threads.emplace_back([&, i] {
            auto r = ig::confirm_draft(f.server.state(), "E", "default", std::nullopt, i % 2 == 0);
            if (r) ++confirmed;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(confirmed.load(), 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 1);
}

// Edits sent while their drafts are confirmed, each pair released together: an edit lands
// before the booking and is booked, or is refused; every booking is what its draft says.
TEST(IntegrationDrafts, AnEditRacingItsConfirmationIsBookedOrRefused) {
    Integrations f;
    const std::string id = f.create({{"provider", "mollie"}, {"name", "M1"}, {"credentials", json::object()},
                                     {"sync_journal_id", "MEMO"}});
    std::string edited = balanced("2024-03-15");
    // Raises both amounts, so the edited suggestion still balances, at 101.00. The search starts
    // from the beginning each time and ends because "101.00" does not itself contain "100.00".
    for (auto at = edited.find("100.00"); at != std::string::npos; at = edited.find("100.00")) {
        edited.replace(at, 6, "101.00");
    }
    const json edit{{"suggestion", json::parse(edited)}};
    constexpr int kDrafts = 6;
    for (int round = 0; round < 4; ++round) {
        std::vector<std::string> drafts;
        for (int i = 0; i < kDrafts; ++i) {
            drafts.push_back("D" + std::to_string(round) + "-" + std::to_string(i));
            f.draft(drafts.back(), id, "'high'", "pending_review", balanced("2024-03-15"));
        }
        // Each thread writes one element of its own, so the vectors need no lock. They get their
        // full size here, since growing them while threads write would move the elements.
        std::vector<int> confirmed(kDrafts);
        std::vector<int> updated(kDrafts);
        // The count has to equal the number of threads, 2 x 6 = 12: nobody passes until the last
        // one has arrived. With a higher count they would wait forever.
        std::latch start(2 * kDrafts);
        std::vector<std::thread> threads;
        for (int i = 0; i < kDrafts; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                confirmed[i] = f.call("POST", "/api/v1/integrations/drafts/confirm?id=" + drafts[i], json::object()).status;
            });
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                updated[i] = f.call("POST", "/api/v1/integrations/drafts/update?id=" + drafts[i], edit).status;
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < kDrafts; ++i) {
            // The confirmation must succeed whichever request wins; an edit may change what is
            // booked but may not prevent it. The edit itself may come too late and then gets 404.
            EXPECT_EQ(confirmed[i], 200) << drafts[i];
            EXPECT_TRUE(updated[i] == 200 || updated[i] == 404) << drafts[i] << " " << updated[i];
            // The draft's transaction_id is cast to an integer so that it can be compared with the
            // number in the lines.
            const std::string booked = db_text(
                f.db, "SELECT group_concat(amount, ',') FROM (SELECT l.amount FROM transaction_lines l JOIN "
                      "integration_events e ON CAST(e.transaction_id AS INTEGER) = l.transaction_id WHERE e.id = '" +
                          drafts[i] + "' ORDER BY l.line_nr)");
            // Reads the amounts back from the stored suggestion: the debit, or the credit where
            // the debit is the text '0'. For balanced() that gives 100.00 twice. The key of
            // json_each is the position in the array, so the order matches line_nr.
            const std::string drafted = db_text(
                f.db, "SELECT group_concat(v, ',') FROM (SELECT CASE json_extract(l.value, '$.debit') WHEN '0' THEN "
                      "json_extract(l.value, '$.credit') ELSE json_extract(l.value, '$.debit') END AS v FROM "
                      "integration_events e, json_each(e.suggested_lines_json, '$.lines') l WHERE e.id = '" +
                          drafts[i] + "' ORDER BY l.key)");
            EXPECT_EQ(booked, drafted) << drafts[i];
            // Ties the replies to the books: if the edit was answered with 200, its 101.00 must
            // have been booked. An edit accepted after the booking would show up here as 100.00
            // beside a 200.
            EXPECT_EQ(booked, updated[i] == 200 ? "101.00,101.00" : "100.00,100.00") << drafts[i];
        }
    }
    // Four rounds of six drafts make 24 transactions, so every draft was booked exactly once.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 4 * kDrafts);
}

TEST(Integrations, ConsentStart) {
    ScopedEnv env;
    // Set before the server is created, so the setting is in place when it starts. Without it a
    // config with mock_base_url is refused, as CreateRefusalsWriteNothing shows, and the Yapily
    // part could not be pointed at the local server.
    env.set("VORANDEL_TEST_PROVIDER_URLS", "1");
    Integrations f;
    const std::string tink =
        f.create({{"provider", "tink"}, {"name", "T"}, {"credentials", {{"client_id", "cid"}, {"client_secret", "s"}}},
                  {"config", {{"redirect_uri", "https://x.example/cb"}}}});
    auto r = f.ok("POST", "/api/v1/integrations/psd2/start-consent", {{"id", tink}, {"bank_id", "ing"}});
    const std::string consent = r["consent_id"];
    EXPECT_TRUE(std::regex_match(consent, std::regex("psd2_[0-9a-f]{32}")));
    std::smatch m;
    // The match results point into this string, so it needs a name and has to live as long as m,
    // which is read again below.
    const std::string url = r["authorize_url"];
    // The whole query is fixed up to its end, with the redirect address percent-encoded. The
    // captured group is the state, 64 hex digits, which must equal the one stored with the
    // consent; ASSERT is used because that comparison needs the match.
    ASSERT_TRUE(std::regex_search(
        url, m,
        std::regex("/authorize/\\?client_id=cid&redirect_uri=https%3A%2F%2Fx\\.example%2Fcb&market=NL&state=([0-9a-f]{64})"
                   "&scope=accounts:read,transactions:read$")))
        << url;
    EXPECT_EQ(db_text(f.db, "SELECT status || '|' || state || '|' || bank_id FROM psd2_consents WHERE id = '" + consent +
                                "'"),
              "pending|" + m[1].str() + "|ing");

    const std::string mollie = f.create({{"provider", "mollie"}, {"name", "M"}, {"credentials", json::object()}});
    EXPECT_EQ(error_key(f.call("POST", "/api/v1/integrations/psd2/start-consent", {{"id", mollie}, {"bank_id", "ing"}})),
              "error.integrations.config");
    // Only the tink consent exists: the refused request for a provider without such a flow stored
    // nothing.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM psd2_consents"), 1);

    // Yapily: the aggregator is asked, and its consent id is stored sealed.
    FakeHttpServer yapily;
    std::string authorization;
    yapily.route("POST", "/account-auth-requests", [&](const api::Request& req) {
        // The header is kept in an outer variable and compared after the call. It is safe to read
        // then, since the reply from this handler has to arrive before start-consent can answer.
        authorization = req.header("authorization").value_or("");
        auto body = json::parse(req.body);
        EXPECT_EQ(body["institutionId"], "ing");
        EXPECT_EQ(body["callback"], "https://x.example/cb");
        return api::Response::json(201, R"({"data":{"id":"ext-123","authorisationUrl":"https://bank.example/auth"}})");
    });
    // Answers 400 with 300 characters that are not JSON, so the error path must cope with a body
    // it cannot parse.
    yapily.route("POST", "/refuse/account-auth-requests", [](const api::Request&) {
        return api::Response::json(400, std::string(300, 'x'));
    });
    const std::string y = f.create({{"provider", "yapily"}, {"name", "Y"},
                                    {"credentials", {{"application_id", "app"}, {"application_secret", "pw"}}},
                                    {"config", {{"redirect_uri", "https://x.example/cb"}, {"mock_base_url", yapily.base_url()}}}});
    auto started = f.ok("POST", "/api/v1/integrations/psd2/start-consent", {{"id", y}, {"bank_id", "ing"}});
    EXPECT_EQ(started["authorize_url"], "https://bank.example/auth");
    // This is Basic authentication made from application_id and application_secret, which shows
    // that the stored credentials were decrypted for the request.
    EXPECT_EQ(authorization, "Basic YXBwOnB3");
    const std::string sealed = db_text(f.db, "SELECT external_consent_id FROM psd2_consents WHERE id = '" +
                                                 started["consent_id"].get<std::string>() + "'");
    // The stored text has a version prefix and is not the id itself. Opening it with the store's
    // master key must give back ext-123, the id the aggregator returned.
    EXPECT_TRUE(sealed.starts_with("v1:"));
    auto opened = ig::decrypt_secret_text(f.server.state().integrations->store.master_key, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "ext-123");

    // The extra path in the base address leads to the refusing route: "/refuse" is put before
    // "/account-auth-requests". No second server is needed.
    f.ok("POST", "/api/v1/integrations/update?id=" + y,
         {{"config", {{"redirect_uri", "https://x.example/cb"}, {"mock_base_url", yapily.base_url() + "/refuse"}}}});
    EXPECT_EQ(error_key(f.call("POST", "/api/v1/integrations/psd2/start-consent", {{"id", y}, {"bank_id", "ing"}})),
              "error.integrations.provider");

    // Payout matching finds nothing to match until settlements are stored.
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/match-payouts?id=" + mollie), (json{{"matched", 0}}));
}

// Checks the small helpers at their limits, without a server: cutting text, percent-encoding,
// base64, encryption and the rule that decides when a sync is due.
TEST(IntegrationHelpers, TextAndCrypto) {
    EXPECT_EQ(ig::truncate_with_ellipsis(std::string(200, 'a'), 200), std::string(200, 'a'));
    // A text of exactly 200 characters is kept, and one of 201 is cut to 200 and then gets the
    // ellipsis. The result is therefore longer than the limit by that one character, which takes
    // three bytes in UTF-8.
    EXPECT_EQ(ig::truncate_with_ellipsis(std::string(201, 'a'), 200), std::string(200, 'a') + "\xE2\x80\xA6");
    std::string two_byte;
    // 150 times a two-byte character is 300 bytes but 150 characters. That it comes back whole
    // under a limit of 200 shows that characters are counted, not bytes, so a cut cannot split
    // one.
    for (int i = 0; i < 150; ++i) two_byte += "\xC3\xA9";
    EXPECT_EQ(ig::truncate_with_ellipsis(two_byte, 200), two_byte);
    EXPECT_EQ(ig::truncate_with_ellipsis("abc", 0), "\xE2\x80\xA6");
    // Letters and - . _ ~ stay as they are. A space becomes %20 rather than a plus, a real plus
    // becomes %2B, and a character beyond ASCII is encoded byte by byte, so é gives %C3%A9.
    EXPECT_EQ(ig::percent_encode_component("a b/é%-._~+"), "a%20b%2F%C3%A9%25-._~%2B");

    // Canonical base64 only: stray bits in the last character are refused.
    EXPECT_TRUE(api::integrations::base64_decode("QQ=="));
    EXPECT_FALSE(api::integrations::base64_decode("QR=="));
    EXPECT_FALSE(api::integrations::base64_decode("QUJ="));

    ig::MasterKey key{};
    key[0] = 7;
    auto a = ig::encrypt_credentials(key, "{}");
    auto b = ig::encrypt_credentials(key, "{}");
    ASSERT_TRUE(a && b);
    // The same key and text must give different blobs, which calls for a fresh nonce each time.
    // The size is 2 bytes of text, 12 of nonce and 16 of tag, so 30.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->size(), 30U);
    EXPECT_EQ(*ig::decrypt_credentials(key, *a), "{}");
    auto flipped = *a;
    // One changed bit must make the whole blob unreadable: decryption returns an error, not
    // altered text.
    flipped[13] ^= 1;
    EXPECT_EQ(ig::decrypt_credentials(key, flipped).error(), "decrypt failed (wrong master-key or corrupt blob)");
    // Nonce and tag alone take 28 bytes, so 27 cannot be a blob and is refused with a message of
    // its own. The empty text below encrypts to the smallest valid blob and must open again.
    EXPECT_EQ(ig::decrypt_credentials(key, std::vector<std::uint8_t>(27)).error(), "ciphertext too short");
    auto empty = ig::encrypt_credentials(key, "");
    EXPECT_EQ(*ig::decrypt_credentials(key, *empty), "");

    // Due: whole minutes since the last sync against the interval; unreadable times are due.
    ig::Integration i;
    i.sync_interval_minutes = 15;
    // Taken once and used for both sides of each comparison, so the time the test itself takes
    // does not shift the result at the boundary.
    const auto now = std::chrono::system_clock::now();
    // 14 minutes and 59 seconds count as 14 whole minutes, less than 15, so the integration is not
    // due; at exactly 15 it is.
    i.last_sync_at = format_rfc3339(now - std::chrono::minutes(14) - std::chrono::seconds(59));
    EXPECT_FALSE(ig::integration_is_due(i, now));
    i.last_sync_at = format_rfc3339(now - std::chrono::minutes(15));
    EXPECT_TRUE(ig::integration_is_due(i, now));
    i.last_sync_at = "gisteren";
    EXPECT_TRUE(ig::integration_is_due(i, now));
    // A last sync in the future gives a negative number of minutes, which is below the interval. A
    // clock that was set back thus delays the next sync, while an unreadable time triggers it.
    i.last_sync_at = format_rfc3339(now + std::chrono::minutes(5));
    EXPECT_FALSE(ig::integration_is_due(i, now));
}
