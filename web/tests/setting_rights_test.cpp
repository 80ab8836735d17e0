// Who may change a setting, over HTTP: a company setting needs `admin.settings` in its
// company, an installation setting needs it system-wide whichever company is named, the
// small-business scheme's own keys are left to its routes, and every change is in the
// audit log under the user who made it, a secret only as set or cleared.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_server.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using Headers = std::multimap<std::string, std::string>;

json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

std::string error_key(const HttpResult& r) {
    const json body = body_of(r);
    return body.is_object() && body.contains("error_key") ? body["error_key"].get<std::string>() : "<" + r.body + ">";
}
// The error text of a refusal; "" for the authentication layer's bare refusal.
std::string error_text(const HttpResult& r) {
    const json body = body_of(r);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : r.body;
}

// Company `acme` beside `default`. boss administers the installation; in acme, junior is
// linked in no group, clerk is a Boekhouder (no `admin.settings`), keeper is in a group
// that grants only `admin.settings`, and chief administers acme alone. loner is linked to
// `default` in no group.
struct Office {
    TestServer server;
    fs::path db = server.db_file();
    TestUser boss = create_user_with_session(db, "boss");
    TestUser junior, clerk, keeper, chief, loner;

    Office() {
        create_company(db, "acme", "Acme BV");
        db_exec(db,
                "INSERT INTO groups (id, company_id, name) VALUES ('grp_instellingen', 'acme', 'Instellingen');"
                "INSERT INTO group_permissions (company_id, group_id, permission_key) "
                "VALUES ('acme', 'grp_instellingen', 'admin.settings')");
        junior = create_user_with_session(db, "junior", {}, {"acme"});
        clerk = create_user_with_session(db, "clerk", {{"acme", "Boekhouder"}}, {"acme"});
        keeper = create_user_with_session(db, "keeper", {{"acme", "Instellingen"}}, {"acme"});
        chief = create_user_with_session(db, "chief", {{"acme", "Admin"}}, {"acme"});
        loner = create_user_with_session(db, "loner", {}, {"default"});
    }

    HttpResult save(const TestUser& who, const std::string& key, const std::string& value,
                    const std::string& company = "") const {
        // The company in the query as well: the authentication layer tests that one.
        json body = {{"key", key}, {"value", value}};
        if (!company.empty()) body["company_id"] = company;
        const std::string query = company.empty() ? "" : "?company_id=" + company;
        return server.client().post("/api/v1/settings" + query, body.dump(), session_headers(who));
    }
    // The row of the company itself ("<none>" when it has none).
    std::string stored(const std::string& company, const std::string& key) const {
        if (db_scalar(db, "SELECT COUNT(*) FROM settings WHERE company_id = '" + company + "' AND key = '" + key +
                              "'") == 0) {
            return "<none>";
        }
        return db_text(db, "SELECT value FROM settings WHERE company_id = '" + company + "' AND key = '" + key + "'");
    }
    // The setting changes of a company as its audit log lists them, oldest first.
    json changes(const std::string& company) const {
        auto r = server.client().get("/api/v1/audit?company_id=" + company + "&entity_type=setting&per_page=500",
                                     session_headers(boss));
        EXPECT_EQ(r.status, 200) << r.body;
        json items = body_of(r)["items"];
        std::reverse(items.begin(), items.end());
        return items;
    }
};

}  // namespace

