// Books kept with the version before this one (schema 99) are mended once at the first start
// of this build and double nothing. The books are made in the test as an office made them
// then: a CAMT.053 statement booked from the inbox, bookings deleted, reversed and changed
// afterwards, payments booked again by hand, a provider's payment booked by a second
// connection's draft, a receipt of a booking that went; the rows those roads of the version
// before left as it left them (a line kept booked, a draft kept confirmed, a receipt kept
// linked); the schema of the version before. Then this build starts on them, is spoken to
// over HTTP, and starts a second time.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bank_lines_books.hpp"
#include "older_schema.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace vorandel::test_support::bank_lines;
using vorandel::test_support::currency_books::invoice;
using vorandel::test_support::currency_books::received;
using bank_testing::error_key;
namespace fs = std::filesystem;

namespace {

using Headers = std::multimap<std::string, std::string>;

// What the scripts after the version before added to its schema, taken away again.
constexpr const char* kSchemaOfTheVersionBefore =
    "DROP INDEX IF EXISTS idx_bank_staging_booked_transaction;"
    "ALTER TABLE bank_staging_lines DROP COLUMN booked_account_id;"
    "DROP TABLE IF EXISTS margin_reversed_sales;"
    "DROP INDEX IF EXISTS idx_margin_goods_purchase_booking;"
    "DROP INDEX IF EXISTS idx_margin_goods_sale_booking;"
    "ALTER TABLE integration_events DROP COLUMN returned_from_transaction_id;"
    "DROP TABLE IF EXISTS server_marks;"
    "DELETE FROM settings WHERE key LIKE 'bank_line_given_back_%';"
    "PRAGMA user_version = 99;";

// Every table, index and trigger with the columns of each table.
std::string schema_outline(const fs::path& db) {
    return db_text(db, "SELECT group_concat(o, char(10)) FROM (SELECT m.type || ' ' || m.name || COALESCE(' (' || "
                       "(SELECT group_concat(c.name, ',') FROM pragma_table_info(m.name) c) || ')', '') AS o FROM "
                       "sqlite_master m WHERE m.name NOT LIKE 'sqlite_%' ORDER BY m.type, m.name)");
}

// The live books of `from` copied to `to`, with `rows` written as the version before left
// them and its schema; the copy is checked to hold that schema exactly.
void keep_as_the_version_before(const fs::path& from, const fs::path& to, const std::string& rows) {
    db_exec(from, "VACUUM INTO '" + to.string() + "'");
    db_exec(to, rows + kSchemaOfTheVersionBefore);
    const fs::path reference = to.parent_path() / "schema-99.db";
    write_older_schema(reference, "099", 99);
    ASSERT_EQ(schema_outline(to), schema_outline(reference));
    ASSERT_EQ(db_scalar(to, "PRAGMA user_version"), 99);
}

// Every row of the tables named (all tables when none), table by table, each row's values in
// order, the rows sorted.
std::string rows_of_tables(const fs::path& db, const std::vector<std::string>& only = {}) {
    std::vector<std::string> tables = only;
    if (tables.empty()) {
        std::istringstream names(db_text(db, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                                             "WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"));
        for (std::string table; names >> table;) tables.push_back(table);
    }
    std::string out;
    for (const auto& table : tables) {
        const std::string row = db_text(db, "SELECT group_concat('quote(' || name || ')', \" || '|' || \") FROM "
                                            "pragma_table_info('" + table + "')");
        out += "== " + table + "\n" +
               db_text(db, "SELECT IFNULL(group_concat(r, char(10)), '') FROM (SELECT " + row + " AS r FROM " + table +
                               " ORDER BY r)") +
               "\n";
    }
    return out;
}

// What a start on older books must keep as it was: the bookings, their lines, the trail.
const std::vector<std::string> kBooks = {"transactions", "transaction_lines", "audit_log"};

// The books served by this build from a database file: a server started on it, stopped and
// started again, spoken to by the office's administrator.
struct Served {
    explicit Served(fs::path file, Headers who) : db(std::move(file)), auth(std::move(who)) { start(); }

