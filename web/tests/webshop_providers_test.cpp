// WooCommerce and Shopify: shop orders become integration events over real HTTP, a paid
// order with one draft of its total, revenue and VAT, against a recording stand-in for
// the shop on loopback; and the shop addresses that requests may never go to.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs_fixture.hpp"
#include "provider_fixture.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/api/integrations/public_address.hpp"
#include "vorandel/api/integrations/webshops.hpp"

namespace ig = vorandel::api::integrations;
namespace api = vorandel::api;
using provider_testing::error_key;
using provider_testing::kDraftLines;
using provider_testing::json;
using vorandel::Decimal;

namespace {

// Settings for the tests that name each account themselves: an order of 121.00 with 21.00 tax
// debits 1107 by 121.00 and credits 8000 by 100.00 and 1500 by 21.00. Tests that apply the
// `detailhandel` template leave out `vat_account_id` and expect the template's VAT accounts
// instead.
const json kAccounts = {{"bank_webshop_account_id", "1107"}, {"default_revenue_account_id", "8000"},
                        {"vat_account_id", "1500"}};

// The shop stand-in answers a path by one query parameter; a missing parameter is the
// key "", an unknown value answers an empty list.
struct WebshopFixture : provider_testing::ProviderFixture {
    // What a page answers with status 200: the exact body text and any extra headers, such as the
    // `Link` that announces a next page or the `Date` that gives the shop's clock.
    struct Page {
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // Guards `pages`, which the route handler reads during a sync and the test rewrites between
    // syncs.
    std::mutex mutex;
    std::map<std::string, Page> pages;

    // The handler looks its page up at request time, so pages set after this call are served too
    // and a later `set_page` changes the next answer without a new route. It copies `param` and
    // `empty_body` because it runs after this call has returned, and it reaches the fixture
    // through `this`, which must therefore outlive the requests.
    void serve(const std::string& path, const std::string& param, const std::string& empty_body) {
        fake.route("GET", path, [this, param, empty_body](const api::Request& r) {
            std::lock_guard lock(mutex);
            // The key is the decoded parameter: a request with `page_info=abc%252Bdef` finds the
            // page stored under `abc%2Bdef`. Shopify's first request has no `page_info`, so its
            // page is stored under "".
            auto it = pages.find(r.query_param(param).value_or(""));
            api::Response out = api::Response::json(200, it == pages.end() ? empty_body : it->second.body);
            if (it != pages.end()) {
                for (const auto& [name, value] : it->second.headers) out.set_header(name, value);
            }
            return out;
        });
    }
    // Replaces the whole page, headers included: setting a page again without headers drops the
    // `Link` or `Date` it had before.
    void set_page(const std::string& key, const json& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
        std::lock_guard lock(mutex);
        pages[key] = {body.dump(), std::move(headers)};
    }
    // Forgets pages and recorded requests but leaves the database alone, so connections, cursors
    // and stored events carry over and the next `queries` call sees just the next run.
    void reset() {
        std::lock_guard lock(mutex);
        pages.clear();
        fake.clear_requests();
    }
    // Runs a sync that must succeed and returns its answer. Parsing has exceptions turned off, so
    // a body that is not JSON yields a discarded value here instead of a throw, after the status
    // and body were reported.
    json sync_ok(const std::string& id) {
        auto r = sync(id);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Returns the query strings as they were sent, not decoded, so that tests can pin the
    // percent-encoding and the order of the parameters as well as the number of requests.
    std::vector<std::string> queries(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : fake.requests_to(path)) out.push_back(r.raw_query);
        return out;
    }
    // Reads the newest row for an order. An order can have several rows, one for each status it
    // was stored under, so `rowid DESC` picks the latest. `columns` is pasted into the SQL as an
    // expression, and no integration is filtered on, so a test with two shops that share an order
    // number must query by `integration_id` itself.
    std::string event(const std::string& external_id, const std::string& columns) const {
        return text("SELECT " + columns + " FROM integration_events WHERE external_id = '" + external_id +
                    "' ORDER BY rowid DESC LIMIT 1");
    }
};

// A WooCommerce order of 121.00 including 21.00 tax, created on 2024-03-05, which is the date its
// draft gets. `id` is JSON rather than an integer so that tests can also send a text id or a
// fraction.
json woo_order(const json& id, const std::string& status, const std::string& modified) {
    return {{"id", id},
            {"number", id.is_string() ? id.get<std::string>() : std::to_string(id.get<long long>())},
            {"status", status},
            {"date_created_gmt", "2024-03-05T10:12:00"},
            {"date_modified_gmt", modified},
            {"total", "121.00"},
            {"total_tax", "21.00"},
            {"billing", {{"first_name", "Jan"}, {"last_name", "Jansen"}}}};
}

// A paid order for the draft builder without any shop or HTTP. Both amounts must be parseable,
// because the parse results are dereferenced unchecked. A missing customer and an empty name are
// separate inputs with separate outcomes.
ig::WebshopOrder order_of(const std::string& total, const std::string& tax,
                          std::optional<std::string> customer = "Jan Jansen",
                          const std::string& created = "2024-07-15T10:00:00+02:00") {
    ig::WebshopOrder o;
    o.external_id = "7";
    o.number = "7";
    o.created_at = created;
    o.status = "paid";
    o.customer_name = std::move(customer);
    o.total = *Decimal::parse(total);
    o.total_tax = *Decimal::parse(tax);
    return o;
}

}  // namespace

// ---- the draft of an order ----

TEST(WebshopDrafts, PaidStatusesAndBookingSettings) {
    // Case does not matter but the whole text must match, so "Processing" is paid and " paid" with
    // its leading space is not. "refunded" is not a paid status here, though the Shopify sync
    // still drafts the sale of a refunded order, so this function is not the sole ground for a
    // draft.
    const std::pair<const char*, bool> statuses[] = {
        {"PAID", true},         {"Processing", true}, {"COMPLETED", true}, {"fulfilled", true},
        {"pending", false},     {"on-hold", false},   {"refunded", false}, {"cancelled", false},
        {"authorized", false},  {"partially_paid", false}, {"", false},    {" paid", false}};
    for (const auto& [status, paid] : statuses) EXPECT_EQ(ig::is_paid_order_status(status), paid) << status;

    auto read = [](const char* text) { return ig::read_webshop_booking_config(json::parse(text)); };
    // Text, empty text and null are three different inputs: null reads as absent without spoiling
    // the rest, while "" is kept as a value. `shop_url` has the wrong type but is no booking
    // setting, so it does no harm.
    auto all = read(R"({"bank_webshop_account_id":"1107","default_revenue_account_id":"","vat_account_id":null,
                        "auto_confirm_mode":"always","shop_url":5})");
    EXPECT_EQ(all.bank_webshop_account_id, "1107");
    EXPECT_EQ(all.default_revenue_account_id, "");  // empty text is present
    EXPECT_FALSE(all.vat_account_id);
    EXPECT_EQ(all.auto_confirm_mode, ig::AutoConfirmMode::Always);
    // Unreadable as a whole: every account absent.
    for (const char* bad : {R"({"bank_webshop_account_id":"1107","vat_account_id":1500})",
                            R"({"bank_webshop_account_id":"1107","auto_confirm_mode":"Always"})",
                            R"({"bank_webshop_account_id":"1107","auto_confirm_mode":1})", "[]"}) {
        // Three of these inputs hold a well-formed bank account next to one bad field, such as a
        // VAT account given as the number 1500 or the mode "Always" with a capital. That the bank
        // account is absent shows that nothing is kept from a config that is partly readable.
        auto c = read(bad);
        EXPECT_FALSE(c.bank_webshop_account_id) << bad;
        EXPECT_EQ(c.auto_confirm_mode, ig::AutoConfirmMode::Never) << bad;
    }
}

