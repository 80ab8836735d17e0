// The automatic assignment of mappings over HTTP keeps every account on its own side of
// the annual report: on each built-in chart with the legal-form template, a balance-sheet
// account lands only in a balance section and a profit-and-loss account only in a profit
// and loss section, and no profit-and-loss account is left out (the purchases and wages
// that only the first digit would place find their section by the suggestion rules); a
// van, its depreciation and the depreciation of the inventory stay fixed assets, so the
// report's result before tax is the books' result.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memorial_entry.hpp"
#include "test_server.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

constexpr const char* kCharts[] = {"algemeen", "bouw",      "creatief", "detailhandel", "groothandel",
                                   "horeca",   "transport", "verhuur",  "zorg",         "zzp-dienst"};

struct Books {
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    HttpResult call(const std::string& method, const std::string& path, const json& body = nullptr) const {
        return server.client().request(method, path, body.is_null() ? std::string() : body.dump(), admin);
    }
    json ok(const std::string& method, const std::string& path, const json& body = nullptr) const {
        auto r = call(method, path, body);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }

    // A company on a built-in chart with the legal-form template's sections, auto-assigned.
    json assigned(const std::string& company, const std::string& chart) const {
        create_company(db, company, company);
        ok("POST", "/api/v1/coa-templates/apply", {{"company_id", company}, {"template_id", chart}});
        ok("POST", "/api/v1/annual-report/apply-template?legal_form=bv&company_id=" + company);
        return ok("POST", "/api/v1/annual-report/auto-assign-mappings", {{"company_id", company}});
    }

    std::int64_t count(const std::string& sql) const { return db_scalar(db, sql); }

    // The accounts of the company mapped onto the other side, "id type parent" each.
    std::string on_the_wrong_side(const std::string& company) const {
        return db_text(db, "SELECT IFNULL(group_concat(la.id || ' ' || la.account_type || ' ' || s.parent, ', '), '') "
                           "FROM annual_report_section_accounts sa JOIN annual_report_sections s ON s.id = "
                           "sa.section_id JOIN ledger_accounts la ON la.company_id = sa.company_id AND la.id = "
                           "sa.account_id WHERE sa.company_id = '" + company + "' AND NOT ((la.account_type = "
                           "'Balance' AND s.parent LIKE 'balance\\_%' ESCAPE '\\') OR (la.account_type = "
                           "'ProfitLoss' AND s.parent LIKE 'pl\\_%' ESCAPE '\\'))");
    }
    std::string section_of(const std::string& company, const std::string& account) const {
        return db_text(db, "SELECT IFNULL((SELECT s.label FROM annual_report_section_accounts sa JOIN "
                           "annual_report_sections s ON s.id = sa.section_id WHERE sa.company_id = '" + company +
                               "' AND sa.account_id = '" + account + "'), '-')");
    }

    // A memorial entry of 30 June 2024.
    void book(const std::string& company, const std::vector<EntryLine>& lines) const {
        ok("POST", "/api/v1/journals/book?force=true", memorial_entry(company, 2024, 6, "2024-06-30", lines));
    }
};

}  // namespace

