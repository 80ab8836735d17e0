// Bank statements over HTTP: upload and staging, readers' errors, CSV profiles, match
// rules, booking of staged lines, open items (of posted bookings only) and the rights
// that guard them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bank_fixture.hpp"
#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;
using namespace bank_testing;

namespace {

// One debit of 12,50 takes the balance from 100,00 to 87,50, so the statement reconciles. Several
// tests depend on its exact text: the booking tests repeat its date, amount and description, the
// currency test replaces "Koffie" and the currency in both balances, and the first test pins the
// hash of its line. Change one and the others must follow.
constexpr const char* kMt940 =
    ":20:X\r\n:25:NL91BANK0417164300EUR\r\n:28C:1/1\r\n:60F:C230101EUR100,00\r\n"
    ":61:2301150115D12,50NTRFNONREF//B3A15XY\r\n:86:Koffie\r\n:62F:C230115EUR87,50\r\n-\r\n";

// One whole MT940 message for account NL01 around the statement lines `lines`.
std::string mt940(const std::string& lines, const std::string& opening, const std::string& closing) {
    // The balances are given as they stand behind their tags: side, date as yymmdd, currency,
    // amount with a decimal comma, as in "C240101EUR10,00". `lines` must end in a line break,
    // because ":62F:" is joined directly behind it. For an upload that should succeed, the closing
    // balance has to be the opening one plus the lines: 10,00 less a debit of 2,50 gives 7,50.
    return ":20:X\n:25:NL01\n:28C:1/1\n:60F:" + opening + "\n" + lines + ":62F:" + closing + "\n-\n";
}

// GoogleTest builds a new object of this class for each test, so each test has its own server and
// seeded data. The counts that the tests compare rely on that start.
class Bank : public ::testing::Test {
protected:
    // The user is written straight into the server's database with a session, so no test has to
    // log in first.
    Bank() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {
        // The journals and accounts belong to company default, which the requests act on when they
        // name no company. The tests use these ids literally: BANK and 1100 for bank bookings,
        // 1300 for debtor lines, 4000 and 4100 as counter accounts, VK and 8000 for sales
        // invoices.
        db_exec(db_, "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                     "('default', 'BANK', 'Bank', 'Bank'), ('default', 'VK', 'Verkoop', 'Sales');"
                     "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                     "('default', '1100', 'Bank', 'Balance'), ('default', '1300', 'Debiteuren', 'Balance'), "
                     "('default', '4000', 'Kosten', 'ProfitLoss'), ('default', '4100', 'Kantine', 'ProfitLoss'), "
                     "('default', '8000', 'Omzet', 'ProfitLoss')");
    }

    // `query` is either empty or starts with "?", as it is appended to the path unchanged. The
    // request goes out as the administrator, so a test of another user's rights has to build its
    // own request. The boundary in the content type must be the one that `multipart` writes into
    // the body, or the server cannot find the file part.
    HttpResult upload(const std::string& query, const std::string& file_name, const std::string& content,
                      bool with_file_name = true) const {
        return server_.client().request("POST", "/api/v1/bank/parse" + query,
                                        multipart(file_name, content, with_file_name), session_headers(admin_),
                                        "multipart/form-data; boundary=XyZb");
    }
    // A null `body` sends an empty request body instead of the text "null"; a default-constructed
    // `json()` counts as null too. Without a `user` the request carries the administrator's
    // session.
    HttpResult call(const std::string& method, const std::string& path, const json& body = nullptr,
                    const TestUser* user = nullptr) const {
        return server_.client().request(method, path, body.is_null() ? std::string() : body.dump(),
                                        session_headers(user ? *user : admin_));
    }
    // Asks the server, not the table, so lines that were booked or dismissed no longer count. No
    // company is named in the request; a test that must rule out rows of another company counts
    // the table itself.
    std::int64_t staged() const { return json::parse(call("GET", "/api/v1/bank/staging/count").body)["count"]; }

    // Must stay the first member: members are initialised in the order of declaration, and `db_`
    // asks this server for its file before `admin_` is written into it. Destruction runs the other
    // way, so the server goes last.
    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

// The same file is uploaded twice, first with its format named and then without, to show that the
// way the format was chosen plays no part in recognising a line that is already staged.
TEST_F(Bank, Mt940UploadIsMatchedAndStagedOnce) {
    auto r = upload("?format=mt940", "a.sta", kMt940);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto file = json::parse(r.body);
    EXPECT_EQ(file["source_format"], "Mt940");
    const auto& e = file["statements"][0]["entries"][0];
    EXPECT_EQ(e["date"], "2023-01-15");
    EXPECT_EQ(e["amount"], "12.50");
    EXPECT_EQ(e["credit_debit"], "Debit");
    // The entry id is what follows "//" in the :61: line, the bank's own reference. The customer
    // reference in front of it is NONREF, the standard's word for none, and comes back as null
    // instead of as text.
    EXPECT_EQ(e["entry_id"], "B3A15XY");
    EXPECT_EQ(e["reference"], nullptr);
    EXPECT_EQ(e["matched_account_id"], "47990");
    // Comparing the dumped text also pins the type: a number gives 0.1, while a string would give
    // the same digits within quotes.
    EXPECT_EQ(e["match_confidence"].dump(), "0.1");
    // Pins the number of fields in an entry. A field added to the answer fails here on purpose,
    // and the count has to be raised along with it.
    EXPECT_EQ(e.size(), 15U);
    EXPECT_EQ(call("GET", "/api/v1/bank/staging/count").body, R"({"count":1})");

    ASSERT_EQ(upload("", "a.sta", kMt940).status, 200);  // detected by name, staged once
    EXPECT_EQ(staged(), 1);
    const auto items = json::parse(call("GET", "/api/v1/bank/staging").body)["items"];
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0]["suggested_account_id"], "47990");
    EXPECT_EQ(items[0]["bank_account_iban"], "NL91BANK0417164300");
    // SHA-256 of the line's identity: company, account, its record as the bank wrote it
    // (without line endings and blanks) and its place among the lines with that record.
    EXPECT_EQ(db_text(db_, "SELECT dedup_hash || ' ' || line_ordinal || ' ' || identified_by FROM bank_staging_lines"),
              "93dbbb1aff22fb643cc0604eb8a85b48dbeeba65279471b306b3448ad89867f0 1 record");
}

