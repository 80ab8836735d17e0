/*
 * Tests the SQLite journal store: journals, bookings with their lines, numbering, closed periods,
 * unknown references and the reading of stored text. Tests mostly write through store_ and then
 * look at the result by fetching or by counting rows in plain SQL, which shows that a refused
 * write left nothing behind. Plain SQL also plants values for the store to read back, such as a
 * misspelt status. Bookings are numbered from 1 per company, so the order of calls within a test
 * fixes the ids it expects. A booking needs its journal and accounts first, hence the
 * add_references calls before direct writes.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "journal_test_fixture.hpp"

using namespace journal_test;

namespace {

// Looked for inside the storage error, not compared with the whole of it, so text around it may
// vary.
constexpr const char* kNoCompany = "company_id does not reference an existing company";

class JournalStoreTest : public JournalDb {
protected:
    // The status is stored as given, so a test can plant one the store can't read. The dates are
    // the same January for each period: a March booking is still refused when period 3 is closed,
    // which shows that the guard goes by year and number and not by date.
    void add_period(std::int32_t year, int period, const char* status) {
        exec("INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, end_date, "
             "status) VALUES ('default', " + std::to_string(year) + ", " + std::to_string(period) + ", 'p', "
             "'2024-01-01', '2024-01-31', '" + status + "')",
             /*unchecked=*/true);
    }
    // Counts the rows of all companies, so zero means that nothing at all was stored.
    std::int64_t transaction_rows() { return scalar("SELECT COUNT(*) FROM transactions"); }
    std::int64_t line_rows() { return scalar("SELECT COUNT(*) FROM transaction_lines"); }
};

TEST_F(JournalStoreTest, JournalsInsertFetchListUpdateAndRefuseDuplicates) {
    ASSERT_TRUE(store_->insert_journal({"default", "MEMO", "Memoriaal", JournalType::Memorial}));
    ASSERT_TRUE(store_->insert_journal({"default", "BANK", "Bank", JournalType::Bank}));

    auto memo = store_->fetch_journal("default", "MEMO");
    ASSERT_TRUE(memo && *memo);
    EXPECT_EQ((*memo)->description, "Memoriaal");
    EXPECT_EQ((*memo)->journal_type, JournalType::Memorial);
    EXPECT_EQ(store_->fetch_journal("default", "memo").value(), std::nullopt);  // ids are case-sensitive

    auto list = store_->list_journals("default");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2U);
    // MEMO was inserted first, so this order comes from the id and not from insertion.
    EXPECT_EQ((*list)[0].id, "BANK");
    EXPECT_EQ((*list)[1].id, "MEMO");

    ASSERT_TRUE(store_->update_journal({"default", "MEMO", "Memorial", JournalType::Opening}));
    EXPECT_EQ(store_->fetch_journal("default", "MEMO").value()->journal_type, JournalType::Opening);
    // An update never creates a journal: the missing id is reported as NotFound, and the fetch
    // below confirms that no row appeared.
    auto missing = store_->update_journal({"default", "NONE", "x", JournalType::Cash});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().get<error_case::NotFound>(), nullptr) << missing.error().to_string();
    EXPECT_EQ(store_->fetch_journal("default", "NONE").value(), std::nullopt);

    // A duplicate is caught by the table's own key and reaches the caller as a storage error
    // carrying SQLite's text, not as a validation error.
    auto dup = store_->insert_journal({"default", "MEMO", "again", JournalType::Memorial});
    EXPECT_NE(storage_message(dup).find("UNIQUE constraint failed: journals.company_id, journals.id"),
              std::string::npos)
        << storage_message(dup);
    auto orphan = store_->insert_journal({"nobody", "MEMO", "x", JournalType::Memorial});
    EXPECT_NE(storage_message(orphan).find(kNoCompany), std::string::npos) << storage_message(orphan);
}

