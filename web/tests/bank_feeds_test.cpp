// Bank feeds over HTTP: the consent start, the public callback that completes a consent
// (tokens kept sealed, single use, renewal), and the Tink and Yapily syncs that stage the
// consented account's transactions as bank lines, against a recording stand-in on
// loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "jobs_fixture.hpp"
#include "provider_fixture.hpp"
#include "vorandel/api/integrations/integrations.hpp"

namespace ig = vorandel::api::integrations;
namespace api = vorandel::api;
using provider_testing::error_key;
using provider_testing::json;

namespace {

// The address holds a colon, slashes, a question mark and an equals sign on purpose: in the token
// exchange it must arrive fully percent-encoded, ending in cb%3Fx%3D1.
constexpr const char* kRedirect = "https://app.example/cb?x=1";
constexpr const char* kCallback = "/api/v1/integrations/psd2/callback";

// Tests build this as a local variable, so the fixture lives exactly as long as one test body. The
// helpers act through HTTP and then read the rows in the database, which lets a test check what
// was stored and not just what was answered. Answers of the fake must be registered before the
// call that makes the server ask for them.
struct BankFeeds : provider_testing::ProviderFixture {
    // Counts the integrations of both providers together, so names come out as "tink 1", "yapily
    // 2", "tink 3" and a test can make several of one provider without a clash.
    int made = 0;

    // An integration of company "default" under a name of its own, its services at the fake.
    std::string make(const std::string& provider, const json& credentials, const std::string& base_suffix) {
        // The suffix goes behind the fake's base address, so every path of that integration moves
        // along: with "/refused" its token endpoint becomes "/refused/api/v1/oauth/token". That is
        // how two integrations in one test get different answers.
        json body{{"provider", provider},
                  {"name", provider + " " + std::to_string(++made)},
                  {"credentials", credentials},
                  {"config", {{"redirect_uri", kRedirect}, {"mock_base_url", fake.base_url() + base_suffix}}}};
        // A reply without an id yields an empty string here; the failure then shows up at the
        // first call that uses the id.
        return ok("POST", "/api/v1/integrations/", body).value("id", "");
    }
    // The default secret "s e" has a space in it, so the exchange has to prove its form encoding:
    // the space must arrive as %20.
    std::string tink(const json& credentials = {{"client_id", "cid"}, {"client_secret", "s e"}},
                     const std::string& base_suffix = "") {
        return make("tink", credentials, base_suffix);
    }
    // These defaults are what the Basic header in the sync test is built from: "app:sec" in base64
    // is YXBwOnNlYw==. Changing them means changing those expectations too.
    std::string yapily(const json& credentials = {{"application_id", "app"}, {"application_secret", "sec"}}) {
        return make("yapily", credentials, "");
    }

    // Starts a consent and answers its id and state.
    std::pair<std::string, std::string> start(const std::string& integration, const std::string& bank) const {
        // Only the consent id is taken from the reply. The state is read from the consent's row,
        // which stands in for the bank handing it back in the redirect. For Yapily an answer to
        // /account-auth-requests must be registered beforehand; Tink tests start without one.
        auto r = ok("POST", "/api/v1/integrations/psd2/start-consent", {{"id", integration}, {"bank_id", bank}});
        const std::string id = r.value("consent_id", "");
        return {id, text("SELECT state FROM psd2_consents WHERE id = '" + id + "'")};
    }

    // The browser's return, without any session.
    vorandel::test_support::HttpResult callback(const std::string& query) const {
        // The query is appended as it stands, so a caller writes percent escapes itself, as in
        // "state=abc%0Aforged%20line".
        return server.client().get(std::string(kCallback) + "?" + query);
    }
    // The outcome key of a callback's redirect ("" when it was no redirect).
    std::string outcome(const std::string& query) const {
        // Uses EXPECT and not ASSERT because fatal gtest assertions need a function returning
        // void. On a wrong status or location the test goes on with "", which then also fails the
        // caller's comparison with a key.
        auto r = callback(query);
        EXPECT_EQ(r.status, 303) << query << ": " << r.body;
        const std::string location = r.header("location").value_or("");
        const std::string prefix = "/integraties.html?psd2=";
        EXPECT_TRUE(location.starts_with(prefix)) << location;
        return location.starts_with(prefix) ? location.substr(prefix.size()) : "";
    }

    // COALESCE keeps SQL NULL apart from an empty text, and the callback cases rely on that: an
    // empty error is stored as "", while a consent without a token reads "<null>". The column name
    // is pasted into the SQL, so pass a plain column or expression.
    std::string consent_field(const std::string& consent, const std::string& column) const {
        return text("SELECT COALESCE(" + column + ", '<null>') FROM psd2_consents WHERE id = '" + consent + "'");
    }
    // The same column holds a Tink access token or a Yapily consent code, both sealed with the
    // server's master key, so this serves both providers. A value that does not open gives a
    // readable marker, so the comparison fails with a clear text and nothing empty is
    // dereferenced.
    std::string opened_token(const std::string& consent) const {
        auto opened = ig::decrypt_secret_text(server.state().integrations->store.master_key,
                                              consent_field(consent, "external_consent_id"));
        return opened ? *opened : "<sealed value unreadable>";
    }

    // The answer of the token endpoint.
    void token_reply(int status, const std::string& body) {
        fake.reply("POST", "/api/v1/oauth/token", status, body);
    }

    // An active Tink consent for `bank` holding the token "tok-1".
    std::string active_tink_consent(const std::string& integration, const std::string& bank) {
        // The reply has to be in place before outcome() runs, because the server exchanges the
        // code while it handles that callback. Each call registers it anew, so any other token
        // answer set earlier in a test is overwritten.
        token_reply(200, R"({"access_token":"tok-1","refresh_token":"r-1","expires_in":7200})");
        auto [id, state] = start(integration, bank);
        EXPECT_EQ(outcome("state=" + state + "&code=c1"), "integrations.psd2.consent_active");
        return id;
    }

    // The other party and the payment reference of a staged line: "name|account|reference".
    std::string other_party(const std::string& dedup) const {
        // Each column is wrapped on its own because in SQL a NULL operand makes the whole || chain
        // NULL. The account and the reference are read here since staged() leaves them out.
        return text("SELECT COALESCE(counterparty_name, '<null>') || '|' || COALESCE(counterparty_iban, '<null>') || "
                    "'|' || COALESCE(reference, '<null>') FROM bank_staging_lines WHERE company_id = 'default' AND "
                    "dedup_hash = '" + dedup + "'");
    }

    std::string staged(const std::string& dedup) const {
        // The amount is stored without a sign and the direction sits in debit_credit, so -10.50
        // reads "10.5|Debit". Just the name is wrapped against NULL: the other columns are
        // expected to be filled, and a NULL in one of them would blank the whole line.
        return text("SELECT amount || '|' || debit_credit || '|' || COALESCE(counterparty_name, '<null>') || '|' || "
                    "bank_account_iban || '|' || statement_date || '|' || description || '|' || status "
                    "FROM bank_staging_lines WHERE company_id = 'default' AND dedup_hash = '" + dedup + "'");
    }
};

// Parsing runs with exceptions off: a body that is no JSON becomes a discarded value, which equals
// no expected object, so a whole-reply comparison fails instead of the parse throwing.
json sync_reply(const vorandel::test_support::HttpResult& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
}

}  // namespace

