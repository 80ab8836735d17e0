// A statement upload over HTTP answers, byte for byte, the file as its reader reads it whole,
// annotated by the matcher and followed by what staging did; and a file refused on its very
// last line stores nothing, however many lines came before.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "bank_fixture.hpp"
#include "test_server.hpp"
#include "vorandel/import_export/bank/detect.hpp"
#include "vorandel/import_export/bank/matcher.hpp"
#include "vorandel/import_export/bank/readers.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;
using namespace bank_testing;

namespace {

// Each test gets a fresh server and database, so staging starts empty. The two relations stored
// here have to agree with the list in whole_file_answer(), because the expected answer is matched
// in memory against that list and the real one against these rows.
class BankUploadAnswer : public ::testing::Test {
protected:
    BankUploadAnswer() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {
        db_exec(db_, "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R1', 'Klant'), "
                     "('default', 'R2', 'Verhuurder BV');"
                     "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES "
                     "('default', 'R2', 'NL55BANK0987654321')");
    }

    // The boundary named in the content type has to be the one multipart() writes between its
    // parts. The query carries the format and, where a format needs it, the account.
    HttpResult upload(const std::string& query, const std::string& file_name, const std::string& content) const {
        return server_.client().request("POST", "/api/v1/bank/parse" + query, multipart(file_name, content),
                                        session_headers(admin_), "multipart/form-data; boundary=XyZb");
    }
    // Counts the whole table, whatever the file or format, so a test that uploads several files
    // compares it with a running total.
    std::int64_t staged() const { return db_scalar(db_, "SELECT COUNT(*) FROM bank_staging_lines"); }

