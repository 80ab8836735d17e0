/*
 * Fills a fresh database with a repeatable multi-year ledger and produces the bookings that later
 * load it. generate_ledger migrates the schema, writes the chart through the stores, then inserts
 * entries from entry_lines with raw statements in large transactions. booking_shape, booking_body
 * and request_beside_bookings serve the load phase, where one thread books while the caller's
 * request is timed. Both halves draw their accounts from the same helpers, so bookings land on
 * accounts the chart has.
 */
#include "bench_ledger.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_support.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/seeds.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

namespace vorandel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The store's own statements (journal store), prepared once for the whole run.
constexpr const char* kInsertTransaction =
    "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
    "currency, exchange_rate, reverses_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr const char* kInsertLine =
    "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, doc_ref, effective_date, "
    "description, amount, debit_credit, relation_id, invoice_ref, base_amount) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
// Overwrites the value when the sequence row already exists.
constexpr const char* kSetSequence =
    "INSERT INTO sequences (company_id, name, value) VALUES (?1, 'transaction_id', ?2) "
    "ON CONFLICT(company_id, name) DO UPDATE SET value = excluded.value";

// Large commits keep the transaction overhead per entry small.
constexpr std::int64_t kEntriesPerCommit = 20'000;

struct AccountSeed {
    const char* id;
    const char* description;
    AccountType type;
};

// entry_lines names several of these ids literally, and booking_body uses 1000, so an id changed
// here must change there too.
constexpr std::array<AccountSeed, 8> kBalanceAccounts = {{
    {"0100", "Inventaris", AccountType::Balance},
    {"0500", "Eigen vermogen", AccountType::Balance},
    {"1000", "Kas", AccountType::Balance},
    {"1100", "Bank", AccountType::Balance},
    {"1300", "Debiteuren", AccountType::Balance},
    {"1510", "Af te dragen btw", AccountType::Balance},
    {"1520", "Te vorderen btw", AccountType::Balance},
    {"1600", "Crediteuren", AccountType::Balance},
}};
constexpr int kExpenseAccounts = 50;  // 4000, 4010, ... 4490
constexpr int kRevenueAccounts = 10;  // 8000, 8010, ... 8090

// Any number maps onto an existing account: r = 53 gives 4030. write_chart passes 0 to 49 through
// the same function to create them all, so creation and use cannot drift apart.
std::string expense_account(std::uint64_t r) { return std::to_string(4000 + 10 * static_cast<int>(r % kExpenseAccounts)); }
std::string revenue_account(std::uint64_t r) { return std::to_string(8000 + 10 * static_cast<int>(r % kRevenueAccounts)); }

// The amount is positive; the side, "Debit" or "Credit", carries the direction.
struct Line {
    std::string account;
    std::int64_t cents;
    const char* side;
};

// SQLite keeps a write-ahead log and shared memory file beside the database, and a stale log must
// not be left next to a new file. Errors are ignored because a missing file is the usual case.
void remove_database(const fs::path& file) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
}

// Needs a pool held by a shared_ptr, for shared_from_this, and the company row that
// generate_ledger writes first. The first failure stops the work and is returned.
Result<void> write_chart(storage::Pool& pool) {
    const storage::SqliteJournalStore journals(pool.shared_from_this());
    const storage::SqliteLedgerAccountStore accounts(pool.shared_from_this());
    const std::array<Journal, 4> books = {{
        {kCompany, "BANK", "Bank", JournalType::Bank},
        {kCompany, "VERK", "Verkoop", JournalType::Sales},
        {kCompany, "INK", "Inkoop", JournalType::Purchase},
        {kCompany, "MEMO", "Memoriaal", JournalType::Memorial},
    }};
    for (const auto& j : books) {
        if (auto r = journals.insert_journal(j); !r) return r;
    }
    auto add = [&](const std::string& id, const std::string& description, AccountType type) {
        LedgerAccount a;
        a.company_id = kCompany;
        a.id = id;
        a.description = description;
        a.account_type = type;
        return accounts.insert_ledger_account(a);
    };
    for (const auto& a : kBalanceAccounts) {
        if (auto r = add(a.id, a.description, a.type); !r) return r;
    }
    for (int i = 0; i < kExpenseAccounts; ++i) {
        if (auto r = add(expense_account(static_cast<std::uint64_t>(i)), "Kosten " + std::to_string(i + 1),
                         AccountType::ProfitLoss);
            !r) {
            return r;
        }
    }
    for (int i = 0; i < kRevenueAccounts; ++i) {
        if (auto r = add(revenue_account(static_cast<std::uint64_t>(i)), "Omzet " + std::to_string(i + 1),
                         AccountType::ProfitLoss);
            !r) {
            return r;
        }
    }
    // Covers every year that generated entries fall in, including the last, which takes the
    // bookings of the load phase.
    for (std::int32_t y = kFirstYear; y < kFirstYear + kYears; ++y) {
        if (auto r = storage::ensure_fiscal_periods_for_year(pool, kCompany, y); !r) return r;
    }
    return {};
}

