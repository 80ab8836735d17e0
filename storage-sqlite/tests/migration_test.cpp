#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "vorandel/storage/database.hpp"
#include "vorandel/storage/integrity.hpp"
#include "vorandel/storage/migrations.hpp"
#include "vorandel/storage/seeds.hpp"
#include "older_schema.hpp"

namespace fs = std::filesystem;
using namespace vorandel;
using namespace vorandel::storage;

namespace {

// Captures everything logged while it lives.
class LogCapture {
public:
    LogCapture() {
        previous_ = spdlog::default_logger();
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        logger->set_level(spdlog::level::debug);
        logger->set_pattern("%l|%v");
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    [[nodiscard]] std::string text() const { return out_.str(); }
    [[nodiscard]] int count(const std::string& needle) const {
        int n = 0;
        const std::string s = out_.str();
        for (auto pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

class TempDb {
public:
    [[nodiscard]] fs::path file() const { return dir_ / "t.db"; }
    TempDb() {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("vorandel-storage-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    ~TempDb() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    [[nodiscard]] std::string url() const { return "sqlite:" + (dir_ / "t.db").string(); }

private:
    fs::path dir_;
};

std::int64_t scalar(Pool& pool, const std::string& sql) {
    return with_connection<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
               return db.execAndGet(sql).getInt64();
           })
        .value();
}

Result<void> exec(Pool& pool, const std::string& sql) {
    return with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        db.exec(sql);
        return {};
    });
}

// A database as a build of the scripts before `before` left it, with its schema version.
PoolHandle books_of_build(const TempDb& tmp, std::string_view before, int version) {
    auto pool = open_database(tmp.url());
    EXPECT_TRUE(pool);
    for (const auto& script : migrations()) {
        if (script.number >= before) break;
        for (const auto& statement : split_sql_statements(script.text)) (void)exec(**pool, statement);
    }
    EXPECT_TRUE(exec(**pool, "PRAGMA user_version = " + std::to_string(version)));
    return *pool;
}

// The rows of a query whose one column is `r`, joined by blanks ("" for none).
std::string rows_of(Pool& pool, const std::string& sql) {
    return with_connection<std::string>(pool, [&](SQLite::Database& db) -> Result<std::string> {
               return db.execAndGet("SELECT COALESCE(group_concat(r, ' '), '') FROM (" + sql + ")").getString();
           })
        .value();
}

// A booking of company c1 on `date` with `lines` ("11000 D 121.00, 13000 C 121.00"),
// reversing `reverses` when given, posted or (waiting for a decision, or rejected) not, as SQL.
std::string booking_sql(int id, const std::string& date, const std::string& lines, int reverses = 0,
                        bool posted = true) {
    std::string sql = "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                      "date, reverses_id, is_posted) VALUES ('c1', " + std::to_string(id) + ", 'BANK', 'b" +
                      std::to_string(id) + "', 3, 2024, '" + date + "', " +
                      (reverses != 0 ? std::to_string(reverses) : "NULL") + ", " + (posted ? "1" : "0") + ");";
    std::istringstream in(lines);
    std::string account, side, amount;
    int nr = 0;
    while (in >> account >> side >> amount) {
        if (amount.ends_with(',')) amount.pop_back();
        sql += "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
               "description, amount, debit_credit) VALUES ('c1', " + std::to_string(id) + ", " + std::to_string(++nr) +
               ", '" + account + "', '" + date + "', 'r', '" + amount + "', '" + (side == "D" ? "Debit" : "Credit") +
               "');";
    }
    return sql;
}

// A staged line of company c1 (statement account, amount, direction, date, status, booking).
std::string staged_sql(const std::string& iban, const std::string& amount, const char* direction,
                       const std::string& date, const char* status, int booking = 0,
                       const char* account = nullptr) {
    static int hash = 0;
    return "INSERT INTO bank_staging_lines (company_id, bank_account_iban, statement_date, amount, debit_credit, "
           "description, status, booked_transaction_id, booked_at, dedup_hash" +
           std::string(account ? ", booked_account_id" : "") + ") VALUES ('c1', '" + iban + "', '" + date + "', '" +
           amount + "', '" + direction + "', 'r', '" + status + "', " +
           (booking != 0 ? std::to_string(booking) + ", '2024-04-01 10:00:00'" : std::string("NULL, NULL")) + ", 'h" +
           std::to_string(++hash) + "'" + (account ? std::string(", '") + account + "'" : std::string()) + ");";
}

// "line:status:booking:account" of every staged line, in the order staged.
constexpr const char* kStagedRows =
    "SELECT id || ':' || status || ':' || IFNULL(booked_transaction_id, '-') || ':' || IFNULL(booked_account_id, '-') "
    "AS r FROM bank_staging_lines ORDER BY id";
constexpr const char* kMarkRows =
    "SELECT substr(key, 22) || '=' || value AS r FROM server_marks WHERE key LIKE 'bank_line_given_back_%' "
    "ORDER BY CAST(substr(key, 22) AS INTEGER)";

}  // namespace

TEST(SplitSqlStatements, FollowsStatementTriggerAndCommentRules) {
    const std::string script =
        "-- header comment\n"
        "CREATE TABLE a (x TEXT, -- trailing comment stays\n"
        "  y TEXT);\r\n"
        "   -- indented comment\n"
        "\n"
        "CREATE TRIGGER IF NOT EXISTS t BEFORE INSERT ON a\n"
        "FOR EACH ROW WHEN 1 BEGIN\n"
        "  SELECT RAISE(ABORT, 'no; really');\n"
        "end;\n"
        "INSERT INTO a VALUES ('1;', '2'); -- a comment after ; keeps the statement open\n"
        "INSERT INTO a VALUES ('3', '4')";
    const auto statements = split_sql_statements(script);
    ASSERT_EQ(statements.size(), 3U);
    EXPECT_EQ(statements[0], "CREATE TABLE a (x TEXT, -- trailing comment stays\n  y TEXT);\n");
    EXPECT_NE(statements[1].find("RAISE(ABORT, 'no; really');\nend;\n"), std::string::npos);
    EXPECT_NE(statements[2].find("VALUES ('3', '4')"), std::string::npos);
    EXPECT_NE(statements[2].find("keeps the statement open"), std::string::npos);

    EXPECT_TRUE(split_sql_statements("-- only\n\n   -- comments\n").empty());
}

TEST(IsAlreadyAppliedError, RecognisesRepeatedSchemaChanges) {
    struct Case {
        const char* message;
        bool expected;
    };
    const Case cases[] = {
        {"duplicate column name: locale", true},
        {"table users already exists", true},
        {"Duplicate entry", true},
        {"no such column: required_role", true},
        {"no such table: legacy", true},
        {"no such index: idx_old", true},
        {"UNIQUE constraint failed: companies.id", false},
        {"syntax error near \"FROM\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_already_applied_error(c.message), c.expected) << c.message;
}

TEST(Migrations, EmbeddedScriptsAreNumberedAndOrdered) {
    const auto& list = migrations();
    ASSERT_EQ(list.size(), 99U);
    EXPECT_EQ(list.front().number, "001");
    EXPECT_EQ(list.back().number, "104");
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].number, list[i].number);
    std::size_t statements = 0;
    for (const auto& s : list) statements += split_sql_statements(s.text).size();
    EXPECT_EQ(statements, 405U);
}

TEST(Migrations, FreshDatabaseGetsTheWholeSchemaAndReRunsCleanly) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool) << pool.error().to_string();

    {
        LogCapture log;
        EXPECT_TRUE(migrate(**pool));
        EXPECT_EQ(log.count("error|"), 0) << log.text();
        EXPECT_EQ(log.count("warning|"), 0) << log.text();
    }
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 79);
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'trg_%_company_fk'"),
              62);
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'"), 87);
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM currencies"), 20);

    const auto schema_before = scalar(**pool, "SELECT COUNT(*) FROM sqlite_master");
    LogCapture log;
    EXPECT_TRUE(migrate(**pool));
    EXPECT_EQ(log.count("Migration statement skipped (already applied): "), 84);
    EXPECT_EQ(log.count("FAILED"), 0) << log.text();
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM sqlite_master"), schema_before);
}

// Books of a build whose relation index held no base amounts get the index that holds
// them once: the old one is dropped and the new one made, and since every script runs at
// every start, none of the earlier ones makes the old index again (each start would then
// build it and drop it).
TEST(Migrations, TheRelationIndexOfAnEarlierBuildIsReplacedOnce) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    auto run_scripts_before_the_new_index = [&] {
        for (const auto& script : migrations()) {
            if (script.number >= "084") break;
            for (const auto& statement : split_sql_statements(script.text)) (void)exec(**pool, statement);
        }
    };
    run_scripts_before_the_new_index();
    ASSERT_TRUE(exec(**pool,
                     "CREATE INDEX idx_tl_relation_history ON transaction_lines (company_id, relation_id, booking_date, "
                     "transaction_id, debit_credit, account_id, amount)"));
    ASSERT_TRUE(exec(**pool, "PRAGMA user_version = 83"));

    ASSERT_TRUE(migrate(**pool));
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tl_relation_history'"), 0);
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM pragma_index_info('idx_tl_relation_lines') WHERE name = "
                             "'base_amount'"),
              1);

    run_scripts_before_the_new_index();
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tl_relation_history'"), 0);
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tl_relation_lines'"), 1);
}

