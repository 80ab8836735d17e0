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

constexpr const char* kBase = "/api/v1/annual-report";

struct Books {
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    HttpResult call(const std::string& method, const std::string& path, const Headers& headers = {}) const {
        return server.client().request(method, kBase + path, "", headers.empty() ? admin : headers);
    }
    std::string error_key(const HttpResult& r) const {
        return json::parse(r.body, nullptr, false).value("error_key", std::string());
    }
    json ok(const std::string& path) const {
        auto r = call("GET", path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    void apply_template() const { ASSERT_EQ(call("POST", "/apply-template?legal_form=bv").status, 200); }

    // Maps an account (created when missing) into the template section with `label`.
    void map(const std::string& account, const std::string& description, const std::string& label) const {
        db_exec(db, "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('default','" + account + "','" + description + "','Balance');"
                    "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, sort_order) "
                    "SELECT id, 'default', '" + account + "', 0 FROM annual_report_sections WHERE company_id = "
                    "'default' AND label = '" + label + "'");
    }

    // A posted journal entry of two lines through the booking route.
    void book(int year, const std::string& debit, const std::string& credit, const std::string& amount) const {
        db_exec(db, "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
                    "VALUES ('default','MEMO','Memoriaal','Memorial')");
        const std::string date = std::to_string(year) + "-06-30";
        json line = {{"effective_date", date}, {"description", "regel"}, {"amount", amount}};
        json debit_line = line, credit_line = line;
        debit_line.update(json{{"line_nr", 1}, {"account_id", debit}, {"debit_credit", "Debit"}});
        credit_line.update(json{{"line_nr", 2}, {"account_id", credit}, {"debit_credit", "Credit"}});
        json t = {{"company_id", "default"}, {"id", 0},           {"journal_id", "MEMO"},
                  {"description", "boeking"}, {"period_number", 6}, {"fiscal_year", year},
                  {"date", date},             {"lines", json::array({debit_line, credit_line})}};
        auto r = server.client().request("POST", "/api/v1/journals/book?force=true", t.dump(), admin);
        ASSERT_EQ(r.status, 200) << r.body;
    }
};

// The section of a group with the given label (null when absent).
json section(const json& group, const std::string& label) {
    for (const auto& s : group["sections"]) {
        if (s["label"] == label) return s;
    }
    return nullptr;
}

std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// Runs a command and answers its standard output.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

TEST(AnnualReportTemplate, ApplyWritesSectionsAndTextsOnce) {
    Books books;
    // A text of the company under another key stays; a template key is overwritten.
    db_exec(books.db,
            "INSERT INTO annual_report_texts (company_id, key, value, updated_at) VALUES "
            "('default', 'eigen_notitie', 'blijft', datetime('now')), "
            "('default', 'off_balance_obligations', 'oud', datetime('now'))");

    auto first = books.call("POST", "/apply-template?legal_form=bv");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, R"({"status":"applied","legal_form":"bv","sections_created":23,"texts_created":7})");

    struct Row {
        const char* parent;
        const char* label;
        int sort_order;
    };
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
    EXPECT_EQ(db_text(books.db, "SELECT calculated || '/' || show_detail || '/' || calculated_formula FROM "
                                "annual_report_sections WHERE label = 'Bruto-marge'"),
              "1/0/pl_revenue - pl_cost_of_sales");
    EXPECT_EQ(db_text(books.db, "SELECT value FROM annual_report_texts WHERE key = 'legal_form'"), "Besloten vennootschap");
    EXPECT_EQ(db_text(books.db, "SELECT value FROM annual_report_texts WHERE key = 'off_balance_obligations'"), "");
    EXPECT_EQ(db_text(books.db, "SELECT value FROM annual_report_texts WHERE key = 'eigen_notitie'"), "blijft");

    // A second apply, with any code, is refused and changes nothing.
    auto again = books.call("POST", "/apply-template?legal_form=vof");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(books.error_key(again), "error.already_exists");
    EXPECT_NE(again.body.find("AnnualReportTemplate 'default' already exists"), std::string::npos) << again.body;
    EXPECT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM annual_report_sections"), 23);
    EXPECT_EQ(db_text(books.db, "SELECT value FROM annual_report_texts WHERE key = 'legal_form'"), "Besloten vennootschap");
}

TEST(AnnualReportTemplate, RefusesUnknownCodesMissingCompaniesAndMissingRights) {
    Books books;
    for (const std::string code : {"BV", "%20bv", "coöperatie"}) {
        auto r = books.call("POST", "/apply-template?legal_form=" + code);
        EXPECT_EQ(r.status, 400) << code;
        EXPECT_EQ(books.error_key(r), "error.validation") << r.body;
    }
    auto upper = books.call("POST", "/apply-template?legal_form=BV");
    EXPECT_EQ(json::parse(upper.body).value("error", std::string()),
              "Invalid legal_form 'BV' (must be one of: eenmanszaak, vof, maatschap, cv, bv, nv, stichting, "
              "vereniging, cooperatie)");

    auto missing = books.call("POST", "/apply-template");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body.rfind("Failed to deserialize query string: ", 0), 0u) << missing.body;

