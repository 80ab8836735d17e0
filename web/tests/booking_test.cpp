// Booking journal entries over HTTP: the manual entry with its duplicate warning and
// currency conversion, batch rows, the entry import and the quick booking.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// Builds one line in the shape the booking endpoint reads. Amounts are passed as text, since the
// tests depend on the exact spelling ("100" against "100.00"), and the three optional references
// start as null until a test sets them.
json line_json(int nr, const std::string& account, const std::string& amount, const std::string& side,
               const std::string& date, json extra = json::object()) {
    json l = {{"line_nr", nr},         {"account_id", account}, {"doc_ref", nullptr},
              {"effective_date", date}, {"description", "regel"}, {"amount", amount},
              {"debit_credit", side},   {"relation_id", nullptr}, {"invoice_ref", nullptr}};
    // Applied after the defaults, so a key in `extra` replaces the default of the same name or
    // adds a new one, as the currency test does with `base_amount`.
    for (auto& [k, v] : extra.items()) l[k] = v;
    return l;
}

// A two-line entry of `amount` from 4000 (debit) to 1600 (credit).
json entry(const std::string& date, const std::string& amount, int year, int period, json extra = json::object()) {
    json t = {{"company_id", "default"},
              {"id", 0},
              {"journal_id", "MEMO"},
              {"description", "Huur"},
              {"period_number", period},
              {"fiscal_year", year},
              {"date", date},
              {"lines", json::array({line_json(1, "4000", amount, "Debit", date), line_json(2, "1600", amount, "Credit", date)})}};
    // The overlay works on top-level keys only: passing `lines` here would replace the whole
    // array, not merge into it.
    for (auto& [k, v] : extra.items()) t[k] = v;
    return t;
}

// The journals, accounts and relation these tests book on, in one company (bookings name
// only references the company has).
void add_chart(const std::filesystem::path& db, const std::string& company) {
    // OR IGNORE leaves a row alone when its key is already taken, so the chart can be laid over a
    // company that already has some of these records.
    db_exec(db, "INSERT OR IGNORE INTO relations (company_id, id, name) VALUES ('" + company + "', 'R1', 'Klant')");
    // The tests use these by name: MEMO for manual and imported entries, INK for batch rows, and
    // INKOOP, where a quick expense is expected to land.
    for (const char* journal : {"MEMO", "INK", "INKOOP", "VERKOOP"}) {
        db_exec(db, "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES ('" + company +
                        "', '" + journal + "', 'dagboek', 'Memorial')");
    }
    // 1510 and 1520 serve as the VAT accounts to claim and to pay, 1600 and 1610 as credit sides,
    // 1000 as the payment account, and 4000 and 4100 as the cost or revenue side.
    for (const char* account : {"1000", "1510", "1520", "1600", "1610", "4000", "4100"}) {
        db_exec(db, "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES ('" +
                        company + "', '" + account + "', 'rekening', 'Balance')");
    }
}

// Each test makes its own instance, which is why the expected ids can start at 1. The members
// initialise in declaration order and each needs the one before it: the server gives the database
// path, the database holds the user, and the user gives the session headers. Reordering them would
// read a member before it is set.
struct Fixture {
    TestServer server;
    std::filesystem::path db = server.db_file();
    TestUser admin = create_user_with_session(db, "boss");
    Headers auth = session_headers(admin);

    // Runs after all members are ready, so the database file can be written here. Only the company
    // `default` gets a chart; a test that adds a company calls `add_chart` for it too.
    Fixture() { add_chart(db, "default"); }

    // Returns the raw result without checking it, so that refusals can be examined as well as
    // successes.
    HttpResult post(const std::string& path, const json& body) const {
        return server.client().post(path, body.dump(), auth);
    }
    HttpResult get(const std::string& path) const { return server.client().get(path, auth); }
    // For bookings expected to be answered with 200. A duplicate warning also comes back as 200,
    // so callers still check `status` or `id`. The check is an EXPECT because a gtest ASSERT can't
    // be used in a function that returns a value; after a failure, the parse still runs and throws
    // if the body isn't JSON.
    json book(const json& body, bool force = false) const {
        auto r = post(force ? "/api/v1/journals/book?force=true" : "/api/v1/journals/book", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
    // Writes the closed period straight into the table, so no period endpoint takes part in the
    // setup. Start and end are both given as dates of the period itself, such as 2024-03-01 and
    // 2024-03-31.
    void close_period(const std::string& company, int year, int period, const std::string& start,
                      const std::string& end) const {
        db_exec(db, "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, "
                    "end_date, status) VALUES ('" + company + "', " + std::to_string(year) + ", " +
                        std::to_string(period) + ", 'p', '" + start + "', '" + end + "', 'Closed')");
    }
    // Counts over all companies together, so a booking in a second company raises it as well.
    std::int64_t transactions() const { return db_scalar(db, "SELECT COUNT(*) FROM transactions"); }
};

// Gives an empty string when the reply is a JSON object without the key, so a comparison then
// fails with a readable message. A body that isn't JSON makes the parse throw.
std::string error_key(const HttpResult& r) { return json::parse(r.body).value("error_key", ""); }

}  // namespace

// Follows one entry from booking to reading back, then sends refused variants. The transaction
// count at the end shows that only the two accepted entries were stored.
TEST(Booking, BooksReadsBackAndRefuses) {
    Fixture f;
    // The client sends an id and a reversal reference of its own. Neither may survive: the reply
    // carries id 1, not 77, and the count of rows with a `reverses_id` stays 0.
    json body = entry("2024-04-10", "250.00", 2024, 4, {{"id", 77}, {"reverses_id", 5}});
    body["lines"][0]["invoice_ref"] = "F-9";
    auto created = f.post("/api/v1/journals/book", body);
    ASSERT_EQ(created.status, 200) << created.body;
    // Compared as text and not as parsed JSON, so key order and the absence of whitespace are part
    // of what is checked.
    EXPECT_EQ(created.body, R"({"status":"created","id":1,"warnings":[],"approval":{"count":0,"hard_locked":false}})");

    // The exact JSON form, without the client's reversal reference, with the review mark.
    auto read = f.get("/api/v1/transactions/get?id=1");
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.body,
              R"({"company_id":"default","id":1,"journal_id":"MEMO","description":"Huur","period_number":4,)"
              R"("fiscal_year":2024,"date":"2024-04-10","lines":[)"
              R"({"line_nr":1,"account_id":"4000","doc_ref":null,"effective_date":"2024-04-10","description":"regel",)"
              R"("amount":"250.00","debit_credit":"Debit","relation_id":null,"invoice_ref":"F-9"},)"
              R"({"line_nr":2,"account_id":"1600","doc_ref":null,"effective_date":"2024-04-10","description":"regel",)"
              R"("amount":"250.00","debit_credit":"Credit","relation_id":null,"invoice_ref":null}],)"
              R"("review_status":"open","review_note":null,"reviewed_at":null,"reviewed_by":null,"reviewed_by_name":null})");
    // Looks in the table itself, because the JSON form above would not reveal a reference that was
    // stored but left out of the reply.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM transactions WHERE reverses_id IS NOT NULL"), 0);