// Depreciation postings of an earlier build name their asset only in the text of its lines
// ("<description> (<asset id>)"). The first start of this build links each posting's credit
// line to the asset its text ends with, where that is exact; later starts link nothing more.
TEST(Migrations, EarlierDepreciationPostingsAreLinkedToTheirAssetsOnce) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    for (const auto& script : migrations()) {
        if (script.number >= "089") break;
        for (const auto& statement : split_sql_statements(script.text)) (void)exec(**pool, statement);
    }
    ASSERT_TRUE(exec(**pool, "PRAGMA user_version = 84"));
    const auto posting = [&](int id, const char* description, int year, const std::string& lines) {
        ASSERT_TRUE(exec(**pool, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
                                 "fiscal_year, date) VALUES ('c1', " + std::to_string(id) + ", 'MEMO', '" +
                                     description + "', 12, " + std::to_string(year) + ", '" + std::to_string(year) +
                                     "-12-31')"));
        ASSERT_TRUE(exec(**pool, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                                 "effective_date, description, amount, debit_credit) SELECT 'c1', " +
                                     std::to_string(id) + ", n, a, '2024-12-31', d, '10.00', s FROM (" + lines + ")"));
    };
    ASSERT_TRUE(exec(**pool, "INSERT INTO companies (id, name) VALUES ('c1', 'C1')"));
    ASSERT_TRUE(exec(**pool, "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price) "
                             "VALUES ('fa-1', 'c1', 'Bus', '2023-01-01', '100'), "
                             "('fa-12', 'c1', 'Printer nieuw', '2023-01-01', '100')"));
    // The bus and the printer (renamed since) are linked by their credit lines; a gone
    // asset, a hand entry and a posting outside its own year are not.
    posting(5, "Afschrijving 2024 - vaste activa", 2024,
            "SELECT 1 AS n, '44400' AS a, 'Bus (fa-1)' AS d, 'Debit' AS s UNION ALL "
            "SELECT 2, '00400', 'Bus (fa-1)', 'Credit' UNION ALL SELECT 3, '44400', 'Printer (fa-12)', 'Debit' "
            "UNION ALL SELECT 4, '00400', 'Printer (fa-12)', 'Credit' UNION ALL "
            "SELECT 5, '00400', 'Weg (fa-9)', 'Credit' UNION ALL SELECT 6, '44400', 'Weg (fa-9)', 'Debit'");
    posting(6, "Correctie", 2024, "SELECT 1 AS n, '00400' AS a, 'Bus (fa-1)' AS d, 'Credit' AS s");
    posting(7, "Afschrijving 2023 - vaste activa", 2024,
            "SELECT 1 AS n, '00400' AS a, 'Bus (fa-1)' AS d, 'Credit' AS s");
    const auto links = [&] {
        return with_connection<std::string>(**pool, [](SQLite::Database& db) -> Result<std::string> {
                   return db.execAndGet("SELECT COALESCE(group_concat(l, ' '), '') FROM (SELECT transaction_id || ':' "
                                        "|| line_nr || ':' || asset_id AS l FROM fixed_asset_depreciation_lines "
                                        "ORDER BY transaction_id, line_nr)")
                       .getString();
               })
            .value();
    };
    ASSERT_TRUE(migrate(**pool));
    EXPECT_EQ(links(), "5:2:fa-1 5:4:fa-12");

    posting(8, "Afschrijving 2025 - vaste activa", 2025,
            "SELECT 1 AS n, '00400' AS a, 'Bus (fa-1)' AS d, 'Credit' AS s");
    ASSERT_TRUE(migrate(**pool));
    EXPECT_EQ(links(), "5:2:fa-1 5:4:fa-12");
    // A deleted posting takes its rows with it.
    ASSERT_TRUE(exec(**pool, "DELETE FROM transactions WHERE company_id = 'c1' AND id = 5"));
    EXPECT_EQ(links(), "");
}

// Books of an earlier build whose capital corrections carry no mark: a booking of period 0
// is marked once when its lines are the ones the correction's road writes and the request
// trail holds that road's request beside it. The same texts entered by hand, and an opening
// booked in the same second as a correction, stay openings.
TEST(Migrations, EarlierCapitalCorrectionsAreMarkedOnce) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    for (const auto& script : migrations()) {
        if (script.number >= "098") break;
        for (const auto& statement : split_sql_statements(script.text)) (void)exec(**pool, statement);
    }
    ASSERT_TRUE(exec(**pool, "PRAGMA user_version = 97"));
    const auto booking = [&](int id, const char* created, const std::string& lines) {
        ASSERT_TRUE(exec(**pool, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
                                 "fiscal_year, date, created_at) VALUES ('c1', " + std::to_string(id) +
                                     ", 'BEGIN', 'Beginbalans', 0, 2026, '2026-01-01', '" + created + "')"));
        ASSERT_TRUE(exec(**pool, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                                 "effective_date, description, amount, debit_credit) SELECT 'c1', " +
                                     std::to_string(id) + ", n, a, '2026-01-01', d, '500.00', s FROM (" + lines + ")"));
    };
    const std::string correction_lines =
        "SELECT 1 AS n, '20000' AS a, 'Correctie opening 1-1-2026' AS d, 'Credit' AS s UNION ALL "
        "SELECT 2, '99997', 'Tegenrekening kapitaal-correctie Jan', 'Debit'";
    ASSERT_TRUE(exec(**pool, "INSERT INTO companies (id, name) VALUES ('c1', 'C1');"
                             "INSERT INTO audit_log (company_id, timestamp, user_id, action, entity_type, entity_id, "
                             "details) VALUES ('c1', '2026-05-20 10:00:01', 'u', 'POST', 'annual-report', "
                             "'capital-mutations', 'POST /api/v1/annual-report/capital-mutations/book-correction?')"));
    booking(1, "2026-05-20 10:00:00", correction_lines);  // the road's, its request beside it
    booking(2, "2026-06-20 10:00:00", correction_lines);  // the same texts typed a month later
    booking(3, "2026-05-20 10:00:01",                     // an opening in the same second
            "SELECT 1 AS n, '11000' AS a, 'Correctie opening 1-1-2026' AS d, 'Debit' AS s UNION ALL "
            "SELECT 2, '16000', 'Tegenrekening kapitaal-correctie Jan', 'Credit' UNION ALL "
            "SELECT 3, '20000', 'Beginbalans', 'Credit'");
    const auto marks = [&] {
        return with_connection<std::string>(**pool, [](SQLite::Database& db) -> Result<std::string> {
                   return db.execAndGet("SELECT COALESCE(group_concat(m, ' '), '') FROM (SELECT company_id || ':' || "
                                        "key || ':' || value AS m FROM server_marks WHERE key LIKE 'capital_correction_%' "
                                        "ORDER BY key)")
                       .getString();
               })
            .value();
    };
    ASSERT_TRUE(migrate(**pool));
    EXPECT_EQ(marks(), "c1:capital_correction_1:2026");

    // Once: a later start leaves the marks as it finds them.
    ASSERT_TRUE(exec(**pool, "DELETE FROM server_marks WHERE key = 'capital_correction_1'"));
    ASSERT_TRUE(migrate(**pool));
    EXPECT_EQ(marks(), "");
}

// Drafts of an earlier build credit a matched booking's receivable naming only that booking:
// at the first start of this build the line that credits the booking's receivable line (a
// debit on a debtors' account of the same relation) names that line's invoice, whatever the
// draft's status, so that confirming it closes the invoice's item. A line on another
// account, one whose receivable names no invoice and one that names its invoice are left as
// they are, and a later start changes nothing more.
TEST(Migrations, PaymentDraftsNameTheInvoiceOfTheReceivableTheyCreditOnce) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    for (const auto& script : migrations()) {
        if (script.number >= "104") break;
        for (const auto& statement : split_sql_statements(script.text)) (void)exec(**pool, statement);
    }
    ASSERT_TRUE(exec(**pool, "PRAGMA user_version = 101"));
    // Booking 7 an invoice on 13000 for R7, 8 one on 13000 without an invoice, 9 a purchase
    // of stock.
    ASSERT_TRUE(exec(**pool,
                     "INSERT INTO companies (id, name) VALUES ('c1', 'C1');"
                     "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                     "date) VALUES ('c1', 7, 'VERKOOP', 'f', 3, 2024, '2024-03-01'), ('c1', 8, 'VERKOOP', 'f', 3, "
                     "2024, '2024-03-01'), ('c1', 9, 'INKOOP', 'i', 3, 2024, '2024-03-02');"
                     "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                     "description, amount, debit_credit, relation_id, invoice_ref) VALUES "
                     "('c1', 7, 1, '13000', '2024-03-01', 'd', '121.00', 'Debit', 'R7', 'INV-1'), "
                     "('c1', 7, 2, '80000', '2024-03-01', 'o', '121.00', 'Credit', NULL, NULL), "
                     "('c1', 8, 1, '13000', '2024-03-01', 'd', '50.00', 'Debit', 'R8', NULL), "
                     "('c1', 8, 2, '80000', '2024-03-01', 'o', '50.00', 'Credit', NULL, NULL), "
                     "('c1', 9, 1, '30000', '2024-03-02', 'v', '32.96', 'Debit', NULL, 'P-1'), "
                     "('c1', 9, 2, '16000', '2024-03-02', 'c', '32.96', 'Credit', NULL, 'P-1');"
                     "INSERT INTO integrations (id, company_id, provider, name, credentials_encrypted, created_at, "
                     "updated_at) VALUES ('i1', 'c1', 'mollie', 'M', x'00', '2024-01-01', '2024-01-01')"));
    const auto draft = [](const std::string& account, const std::string& amount, const std::string& relation,
                          const std::string& booking, const std::string& invoice) {
        std::string credit = R"({"account_id":")" + account + R"(","debit":"0","credit":")" + amount +
                             R"(","description":"Incasso")";
        if (!relation.empty()) credit += R"(,"relation_id":")" + relation + R"(")";
        credit += R"(,"matched_transaction_id":")" + booking + R"(")";
        if (!invoice.empty()) credit += R"(,"invoice_ref":")" + invoice + R"(")";
        return R"({"date":"2024-03-04","description":"Mollie","lines":[{"account_id":"12100","debit":")" + amount +
               R"(","credit":"0","description":"Mollie payment"},)" + credit + R"(}],"issues":[]})";
    };
    const struct {
        const char* id;
        const char* status;
        std::string json;
    } drafts[] = {
        {"e1", "pending_review", draft("13000", "121.00", "R7", "7", "")},
        {"e2", "confirmed", draft("13000", "121.00", "R7", "7", "")},
        {"e3", "pending_review", draft("13000", "50.00", "R8", "8", "")},
        {"e4", "pending_review", draft("30000", "32.96", "", "9", "")},
        {"e5", "pending_review", draft("13000", "121.00", "R7", "7", "INV-9")},
        {"e6", "pending_review", draft("13000", "121.00", "R9", "7", "")},
    };
    for (const auto& d : drafts) {
        ASSERT_TRUE(exec(**pool, std::string("INSERT INTO integration_events (id, integration_id, company_id, "
                                             "provider, external_id, event_type, payload_json, processed_at, "
                                             "match_status, suggested_lines_json) VALUES ('") +
                                     d.id + "', 'i1', 'c1', 'mollie', 'tr_" + d.id + "', 'payment.paid', '{}', "
                                     "'2024-03-04', '" + d.status + "', '" + d.json + "')"));
    }
    const auto invoices = [&] {
        return with_connection<std::string>(**pool, [&](SQLite::Database& db) -> Result<std::string> {
                   return db
                       .execAndGet("SELECT group_concat(id || ':' || COALESCE(json_extract(suggested_lines_json, "
                                   "'$.lines[1].invoice_ref'), '-') || ':' || json_array_length("
                                   "suggested_lines_json, '$.lines') || ':' || json_extract(suggested_lines_json, "
                                   "'$.lines[1].credit'), ' ') FROM (SELECT * FROM integration_events ORDER BY id)")
                       .getString();
               })
            .value();
    };
    ASSERT_TRUE(migrate(**pool));
    EXPECT_EQ(invoices(),
              "e1:INV-1:2:121.00 e2:INV-1:2:121.00 e3:-:2:50.00 e4:-:2:32.96 e5:INV-9:2:121.00 e6:-:2:121.00");

    // Once: a draft a later start finds without its invoice stays so.
    ASSERT_TRUE(exec(**pool, "UPDATE integration_events SET suggested_lines_json = '" +
                                 draft("13000", "121.00", "R7", "7", "") + "' WHERE id = 'e1'"));
    ASSERT_TRUE(migrate(**pool));
    EXPECT_EQ(invoices(),
              "e1:-:2:121.00 e2:INV-1:2:121.00 e3:-:2:50.00 e4:-:2:32.96 e5:INV-9:2:121.00 e6:-:2:121.00");
}

