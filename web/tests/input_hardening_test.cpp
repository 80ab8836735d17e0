// Outside input over HTTP: text that is not valid UTF-8 is refused where the request is
// decoded (body, query, path), stored bytes never break a read, and amounts outside the
// booking range are refused instead of stored or rounded.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "test_server.hpp"

using namespace vorandel::test_support;
using nlohmann::json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// "tx" followed by a lead byte without its continuation: not UTF-8.
const std::string kBadText = "tx\xc3\x28";
const std::string kBadTextSql = "CAST(X'7478C328' AS TEXT)";
const std::string kReplaced = "tx\xef\xbf\xbd(";  // as replies show it: U+FFFD

class InputHardening : public ::testing::Test {
protected:
    InputHardening() {
        db_exec(db, "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('default', '4000', 'Huur', 'ProfitLoss'), ('default', '1600', 'Crediteuren', 'Balance')");
        db_exec(db, "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES "
                    "('default', 'MEMO', 'Memoriaal', 'Memorial')");
    }

    // A two-line booking of `amount` from 4000 to 1600, written by hand so that the body
    // can carry any bytes.
    static std::string booking(const std::string& amount, const std::string& description = "regel") {
        std::string lines;
        for (const auto& [nr, account, side] : {std::tuple{1, "4000", "Debit"}, std::tuple{2, "1600", "Credit"}}) {
            if (!lines.empty()) lines += ",";
            lines += "{\"line_nr\":" + std::to_string(nr) + ",\"account_id\":\"" + account +
                     "\",\"effective_date\":\"2024-04-10\",\"description\":\"" + description + "\",\"amount\":\"" +
                     amount + "\",\"debit_credit\":\"" + side + "\"}";
        }
        return R"({"company_id":"default","id":0,"journal_id":"MEMO","description":"Huur","period_number":4,)"
               R"("fiscal_year":2024,"date":"2024-04-10","lines":[)" +
               lines + "]}";
    }

    HttpResult post(const std::string& path, const std::string& body) const {
        return server.client().post(path, body, auth);
    }
    HttpResult get(const std::string& path) const { return server.client().get(path, auth); }
    std::int64_t transactions() const { return db_scalar(db, "SELECT COUNT(*) FROM transactions"); }
    static std::string error_key(const HttpResult& r) { return json::parse(r.body).value("error_key", ""); }

    TestServer server;
    std::filesystem::path db = server.db_file();
    TestUser admin = create_user_with_session(db, "boss");
    Headers auth = session_headers(admin);
};

TEST_F(InputHardening, BodiesWithInvalidUtf8AreRefusedNamingTheField) {
    const std::string refused = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string path;
        std::string body;
        std::string text;  // start of the plain-text refusal
    };
    const Case cases[] = {
        {"/api/v1/journals/book", booking("10.00", kBadText), refused + "lines[0].description: invalid UTF-8 in string"},
        {"/api/v1/groups/create", "{\"name\":\"Team\xff\"}", refused + "name: invalid UTF-8 in string"},
        {"/api/v1/groups/update", "{\"id\":\"\xff\"}", refused + "id: invalid UTF-8 in string"},
        {"/api/v1/groups/delete", "{\"id\":\"\xff\"}", refused + "id: invalid UTF-8 in string"},
        {"/api/v1/templates/run-one", "{\"id\":\"\xff\"}", refused + "id: invalid UTF-8 in string"},
        {"/api/v1/groups/create", "{\"name\":\"Team\",\"n\xff\":1}", refused + "n\xef\xbf\xbd: invalid UTF-8 in key"},
    };
    for (const auto& c : cases) {
        const auto r = post(c.path, c.body);
        EXPECT_EQ(r.status, 422) << c.path << " " << r.body;
        EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.path;
    }
    EXPECT_EQ(transactions(), 0);
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM groups WHERE name LIKE 'Team%'"), 0);
}

TEST_F(InputHardening, StoredInvalidBytesReadAsReplacementCharacters) {
    ASSERT_EQ(post("/api/v1/journals/book", booking("10.00")).status, 200);
    db_exec(db, "UPDATE transactions SET description = " + kBadTextSql);
    db_exec(db, "UPDATE transaction_lines SET description = " + kBadTextSql);
    db_exec(db, "INSERT INTO groups (company_id, id, name) VALUES ('default', 'grp_bad', " + kBadTextSql + ")");
    db_exec(db, "INSERT INTO audit_log (company_id, user_id, action, entity_type, entity_id, details) VALUES "
                "('default', 'x', 'create', 'api_key', 'k1', " + kBadTextSql + ")");
    // A template's stored lines (JSON text) with such bytes still show their lines.
    db_exec(db, "INSERT INTO booking_templates (id, company_id, name, journal_id, lines) VALUES ('t1', 'default', "
                "'T', 'MEMO', '[{\"description\":\"' || " + kBadTextSql + " || '\"}]')");

    for (const std::string path : {"/api/v1/transactions/?company_id=default", "/api/v1/transactions/get?id=1",
                                   "/api/v1/ledger/entries?id=4000&fiscal_year=2024", "/api/v1/search/?q=tx",
                                   "/api/v1/groups/list?company_id=default", "/api/v1/audit/?company_id=default",
                                   "/api/v1/templates/?company_id=default"}) {
        const auto r = get(path);
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
        EXPECT_NE(r.body.find(kReplaced), std::string::npos) << path << " " << r.body;
    }
}

