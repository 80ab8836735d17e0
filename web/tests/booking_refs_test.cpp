// Bookings name only journals, accounts and relations their company has: every route that
// books (manual entry, batch rows, quick booking, entry import, templates run once or on
// schedule, reversal, update, and the bulk move of VAT lines) refuses a missing one by
// name and stores nothing.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "test_server.hpp"
#include "vorandel/ledger/dates.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// The amount is fixed at 121.00, so a "Debit" and a "Credit" line from this helper always balance.
// relation_id and invoice_ref are sent as explicit nulls; tests that need a relation overwrite the
// null afterwards.
json line_json(int nr, const std::string& account, const std::string& side) {
    return {{"line_nr", nr},         {"account_id", account}, {"doc_ref", nullptr},
            {"effective_date", "2024-04-10"}, {"description", "regel"}, {"amount", "121.00"},
            {"debit_credit", side},  {"relation_id", nullptr}, {"invoice_ref", nullptr}};
}

// An entry of 121.00 from `debit` to `credit` in `journal`.
json entry(const std::string& journal, const std::string& debit, const std::string& credit) {
    // Id 0 asks for a new booking and the server hands out the number; the update cases set a real
    // id on the same body. Period 4 of 2024 matches the April date.
    return {{"company_id", "default"}, {"id", 0}, {"journal_id", journal}, {"description", "Inkoop"},
            {"period_number", 4}, {"fiscal_year", 2024}, {"date", "2024-04-10"},
            {"lines", json::array({line_json(1, debit, "Debit"), line_json(2, credit, "Credit")})}};
}

// The id doubles as the name, and posting the same id again replaces the stored template, which
// the tests use to repair a bad one. Saving does not check references, so a template may carry a
// missing journal, account or relation until it is run.
json template_body(const std::string& id, const std::string& journal, const std::string& debit_account) {
    return {{"company_id", "default"},
            {"id", id},
            {"name", id},
            {"journal_id", journal},
            {"lines", json::array({{{"account_id", debit_account}, {"description", "Huur"}, {"amount", "750.00"},
                                    {"debit_credit", "Debit"}},
                                   {{"account_id", "1000"}, {"description", "Bank"}, {"amount", "750.00"},
                                    {"debit_credit", "Credit"}}})}};
}

// Booked with force: the duplicate warning would otherwise answer first.
constexpr const char* kBook = "/api/v1/journals/book?force=true";

// A recurring template whose next_run_date is today counts as due, so run-recurring picks it up at
// once.
std::string today_text() { return format_date(local_today()); }