// Books of an earlier build keep the server's marks among the settings: the first start of
// this build moves them into their own store (as any later start moves what an older
// backup restored brings), leaving the office's settings where they are, and marks each
// draft a storno gave back (waiting in review, or confirmed since into another booking) as
// given back by the booking the storno reverses, once.
TEST(Migrations, TheServersMarksLeaveTheSettingsAndDraftsAStornoGaveBackAreMarkedOnce) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    for (const auto& script : migrations()) {
        if (script.number >= "103") break;
        for (const auto& statement : split_sql_statements(script.text)) (void)exec(**pool, statement);
    }
    ASSERT_TRUE(exec(**pool, "PRAGMA user_version = 102"));
    // 1 is reversed by 3, 2 stands, 4 is reversed by 5; 9 is gone.
    ASSERT_TRUE(exec(**pool,
                     "INSERT INTO companies (id, name) VALUES ('c1', 'C1');"
                     "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                     "date, reverses_id) VALUES ('c1', 1, 'MEMO', 'b', 3, 2024, '2024-03-04', NULL), ('c1', 2, 'MEMO', "
                     "'b', 3, 2024, '2024-03-05', NULL), ('c1', 3, 'MEMO', 's', 3, 2024, '2024-03-06', 1), ('c1', 4, "
                     "'MEMO', 'b', 3, 2024, '2024-03-04', NULL), ('c1', 5, 'MEMO', 's', 3, 2024, '2024-03-06', 4);"
                     "INSERT INTO settings (company_id, key, value) VALUES ('c1', 'bank_line_given_back_1', '2|11000'), "
                     "('c1', 'capital_correction_2', '2024'), ('c1', 'yearend_generated_2023', "
                     "'{\"closing_id\":7,\"opening_id\":8}'), ('c1', 'invoice_footer', 'Dank u'), "
                     "('c1', 'capital_correction', 'x');"
                     "INSERT INTO integrations (id, company_id, provider, name, credentials_encrypted, created_at, "
                     "updated_at) VALUES ('i1', 'c1', 'mollie', 'M', x'00', '2024-01-01', '2024-01-01');"
                     "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, "
                     "event_type, transaction_id, payload_json, processed_at, match_status, "
                     "returned_from_transaction_id) VALUES "
                     "('e1', 'i1', 'c1', 'mollie', 'tr_1', 'payment.paid', NULL, '{}', '2024-03-04', 'pending_review', '1'), "
                     "('e2', 'i1', 'c1', 'mollie', 'tr_2', 'payment.paid', '2', '{}', '2024-03-04', 'confirmed', '1'), "
                     "('e3', 'i1', 'c1', 'mollie', 'tr_3', 'payment.paid', NULL, '{}', '2024-03-04', 'pending_review', '9'), "
                     "('e4', 'i1', 'c1', 'mollie', 'tr_4', 'payment.paid', NULL, '{}', '2024-03-04', 'pending_review', '4')"));
    const auto rows = [&](const std::string& sql) {
        return with_connection<std::string>(**pool, [&](SQLite::Database& db) -> Result<std::string> {
                   return db.execAndGet("SELECT COALESCE(group_concat(r, ' '), '') FROM (" + sql + ")").getString();
               })
            .value();
    };
    const std::string marks = "SELECT key || '=' || value AS r FROM server_marks WHERE company_id = 'c1' ORDER BY key";
    const std::string settings = "SELECT key AS r FROM settings WHERE company_id = 'c1' AND key NOT LIKE 'mailbox%' "
                                 "ORDER BY key";
    ASSERT_TRUE(migrate(**pool));
    EXPECT_EQ(rows(marks), "bank_line_given_back_1=2|11000 capital_correction_2=2024 draft_given_back_1=e1,e2 "
                           "draft_given_back_4=e4 yearend_generated_2023={\"closing_id\":7,\"opening_id\":8}");
    EXPECT_EQ(rows(settings), "capital_correction invoice_footer");

    // A later start marks no draft again, and moves a mark that reaches the settings.
    ASSERT_TRUE(exec(**pool, "DELETE FROM server_marks WHERE key = 'draft_given_back_4';"
                             "INSERT INTO settings (company_id, key, value) VALUES ('c1', 'capital_correction_5', '2024')"));
    ASSERT_TRUE(migrate(**pool));
    EXPECT_EQ(rows(marks), "bank_line_given_back_1=2|11000 capital_correction_2=2024 capital_correction_5=2024 "
                           "draft_given_back_1=e1,e2 yearend_generated_2023={\"closing_id\":7,\"opening_id\":8}");
    EXPECT_EQ(rows(settings), "capital_correction invoice_footer");
}

// A database whose mailbox messages were keyed by folder and UID alone gets the key with
// the folder's UIDVALIDITY, keeping every message with its id, its attachments, its
// phone capture and the AUTOINCREMENT counter; the change is made once.
TEST(Migrations, MailboxMessagesAreRekeyedWithTheirUidValidityKeepingEveryRow) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    for (const auto& script : migrations()) {
        if (script.number >= "075") break;
        for (const auto& statement : split_sql_statements(script.text)) (void)exec(**pool, statement);
    }
    ASSERT_TRUE(ensure_company_row(**pool, "default", "Mijn Administratie"));
    ASSERT_TRUE(exec(**pool,
                     "INSERT INTO mailbox_messages (id, company_id, imap_uid, folder, received_at, attachment_count) "
                     "VALUES (7, 'default', 1, 'INBOX', '2024-01-02', 1), (9, 'default', 5, 'MOBILE', '2024-01-03', 0);"
                     "DELETE FROM mailbox_messages WHERE id = 9;"
                     "INSERT INTO mailbox_messages (id, company_id, imap_uid, folder, received_at) "
                     "VALUES (8, 'default', 2, 'MOBILE', '2024-01-03');"
                     "INSERT INTO mailbox_attachments (message_id, filename, bytes) VALUES (7, 'f.pdf', X'25504446');"
                     "INSERT INTO mobile_captures (mailbox_message_id, company_id) VALUES (8, 'default');"));
    LogCapture log;
    EXPECT_TRUE(migrate(**pool));
    EXPECT_EQ(log.count("FAILED"), 0) << log.text();
    EXPECT_EQ(log.count("error|"), 0) << log.text();
    EXPECT_EQ(log.count("keyed by folder, UIDVALIDITY and UID"), 1);
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM mailbox_attachments a JOIN mailbox_messages m ON m.id = a.message_id "
                             "WHERE m.id = 7 AND m.imap_uidvalidity = 0"),
              1);
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM mobile_captures WHERE mailbox_message_id = 8"), 1);
    EXPECT_EQ(scalar(**pool, "SELECT seq FROM sqlite_sequence WHERE name = 'mailbox_messages'"), 9);
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('trg_mailbox_messages_company_fk', "
                             "'idx_mailbox_messages_company_status', 'idx_mailbox_received', "
                             "'idx_mailbox_messages_message_id')"),
              4);
    // The same UID under another UIDVALIDITY is another message; under the same one it is not.
    EXPECT_TRUE(exec(**pool, "INSERT INTO mailbox_messages (company_id, imap_uid, imap_uidvalidity, received_at) "
                             "VALUES ('default', 1, 42, 'x')"));
    EXPECT_FALSE(exec(**pool, "INSERT INTO mailbox_messages (company_id, imap_uid, imap_uidvalidity, received_at) "
                              "VALUES ('default', 1, 42, 'y')"));
    EXPECT_EQ(scalar(**pool, "SELECT max(id) FROM mailbox_messages"), 10);
    // Deleting a message still takes its attachments with it.
    ASSERT_TRUE(exec(**pool, "DELETE FROM mailbox_messages WHERE id = 7"));
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM mailbox_attachments"), 0);

    LogCapture again;
    EXPECT_TRUE(migrate(**pool));
    EXPECT_EQ(again.count("keyed by folder"), 0);
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM mailbox_messages"), 2);
}

// Bank lines staged before lines had a place among identical lines get it from the order
// they were staged in, per company, account and texts (an absent counterparty being the
// empty text); a later start leaves it as it is.
TEST(Migrations, StagedBankLinesGetTheirPlaceAmongIdenticalLines) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    {
        LogCapture quiet;
        EXPECT_TRUE(migrate(**pool));
    }
    ASSERT_TRUE(ensure_company_row(**pool, "default", "Mijn Administratie"));
    ASSERT_TRUE(ensure_company_row(**pool, "acme", "Acme"));
    const std::string columns =
        "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
        "counterparty_name, bank_account_iban, dedup_hash) VALUES ";
    // As the bank feed staged them (under their transaction ids) and the upload (under a
    // digest of date, amount, direction and description).
    ASSERT_TRUE(exec(**pool, columns + "('default', '2024-03-05', '3.50', 'Debit', 'Parkeren', NULL, 'acc-1', 'psd2:tink:a'), "
                                       "('default', '2024-03-05', '3.50', 'Debit', 'Parkeren', '', 'acc-1', 'psd2:tink:b'), "
                                       "('default', '2024-03-05', '3.50', 'Debit', 'Parkeren', NULL, 'NL01', 'h1'), "
                                       "('acme', '2024-03-05', '3.50', 'Debit', 'Parkeren', NULL, 'acc-1', 'h1'), "
                                       "('default', '2024-03-05', '3.50', 'Credit', 'Parkeren', NULL, 'acc-1', 'h2')"));
    const auto ordinals = [&] {
        return with_connection<std::string>(**pool, [&](SQLite::Database& db) -> Result<std::string> {
                   return db.execAndGet("SELECT group_concat(line_ordinal, ' ') FROM "
                                        "(SELECT * FROM bank_staging_lines ORDER BY id)")
                       .getString();
               })
            .value();
    };
    for (int start = 0; start < 2; ++start) {
        LogCapture log;
        EXPECT_TRUE(migrate(**pool));
        EXPECT_EQ(log.count("FAILED"), 0) << log.text();
        EXPECT_EQ(ordinals(), "1 2 1 1 1") << "start " << start;
    }

    // The feed's lines are identified by their transaction ids; the others wait to be
    // recognised by an upload. Lines are identified by their digest alone: texts and places
    // may repeat (two records that read alike), a digest may not.
    EXPECT_EQ(with_connection<std::string>(**pool, [&](SQLite::Database& db) -> Result<std::string> {
                  return db.execAndGet("SELECT group_concat(COALESCE(identified_by, '-'), ' ') FROM "
                                       "(SELECT * FROM bank_staging_lines ORDER BY id)")
                      .getString();
              }).value(),
              "feed feed - - -");
    const std::string identical = "INSERT OR IGNORE INTO bank_staging_lines (company_id, statement_date, amount, "
                                  "debit_credit, description, bank_account_iban, dedup_hash, line_ordinal) VALUES "
                                  "('default', '2024-03-05', '3.50', 'Debit', 'Parkeren', 'acc-1', ";
    ASSERT_TRUE(exec(**pool, identical + "'again', 2)"));
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM bank_staging_lines"), 6);
    ASSERT_TRUE(exec(**pool, identical + "'again', 3)"));
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM bank_staging_lines"), 6);
}