// The consent's whole road: start, the bank's return with a code, the token kept sealed,
// single use of the state, and a renewal that supersedes the active consent.
TEST(BankFeedsConsent, TinkStartCallbackAndRenewal) {
    BankFeeds f;
    // Created before the first consent starts, so the checks on the log near the end cover the
    // exchange, the replay and the renewal together.
    jobs_testing::LogCapture log;
    const std::string tink = f.tink();
    auto [consent, state] = f.start(tink, "acc-1");
    // The state is 64 lowercase hex digits, which is 32 bytes. It is the one thing that ties the
    // sessionless callback to a consent.
    EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{64}")));
    f.token_reply(200, R"({"access_token":"tok-1","refresh_token":"r-1","expires_in":7200})");

    auto r = f.callback("state=" + state + "&code=c1");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location").value_or(""), "/integraties.html?psd2=integrations.psd2.consent_active");
    EXPECT_TRUE(r.body.empty());
    const auto exchanges = f.fake.requests_to("/api/v1/oauth/token");
    // ASSERT stops the test here when the count is off, since the next lines read exchanges[0].
    ASSERT_EQ(exchanges.size(), 1U);
    EXPECT_EQ(exchanges[0].method, "POST");
    // The body is compared as one text, so the order of the fields counts as well as their
    // encoding. The space in the secret is %20 and not a plus sign, and redirect_uri is the
    // integration's configured address.
    EXPECT_EQ(exchanges[0].body,
              "code=c1&client_id=cid&client_secret=s%20e&grant_type=authorization_code&redirect_uri=https%3A%2F%2F"
              "app.example%2Fcb%3Fx%3D1");
    EXPECT_EQ(exchanges[0].header("content-type").value_or(""), "application/x-www-form-urlencoded");

    EXPECT_EQ(f.consent_field(consent, "status"), "active");
    const std::string sealed = f.consent_field(consent, "external_consent_id");
    // Two separate checks on the stored value: it carries the "v1:" mark of the sealed form, and
    // the plain token does not occur in it. The next line then shows that the server's key brings
    // the token back.
    EXPECT_TRUE(sealed.starts_with("v1:")) << sealed;
    EXPECT_EQ(sealed.find("tok-1"), std::string::npos);
    EXPECT_EQ(f.opened_token(consent), "tok-1");
    // julianday counts in days, so the difference times 86400 is seconds, and round() takes out
    // the floating-point error before the cast cuts off decimals. The expected 7,776,000 seconds
    // are 90 days; the token reply's expires_in of 7200 does not set this date.
    EXPECT_EQ(f.count("SELECT CAST(round((julianday(expires_at) - julianday(updated_at)) * 86400) AS INTEGER) "
                      "FROM psd2_consents WHERE id = '" + consent + "'"),
              7'776'000);

    // The state is spent: the same return again changes nothing.
    EXPECT_EQ(f.outcome("state=" + state + "&code=c1"), "error.psd2.unknown_state");
    // Still one request: the replay is turned down before the aggregator is asked, so the code is
    // not sent a second time.
    EXPECT_EQ(f.fake.requests_to("/api/v1/oauth/token").size(), 1U);
    EXPECT_EQ(f.consent_field(consent, "status"), "active");

    // A renewed consent for the same bank supersedes the active one; another bank's stays.
    const std::string other_bank = f.active_tink_consent(tink, "acc-2");
    // The consent for acc-2 was made active first, so it is there to be hit by mistake when acc-1
    // is renewed. The superseded consent ends as "expired", which keeps its row.
    const std::string renewed = f.active_tink_consent(tink, "acc-1");
    EXPECT_EQ(f.consent_field(consent, "status"), "expired");
    EXPECT_EQ(f.consent_field(renewed, "status"), "active");
    EXPECT_EQ(f.consent_field(other_bank, "status"), "active");

    // Tokens and codes never reach the log.
    EXPECT_FALSE(log.has("tok-1")) << log.text();
    EXPECT_FALSE(log.has("s e")) << log.text();

    // Missing credentials are refused before a consent row is written.
    const std::string half = f.tink({{"client_id", "cid"}});
    // Earlier steps left consent rows behind, so the check compares the count before and after and
    // does not expect zero.
    const auto before = f.count("SELECT COUNT(*) FROM psd2_consents");
    EXPECT_EQ(error_key(f.call("POST", "/api/v1/integrations/psd2/start-consent", {{"id", half}, {"bank_id", "x"}})),
              "error.integrations.invalid_credentials");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM psd2_consents"), before);
}

// The bank's return is taken up once, also when several arrive together (a double click,
// a replayed link): only one of them exchanges the code at the aggregator.
TEST(BankFeedsConsent, SimultaneousReturnsExchangeTheCodeOnce) {
    BankFeeds f;
    const std::string tink = f.tink();
    auto [consent, state] = f.start(tink, "acc-1");
    // One return does the exchange and the other four must be refused; the waiting condition and
    // the expected counts below are both written in terms of this number.
    constexpr int kReturns = 5;
    std::mutex mutex;
    std::condition_variable changed;
    int answered = 0;
    // The exchange is held until the other returns have their answers (or long enough for
    // all of them to have arrived), so every return is under way while one exchanges.
    f.fake.route("POST", "/api/v1/oauth/token", [&](const api::Request&) {
        // The handler needs the same mutex as the returning threads, but wait_for gives it up
        // while waiting, so they can record their answers meanwhile.
        std::unique_lock lock(mutex);
        // The target is four and not five, because the fifth answer is the one held up right here.
        // If two returns got through to the exchange, at most three others could answer while both
        // wait; the ten seconds then run out and the test fails on its counts instead of hanging.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return answered >= kReturns - 1; });
        return api::Response::json(200, R"({"access_token":"tok-1","refresh_token":"r-1","expires_in":7200})");
    });

    // Sized before the threads start, so each writes to its own element and the vector never grows
    // under them.
    std::vector<std::string> outcomes(kReturns);
    std::vector<std::thread> returns;
    for (int i = 0; i < kReturns; ++i) {
        // i is captured by value since the loop changes it while threads run. The rest goes by
        // reference, which holds because all threads are joined before those variables leave
        // scope.
        returns.emplace_back([&, i] {
            // The request is made before the lock is taken. A thread that held the mutex during
            // its request would keep the exchange handler from ever entering, and that thread
            // would wait for an answer that cannot come. It calls callback() directly so the raw
            // location can be tallied.
            const auto r = f.callback("state=" + state + "&code=c1");
            {
                std::lock_guard lock(mutex);
                // An answer that is no redirect is recorded as "status 500" or the like, so the
                // comparison of counts shows what came back.
                outcomes[i] = r.header("location").value_or("status " + std::to_string(r.status));
                ++answered;
            }
            changed.notify_all();
        });
    }
    // After the joins the outcomes can be read without the lock.
    for (auto& t : returns) t.join();

    EXPECT_EQ(f.fake.requests_to("/api/v1/oauth/token").size(), 1U);
    // Which of the five wins is up to timing, so the outcomes are tallied by text: one active and
    // four unknown states, whatever the order.
    std::map<std::string, int> seen;
    for (const auto& o : outcomes) ++seen[o];
    EXPECT_EQ(seen, (std::map<std::string, int>{{"/integraties.html?psd2=error.psd2.unknown_state", kReturns - 1},
                                                {"/integraties.html?psd2=integrations.psd2.consent_active", 1}}));
    EXPECT_EQ(f.consent_field(consent, "status"), "active");
    EXPECT_EQ(f.opened_token(consent), "tok-1");
}

