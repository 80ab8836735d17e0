// Session clean-up and the daily debit-equals-credit check.

#include "vorandel/web/maintenance_jobs.hpp"

#include <gtest/gtest.h>

#include "jobs_fixture.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/integrity_check.hpp"

using namespace vorandel;
using namespace vorandel::web;
using jobs_testing::JobsDb;
using jobs_testing::LogCapture;
using namespace std::chrono_literals;

namespace {

// The 250 ms make the fraction of a second visible in stored timestamps. The tests below expect
// exactly 2025-06-01T12:00:00.250+00:00, so a changed value here has to be carried into those
// texts.
const SystemTime kNow = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1} + 12h + 250ms;

// Sessions share the one user u1. OR IGNORE lets a test call this repeatedly without the second
// insert of that user failing. The arguments are pasted into the SQL as they are, so they must not
// contain a single quote.
void add_session(JobsDb& db, const std::string& id, const std::string& expires_at) {
    db.exec("INSERT OR IGNORE INTO users (id, username, password_hash, display_name, role) "
            "VALUES ('u1', 'anna', 'x', 'Anna', 'Admin')");
    db.exec(fmt::format("INSERT INTO sessions (id, user_id, expires_at) VALUES ('{}', 'u1', '{}')", id, expires_at));
}

}  // namespace

TEST(SessionCleanup, RemovesOnlyExpiredSessions) {
    JobsDb db;
    add_session(db, "old1", format_rfc3339(kNow - 1s));
    add_session(db, "old2", format_rfc3339(kNow - 48h));
    // One millisecond before kNow, that is 12:00:00.249 against 12:00:00.250. A comparison in
    // whole seconds would see both as equal and leave this row behind.
    add_session(db, "old3", format_rfc3339(kNow - 1ms));
    add_session(db, "valid", format_rfc3339(kNow + 1h));
    LogCapture log;

    auto removed = cleanup_expired_sessions(*db.pool, kNow);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(*removed, 3);
    EXPECT_EQ(db.text("SELECT group_concat(id) FROM sessions"), "valid");
    EXPECT_TRUE(log.has("info|Cleaned up 3 expired sessions"));
}

// The boundary is strict: a session goes when its expiry lies before the given time, not when it
// equals it. With nothing removed the job succeeds with 0 and stays silent instead of logging a
// count of zero.
TEST(SessionCleanup, ASessionExpiringThisVeryMomentStaysAndNothingIsLogged) {
    JobsDb db;
    add_session(db, "now", format_rfc3339(kNow));  // 2025-06-01T12:00:00.250+00:00
    LogCapture log;
    auto removed = cleanup_expired_sessions(*db.pool, kNow);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, 0);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sessions"), 1);
    EXPECT_FALSE(log.has("Cleaned up"));
}

TEST(IntegrityCheck, RecordsEachCompanysDifferenceAndWarnsWhenOff) {
    JobsDb db;
    // Lines are numbered from 1 in the order given. The debit exceeds the credit by 50.00 here,
    // while the 100.00 of beta below is matched by 60.00 + 40.00.
    db.book("acme", 1, {{"Debit", "150.00"}, {"Credit", "100.00"}});
    db.book("beta", 1, {{"Debit", "100.00"}, {"Credit", "60.00"}, {"Credit", "40.00"}});
    LogCapture log;

    const auto checked = storage::run_balance_check(*db.pool, kNow);
    EXPECT_EQ(checked.size(), 4u);  // default, system, acme, beta

    EXPECT_EQ(db.setting("acme", "integrity_off_amount"), "50.00");
    EXPECT_EQ(db.setting("acme", "integrity_last_check"), "2025-06-01T12:00:00.250+00:00");
    EXPECT_TRUE(log.has("warning|DB-integrity check: company 'acme' off by 50.00 (debit 150.00 vs credit 100.00)"));

    // A difference worked out from lines keeps their two decimals, 100.00 - 100.00 = 0.00. A
    // company without lines gets the bare "0" expected further down. The settings are compared as
    // text, so the two forms are not interchangeable.
    EXPECT_EQ(db.setting("beta", "integrity_off_amount"), "0.00");
    EXPECT_FALSE(log.has("company 'beta'"));
    // Companies without lines, the pseudo-companies included.
    EXPECT_EQ(db.setting("default", "integrity_off_amount"), "0");
    EXPECT_EQ(db.setting("system", "integrity_off_amount"), "0");
    EXPECT_EQ(db.setting("system", "integrity_last_check"), "2025-06-01T12:00:00.250+00:00");
    EXPECT_EQ(log.count("warning|"), 1);

    // The figures are returned per company, for the on-demand check.
    const auto acme = storage::check_company_balance(*db.pool, "acme", kNow + 1h);
    ASSERT_TRUE(acme.has_value()) << acme.error().message;
    EXPECT_EQ(acme->debit_total.to_string(), "150.00");
    EXPECT_EQ(acme->credit_total.to_string(), "100.00");
    EXPECT_EQ(acme->difference.to_string(), "50.00");
    EXPECT_FALSE(acme->balanced());
    // An existing row keeps its description; only the value changes.
    db.exec("UPDATE settings SET description = 'kept' WHERE company_id = 'acme' AND key = 'integrity_off_amount'");
    // A booking with a single credit line brings acme to 150.00 against 150.00. The check for one
    // company stores its result just as the full pass does, which is why the setting then reads
    // 0.00.
    db.book("acme", 2, {{"Credit", "50.00"}});
    ASSERT_TRUE(storage::check_company_balance(*db.pool, "acme", kNow + 2h).has_value());
    EXPECT_EQ(db.setting("acme", "integrity_off_amount"), "0.00");
    EXPECT_EQ(db.text("SELECT description FROM settings WHERE company_id = 'acme' AND key = 'integrity_off_amount'"),
              "kept");
}