// The open requests of held bookings that an earlier build deleted are closed at start;
// those of bookings that exist, and of held entity changes, stay open.
TEST(Migrations, OpenRequestsOfDeletedBookingsAreClosed) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    {
        LogCapture quiet;
        EXPECT_TRUE(migrate(**pool));
    }
    ASSERT_TRUE(ensure_company_row(**pool, "default", "Mijn Administratie"));
    ASSERT_TRUE(exec(**pool, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
                             "fiscal_year, date, is_posted) VALUES ('default', 1, 'MEMO', 'Huur', 4, 2024, '2024-04-10', 0)"));
    ASSERT_TRUE(exec(**pool, "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
                             "required_group_id, pending_change_id) VALUES ('apr_kept', 'default', 1, 'r', 'hard', 'G', "
                             "NULL), ('apr_gone', 'default', 2, 'r', 'hard', 'G', NULL), ('apr_change', 'default', 0, "
                             "'r', 'hard', 'G', 'pc_1')"));
    EXPECT_TRUE(migrate(**pool));
    EXPECT_EQ(with_connection<std::string>(**pool, [&](SQLite::Database& db) -> Result<std::string> {
                  return db.execAndGet("SELECT group_concat(id || ':' || status || ':' || COALESCE(decision_reason, "
                                       "'-'), ' ') FROM (SELECT * FROM approval_requests ORDER BY id)")
                      .getString();
              }).value(),
              "apr_change:pending:- apr_gone:cancelled:auto: tx verwijderd apr_kept:pending:-");
}

// Books of an earlier build: updates left analysis tags on line numbers their bookings no
// longer hold, and deletes left the question threads of deleted bookings open. The first
// start of this build removes those tags and closes those threads with the reason, saying
// how many in the log; later starts change nothing more. From then on a deleted booking
// closes its threads itself.
TEST(Migrations, LeftOverTagsGoAndThreadsOfDeletedBookingsCloseOnce) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    for (const auto& script : migrations()) {
        if (script.number >= "095") break;
        for (const auto& statement : split_sql_statements(script.text)) (void)exec(**pool, statement);
    }
    ASSERT_TRUE(exec(**pool, "PRAGMA user_version = 90"));
    ASSERT_TRUE(exec(**pool,
                     "INSERT INTO companies (id, name) VALUES ('c1', 'C1');"
                     "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                     "date) VALUES ('c1', 1, 'MEMO', 'Inkoop', 3, 2024, '2024-03-05'), "
                     "('c1', 2, 'MEMO', 'Huur', 3, 2024, '2024-03-06');"
                     "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                     "description, amount, debit_credit) VALUES "
                     "('c1', 1, 1, '45000', '2024-03-05', 'k', '10.00', 'Debit'), "
                     "('c1', 1, 2, '16000', '2024-03-05', 'c', '10.00', 'Credit'), "
                     "('c1', 2, 1, '43100', '2024-03-06', 'h', '5.00', 'Debit');"
                     "INSERT INTO analysis_dimensions (id, company_id, code, name) VALUES ('d', 'c1', 'KP', 'KP');"
                     "INSERT INTO analysis_values (id, company_id, dimension_id, code, name) VALUES "
                     "('v', 'c1', 'd', 'A', 'A');"
                     "INSERT INTO transaction_line_analysis (company_id, transaction_id, line_nr, dimension_id, "
                     "value_id) VALUES ('c1', 1, 1, 'd', 'v'), ('c1', 1, 3, 'd', 'v'), ('c1', 2, 1, 'd', 'v'), "
                     "('c1', 2, 2, 'd', 'v');"
                     "INSERT INTO transaction_question_threads (company_id, transaction_id, status, last_message_at, "
                     "resolved_at) VALUES ('c1', 1, 'open', '2024-04-01T09:00:00+00:00', NULL), "
                     "('c1', 5, 'open', '2024-04-02T09:00:00+00:00', NULL), "
                     "('c1', 6, 'resolved', '2024-04-03T09:00:00+00:00', '2024-04-04T09:00:00+00:00');"
                     "INSERT INTO transaction_questions (company_id, transaction_id, author_user_id, "
                     "author_display_name, author_role, body) VALUES ('c1', 5, 'u', 'U', 'client', 'Waarom?'), "
                     "('c1', 6, 'u', 'U', 'client', 'Bon?')"));
    const auto text = [&](const std::string& sql) {
        return with_connection<std::string>(**pool, [&](SQLite::Database& db) -> Result<std::string> {
                   return db.execAndGet(sql).getString();
               })
            .value();
    };
    const std::string tags_sql =
        "SELECT group_concat(t, ' ') FROM (SELECT transaction_id || ':' || line_nr AS t FROM transaction_line_analysis "
        "ORDER BY transaction_id, line_nr)";
    const std::string threads_sql =
        "SELECT group_concat(t, ' ') FROM (SELECT transaction_id || ':' || status || ':' || IFNULL(closed_reason, '-') "
        "|| ':' || IFNULL(resolved_at, '-') AS t FROM transaction_question_threads ORDER BY transaction_id)";
    {
        LogCapture log;
        ASSERT_TRUE(migrate(**pool));
        EXPECT_EQ(log.count("Migration 095_what_rides_on_a_line.sql: one-time correction, rows changed: 2 (DELETE "
                            "FROM transaction_line_analysis)"),
                  1)
            << log.text();
        EXPECT_EQ(log.count("Migration 095_what_rides_on_a_line.sql: one-time correction, rows changed: 2 (UPDATE "
                            "transaction_question_threads)"),
                  1)
            << log.text();
    }
    EXPECT_EQ(text(tags_sql), "1:1 2:1");
    const std::string closed_at = text("SELECT resolved_at FROM transaction_question_threads WHERE transaction_id = 5");
    EXPECT_TRUE(closed_at.ends_with("+00:00")) << closed_at;
    EXPECT_EQ(text(threads_sql),
              "1:open:-:- 5:resolved:booking deleted:" + closed_at + " 6:resolved:booking deleted:2024-04-04T09:00:00+00:00");
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM transaction_questions"), 2);

    // Once: a later start leaves what it finds.
    ASSERT_TRUE(exec(**pool, "INSERT INTO transaction_line_analysis (company_id, transaction_id, line_nr, "
                             "dimension_id, value_id) VALUES ('c1', 2, 9, 'd', 'v')"));
    {
        LogCapture log;
        ASSERT_TRUE(migrate(**pool));
        EXPECT_EQ(log.count("one-time correction"), 0) << log.text();
    }
    EXPECT_EQ(text(tags_sql), "1:1 2:1 2:9");

    // A booking deleted now closes its open thread and takes its tags along.
    ASSERT_TRUE(exec(**pool, "DELETE FROM transactions WHERE company_id = 'c1' AND id = 1"));
    EXPECT_EQ(text("SELECT status || ':' || closed_reason FROM transaction_question_threads WHERE transaction_id = 1"),
              "resolved:booking deleted");
    EXPECT_EQ(text(tags_sql), "2:1 2:9");
}

