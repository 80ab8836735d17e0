// The ledger services over the real store.

#include <gtest/gtest.h>

#include "journal_test_fixture.hpp"
#include "vorandel/ledger/services.hpp"
#include "vorandel/storage/sqlite_storage.hpp"

using namespace journal_test;

namespace {

class Services : public JournalDb {
protected:
    void SetUp() override {
        JournalDb::SetUp();
        // Built after the base set-up because it works on that fixture's pool_, and for the same
        // reason released before the base tears down.
        storage_ = std::make_unique<SqliteStorage>(pool_);
    }
    void TearDown() override {
        storage_.reset();
        JournalDb::TearDown();
    }
    std::unique_ptr<SqliteStorage> storage_;
};

// Turns a result into text, so a failed comparison shows the error message instead of a bare
// false.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }

}  // namespace

TEST_F(Services, BookingValidatesFirstAndRespectsClosedPeriods) {
    JournalService journals(storage_->journals());
    add_references(booking());
    // The numbers 1 and 2 are handed out in order; the updates and the first delete below rely on
    // them.
    EXPECT_EQ(journals.book_validated_transaction(booking(2024, 4)).value(), 1);
    EXPECT_EQ(journals.book_validated_transaction(booking(2024, 4)).value(), 2);

    exec("INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, end_date, "
         "status) VALUES ('default', 2024, 3, 'Periode 3', '2024-03-01', '2024-03-31', 'Closed')");
    auto closed = journals.book_validated_transaction(booking(2024, 3));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().to_string(), "Period 3 of year 2024 is closed - no mutations allowed");

    // This booking is both unbalanced and in the closed period. The balance message wins, so
    // validation comes before the period check.
    auto unbalanced = booking(2024, 3);
    unbalanced.lines[1].amount = dec("99.99");
    EXPECT_EQ(journals.book_validated_transaction(unbalanced).error().to_string(),
              "Transaction not balanced: debit 100.00 != credit 99.99");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transactions"), 2);

    auto changed = booking(2024, 4, "5.00");
    changed.id = 1;
    EXPECT_EQ(outcome(journals.update_transaction_checked(changed)), "ok");
    // Transaction 2 lies in period 4, where changes are allowed, yet the update is refused because
    // it would move the booking into closed period 3.
    auto into_closed = booking(2024, 3, "5.00");
    into_closed.id = 2;
    EXPECT_EQ(outcome(journals.update_transaction_checked(into_closed)),
              "Period 3 of year 2024 is closed - no mutations allowed");
    EXPECT_EQ(storage_->journals().fetch_transaction("default", 1).value()->lines[0].amount.to_string(), "5.00");
    EXPECT_EQ(outcome(journals.delete_transaction_checked("default", 1)), "ok");
    // An unknown number is no error: deleting what isn't there counts as done.
    EXPECT_EQ(outcome(journals.delete_transaction_checked("default", 999)), "ok");
}

TEST_F(Services, LedgerAccountsNeedIdAndDescription) {
    LedgerService ledger(storage_->accounts());
    LedgerAccount a;
    a.company_id = "default";
    // Text made of blanks counts as empty; the tab below tests the same for the description.
    a.id = "  ";
    a.description = "Kas";
    EXPECT_EQ(outcome(ledger.create_ledger_account(a)), "Validation error: Account ID cannot be empty");
    a.id = "1000";
    a.description = "\t";
    EXPECT_EQ(outcome(ledger.create_ledger_account(a)), "Validation error: Account description cannot be empty");
    a.description = "Kas";
    EXPECT_EQ(outcome(ledger.create_ledger_account(a)), "ok");
    // A duplicate account is caught by the table's unique constraint, so the text comes from
    // SQLite, and the first account stays as it was.
    auto again = ledger.create_ledger_account(a);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().to_string().find("UNIQUE constraint failed"), std::string::npos);
    EXPECT_EQ(ledger.get_ledger_account("default", "1000").value()->description, "Kas");
}

TEST_F(Services, RelationsAreValidatedAndNotCreatedTwice) {
    RelationsService relations(storage_->relations());
    Relation r;
    r.company_id = "default";
    r.id = "C042";
    r.name = " ";
    r.tax_registration_country = "NL";
    EXPECT_EQ(outcome(relations.create_relation_checked(r)), "Validation error: Relation name cannot be empty");
    r.name = "Klant BV";
    EXPECT_EQ(outcome(relations.create_relation_checked(r)), "ok");
    // Unlike a duplicate ledger account, an existing relation gives a worded message rather than
    // SQLite's constraint error.
    EXPECT_EQ(outcome(relations.create_relation_checked(r)), "Already exists: Relation with id 'C042'");
    EXPECT_TRUE(relations.has_relation("default", "C042").value());
    EXPECT_EQ(outcome(relations.remove_relation("default", "nope")), "ok");
}
