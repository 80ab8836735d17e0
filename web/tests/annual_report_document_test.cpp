// The annual-report document over HTTP: applying a legal-form template, the report
// document (groups, exclusion pass, result posting, equity and fixed-asset schedule)
// and its PDF; and the printed amount form.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <thread>

#include "test_server.hpp"
#include "vorandel/api/annual_report/document.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;
namespace ar = vorandel::api::annual_report;

namespace {

using Headers = std::multimap<std::string, std::string>;

// Prefix that Books::call puts before its path. The booking route lies outside it, so Books::book
// goes to the client directly.
constexpr const char* kBase = "/api/v1/annual-report";

// One running server with its own database file and an admin session, built anew by the tests that
// use it. The order of the members matters: they are initialised top to bottom, db asks the server
// for its file, and admin writes a user and session into db. The methods work on company "default"
// through two doors, HTTP for what is under test and plain SQL for the setup around it.
struct Books {
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    // Sends a request with an empty body, so parameters must be part of `path`. Empty headers
    // stand for the admin session; a test that wants another user passes that user's session
    // headers, as the permission test does.
    HttpResult call(const std::string& method, const std::string& path, const Headers& headers = {}) const {
        return server.client().request(method, kBase + path, "", headers.empty() ? admin : headers);
    }
    // Parses without exceptions and answers the "error_key" member, or an empty string when the
    // JSON object has none, so a comparison with an expected key then fails with a readable
    // difference.
    std::string error_key(const HttpResult& r) const {
        return json::parse(r.body, nullptr, false).value("error_key", std::string());
    }
    // Fetches a document that is expected to succeed. The status check is an EXPECT because the
    // fatal ASSERT macros need a function returning void; after a failure the body is still parsed
    // and handed back.
    json ok(const std::string& path) const {
        auto r = call("GET", path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Must run before map(), which finds the sections by the labels this writes. ASSERT_EQ leaves
    // only this helper when it fails: the failure is recorded, but the calling test goes on.
    void apply_template() const { ASSERT_EQ(call("POST", "/apply-template?legal_form=bv").status, 200); }

    // An account of the chart of "default".
    void account(const std::string& id, const std::string& description, const std::string& type = "Balance") const {
        // OR IGNORE leaves an existing account as it is, description and type included. That is
        // why map_the_rest can map 4000 again with the default type "Balance" while it remains a
        // "ProfitLoss" account.
        db_exec(db, "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('default','" + id + "','" + description + "','" + type + "')");
    }
    // Maps an account (created of `type` when missing) into the template section with `label`.
    void map(const std::string& account, const std::string& description, const std::string& label,
             const std::string& type = "Balance") const {
        // The parameter `account` hides the method of the same name, hence `this->`.
        this->account(account, description, type);
        // The section id is looked up by its exact label within company "default". With no such
        // label the SELECT gives no rows and nothing is inserted, without an error, so a misspelt
        // label shows up later as an account that no section holds.
        db_exec(db, "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, sort_order) "
                    "SELECT id, 'default', '" + account + "', 0 FROM annual_report_sections WHERE company_id = "
                    "'default' AND label = '" + label + "'");
    }

    // A posted journal entry of two lines through the booking route.
    void book(int year, const std::string& debit, const std::string& credit, const std::string& amount) const {
        // The journal is created on the first booking and left alone on later ones, so a test can
        // book as often as it likes.
        db_exec(db, "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
                    "VALUES ('default','MEMO','Memoriaal','Memorial')");
        // 30 June falls in period 6, the period number sent below, so date, period and fiscal year
        // agree for whichever year is passed.
        const std::string date = std::to_string(year) + "-06-30";
        json line = {{"effective_date", date}, {"description", "regel"}, {"amount", amount}};
        // Both lines start as copies of the shared fields and differ in line number, account and
        // side. They carry the same amount, which keeps the entry in balance. The amount travels
        // as a string, as the report's own amounts do.
        json debit_line = line, credit_line = line;
        debit_line.update(json{{"line_nr", 1}, {"account_id", debit}, {"debit_credit", "Debit"}});
        credit_line.update(json{{"line_nr", 2}, {"account_id", credit}, {"debit_credit", "Credit"}});
        json t = {{"company_id", "default"}, {"id", 0},           {"journal_id", "MEMO"},
                  {"description", "boeking"}, {"period_number", 6}, {"fiscal_year", year},
                  {"date", date},             {"lines", json::array({debit_line, credit_line})}};
        // Goes through the HTTP route and not through SQL, so the entry is stored the way the
        // application stores it. The admin headers are given explicitly because call() would add
        // the report prefix.
        auto r = server.client().request("POST", "/api/v1/journals/book?force=true", t.dump(), admin);
        ASSERT_EQ(r.status, 200) << r.body;
    }
};

// The section of a group with the given label (null when absent).
json section(const json& group, const std::string& label) {
    // Takes the first section whose label matches to the letter, which lets a test tell "Eigen
    // vermogen" from "EIGEN VERMOGEN". The result is a copy, so it outlives the document it came
    // from.
    for (const auto& s : group["sections"]) {
        if (s["label"] == label) return s;
    }
    // Becomes a JSON null, which callers can test with is_object() before they read fields from
    // it.
    return nullptr;
}

// The keys come in the order of the document, because `json` is ordered_json here. Comparing the
// result with a list therefore checks the order of the members as well as their names.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Runs a command and answers its standard output.
std::string run(const std::string& command) {
    // Stays empty when the pipe can't be opened. Only standard output is collected; error messages
    // of the command go to the test's own standard error.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    // Output is read in blocks of 4096 bytes and appended by count, so its length is not limited
    // and zero bytes in it do no harm.
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

// The text of the report's PDF (only the pages from `first` to `last` when given).
std::string pdf_text(const Books& books, const std::string& path, int first = 0, int last = 0) {
    // Fetches the PDF as the admin, writes it to disk and lets pdftotext turn it into text, so the
    // tests judge what a reader of the pages would see.
    auto r = books.call("GET", path);
    EXPECT_EQ(r.status, 200) << r.body;
    // The file sits beside the test's database, so tests with different databases don't share it.
    // A later call in the same test overwrites it, which is fine because the text has been read by
    // then.
    const auto file = std::filesystem::path(books.db).replace_extension(".pages.pdf");
    // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
    // closes the file before pdftotext opens it.
    std::ofstream(file, std::ios::binary) << r.body;
    // Page numbers count from 1, so a `first` of 0 means the whole document. For 1 and 1 the
    // options become " -f 1 -l 1", the title page alone.
    const std::string pages =
        first > 0 ? " -f " + std::to_string(first) + " -l " + std::to_string(last) : std::string();
    // -layout keeps the columns of a row side by side. line_with depends on this: without it a
    // label and its amount could land on different lines. The final "-" sends the text to standard
    // output.
    return run("pdftotext -layout" + pages + " '" + file.string() + "' -");
}

// Counts matches of a substring, not of whole words. The search resumes one character after each
// hit, so overlapping hits count too: "aa" occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// The line of the text that holds `word`.
std::string line_with(const std::string& text, const std::string& word) {
    // Uses the first hit only; a word that is absent gives an empty string, in which no amount can
    // be found. In "ab\ncd\n" the word "d" is at 4, the line break before it at 2 and the one
    // after it at 5, so the answer is substr(3, 2), "cd".
    const auto at = text.find(word);
    if (at == std::string::npos) return {};
    const auto start = text.rfind('\n', at);
    // On the first line `start` is npos, and npos + 1 wraps to 0, so the length is still right. On
    // a last line without a line break the second find gives npos and substr cuts the huge length
    // off at the end of the text.
    return text.substr(start == std::string::npos ? 0 : start + 1, text.find('\n', at) - (start + 1));
}

// Applies the template over existing texts, checks a sample of what it wrote, then applies again
// to show that the refusal comes before any write.
TEST(AnnualReportTemplate, ApplyWritesSectionsAndTextsOnce) {
    Books books;
    // A text of the company under another key stays; a template key is overwritten.
    db_exec(books.db,
            "INSERT INTO annual_report_texts (company_id, key, value, updated_at) VALUES "
            "('default', 'eigen_notitie', 'blijft', datetime('now')), "
            "('default', 'off_balance_obligations', 'oud', datetime('now'))");

    auto first = books.call("POST", "/apply-template?legal_form=bv");
    ASSERT_EQ(first.status, 200) << first.body;
    // The whole body is compared, so the order of its members and both counts are fixed. A section
    // or text added to the template changes this line and also the counts checked after the
    // refused and the concurrent applies.
    EXPECT_EQ(first.body, R"({"status":"applied","legal_form":"bv","sections_created":23,"texts_created":7})");

    struct Row {
        const char* parent;
        const char* label;
        int sort_order;
    };
    // A sample from four parents. The lookup uses parent and label together, so a section filed
    // under the wrong parent is not found.
    for (const Row& row : std::vector<Row>{{"balance_assets", "Liquide middelen", 60},
                                           {"pl_expenses", "Algemene kosten", 80},
                                           {"pl_financial", "Financiele lasten", 20},
                                           {"balance_liabilities", "Eigen vermogen", 10}}) {
        EXPECT_EQ(db_scalar(books.db, std::string("SELECT sort_order FROM annual_report_sections WHERE company_id = "
                                                  "'default' AND parent = '") +
                                          row.parent + "' AND label = '" + row.label + "'"),
                  row.sort_order)
            << row.label;
    }
    // Joins three columns into one string so that a single query checks them: calculated is 1,
    // show_detail is 0, then the formula. In SQL a NULL in one of them would make the whole result
    // NULL.
    EXPECT_EQ(db_text(books.db, "SELECT calculated || '/' || show_detail || '/' || calculated_formula FROM "
                                "annual_report_sections WHERE label = 'Bruto-marge'"),
              "1/0/pl_revenue - pl_cost_of_sales");
    EXPECT_EQ(db_text(books.db, "SELECT value FROM annual_report_texts WHERE key = 'legal_form'"), "Besloten vennootschap");
    // The old value "oud" has given way to the template's empty text: for its own keys the
    // template overwrites and does not merely fill gaps.
    EXPECT_EQ(db_text(books.db, "SELECT value FROM annual_report_texts WHERE key = 'off_balance_obligations'"), "");
    EXPECT_EQ(db_text(books.db, "SELECT value FROM annual_report_texts WHERE key = 'eigen_notitie'"), "blijft");

    // A second apply, with any code, is refused and changes nothing.
    auto again = books.call("POST", "/apply-template?legal_form=vof");
    // The second request asks for "vof", so a template that had been applied after all would show
    // in the legal_form text read below, even if the number of sections came out the same.
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(books.error_key(again), "error.already_exists");
    EXPECT_NE(again.body.find("AnnualReportTemplate 'default' already exists"), std::string::npos) << again.body;
    EXPECT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM annual_report_sections"), 23);
    EXPECT_EQ(db_text(books.db, "SELECT value FROM annual_report_texts WHERE key = 'legal_form'"), "Besloten vennootschap");
}

// Covers the refusals in turn: an invalid code, no code, a user without the right and a user
// without access to the company. The empty tables at the end show that none of them wrote a thing.
TEST(AnnualReportTemplate, RefusesUnknownCodesMissingCompaniesAndMissingRights) {
    Books books;
    // Codes are matched exactly: capitals are not folded, a leading space (%20) is not trimmed,
    // and the spelling with a diaeresis does not stand for the accepted "cooperatie".
    for (const std::string code : {"BV", "%20bv", "coöperatie"}) {
        auto r = books.call("POST", "/apply-template?legal_form=" + code);
        EXPECT_EQ(r.status, 400) << code;
        EXPECT_EQ(books.error_key(r), "error.validation") << r.body;
    }
    auto upper = books.call("POST", "/apply-template?legal_form=BV");
    EXPECT_EQ(json::parse(upper.body).value("error", std::string()),
              "Invalid legal_form 'BV' (must be one of: eenmanszaak, vof, maatschap, cv, bv, nv, stichting, "
              "vereniging, cooperatie)");

    // Without the parameter the request already fails while the query string is decoded. The body
    // is then plain text with a fixed beginning, not a JSON object with an error_key; rfind from
    // position 0 tests for that beginning.
    auto missing = books.call("POST", "/apply-template");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body.rfind("Failed to deserialize query string: ", 0), 0u) << missing.body;

    // A member without "ledger.manage" may not apply a template.
    create_company(books.db, "acme", "Acme");
    const auto klant = session_headers(create_user_with_session(books.db, "klant", {{"acme", "Klant"}}, {"acme"}));
    // The two refusals differ. In a company the user belongs to, the lacking right gives 400 with
    // "error.permission_denied"; for a company outside the user's reach the answer is 403.
    auto denied = books.call("POST", "/apply-template?legal_form=bv&company_id=acme", klant);
    EXPECT_EQ(denied.status, 400) << denied.body;
    EXPECT_EQ(books.error_key(denied), "error.permission_denied");
    // Nor reach a company that is not theirs.
    EXPECT_EQ(books.call("POST", "/apply-template?legal_form=bv&company_id=default", klant).status, 403);
    EXPECT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM annual_report_sections"), 0);
    EXPECT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM annual_report_texts"), 0);
}

// Two requests race for the same company. One must win completely and the other must get the 409
// of a repeated apply, with no mixture of two templates left behind.
TEST(AnnualReportTemplate, ConcurrentAppliesWriteOneTemplate) {
    Books books;
    // Each thread writes its own element, so the two need no lock. The jthreads join at the end of
    // the inner block, and only then are the statuses read.
    int statuses[2] = {0, 0};
    {
        std::jthread a([&] { statuses[0] = books.call("POST", "/apply-template?legal_form=bv").status; });
        std::jthread b([&] { statuses[1] = books.call("POST", "/apply-template?legal_form=nv").status; });
    }
    // Either request may win, so the statuses are compared as smallest and largest. For the same
    // reason the totals below have to hold for "bv" as well as "nv": 23 sections and 7 texts.
    EXPECT_EQ(std::min(statuses[0], statuses[1]), 200);
    EXPECT_EQ(std::max(statuses[0], statuses[1]), 409);
    EXPECT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM annual_report_sections"), 23);
    EXPECT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM annual_report_texts"), 7);
}

// Both routes that take the report query, the document and the PDF, refuse it in the same way when
// the year is absent or a flag is not spelt out.
TEST(AnnualReportDocument, QueryIsDecodedStrictly) {
    Books books;
    struct Case {
        const char* path;
        const char* contains;
    };
    // Flags accept the words true and false alone; "1" and "yes" are errors and are not read as
    // true. When the year is absent the message names fiscal_year.
    for (const Case& c : std::vector<Case>{{"/generate", "fiscal_year"},
                                           {"/generate?fiscal_year=2024&post_result_destination=1",
                                            "provided string was not `true` or `false`"},
                                           {"/pdf?fiscal_year=2024&exclude_result_accounts=yes",
                                            "provided string was not `true` or `false`"},
                                           {"/pdf", "fiscal_year"}}) {
        auto r = books.call("GET", c.path);
        EXPECT_EQ(r.status, 400) << c.path;
        EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
        EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
    }
}

// With a template but no postings the report still has its full shape, with zero amounts and empty
// lists in place of absent members.
TEST(AnnualReportDocument, EmptyBooksGiveABalancedDocument) {
    Books books;
    books.apply_template();
    const json doc = books.ok("/generate?fiscal_year=2024");
    // This list also fixes the order in which the members are sent.
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"company_id", "company_name", "company_city", "legal_form",
                                                      "company_size", "fiscal_year", "previous_year", "generated_at",
                                                      "balance", "profit_loss", "texts", "stakeholders",
                                                      "fixed_assets"}));
    EXPECT_EQ(doc["previous_year"], 2023);
    EXPECT_EQ(doc["legal_form"], "Besloten vennootschap");
    EXPECT_EQ(doc["texts"]["legal_form"], "Besloten vennootschap");
    // No company_size setting has been stored here, so this is the default. PrintsTheReport stores
    // "groot" to get the other form.
    EXPECT_EQ(doc["company_size"], "klein");
    // Amounts are strings, and a sum to which nothing was added prints as "0". Where amounts
    // cancel out the scale is kept and the result reads "0.00", as other tests here expect, so the
    // two are not interchangeable in a text comparison.
    EXPECT_EQ(doc["balance"]["check"].dump(),
              R"({"assets_current":"0","liabilities_current":"0","assets_previous":"0","liabilities_previous":"0",)"
              R"("diff_current":"0","diff_previous":"0","balanced_current":true,"balanced_previous":true,)"
              R"("unmapped_accounts":[]})");
    EXPECT_EQ(doc["fixed_assets"].dump(), R"({"categories":[],"assets":[]})");
    const std::string at = doc["generated_at"];
    EXPECT_TRUE(at.ends_with("+00:00")) << at;  // tests run with TZ=UTC
    EXPECT_EQ(at.find('Z'), std::string::npos) << at;
    EXPECT_EQ(keys_of(doc["profit_loss"]), (std::vector<std::string>{"revenue", "cost_of_sales", "gross_margin",
                                                                     "expenses", "operating_result", "financial",
                                                                     "result_before_tax", "unmapped_accounts"}));
    EXPECT_EQ(doc["profit_loss"]["unmapped_accounts"], json::array());
    // The calculated gross-margin section carries the gross margin, the line it repeats.
    const json margin = section(doc["profit_loss"]["expenses"], "Bruto-marge");
    // The id is copied from the answer because the database hands it out. Everything else is
    // fixed, including the order of the members, which counts when two ordered_json objects are
    // compared.
    const json expected = {{"id", margin["id"]},         {"label", "Bruto-marge"},    {"show_detail", false},
                           {"calculated", true},         {"current_total", "0"},      {"previous_total", "0"},
                           {"accounts", json::array()},  {"same_as", "gross_margin"}};
    EXPECT_EQ(margin, expected);
}