// Books of the version before kept a staged bank line booked when its booking went, was
// reversed or was changed. The first start of this build judges every booked line by the
// ledger account its statement account is kept on, read from the bookings of its lines: the
// account they book those lines' amounts on most often (11000 for NL91..., where one booking
// was moved to 10000 and two were booked on 11200; 11100 for the savings account). A line
// whose booking stands and books its amount there stays booked and has that account noted,
// whatever line its booking holds first; one whose booking is gone, reversed or books its
// amount elsewhere (10000, 11200) is booked by a standing booking of its day that holds its
// money on that account and books no other line, each such booking holding one line, and
// goes back to the inbox only where none does. A reversed or changed booking keeps the mark
// of the line it gave back. Later starts change nothing more.
TEST(Migrations, StagedLinesOfTheVersionBeforeAreJudgedOnTheirBankAccountOnce) {
    TempDb tmp;
    auto pool = books_of_build(tmp, "100", 99);
    const char* nl91 = "NL91BANK0417164300";
    const char* nl55 = "NL55BANK0123456789";
    std::string sql = "INSERT INTO companies (id, name) VALUES ('c1', 'C1');";
    sql += booking_sql(1, "2024-03-04", "11000 D 121.00, 13000 C 121.00");
    sql += booking_sql(2, "2024-03-04", "11000 C 8.85, 46000 D 8.85");
    sql += booking_sql(3, "2024-03-05", "11000 D 8.85, 46000 C 8.85", 2);
    sql += booking_sql(4, "2024-03-07", "11000 D 605.00, 13000 C 605.00");
    sql += booking_sql(5, "2024-03-09", "11000 C 605.00, 13000 D 605.00", 4);
    sql += booking_sql(6, "2024-03-07", "13000 C 605.00, 11000 D 605.00");          // by hand
    sql += booking_sql(7, "2024-03-08", "11000 D 250.00, 13000 C 250.00");          // by hand
    sql += booking_sql(8, "2024-03-10", "10000 D 968.00, 13000 C 968.00");          // its 11000 moved to 10000
    sql += booking_sql(10, "2024-03-11", "45100 D 10.00, 10000 C 10.00, 11000 D 300.00, 13000 C 300.00");
    sql += booking_sql(12, "2024-03-13", "11000 C 75.00, 44000 D 75.00");           // another day
    sql += booking_sql(13, "2024-03-12", "11000 C 75.00, 44000 D 75.00");           // reversed
    sql += booking_sql(14, "2024-03-12", "11000 D 75.00, 44000 C 75.00", 13);
    sql += booking_sql(17, "2024-03-14", "11000 D 40.00, 13000 C 40.00");           // one of two 40.00
    sql += booking_sql(19, "2024-03-15", "11000 D 55.00, 13000 C 55.00");           // books line 11
    sql += booking_sql(20, "2024-03-04", "11100 D 500.00, 11000 C 500.00");
    sql += booking_sql(21, "2024-03-05", "11100 D 20.00, 80000 C 20.00");
    sql += booking_sql(22, "2024-03-16", "11200 D 33.00, 13000 C 33.00");
    sql += booking_sql(23, "2024-03-16", "11200 D 44.00, 13000 C 44.00");
    sql += booking_sql(24, "2024-03-17", "11000 D 60.00, 11000 D 40.00, 13000 C 100.00");
    sql += booking_sql(25, "2024-03-18", "11000 D 12.00, 13000 C 12.00");           // by hand
    sql += staged_sql(nl91, "121.00", "Credit", "2024-03-04", "booked", 1);           // 1
    sql += staged_sql(nl91, "8.85", "Debit", "2024-03-04", "booked", 2);              // 2
    sql += staged_sql(nl91, "605.00", "Credit", "2024-03-07", "booked", 4);           // 3
    sql += staged_sql(nl91, "250.00", "Credit", "2024-03-08", "booked", 9);           // 4: 9 is gone
    sql += staged_sql(nl91, "968.00", "Credit", "2024-03-10", "booked", 8);           // 5
    sql += staged_sql(nl91, "300.00", "Credit", "2024-03-11", "booked", 10);          // 6
    sql += staged_sql(nl91, "75.00", "Debit", "2024-03-12", "booked", 11);            // 7: 11 is gone
    sql += staged_sql(nl91, "40.00", "Credit", "2024-03-14", "booked", 15);           // 8: 15 is gone
    sql += staged_sql(nl91, "40.00", "Credit", "2024-03-14", "booked", 16);           // 9: 16 is gone
    sql += staged_sql(nl91, "55.00", "Credit", "2024-03-15", "booked", 18);           // 10: 18 is gone
    sql += staged_sql(nl91, "55.00", "Credit", "2024-03-15", "booked", 19);           // 11
    sql += staged_sql(nl55, "500.00", "Credit", "2024-03-04", "booked", 20);          // 12
    sql += staged_sql(nl55, "20.00", "Credit", "2024-03-05", "booked", 21);           // 13
    sql += staged_sql(nl91, "33.00", "Credit", "2024-03-16", "booked", 22);           // 14
    sql += staged_sql(nl91, "44.00", "Credit", "2024-03-16", "booked", 23);           // 15
    sql += staged_sql(nl91, "4.00", "Debit", "2024-03-04", "unbooked");               // 16
    sql += staged_sql(nl91, "3.00", "Debit", "2024-03-04", "dismissed");              // 17
    sql += staged_sql(nl91, "100.00", "Credit", "2024-03-17", "booked", 24);          // 18: split bank line
    sql += staged_sql(nl91, "12.00", "Credit", "2024-03-18", "booked");               // 19: booked by none
    ASSERT_TRUE(exec(*pool, sql));
    const std::string expected_lines =
        "1:booked:1:11000 2:unbooked:-:- 3:booked:6:11000 4:booked:7:11000 5:unbooked:-:- 6:booked:10:11000 "
        "7:unbooked:-:- 8:booked:17:11000 9:unbooked:-:- 10:unbooked:-:- 11:booked:19:11000 12:booked:20:11100 "
        "13:booked:21:11100 14:unbooked:-:- 15:unbooked:-:- 16:unbooked:-:- 17:dismissed:-:- "
        "18:booked:24:11000 19:booked:25:11000";
    {
        LogCapture log;
        ASSERT_TRUE(migrate(*pool));
        EXPECT_EQ(log.count("FAILED"), 0) << log.text();
        EXPECT_EQ(log.count("books of an earlier build mended: staged bank lines 6 still booked (their bank account "
                            "noted), 4 booked by the booking that holds their money, 7 back in the inbox, 0 left as "
                            "they are (an amount that does not read); 5 marks of a line given back written"),
                  1)
            << log.text();
    }
    EXPECT_EQ(rows_of(*pool, kStagedRows), expected_lines);
    EXPECT_EQ(rows_of(*pool, kMarkRows), "2=2|11000 4=3|11000 8=5|11000 22=14|11000 23=15|11000");
    EXPECT_EQ(scalar(*pool, "PRAGMA user_version"), newest_migration_number());

    // Once: a later start leaves what it finds.
    ASSERT_TRUE(exec(*pool, "UPDATE bank_staging_lines SET status = 'booked', booked_transaction_id = 12 WHERE id = 7"));
    {
        LogCapture log;
        ASSERT_TRUE(migrate(*pool));
        EXPECT_EQ(log.count("mended"), 0) << log.text();
    }
    EXPECT_EQ(rows_of(*pool, kStagedRows), std::string(expected_lines).replace(expected_lines.find("7:unbooked:-:-"),
                                                                               14, "7:booked:12:-"));
    EXPECT_EQ(rows_of(*pool, kMarkRows), "2=2|11000 4=3|11000 8=5|11000 22=14|11000 23=15|11000");
}

// Each company's lines are judged on its own bookings, though its booking numbers and
// statement accounts are those of another company; a line whose amount, or that of its
// booking, does not read is left as it is (booked, no account noted), while the other lines
// of its statement account are noted.
TEST(Migrations, StagedLinesAreJudgedPerCompanyAndUnreadableOnesAreLeftAsTheyAre) {
    TempDb tmp;
    auto pool = books_of_build(tmp, "100", 99);
    const char* nl91 = "NL91BANK0417164300";
    std::string sql = "INSERT INTO companies (id, name) VALUES ('c1', 'C1'), ('c2', 'C2');";
    sql += booking_sql(1, "2024-03-04", "11000 D 121.00, 13000 C 121.00");
    sql += booking_sql(2, "2024-03-05", "11000 D 50.00, 13000 C 50.00");
    sql += booking_sql(3, "2024-03-06", "11000 D 7,5, 13000 C 7,5");  // an amount that does not read
    sql += staged_sql(nl91, "121.00", "Credit", "2024-03-04", "booked", 1);  // 1
    sql += staged_sql(nl91, "vijftig", "Credit", "2024-03-05", "booked", 2); // 2
    sql += staged_sql(nl91, "7.50", "Credit", "2024-03-06", "booked", 3);    // 3
    // Company c2 keeps the same statement account on 11500; its booking 1 books 80.00 there,
    // its booking 2 is gone.
    sql += "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
           "VALUES ('c2', 1, 'BANK', 'b', 3, 2024, '2024-03-04');"
           "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
           "description, amount, debit_credit) VALUES ('c2', 1, 1, '11500', '2024-03-04', 'r', '80.00', 'Debit'), "
           "('c2', 1, 2, '13000', '2024-03-04', 'r', '80.00', 'Credit');"
           "INSERT INTO bank_staging_lines (company_id, bank_account_iban, statement_date, amount, debit_credit, "
           "description, status, booked_transaction_id, booked_at, dedup_hash) VALUES "
           "('c2', '" + std::string(nl91) + "', '2024-03-04', '80.00', 'Credit', 'r', 'booked', 1, "
           "'2024-04-01 10:00:00', 'c2-1'), ('c2', '" + std::string(nl91) + "', '2024-03-05', '50.00', 'Credit', "
           "'r', 'booked', 2, '2024-04-01 10:00:00', 'c2-2');";
    ASSERT_TRUE(exec(*pool, sql));
    {
        LogCapture log;
        ASSERT_TRUE(migrate(*pool));
        EXPECT_EQ(log.count("books of an earlier build mended: staged bank lines 2 still booked (their bank account "
                            "noted), 0 booked by the booking that holds their money, 1 back in the inbox, 2 left as "
                            "they are (an amount that does not read); 0 marks of a line given back written"),
                  1)
            << log.text();
        EXPECT_EQ(log.count("left as it is"), 2) << log.text();
    }
    EXPECT_EQ(rows_of(*pool, kStagedRows), "1:booked:1:11000 2:booked:2:- 3:booked:3:- 4:booked:1:11500 5:unbooked:-:-");
}

// Books the landed repair already mended (schema version 101) are judged as they stand: a
// line it noted on the first line of its booking (45100) is noted on the bank account its
// booking books it on, one whose booking was moved off that account goes back with its
// mark, a line it gave back for a reversed booking is booked by a standing booking of its
// day that holds its money, and a mark on the wrong account is put on the bank account. A
// line that repair gave back for a deleted booking has no trace left and stays in the inbox.
// A draft it brought back to review while another draft holds its item booked goes out of
// review naming that booking.
TEST(Migrations, BooksTheEarlierRepairMendedAreJudgedAsTheyStand) {
    TempDb tmp;
    auto pool = books_of_build(tmp, "102", 101);
    const char* nl91 = "NL91BANK0417164300";
    std::string sql = "INSERT INTO companies (id, name) VALUES ('c1', 'C1');";
    sql += booking_sql(1, "2024-03-04", "11000 D 121.00, 13000 C 121.00");
    sql += booking_sql(2, "2024-03-11", "45100 D 10.00, 10000 C 10.00, 11000 D 300.00, 13000 C 300.00");
    sql += booking_sql(3, "2024-03-10", "10000 D 968.00, 13000 C 968.00");
    sql += booking_sql(4, "2024-03-07", "11000 D 605.00, 13000 C 605.00");
    sql += booking_sql(5, "2024-03-09", "11000 C 605.00, 13000 D 605.00", 4);
    sql += booking_sql(6, "2024-03-07", "11000 D 605.00, 13000 C 605.00");  // by hand
    sql += booking_sql(7, "2024-03-12", "45100 D 10.00, 10000 C 10.00, 11000 D 80.00, 13000 C 80.00");
    sql += booking_sql(8, "2024-03-13", "45100 C 10.00, 10000 D 10.00, 11000 C 80.00, 13000 D 80.00", 7);
    sql += booking_sql(9, "2024-03-08", "11000 D 250.00, 13000 C 250.00");  // by hand
    sql += staged_sql(nl91, "121.00", "Credit", "2024-03-04", "booked", 1, "11000");   // 1
    sql += staged_sql(nl91, "300.00", "Credit", "2024-03-11", "booked", 2, "45100");   // 2
    sql += staged_sql(nl91, "968.00", "Credit", "2024-03-10", "booked", 3, "10000");   // 3
    sql += staged_sql(nl91, "605.00", "Credit", "2024-03-07", "unbooked");             // 4
    sql += staged_sql(nl91, "80.00", "Credit", "2024-03-12", "unbooked");              // 5
    sql += staged_sql(nl91, "250.00", "Credit", "2024-03-08", "unbooked");             // 6
    sql += "INSERT INTO settings (company_id, key, value) VALUES ('c1', 'bank_line_given_back_4', '4|11000'), "
           "('c1', 'bank_line_given_back_7', '5|45100');";
    // Drafts of one payment: e1 brought back to review while e2 holds it booked by 6; e3 of
    // another payment back in review with no other draft.
    sql += "INSERT INTO integrations (id, company_id, provider, name, credentials_encrypted, created_at, updated_at) "
           "VALUES ('i2', 'c1', 'mollie', 'B', x'00', '2024-01-01', '2024-01-01');"
           "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, event_type, "
           "transaction_id, payload_json, processed_at, match_status, returned_from_transaction_id) VALUES "
           "('e1', 'i1', 'c1', 'mollie', 'tr_1', 'payment.paid', NULL, '{}', '2024-03-04', 'pending_review', '11'), "
           "('e2', 'i2', 'c1', 'mollie', 'tr_1', 'payment.paid', '6', '{}', '2024-03-05', 'confirmed', NULL), "
           "('e3', 'i2', 'c1', 'mollie', 'tr_2', 'payment.paid', NULL, '{}', '2024-03-05', 'pending_review', '12')";
    ASSERT_TRUE(exec(*pool, sql));
    {
        LogCapture log;
        ASSERT_TRUE(migrate(*pool));
        EXPECT_EQ(log.count("FAILED"), 0) << log.text();
        EXPECT_EQ(log.count("books of an earlier build mended: staged bank lines 1 still booked (their bank account "
                            "noted), 1 booked by the booking that holds their money, 1 back in the inbox"),
                  1)
            << log.text();
    }
    EXPECT_EQ(rows_of(*pool, kStagedRows), "1:booked:1:11000 2:booked:2:11000 3:unbooked:-:- 4:booked:6:11000 "
                                           "5:unbooked:-:- 6:unbooked:-:-");
    EXPECT_EQ(rows_of(*pool, kMarkRows), "3=3|11000 4=4|11000 7=5|11000");
    const std::string drafts =
        "SELECT id || ':' || match_status || ':' || COALESCE(transaction_id, '-') || ':' || "
        "COALESCE(returned_from_transaction_id, '-') AS r FROM integration_events ORDER BY id";
    EXPECT_EQ(rows_of(*pool, drafts), "e1:confirmed:6:- e2:confirmed:6:- e3:pending_review:-:12");

    LogCapture again;
    ASSERT_TRUE(migrate(*pool));
    EXPECT_EQ(again.count("mended"), 0) << again.text();
}

