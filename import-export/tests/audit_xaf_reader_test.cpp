// XAF 3.2 reader: the field rules of the records, the conversions and their messages, and
// the refusal of DTD entities.
#include <gtest/gtest.h>

#include "audit_test_support.hpp"
#include "vorandel/import_export/audit/audit_file.hpp"

using namespace vorandel;
using namespace vorandel::audit;

namespace {

using namespace vorandel::audit::testing;

std::string fixture() { return audit_fixture("minimal.xaf"); }

}  // namespace

TEST(XafReader, ReadsTheFixtureIntoImportRecords) {
    auto f = parse_xaf_file(fixture());
    ASSERT_TRUE(f.has_value()) << import_message(f);
    EXPECT_EQ(f->header.fiscalYear, 2024);
    EXPECT_EQ(f->company_name, "Test BV");
    ASSERT_EQ(f->relations.size(), 1U);
    EXPECT_EQ(f->relations[0].name, "Klant & Zonen");
    EXPECT_FALSE(f->relations[0].telephone.has_value());  // empty element: absent after trimming
    EXPECT_FALSE(f->relations[0].postal_address.has_value());
    ASSERT_EQ(f->relations[0].bank_accounts.size(), 1U);
    EXPECT_EQ(f->relations[0].bank_accounts[0].bank_id, "ABNANL2A");
    ASSERT_EQ(f->accounts.size(), 3U);
    EXPECT_EQ(f->accounts[2].account_type, AccountType::ProfitLoss);
    ASSERT_EQ(f->journals.size(), 2U);
    EXPECT_EQ(f->journals[0].journal_type, JournalType::Opening);
    ASSERT_EQ(f->transactions.size(), 2U);
    EXPECT_EQ(f->transactions[1].id, 42);
    EXPECT_EQ(f->transactions[1].journal_id, "MEM");
    EXPECT_EQ(f->transactions[1].description, "A&B <x>");
    EXPECT_EQ(f->transactions[1].lines[0].relation_id, "K001");
    EXPECT_FALSE(f->transactions[0].lines[0].doc_ref.has_value());
    EXPECT_EQ(f->total_debit.to_string(), "350.00");
    EXPECT_EQ(f->lines_count, 4);
}