// Books a stock increase against cost of sales, so that the profit arises from a negative cost,
// and follows that profit into equity when the result is posted.
TEST(AnnualReportDocument, InventoryMutationAndResultPosting) {
    Books books;
    books.apply_template();
    books.map("3000", "Voorraad", "Voorraden");
    books.map("7000", "Kostprijs", "Kostprijs van de omzet");
    books.book(2024, "3000", "7000", "250.00");

    const json doc = books.ok("/generate?fiscal_year=2024");
    EXPECT_EQ(doc["balance"]["assets"]["total_current"], "250.00");
    EXPECT_EQ(doc["balance"]["assets"]["total_previous"], "0");
    EXPECT_EQ(section(doc["balance"]["assets"], "Voorraden")["accounts"].dump(),
              R"([{"account_id":"3000","description":"Voorraad","sub_label":null,"current":"250.00","previous":"0"}])");
    // The credit of 250.00 on a cost account makes the cost negative. Gross margin is revenue
    // minus cost, 0 - (-250.00) = 250.00, and without other costs that is also the result before
    // tax.
    EXPECT_EQ(doc["profit_loss"]["cost_of_sales"]["total_current"], "-250.00");
    EXPECT_EQ(doc["profit_loss"]["gross_margin"]["current"], "250.00");
    EXPECT_EQ(doc["profit_loss"]["result_before_tax"]["current"], "250.00");
    // Assets are 250.00 and liabilities 0, so the difference is exactly the result that has not
    // been posted yet.
    EXPECT_EQ(doc["balance"]["check"]["diff_current"], "250.00");
    EXPECT_EQ(doc["balance"]["check"]["balanced_current"], false);
    EXPECT_EQ(doc["balance"]["post_result_destination"], false);
    EXPECT_FALSE(section(doc["balance"]["liabilities"], "Eigen vermogen").contains("post_result_destination"));

    const json posted = books.ok("/generate?fiscal_year=2024&post_result_destination=true");
    const json equity = section(posted["balance"]["liabilities"], "Eigen vermogen");
    // Nothing was booked on equity itself; the 250.00 is the result alone. It counts in the total
    // of the liabilities too, which closes the gap with the assets.
    EXPECT_EQ(equity["current_total"], "250.00");
    EXPECT_EQ(equity["post_result_destination"], true);
    EXPECT_EQ(posted["balance"]["liabilities"]["total_current"], "250.00");
    EXPECT_EQ(posted["balance"]["check"]["diff_current"], "0.00");
    EXPECT_EQ(posted["balance"]["check"]["balanced_current"], true);
    EXPECT_EQ(posted["balance"]["post_result_destination"], true);

    // A second section with the equity label (any letter case) does not receive the result again.
    db_exec(books.db, "INSERT INTO annual_report_sections (company_id, parent, sort_order, label) VALUES "
                      "('default','balance_liabilities',15,'EIGEN VERMOGEN')");
    const json twice = books.ok("/generate?fiscal_year=2024&post_result_destination=true");
    // The added section sorts at 15, after the template's equity section at 10, and stays at "0".
    // Had it received the result as well, the liabilities would be 500.00 and the check would
    // fail.
    EXPECT_EQ(section(twice["balance"]["liabilities"], "EIGEN VERMOGEN")["current_total"], "0");
    EXPECT_EQ(twice["balance"]["liabilities"]["total_current"], "250.00");
    EXPECT_EQ(twice["balance"]["check"]["balanced_current"], true);
}