// A storno that waits for a decision, or that a decision rejected, took nothing away: at the
// first start its booking still stands. On books of the version before, the line the booking
// books stays booked to it and the good it sold stays sold; on books of the build that gave a
// line back as soon as such a storno was stored, the booking that keeps the line's mark books
// it again. A posted storno beside them still gives its line back.
TEST(Migrations, AStornoNotInTheBooksTakesNothingAwayAtTheFirstStart) {
    const char* nl91 = "NL91BANK0417164300";
    {
        TempDb tmp;
        auto pool = books_of_build(tmp, "100", 99);
        std::string sql = "INSERT INTO companies (id, name) VALUES ('c1', 'C1');";
        sql += booking_sql(1, "2024-03-04", "11000 D 6100.00, 13000 C 6100.00");
        sql += booking_sql(2, "2024-03-06", "11000 C 6100.00, 13000 D 6100.00", 1, false);  // waits
        sql += booking_sql(3, "2024-03-05", "11000 D 70.00, 13000 C 70.00");
        sql += booking_sql(4, "2024-03-07", "11000 C 70.00, 13000 D 70.00", 3);  // posted
        sql += booking_sql(5, "2024-03-08", "11000 D 6500.00, 80000 C 6500.00");
        sql += booking_sql(6, "2024-03-09", "11000 C 6500.00, 80000 D 6500.00", 5, false);  // rejected
        sql += staged_sql(nl91, "6100.00", "Credit", "2024-03-04", "booked", 1);  // 1
        sql += staged_sql(nl91, "70.00", "Credit", "2024-03-05", "booked", 3);    // 2
        sql += staged_sql(nl91, "6500.00", "Credit", "2024-03-08", "booked", 5);  // 3
        sql += "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, "
               "purchase_transaction_id, sale_date, sale_price, sale_relation_id, sale_transaction_id, status) "
               "VALUES ('g1', 'c1', 'Kast', '2024-03-01', '5200.00', NULL, '2024-03-08', '6500.00', NULL, 5, 'sold')";
        ASSERT_TRUE(exec(*pool, sql));
        ASSERT_TRUE(migrate(*pool));
        EXPECT_EQ(rows_of(*pool, kStagedRows), "1:booked:1:11000 2:unbooked:-:- 3:booked:5:11000");
        EXPECT_EQ(rows_of(*pool, kMarkRows), "3=2|11000");
        EXPECT_EQ(rows_of(*pool, "SELECT id || ':' || status || ':' || IFNULL(sale_transaction_id, '-') AS r FROM "
                                 "margin_goods"),
                  "g1:sold:5");
    }
    {
        TempDb tmp;
        auto pool = books_of_build(tmp, "102", 101);
        std::string sql = "INSERT INTO companies (id, name) VALUES ('c1', 'C1');";
        sql += booking_sql(1, "2024-03-04", "11000 D 6100.00, 13000 C 6100.00");
        sql += booking_sql(2, "2024-03-06", "11000 C 6100.00, 13000 D 6100.00", 1, false);
        sql += staged_sql(nl91, "6100.00", "Credit", "2024-03-04", "unbooked");  // 1
        sql += "INSERT INTO settings (company_id, key, value) VALUES ('c1', 'bank_line_given_back_1', '1|11000')";
        ASSERT_TRUE(exec(*pool, sql));
        ASSERT_TRUE(migrate(*pool));
        EXPECT_EQ(rows_of(*pool, kStagedRows), "1:booked:1:11000");
        EXPECT_EQ(rows_of(*pool, kMarkRows), "");
    }
}

// Books of the version before in which a storno or a delete left records naming their
// booking: at the first start of this build a confirmed draft whose booking is gone or
// reversed is back in review (its booking kept as the one it came back from), also where its
// connection is gone, unless another draft of the same item holds it booked by a standing
// booking: then it stays confirmed, naming that booking. A chargeback's reversal is an item
// of its own. A document of a deleted booking is unlinked; one of a reversed or standing
// booking stays linked. A good sold by a reversed sale is in stock again with that sale kept
// beside it, and a good in stock whose purchase is reversed is no longer held. What still
// stands is left as it is, and a later start changes nothing more.
TEST(Migrations, DraftsDocumentsAndMarginGoodsOfGoneOrReversedBookingsFollowThemOnce) {
    TempDb tmp;
    auto pool = books_of_build(tmp, "101", 99);
    // Bookings 1 to 6: 2 and 4 reversed by 3 and 5; 7 and 8 are gone; 9 stands.
    ASSERT_TRUE(exec(*pool,
                     "INSERT INTO companies (id, name) VALUES ('c1', 'C1');"
                     "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                     "date, reverses_id) VALUES ('c1', 1, 'INKOOP', 'i', 3, 2024, '2024-03-01', NULL), "
                     "('c1', 2, 'VERKAE', 'v', 3, 2024, '2024-03-15', NULL), ('c1', 3, 'VERKAE', 's', 5, 2024, "
                     "'2024-05-02', 2), ('c1', 4, 'INKOOP', 'i', 3, 2024, '2024-03-02', NULL), ('c1', 5, 'INKOOP', "
                     "'s', 5, 2024, '2024-05-02', 4), ('c1', 6, 'VERKAE', 'v', 4, 2024, '2024-04-01', NULL), "
                     "('c1', 9, 'MEMO', 'p', 4, 2024, '2024-04-02', NULL);"
                     "INSERT INTO margin_goods (id, company_id, description, purchase_date, purchase_price, "
                     "purchase_transaction_id, sale_date, sale_price, sale_relation_id, sale_transaction_id, status) "
                     "VALUES ('g1', 'c1', 'Kast', '2024-03-01', '100.00', 1, '2024-03-15', '150.00', 'R1', 2, 'sold'), "
                     "('g2', 'c1', 'Stoel', '2024-03-02', '40.00', 4, NULL, NULL, NULL, NULL, 'in_stock'), "
                     "('g3', 'c1', 'Lamp', '2024-03-03', '20.00', NULL, '2024-04-01', '30.00', NULL, 6, 'sold');"
                     "INSERT INTO integrations (id, company_id, provider, name, credentials_encrypted, created_at, "
                     "updated_at) VALUES ('i1', 'c1', 'mollie', 'M', x'00', '2024-01-01', '2024-01-01');"
                     "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, "
                     "event_type, transaction_id, payload_json, processed_at, match_status) VALUES "
                     "('e1', 'i1', 'c1', 'mollie', 'tr_1', 'payment.paid', '7', '{}', '2024-03-04', 'confirmed'), "
                     "('e2', 'i1', 'c1', 'mollie', 'tr_2', 'payment.paid', '2', '{}', '2024-03-04', 'auto_booked'), "
                     "('e3', 'i1', 'c1', 'mollie', 'tr_3', 'payment.paid', '6', '{}', '2024-03-04', 'confirmed'), "
                     "('e4', 'i1', 'c1', 'mollie', 'tr_4', 'payment.paid', NULL, '{}', '2024-03-04', "
                     "'pending_review'), "
                     // tr_5: the gone connection i0 booked it into 8, since deleted; i1 booked it again into 9.
                     "('e5', 'i0', 'c1', 'mollie', 'tr_5', 'payment.paid', '8', '{}', '2024-03-04', 'confirmed'), "
                     "('e6', 'i1', 'c1', 'mollie', 'tr_5', 'payment.paid', '9', '{}', '2024-03-06', 'confirmed'), "
                     // tr_6: a chargeback booked into 9, its reversal into the gone 8.
                     "('e7', 'i0', 'c1', 'mollie', 'tr_6', 'chargeback.reversed', '8', '{}', '2024-03-04', "
                     "'confirmed'), "
                     "('e8', 'i1', 'c1', 'mollie', 'tr_6', 'chargeback.received', '9', '{}', '2024-03-06', "
                     "'confirmed'), "
                     // tr_7: the gone connection's draft, booked into the gone 7, no other draft.
                     "('e9', 'i0', 'c1', 'mollie', 'tr_7', 'payment.paid', '7', '{}', '2024-03-04', 'auto_booked');"
                     "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes) VALUES "
                     "('d1', 'c1', 7, 'bon.pdf', 'application/pdf', 3), ('d2', 'c1', 6, 'f.pdf', 'application/pdf', "
                     "3), ('d3', 'c1', 2, 'g.pdf', 'application/pdf', 3), ('d4', 'c1', NULL, 'h.pdf', "
                     "'application/pdf', 3)"));
    const std::string drafts =
        "SELECT id || ':' || match_status || ':' || COALESCE(transaction_id, '-') || ':' || "
        "COALESCE(returned_from_transaction_id, '-') AS r FROM integration_events ORDER BY id";
    const std::string goods =
        "SELECT id || ':' || status || ':' || COALESCE(sale_transaction_id, '-') || ':' || COALESCE(sale_price, '-') "
        "|| ':' || COALESCE(sale_date, '-') AS r FROM margin_goods ORDER BY id";
    const std::string kept =
        "SELECT good_id || ':' || sale_transaction_id || ':' || sale_date || ':' || sale_price || ':' || "
        "sale_relation_id AS r FROM margin_reversed_sales ORDER BY sale_transaction_id";
    const std::string documents =
        "SELECT id || ':' || COALESCE(transaction_id, '-') AS r FROM documents ORDER BY id";
    const std::string expected_drafts =
        "e1:pending_review:-:7 e2:pending_review:-:2 e3:confirmed:6:- e4:pending_review:-:- e5:confirmed:9:- "
        "e6:confirmed:9:- e7:pending_review:-:8 e8:confirmed:9:- e9:pending_review:-:7";
    {
        LogCapture log;
        ASSERT_TRUE(migrate(*pool));
        EXPECT_EQ(log.count("drafts 4 back in review, 1 naming the booking of the draft that holds their item; 1 "
                            "documents of a gone booking unlinked; 2 margin goods following their reversed bookings"),
                  1)
            << log.text();
    }
    EXPECT_EQ(rows_of(*pool, drafts), expected_drafts);
    EXPECT_EQ(rows_of(*pool, goods), "g1:in_stock:-:-:- g2:written_off:-:-:- g3:sold:6:30.00:2024-04-01");
    EXPECT_EQ(rows_of(*pool, kept), "g1:2:2024-03-15:150.00:R1");
    EXPECT_EQ(rows_of(*pool, documents), "d1:- d2:6 d3:2 d4:-");

    // Once: what a later start finds is left as it is.
    ASSERT_TRUE(exec(*pool, "UPDATE integration_events SET match_status = 'confirmed', transaction_id = '7' "
                            "WHERE id = 'e1'; UPDATE margin_goods SET status = 'in_stock' WHERE id = 'g2';"
                            "UPDATE documents SET transaction_id = 8 WHERE id = 'd4'"));
    ASSERT_TRUE(migrate(*pool));
    EXPECT_EQ(rows_of(*pool, drafts), std::string(expected_drafts).replace(0, 21, "e1:confirmed:7:7"));
    EXPECT_EQ(rows_of(*pool, goods), "g1:in_stock:-:-:- g2:in_stock:-:-:- g3:sold:6:30.00:2024-04-01");
    EXPECT_EQ(rows_of(*pool, kept), "g1:2:2024-03-15:150.00:R1");
    EXPECT_EQ(rows_of(*pool, documents), "d1:- d2:6 d3:2 d4:8");
}

