// Mollie and Stripe over HTTP against a recording stand-in on loopback: key checks and
// connection tests, payments and charges with their drafts and matches, cursors, and
// payouts that wait for their bank line.

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs_fixture.hpp"
#include "provider_fixture.hpp"
#include "vorandel/api/integrations/amounts.hpp"
#include "vorandel/api/integrations/mollie.hpp"
#include "vorandel/api/integrations/stripe.hpp"

namespace ig = vorandel::api::integrations;
using provider_testing::error_key;
using provider_testing::kDraftLines;
using provider_testing::json;
using vorandel::Decimal;

namespace {

json mollie_page(const char* items_key, json items, const std::string& next_href = "") {
    json page{{"_embedded", {{items_key, std::move(items)}}}};
    page["_links"] = {{"next", next_href.empty() ? json(nullptr) : json{{"href", next_href}}}};
    return page;
}

json payment(const std::string& id, const std::string& status, const std::string& amount = "10.00") {
    return {{"id", id}, {"status", status}, {"amount", {{"value", amount}, {"currency", "EUR"}}}};
}

json settlement(const std::string& id, const std::string& status, const std::string& reference,
                const std::string& amount) {
    return {{"id", id},
            {"status", status},
            {"reference", reference},
            {"amount", {{"value", amount}, {"currency", "EUR"}}},
            {"settledAt", "2024-03-06T08:00:00+00:00"}};
}

struct Payments : provider_testing::ProviderFixture {
    // The stand-in lists these payments, settlements, refunds and chargebacks on one
    // page each.
    void list(const json& payments, const json& settlements = json::array(), const json& refunds = json::array(),
              const json& chargebacks = json::array()) {
        fake.reply("GET", "/payments", 200, mollie_page("payments", payments).dump());
        fake.reply("GET", "/settlements", 200, mollie_page("settlements", settlements).dump());
        fake.reply("GET", "/refunds", 200, mollie_page("refunds", refunds).dump());
        fake.reply("GET", "/chargebacks", 200, mollie_page("chargebacks", chargebacks).dump());
    }
    // An integration with a name of its own and the given credentials.
    std::string named(const std::string& provider, const std::string& name, bool sandbox, const json& credentials) {
        return ok("POST", "/api/v1/integrations/",
                  {{"provider", provider},
                   {"name", name},
                   {"sandbox", sandbox},
                   {"credentials", credentials},
                   {"config", {{"mock_base_url", fake.base_url()}}}})
            .value("id", "");
    }
    json synced(const std::string& id) {
        auto r = sync(id);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    std::string event(const std::string& column, const std::string& external_id, const std::string& type = "") {
        return text("SELECT COALESCE(" + column + ", 'NULL') FROM integration_events WHERE external_id = '" +
                    external_id + "'" + (type.empty() ? "" : " AND event_type = '" + type + "'"));
    }
    // A booked sales invoice: transaction 7 with a debit line for relation R7 on the
    // debtors' account 1300 of the chart.
    void book_invoice() {
        exec("INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES ('default', "
             "'1300', 'Debiteuren', 'Balance'), ('default', '8000', 'Omzet', 'ProfitLoss')");
        exec("INSERT INTO relations (company_id, id, name) VALUES ('default', 'R7', 'Klant Zeven')");
        exec(
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
            "VALUES ('default', 7, 'MEMO', 'Factuur', 3, 2024, '2024-03-01')");
        exec(
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit, relation_id, invoice_ref) VALUES ('default', 7, 1, '1300', "
            "'2024-03-01', 'debiteur', '100.004', 'Debit', 'R7', 'INV-2024-001'), ('default', 7, 2, '8000', "
            "'2024-03-01', 'omzet', '100.004', 'Credit', NULL, NULL)");
    }
    void stage_bank_line(const std::string& amount, const std::string& description, const std::string& hash) {
        exec(
            "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
            "dedup_hash) VALUES ('default', '2024-03-06', '" +
            amount + "', 'Credit', '" + description + "', '" + hash + "')");
    }
};

}  // namespace

TEST(PaymentProviders, MollieKeyCheckAndConnectionTest) {
    Payments f;
    {
        // A live key on a sandbox integration is refused before any request.
        jobs_testing::LogCapture log;
        const std::string id = f.create("mollie", {{"api_key", "live_x"}}, json::object(), true);
        auto r = f.test(id);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(error_key(r), "error.integrations.config");
        EXPECT_TRUE(log.has("config invalid: sandbox-integratie verwacht test_-key, kreeg live_-key")) << log.text();
    }
    struct Case {
        json key;
        bool sandbox;
        const char* error;
    };
    const Case cases[] = {{42, true, "error.integrations.invalid_credentials"},
                          {"", true, "error.integrations.invalid_credentials"},
                          {"secret", false, "error.integrations.invalid_credentials"},
                          {"test_x", false, "error.integrations.config"}};
    int n = 0;
    for (const auto& c : cases) {
        json credentials = json::object();
        credentials["api_key"] = c.key;
        const std::string id = f.named("mollie", "K" + std::to_string(n++), c.sandbox, credentials);
        EXPECT_EQ(error_key(f.test(id)), c.error) << c.key;
        EXPECT_EQ(error_key(f.sync(id)), c.error) << c.key;
    }
    EXPECT_TRUE(f.fake.requests().empty());

    const std::string id = f.named("mollie", "ok", true, {{"api_key", "test_x"}});
    f.fake.reply("GET", "/methods", 200, R"({"count":0})");
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/test?id=" + id), (json{{"status", "ok"}}));
    const auto seen = f.fake.requests_to("/methods");
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].header("authorization").value_or(""), "Bearer test_x");
    EXPECT_EQ(seen[0].header("user-agent").value_or(""), "Vorandel/0.95.47");

    f.fake.reply("GET", "/methods", 401, R"({"status":401})");
    EXPECT_EQ(error_key(f.test(id)), "error.integrations.invalid_credentials");

    // A long error body is quoted in the log only, cut at 200 characters.
    const std::string body = std::string(200, 'a') + std::string(50, 'b');
    f.fake.reply("GET", "/methods", 500, body);
    jobs_testing::LogCapture log;
    auto failed = f.test(id);
    EXPECT_EQ(error_key(failed), "error.integrations.provider");
    EXPECT_EQ(failed.body.find("aaaa"), std::string::npos);
    EXPECT_TRUE(log.has("provider returned error: Mollie /methods returned 500 Internal Server Error: " +
                        std::string(200, 'a') + "\xE2\x80\xA6"))
        << log.text();
}

TEST(PaymentProviders, MolliePaymentsBecomeDraftsOnce) {
    Payments f;
    const std::string id = f.create("mollie", {{"api_key", "test_x"}},
                                    {{"bank_mollie_account_id", "1105"}, {"default_revenue_account_id", "8000"}}, true);
    // A payment in euros settles as it is: Mollie keeps its costs per settlement.
    json paid = payment("tr_1", "paid", "100.00");
    paid["settlementAmount"] = {{"value", "100.00"}, {"currency", "EUR"}};
    paid["description"] = "Order 12";
    paid["paidAt"] = "2024-03-05T10:12:00+00:00";
    f.list(json::array({paid, payment("tr_2", "open"), json{{"status", "paid"}}}));

    auto outcome = f.synced(id);
    EXPECT_EQ(outcome["events_processed"], 2);
    EXPECT_EQ(outcome["events_skipped"], 0);
    EXPECT_EQ(
        f.event("suggested_lines_json", "tr_1"),
        R"J({"date":"2024-03-05","description":"Mollie tr_1 — Order 12","lines":[{"account_id":"1105","debit":"100.00","credit":"0","description":"Mollie payment tr_1"},{"account_id":"8000","debit":"0","credit":"100.00","description":"Mollie payment tr_1 (geen factuur-match)"}],"issues":[]})J");
    EXPECT_EQ(f.event("match_confidence || '|' || match_status || '|' || match_reasons_json", "tr_1"),
              R"(none|pending_review|[{"i18n_key":"match.reason.no_match","detail":null}])");
    EXPECT_EQ(f.event("event_type || '|' || match_status || '|' || suggested_lines_json", "tr_2"), "NULL");
    EXPECT_EQ(f.event("event_type", "tr_2"), "payment.open");
    EXPECT_EQ(f.text("SELECT last_cursor FROM integrations"), "tr_1");

    auto again = f.synced(id);
    EXPECT_EQ(again["events_processed"], 0);
    EXPECT_EQ(again["events_skipped"], 2);
    EXPECT_EQ(f.text("SELECT last_sync_status FROM integrations"), "no_changes");
    // Every run starts at the newest page.
    for (const auto& r : f.fake.requests_to("/payments")) EXPECT_EQ(r.raw_query, "limit=250");

    // An authorized payment that is later paid keeps its one draft: the paid row is a
    // plain record, so booking everything books it once.
    f.ok("POST", "/api/v1/integrations/update?id=" + id,
         {{"config",
           {{"mock_base_url", f.fake.base_url()},
            {"bank_mollie_account_id", "1100"},
            {"default_revenue_account_id", "8000"},
            {"auto_confirm_mode", "always"}}}});
    json authorized = payment("tr_3", "authorized", "100.00");
    authorized["authorizedAt"] = "2024-03-15T09:00:00+00:00";
    f.list(json::array({authorized}));
    f.synced(id);
    json later = authorized;
    later["status"] = "paid";
    later["paidAt"] = "2024-03-16T09:00:00+00:00";
    f.list(json::array({later}));
    EXPECT_EQ(f.synced(id)["events_processed"], 1);
    EXPECT_EQ(f.event("match_status", "tr_3", "payment.authorized"), "pending_review");
    EXPECT_EQ(f.event("match_status || suggested_lines_json", "tr_3", "payment.paid"), "NULL");
}

TEST(PaymentProviders, MolliePagingReadsDownToThePreviousNewestPayment) {
    Payments f;
    const std::string id = f.create("mollie", {{"api_key", "test_x"}}, json::object(), true);
    for (const char* list : {"settlements", "refunds", "chargebacks"}) {
        f.fake.reply("GET", std::string("/") + list, 200, mollie_page(list, json::array()).dump());
    }
    // Pages by their `from`; page "loop" links to itself.
    std::map<std::string, json> pages;
    f.fake.route("GET", "/payments", [&pages](const vorandel::api::Request& r) {
        const std::string from = r.query_param("from").value_or("");
        auto it = pages.find(from);
        return vorandel::api::Response::json(200, it == pages.end() ? "{}" : it->second.dump());
    });
    pages[""] = mollie_page("payments", json::array({payment("tr_5", "open"), payment("tr_4", "open")}),
                            "https://api/v2/payments?from=tr_3&limit=250");
    pages["tr_3"] = mollie_page("payments", json::array({payment("tr_3", "open")}));
    EXPECT_EQ(f.synced(id)["events_processed"], 3);
    EXPECT_EQ(f.text("SELECT last_cursor FROM integrations"), "tr_5");
    const auto first = f.fake.requests_to("/payments");
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[1].raw_query, "limit=250&from=tr_3");

    // Two new payments push tr_5 to the second page: the run stops after that page.
    f.fake.clear_requests();
    pages[""] = mollie_page("payments", json::array({payment("tr_7", "open"), payment("tr_6", "open")}),
                            "https://api/v2/payments?limit=250&from=tr_5");
    pages["tr_5"] = mollie_page("payments", json::array({payment("tr_5", "open"), payment("tr_4", "open")}),
                                "https://api/v2/payments?from=tr_3&limit=250");
    auto outcome = f.synced(id);
    EXPECT_EQ(outcome["events_processed"], 2);
    EXPECT_EQ(outcome["events_skipped"], 2);
    EXPECT_EQ(f.fake.requests_to("/payments").size(), 2U);
    EXPECT_EQ(f.text("SELECT last_cursor FROM integrations"), "tr_7");

    // A next link that repeats ends the paging without reaching the old cursor or the last
    // page: the run fails and keeps its cursor; an empty first page keeps the cursor too.
    pages[""] = mollie_page("payments", json::array({payment("tr_8", "open")}), "https://api/v2/payments?from=loop");
    pages["loop"] =
        mollie_page("payments", json::array({payment("tr_9", "open")}), "https://api/v2/payments?from=loop");
    f.fake.clear_requests();
    EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
    EXPECT_EQ(f.fake.requests_to("/payments").size(), 2U);
    EXPECT_EQ(f.text("SELECT last_cursor || '|' || last_sync_status FROM integrations"), "tr_7|error");
    pages[""] = mollie_page("payments", json::array());
    f.synced(id);
    EXPECT_EQ(f.text("SELECT last_cursor FROM integrations"), "tr_7");

    // A failing settlements list fails the run: the payments stay, the cursor too.
    pages[""] = mollie_page("payments", json::array({payment("tr_10", "open")}));
    f.fake.reply("GET", "/settlements", 503, "busy");
    EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE external_id = 'tr_10'"), 1);
    EXPECT_EQ(f.text("SELECT last_cursor || '|' || last_sync_status FROM integrations"), "tr_7|error");
    // So does a failing list of refunds or chargebacks.
    f.fake.reply("GET", "/settlements", 200, mollie_page("settlements", json::array()).dump());
    for (const char* list : {"/refunds", "/chargebacks"}) {
        f.fake.reply("GET", list, 503, "busy");
        EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider") << list;
        EXPECT_EQ(f.text("SELECT last_cursor || '|' || last_sync_status FROM integrations"), "tr_7|error") << list;
        f.fake.reply("GET", list, 200, mollie_page(list + 1, json::array()).dump());
    }
    EXPECT_EQ(f.synced(id)["new_cursor"], "tr_10");
}

