// No booking line finer than its currency, over HTTP: every path that takes amounts from
// a user (manual, update, batch, quick booking, entry import, foreign currency, a
// template run) refuses a value that needs more decimals than its currency has, names it
// and stores nothing; trailing zeros do not count; a VAT split of an amount in cents
// stays in cents; and what an older version stored stays readable and reversible exactly.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "test_server.hpp"

using namespace vorandel::test_support;
using nlohmann::json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// Lies in April 2024, which entry() repeats as period 4 of fiscal year 2024, and after the
// 2024-01-01 exchange rates in Books. Change these together.
constexpr const char* kDate = "2024-04-10";

// The amount travels as text, so the server sees the exact scale that was typed: "10.000" as a
// JSON number would lose its zeros.
json line(int nr, const std::string& account, const std::string& amount, const std::string& side) {
    return {{"line_nr", nr},         {"account_id", account}, {"doc_ref", nullptr},      {"effective_date", kDate},
            {"description", "regel"}, {"amount", amount},      {"debit_credit", side},    {"relation_id", nullptr},
            {"invoice_ref", nullptr}};
}

// A two-line entry of `amount` from 4000 to 1600, in `currency` when given.
json entry(const std::string& amount, const std::optional<std::string>& currency = std::nullopt) {
    // Both lines carry the same amount on opposite sides, so the entry balances for whatever
    // amount a case picks and a refusal cannot be blamed on the balance.
    json t = {{"company_id", "default"}, {"id", 0},           {"journal_id", "MEMO"},
              {"description", "Inkoop"}, {"period_number", 4}, {"fiscal_year", 2024},
              {"date", kDate},           {"lines", json::array({line(1, "4000", amount, "Debit"),
                                                                line(2, "1600", amount, "Credit")})}};
    // Without a currency the key is left out, not sent as null; the refusals for such entries name
    // EUR.
    if (currency) t["currency"] = *currency;
    return t;
}

