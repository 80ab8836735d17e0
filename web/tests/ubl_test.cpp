// E-invoices over HTTP: the UBL document of a sales booking, its preview, the refusals
// and XML safety of free text, and the rules of the invoice's receiver. Every invoice a
// test receives goes through the UBL 2.1 schema and the EN 16931 rules, and through the
// Dutch SI-UBL 2.0 rules when it declares the Dutch customisation.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>

#include "test_server.hpp"
#include "validators.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// The tests write bookings straight into the server's database, ask for the invoice over HTTP and
// compare the reply with literal XML fragments or error keys. A successful invoice is also set
// aside, so one that satisfies its own test can still fail that test in TearDown. Bookings must
// therefore form complete, valid invoices even where a test looks at a single element.
class Ubl : public ::testing::Test {
protected:
    Ubl() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {
        // Accounts, VAT codes and relations are tuned to the cases below. Code H pays to account
        // 1600 and L to 1601, which is how a VAT line on 1600 is expected back as 21 % and one on
        // 1601 as 9 %. Several values are deliberately untidy: the company's VAT number 'NL
        // 0012.34567.B01' must leave as NL001234567B01, and the country 'België' as BE. The
        // relations come in separate inserts because they fill different columns; changing one can
        // turn an accepted buyer into a refused one.
        db_exec(db_,
                "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                "('default', '1300', 'Debiteuren', 'Balance'), ('default', '8000', 'Omzet', 'ProfitLoss'),"
                "('default', '8001', 'Omzet laag', 'ProfitLoss'), ('default', '8020', 'Omzet verlegd', 'ProfitLoss'),"
                "('default', '80003', 'Omzet EU', 'ProfitLoss'), ('default', '1600', 'Te betalen btw', 'Balance'),"
                "('default', '1601', 'Te betalen btw laag', 'Balance'), ('default', '1620', 'Btw verlegd', 'Balance'),"
                "('default', '4000', 'Inkoop', 'ProfitLoss');"
                "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                "('default', 'VK', 'Verkoop', 'Sales'), ('default', 'IK', 'Inkoop', 'Purchase');"
                "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) VALUES "
                "('default', 'H', 'Hoog', '21', '1600'), ('default', 'L', 'Laag', '9', '1601'),"
                "('default', 'VERL', 'Btw verlegd', '0', '1620');"
                "UPDATE companies SET tax_ident = 'NL 0012.34567.B01', street = 'Markt 1', city = 'Delft', "
                "postal_code = '2611 GP' WHERE id = 'default';"
                "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES "
                "('default', 'company_kvk', '27312152'), ('default', 'company_iban', 'NL91ABNA0417164300');"
                "INSERT INTO relations (company_id, id, name, tax_ident, email, commerce_nr, street_address_street, "
                "street_address_city, street_address_postal_code) VALUES "
                "('default', 'R1', 'Klant & Zn', 'NL009999999B01', '', '12345678', 'Kerkstraat 5', 'Utrecht', '3511 AB'),"
                "('default', 'RPRIV', 'J. Jansen', NULL, 'jan@example.nl', NULL, 'Laan 3', 'Gouda', '2801 AA'),"
                "('default', 'RNOADDR', 'Adresloos BV', NULL, NULL, '87654321', '', '', '');"
                "INSERT INTO relations (company_id, id, name, tax_ident, commerce_nr, street_address_country) VALUES "
                "('default', 'RBE', 'Client SA', 'BE 0123.456.749', '0123456749', 'België'),"
                "('default', 'RBEVAT', 'Klant NV', 'BE0403170701', NULL, 'BE'),"
                "('default', 'RBEBAD', 'Fout NV', 'BE0123456789', NULL, 'BE'),"
                "('default', 'RDE', 'Kunde GmbH', 'DE 123 456 789', NULL, 'DE'),"
                "('default', 'RDK', 'Kunde ApS', 'DK12345678', NULL, 'DK'),"
                "('default', 'RNOVAT', 'Geen Nummer', NULL, NULL, 'BE'),"
                "('default', 'RMARS', 'Mars BV', 'NL001', NULL, 'Mars');"
                "INSERT INTO relations (company_id, id, name, street_address_street, street_address_city, "
                "street_address_postal_code, buyer_reference, oin) VALUES "
                "('default', 'RGOV', 'Gemeente Delft', 'Phoenixstraat 16', 'Delft', '2611 AL', 'Inkoop 0042', "
                "'00000001001234567000');");
    }