// Every way the return can end: the consent is marked failed with its reason (or left
// alone when none is found) and the browser always lands on the integrations page.
TEST(BankFeedsConsent, CallbackOutcomes) {
    BankFeeds f;
    const std::string tink = f.tink();
    // Three integrations with three token endpoints: the suffix picks a reply without a token or a
    // refusal. The plain one gets no token answer registered in this test, as its cases have to
    // end before any exchange.
    const std::string no_token = f.tink({{"client_id", "cid"}, {"client_secret", "s"}}, "/no-token");
    const std::string refused = f.tink({{"client_id", "cid"}, {"client_secret", "s"}}, "/refused");
    f.fake.reply("POST", "/no-token/api/v1/oauth/token", 200, R"({"token_type":"bearer"})");
    f.fake.reply("POST", "/refused/api/v1/oauth/token", 400, R"({"error":"invalid_grant"})");
    // Longer than the 200 characters that are kept, so the capped case shows exactly where the
    // text is cut.
    const std::string long_reason(300, 'r');

    struct Case {
        const char* name;
        std::string integration;
        std::string query;  // after "state=<state>"
        const char* key;
        const char* status;
        // The exact text expected in the consent's error column; "" means an empty text was
        // stored, not NULL.
        std::string error;
    };
    // The order of the checks shows in the rows. The first case carries both an error and a code,
    // and the error wins. An error parameter that is present but empty refuses as well. %0D%0A is
    // decoded to a line break before the code is judged, and such a code is treated like none at
    // all.
    const Case cases[] = {
        {"refused at the bank", tink, "&error=access_denied&code=c1", "error.psd2.consent_failed", "failed",
         "access_denied"},
        {"empty error still refuses", tink, "&error=", "error.psd2.consent_failed", "failed", ""},
        {"reason capped at 200", tink, "&error=" + long_reason, "error.psd2.consent_failed", "failed",
         std::string(200, 'r')},
        {"no code", tink, "", "error.psd2.no_code", "failed", "no_code_in_callback"},
        {"empty code", tink, "&code=", "error.psd2.no_code", "failed", "no_code_in_callback"},
        {"code with a line break", tink, "&code=a%0D%0Ab", "error.psd2.no_code", "failed", "no_code_in_callback"},
        {"token reply without token", no_token, "&code=c1", "error.psd2.token_exchange_failed", "failed",
         "token_exchange_failed"},
        {"token endpoint refuses", refused, "&code=c1", "error.psd2.token_exchange_failed", "failed",
         "token_exchange_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a consent of its own, since a state can be used once. They share the
        // bank acc-1, which shows that a failed consent does not stand in the way of a new one.
        auto [consent, state] = f.start(c.integration, "acc-1");
        EXPECT_EQ(f.outcome("state=" + state + c.query), c.key);
        EXPECT_EQ(f.consent_field(consent, "status"), c.status);
        EXPECT_EQ(f.consent_field(consent, "error"), c.error);
        // None of these endings may leave anything in the column that holds the sealed token.
        EXPECT_EQ(f.consent_field(consent, "external_consent_id"), "<null>");
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM psd2_consents WHERE status = 'active'"), 0);

    // An integration removed meanwhile.
    const std::string gone = f.tink();
    // The consent is started while the integration still exists and the integration is deleted
    // before the return. The state is therefore found, but its integration is not, and the
    // consent's row must outlive the deletion to carry the reason.
    auto [orphan, orphan_state] = f.start(gone, "acc-1");
    f.ok("POST", "/api/v1/integrations/delete?id=" + gone);
    EXPECT_EQ(f.outcome("state=" + orphan_state + "&code=c1"), "error.psd2.integration_missing");
    EXPECT_EQ(f.consent_field(orphan, "error"), "integration_not_found");

    // Unknown, malformed and missing states touch nothing; logged values cannot forge lines.
    jobs_testing::LogCapture log;
    const auto pending = f.count("SELECT COUNT(*) FROM psd2_consents WHERE status = 'pending'");
    // This state has the right shape, 64 hex digits, but was not issued; the next one has the
    // wrong shape. Both get the same answer, so the reply does not tell the two apart.
    EXPECT_EQ(f.outcome("state=" + std::string(64, 'a') + "&code=c1"), "error.psd2.unknown_state");
    EXPECT_EQ(f.outcome("state=abc%0Aforged%20line&code=c1"), "error.psd2.unknown_state");
    // The %0A in the query is decoded to a real line feed, and the log shows it as the four
    // characters \x0A, so the text stays on one line.
    EXPECT_TRUE(log.has("PSD2 callback: unknown state abc\\x0Aforged line")) << log.text();
    EXPECT_FALSE(log.has("\nforged")) << log.text();
    // A return without any state is answered with a plain 400 and no redirect, which is why this
    // uses callback() and not outcome(), which expects a 303.
    EXPECT_EQ(f.callback("code=c1").status, 400);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM psd2_consents WHERE status = 'pending'"), pending);
}

// Tink: the newest active consent's token reads the account page by page; each
// transaction is staged once, exactly, under its "psd2:tink:" dedup text.
TEST(BankFeedsSync, TinkStagesTransactions) {
    BankFeeds f;
    const std::string tink = f.tink();
    // Without an active consent the sync still answers 200 and explains itself in the note. That
    // is a normal state for a new integration, not an error.
    EXPECT_EQ(sync_reply(f.sync(tink)),
              (json{{"events_processed", 0}, {"events_skipped", 0}, {"new_cursor", nullptr},
                    {"note", "integrations.psd2.no_active_consent"}}));
    // The connection test passes without a consent too: for Tink it looks at the credentials, not
    // at an account.
    EXPECT_EQ(f.test(tink).status, 200);

    f.active_tink_consent(tink, "acc-1");
    // The first transaction is -1050 at scale 2, so 10.50 going out, and a debit names the payee.
    // Its providerTransactionId is a decoy that must not end up as the name. The second leaves out
    // counterparties, currency and display text. The page token "p 2" has a space so that it must
    // be encoded in the next request.
    const json first_page = json::parse(R"({"transactions":[
        {"id":"t1","accountId":"acc-1","status":"BOOKED",
         "amount":{"value":{"unscaledValue":"-1050","scale":"2"},"currencyCode":"EUR"},
         "descriptions":{"original":"Brood","display":"Bakker"},"dates":{"booked":"2024-03-01"},
         "counterparties":{"payee":{"name":"Bakker"},"payer":{"name":"Wij"}},
         "identifiers":{"providerTransactionId":"not-a-name"}},
        {"id":"t2","accountId":"acc-1","status":"BOOKED","amount":{"value":{"unscaledValue":"150","scale":"2"}},
         "descriptions":{"original":"Rente"},"dates":{"booked":"2024-03-02"}}
    ],"nextPageToken":"p 2"})");
    std::vector<std::string> authorizations;
    f.fake.route("GET", "/data/v2/transactions", [&](const api::Request& req) {
        authorizations.push_back(req.header("authorization").value_or(""));
        // raw_query is compared undecoded, so this pins the order of the parameters, the page size
        // of 100 and the escape in p%202.
        if (req.raw_query == "accountIdIn=acc-1&pageSize=100") return api::Response::json(200, first_page.dump());
        if (req.raw_query == "accountIdIn=acc-1&pageSize=100&pageToken=p%202") {
            return api::Response::json(200, R"({"transactions":[],"nextPageToken":""})");
        }
        // Any other query gets a 418 that repeats it, so a wrongly built request cannot pass for a
        // valid page.
        return api::Response::json(418, "unexpected query " + req.raw_query);
    });

    // Compared as text and not as parsed JSON, which also fixes the order of the keys and that the
    // two empty fields are written as null. The empty nextPageToken of the second page ended the
    // paging.
    EXPECT_EQ(f.sync(tink).body, R"({"events_processed":2,"events_skipped":0,"new_cursor":null,"note":null})");
    // Two entries mean two page requests, and both carry the token that the callback sealed.
    EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1"}));
    // The description is the original text "Brood" and not the display text "Bakker", and trailing
    // zeros are gone: 10.50 is kept as "10.5".
    EXPECT_EQ(f.staged("psd2:tink:t1"), "10.5|Debit|Bakker|acc-1|2024-03-01|Brood|unbooked");
    EXPECT_EQ(f.staged("psd2:tink:t2"), "1.5|Credit|<null>|acc-1|2024-03-02|Rente|unbooked");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM bank_staging_lines"), 2);

    auto again = sync_reply(f.sync(tink));
    EXPECT_EQ(again["events_processed"], 0);
    EXPECT_EQ(again["events_skipped"], 2);
    // A run that read transactions but staged nothing new is recorded apart from a plain success.
    EXPECT_EQ(f.text("SELECT last_sync_status FROM integrations WHERE id = '" + tink + "'"), "no_changes");

    // The account's service failing: the key in the reply, its body only in the log.
    f.fake.route("GET", "/data/v2/transactions", [](const api::Request&) {
        return api::Response::json(500, R"({"secret_detail":"x"})");
    });
    auto failed = f.sync(tink);
    EXPECT_EQ(error_key(failed), "error.integrations.provider");
    EXPECT_EQ(failed.body.find("secret_detail"), std::string::npos);
    EXPECT_EQ(f.text("SELECT last_sync_status FROM integrations WHERE id = '" + tink + "'"), "error");

    // A page token that comes back again ends the paging instead of looping.
    int pages = 0;
    f.fake.route("GET", "/data/v2/transactions", [&](const api::Request&) {
        // The first request gets the token "same", the second is sent with it and gets "same"
        // again, and there the reading stops: two requests and no third.
        ++pages;
        return api::Response::json(200, R"({"transactions":[],"nextPageToken":"same"})");
    });
    EXPECT_EQ(sync_reply(f.sync(tink))["events_processed"], 0);
    EXPECT_EQ(pages, 2);

    // Credentials are checked before anything is read.
    const std::string broken = f.tink({{"client_id", ""}, {"client_secret", "s"}});
    // An empty client_id counts as a missing one, in the connection test and in the sync alike.
    EXPECT_EQ(error_key(f.test(broken)), "error.integrations.invalid_credentials");
    EXPECT_EQ(error_key(f.sync(broken)), "error.integrations.invalid_credentials");
}

