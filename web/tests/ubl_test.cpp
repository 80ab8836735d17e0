// E-invoices over HTTP: the UBL document of a sales booking, its preview, the refusals
// and XML safety of free text.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// xmllint's complaints about the document ("" when it is well-formed).
std::string xml_problems(const std::string& xml) {
    TempDir dir;
    const auto file = dir.path() / "invoice.xml";
    std::ofstream(file, std::ios::binary) << xml;
    return run("xmllint --noout '" + file.string() + "' 2>&1");
}

class Ubl : public ::testing::Test {
protected:
    Ubl() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {
        db_exec(db_,
                "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                "('default', '1300', 'Debiteuren', 'Balance'), ('default', '8000', 'Omzet', 'ProfitLoss'),"
                "('default', '1600', 'Te betalen btw', 'Balance'), ('default', '4000', 'Inkoop', 'ProfitLoss');"
                "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                "('default', 'VK', 'Verkoop', 'Sales'), ('default', 'IK', 'Inkoop', 'Purchase');"
                "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) VALUES ('default', 'H', "
                "'Hoog', '21', '1600');"
                "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R1', 'Klant & Zn');");
    }

    void book(std::int64_t id, const std::string& journal, const std::string& description,
              const std::vector<std::string>& lines) {
        std::string quoted;
        for (char c : description) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        db_exec(db_, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                     "date) VALUES ('default', " + std::to_string(id) + ", '" + journal + "', '" + quoted +
                         "', 1, 2024, '2024-01-31')");
        int nr = 0;
        for (const auto& l : lines) {
            db_exec(db_, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                         "effective_date, description, amount, debit_credit, relation_id) VALUES ('default', " +
                             std::to_string(id) + ", " + std::to_string(++nr) + ", " + l + ")");
        }
    }
    HttpResult get(const std::string& path) const { return server_.client().get(path, session_headers(admin_)); }

    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

}  // namespace

TEST_F(Ubl, SalesBookingBecomesAWellFormedInvoiceAndItsPreview) {
    book(1, "VK", "Verkoop januari",
         {"'1300', '2024-01-31', 'd', '1210.00', 'Debit', 'R1'", "'8000', '2024-01-31', 'c', '1000.00', 'Credit', NULL",
          "'1600', '2024-01-31', 'c', '210.00', 'Credit', NULL"});
    const auto r = get("/api/v1/ubl?id=1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/xml; charset=utf-8");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"invoice-INV-2024-000001.xml\"");
    for (const std::string expected :
         {"\n  <cbc:DueDate>2024-03-01</cbc:DueDate>\n", "\n        <cbc:Percent>21.00</cbc:Percent>\n",
          "\n    <cbc:PayableAmount currencyID=\"EUR\">1210.00</cbc:PayableAmount>\n",
          "<cac:PartyName><cbc:Name>Klant &amp; Zn</cbc:Name></cac:PartyName>",
          "\n        <cbc:ID>S</cbc:ID>\n"}) {
        EXPECT_NE(r.body.find(expected), std::string::npos) << expected;
    }
    EXPECT_TRUE(r.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Invoice "));
    EXPECT_EQ(xml_problems(r.body), "");

    const auto preview = get("/api/v1/ubl/preview?id=1");
    ASSERT_EQ(preview.status, 200);
    EXPECT_EQ(preview.body.substr(0, 12), "{\"filename\":");
    const auto body = json::parse(preview.body);
    EXPECT_EQ(body["filename"], "invoice-INV-2024-000001.xml");
    EXPECT_EQ(body["xml"], r.body);
    EXPECT_EQ(body["size_bytes"], r.body.size());
}

TEST_F(Ubl, RefusesWhatIsNoSalesInvoiceAndKeepsFreeTextSafe) {
    book(2, "IK", "Inkoop", {"'4000', '2024-01-31', 'd', '100', 'Debit', NULL", "'1300', '2024-01-31', 'c', '100', 'Credit', NULL"});
    auto r = get("/api/v1/ubl?id=2");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.ubl.not_sales_journal");
    r = get("/api/v1/ubl?id=999");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.not_found");

    // A control character XML 1.0 forbids is dropped; markup characters are escaped. Net
    // 200.00 with VAT 0.01 rounds to 0.00 % (category Z); without relation the buyer is anonymous.
    book(3, "VK", "Bon \x18<b>&'x'",
         {"'1300', '2024-01-31', 'd', '200.01', 'Debit', NULL", "'8000', '2024-01-31', 'c', '200.00', 'Credit', NULL",
          "'1600', '2024-01-31', 'c', '0.01', 'Credit', NULL"});
    r = get("/api/v1/ubl?id=3");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(xml_problems(r.body), "");
    EXPECT_NE(r.body.find("<cbc:Note>Bon &lt;b&gt;&amp;&apos;x&apos;</cbc:Note>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<cbc:Percent>0.00</cbc:Percent>"), std::string::npos);
    EXPECT_NE(r.body.find("\n        <cbc:ID>Z</cbc:ID>\n"), std::string::npos);
    EXPECT_NE(r.body.find("<cbc:Name>Onbekende afnemer</cbc:Name>"), std::string::npos);
}