    // Not balanced.
    json unbalanced = entry("2024-04-11", "10.00", 2024, 4);
    // Debit 10.00 against credit 9.99: one cent is enough to be refused.
    unbalanced["lines"][1]["amount"] = "9.99";
    auto refused = f.post("/api/v1/journals/book", unbalanced);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_key(refused), "error.not_balanced");

    // The period that holds the date must be the one the body names, closed or not; where
    // no period holds it yet (April), the one its date will lie in.
    f.close_period("default", 2024, 3, "2024-03-01", "2024-03-31");
    // No status is given, so the column's default applies. The booking on 2024-05-10 further down
    // is accepted, so that default must count as open.
    db_exec(f.db, "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, "
                  "end_date) VALUES ('default', 2024, 5, 'p', '2024-05-01', '2024-05-31')");
    struct Case {
        json body;
        int status;
        std::string key;
    };
    // The second case shows the order of the checks: its date lies in closed March but the body
    // names period 4, and the mismatch is reported, not the closure. In the third no April row
    // exists, so 4 is expected from the date alone. In the last the May row says 5 while the body
    // says 6. The amounts differ from the stored 250.00, so no duplicate warning can answer
    // instead.
    const std::vector<Case> cases = {
        {entry("2024-03-10", "11.00", 2024, 3), 403, "error.period_closed"},
        {entry("2024-03-10", "12.00", 2024, 4), 400, "error.period_mismatch"},
        {entry("2024-04-10", "13.00", 2024, 3), 400, "error.period_mismatch"},
        {entry("2024-05-10", "14.00", 2024, 6), 400, "error.period_mismatch"},
    };
    for (const auto& c : cases) {
        auto r = f.post("/api/v1/journals/book", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
        EXPECT_EQ(error_key(r), c.key) << r.body;
    }
    auto mismatch = f.post("/api/v1/journals/book", entry("2024-05-10", "15.00", 2024, 6));
    // The parameters name the period that would have been right, year 2024 and period 5, and carry
    // both as strings.
    EXPECT_EQ(json::parse(mismatch.body)["error_params"], json({{"fiscal_year", "2024"}, {"period_number", "5"}}));
    // Id 2 directly follows the first booking: the refused attempts in between used up no number.
    EXPECT_EQ(f.book(entry("2024-05-10", "16.00", 2024, 5))["id"], 2);
    EXPECT_EQ(f.transactions(), 2);

    // The query reader: force is exactly true or false.
    for (const char* q : {"force=1", "force=TRUE", "force=true&force=false"}) {
        auto r = f.post(std::string("/api/v1/journals/book?") + q, entry("2024-06-01", "1.00", 2024, 6));
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    }
    EXPECT_EQ(f.server.client().request("DELETE", "/api/v1/journals/book", "", f.auth).status, 405);
    EXPECT_EQ(f.transactions(), 2);
}

// Separates two checks: whether the user may use the company named in the body, and whether the
// user's role there permits booking. They answer differently, 403 with `error.access_denied` and
// 400 with `error.permission_denied`.
TEST(Booking, WritesActOnTheGuardedCompanyWithThePermission) {
    Fixture f;
    create_company(f.db, "acme", "Acme BV");
    add_chart(f.db, "acme");
    // Both users have access to acme and to nothing else; only the role differs. That way the
    // later difference in outcome comes from the role alone.
    const auto acme_clerk = create_user_with_session(f.db, "clerk", {{"acme", "Boekhouder"}}, {"acme"});
    const auto client_user = create_user_with_session(f.db, "klant", {{"acme", "Klant"}}, {"acme"});
    const auto c = f.server.client();

    // Admitted for the query's company, but the body names a company the clerk may not use.
    auto other = c.post("/api/v1/journals/book?company_id=acme", entry("2024-04-10", "5.00", 2024, 4).dump(),
                        session_headers(acme_clerk));
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(error_key(other), "error.access_denied");

    // The spaces around the id are deliberate input: the stored company is expected to be plain
    // `acme`, so the value is trimmed before use.
    json acme = entry("2024-04-10", "5.00", 2024, 4, {{"company_id", " acme "}});
    auto denied = c.post("/api/v1/journals/book?company_id=acme", acme.dump(), session_headers(client_user));
    EXPECT_EQ(denied.status, 400);
    EXPECT_EQ(error_key(denied), "error.permission_denied");
    // Checked after both refusals and before the accepted booking, so the unfiltered company query
    // below finds exactly one row.
    EXPECT_EQ(f.transactions(), 0);

    // The very body the other user was denied, now sent with the clerk's session.
    auto booked = c.post("/api/v1/journals/book?company_id=acme", acme.dump(), session_headers(acme_clerk));
    ASSERT_EQ(booked.status, 200) << booked.body;
    EXPECT_EQ(db_text(f.db, "SELECT company_id FROM transactions"), "acme");
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme'"), 2);
}

