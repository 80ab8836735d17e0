// The outlier check reads the history of each account, relation and side of a booking
// once, whatever the number of the booking's lines, and finds on every line what that
// line finds against its history. The reads are counted on the connection by SQLite's
// statement trace: every run of the history query is one read.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/booking_checks.hpp"
#include "vorandel/api/checks/check_queries.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/seeds.hpp"

using namespace vorandel;
namespace fs = std::filesystem;

namespace {

// A migrated database in a folder of its own, removed afterwards.
class Books {
public:
    Books() {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("vorandel-outlier-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        auto pool = storage::Pool::open((dir_ / "books.db").string());
        EXPECT_TRUE(pool.has_value());
        if (!pool) return;
        pool_ = *pool;
        const auto migrated = storage::migrate(*pool_);
        EXPECT_TRUE(migrated);
        const auto company = storage::ensure_company_row(*pool_, "default", "Test");
        EXPECT_TRUE(company);
        ready_ = migrated && company;
    }
    ~Books() {
        pool_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Books(const Books&) = delete;
    Books& operator=(const Books&) = delete;

    // Migrated, with the company "default".
    [[nodiscard]] bool ready() const { return ready_; }
    storage::Pool& pool() { return *pool_; }

    void exec(const std::string& sql) {
        const auto done = storage::with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
            db.exec(sql);
            return {};
        });
        ASSERT_TRUE(done) << done.error().to_string() << "\n" << sql;
    }

private:
    fs::path dir_;
    storage::PoolHandle pool_;
    bool ready_ = false;
};

// One earlier booking of one line on 1300, as SQL.
std::string earlier_booking(std::int64_t id, const std::string& date, const std::string& relation,
                            const std::string& side, const std::string& amount) {
    return "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
           "VALUES ('default', " + std::to_string(id) + ", 'MEMO', 'Eerder', 1, 2024, '" + date + "');"
           "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
           "description, amount, debit_credit, relation_id) VALUES ('default', " + std::to_string(id) + ", 1, '1300', '" +
           date + "', 'Regel', '" + amount + "', '" + side + "', '" + relation + "');";
}

// Counts the runs of the outlier check's history query on a connection.
int count_history_reads(unsigned type, void* counter, void* statement, void*) {
    if (type == SQLITE_TRACE_STMT &&
        std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) == api::checks::queries::kOutlierHistory) {
        ++*static_cast<int*>(counter);
    }
    return 0;
}

struct CheckRun {
    std::vector<std::string> findings;  // each as its JSON text
    int history_reads = 0;
};

// The outlier check on `t`, its reads all on one connection that counts them.
CheckRun run_outlier_check(storage::Pool& pool, const Transaction& t) {
    CheckRun out;
    storage::ReadSnapshot snapshot(pool);
    sqlite3* handle = nullptr;
    const auto traced = storage::with_read<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        handle = db.getHandle();
        sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &count_history_reads, &out.history_reads);
        return {};
    });
    EXPECT_TRUE(traced);
    const std::string company = "default";
    const api::CheckContext ctx{t.id, pool, company, t};
    for (const auto& w : api::OutlierAmountCheck{}.run(ctx)) out.findings.push_back(api::to_json(w).dump());
    if (handle != nullptr) sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    return out;
}

struct LineCase {
    std::string relation;  // "" for none
    std::string side;
    std::string amount;
    std::string expected;  // "<finding> <median> <samples> <suggestion>", or "" for none
};

Transaction booking(const std::vector<LineCase>& lines) {
    Transaction t;
    t.company_id = "default";
    t.id = 1000;
    t.journal_id = "MEMO";
    t.description = "Verzamelfactuur";
    t.fiscal_year = 2024;
    t.period_number = 6;
    t.date = *parse_date("2024-06-01");
    for (const auto& c : lines) {
        TransactionLine l;
        l.line_nr = static_cast<std::int64_t>(t.lines.size()) + 1;
        l.account_id = "1300";
        l.effective_date = t.date;
        l.description = "Levering";
        l.amount = *Decimal::parse(c.amount);
        l.debit_credit = c.side == "Debit" ? DebitCredit::Debit : DebitCredit::Credit;
        if (!c.relation.empty()) l.relation_id = c.relation;
        t.lines.push_back(std::move(l));
    }
    return t;
}

