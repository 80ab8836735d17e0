// The VAT-return deadline reminder and the recurring bookings, one pass at a time on a
// clock the test sets.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "smtp_server.hpp"
#include "test_server.hpp"
#include "vorandel/api/app_state.hpp"
#include "vorandel/api/recurring.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/seeds.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/sqlite_storage.hpp"
#include "vorandel/web/scheduled_jobs.hpp"

namespace {

using namespace vorandel;
using namespace std::chrono_literals;
using test_support::SmtpServer;

// Noon UTC of a day given as "%Y-%m-%d".
web::SystemTime utc_noon(const char* date) {
    // A text that is not a date makes value() throw, so a typing error in a test ends that test
    // instead of running it on some other day.
    return std::chrono::sys_days{parse_date(date).value()} + 12h;
}

// The log lines written while it lives, as "level|message".
class LogCapture {
public:
    // The buffer holds the last 1000 lines and drops older ones, far more than one pass over a few
    // templates writes.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
        // The default logger belongs to the whole process, so it is kept here and put back by the
        // destructor. Captures may be nested: the inner one takes the lines while it lives, the
        // outer one does not get them, and afterwards the outer one is the default again.
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("vorandel", sink_);
        // Debug is let through as well, so a test that expects an empty log also notices quiet
        // messages.
        logger->set_level(spdlog::level::debug);
        logger->set_pattern("%l|%v");
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    // A copy would put the previous logger back a second time, possibly in the middle of another
    // capture.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> lines() const { return sink_->last_formatted(); }
    [[nodiscard]] std::string text() const {
        std::string out;
        // Formatted lines already end with their line break, so they are joined without a
        // separator.
        for (auto& l : lines()) out += l;
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// Gives a test a migrated database in a file of its own, with three companies, and helpers that
// read and write it directly. The jobs get the same pool through context_, so what a pass commits
// is seen at once by text() and column().
class JobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pool = storage::open_database("sqlite:" + (dir_.path() / "v.db").string());
        ASSERT_TRUE(pool.has_value()) << pool.error().to_string();
        pool_ = *pool;
        EXPECT_TRUE(storage::migrate(*pool_));
        // Three companies with the same journal, relation and accounts: acme carries most
        // templates, beta shows that companies do not hold each other up, and default holds the
        // mail settings.
        for (const char* id : {"default", "acme", "beta"}) {
            ASSERT_TRUE(storage::ensure_company_row(*pool_, id, id).has_value());
            // The journal, accounts and relation of the templates below.
            exec(std::string("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('") + id +
                 "', 'MEM', 'Memoriaal', 'Memorial')");
            exec(std::string("INSERT INTO relations (company_id, id, name) VALUES ('") + id +
                 "', 'VERHUURDER', 'Verhuurder')");
            for (const char* account : {"4300", "1100", "9990"}) {
                exec(std::string("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('") +
                     id + "', '" + account + "', 'rekening', 'Balance')");
            }
        }
        // Account 4399 exists in beta alone. A template of acme that uses it must fail, which
        // shows that accounts are looked up within the company.
        exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) "
             "VALUES ('beta', '4399', 'alleen bij beta', 'Balance')");
        context_.database_file = dir_.path() / "v.db";
        context_.pool = pool_;
    }

    // An ASSERT in a helper returns from the helper only, so after a failed statement the calling
    // test goes on, already marked as failed.
    void exec(const std::string& sql) {
        auto r = storage::with_connection<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
            db.exec(sql);
            return {};
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string() << "\n" << sql;
    }

    // Gives the first column of the first row. No row, a NULL and a failed query each have a text
    // of their own, so a failing comparison shows which of them happened. ASSERT cannot be used
    // here because the function returns a value, hence EXPECT and value_or.
    std::string text(const std::string& sql) {
        auto r = storage::with_connection<std::string>(*pool_, [&](SQLite::Database& db) -> Result<std::string> {
            SQLite::Statement q(db, sql);
            if (!q.executeStep()) return std::string("<no row>");
            return q.getColumn(0).isNull() ? std::string("<null>") : q.getColumn(0).getString();
        });
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r.value_or("<error>");
    }

    std::vector<std::string> column(const std::string& sql) {
        auto r = storage::with_connection<std::vector<std::string>>(
            *pool_, [&](SQLite::Database& db) -> Result<std::vector<std::string>> {
                SQLite::Statement q(db, sql);
                std::vector<std::string> out;
                while (q.executeStep()) out.push_back(q.getColumn(0).getString());
                return out;
            });
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        return r.value_or(std::vector<std::string>{});
    }

    // Replaces an existing row, so a test can change a setting halfway, as the notification tests
    // do to switch one condition at a time.
    void set(const std::string& key, const std::string& value, const std::string& company = "default") {
        exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('" + company + "', '" + key + "', '" +
             value + "')");
    }

    // ---- recurring templates

    static std::string rent_lines(const std::string& amount = "1250.00") {
        // The third line has no amount on purpose. It has to count as 0, so the booking still
        // balances: 1250.00 debit against 1250.00 + 0 credit.
        return R"([{"account_id":"4300","description":"Huur kantoor","debit_credit":"Debit","amount":")" + amount +
               R"(","relation_id":"VERHUURDER"},)"
               R"({"account_id":"1100","description":"Bank","debit_credit":"Credit","amount":")" +
               amount + R"("},)"
               R"({"account_id":"9990","description":"Memo zonder bedrag","debit_credit":"Debit"}])";
    }

    // The interval and the recurring day are pasted into the SQL as they are, so the caller brings
    // the quotes for 'monthly' and can pass NULL for the day. The other values are bound, which
    // lets the JSON of the lines hold any quote.
    void add_template(const std::string& company, const std::string& id, const std::string& next_run_date,
                      const std::string& recurring_day = "31", const std::string& interval = "'monthly'",
                      const std::string& lines = rent_lines(), int is_recurring = 1) {
        auto r = storage::with_connection<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
            SQLite::Statement q(db,
                                "INSERT INTO booking_templates (id, company_id, name, journal_id, lines, is_recurring, "
                                "recurrence_interval, recurring_day, next_run_date) VALUES (?1, ?2, ?3, 'MEM', ?4, ?5, " +
                                    interval + ", " + recurring_day + ", ?6)");
            q.bind(1, id);
            q.bind(2, company);
            q.bind(3, "Template " + id);
            q.bind(4, lines);
            q.bind(5, is_recurring);
            q.bind(6, next_run_date);
            q.exec();
            return {};
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }

    // Dates are not made distinct, so a date that was booked twice appears twice and fails the
    // comparison.
    std::vector<std::string> booking_dates(const std::string& company) {
        return column("SELECT date FROM transactions WHERE company_id = '" + company + "' ORDER BY date, id");
    }

    // Each call makes a new clock at noon UTC and runs a single pass over the companies. Calling
    // it twice with one day stands for a second pass on that day.
    void pass_at(const char* utc_day) {
        web::ManualClock clock(utc_noon(utc_day));
        web::run_recurring_pass(context_, clock);
    }

    // Members are destroyed in reverse order, so the directory with the database file is still
    // there when the context and the pool let go of it. Keep it first.
    test_support::TempDir dir_;
    storage::PoolHandle pool_;
    web::TaskContext context_;
};

