// The booking checks' benchmark: what a booking of 1, 50 and 1,000 lines of one customer
// on the debtors account costs when that customer has a year of history (100,000 lines
// by default) against the same booking of a customer without any. The booking runs
// in-process as the booking route runs it, without HTTP: the check facts read before the
// write, the write through the booking gate, then the switched-on checks. The checks read
// the customer's history: it should cost one read per booking, whatever its number of
// lines, so the lines of the booking should add what they add without history.
//
//   vorandel_checks_bench [--history N] [--repeats K] [--workdir DIR] [--reuse]
//
// --history N  lines of the customer's history in the year before the bookings (default 100000)
// --repeats K  bookings per figure; the median is printed (default 5)
// --workdir    where the database goes (default /tmp/vorandel-checks-bench)
// --reuse      keep the database a previous run with the same --history made

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_ledger.hpp"
#include "bench_support.hpp"
#include "vorandel/api/app_state.hpp"
#include "vorandel/api/booking_checks.hpp"
#include "vorandel/api/journal/duplicates.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kUsage =
    "usage: vorandel_checks_bench [--history N] [--repeats K] [--workdir DIR] [--reuse]\n";
// The customer with a year of history and the one without.
constexpr const char* kBusyCustomer = "DEB-BUSY";
constexpr const char* kNewCustomer = "DEB-NEW";
// The bookings' date: a month after the history's last day.
const sys_days kBookingDay{year{kBookingYear} / December / 15};
const sys_days kHistoryFirst = kBookingDay - days{365};
const sys_days kHistoryLast = kBookingDay - days{31};
// Entries of the rest of the books, beside the customers.
constexpr std::int64_t kOtherEntries = 20'000;

struct Options {
    std::int64_t history = 100'000;
    int repeats = 5;
    fs::path workdir = "/tmp/vorandel-checks-bench";
    bool reuse = false;
};

Options parse_options(int argc, char** argv) {
    Options o;
    CommandLine cl(argc, argv, kUsage);
    while (auto opt = cl.next()) {
        if (*opt == "--history") {
            o.history = std::atoll(cl.value().c_str());
        } else if (*opt == "--repeats") {
            o.repeats = std::atoi(cl.value().c_str());
        } else if (*opt == "--workdir") {
            o.workdir = cl.value();
        } else if (*opt == "--reuse") {
            o.reuse = true;
        } else {
            cl.refuse("unknown option " + *opt);
        }
    }
    if (o.history < 0 || o.repeats < 1) cl.refuse("--history must be 0 or more and --repeats at least 1");
    return o;
}

std::string day_text(sys_days d) { return format_date(Date{d}); }

