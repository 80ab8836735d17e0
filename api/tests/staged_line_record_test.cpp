// The record that identifies a staged bank line: what the bank wrote for the line, so the
// same record read another way (an older or a better reading, another wrap, other line
// endings) is one line, and two records are two lines however alike they read.

#include <gtest/gtest.h>

#include "vorandel/api/bank/staged_lines.hpp"
#include "vorandel/import_export/bank/readers.hpp"

namespace {

using namespace vorandel;
namespace vb = vorandel::bank;

// One ABN AMRO message of NL12ABNA0517852257 holding `lines` (a payment of 12,50).
std::string mt940(const std::string& lines, const std::string& eol = "\r\n") {
    // The caller's lines must end in their own line break, because the closing balance tag follows
    // directly and has to start a line. The balances fit 12,50 of debits: 100,00 - 12,50 = 87,50.
    return "ABNANL2A" + eol + "940" + eol + "ABNANL2A" + eol + ":20:ABN AMRO BANK NV" + eol +
           ":25:NL12ABNA0517852257" + eol + ":28C:19420/1" + eol + ":60F:C140110EUR100,00" + eol + lines +
           ":62F:C140113EUR87,50" + eol + "-" + eol;
}

// One statement of NL20INGB0001234567 holding `entry`, indented as ING writes it.
std::string camt(const std::string& entry) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">\n  <BkToCstmrStmt>\n    <Stmt>\n"
           "      <Acct><Id><IBAN>NL20INGB0001234567</IBAN></Id><Ccy>EUR</Ccy></Acct>\n" +
           entry + "\n    </Stmt>\n  </BkToCstmrStmt>\n</Document>\n";
}

// The gap is written between the entry's elements, so an empty one puts the whole entry on a
// single line. The ref is inserted as raw XML and may hold several elements. Booking date and
// value date differ on purpose (13 and 11 January), so that reading the line by its value date
// really changes its date.
std::string ntry(const std::string& ref, const std::string& text, const std::string& gap = "\n        ") {
    return "      <Ntry>" + gap + "<Amt Ccy=\"EUR\">12.50</Amt>" + gap + "<CdtDbtInd>DBIT</CdtDbtInd>" + gap +
           "<Sts>BOOK</Sts>" + gap + "<BookgDt><Dt>2014-01-13</Dt></BookgDt>" + gap +
           "<ValDt><Dt>2014-01-11</Dt></ValDt>" + gap + ref + "<NtryDtls><TxDtls><RmtInf><Ustrd>" + text +
           "</Ustrd></RmtInf></TxDtls></NtryDtls>" + gap + "</Ntry>";
}

// The records of every line of a file, each line read as the reader reads it and as an
// older reading did: dated by its value date, without a counterparty, another description.
std::vector<std::string> records(vb::SourceFormat format, const std::string& text) {
    // Starts as an error, so a format that none of the branches below reads is reported as a
    // failure instead of passing as an empty file.
    vorandel::Result<vb::BankStatementFile> file = vorandel::fail(CoreError::internal("unread"));
    if (format == vb::SourceFormat::Mt940) file = vb::parse_mt940(text);
    if (format == vb::SourceFormat::Camt053) file = vb::parse_camt053(text);
    if (format == vb::SourceFormat::Csv) {
        auto profile = vb::default_bank_csv_profile();
        profile.delimiter = ';';
        profile.date_format = "%d-%m-%Y";
        file = vb::parse_bank_csv(text, profile, "NL20INGB0001234567");
    }
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // file that was read well. The check does not end the function; the return below does, and the
    // empty list then fails the callers' checks.
    EXPECT_TRUE(file) << file.error().to_string();
    std::vector<std::string> out;
    if (!file) return out;
    for (const auto& s : file->statements) {
        for (const auto& e : s.entries) {
            // Works on a copy with every text field and the date altered, while what the bank
            // wrote stays as it was read. If the record drew on one of these fields, the
            // comparison below would fail for every line that has it.
            auto older = e;
            older.date = e.value_date.value_or(e.date);
            older.counterparty_name.reset();
            older.counterparty_iban.reset();
            older.description = "older reading";
            const auto record = api::bank::statement_line_record(format, e);
            EXPECT_EQ(api::bank::statement_line_record(format, older), record);
            out.push_back(record);
        }
    }
    return out;
}

