// Files of a whole year over HTTP, above the ordinary 25 MiB upload size: an audit file of
// 100k lines imports whole, and a year of CAMT.053 statements stages each of its entries
// once. The files are written here at run time, in the shapes the banks and the audit file
// have.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// Two generators build bank-style XML in memory, and the fixture posts it as a multipart form to a
// server of its own. Amounts, dates, references and parties are computed from a running index, so
// a test can work out what any one entry must look like after it is stored. The audit file
// generator also hands back its debit total, which the import test compares with the reply and the
// database. Each test first asserts that its file is larger than this constant; below that size it
// would not exercise a large upload at all.
constexpr std::size_t kOrdinaryUploadBytes = 25U * 1024U * 1024U;

// Amounts must not be negative: division and remainder both carry the sign, so -150 would come out
// as "-1.-50". The zero padding keeps small remainders right: 1005 gives "10.05".
std::string cents_text(std::int64_t cents) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(cents / 100),
                  static_cast<long long>(cents % 100));
    return text;
}

// Day `n` (0-based) of 2025 as YYYY-MM-DD.
std::string day_of_2025(int n) {
    // February has 28 days, which fits 2025 only.
    static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Takes whole months off n until the rest falls inside month m. For n = 59: less 31 leaves 28,
    // less 28 leaves 0 with m = 2, so the text is 2025-03-01. n has to stay within 0 to 364,
    // because 365 would run past December and off the end of the table.
    int m = 0;
    while (n >= kMonthDays[m]) n -= kMonthDays[m++];
    char text[16];
    std::snprintf(text, sizeof text, "2025-%02d-%02d", m + 1, n + 1);
    return text;
}

// An XAF 3.2 file of fiscal year 2025 with `transactions` transactions of two lines each,
// written compactly: sales invoices of 200 customers and their payments.
std::string audit_file(int transactions, std::int64_t& total) {
    // Builds the file in two strings, because the line count and totals stand before the journal
    // but the totals are known only after the loop. Even indexes are sales and odd ones the
    // payment with the same reference. On return total holds the sum of the debit side in cents,
    // which equals the credit side since both lines of a transaction carry the same amount.
    std::string out;
    // Room for about 560 bytes a transaction, so 50,000 of them reserve some 28 MB at once instead
    // of growing and copying step by step.
    out.reserve(static_cast<std::size_t>(transactions) * 560 + 65536);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\"><header>"
           "<fiscalYear>2025</fiscalYear><startDate>2025-01-01</startDate><endDate>2025-12-31</endDate>"
           "<curCode>EUR</curCode><dateCreated>2026-01-15</dateCreated><softwareDesc>Test</softwareDesc>"
           "<softwareVersion>1</softwareVersion></header><company><companyIdent>groot</companyIdent>"
           "<companyName>Groot BV</companyName><taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent></taxRegIdent>"
           "<streetAddress><streetname>Kade 1</streetname><city>Utrecht</city><postalCode>3511AA</postalCode>"
           "<country>NL</country></streetAddress><customersSuppliers>";
    // The ids K1 to K200 must cover every party the transactions name below, where the number is t
    // / 2 % 200 + 1.
    for (int c = 1; c <= 200; ++c) {
        out += "<customerSupplier><custSupID>K" + std::to_string(c) + "</custSupID><custSupName>Klant " +
               std::to_string(c) + "</custSupName><streetAddress><streetname>Laan " + std::to_string(c) +
               "</streetname><city>Delft</city><postalCode>2611AB</postalCode><country>NL</country>"
               "</streetAddress></customerSupplier>";
    }
    out += "</customersSuppliers><generalLedger>"
           "<ledgerAccount><accID>1100</accID><accDesc>Bank</accDesc><accTp>B</accTp></ledgerAccount>"
           "<ledgerAccount><accID>1300</accID><accDesc>Debiteuren</accDesc><accTp>B</accTp></ledgerAccount>"
           "<ledgerAccount><accID>8000</accID><accDesc>Omzet</accDesc><accTp>P</accTp></ledgerAccount>"
           "</generalLedger><transactions>";
    std::string journal;
    journal.reserve(out.capacity());
    // The caller's value is overwritten, not added to.
    total = 0;
    for (int t = 0; t < transactions; ++t) {
        // Spreads the amounts between 10.00 and 5009.99 without a random source, so each run
        // writes the same file. For t = 1 this is 1000 + 7919 = 8919 cents, or 89.19.
        const std::int64_t cents = 1000 + (t * 7919LL) % 500'000;
        total += cents;
        const bool sale = t % 2 == 0;
        // Spreads the transactions evenly over the year in rising date order. The last of 50,000
        // gives 49,999 * 365 / 50,000 = 364, which is 31 December, so the index stays inside the
        // range day_of_2025 accepts. The product is taken in 64 bits to leave room for larger
        // counts.
        const std::string date = day_of_2025(static_cast<int>(static_cast<std::int64_t>(t) * 365 / transactions));
        const std::string amount = cents_text(cents);
        // Halving the index pairs a sale with the payment after it: t = 6 and t = 7 both refer to
        // F3. Their amounts differ, because those follow t itself.
        const std::string ref = "F" + std::to_string(t / 2);
        const std::string party = "<custSupID>K" + std::to_string(t / 2 % 200 + 1) + "</custSupID><invRef>" + ref +
                                  "</invRef>";
        // Captures by reference, so it writes the reference, date, amount and party of the current
        // transaction straight into journal.
        const auto line = [&](int nr, const char* account, const char* side, bool with_party) {
            journal += "<trLine><nr>" + std::to_string(nr) + "</nr><accID>" + account + "</accID><docRef>" + ref +
                       "</docRef><effDate>" + date + "</effDate><desc>" + (sale ? "Verkoop " : "Ontvangst ") + ref +
                       " maandelijkse dienstverlening</desc><amnt>" + amount + "</amnt><amntTp>" + side +
                       "</amntTp>" + (with_party ? party : std::string()) + "</trLine>";
        };
        journal += "<transaction><nr>" + std::to_string(t + 1) + "</nr><desc>" + (sale ? "Factuur " : "Betaling ") +
                   ref + "</desc><periodNumber>" + date.substr(5, 2) + "</periodNumber><trDt>" + date + "</trDt>";
        // Both calls pass the party only for the line on 1300: that is the debit line of a sale
        // and the credit line of a payment. The lines on 8000 and 1100 carry the reference as
        // docRef alone, without custSupID or invRef.
        line(1, sale ? "1300" : "1100", "D", sale);
        line(2, sale ? "8000" : "1300", "C", !sale);
        journal += "</transaction>";
    }
    // Two lines a transaction, and one total for both sides, as every transaction balances.
    out += "<linesCount>" + std::to_string(2 * transactions) + "</linesCount><totalDebit>" + cents_text(total) +
           "</totalDebit><totalCredit>" + cents_text(total) + "</totalCredit>"
           "<journal><jrnID>VRK</jrnID><desc>Verkoop en bank</desc><jrnTp>M</jrnTp>";
    out += journal;
    out += "</journal></transactions></company></auditfile>\n";
    return out;
}

