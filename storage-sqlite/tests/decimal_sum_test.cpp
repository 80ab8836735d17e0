// The exact decimal aggregate over amounts stored as text.

#include "vorandel/storage/decimal_sum.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger_store_fixture.hpp"

namespace {

// A bare connection with the aggregate registered by hand. Column v has no declared type, so
// SQLite stores integers, reals, text and blobs as they are given and decimal_sum sees each
// value's own type.
struct MemoryDb {
    SQLite::Database db{":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
    MemoryDb() {
        // Functions belong to one connection, so this must come before any statement that names
        // decimal_sum. ASSERT_TRUE can't be used in a constructor because it returns from the
        // function.
        EXPECT_TRUE(vorandel::storage::register_decimal_functions(db.getHandle()));
        db.exec("CREATE TABLE t (g INTEGER, v)");
    }
    // Empties the table first, so each call sums only its own rows. An empty argument leaves no
    // rows, yet the ungrouped SELECT still returns one.
    std::string sum_of(const std::string& values_sql) {
        db.exec("DELETE FROM t");
        if (!values_sql.empty()) db.exec("INSERT INTO t (g, v) VALUES " + values_sql);
        return db.execAndGet("SELECT decimal_sum(v) FROM t").getString();
    }
};

}  // namespace

TEST(DecimalSum, AddsExactlyWithTheLargestScale) {
    MemoryDb m;
    struct Case {
        const char* rows;
        const char* total;
    };
    // The scale comes from the operands: '10.5' has one decimal and '2.25' two, so the total has
    // two. The last total has 29 digits, more than a double can hold exactly.
    const std::vector<Case> cases = {
        {"", "0"},                                          // nothing added
        {"(1, '10.5'), (1, '2.25')", "12.75"},              // largest scale kept
        {"(1, '0.1'), (1, '0.2')", "0.3"},                  // no binary rounding
        {"(1, '100.00'), (1, NULL)", "100.00"},             // NULL skipped as SUM does
        {"(1, '-3.5'), (1, '1')", "-2.5"},
        {"(1, 7), (1, '0.50')", "7.50"},                    // an integer value is exact
        {"(1, ' 1.10 ')", "1.10"},                          // surrounding blanks
        {"(1, '39614081257132168796771975167'), (1, '-1')", "39614081257132168796771975166"},
    };
    for (const auto& c : cases) EXPECT_EQ(m.sum_of(c.rows), c.total) << c.rows;

    // The groups are interleaved on purpose: 1.5 + 0.25 and 2 + 0.75 come out right only if each
    // group keeps its own running total.
    m.db.exec("DELETE FROM t");
    m.db.exec("INSERT INTO t (g, v) VALUES (1, '1.5'), (2, '2'), (1, '0.25'), (2, '0.75')");
    SQLite::Statement q(m.db, "SELECT g, decimal_sum(v) FROM t GROUP BY g ORDER BY g");
    std::vector<std::string> totals;
    while (q.executeStep()) totals.push_back(q.getColumn(1).getString());
    EXPECT_EQ(totals, (std::vector<std::string>{"1.75", "2.75"}));
}

TEST(DecimalSum, AnUnreadableAmountFailsTheStatementInsteadOfCountingZero) {
    MemoryDb m;
    // A readable '1.00' goes in ahead of each entry, so a good start must not rescue the sum. The
    // untyped column accepts all these rows, which leaves the refusal to the aggregate.
    for (const char* rows : {"(1, '12,50')", "(1, 'abc')", "(1, '')", "(1, 0.1)", "(1, x'31')",
                             "(1, '79228162514264337593543950335'), (1, '1')"}) {
        EXPECT_THROW(m.sum_of(std::string("(1, '1.00'), ") + rows), SQLite::Exception) << rows;
    }
}

TEST(DecimalSum, EveryPooledConnectionHasTheAggregate) {
    ledger_store_testing::StoreDb t;
    // Nothing is registered here, so the pool must have done it for the connections it hands out.
    for (int round = 0; round < 3; ++round) {
        auto r = vorandel::storage::with_connection<std::string>(
            *t.pool, [](SQLite::Database& db) -> vorandel::Result<std::string> {
                return db.execAndGet("SELECT decimal_sum(x) FROM (SELECT '1.25' AS x UNION ALL SELECT '2')").getString();
            });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(*r, "3.25");
    }
    auto written = vorandel::storage::with_transaction<std::string>(
        *t.pool, [](SQLite::Database& db) -> vorandel::Result<std::string> {
            return db.execAndGet("SELECT decimal_sum('4.5')").getString();
        });
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(*written, "4.5");
}