// ---------------------------------------------------------------- recurring bookings

TEST_F(JobsTest, RecurringCatchesUpEveryMissedDateOnceAndAdvancesTheTemplate) {
    // Recurring day 31 with a first date in January makes the catch-up cross February, the month
    // where the day has to be shortened.
    add_template("acme", "tpl-huur", "2024-01-31");
    add_template("acme", "tpl-vrij", "2024-01-31", "NULL");  // no recurring day: the day drifts
    add_template("acme", "tpl-later", "2024-04-01");          // not yet due
    add_template("acme", "tpl-uit", "2024-01-31", "31", "'monthly'", rent_lines(), 0);  // not recurring
    LogCapture log;

    pass_at("2024-03-31");

    const auto huur = column(
        "SELECT date || '|' || description || '|' || fiscal_year || '|' || period_number FROM transactions "
        "WHERE description LIKE '%tpl-huur' ORDER BY id");
    // Day 31 is cut to the length of the month, 29 in February 2024, and is back at 31 in March,
    // so the day comes from the template and not from the date before. The text after the dash is
    // the template's id, which the queries use to find its bookings.
    EXPECT_EQ(huur, (std::vector<std::string>{
                        "2024-01-31|Vaste boeking — tpl-huur|2024|1",
                        "2024-02-29|Vaste boeking — tpl-huur|2024|2",
                        "2024-03-31|Vaste boeking — tpl-huur|2024|3",
                    }));
    // One step on from 31 March gives 30 April, again cut to the month. last_run_date is the last
    // date booked, not left at the first of the three.
    EXPECT_EQ(text("SELECT next_run_date || '|' || last_run_date FROM booking_templates WHERE id = 'tpl-huur'"),
              "2024-04-30|2024-03-31");
    // Without a recurring day the next date starts from the previous one: 31 January becomes 29
    // February, and from there 29 March and 29 April. The day lost in February does not come back.
    EXPECT_EQ(column("SELECT date FROM transactions WHERE description LIKE '%tpl-vrij' ORDER BY id"),
              (std::vector<std::string>{"2024-01-31", "2024-02-29", "2024-03-29"}));
    EXPECT_EQ(text("SELECT next_run_date FROM booking_templates WHERE id = 'tpl-vrij'"), "2024-04-29");
    EXPECT_EQ(text("SELECT next_run_date || '|' || IFNULL(last_run_date, '-') FROM booking_templates "
                   "WHERE id = 'tpl-later'"),
              "2024-04-01|-");
    EXPECT_EQ(text("SELECT COUNT(*) FROM transactions WHERE description LIKE '%tpl-uit'"), "0");

    // The lines of a booking follow the template: copied fields, the date, an absent amount as 0.
    storage::SqliteStorage store(pool_);
    const auto first_id = std::stoll(text("SELECT MIN(id) FROM transactions WHERE description LIKE '%tpl-huur'"));
    // Two levels have to hold: the outer result says that the read worked, the inner one that the
    // transaction was found.
    auto booked = store.journals().fetch_transaction("acme", first_id);
    ASSERT_TRUE(booked.has_value() && booked->has_value());
    const Transaction& t = **booked;
    EXPECT_EQ(t.journal_id, "MEM");
    ASSERT_EQ(t.lines.size(), 3U);
    EXPECT_EQ(t.lines[0].line_nr, 1);
    EXPECT_EQ(t.lines[0].account_id, "4300");
    EXPECT_EQ(t.lines[0].amount.to_string(), "1250.00");
    EXPECT_EQ(t.lines[0].debit_credit, DebitCredit::Debit);
    EXPECT_EQ(t.lines[0].relation_id, "VERHUURDER");
    EXPECT_EQ(format_date(t.lines[0].effective_date), "2024-01-31");
    EXPECT_EQ(t.lines[1].debit_credit, DebitCredit::Credit);
    // An absent amount is plain "0" and not "0.00", since no decimals were given to keep.
    EXPECT_EQ(t.lines[2].amount.to_string(), "0");
    EXPECT_EQ(t.lines[2].line_nr, 3);
    // Two templates are counted, tpl-huur and tpl-vrij. The one not yet due and the one that does
    // not recur are not reported as processed.
    EXPECT_NE(log.text().find("info|Recurring sweep: 2 template(s) processed for company acme"), std::string::npos)
        << log.text();

    // Running again, the same day or later the same day, books nothing new and logs nothing.
    const auto before = booking_dates("acme");
    {
        // This second capture is inside the first, so the lines of the pass above cannot spoil the
        // check for silence.
        LogCapture quiet;
        pass_at("2024-03-31");
        EXPECT_EQ(booking_dates("acme"), before);
        EXPECT_TRUE(quiet.lines().empty()) << quiet.text();
    }
    pass_at("2024-04-01");  // tpl-later falls due: one booking, the others wait
    EXPECT_EQ(booking_dates("acme").size(), before.size() + 1);
    pass_at("2024-04-01");
    EXPECT_EQ(booking_dates("acme").size(), before.size() + 1);
    EXPECT_EQ(text("SELECT COUNT(*) FROM transactions WHERE description LIKE '%tpl-huur'"), "3");
}