TEST(XafReader, RecordRulesAndConversionMessages) {
    const std::string base = fixture();
    const FaultCase cases[] = {
        {"<accTp>B</accTp>", "<accTp>b</accTp>", "Unknown account type 'b' for account 1000"},
        {"<accTp>B</accTp>", "<accTp> B </accTp>", "ok"},
        {"<jrnTp>M</jrnTp>", "<jrnTp>X</jrnTp>", "Unknown journal type 'X' for journal MEM"},
        {"<accTp>B</accTp>", "<accTp>X</accTp>", "Unknown account type 'X' for account 1000"},
        {"<nr>       42</nr>", "<nr>12.0</nr>", "ok"},  // a number is text in the file
        {"<nr>       42</nr>", "<nr></nr>", "A transaction in journal MEM has an empty nr"},
        {"<nr>       42</nr>", "<nr>+0042</nr>", "ok"},
        {"<trDt>2024-03-05</trDt>", "<trDt>2024-02-30</trDt>", "Invalid date '2024-02-30': input is out of range"},
        {"<amnt>250.00</amnt>\n            <amntTp>D</amntTp>", "<amnt>250.00</amnt>\n            <amntTp>X</amntTp>",
         "Unknown amount type 'X' on line 1"},
        {"<totalCredit>350.00</totalCredit>", "<totalCredit>350,00</totalCredit>", "Invalid totalCredit: "},
        {"<taxRegIdent></taxRegIdent>\n    <streetAddress>", "<streetAddress>",
         "XAF parse error: missing field `taxRegIdent`"},
        {"<periodNumber>3</periodNumber>", "<periodNumber>256</periodNumber>",
         "XAF parse error: invalid type: string \"256\", expected u8"},
        {"<periodNumber>3</periodNumber>", "<periodNumber> +3 </periodNumber>", "ok"},
        {"<docRef>F-1</docRef>", "<docRef>F-1</docRef><docRef/>", "XAF parse error: duplicate field `docRef`"},
        {"</ledgerAccount>\n      <ledgerAccount>\n        <accID>8000</accID>",
         "</ledgerAccount><other/>\n      <ledgerAccount>\n        <accID>8000</accID>",
         "XAF parse error: duplicate field `ledgerAccount`"},
        {"</ledgerAccount>\n      <ledgerAccount>\n        <accID>8000</accID>",
         "</ledgerAccount><!-- c -->\n      <ledgerAccount>\n        <accID>8000</accID>", "ok"},
        {"</ledgerAccount>\n      <ledgerAccount>\n        <accID>8000</accID>",
         "</ledgerAccount>stray\n      <ledgerAccount>\n        <accID>8000</accID>",
         "XAF parse error: invalid type: string \"stray\", expected struct XafLedgerAccount"},
        {"<companyName>Test BV</companyName>", "<companyName>Test <b/>BV</companyName>",
         "XAF parse error: unexpected start of element `b`, expected text"},
        {"<header>", "<x:header xmlns:x=\"urn:other\">", "XAF parse error: mismatched tag"},
        {"<docRef>F-1</docRef>", "<docRef xmlns:xsi=\"urn:x\" xsi:nil=\"true\">F-1</docRef>", "ok"},
        {"xmlns=\"http://www.auditfiles.nl/XAF/3.2\"", "xmlns:a=\"http://www.auditfiles.nl/XAF/3.2\"",
         "Not a valid XAF 3.2 file: missing namespace declaration 'http://www.auditfiles.nl/XAF/3.2'"},
    };
    expect_faults(base, cases, [](const std::string& file) { return parse_xaf_file(file); });
}

TEST(XafReader, RefusesBadBytesAndEntities) {
    EXPECT_EQ(import_message(parse_xaf_file("\xE9")), "Failed to read XAF file: stream did not contain valid UTF-8");
    EXPECT_EQ(import_message(parse_xaf_file("")).rfind("Not a valid XAF 3.2 file", 0), 0U);
    const std::string base = fixture();
    // An external entity is never loaded; an internal one is refused too.
    for (const char* dtd : {"<!DOCTYPE auditfile [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n",
                            "<!DOCTYPE auditfile [<!ENTITY x \"boom\">]>\n",
                            "<!DOCTYPE auditfile SYSTEM \"file:///etc/hostname\">\n"}) {
        auto text = replaced(base, "<auditfile", std::string(dtd) + "<auditfile");
        text = replaced(text, "<companyName>Test BV", "<companyName>&x;Test BV");
        const auto got = import_message(parse_xaf_file(text));
        EXPECT_EQ(got.rfind("XAF parse error: ", 0), 0U) << got;
    }
    // A DOCTYPE without entities is passed over.
    EXPECT_EQ(import_message(parse_xaf_file(replaced(base, "<auditfile", "<!DOCTYPE auditfile>\n<auditfile"))), "ok");
}