    // A member without "ledger.manage" may not apply a template.
    create_company(books.db, "acme", "Acme");
    const auto klant = session_headers(create_user_with_session(books.db, "klant", {{"acme", "Klant"}}, {"acme"}));
    auto denied = books.call("POST", "/apply-template?legal_form=bv&company_id=acme", klant);
    EXPECT_EQ(denied.status, 400) << denied.body;
    EXPECT_EQ(books.error_key(denied), "error.permission_denied");
    // Nor reach a company that is not theirs.
    EXPECT_EQ(books.call("POST", "/apply-template?legal_form=bv&company_id=default", klant).status, 403);
    EXPECT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM annual_report_sections"), 0);
    EXPECT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM annual_report_texts"), 0);
}

TEST(AnnualReportTemplate, ConcurrentAppliesWriteOneTemplate) {
    Books books;
    int statuses[2] = {0, 0};
    {
        std::jthread a([&] { statuses[0] = books.call("POST", "/apply-template?legal_form=bv").status; });
        std::jthread b([&] { statuses[1] = books.call("POST", "/apply-template?legal_form=nv").status; });
    }
    EXPECT_EQ(std::min(statuses[0], statuses[1]), 200);
    EXPECT_EQ(std::max(statuses[0], statuses[1]), 409);
    EXPECT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM annual_report_sections"), 23);
    EXPECT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM annual_report_texts"), 7);
}

