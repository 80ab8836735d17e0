// The banks' statement downloads over HTTP: each CSV download read with its bank's profile,
// recognised without a format where its header (or name) says which bank wrote it, MT940 and
// CAMT.053 recognised by their names and first lines, and the profiles' layout settings.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bank_fixture.hpp"
#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;
using namespace bank_testing;

namespace {

// The lines of an upload's answer: "date amount direction name account" each, joined by " | ".
std::string lines_of(const json& answer) {
    std::string out;
    for (const auto& s : answer["statements"]) {
        for (const auto& e : s["entries"]) {
            if (!out.empty()) out += " | ";
            out += e["date"].get<std::string>() + " " + e["amount"].get<std::string>() + " " +
                   e["credit_debit"].get<std::string>() + " " +
                   (e["counterparty_name"].is_null() ? "-" : e["counterparty_name"].get<std::string>()) + " " +
                   (e["counterparty_iban"].is_null() ? "-" : e["counterparty_iban"].get<std::string>());
        }
    }
    return out;
}

class BankDownloads : public ::testing::Test {
protected:
    BankDownloads() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {}

    HttpResult upload(const std::string& query, const std::string& file_name, const std::string& content) const {
        return server_.client().request("POST", "/api/v1/bank/parse" + query, multipart(file_name, content),
                                        session_headers(admin_), "multipart/form-data; boundary=XyZb");
    }
    HttpResult call(const std::string& method, const std::string& path, const json& body = nullptr) const {
        return server_.client().request(method, path, body.is_null() ? std::string() : body.dump(),
                                        session_headers(admin_));
    }
    std::int64_t staged() const { return db_scalar(db_, "SELECT COUNT(*) FROM bank_staging_lines"); }

    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

TEST_F(BankDownloads, EachBanksCsvDownloadIsReadWithItsProfileAndRecognisedWhereItSaysWhichBank) {
    struct Case {
        const char* fixture;
        const char* file_name;  // as the bank names the download
        const char* profile;
        bool recognised;  // read with that profile when uploaded with no format
        std::int64_t new_lines;
        const char* lines;
    };
    const Case cases[] = {
        {"csv_ing.csv", "NL20INGB0001234567_01-03-2024_31-03-2024.csv", "ing", true, 3,
         "2024-03-04 1250.00 Credit Klant BV NL02BANK0123456789 | 2024-03-04 3.40 Debit Koffiebar - | "
         "2024-03-05 750.00 Debit Verhuurder NL55BANK0987654321"},
        {"csv_ing_comma.csv", "NL20INGB0001234567_01-03-2024_05-03-2024.csv", "ing", true, 3,
         "2024-03-04 1250.00 Credit Klant BV NL55BANK0987654321 | 2024-03-05 3.40 Debit Albert Heijn 1234 - | "
         "2024-03-05 4.10 Debit Parkeren Centrum -"},
        {"csv_rabobank.csv", "CSV_A_NL11RABO0123456789_EUR_20240301_20240304.csv", "rabo", true, 3,
         "2024-03-01 12.50 Debit Café de Hoek NL22INGB0001234567 | 2024-03-02 1000.00 Credit Klant BV "
         "NL33ABNA0123456789 | 2024-03-04 45.99 Debit - -"},
        {"csv_abnamro.TAB", "TXT240305093015.TAB", "abn", true, 3,
         "2024-03-01 12.50 Debit - - | 2024-03-02 1000.00 Credit - - | 2024-03-04 45.99 Debit - -"},
        {"csv_knab.csv", "Knab transactieoverzicht.csv", "knab", true, 2,
         "2024-03-01 12.50 Debit Café de Hoek NL22INGB0001234567 | 2024-03-02 1000.00 Credit Klant BV "
         "NL33ABNA0123456789"},
        {"csv_bunq.csv", "bunq-statement.csv", "bunq", true, 3,
         "2024-03-01 12.50 Debit Café de Hoek NL22INGB0001234567 | 2024-03-02 1000.00 Credit Klant BV "
         "NL33ABNA0123456789 | 2024-03-04 45.99 Debit Energie BV -"},
        {"csv_sns.csv", "transacties.csv", "sns", false, 3,
         "2024-03-01 12.50 Debit Café de Hoek NL22INGB0001234567 | 2024-03-02 1000.00 Credit Jansen, J. "
         "NL33ABNA0123456789 | 2024-03-04 45.99 Debit - -"},
        // ASN and RegioBank write SNS's layout: the same lines again, staged once.
        {"csv_sns.csv", "transacties.csv", "asn", false, 0, nullptr},
        {"csv_sns.csv", "transacties.csv", "csv_regiobank", false, 0, nullptr},
        {"csv_triodos.csv", "transacties.csv", "triodos", false, 3,
         "2024-03-01 1210.00 Credit Klant BV NL22INGB0001234567 | 2024-03-02 12.50 Debit Café de Hoek "
         "NL33ABNA0123456789 | 2024-03-04 45.99 Debit Energie BV -"},
        // ING's download with English column names, directions Debit and Credit.
        {"csv_ing_english.csv", "NL20INGB0001234567_11-03-2024_12-03-2024.csv", "ing", true, 3,
         "2024-03-11 4.20 Debit Kiosk Centraal - | 2024-03-11 605.00 Credit Klant West BV NL02ABNA0123456789 | "
         "2024-03-12 750.00 Debit Verhuurder BV NL55BANK0987654321"},
        // Knab writes a blank as the counter account of a card payment: no account.
        {"csv_knab_card.csv", "Knab transactieoverzicht.csv", "knab", true, 2,
         "2024-03-04 7.80 Debit Kiosk Centraal Station - | 2024-03-05 250.00 Credit Klant BV NL33ABNA0123456789"},
    };
    const std::string account = "&account_iban=NL91BANK0417164300";
    std::int64_t expected = 0;
    std::string previous;
    for (const auto& c : cases) {
        const auto content = bank_fixture(c.fixture);
        auto r = upload(std::string("?format=") + c.profile + account, c.file_name, content);
        ASSERT_EQ(r.status, 200) << c.fixture << ": " << r.body;
        const auto answer = json::parse(r.body);
        EXPECT_EQ(answer["source_format"], "Csv");
        const std::string want = c.lines != nullptr ? c.lines : previous;
        EXPECT_EQ(lines_of(answer), want) << c.fixture << " with " << c.profile;
        previous = want;
        expected += c.new_lines;
        EXPECT_EQ(staged(), expected) << c.fixture;
        if (c.recognised) {
            // With no format: the same lines, and nothing staged twice.
            auto again = upload("?account_iban=NL91BANK0417164300", c.file_name, content);
            ASSERT_EQ(again.status, 200) << c.fixture << ": " << again.body;
            EXPECT_EQ(lines_of(json::parse(again.body)), want) << c.fixture << " with no format";
            EXPECT_EQ(staged(), expected) << c.fixture;
        }
    }
    // Texts written in ISO-8859-1 are stored as the characters they are.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM bank_staging_lines WHERE description = "
                             "'BEA   NR:XXXX01   01.03.24/12.00 Café de Hoek,PAS123'"),
              1);
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM bank_staging_lines WHERE counterparty_name = 'Café de Hoek'"), 5);
}