// A payments list whose second page is answered with 200 but is not the list (the
// service's error object in its own shape) or is empty after a next link announced it:
// the run fails, is shown failed and keeps its cursor; what page 1 drafted stays, and
// the next healthy run drafts every payment once with its amount.
TEST(PaymentProviders, APageThatIsNotTheListFailsTheRunAndKeepsTheCursor) {
    struct Service {
        const char* provider;
        json credentials;
        json accounts;
        const char* path;   // the list read newest first
        const char* param;  // the request parameter that names a later page
        bool cursor_is_last_id;  // Stripe: the last id of the page before; Mollie: the first id of the page
        json error_object;
        json empty_page;
    };
    const Service mollie{
        "mollie", {{"api_key", "test_x"}}, {{"bank_mollie_account_id", "1105"}, {"default_revenue_account_id", "8000"}},
        "/payments", "from", false,
        {{"status", 500}, {"title", "Internal Server Error"}, {"detail", "Something went wrong"},
         {"_links", {{"documentation", {{"href", "https://docs.mollie.com/errors"}, {"type", "text/html"}}}}}},
        mollie_page("payments", json::array())};
    const Service stripe{
        "stripe", {{"secret_key", "sk_test_x"}}, {{"bank_stripe_account_id", "1106"}, {"default_revenue_account_id", "8000"}},
        "/charges", "starting_after", true,
        {{"error", {{"type", "api_error"}, {"message", "An unknown error occurred"}}}},
        {{"object", "list"}, {"data", json::array()}, {"has_more", false}, {"url", "/v1/charges"}}};
    struct Case {
        const Service* service;
        const char* variant;
        bool error_object;
        std::string logged;
    };
    const Case cases[] = {
        {&mollie, "error object", true, "Mollie /payments page 2: the answer has no list at /_embedded/payments: "},
        {&mollie, "empty page after a next link", false, "Mollie /payments page 2: lists nothing where more was announced"},
        {&stripe, "error object", true, "Stripe /charges page 2: the answer has no list at /data: "},
        {&stripe, "empty page after a next link", false, "Stripe /charges page 2: lists nothing where more was announced"},
    };
    // Newest first: X5 X4 | X3 X2 | X1, in cents.
    const std::vector<std::pair<std::string, int>> amounts = {{"5", 1234}, {"4", 1797}, {"3", 1500}, {"2", 1655}, {"1", 800}};

    Payments f;
    std::mutex mutex;
    std::map<std::string, std::map<std::string, std::string>> served;  // path -> cursor value -> body
    for (const char* path : {"/payments", "/charges"}) {
        f.fake.route("GET", path, [&, path = std::string(path)](const vorandel::api::Request& r) {
            std::lock_guard lock(mutex);
            const std::string key = r.query_param(path == "/payments" ? "from" : "starting_after").value_or("");
            const auto& pages = served[path];
            const auto it = pages.find(key);
            return vorandel::api::Response::json(it == pages.end() ? 404 : 200, it == pages.end() ? "{}" : it->second);
        });
    }
    for (const char* list : {"settlements", "refunds", "chargebacks"}) {
        f.fake.reply("GET", std::string("/") + list, 200, mollie_page(list, json::array()).dump());
    }
    // Stripe's other lists; its refunds share Mollie's path and are set per case.
    f.fake.reply("GET", "/disputes", 200, R"({"object":"list","data":[],"has_more":false,"url":"/v1/disputes"})");
    f.fake.reply("GET", "/payouts", 200, R"({"object":"list","data":[],"has_more":false,"url":"/v1/payouts"})");

    int n = 0;
    for (const Case& c : cases) {
        const Service& svc = *c.service;
        SCOPED_TRACE(std::string(svc.provider) + ": " + c.variant);
        const std::string prefix = std::string(svc.provider == std::string("mollie") ? "tr_" : "ch_") + std::to_string(++n) + "_";
        const auto item = [&](const std::string& id, int cents) -> json {
            char value[32];
            std::snprintf(value, sizeof value, "%d.%02d", cents / 100, cents % 100);
            if (svc.cursor_is_last_id) {
                return {{"id", prefix + id}, {"object", "charge"}, {"status", "succeeded"}, {"amount", cents},
                        {"currency", "eur"}, {"created", 1709633520}};
            }
            return payment(prefix + id, "paid", value);
        };
        // The page of items i..j of `amounts`, and the key its request carries.
        const auto page = [&](std::size_t from, std::size_t to, bool more) -> std::string {
            json items = json::array();
            for (std::size_t i = from; i < to; ++i) items.push_back(item(amounts[i].first, amounts[i].second));
            if (svc.cursor_is_last_id) {
                return json{{"object", "list"}, {"data", items}, {"has_more", more}, {"url", "/v1/charges"}}.dump();
            }
            return mollie_page("payments", items,
                               more ? "https://api.mollie.com/v2/payments?from=" + prefix + amounts[to].first + "&limit=250"
                                    : "")
                .dump();
        };
        const auto key = [&](std::size_t first_of_page) {
            return prefix + amounts[svc.cursor_is_last_id ? first_of_page - 1 : first_of_page].first;
        };
        const auto serve = [&](std::map<std::string, std::string> pages) {
            std::lock_guard lock(mutex);
            served[svc.path] = std::move(pages);
        };
        const std::string id =
            f.create(svc.provider, svc.credentials, svc.accounts, true, std::string(svc.provider) + " " + c.variant);
        if (svc.cursor_is_last_id) {
            f.fake.reply("GET", "/refunds", 200, R"({"object":"list","data":[],"has_more":false,"url":"/v1/refunds"})");
        } else {
            f.fake.reply("GET", "/refunds", 200, mollie_page("refunds", json::array()).dump());
        }
        const auto drafted = [&] {
            return f.text("SELECT COALESCE(group_concat(external_id || ' ' || credit, ', '), '') FROM (SELECT "
                          "e.external_id, (SELECT group_concat(json_extract(l.value, '$.credit'), '+') FROM "
                          "json_each(e.suggested_lines_json, '$.lines') l WHERE json_extract(l.value, '$.credit') "
                          "<> '0') AS credit FROM integration_events e WHERE e.integration_id = '" +
                          id + "' AND e.match_status = 'pending_review' ORDER BY e.external_id)");
        };

        // An earlier run read X1 only.
        serve({{"", page(4, 5, false)}});
        EXPECT_EQ(f.synced(id)["events_processed"], 1);
        ASSERT_EQ(f.shown(id), "ok|null|" + prefix + "1 run ok|null");

        // X5 to X2 are new; page 2 fails.
        jobs_testing::LogCapture log;
        serve({{"", page(0, 2, true)},
               {key(2), (c.error_object ? svc.error_object : svc.empty_page).dump()}});
        EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
        EXPECT_TRUE(log.has(c.logged)) << log.text();
        EXPECT_EQ(f.shown(id), "error|error.integrations.provider|" + prefix + "1 run error|error.integrations.provider");
        EXPECT_EQ(drafted(), prefix + "1 8.00, " + prefix + "4 17.97, " + prefix + "5 12.34");

        // The service heals: every payment is drafted once, with its amount, and the
        // cursor moves to the newest.
        serve({{"", page(0, 2, true)}, {key(2), page(2, 4, true)}, {key(4), page(4, 5, false)}});
        auto healed = f.synced(id);
        EXPECT_EQ(healed["events_processed"], 2);
        EXPECT_EQ(f.shown(id), "ok|null|" + prefix + "5 run ok|null");
        EXPECT_EQ(drafted(), prefix + "1 8.00, " + prefix + "2 16.55, " + prefix + "3 15.00, " + prefix + "4 17.97, " +
                                 prefix + "5 12.34");
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE integration_id = '" + id + "'"), 5);
    }
}

TEST(PaymentProviders, PaymentsMatchInvoicesAndRelations) {
    Payments f;
    f.book_invoice();
    const std::string id = f.create("mollie", {{"api_key", "test_x"}},
                                    {{"bank_mollie_account_id", "1105"}, {"default_revenue_account_id", "8000"}}, true);
    struct Case {
        std::string id;
        json metadata;
        std::string description;
        std::string date;
        std::string want;  // confidence|reason|detail|invoice|relation
    };
    // The payments are matched in this order: the amount and date find the invoice open
    // before the drafts of the payments that name it claim it.
    const std::vector<Case> cases = {
        {"m6", nullptr, "Order 12", "2024-03-15T10:00:00+00:00", "medium|amount_and_date|NULL|7|R7"},
        {"m7", nullptr, "Order 12", "2024-03-16T10:00:00+00:00", "none|no_match|NULL|NULL|NULL"},
        {"m1", {{"invoice_id", "7"}, {"relation_id", "R9"}}, "", "", "high|metadata_invoice_id|7|7|R7"},
        {"m2", {{"invoice_id", "+0007"}}, "", "", "high|metadata_invoice_id|+0007|7|R7"},
        {"m3", {{"invoice_id", 7}}, "", "", "none|no_match|NULL|NULL|NULL"},
        {"m4", {{"invoice_id", "99"}, {"relation_id", "R7"}}, "", "", "high|metadata_relation_id|R7|NULL|R7"},
        {"m5", nullptr, "Betaling INV-2024-001", "", "high|invoice_number_in_description|INV-2024-001|7|R7"},
        {"m8", nullptr, "Betaling INV-9999-999", "", "none|no_match|NULL|NULL|NULL"},
        // Claimed by the drafts above, the invoice is no longer open for the amount and date.
        {"m9", nullptr, "Order 13", "2024-03-15T10:00:00+00:00", "none|no_match|NULL|NULL|NULL"},
    };
    json items = json::array();
    for (const auto& c : cases) {
        json p = payment(c.id, "paid", "100.00");
        if (!c.metadata.is_null()) p["metadata"] = c.metadata;
        p["description"] = c.description;
        p["paidAt"] = c.date.empty() ? json(nullptr) : json(c.date);
        items.push_back(p);
    }
    f.list(items);
    EXPECT_EQ(f.synced(id)["events_processed"], cases.size());
    for (const auto& c : cases) {
        EXPECT_EQ(f.event("match_confidence || '|' || substr(json_extract(match_reasons_json, '$[0].i18n_key'), 14) || "
                          "'|' || COALESCE(json_extract(match_reasons_json, '$[0].detail'), 'NULL') || '|' || "
                          "COALESCE(matched_invoice_id, 'NULL') || '|' || COALESCE(matched_relation_id, 'NULL')",
                          c.id),
                  c.want)
            << c.id;
    }
    // A matched invoice is credited on its receivable's item, with the transaction it settles.
    EXPECT_EQ(
        f.event("json_extract(suggested_lines_json, '$.lines[#-1]')", "m1"),
        R"J({"account_id":"1300","debit":"0","credit":"100.00","description":"Incasso factuur via Mollie m1","relation_id":"R7","matched_transaction_id":"7","invoice_ref":"INV-2024-001"})J");
}