TEST(IntegrityCheck, AnUnreadableAmountIsReportedNotCountedAsZero) {
    JobsDb db;
    // Balanced if the bad line counted as zero; it does not.
    db.book("acme", 1, {{"Debit", "100.00"}, {"Credit", "100.00"}, {"Debit", "12,50"}});
    db.book("beta", 1, {{"Debit", "5.00"}, {"Credit", "5.00"}});
    // An earlier result is planted so that the assertions can tell "left alone" from
    // "overwritten". No last-check row is planted, so its absence afterwards proves that none was
    // written.
    db.set_setting("acme", "integrity_off_amount", "previous");
    LogCapture log;

    const auto checked = storage::run_balance_check(*db.pool, kNow);
    EXPECT_EQ(checked.size(), 3u);  // acme failed, the others went on
    EXPECT_EQ(db.setting("beta", "integrity_off_amount"), "0.00");

    // acme is reported and nothing claims it was checked.
    EXPECT_TRUE(log.has("warning|Integrity check failed for company 'acme': 1 transaction line has an amount or "
                        "side that cannot be read (not counted): transaction 1 line 3 (Debit '12,50')"))
        << log.text();
    EXPECT_EQ(db.setting("acme", "integrity_off_amount"), "previous");
    EXPECT_EQ(db.setting("acme", "integrity_last_check"), "<no row>");

    const auto acme = storage::check_company_balance(*db.pool, "acme", kNow);
    ASSERT_FALSE(acme.has_value());
    // The error still carries the totals of the lines that could be read: debit 100.00, with 12,50
    // left out and listed separately. Those totals match each other, yet balanced() must be false
    // as long as a line is unreadable.
    ASSERT_TRUE(acme.error().figures.has_value());
    EXPECT_EQ(acme.error().figures->debit_total.to_string(), "100.00");
    ASSERT_EQ(acme.error().figures->unreadable.size(), 1u);
    EXPECT_EQ(acme.error().figures->unreadable[0].amount, "12,50");
    EXPECT_FALSE(acme.error().figures->balanced());
}

TEST(IntegrityCheck, ASideThatIsNeitherDebitNorCreditIsUnreadableToo) {
    JobsDb db;
    db.book("acme", 1, {{"Debit", "10.00"}, {"Credit", "10.00"}});
    db.exec("PRAGMA ignore_check_constraints = ON");
    db.exec("UPDATE transaction_lines SET debit_credit = 'credit' WHERE company_id = 'acme' AND line_nr = 2");
    db.exec("PRAGMA ignore_check_constraints = OFF");
    const auto acme = storage::check_company_balance(*db.pool, "acme", kNow);
    ASSERT_FALSE(acme.has_value());
    EXPECT_NE(acme.error().message.find("transaction 1 line 2 (credit '10.00')"), std::string::npos)
        << acme.error().message;
}

TEST(IntegrityCheck, DatabaseFailuresAreWarningsAndOtherCompaniesGoOn) {
    JobsDb db;
    db.book("acme", 1, {{"Debit", "150.00"}, {"Credit", "100.00"}});
    // The value is stored before the trigger exists, because the trigger aborts inserts of this
    // very key. SQLite fires a BEFORE INSERT trigger for an upsert too, so the check's write is
    // refused although the row is already there.
    db.set_setting("acme", "integrity_off_amount", "7.00");
    // The second setting of acme cannot be written.
    db.exec(
        "CREATE TRIGGER refuse_acme BEFORE INSERT ON settings WHEN NEW.company_id = 'acme' AND "
        "NEW.key = 'integrity_off_amount' BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END");
    LogCapture log;

    const auto checked = storage::run_balance_check(*db.pool, kNow);
    EXPECT_EQ(checked.size(), 3u);
    EXPECT_TRUE(log.has("warning|Integrity check failed for company 'acme': settings are read-only")) << log.text();
    // The first setting was written, the second kept its value; no off-balance warning.
    EXPECT_EQ(db.setting("acme", "integrity_last_check"), "2025-06-01T12:00:00.250+00:00");
    EXPECT_EQ(db.setting("acme", "integrity_off_amount"), "7.00");
    EXPECT_FALSE(log.has("DB-integrity check"));
    EXPECT_EQ(db.setting("beta", "integrity_off_amount"), "0");
}

TEST(IntegrityCheck, UnlistableCompaniesEndThePassWithAWarning) {
    vorandel::test_support::TempDir dir;
    // Opening a new file gives a database without tables, so listing the companies fails before
    // any of them is checked. The pool is declared after the directory and therefore destroyed
    // first, which releases the file before its directory goes.
    auto pool = storage::open_database("sqlite:" + (dir.path() / "empty.db").string()).value();
    LogCapture log;
    EXPECT_TRUE(storage::run_balance_check(*pool, kNow).empty());
    EXPECT_TRUE(log.has("warning|Integrity check: failed to list companies: no such table: companies")) << log.text();
}