TEST(AutoAssignSides, EveryBuiltInChartKeepsEachAccountOnItsSide) {
    Books books;
    for (const char* chart : kCharts) {
        const std::string company = std::string("c-") + chart;
        const json outcome = books.assigned(company, chart);
        EXPECT_EQ(books.on_the_wrong_side(company), "") << chart;
        // Every account of the chart is either mapped or counted as passed over.
        const auto accounts = books.count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = '" + company + "'");
        EXPECT_EQ(outcome.value("added", std::int64_t{-1}) + outcome.value("skipped_no_match", std::int64_t{-1}), accounts)
            << chart << ": " << outcome.dump();
        EXPECT_EQ(books.count("SELECT COUNT(*) FROM annual_report_section_accounts WHERE company_id = '" + company + "'"),
                  outcome.value("added", std::int64_t{-1}))
            << chart;
        EXPECT_EQ(db_text(books.db, "SELECT IFNULL(group_concat(id, ', '), '') FROM ledger_accounts la WHERE "
                                    "company_id = '" + company + "' AND account_type = 'ProfitLoss' AND NOT EXISTS "
                                    "(SELECT 1 FROM annual_report_section_accounts sa WHERE sa.company_id = "
                                    "la.company_id AND sa.account_id = la.id)"),
                  "")
            << chart << ": profit-and-loss accounts left unmapped";
    }
    // What a description keyword would have expensed is a fixed asset; the tenants'
    // receivable, which the keyword "huur" points to the housing costs, is a receivable.
    struct Case {
        std::string company;
        std::string account;
        std::string section;
    };
    for (const Case& c : std::vector<Case>{{"c-groothandel", "04000", "Materiele vaste activa"},
                                           {"c-groothandel", "04100", "Materiele vaste activa"},
                                           {"c-groothandel", "02100", "Materiele vaste activa"},
                                           {"c-transport", "04000", "Materiele vaste activa"},
                                           {"c-verhuur", "01100", "Materiele vaste activa"},
                                           {"c-verhuur", "13000", "Handelsdebiteuren"},
                                           {"c-groothandel", "48000", "Afschrijvingen"},
                                           {"c-groothandel", "40000", "Kostprijs van de omzet"},
                                           {"c-algemeen", "43000", "Huisvestingskosten"},
                                           {"c-groothandel", "44100", "Vervoerskosten"},
                                           {"c-groothandel", "80000", "Netto-omzet"}}) {
        EXPECT_EQ(books.section_of(c.company, c.account), c.section) << c.company << " " << c.account;
    }
}

TEST(AutoAssignSides, TheAnnualReportsResultIsTheBooksResult) {
    Books books;
    const std::string company = "handel";
    books.assigned(company, "groothandel");
    db_exec(books.db, "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES ('" + company +
                          "', 'MEMO', 'Memoriaal', 'Memorial')");
    // A van bought and depreciated, a sale with VAT, the rent and the insurance.
    books.book(company, {{"04000", "30000.00", "Debit"}, {"11000", "30000.00", "Credit"}});
    books.book(company, {{"48000", "6000.00", "Debit"}, {"04100", "6000.00", "Credit"}});
    books.book(company, {{"02000", "5000.00", "Debit"}, {"11000", "5000.00", "Credit"}});
    books.book(company, {{"48000", "1000.00", "Debit"}, {"02100", "1000.00", "Credit"}});
    books.book(company, {{"13000", "12100.00", "Debit"}, {"80000", "10000.00", "Credit"}, {"15010", "2100.00", "Credit"}});
    books.book(company, {{"43100", "1200.00", "Debit"}, {"11000", "1200.00", "Credit"}});
    books.book(company, {{"47200", "350.55", "Debit"}, {"11000", "350.55", "Credit"}});
    // Purchases, wages and other costs, which no keyword places.
    books.book(company, {{"40000", "4000.00", "Debit"}, {"15200", "840.00", "Debit"}, {"16000", "4840.00", "Credit"}});
    books.book(company, {{"46100", "2500.00", "Debit"}, {"46200", "450.25", "Debit"}, {"11000", "2950.25", "Credit"}});
    books.book(company, {{"47990", "99.99", "Debit"}, {"11000", "99.99", "Credit"}});

    // The books' result: credits less debits of the profit-and-loss lines.
    const std::string books_result = db_text(
        books.db, "SELECT printf('%.2f', SUM(CASE l.debit_credit WHEN 'Credit' THEN CAST(l.amount AS REAL) ELSE "
                  "-CAST(l.amount AS REAL) END)) FROM transaction_lines l JOIN ledger_accounts a ON a.company_id = "
                  "l.company_id AND a.id = l.account_id WHERE l.company_id = '" + company +
                      "' AND a.account_type = 'ProfitLoss'");
    EXPECT_EQ(books_result, "-5600.79");

    const json doc = books.ok("GET", "/api/v1/annual-report/generate?fiscal_year=2024&company_id=" + company);
    EXPECT_EQ(doc["profit_loss"]["result_before_tax"]["current"], "-5600.79") << doc["profit_loss"].dump();
    // Every profit-and-loss account booked is in the report, and no balance account in its figures.
    EXPECT_EQ(doc["profit_loss"]["unmapped_accounts"], json::array()) << doc["profit_loss"]["unmapped_accounts"].dump();
}
