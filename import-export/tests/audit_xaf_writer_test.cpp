// XAF 3.2 writer: layout, escaping, value formats, totals and what is left out.
#include <gtest/gtest.h>

#include <functional>

#include "validators.hpp"
#include "vorandel/import_export/audit/audit_file.hpp"
#include "vorandel/import_export/audit/xaf_writer.hpp"

using namespace vorandel;
using namespace vorandel::audit;
using vorandel::test_support::passes_xaf_schema;

namespace {

Date ymd(int y, unsigned m, unsigned d) { return Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}; }
// The parse result is dereferenced without a check, so pass only text that is a decimal number.
// The decimals given matter: 10.5 is expected back as 10.5, not 10.50.
Decimal dec(const char* s) { return *Decimal::parse(s); }

// The common starting document; each call gives a separate copy to change. Its references agree
// with each other (both accounts used by the lines are in the chart, K1 is a listed relation,
// period 3 is listed) and its debits, 10.5 + 2.25, equal its credit of 12.75. A case that breaks
// one of these therefore shows the effect of that change alone.
XafExportData sample() {
    XafExportData doc;
    doc.fiscal_year = 2024;
    doc.start_date = ymd(2024, 1, 1);
    doc.end_date = ymd(2024, 12, 31);
    doc.currency = "EUR";
    doc.date_created = ymd(2025, 2, 3);
    doc.software_desc = "Vorandel";
    doc.software_version = "0.95.47";
    doc.company_ident = "default";
    doc.company_name = "A&B <x>";
    doc.tax_registration_country = "NL";
    doc.company_address = {"", "", "", "NL"};
    XafExportRelation r;
    r.id = "K1";
    r.name = "Klant \"Q\" 'n";
    r.tax_registration_country = "NL";
    r.street_address = {"Laan 1", "Delft", "2611", "NL"};
    r.bank_accounts = {{"NL01", std::nullopt}};
    doc.customers_suppliers.push_back(r);
    doc.accounts = {{"1000", "Kas", AccountType::Balance}, {"8000", "Omzet", AccountType::ProfitLoss}};
    doc.vat_codes = {{"H", "Hoog", std::nullopt, std::nullopt}};
    doc.periods = {{3, "Maart", ymd(2024, 3, 1), ymd(2024, 3, 31)}};
    XafExportJournal j{"MEM", "Memoriaal", JournalType::Memorial, {}};
    XafExportTransaction t{42, "Tab\there", 3, ymd(2024, 3, 5), {}};
    t.lines.push_back({1, "1000", std::nullopt, ymd(2024, 3, 5), "d", dec("10.5"), DebitCredit::Debit, std::nullopt,
                       std::nullopt, std::nullopt});
    t.lines.push_back({2, "8000", std::string("F1"), ymd(2024, 3, 5), "c", dec("2.25"), DebitCredit::Debit,
                       std::string("K1"), std::string("F1"), std::nullopt});
    t.lines.push_back({3, "8000", std::nullopt, ymd(2024, 3, 5), "c", dec("12.75"), DebitCredit::Credit,
                       std::nullopt, std::nullopt, std::nullopt});
    // The transaction and then the journal are copied into their parents, so the lines must be
    // complete by now; a line pushed to t afterwards would not reach the document.
    j.transactions.push_back(t);
    doc.journals.push_back(j);
    return doc;
}

// The document's text; every written document must pass the published schema.
std::string written(const XafExportData& doc) {
    std::string out;
    const auto r = write_xaf_document(out, doc);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(passes_xaf_schema(out));
    return out;
}

}  // namespace

TEST(XafWriter, LayoutFormatsAndTotals) {
    const auto out = written(sample());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the declaration, one newline, then the root element.
    EXPECT_EQ(out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<auditfile xmlns=\"", 0), 0U);
    EXPECT_EQ(out.back(), '>');
    EXPECT_TRUE(out.ends_with("\n</auditfile>"));
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find("/>"), std::string::npos);
    // Entries that begin with a newline and spaces fix the indentation as well as the value. The
    // transaction number 42 is padded with spaces to nine characters, while the line number 1 is
    // written bare. The debit total is the sum of two lines, 10.5 + 2.25 = 12.75.
    for (const char* want : {"\n    <fiscalYear>2024</fiscalYear>",
                             "\n            <amnt>10.5</amnt>",
                             "<nr>       42</nr>",
                             "\n            <nr>1</nr>",
                             "<companyName>A&amp;B &lt;x&gt;</companyName>",
                             "<custSupName>Klant &quot;Q&quot; &apos;n</custSupName>",
                             "<desc>Tab\there</desc>",
                             "<contact></contact>",
                             "<telephone></telephone>",
                             "<bankIdCd></bankIdCd>",
                             "<docRef></docRef>",
                             "<linesCount>3</linesCount>",
                             "<totalDebit>12.75</totalDebit>",
                             "<totalCredit>12.75</totalCredit>",
                             "<accTp>P</accTp>",
                             "<jrnTp>M</jrnTp>",
                             "<amntTp>C</amntTp>",
                             "<periodDesc>Maart</periodDesc>",
                             "<dateCreated>2025-02-03</dateCreated>"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want;
    }
    // These have no value in the sample and are left out entirely, unlike contact, telephone and
    // docRef above, which stay as empty elements.
    for (const char* absent : {"<fax>", "<eMail>", "<postalAddress>", "<vatToPayAccID>"}) {
        EXPECT_EQ(out.find(absent), std::string::npos) << absent;
    }
    // Only the line with a relation carries custSupID / invRef.
    EXPECT_EQ(out.find("<custSupID>K1</custSupID>", out.find("<trLine>")),
              out.rfind("<custSupID>K1</custSupID>"));
}