// A year of CAMT.053.001.02 statements, one a day, `entries` entries in all, each with its
// references, parties, addresses and remittance text as a bank writes them.
std::string camt_year(int entries) {
    // Each statement is put together after its entries, because the closing balance stands before
    // them in the XML. The running balance links the days: the closing balance of one is the
    // opening balance of the next.
    std::string out;
    out.reserve(static_cast<std::size_t>(entries) * 1450 + 65536);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\">"
           "<BkToCstmrStmt><GrpHdr><MsgId>YEAR-2025</MsgId><CreDtTm>2026-01-01T06:00:00</CreDtTm></GrpHdr>\n";
    std::int64_t balance = 100'000'000;  // stays in credit all year
    int written = 0;
    for (int day = 0; day < 365; ++day) {
        // Shares the remaining entries over the remaining days. With 20,000 entries the first day
        // gets 20,000 / 365 = 54, and later days take up what the rounding left. On the last day
        // the divisor is 1, so whatever remains is written and the total comes out exact.
        const int here = (entries - written) / (365 - day);
        const std::string date = day_of_2025(day);
        const std::int64_t opening = balance;
        std::string body;
        for (int e = 0; e < here; ++e, ++written) {
            // Amounts run from 1.00 to 900.99 and follow from the entry number alone, which lets a
            // test predict a single entry.
            const std::int64_t cents = 100 + (written * 7919LL) % 90'000;
            // Even numbers are money received and odd ones money paid. The same flag picks the
            // debtor or creditor tags, so the other party is the one that fits the direction.
            const bool in = written % 2 == 0;
            balance += in ? cents : -cents;
            const std::string n = std::to_string(written);
            const std::string party = in ? "Dbtr" : "Cdtr";
            // The entry number goes into the references and the free texts. Names, addresses and
            // instalments repeat (the name comes round every 2,000 entries), so it is this number
            // that keeps entries apart.
            body += "<Ntry><NtryRef>" + n + "</NtryRef><Amt Ccy=\"EUR\">" + cents_text(cents) + "</Amt><CdtDbtInd>" +
                    (in ? "CRDT" : "DBIT") + "</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>" + date +
                    "</Dt></BookgDt><ValDt><Dt>" + date + "</Dt></ValDt><AcctSvcrRef>SVC-2025-" + n +
                    "</AcctSvcrRef><BkTxCd><Domn><Cd>PMNT</Cd><Fmly><Cd>RCDT</Cd><SubFmlyCd>ESCT</SubFmlyCd></Fmly>"
                    "</Domn><Prtry><Cd>N100</Cd><Issr>ABNAMRO</Issr></Prtry></BkTxCd><NtryDtls><TxDtls><Refs>"
                    "<MsgId>MSG-2025-" + n + "</MsgId><AcctSvcrRef>SVC-2025-" + n + "</AcctSvcrRef><InstrId>INS-" + n +
                    "</InstrId><EndToEndId>E2E-2025-" + n + "</EndToEndId></Refs><AmtDtls><TxAmt><Amt Ccy=\"EUR\">" +
                    cents_text(cents) + "</Amt></TxAmt></AmtDtls><RltdPties><" + party + "><Nm>Relatie " +
                    std::to_string(written % 2000) + " Handelsonderneming B.V.</Nm><PstlAdr><StrtNm>Lange Voorhout" +
                    "</StrtNm><BldgNb>" + std::to_string(written % 300 + 1) + "</BldgNb><PstCd>2514EA</PstCd>" +
                    "<TwnNm>Den Haag</TwnNm><Ctry>NL</Ctry></PstlAdr></" + party + "><" + party +
                    "Acct><Id><IBAN>NL02ABNA0123456789</IBAN></Id></" + party + "Acct></RltdPties><RltdAgts><" +
                    (in ? "DbtrAgt" : "CdtrAgt") + "><FinInstnId><BIC>ABNANL2A</BIC></FinInstnId></" +
                    (in ? "DbtrAgt" : "CdtrAgt") + "></RltdAgts><RmtInf><Ustrd>Factuur 2025-" + n +
                    " voor geleverde diensten en materialen volgens overeenkomst, termijn " +
                    std::to_string(written % 12 + 1) + " van 12, klantnummer " + std::to_string(written % 2000) +
                    "</Ustrd></RmtInf><AddtlTxInf>SEPA Overboeking " + n +
                    " met kenmerk en omschrijving zoals door de opdrachtgever opgegeven, uitgevoerd via "
                    "internetbankieren op de boekingsdatum en verwerkt in de dagafschriften van deze rekening"
                    "</AddtlTxInf></TxDtls>"
                    "</NtryDtls><AddtlNtryInf>SEPA OVERBOEKING " + n + "</AddtlNtryInf></Ntry>\n";
        }
        // The indicator is fixed to CRDT, which is right only while the balance is not negative;
        // cents_text needs that too.
        const auto bal = [&](const char* code, std::int64_t cents, const std::string& at) {
            return std::string("<Bal><Tp><CdOrPrtry><Cd>") + code + "</Cd></CdOrPrtry></Tp><Amt Ccy=\"EUR\">" +
                   cents_text(cents) + "</Amt><CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>" + at + "</Dt></Dt></Bal>";
        };
        // Reads balance after the day's loop, so CLBD includes all entries of the day, while OPBD
        // uses the copy taken before it.
        out += "<Stmt><Id>2025-" + std::to_string(day) + "</Id><ElctrncSeqNb>" + std::to_string(day + 1) +
               "</ElctrncSeqNb><CreDtTm>" + date + "T23:00:00</CreDtTm><Acct><Id><IBAN>NL91ABNA0417164300</IBAN></Id>"
               "<Ccy>EUR</Ccy><Ownr><Nm>Groot BV</Nm></Ownr></Acct>" +
               bal("OPBD", opening, date) + bal("CLBD", balance, date) + "\n" + body + "</Stmt>\n";
    }
    out += "</BkToCstmrStmt></Document>\n";
    return out;
}

