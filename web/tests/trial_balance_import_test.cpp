// Spreadsheet trial balances (bridge statements) uploaded over HTTP, as Excel and
// LibreOffice write them: debit and credit columns under merged headings, amounts typed in
// accounting notation, and the refusals that name the cell, the column or the missing
// bridge statement. Nothing is ever stored.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"
#include "workbook_fixture.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace vorandel::test_workbooks;
using json = nlohmann::ordered_json;

namespace {

class TrialBalanceImport : public ::testing::Test {
protected:
    TrialBalanceImport() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {}

    // The reply to an upload of `workbook`, which the route always answers with 200.
    json upload(const std::string& workbook) const {
        const std::string boundary = "----vorandel-brugstaat";
        const std::string body = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"brugstaat.xlsx\"\r\n"
                                 "Content-Type: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                                 "\r\n\r\n" +
                                 workbook + "\r\n--" + boundary + "--\r\n";
        const auto r = server_.client().request("POST", "/api/v1/journals/parse-saldibalans", body,
                                                session_headers(admin_), "multipart/form-data; boundary=" + boundary);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    void expect_nothing_stored() const { EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions"), 0); }

    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

// "account=amount" of each row in one amount field of the reply.
std::vector<std::string> amounts(const json& reply, const char* field) {
    std::vector<std::string> out;
    for (const auto& row : reply["rows"]) {
        out.push_back(row["account_id"].get<std::string>() + "=" +
                      (row[field].is_null() ? std::string("null") : row[field].get<std::string>()));
    }
    return out;
}

}  // namespace

// Every heading merged over a Debet and a Credit column: both columns are read, every
// account's amount is its debit less its credit, and the balanced correction needs no
// closing line on the suspense account.
TEST_F(TrialBalanceImport, DebitAndCreditColumnsUnderMergedHeadingsAreBothRead) {
    const auto sheet = debit_credit_bridge_statement();
    const json reply = upload(grid_workbook(sheet.rows, sheet.merged));
    ASSERT_EQ(reply["status"], "ok") << reply.dump();
    EXPECT_EQ(reply["columns"].dump(),
              R"({"account_col":0,"interne_col":1,"correctie_begin_col":3,"vjp_col":5,"jaarrekening_col":7,)"
              R"("header_row":1,"interne_credit_col":2,"correctie_begin_credit_col":4,"vjp_credit_col":6,)"
              R"("jaarrekening_credit_col":8})");
    EXPECT_EQ(amounts(reply, "correctie_begin"),
              (std::vector<std::string>{"0100=1716.07", "1300=-250.00", "1600=-1466.07", "4150=null"}));
    EXPECT_EQ(amounts(reply, "vjp"), (std::vector<std::string>{"0100=null", "1300=null", "1600=-300.00", "4150=300.00"}));
    const json& entries = reply["proposal"]["entries"];
    ASSERT_EQ(entries.size(), 2U) << reply.dump();
    EXPECT_EQ(entries[0]["lines"].dump(),
              R"x([{"account_id":"0100","debit":"1716.07","credit":null,"description":"Correctie beginbalans 2024 (Inventaris)"},)x"
              R"x({"account_id":"1300","debit":null,"credit":"250.00","description":"Correctie beginbalans 2024 (Debiteuren)"},)x"
              R"x({"account_id":"1600","debit":null,"credit":"1466.07","description":"Correctie beginbalans 2024 (Crediteuren)"}])x");
    EXPECT_EQ(entries[1]["lines"].size(), 2U);
    EXPECT_EQ(reply["proposal"]["warnings"], json::array());
    expect_nothing_stored();
}

// Amounts typed as text in every notation a bookkeeper meets, in a sheet whose used range
// starts below and right of A1: each account gets its amount.
TEST_F(TrialBalanceImport, AmountsInAccountingNotationAreRead) {
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"", "Rekening", "Correctie beginbalans"},
        {},
        {"", "0100 Inventaris", "€ 1.716,07"},
        {"", "0200 Machines", "(1.716,07)"},
        {"", "0300 Vervoermiddelen", "-1.716,07"},
        {"", "0400 Computers", "1.716,07-"},
        {"", "0500 Eigen vermogen", "1.716,07"},
        {"", "0600 Lening", "=-1716.07"},
    };
    for (const TextCells texts : {TextCells::Shared, TextCells::Inline}) {
        const json reply = upload(grid_workbook(rows, {}, texts));
        ASSERT_EQ(reply["status"], "ok") << reply.dump();
        EXPECT_EQ(amounts(reply, "correctie_begin"),
                  (std::vector<std::string>{"0100=1716.07", "0200=-1716.07", "0300=-1716.07", "0400=-1716.07",
                                            "0500=1716.07", "0600=-1716.07"}));
        EXPECT_EQ(reply["warnings"], json::array()) << reply.dump();
    }
    expect_nothing_stored();
}

// What cannot be read exactly is refused naming its place on the sheet, never left out.
TEST_F(TrialBalanceImport, RefusalsNameTheCellTheColumnOrTheMissingBridgeStatement) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> rows;
        std::vector<std::string> merged;
        std::string error;
    };
    std::vector<std::vector<std::string>> plain = {{"Saldibalans per 31-12-2024"}, {"Rekening", "Debet", "Credit"}};
    for (int i = 0; i < 10; ++i) plain.push_back({std::to_string(1000 + 10 * i) + " Rekening " + std::to_string(i), "=5", ""});
    plain.push_back({"4150 Nog te ontvangen fakturen", "", "=50"});
    const std::vector<Case> cases = {
        {"text that is no amount",
         {{"Rekening", "Correctie beginbalans"}, {}, {"1000 Kas", "=10"}, {"1300 Debiteuren", "n.v.t."}},
         {},
         "cel B4: bedrag 'n.v.t.' is niet te lezen"},
        {"an amount column that is not read",
         {{"Rekening", "VJP's", "Saldo"}, {}, {"1000 Kas", "=10", "=110"}},
         {},
         "kolom C ('Saldo') bevat bedragen die niet gelezen worden (cel C3)"},
        {"two columns under a merged heading without Debet and Credit",
         {{"Rekening", "Correctie beginbalans", ""}, {}, {"1000 Kas", "=10", ""}, {"1600 Crediteuren", "", "=10"}},
         {"B1:C1"},
         "kolom C ('Correctie beginbalans') bevat bedragen die niet gelezen worden (cel C4)"},
        {"a plain trial balance",
         plain,
         {},
         "geen 'correctie beginbalans' of 'vjp's' kolom gevonden — is dit echt een brugstaat?"},
    };
    for (const auto& c : cases) {
        const json reply = upload(grid_workbook(c.rows, c.merged));
        EXPECT_EQ(reply["status"], "parse_error") << c.what << ": " << reply.dump();
        EXPECT_EQ(reply["error"], c.error) << c.what;
    }
    expect_nothing_stored();
}