// The lines of entry n: bank (two lines), sales and purchases (three, with VAT) and memorial.
std::pair<const char*, std::vector<Line>> entry_lines(std::int64_t n, Lcg& rng) {
    // Amounts before VAT run from 1.00 to 9999.99. Both random numbers are drawn for every kind of
    // entry, so entry n uses the same two draws whatever kinds came before it.
    const std::int64_t cents = 100 + static_cast<std::int64_t>(rng.next() % 999'900);
    const std::uint64_t pick = rng.next();
    // Of ten successive entries four are bank, three sales, two purchases and one memorial, which
    // makes 25 lines per ten entries.
    switch (n % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
            // The lowest bit decides the direction and the bits above it the account; without the
            // shift, the direction would limit which accounts can be picked.
            const bool incoming = (pick & 1U) != 0;
            return {"BANK",
                    {{kBusyAccount, cents, incoming ? "Debit" : "Credit"},
                     {incoming ? revenue_account(pick >> 1) : expense_account(pick >> 1), cents,
                      incoming ? "Credit" : "Debit"}}};
        }
        case 4:
        case 5:
        case 6: {
            // 21% rounded half up to whole cents: 103 cents gives 2213 / 100 = 22. The debtors
            // line is the sum of the other two, so the entry balances whatever the rounding did.
            const std::int64_t vat = (cents * 21 + 50) / 100;
            return {"VERK",
                    {{"1300", cents + vat, "Debit"}, {revenue_account(pick), cents, "Credit"}, {"1510", vat, "Credit"}}};
        }
        case 7:
        case 8: {
            // Computed as for sales, with the creditors line taking the sum.
            const std::int64_t vat = (cents * 21 + 50) / 100;
            return {"INK",
                    {{expense_account(pick), cents, "Debit"}, {"1520", vat, "Debit"}, {"1600", cents + vat, "Credit"}}};
        }
        default:
            return {"MEMO", {{expense_account(pick), cents, "Debit"}, {"1000", cents, "Credit"}}};
    }
}

}  // namespace