TEST(PaymentProviders, InvoiceNumbersInDescriptions) {
    const std::pair<const char*, const char*> cases[] = {
        {"Betaling INV-2024-001", "INV-2024-001"},
        {"Factuur 4711", "4711"},
        {"FACTUUR4711", "UUR4711"},
        {"Order 12", ""},
        {"ref -123", "-123"},
        {"Café Noël 12345 klant", "12345"},
        {"Betaling 12345 en 67890", "12345"},
        {"2024-05-01", "2024-05-01"},
        {"ABCD-1234567890123456789012", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(ig::find_invoice_number_in_text(in).value_or(""), want) << in;
}

TEST(PaymentProviders, MollieSettlementsWaitForTheirBankLine) {
    Payments f;
    const std::string id = f.create(
        "mollie", {{"api_key", "test_x"}},
        {{"bank_account_id", "1010"}, {"bank_mollie_account_id", "1105"}, {"default_revenue_account_id", "8000"}},
        true);
    f.list(json::array(), json::array({settlement("stl_1", "paidout", "ABC123", "250.00"),
                                       settlement("stl_9", "open", "X9", "5.00")}));
    EXPECT_EQ(f.synced(id)["events_processed"], 2);
    EXPECT_EQ(f.event("event_type || '|' || match_status", "stl_1"), "settlement.paid|settlement_pending_bank");
    EXPECT_EQ(f.event("match_status", "stl_9"), "NULL");

    // Lines that do not fit: another amount, a booked line, a reference only alike.
    f.stage_bank_line("250.01", "uitbetaling ABC123", "h0");
    f.stage_bank_line("250.00", "uitbetaling ABC123", "h1");
    f.exec("UPDATE bank_staging_lines SET status = 'booked' WHERE dedup_hash = 'h1'");
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/match-payouts?id=" + id), (json{{"matched", 0}}));

    f.stage_bank_line("250.004", "uitbetaling abc123", "h2");
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/match-payouts?id=" + id), (json{{"matched", 1}}));
    EXPECT_EQ(f.event("match_status || '|' || match_confidence || '|' || match_reasons_json", "stl_1"),
              R"(pending_review|high|[{"i18n_key":"match.reason.settlement_bank_reference","detail":"ABC123"}])");
    EXPECT_EQ(
        f.event("suggested_lines_json", "stl_1"),
        R"J({"date":"2024-03-06","description":"Mollie payout stl_1 — ref ABC123","lines":[{"account_id":"1010","debit":"250.00","credit":"0","description":"Mollie payout stl_1"},{"account_id":"1105","debit":"0","credit":"250.00","description":"Saldo Mollie naar bank (stl_1)"}],"issues":[]})J");
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/match-payouts?id=" + id), (json{{"matched", 0}}));

    // One bank line pays one payout: a second settlement of the same reference and
    // amount waits, and a reference with LIKE wildcards is taken literally. A settlement
    // first seen open enters the flow once it is paid out.
    f.list(json::array(),
           json::array(
               {settlement("stl_1", "paidout", "ABC123", "250.00"), settlement("stl_2", "paidout", "ABC123", "250.00"),
                settlement("stl_9", "paidout", "X9", "5.00"), settlement("stl_3", "paidout", "A_C%", "250.01")}));
    auto outcome = f.synced(id);
    EXPECT_EQ(outcome["events_processed"], 3);
    EXPECT_EQ(outcome["events_skipped"], 1);
    for (const char* waiting : {"stl_2", "stl_9", "stl_3"}) {
        EXPECT_EQ(f.event("match_status", waiting), "settlement_pending_bank") << waiting;
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE bank_line_id IS NOT NULL"), 1);
}

TEST(PaymentProviders, ConfirmingAPayoutBooksItsBankLine) {
    Payments f;
    f.exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEMO', 'Memoriaal', "
        "'Memorial')");
    f.exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('default', '1010', 'Bank', "
        "'Balance'), ('default', '1105', 'Mollie', 'Balance')");
    const std::string id = f.create("mollie", {{"api_key", "test_x"}},
                                    {{"bank_account_id", "1010"}, {"bank_mollie_account_id", "1105"}}, true);
    f.ok("POST", "/api/v1/integrations/update?id=" + id, {{"sync_journal_id", "MEMO"}});
    f.stage_bank_line("250.00", "uitbetaling ABC123", "h1");
    f.stage_bank_line("80.00", "uitbetaling XYZ", "h2");
    f.list(json::array(), json::array({settlement("stl_1", "paidout", "ABC123", "250.00"),
                                       settlement("stl_2", "paidout", "XYZ", "80.00")}));
    f.synced(id);
    const std::string draft = f.event("id", "stl_1");
    auto r = f.ok("POST", "/api/v1/integrations/drafts/confirm?id=" + draft, json::object());
    const std::int64_t number = r["transaction_id"];
    EXPECT_EQ(f.text("SELECT status || '|' || booked_transaction_id FROM bank_staging_lines WHERE dedup_hash = 'h1'"),
              "booked|" + std::to_string(number));

    // A line booked on its own meanwhile is not booked a second time through the payout.
    f.exec("UPDATE bank_staging_lines SET status = 'booked' WHERE dedup_hash = 'h2'");
    auto refused = f.call("POST", "/api/v1/integrations/drafts/confirm?id=" + f.event("id", "stl_2"), json::object());
    EXPECT_EQ(error_key(refused), "error.integrations.config");
    EXPECT_EQ(f.event("match_status", "stl_2"), "pending_review");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 1);
}

TEST(PaymentProviders, StripeKeyCheckAndConnectionTest) {
    Payments f;
    struct Case {
        json key;
        bool sandbox;
        const char* error;
    };
    const Case cases[] = {{"sk_live_x", true, "error.integrations.config"},
                          {"rk_test_x", false, "error.integrations.config"},
                          {"sk_test", true, "error.integrations.invalid_credentials"},
                          {"pk_test_x", true, "error.integrations.invalid_credentials"},
                          {nullptr, true, "error.integrations.invalid_credentials"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = f.named("stripe", "S" + std::to_string(n++), c.sandbox, {{"secret_key", c.key}});
        EXPECT_EQ(error_key(f.test(id)), c.error) << c.key;
        EXPECT_EQ(error_key(f.sync(id)), c.error) << c.key;
    }
    EXPECT_TRUE(f.fake.requests().empty());

    const std::string id = f.create("stripe", {{"secret_key", "rk_live_x"}, {"webhook_secret", "whsec_1"}});
    f.fake.reply("GET", "/balance", 200, "{}");
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/test?id=" + id), (json{{"status", "ok"}}));
    EXPECT_EQ(f.fake.requests_to("/balance").at(0).header("authorization").value_or(""), "Bearer rk_live_x");
    f.fake.reply("GET", "/balance", 401, "{}");
    EXPECT_EQ(error_key(f.test(id)), "error.integrations.invalid_credentials");
    f.fake.reply("GET", "/balance", 403, "nope");
    EXPECT_EQ(error_key(f.test(id)), "error.integrations.provider");
}

TEST(PaymentProviders, StripeAmountsInMinorUnits) {
    const std::tuple<std::int64_t, const char*, const char*> cases[] = {
        {1050, "eur", "10.50"},
        {1050, "jpy", "1050"},
        {500, "JPY", "500"},
        {-75, "eur", "-0.75"},
        {1050, "euro", "10.50"},
        {0, "", "0.00"},
        {std::numeric_limits<std::int64_t>::min(), "usd", "-92233720368547758.08"}};
    for (const auto& [amount, currency, want] : cases) {
        EXPECT_EQ(ig::minor_units_to_decimal(amount, currency).to_string(), want) << amount << currency;
    }
}

TEST(PaymentProviders, StripeChargesAndPayouts) {
    Payments f;
    f.book_invoice();
    const std::string id = f.create(
        "stripe", {{"secret_key", "sk_test_x"}},
        {{"bank_stripe_account_id", "1106"}, {"bank_account_id", "1010"}, {"default_revenue_account_id", "8000"}},
        true);
    json charges = json::array({{{"id", "ch_1"},
                                 {"status", "succeeded"},
                                 {"amount", 1050},
                                 {"currency", "eur"},
                                 {"created", 1709633520},  // 2024-03-05T10:12:00Z
                                 {"description", "Order 12"},
                                 {"balance_transaction",
                                  {{"id", "txn_1"}, {"amount", 1050}, {"currency", "eur"}, {"fee", 50}, {"net", 1000}}}},
                                {{"id", "ch_2"},
                                 {"status", "succeeded"},
                                 {"amount", 10000},
                                 {"currency", "eur"},
                                 {"metadata", {{"invoice_id", "7"}}},
                                 {"balance_transaction", "txn_2"}},
                                {{"id", "ch_3"}, {"status", "failed"}, {"amount", 500}},
                                {{"id", "ch_4"}, {"amount", 500}},
                                {{"status", "succeeded"}},
                                // Amounts at the edge of the range book no fee and never fail the run.
                                {{"id", "ch_5"},
                                 {"status", "succeeded"},
                                 {"amount", std::numeric_limits<std::int64_t>::max()},
                                 {"balance_transaction", {{"net", std::numeric_limits<std::int64_t>::min()}}}}});
    // The first page says more follow; the second page is reached with the last id.
    f.fake.route("GET", "/charges", [&charges](const vorandel::api::Request& r) {
        const bool first = !r.query_param("starting_after");
        json page{{"data", first ? charges : json::array({{{"id", "ch_0"}, {"status", "pending"}}})},
                  {"has_more", first}};
        return vorandel::api::Response::json(200, page.dump());
    });
    json payouts =
        json::array({{{"id", "po_1"},
                      {"status", "paid"},
                      {"amount", 2500},
                      {"currency", "eur"},
                      {"statement_descriptor", "ACME"},
                      {"arrival_date", 1709596800}},  // 2024-03-05T00:00:00Z
                     {{"id", "po_2"}, {"status", "in_transit"}, {"amount", 700}, {"statement_descriptor", "P2"}}});
    f.fake.route("GET", "/payouts", [&payouts](const vorandel::api::Request&) {
        return vorandel::api::Response::json(200, json{{"data", payouts}, {"has_more", false}}.dump());
    });
    f.fake.reply("GET", "/refunds", 200, R"({"object":"list","data":[],"has_more":false})");
    f.fake.reply("GET", "/disputes", 200, R"({"object":"list","data":[],"has_more":false})");
    f.stage_bank_line("25.00", "STRIPE ACME", "s1");

    auto outcome = f.synced(id);
    EXPECT_EQ(outcome["events_processed"], 8);
    const auto charge_requests = f.fake.requests_to("/charges");
    ASSERT_EQ(charge_requests.size(), 2U);
    EXPECT_EQ(charge_requests[0].raw_query, "limit=100&expand%5B%5D=data.balance_transaction");
    EXPECT_EQ(charge_requests[1].raw_query, "limit=100&starting_after=ch_5&expand%5B%5D=data.balance_transaction");
    EXPECT_EQ(f.text("SELECT last_cursor FROM integrations"), "ch_1");

    // Without a fee account of its own on a chart without 47800, the fee waits for the user.
    EXPECT_EQ(
        f.event("suggested_lines_json", "ch_1"),
        R"J({"date":"2024-03-05","description":"Mollie ch_1 — Order 12","lines":[{"account_id":"1106","debit":"10.00","credit":"0","description":"Mollie payment ch_1"},{"account_id":"","debit":"0.50","credit":"0","description":"Mollie-fee ch_1"},{"account_id":"8000","debit":"0","credit":"10.50","description":"Mollie payment ch_1 (geen factuur-match)"}],"issues":["integrations.draft.issue.fee_account_missing"]})J");
    EXPECT_EQ(f.event("match_confidence || '|' || matched_invoice_id || '|' || json_array_length(suggested_lines_json, "
                      "'$.lines')",
                      "ch_2"),
              "high|7|2");
    EXPECT_EQ(f.event("event_type || '|' || COALESCE(match_status, 'NULL')", "ch_3"), "charge.failed|NULL");
    EXPECT_EQ(f.event("event_type", "ch_4"), "charge.unknown");
    EXPECT_EQ(f.event("match_status", "ch_5"), "pending_review");

    EXPECT_EQ(
        f.event("match_status || '|' || suggested_lines_json", "po_1"),
        R"J(pending_review|{"date":"2024-03-05","description":"Mollie payout po_1 — Stripe payout ACME","lines":[{"account_id":"1010","debit":"25.00","credit":"0","description":"Mollie payout po_1"},{"account_id":"1106","debit":"0","credit":"25.00","description":"Saldo Mollie naar bank (po_1)"}],"issues":[]})J");
    EXPECT_EQ(f.event("event_type || '|' || COALESCE(match_status, 'NULL')", "po_2"), "payout.paid|NULL");

    // A payout paid later waits for its line, and takes it once it is staged.
    payouts[1]["status"] = "paid";
    auto again = f.synced(id);
    EXPECT_EQ(again["events_processed"], 1);
    EXPECT_EQ(f.event("match_status", "po_2"), "settlement_pending_bank");
    f.stage_bank_line("7.00", "payout p2", "s2");
    f.synced(id);
    EXPECT_EQ(f.event("match_status || '|' || match_confidence", "po_2"), "pending_review|high");
}

namespace {

// A company on the built-in retail chart (13000 debtors, 47800 bank costs, 15200 input
// VAT, 80000 revenue, 12100 payments on their way, 11000 bank) with a sales invoice of
// 121.00 to relation R7 booked through the API.
struct OnBuiltInChart : Payments {
    OnBuiltInChart() {
        ok("POST", "/api/v1/coa-templates/apply", {{"company_id", "default"}, {"template_id", "detailhandel"}});
        exec("INSERT INTO relations (company_id, id, name) VALUES ('default', 'R7', 'Klant Zeven')");
        json lines = json::array();
        const std::tuple<const char*, const char*, const char*> booked[] = {
            {"13000", "121.00", "Debit"}, {"80000", "100.00", "Credit"}, {"15010", "21.00", "Credit"}};
        int nr = 1;
        for (const auto& [account, amount, side] : booked) {
            lines.push_back({{"line_nr", nr++},
                             {"account_id", account},
                             {"effective_date", "2024-03-01"},
                             {"description", "factuur"},
                             {"amount", amount},
                             {"debit_credit", side},
                             {"relation_id", std::string(account) == "13000" ? json("R7") : json(nullptr)},
                             {"invoice_ref", std::string(account) == "13000" ? json("INV-2024-001") : json(nullptr)}});
        }
        ok("POST", "/api/v1/journals/book",
           {{"company_id", "default"}, {"id", 0},           {"journal_id", "VERKOOP"}, {"description", "Factuur"},
            {"period_number", 3},      {"fiscal_year", 2024}, {"date", "2024-03-01"},    {"lines", lines}});
        invoice = text("SELECT id FROM transactions WHERE description = 'Factuur'");
    }
    // Debit minus credit of the account over everything booked, in cents.
    std::int64_t balance_cents(const std::string& account) {
        return count(
            "SELECT COALESCE(SUM(CASE debit_credit WHEN 'Debit' THEN 1 ELSE -1 END * CAST(ROUND(CAST(amount AS REAL) "
            "* 100) AS INTEGER)), 0) FROM transaction_lines WHERE company_id = 'default' AND account_id = '" +
            account + "'");
    }
    std::string invoice;
};

json eur(const char* value) { return {{"currency", "EUR"}, {"value", value}}; }

}  // namespace

TEST(PaymentProviders, MollieOnABuiltInChartBooksWhatMollieReportsAndItsBalanceEndsAtZero) {
    OnBuiltInChart f;
    const std::string id = f.create("mollie", {{"api_key", "test_x"}},
                                    {{"bank_mollie_account_id", "12100"},
                                     {"bank_account_id", "11000"},
                                     {"default_revenue_account_id", "80000"},
                                     {"auto_confirm_mode", "green_only"}},
                                    true);
    f.ok("POST", "/api/v1/integrations/update?id=" + id, {{"sync_journal_id", "MEMO"}});

    // The invoice paid by iDEAL; an order of 10.00; 10.00 GBP settled as 11.62 EUR; 5.00
    // later charged back.
    auto paid = [](const char* pid, json amount, json settled, const char* description) {
        return json{{"resource", "payment"},   {"id", pid},
                    {"mode", "test"},          {"status", "paid"},
                    {"amount", amount},        {"settlementAmount", settled},
                    {"amountRefunded", eur("0.00")}, {"description", description},
                    {"method", "ideal"},       {"createdAt", "2024-03-04T09:58:00+00:00"},
                    {"paidAt", "2024-03-04T10:00:00+00:00"}};
    };
    json payments = json::array({paid("tr_a", eur("121.00"), eur("121.00"), "Betaling INV-2024-001"),
                                 paid("tr_b", eur("10.00"), eur("10.00"), "Order 12"),
                                 paid("tr_c", {{"currency", "GBP"}, {"value", "10.00"}}, eur("11.62"), "Order 13"),
                                 paid("tr_d", eur("5.00"), eur("5.00"), "Order 14")});
    payments[1]["amountRefunded"] = eur("5.95");
    payments[3]["amountChargedBack"] = eur("5.00");
    const json refunds = json::array({{{"resource", "refund"},
                                       {"id", "re_1"},
                                       {"amount", eur("5.95")},
                                       {"settlementAmount", eur("-5.95")},
                                       {"status", "refunded"},
                                       {"createdAt", "2024-03-05T11:00:00+00:00"},
                                       {"paymentId", "tr_b"}},
                                      {{"resource", "refund"},
                                       {"id", "re_2"},
                                       {"amount", eur("1.00")},
                                       {"status", "pending"},
                                       {"createdAt", "2024-03-05T12:00:00+00:00"},
                                       {"paymentId", "tr_b"}}});
    const json chargebacks = json::array({{{"resource", "chargeback"},
                                           {"id", "chb_1"},
                                           {"amount", eur("5.00")},
                                           {"settlementAmount", eur("-5.00")},
                                           {"createdAt", "2024-03-05T13:00:00+00:00"},
                                           {"reversedAt", nullptr},
                                           {"paymentId", "tr_d"}}});
    // 121.00 + 10.00 + 11.62 + 5.00 - 5.95 - 5.00 = 136.67, less 4 x 0.29 costs with
    // 0.24 VAT: 135.27 paid out.
    json settled{{"resource", "settlement"},
                 {"id", "stl_1"},
                 {"reference", "1234567.2403.01"},
                 {"status", "paidout"},
                 {"amount", eur("135.27")},
                 {"settledAt", "2024-03-06T08:00:00+00:00"},
                 {"periods",
                  {{"2024",
                    {{"03",
                      {{"revenue", json::array({{{"description", "iDEAL"}, {"method", "ideal"}, {"count", 4}}})},
                       {"costs", json::array({{{"description", "iDEAL"},
                                               {"method", "ideal"},
                                               {"count", 4},
                                               {"rate", {{"fixed", eur("0.29")}}},
                                               {"amountNet", eur("1.16")},
                                               {"amountVat", eur("0.24")},
                                               {"amountGross", eur("1.40")}}})},
                       {"invoiceId", "inv_1"}}}}}}}};
    f.exec(
        "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, dedup_hash) "
        "VALUES ('default', '2024-03-06', '135.27', 'Credit', 'MOLLIE B.V. 1234567.2403.01', 'm1')");
    f.list(payments, json::array({settled}), refunds, chargebacks);
    auto outcome = f.synced(id);
    EXPECT_EQ(outcome["events_processed"], 8);

    // The matched invoice is credited on its own receivable 13000 and booked at once,
    // with no account configured for it.
    EXPECT_EQ(f.event("match_status || '|' || json_extract(suggested_lines_json, '$.lines[1].account_id')", "tr_a"),
              "auto_booked|13000");
    struct Want {
        const char* external_id;
        const char* lines;  // account debit/credit per line
        const char* date;
    };
    const Want wants[] = {
        {"tr_c", "12100 11.62/0 80000 0/11.62", "2024-03-04"},
        {"re_1", "80000 5.95/0 12100 0/5.95", "2024-03-05"},
        {"chb_1", "80000 5.00/0 12100 0/5.00", "2024-03-05"},
        {"stl_1", "11000 135.27/0 47800 1.16/0 15200 0.24/0 12100 0/136.67", "2024-03-06"},
    };
    for (const auto& w : wants) {
        EXPECT_EQ(f.event(kDraftLines + " || '|' || json_extract(suggested_lines_json, "
                          "'$.date') || '|' || json_extract(suggested_lines_json, '$.issues')",
                          w.external_id),
                  std::string(w.lines) + "|" + w.date + "|[]")
            << w.external_id;
    }
    EXPECT_EQ(f.event("COALESCE(match_status, 'none')", "re_2"), "none");

    // The settlement found its bank line and was booked at once too; a refund or
    // chargeback waits where its payment waits. Booked, the Mollie balance is back at
    // zero, the invoice paid, the costs and their VAT apart, and revenue lowered by what
    // went back.
    EXPECT_EQ(f.event("match_status", "stl_1"), "auto_booked");
    EXPECT_EQ(f.event("match_confidence", "re_1"), "none");
    EXPECT_EQ(f.confirm_all(), 5);
    EXPECT_EQ(f.balance_cents("12100"), 0);
    EXPECT_EQ(f.balance_cents("13000"), 0);
    EXPECT_EQ(f.balance_cents("11000"), 13527);
    EXPECT_EQ(f.balance_cents("47800"), 116);
    EXPECT_EQ(f.balance_cents("15200"), 24);
    EXPECT_EQ(f.balance_cents("80000"), -(10000 + 1000 + 1162 + 500 - 595 - 500));

    // A second run books nothing again.
    auto again = f.synced(id);
    EXPECT_EQ(again["events_processed"], 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE match_status = 'pending_review'"), 0);

    // The chargeback reversed later: the money comes back on that day, proposed once. The
    // refund that was pending is proposed once it is refunded.
    json reversed = chargebacks;
    reversed[0]["reversedAt"] = "2024-03-20T09:00:00+00:00";
    json later_refunds = refunds;
    later_refunds[1]["status"] = "refunded";
    f.list(payments, json::array({settled}), later_refunds, reversed);
    EXPECT_EQ(f.synced(id)["events_processed"], 2);
    EXPECT_EQ(f.synced(id)["events_processed"], 0);
    EXPECT_EQ(f.event("event_type || '|' || json_extract(suggested_lines_json, '$.lines[0].debit')", "re_2",
                      "refund.refunded"),
              "refund.refunded|1.00");
    EXPECT_EQ(f.event(kDraftLines + " || '|' || json_extract(suggested_lines_json, '$.date') || '|' || match_status",
                      "chb_1", "chargeback.reversed"),
              "80000 0/5.00 12100 5.00/0|2024-03-20|pending_review");
}

TEST(PaymentProviders, MollieForeignPaymentWithoutAnEuroFigureWaitsForARate) {
    Payments f;
    const std::string id = f.create("mollie", {{"api_key", "test_x"}},
                                    {{"bank_mollie_account_id", "1105"}, {"default_revenue_account_id", "8000"}}, true);
    json usd = payment("tr_u", "paid", "43.38");
    usd["amount"]["currency"] = "USD";
    usd["paidAt"] = "2024-03-05T10:00:00+00:00";
    json day_before = usd;
    day_before["id"] = "tr_v";
    f.list(json::array({usd}));
    f.synced(id);
    EXPECT_EQ(f.event("json_extract(suggested_lines_json, '$.issues') || json_array_length(suggested_lines_json, "
                      "'$.lines')",
                      "tr_u"),
              R"(["integrations.draft.issue.exchange_rate_missing"]0)");
    // With the day's rate stored, the dollars are booked as euros at that rate.
    f.exec(
        "INSERT INTO exchange_rates (from_currency, to_currency, date, rate) VALUES ('USD', 'EUR', '2024-03-04', "
        "'0.9221')");
    f.list(json::array({day_before}));
    f.synced(id);
    EXPECT_EQ(f.event("json_extract(suggested_lines_json, '$.lines[0].debit') || '|' || "
                      "json_extract(suggested_lines_json, '$.lines[1].credit')",
                      "tr_v"),
              "40.00|40.00");
}

TEST(PaymentProviders, StripeBooksCapturedMoneyFeesRefundsAndPayoutsAsItsBalanceTransactionsSay) {
    OnBuiltInChart f;
    const std::string id = f.create(
        "stripe", {{"secret_key", "sk_test_x"}},
        {{"bank_stripe_account_id", "12100"}, {"bank_account_id", "11000"}, {"default_revenue_account_id", "80000"}},
        true);
    f.ok("POST", "/api/v1/integrations/update?id=" + id, {{"sync_journal_id", "MEMO"}});
    auto txn = [](const char* tid, int amount, int fee, const char* rate) {
        return json{{"id", tid},        {"object", "balance_transaction"}, {"amount", amount}, {"currency", "eur"},
                    {"fee", fee},       {"net", amount - fee}, {"exchange_rate", rate ? json(rate) : json(nullptr)},
                    {"status", "available"}};
    };
    auto charge = [](const char* cid, int amount, const char* currency, json balance) {
        return json{{"id", cid},
                    {"object", "charge"},
                    {"amount", amount},
                    {"amount_captured", amount},
                    {"amount_refunded", 0},
                    {"captured", true},
                    {"currency", currency},
                    {"status", "succeeded"},
                    {"paid", true},
                    {"created", 1709546400},  // 2024-03-04T10:00:00Z
                    {"description", "Order"},
                    {"balance_transaction", std::move(balance)}};
    };
    json eur_charge = charge("ch_eur", 1200, "eur", txn("txn_1", 1200, 60, nullptr));
    eur_charge["amount_refunded"] = 500;
    json held = charge("ch_auth", 5000, "eur", nullptr);
    held["captured"] = false;
    held["amount_captured"] = 0;
    // 43.38 USD reached the balance as 40.00 EUR, of which Stripe kept 1.46.
    json dollars = charge("ch_usd", 4338, "usd", txn("txn_2", 4000, 146, nullptr));
    dollars["balance_transaction"]["exchange_rate"] = 0.9221;
    const json charges = json::array({dollars, held, eur_charge});
    f.fake.reply("GET", "/charges", 200, json{{"object", "list"}, {"data", charges}, {"has_more", false}}.dump());
    f.fake.reply("GET", "/charges/ch_auth", 200, held.dump());
    json refund{{"id", "re_1"},
                {"object", "refund"},
                {"amount", 500},
                {"charge", "ch_eur"},
                {"created", 1709632800},  // 2024-03-05T10:00:00Z
                {"currency", "eur"},
                {"status", "succeeded"},
                {"balance_transaction", txn("txn_3", -500, 0, nullptr)}};
    f.fake.reply("GET", "/refunds", 200, json{{"object", "list"}, {"data", {refund}}, {"has_more", false}}.dump());
    // A dispute of 7.00 on the euro charge, won: taken with Stripe's 15.00 fee, then given
    // back with it.
    json withdrawn = txn("txn_d1", -700, 1500, nullptr);
    withdrawn["created"] = 1709719200;  // 2024-03-06T10:00:00Z
    withdrawn["reporting_category"] = "dispute";
    json reinstated = txn("txn_d2", 700, -1500, nullptr);
    reinstated["created"] = 1710324000;  // 2024-03-13T10:00:00Z
    reinstated["reporting_category"] = "dispute_reversal";
    const json dispute{{"id", "dp_1"},     {"object", "dispute"}, {"amount", 700},       {"charge", "ch_eur"},
                       {"currency", "eur"}, {"status", "won"},     {"reason", "fraudulent"},
                       {"balance_transactions", {withdrawn, reinstated}}};
    f.fake.reply("GET", "/disputes", 200, json{{"object", "list"}, {"data", {dispute}}, {"has_more", false}}.dump());
    // 11.40 + 38.54 - 5.00: paid out without a descriptor, the payout id in the bank text.
    json payouts = json::array({{{"id", "po_1OaBc"},
                                 {"object", "payout"},
                                 {"amount", 4494},
                                 {"currency", "eur"},
                                 {"arrival_date", 1709769600},  // 2024-03-07
                                 {"statement_descriptor", nullptr},
                                 {"status", "paid"}}});
    f.fake.route("GET", "/payouts", [&payouts](const vorandel::api::Request&) {
        return vorandel::api::Response::json(200, json{{"object", "list"}, {"data", payouts}, {"has_more", false}}.dump());
    });
    f.exec(
        "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, dedup_hash) "
        "VALUES ('default', '2024-03-07', '44.94', 'Credit', 'STRIPE PAYMENTS UK LTD po_1OaBc', 's1'), ('default', "
        "'2024-03-08', '10.00', 'Credit', 'STRIPE', 's2'), ('default', '2024-03-08', '10.00', 'Debit', 'Huur', "
        "'s5'), ('default', '2024-03-09', '20.00', 'Credit', 'STRIPE', "
        "'s3'), ('default', '2024-03-09', '20.00', 'Credit', 'STRIPE', 's4')");
    EXPECT_EQ(f.synced(id)["events_processed"], 7);
    EXPECT_EQ(f.fake.requests_to("/refunds").at(0).raw_query, "limit=100&expand%5B%5D=data.balance_transaction");

    const std::pair<const char*, const char*> wants[] = {
        {"ch_eur", "12100 11.40/0 47800 0.60/0 80000 0/12.00|2024-03-04"},
        {"ch_usd", "12100 38.54/0 47800 1.46/0 80000 0/40.00|2024-03-04"},
        {"re_1", "80000 5.00/0 12100 0/5.00|2024-03-05"},
        {"po_1OaBc", "11000 44.94/0 12100 0/44.94|2024-03-07"},
        {"txn_d1", "80000 7.00/0 47800 15.00/0 12100 0/22.00|2024-03-06"},
        {"txn_d2", "80000 0/7.00 47800 0/15.00 12100 22.00/0|2024-03-13"},
    };
    for (const auto& [external_id, lines] : wants) {
        EXPECT_EQ(f.event(kDraftLines + " || '|' || json_extract(suggested_lines_json, "
                          "'$.date')",
                          external_id),
                  lines)
            << external_id;
    }
    // Money only authorised is no revenue.
    EXPECT_EQ(f.event("event_type || '|' || COALESCE(match_status, 'none')", "ch_auth"), "charge.uncaptured|none");

    EXPECT_EQ(f.confirm_all(), 6);
    EXPECT_EQ(f.balance_cents("12100"), 0);
    EXPECT_EQ(f.balance_cents("47800"), 206);
    EXPECT_EQ(f.balance_cents("80000"), -(10000 + 1200 + 4000 - 500));

    // A payout without descriptor or id in the text finds the one incoming line of its
    // amount on its arrival day; where two lines fit, it waits.
    payouts.push_back({{"id", "po_2"}, {"amount", 1000}, {"currency", "eur"}, {"arrival_date", 1709856000},
                       {"status", "paid"}});  // 2024-03-08
    payouts.push_back({{"id", "po_3"}, {"amount", 2000}, {"currency", "eur"}, {"arrival_date", 1709942400},
                       {"status", "paid"}});  // 2024-03-09
    f.synced(id);
    EXPECT_EQ(f.event("match_status || '|' || match_confidence || '|' || json_extract(match_reasons_json, "
                      "'$[0].i18n_key')",
                      "po_2"),
              "pending_review|medium|match.reason.payout_amount_and_date");
    EXPECT_EQ(f.event("match_status", "po_3"), "settlement_pending_bank");
    // Re-running books nothing twice; the held charge was asked for again each run.
    EXPECT_EQ(f.synced(id)["events_processed"], 0);
    const auto asked = f.fake.requests_to("/charges/ch_auth");
    ASSERT_EQ(asked.size(), 3U);
    EXPECT_EQ(asked[0].raw_query, "expand%5B%5D=balance_transaction");

    // Captured later for 30.00 of its 50.00, behind the cursor: that is booked, once.
    held["captured"] = true;
    held["amount_captured"] = 3000;
    held["balance_transaction"] = txn("txn_4", 3000, 100, nullptr);
    held["balance_transaction"]["created"] = 1709892000;  // 2024-03-08T10:00:00Z
    f.fake.reply("GET", "/charges/ch_auth", 200, held.dump());
    EXPECT_EQ(f.synced(id)["events_processed"], 1);
    EXPECT_EQ(f.event(kDraftLines + " || '|' || json_extract(suggested_lines_json, '$.date')",
                      "ch_auth", "charge.succeeded"),
              "12100 29.00/0 47800 1.00/0 80000 0/30.00|2024-03-08");
    EXPECT_EQ(f.synced(id)["events_processed"], 0);
    EXPECT_EQ(f.fake.requests_to("/charges/ch_auth").size(), 4U);
}

namespace {

// A cost line of a Mollie settlement period, four decimals as Mollie writes them.
json mollie_cost(const char* method, int count, const char* net, const char* vat, const char* gross) {
    return {{"description", method},
            {"method", method},
            {"count", count},
            {"rate", {{"fixed", eur("0.2500")}, {"percentage", nullptr}}},
            {"amountNet", eur(net)},
            {"amountVat", vat == nullptr ? json(nullptr) : eur(vat)},
            {"amountGross", eur(gross)}};
}

json mollie_revenue(const char* method, int count, const char* gross) {
    return {{"description", method},
            {"method", method},
            {"count", count},
            {"amountNet", eur(gross)},
            {"amountVat", nullptr},
            {"amountGross", eur(gross)}};
}

// The settlement of Mollie's documented example: six iDEAL payments of 86.10 and two
// refunds of 43.20, with 2.1000 + 0.5000 costs and 0.4410 + 0.1050 VAT on them; 39.75
// paid out, so Mollie kept 3.15.
json documented_settlement() {
    return {{"resource", "settlement"},
            {"id", "stl_jDk30akdN"},
            {"reference", "1234567.1804.03"},
            {"createdAt", "2018-04-06T06:00:01.0Z"},
            {"settledAt", "2018-04-06T09:41:44.0Z"},
            {"status", "paidout"},
            {"amount", eur("39.75")},
            {"periods",
             {{"2018",
               {{"04",
                 {{"revenue", json::array({mollie_revenue("ideal", 6, "86.1000"),
                                           mollie_revenue("refund", 2, "-43.2000")})},
                  {"costs", json::array({mollie_cost("ideal", 6, "2.1000", "0.4410", "2.5410"),
                                         mollie_cost("refund", 2, "0.5000", "0.1050", "0.6050")})},
                  {"invoiceId", "inv_FrvewDA3Pr"}}}}}}},
            {"invoiceId", "inv_FrvewDA3Pr"},
            {"_links", {{"self", {{"href", "https://api.mollie.com/v2/settlements/stl_jDk30akdN"},
                                  {"type", "application/hal+json"}}}}}};
}

}  // namespace

TEST(MollieSettlementCosts, BookedInCentsAddingUpToWhatTheSettlementKept) {
    // Costs over several methods with their VAT per method; the payout and each period's
    // revenue decide what Mollie kept.
    auto with = [](json periods, const char* amount) {
        return json{{"resource", "settlement"}, {"amount", eur(amount)}, {"periods", std::move(periods)}};
    };
    auto period = [](json revenue, json costs) {
        json p{{"costs", std::move(costs)}};
        if (!revenue.is_null()) p["revenue"] = std::move(revenue);
        return p;
    };
    const json three_methods = json::array({mollie_cost("ideal", 3, "0.8700", "0.1827", "1.0527"),
                                            mollie_cost("creditcard", 2, "1.2345", "0.2592", "1.4937"),
                                            mollie_cost("bancontact", 1, "0.3900", "0.0819", "0.4719")});
    const json documented_costs = documented_settlement()["periods"]["2018"]["04"]["costs"];
    struct Case {
        const char* name;
        json settlement;
        const char* net;
        const char* vat;
        bool readable;
    };
    const Case cases[] = {
        {"documented example: 3.15 kept, VAT 0.546 rounded", documented_settlement(), "2.60", "0.55", true},
        // 2.4945 + 0.5238 reported, 3.02 kept (Mollie rounds each charge): the net costs
        // take the cent the four-decimal figures lost.
        {"three methods",
         with({{"2024", {{"05", period(json::array({mollie_revenue("ideal", 6, "100.0000")}), three_methods)}}}},
              "96.98"),
         "2.50", "0.52", true},
        // Each month is its own invoice: its VAT is rounded on its own.
        {"two months",
         with({{"2024",
                {{"05", period(json::array({mollie_revenue("ideal", 1, "10.0000")}),
                               json::array({mollie_cost("ideal", 1, "0.0238", "0.0050", "0.0288")}))},
                 {"06", period(json::array({mollie_revenue("ideal", 1, "10.0000")}),
                               json::array({mollie_cost("ideal", 1, "0.0238", "0.0050", "0.0288")}))}}}},
              "19.94"),
         "0.04", "0.02", true},
        // A month whose revenue is not reported: what was kept is not known.
        {"a month without its revenue",
         with({{"2018",
                {{"04", documented_settlement()["periods"]["2018"]["04"]},
                 {"05", period(nullptr, json::array({mollie_cost("ideal", 80, "0.2900", "0.0609", "0.3509")}))}}}},
              "39.75"),
         "2.89", "0.61", true},
        // No revenue reported: the costs as reported, in cents.
        {"no revenue", with({{"2018", {{"04", period(nullptr, documented_costs)}}}}, "39.75"), "2.60", "0.55", true},
        {"revenue without amounts",
         with({{"2018", {{"04", period(json::array({{{"method", "ideal"}, {"count", 6}}}), documented_costs)}}}},
              "39.75"),
         "2.60", "0.55", true},
        // 13.15 kept is far more than 3.146 of costs: the rest is no cost of these.
        {"kept more than the costs",
         with({{"2018", {{"04", period(json::array({mollie_revenue("ideal", 6, "52.9000")}), documented_costs)}}}},
              "39.75"),
         "2.60", "0.55", true},
        {"costs without VAT",
         with({{"2024", {{"05", period(json::array({mollie_revenue("ideal", 2, "20.0000")}),
                                       json::array({mollie_cost("ideal", 2, "0.5800", nullptr, "0.5800")}))}}}},
              "19.42"),
         "0.58", "0", true},
        {"nothing withheld",
         with({{"2024", {{"05", period(json::array({mollie_revenue("ideal", 1, "5.0000")}), json::array())}}}},
              "5.00"),
         "0", "0", true},
        {"a figure that is no number",
         with({{"2024", {{"05", period(nullptr, json::array({mollie_cost("ideal", 1, "0,29", "0.0609", "0.3509")}))}}}},
              "9.65"),
         "0", "0", false},
    };
    for (const auto& c : cases) {
        const Decimal payout = *Decimal::parse(c.settlement["amount"]["value"].get<std::string>());
        const auto costs = ig::settlement_costs_in_cents(c.settlement, payout);
        EXPECT_EQ(costs.readable, c.readable) << c.name;
        if (!c.readable) continue;
        EXPECT_EQ(costs.net, *Decimal::parse(c.net)) << c.name << ": " << costs.net.to_string();
        EXPECT_EQ(costs.vat, *Decimal::parse(c.vat)) << c.name << ": " << costs.vat.to_string();
        EXPECT_FALSE(ig::finer_than_cents(costs.net) || ig::finer_than_cents(costs.vat)) << c.name;
    }
}

TEST(PaymentProviders, MollieDocumentedSettlementIsBookedInCentsAndEmptiesTheBalance) {
    OnBuiltInChart f;
    const std::string id = f.create("mollie", {{"api_key", "test_x"}},
                                    {{"bank_mollie_account_id", "12100"},
                                     {"bank_account_id", "11000"},
                                     {"default_revenue_account_id", "80000"}},
                                    true);
    f.ok("POST", "/api/v1/integrations/update?id=" + id, {{"sync_journal_id", "MEMO"}});
    // The six iDEAL payments of 86.10 and the two refunds of 43.20 the settlement pays out.
    json payments = json::array();
    const char* amounts[] = {"25.00", "25.00", "10.00", "10.00", "8.10", "8.00"};
    for (int i = 0; i < 6; ++i) {
        payments.push_back({{"resource", "payment"},
                            {"id", "tr_" + std::to_string(i)},
                            {"mode", "test"},
                            {"status", "paid"},
                            {"amount", eur(amounts[i])},
                            {"settlementAmount", eur(amounts[i])},
                            {"description", "Order " + std::to_string(i)},
                            {"method", "ideal"},
                            {"paidAt", "2018-04-02T10:00:00+00:00"}});
    }
    json refunds = json::array();
    for (int i = 0; i < 2; ++i) {
        refunds.push_back({{"resource", "refund"},
                           {"id", "re_" + std::to_string(i)},
                           {"amount", eur("21.60")},
                           {"settlementAmount", eur("-21.60")},
                           {"status", "refunded"},
                           {"createdAt", "2018-04-03T11:00:00+00:00"},
                           {"paymentId", "tr_" + std::to_string(i)}});
    }
    f.exec(
        "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, dedup_hash) "
        "VALUES ('default', '2018-04-06', '39.75', 'Credit', 'MOLLIE B.V. 1234567.1804.03', 'm1')");
    f.list(payments, json::array({documented_settlement()}), refunds);
    EXPECT_EQ(f.synced(id)["events_processed"], 9);

    EXPECT_EQ(f.event(kDraftLines + " || '|' || json_extract(suggested_lines_json, "
                      "'$.issues')",
                      "stl_jDk30akdN"),
              "11000 39.75/0 47800 2.60/0 15200 0.55/0 12100 0/42.90|[]");

    // Booked, the Mollie balance is at zero after the payout, and nothing in the books
    // has more than cents.
    EXPECT_EQ(f.confirm_all(), 9);
    EXPECT_EQ(f.balance_cents("12100"), 0);
    EXPECT_EQ(f.balance_cents("11000"), 3975);
    EXPECT_EQ(f.balance_cents("47800"), 260);
    EXPECT_EQ(f.balance_cents("15200"), 55);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transaction_lines WHERE amount LIKE '%.___%'"), 0);
}

TEST(PaymentProviders, ADraftWithAmountsFinerThanCentsIsHeldUntilTheyAreInCents) {
    OnBuiltInChart f;
    const std::string id = f.create("mollie", {{"api_key", "test_x"}}, {{"bank_mollie_account_id", "12100"}}, true);
    f.ok("POST", "/api/v1/integrations/update?id=" + id, {{"sync_journal_id", "MEMO"}});
    // A settlement draft as it was stored before its costs were put in cents.
    const std::string stored =
        R"J({"date":"2024-03-06","description":"Mollie payout stl_1","lines":[)J"
        R"J({"account_id":"11000","debit":"39.75","credit":"0","description":"Mollie payout stl_1"},)J"
        R"J({"account_id":"47800","debit":"2.6000","credit":"0","description":"Kosten uitbetaling stl_1"},)J"
        R"J({"account_id":"15200","debit":"0.5460","credit":"0","description":"BTW kosten uitbetaling stl_1"},)J"
        R"J({"account_id":"12100","debit":"0","credit":"42.8960","description":"Saldo Mollie naar bank (stl_1)"}],)J"
        R"J("issues":[]})J";
    f.exec("INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, event_type, "
           "payload_json, processed_at, match_confidence, suggested_lines_json, match_status) VALUES ('ev1', '" +
           id + "', 'default', 'mollie', 'stl_1', 'settlement.paid', '{}', '2024-03-06T08:00:00Z', 'high', '" +
           stored + "', 'pending_review')");
    jobs_testing::LogCapture log;
    auto refused = f.call("POST", "/api/v1/integrations/drafts/confirm?id=ev1", json::object());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_key(refused), "error.integrations.config");
    EXPECT_TRUE(log.has("suggestion has unresolved issues: integrations.draft.issue.amount_precision")) << log.text();
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions WHERE journal_id = 'MEMO'"), 0);

    // An edit that leaves an amount finer than cents keeps the draft held, whatever
    // issues it sends; one in cents lifts the hold, and the draft books.
    json edited = json::parse(stored);
    edited["lines"][1]["debit"] = "2.60";
    edited["lines"][2]["debit"] = "0.55";
    f.ok("POST", "/api/v1/integrations/drafts/update?id=ev1", {{"suggestion", edited}});
    EXPECT_EQ(f.text("SELECT json_extract(suggested_lines_json, '$.issues') FROM integration_events WHERE id = 'ev1'"),
              R"(["integrations.draft.issue.amount_precision"])");
    edited["lines"][3]["credit"] = "42.90";
    edited["issues"] = json::array({"integrations.draft.issue.amount_precision"});
    f.ok("POST", "/api/v1/integrations/drafts/update?id=ev1", {{"suggestion", edited}});
    EXPECT_EQ(f.text("SELECT json_extract(suggested_lines_json, '$.issues') FROM integration_events WHERE id = 'ev1'"),
              "[]");
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/drafts/confirm?id=ev1", json::object())["status"], "confirmed");
    EXPECT_EQ(f.balance_cents("12100"), -4290);
}

// A Mollie connection deleted and made again on the same account meets the payments, the
// refund and the chargeback it booked before: each comes back held naming its booking and
// nothing is booked twice. A payment made since is drafted as usual, and the chargeback
// reversed since is proposed once, against the chargeback booked before.
TEST(PaymentProviders, MollieMadeAgainOnTheSameAccountBooksNothingTwice) {
    OnBuiltInChart f;
    const json credentials{{"api_key", "live_x"}};
    const json config{{"bank_mollie_account_id", "12100"}, {"default_revenue_account_id", "80000"}};
    auto paid = [](const char* pid, const char* value, const char* description) {
        return json{{"resource", "payment"},        {"id", pid},
                    {"profileId", "pfl_shop"},      {"status", "paid"},
                    {"amount", eur(value)},         {"description", description},
                    {"paidAt", "2024-03-04T10:00:00+00:00"}};
    };
    json payments = json::array({paid("tr_a", "121.00", "Betaling INV-2024-001"), paid("tr_b", "10.00", "Order 12")});
    json refunds = json::array({{{"resource", "refund"},
                                 {"id", "re_1"},
                                 {"amount", eur("5.95")},
                                 {"status", "refunded"},
                                 {"createdAt", "2024-03-05T11:00:00+00:00"},
                                 {"paymentId", "tr_b"}}});
    json chargebacks = json::array({{{"resource", "chargeback"},
                                     {"id", "chb_1"},
                                     {"amount", eur("4.05")},
                                     {"createdAt", "2024-03-05T13:00:00+00:00"},
                                     {"reversedAt", nullptr},
                                     {"paymentId", "tr_b"}}});
    f.list(payments, json::array(), refunds, chargebacks);
    const std::string first = f.create("mollie", credentials, config);
    ASSERT_EQ(f.synced(first)["events_processed"], 4);
    const std::string again =
        f.made_again_books_nothing_twice(first, "mollie", credentials, config, "chb_1,re_1,tr_a,tr_b");
    const std::int64_t booked = f.count("SELECT COUNT(*) FROM transactions");

    payments.insert(payments.begin(), paid("tr_e", "7.00", "Order 15"));
    chargebacks[0]["reversedAt"] = "2024-03-20T09:00:00+00:00";
    json refund = refunds[0];
    refund["id"] = "re_2";
    refund["amount"] = eur("1.00");
    refund["paymentId"] = "tr_a";
    refunds.push_back(refund);
    f.list(payments, json::array(), refunds, chargebacks);
    ASSERT_EQ(f.synced(again)["events_processed"], 3);
    EXPECT_EQ(f.event("match_status || '|' || json_extract(suggested_lines_json, '$.issues')", "tr_e"),
              "pending_review|[]");
    // A refund of the invoice's payment takes back what that payment's booking credited,
    // with its match, and so is booked at once.
    EXPECT_EQ(f.event(kDraftLines + " || '|' || json_extract(suggested_lines_json, '$.issues') || '|' || match_status",
                      "re_2"),
              "13000 1.00/0 12100 0/1.00|[]|auto_booked");
    EXPECT_EQ(f.event(kDraftLines + " || '|' || json_extract(suggested_lines_json, '$.issues')", "chb_1",
                      "chargeback.reversed"),
              "80000 0/4.05 12100 4.05/0|[]");
    auto reversal = f.call("POST",
                           "/api/v1/integrations/drafts/confirm?id=" + f.event("id", "chb_1", "chargeback.reversed"),
                           json::object());
    EXPECT_EQ(reversal.status, 200) << reversal.body;
    EXPECT_EQ(f.synced(again)["events_processed"], 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), booked + 2);
    EXPECT_EQ(f.held_as_booked_before(again), "chb_1,re_1,tr_a,tr_b");

    // Deleted again while drafts wait: they are rejected and named. Made once more, the
    // payment that was only offered comes back held, naming that draft; the rest, their
    // bookings (the chargeback's reversal included).
    const std::string waiting = f.event("id", "tr_e");
    const json pending = json::parse(f.text("SELECT json_group_array(id) FROM (SELECT id FROM integration_events "
                                            "WHERE integration_id = '" +
                                            again + "' AND match_status = 'pending_review' ORDER BY id)"));
    ASSERT_EQ(pending.size(), 5U);
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/delete?id=" + again)["rejected_drafts"], pending);
    const std::string third = f.create("mollie", credentials, config);
    f.synced(third);
    EXPECT_EQ(f.text("SELECT json_extract(suggested_lines_json, '$.issues') FROM integration_events WHERE "
                     "integration_id = '" +
                     third + "' AND external_id = 'tr_e'"),
              R"(["integrations.draft.issue.already_drafted|draft_id=)" + waiting + R"(&status=rejected"])");
    EXPECT_EQ(f.held_as_booked_before(third), "chb_1,re_1,re_2,tr_a,tr_b");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), booked + 2);
}