// Yapily: the application credentials are tested against /me; the sync sends the consent
// code kept by the callback and stages JSON amounts as their shortest decimals.
TEST(BankFeedsSync, YapilyTestAndSync) {
    BankFeeds f;
    const std::string yapily = f.yapily();
    f.fake.reply("GET", "/me", 200, R"({"applicationUuid":"a"})");
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/test?id=" + yapily), (json{{"status", "ok"}}));
    ASSERT_EQ(f.fake.requests_to("/me").size(), 1U);
    EXPECT_EQ(f.fake.requests_to("/me")[0].header("authorization").value_or(""), "Basic YXBwOnNlYw==");

    // A 401 from /me says the credentials are wrong, while a 503 says nothing about them and is
    // reported as a provider error.
    struct TestCase {
        int status;
        const char* key;
    };
    for (const auto& c : {TestCase{401, "error.integrations.invalid_credentials"},
                          TestCase{503, "error.integrations.provider"}}) {
        f.fake.reply("GET", "/me", c.status, std::string(300, 'b'));
        EXPECT_EQ(error_key(f.test(yapily)), c.key) << c.status;
    }
    // The application id is the number 7 here, not a text, and is refused as invalid credentials.
    // yapily() makes a second integration for this and leaves the first one untouched.
    EXPECT_EQ(error_key(f.test(f.yapily({{"application_id", 7}, {"application_secret", "sec"}}))),
              "error.integrations.invalid_credentials");

    // Starting a Yapily consent makes the server post an authorisation request, so this answer has
    // to be registered before start().
    f.fake.reply("POST", "/account-auth-requests", 201,
                 R"({"data":{"id":"auth-1","authorisationUrl":"https://bank.example/auth"}})");
    auto [consent, state] = f.start(yapily, "acc 1");
    const auto auth_request = json::parse(f.fake.requests_to("/account-auth-requests").at(0).body);
    // The user id sent to Yapily is a fixed prefix and 32 hex digits, so it carries no name or
    // mail address of the user.
    EXPECT_TRUE(std::regex_match(auth_request.value("applicationUserId", ""), std::regex("vorandel-[0-9a-f]{32}")));
    // A consent id long enough that its sealed form cannot hold it by chance.
    const std::string consent_id = "yapily-consent-c9";
    // For Yapily the code in the return is itself what gets sealed; there is no token endpoint in
    // between, so no exchange is prepared.
    EXPECT_EQ(f.outcome("state=" + state + "&code=" + consent_id), "integrations.psd2.consent_active");
    EXPECT_EQ(f.opened_token(consent), consent_id);
    EXPECT_EQ(f.consent_field(consent, "external_consent_id").find(consent_id), std::string::npos);

    // Each entry takes another road. y1 has its amount under transactionAmount, y2 has it as text
    // and no currency, y3 has a null description and a time with an offset. t1 has little more
    // than an id, an amount and a date, and its id returns later at Tink.
    const std::string first_page = R"({"data":[
        {"id":"y1","status":"BOOKED","transactionAmount":{"amount":-12.5,"currency":"EUR"},"description":"Huur",
         "bookingDateTime":"2024-03-05T00:00:00Z","payeeDetails":{"name":"Verhuurder"}},
        {"id":"y2","status":"BOOKED","amount":"250.5","reference":"Factuur 12","bookingDateTime":"2024-03-06",
         "transactionInformation":["Factuur 12","maart"],"payerDetails":{"name":"Klant"}},
        {"id":"y3","status":"BOOKED","amount":12.34,"description":null,"reference":"niet genomen",
         "bookingDateTime":"2024-03-07T23:59:59.999+02:00"},
        {"id":"t1","status":"BOOKED","amount":1,"bookingDateTime":"2024-03-08T08:00:00Z"}
    ],"meta":{"tracingId":"tr-1","count":4,"pagination":{"next":"c 2"}}})";
    std::vector<std::string> seen;
    // The route is registered under the decoded path "/accounts/acc 1/transactions", while
    // raw_path records what was really sent, "acc%201".
    f.fake.route("GET", "/accounts/acc 1/transactions", [&](const api::Request& req) {
        seen.push_back(req.raw_path + "?" + req.raw_query + " consent=" + req.header("consent").value_or("") +
                       " auth=" + req.header("authorization").value_or(""));
        if (req.raw_query == "limit=100") return api::Response::json(200, first_page);
        // This second page is empty yet names a next cursor "c 3". The two recorded requests show
        // that a page without transactions ends the reading, whatever it says comes next.
        return api::Response::json(200, R"({"data":[],"meta":{"pagination":{"next":"c 3"}}})");
    });
    EXPECT_EQ(sync_reply(f.sync(yapily)),
              (json{{"events_processed", 4}, {"events_skipped", 0}, {"new_cursor", nullptr}, {"note", nullptr}}));
    // Both requests need two things: the consent header with the opened consent code, and the
    // application's own Basic credentials.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "/accounts/acc%201/transactions?limit=100 consent=" + consent_id + " auth=Basic YXBwOnNlYw==",
                        "/accounts/acc%201/transactions?limit=100&cursor=c%202 consent=" + consent_id +
                            " auth=Basic YXBwOnNlYw=="}));
    EXPECT_EQ(f.staged("psd2:yapily:y1"), "12.5|Debit|Verhuurder|acc 1|2024-03-05|Huur|unbooked");
    // The pieces of transactionInformation are joined with a space, and because there is a payer
    // and a positive amount the line is a credit from Klant.
    EXPECT_EQ(f.staged("psd2:yapily:y2"), "250.5|Credit|Klant|acc 1|2024-03-06|Factuur 12 maart|unbooked");
    // A null description stays empty; the reference "niet genomen" is not put in its place but
    // kept in its own column. The date is the day as written in the timestamp.
    EXPECT_EQ(f.staged("psd2:yapily:y3"), "12.34|Credit|<null>|acc 1|2024-03-07||unbooked");
    EXPECT_EQ(f.other_party("psd2:yapily:y2"), "Klant|<null>|Factuur 12");
    EXPECT_EQ(f.other_party("psd2:yapily:y3"), "<null>|<null>|niet genomen");

    auto again = sync_reply(f.sync(yapily));
    EXPECT_EQ(again["events_processed"], 0);
    EXPECT_EQ(again["events_skipped"], 4);

    // The same transaction id from the other aggregator is another line.
    const std::string tink = f.tink();
    f.active_tink_consent(tink, "acc-1");
    f.fake.reply("GET", "/data/v2/transactions", 200,
                 R"({"transactions":[{"id":"t1","status":"BOOKED",)"
                 R"("amount":{"value":{"unscaledValue":"100","scale":"2"}},)"
                 R"("dates":{"booked":"2024-03-08"}}]})");
    EXPECT_EQ(sync_reply(f.sync(tink))["events_processed"], 1);
    // The dedup text carries the provider's name, so "psd2:tink:t1" and "psd2:yapily:t1" do not
    // collide although the ids are equal.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM bank_staging_lines WHERE dedup_hash IN ('psd2:tink:t1', "
                      "'psd2:yapily:t1')"),
              2);

    // A refused consent: the provider's status in the key, never its body.
    f.fake.route("GET", "/accounts/acc 1/transactions", [](const api::Request&) {
        // In a sync a 401 is a provider error, unlike the connection test, where the same status
        // means invalid credentials: here it may be the consent that was refused.
        return api::Response::json(401, R"({"error":"consent expired"})");
    });
    EXPECT_EQ(error_key(f.sync(yapily)), "error.integrations.provider");
}