// The lookup by date matters here because the fiscal year and the calendar year differ. Only the
// periods of 2024 are made, so later dates test the other way, the calculation from the start
// month.
TEST_F(JobsTest, RecurringFilesTheBookingInThePeriodThatContainsItsDate) {
    // A fiscal year that starts in July: 2024 runs from 1 July 2024 to 30 June 2025.
    set("fiscal_year_start_month", "7", "acme");
    ASSERT_TRUE(storage::ensure_fiscal_periods_for_year(*pool_, "acme", 2024).has_value());
    add_template("acme", "tpl-jan", "2025-01-31");
    add_template("acme", "tpl-no-period", "2026-03-15", "15");  // no period row covers it
    pass_at("2026-03-15");

    // Counted from July, January is the seventh month, and the year is named after the calendar
    // year in which it starts: 31 January 2025 falls in 2024, period 7. June closes that year as
    // period 12.
    EXPECT_EQ(column("SELECT fiscal_year || '/' || period_number FROM transactions WHERE date = '2025-01-31'"),
              std::vector<std::string>{"2024/7"});
    EXPECT_EQ(column("SELECT fiscal_year || '/' || period_number FROM transactions WHERE date = '2025-06-30'"),
              std::vector<std::string>{"2024/12"});
    // Dates without a period row are placed by the start month: where their year's periods
    // will hold them.
    EXPECT_EQ(column("SELECT fiscal_year || '/' || period_number FROM transactions WHERE date = '2025-07-31'"),
              std::vector<std::string>{"2025/1"});
    // The ninth month from July is March, and the year that began in July 2025 is 2025. A
    // calculation by calendar year would have given 2026/3.
    EXPECT_EQ(column("SELECT fiscal_year || '/' || period_number FROM transactions WHERE date = '2026-03-15'"),
              std::vector<std::string>{"2025/9"});
}