// The warning depends on company, date distance, amount text and debit side. The steps build on
// each other, because every stored entry is a possible match for the next one; changing a date or
// amount early on can alter the later answers.
TEST(Booking, DuplicateWarning) {
    Fixture f;
    json first = entry("2024-05-10", "100.00", 2024, 5);
    first["lines"][0]["relation_id"] = "R1";
    first["lines"][0]["invoice_ref"] = "F-100";
    EXPECT_EQ(f.book(first)["id"], 1);
    // Stored as "100": a different amount text, never matched against "100.00".
    EXPECT_EQ(f.book(entry("2024-05-11", "100", 2024, 5))["id"], 2);
    create_company(f.db, "acme", "Acme BV");
    add_chart(f.db, "acme");
    // Same day and same amount as the first entry, yet booked without a warning: entries are
    // compared within one company only. Ids also run per company, so this one takes no number from
    // `default`.
    EXPECT_EQ(f.book(entry("2024-05-10", "100.00", 2024, 5, {{"company_id", "acme"}}))["status"], "created");

    // Same amount, relation and invoice reference three days later: warned, nothing stored.
    json again = first;
    again["date"] = "2024-05-13";
    auto warned = f.post("/api/v1/journals/book", again);
    ASSERT_EQ(warned.status, 200);
    // Entry 2 lies within the window as well but is missing from the candidates, as its amount
    // reads "100"; acme's entry is missing because of its company.
    EXPECT_EQ(warned.body,
              R"({"status":"duplicate_warning","candidates":[{"id":1,"date":"2024-05-10","description":"Huur",)"
              R"("journal_id":"MEMO","amount":"100.00"}],"message":"Lijkt op een eerdere boeking — bevestig om toch op te slaan"})");
    EXPECT_EQ(f.transactions(), 3);

    // Also an entry that would not balance is warned about first.
    json unbalanced = entry("2024-05-09", "100.00", 2024, 5);
    unbalanced["lines"][1]["amount"] = "1.00";
    EXPECT_EQ(json::parse(f.post("/api/v1/journals/book", unbalanced).body)["status"], "duplicate_warning");

    // Four days away, or a heavier debit side: no warning.
    EXPECT_EQ(f.book(entry("2024-05-14", "100.00", 2024, 5))["status"], "created");
    // Its largest debit line equals the stored 100.00 on the same day, but its debit side totals
    // 105.00, which is enough to tell the two apart.
    json heavier = entry("2024-05-10", "100.00", 2024, 5);
    heavier["lines"].push_back(line_json(3, "4100", "5.00", "Debit", "2024-05-10"));
    heavier["lines"][1]["amount"] = "105.00";
    EXPECT_EQ(f.book(heavier)["status"], "created");

    // Confirmed with force: stored.
    EXPECT_EQ(f.book(again, true)["status"], "created");
    // Three before the warnings, plus the 14 May entry, the heavier one and the forced one: five
    // in `default` and one in acme.
    EXPECT_EQ(f.transactions(), 6);

    // Debit lines 60.00 + 40.00: the key line is the 60.00 one; at most three candidates,
    // newest first.
    auto split = [](const std::string& date) {
        // Takes the header from `entry` and replaces its lines, so that the debit side has two
        // lines of different size and the credit side one.
        json t = entry(date, "100.00", 2024, 6);
        t["lines"] = json::array({line_json(1, "4000", "60.00", "Debit", date), line_json(2, "4100", "40.00", "Debit", date),
                                  line_json(3, "1600", "100.00", "Credit", date)});
        return t;
    };
    // Force is needed to store these, since each would match the ones before it. `default` holds
    // ids 1 to 5 by now, so they become 6, 7, 8 and 9.
    for (const char* d : {"2024-06-01", "2024-06-02", "2024-06-03", "2024-06-03"}) EXPECT_EQ(f.book(split(d), true)["status"], "created");
    auto warned_split = f.post("/api/v1/journals/book", split("2024-06-03"));
    const json split_reply = json::parse(warned_split.body);
    json ids = json::array();
    for (const auto& c : split_reply["candidates"]) ids.push_back(c["id"]);
    // All four lie within three days of 3 June. Entries 9 and 8 share that date and the higher id
    // comes first, then 7 of 2 June; entry 6 falls off the end of the list.
    EXPECT_EQ(ids, json({9, 8, 7})) << warned_split.body;
}