// The stored rule excludes accounts beginning with 999. The test shows that it acts on profit and
// loss when the request asks for it, and that the same account keeps its place in a balance
// section.
TEST(AnnualReportDocument, ExclusionRulesOnlyFilterProfitAndLoss) {
    Books books;
    books.apply_template();
    db_exec(books.db, "INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, target_scope) "
                      "VALUES ('global', NULL, 'prefix', '999', 'all')");
    books.map("99910", "Prive", "Kostprijs van de omzet");
    books.map("7000", "Kostprijs", "Kostprijs van de omzet");
    books.map("1000", "Bank", "Liquide middelen");
    books.book(2024, "99910", "1000", "100.00");
    books.book(2024, "7000", "1000", "40.00");

    const json kept = books.ok("/generate?fiscal_year=2024");
    // The request did not ask for the exclusion, so both accounts count: 100.00 + 40.00.
    EXPECT_EQ(kept["profit_loss"]["cost_of_sales"]["total_current"], "140.00");
    const json doc = books.ok("/generate?fiscal_year=2024&exclude_result_accounts=true");
    const json cos = doc["profit_loss"]["cost_of_sales"];
    EXPECT_EQ(section(cos, "Kostprijs van de omzet")["accounts"].size(), 1u);
    EXPECT_EQ(section(cos, "Kostprijs van de omzet")["accounts"][0]["account_id"], "7000");
    // The excluded account leaves the list and the total together: 140.00 - 100.00 = 40.00. With
    // no revenue the result before tax is -40.00.
    EXPECT_EQ(cos["total_current"], "40.00");
    EXPECT_EQ(doc["profit_loss"]["result_before_tax"]["current"], "-40.00");

    // Mapped into a balance section the account stays.
    db_exec(books.db, "UPDATE annual_report_section_accounts SET section_id = (SELECT id FROM annual_report_sections "
                      "WHERE label = 'Voorraden') WHERE account_id = '99910'");
    const json balance = books.ok("/generate?fiscal_year=2024&exclude_result_accounts=true");
    // The flag is still set and the rule's target_scope is 'all', yet the 100.00 remains, now
    // under the assets.
    EXPECT_EQ(section(balance["balance"]["assets"], "Voorraden")["accounts"][0]["account_id"], "99910");
    EXPECT_EQ(section(balance["balance"]["assets"], "Voorraden")["current_total"], "100.00");
}