TEST_F(JournalStoreTest, DeleteJournalIfUnusedRefusesWhileTransactionsUseIt) {
    ASSERT_TRUE(store_->insert_journal({"default", "MEMO", "Memoriaal", JournalType::Memorial}));
    const auto id = book(booking());

    auto refused = store_->delete_journal_if_unused("default", "MEMO");
    ASSERT_FALSE(refused);
    const auto* v = refused.error().get<error_case::Validation>();
    ASSERT_NE(v, nullptr) << refused.error().to_string();
    EXPECT_EQ(v->message, "Cannot delete journal 'MEMO': 1 transactions exist");
    EXPECT_TRUE(store_->fetch_journal("default", "MEMO").value().has_value());

    // The refusal depends on the bookings present now, so removing the only one frees the journal.
    ASSERT_TRUE(store_->delete_transaction("default", id));
    EXPECT_TRUE(store_->delete_journal_if_unused("default", "MEMO"));
    EXPECT_EQ(store_->fetch_journal("default", "MEMO").value(), std::nullopt);
    // A missing journal is an error here, whereas deleting a missing transaction succeeds.
    auto ghost = store_->delete_journal_if_unused("default", "GHOST");
    ASSERT_FALSE(ghost);
    EXPECT_NE(ghost.error().get<error_case::NotFound>(), nullptr) << ghost.error().to_string();
}

TEST_F(JournalStoreTest, NumbersStartAtOneAndRunPerCompany) {
    EXPECT_EQ(book(booking(2024, 3)), 1);
    EXPECT_EQ(book(booking(2025, 1)), 2);  // across years and journals
    // Drawing a number uses it up even when no booking follows, so the next booking gets 4. The
    // journal "ANY" and the year 1999 make no difference: the company alone picks the sequence.
    EXPECT_EQ(store_->next_transaction_id("default", "ANY", 1999).value(), 3);
    EXPECT_EQ(book(booking()), 4);

    ASSERT_TRUE(ensure_company_row(*pool_, "acme", "Acme"));
    // The default company stands at 4 by now, yet acme starts at 1.
    EXPECT_EQ(book(booking(2024, 3, "5.00", "acme")), 1);

    auto draw = store_->next_transaction_id("nobody", "MEMO", 2024);
    EXPECT_NE(storage_message(draw).find(kNoCompany), std::string::npos) << storage_message(draw);
    // This company has no journal MEMO either, but the error names the company, so that failure
    // has to surface ahead of the one for the journal.
    auto insert = store_->insert_transaction_with_lines(booking(2024, 3, "1.00", "nobody"));
    EXPECT_NE(storage_message(insert).find(kNoCompany), std::string::npos) << storage_message(insert);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transactions WHERE company_id = 'nobody'"), 0);
}

TEST_F(JournalStoreTest, FailedBookingLeavesNothingAndUsesUpNoNumber) {
    auto t = booking();
    add_references(t);
    t.lines[1].line_nr = 1;  // duplicate line number
    auto r = store_->insert_transaction_with_lines(t);
    EXPECT_NE(storage_message(r).find("UNIQUE constraint failed: transaction_lines"), std::string::npos)
        << storage_message(r);
    EXPECT_EQ(transaction_rows(), 0);
    EXPECT_EQ(line_rows(), 0);
    EXPECT_EQ(book(booking()), 1);  // the number is drawn inside the rolled-back transaction
}