TEST(AnnualReportDocument, QueryIsDecodedStrictly) {
    Books books;
    struct Case {
        const char* path;
        const char* contains;
    };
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

TEST(AnnualReportDocument, EmptyBooksGiveABalancedDocument) {
    Books books;
    books.apply_template();
    const json doc = books.ok("/generate?fiscal_year=2024");
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"company_id", "company_name", "company_city", "legal_form",
                                                      "company_size", "fiscal_year", "previous_year", "generated_at",
                                                      "balance", "profit_loss", "texts", "stakeholders",
                                                      "fixed_assets"}));
    EXPECT_EQ(doc["previous_year"], 2023);
    EXPECT_EQ(doc["legal_form"], "Besloten vennootschap");
    EXPECT_EQ(doc["texts"]["legal_form"], "Besloten vennootschap");
    EXPECT_EQ(doc["company_size"], "klein");
    EXPECT_EQ(doc["balance"]["check"].dump(),
              R"({"assets_current":"0","liabilities_current":"0","assets_previous":"0","liabilities_previous":"0",)"
              R"("diff_current":"0","diff_previous":"0","balanced_current":true,"balanced_previous":true})");
    EXPECT_EQ(doc["fixed_assets"].dump(), R"({"categories":[],"assets":[]})");
    const std::string at = doc["generated_at"];
    EXPECT_TRUE(at.ends_with("+00:00")) << at;  // tests run with TZ=UTC
    EXPECT_EQ(at.find('Z'), std::string::npos) << at;
    EXPECT_EQ(keys_of(doc["profit_loss"]), (std::vector<std::string>{"revenue", "cost_of_sales", "gross_margin",
                                                                     "expenses", "operating_result", "financial",
                                                                     "result_before_tax"}));
    // The calculated gross-margin section carries no figures.
    const json margin = section(doc["profit_loss"]["expenses"], "Bruto-marge");
    const json expected = {{"id", margin["id"]},         {"label", "Bruto-marge"},    {"show_detail", false},
                           {"calculated", true},         {"current_total", "0"},      {"previous_total", "0"},
                           {"accounts", json::array()}};
    EXPECT_EQ(margin, expected);
}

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
    EXPECT_EQ(doc["profit_loss"]["cost_of_sales"]["total_current"], "-250.00");
    EXPECT_EQ(doc["profit_loss"]["gross_margin"]["current"], "250.00");
    EXPECT_EQ(doc["profit_loss"]["result_before_tax"]["current"], "250.00");
    EXPECT_EQ(doc["balance"]["check"]["diff_current"], "250.00");
    EXPECT_EQ(doc["balance"]["check"]["balanced_current"], false);
    EXPECT_EQ(doc["balance"]["post_result_destination"], false);
    EXPECT_FALSE(section(doc["balance"]["liabilities"], "Eigen vermogen").contains("post_result_destination"));

    const json posted = books.ok("/generate?fiscal_year=2024&post_result_destination=true");
    const json equity = section(posted["balance"]["liabilities"], "Eigen vermogen");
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
    EXPECT_EQ(section(twice["balance"]["liabilities"], "EIGEN VERMOGEN")["current_total"], "0");
    EXPECT_EQ(twice["balance"]["liabilities"]["total_current"], "250.00");
    EXPECT_EQ(twice["balance"]["check"]["balanced_current"], true);
}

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
    EXPECT_EQ(kept["profit_loss"]["cost_of_sales"]["total_current"], "140.00");
    const json doc = books.ok("/generate?fiscal_year=2024&exclude_result_accounts=true");
    const json cos = doc["profit_loss"]["cost_of_sales"];
    EXPECT_EQ(section(cos, "Kostprijs van de omzet")["accounts"].size(), 1u);
    EXPECT_EQ(section(cos, "Kostprijs van de omzet")["accounts"][0]["account_id"], "7000");
    EXPECT_EQ(cos["total_current"], "40.00");
    EXPECT_EQ(doc["profit_loss"]["result_before_tax"]["current"], "-40.00");

    // Mapped into a balance section the account stays.
    db_exec(books.db, "UPDATE annual_report_section_accounts SET section_id = (SELECT id FROM annual_report_sections "
                      "WHERE label = 'Voorraden') WHERE account_id = '99910'");
    const json balance = books.ok("/generate?fiscal_year=2024&exclude_result_accounts=true");
    EXPECT_EQ(section(balance["balance"]["assets"], "Voorraden")["accounts"][0]["account_id"], "99910");
    EXPECT_EQ(section(balance["balance"]["assets"], "Voorraden")["current_total"], "100.00");
}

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
    EXPECT_EQ(doc["stakeholders"][0]["capital_mutation"].dump(),
              R"({"opening_balance":"0","withdrawals":"1000.00","deposits":"0","interest":"0",)"
              R"("share_of_result":"600.00","closing_balance":"-400.00"})");
    EXPECT_EQ(doc["stakeholders"][1]["interest_rate_pct"], "0");
    EXPECT_EQ(doc["stakeholders"][1]["capital_mutation"]["share_of_result"], "400.00");
    EXPECT_EQ(doc["stakeholders"][1]["capital_mutation"]["closing_balance"], "400.00");
}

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
            if (category["name"] == c.category) found = category;
        }
        ASSERT_TRUE(found.is_object()) << c.year << " " << c.category;
        for (const auto& [key, value] : c.figures) {
            EXPECT_EQ(found[key], value) << c.year << " " << c.category << " " << key;
        }
        // The asset with an unreadable purchase date is in neither list.
        EXPECT_EQ(doc["fixed_assets"]["assets"].size(), 2u);
    }
}

TEST(AnnualReportPdf, PrintsTheReport) {
    Books books;
    books.apply_template();
    books.map("3000", "Voorraad", "Voorraden");
    books.map("7000", "Kostprijs", "Kostprijs van de omzet");
    books.book(2024, "3000", "7000", "250.00");
    db_exec(books.db, "UPDATE companies SET name = 'Mijn Administratie' WHERE id = 'default'");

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
    EXPECT_NE(info.find("A4"), std::string::npos) << info;
    EXPECT_NE(info.find("Jaarrekening 2024 \u2014 Mijn Administratie"), std::string::npos) << info;
    const std::string text = run("pdftotext -layout '" + file.string() + "' -");
    for (const std::string expected :
         {"Pagina 1", "Pagina 2", "Balans per 31 december 2024", "Totaal activa", "250,00", "(250,00)",
          "Winst- en verliesrekening over 2024", "Gegenereerd op ", "Bestemming van het resultaat",
          "Aard van de bedrijfsactiviteiten"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
    EXPECT_EQ(text.find("Continuïteitsverklaring"), std::string::npos);

    db_exec(books.db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default','company_size','groot')");
    const auto [big, big_file] = fetch("/pdf?fiscal_year=2024");
    EXPECT_NE(run("pdftotext '" + big_file.string() + "' -").find("Continuïteitsverklaring"), std::string::npos);
}

TEST(AnnualReportPdf, AmountsAndFileNamesArePrintedSafely) {
    struct Case {
        const char* amount;
        const char* printed;
    };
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
    EXPECT_EQ(ar::annual_report_pdf_file_name(2024, "a\"b/c\r\n"), "jaarrekening-2024-a_b_c__.pdf");
}

}  // namespace