TEST_F(JobsTest, RecurringStopsAtAClosedPeriodAndNeverBooksADateTwice) {
    set("fiscal_year_start_month", "7", "acme");
    // Fiscal year 2023 runs from July 2023 to June 2024, so it has period rows for all the dates
    // that this test books for acme.
    ASSERT_TRUE(storage::ensure_fiscal_periods_for_year(*pool_, "acme", 2023).has_value());
    // February 2024 is period 8 of fiscal year 2023; close it.
    exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'acme' AND fiscal_year = 2023 "
         "AND period_number = 8");
    add_template("acme", "tpl-huur", "2024-01-31");
    // Day 1 gives beta one date up to 31 March, as the next is 1 April. Its booking shows that the
    // failure at acme did not end the pass.
    add_template("beta", "tpl-beta", "2024-03-01", "1");
    LogCapture log;

    pass_at("2024-03-31");
    // March is open but is not booked either: a template stops at its first refused date, so its
    // bookings keep their order and no month is skipped.
    EXPECT_EQ(booking_dates("acme"), std::vector<std::string>{"2024-01-31"});
    // The template points at the date that failed, not at the one after it. That is what makes the
    // next pass try February again.
    EXPECT_EQ(text("SELECT next_run_date FROM booking_templates WHERE id = 'tpl-huur'"), "2024-02-29");
    EXPECT_NE(log.text().find("error|Recurring sweep failed for company acme, template tpl-huur due 2024-02-29: "
                              "PeriodClosed { year: 2023, period: 8 }"),
              std::string::npos)
        << log.text();
    // Another company is not held up.
    EXPECT_EQ(booking_dates("beta"), std::vector<std::string>{"2024-03-01"});

    // Further passes start at 29 February, so January, which is already booked, is not booked
    // again.
    pass_at("2024-03-31");
    pass_at("2024-03-31");
    EXPECT_EQ(booking_dates("acme"), std::vector<std::string>{"2024-01-31"});

    exec("UPDATE fiscal_periods SET status = 'Open' WHERE company_id = 'acme'");
    // Once the period is open, one pass books both waiting dates; the template itself needed no
    // repair.
    pass_at("2024-03-31");
    EXPECT_EQ(booking_dates("acme"), (std::vector<std::string>{"2024-01-31", "2024-02-29", "2024-03-31"}));
}