// Follows a booking from its currency to the stored euro amounts: which rate is picked, how
// rounding is settled, and which input is refused. Most bookings here are forced so that the
// duplicate test stays out of the way.
TEST(Booking, ForeignCurrencyLinesGetBaseAmounts) {
    Fixture f;
    // Each row serves one case: two dollar rates to choose between by date, a rate with three
    // decimals for rounding, a rate from the euro to be inverted, and a zero and an unreadable
    // rate that must not be used.
    db_exec(f.db, "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
                  "('USD','EUR','0.90','2024-01-10'), ('USD','EUR','0.95','2024-02-01'), "
                  "('GBP','EUR','0.333','2024-01-01'), ('EUR','CHF','1.25','2024-01-01'), "
                  "('EUR','SEK','0','2024-01-01'), ('NOK','EUR','abc','2024-01-01')");
    auto stored = [&](std::int64_t id) { return json::parse(f.get("/api/v1/transactions/get?id=" + std::to_string(id)).body); };

    // The newest rate on or before the date; converted also when force skips the duplicate test.
    auto usd = f.book(entry("2024-01-31", "100.00", 2024, 1, {{"currency", "USD"}}), true);
    ASSERT_EQ(usd["status"], "created");
    json t = stored(usd["id"]);
    EXPECT_EQ(t["currency"], "USD");
    EXPECT_EQ(t["exchange_rate"], "0.90");
    EXPECT_EQ(t["lines"][0]["base_amount"], "90.00");
    EXPECT_EQ(t["lines"][1]["base_amount"], "90.00");

    // Rounding differences are settled on the largest line: both sides agree in euros.
    json gbp = entry("2024-01-31", "1.00", 2024, 1, {{"currency", "GBP"}});
    gbp["lines"] = json::array({line_json(1, "4000", "1.00", "Debit", "2024-01-31"),
                                line_json(2, "1600", "0.50", "Credit", "2024-01-31"),
                                line_json(3, "1610", "0.50", "Credit", "2024-01-31")});
    t = stored(f.book(gbp, true)["id"]);
    EXPECT_EQ(t["exchange_rate"], "0.333");
    EXPECT_EQ(t["lines"][0]["base_amount"], "0.34");
    EXPECT_EQ(t["lines"][1]["base_amount"], "0.17");
    EXPECT_EQ(t["lines"][2]["base_amount"], "0.17");

    // Only the opposite rate: its inverse. A line's own base amount is kept.
    json chf = entry("2024-01-31", "10.00", 2024, 1, {{"currency", "CHF"}});
    chf["lines"] = json::array({line_json(1, "4000", "10.00", "Debit", "2024-01-31"),
                                line_json(2, "1600", "6.00", "Credit", "2024-01-31", {{"base_amount", "4.80"}}),
                                line_json(3, "1610", "4.00", "Credit", "2024-01-31")});
    t = stored(f.book(chf, true)["id"]);
    EXPECT_EQ(t["exchange_rate"], "0.8");
    EXPECT_EQ(t["lines"][0]["base_amount"], "8.00");
    EXPECT_EQ(t["lines"][1]["base_amount"], "4.80");
    EXPECT_EQ(t["lines"][2]["base_amount"], "3.20");

    // The transaction's own rate; the base currency drops everything.
    t = stored(f.book(entry("2024-01-31", "3.00", 2024, 1, {{"currency", "JPY"}, {"exchange_rate", "1.1"}}), true)["id"]);
    EXPECT_EQ(t["lines"][0]["base_amount"], "3.30");
    // A rate and a base amount make no sense for an entry already in euros; the stored entry is
    // expected to have no such keys at all, not keys set to null.
    json eur = entry("2024-01-31", "4.00", 2024, 1, {{"currency", "EUR"}, {"exchange_rate", "2"}});
    eur["lines"][0]["base_amount"] = "8.00";
    t = stored(f.book(eur, true)["id"]);
    EXPECT_FALSE(t.contains("currency"));
    EXPECT_FALSE(t.contains("exchange_rate"));
    EXPECT_FALSE(t["lines"][0].contains("base_amount"));
    // Kept as the reference for the end of the test, where the refusals must have left the count
    // unchanged.
    const auto booked = f.transactions();

    // Refusals: no rate, a zero or unreadable rate (never read as 1), a rate after the date,
    // a zero rate of the client's own, base amounts that do not agree.
    struct Case {
        json body;
        std::string key;
        json params;
    };
    // The credit line is converted, 7.00 × 0.90 = 6.30, while the debit line keeps its own 9.00.
    // Such a gap is refused and not treated as a rounding difference.
    json bad_base = entry("2024-01-31", "7.00", 2024, 1, {{"currency", "USD"}});
    bad_base["lines"][0]["base_amount"] = "9.00";
    // These go out without force, and that works because 5.00 and 7.00 were never booked. The
    // dollar case on 9 January is one day before the first known rate: a later rate isn't used for
    // an earlier date.
    const std::vector<Case> cases = {
        {entry("2024-01-31", "5.00", 2024, 1, {{"currency", "DKK"}}), "error.currency.rate_not_found",
         {{"currency", "DKK"}, {"date", "2024-01-31"}}},
        {entry("2024-01-31", "5.00", 2024, 1, {{"currency", "SEK"}}), "error.currency.rate_not_found",
         {{"currency", "SEK"}, {"date", "2024-01-31"}}},
        {entry("2024-01-31", "5.00", 2024, 1, {{"currency", "NOK"}}), "error.currency.rate_not_found",
         {{"currency", "NOK"}, {"date", "2024-01-31"}}},
        {entry("2024-01-09", "5.00", 2024, 1, {{"currency", "USD"}}), "error.currency.rate_not_found",
         {{"currency", "USD"}, {"date", "2024-01-09"}}},
        {entry("2024-01-31", "5.00", 2024, 1, {{"currency", "USD"}, {"exchange_rate", "0"}}),
         "error.currency.invalid_rate", {{"currency", "USD"}, {"rate", "0"}}},
        {bad_base, "error.not_balanced", {{"debit", "9.00"}, {"credit", "6.30"}}},
    };
    for (const auto& c : cases) {
        auto r = f.post("/api/v1/journals/book", c.body);
        EXPECT_EQ(r.status, 400) << r.body;
        const json e = json::parse(r.body);
        EXPECT_EQ(e["error_key"], c.key);
        EXPECT_EQ(e["error_params"], c.params);
    }
    EXPECT_EQ(f.transactions(), booked);
    // Checks the table as well as the JSON: the euro entry, stored without a currency, may not
    // have kept the 8.00 on its line.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM transaction_lines WHERE base_amount IS NOT NULL AND "
                              "transaction_id NOT IN (SELECT id FROM transactions WHERE currency IS NOT NULL)"), 0);
}