TEST_F(JournalStoreTest, BookingIntoClosedPeriodIsRefusedAndStoresNothing) {
    add_period(2024, 3, "Closed");
    add_period(2024, 4, "Open");
    // These calls go straight to the store, so the journal and accounts must exist or the accepted
    // bookings below would be refused for them.
    add_references(booking());

    auto refused = store_->book_transaction_in_open_period(booking(2024, 3));
    ASSERT_FALSE(refused);
    const auto* pc = refused.error().get<error_case::PeriodClosed>();
    ASSERT_NE(pc, nullptr) << refused.error().to_string();
    EXPECT_EQ(pc->year, 2024);
    EXPECT_EQ(pc->period, 3);
    EXPECT_EQ(transaction_rows(), 0);
    EXPECT_EQ(line_rows(), 0);
    // Not even a sequence row remains after the refusal, which is why the first accepted booking
    // below gets number 1.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sequences"), 0);

    // Only a row that matches both year and number can close a period. With 2024/3 closed, 2024/4
    // is open by its row, 2024/5 is open for want of one, and 2023/3 shares no more than the
    // number.
    EXPECT_EQ(store_->book_transaction_in_open_period(booking(2024, 4)).value(), 1);
    EXPECT_EQ(store_->book_transaction_in_open_period(booking(2024, 5)).value(), 2);  // no period row
    EXPECT_EQ(store_->book_transaction_in_open_period(booking(2023, 3)).value(), 3);  // other year
}

TEST_F(JournalStoreTest, ReplaceAndDeleteAreGuardedByThePeriod) {
    add_period(2024, 3, "Open");
    add_period(2024, 4, "Open");
    const auto in_three = book(booking(2024, 3));
    const auto in_four = book(booking(2024, 4));
    const auto other = book(booking(2024, 4));
    // Closed only after the bookings are in, which is how a booking comes to lie in a closed
    // period. Period 4 stays open, so each refused replace below has one open and one closed side.
    exec("UPDATE fiscal_periods SET status = 'Closed' WHERE period_number = 3");

    // Moving a booking into the closed period is refused and changes nothing.
    auto moved = booking(2024, 3, "7.00");
    moved.id = in_four;
    auto r = store_->replace_transaction_in_open_period(moved);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<error_case::PeriodClosed>());
    // The fetch checks period and amount together: neither the row nor its lines may have taken
    // anything from the refused version.
    auto kept = store_->fetch_transaction("default", in_four).value().value();
    EXPECT_EQ(kept.period_number, 4);
    EXPECT_EQ(kept.lines[0].amount.to_string(), "100.00");

    // Moving a booking out of the closed period is refused too: closed books stay as they are.
    auto out_of_closed = booking(2024, 4, "8.00");
    out_of_closed.id = in_three;
    auto out = store_->replace_transaction_in_open_period(out_of_closed);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is<error_case::PeriodClosed>());
    EXPECT_EQ(store_->fetch_transaction("default", in_three).value()->period_number, 3);

    // The caller passes only an id, so the year and period in the error must come from the stored
    // booking.
    auto del = store_->delete_transaction_in_open_period("default", in_three);
    ASSERT_FALSE(del);
    const auto* pc = del.error().get<error_case::PeriodClosed>();
    ASSERT_NE(pc, nullptr) << del.error().to_string();
    EXPECT_EQ(pc->year, 2024);
    EXPECT_EQ(pc->period, 3);
    EXPECT_TRUE(store_->fetch_transaction("default", in_three).value().has_value());

    EXPECT_TRUE(store_->delete_transaction_in_open_period("default", other));
    EXPECT_EQ(store_->fetch_transaction("default", other).value(), std::nullopt);
    // Deleting an id that isn't there succeeds and changes nothing; of the three bookings, only
    // the one deleted above is gone.
    EXPECT_TRUE(store_->delete_transaction_in_open_period("default", 999));
    EXPECT_EQ(transaction_rows(), 2);
}

TEST_F(JournalStoreTest, UnknownPeriodStatusIsAStorageError) {
    // Status names are matched by case: "Closed" is known and "closed" is not. An unknown one must
    // stop the write, since taking it for open would let bookings into a period meant to be shut.
    add_period(2024, 3, "closed");
    // No journal or accounts are added, and the error is still about the status, so the period is
    // judged before the references.
    const auto t = booking(2024, 3);
    EXPECT_EQ(storage_message(store_->book_transaction_in_open_period(t)), "Invalid period status: closed");
    EXPECT_EQ(storage_message(store_->replace_transaction_in_open_period(t)), "Invalid period status: closed");
    EXPECT_EQ(transaction_rows(), 0);
}

