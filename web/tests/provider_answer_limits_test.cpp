// Provider answers beyond the limits for outside JSON (nested too deep, too large): the
// sync fails with the provider's error, by hand and in the scheduled pass, and the server
// keeps serving.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "jobs_fixture.hpp"
#include "provider_fixture.hpp"
#include "vorandel/web/clock.hpp"
#include "vorandel/web/integrations_job.hpp"

namespace web = vorandel::web;
using provider_testing::error_key;
using provider_testing::json;

namespace {

// The payroll totals answer that once brought the server down, nested 60,000 deep.
std::string deep_totals_answer() {
    return R"({"employeeCount":1,"grossWages":"1.00","x":)" + std::string(60000, '[') + std::string(60000, ']') + "}";
}

struct LimitsFixture : provider_testing::ProviderFixture {
    // An active Tink consent (token "tok-1") for account "acc-1" of the integration.
    void activate_tink_consent(const std::string& integration) {
        fake.reply("POST", "/api/v1/oauth/token", 200, R"({"access_token":"tok-1","expires_in":7200})");
        auto started = ok("POST", "/api/v1/integrations/psd2/start-consent", {{"id", integration}, {"bank_id", "acc-1"}});
        const std::string state =
            text("SELECT state FROM psd2_consents WHERE id = '" + started.value("consent_id", "") + "'");
        auto r = server.client().get("/api/v1/integrations/psd2/callback?state=" + state + "&code=c1");
        ASSERT_EQ(r.status, 303) << r.body;
        ASSERT_NE(r.header("location").value_or("").find("consent_active"), std::string::npos);
    }
};

}  // namespace

TEST(ProviderAnswerLimits, OverDeepOrOversizedAnswersFailTheSyncAndTheServerStaysUp) {
    LimitsFixture f;
    jobs_testing::LogCapture log;
    struct Case {
        const char* provider;
        json credentials;
        json config;
        const char* path;  // the request the sync makes first
    };
    const Case cases[] = {
        {"employes", {{"api_key", "k"}}, {{"company_id", "4711"}}, "/companies/4711/payruns/2024-03/totals"},
        {"mollie",
         {{"api_key", "test_x"}},
         {{"bank_mollie_account_id", "1105"}, {"default_revenue_account_id", "8000"}},
         "/payments"},
        {"woocommerce",
         {{"consumer_key", "ck_a"}, {"consumer_secret", "cs_b"}},
         {{"bank_webshop_account_id", "1107"}, {"default_revenue_account_id", "8000"}, {"vat_account_id", "1500"}},
         "/orders"},
        {"pipedrive", {{"api_token", "t"}}, json::object(), "/organizations"},
        {"tink", {{"client_id", "cid"}, {"client_secret", "s"}}, {{"redirect_uri", "https://app.example/cb"}},
         "/data/v2/transactions"},
    };
    const std::string deep = deep_totals_answer();
    f.add_payroll_accounts();
    for (const auto& c : cases) {
        const std::string id = f.create(c.provider, c.credentials, c.config, std::string(c.provider) == "mollie");
        if (std::string(c.provider) == "employes") {
            f.exec("UPDATE integrations SET last_cursor = '2024-02' WHERE id = '" + id + "'");
        }
        if (std::string(c.provider) == "tink") f.activate_tink_consent(id);
        f.fake.reply("GET", c.path, 200, deep);
        const int logged = log.count("JSON nested deeper than 256 levels");
        auto r = f.sync(id);
        EXPECT_GT(log.count("JSON nested deeper than 256 levels"), logged) << c.provider;
        EXPECT_EQ(r.status, 400) << c.provider << ": " << r.body;
        EXPECT_EQ(error_key(r), "error.integrations.provider") << c.provider;
        EXPECT_EQ(f.text("SELECT last_sync_status || '|' || last_sync_error FROM integrations WHERE id = '" + id + "'"),
                  "error|error.integrations.provider")
            << c.provider;
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events"), 0);

    // An answer beyond the size limit is cut off while it arrives and fails alike.
    const std::string employes = f.text("SELECT id FROM integrations WHERE provider = 'employes'");
    f.fake.reply("GET", "/companies/4711/payruns/2024-03/totals", 200,
                 "[\"" + std::string(9 * 1024 * 1024, 'x') + "\"]");
    EXPECT_EQ(error_key(f.sync(employes)), "error.integrations.provider");
    EXPECT_TRUE(log.has("the answer is larger than 8388608 bytes")) << log.text();
    f.fake.reply("GET", "/companies/4711/payruns/2024-03/totals", 200, deep);

    // The scheduled pass (as after a restart) meets the same answers and fails each sync.
    const auto& state = f.server.state();
    web::TaskContext later{f.db, state.pool, state.integrations,
                           std::make_shared<web::ManualClock>(std::chrono::system_clock::now() + std::chrono::hours(24))};
    EXPECT_EQ(web::run_integrations_pass(later), 5U);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_runs WHERE \"trigger\" = 'scheduled' AND status = 'error' AND "
                      "error = 'error.integrations.provider'"),
              5);
    EXPECT_EQ(f.call("GET", "/api/v1/integrations/").status, 200);
}
