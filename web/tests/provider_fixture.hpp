#pragma once
// Shared by the provider tests: a server that honours `mock_base_url`, an administrator
// of company "default", a recording stand-in for the outside service on loopback, and
// short-hands to create, test and sync an integration over HTTP.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_http_server.hpp"
#include "test_server.hpp"
#include "vorandel/api/integrations/payroll.hpp"

namespace provider_testing {

using json = nlohmann::ordered_json;
using Headers = std::multimap<std::string, std::string>;

// SQL over an event row: its draft's lines as "account debit/credit", joined by blanks
// (empty without lines).
inline const std::string kDraftLines =
    "COALESCE((SELECT group_concat(json_extract(l.value, '$.account_id') || ' ' || json_extract(l.value, '$.debit') "
    "|| '/' || json_extract(l.value, '$.credit'), ' ') FROM json_each(suggested_lines_json, '$.lines') l), '')";

inline std::string error_key(const vorandel::test_support::HttpResult& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error_key", "") : "";
}

// The environment switch is set before the server starts and lives as long as it.
struct TestUrlsAllowed {
    vorandel::test_support::ScopedEnv env;
    TestUrlsAllowed() { env.set("VORANDEL_TEST_PROVIDER_URLS", "1"); }
};

struct ProviderFixture : TestUrlsAllowed {
    vorandel::test_support::TestServer server;
    std::filesystem::path db = server.db_file();
    Headers admin = vorandel::test_support::session_headers(vorandel::test_support::create_user_with_session(db, "boss"));
    vorandel::test_support::FakeHttpServer fake;