// The two customers, and `history` sales to the busy one spread over the history's days:
// the customer's line on the debtors account with the invoice's number, the revenue and
// the VAT on their own lines, as a sales booking has them.
Result<void> add_customers(storage::Pool& pool, std::int64_t history) {
    return storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        db.exec("PRAGMA synchronous = OFF");
        SQLite::Transaction batch(db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement relation(db, "INSERT INTO relations (company_id, id, name) VALUES (?1, ?2, ?3)");
        for (const char* id : {kBusyCustomer, kNewCustomer}) {
            relation.reset();
            relation.bind(1, kCompany);
            relation.bind(2, id);
            relation.bind(3, std::string("Klant ") + id);
            relation.exec();
        }
        const std::int64_t first_id = db.execAndGet("SELECT COALESCE(MAX(id), 0) FROM transactions").getInt64() + 1;
        SQLite::Statement tx(db,
                             "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
                             "fiscal_year, date, currency) VALUES (?1, ?2, 'VERK', ?3, ?4, ?5, ?6, 'EUR')");
        SQLite::Statement line(db,
                               "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                               "effective_date, description, amount, debit_credit, relation_id, invoice_ref) VALUES "
                               "(?1, ?2, ?3, ?4, ?5, 'Verkoop', ?6, ?7, ?8, ?9)");
        const auto span = (kHistoryLast - kHistoryFirst).count() + 1;
        for (std::int64_t n = 0; n < history; ++n) {
            const std::int64_t id = first_id + n;
            const sys_days day = kHistoryFirst + days{history > 0 ? n * span / history : 0};
            const year_month_day ymd{day};
            const std::string date = day_text(day);
            const std::int64_t cents = 5'000 + (n * 7'919) % 10'000;  // 50.00 to 149.99
            const std::int64_t vat = (cents * 21 + 50) / 100;
            tx.reset();
            tx.bind(1, kCompany);
            tx.bind(2, static_cast<int64_t>(id));
            tx.bind(3, "Factuur " + std::to_string(n));
            tx.bind(4, static_cast<int>(static_cast<unsigned>(ymd.month())));
            tx.bind(5, static_cast<int>(ymd.year()));
            tx.bind(6, date);
            tx.exec();
            struct Row {
                const char* account;
                std::int64_t cents;
                const char* side;
                bool customer;
            };
            const Row rows[] = {{"1300", cents + vat, "Debit", true},
                                {"8000", cents, "Credit", false},
                                {"1510", vat, "Credit", false}};
            int nr = 0;
            for (const auto& r : rows) {
                line.reset();
                line.bind(1, kCompany);
                line.bind(2, static_cast<int64_t>(id));
                line.bind(3, ++nr);
                line.bind(4, r.account);
                line.bind(5, date);
                line.bind(6, cents_text(r.cents));
                line.bind(7, r.side);
                if (r.customer) {
                    line.bind(8, kBusyCustomer);
                    line.bind(9, "F" + std::to_string(n));
                } else {
                    line.bind(8);
                    line.bind(9);
                }
                line.exec();
            }
        }
        SQLite::Statement seq(db,
                              "INSERT INTO sequences (company_id, name, value) VALUES (?1, 'transaction_id', ?2) "
                              "ON CONFLICT(company_id, name) DO UPDATE SET value = excluded.value");
        seq.bind(1, kCompany);
        seq.bind(2, static_cast<int64_t>(first_id + history - 1));
        seq.exec();
        // The VAT code that makes 1510 the VAT payable account the VAT check looks for.
        db.exec("INSERT OR IGNORE INTO vat_codes (company_id, id, description, rate, to_pay_account_id) VALUES ('" +
                std::string(kCompany) + "', 'V21', 'Hoog', '21', '1510')");
        batch.commit();
        db.exec("ANALYZE");
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        db.exec("PRAGMA synchronous = FULL");
        return {};
    });
}

// A sale to `customer` of `lines` lines on the debtors account (each its own amount near
// the customer's usual ones, every tenth ten times as much), the revenue on one line.
Transaction sale(const std::string& customer, int lines, int n) {
    Transaction t;
    t.company_id = kCompany;
    t.journal_id = "MEMO";
    t.description = "Verzamelfactuur " + std::to_string(n);
    t.fiscal_year = kBookingYear;
    t.period_number = 12;
    t.date = Date{kBookingDay};
    std::int64_t total = 0;
    for (int i = 0; i < lines; ++i) {
        const std::int64_t cents = (10'000 + i) * (i % 10 == 9 ? 10 : 1);
        total += cents;
        TransactionLine l;
        l.line_nr = i + 1;
        l.account_id = "1300";
        l.effective_date = t.date;
        l.description = "Levering " + std::to_string(i + 1);
        l.amount = *Decimal::parse(cents_text(cents));
        l.debit_credit = DebitCredit::Debit;
        l.relation_id = customer;
        l.invoice_ref = "VF" + std::to_string(n);
        t.lines.push_back(std::move(l));
    }
    TransactionLine revenue;
    revenue.line_nr = lines + 1;
    revenue.account_id = "8000";
    revenue.effective_date = t.date;
    revenue.description = "Omzet";
    revenue.amount = *Decimal::parse(cents_text(total));
    revenue.debit_credit = DebitCredit::Credit;
    t.lines.push_back(std::move(revenue));
    return t;
}

struct Timing {
    double booking_ms = 0;  // facts, write and checks
    double checks_ms = 0;   // the checks after the write
    std::size_t warnings = 0;
};

// One booking as the booking route makes it, in one unit of reads.
Timing book(const api::AppState& state, Transaction t) {
    Timing out;
    const auto start = Clock::now();
    storage::ReadSnapshot snapshot(*state.pool);
    const auto facts = api::read_booking_check_facts(state, t);
    auto booked = api::journal::book_unless_duplicate(state, t, true);
    if (!booked || !booked->candidates.empty()) {
        std::fprintf(stderr, "booking failed: %s\n", booked ? "duplicate" : booked.error().to_string().c_str());
        std::exit(1);
    }
    t.id = booked->booked.number;
    const auto checks_start = Clock::now();
    out.warnings = api::run_booking_checks(state, t, facts).size();
    out.checks_ms = ms_since(checks_start);
    out.booking_ms = ms_since(start);
    return out;
}

}  // namespace
}  // namespace vorandel::bench

