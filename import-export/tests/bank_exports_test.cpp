// Statement files in the shapes Dutch banks export them: each is read whole to its
// statements, entries and totals, and what cannot be read exactly is still refused.

#include <gtest/gtest.h>

#include <functional>

#include "bank_test_support.hpp"

using namespace vorandel;
using namespace vorandel::bank;
using namespace vorandel::bank::testing;

namespace {

using Reader = std::function<Result<BankStatementFile>(const std::string&)>;

Result<BankStatementFile> mt940(const std::string& text) { return parse_mt940(text); }
Result<BankStatementFile> camt(const std::string& text) { return parse_camt053(text); }

Decimal plus(const Decimal& a, const Decimal& b) {
    auto sum = a.add(b);
    EXPECT_TRUE(sum.has_value());
    return sum ? *sum : Decimal{};
}

// One line per statement: account, currency, balances, entries and the money in and out.
std::string totals(const BankStatementFile& f) {
    std::string out;
    for (const auto& s : f.statements) {
        Decimal in;
        Decimal paid;
        for (const auto& e : s.entries) {
            if (e.credit_debit == CreditDebit::Credit) {
                in = plus(in, e.amount);
            } else {
                paid = plus(paid, e.amount);
            }
        }
        out += s.account_iban + " " + s.currency + " " + s.opening_balance.to_string() + " -> " +
               s.closing_balance.to_string() + ": " + std::to_string(s.entries.size()) + " entries, in " +
               in.to_string() + ", out " + paid.to_string() + "\n";
    }
    return out;
}

struct Export {
    const char* fixture;
    Reader read;
    const char* totals;
};

const Export kExports[] = {
    // ING: two header lines and "940 00" before the first message, every message closed by
    // "-XXX", a transaction code line under each :61:, :64:/:65: and a summary :86: after
    // the closing balance; CRLF line ends.
    {"mt940_ing.sta", mt940,
     "NL69INGB0123456789 EUR 662.23 -> 564.35: 2 entries, in 1.56, out 99.44\n"
     "NL69INGB0123456789 EUR 564.35 -> 814.35: 1 entries, in 250.00, out 0\n"},
    // ABN AMRO: its bank header before each message; the next day's statement (:28C:19322/1)
    // opens with :60M: after a final :62F:.
    {"mt940_abnamro.sta", mt940,
     "NL12ABNA0517852257 EUR 3236.28 -> 4477.78: 2 entries, in 1250.50, out 9\n"
     "NL12ABNA0517852257 EUR 4477.78 -> 4357.78: 1 entries, in 0, out 120.00\n"},
    // Rabobank: ":940:" before each message, zero-padded amounts, blank lines between
    // messages, a zero closing balance marked debit.
    {"mt940_rabobank.sta", mt940,
     "NL50RABO0123456789 EUR 1000.00 -> 1237.50: 2 entries, in 250.00, out 12.50\n"
     "NL50RABO0123456789 EUR 1237.50 -> 0.00: 1 entries, in 0, out 1237.50\n"},
    // The SWIFT envelope with {5:{CHK:..}} trailers; two pages chained by :62M:/:60M:.
    {"mt940_pages.sta", mt940, "NL20INGB0001234567 EUR -100.00 -> 180.00: 2 entries, in 280.00, out 0\n"},
    // CRLF, ABN AMRO's header, wrapped :86: text, :64: and a statement :86: after :62F:.
    {"mt940_day.sta", mt940, "NL91BANK0417164300 EUR 1000.00 -> 1467.50: 3 entries, in 500, out 32.50\n"},
    // Rabobank's structured MT940: a ":940:" line before each message and no closing lines.
    {"mt940_rabobank_structured.sta", mt940,
     "NL39RABO0300065264 EUR 1500.00 -> 1704.01: 2 entries, in 250.00, out 45.99\n"
     "NL39RABO0300065264 EUR 1704.01 -> 1000.00: 1 entries, in 0, out 704.01\n"},
    {"mt940_ing_structured.sta", mt940,
     "NL20INGB0001234567 EUR 1200.00 -> 2060.00: 2 entries, in 1210.00, out 350.00\n"
     "NL20INGB0001234567 EUR 2060.00 -> 2000.00: 1 entries, in 0, out 60.00\n"},
    // Downloads that reach today end with the day's open page (:62M:).
    {"mt940_abnamro_open.sta", mt940,
     "NL91ABNA0417164300 EUR 2500.00 -> 4272.65: 2 entries, in 1815.00, out 42.35\n"
     "NL91ABNA0417164300 EUR 4272.65 -> 4151.65: 1 entries, in 0, out 121.00\n"},
    {"mt940_abnamro_next.sta", mt940, "NL91ABNA0417164300 EUR 4151.65 -> 4651.65: 1 entries, in 500.00, out 0\n"},
    {"mt940_knab.sta", mt940,
     "NL60KNAB0255512345 EUR 50.00 -> 655.00: 1 entries, in 605.00, out 0\n"
     "NL60KNAB0255512345 EUR 655.00 -> 600.00: 1 entries, in 0, out 55.00\n"},
    {"mt940_asn.sta", mt940, "NL44ASNB0708123456 EUR 812.40 -> 887.41: 2 entries, in 95.00, out 19.99\n"},
    {"mt940_triodos.sta", mt940, "NL43TRIO0197654321 EUR 100.00 -> 175.50: 1 entries, in 75.50, out 0\n"},
    {"mt940_bunq.sta", mt940, "NL23BUNQ2025123456 EUR -12.00 -> 219.25: 2 entries, in 240.00, out 8.75\n"},
    {"mt940_moneyou.sta", mt940, "NL10MOYO0123456789 EUR 1000.00 -> 1012.34: 1 entries, in 12.34, out 0\n"},
    {"mt940_vanlanschot.sta", mt940, "NL62FVLB0226712345 EUR 5000.00 -> 3500.00: 1 entries, in 0, out 1500.00\n"},
    {"camt053_day.xml", camt, "NL91BANK0417164300 EUR 100.00 -> 141.15: 2 entries, in 50.00, out 8.85\n"},
    // A pending and an information-only entry beside a booked one: the booked balances hold
    // the booked entry only, the others are read all the same.
    {"camt053_pending.xml", camt, "NL91BANK0417164300 EUR 100.00 -> 110.00: 3 entries, in 60.00, out 5.00\n"},
    // Version .08: PRCD as opening balance beside interim (ITBD) and available (CLAV, FWAV)
    // balances, status codes, an instructed amount in dollars inside a euro entry, a batch
    // entry of two transactions and a pending card payment.
    {"camt053_bank.xml", camt, "NL20INGB0001234567 EUR 2000.00 -> 2310.00: 3 entries, in 402.00, out 152.00\n"},
};

}  // namespace

