// Peppol upload over HTTP: the booking proposal, the supplier match, the errors, and that
// nothing is stored.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

std::string invoice() {
    return read_text_file(std::filesystem::path(VORANDEL_SOURCE_DIR) / "tests/fixtures/audit/invoice_f2024_17.xml");
}

std::string multipart(const std::string& content, const std::string& field = "file") {
    return "--XyZb\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nx\r\n--XyZb\r\nContent-Disposition: "
           "form-data; name=\"" +
           field + "\"; filename=\"f.xml\"\r\nContent-Type: application/xml\r\n\r\n" + content + "\r\n--XyZb--\r\n";
}

class Peppol : public ::testing::Test {
protected:
    Peppol() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {}

    HttpResult upload(const std::string& body, const TestUser* user = nullptr) const {
        return server_.client().request("POST", "/api/v1/peppol/upload", body, session_headers(user ? *user : admin_),
                                        "multipart/form-data; boundary=XyZb");
    }

    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

}  // namespace

TEST_F(Peppol, InvoiceBecomesABookingProposal) {
    const auto before = db_scalar(db_, "SELECT COUNT(*) FROM relations") + db_scalar(db_, "SELECT COUNT(*) FROM transactions");
    const auto r = upload(multipart(invoice()));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = json::parse(r.body);
    EXPECT_EQ(j["document_type"], "invoice");
    EXPECT_EQ(j["filename"], "f.xml");
    EXPECT_EQ(j["matched_relation"], nullptr);
    EXPECT_EQ(j["new_relation_suggestion"]["vat_number"], "NL001234567B01");
    EXPECT_EQ(j["attachments"][0]["mime_code"], "application/pdf");
    EXPECT_EQ(j["draft"]["description"], "Factuur: Leverancier BV \xE2\x80\x94 F-2024-17");
    EXPECT_EQ(j["draft"]["date"], "2024-03-15");
    const auto& lines = j["draft"]["lines"];
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0]["account_id"], "47990");
    EXPECT_EQ(lines[0]["amount"], "100.00");
    EXPECT_EQ(lines[0]["debit_credit"], "Debit");
    EXPECT_EQ(lines[1]["account_id"], "15030");
    EXPECT_EQ(lines[1]["description"], "BTW voorbelasting");
    EXPECT_EQ(lines[1]["amount"], "21.00");
    EXPECT_EQ(lines[1]["debit_credit"], "Debit");
    EXPECT_FALSE(lines[1].contains("vat_percent"));
    EXPECT_EQ(lines[2]["line_nr"], 3);
    EXPECT_EQ(lines[2]["account_id"], "16000");
    EXPECT_EQ(lines[2]["description"], "Crediteur: Leverancier BV");
    EXPECT_EQ(lines[2]["amount"], "121.00");
    EXPECT_EQ(lines[2]["debit_credit"], "Credit");
    EXPECT_EQ(lines[2]["invoice_ref"], "F-2024-17");
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations") + db_scalar(db_, "SELECT COUNT(*) FROM transactions"),
              before);

    // A relation with the supplier's VAT id is matched, whatever its name.
    db_exec(db_, "INSERT INTO relations (company_id, id, name, tax_registration_country, tax_ident) VALUES "
                 "('default', 'LEV1', 'Andere naam', 'NL', 'NL001234567B01')");
    const auto matched = json::parse(upload(multipart(invoice())).body);
    EXPECT_EQ(matched["matched_relation"]["id"], "LEV1");
    EXPECT_EQ(matched["new_relation_suggestion"], nullptr);
    EXPECT_EQ(matched["draft"]["lines"][2]["relation_id"], "LEV1");
}

TEST_F(Peppol, RefusalsCarryTheirKeys) {
    struct Case {
        std::string body;
        std::string key;
        std::string error;
    };
    auto xxe = invoice();
    xxe.replace(xxe.find("<Invoice "), 9, "<!DOCTYPE Invoice [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n<Invoice ");
    xxe.replace(xxe.find("Levering maart"), 14, "&x;");
    const Case cases[] = {
        {multipart("<Invoice/>"), "error.peppol.parse", "error.peppol.parse|Ontbrekend veld: ID"},
        {multipart(invoice(), "File"), "error.peppol.no_file", "error.peppol.no_file"},
        {multipart(xxe), "error.peppol.parse", ""},
    };
    for (const auto& c : cases) {
        const auto r = upload(c.body);
        EXPECT_EQ(r.status, 400) << c.key;
        const auto j = json::parse(r.body);
        EXPECT_EQ(j["error_key"], c.key);
        if (!c.error.empty()) {
            EXPECT_EQ(j["error"], c.error);
        }
        EXPECT_EQ(r.body.find("raw_xml"), std::string::npos);
    }
    const auto clerk = create_user_with_session(db_, "clerk", {}, {"default"});
    const auto denied = upload(multipart(invoice()), &clerk);
    EXPECT_EQ(denied.status, 400);
    EXPECT_EQ(json::parse(denied.body)["error_key"], "error.permission_denied");
}

// An invoice whose amount due contradicts its lines and tax, whose rate does not read, or
// that is nested millions deep is refused with the place named; nothing is stored.
TEST_F(Peppol, InvoicesThatCannotBeReadExactlyAreRefused) {
    const auto stored = [&] {
        return db_scalar(db_, "SELECT COUNT(*) FROM relations") + db_scalar(db_, "SELECT COUNT(*) FROM transactions");
    };
    const auto before = stored();
    auto contradicting = invoice();
    contradicting.replace(contradicting.find(">121.00</cbc:PayableAmount>"), 7, ">-99999.99");
    auto comma_rate = invoice();
    comma_rate.replace(comma_rate.find("<cbc:Percent>21<"), 16, "<cbc:Percent>21,0<");
    std::string deep = invoice();
    std::string chain;
    chain.reserve(3'400'000 * 7);
    for (int i = 0; i < 3'400'000; ++i) chain += "<d>";
    for (int i = 0; i < 3'400'000; ++i) chain += "</d>";
    deep.insert(deep.find("<cbc:ID>F-2024-17"), chain);
    struct Case {
        const std::string* text;
        std::string error_start;
    };
    const Case cases[] = {
        {&contradicting,
         "error.peppol.parse|Tegenstrijdige bedragen: PayableAmount -99999.99 is niet TaxInclusiveAmount - "
         "PrepaidAmount + PayableRoundingAmount = 121.00"},
        {&comma_rate, "error.peppol.parse|Ongeldig getal: 21,0 (InvoiceLine 1/ClassifiedTaxCategory/Percent)"},
        {&deep, "error.peppol.parse|XML-parsefout: elements nested deeper than 256 levels at line "},
    };
    for (const auto& c : cases) {
        const auto r = upload(multipart(*c.text));
        EXPECT_EQ(r.status, 400) << c.error_start;
        const auto j = json::parse(r.body);
        EXPECT_EQ(j["error_key"], "error.peppol.parse");
        EXPECT_TRUE(j["error"].get<std::string>().starts_with(c.error_start)) << j["error"];
    }
    EXPECT_EQ(stored(), before);
}