// Each due date is a unit of its own: January stays booked although February fails, and of
// February nothing may remain.
TEST_F(JobsTest, RecurringBookingAndTemplateMoveLandTogetherOrNotAtAll) {
    add_template("acme", "tpl-huur", "2024-01-31");
    // The February booking fails half-way through its lines, after its header row and the
    // move of the template were written: all of it must be undone.
    exec("CREATE TRIGGER refuse_line BEFORE INSERT ON transaction_lines "
         "WHEN NEW.effective_date = '2024-02-29' AND NEW.line_nr = 2 "
         "BEGIN SELECT RAISE(ABORT, 'line write refused'); END");
    LogCapture log;
    pass_at("2024-03-31");
    EXPECT_EQ(booking_dates("acme"), std::vector<std::string>{"2024-01-31"});
    // Only the three lines of January are left. The first line of February had been accepted
    // before the trigger refused the second, so a fourth row here would mean that it was not
    // undone.
    EXPECT_EQ(text("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme'"), "3");
    // Had the move been kept without its booking, the template would stand at 31 March and
    // February would be lost for good.
    EXPECT_EQ(text("SELECT next_run_date FROM booking_templates WHERE id = 'tpl-huur'"), "2024-02-29");
    EXPECT_NE(log.text().find("Storage(\"line write refused\")"), std::string::npos) << log.text();

    // A retry with the cause still present must leave the same state, without a second January or
    // part of a February.
    pass_at("2024-03-31");
    EXPECT_EQ(booking_dates("acme"), std::vector<std::string>{"2024-01-31"});

    exec("DROP TRIGGER refuse_line");
    pass_at("2024-03-31");
    EXPECT_EQ(booking_dates("acme"), (std::vector<std::string>{"2024-01-31", "2024-02-29", "2024-03-31"}));
    // No number was used up by the failed attempts.
    EXPECT_EQ(column("SELECT id FROM transactions WHERE company_id = 'acme' ORDER BY id"),
              (std::vector<std::string>{"1", "2", "3"}));
}

// Four threads run the same company at the same moment. Whichever of them gets to a date first
// must book it and move the template in such a way that the others do not book it again.
TEST_F(JobsTest, ConcurrentRunsBookEachDueDateExactlyOnce) {
    // Weekly without a recurring day, starting more than a year back, gives many due dates and so
    // many moments at which the runs can collide.
    add_template("acme", "tpl-week", "2023-01-02", "NULL", "'weekly'");
    const auto state = api::background_app_state(pool_, nullptr);
    const Date today = parse_date("2024-03-31").value();
    std::vector<std::jthread> runners;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        runners.emplace_back([&] {
            auto r = api::run_due_recurring_templates(state, "acme", today);
            // Losing a date to another thread is not a failure. A run counts here only when it
            // gave an error as a whole or listed a failed template.
            if (!r || !r->failures.empty()) ++failures;
        });
    }
    // The threads use state, today and failures by reference, and the counts below mean something
    // only once all four have ended.
    runners.clear();  // joins
    EXPECT_EQ(failures.load(), 0);
    const auto dates = booking_dates("acme");
    const std::set<std::string> distinct(dates.begin(), dates.end());
    EXPECT_EQ(dates.size(), distinct.size()) << "a due date was booked twice";
    // From 2 January 2023 to 25 March 2024 is 448 days or 64 weeks, and with the first Monday
    // itself that makes 65. The next one, 1 April, lies after today and stays as next_run_date.
    EXPECT_EQ(dates.size(), 65U);  // every Monday from 2 January 2023 to 25 March 2024
    EXPECT_EQ(text("SELECT next_run_date FROM booking_templates WHERE id = 'tpl-week'"), "2024-04-01");
}

