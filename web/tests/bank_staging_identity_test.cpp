// Staged bank lines over HTTP: identical lines of a statement are each staged and each
// booked, a statement read again or a later download of the same day stages nothing twice,
// an entry may name the staged line it books, and lines staged before the lines had their
// place among identical lines, or before they were identified by their records, keep
// working.

#include <gtest/gtest.h>

#include <set>
#include <nlohmann/json.hpp>

#include "bank_fixture.hpp"
#include "test_server.hpp"
#include "vorandel/api/app_state.hpp"
#include "vorandel/storage/database.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;
using namespace bank_testing;

namespace {

// Two card payments of 3,50 at the same car park on 5 March, as a bank writes them.
constexpr const char* kParking = ":61:2403050305D3,50N426NONREF//B4C05PK1\r\n:86:BEA   NR:XK2712   05.03.24/08.12 "
                                 "Q-Park Centrum AMSTERDAM\r\n";
constexpr const char* kCoffee = ":61:2403060306D2,80N426NONREF\r\n:86:Koffiebar De Gracht\r\n";

// One MT940 message of account `account` (as ING writes it: header lines, CRLF) with the
// statement lines `lines` between its balances.
std::string mt940(const std::string& account, const std::string& lines, const std::string& opening,
                  const std::string& closing) {
    return "{1:F01INGBNL2ABXXX0000000000}\r\n{2:I940INGBNL2AXXXN}\r\n{4:\r\n:20:P240306000000001\r\n:25:" + account +
           "EUR\r\n:28C:00000\r\n:60F:" + opening + "\r\n" + lines + ":62F:" + closing + "\r\n-}\r\n";
}

std::string multipart(const std::string& content) { return bank_testing::multipart("mt940.sta", content); }

json entry(const std::string& date, const std::string& amount, const std::string& description) {
    return {{"date", date}, {"amount", amount}, {"credit_debit", "Debit"}, {"description", description},
            {"counter_account_id", "4000"}};
}
const json kParkingEntry = entry("2024-03-05", "3.50", "BEA   NR:XK2712   05.03.24/08.12 Q-Park Centrum AMSTERDAM");

class StagingIdentity : public ::testing::Test {
protected:
    StagingIdentity() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {
        db_exec(db_, "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                     "('default', 'BANK', 'Bank', 'Bank');"
                     "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                     "('default', '1100', 'Bank', 'Balance'), ('default', '4000', 'Kosten', 'ProfitLoss')");
    }

    HttpResult upload(const std::string& content, const std::string& query = "?format=mt940") const {
        return server_.client().request("POST", "/api/v1/bank/parse" + query, multipart(content),
                                        session_headers(admin_), "multipart/form-data; boundary=XyZb");
    }
    void stage(const std::string& content, const std::string& query = "?format=mt940") const {
        auto r = upload(content, query);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    HttpResult book(const std::vector<json>& entries) const {
        const json request = {{"journal_id", "BANK"}, {"bank_account_id", "1100"}, {"entries", json(entries)}};
        return server_.client().request("POST", "/api/v1/bank/book", request.dump(), session_headers(admin_));
    }
    std::int64_t unbooked() const { return db_scalar(db_, "SELECT COUNT(*) FROM bank_staging_lines WHERE status = 'unbooked'"); }
    std::int64_t lines() const { return db_scalar(db_, "SELECT COUNT(*) FROM bank_staging_lines"); }
    std::int64_t transactions() const { return db_scalar(db_, "SELECT COUNT(*) FROM transactions"); }
    // Status and transaction of each staged line, in the order they were staged.
    std::string statuses() const {
        return db_text(db_, "SELECT group_concat(status || ':' || COALESCE(booked_transaction_id, '-'), ' ') FROM "
                            "(SELECT * FROM bank_staging_lines ORDER BY id)");
    }

    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

// Two identical payments are two lines, whether on one account or one on each of two
// accounts: both are staged, and two identical entries book both; a third finds them booked.
TEST_F(StagingIdentity, IdenticalLinesAreEachStagedAndBookedOnce) {
    const std::string both = std::string(kParking) + kParking;
    const json csv_profile = {{"id", "kaart"}, {"name", "Kaart"}, {"delimiter", ";"}, {"has_header", true},
                              {"date_column", 0}, {"date_format", "%d-%m-%Y"}, {"amount_column", 1},
                              {"description_column", 2}, {"amount_is_signed", true}};
    const std::string csv = "Datum;Bedrag;Omschrijving\r\n05-03-2024;-3,50;Q-Park Centrum AMSTERDAM\r\n";
    struct Upload {
        std::string content;
        std::string query;
    };
    struct Case {
        const char* name;
        std::vector<Upload> uploads;
        std::string description;
    };
    const Case cases[] = {
        {"both on one account", {{mt940("NL20INGB0001234567", both, "C240301EUR100,00", "C240305EUR93,00"), "?format=mt940"}},
         kParkingEntry["description"]},
        {"one on each of two accounts",
         {{mt940("NL20INGB0001234567", kParking, "C240301EUR100,00", "C240305EUR96,50"), "?format=mt940"},
          {mt940("NL44RABO0123456789", kParking, "C240301EUR50,00", "C240305EUR46,50"), "?format=mt940"}},
         kParkingEntry["description"]},
        {"CSV lines of two accounts",
         {{csv, "?format=kaart&account_iban=NL20INGB0001234567"}, {csv, "?format=kaart&account_iban=NL44RABO0123456789"}},
         "Q-Park Centrum AMSTERDAM"},
    };
    ASSERT_EQ(
        server_.client().request("POST", "/api/v1/bank/profiles", csv_profile.dump(), session_headers(admin_)).status,
        200);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db_exec(db_, "DELETE FROM transaction_lines; DELETE FROM transactions; DELETE FROM bank_staging_lines");
        for (const auto& u : c.uploads) stage(u.content, u.query);
        ASSERT_EQ(lines(), 2) << "after the first upload";
        for (const auto& u : c.uploads) stage(u.content, u.query);
        EXPECT_EQ(lines(), 2) << "after the second upload";
        EXPECT_EQ(unbooked(), 2);

        json line = kParkingEntry;
        line["description"] = c.description;
        auto booked = book({line, line});
        ASSERT_EQ(booked.status, 200) << booked.body;
        EXPECT_EQ(booked.body, R"({"status":"booked","count":2})");
        const auto first = db_scalar(db_, "SELECT MIN(id) FROM transactions");
        EXPECT_EQ(statuses(), "booked:" + std::to_string(first) + " booked:" + std::to_string(first + 1));

        auto third = book({line});
        EXPECT_EQ(third.status, 400) << third.body;
        EXPECT_EQ(error_key(third), "error.bank.already_booked");
        EXPECT_EQ(transactions(), 2);
    }
}

// Every line of a statement is staged by its first upload, identical lines included, also
// where the counterparty's name and account are as long as banks write them; the same file
// again stages nothing.
TEST_F(StagingIdentity, EveryLineIsStagedByTheFirstUpload) {
    struct Case {
        const char* file;
        std::int64_t staged;
        // A repeated amount and the places of its lines among the lines with the same
        // record: identical records are numbered, lines whose bank references differ are not.
        std::string repeated;
    };
    const Case cases[] = {
        {"mt940_abnamro_acceptgiro.sta", 10, "1000.00: 1 2 3 4 5"},
        {"mt940_bunq_repeats.sta", 8, "15.00: 1 1 1"},
        {"camt053_asn_repeats.xml", 4, "181.50: 1 1"},
        {"mt940_two_parkings.sta", 2, "3.50: 1 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        db_exec(db_, "DELETE FROM bank_staging_lines");
        // As a user uploads a download: by its own name, with no format given.
        const auto upload_file = [&] {
            return server_.client().request("POST", "/api/v1/bank/parse",
                                            bank_testing::multipart(c.file, bank_fixture(c.file)),
                                            session_headers(admin_), "multipart/form-data; boundary=XyZb");
        };
        const auto first = upload_file();
        ASSERT_EQ(first.status, 200) << first.body;
        ASSERT_EQ(lines(), c.staged) << "after the first upload";
        const auto amount = c.repeated.substr(0, c.repeated.find(':'));
        EXPECT_EQ(amount + ": " + db_text(db_, "SELECT group_concat(line_ordinal, ' ') FROM (SELECT line_ordinal FROM "
                                               "bank_staging_lines WHERE amount = '" + amount + "' ORDER BY id)"),
                  c.repeated);
        const auto again = upload_file();
        ASSERT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(lines(), c.staged) << "after the second upload";
    }
}

// The same statement again stages nothing; a later download that covers the same day finds
// the lines of that day staged (the n-th identical line is the n-th staged one) and stages
// only what is new, also when the earlier download held only part of the day.
TEST_F(StagingIdentity, AReadAgainOrAnOverlappingDownloadStagesNothingTwice) {
    const std::string account = "NL20INGB0001234567";
    struct Step {
        const char* name;
        std::string file;
        std::int64_t staged;
    };
    const Step steps[] = {
        {"the morning of 5 March", mt940(account, kParking, "C240301EUR100,00", "C240305EUR96,50"), 1},
        {"the whole of 5 March", mt940(account, std::string(kParking) + kParking, "C240301EUR100,00", "C240305EUR93,00"),
         2},
        {"the same file again",
         mt940(account, std::string(kParking) + kParking, "C240301EUR100,00", "C240305EUR93,00"), 2},
        {"5 and 6 March", mt940(account, std::string(kParking) + kParking + kCoffee, "C240301EUR100,00", "C240306EUR90,20"),
         3},
        {"5 and 6 March again",
         mt940(account, std::string(kParking) + kParking + kCoffee, "C240301EUR100,00", "C240306EUR90,20"), 3},
    };
    for (const auto& s : steps) {
        stage(s.file);
        EXPECT_EQ(lines(), s.staged) << s.name;
    }
    const auto list = json::parse(
        server_.client().request("GET", "/api/v1/bank/staging", "", session_headers(admin_)).body)["items"];
    ASSERT_EQ(list.size(), 3U);
    EXPECT_EQ(db_text(db_, "SELECT group_concat(statement_date || ' ' || amount || ' ' || line_ordinal, ', ') FROM "
                           "(SELECT * FROM bank_staging_lines ORDER BY id)"),
              "2024-03-05 3.50 1, 2024-03-05 3.50 2, 2024-03-06 2.80 1");
}

// An entry that names its staged line books exactly that line; one that names a line it
// cannot book is refused, and nothing of the request is booked.
TEST_F(StagingIdentity, AnEntryNamingItsStagedLineBooksThatLine) {
    stage(mt940("NL20INGB0001234567", std::string(kParking) + kParking + kParking + kCoffee, "C240301EUR100,00",
                "C240306EUR86,70"));
    const auto first = db_scalar(db_, "SELECT MIN(id) FROM bank_staging_lines");
    const auto third = first + 2;
    const auto coffee = first + 3;
    create_company(db_, "acme", "Acme");
    db_exec(db_, "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
                 "bank_account_iban, dedup_hash, line_ordinal) VALUES ('acme', '2024-03-05', '3.50', 'Debit', "
                 "'Parkeren', 'NL01', 'acme-line', 1)");
    const auto foreign = db_scalar(db_, "SELECT id FROM bank_staging_lines WHERE company_id = 'acme'");
    ASSERT_EQ(server_.client()
                  .request("POST", "/api/v1/bank/staging/dismiss", json{{"ids", {coffee}}}.dump(),
                           session_headers(admin_))
                  .status,
              200);
    const auto with_id = [&](std::int64_t id) {
        json e = kParkingEntry;
        e["staging_id"] = id;
        return e;
    };

    // The named line goes to the entry naming it; an entry naming none, even before it in
    // the request, takes the next identical line.
    auto booked = book({kParkingEntry, with_id(first)});
    ASSERT_EQ(booked.status, 200) << booked.body;
    const auto tx = db_scalar(db_, "SELECT MAX(id) FROM transactions");
    EXPECT_EQ(statuses(), "booked:" + std::to_string(tx) + " booked:" + std::to_string(tx - 1) +
                              " unbooked:- dismissed:- unbooked:-");

    json other_amount = with_id(third);
    other_amount["amount"] = "35.00";
    json other_day = with_id(third);
    other_day["date"] = "2024-03-06";
    json other_direction = with_id(third);
    other_direction["credit_debit"] = "Credit";
    json coffee_entry = entry("2024-03-06", "2.80", "Koffiebar De Gracht");
    coffee_entry["staging_id"] = coffee;
    struct Refusal {
        const char* name;
        std::vector<json> entries;
        int status;
        const char* key;
    };
    const Refusal refusals[] = {
        {"booked already", {with_id(first)}, 400, "error.bank.already_booked"},
        {"no such line", {with_id(first + 1000)}, 404, "error.not_found"},
        {"another company's line", {with_id(foreign)}, 404, "error.not_found"},
        {"a dismissed line", {coffee_entry}, 400, "error.bank.line_dismissed"},
        {"another amount", {other_amount}, 400, "error.bank.staging_line_mismatch"},
        {"another day", {other_day}, 400, "error.bank.staging_line_mismatch"},
        {"money received", {other_direction}, 400, "error.bank.staging_line_mismatch"},
        {"named twice", {with_id(third), with_id(third)}, 400, "error.bank.already_booked"},
        {"its lines booked or named", {kParkingEntry, with_id(third)}, 400, "error.bank.already_booked"},
    };
    const auto before = transactions();
    for (const auto& r : refusals) {
        // Behind a sound entry, which is not booked either.
        std::vector<json> entries{entry("2024-03-05", "9.99", "Los")};
        entries.insert(entries.end(), r.entries.begin(), r.entries.end());
        auto refused = book(entries);
        EXPECT_EQ(refused.status, r.status) << r.name << ": " << refused.body;
        EXPECT_EQ(error_key(refused), r.key) << r.name;
    }
    EXPECT_EQ(transactions(), before);

    ASSERT_EQ(book({kParkingEntry}).status, 200);
    EXPECT_EQ(unbooked(), 1);  // the other company's line
    EXPECT_EQ(db_text(db_, "SELECT status FROM bank_staging_lines WHERE id = " + std::to_string(third)), "booked");
}

// A line staged before staged lines had their place among identical lines (no ordinal, its
// digest over date, amount, direction and description only) gets its place when the server
// starts: a later download of its day finds it staged and stages only the line that was
// missing, and an entry books it.
TEST_F(StagingIdentity, LinesStagedBeforeKeepWorking) {
    const std::string account = "NL20INGB0001234567";
    stage(mt940(account, kParking, "C240301EUR100,00", "C240305EUR96,50"));
    db_exec(db_, "UPDATE bank_staging_lines SET line_ordinal = NULL, identified_by = NULL, "
                 "dedup_hash = '1f0c2a4be6a8e2d2bd4b61a0e2ab1e7c6f8d2a1e0b4c3d5e6f708192a3b4c5d6'");
    EXPECT_TRUE(vorandel::storage::migrate(*server_.state().pool));
    EXPECT_EQ(db_scalar(db_, "SELECT line_ordinal FROM bank_staging_lines"), 1);
    const auto older = db_scalar(db_, "SELECT id FROM bank_staging_lines");

    const std::string day = mt940(account, std::string(kParking) + kParking, "C240301EUR100,00", "C240305EUR93,00");
    stage(day);
    stage(day);
    EXPECT_EQ(lines(), 2);
    auto booked = book({kParkingEntry});
    ASSERT_EQ(booked.status, 200) << booked.body;
    // The older line is the first of the day's two: the one the entry books.
    EXPECT_EQ(db_text(db_, "SELECT status FROM bank_staging_lines WHERE id = " + std::to_string(older)), "booked");
    EXPECT_EQ(unbooked(), 1);
}

// Books kept by an older build: it staged 6 of the 10 lines of an ABN AMRO download (the 4
// lines identical to another it dropped), dated some by their value date and missed the
// counterparty names; one was booked, one dismissed. After the upgrade the same download
// stages the 4 missing lines and nothing twice: each older line is recognised, keeps its
// status and booking, and takes the new reading while unbooked. Nothing booked is offered
// again, and the download again, or a later one, stages nothing.
TEST_F(StagingIdentity, LinesStagedUnderOlderReadingsAreRecognised) {
    const std::string account = "NL12ABNA0517852257";
    db_exec(db_, "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
                 "counterparty_name, counterparty_iban, bank_account_iban, dedup_hash) VALUES "
                 "('default', '2014-01-11', '45.60', 'Debit', 'Abonnement januari', NULL, NULL, '" + account + "', 'o1'),"
                 "('default', '2014-01-13', '1000.00', 'Debit', 'ISSUER: CUR REF: 1234567890123456', "
                 "'BELASTINGDIENST', 'NL86INGB0002445588', '" + account + "', 'o2'),"
                 "('default', '2014-01-11', '1250.00', 'Credit', 'Factuur 2014-003', NULL, NULL, '" + account + "', 'o3'),"
                 "('default', '2014-01-13', '12.10', 'Debit', 'BEA NR:XXX123 13.01.14/12.41 Bakkerij', NULL, NULL, '" +
                     account + "', 'o4'),"
                 "('default', '2014-01-11', '250.00', 'Debit', 'Huur bedrijfsruimte februari', NULL, NULL, '" + account +
                     "', 'o5'),"
                 "('default', '2014-01-13', '3000.00', 'Credit', 'Factuur 2014-001', NULL, NULL, '" + account + "', 'o6')");
    const auto id_of = [&](const char* hash) {
        return db_scalar(db_, std::string("SELECT id FROM bank_staging_lines WHERE dedup_hash = '") + hash + "'");
    };
    const auto subscription = id_of("o1");
    const auto tax = id_of("o2");
    const auto customer = id_of("o3");
    const auto bakery = id_of("o4");
    const auto rent = id_of("o5");
    json tax_entry = entry("2014-01-13", "1000.00", "ISSUER: CUR REF: 1234567890123456");
    tax_entry["staging_id"] = tax;
    json rent_entry = entry("2014-01-11", "250.00", "Huur bedrijfsruimte februari");
    rent_entry["staging_id"] = rent;
    auto booked = book({tax_entry, rent_entry});
    ASSERT_EQ(booked.status, 200) << booked.body;
    ASSERT_EQ(server_.client()
                  .request("POST", "/api/v1/bank/staging/dismiss", json{{"ids", {bakery}}}.dump(),
                           session_headers(admin_))
                  .status,
              200);
    const std::string before_upgrade = statuses();
    ASSERT_EQ(before_upgrade.find("unbooked:- booked:"), 0U) << before_upgrade;
    EXPECT_TRUE(vorandel::storage::migrate(*server_.state().pool));  // the upgraded build starts

    const auto download = bank_fixture("mt940_abnamro_upgrade.sta");
    const auto staging_of = [](const HttpResult& r) { return json::parse(r.body)["staging"]; };
    auto first = upload(download);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(staging_of(first), json::parse(R"({"new":4,"recognised":0,"older_recognised":6})"));
    EXPECT_EQ(lines(), 10);
    // The older lines keep their status and booking, in the order they were staged.
    EXPECT_EQ(statuses().substr(0, before_upgrade.size()), before_upgrade);
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM bank_staging_lines WHERE identified_by = 'record'"), 10);
    const auto row = [&](std::int64_t id) {
        return db_text(db_, "SELECT statement_date || ' ' || description || ' ' || COALESCE(counterparty_name, '-') "
                            "FROM bank_staging_lines WHERE id = " + std::to_string(id));
    };
    // Unbooked, an older line takes the new reading; booked or dismissed, it stays as it was.
    EXPECT_EQ(row(subscription), "2014-01-13 Abonnement januari KPN BV");
    EXPECT_EQ(row(customer), "2014-01-13 Factuur 2014-003 Klant Noord BV");
    EXPECT_EQ(row(rent), "2014-01-11 Huur bedrijfsruimte februari -");
    EXPECT_EQ(row(bakery), "2014-01-13 BEA NR:XXX123 13.01.14/12.41 Bakkerij -");

    // Offered for booking: the unbooked older lines and the 4 new ones; not the booked rent,
    // and of the five tax payments the four not booked.
    const auto listed = json::parse(
        server_.client().request("GET", "/api/v1/bank/staging", "", session_headers(admin_)).body)["items"];
    std::multiset<std::string> offered;
    for (const auto& item : listed) offered.insert(item["date"].get<std::string>() + " " + item["amount"].get<std::string>());
    EXPECT_EQ(offered, (std::multiset<std::string>{"2014-01-13 45.60", "2014-01-13 1000.00", "2014-01-13 1000.00",
                                                   "2014-01-13 1000.00", "2014-01-13 1000.00", "2014-01-13 1250.00",
                                                   "2014-01-13 3000.00"}));

    auto again = upload(download);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(staging_of(again), json::parse(R"({"new":0,"recognised":10,"older_recognised":0})"));
    EXPECT_EQ(lines(), 10);
    EXPECT_EQ(transactions(), 2);
}

}  // namespace