// Each case pairs a file with the start of the message it must give. They share one status and one
// error key, so the message is what tells the faults apart.
TEST_F(Bank, UploadFaultsAreImportErrors) {
    struct Case { std::string format; std::string content; bool file_name; std::string message; };
    const Case cases[] = {
        {"mt940", mt940(":61:230115C1,50NTRF\n", "C230101EUR0,", "C230101EUR0,"), true,
         "MT940 :61: line too short: 230115C1,50NTRF (line 5)"},
        {"mt940", "", false, "No file uploaded"},
        {"mt940", "", true, "No file uploaded"},
        // Not UTF-8: read as Windows-1252, the banks' encoding, and refused for what it lacks.
        {"mt940", ":86:caf\xE9\n", true, "MT940 "},
        {"camt053", "<!DOCTYPE x [<!ENTITY a \"b\">]><Document/>", true, "CAMT.053 parse error: "},
    };
    for (const auto& c : cases) {
        auto r = upload("?format=" + c.format, "f.txt", c.content, c.file_name);
        EXPECT_EQ(r.status, 400) << c.message;
        EXPECT_EQ(error_key(r), "error.import") << r.body;
        EXPECT_TRUE(error_text(r).starts_with(c.message)) << error_text(r);
    }
    // Checked once after the loop: if one of the refused files had left a line behind, the count
    // would no longer be zero.
    EXPECT_EQ(staged(), 0);
}

// No format is named in the first upload, so the server has to settle on CAMT.053 by itself. The
// second names the format, because its file is called just "x".
TEST_F(Bank, Camt053Upload) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.08\">"
        "<BkToCstmrStmt><Stmt>";
    // The balances agree with the entry: 100.00 plus a credit of 50.00 is 150.00. The blanks
    // around the entry's amount are deliberate; the answer must show "50.00" without them.
    const std::string body =
        "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">100.00</Amt><CdtDbtInd>CRDT</CdtDbtInd></Bal>"
        "<Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">150.00</Amt><CdtDbtInd>CRDT</CdtDbtInd></Bal>"
        "<Ntry><Amt Ccy=\"EUR\"> 50.00 </Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-01-15</Dt></BookgDt>"
        "<NtryDtls><TxDtls><RltdAgts><DbtrAgt><FinInstnId><BICFI>BANKNL2A</BICFI></FinInstnId></DbtrAgt></RltdAgts>"
        "<RmtInf><Ustrd>Factuur 2024-001</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry></Stmt></BkToCstmrStmt></Document>";
    // Kept apart from `head` and `body` so that the second upload can leave the account out and
    // differ from the good file in nothing else.
    const std::string acct = "<Acct><Id><IBAN>NL91BANK0417164300</IBAN></Id></Acct>";
    auto r = upload("", "afschrift.xml", head + acct + body);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto s = json::parse(r.body)["statements"][0];
    EXPECT_EQ(json::parse(r.body)["source_format"], "Camt053");
    EXPECT_EQ(s["currency"], "EUR");
    EXPECT_EQ(s["opening_balance"], "100.00");
    EXPECT_EQ(s["closing_balance"], "150.00");
    EXPECT_EQ(s["entries"][0]["amount"], "50.00");
    EXPECT_EQ(s["entries"][0]["credit_debit"], "Credit");
    EXPECT_EQ(s["entries"][0]["counterparty_bic"], "BANKNL2A");
    EXPECT_EQ(s["entries"][0]["description"], "Factuur 2024-001");

    auto bad = upload("?format=camt053", "x", head + body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(error_text(bad), "CAMT.053 parse error: missing field `Acct`");
}

// A profile is saved, used for an upload and deleted again before the clerk tries to save it. That
// order matters: the last check counts t1 in the table, and zero proves the clerk's request stored
// nothing only because the administrator's copy is already gone.
TEST_F(Bank, ProfilesAndCsvUpload) {
    // Columns are counted from 0, so date, amount and description are the first three fields of a
    // row. With `amount_is_signed` the sign gives the side: "-12,50" becomes an amount of 12.50
    // with Debit.
    const json profile = {{"id", "t1"}, {"name", "T1"}, {"delimiter", ";"}, {"has_header", true}, {"date_column", 0},
                          {"date_format", "%d-%m-%Y"}, {"amount_column", 1}, {"description_column", 2},
                          {"amount_is_signed", true}};
    EXPECT_EQ(call("POST", "/api/v1/bank/profiles", profile).body, R"({"status":"saved","id":"t1"})");
    // The profile t1 is chosen as "csv_t1". Its header row must be skipped, as "Datum" would not
    // parse as a date, and 01-03-2024 must be read day first, giving 1 March.
    auto r = upload("?format=csv_t1", "b.csv", "Datum;Bedrag;Omschrijving\n01-03-2024;-12,50;Koffie\n");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto e = json::parse(r.body)["statements"][0]["entries"][0];
    EXPECT_EQ(e["date"], "2024-03-01");
    EXPECT_EQ(e["amount"], "12.50");
    EXPECT_EQ(e["credit_debit"], "Debit");

    auto builtin = call("DELETE", "/api/v1/bank/profiles/delete?id=ing");
    EXPECT_EQ(builtin.status, 400);
    EXPECT_EQ(error_key(builtin), "error.bank.builtin_readonly");
    EXPECT_EQ(call("DELETE", "/api/v1/bank/profiles/delete?id=t1").body, R"({"status":"deleted"})");

    // Profiles are installation-wide: changing them needs the system-wide settings right.
    const auto clerk = create_user_with_session(db_, "clerk", {{"default", "Boekhouder"}});
    auto refused = call("POST", "/api/v1/bank/profiles", profile, &clerk);
    EXPECT_EQ(refused.status, 403) << refused.body;
    // The administrator got 400 for this same built-in profile; the clerk gets 403. The right is
    // therefore checked before the profile itself is looked at.
    EXPECT_EQ(call("DELETE", "/api/v1/bank/profiles/delete?id=ing", nullptr, &clerk).status, 403);
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM bank_profiles WHERE id = 't1'"), 0);
}