// A company that mapped its bank and revenue and little else. Purchases and creditors
// miss the same amount, so the mapped totals agree; the previous year's receivable and
// retained profit are unmapped too. The suspense and technical accounts are kept out by
// the seeded exclusion rules.
void book_partly_mapped(const Books& books) {
    books.apply_template();
    // The template has to be there first, since map() finds sections by label. Accounts made with
    // account() instead of map() are the ones that no section holds.
    books.map("8000", "Omzet", "Netto-omzet", "ProfitLoss");
    books.map("1100", "Bank", "Liquide middelen");
    books.account("1300", "Debiteuren");
    books.account("1600", "Crediteuren");
    // A "pl_all" rule names it, but it is a balance account: the balance sheet needs it.
    books.account("0600", "Winst vorige boekjaren");
    books.account("4000", "Inkopen", "ProfitLoss");
    books.map("4100", "Inkoop diensten", "Bruto-marge", "ProfitLoss");  // a calculated section shows no accounts
    books.account("4990", "Nog uitzoeken", "ProfitLoss");
    books.account("99900", "Tussenrekening");
    // In 2024 the mapped accounts give 1000.00 in the bank and 1000.00 of revenue. Costs of 400.00
    // + 20.00 and creditors of 420.00 are both left out, so with the result posted both sides come
    // to 1000.00 and the difference is zero although the report is incomplete.
    books.book(2024, "1100", "8000", "1000.00");
    books.book(2024, "4000", "1600", "400.00");
    books.book(2024, "4100", "1600", "20.00");
    // Both sides of this entry fall under the exclusion rules. Its 10.00 must turn up neither in
    // the lists of unmapped accounts nor on the title page.
    books.book(2024, "4990", "99900", "10.00");
    // Touches 2023 alone, where neither account is mapped, so the previous year's totals agree at
    // zero and hide the omission in the same way.
    books.book(2023, "1300", "0600", "3105.00");
}

