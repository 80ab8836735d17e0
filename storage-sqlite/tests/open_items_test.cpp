// The open items kept beside the lines agree with the lines, whatever writes them.

#include "vorandel/storage/open_items.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ledger_store_fixture.hpp"
#include "vorandel/storage/pool.hpp"

using namespace vorandel;
using namespace vorandel::storage;
using ledger_store_testing::StoreDb;

namespace {

using Items = std::map<std::tuple<std::string, std::string, std::string>, std::string>;

// The open items summed from every posted line, as the matcher read them before they were
// kept.
Items summed_from_lines(StoreDb& t, const std::string& company) {
    // The sums stay exact Decimals, keyed by relation, invoice reference and account. They only
    // become text once every line is in, because the cent threshold applies to the total and not
    // to a single line.
    std::map<std::tuple<std::string, std::string, std::string>, Decimal> sums;
    auto r = with_connection<void>(*t.pool, [&](SQLite::Database& db) -> Result<void> {
        // The account bounds compare text, so '1300' and '1310' both fall in the first range. The
        // inner join on ledger_accounts then drops an account that is not in the chart, such as
        // 1310. The left join on journals keeps bookings whose journal is not found, as their
        // journal_type reads as NULL.
        SQLite::Statement q(
            db,
            "SELECT tl.relation_id, tl.invoice_ref, tl.account_id, tl.debit_credit, COALESCE(tl.base_amount, "
            "tl.amount) FROM transaction_lines tl JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = "
            "tl.account_id JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id LEFT JOIN "
            "journals j ON j.company_id = tl.company_id AND j.id = t.journal_id WHERE tl.company_id = ?1 AND "
            "((tl.account_id >= '13' AND tl.account_id < '14') OR (tl.account_id >= '16' AND tl.account_id < '17')) "
            "AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> '' AND tl.relation_id IS NOT NULL AND "
            "t.is_posted = 1 AND t.period_number <> 0 AND (j.journal_type IS NULL OR j.journal_type <> 'Opening')");
        q.bind(1, company);
        while (q.executeStep()) {
            // The first line of an item creates its entry here with a default Decimal, and later
            // lines of the same key add to it.
            auto& sum = sums[{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()}];
            const Decimal amount = Decimal::parse(q.getColumn(4).getString()).value();
            // A debit adds and any other side subtracts, so a receivable comes out positive and a
            // payable negative. A debit of 121.00 and a credit of 21 give 100.00.
            sum = (q.getColumn(3).getString() == "Debit" ? sum.add(amount) : sum.sub(amount)).value();
        }
        return {};
    });
    // A failed read marks the test as failed but does not stop it; the helper then goes on with
    // the sums gathered so far.
    EXPECT_TRUE(r.has_value());
    Items out;
    for (const auto& [key, sum] : sums) {
        // An item is open from exactly one cent, on either side of zero: a balance of -0.01 is
        // listed, while 50.00 against 49.995 leaves 0.005 and is dropped.
        if (sum.abs() >= *Decimal::parse("0.01")) out[key] = sum.to_string();
    }
    return out;
}

// The count the list is kept with, here the balance in the base currency of an item's
// posted lines (as the lines are summed above), a cent or more away from zero.
Result<std::optional<OpenItemState>> count_in_euros(SQLite::Database& db, const std::string& company,
                                                    const OpenItemKey& key) {
    // The conditions on posting, period and journal repeat those of summed_from_lines and must
    // change together with them, or the two sides of the comparison part. The account ranges and
    // the join on the chart are not repeated: for an item on account 1310 this would still give a
    // balance, so the tests rely on read_open_items to leave such an item out.
    SQLite::Statement q(db,
                        "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl JOIN "
                        "transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id LEFT JOIN journals j "
                        "ON j.company_id = tl.company_id AND j.id = t.journal_id WHERE tl.company_id = ?1 AND "
                        "tl.relation_id = ?2 AND tl.invoice_ref = ?3 AND tl.account_id = ?4 AND t.is_posted = 1 AND "
                        "t.period_number <> 0 AND (j.journal_type IS NULL OR j.journal_type <> 'Opening')");
    q.bind(1, company);
    q.bind(2, key.relation_id);
    q.bind(3, key.invoice_ref);
    q.bind(4, key.account_id);
    // Without a counting line the balance stays at its default value and the item ends as not
    // open.
    Decimal balance;
    while (q.executeStep()) {
        const Decimal amount = Decimal::parse(q.getColumn(1).getString()).value();
        balance = (q.getColumn(0).getString() == "Debit" ? balance.add(amount) : balance.sub(amount)).value();
    }
    // An empty optional inside a successful result says the item is not open, which is different
    // from a failed count. The limit mirrors the one in summed_from_lines: below a cent is closed,
    // exactly a cent is open.
    if (balance.abs() < *Decimal::parse("0.01")) return std::optional<OpenItemState>{};
    // The second value stays empty, since the comparisons in these tests look at the balance
    // alone.
    return OpenItemState{balance, std::nullopt};
}

// Gets its answer from the kept list through read_open_items, which is handed count_in_euros for
// the items it has to count. The read is more than a lookup: the tests expect a company's rows in
// open_items_stale to be gone after it, so calling it changes what a later look at that table
// finds.
Items kept(StoreDb& t, const std::string& company) {
    auto items = read_open_items(*t.pool, company, count_in_euros);
    EXPECT_TRUE(items.has_value()) << (items ? "" : items.error().to_string());
    Items out;
    // An error has already failed the test above; the empty map avoids reading a value that is not
    // there.
    if (!items) return out;
    for (const auto& item : *items) {
        // Balances are compared as text, so the number of decimals matters too: "100.00" and "100"
        // would count as different.
        out[{item.relation_id, item.invoice_ref, item.account_id}] = item.balance.to_string();
    }
    return out;
}

// Account 1300 lies in the first range that counts, 1600 in the second and 8000 in neither.
// Account 1310 is left out on purpose: tests use it as an account in range but outside the chart.
// Journal OB has the type 'Opening', which keeps its bookings out of the sums until the type is
// changed.
void chart(StoreDb& t, const std::string& company) {
    t.exec(fmt::format(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('{0}', '1300', 'Debiteuren', "
        "'Balance'), ('{0}', '1600', 'Crediteuren', 'Balance'), ('{0}', '8000', 'Omzet', 'ProfitLoss');"
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('{0}', 'VK', 'Verkoop', 'Sales'), "
        "('{0}', 'OB', 'Openingsbalans', 'Opening')",
        company));
}

// The relation and the reference go into the SQL as they are, so a caller passes "'R1'" with its
// quotes, or "NULL" for none. The other texts are quoted here. No base_amount is written.
void line(StoreDb& t, const std::string& company, std::int64_t tx, int nr, const std::string& account,
          const std::string& amount, const std::string& side, const std::string& relation, const std::string& ref) {
    t.exec(fmt::format("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                       "description, amount, debit_credit, relation_id, invoice_ref) VALUES ('{}', {}, {}, '{}', "
                       "'2025-01-15', 'regel', '{}', '{}', {}, {})",
                       company, tx, nr, account, amount, side, relation, ref));
}

}  // namespace

// The cases that decide whether a line counts, one step after another on one company.
TEST(OpenItems, FollowTheLinesThatMakeThem) {
    StoreDb t;
    chart(t, "acme");
    // Each step's sql runs on what the earlier steps left behind, so the expected items describe
    // the running state. Moving or removing a step changes what the later ones should expect.
    struct Step {
        const char* what;
        std::string sql;
        Items expected;
    };
    // The tuple holds C strings here; they become std::string when the Items map is built, so
    // comparisons are by content and not by pointer.
    const auto key = [](const char* rel, const char* ref, const char* acct) { return std::make_tuple(rel, ref, acct); };
    t.add_transaction("acme", 1);
    // Of these two lines only the first can make an item: the second has no relation or reference,
    // and its account 8000 is outside both ranges.
    line(t, "acme", 1, 1, "1300", "121.00", "Debit", "'R1'", "'F1'");
    line(t, "acme", 1, 2, "8000", "121.00", "Credit", "NULL", "NULL");
    // The part payment of 21 takes F1 from 121.00 to 100.00, and each change that stops the
    // payment counting brings back 121.00. In the foreign currency step the amount is 110 but the
    // base amount is 121.00, so the item closes; counting the amount would leave 11.00. The
    // payable of 50.00 against 49.995 leaves 0.005 and stays hidden, until 49.99 makes it -0.01.
    // Its extra lines lack a reference or a relation and make no item.
    const std::vector<Step> steps = {
        {"an invoice", "", {{key("R1", "F1", "1300"), "121.00"}}},
        {"a part paid",
         "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
         "VALUES ('acme', 2, 'VK', 'Betaling', 2, 2025, '2025-02-01');"
         "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
         "amount, debit_credit, relation_id, invoice_ref) VALUES ('acme', 2, 1, '1300', '2025-02-01', 'b', '21', "
         "'Credit', 'R1', 'F1')",
         {{key("R1", "F1", "1300"), "100.00"}}},
        {"the payment held by an approval",
         "UPDATE transactions SET is_posted = 0 WHERE company_id = 'acme' AND id = 2",
         {{key("R1", "F1", "1300"), "121.00"}}},
        {"and posted by its decision", "UPDATE transactions SET is_posted = 1 WHERE company_id = 'acme' AND id = 2",
         {{key("R1", "F1", "1300"), "100.00"}}},
        {"the payment moved to period 0", "UPDATE transactions SET period_number = 0 WHERE company_id = 'acme' AND id = 2",
         {{key("R1", "F1", "1300"), "121.00"}}},
        {"and back, into an opening journal",
         "UPDATE transactions SET period_number = 2, journal_id = 'OB' WHERE company_id = 'acme' AND id = 2",
         {{key("R1", "F1", "1300"), "121.00"}}},
        {"the opening journal made a sales journal",
         "UPDATE journals SET journal_type = 'Sales' WHERE company_id = 'acme' AND id = 'OB'",
         {{key("R1", "F1", "1300"), "100.00"}}},
        {"the whole paid in a foreign currency, its base amount counting",
         "UPDATE transaction_lines SET amount = '110', base_amount = '121.00' WHERE company_id = 'acme' AND "
         "transaction_id = 2",
         {}},
        {"the payment deleted", "DELETE FROM transactions WHERE company_id = 'acme' AND id = 2",
         {{key("R1", "F1", "1300"), "121.00"}}},
        {"the invoice moved to another relation and reference",
         "UPDATE transaction_lines SET relation_id = 'R2', invoice_ref = 'F2' WHERE company_id = 'acme' AND "
         "transaction_id = 1 AND line_nr = 1",
         {{key("R2", "F2", "1300"), "121.00"}}},
        {"and to an account outside the chart",
         "UPDATE transaction_lines SET account_id = '1310' WHERE company_id = 'acme' AND transaction_id = 1 AND "
         "line_nr = 1",
         {}},
        {"a payable with less than a cent open",
         "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
         "VALUES ('acme', 3, 'VK', 'Inkoop', 1, 2025, '2025-01-20');"
         "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
         "amount, debit_credit, relation_id, invoice_ref) VALUES ('acme', 3, 1, '1600', '2025-01-20', 'i', '50.00', "
         "'Credit', 'L1', 'I-9'), ('acme', 3, 2, '1600', '2025-01-20', 'b', '49.995', 'Debit', 'L1', 'I-9'), "
         "('acme', 3, 3, '1600', '2025-01-20', 'x', '7', 'Credit', 'L1', ''), "
         "('acme', 3, 4, '1600', '2025-01-20', 'y', '7', 'Credit', NULL, 'I-10')",
         {}},
        {"and made a cent", "UPDATE transaction_lines SET amount = '49.99' WHERE company_id = 'acme' AND transaction_id = 3 "
                            "AND line_nr = 2",
         {{key("L1", "I-9", "1600"), "-0.01"}}},
    };
    for (const auto& step : steps) {
        // The first step has no SQL and checks the lines written before the loop.
        if (!step.sql.empty()) t.exec(step.sql);
        // The hand-written items guard against a mistake that the two queries share, which the
        // comparison with the sum below could not show.
        EXPECT_EQ(kept(t, "acme"), step.expected) << step.what;
        EXPECT_EQ(kept(t, "acme"), summed_from_lines(t, "acme")) << step.what;
        // This has to come after the reads, as they are what clears the company's notes.
        EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM open_items_stale WHERE company_id = 'acme'"), 0) << step.what;
    }
}

// Many writes of every kind, on two companies, in a random order: after each round the
// items kept are the items the lines make, and one company's writes leave the other's
// items as they were.
TEST(OpenItems, AgreeWithTheLinesAfterAnyMixOfWrites) {
    StoreDb t;
    // The fixed seed makes the generator give the same numbers on each run. Values are taken with
    // a plain remainder rather than a standard distribution, whose results may differ between
    // libraries.
    std::mt19937 random(20261216);
    // The list must not be empty, as its size is the divisor.
    const auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    const std::vector<std::string> companies = {"acme", "beta"};
    // Two accounts that count, one outside the ranges and one in range but missing from the chart.
    const std::vector<std::string> accounts = {"1300", "1600", "8000", "1310"};
    const std::vector<std::string> relations = {"'R1'", "'R2'", "NULL"};
    // These are SQL literals with their own quotes, as line() expects them. The last two, an empty
    // reference and NULL, must never make an item.
    const std::vector<std::string> refs = {"'F1'", "'F2'", "'F3'", "''", "NULL"};
    // The 0.004 tests the cent limit: one or two such lines stay under it, while three on the same
    // side make 0.012 and open an item.
    const std::vector<std::string> amounts = {"10.00", "5", "2.50", "0.004", "7.25"};
    const std::vector<std::string> journals = {"VK", "OB"};
    for (const auto& c : companies) chart(t, c);
    // Both companies number their bookings from 1, so the same ids occur in both, and a write or
    // count that forgot the company would touch the wrong one.
    std::map<std::string, std::int64_t> next_tx = {{"acme", 1}, {"beta", 1}};
    for (int round = 0; round < 40; ++round) {
        const std::string c = pick(companies);
        // Taken before the round writes anything, to show afterwards that the other company's
        // items did not move.
        const Items other_before = kept(t, c == "acme" ? "beta" : "acme");
        for (int op = 0; op < 6; ++op) {
            const std::int64_t last = next_tx[c] - 1;
            // Picks an id from 1 up to the last one given out; with last = 3 the remainder is 0 to
            // 2 and the id 1 to 3. Before the first booking it is 0, which matches no row. The id
            // may also belong to a booking already deleted, and then the write changes nothing.
            const std::int64_t some = last > 0 ? 1 + static_cast<std::int64_t>(random() % last) : 0;
            // Two of the seven outcomes insert, so that bookings build up faster than the single
            // delete case removes them.
            switch (random() % 7) {
                case 0:
                case 1: {
                    // The number moves on even if the booking is deleted later, so an id is never
                    // used twice within a company.
                    const std::int64_t tx = next_tx[c]++;
                    // The period is 0, 1 or 2, so some bookings start in period 0 and must not
                    // count.
                    t.exec(fmt::format("INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
                                       "fiscal_year, date) VALUES ('{}', {}, '{}', 'b', {}, 2025, '2025-03-01')",
                                       c, tx, pick(journals), random() % 3));
                    const int lines = 1 + static_cast<int>(random() % 3);
                    for (int n = 1; n <= lines; ++n) {
                        line(t, c, tx, n, pick(accounts), pick(amounts), random() % 2 ? "Debit" : "Credit",
                             pick(relations), pick(refs));
                    }
                    break;
                }
                case 2:
                    // The sum joins each line to its booking, so the lines of a deleted booking
                    // drop out of the expected items.
                    t.exec(fmt::format("DELETE FROM transactions WHERE company_id = '{}' AND id = {}", c, some));
                    break;
                case 3:
                    // When base_amount is set to 3.00 it counts instead of the amount picked
                    // beside it; NULL makes the amount count again.
                    t.exec(fmt::format("UPDATE transaction_lines SET amount = '{}', base_amount = {} WHERE company_id "
                                       "= '{}' AND transaction_id = {} AND line_nr = 1",
                                       pick(amounts), random() % 2 ? "NULL" : "'3.00'", c, some));
                    break;
                case 4:
                    // This rewrites all lines of the booking, so the items they leave and the item
                    // they join both have to be counted again.
                    t.exec(fmt::format("UPDATE transaction_lines SET account_id = '{}', relation_id = {}, invoice_ref = "
                                       "{}, debit_credit = '{}' WHERE company_id = '{}' AND transaction_id = {}",
                                       pick(accounts), pick(relations), pick(refs), random() % 2 ? "Debit" : "Credit",
                                       c, some));
                    break;
                case 5:
                    t.exec(fmt::format("UPDATE transactions SET period_number = {}, journal_id = '{}', is_posted = {} "
                                       "WHERE company_id = '{}' AND id = {}",
                                       random() % 3, pick(journals), random() % 4 == 0 ? 0 : 1, c, some));
                    break;
                default:
                    // One changed journal row decides for all the company's bookings in OB at
                    // once, without a write to any booking or line.
                    t.exec(fmt::format("UPDATE journals SET journal_type = '{}' WHERE company_id = '{}' AND id = 'OB'",
                                       random() % 2 ? "Opening" : "Memorial", c));
                    break;
            }
        }
        // Six writes go by between reads, so one item may have been touched several times before
        // it is counted. The assert stops at the first round that differs, since later rounds
        // build on the same books.
        ASSERT_EQ(kept(t, c), summed_from_lines(t, c)) << "round " << round;
        ASSERT_EQ(kept(t, c == "acme" ? "beta" : "acme"), other_before) << "round " << round;
    }
    // Guards against a test that passes by comparing empty with empty: at least one company must
    // end with an open item.
    EXPECT_GT(summed_from_lines(t, "acme").size() + summed_from_lines(t, "beta").size(), 0U);
}

// Books written before the list was kept get their items at the first read.
TEST(OpenItems, BooksFromAnEarlierBuildGetTheirItemsOnce) {
    StoreDb t;
    chart(t, "acme");
    t.add_transaction("acme", 1);
    line(t, "acme", 1, 1, "1300", "60.50", "Debit", "'R1'", "'F1'");
    // Lowering user_version makes migrate take these books for older ones. The notes are wiped
    // along with the items, because a note left by the insert above would let the next read find
    // the item without any migration.
    t.exec("DELETE FROM open_items_stale; DELETE FROM open_items; PRAGMA user_version = 80");
    // With nothing noted, a read does not go looking through the lines, so the list stays empty
    // although 60.50 is open.
    ASSERT_EQ(kept(t, "acme"), Items{});

    EXPECT_TRUE(migrate(*t.pool));
    EXPECT_EQ(kept(t, "acme"), (Items{{{"R1", "F1", "1300"}, "60.50"}}));

    // The next start leaves the list alone.
    t.exec("DELETE FROM open_items");
    // The items were removed just before, so a migration that ran again and noted them would show
    // up in the count below.
    EXPECT_TRUE(migrate(*t.pool));
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM open_items_stale"), 0);
}

// Books in which an earlier build counted the lines of held or rejected bookings get
// those items computed again, once.
TEST(OpenItems, ItemsOfUnpostedBookingsFromAnEarlierBuildAreCorrectedOnce) {
    StoreDb t;
    chart(t, "acme");
    t.add_transaction("acme", 1);
    line(t, "acme", 1, 1, "1300", "60.50", "Debit", "'R1'", "'F1'");
    t.add_transaction("acme", 2);
    line(t, "acme", 2, 1, "1300", "30.00", "Debit", "'R1'", "'F2'");
    // As an earlier build left them: the held booking's item kept as open, nothing noted.
    t.exec("UPDATE transactions SET is_posted = 0 WHERE company_id = 'acme' AND id = 2");
    // The list is written by hand with F2 at 30.00, although booking 2 is no longer posted, and
    // the notes are cleared so that nothing points at the difference.
    t.exec("DELETE FROM open_items_stale; DELETE FROM open_items; INSERT INTO open_items (company_id, relation_id, "
           "invoice_ref, account_id, balance) VALUES ('acme', 'R1', 'F1', '1300', '60.50'), "
           "('acme', 'R1', 'F2', '1300', '30.00'); PRAGMA user_version = 85");
    // Both items come back as stored: without a note the read takes the kept balance and does not
    // count again.
    ASSERT_EQ(kept(t, "acme").size(), 2U);

    EXPECT_TRUE(migrate(*t.pool));
    // F2 is gone because its only line belongs to an unposted booking, so counting it again gives
    // nothing. F1 keeps its 60.50.
    EXPECT_EQ(kept(t, "acme"), (Items{{{"R1", "F1", "1300"}, "60.50"}}));

    // The next start notes nothing again.
    EXPECT_TRUE(migrate(*t.pool));
    // The read above already used up the notes of the first migration, so any row here would come
    // from the second one.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM open_items_stale"), 0);
}

// An earlier build counted no line of a year's opening: the items an opening names are
// counted again once, at the first start of this build; and a booking moved to another
// fiscal year, which decides whether an opening's line of its item counts, notes its items.
TEST(OpenItems, ItemsOfOpeningsAreNotedOnceAndFollowTheirBookingsYear) {
    StoreDb t;
    chart(t, "acme");
    // Booking 1 is in period 0 of 2026 and booking 2 in period 3 of 2025, so only the item of the
    // first is named by an opening.
    t.add_transaction("acme", 1, 2026, 0);
    line(t, "acme", 1, 1, "1300", "1210.00", "Debit", "'R1'", "'F1'");
    t.add_transaction("acme", 2, 2025, 3);
    line(t, "acme", 2, 1, "1600", "500.00", "Credit", "'R2'", "'P1'");
    t.exec("DELETE FROM open_items_stale; DELETE FROM open_items; PRAGMA user_version = 97");

    EXPECT_TRUE(migrate(*t.pool));
    // The notes are looked at directly. Calling kept() would clear them, and its count skips
    // period 0, so it could not show that the opening's item was noted.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM open_items_stale WHERE relation_id = 'R1' AND invoice_ref = 'F1'"), 1);
    // The total of one shows that R2's item, which no opening names, was left alone.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM open_items_stale"), 1);
    // Cleared by hand, so that a second migration that noted the item again would be seen.
    t.exec("DELETE FROM open_items_stale");
    EXPECT_TRUE(migrate(*t.pool));
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM open_items_stale"), 0);

    // Only the fiscal year changes here; period, journal and lines stay as they were, so the note
    // can only come from the year.
    t.exec("UPDATE transactions SET fiscal_year = 2026 WHERE company_id = 'acme' AND id = 2");
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM open_items_stale WHERE relation_id = 'R2' AND invoice_ref = 'P1'"), 1);
}