    // Every invoice received is kept and validated when the test ends.
    void TearDown() override { EXPECT_TRUE(test_support::pass_ubl_validation(invoices_)); }

    // Stores one booking dated 2024-01-31 without going through the application, so amounts that
    // do not balance can be stored too. Each entry of `lines` is a piece of SQL holding, in this
    // order, the account, effective date, line description, amount, debit or credit side and
    // relation. Text values in it carry their own quotes, and NULL stands bare.
    void book(std::int64_t id, const std::string& journal, const std::string& description,
              const std::vector<std::string>& lines) {
        std::string quoted;
        // Single quotes are doubled for SQL. The case tables pass their names as descriptions, and
        // one such as "a buyer's country no code list knows" would otherwise end the string early
        // and break the insert. The entries of `lines` get no such treatment.
        for (char c : description) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        db_exec(db_, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                     "date) VALUES ('default', " + std::to_string(id) + ", '" + journal + "', '" + quoted +
                         "', 1, 2024, '2024-01-31')");
        // Line numbers follow the order of the vector and start at 1, because the counter is
        // raised before it is used.
        int nr = 0;
        for (const auto& l : lines) {
            // The entry `l` is pasted in unchanged after the line number, so its values must match
            // the last six columns named here in number and order.
            db_exec(db_, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                         "effective_date, description, amount, debit_credit, relation_id) VALUES ('default', " +
                             std::to_string(id) + ", " + std::to_string(++nr) + ", " + l + ")");
        }
    }
    HttpResult get(const std::string& path) {
        auto r = server_.client().get(path, session_headers(admin_));
        // Only a delivered XML invoice is kept for validation. A preview is JSON around the same
        // XML and a refusal is an error object, so either would fail the schema check in TearDown.
        if (r.status == 200 && path.find("/preview") == std::string::npos) invoices_.push_back(r.body);
        return r;
    }
    std::string refusal_of(std::int64_t id) { return refusal_with_params(id).value("error_key", std::string()); }
    // Fetches a booking that must be refused with 400 and returns the whole error object, for
    // tests that look at the parameters as well as the key. An unknown booking answers 404 and so
    // does not fit here. If the server does deliver an invoice, the status check fails and prints
    // it.
    json refusal_with_params(std::int64_t id) {
        const auto r = get("/api/v1/ubl?id=" + std::to_string(id));
        EXPECT_EQ(r.status, 400) << r.body;
        // With exceptions turned off, a body that is not JSON gives a discarded value here instead
        // of a parse error.
        return json::parse(r.body, nullptr, false);
    }