// The findings the lines should give, in line order, in their JSON form.
std::vector<std::string> expected_findings(const std::vector<LineCase>& lines) {
    std::vector<std::string> out;
    for (const auto& c : lines) {
        if (c.expected.empty()) continue;
        std::istringstream words(c.expected);
        std::string finding, median, suggestion;
        int samples = 0;
        words >> finding >> median >> samples >> suggestion;
        nlohmann::ordered_json w = nlohmann::ordered_json::object();
        w["check_name"] = "outlier_amount";
        w["severity"] = "warning";
        w["message_key"] = "check.outlier_amount." + finding;
        w["params"] = {{"account_id", "1300"}, {"relation_id", c.relation}, {"amount", c.amount},
                       {"median", median},     {"samples", samples},       {"suggested_amount", suggestion}};
        out.push_back(w.dump());
    }
    return out;
}

}  // namespace

TEST(OutlierHistoryReads, EachAccountRelationAndSideIsReadOncePerBooking) {
    Books books;
    ASSERT_TRUE(books.ready());
    // R1 on the debit side: five times 100 (median 100); on the credit side 50 to 90
    // (median 70, written with decimals); R2: four amounts only, too few to judge by.
    std::string history;
    std::int64_t id = 1;
    for (const char* date : {"2023-06-02", "2023-09-01", "2024-01-10", "2024-03-01", "2024-05-31"}) {
        history += earlier_booking(id++, date, "R1", "Debit", "100");
    }
    for (const char* amount : {"50.00", "60.00", "70.00", "80.00", "90.00"}) {
        history += earlier_booking(id++, "2024-02-01", "R1", "Credit", amount);
    }
    for (int i = 0; i < 4; ++i) history += earlier_booking(id++, "2024-02-01", "R2", "Debit", "100");
    // A booking of the booking's own day is no history.
    history += earlier_booking(id++, "2024-06-01", "R1", "Debit", "1");
    books.exec(history);

    const LineCase high{"R1", "Debit", "1000", "too_high 100 5 100"};
    const LineCase low{"R1", "Debit", "10", "too_low 100 5 100"};
    const LineCase near{"R1", "Debit", "999.99", ""};
    const LineCase usual{"R1", "Debit", "100", ""};
    // R1's credit lines are judged by the credit history only.
    const LineCase credit_high{"R1", "Credit", "700", "too_high 70.00 5 70"};
    const LineCase credit_near{"R1", "Credit", "7.01", ""};
    const LineCase credit_low{"R1", "Credit", "7", "too_low 70.00 5 70"};
    // R2 has too little history; a line without relation and a zero line read none.
    const LineCase thin_high{"R2", "Debit", "1000", ""};
    const LineCase thin_low{"R2", "Debit", "5", ""};
    const LineCase no_relation{"", "Debit", "1000", ""};
    const LineCase zero{"R3", "Debit", "0", ""};

    // Sixty debit lines of R1 (every tenth from the fourth ten times the median, every
    // tenth from the eighth a tenth of it, every tenth from the sixth just below ten
    // times), with the other lines among them.
    std::vector<LineCase> many;
    for (int i = 0; i < 60; ++i) {
        many.push_back(i % 10 == 3 ? high : i % 10 == 7 ? low : i % 10 == 5 ? near : usual);
        if (i == 20) many.insert(many.end(), {credit_high, credit_near, credit_low});
        if (i == 40) many.insert(many.end(), {thin_high, thin_low, no_relation, zero});
    }

    struct Case {
        const char* name;
        std::vector<LineCase> lines;
        int reads;
    };
    const Case cases[] = {
        {"many lines: R1 debit, R1 credit and R2 debit", many, 3},
        {"one outlying line", {high}, 1},
        {"one line of every kind", {usual, high, credit_high, low, thin_high, credit_low, no_relation, zero}, 3},
        {"no line with a relation and an amount", {no_relation, zero}, 0},
    };
    for (const auto& c : cases) {
        const CheckRun run = run_outlier_check(books.pool(), booking(c.lines));
        EXPECT_EQ(run.findings, expected_findings(c.lines)) << c.name;
        EXPECT_EQ(run.history_reads, c.reads) << c.name;
    }
}