TEST(WebshopDrafts, LinesIssuesDatesAndDescriptions) {
    // The configs differ in which account is absent. `no_bank` lacks revenue and VAT too, yet its
    // drafts name just the bank, which fixes that the bank is checked first and that one missing
    // account is reported rather than a list of them.
    const ig::WebshopBookingConfig full{"1107", "8000", "1500", ig::AutoConfirmMode::Never};
    const ig::WebshopBookingConfig no_vat{"1107", "8000", std::nullopt, ig::AutoConfirmMode::Never};
    const ig::WebshopBookingConfig no_bank{std::nullopt, std::nullopt, std::nullopt, ig::AutoConfirmMode::Never};
    const ig::WebshopBookingConfig no_revenue{"1107", std::nullopt, "1500", ig::AutoConfirmMode::Never};
    const std::string dash = " \xE2\x80\x94 ";
    // The opening shared by the cases for 15 July with a named customer. The comparison is on the
    // serialized text, so key order, the "0" on the unused side of a line and the number of
    // decimals all count.
    const std::string head = R"({"date":"2024-07-15","description":"Webshop order 7)" + dash + R"(Jan Jansen",)";
    struct Case {
        const char* name;
        ig::WebshopOrder order;
        ig::WebshopBookingConfig config;
        std::string json;
    };
    // This is 2^96 - 1. Taking 0.5 from it needs ...334.5, one more digit than the mantissa can
    // hold, so the net amount would have to be rounded and the lines would no longer add up to the
    // total. The draft reports `amounts_invalid` instead.
    const std::string big = "79228162514264337593543950335";  // the largest mantissa
    // Net revenue is total minus tax: 121.00 - 21.00 = 100.00. With tax above the total it is a
    // negative credit, 10.00 - 15.00 = -5.00, which still balances since -5.00 + 15.00 = 10.00. An
    // issue in these cases empties `lines` altogether, so no half booking is proposed. A missing
    // VAT account matters just when there is tax to book. A customer that is absent becomes
    // "Onbekende klant", but an empty name is written as it is, and an empty creation time gives
    // an empty date.
    const Case cases[] = {
        {"three lines", order_of("121.00", "21.00"), full,
         head + R"("lines":[{"account_id":"1107","debit":"121.00","credit":"0","description":"Order 7"},)"
                R"({"account_id":"8000","debit":"0","credit":"100.00","description":"Omzet order 7"},)"
                R"({"account_id":"1500","debit":"0","credit":"21.00","description":"BTW order 7"}],"issues":[]})"},
        {"no tax needs no VAT account", order_of("12.50", "0.00"), no_vat,
         head + R"("lines":[{"account_id":"1107","debit":"12.50","credit":"0","description":"Order 7"},)"
                R"({"account_id":"8000","debit":"0","credit":"12.50","description":"Omzet order 7"}],"issues":[]})"},
        {"tax above the total", order_of("10.00", "15.00"), full,
         head + R"("lines":[{"account_id":"1107","debit":"10.00","credit":"0","description":"Order 7"},)"
                R"({"account_id":"8000","debit":"0","credit":"-5.00","description":"Omzet order 7"},)"
                R"({"account_id":"1500","debit":"0","credit":"15.00","description":"BTW order 7"}],"issues":[]})"},
        {"bank missing wins", order_of("121.00", "21.00"), no_bank,
         head + R"("lines":[],"issues":["integrations.draft.issue.bank_webshop_missing"]})"},
        {"revenue missing", order_of("121.00", "21.00"), no_revenue,
         head + R"("lines":[],"issues":["integrations.draft.issue.revenue_missing"]})"},
        {"VAT missing drops every line", order_of("121.00", "21.00"), no_vat,
         head + R"("lines":[],"issues":["integrations.draft.issue.vat_account_missing"]})"},
        {"negative tax cannot balance", order_of("121.00", "-21.00"), full,
         head + R"("lines":[],"issues":["integrations.draft.issue.amounts_invalid"]})"},
        {"net not exact within the decimal's range", order_of(big, "0.5"), full,
         head + R"("lines":[],"issues":["integrations.draft.issue.amounts_invalid"]})"},
        {"no customer, bare date", order_of("1", "0", std::nullopt, "2024-07-15"), no_bank,
         R"({"date":"2024-07-15","description":"Webshop order 7)" + dash +
             R"(Onbekende klant","lines":[],"issues":["integrations.draft.issue.bank_webshop_missing"]})"},
        {"empty name, empty date", order_of("1", "0", "", ""), no_bank,
         R"({"date":"","description":"Webshop order 7)" + dash +
             R"(","lines":[],"issues":["integrations.draft.issue.bank_webshop_missing"]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ig::serialize_suggested_booking(ig::build_webshop_order_draft(c.order, c.config)), c.json) << c.name;
    }
}

// ---- addresses ----

