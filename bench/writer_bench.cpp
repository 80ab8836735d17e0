// The writer's cost for one large write: 10k lines booked in one write with the store's
// own statements, as an audit-file import books them, into the real schema of a company of
// about 100k lines and into a small one; run alone and behind another write of the same
// group. The time should grow with the write, not with what the company holds.
//
//   vorandel_writer_bench [ENTRIES]   (entries of the large company, default 40000)
//
// With --bookings it instead measures small writes: CLIENTS threads each booking one
// two-line entry per write for SECONDS, through the log's write-gathering file layer and
// through SQLite's own, in turns (twice each), and prints the bookings per second.
//
//   vorandel_writer_bench --bookings [CLIENTS] [SECONDS]   (default 8 clients, 5 s)

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_ledger.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "../storage-sqlite/src/wal_write_combining.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorandel;
using namespace std::chrono;
using Clock = steady_clock;
using Write = std::function<Result<void>(SQLite::Database&)>;

// `count` two-line bookings in the last generated year, in one write.
Write bookings(int count) {
    return [count](SQLite::Database& db) -> Result<void> {
        for (int i = 0; i < count; ++i) {
            Transaction t;
            t.company_id = bench::kCompany;
            t.journal_id = "MEMO";
            t.description = "Import " + std::to_string(i);
            t.fiscal_year = bench::kBookingYear;
            t.period_number = static_cast<std::uint8_t>(i % 12 + 1);
            t.date = year{bench::kBookingYear} / month{static_cast<unsigned>(i % 12 + 1)} / day{static_cast<unsigned>(i % 28 + 1)};
            const auto amount = *Decimal::parse_exact(std::to_string(100 + i % 9000) + ".25");
            for (int n = 1; n <= 2; ++n) {
                TransactionLine l;
                l.line_nr = n;
                l.account_id = n == 1 ? "4000" : "1000";
                l.effective_date = t.date;
                l.description = "Regel " + std::to_string(n);
                l.amount = amount;
                l.debit_credit = n == 1 ? DebitCredit::Debit : DebitCredit::Credit;
                t.lines.push_back(std::move(l));
            }
            auto id = storage::SqliteJournalStore::insert_transaction_rows_in(db, t);
            if (!id) return std::unexpected(id.error());
        }
        return {};
    };
}

double ms_since(Clock::time_point start) { return duration<double, std::milli>(Clock::now() - start).count(); }

// The write alone, or queued right behind a small one so that both run in one group.
double timed_write(const fs::path& file, int count, bool behind) {
    auto opened = storage::open_database("sqlite:" + file.string());
    if (!opened) std::exit(1);
    storage::Pool& pool = **opened;
    if (!behind) {
        const auto start = Clock::now();
        if (auto r = storage::run_in_transaction(pool, bookings(count)); !r) {
            std::fprintf(stderr, "write failed: %s\n", r.error().to_string().c_str());
            std::exit(1);
        }
        return ms_since(start);
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    std::thread blocker([&] {
        (void)storage::run_in_transaction(pool, [&](SQLite::Database&) -> Result<void> {
            entered = true;
            entered.notify_all();
            open.wait(false);
            return {};
        });
    });
    entered.wait(false);
    std::thread small([&] { (void)storage::run_in_transaction(pool, bookings(1)); });
    while (pool.queued_writes() < 1) std::this_thread::yield();
    double ms = 0;
    std::thread large([&] {
        const auto start = Clock::now();
        if (!storage::run_in_transaction(pool, bookings(count))) std::exit(1);
        ms = ms_since(start);
    });
    while (pool.queued_writes() < 2) std::this_thread::yield();
    open = true;
    open.notify_all();
    blocker.join();
    small.join();
    large.join();
    return ms;
}

// Bookings a second: `clients` threads booking one entry per write for `seconds`.
double bookings_per_second(const fs::path& file, int clients, int seconds) {
    auto opened = storage::open_database("sqlite:" + file.string());
    if (!opened) std::exit(1);
    storage::Pool& pool = **opened;
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> done{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            const Write one = bookings(1);
            while (!stop.load(std::memory_order_relaxed)) {
                if (auto r = storage::run_in_transaction(pool, one); !r) {
                    std::fprintf(stderr, "write failed: %s\n", r.error().to_string().c_str());
                    std::exit(1);
                }
                done.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    return static_cast<double>(done.load()) / duration<double>(Clock::now() - start).count();
}

int bookings_main(int clients, int seconds) {
    const fs::path dir = fs::temp_directory_path() / "vorandel-writer-bench";
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::printf("one booking per write, %d clients, %d s a run, database in %s\n%-28s %16s\n", clients, seconds,
                dir.c_str(), "log file layer", "bookings/s");
    for (int round = 0; round < 2; ++round) {
        for (const bool gathered : {true, false}) {
            const fs::path file = dir / "b.db";
            if (auto generated = bench::generate_ledger(file, 100); !generated) {
                std::fprintf(stderr, "generation failed: %s\n", generated.error().to_string().c_str());
                return 1;
            }
            storage::set_wal_write_combining(gathered);
            const double rate = bookings_per_second(file, clients, seconds);
            storage::set_wal_write_combining(true);
            std::printf("%-28s %16.0f\n", gathered ? "gathering appends" : "SQLite's own", rate);
        }
    }
    fs::remove_all(dir, ec);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bookings") {
        return bookings_main(argc > 2 ? std::atoi(argv[2]) : 8, argc > 3 ? std::atoi(argv[3]) : 5);
    }
    const std::int64_t entries = argc > 1 ? std::atoll(argv[1]) : 40'000;
    const fs::path dir = fs::temp_directory_path() / "vorandel-writer-bench";
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::printf("10k lines (5,000 bookings) in one write\n%-34s %12s %22s\n", "company", "alone (ms)",
                "behind another (ms)");
    for (const std::int64_t size : {std::int64_t{100}, entries}) {
        double times[2] = {0, 0};
        for (const bool behind : {false, true}) {
            const fs::path file = dir / "w.db";
            auto generated = bench::generate_ledger(file, size);
            if (!generated) {
                std::fprintf(stderr, "generation failed: %s\n", generated.error().to_string().c_str());
                return 1;
            }
            times[behind ? 1 : 0] = timed_write(file, 5'000, behind);
            if (!behind) std::printf("%-34s", (std::to_string(generated->lines) + " lines").c_str());
        }
        std::printf(" %12.0f %22.0f\n", times[0], times[1]);
    }
    fs::remove_all(dir, ec);
    return 0;
}