// The same for Stripe's charge, refund and dispute.
TEST(PaymentProviders, StripeMadeAgainOnTheSameAccountBooksNothingTwice) {
    OnBuiltInChart f;
    const json credentials{{"secret_key", "sk_live_x"}};
    const json config{{"bank_stripe_account_id", "12100"}, {"default_revenue_account_id", "80000"}};
    auto balance = [](const char* tid, int amount, int fee) {
        return json{{"id", tid},   {"object", "balance_transaction"}, {"amount", amount}, {"currency", "eur"},
                    {"fee", fee},  {"net", amount - fee},              {"created", 1709546400}};
    };
    const json charge{{"id", "ch_1"},           {"object", "charge"},       {"amount", 1000},
                      {"amount_captured", 1000}, {"captured", true},         {"currency", "eur"},
                      {"status", "succeeded"},  {"created", 1709546400},    {"description", "Order 12"},
                      {"balance_transaction", balance("txn_1", 1000, 30)}};
    const json refund{{"id", "re_s1"},         {"object", "refund"},   {"amount", 300},
                      {"charge", "ch_1"},      {"currency", "eur"},    {"status", "succeeded"},
                      {"created", 1709632800}, {"balance_transaction", balance("txn_2", -300, 0)}};
    const json dispute{{"id", "dp_1"},
                       {"object", "dispute"},
                       {"amount", 200},
                       {"charge", "ch_1"},
                       {"currency", "eur"},
                       {"status", "lost"},
                       {"balance_transactions", json::array({balance("txn_d1", -200, 1500)})}};
    auto list = [](const json& data) { return json{{"object", "list"}, {"data", data}, {"has_more", false}}.dump(); };
    f.fake.reply("GET", "/charges", 200, list(json::array({charge})));
    f.fake.reply("GET", "/refunds", 200, list(json::array({refund})));
    f.fake.reply("GET", "/disputes", 200, list(json::array({dispute})));
    f.fake.reply("GET", "/payouts", 200, list(json::array()));
    const std::string first = f.create("stripe", credentials, config);
    ASSERT_EQ(f.synced(first)["events_processed"], 3);
    f.made_again_books_nothing_twice(first, "stripe", credentials, config, "ch_1,re_s1,txn_d1");
}