// Goes from rules that are refused, through one that is stored and drives a match, to switching
// that rule off. The refused ones must leave no row, since later queries read the table without a
// condition and expect a single rule.
TEST_F(Bank, MatchRulesDriveSuggestions) {
    auto none = call("POST", "/api/v1/bank/match-rules", {{"name", "x"}, {"target_account_id", "4000"}});
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(error_key(none), "error.bank_rule.no_condition");
    // The pattern is an unclosed group. It is refused when the rule is saved, so it never reaches
    // the matching of an upload.
    auto bad_regex = call("POST", "/api/v1/bank/match-rules",
                          {{"name", "x"}, {"target_account_id", "4000"}, {"match_mode", "regex"}, {"description_pattern", "("}});
    EXPECT_EQ(error_key(bad_regex), "error.bank_rule.invalid_regex");

    // The blanks around the name are trimmed before it is stored. The pattern is in lower case
    // while the statement says "Koffie automaat", so matching must ignore case. The confidence is
    // sent as text and comes back in the entry as the number 0.8.
    auto created = call("POST", "/api/v1/bank/match-rules",
                        {{"name", " Koffie "}, {"description_pattern", "%koffie%"}, {"target_account_id", "4100"},
                         {"confidence_override", "0.8"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const auto body = json::parse(created.body);
    const std::string id = body["id"];
    EXPECT_EQ(body["status"], "created");
    // The prefix "brule_" has 6 characters and 32 hexadecimal digits follow, 38 in all. The search
    // below starts at position 6 because the prefix itself holds letters outside that set.
    EXPECT_EQ(id.size(), 38U);
    EXPECT_TRUE(id.starts_with("brule_"));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
    EXPECT_EQ(db_text(db_, "SELECT name FROM bank_match_rules"), "Koffie");

    // In the first test a line about "Koffie" was given account 47990 with confidence 0.1. Here
    // the user's rule decides instead, with its own account and its own confidence.
    auto r = upload("?format=mt940", "c.sta",
                    mt940(":61:2401150116D2,50NTRFNONREF\n:86:Koffie automaat\n", "C240101EUR10,00", "C240115EUR7,50"));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto e = json::parse(r.body)["statements"][0]["entries"][0];
    EXPECT_EQ(e["matched_account_id"], "4100");
    EXPECT_EQ(e["match_confidence"].dump(), "0.8");

    EXPECT_EQ(json::parse(call("GET", "/api/v1/bank/match-rules").body)["items"].size(), 1U);
    EXPECT_EQ(call("POST", "/api/v1/bank/match-rules/" + id + "/toggle").status, 200);
    // A new rule starts enabled, so a single toggle must leave 0.
    EXPECT_EQ(db_scalar(db_, "SELECT enabled FROM bank_match_rules"), 0);
}

// Two faulty requests come before the good one, and the transaction count between them shows that
// neither wrote anything. The good request is then sent a second time.
TEST_F(Bank, BookingIsAllOrNothingAndLeavesTheInbox) {
    ASSERT_EQ(upload("?format=mt940", "a.sta", kMt940).status, 200);
    const json line = {{"date", "2023-01-15"}, {"amount", "12.50"}, {"credit_debit", "Debit"},
                       {"description", "Koffie"}, {"counter_account_id", "4000"}};
    // The inner braces around `line` make a JSON array of one element, which is why a second entry
    // can be pushed onto it below.
    json request = {{"journal_id", "BANK"}, {"bank_account_id", "1100"}, {"fiscal_year", 2023}, {"entries", {line}}};

    // A faulty second entry books nothing, the first included.
    json faulty = request;
    // The splits add up to 60.00 + 40.02 = 100.02 against a line of 100.00. The two cents must be
    // refused and not absorbed as a rounding difference.
    json split = {{"date", "2023-01-16"}, {"amount", "100.00"}, {"credit_debit", "Credit"}, {"description", "S"},
                  {"counter_account_id", "1300"},
                  {"splits", {{{"invoice_ref", "A"}, {"amount", "60.00"}}, {{"invoice_ref", "B"}, {"amount", "40.02"}}}}};
    faulty["entries"].push_back(split);
    auto refused = call("POST", "/api/v1/bank/book", faulty);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_key(refused), "error.validation");
    EXPECT_EQ(error_text(refused), "Som van splits (100.02) klopt niet met bank-regel bedrag (100.00)");
    // The side is compared exactly: "debit" is not taken for "Debit". A value that slipped through
    // could end up booked on the wrong side.
    json lower = request;
    lower["entries"][0]["credit_debit"] = "debit";
    EXPECT_EQ(error_key(call("POST", "/api/v1/bank/book", lower)), "error.validation");
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions"), 0);

    auto booked = call("POST", "/api/v1/bank/book", request);
    ASSERT_EQ(booked.status, 200) << booked.body;
    EXPECT_EQ(booked.body, R"({"status":"booked","count":1})");
    // Money that leaves the bank credits account 1100 and debits the counter account. The inner
    // query sorts by line number because `group_concat` joins the rows in the order it receives
    // them.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(account_id || ' ' || debit_credit || ' ' || amount, ', ') FROM "
                           "(SELECT * FROM transaction_lines ORDER BY line_nr)"),
              "1100 Credit 12.50, 4000 Debit 12.50");
    // The request holds no id of a staged line, so the server has to find the line from the
    // entry's own data. That is why `line` repeats the date, amount, side and description of the
    // uploaded file.
    EXPECT_EQ(staged(), 0);
    EXPECT_EQ(json::parse(call("GET", "/api/v1/bank/staging").body)["items"].size(), 0U);

    // The same staged line cannot be booked twice.
    auto again = call("POST", "/api/v1/bank/book", request);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions"), 1);
}