TEST_F(BankDownloads, CsvFilesOfNoKnownBankKeepTheDefaultLayoutAndRefusalsStageNothing) {
    const auto triodos = bank_fixture("csv_triodos.csv");
    // Triodos's layout as first built in, with a header line the download does not have.
    const json with_header = {{"id", "triodos_header"}, {"name", "Triodos (header)"}, {"delimiter", ","},
                              {"has_header", true}, {"date_column", 0}, {"date_format", "%d-%m-%Y"},
                              {"amount_column", 2}, {"description_column", 7}, {"amount_is_signed", false},
                              {"credit_debit_column", 3}, {"thousands_mark", "."}};
    ASSERT_EQ(call("POST", "/api/v1/bank/profiles", with_header).status, 200);
    struct Case {
        std::string query;
        std::string file_name;
        std::string content;
        std::string message;
    };
    const Case cases[] = {
        // Triodos and SNS write no header: with no format they are read with the default layout.
        {"", "transacties.csv", triodos, "Line 2: invalid date '02-03-2024': "},
        {"", "transacties.csv", bank_fixture("csv_sns.csv"), "Line 2: invalid date '02-03-2024': "},
        // A line that does not read is named; nothing of the file is staged.
        {"?format=triodos", "t.csv", replaced(triodos, "\"45,99\"", "\"45,9,9\""),
         "Line 3: invalid amount '45,9,9': two decimal marks"},
        {"?format=rabo", "r.csv", replaced(bank_fixture("csv_rabobank.csv"), "\"2024-03-04\",\"2024", "\"04-03-2024\",\"2024"),
         "Line 4: invalid date '04-03-2024': "},
        // A file its profile does not fit; also where the fault would be a lost first line.
        {"?format=triodos_header", "t.csv", triodos, "Line 1: a statement line where the profile expects the header"},
        {"?format=bunq", "b.csv", bank_fixture("csv_knab.csv"), "Line 2: invalid date 'Rekeningnummer': "},
    };
    for (const auto& c : cases) {
        auto r = upload(c.query, c.file_name, c.content);
        EXPECT_EQ(r.status, 400) << c.message;
        EXPECT_TRUE(error_text(r).starts_with(c.message)) << error_text(r);
    }
    EXPECT_EQ(staged(), 0);
    // A CSV in the default layout is still read with no format.
    auto plain = upload("", "b.csv", "Datum,Bedrag,Omschrijving\n2024-03-01,-12.50,Koffie\n");
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(lines_of(json::parse(plain.body)), "2024-03-01 12.50 Debit - -");
}