// Every booking must balance and the file's control totals must be those of its lines;
// an amount carries no sign, its side is amntTp.
TEST(XafReader, RefusesBookingsAndTotalsThatDoNotReconcile) {
    const std::string base = fixture();
    const FaultCase cases[] = {
        {"<amnt>250.00</amnt>\n            <amntTp>C</amntTp>", "<amnt>200.00</amnt>\n            <amntTp>C</amntTp>",
         "The lines of transaction 42 in journal MEM do not balance: debit 250.00, credit 200.00"},
        {"<amnt>100.00</amnt>\n            <amntTp>C</amntTp>", "<amnt>-100.00</amnt>\n            <amntTp>D</amntTp>",
         "Negative amount '-100.00' on line 2 of transaction 1 in journal BEG: the side is given by amntTp"},
        {"<linesCount>4</linesCount>", "<linesCount>5</linesCount>",
         "linesCount 5 does not match the 4 transaction lines of the file"},
        {"<totalDebit>350.00</totalDebit>", "<totalDebit>300.00</totalDebit>",
         "totalDebit 300.00 does not match the debit lines, which add up to 350.00"},
        {"<totalCredit>350.00</totalCredit>", "<totalCredit>350.01</totalCredit>",
         "totalCredit 350.01 does not match the credit lines, which add up to 350.00"},
        {"<totalDebit>350.00</totalDebit>", "<totalDebit>350</totalDebit>", "ok"},
        {"<amnt>250.00</amnt>\n            <amntTp>D</amntTp>",
         "<amnt>250.000000000000000000000000001</amnt>\n            <amntTp>D</amntTp>",
         "Invalid amount '250.000000000000000000000000001': "},
    };
    expect_faults(base, cases, [](const std::string& file) { return parse_xaf_file(file); });
}

namespace {

std::string currency_element(const std::string& code, const std::string& amount) {
    return "<currency><curCode>" + code + "</curCode><curAmnt>" + amount + "</curAmnt></currency>";
}

// The fixture with the given currency elements on the debit and the credit line of
// transaction 42 (250.00 each); an empty text leaves the line without one.
std::string with_currencies(const std::string& debit, const std::string& credit) {
    auto text = replaced(fixture(), "<invRef>F-1</invRef>", "<invRef>F-1</invRef>" + debit);
    return replaced(text, "<amnt>250.00</amnt>\n            <amntTp>C</amntTp>",
                    "<amnt>250.00</amnt>\n            <amntTp>C</amntTp>" + credit);
}

}  // namespace

// A line's currency element gives its amount in that currency; a booking whose lines all
// carry one currency is a booking in it, at the rate its amounts imply. Without the
// element a file reads as before.
TEST(XafReader, ReadsTheCurrencyOfALine) {
    const struct {
        const char* debit_code;
        const char* debit;
        const char* credit_code;
        const char* credit;
        const char* currency;  // of the booking, "" for none
        const char* rate;
        const char* credit_foreign;  // "" for none
    } cases[] = {
        {"USD", "275.00", "USD", "275.00", "USD", "0.9091", "275.00"},
        {"USD", "275.00", "USD", "-275.00", "USD", "0.9091", "275.00"},  // signed: a credit below zero
        {"usd", "275.00", "USD", "275.00", "USD", "0.9091", "275.00"},
        {"JPY", "40000", "JPY", "40000", "JPY", "0.00625", "40000"},
        {"USD", "275.00", "", "", "", "", ""},                          // one line in dollars only
        {"USD", "275.00", "JPY", "40000", "", "", "40000"},             // two currencies
        {"EUR", "250.00", "EUR", "250.00", "", "", ""},                 // the file's own currency
        {"", "", "", "", "", "", ""},                                   // no element at all
    };
    for (const auto& c : cases) {
        const std::string debit = *c.debit_code ? currency_element(c.debit_code, c.debit) : "";
        const std::string credit = *c.credit_code ? currency_element(c.credit_code, c.credit) : "";
        auto f = parse_xaf_file(with_currencies(debit, credit));
        ASSERT_TRUE(f.has_value()) << import_message(f) << " " << debit << credit;
        const auto& t = f->transactions[1];
        EXPECT_EQ(t.currency.value_or(""), c.currency) << debit << credit;
        EXPECT_EQ(t.exchange_rate ? t.exchange_rate->to_string() : "", c.rate) << debit << credit;
        // The lines keep their amounts in the file's currency and their side.
        EXPECT_EQ(t.lines[0].amount.to_string(), "250.00");
        EXPECT_EQ(t.lines[1].debit_credit, DebitCredit::Credit);
        const auto& foreign = t.lines[1].foreign;
        EXPECT_EQ(foreign ? foreign->amount.to_string() : "", c.credit_foreign) << debit << credit;
        if (*c.currency) {
            EXPECT_EQ(t.lines[0].foreign->currency, c.currency);
        }
        EXPECT_FALSE(f->transactions[0].lines[0].foreign.has_value());
    }
}