// Each row of a batch succeeds or fails by itself. The reply keeps the order of the rows and
// reports a failure beside the bookings that went through.
TEST(Booking, BatchRows) {
    Fixture f;
    f.close_period("default", 2024, 3, "2024-03-01", "2024-03-31");
    // A row is a purchase by default: cost on 4000, counter account 1600, amount including VAT.
    // `extra` adds the VAT fields or turns the row into a sale.
    auto row = [](const std::string& date, const std::string& amount, json extra = json::object()) {
        json r = {{"date", date}, {"journal_id", "INK"}, {"description", "Inkoop"}, {"expense_account_id", "4000"},
                  {"counter_account_id", "1600"}, {"amount", amount}};
        for (auto& [k, v] : extra.items()) r[k] = v;
        return r;
    };
    // One row for each outcome: a purchase with VAT, a zero amount, a sale with VAT, and a date in
    // the closed month of March.
    json body = {{"items", json::array({row("2024-04-02", "121.00", {{"vat_rate", 21}, {"vat_account_id", "1510"}}),
                                        row("2024-04-02", "0"),
                                        row("2024-04-03", "100.00", {{"vat_rate", 21}, {"vat_account_id", "1520"},
                                                                     {"kind", "sales"}}),
                                        row("2024-03-15", "50.00")})}};
    auto r = f.post("/api/v1/journals/book-batch", body);
    ASSERT_EQ(r.status, 200) << r.body;
    // The third row gets id 2, so the failed second row used no number. The whole batch still
    // answers 200, and callers have to look at the counts or the items.
    EXPECT_EQ(r.body, R"({"status":"done","total":4,"success":2,"failed":2,"items":[)"
                      R"({"index":0,"status":"ok","id":1,"date":"2024-04-02"},)"
                      R"({"index":1,"status":"failed","error":"amount must be positive"},)"
                      R"({"index":2,"status":"ok","id":2,"date":"2024-04-03"},)"
                      R"({"index":3,"status":"failed","error":"Period 3 of year 2024 is closed - no mutations allowed"}]})");
    // 121.00 including 21% splits into 100.00 and 21.00. The inner query sorts by line number so
    // that the lines are joined in that order. The VAT line has a description of its own, the
    // other two take the row's.
    EXPECT_EQ(db_text(f.db, "SELECT group_concat(account_id || ' ' || amount || ' ' || debit_credit || ' ' || "
                            "description, '|') FROM (SELECT * FROM transaction_lines WHERE transaction_id = 1 "
                            "ORDER BY line_nr)"),
              "4000 100.00 Debit Inkoop|1510 21.00 Debit BTW 21%|1600 121.00 Credit Inkoop");
    // For a sale the sides swap: 1600 is debited for the full 100.00, and 4000 and 1520 are
    // credited. 100.00 / 1.21 rounds to 82.64, and the remaining 17.36 is the VAT.
    EXPECT_EQ(db_text(f.db, "SELECT group_concat(account_id || ' ' || amount || ' ' || debit_credit, '|') FROM "
                            "(SELECT * FROM transaction_lines WHERE transaction_id = 2 ORDER BY line_nr)"),
              "4000 82.64 Credit|1520 17.36 Credit|1600 100.00 Debit");

    // An amount that doesn't divide evenly: 10.00 / 1.21 = 8.2645, stored as 8.26, and 1.74 of VAT
    // brings the two back to exactly 10.00.
    auto ten = f.post("/api/v1/journals/book-batch",
                      json{{"items", json::array({row("2024-04-05", "10.00", {{"vat_rate", 21}, {"vat_account_id", "1510"}})})}});
    EXPECT_EQ(json::parse(ten.body)["success"], 1);
    EXPECT_EQ(db_text(f.db, "SELECT group_concat(amount, '|') FROM (SELECT amount FROM transaction_lines WHERE "
                            "transaction_id = 3 ORDER BY line_nr)"),
              "8.26|1.74|10.00");

    EXPECT_EQ(f.post("/api/v1/journals/book-batch", json{{"items", json::array()}}).body,
              R"({"status":"done","total":0,"success":0,"failed":0,"items":[]})");
    // `row` only takes text, so the amount is overwritten with a JSON number afterwards. This
    // fails the reading of the whole request with 422, and isn't reported as one failed row.
    json number_amount = {{"items", json::array({row("2024-04-02", "1")})}};
    number_amount["items"][0]["amount"] = 12.5;
    EXPECT_EQ(f.post("/api/v1/journals/book-batch", number_amount).status, 422);

    // A company whose fiscal year starts in July files a row by the period around its date.
    create_company(f.db, "july", "Juli BV");
    add_chart(f.db, "july");
    db_exec(f.db, "INSERT INTO settings (company_id, key, value) VALUES ('july', 'fiscal_year_start_month', '7')");
    // Creates the periods of fiscal year 2025 after the start month was set, as the setting has to
    // be there when they are laid out. July is then period 1, so 15 August falls in period 2.
    ASSERT_EQ(f.server.client().request("POST", "/api/v1/periods?company_id=july&year=2025", "", f.auth).status, 200);
    auto july = f.post("/api/v1/journals/book-batch", json{{"company_id", "july"}, {"items", json::array({row("2025-08-15", "20.00")})}});
    ASSERT_EQ(json::parse(july.body)["success"], 1) << july.body;
    EXPECT_EQ(db_text(f.db, "SELECT fiscal_year || '/' || period_number FROM transactions WHERE company_id = 'july'"),
              "2025/2");
}

