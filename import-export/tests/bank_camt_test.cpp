/*
 * Feeds camt.053 bank statements to parse_camt053, some built from small string helpers and some
 * read from fixture files, and checks the statements, entries or error text that come back. A
 * built document grows from the inside out: party and remittance details go into entry, entries
 * and balances into stmt behind the account kAcct, and the result into doc. read_ok and error_of
 * then run the parser for the outcome a test expects. Figures must be chosen with care, since a
 * statement whose opening balance and booked entries do not give its closing balance is refused.
 */
#include <gtest/gtest.h>

#include "bank_test_support.hpp"

using namespace vorandel;
using namespace vorandel::bank;
using namespace vorandel::bank::testing;

namespace {

// The default namespace is version 02 of the message; a test passes another to show that the
// version does not change the result. The group header is fixed, so whatever is under test comes
// in through stmts.
std::string doc(std::string_view stmts, std::string_view ns = "urn:iso:std:iso:20022:tech:xsd:camt.053.001.02") {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Document xmlns=\"") + std::string(ns) +
           "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><BkToCstmrStmt><GrpHdr><MsgId>1</MsgId></GrpHdr>" +
           std::string(stmts) + "</BkToCstmrStmt></Document>";
}

// The statement's own account. The counterparty tests repeat this name and IBAN inside the
// transaction details to stand for the account holder, so a change here must be made there too.
const char* kAcct = "<Acct><Id><IBAN>NL91BANK0417164300</IBAN></Id><Ccy>EUR</Ccy><Ownr><Nm>Ons BV</Nm></Ownr></Acct>";

// The tests give the amount without a sign; CRDT or DBIT in cd decides it, so a debit balance of
// 20 is read as -20.
std::string bal(const char* code, const char* amount, const char* cd = "CRDT") {
    return std::string("<Bal><Tp><CdOrPrtry><Cd>") + code + "</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">" + amount +
           "</Amt><CdtDbtInd>" + cd + "</CdtDbtInd><Dt><Dt>2024-01-31</Dt></Dt></Bal>";
}

// Adds no account by itself, so that the tests for a missing or repeated Acct can leave it out or
// give it twice.
std::string stmt(std::string_view inner) { return "<Stmt><Id>S1</Id>" + std::string(inner) + "</Stmt>"; }

// The default amount has spaces around it and the tests expect 50.00 back, so trimming is covered
// along the way. The booking argument is the inner element, which lets a caller choose Dt or DtTm,
// and details goes last, where it may also hold siblings of NtryDtls such as AddtlNtryInf.
std::string entry(std::string_view details, const char* amount = " 50.00 ", const char* cd = "CRDT",
                  const char* booking = "<Dt>2024-01-15</Dt>") {
    return std::string("<Ntry><Amt Ccy=\"EUR\">") + amount + "</Amt><CdtDbtInd>" + cd + "</CdtDbtInd><Sts>BOOK</Sts>" +
           "<BookgDt>" + booking + "</BookgDt><ValDt><Dt>2024-01-16</Dt></ValDt><AcctSvcrRef>REF1</AcctSvcrRef>" +
           "<BkTxCd><Domn><Cd>PMNT</Cd><Fmly><Cd>RCDT</Cd></Fmly></Domn></BkTxCd>" + std::string(details) + "</Ntry>";
}

// On failure it records the parser's message and returns an empty file instead of reading a
// missing value. Callers that use at(0) then stop with an exception, which gtest reports; those
// that index with brackets check the size first.
BankStatementFile read_ok(const std::string& xml) {
    auto r = parse_camt053(xml);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : BankStatementFile{};
}

// Returns an empty string when the file was accepted, so the caller's search for a message fails
// as well.
std::string error_of(const std::string& xml) {
    auto r = parse_camt053(xml);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().to_string();
}

}  // namespace