// One invoice is followed through the list, the summary, the matcher and finally the dismissal of
// the bank line that was matched to it.
TEST_F(Bank, OpenItemsAndDismissalRights) {
    // The invoice of 1210.00 and the payment of 1000.00 on account 1300 share relation R and
    // reference F1, which makes them one open item of 1210.00 - 1000.00 = 210.00. Rows written
    // this way pass by the booking checks, and `is_posted` keeps its default.
    db_exec(db_, "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R', 'Klant R');"
                 "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
                 "VALUES ('default', 1, 'VK', 'F1', 3, 2024, '2024-03-01'), "
                 "('default', 2, 'BANK', 'Betaling', 3, 2024, '2024-03-10');"
                 "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                 "description, amount, debit_credit, relation_id, invoice_ref) VALUES "
                 "('default', 1, 1, '1300', '2024-03-01', 'F1', '1210.00', 'Debit', 'R', 'F1'), "
                 "('default', 2, 1, '1300', '2024-03-10', 'F1', '1000.00', 'Credit', 'R', 'F1')");
    const auto items = json::parse(call("GET", "/api/v1/bank/open-items").body);
    EXPECT_EQ(items["kind"], "debtor");
    EXPECT_EQ(items["count"], 1);
    EXPECT_EQ(items["items"][0]["open_amount"], "210.00");
    EXPECT_EQ(items["items"][0]["relation_name"], "Klant R");
    const auto summary = json::parse(call("GET", "/api/v1/bank/open-items/summary").body);
    EXPECT_EQ(summary["items"][0]["total_open"], "210.00");

    // An open item of the relation is suggested by amount.
    db_exec(db_, "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES "
                 "('default', 'R', 'NL02BANK0123456789')");
    // The relation is recognised by the account behind /IBAN/ in the :86: text, so its row in
    // `relation_bank_accounts` has to exist before this upload. The credit of 210,00 equals what
    // is still open, not the invoice's full 1210.00.
    auto r = upload("?format=mt940", "d.sta",
                    mt940(":61:2403200320C210,00NTRFNONREF\n:86:betaling\n/IBAN/NL02BANK0123456789\n", "C240301EUR0,",
                          "C240320EUR210,00"));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto e = json::parse(r.body)["statements"][0]["entries"][0];
    EXPECT_EQ(e["matched_relation_id"], "R");
    EXPECT_EQ(e["matched_invoice_ref"], "F1");
    EXPECT_EQ(e["match_open_item_reason"], "Exacte bedrag-match op factuur F1");

    // Works without a condition because this test has uploaded a single line.
    const auto id = db_scalar(db_, "SELECT id FROM bank_staging_lines");
    const auto outsider = create_user_with_session(db_, "klant", {{"default", "Klant"}});
    auto denied = call("POST", "/api/v1/bank/staging/dismiss", {{"ids", {id}}}, &outsider);
    // A refused right answers 400 here, while the profile routes answer 403. The error key is what
    // identifies the refusal.
    EXPECT_EQ(denied.status, 400);
    EXPECT_EQ(error_key(denied), "error.permission_denied");
    EXPECT_EQ(staged(), 1);
    // The count is of lines actually dismissed: the id given twice counts once, and 999, which is
    // no staged line, is passed over without failing the request.
    EXPECT_EQ(call("POST", "/api/v1/bank/staging/dismiss", {{"ids", {id, id, 999}}}).body,
              R"({"status":"dismissed","count":1})");
    EXPECT_EQ(staged(), 0);
}