// A currency element that cannot be read exactly is refused, naming the line.
TEST(XafReader, RefusesAMalformedCurrencyNamingTheLine) {
    const std::string base = with_currencies(currency_element("USD", "275.00"), currency_element("USD", "275.00"));
    const FaultCase cases[] = {
        {"<curCode>USD</curCode>", "",
         "The currency element on line 1 of transaction 42 in journal MEM has no curCode"},
        {"<curCode>USD</curCode>", "<curCode>XYZ</curCode>",
         "Unknown currency code 'XYZ' on line 1 of transaction 42 in journal MEM"},
        {"<curAmnt>275.00</curAmnt>", "", "The currency element on line 1 of transaction 42 in journal MEM has no curAmnt"},
        {"<curAmnt>275.00</curAmnt>", "<curAmnt>275,00</curAmnt>",
         "Invalid curAmnt '275,00' on line 1 of transaction 42 in journal MEM: "},
        {"<curAmnt>275.00</curAmnt>", "<curAmnt>-275.00</curAmnt>",
         "Negative curAmnt '-275.00' on line 1 of transaction 42 in journal MEM, a debit line: the side is given by "
         "amntTp"},
        {"<curAmnt>275.00</curAmnt>", "<curAmnt>275.01</curAmnt>",
         "The USD amounts (curAmnt) of transaction 42 in journal MEM do not balance: debit 275.01, credit 275.00"},
        {"<curCode>USD</curCode><curAmnt>275.00</curAmnt>", "<curCode>EUR</curCode><curAmnt>251.00</curAmnt>",
         "curAmnt '251.00' on line 1 of transaction 42 in journal MEM is in the file's own currency EUR but differs "
         "from the line's amnt 250.00"},
        {"</currency>", "</currency><currency/>", "XAF parse error: duplicate field `currency`"},
        {"<curCode>USD</curCode>", "<curCode>U<b/>SD</curCode>", "XAF parse error: unexpected start of element `b`"},
    };
    expect_faults(base, cases, [](const std::string& file) { return parse_xaf_file(file); });
    // Foreign amounts of nothing against amounts in the file's currency imply no rate.
    const auto zero = replaced(replaced(base, "<curAmnt>275.00</curAmnt>", "<curAmnt>0</curAmnt>"),
                               "<curAmnt>275.00</curAmnt>", "<curAmnt>0.00</curAmnt>");
    EXPECT_EQ(import_message(parse_xaf_file(zero)),
              "The USD amounts (curAmnt) of transaction 42 in journal MEM imply no rate: debit 0 USD against 250.00");
}

TEST(AuditFileDispatch, RecognisesClairByItsHead) {
    EXPECT_TRUE(is_clair_file("<auditfile><header><auditfileVersion>CLAIR2.00.00"));
    EXPECT_TRUE(is_clair_file("xx CLAIR2. yy"));
    EXPECT_FALSE(is_clair_file("<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\">"));
}