// Deletes any database already at this path. The reported time covers everything from that
// deletion to the release of the pool.
Result<GeneratedLedger> generate_ledger(const fs::path& file, std::int64_t entries) {
    const auto started = Clock::now();
    remove_database(file);
    auto pool = storage::open_database("sqlite:" + file.string());
    if (!pool) return std::unexpected(pool.error());
    {
        // Quiets the migration's log lines; the old level is restored before the result is
        // checked, so a failure does not leave logging turned down.
        const auto level = spdlog::get_level();
        spdlog::set_level(spdlog::level::warn);
        auto migrated = storage::migrate(**pool);
        spdlog::set_level(level);
        if (!migrated) return std::unexpected(migrated.error());
    }
    if (auto r = storage::ensure_company_row(**pool, kCompany, kCompanyName); !r) return std::unexpected(r.error());
    if (auto r = write_chart(**pool); !r) return std::unexpected(r.error());

    GeneratedLedger out;
    out.entries = entries;
    // All inserts share one connection, since the cache and synchronous settings below apply per
    // connection and the prepared statements belong to it.
    auto written = storage::with_connection<std::int64_t>(**pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        // Generation only: the durability of the benchmark's own input does not matter.
        db.exec("PRAGMA synchronous = OFF");
        // A negative cache size counts in KiB, so this is 1 GiB.
        db.exec("PRAGMA cache_size = -1048576");
        // Without automatic checkpoints the log grows until the explicit checkpoint after the last
        // batch.
        db.exec("PRAGMA wal_autocheckpoint = 0");
        db.exec("PRAGMA temp_store = MEMORY");
        SQLite::Statement tx(db, kInsertTransaction);
        SQLite::Statement line(db, kInsertLine);
        // The fixed seed gives the same ledger on each run with the same number of entries.
        Lcg rng{20240601};
        const sys_days first{year{kFirstYear} / January / 1};
        // 2023 to 2025 has 365 + 366 + 365 = 1096 days.
        const auto span_days = (sys_days{year{kFirstYear + kYears} / January / 1} - first).count();
        std::int64_t lines = 0;
        // The inner loop advances n, so this header has no step. 50,000 entries commit as 1 to
        // 20,000, 20,001 to 40,000 and 40,001 to 50,000.
        for (std::int64_t n = 1; n <= entries;) {
            // IMMEDIATE takes the write lock at the start of the batch. A batch left by an
            // exception before commit is rolled back by its destructor.
            SQLite::Transaction batch(db, SQLite::TransactionBehavior::IMMEDIATE);
            const std::int64_t end = std::min(entries, n + kEntriesPerCommit - 1);
            for (; n <= end; ++n) {
                // Multiplying before dividing keeps the spread even in whole numbers, and dates do
                // not go back as n grows. With 10,960 entries each day gets ten, and the last
                // falls on day 1095, 31 December 2025.
                const year_month_day date{first + days{(n - 1) * span_days / entries}};
                const std::string date_str = date_text(date);
                auto [journal, entry] = entry_lines(n, rng);
                // A statement that has run must be reset before it can be bound again.
                tx.reset();
                tx.bind(1, kCompany);
                tx.bind(2, static_cast<int64_t>(n));
                tx.bind(3, journal);
                tx.bind(4, std::string("Boeking ") + std::to_string(n) + " " + journal);
                tx.bind(5, static_cast<int>(static_cast<unsigned>(date.month())));
                tx.bind(6, static_cast<int>(date.year()));
                tx.bind(7, date_str);
                tx.bind(8, "EUR");
                // A bind without a value stores NULL: these entries have no exchange rate and
                // reverse nothing.
                tx.bind(9);
                tx.bind(10);
                tx.exec();
                int nr = 0;
                for (const auto& l : entry) {
                    line.reset();
                    line.bind(1, kCompany);
                    line.bind(2, static_cast<int64_t>(n));
                    line.bind(3, ++nr);
                    line.bind(4, l.account);
                    line.bind(5);
                    line.bind(6, date_str);
                    line.bind(7, std::string("Regel ") + std::to_string(nr));
                    line.bind(8, cents_text(l.cents));
                    line.bind(9, l.side);
                    // Relation, invoice reference and base amount stay NULL, like the document
                    // reference above.
                    line.bind(10);
                    line.bind(11);
                    line.bind(12);
                    line.exec();
                    ++lines;
                }
            }
            batch.commit();
        }
        // The ids were chosen here rather than drawn from the sequence, so it is moved past them;
        // otherwise a later booking could get a number already in use.
        SQLite::Statement seq(db, kSetSequence);
        seq.bind(1, kCompany);
        seq.bind(2, static_cast<int64_t>(entries));
        seq.exec();
        // Statistics as a database in use has them, and the write-ahead log folded in.
        db.exec("ANALYZE");
        // Runs while synchronous is still off, so it does not wait for the disk. It moves the log
        // into the main file, whose size is measured below, and cuts the log to zero length.
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // Puts ordinary values back on the connection, which belongs to the pool.
        db.exec("PRAGMA synchronous = FULL");
        db.exec("PRAGMA cache_size = -2000");
        db.exec("PRAGMA wal_autocheckpoint = 1000");
        db.exec("PRAGMA temp_store = DEFAULT");
        return lines;
    });
    if (!written) return std::unexpected(written.error());
    out.lines = *written;
    // Resets the shared pointer, giving up this function's hold on the pool before the file is
    // measured.
    pool->reset();
    std::error_code ec;
    out.bytes = fs::file_size(file, ec);
    out.seconds = ms_since(started) / 1000.0;
    return out;
}