TEST(XafWriter, EmptyDocumentKeepsContainersAndZeroTotals) {
    XafExportData doc;
    doc.start_date = doc.end_date = doc.date_created = ymd(2024, 1, 1);
    doc.fiscal_year = -5;
    doc.currency = "EUR";
    doc.tax_registration_country = "NL";
    const auto out = written(doc);
    EXPECT_NE(out.find("<fiscalYear>-5</fiscalYear>"), std::string::npos);
    EXPECT_NE(out.find("\n    <customersSuppliers>\n    </customersSuppliers>"), std::string::npos);
    // With no lines the totals are a plain 0, not 0.00, and the three stand together in this
    // order.
    EXPECT_NE(out.find("<linesCount>0</linesCount>\n      <totalDebit>0</totalDebit>\n      <totalCredit>0</totalCredit>"),
              std::string::npos);
    // The schema wants at least one account in a general ledger block.
    EXPECT_EQ(out.find("<generalLedger>"), std::string::npos);
}

TEST(XafWriter, DropsCharactersXmlForbidsAndKeepsTheRest) {
    // The input is nine bytes. The control characters 01 and 0B go, as does the stray byte FF,
    // which is not valid UTF-8; the two-byte ë and the newline stay. The literal is split because
    // a hex escape takes in every hex digit that follows, so 01 directly before the letter b would
    // be read as one longer escape.
    EXPECT_EQ(escape_xaf_text(std::string("a\x01" "b\x0B\xFF" "c\xC3\xAB\n", 9)), "abc\xC3\xAB\n");
    EXPECT_EQ(format_xaf_date(ymd(12345, 1, 2)), "12345-01-02");
    EXPECT_EQ(format_xaf_date(ymd(987, 1, 2)), "0987-01-02");
    // The padding to four digits does not count the sign, so -3 becomes -0003; above, a five-digit
    // year is not shortened.
    EXPECT_EQ(format_xaf_date(ymd(-3, 1, 2)), "-0003-01-02");
}

// Relation data the relation routes accept, longer or freer than the schema allows, is cut
// and mapped on the way out; the document itself is left as it was.
TEST(XafWriter, TextAndCodesAreFittedToTheSchema) {
    XafExportData doc = sample();
    XafExportRelation& r = doc.customers_suppliers[0];
    r.name = std::string(61, 'n') + "\xC3\xAB";  // 62 characters, the last one two bytes
    r.contact = std::string(55, 'c');
    r.telephone = std::string(34, '0');
    r.tax_ident = "NL" + std::string(35, '1');
    r.street_address = {"Laan 1", std::string(60, 'd'), std::string(17, 'p'), "Nederland"};
    r.postal_address = Address{"Postbus 1", "Delft", "2600 AA", "Atlantis"};
    r.tax_registration_country = "nl";
    r.bank_accounts = {{std::string(40, 'B'), std::string("B")}};
    doc.accounts.push_back({std::string(40, 'x'), "Lang", AccountType::Balance});
    doc.vat_codes = {{"H", "Hoog", std::string("1600"), std::string("1000")}};  // 1600 is no account of the chart
    doc.currency = "eur";
    auto& lines = doc.journals[0].transactions[0].lines;
    // 10.505 and 2.245 lie exactly between two cents and are expected as 10.50 and 2.24. The debit
    // total must add the written amounts, 10.50 + 2.24 = 12.74; rounding the exact sum 12.750
    // would give 12.75 and disagree with the lines. The credit stays 12.75, so unequal totals do
    // not stop the writer.
    lines[0].amount = dec("10.505");
    lines[1].amount = dec("2.245");
    lines[2].amount = dec("12.75");
    lines[2].relation_id = "GONE";  // no relation of the file
    // The writer is expected to make up the missing period, named Periode 0 and starting on the
    // transaction's own date, rather than refuse the document.
    doc.journals[0].transactions[0].period_number = 0;  // no period of the file

    const auto out = written(doc);
    for (const std::string& want :
         {"<custSupName>" + std::string(50, 'n') + "</custSupName>", "<contact>" + std::string(50, 'c') + "</contact>",
          "<telephone>" + std::string(30, '0') + "</telephone>", "<taxRegIdent>NL" + std::string(28, '1') + "</taxRegIdent>",
          "<city>" + std::string(50, 'd') + "</city>", "<postalCode>" + std::string(10, 'p') + "</postalCode>",
          std::string("<taxRegistrationCountry>NL</taxRegistrationCountry>\n        <taxRegIdent>"),
          std::string("<country>NL</country>"),
          "<bankAccNr>" + std::string(35, 'B') + "</bankAccNr>", "<accID>" + std::string(35, 'x') + "</accID>",
          std::string("<curCode>EUR</curCode>"), std::string("<vatToClaimAccID>1000</vatToClaimAccID>"),
          std::string("<amnt>10.50</amnt>"), std::string("<amnt>2.24</amnt>"), std::string("<totalDebit>12.74</totalDebit>"),
          std::string("<periodNumber>0</periodNumber>\n        <periodDesc>Periode 0</periodDesc>\n        "
                      "<startDatePeriod>2024-03-05</startDatePeriod>")}) {
        EXPECT_NE(out.find(want), std::string::npos) << want;
    }
    // An unknown country, an account outside the chart and a relation outside the file are left out.
    EXPECT_EQ(out.find("Atlantis"), std::string::npos);
    EXPECT_EQ(out.find("<vatToPayAccID>"), std::string::npos);
    EXPECT_EQ(out.find("GONE"), std::string::npos);
    EXPECT_NE(out.find("<postalAddress>\n          <streetname>Postbus 1</streetname>"), std::string::npos);
}