// What other packages write, as the schema allows it: an opening balance, house numbers,
// text numbers, every journal and account type, optional parts left out, a second address
// and VAT percentages on the lines.
TEST(XafReader, ReadsFilesAsOtherSoftwareWritesThem) {
    auto f = parse_xaf_file(audit_fixture("other_software.xaf"));
    ASSERT_TRUE(f.has_value()) << import_message(f);
    EXPECT_EQ(f->header.softwareVersion, "");
    EXPECT_EQ(f->company_ident, "");
    ASSERT_EQ(f->relations.size(), 1U);
    EXPECT_EQ(f->relations[0].street_address.street, "Grote Markt 7 bis");
    EXPECT_EQ(f->relations[0].street_address.postal_code, "9712 HN");
    ASSERT_TRUE(f->relations[0].postal_address.has_value());
    EXPECT_EQ(f->relations[0].postal_address->street, "Postbus 55");

    const auto account_type = [&](const std::string& id) {
        for (const auto& a : f->accounts) {
            if (a.id == id) return std::string(to_string(a.account_type));
        }
        return std::string("?");
    };
    EXPECT_EQ(account_type("1900"), "Balance");  // mixed
    EXPECT_EQ(account_type("8000"), "ProfitLoss");
    std::string journals;
    for (const auto& j : f->journals) journals += j.id + ":" + std::string(to_string(j.journal_type)) + " ";
    EXPECT_EQ(journals, "VK:Sales G1:Memorial T1:Memorial Y1:Memorial Z1:Memorial IK:Purchase ");

    // Each code takes the percentage its lines agree on; code 3 is given 21 and 9.
    ASSERT_EQ(f->vat_codes.size(), 3U);
    EXPECT_EQ(f->vat_codes[0].rate->to_string(), "9.00");
    EXPECT_EQ(f->vat_codes[1].rate->to_string(), "21.00");
    EXPECT_FALSE(f->vat_codes[2].rate.has_value());

    ASSERT_EQ(f->transactions.size(), 3U);
    EXPECT_EQ(f->transactions[0].nr, "2025-0001");
    EXPECT_EQ(f->transactions[1].nr, "G-1");
    EXPECT_EQ(f->transactions[1].lines[1].line_nr, 2);  // "b": numbered by its place
    EXPECT_EQ(f->transactions[2].id, 0);
    // Lines numbered twice alike are numbered by their place: the books key lines by number.
    const auto twice = parse_xaf_file(replaced(audit_fixture("other_software.xaf"), "<nr>2</nr><accID>1800</accID>",
                                               "<nr>1</nr><accID>1800</accID>"));
    ASSERT_TRUE(twice.has_value()) << import_message(twice);
    EXPECT_EQ(twice->transactions[2].lines[1].line_nr, 2);
    EXPECT_EQ(twice->transactions[2].lines[2].line_nr, 3);

    ASSERT_TRUE(f->opening_balance.has_value());
    const auto& ob = *f->opening_balance;
    EXPECT_EQ(ob.period_number, 0);
    EXPECT_EQ(format_date(ob.date), "2025-01-01");
    EXPECT_EQ(ob.description, "Beginbalans 2025");
    ASSERT_EQ(ob.lines.size(), 3U);
    EXPECT_EQ(ob.lines[2].account_id, "0500");
    EXPECT_EQ(ob.lines[2].amount.to_string(), "1500.00");
    EXPECT_EQ(ob.lines[2].debit_credit, DebitCredit::Credit);
}