// Every item of the list carries its relation's name, and the summary adds up each
// relation's items as the list shows them: one row per relation (with a name or without
// one), the largest total first, relations of equal totals in the order the list first
// names them; an item without a relation is in the list only.
TEST_F(Bank, TheSummaryAddsEachRelationsItemsAsTheListShowsThem) {
    struct Item {
        const char* date;
        const char* relation;  // "" for none
        const char* invoice;
        const char* amount;
    };
    // R2 and R10 both reach 125.00, R9 and R3 both 75.00. Sorting ties by id as text would put R10
    // before R2 and R3 before R9, and sorting by name would put Alfa before Beta, so neither can
    // pass for the order of the list. R9 has no row in `relations` and so has no name.
    const Item items[] = {
        {"2024-03-01", "R2", "F1", "100.00"}, {"2024-03-05", "R10", "F2", "50.00"},
        {"2024-03-09", "R2", "F3", "25.005"}, {"2024-03-09", "R3", "F4", "75.00"},
        {"2024-03-12", "R9", "F5", "75.00"},  {"2024-03-15", "", "F6", "30.00"},
        {"2024-03-02", "R10", "F7", "75.00"},
    };
    std::string sql = "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R2', 'Beta'), "
                      "('default', 'R10', 'Alfa'), ('default', 'R3', 'Gamma');";
    // Raised before use, so the transactions get ids 1 to 7 in the order of `items`.
    int id = 0;
    for (const auto& i : items) {
        const std::string nr = std::to_string(++id);
        // NULL has to go in without quotes; an empty string in quotes would be a relation with an
        // empty id and not a line without one.
        const std::string relation = *i.relation == '\0' ? "NULL" : std::string("'") + i.relation + "'";
        sql += "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
               "VALUES ('default', " + nr + ", 'VK', 'Factuur', 3, 2024, '" + i.date + "');"
               "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
               "description, amount, debit_credit, relation_id, invoice_ref) VALUES ('default', " + nr + ", 1, "
               "'1300', '" + i.date + "', 'Factuur', '" + i.amount + "', 'Debit', " + relation + ", '" + i.invoice +
               "');";
    }
    db_exec(db_, sql);
    // Writes null as "-" so that a missing name shows in the compared text. Any other value must
    // be a string, since `get` throws on a number; amounts are thereby held to being text.
    const auto text = [](const json& v) { return v.is_null() ? std::string("-") : v.get<std::string>(); };

    // The list runs from the newest date to the oldest. F3 and F4 share 2024-03-09 and appear in
    // the order they were inserted.
    const auto list = json::parse(call("GET", "/api/v1/bank/open-items").body);
    std::string listed;
    for (const auto& item : list["items"]) {
        listed += text(item["invoice_ref"]) + " " + text(item["relation_id"]) + " " + text(item["relation_name"]) +
                  " " + text(item["open_amount"]) + " | ";
    }
    EXPECT_EQ(listed,
              "F6 - - 30.00 | F5 R9 - 75.00 | F3 R2 Beta 25.00 | F4 R3 Gamma 75.00 | F2 R10 Alfa 50.00 | "
              "F7 R10 Alfa 75.00 | F1 R2 Beta 100.00 | ");

    // F3 is stored as 25.005 but listed as 25.00, and the summary must add the listed amount: R2
    // has 100.00 + 25.00 = 125.00. Adding the stored amounts would give 125.005 and break the tie
    // with R10, whose total is 50.00 + 75.00. F6 has no relation and gives no row.
    const auto summary = json::parse(call("GET", "/api/v1/bank/open-items/summary").body);
    std::string summed;
    for (const auto& row : summary["items"]) {
        summed += text(row["relation_id"]) + " " + text(row["relation_name"]) + " " +
                  std::to_string(row["count"].get<int>()) + " " + text(row["total_open"]) + " | ";
    }
    EXPECT_EQ(summed, "R2 Beta 2 125.00 | R10 Alfa 2 125.00 | R9 - 1 75.00 | R3 Gamma 1 75.00 | ");
}