TEST_F(JournalStoreTest, ConcurrentBookingsGetDistinctGaplessNumbers) {
    constexpr int kBookings = 50;
    std::atomic<int> next{0};
    std::mutex mutex;
    std::vector<std::int64_t> numbers;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    // Done once before the threads start, so that they compete over bookings and numbers and not
    // over creating the same journal and accounts.
    add_references(booking());
    for (int w = 0; w < 8; ++w) {
        threads.emplace_back([&] {
            // The shared counter deals out each i once. Every worker stops at its first value of
            // 50 or more, so next ends at 58 after 50 bookings by 8 workers.
            for (int i = next++; i < kBookings; i = next++) {
                // Even and odd values take the two write paths, which must draw from the same
                // sequence.
                auto r = i % 2 == 0 ? store_->insert_transaction_with_lines(booking())
                                    : store_->book_transaction_in_open_period(booking());
                // Taken only after the store call has returned. The lock guards the two vectors;
                // held any earlier, it would line the bookings up and nothing would run
                // concurrently.
                std::lock_guard lock(mutex);
                if (r) {
                    numbers.push_back(*r);
                } else {
                    failures.push_back(r.error().to_string());
                }
            }
        });
    }
    for (auto& t : threads) t.join();

    // The message is evaluated only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(failures.empty()) << failures.front();
    // Threads finish in no fixed order, hence the sort. Comparing with 1 to 50 then catches a
    // repeated number as well as a skipped one.
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::int64_t> expected(kBookings);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(transaction_rows(), kBookings);
    EXPECT_EQ(line_rows(), 2 * kBookings);
}

TEST_F(JournalStoreTest, FetchRoundTripsEveryFieldAndOrdersLinesByNumber) {
    auto t = booking();
    t.currency = "USD";
    t.exchange_rate = dec("1.0850");
    // There is no booking 7: the reference is stored as given and not checked against existing
    // transactions.
    t.reverses_id = 7;
    auto full = line(10, "1300", "1234.50", DebitCredit::Debit);
    full.doc_ref = "DOC-1";
    full.relation_id = "K-001";
    full.invoice_ref = "2024-017";
    full.base_amount = dec("1339.43");
    // Differs from the booking's own date, 2024-03-15, so reading one in place of the other would
    // show.
    full.effective_date = day("2024-02-29");
    // Given as 10, then 2, so neither the order of insertion nor a comparison as text would return
    // them as expected.
    t.lines = {full, line(2, "8000", "1234.50", DebitCredit::Credit)};
    const auto id = book(t);

    auto got = store_->fetch_transaction("default", id).value().value();
    EXPECT_EQ(got.company_id, "default");
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.journal_id, "MEMO");
    EXPECT_EQ(got.period_number, 3);
    EXPECT_EQ(got.fiscal_year, 2024);
    EXPECT_EQ(got.date, day("2024-03-15"));
    EXPECT_EQ(got.currency, "USD");
    ASSERT_TRUE(got.exchange_rate);
    // Compared as text because the trailing zero matters: 1.085 would be the same number but not
    // what was stored.
    EXPECT_EQ(got.exchange_rate->to_string(), "1.0850");
    EXPECT_EQ(got.reverses_id, 7);
    ASSERT_EQ(got.lines.size(), 2U);
    EXPECT_EQ(got.lines[0].line_nr, 2);  // 2 before 10, numerically
    EXPECT_EQ(got.lines[0].doc_ref, std::nullopt);
    EXPECT_EQ(got.lines[0].relation_id, std::nullopt);
    EXPECT_EQ(got.lines[0].invoice_ref, std::nullopt);
    EXPECT_EQ(got.lines[0].base_amount, std::nullopt);
    EXPECT_EQ(got.lines[0].debit_credit, DebitCredit::Credit);
    const auto& l = got.lines[1];
    EXPECT_EQ(l.line_nr, 10);
    EXPECT_EQ(l.account_id, "1300");
    EXPECT_EQ(l.amount.to_string(), "1234.50");
    EXPECT_EQ(l.debit_credit, DebitCredit::Debit);
    EXPECT_EQ(l.effective_date, day("2024-02-29"));
    EXPECT_EQ(l.description, "line 10");
    EXPECT_EQ(l.doc_ref, "DOC-1");
    EXPECT_EQ(l.relation_id, "K-001");
    EXPECT_EQ(l.invoice_ref, "2024-017");
    ASSERT_TRUE(l.base_amount);
    EXPECT_EQ(l.base_amount->to_string(), "1339.43");

    EXPECT_EQ(store_->fetch_transaction("default", 999).value(), std::nullopt);
    // The same number under another company finds nothing, because the company is part of a
    // booking's identity.
    EXPECT_EQ(store_->fetch_transaction("other", id).value(), std::nullopt);
}