TEST_F(BankDownloads, Mt940AndCamtFilesAreRecognisedByNameAndFirstLines) {
    const auto ing = bank_fixture("mt940_ing.sta");
    const auto abn = bank_fixture("mt940_abnamro.sta");
    const auto rabo = bank_fixture("mt940_rabobank.sta");
    const auto pages = bank_fixture("mt940_pages.sta");
    const auto camt = bank_fixture("camt053_day.xml");
    const std::string bom = "\xEF\xBB\xBF";
    const std::string plain = ":20:X\r\n:25:NL91BANK0417164300EUR\r\n:28C:1/1\r\n:60F:C230101EUR100,00\r\n"
                              ":61:2301150116D12,50NTRFNONREF//B3A15XY\r\n:86:Caf\xE9\r\n:62F:C230115EUR87,50\r\n-\r\n";
    struct Case {
        std::string file_name;
        std::string content;
        const char* format;
        std::size_t lines;
    };
    const Case cases[] = {
        // By name, in any letter case.
        {"MT940.STA", ing, "Mt940", 3},
        {"afschrift.Mt940", ing, "Mt940", 3},
        {"NL20INGB0001234567.940", ing, "Mt940", 3},
        {"MUT.SWI", rabo, "Mt940", 3},
        {"STATEMENT.XML", camt, "Camt053", 2},
        // By the first lines the banks write, after a byte-order mark or blank lines.
        {"ING_download.txt", ing, "Mt940", 3},
        {"MT940_ABN.TXT", abn, "Mt940", 3},
        {"moneyou.txt", replaced(replaced(abn, "ABNANL2A", "MOYONL21"), "ABNANL2A", "MOYONL21"), "Mt940", 3},
        {"rabo.txt", rabo, "Mt940", 3},
        {"download", pages, "Mt940", 2},
        {"download", "\r\n\r\n" + plain, "Mt940", 1},
        {"download", bom + plain, "Mt940", 1},
        {"download", camt, "Camt053", 2},
        {"download", bom + camt, "Camt053", 2},
    };
    for (const auto& c : cases) {
        auto r = upload("", c.file_name, c.content);
        ASSERT_EQ(r.status, 200) << c.file_name << ": " << r.body;
        const auto answer = json::parse(r.body);
        EXPECT_EQ(answer["source_format"], c.format) << c.file_name;
        std::size_t lines = 0;
        for (const auto& s : answer["statements"]) lines += s["entries"].size();
        EXPECT_EQ(lines, c.lines) << c.file_name;
    }
    // An MT940 file in Windows-1252 is read as its bank wrote it.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM bank_staging_lines WHERE description = 'Café'"), 1);
    // An explicit format decides: an MT940 file named .xml is read as MT940, a CSV named .sta as CSV.
    EXPECT_EQ(upload("?format=mt940", "a.xml", plain).status, 200);
    auto csv = upload("?format=ing", "a.sta", bank_fixture("csv_ing.csv"));
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_EQ(json::parse(csv.body)["source_format"], "Csv");
}