// Two identical transactions of one day are two bank lines; a transaction listed twice in
// one reading is one; a later reading stages none of them again.
TEST(BankFeedsSync, IdenticalTransactionsAreEachStagedOnce) {
    BankFeeds f;
    const std::string tink = f.tink();
    f.active_tink_consent(tink, "acc-1");
    // Apart from the id the transactions are equal in amount, day and text, so the id alone
    // decides whether two lines are the same.
    const auto parking = [](const std::string& id) {
        return R"({"id":")" + id +
               R"(","status":"BOOKED","amount":{"value":{"unscaledValue":"-350","scale":"2"},"currencyCode":"EUR"},)"
               R"("descriptions":{"original":"Q-Park Centrum"},"dates":{"booked":"2024-03-05"}})";
    };
    const std::string first =
        R"({"transactions":[)" + parking("p1") + "," + parking("p2") + R"(],"nextPageToken":"n"})";
    const std::string second = R"({"transactions":[)" + parking("p2") + R"(]})";
    f.fake.route("GET", "/data/v2/transactions", [&](const api::Request& req) {
        // Any request without the page token gets the first page, so the same route also serves
        // the second sync from the beginning.
        return api::Response::json(200, req.raw_query.find("pageToken=n") == std::string::npos ? first : second);
    });
    // Page one gives p1 and p2, page two gives p2 again: three entries read, two staged and one
    // skipped.
    EXPECT_EQ(sync_reply(f.sync(tink)),
              (json{{"events_processed", 2}, {"events_skipped", 1}, {"new_cursor", nullptr}, {"note", nullptr}}));
    EXPECT_EQ(f.staged("psd2:tink:p1"), "3.5|Debit|<null>|acc-1|2024-03-05|Q-Park Centrum|unbooked");
    EXPECT_EQ(f.staged("psd2:tink:p2"), "3.5|Debit|<null>|acc-1|2024-03-05|Q-Park Centrum|unbooked");
    // The later run counts all three entries as skipped, including the one that is listed twice.
    EXPECT_EQ(sync_reply(f.sync(tink))["events_skipped"], 3);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM bank_staging_lines"), 2);
}

namespace {

// A Tink transaction in the shape of the Data API v2 transaction list.
std::string tink_transaction(const std::string& id, const std::string& status, const std::string& value,
                             const std::string& more = "") {
    // The value is inserted as raw JSON, so a test can also pass a number or leave out a field.
    // Extra members go in through the last argument, which must begin with a comma.
    return R"({"id":")" + id + R"(","accountId":"acc-1","status":")" + status + R"(","amount":{"value":)" + value +
           R"(,"currencyCode":"EUR"},"descriptions":{"original":"KAARTBETALING"},"dates":{"booked":"2024-04-02"})" +
           more + "}";
}
// Both parts are written as JSON texts, which is the form the sync asks for; a bare number is one
// of the refused cases.
std::string tink_value(const std::string& unscaled, const std::string& scale) {
    return R"({"unscaledValue":")" + unscaled + R"(","scale":")" + scale + R"("})";
}

}  // namespace

// Tink amounts are unscaledValue × 10^(−scale) for any scale; a value the books cannot
// hold, or that does not read, refuses the run naming the transaction, and nothing of the
// run is staged.
TEST(BankFeedsSync, TinkAmountsAtAnyScale) {
    BankFeeds f;
    const std::string tink = f.tink();
    f.active_tink_consent(tink, "acc-1");
    // The route reads this variable at each request, so assigning to it changes what the next sync
    // gets without a new registration.
    std::string page;
    f.fake.route("GET", "/data/v2/transactions", [&](const api::Request&) { return api::Response::json(200, page); });
    // Puts a valid transaction in front of the one under test. It is staged in the first run and
    // skipped from then on, and it makes the tested one number 2 on its page, which a log message
    // below relies on.
    const auto with = [](const std::string& transaction) {
        return R"({"transactions":[)" + tink_transaction("ok-first", "BOOKED", tink_value("100", "2")) + "," +
               transaction + R"(],"nextPageToken":""})";
    };

    struct Staged {
        const char* id;
        std::string value;
        const char* currency;
        const char* line;  // amount|direction
    };
    // Worked out: 19 at scale -3 is 19 × 1000 = 19000, 1200000 at scale 5 is 12, and 12345 at
    // scale 3 is 12.345, which KWD may have as it has three decimals. Both parts accept a leading
    // plus sign. Zero has no direction of its own and is staged as a credit.
    const Staged staged[] = {
        {"gbp", tink_value("-1300", "1"), "GBP", "130|Debit"},
        {"negative-scale", tink_value("19", "-3"), "EUR", "19000|Credit"},
        {"zero-scale", tink_value("-42", "0"), "EUR", "42|Debit"},
        {"plus-scale", tink_value("+995", "+2"), "EUR", "9.95|Credit"},
        {"zero", tink_value("0", "5"), "EUR", "0|Credit"},
        {"yen", tink_value("-1500", "0"), "JPY", "1500|Debit"},
        {"dinar", tink_value("12345", "3"), "KWD", "12.345|Credit"},
        {"long-zeros", tink_value("1200000", "5"), "EUR", "12|Credit"},
    };
    for (const auto& c : staged) {
        SCOPED_TRACE(c.id);
        std::string transaction = tink_transaction(c.id, "BOOKED", c.value);
        const std::string eur = R"("currencyCode":"EUR")";
        // tink_transaction writes EUR as a fixed text, so the currency is swapped in afterwards.
        // If that text in the helper changes, find() no longer matches and replace() throws.
        transaction.replace(transaction.find(eur), eur.size(), R"("currencyCode":")" + std::string(c.currency) + "\"");
        page = with(transaction);
        EXPECT_EQ(f.sync(tink).status, 200);
        EXPECT_EQ(f.text("SELECT amount || '|' || debit_credit || '|' || currency FROM bank_staging_lines WHERE "
                         "dedup_hash = 'psd2:tink:" + std::string(c.id) + "'"),
                  std::string(c.line) + "|" + c.currency);
    }

    struct Refused {
        const char* id;
        std::string value;
        const char* why;  // part of the logged error
    };
    // Some sit right on a limit. 195 at scale 3 is 0.195, one decimal too many for EUR. 1 at scale
    // 29 is one place past 28. 10^17 at scale 2 is exactly 10^15, the first amount that is too
    // large. Twenty nines do not fit in 64 bits. The last two have a value of the wrong JSON type
    // and a missing scale.
    const Refused refused[] = {
        {"cents-and-a-half", tink_value("195", "3"), "amount 0.195 has more decimals than EUR has (2)"},
        {"beyond-28-places", tink_value("1", "29"), "cannot be kept exactly"},
        {"huge-scale", tink_value("1", "99999999999"), "amount.value.scale \"99999999999\" is no usable integer"},
        {"fraction-scale", tink_value("100", "2.0"), "amount.value.scale \"2.0\" is no usable integer"},
        {"lone-sign", tink_value("-", "2"), "amount.value.unscaledValue \"-\" is no 64-bit integer"},
        {"beyond-64-bits", tink_value("99999999999999999999", "2"), "is no 64-bit integer"},
        {"too-large", tink_value("100000000000000000", "2"), "is 10^15 or more"},
        {"number", R"({"unscaledValue":150,"scale":"2"})", "no amount.value.unscaledValue text"},
        {"no-scale", R"({"unscaledValue":"150"})", "no amount.value.scale text"},
    };
    // Taken after the runs above, so it holds their eight lines and the one of "ok-first"; from
    // here on the number must not move.
    const auto lines = f.count("SELECT COUNT(*) FROM bank_staging_lines");
    for (const auto& c : refused) {
        SCOPED_TRACE(c.id);
        // A fresh capture for each case, so a message of an earlier case cannot satisfy the
        // checks.
        jobs_testing::LogCapture log;
        page = with(tink_transaction(c.id, "BOOKED", c.value));
        EXPECT_EQ(error_key(f.sync(tink)), "error.integrations.provider");
        // The message leads with the service, the page and its status, then the id, so the log
        // points to one transaction on a page that itself was answered with 200.
        EXPECT_TRUE(log.has("Tink /transactions page 1 returned 200 OK: transaction \"" + std::string(c.id) + "\": "))
            << log.text();
        EXPECT_TRUE(log.has(c.why)) << log.text();
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM bank_staging_lines"), lines);
    }

    // A transaction without an id, or without a booking date, cannot be staged either.
    jobs_testing::LogCapture log;
    // Without an id there is nothing to quote, so the message names the position on the page
    // instead, counted from one: "ok-first" is 1 and this one is 2.
    page = with(R"({"status":"BOOKED","amount":{"value":{"unscaledValue":"100","scale":"2"}}})");
    EXPECT_EQ(error_key(f.sync(tink)), "error.integrations.provider");
    EXPECT_TRUE(log.has("page 1 returned 200 OK: transaction 2 of the page: has no id")) << log.text();
    page = with(R"({"id":"undated","status":"BOOKED","amount":{"value":{"unscaledValue":"100","scale":"2"}}})");
    EXPECT_EQ(error_key(f.sync(tink)), "error.integrations.provider");
    EXPECT_TRUE(log.has("transaction \"undated\": no dates.booked")) << log.text();
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM bank_staging_lines"), lines);
}