    vorandel::test_support::HttpResult call(const std::string& method, const std::string& path,
                                            const json& body = nullptr) const {
        return server.client().request(method, path, body.is_null() ? "" : body.dump(), admin);
    }
    json ok(const std::string& method, const std::string& path, const json& body = nullptr) const {
        auto r = call(method, path, body);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // A new integration of company "default"; `config` gets `mock_base_url` pointing at
    // the fake unless it names one itself. Names are unique per company: without one the
    // provider id and a sequence number are used.
    std::string create(const std::string& provider, const json& credentials, json config = json::object(),
                       bool sandbox = false, std::string name = {}) {
        if (config.is_object() && !config.contains("mock_base_url")) config["mock_base_url"] = fake.base_url();
        if (name.empty()) name = provider + " " + std::to_string(++created_);
        json body{{"provider", provider}, {"name", name}, {"sandbox", sandbox}, {"credentials", credentials},
                  {"config", config}};
        return ok("POST", "/api/v1/integrations/", body).value("id", "");
    }
    vorandel::test_support::HttpResult test(const std::string& id) const {
        return call("POST", "/api/v1/integrations/test?id=" + id);
    }
    vorandel::test_support::HttpResult sync(const std::string& id) const {
        return call("POST", "/api/v1/integrations/sync?id=" + id);
    }
    // An account in the chart of company "default" (balance accounts below 4).
    void add_account(const std::string& id) const {
        exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('default', '" + id +
             "', 'Rekening " + id + "', '" + (id < "4" ? "Balance" : "ProfitLoss") + "')");
    }
    // The accounts of the default payroll mapping, without which a payroll integration is
    // not saved.
    void add_payroll_accounts() const {
        for (const auto& field : vorandel::api::integrations::kPayrollAccountFields) {
            add_account(vorandel::api::integrations::default_payroll_booking_config().*field.account);
        }
    }
    // What the API shows of an integration's last sync (GET /integrations) and of its
    // newest run row (GET /integrations/runs): "<status>|<error>|<cursor> run
    // <status>|<error>", "null" for an absent value.
    std::string shown(const std::string& id) const {
        const auto text_of = [](const json& object, const char* key) {
            const auto it = object.find(key);
            if (it == object.end() || it->is_null()) return std::string("null");
            return it->is_string() ? it->get<std::string>() : it->dump();
        };
        std::string out = "not listed";
        const json list = ok("GET", "/api/v1/integrations/");
        for (const auto& item : list.value("items", json::array())) {
            if (text_of(item, "id") == id) {
                out = text_of(item, "last_sync_status") + "|" + text_of(item, "last_sync_error") + "|" +
                      text_of(item, "last_cursor");
            }
        }
        const json runs = ok("GET", "/api/v1/integrations/runs?id=" + id);
        const json& items = runs.contains("items") ? runs["items"] : runs;
        out += " run ";
        out += items.empty() ? std::string("none") : text_of(items[0], "status") + "|" + text_of(items[0], "error");
        return out;
    }
    // The integration's drafts are confirmed into a memorial journal "MEMO".
    void confirm_into_memorial(const std::string& id) const {
        if (count("SELECT COUNT(*) FROM journals WHERE company_id = 'default' AND id = 'MEMO'") == 0) {
            exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEMO', "
                 "'Memoriaal', 'Memorial')");
        }
        ok("POST", "/api/v1/integrations/update?id=" + id, {{"sync_journal_id", "MEMO"}});
    }
    // Confirms every draft still waiting, over HTTP; answers how many booked.
    int confirm_all() const {
        int booked = 0;
        const json ids = json::parse(text("SELECT COALESCE(json_group_array(id), '[]') FROM (SELECT id FROM "
                                          "integration_events WHERE match_status = 'pending_review' ORDER BY "
                                          "processed_at, id)"));
        for (const auto& draft : ids) {
            auto r = call("POST", "/api/v1/integrations/drafts/confirm?id=" + draft.get<std::string>(), json::object());
            EXPECT_EQ(r.status, 200) << r.body;
            booked += r.status == 200;
        }
        return booked;
    }
    // The drafts of `integration` held because another connection of the company booked
    // their item before, each naming that booking in its one issue: their external ids in
    // order, comma-joined.
    std::string held_as_booked_before(const std::string& integration) const {
        return text(
            "SELECT COALESCE(group_concat(external_id, ','), '') FROM (SELECT n.external_id FROM integration_events n "
            "JOIN integration_events o ON o.company_id = n.company_id AND o.provider = n.provider AND o.external_id = "
            "n.external_id AND o.integration_id <> n.integration_id AND o.transaction_id IS NOT NULL WHERE "
            "n.integration_id = '" +
            integration +
            "' AND n.match_status = 'pending_review' AND json_extract(n.suggested_lines_json, '$.issues') = "
            "json_array('integrations.draft.issue.already_booked|transaction_id=' || o.transaction_id || "
            "'&draft_id=' || o.id) ORDER BY n.external_id)");
    }
    // Books every draft of connection `id` by hand, deletes it and makes the connection
    // again on the same account (credentials and `config`), now booking on its own: its
    // first sync books nothing, every item of `held` (external ids in order) comes back
    // held naming its booking, and such a draft is refused when confirmed. Answers the new
    // connection's id. `before_sync` prepares the new connection (a cursor).
    std::string made_again_books_nothing_twice(const std::string& id, const std::string& provider,
                                               const json& credentials, json config, const std::string& held,
                                               const std::function<void(const std::string&)>& before_sync = {}) {
        confirm_into_memorial(id);
        EXPECT_GT(confirm_all(), 0);
        const std::int64_t booked = count("SELECT COUNT(*) FROM transactions");
        EXPECT_EQ(ok("POST", "/api/v1/integrations/delete?id=" + id),
                  (json{{"deleted", true}, {"rejected_drafts", json::array()}}));
        config["auto_confirm_mode"] = "always";
        const std::string again = create(provider, credentials, config);
        confirm_into_memorial(again);
        if (before_sync) before_sync(again);
        auto synced = sync(again);
        EXPECT_EQ(synced.status, 200) << synced.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), booked);
        EXPECT_EQ(held_as_booked_before(again), held);
        const std::string first = held.substr(0, held.find(','));
        auto refused = call("POST",
                            "/api/v1/integrations/drafts/confirm?id=" +
                                text("SELECT id FROM integration_events WHERE integration_id = '" + again +
                                     "' AND external_id = '" + first + "' AND match_status = 'pending_review'"),
                            json::object());
        EXPECT_EQ(error_key(refused), "error.integrations.config") << refused.body;
        EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), booked);
        return again;
    }
    void exec(const std::string& sql) const { vorandel::test_support::db_exec(db, sql); }
    std::string text(const std::string& sql) const { return vorandel::test_support::db_text(db, sql); }
    std::int64_t count(const std::string& sql) const { return vorandel::test_support::db_scalar(db, sql); }

private:
    int created_ = 0;
};

}  // namespace provider_testing