// googletest builds a new fixture object for each test, so each has its own TestServer and seeds
// its own data. That is why the tests can count on the first booking getting id 1 and compare
// absolute row counts.
class BookingRefs : public ::testing::Test {
protected:
    // The members are initialised before this body runs, so the database file and the session user
    // exist by the time the rows are inserted.
    BookingRefs() {
        // Rows go in by SQL rather than through the API, which lets KAPOT point at 1519 although
        // no such account exists. Rate 21 leads to HOOG with claim account 1510, and rate 9 leads
        // to KAPOT with 1519; both share 1520 as the account to pay.
        db_exec(db_, "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                     "('default', 'MEMO', 'Memoriaal', 'Memorial'), ('default', 'INKOOP', 'Inkoop', 'Purchase'), "
                     "('default', 'VERKOOP', 'Verkoop', 'Sales');"
                     "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                     "('default', '1000', 'Bank', 'Balance'), ('default', '1510', 'BTW te vorderen', 'Balance'), "
                     "('default', '1520', 'BTW te betalen', 'Balance'), ('default', '4000', 'Kosten', 'ProfitLoss');"
                     // The code KAPOT names a reclaim account the company does not have.
                     "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, "
                     "to_claim_account_id) VALUES ('default', 'HOOG', 'Hoog', '21', '1520', '1510'), "
                     "('default', 'KAPOT', 'Kapot', '9', '1520', '1519')");
        // Another company's journal and account are no references of company default.
        create_company(db_, "acme", "Acme BV");
        // These ids exist in the tables but under acme, so a check that looked at the id without
        // the company would wrongly accept ACME and 9999.
        db_exec(db_, "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                     "('acme', 'ACME', 'Elders', 'Memorial');"
                     "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                     "('acme', '9999', 'Elders', 'Balance')");
    }

    // Each request carries the session of admin_, so a refusal seen by the tests comes from the
    // booking checks and not from a missing login.
    HttpResult call(const std::string& method, const std::string& path, const json& body) const {
        return server_.client().request(method, path, body.dump(), session_headers(admin_));
    }

    // Rows a refused booking must not leave behind, the number sequence included.
    std::string stored() const {
        // The result reads transactions/lines/last number: "1/2/1" is one booking of two lines
        // with number 1 handed out. The third figure shows whether a refused booking used up a
        // number even though its rows are gone. IFNULL turns a sequence that was never used into
        // 0, so an untouched database gives "0/0/0".
        return std::to_string(db_scalar(db_, "SELECT COUNT(*) FROM transactions")) + "/" +
               std::to_string(db_scalar(db_, "SELECT COUNT(*) FROM transaction_lines")) + "/" +
               std::to_string(db_scalar(db_, "SELECT IFNULL(MAX(value), 0) FROM sequences WHERE name = 'transaction_id'"));
    }

    // The declaration order matters: db_ is read from server_, and admin_ is created in db_.
    // Members initialise in this order whatever order a constructor lists them in, so moving one
    // breaks the fixture.
    TestServer server_;
    std::filesystem::path db_ = server_.db_file();
    TestUser admin_ = create_user_with_session(db_, "boss");
};

// One good booking is made first, then each route is tried with a bad reference while the stored
// rows must stay the same, and at the end the same routes are run with valid references to show
// that the reference alone caused the refusals.
TEST_F(BookingRefs, EveryBookingRouteRefusesAMissingJournalOrAccountByNameAndStoresNothing) {
    // One good booking to update and reverse.
    auto first = call("POST", kBook, entry("MEMO", "4000", "1000"));
    ASSERT_EQ(first.status, 200) << first.body;
    // The update and reversal requests below address this booking by id 1, so nothing after this
    // line makes sense if the number differs.
    ASSERT_EQ(json::parse(first.body)["id"], 1);
    // The new description acts as a marker: if a refused update had already written its header,
    // the row would read "gewijzigd" instead of "Inkoop" in the check after the loop.
    json changed = entry("MEMO", "4000", "1000");
    changed["id"] = 1;
    changed["description"] = "gewijzigd";

    // Account 4001 is accepted here with status 200; the refusal comes only when run-one tries to
    // book the template.
    ASSERT_EQ(call("POST", "/api/v1/templates", template_body("typo", "MEMO", "4001")).status, 200);
    // The accounts of this template are valid and only the journal MEMOO is missing, so the
    // recurring run must name the journal.
    json due = template_body("dagboek", "MEMOO", "4000");
    due["is_recurring"] = true;
    due["next_run_date"] = today_text();
    ASSERT_EQ(call("POST", "/api/v1/templates", due).status, 200);

    // The rate selects the VAT code, and an expense uses that code's claim account. With category
    // 4000 and rate 9 the request itself names only existing accounts, yet the booking needs 1519
    // through KAPOT. Rate 21 resolves to 1510 and can book.
    const auto quick = [](const std::string& category, int rate) {
        return json{{"kind", "expense"}, {"amount_inc_vat", "109.00"}, {"vat_rate", rate}, {"date", "2024-04-10"},
                    {"category_account_id", category}, {"payment_account_id", "1000"}};
    };
    // Works on a copy, so `changed` stays valid for the successful update at the end. With no line
    // index the key is set on the header; otherwise on the zero-based line, so with("account_id",
    // "1001", 1) alters the credit line and leaves the debit on 4000.
    const auto with = [&changed](const char* key, const std::string& value, int line = -1) {
        json b = changed;
        if (line < 0) {
            b[key] = value;
        } else {
            b["lines"][line][key] = value;
        }
        return b;
    };

    // params is compared as a whole object, so an extra or differently named parameter in the
    // reply fails the case too.
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        json body;
        std::string key;
        json params;
    };
    // Each case has exactly one bad reference, which makes the expected name unambiguous. The two
    // template cases carry no reference in the request; theirs come from the templates saved
    // above.
    const std::vector<Case> cases = {
        {"entry, journal", "POST", kBook, entry("MEMOO", "4000", "1000"), "error.journal_not_found",
         {{"journal_id", "MEMOO"}}},
        {"entry, another company's journal", "POST", kBook, entry("ACME", "4000", "1000"),
         "error.journal_not_found", {{"journal_id", "ACME"}}},
        {"entry, account", "POST", kBook, entry("MEMO", "4000", "1001"), "error.account_not_found",
         {{"account_id", "1001"}}},
        {"entry, another company's account", "POST", kBook, entry("MEMO", "9999", "1000"),
         "error.account_not_found", {{"account_id", "9999"}}},
        {"quick booking, category", "POST", "/api/v1/transactions/quick-book", quick("4001", 21),
         "error.account_not_found", {{"account_id", "4001"}}},
        {"quick booking, the VAT code's account", "POST", "/api/v1/transactions/quick-book", quick("4000", 9),
         "error.account_not_found", {{"account_id", "1519"}}},
        {"update, journal", "PUT", "/api/v1/transactions/update", with("journal_id", "MEMOO"),
         "error.journal_not_found", {{"journal_id", "MEMOO"}}},
        {"update, account", "PUT", "/api/v1/transactions/update", with("account_id", "1001", 1),
         "error.account_not_found", {{"account_id", "1001"}}},
        {"template booked once", "POST", "/api/v1/templates/run-one", {{"id", "typo"}}, "error.account_not_found",
         {{"account_id", "4001"}}},
        {"recurring run", "POST", "/api/v1/templates/run-recurring", json::object(), "error.journal_not_found",
         {{"journal_id", "MEMOO"}}},
    };
    // The cases share one database, so the count after each is valid only because none before it
    // stored anything. A case that books would have to go after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(c.method, c.path, c.body);
        // A wrong status ends the test here, since the checks below read error fields that only a
        // refusal has.
        ASSERT_EQ(r.status, 400) << r.body;
        const json body = json::parse(r.body);
        EXPECT_EQ(body["error_key"], c.key);
        EXPECT_EQ(body["error_params"], c.params);
        EXPECT_EQ(stored(), "1/2/1");
    }
    // The booking that was to be updated is as it was; the recurring template still waits.
    EXPECT_EQ(db_text(db_, "SELECT description || '|' || journal_id FROM transactions WHERE id = 1"), "Inkoop|MEMO");
    // The inner query sorts by line number before the ids are joined, so the text shows debit then
    // credit. It proves that the refused update with 1001 did not replace the lines.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(account_id, ',') FROM (SELECT account_id FROM transaction_lines "
                           "WHERE transaction_id = 1 ORDER BY line_nr)"),
              "4000,1000");
    // A failed run must neither move next_run_date forward nor set last_run_date; otherwise the
    // booking for this date would be skipped for good once the template is corrected.
    EXPECT_EQ(db_text(db_, "SELECT next_run_date || '|' || IFNULL(last_run_date, '-') FROM booking_templates "
                           "WHERE id = 'dagboek'"),
              today_text() + "|-");

    // A reversal is a booking too: once the account of the original is gone, it is refused.
    db_exec(db_, "DELETE FROM ledger_accounts WHERE company_id = 'default' AND id = '4000'");
    auto reversal = call("POST", "/api/v1/transactions/reverse", json{{"id", 1}});
    EXPECT_EQ(reversal.status, 400) << reversal.body;
    // The request holds only an id, so 4000 is found through the lines of booking 1. Account 1000
    // still exists, which leaves 4000 as the one to name.
    EXPECT_EQ(json::parse(reversal.body)["error_params"], (json{{"account_id", "4000"}}));
    EXPECT_EQ(stored(), "1/2/1");
    // The account has to return before the bookings below, which all use 4000.
    db_exec(db_, "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
                 "VALUES ('default', '4000', 'Kosten', 'ProfitLoss')");

    // With references the company has, the same routes book, on the next number.
    auto booked = call("POST", "/api/v1/journals/book?force=true", entry("INKOOP", "4000", "1000"));
    ASSERT_EQ(booked.status, 200) << booked.body;
    // Number 2 follows directly on 1, so none of the refusals above consumed a number.
    EXPECT_EQ(json::parse(booked.body)["id"], 2);
    EXPECT_EQ(call("POST", "/api/v1/transactions/quick-book", quick("4000", 21)).status, 200);
    EXPECT_EQ(call("PUT", "/api/v1/transactions/update", changed).status, 200);
    EXPECT_EQ(call("POST", "/api/v1/transactions/reverse", json{{"id", 1}}).status, 200);
    // Saving under the id "typo" again swaps 4001 for 4000, after which the same run-one request
    // succeeds.
    ASSERT_EQ(call("POST", "/api/v1/templates", template_body("typo", "MEMO", "4000")).status, 200);
    EXPECT_EQ(call("POST", "/api/v1/templates/run-one", json{{"id", "typo"}}).status, 200);
    // Five bookings: the first, the INKOOP entry, the quick booking, the reversal and the template
    // run. The update rewrites booking 1 and adds none. The lines are 2 + 2 + 3 + 2 + 2 = 11,
    // because the quick booking has a separate VAT line.
    EXPECT_EQ(stored(), "5/11/5");
}