// Each case spoils one thing in an otherwise usable template. The outcome must be the same for
// all: one named failure, no booking and a template that is left exactly as it was.
TEST_F(JobsTest, RecurringFailuresLeaveTheTemplateDueNamedAndUnbooked) {
    struct Case {
        const char* name;
        std::string next_run_date;
        std::string lines;
        std::string expected;  // the error in its diagnostic form, or its start
    };
    // A valid credit of 10 that goes with the spoiled lines. With the debit of 11 in the balance
    // case it gives the expected "debit: 11, credit: 10".
    const std::string line_ok = R"({"account_id":"1100","description":"Bank","debit_credit":"Credit","amount":"10"})";
    const std::vector<Case> cases = {
        {"debit_credit in lower case", "2024-03-01",
         R"([{"account_id":"4300","description":"x","debit_credit":"debit","amount":"10"},)" + line_ok + "]",
         R"(Validation("invalid debit_credit 'debit' in template tpl-bad"))"},
        {"amount that is not a decimal", "2024-03-01",
         R"([{"account_id":"4300","description":"x","debit_credit":"Debit","amount":"12,50"},)" + line_ok + "]",
         R"(Validation("invalid amount in template tpl-bad: )"},
        {"lines that do not balance", "2024-03-01",
         R"([{"account_id":"4300","description":"x","debit_credit":"Debit","amount":"11"},)" + line_ok + "]",
         "NotBalanced { debit: 11, credit: 10 }"},
        {"negative amount", "2024-03-01",
         R"([{"account_id":"4300","description":"x","debit_credit":"Debit","amount":"-10"},)" + line_ok + "]",
         R"(Validation("Line 1 has negative amount -10"))"},
        {"lines that are not a template array", "2024-03-01", R"({"account_id":"4300"})",
         R"(Storage("template lines invalid: )"},
        {"next_run_date that is no date", "2024-13-01", "[" + line_ok + "]", R"(Storage("bad next_run_date: )"},
        {"account the company does not have", "2024-03-01",
         R"([{"account_id":"4399","description":"x","debit_credit":"Debit","amount":"10"},)" + line_ok + "]",
         R"(Validation("error.account_not_found|account_id=4399"))"},
    };
    const auto state = api::background_app_state(pool_, nullptr);
    const Date today = parse_date("2025-01-15").value();
    for (const auto& c : cases) {
        // The id tpl-bad is used again in each case, so the template of the case before has to go
        // first.
        exec("DELETE FROM booking_templates");
        add_template("acme", "tpl-bad", c.next_run_date, "1", "'monthly'", c.lines);
        auto r = api::run_due_recurring_templates(state, "acme", today);
        // A template that fails does not make the run fail: the call succeeds and the error is
        // found in its list of failures.
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_TRUE(r->items.empty()) << c.name;
        // By 15 January 2025 a template due since March 2024 has many dates open, yet there is one
        // failure, because the run leaves a template at the first date that fails.
        ASSERT_EQ(r->failures.size(), 1U) << c.name;
        const auto& failure = r->failures.front();
        EXPECT_EQ(failure.template_id, "tpl-bad") << c.name;
        // Compared as the stored text, which is why even "2024-13-01", not a date at all, can be
        // reported back.
        EXPECT_EQ(failure.next_run_date, c.next_run_date) << c.name;
        // Only the start is compared. Some expected texts stop after the colon, where the wording
        // of the parser that refused the input follows.
        EXPECT_TRUE(failure.error.diagnostic().starts_with(c.expected)) << c.name << ": " << failure.error.diagnostic();
        EXPECT_EQ(booking_dates("acme").size(), 0U) << c.name;
        EXPECT_EQ(text("SELECT next_run_date || '|' || IFNULL(last_run_date, '-') FROM booking_templates"),
                  c.next_run_date + "|-")
            << c.name;
    }
}

TEST_F(JobsTest, RecurringRunResultListsTheProcessedTemplates) {
    // Two dates fall due by 31 March, 29 February and 31 March itself, hence the ids 1 and 2 in
    // the reply and 30 April as the next date.
    add_template("acme", "tpl-huur", "2024-02-29");
    const auto state = api::background_app_state(pool_, nullptr);
    auto r = api::run_due_recurring_templates(state, "acme", parse_date("2024-03-31").value());
    ASSERT_TRUE(r.has_value()) << r.error().diagnostic();
    EXPECT_TRUE(r->failures.empty());
    ASSERT_EQ(r->items.size(), 1U);
    // The dumped text is compared, so the order of the keys is fixed as well as their values.
    EXPECT_EQ(api::to_json(r->items.front()).dump(),
              R"({"template_id":"tpl-huur","created_transaction_ids":[1,2],"next_run_date":"2024-04-30"})");
    // With nothing due the template is left out of the result altogether, rather than listed with
    // an empty set of bookings.
    auto again = api::run_due_recurring_templates(state, "acme", parse_date("2024-03-31").value());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->items.empty() && again->failures.empty());
}

// ---------------------------------------------------------------- VAT-return deadline