// The opening balance is held to what every booking is held to, and named.
TEST(XafReader, RefusesAnOpeningBalanceThatDoesNotReconcile) {
    const std::string base = audit_fixture("other_software.xaf");
    const FaultCase cases[] = {
        {"<accID>0500</accID><amnt>1500.00</amnt>", "<accID>0500</accID><amnt>1400.00</amnt>",
         "The lines of openingBalance do not balance: debit 1500.00, credit 1400.00"},
        {"<totalDebit>1500.00</totalDebit>", "<totalDebit>1600.00</totalDebit>",
         "openingBalance: totalDebit 1600.00 does not match the debit lines, which add up to 1500.00"},
        {"<linesCount>3</linesCount>", "<linesCount>4</linesCount>",
         "openingBalance: linesCount 4 does not match its 3 obLine elements"},
        {"<amnt>500.00</amnt><amntTp>D</amntTp>", "<amnt>500.00</amnt><amntTp>d</amntTp>",
         "Unknown amount type 'd' on line OB-2 of openingBalance"},
        {"<opBalDate>2025-01-01</opBalDate>", "<opBalDate>2025-13-01</opBalDate>", "Invalid date '2025-13-01': "},
        {"<opBalDate>2025-01-01</opBalDate>", "", "XAF parse error: missing field `opBalDate`"},
        {"<vatPerc>9.00</vatPerc><vatAmnt>9.00</vatAmnt><vatAmntTp>D</vatAmntTp></vat>\n            <vat><vatID>3",
         "<vatPerc>9,00</vatPerc><vatAmnt>9.00</vatAmnt><vatAmntTp>D</vatAmntTp></vat>\n            <vat><vatID>3",
         "Invalid vatPerc '9,00' in transaction I-7 in journal IK"},
    };
    expect_faults(base, cases, [](const std::string& file) { return parse_xaf_file(file); });
    // Dated the day before the year, it opens the year on its first day.
    auto before = parse_xaf_file(replaced(base, "<opBalDate>2025-01-01", "<opBalDate>2024-12-31"));
    ASSERT_TRUE(before.has_value()) << import_message(before);
    EXPECT_EQ(format_date(before->opening_balance->date), "2025-01-01");
}