TEST_F(JournalStoreTest, CurrencyIsStoredAsEurWhenAbsentAndReadBackAbsentForEur) {
    struct Case {
        std::optional<std::string> given;
        const char* stored;
        std::optional<std::string> read;
    };
    // An explicit "EUR" and no currency end up the same in the table, so a reader can't tell them
    // apart afterwards.
    const Case cases[] = {{std::nullopt, "EUR", std::nullopt}, {"EUR", "EUR", std::nullopt}, {"USD", "USD", "USD"}};
    for (const auto& c : cases) {
        auto t = booking();
        t.currency = c.given;
        const auto id = book(t);
        SCOPED_TRACE(c.stored);
        // The comparison runs in SQL because scalar returns a number. A NULL currency would not
        // give 1, so this also shows that the default was really written.
        EXPECT_EQ(scalar("SELECT currency = '" + std::string(c.stored) + "' FROM transactions WHERE id = " +
                         std::to_string(id)),
                  1);
        EXPECT_EQ(store_->fetch_transaction("default", id).value()->currency, c.read);
    }
}

TEST_F(JournalStoreTest, TolerantColumnsReadUnreadableValuesAsAbsent) {
    auto t = booking();
    t.currency = "USD";
    t.exchange_rate = dec("1.1");
    t.reverses_id = 3;
    t.lines[0].base_amount = dec("110.00");
    const auto id = book(t);
    // SQLite would turn the text 'x' into 0 when asked for an integer, so an absent value here
    // means the store doesn't accept that conversion as an id.
    exec("UPDATE transactions SET currency = '', exchange_rate = 'n/a', reverses_id = 'x'");
    exec("UPDATE transaction_lines SET base_amount = 'junk'");

    auto got = store_->fetch_transaction("default", id).value().value();
    EXPECT_EQ(got.currency, std::nullopt);
    EXPECT_EQ(got.exchange_rate, std::nullopt);
    EXPECT_EQ(got.reverses_id, std::nullopt);
    EXPECT_EQ(got.lines[0].base_amount, std::nullopt);
    // The damaged base amount must not affect its neighbours: the line is still returned with its
    // amount intact.
    EXPECT_EQ(got.lines[0].amount.to_string(), "100.00");
}