// The mend is one write: a failure in it (here a document that may not be unlinked) takes
// back what it changed before, the start stops naming the script and the schema version
// stays, and the next start, once the cause is gone, mends the books whole.
TEST(Migrations, TheMendOfEarlierBooksLandsWholeOrNotAtAll) {
    TempDb tmp;
    auto pool = books_of_build(tmp, "100", 99);
    ASSERT_TRUE(exec(*pool, "INSERT INTO companies (id, name) VALUES ('c1', 'C1');" +
                                staged_sql("NL91", "121.00", "Credit", "2024-03-04", "booked", 1) +
                                "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, "
                                "size_bytes) VALUES ('d1', 'c1', 1, 'bon.pdf', 'application/pdf', 3);"
                                "CREATE TRIGGER kept_linked BEFORE UPDATE ON documents BEGIN "
                                "SELECT RAISE(ABORT, 'kept linked'); END;"));
    {
        LogCapture log;
        const auto failed = migrate(*pool);
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().to_string().find(
                      "migration script 102_mend_earlier_books.sql failed: mending the books of an earlier build: "
                      "kept linked"),
                  std::string::npos)
            << failed.error().to_string();
    }
    EXPECT_EQ(rows_of(*pool, kStagedRows), "1:booked:1:-");
    EXPECT_EQ(scalar(*pool, "PRAGMA user_version"), 99);

    ASSERT_TRUE(exec(*pool, "DROP TRIGGER kept_linked"));
    ASSERT_TRUE(migrate(*pool));
    EXPECT_EQ(rows_of(*pool, kStagedRows), "1:unbooked:-:-");
    EXPECT_EQ(rows_of(*pool, "SELECT COALESCE(transaction_id, '-') AS r FROM documents"), "-");
    EXPECT_EQ(scalar(*pool, "PRAGMA user_version"), newest_migration_number());
}

TEST(Migrations, SchemaGuardsCompaniesAndTheAuditTrail) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    {
        LogCapture quiet;
        EXPECT_TRUE(migrate(**pool));
    }
    ASSERT_TRUE(ensure_company_row(**pool, "default", "Mijn Administratie"));

    auto orphan = exec(**pool, "INSERT INTO journals (company_id, id, description, journal_type) "
                               "VALUES ('nope', 'MEMO', 'Memoriaal', 'Memorial')");
    ASSERT_FALSE(orphan);
    EXPECT_NE(orphan.error().to_string().find("company_id does not reference an existing company"), std::string::npos);

    ASSERT_TRUE(exec(**pool, "INSERT INTO audit_log (company_id, action, entity_type, entity_id) "
                             "VALUES ('default', 'create', 'journal', 'MEMO')"));
    auto removal = exec(**pool, "DELETE FROM audit_log");
    ASSERT_FALSE(removal);
    EXPECT_NE(removal.error().to_string().find("audit_log is append-only: deletes zijn niet toegestaan"),
              std::string::npos);
}

TEST(CompanyIntegrity, CountsOrphansPerTableAndLeavesAuditRowsOut) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    {
        LogCapture quiet;
        EXPECT_TRUE(migrate(**pool));
    }
    ASSERT_TRUE(ensure_company_row(**pool, "default", "Mijn Administratie"));
    ASSERT_TRUE(ensure_company_row(**pool, "gone", "Weg BV"));
    ASSERT_TRUE(exec(**pool, "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                             "('gone', 'MEMO', 'Memoriaal', 'Memorial'), ('gone', 'BANK', 'Bank', 'Bank')"));
    ASSERT_TRUE(exec(**pool, "INSERT INTO settings (company_id, key, value) VALUES ('gone', 'x', 'y')"));
    ASSERT_TRUE(exec(**pool, "INSERT INTO audit_log (company_id, action, entity_type, entity_id) "
                             "VALUES ('gone', 'create', 'journal', 'MEMO')"));
    {
        LogCapture quiet;
        EXPECT_EQ(check_company_integrity(**pool), 0);
    }
    // Foreign keys off for this one statement's connection so the company row can go.
    ASSERT_TRUE(exec(**pool, "PRAGMA foreign_keys = OFF; DELETE FROM companies WHERE id = 'gone'; PRAGMA foreign_keys = ON;"));

    LogCapture log;
    EXPECT_EQ(check_company_integrity(**pool), 3);
    EXPECT_NE(log.text().find("company_id integrity: 2 orphan rows in table 'journals' (company_id not in companies)"),
              std::string::npos);
    EXPECT_NE(log.text().find("company_id integrity: 1 orphan rows in table 'settings' (company_id not in companies)"),
              std::string::npos);
    EXPECT_NE(log.text().find("audit_log: 1 bewaarde regels van verwijderde administraties"), std::string::npos);
}

// The count walks the company ids of an indexed table from one to the next: orphans of
// several removed companies between live ones are all found, and only they are counted.
TEST(CompanyIntegrity, FindsEveryRemovedCompanyBetweenLiveOnes) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    {
        LogCapture quiet;
        EXPECT_TRUE(migrate(**pool));
    }
    const std::pair<const char*, int> journals_per_company[] = {{"a", 2}, {"b", 3}, {"c", 1}, {"d", 2}, {"e", 1}};
    for (const auto& [company, count] : journals_per_company) {
        ASSERT_TRUE(ensure_company_row(**pool, company, company));
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(exec(**pool, "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('" +
                                         std::string(company) + "', 'J" + std::to_string(i) + "', 'x', 'Memorial')"));
        }
    }
    ASSERT_TRUE(exec(**pool, "INSERT INTO audit_log (company_id, action, entity_type, entity_id) "
                             "VALUES ('b', 'create', 'journal', 'J0'), ('c', 'create', 'journal', 'J0')"));
    ASSERT_TRUE(exec(**pool, "PRAGMA foreign_keys = OFF; DELETE FROM companies WHERE id IN ('b', 'd'); "
                             "PRAGMA foreign_keys = ON;"));

    LogCapture log;
    EXPECT_EQ(check_company_integrity(**pool), 5);
    EXPECT_EQ(log.count("orphan rows"), 1) << log.text();
    EXPECT_NE(log.text().find("company_id integrity: 5 orphan rows in table 'journals'"), std::string::npos);
    EXPECT_NE(log.text().find("audit_log: 1 bewaarde regels"), std::string::npos);
}

// ANALYZE of the scripts rewrites a table's statistics only when they are missing or no
// longer fit: a start on unchanged books keeps them, a grown table or a new index gets
// fresh ones.
TEST(Migrations, AnalyzeRefreshesOnlyStaleStatistics) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    LogCapture quiet;
    EXPECT_TRUE(migrate(**pool));
    auto add_companies = [&](int from, int to) {
        ASSERT_TRUE(exec(**pool, "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
                                     " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to) +
                                     ") INSERT INTO companies (id, name) SELECT 'c' || i, 'C' || i FROM n"));
    };
    const std::string pk_stat =
        "SELECT stat FROM sqlite_stat1 WHERE tbl = 'companies' AND idx = 'sqlite_autoindex_companies_1'";
    auto text = [&](const std::string& sql) {
        return with_connection<std::string>(**pool, [&](SQLite::Database& db) -> Result<std::string> {
                   SQLite::Statement q(db, sql);
                   return q.executeStep() ? q.getColumn(0).getString() : std::string("<none>");
               })
            .value();
    };

    add_companies(1, 1000);
    EXPECT_TRUE(migrate(**pool));
    EXPECT_EQ(text(pk_stat), "1000 1");

    // A marker the planner would never write: it survives a start on the same books.
    ASSERT_TRUE(exec(**pool, "UPDATE sqlite_stat1 SET stat = '1000 7' WHERE tbl = 'companies' AND "
                             "idx = 'sqlite_autoindex_companies_1'"));
    EXPECT_TRUE(migrate(**pool));
    EXPECT_EQ(text(pk_stat), "1000 7");

    // An index without statistics has the table analyzed again.
    ASSERT_TRUE(exec(**pool, "CREATE INDEX idx_test_company_name ON companies (name)"));
    EXPECT_TRUE(migrate(**pool));
    EXPECT_EQ(text(pk_stat), "1000 1");
    EXPECT_EQ(text("SELECT stat FROM sqlite_stat1 WHERE idx = 'idx_test_company_name'"), "1000 1");

    // So does a table that more than doubled.
    ASSERT_TRUE(exec(**pool, "UPDATE sqlite_stat1 SET stat = '1000 7' WHERE tbl = 'companies' AND "
                             "idx = 'sqlite_autoindex_companies_1'"));
    add_companies(1001, 1900);
    EXPECT_TRUE(migrate(**pool));
    EXPECT_EQ(text(pk_stat), "1000 7");
    add_companies(1901, 2100);
    EXPECT_TRUE(migrate(**pool));
    EXPECT_EQ(text(pk_stat), "2100 1");
}