// Maps the rest of book_partly_mapped, leaving only the excluded accounts out.
void map_the_rest(const Books& books) {
    books.map("1300", "Debiteuren", "Handelsdebiteuren");
    books.map("1600", "Crediteuren", "Handelscrediteuren");
    books.map("0600", "Winst vorige boekjaren", "Eigen vermogen");
    // 4000 exists already, so the default type passed here has no effect and it stays a profit and
    // loss account.
    books.map("4000", "Inkopen", "Kostprijs van de omzet");
    // The old mapping to the calculated section has to go first, because map() only adds rows and
    // 4100 would otherwise be held by two sections.
    db_exec(books.db, "DELETE FROM annual_report_section_accounts WHERE account_id = '4100'");
    books.map("4100", "Inkoop diensten", "Kostprijs van de omzet");
}

// An account with an amount that no section shows must make the check fail, even when the totals
// happen to agree. The test runs the same books twice, first partly and then fully mapped.
TEST(AnnualReportDocument, AccountsNoSectionHoldsAreNamedAndTheCheckIsNotBalanced) {
    Books books;
    book_partly_mapped(books);
    const json doc = books.ok("/generate?fiscal_year=2024&post_result_destination=true");
    const json check = doc["balance"]["check"];
    EXPECT_EQ(check["diff_current"], "0.00");  // the totals alone would agree
    EXPECT_EQ(check["balanced_current"], false);
    EXPECT_EQ(check["balanced_previous"], false);
    // Debit minus credit, per year, by account number.
    EXPECT_EQ(check["unmapped_accounts"].dump(),
              R"([{"account_id":"0600","description":"Winst vorige boekjaren","current":"0","previous":"-3105.00"},)"
              R"({"account_id":"1300","description":"Debiteuren","current":"0","previous":"3105.00"},)"
              R"({"account_id":"1600","description":"Crediteuren","current":"-420.00","previous":"0"}])");
    // 4100 is listed although it has a mapping, because its section is calculated and shows no
    // accounts. 4990 is absent because the exclusion rules cover it.
    EXPECT_EQ(doc["profit_loss"]["unmapped_accounts"].dump(),
              R"([{"account_id":"4000","description":"Inkopen","current":"400.00","previous":"0"},)"
              R"({"account_id":"4100","description":"Inkoop diensten","current":"20.00","previous":"0"}])");
    // Asking to leave the result accounts out changes nothing in the lists.
    const json excluded = books.ok("/generate?fiscal_year=2024&exclude_result_accounts=true");
    EXPECT_EQ(excluded["balance"]["check"]["unmapped_accounts"], check["unmapped_accounts"]);
    EXPECT_EQ(excluded["profit_loss"]["unmapped_accounts"], doc["profit_loss"]["unmapped_accounts"]);

    // Everything mapped: nothing is listed and the check is what the totals say.
    map_the_rest(books);
    const json mapped = books.ok("/generate?fiscal_year=2024&post_result_destination=true");
    // The liabilities are now 420.00 owed plus the result of 580.00, together the 1000.00 in the
    // bank. The 3105.00 of 2023 appears under the previous year and does not run on into the
    // current one.
    EXPECT_EQ(mapped["balance"]["check"].dump(),
              R"({"assets_current":"1000.00","liabilities_current":"1000.00","assets_previous":"3105.00",)"
              R"("liabilities_previous":"3105.00","diff_current":"0.00","diff_previous":"0.00",)"
              R"("balanced_current":true,"balanced_previous":true,"unmapped_accounts":[]})");
    EXPECT_EQ(mapped["profit_loss"]["unmapped_accounts"], json::array());
    // Revenue of 1000.00 less the 420.00 of costs that now count.
    EXPECT_EQ(mapped["profit_loss"]["result_before_tax"]["current"], "580.00");
    // Without the result posted the totals differ by the result, as before.
    EXPECT_EQ(books.ok("/generate?fiscal_year=2024")["balance"]["check"]["balanced_current"], false);
}