TEST(WebshopAddresses, InnerAndReservedTargetsAreNoShops) {
    const std::pair<const char*, bool> hosts[] = {
        {"127.0.0.1", false}, {"10.1.2.3", false},      {"172.16.0.1", false},   {"172.32.0.1", true},
        {"192.168.0.1", false}, {"169.254.169.254", false}, {"100.64.0.1", false}, {"0.0.0.0", false},
        {"224.0.0.1", false}, {"2130706433", false},    {"::1", false},          {"::", false},
        {"::ffff:127.0.0.1", false}, {"fe80::1", false}, {"fd00::1", false},     {"2002:7f00:1::", false},
        {"8.8.8.8", true},    {"2001:4860:4860::8888", true}, {"localhost", false}, {"LOCALHOST.", false},
        {"db.localhost", false}};
    for (const auto& [host, ok] : hosts) EXPECT_EQ(ig::is_public_host(host), ok) << host;

    // The base of a public shop address; the test override wins only while allowed.
    const std::pair<const char*, const char*> woo[] = {
        {R"({"shop_url":"https://203.0.113.10///"})", "https://203.0.113.10/wp-json/wc/v3"},
        {R"({"shop_url":"HTTPS://203.0.113.10:8443/winkel/"})", "https://203.0.113.10:8443/winkel/wp-json/wc/v3"},
        {R"({"shop_url":"https://203.0.113.10","mock_base_url":""})", "https://203.0.113.10/wp-json/wc/v3"}};
    for (const auto& [config, base] : woo) {
        auto got = ig::woocommerce_base_url(json::parse(config));
        // Stops here when there is no base, since the next lines dereference it.
        ASSERT_TRUE(got) << config;
        EXPECT_EQ(got->url, base);
        // The flag marks a base that was built from the shop's own address. The override further
        // down gives false, which is how the two sources stay distinguishable after the URL is
        // made.
        EXPECT_TRUE(got->checked_shop_address);
    }
    const std::pair<const char*, const char*> shopify[] = {
        {R"({"shop_domain":"203.0.113.10"})", "https://203.0.113.10/admin/api/2024-07"},
        {R"({"shop_domain":"https://https://203.0.113.10:8443//"})", "https://203.0.113.10:8443/admin/api/2024-07"},
        {R"({"shop_domain":"http://203.0.113.10/"})", "https://203.0.113.10/admin/api/2024-07"}};
    for (const auto& [config, base] : shopify) {
        auto got = ig::shopify_base_url(json::parse(config));
        ASSERT_TRUE(got) << config;
        EXPECT_EQ(got->url, base);
    }
    {
        // The inner block limits the changed environment to these few checks.
        vorandel::test_support::ScopedEnv env;
        env.set("VORANDEL_TEST_PROVIDER_URLS", "1");
        auto got = ig::shopify_base_url(json::parse(R"({"mock_base_url":"http://127.0.0.1:9"})"));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->url, "http://127.0.0.1:9");
        EXPECT_FALSE(got->checked_shop_address);
        // Set to "0" the variable counts as off. The override is then ignored, and since this
        // config has no `shop_domain` to fall back on, there is no base at all.
        env.set("VORANDEL_TEST_PROVIDER_URLS", "0");
        EXPECT_FALSE(ig::shopify_base_url(json::parse(R"({"mock_base_url":"http://127.0.0.1:9"})")));
    }

    // A checked request never connects to an inner address, whatever its name resolved to
    // when it was checked.
    vorandel::test_support::FakeHttpServer fake;
    // The path has a good answer ready, so a request that did get through would succeed and the
    // checks below would notice it.
    fake.reply("GET", "/shop.json", 200, "{}");
    ig::ProviderHttpRequest request{"GET", fake.base_url() + "/shop.json", {}, std::nullopt};
    // The URL names a loopback address outright, skipping the check made when a base URL is built.
    // What is tested is the second barrier, in the client itself, which must hold at the moment of
    // connecting.
    request.public_targets_only = true;
    auto refused = ig::ProviderHttpClient{}.send(request);
    ASSERT_FALSE(refused);
    // The refusal looks like a network failure to the caller, and the empty request list shows
    // that nothing reached the server.
    EXPECT_EQ(refused.error().kind, ig::IntegrationErrorKind::Network);
    EXPECT_TRUE(fake.requests().empty());
}

TEST(WebshopAddresses, ShopSettingsThatAreRefusedBeforeAnyRequest) {
    WebshopFixture f;
    jobs_testing::LogCapture log;
    struct Case {
        const char* provider;
        json credentials;
        json config;  // `mock_base_url` "" leaves the shop's own address in force
        const char* text;
    };
    const json woo_keys = {{"consumer_key", "ck_a"}, {"consumer_secret", "cs_b"}};
    const json token = {{"access_token", "shpat_x"}};
    const Case cases[] = {
        {"woocommerce", woo_keys, {{"shop_url", "http://shop.example.nl"}}, "shop_url missing"},
        {"woocommerce", woo_keys, {{"shop_url", "shop.example.nl"}}, "shop_url missing"},
        {"woocommerce", woo_keys, {{"shop_url", "https://127.0.0.1"}}, "shop_url missing"},
        {"woocommerce", woo_keys, {{"shop_url", "https://10.0.0.8/winkel"}}, "shop_url missing"},
        {"woocommerce", woo_keys, {{"shop_url", "https://169.254.169.254"}}, "shop_url missing"},
        {"woocommerce", woo_keys, {{"shop_url", "https://[::1]:8443"}}, "shop_url missing"},
        {"woocommerce", woo_keys, {{"shop_url", "https://localhost"}}, "shop_url missing"},
        {"woocommerce", woo_keys, {{"shop_url", "https://2130706433"}}, "shop_url missing"},
        {"woocommerce", woo_keys, {{"shop_url", "https://me@203.0.113.10"}}, "shop_url missing"},
        {"woocommerce", woo_keys, {{"shop_url", "https://203.0.113.10/?x=1"}}, "shop_url missing"},
        {"woocommerce", woo_keys, {{"shop_url", 5}}, "shop_url missing"},
        {"woocommerce", woo_keys, json::object(), "shop_url missing"},
        // Credentials are read before the address.
        {"woocommerce", {{"consumer_key", "ck_a"}}, json::object(), "consumer_secret missing"},
        {"woocommerce", {{"consumer_key", 42}, {"consumer_secret", "cs_b"}}, json::object(), "consumer_key missing"},
        {"shopify", token, {{"shop_domain", "127.0.0.1"}}, "shop_domain missing"},
        {"shopify", token, {{"shop_domain", "https://192.168.1.10/"}}, "shop_domain missing"},
        {"shopify", token, {{"shop_domain", "localhost:8443"}}, "shop_domain missing"},
        {"shopify", token, {{"shop_domain", "[fe80::1]"}}, "shop_domain missing"},
        {"shopify", token, {{"shop_domain", "203.0.113.10/admin"}}, "shop_domain missing"},
        {"shopify", token, {{"shop_domain", "HTTPS://203.0.113.10"}}, "shop_domain missing"},
        {"shopify", token, {{"shop_domain", ""}}, "shop_domain missing"},
        {"shopify", json::object(), json::object(), "access_token missing"},
        {"shopify", {{"access_token", "shpat_x\r\nX-Evil: 1"}}, json::object(), "access_token missing"},
    };
    int n = 0;
    for (const auto& c : cases) {
        json config = c.config;
        // With the override empty, the code has to judge the shop's own address; pointing at the
        // local server would bypass the check under test.
        config["mock_base_url"] = "";
        // Creating the connection succeeds even with these settings. They are refused when a
        // connection test or a sync first needs them, so both are tried below.
        const std::string id = f.ok("POST", "/api/v1/integrations/",
                                    {{"provider", c.provider}, {"name", "shop " + std::to_string(++n)},
                                     {"credentials", c.credentials}, {"config", config}})
                                   .value("id", "");
        // Address problems are logged as `shop_url missing` or `shop_domain missing` and answer
        // with the config key; the remaining texts name a credential and answer with the
        // credentials key.
        const std::string expected_key = std::string(c.text).starts_with("shop")
                                             ? "error.integrations.config"
                                             : "error.integrations.invalid_credentials";
        EXPECT_EQ(error_key(f.test(id)), expected_key) << c.config.dump();
        EXPECT_EQ(error_key(f.sync(id)), expected_key) << c.config.dump();
        // The answer carries a general key, so the log is where the setting at fault can be read.
        EXPECT_TRUE(log.has(c.text)) << c.text;
    }
    // After both calls of each case, nothing has reached the local server and no event is stored:
    // the refusal comes before any traffic.
    EXPECT_TRUE(f.fake.requests().empty());
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events"), 0);
}

// ---- WooCommerce ----

TEST(WooCommerce, ConnectionTest) {
    WebshopFixture f;
    jobs_testing::LogCapture log;
    const std::string id = f.create("woocommerce", {{"consumer_key", "ck_a"}, {"consumer_secret", "cs_b"}}, kAccounts);
    // A 401 during a connection test means that the shop refuses the keys and gets the credentials
    // error. The 404 stands for other failures, which are blamed on the provider.
    const std::pair<int, const char*> answers[] = {
        {200, ""}, {401, "error.integrations.invalid_credentials"}, {404, "error.integrations.provider"}};
    for (const auto& [status, key] : answers) {
        // Replaces the answer of the previous round. The body holds a word that the error response
        // is then searched for.
        f.fake.reply("GET", "/system_status", status, "{\"secret\":\"body\"}");
        auto r = f.test(id);
        if (status == 200) {
            EXPECT_EQ(r.body, R"({"status":"ok"})");
        } else {
            EXPECT_EQ(error_key(r), key) << status;
            // The shop's answer must not be passed on to the user, so its text may not appear in
            // the error response.
            EXPECT_EQ(r.body.find("body"), std::string::npos);
        }
    }
    EXPECT_TRUE(log.has("credentials invalid: WooCommerce wees de consumer key/secret af (401)"));
    EXPECT_TRUE(log.has("provider returned error: WooCommerce /system_status returned 404 Not Found"));
    const auto seen = f.fake.requests_to("/system_status");
    ASSERT_EQ(seen.size(), 3U);
    // HTTP Basic authentication: the consumer key and secret joined by a colon, in base64. The
    // orders and tax rate requests are checked for the same value.
    EXPECT_EQ(seen[0].header("authorization").value_or(""), "Basic Y2tfYTpjc19i");
    // The literal includes the version number, so it has to change together with the header.
    EXPECT_EQ(seen[0].header("user-agent").value_or(""), "Vorandel/0.95.47");
}

TEST(WooCommerce, OrdersBecomeEventsWithOneDraftEach) {
    WebshopFixture f;
    f.serve("/orders", "page", "[]");
    const std::string id = f.create("woocommerce", {{"consumer_key", "ck_a"}, {"consumer_secret", "cs_b"}}, kAccounts);

    // An order with neither number nor billing: the id "A-17" serves as its number, and the
    // customer becomes "Onbekende klant" in the description.
    json no_number = woo_order("A-17", "processing", "2024-03-05T10:30:00");
    no_number.erase("number");
    no_number.erase("billing");
    // Five entries, of which three can be stored. The fractional id and the entry without an id
    // are passed over and appear in neither of the two counts.
    f.set_page("1", json::array({woo_order(501, "completed", "2024-03-05T10:12:00"),
                                 woo_order(502, "on-hold", "2024-03-05T11:00:00"), no_number,
                                 woo_order(1.5, "completed", "2024-03-06T00:00:00"),
                                 json{{"status", "completed"}}}));
    auto first = f.sync_ok(id);
    // The cursor is the latest modification among the stored orders, 11:00:00 from order 502. The
    // last stored order in the list has 10:30:00, so position does not decide, and the later date
    // of the order with id 1.5 does not move it.
    EXPECT_EQ(first, (json{{"events_processed", 3}, {"events_skipped", 0}, {"new_cursor", "2024-03-05T11:00:00"},
                           {"note", nullptr}}));
    EXPECT_EQ(f.event("501", "suggested_lines_json"),
              R"({"date":"2024-03-05","description":"Webshop order 501 — Jan Jansen","lines":[)"
              R"({"account_id":"1107","debit":"121.00","credit":"0","description":"Order 501"},)"
              R"({"account_id":"8000","debit":"0","credit":"100.00","description":"Omzet order 501"},)"
              R"({"account_id":"1500","debit":"0","credit":"21.00","description":"BTW order 501"}],"issues":[]})");
    // A drafted order waits for review without a confidence, and `payload_json` keeps the order
    // exactly as the shop sent it.
    EXPECT_EQ(f.event("501", "provider || '|' || event_type || '|' || match_status || '|' || "
                             "COALESCE(match_confidence, 'null') || '|' || payload_json"),
              "woocommerce|order.completed|pending_review|null|" + woo_order(501, "completed", "2024-03-05T10:12:00").dump());
    // In SQLite, joining NULL with `||` makes the whole result NULL, hence the COALESCE around
    // columns that may be empty. The unpaid order is stored for the record but has neither a draft
    // nor a match status.
    EXPECT_EQ(f.event("502", "event_type || '|' || COALESCE(match_status, 'null') || '|' || "
                             "COALESCE(suggested_lines_json, 'null')"),
              "order.on-hold|null|null");
    EXPECT_NE(f.event("A-17", "suggested_lines_json").find("Webshop order A-17 — Onbekende klant"), std::string::npos);
    EXPECT_NE(f.event("A-17", "suggested_lines_json").find("\"description\":\"Order A-17\""), std::string::npos);
    // Without a cursor there is no date filter. Five entries are fewer than the 100 asked for, so
    // no second page is requested.
    EXPECT_EQ(f.queries("/orders"), std::vector<std::string>{"per_page=100&page=1&orderby=date&order=asc"});
    EXPECT_EQ(f.fake.requests_to("/orders")[0].header("authorization").value_or(""), "Basic Y2tfYTpjc19i");

    // Later statuses of 502 come back through the modification date: the first paid one
    // gets the draft, the next paid one is recorded without a second draft. The cursor
    // stays behind the shop's clock at the first page.
    f.reset();
    f.serve("/orders", "page", "[]");
    // Order 501 is unchanged and gets skipped; 502 returns with a new status and is stored as a
    // new event.
    f.set_page("1", json::array({woo_order(501, "completed", "2024-03-05T10:12:00"),
                                 woo_order(502, "processing", "2024-03-05T12:00:00")}),
               {{"Date", "Tue, 05 Mar 2024 11:30:00 GMT"}});
    auto second = f.sync_ok(id);
    EXPECT_EQ(second["events_processed"], 1);
    EXPECT_EQ(second["events_skipped"], 1);
    // The latest modification is 12:00:00, but the shop's clock read 11:30:00 when it answered the
    // first page, so the cursor stops one second before that. A change made while the run was
    // under way has a later time and is still found by the next run.
    EXPECT_EQ(second["new_cursor"], "2024-03-05T11:29:59");
    // The old cursor goes out percent-encoded, with the flag that says it is GMT, matching the
    // `date_modified_gmt` field it was taken from.
    EXPECT_EQ(f.queries("/orders"),
              std::vector<std::string>{"per_page=100&page=1&orderby=date&order=asc"
                                       "&modified_after=2024-03-05T11%3A00%3A00&dates_are_gmt=true"});
    // This page has no `Date` header, so nothing holds the cursor back and it reaches the order's
    // 12:30:00, as the final check shows.
    f.set_page("1", json::array({woo_order(502, "completed", "2024-03-05T12:30:00")}));
    EXPECT_EQ(f.sync_ok(id)["events_processed"], 1);
    // Three rows for order 502: on-hold, processing and completed. Just the processing row has a
    // match status, so a paid order that moves on to another paid status is not proposed for
    // booking again.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE external_id = '502'"), 3);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE external_id = '502' AND match_status IS NOT NULL"),
              1);
    EXPECT_EQ(f.event("502", "event_type || '|' || COALESCE(match_status, 'null')"), "order.completed|null");

    // Nothing new: the old cursor comes back.
    EXPECT_EQ(f.sync_ok(id), (json{{"events_processed", 0}, {"events_skipped", 1},
                                   {"new_cursor", "2024-03-05T12:30:00"}, {"note", nullptr}}));
}

TEST(WooCommerce, PagingAndFailures) {
    WebshopFixture f;
    jobs_testing::LogCapture log;
    f.serve("/orders", "page", "[]");
    const std::string id = f.create("woocommerce", {{"consumer_key", "ck_a"}, {"consumer_secret", "cs_b"}}, kAccounts);
    json full = json::array();
    // Exactly the 100 orders that `per_page` asks for. A full page is what makes the sync ask for
    // the next one.
    for (int i = 1; i <= 100; ++i) full.push_back(woo_order(i, "pending", "2024-03-05T10:00:00"));
    f.set_page("1", full);
    // One order is a short page and ends the run after two requests. Its time, 10:00:01, becomes
    // the cursor that the failures below must leave in place.
    f.set_page("2", json::array({woo_order(101, "pending", "2024-03-05T10:00:01")}));
    EXPECT_EQ(f.sync_ok(id)["events_processed"], 101);
    EXPECT_EQ(f.queries("/orders").size(), 2U);

    // A shop that answers every page with the same full page is left after the repeat; the
    // orders after it were never read, so the run fails and keeps its cursor.
    f.reset();
    // A fixed answer that ignores the page number, so page 2 equals page 1. Without the check for
    // a repeat, each full page would lead to another request without end.
    f.fake.reply("GET", "/orders", 200, full.dump());
    EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
    EXPECT_TRUE(log.has("provider returned error: WooCommerce /orders page 2: repeats a page already read"));
    EXPECT_EQ(f.queries("/orders").size(), 2U);

    // Errors of the orders request; a 401 here is the shop's answer, not a refused key.
    const std::tuple<int, std::string, std::string> failures[] = {
        {401, "[]", "WooCommerce /orders returned 401 Unauthorized"},
        {500, "oops", "WooCommerce /orders returned 500 Internal Server Error"},
        {200, "<html>", "parse JSON: "}};
    for (const auto& [status, body, text] : failures) {
        f.fake.reply("GET", "/orders", status, body);
        auto r = f.sync(id);
        EXPECT_EQ(error_key(r), "error.integrations.provider") << text;
        EXPECT_TRUE(log.has("provider returned error: " + text)) << text;
    }
    // The failed runs changed the status, but the cursor is still the one from the run of 101
    // orders, so no order falls between the runs. The query needs no filter, since this test has a
    // single connection.
    EXPECT_EQ(f.text("SELECT last_sync_status || '|' || last_cursor FROM integrations"),
              "error|2024-03-05T10:00:01");
    // A body that is JSON but no list is the shop's failure, not an empty page.
    f.fake.reply("GET", "/orders", 200, R"({"code":"x"})");
    EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
    EXPECT_TRUE(log.has(R"(WooCommerce /orders page 1: the answer is no list: {"code":"x"})")) << log.text();
    EXPECT_EQ(f.text("SELECT last_sync_status || '|' || last_cursor FROM integrations"),
              "error|2024-03-05T10:00:01");
}

// A page after the first that the shop answers with 200 but that is not its list (the
// shop's own error object) or that is empty where the page before announced it: the run
// fails, is shown failed and keeps its cursor; what page 1 drafted stays, and the next
// healthy run drafts every paid order once with its total.
TEST(Webshops, APageThatIsNotTheListFailsTheRunAndKeepsTheCursor) {
    using PageHeaders = std::vector<std::pair<std::string, std::string>>;
    // One shop's side of the scenario, so that the same steps run against page numbers
    // (WooCommerce) and against tokens from a `Link` header (Shopify).
    struct Shop {
        const char* provider;
        json credentials;
        const char* path;   // the orders list
        const char* param;  // the parameter that names a page
        const char* empty_list;
        const char* service;       // as the errors name it
        const char* cursor_field;  // the order's change time
        std::string first_key, second_key;
        int first_count, second_count;  // new orders on page 1 and page 2
        PageHeaders first_headers, second_headers;
        // Plain function pointers, so the lambdas in the table must not capture anything.
        json (*order)(int id, int second);  // a paid order of 121.00 changed `second` seconds after 10:00
        // Wraps a list of orders in the shop's page form: the bare array for WooCommerce, an
        // object with an `orders` field for Shopify.
        json (*page)(const json& orders);
        json error_object;
        std::string logged_error;
    };
    // The first page must announce a second one, or an empty second page would be an ordinary end.
    // WooCommerce does so with a full page of 100 and its count and `Link` headers; for Shopify
    // the `Link` header alone is enough, so three orders will do. Shopify's first request carries
    // no token, which is why its first key is "".
    const Shop shops[] = {
        {"woocommerce",
         {{"consumer_key", "ck_a"}, {"consumer_secret", "cs_b"}},
         "/orders",
         "page",
         "[]",
         "WooCommerce /orders",
         "date_modified_gmt",
         "1",
         "2",
         100,
         50,
         {{"X-WP-Total", "150"},
          {"X-WP-TotalPages", "2"},
          {"Link", "<https://shop.example/wp-json/wc/v3/orders?page=2>; rel=\"next\""}},
         {{"X-WP-Total", "150"},
          {"X-WP-TotalPages", "2"},
          {"Link", "<https://shop.example/wp-json/wc/v3/orders?page=1>; rel=\"prev\""}},
         [](int id, int second) {
             char modified[32];
             // The offset runs past a minute: order 150 gets 10:02:30.
             std::snprintf(modified, sizeof modified, "2024-03-05T10:%02d:%02d", second / 60, second % 60);
             return woo_order(id, "completed", modified);
         },
         [](const json& orders) { return orders; },
         {{"code", "internal_server_error"},
          {"message", "<p>Er heeft zich een kritieke fout voorgedaan op deze website.</p>"},
          {"data", {{"status", 500}}}},
         R"(WooCommerce /orders page 2: the answer is no list: {"code":"internal_server_error")"},
        {"shopify",
         {{"access_token", "shpat_x"}},
         "/orders.json",
         "page_info",
         R"({"orders":[]})",
         "Shopify /orders.json",
         "updated_at",
         "",
         "p2",
         3,
         3,
         {{"Link", "<https://shop.myshopify.com/admin/api/2024-07/orders.json?limit=100&page_info=p2>; rel=\"next\""}},
         {{"Link", "<https://shop.myshopify.com/admin/api/2024-07/orders.json?limit=100&page_info=p1>; "
                   "rel=\"previous\""}},
         [](int id, int second) -> json {
             char updated[32];
             std::snprintf(updated, sizeof updated, "2024-03-05T10:%02d:%02dZ", second / 60, second % 60);
             return {{"id", id}, {"name", "#" + std::to_string(id)}, {"financial_status", "paid"},
                     {"created_at", "2024-03-05T09:30:00Z"}, {"updated_at", updated}, {"total_price", "121.00"},
                     {"total_tax", "21.00"}};
         },
         [](const json& orders) { return json{{"orders", orders}}; },
         {{"errors", "Internal Server Error"}},
         R"(Shopify /orders.json page 2: the answer has no list at /orders: {"errors":"Internal Server Error"})"},
    };

    // All four rounds share one database. Every round makes a new connection, which starts without
    // a cursor, and shifts the order ids by 1000 so that they do not overlap.
    WebshopFixture f;
    int first_id = 0;
    for (const Shop& shop : shops) {
        for (const bool error_object : {true, false}) {
            SCOPED_TRACE(std::string(shop.provider) + (error_object ? ": error object" : ": empty page"));
            f.reset();
            f.serve(shop.path, shop.param, shop.empty_list);
            first_id += 1000;
            const std::string id = f.create(shop.provider, shop.credentials, kAccounts);
            // Order i has the id `first_id + i` and was changed i seconds after ten, so a higher
            // index also means a later cursor. In the first round, `orders(101, 50)` gives the ids
            // 1101 to 1150.
            const auto orders = [&](int from, int count) {
                json out = json::array();
                for (int i = from; i < from + count; ++i) out.push_back(shop.order(first_id + i, i));
                return shop.page(out);
            };
            // Paid orders drafted: "<drafts> <orders> <their totals>".
            const auto drafted = [&] {
                // Counts rows and distinct orders side by side: if they differ, an order was
                // drafted twice. The sum takes the first line of each draft, the bank debit, which
                // is the order's total.
                return f.text("SELECT COUNT(*) || ' ' || COUNT(DISTINCT external_id) || ' ' || printf('%.2f', "
                              "SUM(json_extract(suggested_lines_json, '$.lines[0].debit'))) FROM integration_events "
                              "WHERE integration_id = '" + id + "' AND match_status = 'pending_review'");
            };
            // For 101 orders this is "101 101 12221.00", as 101 * 121 = 12221.
            const auto expected = [](int count) {
                return std::to_string(count) + " " + std::to_string(count) + " " + std::to_string(count * 121) + ".00";
            };

            // The run before read order 0.
            f.set_page(shop.first_key, orders(0, 1));
            EXPECT_EQ(f.sync_ok(id)["events_processed"], 1);
            const std::string cursor = shop.order(first_id, 0)[shop.cursor_field].get<std::string>();
            // The text holds status, error and cursor of the connection, then status and error of
            // its latest run. It is an ASSERT because the later comparisons build on this cursor.
            ASSERT_EQ(f.shown(id), "ok|null|" + cursor + " run ok|null");

            // Orders 1 to N are new; page 2 fails.
            jobs_testing::LogCapture log;
            // Replacing the first page also gives it the headers that announce the second.
            f.set_page(shop.first_key, orders(1, shop.first_count), shop.first_headers);
            f.set_page(shop.second_key, error_object ? shop.error_object : shop.page(json::array()),
                       shop.second_headers);
            EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
            EXPECT_TRUE(log.has(error_object ? shop.logged_error
                                             : std::string(shop.service) + " page 2: lists nothing where more was announced"))
                << log.text();
            EXPECT_EQ(f.shown(id), "error|error.integrations.provider|" + cursor + " run error|error.integrations.provider");
            // The drafts of page 1 survive the failed run: order 0 plus 100 for WooCommerce, or
            // plus 3 for Shopify. The cursor stays behind them all the same, so they will be read
            // again.
            EXPECT_EQ(drafted(), expected(1 + shop.first_count));

            // The shop heals: the next run asks from the same cursor and drafts each order once.
            f.fake.clear_requests();
            // Page 1 is left as it was, so its orders are met a second time and skipped. The run
            // therefore counts just those of page 2 as processed.
            f.set_page(shop.second_key, orders(1 + shop.first_count, shop.second_count), shop.second_headers);
            EXPECT_EQ(f.sync_ok(id)["events_processed"], shop.second_count);
            const auto asked = f.queries(shop.path);
            ASSERT_FALSE(asked.empty());
            // The first request after the failure must still ask from the old cursor; a moved one
            // would pass over the orders of page 2.
            EXPECT_NE(asked[0].find(ig::percent_encode_component(cursor)), std::string::npos) << asked[0];
            const int all = shop.first_count + shop.second_count;
            EXPECT_EQ(drafted(), expected(1 + all));
            // Now the cursor moves to the last order of page 2, for WooCommerce order 150 at
            // 10:02:30.
            EXPECT_EQ(f.shown(id),
                      "ok|null|" + shop.order(first_id + all, all)[shop.cursor_field].get<std::string>() + " run ok|null");
        }
    }
}

// ---- Shopify ----

TEST(Shopify, ConnectionTestAndRefusedOrders) {
    WebshopFixture f;
    jobs_testing::LogCapture log;
    const std::string id = f.create("shopify", {{"access_token", "shpat_x"}}, kAccounts);
    // The same split as for WooCommerce: 401 concerns the credentials, 500 the provider.
    const std::pair<int, const char*> answers[] = {
        {200, ""}, {401, "error.integrations.invalid_credentials"}, {500, "error.integrations.provider"}};
    for (const auto& [status, key] : answers) {
        f.fake.reply("GET", "/shop.json", status, "{}");
        auto r = f.test(id);
        if (status == 200) {
            EXPECT_EQ(r.body, R"({"status":"ok"})");
        } else {
            EXPECT_EQ(error_key(r), key) << status;
        }
    }
    EXPECT_TRUE(log.has("credentials invalid: Shopify wees het access-token af (401)"));
    EXPECT_TRUE(log.has("provider returned error: Shopify /shop.json returned 500 Internal Server Error"));
    EXPECT_EQ(f.fake.requests_to("/shop.json")[0].header("x-shopify-access-token").value_or(""), "shpat_x");

    // In a sync the same status 401 is a provider error and not a refusal of the token, unlike in
    // the connection test above.
    f.fake.reply("GET", "/orders.json", 401, "{}");
    EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
    EXPECT_TRUE(log.has("provider returned error: Shopify /orders.json returned 401 Unauthorized"));
}

TEST(Shopify, OrdersFollowTheNextLinkUntilItEnds) {
    WebshopFixture f;
    f.serve("/orders.json", "page_info", R"({"orders":[]})");
    const std::string id = f.create("shopify", {{"access_token", "shpat_x"}}, kAccounts);
    // Times with an offset: updated at 10:20+01:00 is 09:20 UTC, earlier than order 1005 on the
    // next page, although its text sorts later.
    const json paid = {{"id", 1001},
                       {"name", "#1001"},
                       {"financial_status", "paid"},
                       {"created_at", "2024-03-05T10:12:00+01:00"},
                       {"updated_at", "2024-03-05T10:20:00+01:00"},
                       {"total_price", "121.00"},
                       {"total_tax", "21.00"},
                       {"customer", {{"first_name", "Jan"}, {"last_name", "Jansen"}}}};
    // No `name` but an `order_number`, a customer that is null and no amounts at all: the order
    // must still be stored.
    const json refunded = {{"id", 1002}, {"order_number", 1002}, {"financial_status", "refunded"},
                           {"updated_at", "2024-03-05T09:00:00Z"}, {"customer", nullptr}};
    // An id given as text is not accepted for Shopify, unlike WooCommerce's "A-17"; the order is
    // neither stored nor counted.
    const json text_id = {{"id", "1003"}, {"financial_status", "paid"}};
    // A first name of one space does not count as a name. Once this order is paid, its draft says
    // "Onbekende klant".
    const json bare = {{"id", 1004}, {"financial_status", "pending"}, {"customer", {{"first_name", " "}}},
                       {"updated_at", "2024-03-05T09:30:00Z"}};
    // The token holds a percent sign of its own. It is taken from the link as it stands and
    // encoded again in the next request, so `abc%2Bdef` travels as `abc%252Bdef`.
    const std::string next = "<https://x/admin/api/2024-07/orders.json?limit=100&page_info=abc%2Bdef>; rel=\"next\"";
    // The header lists the previous page first, so taking the first `page_info` found would go the
    // wrong way; the `rel` value has to decide.
    f.set_page("", {{"orders", {paid, refunded, text_id, bare}}},
               {{"Link", "<https://x/orders.json?page_info=prev&limit=100>; rel=\"previous\", " + next}});
    f.set_page("abc%2Bdef", {{"orders", {{{"id", 1005}, {"financial_status", "pending"},
                                          {"updated_at", "2024-03-05T09:45:00Z"}}}}},
               {{"Link", "<https://x/orders.json?page_info=p3>; rel=\"next\""}});
    // This page has a link to the previous page and none to a next one, which ends the run.
    f.set_page("p3", {{"orders", {{{"id", 1006}, {"financial_status", "pending"},
                                   {"updated_at", "2024-03-05T09:40:00Z"}}}}},
               {{"Link", "<https://x/orders.json?page_info=abc%2Bdef>; rel=\"previous\""}});

    auto first = f.sync_ok(id);
    // Five of the six orders, all but the one with a text id. The cursor compares moments, not
    // text: 09:45Z of order 1005 is later than 10:20+01:00, and later than 09:40Z on the last
    // page.
    EXPECT_EQ(first, (json{{"events_processed", 5}, {"events_skipped", 0},
                           {"new_cursor", "2024-03-05T09:45:00Z"}, {"note", nullptr}}));
    // Follow-up requests carry the limit and the token alone; the `status` filter appears in the
    // first one.
    EXPECT_EQ(f.queries("/orders.json"),
              (std::vector<std::string>{"limit=100&status=any", "limit=100&page_info=abc%252Bdef",
                                        "limit=100&page_info=p3"}));
    for (const auto& r : f.fake.requests_to("/orders.json")) {
        EXPECT_EQ(r.header("x-shopify-access-token").value_or(""), "shpat_x");
    }
    EXPECT_EQ(f.event("1001", "event_type || '|' || match_status || '|' || suggested_lines_json"),
              R"(order.paid|pending_review|{"date":"2024-03-05","description":"Webshop order #1001 — Jan Jansen",)"
              R"("lines":[{"account_id":"1107","debit":"121.00","credit":"0","description":"Order #1001"},)"
              R"({"account_id":"8000","debit":"0","credit":"100.00","description":"Omzet order #1001"},)"
              R"({"account_id":"1500","debit":"0","credit":"21.00","description":"BTW order #1001"}],"issues":[]})");
    // A refunded order was paid: its sale is proposed, and its refunds on their own.
    EXPECT_EQ(f.event("1002", "event_type || '|' || COALESCE(match_status, 'null')"), "order.refunded|pending_review");
    EXPECT_EQ(f.event("1004", "event_type"), "order.pending");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE external_id = '1003'"), 0);

    // The next sync asks for what changed since the cursor; 1004 paid later gets its draft
    // with the order's id as its number and no customer name.
    f.reset();
    f.serve("/orders.json", "page_info", R"({"orders":[]})");
    json bare_paid = bare;
    bare_paid["financial_status"] = "PAID";
    bare_paid["total_price"] = "5.00";
    bare_paid["total_tax"] = "0.00";
    f.set_page("", {{"orders", {paid, bare_paid}}});
    auto second = f.sync_ok(id);
    // Order 1004 was stored as pending and now comes back as "PAID", so it counts as new although
    // its `updated_at` is the same. Order 1001 is unchanged and skipped.
    EXPECT_EQ(second["events_processed"], 1);
    EXPECT_EQ(second["events_skipped"], 1);
    // The cursor goes into the first request as `updated_at_min`, with its colons encoded.
    EXPECT_EQ(f.queries("/orders.json"),
              std::vector<std::string>{"limit=100&status=any&updated_at_min=2024-03-05T09%3A45%3A00Z"});
    EXPECT_NE(f.event("1004", "suggested_lines_json").find("Webshop order 1004 — Onbekende klant"), std::string::npos);
}

TEST(Shopify, NextPageToken) {
    // The token is returned still encoded, `b%25c`, as it stands in the link. A `next` entry
    // without `page_info` is passed over in favour of a later one that has it. The URL has to
    // stand between `<` and `>` in that order, so a bare or reversed pair gives no token.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {R"(<https://s/o.json?page_info=prev>; rel="previous")", std::nullopt},
        {R"(<https://s/o.json?page_info=a>; rel="previous", <https://s/o.json?limit=5&page_info=b%25c>; rel="next")",
         "b%25c"},
        {R"(<https://s/o.json?limit=5>; rel="next", <https://s/o.json?page_info=z>; rel="next")", "z"},
        {R"(<https://s/o.json>; rel="next")", std::nullopt},
        {R"(https://s/o.json?page_info=x; rel="next")", std::nullopt},
        {R"(>https://s/o.json?page_info=x<; rel="next")", std::nullopt},
    };
    for (const auto& [link, token] : cases) EXPECT_EQ(ig::shopify_next_page_token(link), token) << link.value_or("-");
}

TEST(Shopify, OrdersBookVatPerRateTheirRefundsAndOtherCurrencies) {
    WebshopFixture f;
    f.ok("POST", "/api/v1/coa-templates/apply", {{"company_id", "default"}, {"template_id", "detailhandel"}});
    // The one exchange rate on file, dated the day before the orders: 2024-03-05 has no rate of
    // its own, so the dollar order has to use the previous day's, and pounds have none.
    f.exec(
        "INSERT INTO exchange_rates (from_currency, to_currency, date, rate) VALUES ('USD', 'EUR', '2024-03-04', "
        "'0.9')");
    f.serve("/orders.json", "page_info", R"({"orders":[]})");
    // No VAT account is set here. The template's accounts take the VAT by rate: 15010 for 21% and
    // 15020 for 9%.
    const std::string id = f.create("shopify", {{"access_token", "shpat_x"}},
                                    {{"bank_webshop_account_id", "12100"}, {"default_revenue_account_id", "80000"}});
    auto order = [](int oid, const char* currency, const char* total, const char* tax, json tax_lines) {
        return json{{"id", oid},
                    {"name", "#" + std::to_string(oid)},
                    {"currency", currency},
                    {"financial_status", "paid"},
                    {"created_at", "2024-03-05T10:12:00+01:00"},
                    {"updated_at", "2024-03-05T10:20:00+01:00"},
                    {"total_price", total},
                    {"total_tax", tax},
                    {"taxes_included", false},
                    {"tax_lines", std::move(tax_lines)},
                    {"refunds", json::array()}};
    };
    auto tax_line = [](const char* price, double rate) {
        return json{{"price", price}, {"rate", rate}, {"title", "BTW"}};
    };
    // 100.00 at 21% and 10.00 at 9%; the 9% item (10.90) refunded two days later.
    json mixed = order(2001, "EUR", "131.90", "21.90", {tax_line("21.00", 0.21), tax_line("0.90", 0.09)});
    mixed["financial_status"] = "partially_refunded";
    // The refund gives its amounts as numbers where the order uses text, and both must be read.
    // One of the two transactions failed, so 10.90 was paid back and not 21.80.
    mixed["refunds"] = json::array(
        {{{"id", 801},
          {"order_id", 2001},
          {"created_at", "2024-03-07T09:00:00+01:00"},
          {"refund_line_items",
           {{{"quantity", 1},
             {"subtotal", 10.0},
             {"total_tax", 0.9},
             {"line_item", {{"id", 5}, {"tax_lines", {tax_line("0.90", 0.09)}}}}}}},
          {"transactions",
           {{{"kind", "refund"}, {"status", "success"}, {"amount", "10.90"}, {"currency", "EUR"}},
            {{"kind", "refund"}, {"status", "failure"}, {"amount", "10.90"}, {"currency", "EUR"}}}}}});
    const json orders = json::array({mixed, order(2002, "USD", "121.00", "21.00", {tax_line("21.00", 0.21)}),
                                     order(2003, "GBP", "121.00", "21.00", {tax_line("21.00", 0.21)}),
                                     order(2004, "EUR", "106.00", "6.00", {tax_line("6.00", 0.06)})});
    f.set_page("", {{"orders", orders}});
    // Four orders and one refund, which is an event of its own with the id `refund-801`.
    EXPECT_EQ(f.sync_ok(id)["events_processed"], 5);

    // Each text is the lines as "account debit/credit", then the date and the issues. The refund
    // turns the sale around on its own date: revenue and 9% VAT are debited, the bank credited.
    // The dollar order converts as 121.00 * 0.9 = 108.90, 100.00 * 0.9 = 90.00 and 21.00 * 0.9 =
    // 18.90. The order in pounds has no rate and the 6% order no matching account, so both are
    // held without lines.
    const std::pair<const char*, const char*> wants[] = {
        {"2001", "12100 131.90/0 80000 0/110.00 15010 0/21.00 15020 0/0.90|2024-03-05|[]"},
        {"refund-801", "80000 10.00/0 15020 0.90/0 12100 0/10.90|2024-03-07|[]"},
        // 121.00 USD at 0.9 on the day before.
        {"2002", "12100 108.90/0 80000 0/90.00 15010 0/18.90|2024-03-05|[]"},
        {"2003", "|2024-03-05|[\"integrations.draft.issue.exchange_rate_missing\"]"},
        {"2004", "|2024-03-05|[\"integrations.draft.issue.vat_rate_unmapped\"]"},
    };
    for (const auto& [external_id, want] : wants) {
        EXPECT_EQ(f.event(external_id,
                          kDraftLines + " || '|' || "
                          "json_extract(suggested_lines_json, '$.date') || '|' || json_extract(suggested_lines_json, "
                          "'$.issues')"),
                  want)
            << external_id;
    }
    // Read again, nothing is proposed twice.
    auto again = f.sync_ok(id);
    EXPECT_EQ(again["events_processed"], 0);
    // Still the five from the first run; the two held orders also wait for review, so they are
    // part of this count.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE match_status = 'pending_review'"), 5);
}

TEST(WooCommerce, RefundsAreReadFromTheOrderAndBookedOnTheirOwnDayWithTheirVatPerRate) {
    WebshopFixture f;
    f.ok("POST", "/api/v1/coa-templates/apply", {{"company_id", "default"}, {"template_id", "detailhandel"}});
    f.serve("/orders", "page", "[]");
    const std::string id = f.create("woocommerce", {{"consumer_key", "ck_a"}, {"consumer_secret", "cs_b"}},
                                    {{"bank_webshop_account_id", "12100"}, {"default_revenue_account_id", "80000"}});
    // 100.00 at 21% with 5.00 shipping (taxed 1.05) and 10.00 at 9%; the 9% item refunded.
    json order = woo_order(501, "completed", "2024-03-05T10:12:00");
    order["currency"] = "EUR";
    // 100.00 + 21.00 goods, 5.00 + 1.05 shipping and 10.00 + 0.90 at the low rate make 137.95, of
    // which 22.95 is tax.
    order["total"] = "137.95";
    order["total_tax"] = "22.95";
    // The VAT on shipping stands in a field of its own and belongs to the same rate: 21.00 + 1.05
    // = 22.05 for account 15010.
    order["tax_lines"] = json::array({{{"id", 318},
                                       {"rate_code", "NL-BTW HOOG-1"},
                                       {"rate_id", 1},
                                       {"label", "BTW"},
                                       {"compound", false},
                                       {"tax_total", "21.00"},
                                       {"shipping_tax_total", "1.05"},
                                       {"rate_percent", 21}},
                                      {{"id", 319},
                                       {"rate_code", "NL-BTW LAAG-2"},
                                       {"rate_id", 2},
                                       {"label", "BTW laag"},
                                       {"compound", false},
                                       {"tax_total", "0.90"},
                                       {"shipping_tax_total", "0.00"},
                                       {"rate_percent", 9}}});
    // The order names its refunds with an id and a total but without their VAT, so the sync has to
    // fetch the details from the order's refunds path.
    order["refunds"] = json::array({{{"id", 726}, {"reason", "Beschadigd"}, {"total", "-10.90"}}});
    f.set_page("1", json::array({order}));
    // The refund's lines are negative and its tax entry holds a rate id rather than a percentage.
    // Id 2 is the `rate_id` of the order's 9% line, which leads the 0.90 to account 15020.
    const json refunds = json::array({{{"id", 726},
                                       {"date_created", "2024-03-07T09:00:00"},
                                       {"date_created_gmt", "2024-03-07T08:00:00"},
                                       {"amount", "10.90"},
                                       {"reason", "Beschadigd"},
                                       {"refunded_payment", true},
                                       {"line_items",
                                        {{{"id", 9},
                                          {"quantity", -1},
                                          {"subtotal", "-10.00"},
                                          {"total", "-10.00"},
                                          {"total_tax", "-0.90"},
                                          {"taxes", {{{"id", 2}, {"total", "-0.90"}, {"subtotal", "-0.90"}}}}}}},
                                       {"shipping_lines", json::array()}}});
    f.fake.reply("GET", "/orders/501/refunds", 200, refunds.dump());

    EXPECT_EQ(f.sync_ok(id)["events_processed"], 2);
    // Revenue is one line of 115.00: goods of 100.00 and 10.00 plus 5.00 shipping. In the refund
    // the negative amounts become debits, 10.00 and 0.90, against a bank credit of 10.90.
    const std::pair<const char*, const char*> wants[] = {
        {"501", "12100 137.95/0 80000 0/115.00 15010 0/22.05 15020 0/0.90|2024-03-05"},
        {"refund-726", "80000 10.00/0 15020 0.90/0 12100 0/10.90|2024-03-07"},
    };
    for (const auto& [external_id, want] : wants) {
        EXPECT_EQ(f.event(external_id,
                          kDraftLines + " || '|' || json_extract(suggested_lines_json, "
                          "'$.date')"),
                  want)
            << external_id;
    }

    // Met again, the refund is not proposed twice; a refunds list that fails fails the run.
    EXPECT_EQ(f.sync_ok(id)["events_processed"], 0);
    // The refunds list is read again even for an order that is already known, so its failure still
    // fails the run. The refund stored earlier stays as it was.
    f.fake.reply("GET", "/orders/501/refunds", 500, "{}");
    EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE external_id = 'refund-726'"), 1);

    // Booked, then the connection deleted and made again on the same shop: the order and
    // its refund come back held, naming their bookings. Another shop's order of the same
    // number is its own.
    f.fake.reply("GET", "/orders/501/refunds", 200, refunds.dump());
    const json credentials{{"consumer_key", "ck_a"}, {"consumer_secret", "cs_b"}};
    const json config{{"bank_webshop_account_id", "12100"}, {"default_revenue_account_id", "80000"}};
    f.made_again_books_nothing_twice(id, "woocommerce", credentials, config, "501,refund-726");
    vorandel::test_support::FakeHttpServer other;
    other.reply("GET", "/orders", 200, json::array({order}).dump());
    other.reply("GET", "/orders/501/refunds", 200, refunds.dump());
    json elsewhere = config;
    // The keys, order numbers and refund are the same; the address alone differs. That must be
    // enough to make it another shop.
    elsewhere["mock_base_url"] = other.base_url();
    const std::string shop = f.create("woocommerce", credentials, elsewhere);
    EXPECT_EQ(f.sync_ok(shop)["events_processed"], 2);
    // Empty issues show that neither event is held as a repeat of the first shop's bookings. The
    // inner query sorts first so that the joined text has a fixed order.
    EXPECT_EQ(f.text("SELECT group_concat(external_id || ':' || json_extract(suggested_lines_json, '$.issues'), ' ') "
                     "FROM (SELECT * FROM integration_events WHERE integration_id = '" +
                     shop + "' ORDER BY external_id)"),
              "501:[] refund-726:[]");
}

namespace {

// A tax line as WooCommerce writes it; newer shops add `rate_percent`.
json woo_tax_line(int line_id, int rate_id, const char* code, const char* label, const char* tax,
                  std::optional<int> rate_percent = std::nullopt) {
    json line{{"id", line_id},   {"rate_code", code},   {"rate_id", rate_id},          {"label", label},
              {"compound", false}, {"tax_total", tax}, {"shipping_tax_total", "0.00"}, {"meta_data", json::array()}};
    // Leaving the field out, rather than writing null, is how a shop that does not send it looks
    // to the sync.
    if (rate_percent) line["rate_percent"] = *rate_percent;
    return line;
}

// A shop's tax rate as its /taxes/{id} answers it.
json woo_tax_rate(int id, const char* country, const char* state, const char* rate, const char* name) {
    return {{"id", id},         {"country", country},     {"state", state},     {"postcode", ""},
            {"city", ""},       {"postcodes", json::array()}, {"cities", json::array()}, {"rate", rate},
            {"name", name},     {"priority", 1},           {"compound", false}, {"shipping", true},
            {"order", 1},       {"class", "standard"}};
}

// A completed order whose amounts the caller picks. The tax lines are not summed here, so they
// have to match `tax` for the draft to come out as expected.
json woo_taxed_order(int id, const char* total, const char* tax, json tax_lines) {
    json order = woo_order(id, "completed", "2024-03-05T10:12:00");
    order["currency"] = "EUR";
    order["total"] = total;
    order["total_tax"] = tax;
    order["tax_lines"] = std::move(tax_lines);
    return order;
}

// The newest draft of an order as "lines|issues". A draft held without lines therefore starts with
// the bar.
std::string lines_of(const WebshopFixture& f, const std::string& external_id) {
    return f.event(external_id, kDraftLines + " || '|' || json_extract(suggested_lines_json, '$.issues')");
}

}  // namespace

TEST(WooCommerce, TaxLinesWithoutTheirPercentTakeTheShopsRateOrHoldTheDraft) {
    WebshopFixture f;
    f.ok("POST", "/api/v1/coa-templates/apply", {{"company_id", "default"}, {"template_id", "detailhandel"}});
    f.serve("/orders", "page", "[]");
    const std::string id = f.create("woocommerce", {{"consumer_key", "ck_a"}, {"consumer_secret", "cs_b"}},
                                    {{"bank_webshop_account_id", "12100"}, {"default_revenue_account_id", "80000"}});
    // A newer shop's line with its percent; an older shop's 9% line, twice; a US sales tax
    // of 7.5%; and a rate the shop no longer has.
    const json high = woo_tax_line(318, 1, "NL-BTW HOOG-1", "BTW", "21.00", 21);
    // The refund of this order also refers to rate 2 by id alone, so the rate fetched for the sale
    // has to serve the refund as well.
    json low_refunded = woo_taxed_order(602, "10.90", "0.90",
                                        json::array({woo_tax_line(319, 2, "NL-BTW LAAG-2", "BTW laag", "0.90")}));
    low_refunded["refunds"] = json::array({{{"id", 726}, {"reason", ""}, {"total", "-10.90"}}});
    const json low = woo_tax_line(320, 2, "NL-BTW LAAG-2", "BTW laag", "1.80");
    const json us = woo_tax_line(321, 72, "US-CA-STATE TAX-1", "US-CA-STATE TAX", "7.50");
    // Its amounts would fit 21%, as 2.10 on 10.00, but nothing is derived from them: with the rate
    // gone, the order is held. Path `/taxes/99` gets no answer set up below.
    const json gone = woo_tax_line(322, 99, "GONE-1", "Oud tarief", "2.10");
    f.set_page("1", json::array({woo_taxed_order(601, "121.00", "21.00", json::array({high})), low_refunded,
                                 woo_taxed_order(603, "21.80", "1.80", json::array({low})),
                                 woo_taxed_order(604, "107.50", "7.50", json::array({us})),
                                 woo_taxed_order(605, "12.10", "2.10", json::array({gone}))}));
    f.fake.reply("GET", "/taxes/2", 200, woo_tax_rate(2, "NL", "", "9.0000", "BTW laag").dump());
    f.fake.reply("GET", "/taxes/72", 200, woo_tax_rate(72, "US", "CA", "7.5000", "State Tax").dump());
    f.fake.reply("GET", "/orders/602/refunds", 200,
                 json::array({{{"id", 726},
                               {"date_created_gmt", "2024-03-07T08:00:00"},
                               {"amount", "10.90"},
                               {"line_items",
                                {{{"id", 9},
                                  {"total", "-10.00"},
                                  {"total_tax", "-0.90"},
                                  {"taxes", {{{"id", 2}, {"total", "-0.90"}, {"subtotal", "-0.90"}}}}}}},
                               {"shipping_lines", json::array()}}})
                     .dump());

    // Five orders and the one refund. A rate without an account and a rate that no longer exists
    // hold their own order and let the run go on.
    EXPECT_EQ(f.sync_ok(id)["events_processed"], 6);
    const std::pair<const char*, const char*> wants[] = {
        {"601", "12100 121.00/0 80000 0/100.00 15010 0/21.00|[]"},
        {"602", "12100 10.90/0 80000 0/10.00 15020 0/0.90|[]"},
        {"refund-726", "80000 10.00/0 15020 0.90/0 12100 0/10.90|[]"},
        {"603", "12100 21.80/0 80000 0/20.00 15020 0/1.80|[]"},
        {"604", R"(|["integrations.draft.issue.vat_rate_unmapped"])"},
        {"605", R"(|["integrations.draft.issue.vat_rate_unmapped"])"},
    };
    for (const auto& [external_id, want] : wants) EXPECT_EQ(lines_of(f, external_id), want) << external_id;
    // Each rate asked once in the run, with the shop's keys; a line with its percent asks nothing.
    EXPECT_EQ(f.fake.requests_to("/taxes/2").size(), 1U);
    // Rate 2 occurs in two orders and a refund and is still asked for once, and the lookups that
    // led to a held draft are not repeated within the run either.
    EXPECT_EQ(f.fake.requests_to("/taxes/72").size(), 1U);
    EXPECT_EQ(f.fake.requests_to("/taxes/99").size(), 1U);
    EXPECT_TRUE(f.fake.requests_to("/taxes/1").empty());
    EXPECT_EQ(f.fake.requests_to("/taxes/2")[0].header("authorization").value_or(""), "Basic Y2tfYTpjc19i");

    // A shop that fails to answer a rate fails the run, which asks again next time; no
    // order of that rate is booked on a guess meanwhile.
    f.reset();
    f.serve("/orders", "page", "[]");
    f.set_page("1", json::array({woo_taxed_order(606, "60.50", "10.50",
                                                 json::array({woo_tax_line(323, 3, "NL-BTW-3", "BTW", "10.50")}))}));
    // A 503 says nothing about whether the rate exists, so unlike the missing rate 99 it may not
    // end in a held draft.
    f.fake.reply("GET", "/taxes/3", 503, "{}");
    EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
    // The order is not even stored; otherwise the next run would meet it as known and skip it.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE external_id = '606'"), 0);
    // With the rate answered, the same order is read again and drafted: 60.50 - 10.50 = 50.00 net,
    // with the VAT on the 21% account.
    f.fake.reply("GET", "/taxes/3", 200, woo_tax_rate(3, "NL", "", "21.0000", "BTW").dump());
    EXPECT_EQ(f.sync_ok(id)["events_processed"], 1);
    EXPECT_EQ(lines_of(f, "606"), "12100 60.50/0 80000 0/50.00 15010 0/10.50|[]");
}

TEST(WebshopDrafts, AnOrderInAmountsFinerThanCentsIsHeld) {
    WebshopFixture f;
    f.ok("POST", "/api/v1/coa-templates/apply", {{"company_id", "default"}, {"template_id", "detailhandel"}});
    f.serve("/orders", "page", "[]");
    const std::string id = f.create("woocommerce", {{"consumer_key", "ck_a"}, {"consumer_secret", "cs_b"}},
                                    {{"bank_webshop_account_id", "12100"}, {"default_revenue_account_id", "80000"}});
    // A shop set to more decimals: 12.105 is held; 12.1000 is cents and written so.
    const json finer = woo_tax_line(330, 1, "NL-BTW HOOG-1", "BTW", "2.105", 21);
    const json padded = woo_tax_line(331, 1, "NL-BTW HOOG-1", "BTW", "2.1000", 21);
    f.set_page("1", json::array({woo_taxed_order(701, "12.105", "2.105", json::array({finer})),
                                 woo_taxed_order(702, "12.1000", "2.1000", json::array({padded}))}));
    EXPECT_EQ(f.sync_ok(id)["events_processed"], 2);
    // Held, but unlike the other held drafts this one keeps its lines, at full precision, so that
    // the amounts can be seen: 12.105 - 2.105 = 10.00.
    EXPECT_EQ(lines_of(f, "701"),
              R"(12100 12.105/0 80000 0/10.00 15010 0/2.105|["integrations.draft.issue.amount_precision"])");
    // Trailing zeros are no extra precision: 12.1000 is written as 12.10 and the draft has no
    // issue.
    EXPECT_EQ(lines_of(f, "702"), "12100 12.10/0 80000 0/10.00 15010 0/2.10|[]");
}