// Expects n of 0 or more. Days stay within 1 to 28, so each date exists in its month: n = 13 gives
// 2 February. Amounts start at 20,000.00, above the largest generated line of 12,099.99, which is
// 9999.99 plus 2100.00 VAT.
BookingShape booking_shape(std::int64_t n) {
    BookingShape s;
    const unsigned month = static_cast<unsigned>(n % 12) + 1;
    const unsigned day = static_cast<unsigned>((n / 12) % 28) + 1;
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02u-%02u", kBookingYear, month, day);
    s.date = date;
    s.period = static_cast<std::int32_t>(month);
    // Above every generated amount and different for every n: never a duplicate.
    s.amount = cents_text(2'000'000 + n);
    s.description = "Bench booking " + std::to_string(n);
    return s;
}

// Two lines of the same amount, an expense account that cycles with n against cash, so the booking
// balances. The text is joined without JSON escaping, which works because the description holds
// just fixed words and digits.
std::string booking_body(std::int64_t n) {
    const BookingShape s = booking_shape(n);
    const std::string expense = expense_account(static_cast<std::uint64_t>(n));
    std::string body;
    body.reserve(512);
    body += R"({"company_id":")";
    body += kCompany;
    body += R"(","id":0,"journal_id":"MEMO","description":")" + s.description + R"(","period_number":)";
    body += std::to_string(s.period) + R"(,"fiscal_year":)" + std::to_string(kBookingYear) + R"(,"date":")" + s.date;
    body += R"(","lines":[{"line_nr":1,"account_id":")" + expense + R"(","effective_date":")" + s.date;
    body += R"(","description":"Kosten","amount":")" + s.amount + R"(","debit_credit":"Debit"},)";
    body += R"({"line_nr":2,"account_id":"1000","effective_date":")" + s.date;
    body += R"(","description":"Kas","amount":")" + s.amount + R"(","debit_credit":"Credit"}]})";
    return body;
}

// The booking thread alone writes the waits and the refused count, and they are read after the
// join, so only the two flags need to be atomic.
BesideBookings request_beside_bookings(std::uint16_t port, const Headers& auth, std::int64_t first_booking,
                                       const std::function<TimedReply()>& request) {
    BesideBookings out;
    std::atomic<bool> asking{true};
    std::atomic<bool> booked_once{false};
    std::vector<double> waits;
    std::thread booker([&] {
        // The long timeout lets a booking held up behind the request finish and be measured
        // instead of being cut off.
        HttpClient client(port, std::chrono::hours(1));
        // The flag is checked between bookings, so one already under way when the answer arrives
        // is completed and its wait counted.
        for (std::int64_t n = first_booking; asking.load(); ++n) {
            const auto started = Clock::now();
            auto r = client.request("POST", "/api/v1/journals/book", booking_body(n), auth);
            waits.push_back(ms_since(started));
            // No answer at all counts as refused too, and a refused booking still counts among the
            // bookings and their waits.
            if (!r || (r->status != 200 && r->status != 201)) ++out.refused;
            // Set whatever the outcome, so a refused first booking does not leave the caller
            // waiting.
            booked_once = true;
            // The pause follows the answer, so bookings start 50 ms plus their own duration apart.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    while (!booked_once.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    out.answer = request();
    // The thread must be told to stop before the join, or the join would not return.
    asking = false;
    booker.join();
    out.bookings = waits.size();
    if (!waits.empty()) out.longest_wait_ms = *std::max_element(waits.begin(), waits.end());
    return out;
}

}  // namespace vorandel::bench