// Each test builds its own Books. The members initialise in declaration order and must keep it: db
// takes its path from server, and admin creates a user in db. The constructor then adds the ledger
// data straight through SQL.
struct Books {
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    Books() {
        for (const char* journal : {"MEMO", "INKOOP", "VERKOOP"}) {
            // OR IGNORE leaves a journal that already exists as it is, so the loop works whether
            // or not the new database comes with these ids.
            db_exec(db, std::string("INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
                                    "VALUES ('default', '") + journal + "', 'dagboek', 'Memorial')");
        }
        for (const char* account : {"1000", "1510", "1600", "4000"}) {
            db_exec(db, std::string("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                                    "('default', '") + account + "', 'rekening', 'Balance')");
        }
        // VAT to pay and VAT to claim share account 1510, the same account the batch rows name as
        // their vat_account_id.
        db_exec(db, "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, to_claim_account_id) "
                    "VALUES ('default', 'H', 'Hoog', '21', '1510', '1510')");
        // A rate multiplies the foreign amount into euros: 1000 JPY at 0.0061 is 6.10. The base
        // amounts expected in the second test are worked out from these figures.
        db_exec(db, "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
                    "('USD', 'EUR', '0.92', '2024-01-01'), ('JPY', 'EUR', '0.0061', '2024-01-01'), "
                    "('KWD', 'EUR', '2.9876', '2024-01-01')");
    }

    // Hands back the reply unchecked, because the cases inspect refusals as well as successes.
    HttpResult call(const std::string& method, const std::string& path, const json& body) const {
        return server.client().request(method, path, body.dump(), admin);
    }
    // Every stored booking with its lines, to see that a refusal changed nothing.
    std::string fingerprint() const {
        // In SQL, joining text to NULL gives NULL, and group_concat skips NULLs, so without the
        // inner IFNULLs a line lacking a currency or base amount would drop out of the comparison.
        // The outer IFNULL turns books without lines into an empty string.
        return db_text(db, "SELECT IFNULL(group_concat(r, ';'), '') FROM (SELECT t.id || '|' || IFNULL(t.currency, '') "
                           "|| '|' || l.line_nr || '|' || l.amount || '|' || IFNULL(l.base_amount, '') AS r FROM "
                           "transactions t JOIN transaction_lines l ON l.company_id = t.company_id AND "
                           "l.transaction_id = t.id ORDER BY t.id, l.line_nr)");
    }
    std::int64_t lines_of(std::int64_t id) const {
        return db_scalar(db, "SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = " + std::to_string(id));
    }
    // Amounts appear as stored, scale included. '/' joined to a NULL base amount is NULL and
    // becomes an empty string, so a converted line reads "1000.00/6.10" and a line without a base
    // amount just "10.000".
    std::string amounts_of(std::int64_t id) const {
        return db_text(db, "SELECT group_concat(a, ' ') FROM (SELECT l.amount || IFNULL('/' || l.base_amount, '') AS a "
                           "FROM transaction_lines l WHERE l.transaction_id = " + std::to_string(id) +
                               " ORDER BY l.line_nr)");
    }
};

// With exceptions off, a body that is not JSON gives a discarded value instead of a parse error
// thrown here.
json parsed(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

// The refusal's key and parameters as one text, however the path reports it: the error
// reply of a request, or the text of a batch row or of an imported entry's line.
std::string refusal(const HttpResult& r) {
    // The plain json type would sort the keys, giving amount, currency, decimals, field, line, and
    // the expected texts would no longer match.
    const auto body = nlohmann::ordered_json::parse(r.body, nullptr, false);  // the parameters in their order
    if (body.contains("error_key")) {
        std::string out = body["error_key"].get<std::string>();
        // Reading each parameter as a string also pins its type: a reply with decimals as the
        // number 2 would throw here.
        for (const auto& [key, value] : body["error_params"].items()) out += " " + key + "=" + value.get<std::string>();
        return out;
    }
    // A batch reports per row, and the batches here hold one row. A row without an error gives
    // "-", which matches no expected refusal.
    if (body.contains("items")) return body["items"][0].value("error", std::string("-"));
    if (body.value("status", "") == "validation_error") {
        // The element is converted from ordered_json to json, which makes a temporary; binding it
        // to a const reference keeps it alive to the end of the block.
        const json& e = body["errors"][0];
        // line_index counts from 0 while the line in the message counts from 1, so the first line
        // reads "line_index=0 ...|line=1". The default of -1 keeps a missing index from passing as
        // the first line.
        return "line_index=" + std::to_string(e.value("line_index", -1)) + " " + e.value("message", std::string());
    }
    // No known form of refusal, so the whole body lands in the failure message.
    return r.body;
}

}  // namespace

TEST(LineDecimals, EveryBookingPathRefusesALineFinerThanItsCurrencyAndStoresNothing) {
    Books books;
    // A booking to change, and a template whose stored line is finer than the euro.
    auto stored = books.call("POST", "/api/v1/journals/book?force=true", entry("10.00"));
    ASSERT_EQ(stored.status, 200) << stored.body;
    const std::int64_t id = parsed(stored)["id"];
    // Saving the template with 12.505 must succeed, because the refusal under test comes when the
    // template is run.
    const json template_lines =
        json::array({{{"account_id", "4000"}, {"description", "Huur"}, {"amount", "12.505"}, {"debit_credit", "Debit"}},
                     {{"account_id", "1600"}, {"description", "Bank"}, {"amount", "12.505"}, {"debit_credit", "Credit"}}});
    auto saved = books.call("POST", "/api/v1/templates",
                            {{"company_id", "default"}, {"id", "huur"}, {"name", "Huur"}, {"journal_id", "MEMO"},
                             {"lines", template_lines}});
    ASSERT_EQ(saved.status, 200) << saved.body;

    auto quick = [&](const std::string& amount, int rate, const std::optional<std::string>& currency = std::nullopt) {
        json b = {{"kind", "expense"}, {"amount_inc_vat", amount}, {"vat_rate", rate}, {"date", kDate},
                  {"category_account_id", "4000"}, {"payment_account_id", "1000"}};
        if (currency) b["currency"] = *currency;
        return books.call("POST", "/api/v1/transactions/quick-book", b);
    };
    auto batch = [&](const std::string& amount, int rate) {
        json row = {{"date", kDate},         {"journal_id", "INKOOP"}, {"description", "Rij"},
                    {"expense_account_id", "4000"}, {"counter_account_id", "1600"}, {"amount", amount},
                    {"vat_rate", rate},      {"vat_account_id", "1510"}};
        return books.call("POST", "/api/v1/journals/book-batch", {{"items", json::array({row})}});
    };
    // Takes the body by value so it can replace the id 0 from entry() with that of the stored
    // booking.
    auto update = [&](json body) {
        body["id"] = id;
        return books.call("PUT", "/api/v1/transactions/update", body);
    };
    // An imported line has separate debit and credit fields instead of an amount and a side, which
    // is why its refusal names field=debit.
    auto import = [&](const std::string& debit, const std::string& credit) {
        json e = {{"date", kDate},
                  {"journal_id", "MEMO"},
                  {"description", "Import"},
                  {"lines", json::array({{{"account_id", "4000"}, {"debit", debit}},
                                         {{"account_id", "1600"}, {"credit", credit}}})}};
        return books.call("POST", "/api/v1/journals/import-entries", {{"entries", json::array({e})}});
    };
    // Tail of the space-separated refusals in euros. Batch and import texts use "|" and "&" and
    // are written out in full.
    const std::string euro = " currency=EUR decimals=2";

    // The request sits in a function so that building the table sends nothing. Batch and import
    // cases expect status 200, as they report the refusal inside the body.
    struct Case {
        std::string name;
        std::function<HttpResult()> run;
        int status;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"manual, half a cent", [&] { return books.call("POST", "/api/v1/journals/book?force=true", entry("0.005")); },
         400, "error.amount_too_many_decimals line=1 field=lines[0].amount amount=0.005" + euro},
        {"manual, 1.239", [&] { return books.call("POST", "/api/v1/journals/book?force=true", entry("1.239")); }, 400,
         "error.amount_too_many_decimals line=1 field=lines[0].amount amount=1.239" + euro},
        {"manual, one line of two",
         [&] {
             json body = entry("1.24");
             body["lines"][1]["amount"] = "1.2400001";
             return books.call("POST", "/api/v1/journals/book?force=true", body);
         },
         400, "error.amount_too_many_decimals line=2 field=lines[1].amount amount=1.2400001" + euro},
        {"update", [&] { return update(entry("11.249")); }, 400,
         "error.amount_too_many_decimals line=1 field=lines[0].amount amount=11.249" + euro},
        {"update to yen", [&] { return update(entry("1000.5", "JPY")); }, 400,
         "error.amount_too_many_decimals line=1 field=lines[0].amount amount=1000.5 currency=JPY decimals=0"},
        {"batch row with VAT", [&] { return batch("10.005", 21); }, 200,
         "error.amount_too_many_decimals|field=amount&amount=10.005&currency=EUR&decimals=2"},
        {"batch row without VAT", [&] { return batch("0.001", 0); }, 200,
         "error.amount_too_many_decimals|field=amount&amount=0.001&currency=EUR&decimals=2"},
        // Not "not balanced": the amount itself is what cannot be booked.
        {"quick booking", [&] { return quick("10.005", 21); }, 400,
         "error.amount_too_many_decimals field=amount_inc_vat amount=10.005" + euro},
        {"quick booking in yen", [&] { return quick("1000.5", 21, "JPY"); }, 400,
         "error.amount_too_many_decimals field=amount_inc_vat amount=1000.5 currency=JPY decimals=0"},
        {"entry import", [&] { return import("1.239", "1.239"); }, 200,
         "line_index=0 error.amount_too_many_decimals|line=1&field=debit&amount=1.239&currency=EUR&decimals=2"},
        {"foreign, yen", [&] { return books.call("POST", "/api/v1/journals/book?force=true", entry("1000.5", "JPY")); },
         400, "error.amount_too_many_decimals line=1 field=lines[0].amount amount=1000.5 currency=JPY decimals=0"},
        {"foreign, dinar",
         [&] { return books.call("POST", "/api/v1/journals/book?force=true", entry("1.2345", "KWD")); }, 400,
         "error.amount_too_many_decimals line=1 field=lines[0].amount amount=1.2345 currency=KWD decimals=3"},
        {"foreign, dollar",
         [&] { return books.call("POST", "/api/v1/journals/book?force=true", entry("10.001", "USD")); }, 400,
         "error.amount_too_many_decimals line=1 field=lines[0].amount amount=10.001 currency=USD decimals=2"},
        {"foreign, base amount sent finer than the euro",
         [&] {
             // The dollar amounts fit, but 9.205 has three decimals and is held to the euro's two,
             // not to the entry's currency. Both lines get it, so the base amounts still balance.
             json body = entry("10.00", "USD");
             body["lines"][0]["base_amount"] = "9.205";
             body["lines"][1]["base_amount"] = "9.205";
             return books.call("POST", "/api/v1/journals/book?force=true", body);
         },
         400, "error.amount_too_many_decimals line=1 field=lines[0].base_amount amount=9.205" + euro},
        {"template run", [&] { return books.call("POST", "/api/v1/templates/run-one", {{"id", "huur"}}); }, 400,
         "error.amount_too_many_decimals line=1 field=lines[0].amount amount=12.505" + euro},
    };
    // Taken once, after the setup, so every case is measured against the same books. The check
    // below rules out comparing one empty text with another.
    const std::string before = books.fingerprint();
    ASSERT_FALSE(before.empty());
    for (const auto& c : cases) {
        const HttpResult r = c.run();
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(refusal(r), c.refusal) << c.name << ": " << r.body;
        EXPECT_EQ(books.fingerprint(), before) << c.name;
    }
}

// Trailing zeros do not count, and a VAT split of an amount in its currency's units stays
// in them: the net rounded, the VAT the rest.
TEST(LineDecimals, AmountsInTheirCurrencysUnitsAreBookedAndSplitWithinThem) {
    Books books;
    struct Case {
        std::string name;
        std::function<HttpResult()> run;
        std::string amounts;  // line amounts, "/base amount" where converted
    };
    // The closure runs after this call has returned, so it copies amount and currency; books
    // outlives it and is held by reference.
    auto manual = [&](const std::string& amount, const std::optional<std::string>& currency) {
        return [&books, amount, currency] {
            return books.call("POST", "/api/v1/journals/book?force=true", entry(amount, currency));
        };
    };
    // Amounts keep the scale they were sent in, while base amounts are rounded to cents: 1.234 KWD
    // times 2.9876 is 3.6867, stored as 3.69.
    const std::vector<Case> cases = {
        {"euro with trailing zeros", manual("10.000", std::nullopt), "10.000 10.000"},
        {"yen with zero cents", manual("1000.00", "JPY"), "1000.00/6.10 1000.00/6.10"},
        {"dinar to the fils", manual("1.234", "KWD"), "1.234/3.69 1.234/3.69"},
        {"batch row of cents at 9 %",
         [&] {
             // Net is 10.01 / 1.09 = 9.1835, rounded to 9.18; the VAT is the rest, 10.01 - 9.18 =
             // 0.83.
             json row = {{"date", kDate},         {"journal_id", "INKOOP"}, {"description", "Rij"},
                         {"expense_account_id", "4000"}, {"counter_account_id", "1600"}, {"amount", "10.01"},
                         {"vat_rate", 9},         {"vat_account_id", "1510"}};
             return books.call("POST", "/api/v1/journals/book-batch", {{"items", json::array({row})}});
         },
         "9.18 0.83 10.01"},
        {"quick booking in yen at 21 %",
         [&] {
             // Yen has no decimals: 1100 / 1.21 = 909.09 gives 909 net and 191 VAT. In euros these
             // are 5.54 and 1.17, which add up to the 6.71 of the whole.
             return books.call("POST", "/api/v1/transactions/quick-book",
                               {{"kind", "expense"}, {"amount_inc_vat", "1100"}, {"vat_rate", 21}, {"date", kDate},
                                {"category_account_id", "4000"}, {"payment_account_id", "1000"}, {"currency", "JPY"}});
         },
         "909/5.54 191/1.17 1100/6.71"},
    };
    for (const auto& c : cases) {
        const HttpResult r = c.run();
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
        const json body = parsed(r);
        // A batch reply holds the id in its row, the others at the top level. A missing id becomes
        // 0 and stops the test before any amounts are looked up.
        const std::int64_t id = body.contains("items") ? body["items"][0].value("id", std::int64_t{0})
                                                       : body.value("id", std::int64_t{0});
        ASSERT_GT(id, 0) << c.name << ": " << r.body;
        EXPECT_EQ(books.amounts_of(id), c.amounts) << c.name;
    }
}

// What an older version stored finer than the euro stays as it is: read back exactly and
// reversed exactly, so the books can be put right without any amount being rounded.
TEST(LineDecimals, AnOlderFinerAmountStaysReadableAndReversible) {
    Books books;
    // Written by SQL because the booking paths refuse 11.249. The fixed id 7 is what the read, the
    // reversal and the reverses_id lookup use.
    db_exec(books.db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                      "date) VALUES ('default', 7, 'MEMO', 'oud', 4, 2024, '2024-04-10');"
                      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                      "description, amount, debit_credit) VALUES ('default', 7, 1, '4000', '2024-04-10', 'r', "
                      "'11.249', 'Debit'), ('default', 7, 2, '1600', '2024-04-10', 'r', '11.249', 'Credit')");
    auto read = books.server.client().get("/api/v1/transactions/get?id=7", books.admin);
    ASSERT_EQ(read.status, 200) << read.body;
    // Compared as text, so a rounded 11.25 or a rescaled 11.2490 would both fail.
    EXPECT_EQ(parsed(read)["lines"][0]["amount"], "11.249");

    auto reversed = books.call("POST", "/api/v1/transactions/reverse", {{"id", 7}, {"reason", "correctie"}});
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    // The storno is found through its stored link to booking 7, so the link is tested along with
    // the amounts.
    const std::int64_t storno = db_scalar(books.db, "SELECT id FROM transactions WHERE reverses_id = 7");
    EXPECT_EQ(books.amounts_of(storno), "11.249 11.249");
    EXPECT_EQ(books.lines_of(storno), 2);
}
