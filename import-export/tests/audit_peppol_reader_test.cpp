// Peppol reader: the values picked from a UBL invoice, the forgiving fields and the errors.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vorandel/import_export/audit/peppol.hpp"

using namespace vorandel;
using namespace vorandel::audit;

namespace {

std::string fixture() {
    std::ifstream in(std::string(VORANDEL_SOURCE_DIR) + "/tests/fixtures/audit/invoice_f2024_17.xml", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(PeppolReader, PicksTheInvoiceValues) {
    auto inv = parse_peppol_invoice(fixture());
    ASSERT_TRUE(inv.has_value()) << inv.error().message();
    EXPECT_EQ(inv->invoice_id, "F-2024-17");
    EXPECT_FALSE(inv->is_credit_note);
    EXPECT_EQ(inv->supplier_name, "Leverancier BV");
    EXPECT_EQ(inv->supplier_vat_id, "NL001234567B01");
    EXPECT_EQ(inv->supplier_reg_number, "12345678");
    EXPECT_EQ(inv->note, "Levering maart");
    EXPECT_EQ(inv->buyer_reference, "PO-77");
    EXPECT_EQ(inv->tax_amount.to_string(), "21.00");
    EXPECT_EQ(inv->payable_amount.to_string(), "121.00");
    ASSERT_EQ(inv->lines.size(), 1U);
    EXPECT_EQ(inv->lines[0].description, "Kantoorartikelen");
    EXPECT_EQ(inv->lines[0].quantity.to_string(), "2");
    EXPECT_EQ(inv->lines[0].vat_percent->to_string(), "21");
    ASSERT_EQ(inv->attachments.size(), 1U);
    EXPECT_EQ(inv->attachments[0].filename, "F-2024-17.pdf");
    EXPECT_EQ(inv->attachments[0].data_base64, "JVBERi0xLjQK");
}

TEST(PeppolReader, ForgivingFieldsAndErrors) {
    const auto base = fixture();
    // Zero first tax total, then a real one: the first non-zero wins.
    auto two_totals = replaced(base, "<cbc:TaxAmount currencyID=\"EUR\">21.00</cbc:TaxAmount>\n    <cac:TaxSubtotal>",
                               "<cbc:TaxAmount>0.00</cbc:TaxAmount>\n    <cac:TaxSubtotal>");
    two_totals = replaced(two_totals, "<cac:LegalMonetaryTotal>",
                          "<cac:TaxTotal><cbc:TaxAmount>21.00</cbc:TaxAmount></cac:TaxTotal><cac:LegalMonetaryTotal>");
    EXPECT_EQ(parse_peppol_invoice(two_totals)->tax_amount.to_string(), "21.00");
    EXPECT_FALSE(parse_peppol_invoice(replaced(base, "<cbc:Percent>21", "<cbc:Percent>21%"))->lines[0].vat_percent);
    EXPECT_FALSE(parse_peppol_invoice(replaced(base, "2024-04-14", "2024-13-14"))->due_date);
    // Without PartyName the legal registration name stands in.
    EXPECT_EQ(parse_peppol_invoice(replaced(base, "<cbc:Name>Leverancier BV</cbc:Name>", ""))->supplier_name,
              "Leverancier B.V.");

    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"<Invoice/>", "Ontbrekend veld: ID"},
        {"", "Ontbrekend veld: ID"},
        {"<Other><ID>1</ID></Other>", "Ontbrekend veld: ID"},
        {replaced(base, ">100.00</cbc:LineExtensionAmount>\n    <cac:Item>",
                  ">1.234,56</cbc:LineExtensionAmount>\n    <cac:Item>"),
         "Ongeldig getal: 1.234,56"},
        {"<Invoice><ID>1</ID></Wrong>", "XML-parsefout: mismatched tag"},
    };
    for (const auto& c : cases) {
        const auto r = parse_peppol_invoice(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    }
    auto no_supplier = replaced(base, "<cbc:Name>Leverancier BV</cbc:Name>", "");
    no_supplier = replaced(no_supplier, "<cbc:RegistrationName>Leverancier B.V.</cbc:RegistrationName>", "");
    EXPECT_EQ(parse_peppol_invoice(no_supplier).error().message(), "Ontbrekend veld: AccountingSupplierParty/Party/PartyName");

    auto xxe = replaced(base, "<Invoice ", "<!DOCTYPE Invoice [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n<Invoice ");
    xxe = replaced(xxe, "Levering maart", "&x;");
    EXPECT_TRUE(parse_peppol_invoice(xxe).error().message().starts_with("XML-parsefout: "));
}