// The office gives a junior a login to acme in no group yet: the junior, and a Boekhouder
// without the settings right, change none of acme's settings (the weekly figures' mail
// recipient, the account a generated booking uses); the holder of `admin.settings` in
// acme does, without being an administrator.
TEST(CompanySettingRights, SavedOnlyWithTheSettingsRightInTheCompany) {
    Office o;
    struct Case {
        std::string key, value;
    };
    const std::vector<Case> keys = {
        {"weekly_summary_recipient", "buiten@example.com"},
        {"accountant_email", "buiten@example.com"},
        {"fx_gain_account", "80099"},
    };
    for (const auto& c : keys) {
        for (const TestUser* who : {&o.junior, &o.clerk}) {
            auto refused = o.save(*who, c.key, c.value, "acme");
            EXPECT_EQ(refused.status, 400) << who->username << " " << c.key << " " << refused.body;
            EXPECT_EQ(error_key(refused), "error.permission_denied") << who->username << " " << c.key;
            EXPECT_EQ(o.stored("acme", c.key), "<none>") << who->username << " " << c.key;
        }
        // The company named in the query alone is held to the same right.
        auto by_query = o.server.client().post("/api/v1/settings?company_id=acme",
                                               json{{"key", c.key}, {"value", c.value}}.dump(),
                                               session_headers(o.junior));
        EXPECT_EQ(error_key(by_query), "error.permission_denied") << c.key;
        EXPECT_EQ(o.stored("acme", c.key), "<none>") << c.key;

        auto saved = o.save(o.keeper, c.key, c.value, "acme");
        ASSERT_EQ(saved.status, 200) << c.key << " " << saved.body;
        EXPECT_EQ(body_of(saved), (json{{"status", "saved"}, {"key", c.key}}));
        EXPECT_EQ(o.stored("acme", c.key), c.value);
    }
    // The right in acme reaches acme only.
    auto elsewhere = o.save(o.keeper, "accountant_email", "buiten@example.com", "default");
    EXPECT_EQ(elsewhere.status, 403) << elsewhere.body;
    EXPECT_EQ(o.stored("default", "accountant_email"), "");

    // Reading stays open to whoever works in the company.
    auto read = o.server.client().get("/api/v1/settings/get?company_id=acme&key=accountant_email",
                                      session_headers(o.junior));
    EXPECT_EQ(body_of(read), (json{{"key", "accountant_email"}, {"value", "buiten@example.com"}}));
}