    // The order of these three members matters: db_ is asked of server_, and admin_ is created in
    // db_, so each has to be built after the one above it.
    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

// The file read whole and matched with the company's relations and default accounts, as JSON,
// with the staging counts after it.
std::string whole_file_answer(bank::BankStatementFile file, std::int64_t fresh, std::int64_t recognised) {
    // The same two relations the fixture stores. R2 alone has a bank account, so it alone can be
    // found by account number.
    const std::vector<bank::MatchRelation> relations = {{"R1", "Klant", {}},
                                                        {"R2", "Verhuurder BV", {"NL55BANK0987654321"}}};
    // The matcher writes its suggestions into the entries themselves. That is why the file is
    // taken by value: the caller builds two answers from one parsed file and needs it unmatched
    // each time.
    for (auto& s : file.statements) {
        bank::suggest_bank_entry_matches(s.entries, relations, {}, {}, "47990", "80002");
    }
    std::string out = bank::bank_statement_file_json(file);
    // Drops the closing brace of the file's JSON object so that the staging object can be added as
    // its last key; the two braces at the end of the text below then close staging and the whole
    // answer.
    out.pop_back();
    return out + R"(,"staging":{"new":)" + std::to_string(fresh) + R"(,"recognised":)" + std::to_string(recognised) +
           R"(,"older_recognised":0}})";
}

// Every file is uploaded twice. The first time all its lines are new; the second time all are
// recognised, none is new and the table does not grow.
TEST_F(BankUploadAnswer, TheAnswerIsTheWholeFileMatchedAndItsStaging) {
    struct Case {
        const char* fixture;
        const char* query;
        // Reads the file by calling the reader directly, without the server, which gives the
        // expected side of the comparison.
        std::function<Result<bank::BankStatementFile>(const std::string&)> read;
    };
    const Case cases[] = {
        {"mt940_abnamro.sta", "?format=mt940", [](const std::string& f) { return bank::parse_mt940(f); }},
        {"mt940_pages.sta", "?format=mt940", [](const std::string& f) { return bank::parse_mt940(f); }},
        {"camt053_bank.xml", "?format=camt053", [](const std::string& f) { return bank::parse_camt053(f); }},
        {"camt053_pending.xml", "?format=camt053", [](const std::string& f) { return bank::parse_camt053(f); }},
        {"csv_ing.csv", "?format=ing&account_iban=NL20INGB0001234567",
         [](const std::string& f) {
             // The profile that format=ing is expected to stand for. Amounts are unsigned here, so
             // the direction of a line comes from the separate credit/debit column, and the
             // account is the same one the query names.
             auto p = bank::default_bank_csv_profile();
             p.delimiter = ';';
             p.date_format = "%Y%m%d";
             p.amount_column = 6;
             p.description_column = 8;
             p.counterparty_name_column = 1;
             p.counterparty_iban_column = 3;
             p.amount_is_signed = false;
             p.credit_debit_column = 5;
             p.other_delimiters = ",";
             return bank::parse_bank_csv(bank::statement_text(f), p, "NL20INGB0001234567");
         }},
    };
    // Lines staged by the earlier cases: all cases share one database, so each adds its own count
    // to this.
    std::int64_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const auto content = bank_fixture(c.fixture);
        auto file = c.read(content);
        ASSERT_TRUE(file) << file.error().to_string();
        std::int64_t lines = 0;
        for (const auto& s : file->statements) lines += static_cast<std::int64_t>(s.entries.size());
        // A file without lines would make every count below zero and let the case pass without
        // showing anything.
        ASSERT_GT(lines, 0);

        auto first = upload(c.query, c.fixture, content);
        ASSERT_EQ(first.status, 200) << first.body;
        // Compares text and not parsed JSON, so key order and number formatting count as well.
        EXPECT_EQ(first.body, whole_file_answer(*file, lines, 0));
        EXPECT_EQ(staged(), before + lines);
        auto again = upload(c.query, c.fixture, content);
        ASSERT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(again.body, whole_file_answer(*file, 0, lines));
        EXPECT_EQ(staged(), before + lines);
        before += lines;
    }
}

// Many good lines, then one fault at the very end: the upload is refused naming that place
// and stores none of the lines before it; the file without the fault stages every line.
TEST_F(BankUploadAnswer, AFaultOnTheLastLineStoresNothing) {
    // Every entry is 1.00 on an opening balance of zero, so this number is also the closing
    // balance: 1500 x 1.00 = 1500.00. The first faulty MT940 case spells out 1500 and has to
    // change along with it.
    constexpr int kLines = 1500;
    std::string mt940 = ":20:X\n:25:NL91BANK0417164300EUR\n:28C:1/1\n:60F:C240101EUR0,\n";
    std::string csv = "Datum,Bedrag,Omschrijving\n";
    std::string camt =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
        "<BkToCstmrStmt><Stmt><Acct><Id><IBAN>NL91BANK0417164300</IBAN></Id><Ccy>EUR</Ccy></Acct>"
        "<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">0.00</Amt><CdtDbtInd>CRDT</CdtDbtInd></Bal>"
        "<Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">" +
        std::to_string(kLines) + ".00</Amt><CdtDbtInd>CRDT</CdtDbtInd></Bal>";
    // The running number in the reference and description keeps the lines apart; without it they
    // would share date, amount and text, and a CSV line has nothing else to tell it from its
    // neighbour.
    for (int i = 0; i < kLines; ++i) {
        const auto n = std::to_string(i);
        mt940 += ":61:2401150115C1,00NTRFNONREF//R" + n + "\n:86:Regel " + n + "\n";
        csv += "2024-01-15,1.00,Regel " + n + "\n";
        camt += "<Ntry><Amt Ccy=\"EUR\">1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><BookgDt><Dt>2024-01-15</Dt></BookgDt>"
                "<AcctSvcrRef>R" + n + "</AcctSvcrRef><AddtlNtryInf>Regel " + n + "</AddtlNtryInf></Ntry>";
    }
    mt940 += ":62F:C240115EUR" + std::to_string(kLines) + ",\n-\n";
    camt += "</Stmt></BkToCstmrStmt></Document>";

    struct Case {
        const char* format;
        std::string good;
        std::string bad;
        std::string message;
    };
    const Case cases[] = {
        // The closing balance one cent off: the statement does not reconcile.
        {"mt940", mt940, replaced(mt940, ":62F:C240115EUR1500,", ":62F:C240115EUR1500,01"),
         "MT940 statement does not reconcile"},
        // The last message cut short of its closing balance.
        {"mt940", mt940, mt940 + ":20:Y\n:25:NL91BANK0417164300EUR\n:60F:C240116EUR0,\n:61:2401160116C1,00NTRF\n",
         "MT940 message cut short"},
        {"csv", csv, csv + "2024-01-16,1.00.0,Regel laatst\n", "Line 1502: invalid amount '1.00.0'"},
        {"camt053", camt, replaced(camt, "</Stmt></BkToCstmrStmt></Document>", "</Stmt></BkToCstmrStmt>"),
         "CAMT.053 parse error: "},
        {"camt053", camt, replaced(camt, std::to_string(kLines) + ".00</Amt>", std::to_string(kLines) + ".01</Amt>"),
         "Stmt 1 does not reconcile"},
    };
    // The cases share one database, so the zero at the end also shows that no earlier refused
    // upload left anything behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = upload("?format=" + std::string(c.format), "f", c.bad);
        EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
        EXPECT_EQ(error_key(r), "error.import");
        // Searches for a part of the text, because a message such as the CAMT.053 parse error goes
        // on with details of its own.
        EXPECT_NE(error_text(r).find(c.message), std::string::npos) << error_text(r);
        EXPECT_EQ(staged(), 0);
    }
    // Grows to 1500, 3000 and 4500: the three files describe the same payments on the same
    // account, yet each format's lines are expected to count as new.
    std::int64_t expected = 0;
    for (const char* format : {"mt940", "csv", "camt053"}) {
        // Takes the first case of the format, which is enough since all cases of one format hold
        // the same good text. The format is turned into a std::string so that the text is compared
        // and not the pointers.
        const auto& good = std::ranges::find_if(cases, [&](const Case& c) { return c.format == std::string(format); })->good;
        // The account is passed for all three formats; the CSV has no column for it, while the
        // other two name the same account inside the file.
        auto r = upload("?format=" + std::string(format) + "&account_iban=NL91BANK0417164300", "f", good);
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        const auto answer = json::parse(r.body);
        ASSERT_EQ(answer["statements"][0]["entries"].size(), static_cast<std::size_t>(kLines));
        EXPECT_EQ(answer["staging"]["new"], kLines);
        expected += kLines;
        EXPECT_EQ(staged(), expected) << format;
    }
}

}  // namespace