TEST(StagedLineRecord, TheSameRecordIsOneLineAndTwoRecordsAreTwo) {
    // The wrap falls inside the /NAME/ tag ("/N", then "AME/"), so the record can only match the
    // other cuts if it joins the pieces without anything between them.
    const std::string rent = ":61:1401110113D12,50N658NONREF\r\n"
                             ":86:/TRTP/SEPA OVERBOEKING/IBAN/NL91ABNA0417164300/BIC/ABNANL2A/N\r\n"
                             "AME/Verhuurbedrijf Zonnehof BV/REMI/Huur januari/EREF/NOTPROVIDED\r\n";
    const std::string csv_row = "13-01-2014;-12,50;Huur januari;Zonnehof BV;NL91ABNA0417164300";
    const std::string header = "Datum;Bedrag;Omschrijving;Naam;Rekening";
    struct Case {
        const char* name;
        vb::SourceFormat format;
        std::string first;
        std::string second;
        bool same;
    };
    // Each pair changes one thing about the file. MT940 records leave out blanks altogether,
    // because a blank at a wrap may stand at the end of one line or the start of the next. A
    // CAMT.053 entry with a bank reference is known by that reference, so its other text may
    // differ; without one, or with NOTPROVIDED, the entry's own text decides.
    const Case cases[] = {
        {"MT940 with line feeds and blanks after its lines", vb::SourceFormat::Mt940, mt940(rent),
         mt940(":61:1401110113D12,50N658NONREF  \n:86:/TRTP/SEPA OVERBOEKING/IBAN/NL91ABNA0417164300/BIC/ABNANL2A/N \n"
               "AME/Verhuurbedrijf Zonnehof BV/REMI/Huur januari/EREF/NOTPROVIDED\n",
               "\n"),
         true},
        {"MT940 cut at another width, a blank ending a line", vb::SourceFormat::Mt940, mt940(rent),
         mt940(":61:1401110113D12,50N658NONREF\r\n"
               ":86:/TRTP/SEPA OVERBOEKING/IBAN/NL91ABNA0417164300/BIC/ABNANL2A/NAME/Verhu\r\n"
               "urbedrijf Zonnehof BV/REMI/Huur \r\njanuari/EREF/NOTPROVIDED\r\n"),
         true},
        {"MT940 cut at another width, a blank starting a line", vb::SourceFormat::Mt940, mt940(rent),
         mt940(":61:1401110113D12,50N658NONREF\r\n"
               ":86:/TRTP/SEPA OVERBOEKING/IBAN/NL91ABNA0417164300/BIC/ABNANL2A/NAME/Verhu\r\n"
               "urbedrijf Zonnehof BV/REMI/Huur\r\n januari/EREF/NOTPROVIDED\r\n"),
         true},
        {"MT940 with another remittance text", vb::SourceFormat::Mt940, mt940(rent),
         mt940(":61:1401110113D12,50N658NONREF\r\n:86:/TRTP/SEPA OVERBOEKING/IBAN/NL91ABNA0417164300/BIC/ABNANL2A/N\r\n"
               "AME/Verhuurbedrijf Zonnehof BV/REMI/Huur februari/EREF/NOTPROVIDED\r\n"),
         false},
        {"CAMT.053 entry indented or not", vb::SourceFormat::Camt053, camt(ntry("", "Huur januari")),
         camt(ntry("", "Huur januari", "")), true},
        {"CAMT.053 entry with another text", vb::SourceFormat::Camt053, camt(ntry("", "Huur januari")),
         camt(ntry("", "Huur februari")), false},
        {"CAMT.053 entry reference, the entry written otherwise", vb::SourceFormat::Camt053,
         camt(ntry("<AcctSvcrRef>2014011300012</AcctSvcrRef>", "Huur januari")),
         camt(ntry("<AcctSvcrRef>2014011300012</AcctSvcrRef><AddtlNtryInf>Huur</AddtlNtryInf>", "Huur jan.")), true},
        {"CAMT.053 another entry reference", vb::SourceFormat::Camt053,
         camt(ntry("<AcctSvcrRef>2014011300012</AcctSvcrRef>", "Huur januari")),
         camt(ntry("<AcctSvcrRef>2014011300013</AcctSvcrRef>", "Huur januari")), false},
        {"CAMT.053 'NOTPROVIDED' names no entry", vb::SourceFormat::Camt053,
         camt(ntry("<AcctSvcrRef>NOTPROVIDED</AcctSvcrRef>", "Huur januari")),
         camt(ntry("<AcctSvcrRef>NOTPROVIDED</AcctSvcrRef>", "Huur februari")), false},
        {"CSV row with other line endings and blanks", vb::SourceFormat::Csv, header + "\r\n" + csv_row + "\r\n",
         header + "\n" + csv_row + "  \n", true},
        {"CSV row of another account number", vb::SourceFormat::Csv, header + "\n" + csv_row + "\n",
         header + "\n13-01-2014;-12,50;Huur januari;Zonnehof BV;NL02ABNA0123456789\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = records(c.format, c.first);
        const auto second = records(c.format, c.second);
        // Exactly one record on each side is required first. Two files that gave no lines would
        // otherwise compare as equal and pass the cases that expect sameness.
        ASSERT_EQ(first.size(), 1U);
        ASSERT_EQ(second.size(), 1U);
        EXPECT_EQ(first == second, c.same);
    }
}

// Each line's record is its own, as the bank wrote it: nothing of the lines around it.
TEST(StagedLineRecord, EachLineHasItsOwnRecordAsWritten) {
    // Written without gaps, the entry has no blanks between its elements, so the expected record
    // is the text itself minus the six spaces that ntry puts in front.
    const std::string rent_ntry = ntry("", "Huur januari", "");
    const auto camt_records = records(vb::SourceFormat::Camt053,
                                      camt(rent_ntry + "\n" + ntry("<AcctSvcrRef>2014011300012</AcctSvcrRef>", "Huur")));
    ASSERT_EQ(camt_records.size(), 2U);
    EXPECT_EQ(camt_records[0], "camt053:" + rent_ntry.substr(6));  // without the indentation before it
    // Each value is preceded by its length, 13 for the reference and 5 each for "12.50" and
    // "Debit", so neighbouring values cannot run together. Amount and side count along with the
    // reference, and the side is the reader's word, not the file's DBIT.
    EXPECT_EQ(camt_records[1], "camt053-ref:13:2014011300012;5:12.50;5:Debit;");

    // The double blank in "Koffie  De Gracht" and the line break before " AMSTERDAM" both vanish.
    // The second colon in "mt940::61:" belongs to the tag, after the format's own prefix.
    const auto mt940_records =
        records(vb::SourceFormat::Mt940, mt940(":61:1401110113D5,00N426NONREF\r\n:86:Koffie  De Gracht\r\n"
                                               ":61:1401110113D7,50N426NONREF\r\n:86:BEA NR:XXX123\r\n AMSTERDAM\r\n"));
    EXPECT_EQ(mt940_records, (std::vector<std::string>{"mt940::61:1401110113D5,00N426NONREF:86:KoffieDeGracht",
                                                       "mt940::61:1401110113D7,50N426NONREF:86:BEANR:XXX123AMSTERDAM"}));

    // The empty row between the two gives no record. Unlike MT940, a CSV row keeps its inner
    // blanks and its quotes, so the quoted semicolon stays recognisable as part of the text.
    const auto csv_records = records(vb::SourceFormat::Csv, "Datum;Bedrag;Omschrijving\r\n13-01-2014;-5,00;Koffie\r\n"
                                                            "\r\n13-01-2014;-7,50;\"BEA; AMSTERDAM\"\r\n");
    EXPECT_EQ(csv_records,
              (std::vector<std::string>{"csv:13-01-2014;-5,00;Koffie", "csv:13-01-2014;-7,50;\"BEA; AMSTERDAM\""}));
}

// The identity of a line rests on its company, account, record and place among the lines
// of that account with that record; the texts it reads as are no part of it.
TEST(StagedLineRecord, TheIdentityIsTheAccountTheRecordAndItsPlace) {
    api::bank::StagedLine line;
    line.company_id = "default";
    line.account = "NL12ABNA0517852257";
    line.date = "2014-01-13";
    line.amount = "12.50";
    line.direction = "Debit";
    line.description = "Huur januari";
    line.record = "mt940::61:1401110113D12,50N658NONREF";
    // The second argument is the line's place among equal records, counted from 1.
    const auto identity = api::bank::staged_line_identity(line, 1);

    auto read_otherwise = line;
    read_otherwise.date = "2014-01-11";
    read_otherwise.description = "Huur";
    read_otherwise.counterparty_name = "Verhuurbedrijf Zonnehof BV";
    EXPECT_EQ(api::bank::staged_line_identity(read_otherwise, 1), identity);

    // Each copy differs from the line in a single field, so a failure points at the one part that
    // the identity ignores.
    auto other_account = line;
    other_account.account = "NL20INGB0001234567";
    auto other_company = line;
    other_company.company_id = "acme";
    auto other_record = line;
    other_record.record += "/B3A15XY";
    for (const auto& other : {other_account, other_company, other_record}) {
        EXPECT_NE(api::bank::staged_line_identity(other, 1), identity);
    }
    // Two truly equal payments on one statement have the same record, and only their place keeps
    // them apart.
    EXPECT_NE(api::bank::staged_line_identity(line, 2), identity);

    // The counter keeps state: every call to next moves on the count for that line's account and
    // record. The result therefore depends on the order of the calls, and asking twice for the
    // same line gives 1 and then 2. Another account or another record starts again at 1, even
    // after the earlier calls.
    api::bank::StagedLineOrdinals ordinals;
    EXPECT_EQ(ordinals.next(line), 1);
    EXPECT_EQ(ordinals.next(read_otherwise), 2);  // the same record, read otherwise
    EXPECT_EQ(ordinals.next(other_account), 1);
    EXPECT_EQ(ordinals.next(other_record), 1);
}

}  // namespace
