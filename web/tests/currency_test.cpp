// The currency area over HTTP: exchange rates saved by hand and listed, conversion with
// the direct rate or by division by a quoted one, exact to the cent, the managed currencies, the exchange-rate service (a fake on
// loopback), and the revaluation of open foreign-currency items with its posting.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "fake_http_server.hpp"
#include "test_server.hpp"
#include "vorandel/storage/database.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// A reply without the key gives an empty string, so the comparison fails with a readable message.
// A body that is not JSON makes parse throw, which fails the test at once.
std::string error_key(const HttpResult& r) { return json::parse(r.body).value("error_key", ""); }

// One running server with its own database file, plus an administrator's session. Members are
// initialised in the order they are declared, and that order matters: db asks the server for its
// file, and admin creates the user boss in db. Moving server below them would read it before it
// exists.
struct Fixture {
    explicit Fixture(EnvOverrides env = {}) : server(std::move(env)) {}
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    HttpResult get(const std::string& path, const Headers& h) const { return server.client().get(path, h); }
    // Requests without explicit headers go out as the administrator. Tests of access rights must
    // pass the other user's headers, or they check nothing.
    HttpResult get(const std::string& path) const { return get(path, admin); }
    HttpResult post(const std::string& path, const std::string& body, const Headers& h) const {
        return server.client().post(path, body, h);
    }
    // Without a body this sends an empty JSON object, not an empty request. The overload above
    // takes the text as it is, for bodies that json would not build the same way or for another
    // user's session.
    HttpResult post(const std::string& path, const json& body = json::object()) const {
        return post(path, body.dump(), admin);
    }
    HttpResult del(const std::string& path, const Headers& h) const { return server.client().request("DELETE", path, {}, h); }
    // The check is EXPECT and not ASSERT because the method returns a value, which ASSERT does not
    // allow. After a wrong status the body is still parsed, and the test goes on with whatever the
    // error reply holds.
    json ok(const HttpResult& r) const {
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
    std::int64_t rates() const { return db_scalar(db, "SELECT COUNT(*) FROM exchange_rates"); }
    // Writes straight to the table and so passes by the checks of the rates endpoint. That is how
    // tests store rates the endpoint refuses, such as "0". The texts are pasted into the SQL
    // unescaped, so they must not contain a quote.
    void rate(const std::string& from, const std::string& to, const std::string& rate, const std::string& date) const {
        db_exec(db, "INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('" + from +
                        "', '" + to + "', '" + rate + "', '" + date + "')");
    }
};

// A memorial booking of one amount in a foreign currency, debit and credit, without base
// amounts: the server converts them.
json foreign_booking(const char* currency, const char* amount, const char* date, int period, const char* debit,
                     const char* credit) {
    // Both lines share the date and the amount, so the booking balances whatever amount is passed.
    // The amount stays a text, which keeps its decimals as written.
    auto line = [&](int nr, const char* account, const char* side) {
        return json{{"line_nr", nr},      {"account_id", account}, {"doc_ref", nullptr},  {"effective_date", date},
                    {"description", "x"}, {"amount", amount},      {"debit_credit", side}, {"relation_id", nullptr},
                    {"invoice_ref", nullptr}};
    };
    // The id is sent as 0 and the caller takes the real one from the reply. The fiscal year is
    // fixed, so date must lie in 2024 and period should be given to match it.
    return {{"company_id", "default"}, {"id", 0},                {"journal_id", "MEMO"},
            {"description", "Vreemde valuta"}, {"period_number", period}, {"fiscal_year", 2024},
            {"date", date},            {"currency", currency},
            {"lines", json::array({line(1, debit, "Debit"), line(2, credit, "Credit")})}};
}

// ---------------------------------------------------------------- rates and conversion

TEST(CurrencyRates, SavedByHandListedAndCheckedBeforeStoring) {
    Fixture f;
    EXPECT_EQ(f.ok(f.get("/api/v1/currency/rates"))["items"], json::array());
    // No to_currency is sent, and the listing below shows that EUR was filled in. A null
    // to_currency, as in the second save, is treated the same way.
    EXPECT_EQ(f.ok(f.post("/api/v1/currency/rates", json{{"from_currency", "USD"}, {"rate", "0.9259"}, {"date", "2024-01-15"}})),
              json({{"status", "saved"}}));
    const std::int64_t first_id = db_scalar(f.db, "SELECT id FROM exchange_rates");
    json listed = f.ok(f.get("/api/v1/currency/rates?from=USD"));
    ASSERT_EQ(listed["items"].size(), 1U);
    EXPECT_EQ(listed["items"][0]["to_currency"], "EUR");
    EXPECT_EQ(listed["items"][0]["rate"], "0.9259");

    // The same pair and day again replaces the row.
    f.ok(f.post("/api/v1/currency/rates",
                json{{"from_currency", "USD"}, {"to_currency", nullptr}, {"rate", "0.93010"}, {"date", "2024-01-15"}}));
    listed = f.ok(f.get("/api/v1/currency/rates?from=USD"));
    ASSERT_EQ(listed["items"].size(), 1U);
    // The rate is kept as the text that was sent, trailing zero included; a number would have come
    // back as 0.9301.
    EXPECT_EQ(listed["items"][0]["rate"], "0.93010");
    // The higher id shows that the old row was removed and a new one inserted, not updated in
    // place. An id of a rate therefore does not survive a correction of that rate.
    EXPECT_GT(listed["items"][0]["id"].get<std::int64_t>(), first_id);
    // The filter compares codes exactly: lower case finds nothing, and that is an empty list, not
    // an error.
    EXPECT_EQ(f.ok(f.get("/api/v1/currency/rates?from=usd"))["items"], json::array());

    // Nothing that is not a positive decimal rate of two 3-byte codes on a real day is stored.
    EXPECT_EQ(f.post("/api/v1/currency/rates", R"({"from_currency":"GBP","rate":0.9259,"date":"2024-01-15"})", f.admin).status,
              422);
    // Each body has one fault, so each refusal has one possible cause. They all have the right
    // JSON types and fail on their values with 400, whereas the numeric rate above fails on its
    // type with 422. An empty to_currency is refused although a missing or null one stands for
    // EUR.
    const std::vector<json> refused = {
        {{"from_currency", "GBP"}, {"rate", "0,9259"}, {"date", "2024-01-15"}},
        {{"from_currency", "GBP"}, {"rate", "0"}, {"date", "2024-01-15"}},
        {{"from_currency", "GBP"}, {"rate", "-1.2"}, {"date", "2024-01-15"}},
        {{"from_currency", "GBP"}, {"rate", ""}, {"date", "2024-01-15"}},
        {{"from_currency", "GBP"}, {"rate", "1.1"}, {"date", "2024-02-30"}},
        {{"from_currency", "GBP"}, {"rate", "1.1"}, {"date", "15-01-2024"}},
        {{"from_currency", "POUND"}, {"rate", "1.1"}, {"date", "2024-01-15"}},
        {{"from_currency", "GBP"}, {"to_currency", ""}, {"rate", "1.1"}, {"date", "2024-01-15"}},
    };
    for (const auto& body : refused) {
        auto r = f.post("/api/v1/currency/rates", body);
        EXPECT_EQ(r.status, 400) << body.dump();
        EXPECT_EQ(error_key(r), "error.validation") << body.dump();
    }
    // The one row left is the USD rate from the start of the test; none of the refused GBP bodies
    // added anything.
    EXPECT_EQ(f.rates(), 1);
}

// The lookup takes the latest rate on or before the asked day. The rate of 15 January therefore
// serves 1 February but not 14 January, where the reply is 404 and not a guess from a later day.
TEST(CurrencyConvert, DirectRateOrDivisionInTheTargetsDecimalsMissingRefused) {
    Fixture f;
    f.rate("USD", "EUR", "0.9259", "2024-01-15");
    EXPECT_EQ(f.ok(f.get("/api/v1/currency/convert?amount=100.00&from=USD&to=EUR&date=2024-02-01")),
              json({{"amount", "100.00"}, {"rate", "0.9259"}, {"converted", "92.59"}}));
    // The other way the stored rate divides; the rate shown is one unit's worth.
    EXPECT_EQ(f.ok(f.get("/api/v1/currency/convert?amount=100.00&from=EUR&to=USD&date=2024-02-01")),
              json({{"amount", "100.00"}, {"rate", "1.080030241"}, {"converted", "108.00"}}));
    // No yen rate is stored here, so a conversion into the same currency has to answer with rate 1
    // without looking one up.
    EXPECT_EQ(f.ok(f.get("/api/v1/currency/convert?amount=12.50&from=JPY&to=JPY")),
              json({{"amount", "12.50"}, {"rate", "1"}, {"converted", "12.50"}}));
    // Without to the target is EUR, and without date the stored January rate is still found. -40
    // times 0.9259 is -37.036, which becomes -37.04; the sign of the amount is kept.
    EXPECT_EQ(f.ok(f.get("/api/v1/currency/convert?amount=-40&from=USD"))["converted"], "-37.04");

    auto missing = f.get("/api/v1/currency/convert?amount=100.00&from=USD&to=EUR&date=2024-01-14");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(json::parse(missing.body)["error"], "Exchange rate 'USD -> EUR' not found");
    // A decimal comma is refused instead of being read as 1 or 15. The text after the colon comes
    // from the decimal parser, so these checks also fix its wording.
    auto comma = f.get("/api/v1/currency/convert?amount=1,5&from=USD");
    EXPECT_EQ(comma.status, 400);
    EXPECT_EQ(json::parse(comma.body)["error"], "Invalid amount: Invalid decimal: unknown character");
    EXPECT_EQ(json::parse(f.get("/api/v1/currency/convert?amount=&from=USD").body)["error"],
              "Invalid amount: Invalid decimal: empty");

    // A zero or unreadable direct rate is no rate: the inverse serves, else nothing does.
    f.rate("GBP", "EUR", "0", "2024-01-01");
    // The direct rate from GBP is zero, so the amount is divided by the opposite one: 10 / 0.8 =
    // 12.50.
    f.rate("EUR", "GBP", "0.8", "2024-01-01");
    EXPECT_EQ(f.ok(f.get("/api/v1/currency/convert?amount=10&from=GBP"))["converted"], "12.50");
    f.rate("CHF", "EUR", "abc", "2024-01-01");
    // Now neither direction is usable: the direct text is no number and the opposite rate is zero.
    // The result must be 404, not a division by zero.
    f.rate("EUR", "CHF", "0", "2024-01-01");
    EXPECT_EQ(f.get("/api/v1/currency/convert?amount=10&from=CHF").status, 404);
}

// Converts through a booking instead of the convert endpoint, to hold both to one rule. If the
// booking had its own lookup, the zero direct rate would give a base amount of 0.00 or a refusal.
TEST(CurrencyConvert, BookingsUseTheSameLookup) {
    Fixture f;
    db_exec(f.db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEMO', 'm', "
                  "'Memorial')");
    // The booking debits 4000 and credits 1600 in journal MEMO, so all three are put in the
    // database before it is posted.
    for (const char* a : {"1600", "4000"}) {
        db_exec(f.db, std::string("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                                  "('default', '") + a + "', 'r', 'Balance')");
    }
    // The direct rate is zero: the booking divides by the opposite rate and keeps the
    // rate of one unit at full precision.
    f.rate("USD", "EUR", "0", "2024-01-01");
    f.rate("EUR", "USD", "1.10", "2024-01-01");
    const json booked = f.ok(f.post("/api/v1/journals/book?force=true",
                                    foreign_booking("USD", "100.00", "2024-01-31", 1, "4000", "1600")));
    // 1 / 1.10 never ends, so the long text shows that the stored rate was not cut to the nine
    // decimals the convert endpoint displayed for 1 / 0.9259.
    EXPECT_EQ(db_text(f.db, "SELECT exchange_rate FROM transactions WHERE id = " + booked["id"].dump()),
              "0.9090909090909090909090909091");
    // 100.00 / 1.10 = 90.909..., rounded to 90.91. Line number 1 alone is enough to select the row
    // because this booking is the only one in the database.
    EXPECT_EQ(db_text(f.db, "SELECT base_amount FROM transaction_lines WHERE line_nr = 1"), "90.91");
}

// ---------------------------------------------------------------- managed currencies

TEST(Currencies, ListedSavedDeletedAndSwitched) {
    Fixture f;
    json items = f.ok(f.get("/api/v1/currency/currencies"))["items"];
    // These twenty rows come from the seed of a fresh database, so a change to the seeded list has
    // to be made here too. The first and last codes also show the alphabetical order.
    ASSERT_EQ(items.size(), 20U);
    EXPECT_EQ(items.front()["code"], "AUD");
    EXPECT_EQ(items.back()["code"], "USD");

    // Saving trims the code and puts it in upper case, so " usd " lands on the seeded USD row. The
    // delete below does no such thing: code=eur finds no row.
    EXPECT_EQ(f.ok(f.post("/api/v1/currency/currencies", json{{"code", " usd "}, {"name", "US Dollar"}})),
              json({{"status", "saved"}, {"code", "USD"}}));
    f.ok(f.post("/api/v1/currency/currencies", json{{"code", "JPY"}, {"name", "Yen"}}));
    // With only a code and a name given, the symbol is empty, the decimals are 2 and the currency
    // is active.
    EXPECT_EQ(db_text(f.db, "SELECT symbol || '|' || decimals || '|' || active FROM currencies WHERE code = 'JPY'"), "|2|1");
    // After trimming, a code must be three characters long. The blank text becomes empty and is
    // refused for the same reason as "".
    for (const char* code : {"EURO", "EU", "", "   "}) {
        auto r = f.post("/api/v1/currency/currencies", json{{"code", code}, {"name", "x"}});
        EXPECT_EQ(error_key(r), "error.currency.invalid_code") << code;
    }

    // The base currency can never be deleted through this endpoint, but further down it can be
    // switched off. Those are two separate rules.
    auto base = f.del("/api/v1/currency/currencies/delete?code=EUR", f.admin);
    EXPECT_EQ(base.status, 400);
    EXPECT_EQ(error_key(base), "error.currency.cannot_delete_base");
    EXPECT_EQ(f.ok(f.del("/api/v1/currency/currencies/delete?code=BRL", f.admin)), json({{"status", "deleted"}}));
    // A delete or switch that finds no row says so.
    EXPECT_EQ(f.del("/api/v1/currency/currencies/delete?code=eur", f.admin).status, 404);
    EXPECT_EQ(f.post("/api/v1/currency/currencies/toggle", json{{"code", "XYZ"}, {"active", false}}).status, 404);
    EXPECT_EQ(f.ok(f.post("/api/v1/currency/currencies/toggle", json{{"code", "EUR"}, {"active", false}})),
              json({{"status", "updated"}, {"code", "EUR"}, {"active", false}}));
    EXPECT_EQ(db_scalar(f.db, "SELECT active FROM currencies WHERE code = 'EUR'"), 0);

    // The seed runs at every start: a deleted seeded currency comes back, a changed one stays.
    EXPECT_TRUE(storage::migrate(*f.server.state().pool));
    // BRL was deleted above and EUR switched off. Running the migration on the same pool inserts
    // only what is missing, so BRL is back while EUR keeps its changed flag.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM currencies WHERE code = 'BRL'"), 1);
    EXPECT_EQ(db_scalar(f.db, "SELECT active FROM currencies WHERE code = 'EUR'"), 0);
}

// Besides the 403, the test checks that the refusal comes before any effect: no row is changed and
// the service is not asked for its currencies. A right checked too late would show up here even
// with the correct status.
TEST(CurrencyAccess, WritesNeedSystemSettingsRightReadsDoNot) {
    FakeHttpServer service;
    // The handler can run on a thread of the fake server while the test reads the count, hence the
    // atomic. Only the currency list is routed, so the count watches the sync call.
    std::atomic<int> calls{0};
    service.route("GET", "/v1/currencies", [&](const api::Request&) {
        ++calls;
        return api::Response::json(200, R"({"ABC":"Abc"})");
    });
    // The service is declared before the fixture because its address is needed to start the
    // server. Being declared first it is also destroyed last, so the server never outlives the
    // service it points to.
    Fixture f(EnvOverrides{{"VORANDEL_FX_BASE_URL", service.base_url()}});
    const Headers clerk = session_headers(create_user_with_session(f.db, "clerk", {{"default", "Boekhouder"}}));
    // Counted beforehand, so that the check after the refused writes does not depend on how many
    // currencies the seed has.
    const std::int64_t currencies = db_scalar(f.db, "SELECT COUNT(*) FROM currencies");
    struct Case {
        const char* method;
        const char* path;
        const char* body;
    };
    const std::vector<Case> writes = {
        {"POST", "/api/v1/currency/rates", R"({"from_currency":"USD","rate":"1.1","date":"2024-01-01"})"},
        {"POST", "/api/v1/currency/fetch", ""},
        {"POST", "/api/v1/currency/currencies", R"({"code":"ABC","name":"x"})"},
        {"POST", "/api/v1/currency/currencies/toggle", R"({"code":"USD","active":false})"},
        {"POST", "/api/v1/currency/currencies/sync", ""},
        {"DELETE", "/api/v1/currency/currencies/delete?code=USD", ""},
    };
    for (const auto& c : writes) {
        auto r = f.server.client().request(c.method, c.path, c.body, clerk);
        EXPECT_EQ(r.status, 403) << c.path << " " << r.body;
    }
    EXPECT_EQ(f.rates(), 0);
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM currencies"), currencies);
    EXPECT_EQ(db_scalar(f.db, "SELECT active FROM currencies WHERE code = 'USD'"), 1);
    EXPECT_EQ(calls.load(), 0);
    // The same clerk may read all of these. The conversion is from EUR to the default EUR, which
    // needs no stored rate and so cannot fail for another reason.
    for (const char* path : {"/api/v1/currency/rates", "/api/v1/currency/currencies", "/api/v1/currency/providers",
                             "/api/v1/currency/convert?amount=1&from=EUR"}) {
        EXPECT_EQ(f.get(path, clerk).status, 200) << path;
    }
}

// ---------------------------------------------------------------- the exchange-rate service

TEST(RateService, FetchKeepsTheQuotesOfACheckedAnswer) {
    FakeHttpServer service;
    // The handler captures asked, answer and status by reference. The test can change what the
    // service replies between requests, and read what it was asked, without a new server.
    std::string asked;
    // Only USD and JPY can be stored. XXX has a rate of zero, usd is not in upper case and GBP has
    // a text for a rate. Such entries are dropped one by one and do not spoil the rest of the
    // answer.
    std::string answer = R"({"amount":1.0,"base":"EUR","date":"2024-03-01","rates":{"USD":1.25,"JPY":160.5,"XXX":0,"usd":2,"GBP":"x"}})";
    int status = 200;
    auto handler = [&](const api::Request& req) {
        asked = req.path;
        for (const auto& [k, v] : req.query) asked += " " + k + "=" + v;
        return api::Response::json(status, answer);
    };
    // Without a date the newest quotes are asked for, with a date the path carries that day. Both
    // routes share the handler, so asked shows which one was used.
    service.route("GET", "/v1/latest", handler);
    service.route("GET", "/v1/2024-03-01", handler);
    Fixture f(EnvOverrides{{"VORANDEL_FX_BASE_URL", service.base_url()}});

    EXPECT_EQ(f.ok(f.post("/api/v1/currency/fetch")),
              json({{"status", "fetched"}, {"provider", "frankfurter"}, {"source", "European Central Bank (ECB)"},
                    {"date", "2024-03-01"}, {"rates_saved", 2}}));
    // These ten currencies are requested when the caller names none.
    EXPECT_EQ(asked, "/v1/latest base=EUR symbols=USD,GBP,CHF,SEK,DKK,NOK,PLN,CZK,JPY,CNY");
    // As quoted: one euro buys 1.25 USD and 160.5 JPY.
    EXPECT_EQ(db_text(f.db, "SELECT rate FROM exchange_rates WHERE from_currency = 'EUR' AND to_currency = 'USD'"),
              "1.25");
    EXPECT_EQ(db_text(f.db, "SELECT rate FROM exchange_rates WHERE to_currency = 'JPY'"), "160.5");
    // A rounded inverse of the same day, as fetches once stored it, is replaced.
    f.rate("USD", "EUR", "0.800000", "2024-03-01");
    // Two rates are saved although only USD was asked for, because the fake still answers with JPY
    // and the answer's own entries are what is stored.
    EXPECT_EQ(f.ok(f.post("/api/v1/currency/fetch?date=2024-03-01&base=EUR&currencies=USD"))["rates_saved"], 2);
    EXPECT_EQ(asked, "/v1/2024-03-01 base=EUR symbols=USD");
    // There were three rows: EUR to USD, EUR to JPY and the inverse USD to EUR. The two quotes
    // were replaced by themselves and the inverse was removed.
    EXPECT_EQ(f.rates(), 2);

    // Refused before anything is sent: another provider, texts the service does not know.
    asked.clear();
    // These values would end up in the path or query sent to the service. Decoded, %2F is a slash,
    // %26 an ampersand and %23 a hash, each of which would change the address being asked. Wrong
    // case and the empty code after a trailing comma are refused as well.
    for (const char* query : {"provider=Frankfurter", "date=LATEST", "date=2024-03-01%2F..%2Fx", "base=eur",
                              "base=EUR%26x=1", "currencies=USD,", "currencies=USD%23"}) {
        auto r = f.post(std::string("/api/v1/currency/fetch?") + query);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_EQ(error_key(r), "error.validation") << query;
    }
    EXPECT_EQ(asked, "");

    // An answer that is no success, or has no date, stores nothing.
    db_exec(f.db, "DELETE FROM exchange_rates");
    // The body is still the good answer from above, so the status alone must stop it from being
    // stored.
    status = 404;
    auto failed = f.post("/api/v1/currency/fetch");
    EXPECT_EQ(error_key(failed), "error.import");
    EXPECT_TRUE(json::parse(failed.body)["error"].get<std::string>().starts_with("Provider returned error 404 Not Found: "))
        << failed.body;
    status = 200;
    // In turn: no date, a date that is a number, rates as an array, and no JSON at all. Unlike a
    // single bad quote, a fault in the answer's frame refuses all of it.
    for (const char* body : {R"({"rates":{"USD":1.25}})", R"({"date":7,"rates":{"USD":1.25}})",
                             R"({"date":"2024-03-01","rates":[1.25]})", "not json"}) {
        answer = body;
        auto r = f.post("/api/v1/currency/fetch");
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(error_key(r), "error.import") << body;
    }
    EXPECT_EQ(f.rates(), 0);
}

// Nothing is expected to listen on port 1 of the loopback address, so the connection itself fails.
// The message differs from that of an error status, while the error key is the same, also for the
// sync.
TEST(RateService, UnreachableServiceIsAnImportError) {
    Fixture f(EnvOverrides{{"VORANDEL_FX_BASE_URL", "http://127.0.0.1:1"}});
    auto r = f.post("/api/v1/currency/fetch");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_key(r), "error.import");
    EXPECT_TRUE(json::parse(r.body)["error"].get<std::string>().starts_with("Could not fetch rates: ")) << r.body;
    EXPECT_EQ(error_key(f.post("/api/v1/currency/currencies/sync")), "error.import");
}

// Of the four entries only ISK is added: USD is already known, bad is not in upper case and ZARX
// has four letters. total_available counts the entries as received, so it stays 4.
TEST(RateService, SyncAddsNewCurrenciesSwitchedOff) {
    FakeHttpServer service;
    std::string answer = R"({"USD":"United States Dollar","ISK":"Icelandic Króna","bad":"x","ZARX":"y"})";
    service.route("GET", "/v1/currencies", [&](const api::Request&) { return api::Response::json(200, answer); });
    Fixture f(EnvOverrides{{"VORANDEL_FX_BASE_URL", service.base_url()}});
    // Switching USD off first makes the later check meaningful: a sync that overwrote known
    // currencies would rename it or change its flag.
    f.ok(f.post("/api/v1/currency/currencies/toggle", json{{"code", "USD"}, {"active", false}}));

    EXPECT_EQ(f.ok(f.post("/api/v1/currency/currencies/sync")),
              json({{"status", "synced"}, {"total_available", 4}, {"added", 1}}));
    // The króna has no minor unit: amounts converted into it are whole.
    EXPECT_EQ(db_text(f.db, "SELECT name || '|' || symbol || '|' || decimals || '|' || active FROM currencies "
                            "WHERE code = 'ISK'"),
              "Icelandic Króna|ISK|0|0");
    EXPECT_EQ(db_text(f.db, "SELECT name || '|' || active FROM currencies WHERE code = 'USD'"), "US Dollar|0");
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM currencies WHERE code IN ('bad', 'ZARX')"), 0);

    // NZD is a good entry, but the name of SGD is a number. The whole answer is refused, so NZD
    // must not be left behind.
    answer = R"({"NZD":"New Zealand Dollar","SGD":3})";
    EXPECT_EQ(error_key(f.post("/api/v1/currency/currencies/sync")), "error.import");
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM currencies WHERE code = 'NZD'"), 0);
}

// ---------------------------------------------------------------- revaluation

struct RevaluationFixture : Fixture {
    explicit RevaluationFixture(EnvOverrides env = {}) : Fixture(std::move(env)) {
        // The journal and the relation that every line inserted by the helper refers to. The text
        // holds two statements, which db_exec runs in one call.
        db_exec(db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEMO', "
                    "'memoriaal', 'Memorial');"
                    "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R1', 'Klant')");
        // The tests use 1300 for receivables, 1600 for payables, 40090 for exchange losses, 80090
        // for exchange gains and 8000 as a plain counter account.
        for (const char* a : {"1300", "1600", "40090", "80090", "8000"}) {
            db_exec(db, std::string("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                                    "('default', '") + a + "', 'rekening', 'Balance')");
        }
    }
    // One foreign-currency line in a transaction of its own.
    void line(const std::string& account, const std::string& side, const std::string& amount, const std::string& base,
              const std::string& invoice, int period = 1, const std::string& currency = "USD") {
        // Numbers far above those the company's sequence hands out.
        const std::int64_t id = db_scalar(db, "SELECT COALESCE(MAX(id), 1000) + 1 FROM transactions WHERE id > 1000");
        // The period doubles as the month of 2024. The zero is put in front without looking at the
        // length, so only periods 1 to 9 give a valid date; 10 would become 2024-010-10.
        const std::string date = "2024-0" + std::to_string(period) + "-10";
        db_exec(db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                    "date, currency) VALUES ('default', " + std::to_string(id) + ", 'MEMO', 'f', " +
                        std::to_string(period) + ", 2024, '" + date + "', '" + currency + "')");
        // The base amount is whatever the caller passes, independent of the stored rates. It plays
        // the historical value against which a revaluation measures the change. The row goes in
        // directly, so a single line without its counterpart is possible.
        db_exec(db, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                    "description, amount, debit_credit, relation_id, invoice_ref, base_amount) VALUES ('default', " +
                        std::to_string(id) + ", 1, '" + account + "', '" + date + "', 'f', '" + amount + "', '" +
                        side + "', 'R1', '" + invoice + "', '" + base + "')");
    }
    // Counts by the start of the description that a posting receives, so it covers all periods
    // together.
    std::int64_t revaluations() const {
        return db_scalar(db, "SELECT COUNT(*) FROM transactions WHERE description LIKE 'Herwaardering%'");
    }
};

TEST(Revaluation, PreviewValuesOpenReceivablesAndPayables) {
    RevaluationFixture f;
    f.line("1300", "Debit", "100.00", "92.00", "INV-7");
    f.line("1300", "Credit", "40.00", "36.80", "INV-7");
    f.line("1300", "Debit", "10.00", "9.00", "INV-8", 4);  // a later period: not selected
    f.line("1300", "Debit", "5.00", "4.50", "INV-9", 1, "EUR");  // the base currency: not selected
    f.rate("USD", "EUR", "0.90", "2024-01-01");
    f.rate("USD", "EUR", "0.50", "2024-04-01");  // after as_of
    // Without as_of the last day of the period is taken, 31 March. The April rate would have given
    // 30.00, so the 54.00 below shows that it was not used.
    json preview = f.ok(f.get("/api/v1/currency/revalue/preview?year=2024&period=3"));
    EXPECT_EQ(preview["as_of"], "2024-03-31");
    // The count also proves the two exclusions: INV-8 and INV-9 would each have made it higher.
    EXPECT_EQ(preview["count"], 1);
    EXPECT_EQ(preview["total_delta"], "-1.20");
    EXPECT_EQ(preview["items"][0], json({{"account_id", "1300"}, {"relation_id", "R1"}, {"invoice_ref", "INV-7"},
                                         {"currency", "USD"}, {"original_amount", "60.00"}, {"historical_base", "55.20"},
                                         {"current_base", "54.00"}, {"delta", "-1.20"}}));
    for (const char* period : {"0", "13"}) {
        auto r = f.get(std::string("/api/v1/currency/revalue/preview?year=2024&period=") + period);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(error_key(r), "error.invalid_period");
    }
    // Another company's books are not the caller's to read.
    create_company(f.db, "other", "Ander");
    // The outsider has the bookkeeper's role, but only in the other company. The 403 is therefore
    // about the company and not about a missing role.
    const Headers outsider = session_headers(create_user_with_session(f.db, "out", {{"other", "Boekhouder"}}, {"other"}));
    EXPECT_EQ(f.get("/api/v1/currency/revalue/preview?year=2024&period=3", outsider).status, 403);

    // A payable with only the inverse rate.
    RevaluationFixture p;
    p.line("1600", "Credit", "100.00", "88.00", "AP-1");
    p.rate("EUR", "USD", "1.10", "2024-01-01");
    preview = p.ok(p.get("/api/v1/currency/revalue/preview?year=2024&period=3"));
    // 100.00 / 1.10 = 90.91 against 88.00 booked. The delta is the growth of the item in the base
    // currency, so a positive delta on a payable is a larger debt and not a gain.
    EXPECT_EQ(preview["items"][0]["current_base"], "90.91");
    EXPECT_EQ(preview["items"][0]["delta"], "2.91");
}

// The rule followed here is that postings must build up in order of period. Each posting changes
// the base value from which the next one starts, so an earlier period may not be booked underneath
// a later one.
TEST(Revaluation, ApplyBooksOncePerPeriodAndOnlyTheFurtherChangeLater) {
    RevaluationFixture f;
    f.line("1300", "Debit", "100.00", "92.00", "INV-7");
    f.line("1300", "Credit", "40.00", "36.80", "INV-7");
    f.rate("USD", "EUR", "0.90", "2024-01-01");

    // Period 13 is wrong too, yet the error is about as_of: the date is read before the period is
    // checked.
    auto bad_date = f.post("/api/v1/currency/revalue/apply?year=2024&period=13&as_of=2024-13-01");
    EXPECT_EQ(bad_date.status, 400);
    EXPECT_EQ(json::parse(bad_date.body)["error"], "Invalid as_of: input is out of range");

    json posted = f.ok(f.post("/api/v1/currency/revalue/apply?year=2024&period=3"));
    ASSERT_EQ(posted["status"], "posted");
    // Kept as text because it is pasted into the queries below and because the conflict replies
    // give the id as a string.
    const std::string id = posted["transaction_id"].dump();
    // The loss is reported as a positive number. A side without any amount reads "0", without
    // decimals.
    EXPECT_EQ(posted, json({{"status", "posted"}, {"transaction_id", posted["transaction_id"]}, {"count", 1},
                            {"total_gain", "0"}, {"total_loss", "1.20"}, {"unvalued", json::array()}}));
    EXPECT_EQ(db_text(f.db, "SELECT description || '|' || date || '|' || journal_id || '|' || currency FROM transactions "
                            "WHERE id = " + id),
              "Herwaardering vreemde valuta — periode 3/2024|2024-03-31|MEMO|EUR");
    // The lines are sorted in a subquery so that they are joined in a fixed order. The receivable
    // lost value, so 1300 is credited and the loss account 40090 is debited for the same 1.20.
    EXPECT_EQ(db_text(f.db, "SELECT group_concat(line_nr || ' ' || account_id || ' ' || debit_credit || ' ' || amount || "
                            "' ' || description, ';') FROM (SELECT * FROM transaction_lines WHERE transaction_id = " +
                                id + " ORDER BY line_nr)"),
              "1 1300 Credit 1.20 Koersverschil USD factuur INV-7;2 40090 Debit 1.20 Koersverschil USD factuur INV-7");
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM audit_log WHERE action = 'revaluation' AND entity_id = '" + id + "'"), 1);

    // Once per period: the same apply again, or its preview, is a conflict naming the booking.
    for (const auto& again : {f.post("/api/v1/currency/revalue/apply?year=2024&period=3"),
                              f.get("/api/v1/currency/revalue/preview?year=2024&period=3&as_of=2024-03-31")}) {
        EXPECT_EQ(again.status, 409);
        EXPECT_EQ(error_key(again), "error.revaluation.already_posted");
        // The conflict carries the id of the posting in the way, so that the caller can find it.
        EXPECT_EQ(json::parse(again.body)["error_params"]["transaction_id"].get<std::string>(), id);
    }
    EXPECT_EQ(f.revaluations(), 1);

    // A later period books only the further change.
    f.rate("USD", "EUR", "0.95", "2024-04-01");
    // March brought the item down to 54.00. At 0.95 the 60.00 USD is worth 57.00, so 3.00 is left
    // to book. Measured from the original 55.20 it would be 1.80, and the March loss would stay in
    // the books.
    json later = f.ok(f.get("/api/v1/currency/revalue/preview?year=2024&period=4"));
    EXPECT_EQ(later["items"][0]["historical_base"], "54.00");
    EXPECT_EQ(later["items"][0]["delta"], "3.00");
    const json april = f.ok(f.post("/api/v1/currency/revalue/apply?year=2024&period=4"));
    EXPECT_EQ(april["total_gain"], "3.00");
    EXPECT_EQ(f.revaluations(), 2);

    // Reversed, the first posting no longer blocks its period, but April's, which stands
    // after it, does; reversed too, March is booked again.
    f.ok(f.post("/api/v1/transactions/reverse", json{{"id", posted["transaction_id"]}}));
    // March is free again by itself, but April's 3.00 was measured from the value March had set.
    // Booking March now would change that starting point, so April is named as the obstacle.
    auto before_april = f.post("/api/v1/currency/revalue/apply?year=2024&period=3");
    EXPECT_EQ(before_april.status, 409);
    EXPECT_EQ(error_key(before_april), "error.revaluation.later_period_posted");
    EXPECT_EQ(json::parse(before_april.body)["error_params"]["transaction_id"].get<std::string>(),
              april["transaction_id"].dump());
    // Only with April reversed as well is there no later posting left, and March can be applied.
    f.ok(f.post("/api/v1/transactions/reverse", json{{"id", april["transaction_id"]}}));
    EXPECT_EQ(f.ok(f.post("/api/v1/currency/revalue/apply?year=2024&period=3"))["status"], "posted");
}

// Both items are valued by division by 1.10. The payable goes from 88.00 to 90.91, a loss of 2.91;
// the receivable goes from 40.00 to 45.45, a gain of 5.45.
TEST(Revaluation, PayableLossChecksAndRights) {
    RevaluationFixture f;
    f.line("1600", "Credit", "100.00", "88.00", "AP-1");
    f.line("1300", "Debit", "50.00", "40.00", "INV-9");
    f.rate("EUR", "USD", "1.10", "2024-01-01");

    // Without the booking right, or with a counter account the company lacks, nothing is booked.
    const Headers client = session_headers(create_user_with_session(f.db, "klant", {{"default", "Klant"}}));
    auto refused = f.post("/api/v1/currency/revalue/apply?year=2024&period=3", "", client);
    EXPECT_EQ(error_key(refused), "error.permission_denied") << refused.body;
    // The setting overrides the loss account with one that was never created. The gain could still
    // be booked, but the apply is all or nothing, and the count below stays 0.
    db_exec(f.db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'fx_loss_account', '49999')");
    auto missing = f.post("/api/v1/currency/revalue/apply?year=2024&period=3");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(error_key(missing), "error.currency.result_account_missing");
    EXPECT_EQ(json::parse(missing.body)["error_params"],
              (json{{"account_id", "49999"}, {"setting", "fx_loss_account"}}));
    EXPECT_EQ(f.revaluations(), 0);
    // Pointing the setting at an existing account is enough for the same request to succeed;
    // nothing of the failed attempts stands in the way.
    db_exec(f.db, "UPDATE settings SET value = '40090' WHERE key = 'fx_loss_account'");

    // A receivable worth more is a gain; a payable that grew in the base currency is a loss
    // (item line Credit, loss account Debit). Line pairs are numbered on through the items.
    json posted = f.ok(f.post("/api/v1/currency/revalue/apply?year=2024&period=3"));
    EXPECT_EQ(posted["count"], 2);
    // Gain and loss are reported and booked separately, not netted to 2.54. Netting would hide
    // both amounts from the result accounts.
    EXPECT_EQ(posted["total_gain"], "5.45");
    EXPECT_EQ(posted["total_loss"], "2.91");
    EXPECT_EQ(db_text(f.db, "SELECT group_concat(line_nr || ' ' || account_id || ' ' || debit_credit || ' ' || amount, "
                            "';') FROM (SELECT * FROM transaction_lines WHERE transaction_id = " +
                                posted["transaction_id"].dump() + " ORDER BY line_nr)"),
              "1 1300 Debit 5.45;2 80090 Credit 5.45;3 1600 Credit 2.91;4 40090 Debit 2.91");

    // Nothing open: no booking.
    RevaluationFixture empty;
    // With no items to adjust, the reply is a success without a transaction_id, so a caller must
    // look at status before using the id.
    EXPECT_EQ(empty.ok(empty.post("/api/v1/currency/revalue/apply?year=2024&period=3")),
              json({{"status", "no_adjustments"}, {"count", 0}, {"unvalued", json::array()}}));
}

// ---------------------------------------------------------------- quoted rates, end to end

TEST(QuotedRates, ConvertExactlyToTheCentInEveryReader) {
    // Most of these quotes have an inverse that does not end. A stored inverse rounded to six
    // decimals would be off by euros on large amounts: 1000000 yen times 0.007510 is 7510.00,
    // while 1000000 / 133.16 is 7509.76.
    FakeHttpServer service;
    service.route("GET", "/v1/2024-03-01", [](const api::Request&) {
        // The service's own answer: how many units one euro buys.
        return api::Response::json(200, R"({"amount":1.0,"base":"EUR","date":"2024-03-01","rates":{"JPY":133.16,)"
                                        R"("HUF":270.42,"KRW":1666.97,"IDR":13626.13,"USD":1.0876,"GBP":0.86250,)"
                                        R"("CHF":2,"SEK":6}})");
    });
    RevaluationFixture f(EnvOverrides{{"VORANDEL_FX_BASE_URL", service.base_url()}});
    // What an earlier fetch kept: a six-decimal inverse, now older than the quote.
    f.rate("JPY", "EUR", "0.007510", "2024-02-01");
    // All eight quotes are stored beside the older yen row, which is of another day and is kept.
    // From 1 March on the newer quote must win, although the older row is the direct one for yen
    // to euro.
    EXPECT_EQ(f.ok(f.post("/api/v1/currency/fetch?date=2024-03-01&currencies=JPY,HUF,KRW,IDR,USD,GBP,CHF,SEK"))
                  ["rates_saved"], 8);

    // Worked figures: the amount divided by the quote, rounded once, half away from zero.
    struct Case {
        // Amounts and results are texts, so no floating-point value can blur a cent on either side
        // of the comparison.
        const char* currency;
        const char* amount;
        const char* euros;
    };
    // The SEK rows show why the division comes first: 0.03 / 6 is exactly 0.005 and becomes 0.01,
    // whereas 0.03 times a cut-off 0.1666... stays just below the half and would become 0.00. The
    // negative amount mirrors it to -0.01.
    for (const auto& c : std::vector<Case>{
             {"JPY", "0.01", "0.00"},        {"JPY", "1", "0.01"},
             {"JPY", "999.99", "7.51"},      {"JPY", "1000000", "7509.76"},
             {"JPY", "1000000000", "7509762.69"},
             {"HUF", "999.99", "3.70"},      {"HUF", "1000000", "3697.95"},
             {"HUF", "1000000000", "3697951.33"},
             {"KRW", "999.99", "0.60"},      {"KRW", "1000000", "599.89"},
             {"KRW", "1000000000", "599890.82"},
             {"IDR", "1", "0.00"},           {"IDR", "100000000", "7338.84"},
             {"IDR", "1000000000", "73388.41"},
             {"USD", "0.01", "0.01"},        {"USD", "1", "0.92"},
             {"USD", "123456789.12", "113513046.27"}, {"USD", "1000000000", "919455682.24"},
             {"GBP", "0.01", "0.01"},        {"GBP", "1", "1.16"},
             {"GBP", "123456789.12", "143138306.23"}, {"GBP", "1000000000", "1159420289.86"},
             // Exactly half a cent goes away from zero, also where 1 / quote never ends.
             {"CHF", "0.01", "0.01"},        {"SEK", "0.03", "0.01"},
             {"SEK", "-0.03", "-0.01"},
         }) {
        const json reply = f.ok(f.get(std::string("/api/v1/currency/convert?amount=") + c.amount + "&from=" +
                                      c.currency + "&to=EUR&date=2024-03-31"));
        EXPECT_EQ(reply["converted"], c.euros) << c.currency << " " << c.amount;
    }
    // Into a currency without decimals the result has none.
    EXPECT_EQ(f.ok(f.get("/api/v1/currency/convert?amount=7509.76&from=EUR&to=JPY&date=2024-03-31")),
              json({{"amount", "7509.76"}, {"rate", "133.16"}, {"converted", "1000000"}}));
    // Before the quote's day the older row still converts.
    EXPECT_EQ(f.ok(f.get("/api/v1/currency/convert?amount=1000000&from=JPY&date=2024-02-15"))["converted"], "7510.00");

    // A booking in yen gets the same euros on its lines.
    const json booked = f.ok(f.post("/api/v1/journals/book?force=true",
                                    foreign_booking("JPY", "1000000", "2024-03-05", 3, "1300", "8000")));
    // Both lines have the same base amount, so the order in which they are joined does not matter.
    EXPECT_EQ(db_text(f.db, "SELECT group_concat(base_amount, ',') FROM transaction_lines WHERE transaction_id = " +
                                booked["id"].dump()),
              "7509.76,7509.76");

    // The revaluation values an open yen item by the same division.
    f.line("1300", "Debit", "1000000", "7400.00", "INV-JP", 3, "JPY");
    const json preview = f.ok(f.get("/api/v1/currency/revalue/preview?year=2024&period=3"));
    // The yen booking above also stands on 1300, but without a relation or invoice and already at
    // 7509.76. It adds no item, so INV-JP is the only one.
    ASSERT_EQ(preview["count"], 1) << preview.dump();
    EXPECT_EQ(preview["items"][0]["current_base"], "7509.76");
    // 7509.76 less the 7400.00 it was booked at.
    EXPECT_EQ(preview["items"][0]["delta"], "109.76");
}

}  // namespace

// A revaluation reversed and its period revalued again: deleting the first one's storno would
// let both stand and the item revalued twice (2.00 of loss twice); the delete is refused,
// alone and in a bulk delete, naming the revaluation that stands (409). With that one
// deleted, the storno's delete lets the first stand again and 40090 holds the 2.00 once.
TEST(Revaluation, AStornoDeletedLetsARevaluationStandAgainOnlyWhileNoneWasBookedSince) {
    // 100.00 USD booked at 92.00 is worth 90.00 at 0.90, so each revaluation that stands puts 2.00
    // of loss on 40090.
    RevaluationFixture f;
    f.line("1300", "Debit", "100.00", "92.00", "INV-7");
    f.rate("USD", "EUR", "0.90", "2024-01-01");
    // The balance of the loss account in whole cents, debit minus credit. Removing the point turns
    // "2.00" into 200, which holds only for amounts with two decimals. An account without lines
    // gives "0" through the COALESCE.
    const auto loss = [&] {
        return db_text(f.db, "SELECT printf('%d', COALESCE(SUM(CASE debit_credit WHEN 'Debit' THEN 1 ELSE -1 END * "
                             "CAST(REPLACE(amount, '.', '') AS INTEGER)), 0)) FROM transaction_lines WHERE "
                             "account_id = '40090'");
    };
    const std::int64_t first = f.ok(f.post("/api/v1/currency/revalue/apply?year=2024&period=3"))["transaction_id"];
    EXPECT_EQ(loss(), "200");
    // The reversal is a transaction of its own that credits 40090 again. The first posting stays
    // in the books, and both together come to zero.
    const std::int64_t storno = f.ok(f.post("/api/v1/transactions/reverse", json{{"id", first}}))["reversal_id"];
    EXPECT_EQ(loss(), "0");
    const json again = f.ok(f.post("/api/v1/currency/revalue/apply?year=2024&period=3"));
    ASSERT_EQ(again["status"], "posted");
    const std::int64_t second = again["transaction_id"];
    EXPECT_EQ(loss(), "200");

    // At this point the first, its storno and the second add up to 200. Without the storno the
    // balance would be 400.
    const auto refused = f.del("/api/v1/transactions/delete?id=" + std::to_string(storno), f.admin);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(error_key(refused), "error.transaction.revaluation_booked_again");
    // The reply names all three transactions: the one to be deleted, the revaluation that now
    // stands, and the one that would stand again. Their ids are sent as strings.
    EXPECT_EQ(json::parse(refused.body)["error_params"],
              json({{"id", std::to_string(storno)}, {"booking", std::to_string(second)},
                    {"reversed_id", std::to_string(first)}}));
    // A bulk request answers 200 even when an entry is refused, so the outcome has to be read from
    // the body. The error key is searched for in the whole text, which does not tie the test to
    // the place where failures are listed.
    const json bulk = f.ok(f.post("/api/v1/transactions/bulk", json{{"action", "delete"}, {"ids", {storno}}}));
    EXPECT_EQ(bulk["succeeded"], json::array()) << bulk.dump();
    EXPECT_NE(bulk.dump().find("error.transaction.revaluation_booked_again"), std::string::npos) << bulk.dump();
    EXPECT_EQ(loss(), "200");

    // The order is what makes this work: once the second is gone, the first and its storno cancel
    // out and the storno can be deleted. ASSERT stops the test here, because the following steps
    // mean nothing if a delete fails.
    ASSERT_EQ(f.del("/api/v1/transactions/delete?id=" + std::to_string(second), f.admin).status, 200);
    EXPECT_EQ(loss(), "0");
    ASSERT_EQ(f.del("/api/v1/transactions/delete?id=" + std::to_string(storno), f.admin).status, 200);
    EXPECT_EQ(loss(), "200");
    // The rows recorded for the second revaluation must disappear together with its transaction.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM fx_revaluation_items WHERE transaction_id = " +
                                  std::to_string(second)),
              0);
}