// A file is read in the encoding its declaration names; without one it must be UTF-8.
TEST(XafReader, ReadsTheEncodingTheDeclarationNames) {
    const std::string latin1 = audit_fixture("latin1.xaf");
    ASSERT_NE(latin1.find('\xE9'), std::string::npos);
    const std::string cp1252 = replaced(replaced(latin1, "encoding=\"ISO-8859-1\"", "encoding=\"windows-1252\""),
                                        "<desc>Kas</desc>", "<desc>Kas \x80 \x93ok\x94</desc>");
    const std::string latin9 = replaced(replaced(latin1, "encoding=\"ISO-8859-1\"", "encoding=\"iso-8859-15\""),
                                        "<desc>Kas</desc>", "<desc>Kas \xA4</desc>");
    struct Case {
        std::string text;
        std::string company;  // or the start of the refusal
        std::string line_text;
    };
    const Case cases[] = {
        {latin1, "Caf\xC3\xA9 Ren\xC3\xA9", "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65"},
        {cp1252, "Caf\xC3\xA9 Ren\xC3\xA9", "Kas \xE2\x82\xAC \xE2\x80\x9Cok\xE2\x80\x9D"},
        {replaced(latin1, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", ""),
         "Failed to read XAF file: stream did not contain valid UTF-8", ""},
        {replaced(latin1, "ISO-8859-1", "UTF-8"), "Failed to read XAF file: stream did not contain valid UTF-8", ""},
        {latin9, "Caf\xC3\xA9 Ren\xC3\xA9", "Kas \xE2\x82\xAC"},
        {replaced(latin1, "ISO-8859-1", "EBCDIC-ZZ"), "Failed to read XAF file: stream did not contain valid UTF-8", ""},
        {replaced(cp1252, "<desc>Kas \x80", "<desc>Kas \x81"), "XAF parse error: ", ""},
        {replaced(latin1, "<auditfile", "<!DOCTYPE auditfile [<!ENTITY x \"boom\">]>\n<auditfile"),
         "XAF parse error: entity declarations are not accepted", ""},
    };
    for (const auto& c : cases) {
        const auto f = parse_xaf_file(c.text);
        if (c.line_text.empty()) {
            EXPECT_EQ(import_message(f).rfind(c.company, 0), 0U) << import_message(f);
            continue;
        }
        ASSERT_TRUE(f.has_value()) << import_message(f);
        EXPECT_EQ(f->company_name, c.company);
        EXPECT_EQ(f->relations[0].name, "Brasserie Cr\xC3\xA8me Br\xC3\xBBl\xC3\xA9\x65");
        bool found = false;
        for (const auto& l : f->transactions[0].lines) found = found || l.description == c.line_text;
        EXPECT_TRUE(found) << c.line_text;
    }
}

namespace {

// A wholesaler's opening of 2026 as a Dutch package writes it: five obLines, and the eight
// sales invoices (13000, 12,259.00) and four purchase invoices (16000, 5,687.00) they hold
// in a customers' and a suppliers' sub-ledger (tests/fixtures/audit/wholesaler_opening_2026.xaf).
std::string wholesaler() { return audit_fixture("wholesaler_opening_2026.xaf"); }

// "account side amount relation invoice" per line of the opening balance, in order.
std::string lines_of(const ImportedTransaction& t) {
    std::string out;
    for (const auto& l : t.lines) {
        out += std::to_string(l.line_nr) + " " + l.account_id + " " + (l.debit_credit == DebitCredit::Debit ? "D" : "C") +
               " " + l.amount.to_string() + " " + l.relation_id.value_or("-") + " " + l.invoice_ref.value_or("-") +
               (l.foreign ? " " + l.foreign->currency + " " + l.foreign->amount.to_string() : "") + "\n";
    }
    return out;
}

std::string opening_lines(const ParsedAuditFile& f) { return lines_of(*f.opening_balance); }

}  // namespace

// Each sub-ledger line of the opening is a line of its own on the account of the obLine it
// names, per relation and invoice (its document where it names no invoice), in place of
// what it holds of that obLine; an obLine its sub-lines hold whole leaves no line of nought.
TEST(XafReader, ReadsTheOpeningsSubledgersAsLinesPerRelationAndInvoice) {
    const auto f = parse_xaf_file(wholesaler());
    ASSERT_TRUE(f.has_value()) << import_message(f);
    ASSERT_TRUE(f->opening_balance.has_value());
    EXPECT_EQ(format_date(f->opening_balance->date), "2026-01-01");
    EXPECT_EQ(opening_lines(*f),
              "1 11000 D 25000.00 - -\n"
              "2 13000 D 1210.00 D001 F25-101\n3 13000 D 2420.00 D002 F25-102\n4 13000 D 605.00 D001 F25-103\n"
              "5 13000 D 1815.00 D003 F25-104\n6 13000 D 3025.00 D004 F25-105\n7 13000 D 484.00 D002 F25-106\n"
              "8 13000 D 1800.00 US01 F25-107\n9 13000 D 900.00 US01 F25-108\n"
              "10 05000 C 30900.00 - -\n11 15690 C 672.00 - -\n"
              "12 16000 C 1452.00 C001 I-7781\n13 16000 C 2178.00 C002 I-7790\n14 16000 C 968.00 C003 SI-2025-311\n"
              "15 16000 C 1089.00 C001 I-7802\n");
    const auto& first = f->opening_balance->lines[1];
    EXPECT_EQ(first.description, "Factuur F25-101");
    EXPECT_EQ(first.doc_ref, "F25-101");
    EXPECT_EQ(format_date(first.effective_date), "2026-01-01");
    EXPECT_EQ(first.sub_ledger_line, "obSbLine 1 of obSubledger CU");

    // A sub-line that names the bank's obLine takes its part of the bank, and what the
    // customers' lines leave of the debtors stays on a line of its own.
    const auto moved = parse_xaf_file(replaced(wholesaler(), "<nr>1</nr>\n            <obLineNr>2</obLineNr>",
                                               "<nr>1</nr>\n            <obLineNr>1</obLineNr>"));
    ASSERT_TRUE(moved.has_value()) << import_message(moved);
    const std::string lines = opening_lines(*moved);
    EXPECT_EQ(lines.substr(0, lines.find("3 13000")),
              "1 11000 D 1210.00 D001 F25-101\n2 11000 D 23790.00 - -\n");
    EXPECT_NE(lines.find("10 13000 D 1210.00 - -\n11 05000 C 30900.00"), std::string::npos) << lines;

    // A sub-line in another currency is an item in it: booked in that currency beside the
    // opening, against a line on its account, while the opening keeps its part of the
    // obLine on the obLine's own line.
    const auto dollars = parse_xaf_file(replaced(
        wholesaler(), "<invRef>F25-107</invRef>",
        "<invRef>F25-107</invRef><currency><curCode>USD</curCode><curAmnt>2000.00</curAmnt></currency>"));
    ASSERT_TRUE(dollars.has_value()) << import_message(dollars);
    const std::string kept = opening_lines(*dollars);
    EXPECT_NE(kept.find("7 13000 D 484.00 D002 F25-106\n8 13000 D 900.00 US01 F25-108\n9 13000 D 1800.00 - -\n"
                        "10 05000 C 30900.00 - -\n"),
              std::string::npos)
        << kept;
    ASSERT_EQ(dollars->opening_in_currencies.size(), 1U);
    const ImportedTransaction& usd = dollars->opening_in_currencies.front();
    EXPECT_EQ(lines_of(usd), "1 13000 D 1800.00 US01 F25-107 USD 2000.00\n2 13000 C 1800.00 - - USD 2000.00\n");
    EXPECT_EQ(usd.nr, "openingBalance USD");
    EXPECT_EQ(usd.period_number, 0);
    EXPECT_EQ(format_date(usd.date), "2026-01-01");
    EXPECT_EQ(usd.currency, "USD");
    EXPECT_EQ(usd.exchange_rate->to_string(), "0.9");
}

// A sub-ledger that does not reconcile with its obLines is refused, naming its line.
TEST(XafReader, RefusesSubledgerLinesThatDoNotFitTheirObLine) {
    const FaultCase cases[] = {
        {"<nr>3</nr>\n            <obLineNr>2</obLineNr>", "<nr>3</nr>\n            <obLineNr>9</obLineNr>",
         "obSbLine 3 of obSubledger CU names obLine '9', which the openingBalance does not hold"},
        // I-7790 (2,178.00) named on the VAT's 672.00 credit.
        {"<nr>2</nr>\n            <obLineNr>5</obLineNr>", "<nr>2</nr>\n            <obLineNr>4</obLineNr>",
         "obSbLine 2 of obSubledger SU takes the sub-ledger lines of obLine 4 (account 15690) beyond it: they hold "
         "2178.00 on its credit side, the obLine 672.00"},
        {"<nr>4</nr>\n        <accID>15690</accID>", "<nr>2</nr>\n        <accID>15690</accID>",
         "obSbLine 1 of obSubledger CU names obLine '2', a number more than one obLine of the openingBalance carries"},
        {"<amnt>605.00</amnt>", "<amnt>-605.00</amnt>",
         "Negative amount '-605.00' on obSbLine 3 of obSubledger CU: the side is given by amntTp"},
        {"          <totalDebit>12259.00</totalDebit>", "          <totalDebit>12260.00</totalDebit>",
         "obSubledger CU: totalDebit 12260.00 does not match the debit lines, which add up to 12259.00"},
        {"<linesCount>4</linesCount>", "<linesCount>5</linesCount>",
         "obSubledger SU: linesCount 5 does not match its 4 obSbLine elements"},
        {"<sbType>SU</sbType>", "<sbType>XX</sbType>", "Unknown sub-ledger type 'XX' of an obSubledger"},
        {"<obLineNr>5</obLineNr>", "", "XAF parse error: missing field `obLineNr`"},
        {"<invRef>F25-107</invRef>",
         "<invRef>F25-107</invRef><currency><curCode>USX</curCode><curAmnt>2000.00</curAmnt></currency>",
         "Unknown currency code 'USX' on obSbLine 7 of obSubledger CU"},
    };
    expect_faults(wholesaler(), cases, [](const std::string& file) { return parse_xaf_file(file); });
}