    void start() { server = std::make_unique<TestServer>(EnvOverrides{{"DATABASE_URL", "sqlite:" + db.string()}}); }
    void stop() { server.reset(); }
    [[nodiscard]] std::string log() const { return read_text_file(db.parent_path() / "vorandel.log"); }

    HttpResult call(const std::string& method, const std::string& path, const json& body = nullptr) const {
        return server->client().request(method, path, body.is_null() ? "" : body.dump(), auth);
    }
    json ok(const HttpResult& r) const {
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    json ok(const std::string& method, const std::string& path, const json& body = nullptr) const {
        return ok(call(method, path, body));
    }
    // An account's balance over 2025 and this year (which holds the stornos), to the cent.
    std::string held(const std::string& account) const {
        Decimal sum;
        std::vector<int> years{2025};
        if (currency_books::this_year() != 2025) years.push_back(currency_books::this_year());
        for (const int year : years) {
            const json tb = ok("GET", "/api/v1/reports/trial-balance?company_id=default&fiscal_year=" +
                                          std::to_string(year));
            for (const auto& line : tb["lines"]) {
                if (line["account_id"] == account) sum = *sum.add(*Decimal::parse(line["balance"].get<std::string>()));
            }
        }
        return currency_books::cents(sum).to_string();
    }
    std::string trial_balances() const {
        std::string out = ok("GET", "/api/v1/reports/trial-balance?company_id=default&fiscal_year=2025").dump();
        return out + ok("GET", "/api/v1/reports/trial-balance?company_id=default&fiscal_year=" +
                                   std::to_string(currency_books::this_year()))
                         .dump();
    }
    // The amounts the inbox offers, sorted, and its count.
    std::string offered() const {
        std::vector<std::string> amounts;
        const json listed = ok("GET", "/api/v1/bank/staging?company_id=default");
        for (const auto& item : listed["items"]) {
            amounts.push_back(item["amount"].get<std::string>());
        }
        std::ranges::sort(amounts, [](const std::string& a, const std::string& b) {
            return *Decimal::parse(a) < *Decimal::parse(b);
        });
        std::string out;
        for (const auto& a : amounts) out += (out.empty() ? "" : " ") + a;
        const auto count = ok("GET", "/api/v1/bank/staging/count?company_id=default").value("count", -1);
        return out + " (" + std::to_string(count) + ")";
    }
    std::string upload(const std::string& statement) const {
        const HttpResult r = server->client().request("POST", "/api/v1/bank/parse",
                                                      bank_testing::multipart("maart.xml", statement), auth,
                                                      "multipart/form-data; boundary=XyZb");
        if (r.status != 200) return "status " + std::to_string(r.status) + ": " + r.body.substr(0, 300);
        const json staging = json::parse(r.body, nullptr, false)["staging"];
        return std::to_string(staging.value("new", -1)) + "/" + std::to_string(staging.value("recognised", -1));
    }
    // "status:booking" of a staged line.
    std::string staged(std::int64_t line) const {
        return db_text(db, "SELECT status || ':' || IFNULL(booked_transaction_id, '-') FROM bank_staging_lines WHERE "
                           "id = " + std::to_string(line));
    }
    // Stops the server and starts it again on the same file, then once more to serve: the
    // second start mends nothing and changes no row of any table.
    void second_start_changes_nothing() {
        stop();
        const std::string mended = rows_of_tables(db);
        fs::remove(db.parent_path() / "vorandel.log");
        start();
        stop();
        EXPECT_EQ(log().find("mended"), std::string::npos) << log();
        EXPECT_EQ(rows_of_tables(db), mended);
        start();
    }

    fs::path db;
    Headers auth;
    std::unique_ptr<TestServer> server;
};

// The statement of March: five receipts and two payments of account NL91BANK0417164300.
const std::vector<StatementEntry> kStatement = {
    {"605.00", true, "2025-03-07", "E1", "Betaling factuur F1"},
    {"812.80", true, "2025-03-10", "E2", "Betaling factuur F2"},
    {"968.00", true, "2025-03-12", "E3", "Betaling factuur F3"},
    {"400.00", true, "2025-03-14", "E4", "Betaling factuur F4"},
    {"250.00", true, "2025-03-17", "E5", "Betaling factuur F5"},
    {"19.95", false, "2025-03-18", "E6", "Telefoon maart"},
    {"35.00", false, "2025-03-19", "E7", "Parkeren"},
};

// The entry of `line` booked from the inbox on 11000 against `counter`, described so.
json from_inbox(const InboxLine& line, const std::string& description, const std::string& counter) {
    return BankBooks::book_request(line, description, counter);
}

// The lines of a booking as read, changed by `change`, sent back as its update.
HttpResult update(const BankBooks& b, std::int64_t booking, const std::function<void(json&)>& change) {
    json t = b.ok(b.get("/api/v1/transactions/get?company_id=default&id=" + std::to_string(booking)));
    change(t);
    return b.server.client().request("PUT", "/api/v1/transactions/update", t.dump(), b.auth);
}

json& line_on(json& t, const std::string& account) {
    for (auto& l : t["lines"]) {
        if (l["account_id"] == account) return l;
    }
    ADD_FAILURE() << "no line on " << account << " in " << t.dump();
    return t["lines"][0];
}

}  // namespace

// The version before kept a line booked when its booking went, was reversed or changed, and
// hid it from the inbox; the office booked some of those payments again by hand. At the
// first start of this build:
// - 605.00 (its booking reversed, booked again by hand as 11000 D / 13000 C) and 812.80 (its
//   booking deleted, booked again through the bank booking under another text) are booked
//   by those bookings and not offered;
// - 968.00, whose booking's bank line was moved to 10000 (cash), and 19.95, whose booking was
//   reversed, are offered again; 400.00, whose booking's update put 45100 D / 10000 C 10.00
//   before its bank line, and 250.00 stay booked; 35.00 waits in the inbox as it did.
// 11000 then holds 605.00 + 812.80 + 400.00 + 250.00 = 2,067.80. The office moves the 968.00
// back onto 11000 (the line is booked by it again) and books the two payments from the
// inbox: 11000 holds 2,980.85, the statement's 3,035.80 received less 54.95 paid, to the
// cent. The statement uploaded again stages nothing; the line of 605.00 is not booked
// twice, nor does the storno that gave it back go while the hand booking books it. The
// receipt of the deleted 812.80 booking stays with the company, unlinked. Trial balances,
// bookings and the audit trail are as they were; a second start changes nothing.
TEST(EarlierBooks, BankLinesOfTheVersionBeforeAreBookedOnceAndTheBankEqualsTheStatement) {
    BankBooks b;
    const std::string statement = camt053(kStatement);
    for (const auto& [f, amount] : std::vector<std::pair<const char*, const char*>>{
             {"F1", "605.00"}, {"F2", "812.80"}, {"F3", "968.00"}, {"F4", "400.00"}, {"F5", "250.00"}}) {
        b.book("2025-02-20", invoice(f, amount));
    }
    ASSERT_EQ(b.upload(statement), "7/0");
    std::map<std::string, InboxLine> line;
    for (const auto& l : b.inbox()) line[l.amount] = l;
    ASSERT_EQ(line.size(), 7U);
    const auto book = [&](const InboxLine& l, const std::string& description, const std::string& counter) {
        const auto r = b.post("/api/v1/bank/book", from_inbox(l, description, counter));
        EXPECT_EQ(r.status, 200) << r.body;
        return b.booking_described(description);
    };
    const auto remove = [&](std::int64_t id) {
        return b.server.client().request("DELETE", "/api/v1/transactions/delete?company_id=default&id=" +
                                                       std::to_string(id), "", b.auth);
    };

    // The office's roads, as it took them with the version before.
    const std::int64_t reversed_605 = book(line["605.00"], "Betaling F1", "13000");
    const auto storno = b.ok(b.post("/api/v1/transactions/reverse", json{{"id", reversed_605}}));
    const std::int64_t storno_605 = storno.value("reversal_id", std::int64_t{0});
    ASSERT_NE(storno_605, 0) << storno.dump();
    const std::int64_t by_hand_605 = b.book("2025-03-07", received("F1", "605.00"));

    const std::int64_t deleted_812 = book(line["812.80"], "Betaling F2", "13000");
    const std::string form = "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bon.pdf\"\r\n"
                             "Content-Type: application/pdf\r\n\r\n%PDF-1.4 bon\r\n--XyZb--\r\n";
    const auto attached = b.server.client().request(
        "POST", "/api/v1/documents?transaction_id=" + std::to_string(deleted_812), form, b.auth,
        "multipart/form-data; boundary=XyZb");
    ASSERT_EQ(attached.status, 200) << attached.body;
    const std::string receipt = json::parse(attached.body).value("id", std::string());
    ASSERT_EQ(remove(deleted_812).status, 200);
    json by_texts = from_inbox(line["812.80"], "Ontvangst F2 per bank", "13000");
    by_texts["entries"][0].erase("staging_id");
    ASSERT_EQ(b.post("/api/v1/bank/book", by_texts).status, 200);
    const std::int64_t by_bank_812 = b.booking_described("Ontvangst F2 per bank");

    const std::int64_t moved_968 = book(line["968.00"], "Betaling F3", "13000");
    ASSERT_EQ(update(b, moved_968, [](json& t) { line_on(t, "11000")["account_id"] = "10000"; }).status, 200);

    const std::int64_t costs_400 = book(line["400.00"], "Betaling F4", "13000");
    ASSERT_EQ(update(b, costs_400,
                     [](json& t) {
                         json lines = json::array();
                         json cost = t["lines"][0];
                         cost["account_id"] = "45100";
                         cost["debit_credit"] = "Debit";
                         cost["amount"] = "10.00";
                         cost.erase("relation_id");
                         cost.erase("invoice_ref");
                         cost.erase("doc_ref");
                         json cash = cost;
                         cash["account_id"] = "10000";
                         cash["debit_credit"] = "Credit";
                         lines.push_back(cost);
                         lines.push_back(cash);
                         for (const auto& l : t["lines"]) lines.push_back(l);
                         for (std::size_t i = 0; i < lines.size(); ++i) lines[i]["line_nr"] = i + 1;
                         t["lines"] = lines;
                     })
                  .status,
              200);
    const std::int64_t plain_250 = book(line["250.00"], "Betaling F5", "13000");
    const std::int64_t reversed_19 = book(line["19.95"], "Telefoon maart", "45100");
    ASSERT_EQ(b.post("/api/v1/transactions/reverse", json{{"id", reversed_19}}).status, 200);
    ASSERT_EQ(b.held("11000"), "2067.80");
    ASSERT_EQ(b.held("10000"), "958.00");

    // What the version before left of those roads: every line booked from the inbox still
    // booked by its booking, the receipt still linked to the deleted booking.
    std::string rows;
    for (const auto& [amount, booking] : std::vector<std::pair<std::string, std::int64_t>>{
             {"605.00", reversed_605}, {"812.80", deleted_812}, {"968.00", moved_968}, {"19.95", reversed_19}}) {
        rows += "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = " + std::to_string(booking) +
                ", booked_at = '2025-04-02 09:00:00' WHERE id = " + std::to_string(line[amount].id) + ";";
    }
    rows += "UPDATE documents SET transaction_id = " + std::to_string(deleted_812) + " WHERE id = '" + receipt + "';";
    TempDir office;
    const fs::path db = office.path() / "v.db";
    const std::string trial_balances_before =
        b.ok(b.get("/api/v1/reports/trial-balance?company_id=default&fiscal_year=2025")).dump() +
        b.ok(b.get("/api/v1/reports/trial-balance?company_id=default&fiscal_year=" +
                   std::to_string(currency_books::this_year())))
            .dump();
    keep_as_the_version_before(b.db, db, rows);
    if (HasFatalFailure()) return;
    ASSERT_EQ(db_text(db, "SELECT group_concat(status, ' ') FROM (SELECT status FROM bank_staging_lines ORDER BY id)"),
              "booked booked booked booked booked booked unbooked");
    const std::string books_before = rows_of_tables(db, kBooks);

    // The first start of this build.
    Served s(db, b.auth);
    EXPECT_NE(s.log().find("books of an earlier build mended: staged bank lines 2 still booked (their bank account "
                           "noted), 2 booked by the booking that holds their money, 2 back in the inbox, 0 left as they "
                           "are (an amount that does not read); 3 marks of a line given back written; drafts 0 back in "
                           "review, 0 naming the booking of the draft that holds their item; 1 documents of a gone "
                           "booking unlinked"),
              std::string::npos)
        << s.log();
    EXPECT_EQ(s.ok("GET", "/api/v1/audit/verify")["ok"], true);
    EXPECT_EQ(rows_of_tables(db, kBooks), books_before);
    EXPECT_EQ(s.trial_balances(), trial_balances_before);
    EXPECT_EQ(s.staged(line["605.00"].id), "booked:" + std::to_string(by_hand_605));
    EXPECT_EQ(s.staged(line["812.80"].id), "booked:" + std::to_string(by_bank_812));
    EXPECT_EQ(s.staged(line["400.00"].id), "booked:" + std::to_string(costs_400));
    EXPECT_EQ(s.staged(line["250.00"].id), "booked:" + std::to_string(plain_250));
    EXPECT_EQ(s.offered(), "19.95 35.00 968.00 (3)");
    EXPECT_EQ(s.held("11000"), "2067.80");
    s.second_start_changes_nothing();
    EXPECT_EQ(s.offered(), "19.95 35.00 968.00 (3)");
    EXPECT_EQ(s.upload(statement), "0/7");

    // Moved back onto 11000, the booking books its line again.
    const json t = s.ok("GET", "/api/v1/transactions/get?company_id=default&id=" + std::to_string(moved_968));
    json back = t;
    line_on(back, "10000")["account_id"] = "11000";
    ASSERT_EQ(s.call("PUT", "/api/v1/transactions/update", back).status, 200);
    EXPECT_EQ(s.staged(line["968.00"].id), "booked:" + std::to_string(moved_968));
    EXPECT_EQ(s.offered(), "19.95 35.00 (2)");
    EXPECT_EQ(s.held("11000"), "3035.80");

    // The text-only change of the 400.00 booking keeps its line booked.
    json texts = s.ok("GET", "/api/v1/transactions/get?company_id=default&id=" + std::to_string(costs_400));
    texts["description"] = "Betaling F4 met bankkosten";
    ASSERT_EQ(s.call("PUT", "/api/v1/transactions/update", texts).status, 200);
    EXPECT_EQ(s.staged(line["400.00"].id), "booked:" + std::to_string(costs_400));

    // The payments booked from the inbox: 11000 equals the statement.
    ASSERT_EQ(s.call("POST", "/api/v1/bank/book", from_inbox(line["19.95"], "Telefoon maart", "45100")).status, 200);
    ASSERT_EQ(s.call("POST", "/api/v1/bank/book", from_inbox(line["35.00"], "Parkeren", "47990")).status, 200);
    EXPECT_EQ(s.offered(), " (0)");
    EXPECT_EQ(s.held("11000"), "2980.85");
    EXPECT_EQ(s.upload(statement), "0/7");

    // Nothing books the 605.00 twice: not the inbox, nor the storno's delete, which would let
    // the reversed booking stand beside the hand booking.
    const auto twice = s.call("POST", "/api/v1/bank/book", from_inbox(line["605.00"], "Betaling F1", "13000"));
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(error_key(twice), "error.bank.already_booked");
    const auto storno_gone = s.call("DELETE", "/api/v1/transactions/delete?company_id=default&id=" +
                                                  std::to_string(storno_605));
    EXPECT_EQ(storno_gone.status, 409) << storno_gone.body;
    EXPECT_EQ(error_key(storno_gone), "error.transaction.bank_line_booked_again");
    EXPECT_EQ(s.held("11000"), "2980.85");

    // The receipt stays with the company, naming no booking.
    const json documents = s.ok("GET", "/api/v1/documents");
    ASSERT_EQ(documents["items"].size(), 1U) << documents.dump();
    EXPECT_EQ(documents["items"][0]["id"], receipt);
    EXPECT_TRUE(documents["items"][0]["transaction_id"].is_null()) << documents.dump();
    EXPECT_EQ(s.ok("GET", "/api/v1/audit/verify")["ok"], true);
}

// Connection A's payment of 121.00 was confirmed into #1, #1 deleted and the connection
// deleted; the version before held connection B's draft of the same payment "already
// booked", the office cleared that issue and confirmed it (#2). A's payment of 50.00 was
// confirmed and its booking reversed. At the first start of this build A's draft of the
// 121.00 stays confirmed and names #2, so it is not offered for review and its
// confirmation is refused; the draft of the 50.00 is back in review and books once. Should
// #2 be reversed later, both drafts of the 121.00 are back in review and the first one
// confirmed books it; the other is refused naming that booking although it carries no issue
// of its own. 12000 holds 171.00: each payment once. A second start changes nothing.
TEST(EarlierBooks, APaymentBookedByASecondDraftIsNotBookedAgainFromTheFirst) {
    BankBooks b;
    const auto connection = [&](const char* name) {
        return b.ok(b.post("/api/v1/integrations/", json{{"provider", "mollie"}, {"name", name},
                                                        {"credentials", json::object()}}))
            .value("id", std::string());
    };
    // A draft as a sync of the version before stored it: 12000 D / 80000 C.
    const auto draft = [&](const std::string& id, const std::string& integration, const std::string& payment,
                           const std::string& amount, const std::string& issues) {
        const std::string suggestion =
            R"({"date":"2025-03-04","description":"Mollie )" + payment + R"(","lines":[{"account_id":"12000","debit":")" +
            amount + R"(","credit":"0","description":"Mollie"},{"account_id":"80000","debit":"0","credit":")" + amount +
            R"(","description":"omzet"}],"issues":)" + issues + "}";
        db_exec(b.db, "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, "
                      "event_type, payload_json, processed_at, match_confidence, match_status, suggested_lines_json) "
                      "VALUES ('" + id + "', '" + integration + "', 'default', 'mollie', '" + payment +
                          "', 'payment.paid', '{}', '2025-03-04T10:00:00+00:00', 'high', 'pending_review', '" +
                          suggestion + "')");
    };
    const auto confirm = [&](const Served* s, const std::string& id) {
        const json memo{{"journal_id", "MEMO"}};
        const std::string path = "/api/v1/integrations/drafts/confirm?id=" + id;
        return s ? s->call("POST", path, memo) : b.post(path, memo);
    };
    const auto booked = [](const HttpResult& r) {
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false).value("transaction_id", std::int64_t{0});
    };

    const std::string a = connection("Mollie A");
    draft("a-121", a, "tr_1", "121.00", "[]");
    draft("a-50", a, "tr_2", "50.00", "[]");
    const std::int64_t first = booked(confirm(nullptr, "a-121"));
    const std::int64_t fifty = booked(confirm(nullptr, "a-50"));
    ASSERT_EQ(b.server.client().request("DELETE", "/api/v1/transactions/delete?company_id=default&id=" +
                                                      std::to_string(first), "", b.auth).status,
              200);
    ASSERT_EQ(b.post("/api/v1/transactions/reverse", json{{"id", fifty}}).status, 200);
    // The version before kept both drafts confirmed.
    db_exec(b.db, "UPDATE integration_events SET match_status = 'confirmed', transaction_id = CASE id WHEN 'a-121' "
                  "THEN '" + std::to_string(first) + "' ELSE '" + std::to_string(fifty) +
                      "' END, returned_from_transaction_id = NULL WHERE integration_id = '" + a + "'");
    ASSERT_EQ(b.post("/api/v1/integrations/delete?id=" + a).status, 200);
    const std::string second = connection("Mollie B");
    draft("b-121", second, "tr_1", "121.00",
          R"(["integrations.draft.issue.already_booked|transaction_id=)" + std::to_string(first) +
              R"(&draft_id=a-121"])");
    // The issue cleared by an edit, as the version before's README advised.
    json cleared = b.ok(b.get("/api/v1/integrations/drafts/get?id=b-121"))["suggestion"];
    cleared["issues"] = json::array();
    ASSERT_EQ(b.post("/api/v1/integrations/drafts/update?id=b-121", json{{"suggestion", cleared}}).status, 200);
    const std::int64_t again = booked(confirm(nullptr, "b-121"));
    ASSERT_EQ(b.held("12000"), "121.00");

    const std::string trial_balance_before =
        b.ok(b.get("/api/v1/reports/trial-balance?company_id=default&fiscal_year=2025")).dump();
    TempDir office;
    const fs::path db = office.path() / "v.db";
    keep_as_the_version_before(b.db, db, "");
    if (HasFatalFailure()) return;
    const std::string books_before = rows_of_tables(db, kBooks);
    ASSERT_EQ(db_text(db, "SELECT group_concat(id || ' ' || match_status || ' ' || transaction_id, ', ') FROM (SELECT "
                          "* FROM integration_events ORDER BY id)"),
              "a-121 confirmed " + std::to_string(first) + ", a-50 confirmed " + std::to_string(fifty) +
                  ", b-121 confirmed " + std::to_string(again));

    Served s(db, b.auth);
    const auto state = [&](const char* id) {
        return db_text(db, "SELECT match_status || ' ' || IFNULL(transaction_id, '-') FROM integration_events WHERE "
                           "id = '" + std::string(id) + "'");
    };
    EXPECT_NE(s.log().find("drafts 1 back in review, 1 naming the booking of the draft that holds their item"),
              std::string::npos)
        << s.log();
    EXPECT_EQ(s.ok("GET", "/api/v1/audit/verify")["ok"], true);
    EXPECT_EQ(rows_of_tables(db, kBooks), books_before);
    EXPECT_EQ(s.ok("GET", "/api/v1/reports/trial-balance?company_id=default&fiscal_year=2025").dump(),
              trial_balance_before);
    EXPECT_EQ(state("a-121"), "confirmed " + std::to_string(again));
    EXPECT_EQ(state("a-50"), "pending_review -");
    s.second_start_changes_nothing();
    EXPECT_EQ(state("a-121"), "confirmed " + std::to_string(again));
    const json review = s.ok("GET", "/api/v1/integrations/drafts/");
    ASSERT_EQ(review["items"].size(), 1U) << review.dump();
    EXPECT_EQ(review["items"][0]["id"], "a-50");
    const auto refused = confirm(&s, "a-121");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_key(refused), "error.integrations.config");
    EXPECT_EQ(s.held("12000"), "121.00");

    const std::int64_t fifty_again = booked(confirm(&s, "a-50"));
    EXPECT_EQ(state("a-50"), "confirmed " + std::to_string(fifty_again));
    EXPECT_EQ(confirm(&s, "a-50").status, 400);
    EXPECT_EQ(s.held("12000"), "171.00");

    // #2 reversed: both drafts of the 121.00 are back in review; the first confirmed books
    // it, the other is refused naming that booking.
    ASSERT_EQ(s.call("POST", "/api/v1/transactions/reverse", json{{"id", again}}).status, 200);
    EXPECT_EQ(state("a-121"), "pending_review -");
    EXPECT_EQ(state("b-121"), "pending_review -");
    EXPECT_EQ(s.held("12000"), "50.00");
    const std::int64_t third = booked(confirm(&s, "b-121"));
    const auto held_by_b = confirm(&s, "a-121");
    EXPECT_EQ(held_by_b.status, 400);
    EXPECT_EQ(json::parse(held_by_b.body, nullptr, false)["error_params"],
              (json{{"reason", "integrations.draft.issue.already_booked"},
                    {"transaction_id", std::to_string(third)},
                    {"draft_id", "b-121"}}))
        << held_by_b.body;
    EXPECT_EQ(state("a-121"), "pending_review -");
    EXPECT_EQ(s.held("12000"), "171.00");
    EXPECT_EQ(s.ok("GET", "/api/v1/audit/verify")["ok"], true);
}