int main(int argc, char** argv) {
    using namespace vorandel;
    using namespace vorandel::bench;
    const Options o = parse_options(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    fs::create_directories(o.workdir);
    const fs::path file = o.workdir / ("checks-" + std::to_string(o.history) + ".db");
    if (!o.reuse || !fs::exists(file)) {
        const auto started = Clock::now();
        auto ledger = generate_ledger(file, kOtherEntries);
        if (!ledger) {
            std::fprintf(stderr, "generating failed: %s\n", ledger.error().to_string().c_str());
            return 1;
        }
        auto pool = storage::open_database("sqlite:" + file.string());
        if (!pool) return 1;
        if (auto r = add_customers(**pool, o.history); !r) {
            std::fprintf(stderr, "history failed: %s\n", r.error().to_string().c_str());
            return 1;
        }
        std::printf("books: %lld other entries, %lld history lines of %s, made in %.1f s\n",
                    static_cast<long long>(kOtherEntries), static_cast<long long>(o.history), kBusyCustomer,
                    ms_since(started) / 1000.0);
    }
    // Every run books on a copy, so the figures of a run never see another run's bookings.
    const fs::path copy = o.workdir / "run.db";
    if (!copy_database(file, copy)) return 1;
    auto pool = storage::open_database("sqlite:" + copy.string());
    if (!pool) return 1;
    const api::AppState state = api::background_app_state(*pool, nullptr);

    std::printf("booking of N lines of one customer on %s; median of %d (ms): whole booking / its checks\n",
                day_text(kBookingDay).c_str(), o.repeats);
    std::printf("%8s | %-28s | %-28s | %s\n", "lines", "customer without history",
                ("customer with " + std::to_string(o.history) + " lines").c_str(), "warnings");
    int n = 0;
    for (const int lines : {1, 50, 1000}) {
        std::vector<double> total[2];
        std::vector<double> checks[2];
        std::size_t warnings = 0;
        for (int r = 0; r < o.repeats; ++r) {
            for (int c = 0; c < 2; ++c) {
                const Timing t = book(state, sale(c == 0 ? kNewCustomer : kBusyCustomer, lines, ++n));
                total[c].push_back(t.booking_ms);
                checks[c].push_back(t.checks_ms);
                if (c == 1) warnings = t.warnings;
            }
        }
        char without[64];
        char with[64];
        std::snprintf(without, sizeof without, "%10.1f / %10.1f", median(total[0]), median(checks[0]));
        std::snprintf(with, sizeof with, "%10.1f / %10.1f", median(total[1]), median(checks[1]));
        std::printf("%8d | %-28s | %-28s | %zu\n", lines, without, with, warnings);
        std::fflush(stdout);
    }
    return 0;
}