TEST_F(JournalStoreTest, UndecodableRowsFailWithTheirMessages) {
    struct Case {
        const char* sql;
        const char* message;  // exact, or a prefix when `prefix_only`
        bool prefix_only;
    };
    // In contrast to the tolerant columns, these four have no absent reading, so one bad value
    // fails the whole fetch. '2024-02-30' has the right form but is no calendar day, and is
    // refused like 'yesterday'.
    const Case cases[] = {
        {"UPDATE transaction_lines SET debit_credit = 'debit' WHERE line_nr = 2", "Invalid debit_credit: debit", false},
        {"UPDATE transaction_lines SET amount = '12,50' WHERE line_nr = 2", "Invalid amount in DB: ", true},
        {"UPDATE transaction_lines SET effective_date = 'yesterday' WHERE line_nr = 1", "Invalid date in DB: ", true},
        {"UPDATE transactions SET date = '2024-02-30'", "Invalid date in DB: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // The updates name no transaction, so the previous case's booking has to go before a fresh
        // one is damaged.
        exec("DELETE FROM transactions");
        const auto id = book(booking());
        exec(c.sql, /*unchecked=*/true);
        const auto message = storage_message(store_->fetch_transaction("default", id));
        if (c.prefix_only) {
            // The size check requires something after the prefix, so an error that stops at the
            // colon fails.
            EXPECT_TRUE(message.starts_with(c.message) && message.size() > std::string(c.message).size()) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }

    exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'B', 'x', 'bank')",
         /*unchecked=*/true);
    EXPECT_EQ(storage_message(store_->fetch_journal("default", "B")), "Unknown journal type in DB: bank");
    // One unreadable journal fails the whole list; it is not left out silently.
    EXPECT_EQ(storage_message(store_->list_journals("default")), "Unknown journal type in DB: bank");
}

TEST_F(JournalStoreTest, ReplaceRewritesTheRowAndAllItsLines) {
    auto t = booking();
    t.currency = "USD";
    t.exchange_rate = dec("1.1");
    t.reverses_id = 5;
    t.lines.push_back(line(3, "1600", "0.00", DebitCredit::Debit));
    const auto id = book(t);
    // Set to 0 by hand so that a replace which reset the posting state would be noticed.
    exec("UPDATE transactions SET is_posted = 0");

    // Carries no currency, rate or reverses_id. The first two are overwritten with nothing, while
    // the stored reverses_id survives, so an absent field doesn't mean the same for all three.
    Transaction next = booking(2024, 4, "250.00");
    next.id = id;
    next.description = "corrected";
    ASSERT_TRUE(store_->replace_transaction_with_lines(next));

    auto got = store_->fetch_transaction("default", id).value().value();
    EXPECT_EQ(got.description, "corrected");
    EXPECT_EQ(got.period_number, 4);
    EXPECT_EQ(got.currency, std::nullopt);
    EXPECT_EQ(got.exchange_rate, std::nullopt);  // a replace without a rate clears it
    EXPECT_EQ(got.reverses_id, 5);               // kept
    ASSERT_EQ(got.lines.size(), 2U);             // line 3 is gone
    EXPECT_EQ(got.lines[0].amount.to_string(), "250.00");
    EXPECT_EQ(line_rows(), 2);
    EXPECT_EQ(scalar("SELECT is_posted FROM transactions"), 0);  // posting state kept

    // A missing transaction: with lines the foreign key refuses and nothing is kept;
    // without lines nothing happens.
    Transaction ghost = booking();
    ghost.id = 99;
    auto r = store_->replace_transaction_with_lines(ghost);
    EXPECT_NE(storage_message(r).find("FOREIGN KEY constraint failed"), std::string::npos) << storage_message(r);
    ghost.lines.clear();
    EXPECT_TRUE(store_->replace_transaction_with_lines(ghost));
    EXPECT_EQ(transaction_rows(), 1);
    EXPECT_EQ(line_rows(), 2);
}

TEST_F(JournalStoreTest, DeleteRemovesTheTransactionWithItsLines) {
    const auto keep = book(booking());
    const auto gone = book(booking());
    ASSERT_TRUE(store_->delete_transaction("default", gone));
    EXPECT_EQ(store_->fetch_transaction("default", gone).value(), std::nullopt);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = " + std::to_string(gone)), 0);
    EXPECT_EQ(line_rows(), 2);
    EXPECT_TRUE(store_->delete_transaction("default", 12345));
    EXPECT_TRUE(store_->fetch_transaction("default", keep).value().has_value());
    // Number 2 was the highest and its row is gone, so counting on from the highest stored id
    // would give 2 again. The 3 shows that the sequence is kept apart from the rows.
    EXPECT_EQ(book(booking()), 3);  // a deleted number is never handed out again
}