// A line names only a relation its company has: one never made (or deleted), or one
// that exists only in another company, is refused by name on every road and nothing is
// stored; the relation the company has books.
TEST_F(BookingRefs, EveryBookingRouteRefusesARelationTheCompanyLacks) {
    // Three situations follow from these rows: K1 belongs to the company, ELDERS exists only under
    // acme, and WEG exists nowhere.
    db_exec(db_, "INSERT INTO relations (company_id, id, name) VALUES ('default', 'K1', 'Klant'), "
                 "('acme', 'ELDERS', 'Elders')");
    ASSERT_EQ(call("POST", kBook, entry("MEMO", "4000", "1000")).status, 200);
    // Takes the body by value and names the relation on the first line only, so one bad line must
    // be enough to refuse the whole booking. It fits entries and templates alike, since both keep
    // their lines under "lines".
    const auto naming = [](json body, const std::string& relation) {
        body["lines"][0]["relation_id"] = relation;
        return body;
    };
    json changed = entry("MEMO", "4000", "1000");
    changed["id"] = 1;
    // As with accounts, a template may be saved with a relation the company lacks; the check comes
    // when it is booked.
    ASSERT_EQ(call("POST", "/api/v1/templates", naming(template_body("klant", "MEMO", "4000"), "ELDERS")).status, 200);
    json due = naming(template_body("abonnement", "MEMO", "4000"), "WEG");
    due["is_recurring"] = true;
    due["next_run_date"] = today_text();
    ASSERT_EQ(call("POST", "/api/v1/templates", due).status, 200);

    struct Case {
        const char* name;
        const char* method;
        const char* path;
        json body;
        const char* relation;
    };
    // Journals and accounts are valid in all of these, so the relation is the only possible ground
    // for refusal.
    const std::vector<Case> cases = {
        {"entry, a relation never made", "POST", kBook, naming(entry("MEMO", "4000", "1000"), "WEG"), "WEG"},
        {"entry, another company's relation", "POST", kBook, naming(entry("MEMO", "4000", "1000"), "ELDERS"), "ELDERS"},
        {"update", "PUT", "/api/v1/transactions/update", naming(changed, "ELDERS"), "ELDERS"},
        {"template booked once", "POST", "/api/v1/templates/run-one", {{"id", "klant"}}, "ELDERS"},
        {"recurring run", "POST", "/api/v1/templates/run-recurring", json::object(), "WEG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(c.method, c.path, c.body);
        ASSERT_EQ(r.status, 400) << r.body;
        const json body = json::parse(r.body);
        EXPECT_EQ(body["error_key"], "error.relation_not_found");
        EXPECT_EQ(body["error_params"], (json{{"relation_id", c.relation}}));
        EXPECT_EQ(stored(), "1/2/1");
    }
    // '-' stands for a null last_run_date: the refused run did not mark the template as run.
    EXPECT_EQ(db_text(db_, "SELECT IFNULL(last_run_date, '-') FROM booking_templates WHERE id = 'abonnement'"), "-");

    // A batch row fails alone; an import names the line before booking anything.
    const auto row = [](const std::string& relation) {
        // No VAT fields are given, so a row books two lines: expense and counter account.
        return json{{"date", "2024-04-02"},        {"journal_id", "INKOOP"}, {"description", "Inkoop"},
                    {"expense_account_id", "4000"}, {"counter_account_id", "1000"}, {"amount", "121.00"},
                    {"relation_id", relation}};
    };
    auto batch = call("POST", "/api/v1/journals/book-batch", json{{"items", json::array({row("ELDERS"), row("K1")})}});
    // The batch answers 200 even when rows fail; the result of each row is in items.
    ASSERT_EQ(batch.status, 200) << batch.body;
    // The reply is compared as text, so the order of its keys matters as well. The second row gets
    // id 2, the number right after booking 1, so the failed row before it used none.
    EXPECT_EQ(batch.body, R"({"status":"done","total":2,"success":1,"failed":1,"items":[)"
                          R"({"index":0,"status":"failed","error":"Validation error: error.relation_not_found|relation_id=ELDERS"},)"
                          R"({"index":1,"status":"ok","id":2,"date":"2024-04-02"}]})");
    // The first line names the valid K1 and the second the missing WEG, so the error must carry
    // line_index 1, counted from zero.
    const json import_entry = {
        {"date", "2024-04-02"},
        {"description", "Import"},
        {"lines", json::array({{{"account_id", "4000"}, {"debit", "5"}, {"relation_id", "K1"}},
                               {{"account_id", "1000"}, {"credit", "5"}, {"relation_id", "WEG"}}})}};
    auto imported = call("POST", "/api/v1/journals/import-entries", json{{"entries", json::array({import_entry})}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(imported.body, R"({"status":"validation_error","errors":[{"entry_index":0,"line_index":1,)"
                             R"("message":"relation 'WEG' does not exist"}]})");
    // Only the K1 batch row was added to "1/2/1"; the rejected import left neither rows nor a used
    // number.
    EXPECT_EQ(stored(), "2/4/2");

    // With the relation the company has, the same roads book.
    EXPECT_EQ(call("POST", kBook, naming(entry("MEMO", "4000", "1000"), "K1")).status, 200);
    EXPECT_EQ(call("PUT", "/api/v1/transactions/update", naming(changed, "K1")).status, 200);
    ASSERT_EQ(call("POST", "/api/v1/templates", naming(template_body("klant", "MEMO", "4000"), "K1")).status, 200);
    EXPECT_EQ(call("POST", "/api/v1/templates/run-one", json{{"id", "klant"}}).status, 200);
    // The manual entry and the template run add two bookings of two lines to "2/4/2"; the update
    // changes booking 1 in place.
    EXPECT_EQ(stored(), "4/8/4");
    // The four are the updated booking 1, the batch row, the manual entry and the template run.
    // DISTINCT counts bookings, so it does not matter on how many lines of one booking K1 stands.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(DISTINCT transaction_id) FROM transaction_lines WHERE relation_id = 'K1'"), 4);
}

// A booking that names a relation whose row an earlier build let go stays correctable: its
// storno names the same relation; a new booking naming it is refused.
TEST_F(BookingRefs, AStornoNamesTheRelationsOfTheBookingItReverses) {
    db_exec(db_, "INSERT INTO relations (company_id, id, name) VALUES ('default', 'K1', 'Klant')");
    json named = entry("MEMO", "4000", "1000");
    // Both lines name K1, so the final check can see the relation carried over on each line of the
    // reversal.
    for (auto& line : named["lines"]) line["relation_id"] = "K1";
    ASSERT_EQ(call("POST", kBook, named).status, 200);
    // Deleting by SQL leaves booking 1 with lines that point to a relation that is gone, the state
    // this test needs.
    db_exec(db_, "DELETE FROM relations WHERE company_id = 'default' AND id = 'K1'");

    const auto again = call("POST", kBook, named);
    EXPECT_EQ(again.status, 400) << again.body;
    // Unlike a missing account, which blocks a reversal, a missing relation must not: the lines
    // repeat what the original already says.
    const auto reversed = call("POST", "/api/v1/transactions/reverse", json{{"id", 1}});
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    // Each pair is transaction:relation in line order. The reversal carries number 2, so the
    // refused repeat of the booking took none.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(transaction_id || ':' || relation_id, ',') FROM (SELECT * FROM "
                           "transaction_lines ORDER BY transaction_id, line_nr)"),
              "1:K1,1:K1,2:K1,2:K1");
}

// Rows of a batch are booked independently: a bad row is reported at its own index, and rows after
// it still book.
TEST_F(BookingRefs, ABatchRowWithAMissingReferenceFailsAloneWithItsError) {
    const auto row = [](const std::string& journal, const std::string& expense, const std::string& vat_account) {
        // 121.00 including 21 percent splits into 100.00 on the expense account and 21.00 on the
        // VAT account, against 121.00 on the counter account, so a good row stores three lines.
        return json{{"date", "2024-04-02"},          {"journal_id", journal}, {"description", "Inkoop"},
                    {"expense_account_id", expense}, {"counter_account_id", "1000"}, {"amount", "121.00"},
                    {"vat_rate", 21},                {"vat_account_id", vat_account}};
    };
    // The good rows stand first and last, with three bad ones between them that each break a
    // different reference: expense account, journal and VAT account.
    auto r = call("POST", "/api/v1/journals/book-batch",
                  json{{"items", json::array({row("INKOOP", "4000", "1510"), row("INKOOP", "4001", "1510"),
                                              row("INKOPEN", "4000", "1510"), row("INKOOP", "4000", "1511"),
                                              row("INKOOP", "4000", "1510")})}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"done","total":5,"success":2,"failed":3,"items":[)"
                      R"({"index":0,"status":"ok","id":1,"date":"2024-04-02"},)"
                      R"({"index":1,"status":"failed","error":"Validation error: error.account_not_found|account_id=4001"},)"
                      R"({"index":2,"status":"failed","error":"Validation error: error.journal_not_found|journal_id=INKOPEN"},)"
                      R"({"index":3,"status":"failed","error":"Validation error: error.account_not_found|account_id=1511"},)"
                      R"({"index":4,"status":"ok","id":2,"date":"2024-04-02"}]})");
    // Two good rows of three lines each, numbered 1 and 2 despite the three failures between them.
    EXPECT_EQ(stored(), "2/6/2");
}

TEST_F(BookingRefs, TheEntryImportRefusesAMissingJournalBeforeBookingAnything) {
    const auto entry_of = [](std::optional<std::string> journal) {
        json e = {{"date", "2024-04-02"},
                  {"description", "Import"},
                  {"lines", json::array({{{"account_id", "4000"}, {"debit", "5"}}, {{"account_id", "1000"}, {"credit", "5"}}})}};
        // With nullopt the key is left out of the entry altogether, not sent as null or empty
        // text, which is what triggers the default journal.
        if (journal) e["journal_id"] = *journal;
        return e;
    };
    // Without a journal the import files under MEMO, which this company has.
    auto r = call("POST", "/api/v1/journals/import-entries",
                  json{{"entries", json::array({entry_of(std::nullopt), entry_of("ACME")})}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The error has no line_index because the journal belongs to the entry as a whole.
    EXPECT_EQ(r.body, R"({"status":"validation_error","errors":[{"entry_index":1,"message":"journal 'ACME' does not exist"}]})");
    // The first entry is valid and comes before the bad one, yet it is not stored either: the
    // import checks all entries before it books any, unlike the batch route.
    EXPECT_EQ(stored(), "0/0/0");
}

// Changing lines from one VAT code to another means moving them between the accounts of those
// codes, so the target code's account must exist before any line is touched.
TEST_F(BookingRefs, MovingVatLinesToAnAccountTheCompanyLacksChangesNothing) {
    auto booked = call("POST", "/api/v1/journals/book",
                       json{{"company_id", "default"}, {"id", 0}, {"journal_id", "INKOOP"}, {"description", "Inkoop"},
                            {"period_number", 4}, {"fiscal_year", 2024}, {"date", "2024-04-10"},
                            {"lines", json::array({line_json(1, "1510", "Debit"), line_json(2, "1000", "Credit")})}});
    ASSERT_EQ(booked.status, 200) << booked.body;
    // Moves lines from HOOG to the code in `to`. For KAPOT the debit line on 1510, HOOG's claim
    // account, should land on 1519, KAPOT's claim account.
    const auto apply = [&](const std::string& to) {
        return call("POST", "/api/v1/bulk-edit/apply",
                    json{{"action", {{"type", "change_vat_code"}, {"from_vat_code_id", "HOOG"}, {"to_vat_code_id", to}}}});
    };
    auto refused = apply("KAPOT");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(json::parse(refused.body)["error_key"], "error.account_not_found");
    EXPECT_EQ(json::parse(refused.body)["error_params"], (json{{"account_id", "1519"}}));
    // The line is still on 1510 after the refusal.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(account_id, ',') FROM (SELECT account_id FROM transaction_lines ORDER BY line_nr)"), "1510,1000");

    // Onto an account it has, the move is made.
    db_exec(db_, "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
                 "VALUES ('default', '1519', 'BTW nieuw', 'Balance')");
    // The request is identical to the refused one; only the account 1519 has been added in
    // between.
    auto moved = apply("KAPOT");
    EXPECT_EQ(moved.status, 200) << moved.body;
    // Just the VAT line moves; the bank line on 1000 belongs to neither code and stays.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(account_id, ',') FROM (SELECT account_id FROM transaction_lines ORDER BY line_nr)"), "1519,1000");
}

}  // namespace