// The session length and the public address act on every company: a company's own
// administrator, or a holder of the settings right in a company, may not change them,
// nor may a user of company "default" without the right; the installation's
// administrator does, and the next sign-in gets a session of the new length.
TEST(InstallationSettingRights, SessionLengthAndPublicAddressNeedTheSystemWideRight) {
    Office o;
    struct Case {
        const TestUser* who;
        std::string company;
        std::string reason;  // the refusal's text; "" when the authentication layer refuses
    };
    const std::vector<Case> refusals = {
        {&o.loner, "default", "error.access_denied.admin_only"},
        {&o.chief, "acme", "error.access_denied.admin_only"},
        {&o.keeper, "acme", "error.access_denied.admin_only"},
        {&o.chief, "default", ""},
    };
    for (const std::string key : {"session_duration_hours", "public_base_url"}) {
        for (const auto& c : refusals) {
            auto r = o.save(*c.who, key, "8760", c.company);
            EXPECT_EQ(r.status, 403) << c.who->username << " " << key << " " << r.body;
            EXPECT_EQ(error_text(r), c.reason) << c.who->username << " " << key;
            EXPECT_EQ(o.stored("acme", key), "<none>") << c.who->username << " " << key;
        }
    }
    EXPECT_EQ(o.stored("default", "session_duration_hours"), "24");
    EXPECT_EQ(o.stored("default", "public_base_url"), "<none>");

    ASSERT_EQ(o.save(o.boss, "session_duration_hours", "48").status, 200);
    ASSERT_EQ(o.save(o.boss, "public_base_url", "https://boeken.example.nl").status, 200);
    EXPECT_EQ(o.stored("default", "session_duration_hours"), "48");
    EXPECT_EQ(o.stored("default", "public_base_url"), "https://boeken.example.nl");

    auto login = o.server.client().post("/api/v1/auth/login", json{{"username", "clerk"}, {"password", "secret"}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    // The session made at this sign-in, in hours from now: 48 less the moments since.
    const std::int64_t minutes_left = db_scalar(
        o.db, "SELECT CAST(round((julianday(expires_at) - julianday('now')) * 1440) AS INTEGER) FROM sessions "
              "WHERE user_id = 'u-clerk' ORDER BY expires_at DESC LIMIT 1");
    EXPECT_LE(minutes_left, 48 * 60);
    EXPECT_GE(minutes_left, 48 * 60 - 5);
}

// Every change of a setting is on record naming who made it, in the company the setting
// belongs to; a secret is recorded as set or cleared and never by its value, and the
// mask sent back (which changes nothing) adds no entry.
TEST(SettingChanges, TheAuditLogNamesWhoChangedEachSetting) {
    Office o;
    ASSERT_EQ(o.save(o.keeper, "weekly_summary_recipient", "buiten@example.com", "acme").status, 200);
    ASSERT_EQ(o.save(o.boss, "session_duration_hours", "12").status, 200);
    ASSERT_EQ(o.save(o.boss, "smtp_password", "geheim-wachtwoord").status, 200);
    ASSERT_EQ(o.save(o.boss, "smtp_password", "********").status, 200);
    EXPECT_EQ(o.stored("default", "smtp_password"), "geheim-wachtwoord");
    ASSERT_EQ(o.save(o.boss, "smtp_password", "").status, 200);
    // A refused save leaves nothing on record.
    ASSERT_EQ(o.save(o.junior, "accountant_email", "buiten@example.com", "acme").status, 400);

    const auto entries_of = [&](const std::string& company) {
        std::vector<std::string> out;
        for (const auto& item : o.changes(company)) {
            EXPECT_EQ(item["action"], "setting_save");
            out.push_back(item["username"].get<std::string>() + " " + item["entity_id"].get<std::string>() + " " +
                          item["details"].get<std::string>());
        }
        return out;
    };
    EXPECT_EQ(entries_of("acme"), (std::vector<std::string>{"keeper weekly_summary_recipient value=buiten@example.com"}));
    EXPECT_EQ(entries_of("default"), (std::vector<std::string>{"boss session_duration_hours value=12",
                                                               "boss smtp_password set", "boss smtp_password cleared"}));
    EXPECT_EQ(db_scalar(o.db, "SELECT COUNT(*) FROM audit_log WHERE details LIKE '%geheim%' OR entity_id LIKE "
                              "'%geheim%' OR action LIKE '%geheim%'"),
              0);
}

// The small-business scheme is switched on and off only through its own routes, which
// check the start date and record the stretches it covered: the general save refuses its
// keys naming the route to use, also to an administrator, and stores nothing.
TEST(SchemeSettings, TheGeneralSaveNamesTheSchemesOwnRoute) {
    Office o;
    struct Case {
        std::string key, value, route;
    };
    const std::vector<Case> cases = {
        {"kor_enabled", "true", "/api/v1/kor/enable"},
        {"kor_enabled", "false", "/api/v1/kor/disable"},
        {"kor_start_date", "2025-01-01", "/api/v1/kor/enable"},
        {"kor_history", "2020-01-01/2025-01-01", "/api/v1/kor/disable"},
    };
    for (const auto& c : cases) {
        for (const TestUser* who : {&o.boss, &o.keeper}) {
            auto r = o.save(*who, c.key, c.value, "acme");
            EXPECT_EQ(r.status, 400) << who->username << " " << c.key << " " << r.body;
            EXPECT_EQ(body_of(r)["error_key"], "error.settings.use_route") << r.body;
            EXPECT_EQ(body_of(r)["error_params"], (json{{"key", c.key}, {"route", c.route}})) << r.body;
            EXPECT_EQ(o.stored("acme", c.key), "<none>") << c.key;
        }
    }
    // Without the settings right the refusal is the permission's.
    EXPECT_EQ(error_key(o.save(o.junior, "kor_enabled", "true", "acme")), "error.permission_denied");

    // The route named is the one that switches the scheme on.
    auto enabled = o.server.client().post("/api/v1/kor/enable?company_id=acme",
                                          json{{"company_id", "acme"}, {"start_date", "2025-01-01"}}.dump(),
                                          session_headers(o.keeper));
    ASSERT_EQ(enabled.status, 200) << enabled.body;
    EXPECT_EQ(o.stored("acme", "kor_enabled"), "true");
    EXPECT_EQ(o.stored("acme", "kor_start_date"), "2025-01-01");
}