TEST(BankExports, EachShapeReadsToItsEntriesAndTotals) {
    for (const auto& x : kExports) {
        const auto read = x.read(bank_fixture(x.fixture));
        ASSERT_TRUE(read.has_value()) << x.fixture << ": " << read.error().to_string();
        EXPECT_EQ(totals(*read), x.totals) << x.fixture;
    }
}

TEST(BankExports, EntriesOfTheNewShapesKeepTheirDetails) {
    const auto ing = parse_mt940(bank_fixture("mt940_ing.sta"));
    ASSERT_TRUE(ing.has_value());
    const auto& paid = ing->statements.at(0).entries.at(1);
    EXPECT_EQ(format_date(paid.date), "2024-03-01");
    // ING's own reference of the line ("EREF//00000000001006") is its entry id, no payment
    // reference.
    EXPECT_EQ(paid.entry_id, "00000000001006");
    EXPECT_FALSE(paid.reference.has_value());
    // The structured information gives the counterparty and the remittance text.
    EXPECT_EQ(paid.description, "Termijn maart");
    EXPECT_EQ(paid.counterparty_name, "Energie BV");
    EXPECT_EQ(paid.counterparty_iban, "NL12RABO0123456789");
    EXPECT_EQ(paid.counterparty_bic, "RABONL2U");
    // The statement's own summary after the closing balance belongs to no entry.
    EXPECT_EQ(ing->statements.at(0).entries.at(0).description, "EV10001REP1000000T1000");

    const auto abn = parse_mt940(bank_fixture("mt940_abnamro.sta"));
    ASSERT_TRUE(abn.has_value());
    EXPECT_EQ(format_date(*abn->statements.at(1).from_date), "2024-03-05");
    EXPECT_EQ(abn->statements.at(1).entries.at(0).description, "BEA   NR:XXX123   05.03.24/14.02 Tankstation A12,PAS123");

    const auto bank = parse_camt053(bank_fixture("camt053_bank.xml"));
    ASSERT_TRUE(bank.has_value());
    const auto& s = bank->statements.at(0);
    EXPECT_EQ(s.account_name, "Voorbeeld BV");
    const auto& licence = s.entries.at(0);
    EXPECT_EQ(licence.amount.to_string(), "92.00");
    EXPECT_EQ(licence.counterparty_name, "Software Inc");
    // An account that is no IBAN, as written.
    EXPECT_EQ(licence.counterparty_iban, "123456789");
    EXPECT_EQ(licence.transaction_type, "PMNT");
    // A batch entry keeps its own amount and has no single counterparty: it is described as
    // the batch it is.
    const auto& batch = s.entries.at(1);
    EXPECT_EQ(batch.amount.to_string(), "402.00");
    EXPECT_FALSE(batch.counterparty_name.has_value());
    EXPECT_FALSE(batch.counterparty_iban.has_value());
    EXPECT_FALSE(batch.counterparty_bic.has_value());
    EXPECT_EQ(batch.description, "Batch van 2 betalingen");
    EXPECT_EQ(s.entries.at(2).description, "Betaalautomaat Tankstation");
    EXPECT_EQ(format_date(*s.to_date), "2024-03-12");
}