// A storno deleted lets the booking it reversed stand again, and the payment it booked with
// it: two Mollie payments of 121.00 and 10.00 (no invoice matched), each confirmed and its
// booking reversed, each draft back in review. The 121.00 still waits: the storno's delete
// confirms it into its first booking again, 12100 holds 121.00 once, the draft cannot be
// confirmed a second time and a sync drafts and books nothing. The 10.00 is confirmed
// again into a new booking: the delete of its storno is refused (409, alone and in a bulk
// delete) naming the draft and both bookings, and 12100 holds 10.00 once. Once that new
// booking is deleted the draft waits again, and the storno's delete books it into its first
// booking.
TEST(PaymentProviders, ADeletedStornoBooksThePaymentOnceByTheBookingThatStandsAgain) {
    OnBuiltInChart f;
    const json config{{"bank_mollie_account_id", "12100"}, {"default_revenue_account_id", "80000"}};
    auto paid = [](const char* pid, const char* value, const char* description) {
        return json{{"resource", "payment"},   {"id", pid},          {"status", "paid"},
                    {"amount", eur(value)},    {"settlementAmount", eur(value)},
                    {"description", description}, {"paidAt", "2024-03-04T10:00:00+00:00"}};
    };
    f.list(json::array({paid("tr_w", "121.00", "Order 7"), paid("tr_e", "10.00", "Order 12")}));
    const std::string id = f.create("mollie", {{"api_key", "test_x"}}, config, true);
    f.confirm_into_memorial(id);
    ASSERT_EQ(f.synced(id)["events_processed"], 2);
    const auto draft = [&](const char* payment) {
        return f.text("SELECT id FROM integration_events WHERE integration_id = '" + id + "' AND external_id = '" +
                      payment + "'");
    };
    // "<status>|<booking>" of the payment's draft.
    const auto state = [&](const char* payment) {
        return f.text("SELECT match_status || '|' || COALESCE(transaction_id, 'none') FROM integration_events WHERE "
                      "integration_id = '" + id + "' AND external_id = '" + payment + "'");
    };
    const auto confirm = [&](const char* payment) {
        auto r = f.call("POST", "/api/v1/integrations/drafts/confirm?id=" + draft(payment), json::object());
        return r.status == 200 ? json::parse(r.body)["transaction_id"].get<std::int64_t>() : std::int64_t{-r.status};
    };
    const auto reverse = [&](std::int64_t booking) {
        auto r = f.call("POST", "/api/v1/transactions/reverse", {{"id", booking}});
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false).value("reversal_id", std::int64_t{0});
    };
    const auto remove = [&](std::int64_t booking) {
        return f.call("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(booking));
    };

    const std::int64_t waiting_first = confirm("tr_w");
    const std::int64_t elsewhere_first = confirm("tr_e");
    ASSERT_GT(waiting_first, 0);
    ASSERT_GT(elsewhere_first, 0);
    EXPECT_EQ(f.balance_cents("12100"), 13100);
    const std::int64_t waiting_storno = reverse(waiting_first);
    const std::int64_t elsewhere_storno = reverse(elsewhere_first);
    EXPECT_EQ(state("tr_w"), "pending_review|none");
    EXPECT_EQ(state("tr_e"), "pending_review|none");
    EXPECT_EQ(f.balance_cents("12100"), 0);

    // The payment still waiting comes back with its booking.
    ASSERT_EQ(remove(waiting_storno).status, 200);
    EXPECT_EQ(state("tr_w"), "confirmed|" + std::to_string(waiting_first));
    EXPECT_EQ(f.balance_cents("12100"), 12100);
    EXPECT_EQ(confirm("tr_w"), -400);
    EXPECT_EQ(f.balance_cents("12100"), 12100);

    // The payment confirmed again keeps the storno of its first booking.
    const std::int64_t elsewhere_again = confirm("tr_e");
    ASSERT_GT(elsewhere_again, 0);
    EXPECT_EQ(f.balance_cents("12100"), 13100);
    const json named{{"id", std::to_string(elsewhere_storno)},
                     {"draft_id", draft("tr_e")},
                     {"booking", std::to_string(elsewhere_again)},
                     {"reversed_id", std::to_string(elsewhere_first)}};
    const auto refused = remove(elsewhere_storno);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(error_key(refused), "error.transaction.draft_booked_again");
    EXPECT_EQ(json::parse(refused.body, nullptr, false)["error_params"], named);
    const auto bulk = f.call("POST", "/api/v1/transactions/bulk", {{"action", "delete"}, {"ids", {elsewhere_storno}}});
    ASSERT_EQ(bulk.status, 200) << bulk.body;
    EXPECT_EQ(json::parse(bulk.body)["succeeded"], json::array()) << bulk.body;
    EXPECT_NE(bulk.body.find("error.transaction.draft_booked_again"), std::string::npos) << bulk.body;
    EXPECT_EQ(state("tr_e"), "confirmed|" + std::to_string(elsewhere_again));
    EXPECT_EQ(f.balance_cents("12100"), 13100);

    // Its new booking deleted, the draft waits again: the storno's delete books it into its
    // first booking.
    ASSERT_EQ(remove(elsewhere_again).status, 200);
    EXPECT_EQ(state("tr_e"), "pending_review|none");
    EXPECT_EQ(f.balance_cents("12100"), 12100);
    ASSERT_EQ(remove(elsewhere_storno).status, 200);
    EXPECT_EQ(state("tr_e"), "confirmed|" + std::to_string(elsewhere_first));
    EXPECT_EQ(f.balance_cents("12100"), 13100);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM server_marks"), 0);

    const std::int64_t bookings = f.count("SELECT COUNT(*) FROM transactions");
    EXPECT_EQ(f.synced(id)["events_processed"], 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), bookings);
    EXPECT_EQ(f.balance_cents("12100"), 13100);
}