// A pending transaction is no bank line: it is staged when a later reading lists it
// booked, once.
TEST(BankFeedsSync, PendingLinesWaitUntilBooked) {
    BankFeeds f;
    const std::string tink = f.tink();
    f.active_tink_consent(tink, "acc-1");
    std::string status = "PENDING";
    f.fake.route("GET", "/data/v2/transactions", [&](const api::Request&) {
        // Besides PENDING, the status UNDEFINED is held back too. The last entry is pending and
        // has neither an id nor a scale; a booked one like it would refuse the run, so the status
        // has to be looked at before the rest is read.
        return api::Response::json(200, R"({"transactions":[)" +
                                            tink_transaction("card", status, tink_value("-2599", "2")) + "," +
                                            tink_transaction("rent", "BOOKED", tink_value("-95000", "2")) + "," +
                                            tink_transaction("odd", "UNDEFINED", tink_value("-1", "2")) +
                                            R"(,{"status":"PENDING","amount":{"value":{"unscaledValue":"-1"}}}]})");
    });
    EXPECT_EQ(sync_reply(f.sync(tink))["events_processed"], 1);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM bank_staging_lines WHERE dedup_hash = 'psd2:tink:card'"), 0);
    status = "BOOKED";
    auto booked = sync_reply(f.sync(tink));
    // The card is now booked and staged, and the rent was staged by the first run. The entries
    // that are not booked count neither as processed nor as skipped.
    EXPECT_EQ(booked["events_processed"], 1);
    EXPECT_EQ(booked["events_skipped"], 1);
    EXPECT_EQ(f.staged("psd2:tink:card"), "25.99|Debit|<null>|acc-1|2024-04-02|KAARTBETALING|unbooked");
    EXPECT_EQ(sync_reply(f.sync(tink))["events_processed"], 0);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM bank_staging_lines"), 2);

    // Yapily likewise.
    const std::string yapily = f.yapily();
    f.fake.reply("POST", "/account-auth-requests", 201,
                 R"({"data":{"id":"auth-1","authorisationUrl":"https://bank.example/auth"}})");
    auto [consent, state] = f.start(yapily, "acc-9");
    EXPECT_EQ(f.outcome("state=" + state + "&code=yapily-consent"), "integrations.psd2.consent_active");
    // Works as for Tink: the route reads the variable at each request, so the same transaction
    // turns from pending to booked between two syncs.
    std::string yapily_status = "PENDING";
    f.fake.route("GET", "/accounts/acc-9/transactions", [&](const api::Request&) {
        return api::Response::json(200, R"({"data":[{"id":"y-card","status":")" + yapily_status +
                                            R"(","amount":-4.5,"currency":"EUR","description":"CARD 1234",)"
                                            R"("bookingDateTime":"2024-04-03T10:00:00Z"}]})");
    });
    EXPECT_EQ(sync_reply(f.sync(yapily))["events_processed"], 0);
    yapily_status = "BOOKED";
    EXPECT_EQ(sync_reply(f.sync(yapily))["events_processed"], 1);
    EXPECT_EQ(f.staged("psd2:yapily:y-card"), "4.5|Debit|<null>|acc-9|2024-04-03|CARD 1234|unbooked");
}

namespace {

// A Yapily transaction in the shape of its transaction list.
std::string yapily_transaction(const std::string& id, const std::string& amount) {
    // The amount goes in as a raw JSON number, in both places where an amount can stand, so the
    // digits reach the parser just as the test wrote them.
    return R"({"id":")" + id + R"(","date":"2024-04-04T09:00:00Z","bookingDateTime":"2024-04-04T09:00:00Z",)"
           R"("status":"BOOKED","amount":)" + amount + R"(,"currency":"EUR","transactionAmount":{"amount":)" + amount +
           R"(,"currency":"EUR"},"description":"Payment )" + id + R"("})";
}

// A Yapily integration with an active consent for `bank`.
std::string yapily_with_consent(BankFeeds& f, const std::string& bank) {
    // Makes a new integration on each call, so a test can hold several accounts side by side. The
    // authorisation answer is registered before start() needs it, and the bank's name goes into
    // the consent code to keep the codes apart.
    const std::string yapily = f.yapily();
    f.fake.reply("POST", "/account-auth-requests", 201,
                 R"({"data":{"id":"auth-1","authorisationUrl":"https://bank.example/auth"}})");
    auto [consent, state] = f.start(yapily, bank);
    EXPECT_EQ(f.outcome("state=" + state + "&code=yapily-consent-" + bank), "integrations.psd2.consent_active");
    return yapily;
}

}  // namespace

// Yapily pages through `meta.pagination.next` (the next request's parameters) or
// `links.next` (the next request as a link, of which only the query is taken: the request
// goes to the configured address), until no next page is named; amounts are read from
// their text, never through a double.
TEST(BankFeedsSync, YapilyReadsEveryPage) {
    BankFeeds f;
    struct Case {
        const char* name;
        // A raw JSON member that is put behind the data list of page one, so a case decides freely
        // in which form the next page is named.
        std::string next;  // what page 1 says of page 2
        const char* second_query;
    };
    // In the first case the members of next become parameters in their own order and get encoded,
    // so "c+2/x" becomes c%2B2%2Fx, and its limit of 2 replaces the usual 100. In the second the
    // query is cut out between the question mark and the # and sent as it stands, so %20 is not
    // encoded again.
    const Case cases[] = {
        {"pagination object",
         R"("meta":{"count":2,"pagination":{"totalCount":3,"self":{"limit":2},)"
         R"("next":{"from":"2024-01-01T00:00:00.000Z",)"
         R"("before":"2024-05-01T00:00:00.000Z","limit":2,"cursor":"c+2/x"}}})",
         "from=2024-01-01T00%3A00%3A00.000Z&before=2024-05-01T00%3A00%3A00.000Z&limit=2&cursor=c%2B2%2Fx"},
        {"link",
         R"("links":{"self":"x",)"
         R"("next":"https://elsewhere.example/accounts/other/transactions?limit=2&cursor=c%202#f"})",
         "limit=2&cursor=c%202"},
    };
    int bank = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An account per case keeps the transaction ids and the counts of the two cases apart in
        // the one staging table.
        const std::string account = "acc-" + std::to_string(++bank);
        const std::string yapily = yapily_with_consent(f, account);
        std::vector<std::string> queries;
        f.fake.route("GET", "/accounts/" + account + "/transactions", [&](const api::Request& req) {
            queries.push_back(req.raw_query);
            // The query was added just above, so a size of one means this is the first page.
            if (queries.size() == 1) {
                return api::Response::json(200, R"({"data":[)" + yapily_transaction(account + "-a", "-100.23") + "," +
                                                    yapily_transaction(account + "-b", "0.1") + "]," + c.next + "}");
            }
            // The last page has a meta and a links object but names no next page in either, and
            // that is what ends the reading; totalCount plays no part.
            return api::Response::json(
                200, R"({"data":[)" + yapily_transaction(account + "-c", "1234567890.12") +
                         R"(],"meta":{"count":1,"pagination":{"totalCount":3}},"links":{"self":"x"}})");
        });
        EXPECT_EQ(sync_reply(f.sync(yapily))["events_processed"], 3);
        EXPECT_EQ(queries, (std::vector<std::string>{"limit=100", c.second_query}));
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM bank_staging_lines WHERE bank_account_iban = '" + account + "'"), 3);
        // Ordered by the row id, the lines come out in the order in which the pages listed them.
        // Values like 0.1 and 1234567890.12 have no exact binary form, so extra digits would show
        // here.
        EXPECT_EQ(f.text("SELECT group_concat(amount || ' ' || debit_credit, ', ') FROM (SELECT amount, debit_credit "
                         "FROM bank_staging_lines WHERE bank_account_iban = '" + account + "' ORDER BY id)"),
                  "100.23 Debit, 0.1 Credit, 1234567890.12 Credit");
    }
    // The link pointed to another account's path. That path was never asked for, which shows that
    // the path configured for this account was kept.
    EXPECT_TRUE(f.fake.requests_to("/accounts/other/transactions").empty());