TEST(BankCamt053, ReadsStatementBalancesAndEntryAcrossVersions) {
    const std::string details =
        "<NtryDtls><TxDtls><RltdPties><Dbtr><Nm>Klant BV</Nm></Dbtr><DbtrAcct><Id><IBAN>NL02BANK0123456789</IBAN>"
        "</Id></DbtrAcct></RltdPties><RltdAgts><DbtrAgt><FinInstnId><BICFI>BANKNL2A</BICFI></FinInstnId></DbtrAgt>"
        "</RltdAgts><RmtInf><Ustrd>Factuur 2024-001</Ustrd><Strd><CdtrRefInf><Ref>RF18</Ref></CdtrRefInf></Strd>"
        "</RmtInf></TxDtls></NtryDtls>";
    // Agents may stand under RltdPties (older versions) or RltdAgts (newer); both are read.
    const std::string details_old =
        "<NtryDtls><TxDtls><RltdPties><Dbtr><Nm>Klant BV</Nm></Dbtr><DbtrAcct><Id><IBAN>NL02BANK0123456789</IBAN>"
        "</Id></DbtrAcct><DbtrAgt><FinInstnId><BIC>BANKNL2A</BIC></FinInstnId></DbtrAgt></RltdPties>"
        "<RmtInf><Ustrd>Factuur 2024-001</Ustrd><Strd><CdtrRefInf><Ref>RF18</Ref></CdtrRefInf></Strd>"
        "</RmtInf></TxDtls></NtryDtls>";
    // One expected result for three versions of the message: the agent stands under RltdPties as
    // BIC in the first and under RltdAgts as BICFI in the other two.
    for (const auto& [ns, d] : {std::pair{"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02", details_old},
                                std::pair{"urn:iso:std:iso:20022:tech:xsd:camt.053.001.04", details},
                                std::pair{"urn:iso:std:iso:20022:tech:xsd:camt.053.001.08", details}}) {
        // The figures must reconcile: 100.00 opening plus the default credit of 50.00 gives the
        // closing 150.00.
        const auto f = read_ok(doc(stmt(std::string(kAcct) + bal("OPBD", "100.00") + bal("CLBD", "150.00") + entry(d)), ns));
        ASSERT_EQ(f.statements.size(), 1U) << ns;
        const auto& s = f.statements[0];
        EXPECT_EQ(f.source_format, SourceFormat::Camt053);
        EXPECT_EQ(s.account_iban, "NL91BANK0417164300");
        EXPECT_EQ(s.account_name, "Ons BV");
        EXPECT_EQ(s.currency, "EUR");
        EXPECT_EQ(s.opening_balance.to_string(), "100.00");
        EXPECT_EQ(s.closing_balance.to_string(), "150.00");
        ASSERT_EQ(s.entries.size(), 1U);
        const auto& e = s.entries[0];
        EXPECT_EQ(e.amount.to_string(), "50.00");
        EXPECT_EQ(e.credit_debit, CreditDebit::Credit);
        EXPECT_EQ(format_date(e.date), "2024-01-15");
        EXPECT_EQ(format_date(*e.value_date), "2024-01-16");
        EXPECT_EQ(e.counterparty_name, "Klant BV");
        EXPECT_EQ(e.counterparty_iban, "NL02BANK0123456789");
        EXPECT_EQ(e.counterparty_bic, "BANKNL2A") << ns;
        EXPECT_EQ(e.description, "Factuur 2024-001");
        // The reference is the structured creditor reference; the bank's AcctSvcrRef goes to
        // entry_id instead, and the transaction type takes the domain code, not the family code
        // below it.
        EXPECT_EQ(e.reference, "RF18");
        EXPECT_EQ(e.entry_id, "REF1");
        EXPECT_EQ(e.transaction_type, "PMNT");
        // The statement gives no period of its own, so the start comes from the booking date of
        // its entry, not from the value date or the date of the balances.
        EXPECT_EQ(format_date(*s.from_date), "2024-01-15");
    }
}

TEST(BankCamt053, DecisionsOnPartiesDatesBalancesAndRemittance) {
    // The creditor's name sits one level deeper here, inside Pty, and the empty debtor beside it
    // must not stand in the way.
    const std::string d =
        "<NtryDtls><TxDtls><RltdPties><Cdtr><Pty><Nm>Leverancier</Nm></Pty></Cdtr><Dbtr/></RltdPties>"
        "<RmtInf><Ustrd>regel een</Ustrd><Ustrd>regel twee</Ustrd></RmtInf></TxDtls></NtryDtls>";
    // A debit balance is negative: -20 - 1.00 + 2.00 = -19.00.
    const auto f = read_ok(doc(stmt(std::string(kAcct) + bal("PRCD", "20", "DBIT") + bal("CLBD", "19.00", "DBIT") +
                                    entry(d, "1.00", "DBIT", "<DtTm>2024-02-03T10:00:00</DtTm>") +
                                    entry("", "2.00", "CRDT"))));
    const auto& s = f.statements.at(0);
    EXPECT_EQ(s.opening_balance.to_string(), "-20");
    EXPECT_EQ(s.closing_balance.to_string(), "-19.00");
    const auto& e = s.entries.at(0);
    EXPECT_EQ(e.counterparty_name, "Leverancier");
    EXPECT_EQ(e.description, "regel een regel twee");
    EXPECT_EQ(format_date(e.date), "2024-02-03");
    EXPECT_EQ(e.credit_debit, CreditDebit::Debit);
    EXPECT_EQ(s.entries.at(1).credit_debit, CreditDebit::Credit);
    // The later entry stands first in the file, so the period has to come from the earliest and
    // latest booking dates rather than from the first and last entry.
    EXPECT_EQ(format_date(*s.from_date), "2024-01-15");
    EXPECT_EQ(format_date(*s.to_date), "2024-02-03");
}

TEST(BankCamt053, NamespaceTextIsNeverEdited) {
    const std::string d = "<NtryDtls><TxDtls><RmtInf><Ustrd>betaling xmlns=\"x\" rest</Ustrd></RmtInf></TxDtls></NtryDtls>";
    const auto f = read_ok(doc(stmt(std::string(kAcct) + entry(d))));
    // The text contains something that looks like a namespace declaration; removing namespaces by
    // editing the raw XML would damage it.
    EXPECT_EQ(f.statements.at(0).entries.at(0).description, "betaling xmlns=\"x\" rest");
    // Prefixed element names are matched by local name.
    const auto g = read_ok("<c:Document xmlns:c=\"urn:x\"><c:BkToCstmrStmt><c:Stmt><c:Acct><c:Id><c:IBAN>NL1</c:IBAN>"
                           "</c:Id></c:Acct></c:Stmt></c:BkToCstmrStmt></c:Document>");
    EXPECT_EQ(g.statements.at(0).account_iban, "NL1");
}