TEST(XafWriter, RefusesWhatTheSchemaCannotHold) {
    struct Case {
        const char* name;
        std::function<void(XafExportData&)> change;
        const char* names;
    };
    // Each row makes one change to a fresh sample. A value with a clear equivalent is mapped, as
    // the test above shows for Nederland, but one without, such as Holland-Noord, must stop the
    // export.
    const Case cases[] = {
        {"currency outside ISO 4217", [](XafExportData& d) { d.currency = "XBT"; }, "XBT"},
        {"company country outside ISO 3166", [](XafExportData& d) { d.tax_registration_country = "Holland-Noord"; },
         "Holland-Noord"},
        {"line on an account the chart lacks",
         [](XafExportData& d) { d.journals[0].transactions[0].lines[0].account_id = "9999"; }, "9999"},
        {"ids equal in their first 35 characters",
         [](XafExportData& d) {
             // Both ids are 36 characters long and differ in the last; cut to 35 they would become
             // the same account. A single overlong id is cut and accepted, as in the test above.
             d.accounts.push_back({std::string(35, 'a') + "1", "A", AccountType::Balance});
             d.accounts.push_back({std::string(35, 'a') + "2", "B", AccountType::Balance});
         },
         "aaaa"},
        {"line currency outside ISO 4217",
         [](XafExportData& d) { d.journals[0].transactions[0].lines[0].currency = XafLineCurrency{"XBT", dec("1")}; },
         "XBT"},
        {"foreign amount finer than two decimals",
         [](XafExportData& d) {
             // Unlike the amounts in the file's own currency, which are rounded, a foreign amount
             // with a third decimal is refused.
             d.journals[0].transactions[0].lines[0].currency = XafLineCurrency{"KWD", dec("3.215")};
         },
         "3.215 KWD"},
    };
    for (const auto& c : cases) {
        XafExportData doc = sample();
        c.change(doc);
        std::string out;
        const auto r = write_xaf_document(out, doc);
        // Fatal, because the next line reads error(), which is valid only on a failed result.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_NE(r.error().to_string().find(c.names), std::string::npos) << c.name << ": " << r.error().to_string();
    }
}

TEST(XafWriter, OutputReadsBackThroughTheReader) {
    auto parsed = parse_xaf_file(written(sample()));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(parsed->company_name, "A&B <x>");
    ASSERT_EQ(parsed->transactions.size(), 1U);
    // The number is padded in the file, seven spaces and then 42, and must read back as the plain
    // number.
    EXPECT_EQ(parsed->transactions[0].id, 42);
    EXPECT_EQ(parsed->transactions[0].description, "Tab\there");
    ASSERT_EQ(parsed->transactions[0].lines.size(), 3U);
    EXPECT_EQ(parsed->transactions[0].lines[1].relation_id, "K1");
    // An absent reference is written as an empty docRef element, and the reader must turn that
    // back into no value rather than an empty string.
    EXPECT_FALSE(parsed->transactions[0].lines[0].doc_ref.has_value());
    EXPECT_EQ(parsed->total_debit.to_string(), "12.75");
    EXPECT_EQ(parsed->relations[0].name, "Klant \"Q\" 'n");
}