// An invoice that an approval holds, or rejected, was never booked: it is no open item and
// no bank line is matched to it; approved, it is open from then on.
TEST_F(Bank, HeldAndRejectedInvoicesAreNoOpenItemsUntilADecisionPostsThem) {
    // Decisions are sent as this second user, who is put into group G below because the rule names
    // that group as its approvers.
    const auto approver = create_user_with_session(db_, "u", {}, {"default"});
    db_exec(db_, "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R', 'Klant R');"
                 "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES "
                 "('default', 'R', 'NL02BANK0123456789');"
                 "INSERT INTO groups (id, company_id, name) VALUES ('G', 'default', 'Goedkeurders');"
                 "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('default', '" + approver.id + "', 'G')");
    // The threshold of 1000 on the debit side splits the three invoices below: 6050.00 and 3630.00
    // are held, 500.00 is booked at once.
    ASSERT_EQ(call("POST", "/api/v1/approvals/rules/create",
                   {{"name", "Groot"}, {"trigger", {{"type", "amount_over"}, {"amount", "1000"}, {"side", "debit"}}},
                    {"approver_group_id", "G"}, {"mode", "hard"}})
                  .status,
              200);
    // Books a sales invoice and returns the id the server gave it; the 0 in the request is only a
    // placeholder. It checks with EXPECT because GoogleTest's ASSERT macros return without a value
    // and do not compile in a function that returns one.
    const auto invoice = [&](const std::string& ref, const std::string& amount) {
        // The reference follows the relation: the debtor line carries both, the revenue line
        // neither. Only the debtor line can therefore become an open item of R.
        const auto line = [&](int nr, const std::string& account, const std::string& side, const json& relation) {
            return json{{"line_nr", nr}, {"account_id", account}, {"effective_date", "2024-03-01"},
                        {"description", ref}, {"amount", amount}, {"debit_credit", side},
                        {"relation_id", relation}, {"invoice_ref", relation.is_null() ? json(nullptr) : json(ref)}};
        };
        auto r = call("POST", "/api/v1/journals/book?force=true",
                      {{"company_id", "default"}, {"id", 0}, {"journal_id", "VK"}, {"description", ref},
                       {"period_number", 3}, {"fiscal_year", 2024}, {"date", "2024-03-01"},
                       {"lines", {line(1, "1300", "Debit", "R"), line(2, "8000", "Credit", nullptr)}}});
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body)["id"].get<std::int64_t>();
    };
    // Finds the approval request through the booking it holds, so it works only for an invoice
    // that the rule stopped. A failed ASSERT leaves this lambda, not the whole test.
    const auto decide = [&](std::int64_t booking, const std::string& decision) {
        const std::string request =
            db_text(db_, "SELECT id FROM approval_requests WHERE transaction_id = " + std::to_string(booking));
        auto r = call("POST", "/api/v1/approvals/decide", {{"id", request}, {"decision", decision}}, &approver);
        ASSERT_EQ(r.status, 200) << r.body;
    };
    // Returns the references in the order of the list, each followed by a blank, so an empty
    // string means that nothing is open.
    const auto open_refs = [&](const std::string& query = "") {
        const auto body = json::parse(call("GET", "/api/v1/bank/open-items" + query).body);
        std::string refs;
        for (const auto& item : body["items"]) refs += item["invoice_ref"].get<std::string>() + " ";
        return refs;
    };
    // The matcher's answer per amount for bank lines from the relation's account.
    const auto matched = [&](const std::string& day) {
        auto r = upload("?format=mt940", "s" + day + ".sta",
                        mt940(":61:2403" + day + "03" + day + "C3630,00NTRFNONREF\n:86:betaling\n/IBAN/NL02BANK0123456789\n"
                              ":61:2403" + day + "03" + day + "C6050,00NTRFNONREF\n:86:betaling\n/IBAN/NL02BANK0123456789\n"
                              ":61:2403" + day + "03" + day + "C500,00NTRFNONREF\n:86:betaling\n/IBAN/NL02BANK0123456789\n",
                              "C240301EUR0,", "C2403" + day + "EUR10180,00"));
        EXPECT_EQ(r.status, 200) << r.body;
        // The parsed answer is kept in a variable because the loop below walks a reference into
        // it; a temporary would be destroyed before the first step.
        const json answer = json::parse(r.body);
        std::string out;
        for (const auto& e : answer["statements"][0]["entries"]) {
            // The relation is known from the bank account alone, so it is expected even for a line
            // whose amount fits no open invoice.
            EXPECT_EQ(e.value("matched_relation_id", json()), "R");
            const json ref = e.value("matched_invoice_ref", json());
            out += ref.is_string() ? ref.get<std::string>() + " " : "- ";
        }
        return out;
    };

    const auto held = invoice("F-HELD", "6050.00");
    const auto rejected = invoice("F-REJ", "3630.00");
    invoice("F-OK", "500.00");
    // Makes sure the rule really held two invoices. Without this the checks below could pass for
    // the wrong reason.
    ASSERT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions WHERE is_posted = 0"), 2);
    decide(rejected, "reject");

    EXPECT_EQ(open_refs(), "F-OK ");
    // Asking for the exact amount must not bring the rejected invoice back: the filter works
    // within the posted bookings.
    EXPECT_EQ(open_refs("?amount=3630.00"), "");
    EXPECT_EQ(json::parse(call("GET", "/api/v1/bank/open-items/summary").body)["items"][0]["total_open"], "500.00");
    // 3630,00 is rejected and 6050,00 still waits, so only 500,00 finds its invoice. Matching
    // books nothing, which is why F-OK is still open for the second upload.
    EXPECT_EQ(matched("10"), "- - F-OK ");

    decide(held, "approve");
    EXPECT_EQ(open_refs(), "F-HELD F-OK ");
    EXPECT_EQ(open_refs("?amount=3630.00"), "");
    // 6050.00 + 500.00 = 6550.00: the approved invoice has joined the total, the rejected one has
    // not.
    EXPECT_EQ(json::parse(call("GET", "/api/v1/bank/open-items/summary").body)["items"][0]["total_open"], "6550.00");
    EXPECT_EQ(matched("20"), "- F-HELD F-OK ");
}

TEST_F(Bank, UploadNeedsTheImportRightAndAnExistingCompany) {
    const auto outsider = create_user_with_session(db_, "klant", {{"default", "Klant"}});
    // Built by hand because `upload` sends the administrator's session.
    auto denied = server_.client().request("POST", "/api/v1/bank/parse?format=mt940", multipart("a.sta", kMt940),
                                           session_headers(outsider), "multipart/form-data; boundary=XyZb");
    EXPECT_EQ(error_key(denied), "error.permission_denied");
    auto missing = upload("?format=mt940&company_id=nope", "a.sta", kMt940);
    EXPECT_EQ(missing.status, 400) << missing.body;
    // Counts the table directly, as `staged` would not show lines written under the company
    // "nope".
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM bank_staging_lines"), 0);
}