TEST(BankCamt053, StructuralFaults) {
    // The message is searched for within the error, so a row may give just the beginning where the
    // rest is left open, as for text that is not XML.
    struct Case { std::string xml; const char* message; };
    // Repeated elements such as Ntry must stand next to each other: an entry, a Bal and another
    // entry are reported as a duplicate Ntry. BIC and BICFI count as one field, so giving both is
    // a duplicate too. Of the time zones, +14:30 is beyond the limit, +1:00 lacks a digit, and the
    // last has a space before the offset.
    const Case cases[] = {
        {doc(stmt("<Bal/>")), "CAMT.053 parse error: missing field `Acct`"},
        {doc(stmt("<Acct><Ccy>EUR</Ccy></Acct>")), "CAMT.053 parse error: missing field `Id`"},
        {doc(stmt(std::string(kAcct) + kAcct)), "CAMT.053 parse error: duplicate field `Acct`"},
        {"<Document></Document>", "CAMT.053 parse error: missing field `BkToCstmrStmt`"},
        {doc(stmt(std::string(kAcct) + entry("") + "<Bal/>" + entry(""))), "CAMT.053 parse error: duplicate field `Ntry`"},
        // NtryDtls may repeat, in one run.
        {doc(stmt(std::string(kAcct) + entry("<NtryDtls/><AddtlNtryInf>x</AddtlNtryInf><NtryDtls/>"))),
         "CAMT.053 parse error: duplicate field `NtryDtls`"},
        {doc(stmt(std::string(kAcct) + entry("<NtryDtls><TxDtls><RltdPties><DbtrAgt><FinInstnId><BIC>A</BIC><BICFI>B</BICFI>"
                                             "</FinInstnId></DbtrAgt></RltdPties></TxDtls></NtryDtls>"))),
         "CAMT.053 parse error: duplicate field `BIC`"},
        {doc(stmt(std::string(kAcct) + entry("", ""))), "Invalid amount '': "},
        // A time zone must be one (Z or +hh:mm up to 14:00).
        {doc(stmt(std::string(kAcct) + entry("", "1", "CRDT", "<Dt>2024-03-01+1:00</Dt>"))),
         "Invalid date '2024-03-01+1:00': trailing input"},
        {doc(stmt(std::string(kAcct) + entry("", "1", "CRDT", "<Dt>2024-03-01+14:30</Dt>"))),
         "Invalid date '2024-03-01+14:30': trailing input"},
        {doc(stmt(std::string(kAcct) + entry("", "1", "CRDT", "<Dt>2024-03-01 +01:00</Dt>"))),
         "Invalid date '2024-03-01 +01:00': trailing input"},
        {"MT940 text", "CAMT.053 parse error: "},
        {"", "CAMT.053 parse error: "},
        {"<Document><BkToCstmrStmt>", "CAMT.053 parse error: "},
        {"<Document>\xE9</Document>", "Failed to read CAMT.053 file: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        const auto message = error_of(c.xml);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.xml << "\n -> " << message;
    }
}

TEST(BankCamt053, RefusesDocumentTypesAndEntities) {
    // Entity b stands for five times the ten letters of a, 50 characters in all, and each further
    // level would multiply the text again. The body alone would be accepted, as the nesting test
    // shows, so the refusal comes from the document type.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE Document [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
        "<Document><BkToCstmrStmt/></Document>";
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE Document SYSTEM \"file:///etc/passwd\"><Document><BkToCstmrStmt/></Document>";
    for (const auto& xml : {laughs, external}) {
        EXPECT_NE(error_of(xml).find("CAMT.053 parse error: "), std::string::npos);
    }
}

TEST(BankCamt053, EmptyStatementListAndStatementWithoutEntries) {
    // No Stmt at all is a valid file with an empty list, whereas a missing BkToCstmrStmt is an
    // error.
    EXPECT_TRUE(read_ok(doc("")).statements.empty());
    const auto f = read_ok(doc(stmt("<Acct><Id><Othr><Id>1</Id></Othr></Id></Acct>")));
    ASSERT_EQ(f.statements.size(), 1U);
    // An account without an IBAN gives its other identification in the same field, so account_iban
    // does not have to hold an IBAN.
    EXPECT_EQ(f.statements[0].account_iban, "1");
    // Nothing in this file names a currency, so EUR is the fallback; the absent opening balance
    // reads as 0.
    EXPECT_EQ(f.statements[0].currency, "EUR");
    EXPECT_EQ(f.statements[0].opening_balance.to_string(), "0");
    EXPECT_TRUE(f.statements[0].to_date.has_value());
}

TEST(BankCamt053, DayFileReadsToItsTotals) {
    const auto xml = bank_fixture("camt053_day.xml");
    const auto f = read_ok(xml);
    ASSERT_EQ(f.statements.size(), 1U);
    const auto& s = f.statements[0];
    EXPECT_EQ(s.currency, "EUR");
    EXPECT_EQ(s.opening_balance.to_string(), "100.00");
    // Opening 100.00 plus the first entry, a credit of 50.00, minus the debit of 8.85 gives
    // 141.15.
    EXPECT_EQ(s.closing_balance.to_string(), "141.15");
    ASSERT_EQ(s.entries.size(), 2U);
    EXPECT_EQ(s.entries[1].amount.to_string(), "8.85");
    EXPECT_EQ(s.entries[1].credit_debit, CreditDebit::Debit);
    EXPECT_EQ(s.entries[1].description, "Koffie");

    // Without the account's own currency, the amounts give it; one currency throughout.
    std::string dollars = replaced(xml, "<Ccy>EUR</Ccy>", "");
    // The quotes in the search text limit the change to attribute values, and the replacement does
    // not contain the search text, so the loop ends.
    for (auto at = dollars.find("\"EUR\""); at != std::string::npos; at = dollars.find("\"EUR\"")) {
        dollars.replace(at, 5, "\"USD\"");
    }
    EXPECT_EQ(read_ok(dollars).statements.at(0).currency, "USD");
    // Without a closing balance there is nothing to reconcile with.
    const auto open = replaced(xml, "<Cd>CLBD</Cd>", "<Cd>CLAV</Cd>");
    // With the closing balance turned into another type, changing 8.85 to 9.85 makes the entries
    // come to 140.15 instead of 141.15, and the file is still read.
    EXPECT_EQ(read_ok(replaced(open, "<Amt Ccy=\"EUR\">8.85", "<Amt Ccy=\"EUR\">9.85")).statements.at(0).entries.size(), 2U);
}

TEST(BankCamt053, RefusesWhatItCannotReadExactly) {
    const auto xml = bank_fixture("camt053_day.xml");
    // Each row replaces a passage of the day file, which is accepted as it stands, and gives the
    // message this must cause. Passages that run on into the next line tell like elements apart:
    // CdtDbtInd followed by Sts belongs to an entry, followed by Dt to a balance. In the last row
    // the debit becomes a credit, so 100.00 + 50.00 + 8.85 = 158.85 no longer meets 141.15.
    const FaultCase cases[] = {
        {"<Amt Ccy=\"EUR\">100.00", "<Amt Ccy=\"EUR\">X18.15",
         "Invalid amount 'X18.15': not a decimal number (Stmt 1, Bal OPBD)"},
        {"<Amt Ccy=\"EUR\">100.00", "<Amt Ccy=\"EUR\">18,15",
         "Invalid amount '18,15': not a decimal number (Stmt 1, Bal OPBD)"},
        {"<Amt Ccy=\"EUR\">141.15", "<Amt Ccy=\"EUR\">1e2", "Invalid amount '1e2': not a decimal number (Stmt 1, Bal CLBD)"},
        {"<CdtDbtInd>CRDT</CdtDbtInd>\n        <Sts>", "<CdtDbtInd>CRDTX</CdtDbtInd>\n        <Sts>",
         "Invalid credit/debit indicator 'CRDTX': expected CRDT or DBIT (Stmt 1, Ntry 1)"},
        {"<CdtDbtInd>CRDT</CdtDbtInd>\n        <Dt><Dt>2024-03-03", "<CdtDbtInd>crdt</CdtDbtInd>\n        <Dt><Dt>2024-03-03",
         "Invalid credit/debit indicator 'crdt': expected CRDT or DBIT (Stmt 1, Bal OPBD)"},
        {"<CdtDbtInd>CRDT</CdtDbtInd>\n        <Dt><Dt>2024-03-04", "<Dt><Dt>2024-03-04",
         "CAMT.053 parse error: missing field `CdtDbtInd`"},
        {"<Amt Ccy=\"EUR\">8.85</Amt>\n        <CdtDbtInd>DBIT", "<Amt Ccy=\"EUR\">-8.85</Amt>\n        <CdtDbtInd>CRDT",
         "Invalid amount '-8.85': a sign where the credit/debit indicator gives the direction (Stmt 1, Ntry 2)"},
        {"<Amt Ccy=\"EUR\">8.85", "<Amt Ccy=\"USD\">8.85", "Amount in USD on an account in EUR (Stmt 1, Ntry 2)"},
        {"<Amt Ccy=\"EUR\">8.85", "<Amt>8.85", "Missing currency (Ccy) of amount '8.85' (Stmt 1, Ntry 2)"},
        {"<Ccy>EUR</Ccy>", "<Ccy>eur</Ccy>", "Invalid currency 'eur' (Stmt 1, Acct)"},
        {"<Amt Ccy=\"EUR\">50.00", "<Amt Ccy=\"EUR\">1000000000000000.00",
         "Invalid amount '1000000000000000.00': out of range (Stmt 1, Ntry 1)"},
        {"141.15", "150.00",
         "Stmt 1 does not reconcile: opening balance 100.00 with its 2 booked entries gives 141.15, the closing balance is 150.00"},
        {"<CdtDbtInd>DBIT</CdtDbtInd>", "<CdtDbtInd>CRDT</CdtDbtInd>", "Stmt 1 does not reconcile"},
    };
    expect_faults(xml, cases, [](const std::string& file) { return parse_camt053(file); }, Said::Anywhere);
}

TEST(BankCamt053, NestingIsLimitedAndNeverExhaustsTheStack) {
    const auto nested = [](std::size_t depth) {
        // The document element and depth - 1 levels of an unknown element inside it.
        std::string xml = "<Document><BkToCstmrStmt/>";
        // Both loops start at 1 because Document itself is the first level, so nested(256) holds
        // 255 of these elements inside each other.
        for (std::size_t i = 1; i < depth; ++i) xml += "<a>";
        for (std::size_t i = 1; i < depth; ++i) xml += "</a>";
        return xml + "</Document>";
    };
    EXPECT_EQ(import_message(parse_camt053(nested(256))), "ok");
    EXPECT_EQ(import_message(parse_camt053(nested(257))),
              "CAMT.053 parse error: elements nested deeper than 256 levels at line 1");
    // 400,000 levels (1.2 MB) once ended the process while the tree was freed.
    std::string deep;
    // The elements are opened but not closed, and the answer must still be the depth message, so
    // the limit has to act while reading rather than after a whole tree is built.
    for (int i = 0; i < 400000; ++i) deep += "<a>";
    EXPECT_NE(import_message(parse_camt053(deep)).find("nested deeper than 256 levels"), std::string::npos);
}

// The counterparty is the other party of the line: the creditor of a debit, the debtor of a
// credit, each with its own account (an IBAN, else its other identification) and bank; where
// that side is absent or is the account holder, the other side; never the statement's own
// account.
TEST(BankCamt053, CounterpartyIsTheOtherParty) {
    const std::string us = "<Dbtr><Nm>Ons BV</Nm></Dbtr><DbtrAcct><Id><IBAN>NL91BANK0417164300</IBAN></Id></DbtrAcct>"
                           "<DbtrAgt><FinInstnId><BIC>BANKNL2A</BIC></FinInstnId></DbtrAgt>";
    const std::string them = "<Cdtr><Nm>Leverancier</Nm></Cdtr><CdtrAcct><Id><IBAN>NL02BANK0123456789</IBAN></Id>"
                             "</CdtrAcct><CdtrAgt><FinInstnId><BIC>OTHRNL2A</BIC></FinInstnId></CdtrAgt>";
    const auto parties = [](const std::string& inner) {
        return "<NtryDtls><TxDtls><RltdPties>" + inner + "</RltdPties></TxDtls></NtryDtls>";
    };
    struct Case {
        std::string details;
        const char* cd;
        const char* read;  // name | account | BIC
    };
    // DBIT looks at the creditor first, CRDT at the debtor. A side is the account holder if its
    // IBAN equals the statement's, also when written in groups with spaces, or, without an
    // account, if its name matches regardless of case, as in ONS BV. The reversal is a credit
    // whose debtor is the holder, so the creditor is taken instead, together with its own account
    // and agent.
    const Case cases[] = {
        {parties(us + them), "DBIT", "Leverancier | NL02BANK0123456789 | OTHRNL2A"},
        // A payment whose creditor has no account: no counterparty account, not our own.
        {parties(us + "<Cdtr><Nm>Elektro Zürich GmbH</Nm></Cdtr>"), "DBIT", "Elektro Zürich GmbH | - | -"},
        // A credit names its debtor, also where the file gives the creditor (ourselves) too.
        {parties("<Dbtr><Nm>Klant BV</Nm></Dbtr><DbtrAcct><Id><IBAN>NL02BANK0123456789</IBAN></Id></DbtrAcct>"
                 "<Cdtr><Nm>Ons BV</Nm></Cdtr><CdtrAcct><Id><IBAN>NL91BANK0417164300</IBAN></Id></CdtrAcct>"),
         "CRDT", "Klant BV | NL02BANK0123456789 | -"},
        {parties("<Cdtr><Nm>Ons BV</Nm></Cdtr><CdtrAcct><Id><IBAN>NL91BANK0417164300</IBAN></Id></CdtrAcct>"), "CRDT",
         "- | - | -"},
        // An account that is no IBAN is kept as written.
        {parties("<Dbtr><Nm>Jane Doe Ltd</Nm></Dbtr><DbtrAcct><Id><Othr><Id>40051512345678</Id><SchmeNm><Prtry>"
                 "SortCodeAccountNumber</Prtry></SchmeNm></Othr></Id></DbtrAcct>"),
         "CRDT", "Jane Doe Ltd | 40051512345678 | -"},
        // The agent of the party's side, also from RltdAgts.
        {"<NtryDtls><TxDtls><RltdPties><Dbtr><Nm>Klant BV</Nm></Dbtr></RltdPties><RltdAgts><CdtrAgt><FinInstnId>"
         "<BICFI>BANKNL2A</BICFI></FinInstnId></CdtrAgt><DbtrAgt><FinInstnId><BICFI>KLNTNL2A</BICFI></FinInstnId>"
         "</DbtrAgt></RltdAgts></TxDtls></NtryDtls>",
         "CRDT", "Klant BV | - | KLNTNL2A"},
        // Returns and reversals name the parties of the original payment: where the booked
        // direction's side is absent or is the account holder, the other side is the other
        // party. A refunded direct debit, booked as a debit, names its debtor.
        {parties("<Dbtr><Nm>J. de Vries</Nm></Dbtr><DbtrAcct><Id><IBAN>NL02BANK0123456789</IBAN></Id></DbtrAcct>"
                 "<DbtrAgt><FinInstnId><BIC>KLNTNL2A</BIC></FinInstnId></DbtrAgt>"),
         "DBIT", "J. de Vries | NL02BANK0123456789 | KLNTNL2A"},
        {"<NtryDtls><TxDtls><RltdPties><Dbtr><Nm>J. de Vries</Nm></Dbtr><DbtrAcct><Id><IBAN>NL02BANK0123456789</IBAN>"
         "</Id></DbtrAcct><Cdtr><Nm>Ons BV</Nm></Cdtr><CdtrAcct><Id><IBAN>NL91 BANK 0417 1643 00</IBAN></Id></CdtrAcct>"
         "</RltdPties><RtrInf><Rsn><Cd>MD06</Cd></Rsn></RtrInf></TxDtls></NtryDtls>",
         "DBIT", "J. de Vries | NL02BANK0123456789 | -"},
        {"<RvslInd>true</RvslInd>" + parties(us + them), "CRDT", "Leverancier | NL02BANK0123456789 | OTHRNL2A"},
        // The account holder without an account, named as the statement's owner.
        {parties("<Dbtr><Nm>J. de Vries</Nm></Dbtr><Cdtr><Nm>ONS BV</Nm></Cdtr>"), "DBIT", "J. de Vries | - | -"},
        // Neither side is another party.
        {parties(us + "<Cdtr><Nm>Ons BV</Nm></Cdtr><CdtrAcct><Id><IBAN>NL91BANK0417164300</IBAN></Id></CdtrAcct>"),
         "DBIT", "- | - | -"},
        {parties(us), "DBIT", "- | - | -"},
    };
    for (const auto& c : cases) {
        const auto f = read_ok(doc(stmt(std::string(kAcct) + entry(c.details, "1.00", c.cd))));
        const auto& e = f.statements.at(0).entries.at(0);
        EXPECT_EQ(e.counterparty_name.value_or("-") + " | " + e.counterparty_iban.value_or("-") + " | " +
                      e.counterparty_bic.value_or("-"),
                  c.read)
            << c.details;
    }
}

// The description is the payer's text, else the creditor's reference, else the bank's own
// text of the entry. A batch (several transactions, in one NtryDtls or several) has no
// remittance or reference of its own, and a counterparty only where all its transactions name
// the same one: without a text of its own it says it is a batch and how many payments it holds.
TEST(BankCamt053, DescriptionReferenceAndBatches) {
    // Names the debtor because entry makes a credit by default, and the debtor is then the other
    // party.
    const auto tx = [](const char* name, const char* remittance) {
        return std::string("<TxDtls><RltdPties><Dbtr><Nm>") + name + "</Nm></Dbtr></RltdPties><RmtInf>" + remittance +
               "</RmtInf></TxDtls>";
    };
    // Called twice and joined, it gives a batch spread over two NtryDtls, which must count the
    // same as one holding both transactions.
    const auto details = [](const std::string& inner) { return "<NtryDtls>" + inner + "</NtryDtls>"; };
    // The type and issuer around the reference must not end up in it: 1234567890123456 alone is
    // expected.
    const std::string ref = "<Strd><CdtrRefInf><Tp><CdOrPrtry><Cd>SCOR</Cd></CdOrPrtry><Issr>CUR</Issr></Tp>"
                            "<Ref>1234567890123456</Ref></CdtrRefInf></Strd>";
    struct Case {
        std::string details;
        const char* read;  // name | reference | description
    };
    // The number in the batch text does not need NbOfTxs; it follows the transactions present. An
    // empty Ustrd counts as no text, so the bank's own text is used. An empty TxDtls still counts
    // as a payment and names nobody, which gives a batch of 2 without a counterparty. Two
    // transactions with the same name but different IBANs are taken as different parties.
    const Case cases[] = {
        {details(tx("Klant BV", ("<Ustrd>Factuur 12</Ustrd>" + ref).c_str())), "Klant BV | 1234567890123456 | Factuur 12"},
        {details(tx("Klant BV", ref.c_str())), "Klant BV | 1234567890123456 | 1234567890123456"},
        {details(tx("Klant BV", ref.c_str())) + "<AddtlNtryInf>SEPA Overboeking</AddtlNtryInf>",
         "Klant BV | 1234567890123456 | 1234567890123456"},
        {details(tx("Klant BV", "<Ustrd></Ustrd>")) + "<AddtlNtryInf>SEPA Overboeking</AddtlNtryInf>",
         "Klant BV | - | SEPA Overboeking"},
        // Several structured remittances: each reference.
        {details(tx("Klant BV", "<Strd><CdtrRefInf><Ref>RF18 1</Ref></CdtrRefInf></Strd><Strd><CdtrRefInf><Ref>RF18 2"
                                "</Ref></CdtrRefInf></Strd>")),
         "Klant BV | RF18 1 RF18 2 | RF18 1 RF18 2"},
        {details("<Btch><NbOfTxs>3</NbOfTxs></Btch>" + tx("A", "<Ustrd>a</Ustrd>") + tx("B", ref.c_str()) +
                 tx("C", "<Ustrd>c</Ustrd>")),
         "- | - | Batch van 3 betalingen"},
        {details(tx("A", "<Ustrd>a</Ustrd>") + tx("B", "<Ustrd>b</Ustrd>")) +
             "<AddtlNtryInf>Verzamelbetaling incasso maart</AddtlNtryInf>",
         "- | - | Verzamelbetaling incasso maart"},
        {details(tx("A", "<Ustrd>a</Ustrd>")) + details(tx("B", "<Ustrd>b</Ustrd>")), "- | - | Batch van 2 betalingen"},
        // A batch whose transactions all name the same other party, by name and account, has
        // that counterparty; its own reference and remittance it has not.
        {details(tx("Klant BV", "<Ustrd>a</Ustrd>") + tx("Klant BV", ref.c_str())), "Klant BV | - | Batch van 2 betalingen"},
        {details(tx("Klant BV", "<Ustrd>a</Ustrd>")) + details(tx("Klant BV", "<Ustrd>b</Ustrd>")) +
             "<AddtlNtryInf>Retouren</AddtlNtryInf>",
         "Klant BV | - | Retouren"},
        {details(tx("Klant BV", "<Ustrd>a</Ustrd>") + tx("Klant BV", "<Ustrd>b</Ustrd>") + tx("A", "<Ustrd>c</Ustrd>")),
         "- | - | Batch van 3 betalingen"},
        {details("<TxDtls><RltdPties><Dbtr><Nm>Klant BV</Nm></Dbtr><DbtrAcct><Id><IBAN>NL02BANK0123456789</IBAN></Id>"
                 "</DbtrAcct></RltdPties></TxDtls><TxDtls><RltdPties><Dbtr><Nm>Klant BV</Nm></Dbtr><DbtrAcct><Id><IBAN>"
                 "NL44RABO0123456789</IBAN></Id></DbtrAcct></RltdPties></TxDtls>"),
         "- | - | Batch van 2 betalingen"},
        {details("<TxDtls/>" + tx("Klant BV", "<Ustrd>b</Ustrd>")), "- | - | Batch van 2 betalingen"},
    };
    for (const auto& c : cases) {
        const auto f = read_ok(doc(stmt(std::string(kAcct) + entry(c.details))));
        const auto& e = f.statements.at(0).entries.at(0);
        EXPECT_EQ(e.counterparty_name.value_or("-") + " | " + e.reference.value_or("-") + " | " + e.description, c.read)
            << c.details;
        // For a batch too, the amount is that of the entry; the transactions here carry no amounts
        // of their own.
        EXPECT_EQ(e.amount.to_string(), "50.00");
    }
}

// An xs:date may carry a time zone; the day is the one written.
TEST(BankCamt053, DatesWithATimeZone) {
    // The offset is dropped, not applied: midnight at +02:00 is still 31 March in UTC, yet 1 April
    // is expected. +14:00 is the largest offset accepted, and the surrounding space and newline
    // are trimmed.
    for (const char* written : {"2017-04-01+02:00", "2017-04-01Z", "2017-04-01-05:00", " 2017-04-01+14:00\n"}) {
        const auto f = read_ok(doc(stmt(std::string(kAcct) + entry("", "1", "CRDT",
                                                                   (std::string("<Dt>") + written + "</Dt>").c_str()))));
        EXPECT_EQ(format_date(f.statements.at(0).entries.at(0).date), "2017-04-01") << written;
    }
}

// A file is read in the encoding its XML declaration names.
TEST(BankCamt053, EncodingOfTheXmlDeclaration) {
    // Builds the whole document itself because doc fixes the declared encoding to UTF-8. The text
    // goes in as raw bytes and what surrounds it is ASCII, which has the same bytes in each of the
    // single-byte encodings used below.
    const auto named = [](const char* encoding, const std::string& text) {
        return std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?><Document><BkToCstmrStmt><Stmt>" +
               kAcct + "<Ntry><Amt Ccy=\"EUR\">1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-01-15</Dt>"
               "</BookgDt><AddtlNtryInf>" + text + "</AddtlNtryInf></Ntry></Stmt></BkToCstmrStmt></Document>";
    };
    struct Case {
        std::string xml;
        const char* description;
    };
    // The same sign has different bytes: the euro is 80 in windows-1252 and A4 in ISO-8859-15. The
    // name of the encoding is matched without regard to case.
    const Case cases[] = {
        {named("ISO-8859-1", "Caf\xE9 M\xFCller"), "Café Müller"},
        {named("iso-8859-1", "Caf\xE9"), "Café"},
        {named("windows-1252", "\x80 5 \x93koffie\x94"), "€ 5 “koffie”"},
        {named("ISO-8859-15", "\xA4 5 \xBD"), "€ 5 œ"},
        {named("UTF-8", "Caf\xC3\xA9"), "Café"},
    };
    for (const auto& c : cases) {
        const auto f = read_ok(c.xml);
        EXPECT_EQ(f.statements.at(0).entries.at(0).description, c.description) << c.xml;
    }
    // UTF-16, with its byte-order mark.
    std::string utf16 = "\xFF\xFE";
    // Writes each character as its byte followed by a zero, low byte first, as the mark FF FE
    // announces. This is right for ASCII alone, so the text passed to named must stay within it
    // here.
    for (const char ch : named("UTF-16", "Koffie")) {
        utf16 += ch;
        utf16 += '\0';
    }
    EXPECT_EQ(read_ok(utf16).statements.at(0).entries.at(0).description, "Koffie");

    struct Refused {
        std::string xml;
        const char* message;
    };
    // In the first row E9 starts a sequence that the next byte does not continue, so text that
    // breaks its declared encoding is refused rather than patched with a substitute character. In
    // the second, 81 is decimal 129, a position windows-1252 leaves without a character. The third
    // names an encoding the parser does not know.
    const Refused refused[] = {
        {named("UTF-8", "Caf\xE9"), "Failed to read CAMT.053 file: stream did not contain valid UTF-8"},
        {named("windows-1252", "\x81"), "Failed to read CAMT.053 file: byte 129 is no character of windows-1252"},
        {named("EBCDIC-NL", "x"), "CAMT.053 parse error: "},
    };
    for (const auto& r : refused) EXPECT_NE(error_of(r.xml).find(r.message), std::string::npos) << r.xml;
}

// The banks' own files in the shapes above, each read to its lines.
TEST(BankCamt053, BanksFilesReadToTheirLines) {
    // Renders a file as text: one line per statement with account, currency and owner, then an
    // indented line per entry. Comparing the whole text means that an extra, missing or reordered
    // entry fails the test as well.
    const auto lines = [](const BankStatementFile& f) {
        std::string out;
        for (const auto& s : f.statements) {
            out += s.account_iban + " " + s.currency + " " + s.account_name.value_or("-") + "\n";
            for (const auto& e : s.entries) {
                out += "  " + format_date(e.date) + " " + to_string(e.credit_debit) + " " + e.amount.to_string() +
                       " | " + e.counterparty_name.value_or("-") + " | " + e.counterparty_iban.value_or("-") + " | " +
                       e.description + " | " + e.reference.value_or("-") + "\n";
            }
        }
        return out;
    };
    struct Case {
        const char* fixture;
        const char* read;
    };
    // A batch shows a name and account where its payments share one other party, and the bank's
    // own text, where given, takes the place of the counted one. References are kept as written,
    // spaces included, as the last row shows with 6543 2109 8765 4321.
    const Case cases[] = {
        // ISO-8859-1, an account that is no IBAN, dates with a time zone, a debit whose
        // creditor has no account, a QR reference only, a batch.
        {"camt053_swiss_latin1.xml",
         "0035-2915203-10-000 CHF Müller Gärtnerei AG\n"
         "  2017-04-01 Debit 259.65 | Elektro Zürich GmbH | - | Rechnung 4711 Beleuchtung Gewächshaus | -\n"
         "  2017-04-01 Credit 300.00 | Blumenhaus Rösli | CH5604835012345678009 | 210000000003139471430009017 | "
         "210000000003139471430009017\n"
         "  2017-04-01 Credit 500.00 | - | - | Batch van 3 betalingen | -\n"},
        // Two accounts that are no IBAN, each its own statement.
        {"camt053_wise.xml",
         "11111111 EUR Voorbeeld BV\n"
         "  2024-03-14 Credit 120.00 | Jane Doe Design Ltd | 40051512345678 | Invoice 2024-015 | -\n"
         "22222222 EUR Voorbeeld BV\n"
         "  2024-03-14 Credit 120.00 | Jane Doe Design Ltd | 40051512345678 | Invoice 2024-015 | -\n"},
        // A batch of three direct debits returned by one payer; a reversal of a payment of ours,
        // whose parties are those of the payment.
        {"camt053_postfinance_returns.xml",
         "CH9300762011623852957 CHF Gartenbau Meier GmbH\n"
         "  2024-05-02 Debit 360.00 | Hans Keller | CH4431999123000889012 | RUECKBELASTUNG LSV+ | -\n"
         "  2024-05-02 Credit 180.00 | Baumschule Frei AG | CH5604835012345678009 | Rechnung 2024-118 | -\n"},
        // A batch of two payments to one creditor; a refunded direct debit naming its debtor.
        {"camt053_abnamro_batch.xml",
         "NL12ABNA0517852257 EUR VOORBEELD BV\n"
         "  2024-05-03 Debit 2500.00 | VERHUURBEDRIJF ZONNEHOF BV | NL91ABNA0417164300 | SEPA BATCH 2 POSTEN | -\n"
         "  2024-05-03 Debit 45.00 | J. DE VRIES | NL02ABNA0123456789 | ABONNEMENT APRIL | -\n"},
        {"camt053_reference.xml",
         "NL44RABO0123456789 EUR -\n"
         "  2024-03-20 Credit 1210.00 | Klant Zuid BV | NL91ABNA0246813579 | 1234567890123456 | 1234567890123456\n"
         "  2024-03-20 Credit 605.00 | Klant West BV | NL02ABNA0123456789 | Betaling maart, met dank | "
         "6543 2109 8765 4321\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(lines(read_ok(bank_fixture(c.fixture))), c.read) << c.fixture;
}