TEST(ObDeadline, QuarterConsideredAndDaysLeft) {
    struct Case {
        const char* today;
        const char* quarter;  // "Q<n> <year>"
        long days_left;
    };
    // A quarter's deadline is the last day of the month after it. On 30 April the first quarter
    // still counts with 0 days; on 1 May the second takes over, 30 + 30 + 31 = 91 days before 31
    // July. January belongs to the fourth quarter of the year before. From 1 February 2024 it is
    // 28 + 31 + 30 = 89 days, with the leap day counted.
    const std::vector<Case> cases = {
        {"2025-03-31", "Q1 2025", 30}, {"2025-04-30", "Q1 2025", 0},  {"2025-05-01", "Q2 2025", 91},
        {"2025-06-30", "Q2 2025", 31}, {"2025-07-01", "Q2 2025", 30}, {"2025-10-31", "Q3 2025", 0},
        {"2025-12-31", "Q4 2025", 31}, {"2026-01-15", "Q4 2025", 16}, {"2026-01-31", "Q4 2025", 0},
        {"2024-02-01", "Q1 2024", 89},
    };
    for (const auto& c : cases) {
        const auto d = web::next_ob_deadline(parse_date(c.today).value());
        EXPECT_EQ("Q" + std::to_string(d.quarter) + " " + std::to_string(d.year), c.quarter) << c.today;
        EXPECT_EQ(d.days_left, c.days_left) << c.today;
    }
    EXPECT_EQ(web::ob_deadline_flag_key(2025, 4), "ob_deadline_notified_2025_Q4");
}

// Adds mail to the fixture: configure() points the default company's settings at a test server,
// and check_on() runs one deadline check on a day of the test's choice.
class NotificationTest : public JobsTest {
protected:
    // The port belongs to the given server, so this has to be called again when a test goes on
    // with another server.
    void configure(const SmtpServer& server) {
        set("notification_email", "eigenaar@example.nl");
        set("smtp_host", "127.0.0.1");
        set("smtp_port", std::to_string(server.port()));
        set("smtp_tls", "none");
        set("smtp_username", "u");
        set("smtp_password", "p");
        set("smtp_from", "noreply@example.nl");
    }
    // Noon here is local time, unlike the UTC noon of the recurring passes.
    void check_on(int y, int m, int d) {
        web::ManualClock clock(test_support::local_noon(y, m, d));
        web::check_ob_deadline(*pool_, clock);
    }
};

TEST_F(NotificationTest, RemindsOncePerQuarterAndSetsTheFlag) {
    SmtpServer server;
    configure(server);
    LogCapture log;
    // On 31 March there are 30 days left until 30 April, the same number that the mail must name.
    check_on(2025, 3, 31);

    auto mails = server.messages();
    ASSERT_EQ(mails.size(), 1U);
    EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"eigenaar@example.nl"});
    EXPECT_EQ(mails[0].header("Subject"), "Vorandel - OB-aangifte deadline Q1 2025");
    EXPECT_EQ(mails[0].body(),
              "De deadline voor de OB-aangifte Q1 2025 is over 30 dagen (30-04-2025).\r\n\r\n"
              "Log in om de aangifte te controleren.\r\n");
    // The flag is a row in the settings, so it is kept in the database and not in the process, and
    // it carries the quarter in its key.
    EXPECT_EQ(text("SELECT value || '|' || description FROM settings WHERE company_id = 'default' "
                   "AND key = 'ob_deadline_notified_2025_Q1'"),
              "true|Auto-set by notification");
    EXPECT_NE(log.text().find("info|OB deadline reminder sent to eigenaar@example.nl"), std::string::npos);

    // The same day and then the deadline day itself, with 0 days left: both fall in the first
    // quarter, whose flag is set, so no second mail goes out.
    check_on(2025, 3, 31);
    check_on(2025, 4, 30);
    EXPECT_EQ(server.messages().size(), 1U);

    // The next quarter's window opens on 1 July.
    check_on(2025, 6, 30);
    // On 30 June the deadline of 31 July is 31 days off, one too many; on 1 July it is 30 and the
    // mail goes out. The flag of the first quarter does not stop it, as the key differs.
    EXPECT_EQ(server.messages().size(), 1U);
    check_on(2025, 7, 1);
    mails = server.messages();
    ASSERT_EQ(mails.size(), 2U);
    EXPECT_EQ(mails[1].header("Subject"), "Vorandel - OB-aangifte deadline Q2 2025");
}