// Calculated sections take their value from the totals of whole groups. The test covers formulas
// that repeat a line of the report, formulas that give a new figure, and sections whose formula is
// NULL or can't be read.
TEST(AnnualReportDocument, CalculatedSectionsCarryTheValueOfTheirFormula) {
    Books books;
    books.apply_template();
    books.map("8000", "Omzet", "Netto-omzet", "ProfitLoss");
    books.map("7000", "Inkoop", "Kostprijs van de omzet", "ProfitLoss");
    books.map("4300", "Huur", "Huisvestingskosten", "ProfitLoss");
    books.map("1100", "Bank", "Liquide middelen");
    books.map("1600", "Crediteuren", "Handelscrediteuren");
    // The formulas vary on purpose: other orders of the terms, with and without spaces around the
    // minus sign. The last one multiplies, which gives no figure.
    db_exec(books.db,
            "INSERT INTO annual_report_sections (company_id, parent, sort_order, label, show_detail, calculated, "
            "calculated_formula) VALUES "
            "('default','pl_tax',10,'Belastingen',1,0,NULL),"
            "('default','pl_financial',30,'Resultaat voor belastingen',0,1,"
            "'pl_financial + pl_revenue-pl_cost_of_sales-pl_expenses'),"
            "('default','pl_financial',40,'Resultaat na belastingen',0,1,"
            "'pl_revenue - pl_cost_of_sales - pl_expenses + pl_financial - pl_tax'),"
            "('default','balance_assets',70,'Verschil',0,1,'balance_assets - balance_liabilities'),"
            "('default','pl_expenses',90,'Tussenkop',0,1,NULL),"
            "('default','pl_expenses',95,'Oud',0,1,'pl_revenue * 2')");
    // Has to follow the insert above, which creates the section "Belastingen"; the template has no
    // such section for map() to find.
    books.map("9500", "Vennootschapsbelasting", "Belastingen", "ProfitLoss");
    books.book(2024, "1100", "8000", "1500.00");
    books.book(2024, "7000", "1600", "500.00");
    books.book(2024, "4300", "1100", "200.00");
    books.book(2024, "9500", "1600", "60.00");
    books.book(2023, "1100", "8000", "300.00");

    const json doc = books.ok("/generate?fiscal_year=2024");
    const json& pl = doc["profit_loss"];
    EXPECT_EQ(pl["gross_margin"]["current"], "1000.00");
    // The expected figures are JSON values and not strings, so that a null can stand for "no
    // figure" and for an absent same_as.
    struct Case {
        const char* group;
        const char* label;
        json current;
        json previous;
        json same_as;
    };
    // Worked out for 2024: 1500.00 - 500.00 = 1000.00 gross margin, less 200.00 of expenses is
    // 800.00 before tax, less 60.00 is 740.00 after tax. same_as follows from what the formula
    // adds up to, not from the order of its terms; the result after tax has no line of its own in
    // the document, so it gets none.
    for (const Case& c : std::vector<Case>{
             {"expenses", "Bruto-marge", "1000.00", "300.00", "gross_margin"},
             {"financial", "Resultaat voor belastingen", "800.00", "300.00", "result_before_tax"},
             {"financial", "Resultaat na belastingen", "740.00", "300.00", nullptr},
             {"assets", "Verschil", "740.00", "300.00", nullptr},  // 1300.00 in the bank, 560.00 owed
             // Without a formula that reads, a calculated section has no figure.
             {"expenses", "Tussenkop", nullptr, nullptr, nullptr},
             {"expenses", "Oud", nullptr, nullptr, nullptr}}) {
        const json& group = std::string(c.group) == "assets" ? doc["balance"]["assets"] : pl[c.group];
        const json s = section(group, c.label);
        // A label that is not found gives null, and reading members of a const null fails hard, so
        // the test stops here with the label in its message.
        ASSERT_TRUE(s.is_object()) << c.label;
        EXPECT_EQ(s["current_total"], c.current) << c.label;
        EXPECT_EQ(s["previous_total"], c.previous) << c.label;
        // The default is a JSON null, so a section without the member compares equal to the
        // nullptr in the table.
        EXPECT_EQ(s.value("same_as", json()), c.same_as) << c.label;
        EXPECT_EQ(s["accounts"], json::array()) << c.label;
    }
    // They add nothing to their group's totals, and the results stay as they were.
    EXPECT_EQ(pl["expenses"]["total_current"], "200.00");
    EXPECT_EQ(pl["financial"]["total_current"], "0");
    EXPECT_EQ(pl["result_before_tax"]["current"], "800.00");
    EXPECT_EQ(doc["balance"]["assets"]["total_current"], "1300.00");
    // The tax account is held by its section, so it is not listed as left out.
    EXPECT_EQ(pl["unmapped_accounts"], json::array());

    // Printed: each figure once; a section without a figure is a label alone.
    const std::string text = pdf_text(books, "/pdf?fiscal_year=2024");
    // The section repeats the result before tax, which the report prints anyway, so the label may
    // appear once and not twice.
    EXPECT_EQ(occurrences(text, "Resultaat voor belastingen"), 1u) << text;
    EXPECT_NE(line_with(text, "Resultaat na belastingen").find("740,00"), std::string::npos) << text;
    EXPECT_NE(line_with(text, "Verschil").find("740,00"), std::string::npos) << text;
    // The layout output pads with spaces, so both ends are trimmed before the comparison. What
    // remains must be the bare label, which proves that no amount or dash stands beside it. If the
    // label is absent the string stays empty and the comparison fails.
    std::string label_alone = line_with(text, "Tussenkop");
    label_alone.erase(label_alone.find_last_not_of(' ') + 1);
    label_alone.erase(0, label_alone.find_first_not_of(' '));
    EXPECT_EQ(label_alone, "Tussenkop");
}