// Every write of a booking refuses a journal, account or relation the company does not
// have, before anything lands: no rows, no number used up, the stored version kept.
TEST_F(JournalStoreTest, WritesRefuseJournalsAndAccountsTheCompanyDoesNotHave) {
    ASSERT_TRUE(ensure_company_row(*pool_, "acme", "Acme"));
    // Supplies the journal and accounts a plain booking names, so that each case below fails only
    // for what it changes.
    add_references(booking());
    // acme's own 9999 does not make it an account of company default.
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) "
         "VALUES ('acme', '9999', 'elsewhere', 'Balance')");
    exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R-ACME', 'elsewhere')");

    // Turns any outcome into text: a success or another kind of error becomes a marker in angle
    // brackets, so a failed comparison shows what happened instead.
    const auto validation = [](const auto& r) -> std::string {
        if (r.has_value()) return "<succeeded>";
        const auto* v = r.error().template get<error_case::Validation>();
        return v ? v->message : "<not Validation: " + r.error().to_string() + ">";
    };
    auto unknown_journal = booking();
    unknown_journal.journal_id = "MEMOO";
    auto unknown_account = booking();
    unknown_account.lines[1].account_id = "9999";
    auto both_lines_unknown = booking();
    both_lines_unknown.lines[0].account_id = "1001";
    both_lines_unknown.lines[1].account_id = "9999";
    auto unknown_relation = booking();
    unknown_relation.lines[0].relation_id = "";  // names none
    unknown_relation.lines[1].relation_id = "R-ACME";
    // Holds pointers to the bookings above, which must stay in place and unchanged because both
    // loops use them.
    const struct {
        const Transaction* t;
        const char* message;
    } cases[] = {
        {&unknown_journal, "error.journal_not_found|journal_id=MEMOO"},
        {&unknown_account, "error.account_not_found|account_id=9999"},
        {&both_lines_unknown, "error.account_not_found|account_id=1001"},  // the first line's
        {&unknown_relation, "error.relation_not_found|relation_id=R-ACME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(validation(store_->insert_transaction_with_lines(*c.t)), c.message);
        EXPECT_EQ(validation(store_->book_transaction_in_open_period(*c.t)), c.message);
        // The write that callers run inside their own transaction (reversals, recurring runs).
        auto inside = with_transaction<std::int64_t>(*pool_, [&](SQLite::Database& db) {
            return SqliteJournalStore::insert_transaction_rows_in(db, *c.t);
        });
        EXPECT_EQ(validation(inside), c.message);
    }
    EXPECT_EQ(transaction_rows(), 0);
    EXPECT_EQ(line_rows(), 0);
    // This booking becomes number 1, the one the replaces below aim at.
    EXPECT_EQ(book(booking()), 1);  // no number was used up

    // A replace is refused the same way and leaves the stored booking as it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Transaction changed = *c.t;
        changed.id = 1;
        // A marker: had any part of a refused replace landed, the description read back below
        // would no longer be "booking".
        changed.description = "changed";
        EXPECT_EQ(validation(store_->replace_transaction_with_lines(changed)), c.message);
        EXPECT_EQ(validation(store_->replace_transaction_in_open_period(changed)), c.message);
    }
    const auto kept = store_->fetch_transaction("default", 1).value().value();
    EXPECT_EQ(kept.description, "booking");
    EXPECT_EQ(kept.journal_id, "MEMO");
    ASSERT_EQ(kept.lines.size(), 2U);
    EXPECT_EQ(kept.lines[1].account_id, "8000");
}