    // A JSON number with more decimals than its currency refuses the run.
    const std::string yapily = yapily_with_consent(f, "acc-x");
    // The first transaction is fine and the second has three decimals, so the count of zero below
    // shows that the good one is held back with it.
    f.fake.reply("GET", "/accounts/acc-x/transactions", 200,
                 R"({"data":[)" + yapily_transaction("fine", "1.5") + "," + yapily_transaction("fractional", "-0.105") +
                     "]}");
    jobs_testing::LogCapture log;
    EXPECT_EQ(error_key(f.sync(yapily)), "error.integrations.provider");
    EXPECT_TRUE(log.has("Yapily /transactions page 1 returned 200 OK: transaction \"fractional\": amount -0.105 has "
                        "more decimals than EUR has (2)"))
        << log.text();
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM bank_staging_lines WHERE bank_account_iban = 'acc-x'"), 0);
}

// A page after the first that fails stages nothing of the run; the error names the
// service, the page and the status. The next run that reads every page stages them all.
TEST(BankFeedsSync, AFailingPageStagesNothingOfTheRun) {
    BankFeeds f;
    const std::string tink = f.tink();
    f.active_tink_consent(tink, "acc-1");
    const std::string yapily = yapily_with_consent(f, "acc-2");
    struct Failure {
        int status;
        std::string body;
        const char* logged;
        // The default lets most rows leave this out; an empty text then means that Yapily gives
        // the same body as Tink.
        std::string yapily_body = {};  // Yapily's own answer where it differs
    };
    // There are two error statuses, a body cut off in the middle of its JSON, and two answers with
    // status 200 that are valid JSON but lack the list. The expected text stops at "no list at /"
    // because the name that follows differs between the two services.
    const Failure failures[] = {
        {500, R"({"errorMessage":"internal"})", "page 2 returned 500 Internal Server Error"},
        {429, R"({"errorMessage":"slow down"})", "page 2 returned 429 Too Many Requests"},
        {200, R"({"transactions":[{"id":"cut)", "page 2 returned 200 OK: parse JSON: "},
        // The service's error object answered with 200 is no page without transactions.
        {200, R"({"errorMessage":"Internal server error","errorCode":"INTERNAL_ERROR"})",
         "page 2 returned 200 OK: the answer has no list at /",
         R"({"error":{"code":500,"status":"INTERNAL_SERVER_ERROR","message":"Internal server error"}})"},
        {200, R"({"nextPageToken":""})", "page 2 returned 200 OK: the answer has no list at /",
         R"({"meta":{"count":0},"links":{"self":"x"}})"},
    };
    // Both routes look at this pointer at each request: null means page two is healthy. Switching
    // it lets one pair of routes serve all failures and the final good run.
    const Failure* failing = nullptr;
    f.fake.route("GET", "/data/v2/transactions", [&](const api::Request& req) {
        // Page one is answered well in each run, so there is always a line read that could have
        // been staged too early.
        if (req.raw_query.find("pageToken=2") == std::string::npos) {
            return api::Response::json(200, R"({"transactions":[)" +
                                                tink_transaction("t-1", "BOOKED", tink_value("-500", "2")) +
                                                R"(],"nextPageToken":"2"})");
        }
        if (failing != nullptr) return api::Response::json(failing->status, failing->body);
        return api::Response::json(200, R"({"transactions":[)" +
                                            tink_transaction("t-2", "BOOKED", tink_value("700", "2")) + "]}");
    });
    f.fake.route("GET", "/accounts/acc-2/transactions", [&](const api::Request& req) {
        if (req.raw_query == "limit=100") {
            return api::Response::json(200, R"({"data":[)" + yapily_transaction("y-1", "-5.00") +
                                                R"(],"meta":{"pagination":{"next":{"limit":100,"cursor":"2"}}}})");
        }
        if (failing != nullptr) {
            return api::Response::json(failing->status,
                                       failing->yapily_body.empty() ? failing->body : failing->yapily_body);
        }
        return api::Response::json(200, R"({"data":[)" + yapily_transaction("y-2", "7.00") + "]}");
    });

    for (const auto& failure : failures) {
        failing = &failure;
        SCOPED_TRACE(failure.status);
        // Both services go through the same failure, each with its own log capture, so a message
        // from Tink cannot stand in for one from Yapily.
        for (const auto& [integration, service] : {std::pair{tink, std::string("Tink /transactions ")},
                                                   std::pair{yapily, std::string("Yapily /transactions ")}}) {
            jobs_testing::LogCapture log;
            EXPECT_EQ(error_key(f.sync(integration)), "error.integrations.provider");
            EXPECT_TRUE(log.has(service + failure.logged)) << log.text();
            EXPECT_EQ(f.text("SELECT last_sync_status FROM integrations WHERE id = '" + integration + "'"), "error");
        }
        // Page one was read in full in every one of these runs, and still neither t-1 nor y-1 may
        // be there.
        EXPECT_EQ(f.count("SELECT COUNT(*) FROM bank_staging_lines"), 0);
    }

    failing = nullptr;
    // Two and not one: the failed runs left no trace of page one in the dedup either, so its line
    // counts as new.
    EXPECT_EQ(sync_reply(f.sync(tink))["events_processed"], 2);
    EXPECT_EQ(sync_reply(f.sync(yapily))["events_processed"], 2);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM bank_staging_lines"), 4);
}

// A page that a next link announced and that lists nothing ends the reading there. The
// bank feeds keep no cursor and read the account's list whole on every run, so what that
// page left out is staged by the next run, and every line once.
TEST(BankFeedsSync, AnEmptyPageAfterANextLinkEndsTheReadingAndTheNextRunStagesTheRestOnce) {
    BankFeeds f;
    const std::string tink = f.tink();
    f.active_tink_consent(tink, "acc-1");
    const std::string yapily = yapily_with_consent(f, "acc-2");
    // Read by both route handlers and set by the test between the two rounds of syncs.
    std::atomic<bool> empty{true};
    f.fake.route("GET", "/data/v2/transactions", [&](const api::Request& req) {
        if (req.raw_query.find("pageToken=2") == std::string::npos) {
            return api::Response::json(200, R"({"transactions":[)" +
                                                tink_transaction("t-1", "BOOKED", tink_value("-500", "2")) +
                                                R"(],"nextPageToken":"2"})");
        }
        // An empty list is a valid page, in contrast to an answer without the list, which refuses
        // the run.
        if (empty) return api::Response::json(200, R"({"transactions":[],"nextPageToken":""})");
        return api::Response::json(200, R"({"transactions":[)" +
                                            tink_transaction("t-2", "BOOKED", tink_value("700", "2")) + "]}");
    });
    f.fake.route("GET", "/accounts/acc-2/transactions", [&](const api::Request& req) {
        if (req.raw_query == "limit=100") {
            return api::Response::json(200, R"({"data":[)" + yapily_transaction("y-1", "-5.00") +
                                                R"(],"meta":{"pagination":{"next":{"limit":100,"cursor":"2"}}}})");
        }
        if (empty) return api::Response::json(200, R"({"meta":{"count":0},"data":[],"links":{"self":"x"}})");
        return api::Response::json(200, R"({"data":[)" + yapily_transaction("y-2", "7.00") + "]}");
    });
    // Lists all staged lines at once in order of their dedup text, so a missing, extra or doubled
    // line shows up in one comparison, whatever order the services were synced in.
    const auto staged = [&] {
        return f.text("SELECT group_concat(dedup_hash || ' ' || amount || ' ' || debit_credit, ', ') FROM (SELECT * "
                      "FROM bank_staging_lines WHERE company_id = 'default' ORDER BY dedup_hash)");
    };

    for (const auto& integration : {tink, yapily}) {
        // Page one's line is staged although page two was empty: an empty page ends the run as a
        // success and does not undo it.
        EXPECT_EQ(sync_reply(f.sync(integration))["events_processed"], 1);
        EXPECT_EQ(f.shown(integration), "ok|null|null run ok|null");
    }
    EXPECT_EQ(staged(), "psd2:tink:t-1 5 Debit, psd2:yapily:y-1 5 Debit");

    empty = false;
    for (const auto& integration : {tink, yapily}) {
        auto healed = sync_reply(f.sync(integration));
        // The second run starts at page one again, so t-1 or y-1 is skipped and only the line of
        // page two is new.
        EXPECT_EQ(healed["events_processed"], 1);
        EXPECT_EQ(healed["events_skipped"], 1);
    }
    EXPECT_EQ(staged(), "psd2:tink:t-1 5 Debit, psd2:tink:t-2 7 Credit, psd2:yapily:y-1 5 Debit, psd2:yapily:y-2 7 Credit");
}