// The import works in two stages. Problems in the content are collected over the whole list and
// stop everything; a booking refused later, such as one in a closed period, only drops its own
// entry.
TEST(Booking, EntryImport) {
    Fixture f;
    db_exec(f.db, "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                  "('default','1000','Kas','Balance'), ('default','4000','Kosten','ProfitLoss')");
    f.close_period("default", 2024, 2, "2024-02-01", "2024-02-29");
    // An import entry names no journal, fiscal year or period, and its lines have a `debit` or a
    // `credit` key in place of an amount with a side. The server has to fill in the rest.
    auto entry_of = [](const std::string& date, const std::string& account, const std::string& amount) {
        return json{{"date", date},
                    {"description", "Import"},
                    {"lines", json::array({{{"account_id", account}, {"debit", amount}},
                                           {{"account_id", "1000"}, {"credit", amount}}})}};
    };

    // An empty list is an error here, unlike in the batch, and is reported under index 0 although
    // there is no such entry.
    EXPECT_EQ(f.post("/api/v1/journals/import-entries", json{{"entries", json::array()}}).body,
              R"({"status":"validation_error","errors":[{"entry_index":0,"message":"no entries provided"}]})");

    // Every problem at once, nothing stored.
    json bad_amount = entry_of("2024-01-05", "4000", "5");
    bad_amount["lines"][0]["debit"] = "abc";
    // Index 0 has month 13, index 1 an unknown account and index 2 an unreadable amount.
    json bad = {{"entries", json::array({entry_of("2024-13-01", "4000", "5"), entry_of("2024-01-05", "9999", "5"),
                                          bad_amount})}};
    auto refused = f.post("/api/v1/journals/import-entries", bad);
    // Validation errors also come with status 200, so the outcome has to be read from the body.
    ASSERT_EQ(refused.status, 200);
    const json errors = json::parse(refused.body)["errors"];
    // The errors don't follow the order of the entries: the unreadable date (0) and amount (2)
    // come first, and the unknown account (1) follows.
    ASSERT_EQ(errors.size(), 3U) << refused.body;
    // Only the start of the message is compared; the reason after the colon is left open.
    EXPECT_TRUE(errors[0]["message"].get<std::string>().starts_with("invalid date '2024-13-01': "));
    // A date belongs to the entry as a whole, so there is no line to point at and the key is left
    // out.
    EXPECT_FALSE(errors[0].contains("line_index"));
    EXPECT_EQ(errors[1]["entry_index"], 2);
    EXPECT_EQ(errors[1]["line_index"], 0);
    EXPECT_TRUE(errors[1]["message"].get<std::string>().starts_with("invalid debit 'abc': "));
    EXPECT_EQ(errors[2].dump(), R"({"entry_index":1,"line_index":0,"message":"account '9999' does not exist"})");
    EXPECT_EQ(f.transactions(), 0);

    // A clean list whose second entry falls in a closed period: the others are booked.
    json mixed = {{"entries", json::array({entry_of("2024-01-05", "4000", "12.50"), entry_of("2024-02-05", "4000", "1"),
                                           entry_of("2024-03-05", " 4000 ", "3")})}};
    auto partial = f.post("/api/v1/journals/import-entries", mixed);
    EXPECT_EQ(partial.body, R"({"status":"partial_success","ids":[1,2],"errors":[{"entry_index":1,)"
                            R"("message":"Period 2 of year 2024 is closed - no mutations allowed"}]})");
    // Id 2 is the third entry of the list, since the refused February one took no number. Journal
    // MEMO and period 2024/3 were not in the request.
    EXPECT_EQ(db_text(f.db, "SELECT journal_id || ' ' || fiscal_year || '/' || period_number FROM transactions WHERE id = 2"),
              "MEMO 2024/3");

    auto created = f.post("/api/v1/journals/import-entries", json{{"entries", json::array({entry_of("2024-04-01", "4000", "1")})}});
    EXPECT_EQ(created.body, R"({"status":"created","count":1,"ids":[3]})");
}

// A quick booking turns one amount including VAT into a full entry. The kind decides the sides and
// which of the code's two VAT accounts is used. Refused requests take no id, which is why the
// expected ids stay consecutive.
TEST(Booking, QuickBook) {
    Fixture f;
    db_exec(f.db, "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, to_claim_account_id) "
                  "VALUES ('default', 'H', 'Hoog', '21', '1520', '1510')");
    // Sends the same date and accounts each time and leaves out force, so a repeated amount could
    // run into the duplicate warning; the accepted expenses therefore use different amounts.
    auto quick = [&](const std::string& kind, const std::string& amount, int rate, json extra = json::object()) {
        json b = {{"kind", kind}, {"amount_inc_vat", amount}, {"vat_rate", rate}, {"date", "2024-04-10"},
                  {"category_account_id", "4000"}, {"payment_account_id", "1000"}};
        for (auto& [k, v] : extra.items()) b[k] = v;
        return f.post("/api/v1/transactions/quick-book", b);
    };
    // Puts the lines of one entry into a single text in line order, so one comparison covers
    // accounts, sides, amounts and the number of lines.
    auto lines_of = [&](std::int64_t id) {
        return db_text(f.db, "SELECT group_concat(account_id || ' ' || debit_credit || ' ' || amount, '|') FROM "
                             "(SELECT * FROM transaction_lines WHERE transaction_id = " + std::to_string(id) +
                                 " ORDER BY line_nr)");
    };

    // 100.00 / 1.21 gives 82.64 net, leaving 17.36. An expense uses the account to claim, 1510.
    auto expense = quick("expense", "100.00", 21);
    EXPECT_EQ(expense.body, R"({"status":"created","id":1,"vat_amount":"17.36","net_amount":"82.64","vat_account_used":"1510"})");
    EXPECT_EQ(lines_of(1), "4000 Debit 82.64|1510 Debit 17.36|1000 Credit 100.00");
    // The request named no journal and no description, so both values come from the server's
    // defaults for an expense.
    EXPECT_EQ(db_text(f.db, "SELECT journal_id || ' ' || description FROM transactions WHERE id = 1"), "INKOOP Uitgave");

    // The mirror image of the expense: payment account debited, category and VAT credited, with
    // 1520 as the account to pay.
    auto income = quick("income", "100.00", 21, {{"description", "Omzet"}, {"relation_id", "R1"}});
    EXPECT_EQ(json::parse(income.body)["vat_account_used"], "1520");
    EXPECT_EQ(lines_of(2), "1000 Debit 100.00|4000 Credit 82.64|1520 Credit 17.36");
    // The relation is given once for the whole booking and is expected on all three lines, the VAT
    // line included.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = 2 AND relation_id = 'R1'"), 3);

    // No VAT code holds the rate: refused naming rate and day, never booked without its VAT.
    auto nine = quick("expense", "109.00", 9);
    EXPECT_EQ(nine.status, 400);
    EXPECT_EQ(error_key(nine), "error.quickbook.no_vat_code");
    EXPECT_EQ(json::parse(nine.body)["error_params"], (json{{"rate", "9"}, {"date", "2024-04-10"}}));
    EXPECT_EQ(f.transactions(), 2);
    // A rate of 0 splits off nothing and needs no code.
    auto zero = quick("expense", "109.00", 0);
    EXPECT_EQ(zero.body, R"({"status":"created","id":3,"vat_amount":"0","net_amount":"109.00","vat_account_used":null})");
    EXPECT_EQ(lines_of(3), "4000 Debit 109.00|1000 Credit 109.00");
    // An amount finer than the euro is no booking, with or without VAT to split off.
    EXPECT_EQ(error_key(quick("expense", "10.005", 0)), "error.amount_too_many_decimals");

    struct Case {
        std::string kind;
        std::string amount;
        int rate;
        std::string key;
    };
    // The kind is case-sensitive, a negative amount gets the same key as zero, and each case has
    // its own error key, so a failure shows which check answered.
    for (const auto& c : std::vector<Case>{{"Expense", "1", 21, "error.quickbook.invalid_kind"},
                                           {"expense", "abc", 21, "error.quickbook.invalid_amount"},
                                           {"expense", "0", 21, "error.quickbook.amount_zero"},
                                           {"expense", "-5", 21, "error.quickbook.amount_zero"},
                                           {"expense", "5", 31, "error.quickbook.vat_rate_too_high"},
                                           {"expense", "10.005", 21, "error.amount_too_many_decimals"}}) {
        auto r = quick(c.kind, c.amount, c.rate);
        EXPECT_EQ(r.status, 400) << c.kind << c.amount;
        EXPECT_EQ(error_key(r), c.key) << r.body;
    }
    // 2023 is no leap year, so this date has the right form but doesn't exist.
    auto bad_date = quick("expense", "5", 21, {{"date", "2023-02-29"}});
    EXPECT_EQ(error_key(bad_date), "error.quickbook.invalid_date");
    EXPECT_EQ(f.transactions(), 3);

    // Under the small-business scheme no VAT is booked, and the answer states none.
    db_exec(f.db, "INSERT INTO settings (company_id, key, value) VALUES ('default', 'kor_enabled', 'true')");
    // The rate of 21 is still sent and code H still exists, yet the full 121.00 stays on the cost
    // line and no VAT account is reported.
    auto kor = quick("expense", "121.00", 21);
    EXPECT_EQ(kor.body, R"({"status":"created","id":4,"vat_amount":"0","net_amount":"121.00","vat_account_used":null})");
    EXPECT_EQ(lines_of(4), "4000 Debit 121.00|1000 Credit 121.00");

    f.close_period("default", 2024, 4, "2024-04-01", "2024-04-30");
    // The closed period is enforced on this route as well, with the same 403 as for the manual
    // entry.
    EXPECT_EQ(quick("expense", "5", 21).status, 403);
}

// Across a change of rate a VAT code holds the rate of its period on the booking's day,
// else its own: a rate that no code holds on the day is refused naming rate and day, and
// nothing is stored; the rate that holds is booked with its VAT line.
TEST(Booking, QuickBookTakesTheRateInForceOnItsDay) {
    Fixture f;
    // The code's own rate is 9; the period added below gives it 10 from 1 January 2025 on.
    db_exec(f.db, "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, to_claim_account_id) "
                  "VALUES ('default', 'L', 'Laag', '9', '1520', '1510')");
    auto period = f.post("/api/v1/vat/rates", json{{"company_id", "default"}, {"vat_code_id", "L"}, {"rate", "10"},
                                                   {"valid_from", "2025-01-01"}});
    ASSERT_EQ(period.status, 200) << period.body;
    // Sales of one amount on consecutive days: the user confirmed each (force), so the
    // duplicate warning stays out of what this test looks at.
    auto quick = [&](int rate, const std::string& date) {
        return f.post("/api/v1/transactions/quick-book?force=true",
                      json{{"kind", "income"}, {"amount_inc_vat", "220.00"}, {"vat_rate", rate}, {"date", date},
                           {"category_account_id", "4100"}, {"payment_account_id", "1000"}});
    };
    struct Case {
        int rate;
        std::string date;
        std::string vat;  // empty: refused
    };
    // Both rates are tried on both sides of the change. 220.00 / 1.09 = 201.83 leaves 18.17 of
    // VAT; 220.00 / 1.10 = 200.00 leaves 20.00.
    const Case cases[] = {{10, "2024-12-31", ""}, {9, "2024-12-31", "18.17"}, {10, "2025-01-01", "20.00"},
                          {9, "2025-01-01", ""}};
    // Rises only for accepted cases and is compared after every case, so a refusal that stored
    // something shows up at the case that caused it.
    std::int64_t booked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "% on " + c.date);
        auto r = quick(c.rate, c.date);
        if (c.vat.empty()) {
            EXPECT_EQ(r.status, 400) << r.body;
            EXPECT_EQ(error_key(r), "error.quickbook.no_vat_code");
            EXPECT_EQ(json::parse(r.body)["error_params"], (json{{"rate", std::to_string(c.rate)}, {"date", c.date}}));
        } else {
            // An ASSERT, as the lines below read the id from the reply and would throw on a
            // refusal.
            ASSERT_EQ(r.status, 200) << r.body;
            ++booked;
            const json reply = json::parse(r.body);
            EXPECT_EQ(reply["vat_amount"], c.vat);
            EXPECT_EQ(reply["vat_account_used"], "1520");
            // The stored VAT line must hold the same amount as the reply, so the two can't drift
            // apart unnoticed.
            EXPECT_EQ(db_text(f.db, "SELECT amount FROM transaction_lines WHERE account_id = '1520' AND transaction_id = " +
                                        std::to_string(reply["id"].get<std::int64_t>())),
                      c.vat);
        }
        EXPECT_EQ(f.transactions(), booked);
    }
}