TEST_F(BankDownloads, UserProfilesSayTitleLinesQuotesAndThousandsMarks) {
    const json profile = {{"id", "mijn"},      {"name", "Mijn bank"},   {"delimiter", ";,"},
                          {"has_header", true}, {"date_column", 0},      {"date_format", "%d-%m-%Y"},
                          {"amount_column", 1}, {"description_column", 2}, {"amount_is_signed", true},
                          {"skip_lines", 2},   {"quote", "'"},          {"thousands_mark", "."}};
    auto saved = call("POST", "/api/v1/bank/profiles", profile);
    ASSERT_EQ(saved.status, 200) << saved.body;
    const auto listed = call("GET", "/api/v1/bank/profiles");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const auto items = json::parse(listed.body)["items"];
    json mine;
    for (const auto& p : items) {
        if (p["id"] == "mijn") mine = p;
    }
    EXPECT_EQ(mine["skip_lines"], 2);
    EXPECT_EQ(mine["quote"], "'");
    EXPECT_EQ(mine["thousands_mark"], ".");
    auto r = upload("?format=mijn", "m.csv",
                    "Mijn Bank export\r\nRekening NL91\r\n'Datum','Bedrag','Omschrijving'\r\n"
                    "01-03-2024,'-1.234,50','Huur, maart'\r\n");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto entry = json::parse(r.body)["statements"][0]["entries"][0];
    EXPECT_EQ(entry["amount"], "1234.50");
    EXPECT_EQ(entry["description"], "Huur, maart");

    // Left out, they are no title lines, double quotes and no thousands mark.
    json plain = profile;
    plain.erase("skip_lines");
    plain.erase("quote");
    plain.erase("thousands_mark");
    plain["id"] = "plain";
    ASSERT_EQ(call("POST", "/api/v1/bank/profiles", plain).status, 200);
    // So is a body in the array form of fourteen values.
    const json array = {"arr", "Arr", nullptr, ";", true, 0, "%d-%m-%Y", 1, 2, nullptr, nullptr, nullptr, true, nullptr};
    auto positional = call("POST", "/api/v1/bank/profiles", array);
    ASSERT_EQ(positional.status, 200) << positional.body;
    EXPECT_EQ(db_text(db_, "SELECT group_concat(skip_lines || '|' || quote || '|' || thousands_mark, ' ') FROM "
                           "bank_profiles WHERE id IN ('plain', 'arr')"),
              "0|\"| 0|\"|");

    struct Bad {
        const char* field;
        json value;
    };
    const Bad bad[] = {
        {"skip_lines", -1}, {"skip_lines", 101}, {"quote", ""},  {"quote", "ab"}, {"quote", "x"},
        {"quote", ";"},     {"thousands_mark", " "}, {"thousands_mark", ".,"},
    };
    for (const auto& b : bad) {
        json body = profile;
        body["id"] = "bad";
        body[b.field] = b.value;
        auto refused = call("POST", "/api/v1/bank/profiles", body);
        EXPECT_EQ(refused.status, 400) << b.field << " " << b.value.dump();
        EXPECT_EQ(json::parse(refused.body)["error_key"], "error.bank.invalid_profile") << refused.body;
        EXPECT_EQ(json::parse(refused.body)["error_params"]["field"], b.field);
    }
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM bank_profiles WHERE id = 'bad'"), 0);
}

}  // namespace