TEST(BankExports, WhatCannotBeReadExactlyIsStillRefused) {
    const auto ing = bank_fixture("mt940_ing.sta");
    const FaultCase ing_cases[] = {
        // Cut off before its closing balance.
        {":62F:C240302EUR814,35\r\n:64:C240302EUR814,35\r\n-XXX\r\n", "",
         "MT940 message cut short: no closing balance (:62F:) in the message that starts here (line 19)"},
        {":62F:C240301EUR564,35", ":62F:C240301EUR564,36", "MT940 statement does not reconcile"},
        {"C250,00NTRF", "-250,00NTRF", "No C/D indicator in :61:: 2403020302-250,00NTRF"},
    };
    expect_faults(ing, ing_cases, mt940, Said::Anywhere);
    // Without the last message's trailer the file is whole all the same: a message also ends
    // at the end of the file.
    EXPECT_EQ(totals(*parse_mt940(replaced(ing, ":64:C240302EUR814,35\r\n-XXX\r\n", ":64:C240302EUR814,35\r\n"))),
              "NL69INGB0123456789 EUR 662.23 -> 564.35: 2 entries, in 1.56, out 99.44\n"
              "NL69INGB0123456789 EUR 564.35 -> 814.35: 1 entries, in 250.00, out 0\n");

    const auto abn = bank_fixture("mt940_abnamro.sta");
    const FaultCase abn_cases[] = {
        {":62F:C240305EUR4357,78", ":62F:C240305EUR4357,79", "MT940 statement does not reconcile"},
        {":62F:C240305EUR4357,78", ":62F:C240305USD4357,78", "MT940 balances in two currencies"},
    };
    expect_faults(abn, abn_cases, mt940, Said::Anywhere);
    // After a :62M: the next page continues the statement, and must repeat its balance.
    const auto paged = replaced(abn, ":62F:C240304EUR4477,78", ":62M:C240304EUR4477,78");
    EXPECT_EQ(totals(*parse_mt940(paged)), "NL12ABNA0517852257 EUR 3236.28 -> 4357.78: 3 entries, in 1250.50, out 129.00\n");
    EXPECT_EQ(import_message(parse_mt940(replaced(paged, ":60M:C240304EUR4477,78", ":60M:C240304EUR4477,70"))),
              "MT940 :60M: 4477.70 EUR of account NL12ABNA0517852257 does not continue :62M: 4477.78 EUR of account "
              "NL12ABNA0517852257 (line 12) (line 20)");

    const auto pending = bank_fixture("camt053_pending.xml");
    const FaultCase pending_cases[] = {
        {"<Amt Ccy=\"EUR\">10.00", "<Amt Ccy=\"EUR\">11.00",
         "Stmt 1 does not reconcile: opening balance 100.00 with its 1 booked entry gives 111.00, the closing balance "
         "is 110.00"},
        {"<Sts>PDNG</Sts>", "<Sts>BOOK</Sts>",
         "Stmt 1 does not reconcile: opening balance 100.00 with its 2 booked entries gives 160.00, the closing "
         "balance is 110.00"},
        {"<Sts>INFO</Sts>", "<Sts>XXXX</Sts>", "Invalid entry status 'XXXX': expected BOOK, PDNG, INFO or FUTR (Stmt 1, Ntry 3)"},
    };
    expect_faults(pending, pending_cases, camt);
    // An entry without status is booked.
    EXPECT_NE(import_message(parse_camt053(replaced(pending, "<Sts>PDNG</Sts>", ""))).find("does not reconcile"),
              std::string::npos);

    const auto bank = bank_fixture("camt053_bank.xml");
    const FaultCase bank_cases[] = {
        {"<Sts><Cd>PDNG</Cd></Sts>", "<Sts><Cd>BOOK</Cd></Sts>", "Stmt 1 does not reconcile"},
        {"<Sts><Cd>PDNG</Cd></Sts>", "<Sts><Prtry>OPEN</Prtry></Sts>", "Invalid entry status '': expected BOOK"},
        {"<Amt Ccy=\"EUR\">92.00</Amt>\n        <CdtDbtInd>", "<Amt Ccy=\"USD\">92.00</Amt>\n        <CdtDbtInd>",
         "Amount in USD on an account in EUR (Stmt 1, Ntry 1)"},
        // A pending entry is no amount of the account's either when it is in another currency.
        {"<Amt Ccy=\"EUR\">60.00", "<Amt Ccy=\"USD\">60.00", "Amount in USD on an account in EUR (Stmt 1, Ntry 3)"},
    };
    expect_faults(bank, bank_cases, camt, Said::Anywhere);
}