// A receipt read by OCR, booked quickly: a total the receipt did not label waits for the
// user's amount, and a receipt in dollars is booked at the day's rate or not at all.
TEST(Booking, QuickBookOfAReadReceipt) {
    Fixture f;
    db_exec(f.db, "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, to_claim_account_id) "
                  "VALUES ('default', 'H', 'Hoog', '21', '1520', '1510')");
    db_exec(f.db, "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD','EUR','0.90','2024-04-01')");
    // `extra` carries what the receipt reading adds, such as `guessed` and `currency`. Force is a
    // parameter because one case repeats the figures of an earlier booking.
    auto quick = [&](const std::string& date, json extra, bool force = false) {
        json b = {{"kind", "expense"}, {"amount_inc_vat", "121.00"}, {"vat_rate", 21}, {"date", date},
                  {"category_account_id", "4000"}, {"payment_account_id", "1000"}};
        for (auto& [k, v] : extra.items()) b[k] = v;
        return f.post(force ? "/api/v1/transactions/quick-book?force=true" : "/api/v1/transactions/quick-book", b);
    };

    // The list of guessed fields contains `total`, and that one entry blocks the booking although
    // an amount is present.
    auto guessed = quick("2024-04-10", {{"guessed", {"supplier_guess", "total"}}});
    EXPECT_EQ(guessed.status, 400);
    EXPECT_EQ(error_key(guessed), "error.quickbook.amount_guessed");
    EXPECT_EQ(f.transactions(), 0);
    // Once the user gave the amount, only other guesses remain: booked.
    auto confirmed = quick("2024-04-10", {{"guessed", {"supplier_guess"}}, {"currency", "EUR"}});
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;
    // COALESCE turns a missing rate into readable text: naming the euro explicitly must not store
    // a rate.
    EXPECT_EQ(db_text(f.db, "SELECT COALESCE(exchange_rate, 'none') FROM transactions WHERE id = 1"), "none");

    // Dollars: the lines stay in dollars and get their euro amounts at the day's rate. The
    // same figures as the receipt in euros just booked: the user confirms it is another.
    auto dollars = quick("2024-04-10", {{"currency", "USD"}}, true);
    ASSERT_EQ(dollars.status, 200) << dollars.body;
    EXPECT_EQ(db_text(f.db, "SELECT currency || ' ' || exchange_rate FROM transactions WHERE id = 2"), "USD 0.90");
    // At 0.90 the lines become 90.00, 18.90 and 108.90. The first two add up to the third, so no
    // rounding correction comes into play.
    EXPECT_EQ(db_text(f.db, "SELECT group_concat(account_id || ' ' || amount || ' ' || base_amount, '|') FROM "
                            "(SELECT * FROM transaction_lines WHERE transaction_id = 2 ORDER BY line_nr)"),
              "4000 100.00 90.00|1510 21.00 18.90|1000 121.00 108.90");
    // No rate on or before the date: nothing is booked, never as euros.
    auto no_rate = quick("2024-03-10", {{"currency", "USD"}});
    EXPECT_EQ(no_rate.status, 400);
    EXPECT_EQ(error_key(no_rate), "error.currency.rate_not_found");
    EXPECT_EQ(f.transactions(), 2);
}