// The stored value is compared by case: "TRUE" does not count as sent, so the mail goes out and
// the flag is then rewritten as "true".
TEST_F(NotificationTest, FlagMustBeExactlyTrue) {
    SmtpServer server;
    configure(server);
    set("ob_deadline_notified_2025_Q4", "TRUE");
    // In January the reminder is about the last quarter of the year before: on 15 January 2026
    // that is Q4 2025, due on 31 January, 16 days on.
    check_on(2026, 1, 15);
    const auto mails = server.messages();
    ASSERT_EQ(mails.size(), 1U);
    EXPECT_EQ(mails[0].header("Subject"), "Vorandel - OB-aangifte deadline Q4 2025");
    EXPECT_NE(mails[0].body().find("is over 16 dagen (31-01-2026)"), std::string::npos);
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'ob_deadline_notified_2025_Q4'"), "true");
}

// One condition is missing at a time. The date is brought near before the address is emptied, and
// the address is put back before the host is emptied, so no check passes because of an earlier
// reason.
TEST_F(NotificationTest, NothingHappensWithoutAddressMailSettingsOrADeadlineNear) {
    SmtpServer server;
    LogCapture log;
    configure(server);
    check_on(2025, 5, 15);  // next deadline 31 July: too far
    set("notification_email", "");
    check_on(2025, 3, 31);
    set("notification_email", "eigenaar@example.nl");
    set("smtp_host", "");
    check_on(2025, 3, 31);
    EXPECT_TRUE(server.messages().empty());
    // Not even a connection was made. An empty message list alone would also fit a session that
    // was begun and broken off.
    EXPECT_EQ(server.sessions(), 0U);
    EXPECT_EQ(text("SELECT COUNT(*) FROM settings WHERE key LIKE 'ob_deadline_notified_%'"), "0");
    // Having nothing to do is normal and must not fill the log with a line at each check.
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

// The flag may be written only after a successful send. Set earlier, a refused mail would silence
// the reminder for the rest of the quarter.
TEST_F(NotificationTest, AFailedSendLeavesTheFlagUnsetSoTheNextCheckTriesAgain) {
    test_support::SmtpServerOptions refusing;
    refusing.refuse_recipient = "eigenaar@example.nl";
    LogCapture log;
    {
        // This server lives in the block only, so it is gone before the working one starts and the
        // settings are pointed at the new port.
        SmtpServer server(refusing);
        configure(server);
        check_on(2025, 4, 2);
        EXPECT_TRUE(server.messages().empty());
    }
    EXPECT_NE(log.text().find("error|Failed to send OB deadline email: Failed to send email: permanent error (550)"),
              std::string::npos)
        << log.text();
    // The missing flag is what allows the second check, on the same day, to send after all.
    EXPECT_EQ(text("SELECT COUNT(*) FROM settings WHERE key = 'ob_deadline_notified_2025_Q1'"), "0");

    SmtpServer working;
    configure(working);
    check_on(2025, 4, 2);
    ASSERT_EQ(working.messages().size(), 1U);
    // From 2 April to 30 April is 28 days: the text is made for the day of the check that got
    // through.
    EXPECT_NE(working.messages()[0].body().find("is over 28 dagen (30-04-2025)"), std::string::npos);
}

// ---------------------------------------------------------------- loop bodies

TEST_F(JobsTest, LoopBodiesEndOnAStopRequestDuringTheirFirstWait) {
    // This template is long overdue, so a pass that ran too early would leave a booking behind and
    // be seen below.
    add_template("acme", "tpl-huur", "2024-01-31");
    {
        // Each loop gets its own copy of the context. The jthread hands in its stop token, and its
        // destructor asks for the stop and then joins, so a loop that did not heed the token while
        // waiting would hang the test at the end of this block.
        std::jthread recurring([ctx = context_](std::stop_token stop) { web::recurring_loop_body(ctx, stop); });
        std::jthread notification([ctx = context_](std::stop_token stop) { web::notification_loop_body(ctx, stop); });
    }  // both are asked to stop and joined here
    EXPECT_TRUE(booking_dates("acme").empty()) << "no pass runs before the first wait has passed";
}

}  // namespace