TEST(Pool, HandsOutAtMostItsLimitAndWaitsForAReturn) {
    TempDb tmp;
    auto path = database_file_from_url(tmp.url());
    ASSERT_TRUE(path);
    PoolOptions options;
    options.max_connections = 2;
    options.acquire_timeout = std::chrono::milliseconds(200);
    auto pool = Pool::open(*path, options);
    ASSERT_TRUE(pool);

    // One connection a thread, as the server holds them.
    auto acquire_elsewhere = [&] { return std::async(std::launch::async, [&] { return (*pool)->acquire(); }).get(); };
    auto a = acquire_elsewhere();
    auto b = acquire_elsewhere();
    ASSERT_TRUE(a && b);
    auto c = acquire_elsewhere();
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().to_string().find("timed out"), std::string::npos);

    { auto released = std::move(*a); }
    auto d = acquire_elsewhere();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->db().execAndGet("PRAGMA foreign_keys").getInt(), 1);
    EXPECT_EQ(d->db().execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST(Pool, TransactionRollsBackOnErrorAndCommitsOnSuccess) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    ASSERT_TRUE(exec(**pool, "CREATE TABLE t (v INTEGER)"));

    auto failed = with_transaction<void>(**pool, [](SQLite::Database& db) -> Result<void> {
        db.exec("INSERT INTO t VALUES (1)");
        return std::unexpected(CoreError::validation("stop"));
    });
    EXPECT_FALSE(failed);
    auto thrown = with_transaction<void>(**pool, [](SQLite::Database& db) -> Result<void> {
        db.exec("INSERT INTO t VALUES (2)");
        db.exec("INSERT INTO missing VALUES (3)");
        return {};
    });
    ASSERT_FALSE(thrown);
    EXPECT_TRUE(thrown.error().is<error_case::Storage>());
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM t"), 0);

    auto ok = with_transaction<int>(**pool, [](SQLite::Database& db) -> Result<int> {
        db.exec("INSERT INTO t VALUES (4)");
        return 4;
    });
    EXPECT_EQ(ok.value(), 4);
    EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM t"), 1);
}

TEST(DatabaseUrl, NamesTheFileAfterTheScheme) {
    EXPECT_EQ(database_file_from_url("sqlite:./data/vorandel.db").value(), "./data/vorandel.db");
    EXPECT_EQ(database_file_from_url("sqlite:///tmp/x.db").value(), "/tmp/x.db");
    EXPECT_EQ(database_file_from_url("sqlite:x.db?mode=rwc").value(), "x.db");
    EXPECT_FALSE(database_file_from_url("postgres://host/db"));
    EXPECT_FALSE(database_file_from_url(""));
    EXPECT_FALSE(database_file_from_url("sqlite:"));
}

TEST(Migrations, BuiltInBankLayoutsAreBroughtUpToDateUnlessAUserReplacedThem) {
    TempDb tmp;
    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool) << pool.error().to_string();
    EXPECT_TRUE(migrate(**pool));
    // An installation seeded before: Rabobank's row as first seeded, bunq's replaced by a user
    // with the same values, Triodos's built-in row edited in the database.
    const char* columns = "INSERT INTO bank_profiles (id, name, description, delimiter, has_header, date_column, "
                          "date_format, amount_column, description_column, counterparty_name_column, "
                          "counterparty_iban_column, reference_column, amount_is_signed, credit_debit_column, "
                          "is_builtin) VALUES ";
    ASSERT_TRUE(exec(**pool, std::string(columns) +
                                 "('rabo', 'Rabobank', 'old', ',', 0, 4, '%Y-%m-%d', 6, 18, 9, 8, NULL, 1, NULL, 1), "
                                 "('bunq', 'bunq', 'mine', ',', 1, 0, '%Y-%m-%d', 5, 1, 3, NULL, NULL, 1, NULL, 0), "
                                 "('triodos', 'Triodos', 'x', ',', 1, 0, '%d-%m-%Y', 2, 8, 4, 5, NULL, 0, 3, 1)"));
    EXPECT_TRUE(migrate(**pool));
    const auto row = [&](const char* id) {
        return with_connection<std::string>(**pool, [&](SQLite::Database& db) -> Result<std::string> {
                   SQLite::Statement q(db, "SELECT delimiter || '|' || has_header || '|' || description_column || '|' || "
                                           "skip_lines || '|' || quote || '|' || thousands_mark || '|' || is_builtin "
                                           "FROM bank_profiles WHERE id = ?1");
                   q.bind(1, id);
                   if (!q.executeStep()) return std::string("none");
                   return q.getColumn(0).getString();
               })
            .value();
    };
    EXPECT_EQ(row("rabo"), ",|1|19|0|\"||1");
    EXPECT_EQ(row("bunq"), ",|1|1|0|\"||0");
    EXPECT_EQ(row("triodos"), ",|1|8|0|\"||1");
}

namespace {

// The schema as the database describes it, one line per object.
std::string schema_of(Pool& pool) {
    return with_connection<std::string>(pool, [](SQLite::Database& db) -> Result<std::string> {
               std::string out;
               SQLite::Statement q(db, "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master "
                                       "WHERE name NOT LIKE 'sqlite_stat%' ORDER BY type, name");
               while (q.executeStep()) out += q.getColumn(0).getString() + "\n";
               return out;
           })
        .value();
}

std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Every schema an earlier build can have left (the scripts up to any one of them) is
// brought up to date without a failing statement, to the schema of a new database.
TEST(Migrations, EveryEarlierSchemaIsBroughtUpToDateWithoutAFailure) {
    TempDb fresh;
    std::string expected;
    {
        auto pool = open_database(fresh.url());
        ASSERT_TRUE(pool);
        LogCapture quiet;
        ASSERT_TRUE(migrate(**pool));
        expected = schema_of(**pool);
    }
    // Each earlier schema on its own file, several at once; the log is read for them all.
    const auto& list = migrations();
    std::vector<std::string> faults(list.size());
    std::atomic<std::size_t> next{0};
    LogCapture log;
    const auto upgrade_each = [&] {
        for (std::size_t i = next++; i < list.size(); i = next++) {
            TempDb tmp;
            vorandel::test_support::write_older_schema(tmp.file(), list[i].number);
            auto pool = open_database(tmp.url());
            if (!pool) {
                faults[i] = pool.error().to_string();
                continue;
            }
            if (const auto migrated = migrate(**pool); !migrated) {
                faults[i] = migrated.error().to_string();
            } else if (scalar(**pool, "PRAGMA user_version") != newest_migration_number()) {
                faults[i] = "schema version not recorded";
            } else if (schema_of(**pool) != expected) {
                faults[i] = "another schema:\n" + schema_of(**pool);
            }
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) workers.emplace_back(upgrade_each);
    for (auto& w : workers) w.join();
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(faults[i], "") << "from the schema of " << list[i].file_name;
    }
    EXPECT_EQ(log.count("error|"), 0) << log.text();
    EXPECT_EQ(log.count("FAILED"), 0) << log.text();
}

// A statement that fails for any other reason than "already applied" ends the run: the
// rest does not run and the schema version stays, so the next run, with the cause gone,
// repeats every statement and makes the one-time data changes after all. Before, the
// version was written whatever failed, and the data changes keyed on it never came.
TEST(Migrations, AFailedStatementEndsTheRunAndTheNextRunCompletesTheDataChanges) {
    struct Case {
        const char* fault;   // a trigger that refuses the statement's rows
        const char* script;  // the script that fails
        bool open_items;     // whether that script comes after the open items were made
    };
    const Case cases[] = {
        {"BEFORE UPDATE ON bank_staging_lines", "073_bank_staging_line_ordinal.sql", false},
        {"BEFORE UPDATE ON transaction_lines", "082_relation_history.sql", true},
    };
    for (const Case& c : cases) {
        TempDb tmp;
        vorandel::test_support::write_older_books(tmp.file(), 20);
        {
            SQLite::Database db(tmp.file().string(), SQLite::OPEN_READWRITE);
            db.exec(std::string("CREATE TRIGGER test_fault ") + c.fault +
                    " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
        }
        auto pool = open_database(tmp.url());
        ASSERT_TRUE(pool);
        {
            LogCapture log;
            const auto migrated = migrate(**pool);
            ASSERT_FALSE(migrated) << c.script;
            const std::string text = migrated.error().to_string();
            EXPECT_NE(text.find(std::string("migration script ") + c.script + " failed: refused by the test"),
                      std::string::npos)
                << text;
            EXPECT_EQ(log.count("FAILED"), 1) << log.text();
        }
        EXPECT_EQ(scalar(**pool, "PRAGMA user_version"), 0) << c.script;
        EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tl_relation_lines'"), 0);
        EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'open_items_stale'"),
                  c.open_items ? 1 : 0);
        EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM transaction_lines"), 120);

        ASSERT_TRUE(exec(**pool, "DROP TRIGGER test_fault"));
        {
            LogCapture log;
            ASSERT_TRUE(migrate(**pool)) << c.script;
            EXPECT_EQ(log.count("FAILED"), 0) << log.text();
        }
        EXPECT_EQ(scalar(**pool, "PRAGMA user_version"), newest_migration_number());
        EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM transaction_lines WHERE booking_date IS NULL"), 0) << c.script;
        EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM transaction_lines WHERE booking_date = '2024-07-07'"), 6);
        EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM open_items_stale"), 60) << "every invoice of the companies";
        EXPECT_EQ(scalar(**pool, "SELECT line_ordinal FROM bank_staging_lines"), 1);
        EXPECT_EQ(scalar(**pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_tl_relation_lines'"), 1);
    }
}

// A database whose recorded version is newer than this build's newest script was made by
// a later build: it is refused before any script runs, and reading its version on the
// way in leaves the file as it was.
TEST(Migrations, ADatabaseOfALaterBuildIsRefusedAndLeftAsItWas) {
    TempDb tmp;
    const int newest = newest_migration_number();
    {
        auto pool = open_database(tmp.url());
        ASSERT_TRUE(pool);
        LogCapture quiet;
        ASSERT_TRUE(migrate(**pool));
        ASSERT_TRUE(exec(**pool, "PRAGMA user_version = " + std::to_string(newest + 7)));
        EXPECT_EQ(recorded_schema_version(tmp.file()), newest + 7) << "read beside a live pool";
    }
    ASSERT_FALSE(fs::exists(tmp.file().string() + "-wal"));
    const std::string before = file_bytes(tmp.file());
    EXPECT_EQ(recorded_schema_version(tmp.file()), newest + 7);
    EXPECT_EQ(file_bytes(tmp.file()), before);
    EXPECT_FALSE(fs::exists(tmp.file().string() + "-wal"));
    EXPECT_FALSE(fs::exists(tmp.file().string() + "-shm"));
    EXPECT_EQ(recorded_schema_version(tmp.file().string() + ".missing"), std::nullopt);

    auto pool = open_database(tmp.url());
    ASSERT_TRUE(pool);
    LogCapture log;
    const auto migrated = migrate(**pool);
    ASSERT_FALSE(migrated);
    EXPECT_NE(migrated.error().to_string().find("(schemaversie " + std::to_string(newest + 7) +
                                                ", deze installatie: " + std::to_string(newest) + ")"),
              std::string::npos)
        << migrated.error().to_string();
    EXPECT_EQ(scalar(**pool, "PRAGMA user_version"), newest + 7);
    EXPECT_EQ(log.count("Migration statement"), 0) << "no script ran:\n" << log.text();
}
