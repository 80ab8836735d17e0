// Peppol reader: the values picked from a UBL invoice, the forgiving fields and the errors.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vorandel/import_export/audit/peppol.hpp"

using namespace vorandel;
using namespace vorandel::audit;

namespace {

// The bytes are read unchanged in binary mode, because several patterns given to replaced() span a
// line end and its indentation. A file that does not open gives an empty string, which then shows
// up as a pattern that is not found or as "Ontbrekend veld: ID".
std::string fixture(const std::string& name = "invoice_f2024_17.xml") {
    std::ifstream in(std::string(VORANDEL_SOURCE_DIR) + "/tests/fixtures/audit/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only the first occurrence changes, so a pattern for a value that stands in several places
// carries some of the text next to it. A pattern that is not found fails the test without stopping
// it and returns the text as it was. The text is taken by value, so one base serves many edits.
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
    // Numbers are compared as text, which checks their decimals too: "21.00" here against "2" and
    // "21" for the quantity and the rate below.
    EXPECT_EQ(inv->tax_amount.to_string(), "21.00");
    EXPECT_EQ(inv->payable_amount.to_string(), "121.00");
    ASSERT_EQ(inv->lines.size(), 1U);
    EXPECT_EQ(inv->lines[0].description, "Kantoorartikelen");
    EXPECT_EQ(inv->lines[0].quantity.to_string(), "2");
    EXPECT_EQ(inv->lines[0].vat_percent->to_string(), "21");
    ASSERT_EQ(inv->attachments.size(), 1U);
    EXPECT_EQ(inv->attachments[0].filename, "F-2024-17.pdf");
    // The attachment is expected as base64 text; the reader hands it on without decoding it.
    EXPECT_EQ(inv->attachments[0].data_base64, "JVBERi0xLjQK");
}

// Each check edits the invoice that reads well in one or two places, so the outcome can be traced
// to that edit. The messages are Dutch and name the element at fault, so rewording one in the
// reader means changing it here as well.
TEST(PeppolReader, ForgivingFieldsAndErrors) {
    const auto base = fixture();
    // Zero first tax total, then a real one: the first non-zero wins.
    auto two_totals = replaced(base, "<cbc:TaxAmount currencyID=\"EUR\">21.00</cbc:TaxAmount>\n    <cac:TaxSubtotal>",
                               "<cbc:TaxAmount>0.00</cbc:TaxAmount>\n    <cac:TaxSubtotal>");
    // The second total goes in just before LegalMonetaryTotal and so comes after the zero one.
    // Neither amount has a currencyID, so the currency cannot decide between them. The 21.00 is
    // also what makes the 121.00 due add up from 100.00.
    two_totals = replaced(two_totals, "<cac:LegalMonetaryTotal>",
                          "<cac:TaxTotal><cbc:TaxAmount>21.00</cbc:TaxAmount></cac:TaxTotal><cac:LegalMonetaryTotal>");
    EXPECT_EQ(parse_peppol_invoice(two_totals)->tax_amount.to_string(), "21.00");
    // A date that does not read is refused, named; one with a time zone is the day written.
    EXPECT_EQ(parse_peppol_invoice(replaced(base, "2024-04-14", "2024-13-14")).error().message(),
              "Ongeldige datum: 2024-13-14 (Invoice/DueDate)");
    // The date is formatted back to text to show that the "Z" does not shift the day.
    EXPECT_EQ(format_date(parse_peppol_invoice(replaced(base, "2024-04-14", "2024-04-14Z")).value().due_date.value()),
              "2024-04-14");
    // Without PartyName the legal registration name stands in.
    EXPECT_EQ(parse_peppol_invoice(replaced(base, "<cbc:Name>Leverancier BV</cbc:Name>", ""))->supplier_name,
              "Leverancier B.V.");

    // The message is only the beginning of what is expected, since details may follow it.
    struct Case {
        std::string text;
        std::string message;
    };
    // The ID is the first field missed, so an empty root and an empty text give the same message;
    // an ID under a root other than an invoice does not count. The amount 1.234,56 is refused and
    // not cut off at the comma. Its pattern runs on to the Item element because the document
    // totals hold a LineExtensionAmount of 100.00 too.
    const Case cases[] = {
        {"<Invoice/>", "Ontbrekend veld: ID"},
        {"", "Ontbrekend veld: ID"},
        {"<Other><ID>1</ID></Other>", "Ontbrekend veld: ID"},
        {replaced(base, ">100.00</cbc:LineExtensionAmount>\n    <cac:Item>",
                  ">1.234,56</cbc:LineExtensionAmount>\n    <cac:Item>"),
         "Ongeldig getal: 1.234,56 (InvoiceLine 1/LineExtensionAmount)"},
        {"<Invoice><ID>1</ID></Wrong>", "XML-parsefout: mismatched tag"},
    };
    for (const auto& c : cases) {
        const auto r = parse_peppol_invoice(c.text);
        // A case that reads after all ends the test here, as there is no error to look at in the
        // next check.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    }
    // With the trading name and the registration name both gone nothing can stand in for the
    // supplier's name, and the error names PartyName, the element looked for first.
    auto no_supplier = replaced(base, "<cbc:Name>Leverancier BV</cbc:Name>", "");
    no_supplier = replaced(no_supplier, "<cbc:RegistrationName>Leverancier B.V.</cbc:RegistrationName>", "");
    EXPECT_EQ(parse_peppol_invoice(no_supplier).error().message(), "Ontbrekend veld: AccountingSupplierParty/Party/PartyName");

    // The document type has to come before the root element, and the space in "<Invoice " keeps
    // the pattern from matching InvoiceLine. The note then refers to the external entity, and the
    // reader must refuse the document as an XML error, not return a note that is empty or filled
    // from elsewhere.
    auto xxe = replaced(base, "<Invoice ", "<!DOCTYPE Invoice [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n<Invoice ");
    xxe = replaced(xxe, "Levering maart", "&x;");
    EXPECT_TRUE(parse_peppol_invoice(xxe).error().message().starts_with("XML-parsefout: "));
}

// The amounts the booking proposal is built from must agree: the lines make the net total,
// allowances and charges the amount without tax, the tax the amount with tax, and prepaid
// and rounding amounts the amount due. A rate must read as a number.
TEST(PeppolReader, RefusesTotalsThatContradictTheLinesAndUnreadableRates) {
    // One allowance of 10.00 (indicator false) and one charge of 5.00 (indicator true) at document
    // level. They back up the AllowanceTotalAmount and ChargeTotalAmount of the case that reads.
    const std::string kAllowanceAndCharge =
        "<cac:AllowanceCharge><cbc:ChargeIndicator>false</cbc:ChargeIndicator><cbc:Amount>10.00</cbc:Amount>"
        "</cac:AllowanceCharge><cac:AllowanceCharge><cbc:ChargeIndicator>true</cbc:ChargeIndicator>"
        "<cbc:Amount>5.00</cbc:Amount></cac:AllowanceCharge>";
    const auto base = fixture();
    // This must equal the block in the fixture to the character, line ends and indentation
    // included. Otherwise replaced() reports it and the cases built on it run on the unedited
    // invoice.
    const std::string totals_block =
        "<cac:LegalMonetaryTotal>\n    <cbc:LineExtensionAmount currencyID=\"EUR\">100.00</cbc:LineExtensionAmount>\n"
        "    <cbc:TaxExclusiveAmount currencyID=\"EUR\">100.00</cbc:TaxExclusiveAmount>\n"
        "    <cbc:PayableAmount currencyID=\"EUR\">121.00</cbc:PayableAmount>\n  </cac:LegalMonetaryTotal>";
    // Swapping the whole block lets a case leave totals out or add ones the fixture lacks, while
    // the line of 100.00 and the tax of 21.00 stay.
    const auto with_totals = [&](const std::string& block) { return replaced(base, totals_block, block); };
    const auto totals = [](const std::string& inner) {
        return "<cac:LegalMonetaryTotal>" + inner + "</cac:LegalMonetaryTotal>";
    };
    struct Case {
        std::string text;
        std::string message;  // "ok" when the invoice reads
    };
    // Totals left out are worked out from the others: without a TaxInclusiveAmount the amount due
    // is held against 100.00 + 21.00 = 121.00. Where 130.00 is both the amount with tax and the
    // amount due, the two agree with each other but not with 121.00. The allowance of 10.00 fits
    // its own totals (100 - 10 = 90, + 21 = 111) and fails only because the document lists no
    // allowance.
    const Case cases[] = {
        {replaced(base, ">121.00</cbc:PayableAmount>", ">-99999.99</cbc:PayableAmount>"),
         "Tegenstrijdige bedragen: PayableAmount -99999.99 is niet TaxInclusiveAmount - PrepaidAmount + "
         "PayableRoundingAmount = 121.00"},
        {replaced(base, "<cbc:Percent>21</cbc:Percent>", "<cbc:Percent>21,0</cbc:Percent>"),
         "Ongeldig getal: 21,0 (InvoiceLine 1/ClassifiedTaxCategory/Percent)"},
        {replaced(base, "<cbc:Percent>21</cbc:Percent>", "<cbc:Percent>21%</cbc:Percent>"),
         "Ongeldig getal: 21% (InvoiceLine 1/ClassifiedTaxCategory/Percent)"},
        {replaced(base, ">100.00</cbc:LineExtensionAmount>\n    <cbc:TaxExclusiveAmount",
                  ">90.00</cbc:LineExtensionAmount>\n    <cbc:TaxExclusiveAmount"),
         "Tegenstrijdige bedragen: LineExtensionAmount 90.00 is niet de som van de regels = 100.00"},
        {replaced(base, ">100.00</cbc:TaxExclusiveAmount>", ">90.00</cbc:TaxExclusiveAmount>"),
         "Tegenstrijdige bedragen: TaxExclusiveAmount 90.00 is niet LineExtensionAmount - AllowanceTotalAmount + "
         "ChargeTotalAmount = 100.00"},
        {with_totals(totals("<cbc:TaxInclusiveAmount>130.00</cbc:TaxInclusiveAmount>"
                            "<cbc:PayableAmount>130.00</cbc:PayableAmount>")),
         "Tegenstrijdige bedragen: TaxInclusiveAmount 130.00 is niet TaxExclusiveAmount + TaxAmount = 121.00"},
        {with_totals(totals("<cbc:LineExtensionAmount>100.00</cbc:LineExtensionAmount>")),
         "Ontbrekend veld: LegalMonetaryTotal/PayableAmount"},
        // 100 - 10 allowance + 5 charge = 95; + 21 tax = 116; - 20 prepaid + 0.01 rounding = 96.01.
        {replaced(with_totals(totals("<cbc:LineExtensionAmount>100.00</cbc:LineExtensionAmount>"
                            "<cbc:TaxExclusiveAmount>95.00</cbc:TaxExclusiveAmount>"
                            "<cbc:TaxInclusiveAmount>116.00</cbc:TaxInclusiveAmount>"
                            "<cbc:AllowanceTotalAmount>10.00</cbc:AllowanceTotalAmount>"
                            "<cbc:ChargeTotalAmount>5.00</cbc:ChargeTotalAmount>"
                            "<cbc:PrepaidAmount>20.00</cbc:PrepaidAmount>"
                            "<cbc:PayableRoundingAmount>0.01</cbc:PayableRoundingAmount>"
                            "<cbc:PayableAmount>96.01</cbc:PayableAmount>")),
                  "<cac:TaxTotal>", kAllowanceAndCharge + "<cac:TaxTotal>"),
         "ok"},
        // Totals that speak of an allowance the document does not give.
        {with_totals(totals("<cbc:LineExtensionAmount>100.00</cbc:LineExtensionAmount>"
                            "<cbc:TaxExclusiveAmount>90.00</cbc:TaxExclusiveAmount>"
                            "<cbc:AllowanceTotalAmount>10.00</cbc:AllowanceTotalAmount>"
                            "<cbc:PayableAmount>111.00</cbc:PayableAmount>")),
         "Tegenstrijdige bedragen: AllowanceTotalAmount 10.00 is niet de som van de kortingen = 0"},
        {with_totals(totals("<cbc:PrepaidAmount>21.00</cbc:PrepaidAmount>"
                            "<cbc:PayableAmount>121.00</cbc:PayableAmount>")),
         "Tegenstrijdige bedragen: PayableAmount 121.00 is niet TaxInclusiveAmount - PrepaidAmount + "
         "PayableRoundingAmount = 100.00"},
    };
    for (const auto& c : cases) {
        const auto r = parse_peppol_invoice(c.text);
        // The whole message is compared here, so both the stated and the computed amount are
        // checked along with the wording.
        EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.message);
    }
}

// Each value from the element the standard defines for it: the document's own date, the
// VAT number of the VAT scheme, the tax in the document currency with its breakdown by
// category and rate, the item's name and the document's note; allowances, charges,
// prepaid and rounding amounts as they stand.
TEST(PeppolReader, ReadsEachValueWhereTheStandardPutsIt) {
    const auto invoice = fixture("invoice_allowances.xml");
    const auto credit = fixture("credit_note_se.xml");
    // The two tax totals the other way round: the one in the document currency still wins.
    const std::string usd = "<cac:TaxTotal>\n    <cbc:TaxAmount currencyID=\"USD\">55.60</cbc:TaxAmount>\n  </cac:TaxTotal>\n  ";
    // The block is cut out first and then put back after the other tax total, so it moves and is
    // not doubled.
    auto swapped = replaced(invoice, usd, "");
    swapped = replaced(swapped, "<cac:LegalMonetaryTotal>", usd + "<cac:LegalMonetaryTotal>");
    struct Case {
        const char* name;
        std::string text;
        bool credit_note;
        const char* issue_date;
        const char* vat_id;
        const char* reg_number;
        const char* tax;
        const char* breakdown;  // "<category> <percent>: <taxable>/<tax>", joined by ", "
        const char* note;  // "" for none
        const char* first_line;
        const char* second_line;
    };
    // The tax follows from the breakdown: 245.00 at 21% is 51.45, and for two rates 640.50 + 36.00
    // = 676.50. A result of 55.60 would mean the USD total was picked.
    const Case cases[] = {
        {"invoice", invoice, false, "2025-03-03", "NL004455667B01", "87654321", "51.45", "S 21: 245.00/51.45",
         "Levering week 9", "Tarwebloem", "Gist"},
        {"tax totals swapped", swapped, false, "2025-03-03", "NL004455667B01", "87654321", "51.45",
         "S 21: 245.00/51.45", "Levering week 9", "Tarwebloem", "Gist"},
        {"credit note", credit, true, "2025-02-10", "SE556677889901", "5566778899", "25.00", "S 25: 100.00/25.00", "",
         "R\xC3\xA5gmj\xC3\xB6l", ""},
        {"two rates", fixture("invoice_two_rates.xml"), false, "2025-05-12", "NL812345678B01", "81234567", "676.50",
         "S 21: 3050.00/640.50, S 9: 400.00/36.00", "", "Ontwerp en drukwerk jaarverslag", "Vakboek bakkerij"},
    };
    for (const auto& c : cases) {
        // The cases share the checks below, so the trace tells which one failed.
        SCOPED_TRACE(c.name);
        const auto inv = parse_peppol_invoice(c.text);
        ASSERT_TRUE(inv.has_value()) << inv.error().message();
        EXPECT_EQ(inv->is_credit_note, c.credit_note);
        ASSERT_TRUE(inv->issue_date.has_value());
        EXPECT_EQ(format_date(*inv->issue_date), c.issue_date);
        EXPECT_EQ(inv->supplier_vat_id, c.vat_id);
        EXPECT_EQ(inv->supplier_reg_number, c.reg_number);
        EXPECT_EQ(inv->tax_amount.to_string(), c.tax);
        // Joining the subtotals into one string checks their number, order, category, rate and
        // amounts in a single comparison; a subtotal without a rate would show as "-".
        std::string breakdown;
        for (const auto& sub : inv->tax_subtotals) {
            breakdown += (breakdown.empty() ? "" : ", ") + sub.category + " " +
                         (sub.percent ? sub.percent->to_string() : "-") + ": " + sub.taxable_amount.to_string() +
                         "/" + sub.tax_amount.to_string();
        }
        EXPECT_EQ(breakdown, c.breakdown);
        // An absent note and an empty one count as the same here.
        EXPECT_EQ(inv->note.value_or(""), c.note);
        ASSERT_GE(inv->lines.size(), 1U);
        EXPECT_EQ(inv->lines[0].description, c.first_line);
        // For an invoice with a single line second_line is not compared.
        if (inv->lines.size() > 1) {
            EXPECT_EQ(inv->lines[1].description, c.second_line);
        }
    }
    const auto inv = parse_peppol_invoice(invoice);
    ASSERT_TRUE(inv.has_value());
    ASSERT_EQ(inv->allowance_charges.size(), 2U);  // the line's own allowance is in its amount
    EXPECT_FALSE(inv->allowance_charges[0].is_charge);
    EXPECT_EQ(inv->allowance_charges[0].reason, "Staffelkorting");
    EXPECT_EQ(inv->allowance_charges[0].amount.to_string(), "10.00");
    EXPECT_EQ(inv->allowance_charges[0].vat_percent->to_string(), "21");
    EXPECT_TRUE(inv->allowance_charges[1].is_charge);
    EXPECT_EQ(inv->allowance_charges[1].amount.to_string(), "5.00");
    EXPECT_EQ(inv->prepaid_amount.to_string(), "100.00");
    EXPECT_EQ(inv->rounding_amount.to_string(), "0.05");
    // The amounts add up as the reader demands: 245.00 + 51.45 tax - 100.00 prepaid + 0.05
    // rounding = 196.50.
    EXPECT_EQ(inv->payable_amount.to_string(), "196.50");
    // An item without a name is told by its description.
    const auto unnamed = parse_peppol_invoice(replaced(invoice, "<cbc:Name>Gist</cbc:Name>", ""));
    ASSERT_TRUE(unnamed.has_value());
    EXPECT_EQ(unnamed->lines[1].description, "Gist, blok 500 g");
    // Without a VAT scheme there is no VAT number; the legal registration stays apart.
    const auto no_vat = parse_peppol_invoice(replaced(credit, "<cbc:ID>VAT</cbc:ID></cac:TaxScheme>\n      </cac:PartyTaxScheme>\n      <cac:PartyLegalEntity>",
                                                      "<cbc:ID>GST</cbc:ID></cac:TaxScheme>\n      </cac:PartyTaxScheme>\n      <cac:PartyLegalEntity>"));
    // The edit renames only the scheme and leaves the number in the document, so the reader must
    // go by the scheme's name. A supplier without a VAT number is no error: the credit note still
    // reads.
    ASSERT_TRUE(no_vat.has_value());
    EXPECT_FALSE(no_vat->supplier_vat_id.has_value());
    EXPECT_EQ(no_vat->supplier_reg_number, "5566778899");
}