// Shows one stakeholder with a capital account and one without. The debit on 0500 is Jan's
// withdrawal, and its credit on a cost account is what creates the result that the two share.
TEST(AnnualReportDocument, EquityStatementPerStakeholder) {
    Books books;
    books.apply_template();
    books.map("7000", "Kostprijs", "Kostprijs van de omzet");
    books.map("0500", "Kapitaal Jan", "Eigen vermogen");
    books.book(2024, "0500", "7000", "1000.00");  // result 1000.00, a withdrawal of 1000.00
    db_exec(books.db, "INSERT INTO stakeholders (id, company_id, name, share_pct, capital_account_id, "
                      "interest_rate_pct, sort_order) VALUES ('s-jan','default','Jan','60','0500','1',1),"
                      "('s-piet','default','Piet','40',NULL,NULL,2)");
    const json doc = books.ok("/generate?fiscal_year=2024");
    ASSERT_EQ(doc["stakeholders"].size(), 2u);
    // Jan's closing balance is 0 - 1000.00 + 0 + 0 + 600.00 = -400.00, where 600.00 is 60 percent
    // of the result. It may go below zero.
    EXPECT_EQ(doc["stakeholders"][0]["capital_mutation"].dump(),
              R"({"opening_balance":"0","withdrawals":"1000.00","deposits":"0","interest":"0",)"
              R"("share_of_result":"600.00","closing_balance":"-400.00"})");
    // Piet has NULL for both his capital account and his interest rate. The rate is reported as
    // "0", and his 40 percent of the result, 400.00, makes up the whole closing balance.
    EXPECT_EQ(doc["stakeholders"][1]["interest_rate_pct"], "0");
    EXPECT_EQ(doc["stakeholders"][1]["capital_mutation"]["share_of_result"], "400.00");
    EXPECT_EQ(doc["stakeholders"][1]["capital_mutation"]["closing_balance"], "400.00");
}

// No template is applied: the schedule comes from the fixed_assets table alone. Depreciation is
// shown as a negative amount, so book value is cost plus depreciation.
TEST(AnnualReportDocument, FixedAssetScheduleRollsForward) {
    Books books;
    db_exec(books.db,
            "INSERT INTO fixed_assets (id, company_id, description, category, purchase_date, purchase_price, "
            "depreciation_years, disposed_date) VALUES "
            "('a1','default','Laptop','Inventaris','2024-03-15','1000.00',5,NULL),"
            "('a2','default','Bus','Vervoer','2020-01-01','1000.00',5,'2025-06-30'),"
            "('a3','default','Kapot','Vervoer','15-03-2024','500.00',5,NULL)");
    struct Case {
        int year;
        const char* category;
        std::vector<std::pair<const char*, const char*>> figures;
    };
    // The laptop loses 1000.00 / 5 = 200.00 a year. Bought on 15 March 2024, it is charged for ten
    // months, March included: 200.00 * 10 / 12 = 166.67. In 2025 a full 200.00 follows, to 366.67,
    // which leaves 633.33. The bus, bought in January 2020, was fully written off by the end of
    // 2024, so 2025 adds 0.00.
    for (const Case& c : std::vector<Case>{
             {2024, "Inventaris", {{"additions", "1000.00"}, {"depreciation_this_year", "-166.67"},
                                   {"closing_depreciation", "-166.67"}, {"closing_book_value", "833.33"},
                                   {"depreciation_pct", "20"}}},
             {2025, "Inventaris", {{"opening_cost", "1000.00"}, {"opening_depreciation", "-166.67"},
                                   {"opening_book_value", "833.33"}, {"depreciation_this_year", "-200.00"},
                                   {"closing_cost", "1000.00"}, {"closing_depreciation", "-366.67"},
                                   {"closing_book_value", "633.33"}}},
             // Disposed in the year: cost and its depreciation leave together.
             {2025, "Vervoer", {{"opening_cost", "1000.00"}, {"opening_depreciation", "-1000.00"},
                                {"disposals", "1000.00"}, {"depreciation_this_year", "0.00"},
                                {"closing_cost", "0"}, {"closing_depreciation", "0.00"},
                                {"closing_book_value", "0.00"}}}}) {
        const json doc = books.ok("/generate?fiscal_year=" + std::to_string(c.year));
        json found;
        for (const auto& category : doc["fixed_assets"]["categories"]) {
            // Stays null when no category has the name, which the check after the loop reports
            // together with the year.
            if (category["name"] == c.category) found = category;
        }
        ASSERT_TRUE(found.is_object()) << c.year << " " << c.category;
        // Only the figures named in the table are compared; the other members of the category are
        // left unchecked.
        for (const auto& [key, value] : c.figures) {
            EXPECT_EQ(found[key], value) << c.year << " " << c.category << " " << key;
        }
        // The asset with an unreadable purchase date is in neither list.
        EXPECT_EQ(doc["fixed_assets"]["assets"].size(), 2u);
    }
}