TEST_F(JournalStoreTest, MissingLedgerAccountsAnswersEachUnknownIdOnceInOrder) {
    add_references(booking());
    // More ids than one statement binds, with repeats and the two known ones far apart.
    std::vector<std::string> ids;
    // Gives X0 to X699 and then X0 to X499 again, so 500 of the ids come twice, with the repeats
    // far from their first mention.
    for (int i = 0; i < 1200; ++i) ids.push_back("X" + std::to_string(i % 700));
    ids.insert(ids.begin() + 3, "8000");
    ids.push_back("1000");
    auto missing = with_connection<std::vector<std::string>>(
        *pool_, [&](SQLite::Database& db) { return missing_ledger_accounts(db, "default", ids); });
    ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
    // With 1202 ids asked for, 700 are distinct and unknown. Had 1000 or 8000 been reported, or a
    // repeat counted twice, the size would be larger.
    ASSERT_EQ(missing->size(), 700U);
    EXPECT_EQ(missing->front(), "X0");
    EXPECT_EQ(missing->back(), "X699");
    EXPECT_EQ(std::count(missing->begin(), missing->end(), "8000"), 0);

    auto journals = with_connection<std::vector<std::string>>(*pool_, [&](SQLite::Database& db) {
        // MEMO exists and BANK doesn't; each is asked for twice, and BANK must be answered once.
        return missing_journals(db, "default", {"MEMO", "BANK", "MEMO", "BANK"});
    });
    ASSERT_TRUE(journals.has_value());
    EXPECT_EQ(*journals, std::vector<std::string>{"BANK"});
}

}  // namespace

// Every line carries its booking's date (the relation's history is read by it), however
// the line or the booking is written, and books of an earlier build get it once.
TEST_F(JournalStoreTest, EveryLineCarriesItsBookingsDate) {
    // Counts lines whose date differs from their booking's. IS NOT treats NULL as a value, so a
    // line without a date counts too; with <> the comparison would be NULL and the line would be
    // missed.
    const auto lines_off_date = [&] {
        return scalar(
            "SELECT COUNT(*) FROM transaction_lines l JOIN transactions t ON t.company_id = l.company_id AND "
            "t.id = l.transaction_id WHERE l.booking_date IS NOT t.date");
    };
    const auto id = book(booking());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transaction_lines WHERE booking_date = '2024-03-15'"), 2);

    Transaction moved = booking(2024, 4);
    moved.id = id;
    moved.date = day("2024-04-02");
    ASSERT_TRUE(store_->replace_transaction_with_lines(moved));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transaction_lines WHERE booking_date = '2024-04-02'"), 2);

    const std::string tx = std::to_string(id);
    // From here on the rows are written with plain SQL, past the store, so the database itself has
    // to keep the dates equal. This first write must reach both lines already there.
    exec("UPDATE transactions SET date = '2024-04-03' WHERE id = " + tx);
    exec("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
         "description, amount, debit_credit) VALUES ('default', " + tx + ", 3, '1000', '2024-01-01', 'x', '0.00', "
         "'Debit')");
    // A date given outright is overruled as well: the line must end up with its booking's date and
    // not 1999-12-31.
    exec("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
         "description, amount, debit_credit, booking_date) VALUES ('default', " + tx + ", 4, '1000', '2024-01-01', "
         "'x', '0.00', 'Debit', '1999-12-31')");
    exec("UPDATE transaction_lines SET booking_date = '1999-12-31' WHERE line_nr = 1");
    // Covers all four ways in: the two lines that followed the booking, one of them also updated
    // by hand, the line inserted without a date and the one inserted with a wrong date.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transaction_lines WHERE booking_date = '2024-04-03'"), 4);
    EXPECT_EQ(lines_off_date(), 0);

    // As an earlier build left them: no dates on the lines.
    exec("DROP TRIGGER trg_transaction_lines_booking_date_update");
    // The version is set back too, because it is what tells migrate that these books still need
    // the later steps.
    exec("UPDATE transaction_lines SET booking_date = NULL; PRAGMA user_version = 81");
    // Makes sure the dates are really gone; otherwise the check after the migration would pass
    // without proving anything.
    ASSERT_EQ(lines_off_date(), 4);
    EXPECT_TRUE(migrate(*pool_));
    EXPECT_EQ(lines_off_date(), 0);
    // The trigger dropped above must be back, or later changes to a line could part it from its
    // booking's date again.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_transaction_lines_booking_date_update'"), 1);
}