// Each case spoils one spot in a fixture file that is otherwise accepted, so the error can come
// from that spot alone. The unspoiled files are uploaded at the end to prove it.
TEST_F(Bank, FilesThatCannotBeReadExactlyAreRefusedAndStageNothing) {
    const auto camt = bank_fixture("camt053_day.xml");
    const auto day = bank_fixture("mt940_day.sta");
    const auto ing = bank_fixture("csv_ing.csv");
    struct Case { std::string format; std::string content; std::string message; };
    // The texts to replace must match the fixtures to the character, line break and indentation
    // included. RC20,00 takes back a credit; as C20,00 it adds the amount instead, which puts the
    // sum 40,00 off the closing balance. In the CSV file the comma is the decimal sign, so "1.234"
    // is refused instead of guessed at.
    const Case cases[] = {
        {"camt053", replaced(camt, "<Amt Ccy=\"EUR\">8.85", "<Amt Ccy=\"USD\">8.85"),
         "Amount in USD on an account in EUR (Stmt 1, Ntry 2)"},
        {"camt053", replaced(camt, "<Amt Ccy=\"EUR\">100.00", "<Amt Ccy=\"EUR\">X18.15"),
         "Invalid amount 'X18.15': not a decimal number (Stmt 1, Bal OPBD)"},
        {"camt053", replaced(camt, "<CdtDbtInd>CRDT</CdtDbtInd>\n        <Sts>", "<CdtDbtInd>CRDTX</CdtDbtInd><Sts>"),
         "Invalid credit/debit indicator 'CRDTX'"},
        {"mt940", day.substr(0, day.find(":62F:")), "MT940 message cut short"},
        {"mt940", replaced(day, "RC20,00", "C20,00"), "MT940 statement does not reconcile"},
        {"ing", replaced(ing, "\"750,00\"", "\"1.234\""), "Line 4: invalid amount '1.234': a decimal point"},
    };
    for (const auto& c : cases) {
        auto r = upload("?format=" + c.format, "f", c.content);
        EXPECT_EQ(r.status, 400) << c.message;
        EXPECT_EQ(error_key(r), "error.import") << r.body;
        // Searches within the message, since several of the expected texts are the part that names
        // the place or the cause and not the beginning.
        EXPECT_NE(error_text(r).find(c.message), std::string::npos) << error_text(r);
    }
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM bank_staging_lines"), 0);

    // The files as the banks wrote them stage every line.
    ASSERT_EQ(upload("?format=camt053", "f", camt).status, 200);
    ASSERT_EQ(upload("?format=mt940", "f", day).status, 200);
    // The account is given with the request here, unlike for the MT940 and CAMT.053 uploads above.
    ASSERT_EQ(upload("?format=ing&account_iban=NL20INGB0001234567", "f", ing).status, 200);
    // Two lines from the CAMT.053 file, three from the MT940 file and three from the CSV file.
    EXPECT_EQ(staged(), 8);
}

// `expected` keeps growing over the whole table, up to 22 lines after the last file. The fixtures
// must therefore share no line with each other: a common one would be staged once and leave the
// count short.
TEST_F(Bank, BankExportsAsBanksWriteThemStageEachLineOnce) {
    struct Export { const char* fixture; const char* format; std::int64_t lines; };
    const Export exports[] = {
        {"mt940_ing.sta", "mt940", 3},        {"mt940_abnamro.sta", "mt940", 3}, {"mt940_rabobank.sta", "mt940", 3},
        {"mt940_pages.sta", "mt940", 2},      {"mt940_day.sta", "mt940", 3},     {"camt053_day.xml", "camt053", 2},
        {"camt053_pending.xml", "camt053", 3}, {"camt053_bank.xml", "camt053", 3},
    };
    std::int64_t expected = 0;
    for (const auto& x : exports) {
        const auto content = bank_fixture(x.fixture);
        // The second round sends the same bytes again, must be accepted as well and may add
        // nothing.
        for (int round = 0; round < 2; ++round) {
            auto r = upload(std::string("?format=") + x.format, x.fixture, content);
            ASSERT_EQ(r.status, 200) << x.fixture << ": " << r.body;
        }
        expected += x.lines;
        EXPECT_EQ(staged(), expected) << x.fixture;
    }
    // ABN AMRO's second statement of the day is staged under its own date and account.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM bank_staging_lines WHERE statement_date = '2024-03-05' AND "
                             "bank_account_iban = 'NL12ABNA0517852257' AND amount = '120.00'"),
              1);
}

// The trigger makes the database refuse one description, a failure that comes while storing, after
// the file was read without fault. SQLite's ABORT undoes just the statement it stops, so lines
// already inserted for the file disappear only if the server rolls its whole transaction back.
TEST_F(Bank, AFileTheDatabaseCannotStageWholeIsNotStagedAtAll) {
    db_exec(db_, "CREATE TRIGGER refuse_pens BEFORE INSERT ON bank_staging_lines WHEN NEW.description LIKE '%Pennen%' "
                 "BEGIN SELECT RAISE(ABORT, 'line refused'); END");
    auto r = upload("?format=mt940", "rabo.sta", bank_fixture("mt940_rabobank.sta"));
    // A storage failure answers 500 with its own key, apart from the 400 and "error.import" for a
    // file that cannot be read.
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(error_key(r), "error.storage");
    EXPECT_EQ(staged(), 0);
    db_exec(db_, "DROP TRIGGER refuse_pens");
    // The same file must now stage its three lines. If the failed attempt had left anything
    // behind, some would be taken for duplicates.
    ASSERT_EQ(upload("?format=mt940", "rabo.sta", bank_fixture("mt940_rabobank.sta")).status, 200);
    EXPECT_EQ(staged(), 3);
}