// The line names the other party with its account (the payee of a debit, the payer of a
// credit, never the account holder), the bank's own text, the booking day, and the payment
// reference, which finds the open invoice that carries it.
TEST(BankFeedsSync, TheOtherPartyTheBanksTextAndTheReference) {
    BankFeeds f;
    // Sets up one open sales invoice: relation ZUID owes 1210.00 on account 1300 under the
    // reference 1234567890123456. The journal, account, relation and transaction go in before the
    // line that refers to them.
    f.exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'VK', 'Verkoop', "
           "'Sales');"
           "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('default', '1300', "
           "'Debiteuren', 'Balance');"
           "INSERT INTO relations (company_id, id, name) VALUES ('default', 'ZUID', 'Handelshuis Zuid');"
           "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
           "VALUES ('default', 1, 'VK', 'F1', 3, 2024, '2024-03-01');"
           "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
           "description, amount, debit_credit, relation_id, invoice_ref) VALUES ('default', 1, 1, '1300', "
           "'2024-03-01', 'F1', '1210.00', 'Debit', 'ZUID', '1234567890123456')");

    const std::string tink = f.tink();
    f.active_tink_consent(tink, "acc-1");
    // Both parties are filled in with an account, and the own business is one of them each time,
    // so choosing the wrong side would give a visible name and number.
    const std::string parties =
        R"(,"counterparties":{"payer":{"name":"KLANT ZUID BV","identifiers":{"financialInstitution":)"
        R"({"accountNumber":"NL91ABNA0417164300"}}},"payee":{"name":"Eigen Zaak","identifiers":{"financialInstitution":)"
        R"({"accountNumber":"NL44RABO0123456789"}}}})";
    const std::string debit_parties =
        R"(,"counterparties":{"payee":{"name":"Tesco","identifiers":{"financialInstitution":)"
        R"({"accountNumber":"GB33BUKB20201555555555"}}},"payer":{"name":"Eigen Zaak","identifiers":)"
        R"({"financialInstitution":{"accountNumber":"NL44RABO0123456789"}}}})";
    // 121000 at scale 2 is 1210.00, the amount of the open invoice. The reference is that of the
    // invoice but written in groups of four.
    std::string credit = tink_transaction("in", "BOOKED", tink_value("121000", "2"),
                                          parties + R"(,"reference":"1234 5678 9012 3456")");
    // -1300 at scale 1 is 130 going out. The reference "0" says nothing and is expected back as
    // NULL.
    std::string debit = tink_transaction("out", "BOOKED", tink_value("-1300", "1"),
                                         debit_parties + R"(,"reference":"0")");
    const std::string tesco = R"("descriptions":{"original":"TESCO STORES 3297","display":"Tesco",)"
                              R"("detailed":{"unstructured":"Contactless 01/04"}})";
    // Swaps the helper's fixed description for one with three texts. The search text must match
    // the helper letter for letter, or replace() throws.
    debit.replace(debit.find(R"("descriptions":{"original":"KAARTBETALING"})"),
                  std::string(R"("descriptions":{"original":"KAARTBETALING"})").size(), tesco);
    f.fake.reply("GET", "/data/v2/transactions", 200, R"({"transactions":[)" + credit + "," + debit + "]}");
    EXPECT_EQ(sync_reply(f.sync(tink))["events_processed"], 2);
    // The reference is stored as the bank wrote it, spaces included; removing the spaces is part
    // of the matching and does not change the line.
    EXPECT_EQ(f.other_party("psd2:tink:in"), "KLANT ZUID BV|NL91ABNA0417164300|1234 5678 9012 3456");
    EXPECT_EQ(f.other_party("psd2:tink:out"), "Tesco|GB33BUKB20201555555555|<null>");
    // The original text and the unstructured detail are joined with a space. The display text
    // "Tesco" is left out of the description.
    EXPECT_EQ(f.staged("psd2:tink:out"),
              "130|Debit|Tesco|acc-1|2024-04-02|TESCO STORES 3297 Contactless 01/04|unbooked");
    // The proposal gives the invoice's own reference without spaces, so it was found in the books
    // and not copied from the line.
    EXPECT_EQ(f.text("SELECT suggested_relation_id || ' ' || suggested_invoice_ref FROM bank_staging_lines WHERE "
                     "dedup_hash = 'psd2:tink:in'"),
              "ZUID 1234567890123456");

    const std::string yapily = yapily_with_consent(f, "acc-2");
    // In y-in the payer lists a sort code before the IBAN, and the IBAN must win. In y-out there
    // is no IBAN, so the first identification is taken. The value date of y-in is a day later than
    // its booking date, which shows which of the two is used.
    const std::string yapily_page = R"({"data":[
        {"id":"y-in","date":"2021-05-06T17:44:34.589Z","bookingDateTime":"2021-05-06T17:44:34.589Z",
         "valueDateTime":"2021-05-07T00:00:00Z","status":"BOOKED","amount":1210.00,"currency":"EUR",
         "transactionAmount":{"amount":1210.00,"currency":"EUR"},"reference":"1234567890123456",
         "transactionInformation":["Betaling factuur","maart"],
         "payeeDetails":{"name":"Eigen Zaak","accountIdentifications":[{"type":"IBAN","identification":"NL44RABO0123456789"}]},
         "payerDetails":{"name":"Klant Zuid","accountIdentifications":[{"type":"SORT_CODE","identification":"401003"},
                                                                      {"type":"IBAN","identification":"NL91ABNA0417164300"}]}},
        {"id":"y-out","bookingDateTime":"2021-05-08T08:00:00Z","status":"BOOKED","amount":-100.23,"currency":"GBP",
         "transactionAmount":{"amount":-100.23,"currency":"GBP"},"description":"CARD PAYMENT TO SHOP LTD","reference":"",
         "payeeDetails":{"name":"Shop Ltd","accountIdentifications":[{"type":"SORT_CODE","identification":"401003"},
                                                                    {"type":"ACCOUNT_NUMBER","identification":"71234567"}]},
         "payerDetails":{"name":"Eigen Zaak"}}
    ],"meta":{"count":2},"links":{"self":"x"}})";
    f.fake.reply("GET", "/accounts/acc-2/transactions", 200, yapily_page);
    EXPECT_EQ(sync_reply(f.sync(yapily))["events_processed"], 2);
    EXPECT_EQ(f.staged("psd2:yapily:y-in"), "1210|Credit|Klant Zuid|acc-2|2021-05-06|Betaling factuur maart|unbooked");
    EXPECT_EQ(f.other_party("psd2:yapily:y-in"), "Klant Zuid|NL91ABNA0417164300|1234567890123456");
    EXPECT_EQ(f.staged("psd2:yapily:y-out"),
              "100.23|Debit|Shop Ltd|acc-2|2021-05-08|CARD PAYMENT TO SHOP LTD|unbooked");
    // 401003 is the first of the payee's two identifications, and the empty reference is stored as
    // NULL and not as an empty text.
    EXPECT_EQ(f.other_party("psd2:yapily:y-out"), "Shop Ltd|401003|<null>");

    // The staged lines list the reference and the proposals: both payments name the invoice.
    std::vector<std::string> listed;
    const json staging = f.ok("GET", "/api/v1/bank/staging");
    for (const auto& item : staging["items"]) {
        // dump() keeps the difference between a JSON null and a text: null comes out bare and a
        // text in quotes.
        listed.push_back(item["reference"].dump() + " " + item["suggested_relation_id"].dump() + " " +
                         item["suggested_invoice_ref"].dump());
    }
    // Sorted so that the test does not depend on the order in which the endpoint lists the lines.
    // The spaced reference comes first because a space sorts before the digit 5, and quoted texts
    // come before null.
    std::sort(listed.begin(), listed.end());
    // The two credits propose the same relation and invoice, with the reference spaced or not. The
    // two debits have no reference and get no proposal.
    EXPECT_EQ(listed, (std::vector<std::string>{R"("1234 5678 9012 3456" "ZUID" "1234567890123456")",
                                                R"("1234567890123456" "ZUID" "1234567890123456")",
                                                R"(null null null)", R"(null null null)"}));
}