// Reads the PDF with pdfinfo and pdftotext, first for the default company size and then for
// "groot", which adds a section of text.
TEST(AnnualReportPdf, PrintsTheReport) {
    Books books;
    books.apply_template();
    books.map("3000", "Voorraad", "Voorraden");
    books.map("7000", "Kostprijs", "Kostprijs van de omzet");
    books.book(2024, "3000", "7000", "250.00");
    db_exec(books.db, "UPDATE companies SET name = 'Mijn Administratie' WHERE id = 'default'");

    // Both calls write to the same path, so the second replaces the first report. Everything to be
    // learnt from the first file has to be read before the second fetch.
    const auto fetch = [&](const std::string& path) {
        auto r = books.call("GET", path);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type"), "application/pdf");
        const auto file = std::filesystem::path(books.db).replace_extension(".report.pdf");
        std::ofstream(file, std::ios::binary) << r.body;
        return std::pair{r, file};
    };
    const auto [reply, file] = fetch("/pdf?fiscal_year=2024");
    EXPECT_EQ(reply.header("content-disposition"), "inline; filename=\"jaarrekening-2024-default.pdf\"");
    const std::string info = run("pdfinfo '" + file.string() + "'");
    // pdfinfo prints the properties of the document, here the page size and the title with the
    // year and the company name set above.
    EXPECT_NE(info.find("A4"), std::string::npos) << info;
    EXPECT_NE(info.find("Jaarrekening 2024 \u2014 Mijn Administratie"), std::string::npos) << info;
    const std::string text = run("pdftotext -layout '" + file.string() + "' -");
    // The stock appears as 250,00 and the negative cost as (250,00): the printed form uses a
    // decimal comma, and parentheses in place of a minus sign.
    for (const std::string expected :
         {"Pagina 1", "Pagina 2", "Balans per 31 december 2024", "Totaal activa", "250,00", "(250,00)",
          "Winst- en verliesrekening over 2024", "Gegenereerd op ", "Bestemming van het resultaat",
          "Aard van de bedrijfsactiviteiten"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
    EXPECT_EQ(text.find("Continuïteitsverklaring"), std::string::npos);

    db_exec(books.db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default','company_size','groot')");
    // The size is changed in the settings and not in the request, so the same path now gives the
    // longer report.
    const auto [big, big_file] = fetch("/pdf?fiscal_year=2024");
    EXPECT_NE(run("pdftotext '" + big_file.string() + "' -").find("Continuïteitsverklaring"), std::string::npos);
}

// Checks that a reader meets the warning before the figures it concerns, and that it disappears
// once the accounts are mapped.
TEST(AnnualReportPdf, NamesLeftOutAccountsBeforeTheFiguresAndPrintsTheGrossMarginOnce) {
    Books books;
    book_partly_mapped(books);
    const std::string title_page = pdf_text(books, "/pdf?fiscal_year=2024", 1, 1);
    EXPECT_NE(title_page.find("Niet ingedeelde rekeningen"), std::string::npos) << title_page;
    // Each account on a line of its own with its amounts; a credit balance in parentheses.
    for (const auto& [account, amount] : std::vector<std::pair<std::string, std::string>>{
             {"0600 Winst vorige boekjaren", "(3.105,00)"},
             {"1300 Debiteuren", " 3.105,00"},
             {"1600 Crediteuren", "(420,00)"},
             {"4000 Inkopen", " 400,00"},
             {"4100 Inkoop diensten", " 20,00"}}) {
        EXPECT_NE(line_with(title_page, account).find(amount), std::string::npos) << account << ": " << title_page;
    }
    // The accounts 99900 and 4990 carry 10.00 but are excluded by rule, so the note leaves them
    // out.
    EXPECT_EQ(title_page.find("Tussenrekening"), std::string::npos);
    EXPECT_EQ(title_page.find("uitzoeken"), std::string::npos);
    EXPECT_EQ(title_page.find("Balans per 31 december"), std::string::npos);

    const std::string text = pdf_text(books, "/pdf?fiscal_year=2024");
    EXPECT_LT(text.find("Niet ingedeelde rekeningen"), text.find("Balans per 31 december 2024"));
    // The gross margin has a line of its own and also a calculated section with that label. The
    // section must not be printed as well.
    EXPECT_EQ(occurrences(text, "Bruto-marge"), 1u) << text;
    // 1.000,00 is the revenue with no cost taken off, because the costs are still unmapped. After
    // map_the_rest the same line reads 1.000,00 - 420,00 = 580,00.
    EXPECT_NE(line_with(text, "Bruto-marge").find("1.000,00"), std::string::npos) << line_with(text, "Bruto-marge");

    // Everything mapped: no note, and the balance sheet opens page 2 as before.
    map_the_rest(books);
    const std::string complete = pdf_text(books, "/pdf?fiscal_year=2024");
    EXPECT_EQ(complete.find("Niet ingedeelde rekeningen"), std::string::npos);
    // Asks for page 2 alone, so the heading has to be on that page; the note had taken its room on
    // the title page.
    EXPECT_NE(pdf_text(books, "/pdf?fiscal_year=2024", 2, 2).find("Balans per 31 december 2024"), std::string::npos);
    EXPECT_EQ(occurrences(complete, "Bruto-marge"), 1u);
    EXPECT_NE(line_with(complete, "Bruto-marge").find("580,00"), std::string::npos);
}

// Calls the two formatting functions directly, without a server.
TEST(AnnualReportPdf, AmountsAndFileNamesArePrintedSafely) {
    struct Case {
        const char* amount;
        const char* printed;
    };
    // Amounts are rounded to two decimals, with a dot between thousands. The dash is for an amount
    // that is zero before rounding: 0.004 rounds to "0,00" but is no dash, and -0.004 keeps its
    // parentheses. Text that is no number prints as a dash.
    for (const Case& c : std::vector<Case>{{"1234567.891", "1.234.567,89"},
                                           {"-250", "(250,00)"},
                                           {"0", "-"},
                                           {"0.00", "-"},
                                           {"0.004", "0,00"},
                                           {"-0.004", "(0,00)"},
                                           {"12.5", "12,50"},
                                           {"999", "999,00"},
                                           {"abc", "-"}}) {
        EXPECT_EQ(ar::format_report_amount(std::string_view(c.amount)), c.printed) << c.amount;
    }
    EXPECT_EQ(ar::annual_report_pdf_file_name(2024, "acme"), "jaarrekening-2024-acme.pdf");
    // The quote, the slash, the carriage return and the line feed each become one underscore,
    // hence two at the end. The name is sent between quotes in the Content-Disposition header,
    // where a quote would end the name and a line break would end the header.
    EXPECT_EQ(ar::annual_report_pdf_file_name(2024, "a\"b/c\r\n"), "jaarrekening-2024-a_b_c__.pdf");
}

}  // namespace