TEST_F(Bank, StagedLinesKeepTheirStatementsCurrency) {
    // Both balances have to change together. The account line of `kMt940` still ends in EUR, so
    // the expected USD shows that the balances decide the currency.
    auto dollars = replaced(replaced(kMt940, ":60F:C230101EUR", ":60F:C230101USD"), ":62F:C230115EUR", ":62F:C230115USD");
    auto r = upload("?format=mt940", "usd.sta", dollars);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["statements"][0]["currency"], "USD");
    // The other description keeps the two lines apart in the checks below and in `book`, as their
    // date, amount and side are the same.
    ASSERT_EQ(upload("?format=mt940", "eur.sta", replaced(kMt940, "Koffie", "Thee")).status, 200);
    EXPECT_EQ(db_text(db_, "SELECT group_concat(description || ' ' || currency, ', ') FROM "
                           "(SELECT * FROM bank_staging_lines ORDER BY id)"),
              "Koffie USD, Thee EUR");
    const auto items = json::parse(call("GET", "/api/v1/bank/staging").body)["items"];
    ASSERT_EQ(items.size(), 2U);
    // The list gives the line staged last first, the reverse of the query by id above.
    EXPECT_EQ(items[0]["currency"], "EUR");
    EXPECT_EQ(items[1]["currency"], "USD");

    // A dollar line is not booked as if its amount were euro; the euro line is.
    const auto book = [&](const char* description) {
        const json line = {{"date", "2023-01-15"}, {"amount", "12.50"}, {"credit_debit", "Debit"},
                           {"description", description}, {"counter_account_id", "4000"}};
        return call("POST", "/api/v1/bank/book",
                    {{"journal_id", "BANK"}, {"bank_account_id", "1100"}, {"fiscal_year", 2023}, {"entries", {line}}});
    };
    auto refused = book("Koffie");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(error_key(refused), "error.bank.foreign_currency");
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions"), 0);
    EXPECT_EQ(book("Thee").status, 200);
}

// A reader that goes one call deeper per element could run out of stack on such a file, and that
// would end the process instead of failing the request. The limit of 256 levels stops it long
// before.
TEST_F(Bank, DeeplyNestedCamtIsRefusedAndTheServerStaysUp) {
    std::string deep = "<?xml version=\"1.0\"?>";
    for (int i = 0; i < 400000; ++i) deep += "<a>";
    auto r = upload("?format=camt053", "deep.xml", deep);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_text(r), "CAMT.053 parse error: elements nested deeper than 256 levels at line 1");
    // A second request proves that the server still runs after the refusal.
    EXPECT_EQ(call("GET", "/api/v1/bank/staging/count").status, 200);
}

// Writes to something that does not exist must say so instead of reporting success for zero
// changed rows. The later part turns to profiles with a column number that cannot be used.
TEST_F(Bank, WritesOnRulesAndProfilesThatAreNotThereAnswerNotFound) {
    create_company(db_, "acme", "Acme");
    auto created = call("POST", "/api/v1/bank/match-rules?company_id=acme",
                        {{"name", "Huur"}, {"description_pattern", "%huur%"}, {"target_account_id", "4000"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string acme_rule = json::parse(created.body)["id"];
    // A complete rule, so that the 404 for PUT comes from the missing id and not from a fault in
    // the body.
    const json rule = {{"name", "x"}, {"description_pattern", "%x%"}, {"target_account_id", "4000"}};
    // Another company's rule is not there for company default, nor is a rule that never was.
    for (const std::string& id : {acme_rule, std::string("brule_nosuch")}) {
        // The three tuples must have one type to stand in the same list, hence `json()` for the
        // requests without a body; `call` sends nothing for it.
        for (const auto& [method, path, body] : {std::tuple{"PUT", "", rule}, std::tuple{"POST", "/toggle", json()},
                                                 std::tuple{"DELETE", "", json()}}) {
            auto r = call(method, "/api/v1/bank/match-rules/" + id + path, body);
            EXPECT_EQ(r.status, 404) << method << " " << id << " " << r.body;
            EXPECT_EQ(error_key(r), "error.not_found") << r.body;
        }
    }
    // The rule of acme must have survived the PUT, the toggle and the DELETE sent for company
    // default: still there, same name, still enabled.
    EXPECT_EQ(db_text(db_, "SELECT name || ' ' || enabled FROM bank_match_rules"), "Huur 1");

    // An id that is left out is answered like one that is unknown.
    for (const char* path : {"/api/v1/bank/profiles/delete?id=nosuch", "/api/v1/bank/profiles/delete"}) {
        auto r = call("DELETE", path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(error_key(r), "error.not_found") << r.body;
    }

    // A negative column number is refused when the profile is saved, not when a file is read.
    const json profile = {{"id", "neg"}, {"name", "Neg"}, {"delimiter", ";"}, {"has_header", true},
                          {"date_column", 0}, {"date_format", "%d-%m-%Y"}, {"amount_column", 1},
                          {"description_column", 2}, {"amount_is_signed", true}};
    // One column the profile must have and one it may omit: the base profile has no
    // `reference_column` and the negative value adds it. The check must cover optional columns
    // too, and the error must name the right field.
    for (const char* field : {"amount_column", "reference_column"}) {
        json negative = profile;
        negative[field] = -1;
        auto r = call("POST", "/api/v1/bank/profiles", negative);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(error_key(r), "error.bank.negative_column");
        EXPECT_EQ(json::parse(r.body)["error_params"]["field"], field);
    }
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM bank_profiles WHERE id = 'neg'"), 0);
    // One stored before saving refused it is named as the profile's fault.
    db_exec(db_, "INSERT INTO bank_profiles (id, name, delimiter, has_header, date_column, date_format, amount_column, "
                 "description_column, amount_is_signed, is_builtin) VALUES ('old', 'Old', ';', 1, 0, '%d-%m-%Y', -1, 2, 1, 0)");
    // The row was written directly to the table, past the check on saving, so the reader meets -1
    // itself. It must name the profile and the column instead of blaming a line of the uploaded
    // file.
    auto old = upload("?format=old", "b.csv", "Datum;Bedrag;Omschrijving\n01-03-2024;-12,50;Koffie\n");
    EXPECT_EQ(old.status, 400);
    EXPECT_EQ(error_text(old), "CSV profile 'old' has no valid amount_column");
}

}  // namespace