// A payment confirmed into a booking follows it: the booking deleted (alone or in a bulk
// delete) or reversed puts the draft back in review with no booking named, a person books
// it again and it is booked once (the automatic confirmation leaves it alone, and no sync
// drafts it twice). The invoice's payment of 121.00 is booked at once, the order of 10.00
// by hand; 12100 holds what stands of the two.
TEST(PaymentProviders, AConfirmedPaymentIsBackInReviewWhenItsBookingGoesAndIsBookedOnce) {
    OnBuiltInChart f;
    const json credentials{{"api_key", "test_x"}};
    const json config{{"bank_mollie_account_id", "12100"},
                      {"default_revenue_account_id", "80000"},
                      {"auto_confirm_mode", "always"}};
    auto paid = [](const char* pid, const char* value, const char* description) {
        return json{{"resource", "payment"},   {"id", pid},          {"status", "paid"},
                    {"amount", eur(value)},    {"settlementAmount", eur(value)},
                    {"description", description}, {"paidAt", "2024-03-04T10:00:00+00:00"}};
    };
    f.list(json::array({paid("tr_a", "121.00", "Betaling INV-2024-001"), paid("tr_b", "10.00", "Order 12")}));
    const std::string id = f.create("mollie", credentials, config, true);
    f.confirm_into_memorial(id);
    ASSERT_EQ(f.synced(id)["events_processed"], 2);

    const auto draft = [&](const std::string& integration, const char* payment) {
        return f.text("SELECT id FROM integration_events WHERE integration_id = '" + integration +
                      "' AND external_id = '" + payment + "'");
    };
    // "<status>|<booking>" of the payment's draft of connection `id`.
    const auto state = [&](const char* payment) {
        return f.text("SELECT match_status || '|' || COALESCE(transaction_id, 'none') FROM integration_events WHERE "
                      "integration_id = '" + id + "' AND external_id = '" + payment + "'");
    };
    const auto booking_of = [&](const char* payment) {
        return std::stoll(f.text("SELECT transaction_id FROM integration_events WHERE integration_id = '" + id +
                                 "' AND external_id = '" + payment + "'"));
    };
    const auto confirm = [&](const std::string& draft_id) {
        return f.call("POST", "/api/v1/integrations/drafts/confirm?id=" + draft_id, json::object());
    };
    const auto drafts = [&] { return f.count("SELECT COUNT(*) FROM integration_events"); };
    const std::string a = draft(id, "tr_a");
    const std::string b = draft(id, "tr_b");
    EXPECT_EQ(state("tr_a"), "auto_booked|" + std::to_string(booking_of("tr_a")));
    ASSERT_EQ(confirm(b).status, 200);
    EXPECT_EQ(f.balance_cents("12100"), 13100);
    const std::int64_t events = drafts();

    struct Step {
        const char* what;
        const char* payment;
        std::function<vorandel::test_support::HttpResult(std::int64_t)> undo;
    };
    const Step steps[] = {
        {"deleted", "tr_a",
         [&](std::int64_t n) {
             return f.call("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(n));
         }},
        {"bulk-deleted", "tr_a",
         [&](std::int64_t n) {
             return f.call("POST", "/api/v1/transactions/bulk", {{"action", "delete"}, {"ids", {n}}});
         }},
        {"reversed", "tr_b",
         [&](std::int64_t n) { return f.call("POST", "/api/v1/transactions/reverse", {{"id", n}}); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const std::int64_t before = booking_of(step.payment);
        const std::string own = draft(id, step.payment);
        const auto undone = step.undo(before);
        ASSERT_EQ(undone.status, 200) << undone.body;
        EXPECT_EQ(state(step.payment), "pending_review|none");
        EXPECT_EQ(f.balance_cents("12100"), std::string(step.payment) == std::string("tr_a") ? 1000 : 12100);
        // The next sync drafts nothing and books nothing of its own: the draft waits for a
        // person.
        const std::int64_t bookings = f.count("SELECT COUNT(*) FROM transactions");
        EXPECT_EQ(f.synced(id)["events_processed"], 0);
        EXPECT_EQ(drafts(), events);
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), bookings);
        EXPECT_EQ(state(step.payment), "pending_review|none");

        auto again = confirm(own);
        ASSERT_EQ(again.status, 200) << again.body;
        const std::int64_t booked = json::parse(again.body)["transaction_id"];
        EXPECT_NE(booked, before);
        EXPECT_EQ(state(step.payment), "confirmed|" + std::to_string(booked));
        EXPECT_EQ(f.balance_cents("12100"), 13100);
        EXPECT_EQ(error_key(confirm(own)), "error.integrations.config");
        EXPECT_EQ(f.balance_cents("12100"), 13100);
    }
    EXPECT_EQ(f.synced(id)["events_processed"], 0);
    EXPECT_EQ(drafts(), events);
    EXPECT_EQ(f.balance_cents("12100"), 13100);

    // A second connection on the same account holds its drafts, naming the bookings that
    // stand; once the payment's booking goes, its held draft names the first draft as it
    // is now (back in review), never the booking that is gone.
    const std::string second = f.create("mollie", credentials, config, true);
    f.confirm_into_memorial(second);
    ASSERT_EQ(f.synced(second)["events_processed"], 2);
    EXPECT_EQ(f.held_as_booked_before(second), "tr_a,tr_b");
    ASSERT_EQ(f.call("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(booking_of("tr_a"))).status, 200);
    auto held = confirm(draft(second, "tr_a"));
    EXPECT_EQ(held.status, 400) << held.body;
    const json params = json::parse(held.body, nullptr, false)["error_params"];
    EXPECT_EQ(params.value("reason", ""), "integrations.draft.issue.already_drafted") << held.body;
    EXPECT_EQ(params.value("draft_id", ""), a) << held.body;
    EXPECT_EQ(params.value("status", ""), "pending_review") << held.body;
    EXPECT_EQ(f.balance_cents("12100"), 1000);

    // A draft an earlier build left confirmed into a booking that is gone is no booking of
    // its item: a connection made again drafts the payment held by that draft, not by the
    // gone booking.
    f.exec("UPDATE integration_events SET match_status = 'confirmed', transaction_id = '999999' WHERE id = '" + a + "'");
    const std::string third = f.create("mollie", credentials, config, true);
    ASSERT_EQ(f.synced(third)["events_processed"], 2);
    EXPECT_EQ(f.text("SELECT json_extract(suggested_lines_json, '$.issues') FROM integration_events WHERE "
                     "integration_id = '" + third + "' AND external_id = 'tr_a'"),
              R"(["integrations.draft.issue.already_drafted|draft_id=)" + a + R"(&status=confirmed"])");
}

namespace {

// The shop of the built-in chart with its sales invoice of 121.00 (13000, R7, INV-2024-001,
// 1 March), margin goods on 30000, and a supplier's invoice INK-5001 of 50.00 (40010 /
// 16000, S1, 3 March).
struct ShopWithPayments : OnBuiltInChart {
    ShopWithPayments() {
        add_account("30000");
        add_account("30100");
        exec("INSERT INTO relations (company_id, id, name) VALUES ('default', 'S1', 'Leverancier')");
        json lines = json::array(
            {{{"line_nr", 1}, {"account_id", "40010"}, {"effective_date", "2024-03-03"}, {"description", "inkoop"},
              {"amount", "50.00"}, {"debit_credit", "Debit"}},
             {{"line_nr", 2}, {"account_id", "16000"}, {"effective_date", "2024-03-03"}, {"description", "inkoop"},
              {"amount", "50.00"}, {"debit_credit", "Credit"}, {"relation_id", "S1"}, {"invoice_ref", "INK-5001"}}});
        purchase = std::to_string(
            ok("POST", "/api/v1/journals/book",
               {{"company_id", "default"}, {"id", 0}, {"journal_id", "INKOOP"}, {"description", "Inkoop INK-5001"},
                {"period_number", 3}, {"fiscal_year", 2024}, {"date", "2024-03-03"}, {"lines", lines}})
                .value("id", std::int64_t{0}));
    }
    // A margin good bought on account on `date`: 30000 debit, 16000 credit. Answers its
    // booking.
    std::string buy_good(const std::string& price, const std::string& date) {
        const json bought = ok("POST", "/api/v1/margin/goods",
                               {{"company_id", "default"}, {"description", "Stoel"}, {"purchase_date", date},
                                {"purchase_price", price}, {"auto_book", true}, {"payment_account", "16000"}});
        good = bought.value("id", "");
        return std::to_string(bought.value("transaction_id", std::int64_t{0}));
    }
    // The debtors' items open as the open-items list shows them: "invoice open" joined by
    // commas.
    std::string open_debtors() {
        const json items = ok("GET", "/api/v1/bank/open-items?company_id=default&kind=debtor");
        std::string out;
        for (const auto& item : items.value("items", json::array())) {
            if (!out.empty()) out += ",";
            out += item.value("invoice_ref", "") + " " + item.value("open_amount", "");
        }
        return out;
    }
    // "<confidence>|<reason>|<detail>|<invoice>|<relation>" of a payment's draft.
    std::string matched(const std::string& external_id) {
        return event("match_confidence || '|' || substr(json_extract(match_reasons_json, '$[0].i18n_key'), 14) || "
                     "'|' || COALESCE(json_extract(match_reasons_json, '$[0].detail'), 'NULL') || '|' || "
                     "COALESCE(matched_invoice_id, 'NULL') || '|' || COALESCE(matched_relation_id, 'NULL')",
                     external_id);
    }
    // The draft's lines ("account debit/credit"), its last line's relation and invoice, its
    // issues and its status.
    std::string drafted(const std::string& external_id) {
        return event(kDraftLines +
                         " || '|' || COALESCE(json_extract(suggested_lines_json, '$.lines[#-1].relation_id'), '-') || "
                         "' ' || COALESCE(json_extract(suggested_lines_json, '$.lines[#-1].invoice_ref'), '-') || "
                         "'|' || json_extract(suggested_lines_json, '$.issues') || '|' || match_status",
                     external_id);
    }
    std::string purchase;
    std::string good;
};

json paid_on(const std::string& pid, const char* value, const std::string& day, const std::string& description) {
    return {{"resource", "payment"},      {"id", pid},
            {"status", "paid"},           {"amount", eur(value)},
            {"settlementAmount", eur(value)}, {"description", description},
            {"paidAt", day + "T10:00:00+00:00"}};
}

}  // namespace

// A payment that its amount and date alone match pays an open receivable of that amount, and
// nothing else: not a purchase of goods that holds the amount on stock, not the payment of
// another order on the provider's account, not an invoice a draft already pays. A booking
// named by the payment's metadata or an invoice number is paid on its receivable, and one
// without a receivable waits for a person. The automatic confirmation books the one sound
// match.
TEST(PaymentProviders, AnOutsidePaymentPaysOnlyAnOpenReceivable) {
    ShopWithPayments f;
    const std::string stock = f.buy_good("32.96", "2024-03-02");
    const std::string id = f.create("mollie", {{"api_key", "test_x"}},
                                    {{"bank_mollie_account_id", "12100"},
                                     {"default_revenue_account_id", "80000"},
                                     {"auto_confirm_mode", "always"}},
                                    true);
    f.confirm_into_memorial(id);
    json by_stock = paid_on("tr_meta", "32.96", "2024-03-04", "Stoel");
    by_stock["metadata"] = {{"invoice_id", stock}};
    json payments = json::array({paid_on("tr_stock", "32.96", "2024-03-04", "Order 15"),
                                 paid_on("tr_inv", "121.00", "2024-03-05", "Order 16"),
                                 paid_on("tr_again", "121.00", "2024-03-05", "Order 17"), by_stock,
                                 paid_on("tr_desc", "50.00", "2024-03-05", "Betaling INK-5001"),
                                 paid_on("tr_o1", "49.95", "2024-03-06", "Order 18")});
    f.list(payments);
    ASSERT_EQ(f.synced(id)["events_processed"], 6);

    struct Want {
        const char* payment;
        std::string match;  // confidence|reason|detail|invoice|relation
        std::string draft;  // lines|relation invoice of the last line|issues|status
    };
    const std::string receivable_missing = R"(["integrations.draft.issue.receivable_missing"])";
    const Want wants[] = {
        // The good bought for 32.96 two days before is stock, never a receivable.
        {"tr_stock", "none|no_match|NULL|NULL|NULL", "12100 32.96/0 80000 0/32.96|- -|[]|pending_review"},
        // The invoice of 121.00 four days before is open by that amount: paid on its item,
        // and booked at once.
        {"tr_inv", "medium|amount_and_date|NULL|" + f.invoice + "|R7",
         "12100 121.00/0 13000 0/121.00|R7 INV-2024-001|[]|auto_booked"},
        // A second payment of that amount finds the invoice paid by the first.
        {"tr_again", "none|no_match|NULL|NULL|NULL", "12100 121.00/0 80000 0/121.00|- -|[]|pending_review"},
        // Named bookings that debit no debtors' account: the purchase of the good and the
        // supplier's invoice INK-5001.
        {"tr_meta", "high|metadata_invoice_id|" + stock + "|" + stock + "|NULL",
         "12100 32.96/0  0/32.96|- -|" + receivable_missing + "|pending_review"},
        {"tr_desc", "high|invoice_number_in_description|INK-5001|" + f.purchase + "|S1",
         "12100 50.00/0  0/50.00|S1 -|" + receivable_missing + "|pending_review"},
        {"tr_o1", "none|no_match|NULL|NULL|NULL", "12100 49.95/0 80000 0/49.95|- -|[]|pending_review"},
    };
    for (const auto& w : wants) {
        EXPECT_EQ(f.matched(w.payment), w.match) << w.payment;
        EXPECT_EQ(f.drafted(w.payment), w.draft) << w.payment;
    }
    // Booked: the invoice is closed, the good still in stock at its price.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE match_status = 'auto_booked'"), 1);
    EXPECT_EQ(f.open_debtors(), "");
    EXPECT_EQ(f.balance_cents("13000"), 0);
    EXPECT_EQ(f.balance_cents("30000"), 3296);
    EXPECT_EQ(f.balance_cents("12100"), 12100);
    EXPECT_EQ(f.text("SELECT status FROM margin_goods WHERE id = '" + f.good + "'"), "in_stock");

    // The first order's payment confirmed by hand; the second order of the same amount a day
    // later is no payment of the first one's booking (12100 debit 49.95): each books its own
    // revenue once.
    ASSERT_EQ(f.call("POST", "/api/v1/integrations/drafts/confirm?id=" +
                                 f.event("id", "tr_o1"), json::object())
                  .status,
              200);
    payments.insert(payments.begin(), paid_on("tr_o2", "49.95", "2024-03-07", "Order 19"));
    f.list(payments);
    ASSERT_EQ(f.synced(id)["events_processed"], 1);
    EXPECT_EQ(f.matched("tr_o2"), "none|no_match|NULL|NULL|NULL");
    EXPECT_EQ(f.drafted("tr_o2"), "12100 49.95/0 80000 0/49.95|- -|[]|pending_review");
    ASSERT_EQ(f.call("POST", "/api/v1/integrations/drafts/confirm?id=" +
                                 f.event("id", "tr_o2"), json::object())
                  .status,
              200);
    // 121.00 + 49.95 + 49.95 on the provider's account; the revenue of the invoice (100.00)
    // and of both orders.
    EXPECT_EQ(f.balance_cents("12100"), 12100 + 4995 + 4995);
    EXPECT_EQ(f.balance_cents("80000"), -(10000 + 4995 + 4995));
    EXPECT_EQ(f.balance_cents("13000"), 0);
    EXPECT_EQ(f.balance_cents("30000"), 3296);
    // What waits for a person stays waiting through another run.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integration_events WHERE match_status = 'pending_review'"), 4);
}

// A Stripe charge is matched by what it names alone, through the same matcher: the invoice
// its description names is paid on its receivable's item, a purchase its metadata names
// has no receivable and waits for a person, and a charge that names nothing pays nothing.
// A refund of the invoice's payment opens the item again by what went back.
TEST(PaymentProviders, StripeChargesPayOnlyTheReceivableOfWhatTheyName) {
    ShopWithPayments f;
    const std::string stock = f.buy_good("32.96", "2024-03-02");
    const std::string id = f.create("stripe", {{"secret_key", "sk_test_x"}},
                                    {{"bank_stripe_account_id", "12100"}, {"default_revenue_account_id", "80000"}},
                                    true);
    f.confirm_into_memorial(id);
    auto charge = [](const char* cid, int amount, const char* description) {
        return json{{"id", cid},
                    {"object", "charge"},
                    {"amount", amount},
                    {"amount_captured", amount},
                    {"captured", true},
                    {"currency", "eur"},
                    {"status", "succeeded"},
                    {"created", 1709632800},  // 2024-03-05T10:00:00Z
                    {"description", description},
                    {"balance_transaction",
                     {{"id", std::string("txn_") + cid}, {"amount", amount}, {"currency", "eur"}, {"fee", 0},
                      {"net", amount}}}};
    };
    json by_stock = charge("ch_stock", 3296, "Stoel");
    by_stock["metadata"] = {{"invoice_id", stock}};
    const json charges =
        json::array({charge("ch_inv", 12100, "Betaling INV-2024-001"), by_stock, charge("ch_order", 3296, "Order 20")});
    f.fake.reply("GET", "/charges", 200, json{{"object", "list"}, {"data", charges}, {"has_more", false}}.dump());
    f.fake.reply("GET", "/refunds", 200, R"({"object":"list","data":[],"has_more":false})");
    f.fake.reply("GET", "/disputes", 200, R"({"object":"list","data":[],"has_more":false})");
    f.fake.reply("GET", "/payouts", 200, R"({"object":"list","data":[],"has_more":false})");
    ASSERT_EQ(f.synced(id)["events_processed"], 3);

    EXPECT_EQ(f.matched("ch_inv"), "high|invoice_number_in_description|INV-2024-001|" + f.invoice + "|R7");
    EXPECT_EQ(f.drafted("ch_inv"), "12100 121.00/0 13000 0/121.00|R7 INV-2024-001|[]|pending_review");
    EXPECT_EQ(f.matched("ch_stock"), "high|metadata_invoice_id|" + stock + "|" + stock + "|NULL");
    EXPECT_EQ(f.drafted("ch_stock"),
              R"(12100 32.96/0  0/32.96|- -|["integrations.draft.issue.receivable_missing"]|pending_review)");
    EXPECT_EQ(f.matched("ch_order"), "none|no_match|NULL|NULL|NULL");
    EXPECT_EQ(f.drafted("ch_order"), "12100 32.96/0 80000 0/32.96|- -|[]|pending_review");

    EXPECT_EQ(f.open_debtors(), "INV-2024-001 121.00");
    ASSERT_EQ(f.call("POST", "/api/v1/integrations/drafts/confirm?id=" + f.event("id", "ch_inv"), json::object())
                  .status,
              200);
    EXPECT_EQ(f.open_debtors(), "");
    auto refused = f.call("POST", "/api/v1/integrations/drafts/confirm?id=" + f.event("id", "ch_stock"), json::object());
    EXPECT_EQ(error_key(refused), "error.integrations.config") << refused.body;
    EXPECT_EQ(f.balance_cents("30000"), 3296);

    // 21.00 of the invoice's 121.00 given back: the receivable's item is open by it again.
    const json refund{{"id", "re_inv"},
                      {"object", "refund"},
                      {"amount", 2100},
                      {"charge", "ch_inv"},
                      {"created", 1709719200},  // 2024-03-06T10:00:00Z
                      {"currency", "eur"},
                      {"status", "succeeded"},
                      {"balance_transaction",
                       {{"id", "txn_re"}, {"amount", -2100}, {"currency", "eur"}, {"fee", 0}, {"net", -2100}}}};
    f.fake.reply("GET", "/refunds", 200, json{{"object", "list"}, {"data", {refund}}, {"has_more", false}}.dump());
    ASSERT_EQ(f.synced(id)["events_processed"], 1);
    EXPECT_EQ(f.drafted("re_inv"), "13000 21.00/0 12100 0/21.00|- -|[]|pending_review");
    EXPECT_EQ(f.event("json_extract(suggested_lines_json, '$.lines[0].relation_id') || ' ' || "
                      "json_extract(suggested_lines_json, '$.lines[0].invoice_ref')",
                      "re_inv"),
              "R7 INV-2024-001");
    ASSERT_EQ(f.call("POST", "/api/v1/integrations/drafts/confirm?id=" + f.event("id", "re_inv"), json::object())
                  .status,
              200);
    EXPECT_EQ(f.open_debtors(), "INV-2024-001 21.00");
    EXPECT_EQ(f.balance_cents("13000"), 2100);
}