    // Filled by get() and read once, in TearDown.
    std::vector<std::string> invoices_;
    // The order of these three members matters: C++ initialises them as declared, and the
    // constructor takes db_ from server_ and admin_ from db_. Moving server_ below either would
    // use it before it exists.
    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

// The content of the first `tag` element ("" when there is none).
std::string element(const std::string& xml, const std::string& tag) {
    // The opening tag is matched literally, so an element with attributes, such as
    // `<cbc:EndpointID schemeID="0106">`, is not found by this function. That is why the
    // electronic addresses are read with a regular expression instead.
    const std::string open = "<" + tag + ">";
    const auto start = xml.find(open);
    const auto end = xml.find("</" + tag + ">");
    // A closing tag ahead of the opening one counts as no element; without that test the length
    // below would wrap around to a huge unsigned number. Callers cannot tell an empty element from
    // an absent one, and the reference check below treats both as missing.
    if (start == std::string::npos || end == std::string::npos || end < start) return "";
    return xml.substr(start + open.size(), end - start - open.size());
}

// What the Peppol BIS Billing 3.0 rules ask of an invoice to a buyer abroad and that its
// rule set checks as R003, R004, R010, R020 and CL008, read from the XML: the Peppol
// customisation and profile, a buyer or order reference, and both parties' electronic
// addresses under a scheme of the Peppol EAS code list.
::testing::AssertionResult carries_what_peppol_bis_asks(const std::string& xml) {
    // A scheme outside this set fails the check, so a new case for a buyer in another country may
    // need its code present here. EM, the scheme for e-mail addresses, is not in it.
    static const std::set<std::string> kEasCodes = {
        "0007", "0088", "0106", "0184", "0190", "0192", "0208", "0211", "0213", "9910", "9914", "9915", "9920",
        "9925", "9926", "9927", "9928", "9929", "9930", "9931", "9932", "9933", "9934", "9935", "9936", "9937",
        "9938", "9939", "9940", "9941", "9942", "9943", "9944", "9945", "9946", "9947", "9948", "9949", "9950",
        "9951", "9952", "9953", "9957"};
    // The comparison includes both tags, so a longer or different identifier does not pass. The
    // Dutch customisation shares the beginning of this one and differs after "#compliant#".
    if (xml.find("<cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:fdc:peppol.eu:2017:poacc:billing:3.0"
                 "</cbc:CustomizationID>") == std::string::npos) {
        return ::testing::AssertionFailure() << "no Peppol BIS Billing 3.0 customisation";
    }
    if (xml.find("<cbc:ProfileID>urn:fdc:peppol.eu:2017:poacc:billing:01:1.0</cbc:ProfileID>") == std::string::npos) {
        return ::testing::AssertionFailure() << "no billing profile";
    }
    // One of the two is enough: the case for RBE sends no order reference and passes on its buyer
    // reference.
    if (element(xml, "cbc:BuyerReference").empty() && element(xml, "cac:OrderReference").empty()) {
        return ::testing::AssertionFailure() << "neither a buyer reference nor an order reference";
    }
    // The first group captures the scheme. The address itself must have at least one character, so
    // an empty EndpointID counts as none.
    const std::regex endpoint(R"re(<cbc:EndpointID schemeID="([^"]*)">[^<]+</cbc:EndpointID>)re");
    for (const char* party : {"cac:AccountingSupplierParty", "cac:AccountingCustomerParty"}) {
        // The search is confined to the party's own block; over the whole document the seller's
        // address would also satisfy the check for the buyer. A party that is absent gives an
        // empty block and is reported as having no address. The match results point into `block`,
        // so it has to be a named string that outlives them.
        const std::string block = element(xml, party);
        std::smatch m;
        if (!std::regex_search(block, m, endpoint)) return ::testing::AssertionFailure() << party << ": no electronic address";
        if (kEasCodes.count(m[1].str()) == 0) {
            return ::testing::AssertionFailure() << party << ": scheme " << m[1].str() << " is not in the EAS list";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST_F(Ubl, SalesBookingBecomesAWellFormedInvoiceAndItsPreview) {
    // Net 1000.00 plus 210.00 VAT makes the receivable of 1210.00, and 210.00 over 1000.00 gives
    // the 21.00 percent expected below.
    book(1, "VK", "Verkoop januari",
         {"'1300', '2024-01-31', 'd', '1210.00', 'Debit', 'R1'", "'8000', '2024-01-31', 'c', '1000.00', 'Credit', NULL",
          "'1600', '2024-01-31', 'c', '210.00', 'Credit', NULL"});
    const auto r = get("/api/v1/ubl?id=1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/xml; charset=utf-8");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"invoice-INV-2024-000001.xml\"");
    // The line breaks and leading spaces in most of these fragments pin the indentation too, so a
    // change in layout alone fails the test. The due date is 30 days after the booking: 2024 is a
    // leap year, so 31 January plus 29 days is 29 February and one more day is 1 March.
    for (const std::string expected :
         {"\n  <cbc:DueDate>2024-03-01</cbc:DueDate>\n", "\n        <cbc:Percent>21.00</cbc:Percent>\n",
          "\n    <cbc:PayableAmount currencyID=\"EUR\">1210.00</cbc:PayableAmount>\n",
          "<cac:PartyName><cbc:Name>Klant &amp; Zn</cbc:Name></cac:PartyName>",
          "\n        <cbc:ID>S</cbc:ID>\n"}) {
        EXPECT_NE(r.body.find(expected), std::string::npos) << expected;
    }
    EXPECT_TRUE(r.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Invoice "));
    // The VAT number is written as invoices carry it; an e-mail address is no endpoint.
    EXPECT_NE(r.body.find("<cbc:CompanyID>NL001234567B01</cbc:CompanyID>"), std::string::npos);
    EXPECT_EQ(r.body.find("schemeID=\"EM\""), std::string::npos);

    const auto preview = get("/api/v1/ubl/preview?id=1");
    ASSERT_EQ(preview.status, 200);
    // The start of the raw text is compared because the parsed object cannot show the order of the
    // keys: nlohmann::json sorts them by name.
    EXPECT_EQ(preview.body.substr(0, 12), "{\"filename\":");
    const auto body = json::parse(preview.body);
    EXPECT_EQ(body["filename"], "invoice-INV-2024-000001.xml");
    // The preview must carry exactly the document that the download returned, and its size is that
    // document's length in bytes, not in characters.
    EXPECT_EQ(body["xml"], r.body);
    EXPECT_EQ(body["size_bytes"], r.body.size());
}

TEST_F(Ubl, RefusesWhatIsNoSalesInvoiceAndKeepsFreeTextSafe) {
    // Both lines are otherwise ordinary; the booking is refused because journal IK is of type
    // Purchase.
    book(2, "IK", "Inkoop", {"'4000', '2024-01-31', 'd', '100', 'Debit', NULL", "'1300', '2024-01-31', 'c', '100', 'Credit', NULL"});
    auto r = get("/api/v1/ubl?id=2");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.ubl.not_sales_journal");
    // A booking that does not exist gives 404, as opposed to the 400 for one that exists but
    // cannot be invoiced.
    r = get("/api/v1/ubl?id=999");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.not_found");

    // A control character XML 1.0 forbids is dropped; markup characters are escaped, in
    // the order reference too.
    book(3, "VK", "Bon \x18<b>&'x'",
         {"'1300', '2024-01-31', 'd', '242.00', 'Debit', 'R1'", "'8000', '2024-01-31', 'c', '200.00', 'Credit', NULL",
          "'1600', '2024-01-31', 'c', '42.00', 'Credit', NULL"});
    // The parameter decodes to `PO<1>&`. It must come back as text in the order reference, since
    // an unescaped `<1>` would make the document malformed. The booking itself is a plain 200.00
    // plus 42.00 at 21 %, so nothing but the free text puts the invoice to the test.
    r = get("/api/v1/ubl?id=3&order_reference=PO%3C1%3E%26");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("<cbc:Note>Bon &lt;b&gt;&amp;&apos;x&apos;</cbc:Note>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<cbc:ID>PO&lt;1&gt;&amp;</cbc:ID>"), std::string::npos) << r.body;
}

// Each VAT situation of a sale becomes a valid invoice: one subtotal per category and rate.
TEST_F(Ubl, EveryVatCategoryAndRateGetsItsOwnSubtotal) {
    // `expected` holds fragments that must each occur somewhere in the invoice; their order and
    // number are not checked. Fragments that run over several elements tie an amount to its
    // category and rate.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> expected;
    };
    // The amounts add up by hand. In the first case 21 % of 25000.00 is 5250.00 and 9 % of
    // 30000.00 is 2700.00, together 7950.00 VAT and 62950.00 to pay. Beside reverse charge it is
    // 1000.00 + 210.00 + 500.00 = 1710.00, with the 500.00 in a subtotal of its own. In the last
    // case 10.00 + 10.00 + 4.20 is 24.20 against a receivable of 24.21, and the cent must show up
    // as the rounding amount.
    const std::vector<Case> cases = {
        {"21 % and 9 % above 20,000 net",
         {"'1300', '2024-01-31', 'd', '62950.00', 'Debit', 'R1'", "'8000', '2024-01-31', 'c', '25000.00', 'Credit', NULL",
          "'1600', '2024-01-31', 'c', '5250.00', 'Credit', NULL", "'8001', '2024-01-31', 'c', '30000.00', 'Credit', NULL",
          "'1601', '2024-01-31', 'c', '2700.00', 'Credit', NULL"},
         {"<cbc:TaxableAmount currencyID=\"EUR\">25000.00</cbc:TaxableAmount>\n      <cbc:TaxAmount currencyID=\"EUR\">"
          "5250.00</cbc:TaxAmount>\n      <cac:TaxCategory>\n        <cbc:ID>S</cbc:ID>\n        <cbc:Percent>21.00",
          "<cbc:TaxableAmount currencyID=\"EUR\">30000.00</cbc:TaxableAmount>\n      <cbc:TaxAmount currencyID=\"EUR\">"
          "2700.00</cbc:TaxAmount>\n      <cac:TaxCategory>\n        <cbc:ID>S</cbc:ID>\n        <cbc:Percent>9.00",
          "<cbc:TaxAmount currencyID=\"EUR\">7950.00</cbc:TaxAmount>", "<cbc:ID>2</cbc:ID>",
          "<cbc:PayableAmount currencyID=\"EUR\">62950.00</cbc:PayableAmount>"}},
        {"no VAT: zero rated with 0 VAT",
         {"'1300', '2024-01-31', 'd', '500.00', 'Debit', 'R1'", "'8000', '2024-01-31', 'c', '500.00', 'Credit', NULL"},
         {"<cbc:TaxAmount currencyID=\"EUR\">0.00</cbc:TaxAmount>\n      <cac:TaxCategory>\n        <cbc:ID>Z</cbc:ID>"}},
        {"21 % beside reverse charge, marked by a zero line on the reverse-charge code",
         {"'1300', '2024-01-31', 'd', '1710.00', 'Debit', 'R1'", "'8000', '2024-01-31', 'c', '1000.00', 'Credit', NULL",
          "'1600', '2024-01-31', 'c', '210.00', 'Credit', NULL", "'8020', '2024-01-31', 'c', '500.00', 'Credit', NULL",
          "'1620', '2024-01-31', 'c', '0.00', 'Credit', NULL"},
         {"<cbc:ID>AE</cbc:ID>\n        <cbc:Percent>0.00</cbc:Percent>\n        <cbc:TaxExemptionReasonCode>VATEX-EU-AE"
          "</cbc:TaxExemptionReasonCode>",
          "<cbc:TaxableAmount currencyID=\"EUR\">500.00</cbc:TaxableAmount>"}},
        {"intra-community supply to a Belgian buyer",
         {"'1300', '2024-01-31', 'd', '800.00', 'Debit', 'RBE'", "'80003', '2024-01-31', 'c', '800.00', 'Credit', NULL"},
         {"<cbc:ID>K</cbc:ID>\n        <cbc:Percent>0.00</cbc:Percent>\n        <cbc:TaxExemptionReasonCode>VATEX-EU-IC"
          "</cbc:TaxExemptionReasonCode>",
          "<cbc:ActualDeliveryDate>2024-01-31</cbc:ActualDeliveryDate>",
          "<cbc:IdentificationCode>BE</cbc:IdentificationCode>", "<cbc:CompanyID>BE0123456749</cbc:CompanyID>",
          // A Belgian company number is no Dutch trade-register number.
          "<cbc:CompanyID schemeID=\"0208\">0123456749</cbc:CompanyID>"}},
        {"a receivable a cent off net + VAT is a rounding amount",
         {"'1300', '2024-01-31', 'd', '24.21', 'Debit', 'R1'", "'8000', '2024-01-31', 'c', '10.00', 'Credit', NULL",
          "'8000', '2024-01-31', 'c', '10.00', 'Credit', NULL", "'1600', '2024-01-31', 'c', '4.20', 'Credit', NULL"},
         {"<cbc:PayableRoundingAmount currencyID=\"EUR\">0.01</cbc:PayableRoundingAmount>\n    <cbc:PayableAmount "
          "currencyID=\"EUR\">24.21</cbc:PayableAmount>"}},
    };
    // The bookings of one test share a database, so each case takes the next number, starting at
    // 11.
    std::int64_t id = 10;
    for (const auto& c : cases) {
        book(++id, "VK", c.name, c.lines);
        const auto r = get("/api/v1/ubl?id=" + std::to_string(id));
        // A refusal ends the test here, since its fragments would have nothing to match; a missing
        // fragment below is reported and the loop goes on.
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
        for (const auto& want : c.expected) EXPECT_NE(r.body.find(want), std::string::npos) << c.name << ": " << want << "\n" << r.body;
    }
}

// A booking that cannot be expressed as a valid invoice is refused, saying why.
TEST_F(Ubl, BookingsNoValidInvoiceCanExpressAreRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string error_key;
    };
    // VAT on 200.00 would be 42.00 at 21 % or 18.00 at 9 %, so 0.01 fits neither rate. A
    // receivable of 1215.00 against 1210.00 leaves 5.00, too much for the rounding that absorbs a
    // cent elsewhere. Some cases have a second defect, and the key fixes which one is reported:
    // the first names no relation, yet the VAT error must come before the missing buyer, and
    // RNOVAT also lacks a company number.
    const std::vector<Case> cases = {
        {"VAT of 0.01 on 200.00 revenue",
         {"'1300', '2024-01-31', 'd', '200.01', 'Debit', NULL", "'8000', '2024-01-31', 'c', '200.00', 'Credit', NULL",
          "'1600', '2024-01-31', 'c', '0.01', 'Credit', NULL"},
         "error.ubl.vat_does_not_match_revenue"},
        {"receivable 5.00 above net + VAT",
         {"'1300', '2024-01-31', 'd', '1215.00', 'Debit', 'R1'", "'8000', '2024-01-31', 'c', '1000.00', 'Credit', NULL",
          "'1600', '2024-01-31', 'c', '210.00', 'Credit', NULL", "'4000', '2024-01-31', 'c', '5.00', 'Debit', NULL"},
         "error.ubl.payable_not_explained"},
        {"intra-community supply to a buyer without VAT number",
         {"'1300', '2024-01-31', 'd', '800.00', 'Debit', 'RNOVAT'", "'80003', '2024-01-31', 'c', '800.00', 'Credit', NULL"},
         "error.ubl.buyer_vat_id_missing"},
        {"a buyer's country no code list knows",
         {"'1300', '2024-01-31', 'd', '100.00', 'Debit', 'RMARS'", "'8000', '2024-01-31', 'c', '100.00', 'Credit', NULL"},
         "error.ubl.country_unknown"},
    };
    std::int64_t id = 20;
    for (const auto& c : cases) {
        book(++id, "VK", c.name, c.lines);
        EXPECT_EQ(refusal_of(id), c.error_key) << c.name;
    }
    // Without a VAT number of its own the company cannot send a VAT invoice.
    db_exec(db_, "UPDATE companies SET tax_ident = NULL WHERE id = 'default'");
    // This comes after the loop because the company stays without its VAT number for the rest of
    // the test. Buyer and amounts are in order, 21.00 being 21 % of 100.00, which leaves the
    // seller as the reason for refusal.
    book(30, "VK", "geen btw-nummer",
         {"'1300', '2024-01-31', 'd', '121.00', 'Debit', 'R1'", "'8000', '2024-01-31', 'c', '100.00', 'Credit', NULL",
          "'1600', '2024-01-31', 'c', '21.00', 'Credit', NULL"});
    EXPECT_EQ(refusal_of(30), "error.ubl.seller_vat_id_missing");
}

// Each invoice is one its receiver takes in: the Dutch customisation for a Dutch buyer,
// Peppol BIS Billing 3.0 for a buyer abroad, a buyer reference on every one, and each
// party's Peppol address under the scheme of the number it is registered by.
TEST_F(Ubl, EachInvoiceFollowsTheRulesOfItsReceiver) {
    // `query` is appended to a URL that already has its id parameter, so it is empty or starts
    // with an ampersand. `dutch` chooses which set of receiver rules is checked.
    struct Case {
        const char* name;
        const char* relation;
        std::string query;
        bool dutch;
        std::vector<std::string> expected;
    };
    // The number is the company_kvk setting stored by the fixture, and 0106 is the scheme for
    // Dutch trade-register numbers.
    const std::string seller = "<cbc:EndpointID schemeID=\"0106\">27312152</cbc:EndpointID>";
    // Each address follows from the relation's data. RGOV has an OIN, sent under 0190, and its own
    // buyer reference; R1 and RBE have no reference stored, so their relation id takes its place.
    // RBEVAT has no company number: its VAT number BE0403170701 without the country prefix is the
    // Belgian enterprise number 0403170701. For RDE the VAT number itself is the address, so DE
    // stays and only the spaces go.
    const std::vector<Case> cases = {
        {"a government body with its OIN, invoiced for its order",
         "RGOV",
         "&order_reference=PO-2024-118",
         true,
         {seller, "<cbc:CompanyID schemeID=\"0106\">27312152</cbc:CompanyID>",
          "<cbc:BuyerReference>Inkoop 0042</cbc:BuyerReference>\n  <cac:OrderReference>\n    <cbc:ID>PO-2024-118</cbc:ID>"
          "\n  </cac:OrderReference>",
          "<cbc:EndpointID schemeID=\"0190\">00000001001234567000</cbc:EndpointID>",
          "<cbc:CompanyID schemeID=\"0190\">00000001001234567000</cbc:CompanyID>",
          "<cbc:ID>NL91ABNA0417164300</cbc:ID>"}},
        {"a Dutch company with its KvK number: our customer number as reference",
         "R1",
         "",
         true,
         {seller, "<cbc:BuyerReference>R1</cbc:BuyerReference>", "<cbc:EndpointID schemeID=\"0106\">12345678</cbc:EndpointID>",
          "<cbc:CompanyID schemeID=\"0106\">12345678</cbc:CompanyID>"}},
        {"a Belgian company with its enterprise number",
         "RBE",
         "",
         false,
         {seller, "<cbc:BuyerReference>RBE</cbc:BuyerReference>", "<cbc:EndpointID schemeID=\"0208\">0123456749</cbc:EndpointID>"}},
        {"a Belgian company known by its VAT number",
         "RBEVAT",
         "&order_reference=4500012345",
         false,
         {"<cbc:EndpointID schemeID=\"0208\">0403170701</cbc:EndpointID>", "<cbc:ID>4500012345</cbc:ID>"}},
        {"a German company known by its VAT number",
         "RDE",
         "",
         false,
         {"<cbc:EndpointID schemeID=\"9930\">DE123456789</cbc:EndpointID>"}},
    };
    std::int64_t id = 40;
    for (const auto& c : cases) {
        // Every case books the same 1000.00 plus 210.00, so differences between the invoices come
        // from the relation and the query.
        book(++id, "VK", c.name,
             {std::string("'1300', '2024-01-31', 'd', '1210.00', 'Debit', '") + c.relation + "'",
              "'8000', '2024-01-31', 'c', '1000.00', 'Credit', NULL", "'1600', '2024-01-31', 'c', '210.00', 'Credit', NULL"});
        const auto r = get("/api/v1/ubl?id=" + std::to_string(id) + c.query);
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
        for (const auto& want : c.expected) EXPECT_NE(r.body.find(want), std::string::npos) << c.name << ": " << want << "\n" << r.body;
        EXPECT_EQ(r.body.find("schemeID=\"EM\""), std::string::npos) << c.name;
        // For a Dutch buyer the customisation is compared here and the remaining rules are left to
        // the validation in TearDown. For a buyer abroad the Peppol demands are checked on the
        // spot.
        if (c.dutch) {
            EXPECT_NE(r.body.find("<cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:fdc:nen.nl:nlcius:v1.0"
                                  "</cbc:CustomizationID>"),
                      std::string::npos)
                << c.name;
        } else {
            EXPECT_TRUE(carries_what_peppol_bis_asks(r.body)) << c.name << "\n" << r.body;
        }
    }
}

// An invoice its receiver would reject is refused, naming what to fill in.
TEST_F(Ubl, InvoicesTheReceiverWouldRejectAreRefusedNamingWhatIsMissing) {
    // `params` is compared as a whole, so an extra parameter fails a case just as a missing one
    // does. Several missing fields are joined by commas in one string, and their order counts.
    struct Case {
        const char* name;
        const char* relation;  // nullptr: the booking names none
        std::string error_key;
        json params;
    };
    // RPRIV has an address and an e-mail address, but neither replaces a registration number. A
    // Belgian enterprise number ends in 97 minus the remainder of its first eight digits divided
    // by 97: 1234567 leaves 48, so RBE's number rightly ends in 49 and RBEBAD's 89 is wrong. RDK
    // does have a VAT number, yet it must be refused, because a Danish one does not serve as an
    // address here.
    const std::vector<Case> cases = {
        {"a booking without a relation", nullptr, "error.ubl.buyer_missing", {{"missing", "relation"}}},
        {"a Dutch buyer without KvK number or OIN", "RPRIV", "error.ubl.buyer_incomplete",
         {{"missing", "commerce_nr_or_oin"}, {"relation", "RPRIV"}}},
        {"a Dutch buyer without address", "RNOADDR", "error.ubl.buyer_incomplete",
         {{"missing", "street_address.street,street_address.city,street_address.postal_code"}, {"relation", "RNOADDR"}}},
        {"a Belgian VAT number that holds no enterprise number", "RBEBAD", "error.ubl.buyer_enterprise_number_invalid",
         {{"number", "0123456789"}}},
        {"a buyer abroad with no number that is a Peppol address", "RDK", "error.ubl.buyer_incomplete",
         {{"missing", "commerce_nr_or_tax_ident"}, {"relation", "RDK"}}},
    };
    std::int64_t id = 60;
    for (const auto& c : cases) {
        // The quotes are added here so that a missing relation becomes a bare SQL NULL; a quoted
        // 'NULL' would be stored as a relation id of that name.
        const std::string relation = c.relation ? std::string("'") + c.relation + "'" : std::string("NULL");
        book(++id, "VK", c.name,
             {"'1300', '2024-01-31', 'd', '121.00', 'Debit', " + relation,
              "'8000', '2024-01-31', 'c', '100.00', 'Credit', NULL", "'1600', '2024-01-31', 'c', '21.00', 'Credit', NULL"});
        const json refusal = refusal_with_params(id);
        EXPECT_EQ(refusal.value("error_key", ""), c.error_key) << c.name;
        // When the reply has no parameters the default is a JSON null, which equals none of the
        // expected objects.
        EXPECT_EQ(refusal.value("error_params", json()), c.params) << c.name;
    }

    // A Dutch seller names its address, KvK number and the account to pay to.
    db_exec(db_, "UPDATE companies SET street = NULL WHERE id = 'default';"
                 "DELETE FROM settings WHERE key IN ('company_kvk', 'company_iban');");
    // R1 is a complete Dutch buyer, so what is missing can only be the seller's. The data removed
    // above stays away, which is why this follows the loop.
    book(70, "VK", "verkoop",
         {"'1300', '2024-01-31', 'd', '121.00', 'Debit', 'R1'", "'8000', '2024-01-31', 'c', '100.00', 'Credit', NULL",
          "'1600', '2024-01-31', 'c', '21.00', 'Credit', NULL"});
    const json seller = refusal_with_params(70);
    EXPECT_EQ(seller.value("error_key", ""), "error.ubl.seller_incomplete");
    // All three gaps must be named in one refusal, in this order, so the user can fill them in at
    // once. City and postal code are still present and must not be listed.
    EXPECT_EQ(seller.value("error_params", json()), (json{{"missing", "street,company_kvk,company_iban"}}));
}