TEST_F(InputHardening, QueriesPathsAndHeadersWithInvalidUtf8NeverReachAHandler) {
    const std::string refused = "Failed to deserialize query string: ";
    struct Case {
        std::string path;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"/api/v1/search/?q=%C3%28", 400, refused + "invalid UTF-8 in field `q`"},
        {"/api/v1/search/?q=a&%FF=1", 400, refused + "invalid UTF-8 in key `\xef\xbf\xbd`"},
        // A route that reads its query without a record is held to the same rule.
        {"/api/v1/templates/for-match?company_id=default&name=%FF", 400, refused + "invalid UTF-8 in field `name`"},
        {"/api/v1/coa-templates/%FF%FE", 404, ""},
        {"/api/v1/coa-templates/%FF%FE?country=NL", 404, ""},
    };
    for (const auto& c : cases) {
        const auto r = get(c.path);
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
        EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << c.path;
    }
    // The company a request names is judged before any handler: never found, never a failure.
    for (const std::string path : {"/api/v1/transactions/?company_id=%FF", "/api/v1/search/?q=a&company_id=%C3%28"}) {
        const auto r = get(path);
        EXPECT_TRUE(r.status == 400 || r.status == 403) << path << " " << r.status << " " << r.body;
    }
    // A valid UTF-8 query still reaches the handler.
    EXPECT_EQ(get("/api/v1/search/?q=caf%C3%A9").status, 200);

    // A session id with bytes beyond ASCII is simply not found.
    const auto r = server.client().get("/api/v1/transactions/", {{"x-session-id", admin.session + "\xff"}});
    EXPECT_EQ(r.status, 401) << r.body;
}

TEST_F(InputHardening, AmountsOutsideTheBookingRangeAreRefused) {
    struct Case {
        std::string amount;
        std::string field;
    };
    const Case cases[] = {
        {"79228162514264337593543950335", "lines[0].amount"},    // fits the decimal, not the books
        {"9999999999999999999999999999.99", "lines[0].amount"},  // would be rounded to 10^28
        {"0.000000000000000000000000000001", "lines[0].amount"},  // would be rounded to zero
        {"1e-30", "lines[0].amount"},
        {"1000000000000000", "lines[0].amount"},
    };
    for (const auto& c : cases) {
        const auto r = post("/api/v1/journals/book", booking(c.amount));
        ASSERT_EQ(r.status, 400) << c.amount << " " << r.body;
        EXPECT_EQ(error_key(r), "error.amount_out_of_range") << c.amount;
        EXPECT_EQ(json::parse(r.body)["error_params"], json({{"field", c.field}})) << c.amount;
    }
    EXPECT_EQ(transactions(), 0);

    // Batch rows are booked through the same checks.
    const auto batch = post("/api/v1/journals/book-batch",
                            R"({"company_id":"default","items":[{"date":"2024-04-10","journal_id":"MEMO",)"
                            R"("description":"b","expense_account_id":"4000","counter_account_id":"1600",)"
                            R"("amount":"1000000000000000"}]})");
    ASSERT_EQ(batch.status, 200) << batch.body;
    EXPECT_EQ(json::parse(batch.body)["items"][0]["error"],
              "Validation error: error.amount_out_of_range|field=lines[0].amount");
    EXPECT_EQ(transactions(), 0);

    // Amounts sent as text (batch rows, quick booking) are read exactly as well.
    const auto rounded_batch = post("/api/v1/journals/book-batch",
                                    R"({"company_id":"default","items":[{"date":"2024-04-10","journal_id":"MEMO",)"
                                    R"("description":"b","expense_account_id":"4000","counter_account_id":"1600",)"
                                    R"("amount":"10.0000000000000000000000000001"}]})");
    ASSERT_EQ(rounded_batch.status, 200) << rounded_batch.body;
    EXPECT_EQ(json::parse(rounded_batch.body)["items"][0]["error"], "error.amount_out_of_range|field=amount");
    const auto quick = post("/api/v1/transactions/quick-book",
                            R"({"company_id":"default","kind":"expense","amount_inc_vat":"0.000000000000000000000000000001","vat_rate":0,)"
                            R"("date":"2024-04-10","category_account_id":"4000","payment_account_id":"1600"})");
    ASSERT_EQ(quick.status, 400) << quick.body;
    EXPECT_EQ(error_key(quick), "error.amount_out_of_range");
    EXPECT_EQ(transactions(), 0);

    // The largest amount is booked exactly, and the balances stay exact.
    ASSERT_EQ(post("/api/v1/journals/book?force=true", booking("999999999999999.99")).status, 200);
    ASSERT_EQ(post("/api/v1/journals/book?force=true", booking("999999999999999.99")).status, 200);
    const auto debit = get("/api/v1/ledger/balance?id=4000&fiscal_year=2024");
    ASSERT_EQ(debit.status, 200) << debit.body;
    EXPECT_EQ(json::parse(debit.body)["balance"], "1999999999999999.98");
    const auto credit = get("/api/v1/ledger/balance?id=1600&fiscal_year=2024");
    ASSERT_EQ(credit.status, 200) << credit.body;
    EXPECT_EQ(json::parse(credit.body)["credit"], "1999999999999999.98");
}

}  // namespace