// Wraps the content as the single form field "file". The boundary XyZb must match the one in the
// Content-Type header that upload sends, and the content itself must not contain it.
std::string multipart(const std::string& file_name, const std::string& content) {
    std::string out = "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                      "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    // Reserves for the whole content plus the 12 bytes of the closing boundary, so a file of many
    // megabytes is appended without another allocation.
    out.reserve(out.size() + content.size() + 16);
    out += content;
    out += "\r\n--XyZb--\r\n";
    return out;
}

// GoogleTest constructs the fixture anew for each test, so the tests share neither server member
// nor session.
class LargeUploads : public ::testing::Test {
protected:
    // The initialisers depend on the order in which the members are declared: the server first,
    // then its database path, then the user created in that database. Reordering the members would
    // read them before they are built.
    LargeUploads() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {}

    HttpResult upload(const std::string& path, const std::string& file_name, const std::string& content) const {
        // A year's file takes minutes under the sanitizers on a loaded machine.
        return server_.client()
            .answer_wait(std::chrono::minutes(10))
            .request("POST", path, multipart(file_name, content), session_headers(admin_),
                     "multipart/form-data; boundary=XyZb");
    }

    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

}  // namespace

TEST_F(LargeUploads, AnAuditFileOfAYearImportsWhole) {
    std::int64_t total = 0;
    const std::string file = audit_file(50'000, total);
    // Guards the test itself: if the generator wrote shorter lines, the import could pass without
    // crossing the ordinary limit.
    ASSERT_GT(file.size(), kOrdinaryUploadBytes);

    const auto peek = upload("/api/v1/xaf/peek", "groot.xaf", file);
    ASSERT_EQ(peek.status, 200) << peek.body;
    EXPECT_EQ(json::parse(peek.body)["transactions"], 50'000);

    const auto r = upload("/api/v1/xaf/import?company_id=groot", "groot.xaf", file);
    // Only the start of the reply is shown on failure, to keep a long body out of the test log.
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
    const auto j = json::parse(r.body);
    EXPECT_EQ(j["status"], "imported");
    EXPECT_EQ(j["transactions"], 50'000);
    // Two lines for each of the 50,000 transactions.
    EXPECT_EQ(j["transaction_lines"], 100'000);
    EXPECT_EQ(j["relations"], 200);
    EXPECT_EQ(j["total_debit"], cents_text(total));
    EXPECT_EQ(j["total_credit"], cents_text(total));

    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions WHERE company_id = 'groot'"), 50'000);
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'groot'"), 100'000);
    // Amounts are cast to numbers for the sum and printed with two decimals, the same form
    // cents_text gives. This checks the stored rows themselves, not just the totals in the reply.
    EXPECT_EQ(db_text(db_, "SELECT printf('%.2f', SUM(CAST(amount AS REAL))) FROM transaction_lines WHERE "
                           "company_id = 'groot' AND debit_credit = 'Debit'"),
              cents_text(total));
    // F24999 is the last reference, from t = 49,998 and 49,999, and 24,999 % 200 + 1 gives K200.
    // Two lines match, one of the sale and one of its payment, since only the lines on 1300 carry
    // a party. Finding them shows that the end of the file was read too.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'groot' AND invoice_ref = "
                             "'F24999' AND relation_id = 'K200'"),
              2);
}

TEST_F(LargeUploads, AYearOfCamtStatementsStagesEachEntryOnce) {
    const std::string file = camt_year(20'000);
    ASSERT_GT(file.size(), kOrdinaryUploadBytes);

    // No company is named in the request; the rows are looked up under "default" below.
    const auto r = upload("/api/v1/bank/parse", "jaar.xml", file);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
    const auto j = json::parse(r.body);
    EXPECT_EQ(j["statements"].size(), 365U);
    EXPECT_EQ(j["staging"]["new"], 20'000);
    // Nothing was staged before, so an entry counted as recognised here would have been taken for
    // another one in the same file.
    EXPECT_EQ(j["staging"]["recognised"], 0);
    std::size_t entries = 0;
    // Adds up the entries per statement, as the count of statements alone would not show entries
    // lost within a day.
    for (const auto& statement : j["statements"]) entries += statement["entries"].size();
    EXPECT_EQ(entries, 20'000U);

    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = 'default'"), 20'000);
    // As many different hashes as rows: no two entries of the file may share one, however alike
    // their texts are.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(DISTINCT dedup_hash) FROM bank_staging_lines WHERE company_id = 'default'"),
              20'000);
    // Entry 12345 (a debit of 201.55), by the number its texts carry.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = 'default' AND description "
                             "LIKE '%12345%' AND amount = '201.55' AND debit_credit = 'Debit'"),
              1);
}
