// The ledger benchmark: generates a ledger of N entries into a fresh database, starts the
// real server on it, measures what users wait for over HTTP, and measures the same work
// done by raw SQLite on the same file in the same run (the floor). Prints one table.
//
// It is a benchmark, not a test: nothing here decides pass or fail.
//
//   vorandel_ledger_bench [--entries N] [--server PATH] [--workdir DIR] [--reuse] [--generate-only] [--profile-load C S]

#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "bench_ledger.hpp"
#include "bench_support.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/database.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorandel;
using namespace vorandel::bench;

namespace {

// ---------------------------------------------------------------- options

struct Options {
    std::int64_t entries = 100'000;
    fs::path server;
    fs::path workdir;
    bool reuse = false;
    bool generate_only = false;
    bool bookings_only = false;
    int profile_clients = 0;  // with --profile-load: book with this many clients and stop
    int profile_seconds = 0;
};

// Ends the process with status 2 and never returns, which lets parse_options call it in the middle
// of an expression without handling a result. std::exit does not unwind the stack, so destructors
// of local objects are not run.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "%s\nusage: vorandel_ledger_bench [--entries N] [--server PATH] [--workdir DIR] [--reuse] [--generate-only]\n"
                 "       [--bookings-only] [--profile-load CLIENTS SECONDS]\n"
                 "  --entries N   ledger size (default 100000)\n"
                 "  --server PATH the server executable (default: vorandel beside this program)\n"
                 "  --workdir DIR where the database and the server's log go (default /tmp/vorandel-bench-N)\n"
                 "  --reuse       keep an existing database of the work folder instead of generating one\n"
                 "  --generate-only  write the ledger and stop\n"
                 "  --bookings-only  measure start-up and bookings only (for profiling the write path)\n"
                 "  --profile-load C S  after start-up, book with C keep-alive clients for S seconds and stop;\n"
                 "                 the server's pid is printed first, for perf or strace to attach to\n",
                 why);
    std::exit(2);
}

// Reads the options from left to right, so a repeated option keeps its last value. The server path
// and the work folder get their defaults after the loop, because the folder's name depends on the
// final entry count: --entries 5000 alone gives vorandel-bench-5000 in the temporary folder.
Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument by advancing the loop's own index, so the loop does not see the
        // value again as an option. Whatever follows is taken as the value, even when it starts
        // with two dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value");
            return argv[++i];
        };
        if (arg == "--entries") {
            const std::string v = value();
            char* end = nullptr;
            o.entries = std::strtoll(v.c_str(), &end, 10);
            // strtoll stops at the first character it cannot use. "abc" leaves end at the start
            // and "100k" leaves it at the k, so both are refused, and so is a number below 100.
            if (end == v.c_str() || *end != '\0' || o.entries < 100) usage("--entries needs a number of at least 100");
        } else if (arg == "--server") {
            o.server = value();
        } else if (arg == "--workdir") {
            o.workdir = value();
        } else if (arg == "--reuse") {
            o.reuse = true;
        } else if (arg == "--generate-only") {
            o.generate_only = true;
        } else if (arg == "--bookings-only") {
            o.bookings_only = true;
        } else if (arg == "--profile-load") {
            // The two values are read in separate statements because each call moves the index:
            // clients first, then seconds. atoi gives 0 for text that is no number, which the
            // range check below refuses.
            o.profile_clients = std::atoi(value().c_str());
            o.profile_seconds = std::atoi(value().c_str());
            if (o.profile_clients < 1 || o.profile_clients > 256 || o.profile_seconds < 1) {
                usage("--profile-load needs 1..256 clients and a number of seconds");
            }
        } else {
            usage(("unknown argument " + std::string(arg)).c_str());
        }
    }
    // The link in /proc names the running program itself, so the default server is found beside it
    // whatever the current folder is.
    if (o.server.empty()) o.server = fs::canonical("/proc/self/exe").parent_path() / "vorandel";
    // The entry count in the name keeps ledgers of different sizes apart, which also lets --reuse
    // find the one of the size asked for.
    if (o.workdir.empty()) o.workdir = fs::temp_directory_path() / ("vorandel-bench-" + std::to_string(o.entries));
    return o;
}

// ---------------------------------------------------------------- raw SQLite

struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// One connection opened as the server opens its own: WAL, foreign keys, 10 s busy wait.
class RawDb {
public:
    // Only an existing file can be opened: without SQLITE_OPEN_CREATE a wrong path is an error
    // instead of a new, empty database.
    explicit RawDb(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + file.string());
        }
        sqlite3_busy_timeout(db_, 10'000);
        // SQLite keeps this setting per connection, so it has to be given on every open; the WAL
        // mode set next is stored in the database file.
        exec("PRAGMA foreign_keys = ON");
        exec("PRAGMA journal_mode = WAL");
    }
    // The v2 form tolerates statements that are not yet finalized: the connection is then released
    // with the last of them.
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    // Runs SQL that needs no parameters and drops any rows it returns. SQLite allocates the error
    // text, so it is copied and freed before the throw.
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string message = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(message + " in: " + sql);
        }
    }
    // The returned Stmt owns the statement and finalizes it when it goes out of scope. Bind
    // positions count from 1, while the column positions read from a row count from 0.
    Stmt prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        }
        return Stmt(s);
    }
    // Steps through every row, reading every column as the store's decoding would.
    std::int64_t drain(sqlite3_stmt* s, const std::function<void(sqlite3_stmt*)>& row = {}) {
        std::int64_t rows = 0;
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            ++rows;
            const int n = sqlite3_column_count(s);
            // The text is thrown away; the call is made for its cost, since SQLite converts a
            // number to text only when asked.
            for (int c = 0; c < n; ++c) (void)sqlite3_column_text(s, c);
            if (row) row(s);
        }
        // The loop ends on anything that is not a row. Only SQLITE_DONE means the statement
        // finished; a busy database or a broken constraint ends here as an exception.
        if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sqlite3_sql(s));
        return rows;
    }

private:
    sqlite3* db_ = nullptr;
};

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may point to a
// temporary. The length is passed along, so the view needs no terminating zero.
void bind_value(sqlite3_stmt* s, int i, std::string_view text) {
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
void bind_value(sqlite3_stmt* s, int i, std::int64_t v) { sqlite3_bind_int64(s, i, v); }

// NULL comes back as an empty string, so a caller cannot tell the two apart.
std::string column_text(sqlite3_stmt* s, int c) {
    const auto* p = sqlite3_column_text(s, c);
    return p ? reinterpret_cast<const char*>(p) : "";
}

// Sums (amount, side) rows exactly, as the store does.
struct Sums {
    Decimal debit;
    Decimal credit;
    // A row whose amount does not parse is passed over, and an addition that fails leaves the
    // total as it was. A side other than exactly "Debit" counts as credit. For example, rows of
    // 10.25 Debit, 4.75 Debit and 15.00 Credit leave 15.00 on both sides.
    void add(sqlite3_stmt* s, int amount_col, int side_col) {
        auto amount = Decimal::parse(column_text(s, amount_col));
        if (!amount) return;
        Decimal& total = column_text(s, side_col) == "Debit" ? debit : credit;
        if (auto sum = total.add(*amount)) total = *sum;
    }
};

// The transaction list: count, one page, the page's lines (one snapshot).
void raw_transaction_page(RawDb& db, std::int64_t page, std::int64_t per_page) {
    db.exec("BEGIN");
    auto count = db.prepare("SELECT COUNT(*) FROM transactions WHERE company_id = ?1");
    bind_value(count.get(), 1, kCompany);
    db.drain(count.get());
    auto rows = db.prepare("SELECT * FROM transactions WHERE company_id = ?1 ORDER BY id DESC LIMIT ?2 OFFSET ?3");
    bind_value(rows.get(), 1, kCompany);
    bind_value(rows.get(), 2, per_page);
    bind_value(rows.get(), 3, (page - 1) * per_page);
    std::vector<std::int64_t> ids;
    // SELECT * is read by position here, so this depends on id being the second column of the
    // table.
    const int id_col = 1;
    db.drain(rows.get(), [&](sqlite3_stmt* s) { ids.push_back(sqlite3_column_int64(s, id_col)); });
    auto lines = db.prepare("SELECT * FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 ORDER BY line_nr");
    // One query per transaction on the page, up to 50 for a page of 50, all through one prepared
    // statement.
    for (const auto id : ids) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset. The
        // reset leaves the old bindings in place, so both parameters are bound again below.
        sqlite3_reset(lines.get());
        bind_value(lines.get(), 1, kCompany);
        bind_value(lines.get(), 2, id);
        db.drain(lines.get());
    }
    db.exec("COMMIT");
}

// The account's lines of one fiscal year, bounded by the year's transaction numbers.
constexpr const char* kYearSpan =
    "SELECT (SELECT MIN(id) FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2), "
    "(SELECT MAX(id) FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2)";

// Gives the lowest and highest transaction number of the year. A year without transactions yields
// NULL for both, which reads as 0 and 0. The starting pair 1 and 0 is an empty range, as BETWEEN 1
// AND 0 matches nothing.
std::pair<std::int64_t, std::int64_t> raw_year_span(RawDb& db, std::int32_t year) {
    auto span = db.prepare(kYearSpan);
    bind_value(span.get(), 1, kCompany);
    bind_value(span.get(), 2, std::int64_t{year});
    std::pair<std::int64_t, std::int64_t> out{1, 0};
    db.drain(span.get(), [&](sqlite3_stmt* s) {
        out = {sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)};
    });
    return out;
}

// The number range narrows the lines before the join; the year is still checked on the
// transaction, because the range may also hold numbers of another year. In SQLite, CROSS JOIN
// fixes the order of the loops, so the lines are visited first and the transaction is looked up
// for each. A line without a base amount counts with its own amount.
void raw_balance(RawDb& db, const std::string& account, std::int32_t year) {
    const auto [lo, hi] = raw_year_span(db, year);
    auto q = db.prepare(
        "SELECT COALESCE(tl.base_amount, tl.amount), tl.debit_credit FROM transaction_lines tl CROSS JOIN "
        "transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id WHERE tl.company_id = ?1 AND "
        "tl.account_id = ?2 AND tl.transaction_id BETWEEN ?3 AND ?4 AND t.fiscal_year = ?5 AND t.is_posted = 1");
    bind_value(q.get(), 1, kCompany);
    bind_value(q.get(), 2, account);
    bind_value(q.get(), 3, lo);
    bind_value(q.get(), 4, hi);
    bind_value(q.get(), 5, std::int64_t{year});
    Sums sums;
    // Amount is column 0 and side is column 1 in this query. The difference taken afterwards is
    // dropped: the function exists for the time it takes.
    db.drain(q.get(), [&](sqlite3_stmt* s) { sums.add(s, 0, 1); });
    (void)sums.debit.sub(sums.credit);
}

// Two queries with the same filter: the first lines of the year, then the number of lines in
// total. The sort starts with the transaction's date while the loop runs over the lines, so SQLite
// has to collect the matching lines before LIMIT can cut them off.
void raw_entries(RawDb& db, const std::string& account, std::int32_t year, std::int64_t per_page) {
    const auto [lo, hi] = raw_year_span(db, year);
    auto page = db.prepare(
        "SELECT tl.*, t.journal_id, t.date AS tx_date, t.description AS tx_desc FROM transaction_lines tl CROSS JOIN "
        "transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id WHERE tl.company_id = ?1 AND "
        "tl.account_id = ?2 AND tl.transaction_id BETWEEN ?3 AND ?4 AND t.fiscal_year = ?5 AND t.is_posted = 1 "
        "ORDER BY t.date, t.id, tl.line_nr LIMIT ?6");
    bind_value(page.get(), 1, kCompany);
    bind_value(page.get(), 2, account);
    bind_value(page.get(), 3, lo);
    bind_value(page.get(), 4, hi);
    bind_value(page.get(), 5, std::int64_t{year});
    bind_value(page.get(), 6, per_page);
    db.drain(page.get());
    auto count = db.prepare(
        "SELECT COUNT(*) FROM transaction_lines tl CROSS JOIN transactions t ON t.company_id = tl.company_id AND "
        "t.id = tl.transaction_id WHERE tl.company_id = ?1 AND tl.account_id = ?2 AND tl.transaction_id BETWEEN ?3 "
        "AND ?4 AND t.fiscal_year = ?5 AND t.is_posted = 1");
    bind_value(count.get(), 1, kCompany);
    bind_value(count.get(), 2, account);
    bind_value(count.get(), 3, lo);
    bind_value(count.get(), 4, hi);
    bind_value(count.get(), 5, std::int64_t{year});
    db.drain(count.get());
}

// Reads the company's lines of every year, posted or not, and adds up both sides, so its time
// grows with the whole ledger rather than with one account or year.
void raw_integrity(RawDb& db) {
    auto q = db.prepare("SELECT debit_credit, amount FROM transaction_lines WHERE company_id = ?1");
    bind_value(q.get(), 1, kCompany);
    Sums sums;
    // The side is selected first here, so the positions are the reverse of those in raw_balance.
    db.drain(q.get(), [&](sqlite3_stmt* s) { sums.add(s, 1, 0); });
    (void)sums.debit.sub(sums.credit);
}

// SQLite's own grouped sum of a year's posted lines per account and side (floating
// point, the fastest the engine offers): the floor of the trial balance.
void raw_trial_balance(RawDb& db, int year) {
    // A plain JOIN, unlike the CROSS JOIN of the balance, leaves SQLite free to choose which table
    // it visits first.
    auto q = db.prepare(
        "SELECT tl.account_id, tl.debit_credit, SUM(CAST(COALESCE(tl.base_amount, tl.amount) AS REAL)) "
        "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
        "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 GROUP BY tl.account_id, tl.debit_credit");
    bind_value(q.get(), 1, kCompany);
    bind_value(q.get(), 2, std::int64_t{year});
    db.drain(q.get());
}

// First the span of numbers with their count, then the gaps inside that span.
void raw_number_gaps(RawDb& db) {
    auto span = db.prepare(
        "SELECT MIN(id) AS min_id, MAX(id) AS max_id, COUNT(*) AS cnt FROM transactions WHERE company_id = ?1");
    bind_value(span.get(), 1, kCompany);
    db.drain(span.get());
    // A gap starts after a number whose successor is missing, and ends before the next number that
    // exists. With numbers 1, 2, 5 and 8 the result is 3 to 4 and 6 to 7. The highest number is
    // left out, since nothing follows it and it would otherwise open a gap without an end.
    auto gaps = db.prepare(
        "SELECT (t.id + 1) AS gap_start, (SELECT MIN(n.id) FROM transactions n WHERE n.company_id = ?1 AND n.id > "
        "t.id) - 1 AS gap_end FROM transactions t WHERE t.company_id = ?1 AND t.id < (SELECT MAX(id) FROM "
        "transactions WHERE company_id = ?1) AND NOT EXISTS (SELECT 1 FROM transactions x WHERE x.company_id = ?1 "
        "AND x.id = t.id + 1) ORDER BY gap_start LIMIT ?2");
    bind_value(gaps.get(), 1, kCompany);
    bind_value(gaps.get(), 2, std::int64_t{500});
    db.drain(gaps.get());
}

// One booking as one durable transaction: number draw, transaction row, two lines.
void raw_booking(RawDb& db, sqlite3_stmt* draw, sqlite3_stmt* tx, sqlite3_stmt* line, std::int64_t n) {
    const BookingShape s = booking_shape(n);
    // IMMEDIATE takes the write lock at the start. A plain BEGIN would read first and ask for the
    // lock later, where SQLite can report busy without waiting if another connection has written
    // in between.
    db.exec("BEGIN IMMEDIATE");
    sqlite3_reset(draw);
    bind_value(draw, 1, kCompany);
    std::int64_t id = 0;
    // The statement changes the counter and returns the new value in one go. Stepping it to the
    // end also completes it, so that nothing is pending at COMMIT.
    db.drain(draw, [&](sqlite3_stmt* st) { id = sqlite3_column_int64(st, 0); });
    sqlite3_reset(tx);
    bind_value(tx, 1, kCompany);
    bind_value(tx, 2, id);
    bind_value(tx, 3, "MEMO");
    bind_value(tx, 4, s.description);
    bind_value(tx, 5, std::int64_t{s.period});
    bind_value(tx, 6, std::int64_t{kBookingYear});
    bind_value(tx, 7, s.date);
    db.drain(tx);
    for (int nr = 1; nr <= 2; ++nr) {
        sqlite3_reset(line);
        bind_value(line, 1, kCompany);
        bind_value(line, 2, id);
        bind_value(line, 3, std::int64_t{nr});
        bind_value(line, 4, nr == 1 ? "4000" : "1000");
        bind_value(line, 5, s.date);
        bind_value(line, 6, nr == 1 ? "Kosten" : "Kas");
        bind_value(line, 7, s.amount);
        bind_value(line, 8, nr == 1 ? "Debit" : "Credit");
        db.drain(line);
    }
    // What this costs depends on the connection's synchronous setting: in WAL mode SQLite syncs
    // the log at every commit with FULL, and leaves that to the checkpoints with NORMAL.
    db.exec("COMMIT");
}

// ---------------------------------------------------------------- server

using Server = BenchServer;

// A password is passed only for the first start on a database without an administrator; the timed
// starts leave it empty.
std::optional<Server> start_server(const Options& o, const std::string& admin_password = {}) {
    return start_bench_server(o.server, o.workdir, admin_password);
}

// ---------------------------------------------------------------- measuring

struct Timing {
    std::vector<double> ms;
    int failures = 0;
    std::string first_failure;
};

// Sends the same request warmup + runs times over the given client, one after the other. Warm-up
// rounds are neither timed into the result nor counted as failures, but the text of a first
// failure is kept from them too, as it may explain later ones.
Timing time_requests(HttpClient& client, const std::string& method, const std::string& target, const Headers& auth,
                     int warmup, int runs) {
    Timing t;
    for (int i = 0; i < warmup + runs; ++i) {
        const auto start = Clock::now();
        auto r = client.request(method, target, {}, auth);
        // Taken before the answer is looked at, so building a failure text does not count as
        // latency.
        const double ms = ms_since(start);
        // Any status other than 200 is a failure, as is no answer at all.
        const bool ok = r && r->status == 200;
        if (!ok && t.first_failure.empty()) {
            t.first_failure = r ? std::to_string(r->status) + " " + r->body.substr(0, 200) : client.last_error();
        }
        if (i < warmup) continue;
        if (ok) {
            t.ms.push_back(ms);
        } else {
            ++t.failures;
        }
    }
    return t;
}

// The raw counterpart of time_requests. It has no failure count: an SQLite error in the work
// throws and ends the benchmark.
std::vector<double> time_raw(int warmup, int runs, const std::function<void()>& work) {
    std::vector<double> out;
    for (int i = 0; i < warmup + runs; ++i) {
        const auto start = Clock::now();
        work();
        if (i >= warmup) out.push_back(ms_since(start));
    }
    return out;
}

// The same result asked of the server and read by raw SQLite, one after the other in
// each round, so both meet the same machine load.
struct Compared {
    Timing server;
    std::vector<double> floor;
};

// With 2 warm-up rounds and 15 runs, 17 pairs are made and the last 15 are kept. Each inner call
// has no warm-up and one run, so it brings back either one latency or one failure. The floor is
// recorded even when the request failed, so the two lists can differ in length.
Compared time_both(HttpClient& client, const std::string& method, const std::string& target, const Headers& auth,
                   int warmup, int runs, const std::function<void()>& raw_work) {
    Compared out;
    for (int i = 0; i < warmup + runs; ++i) {
        Timing one = time_requests(client, method, target, auth, 0, 1);
        const auto start = Clock::now();
        raw_work();
        const double raw_ms = ms_since(start);
        // Leaves only after both sides have run, so the warm-up warms the raw connection as well
        // as the server.
        if (i < warmup) continue;
        out.server.ms.insert(out.server.ms.end(), one.ms.begin(), one.ms.end());
        out.server.failures += one.failures;
        if (out.server.first_failure.empty()) out.server.first_failure = one.first_failure;
        out.floor.push_back(raw_ms);
    }
    return out;
}

struct LoadResult {
    std::int64_t ok = 0;
    std::int64_t failed = 0;
    double seconds = 0;
    std::vector<double> ms;
    double client_cpu = 0;  // cores used by this process during the run
    double server_cpu = 0;  // cores used by the server during the run
    long max_rss_kib = 0;
    std::string first_failure;
    // Counts successful bookings only, so failures lower the rate. A run of no length gives 0
    // instead of a division by zero.
    [[nodiscard]] double per_second() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }
};

// `clients` keep-alive connections book until `limit` bookings are sent or time is up.
LoadResult run_bookings(const Server& server, const Headers& auth, int clients, std::int64_t first_n,
                        std::int64_t limit, std::chrono::seconds max_time) {
    LoadResult result;
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> sampling{true};
    std::mutex merge;
    const pid_t pid = server.process->pid();
    // Looks at the server's memory every 50 ms, so a shorter peak can be missed. It writes
    // max_rss_kib without the lock: no other thread touches that field until the sampler has been
    // joined.
    std::thread sampler([&] {
        while (sampling) {
            result.max_rss_kib = std::max(result.max_rss_kib, proc_status_kib(pid, "VmRSS:"));
            std::this_thread::sleep_for(50ms);
        }
    });
    // Both CPU readings are running totals, so one is taken before the load and subtracted
    // afterwards.
    const double self_before = self_cpu_seconds();
    const double server_before = proc_cpu_seconds(pid);
    const auto start = Clock::now();
    const auto deadline = start + max_time;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            HttpClient client(server.port, 10s);
            std::vector<double> mine;
            std::int64_t ok = 0;
            std::int64_t failed = 0;
            std::string failure;
            for (;;) {
                const std::int64_t i = next.fetch_add(1);
                // The time is checked only before sending. A request already under way is finished
                // and counted, so a run can last a little longer than max_time; the rates use the
                // measured time instead.
                if (i >= limit || Clock::now() >= deadline) break;
                // Built before the clock starts, so composing the body is not part of the latency.
                const std::string body = booking_body(first_n + i);
                const auto sent = Clock::now();
                auto r = client.request("POST", "/api/v1/journals/book", body, auth);
                const double ms = ms_since(sent);
                // Status 200 alone is not enough: the body must say that the entry was created.
                // The match is on the exact text, so an answer with a space after the colon would
                // count as failed.
                if (r && r->status == 200 && r->body.find(R"("status":"created")") != std::string::npos) {
                    ++ok;
                    mine.push_back(ms);
                } else {
                    ++failed;
                    if (failure.empty()) failure = r ? std::to_string(r->status) + " " + r->body.substr(0, 200) : client.last_error();
                }
            }
            // Taken once per thread, after its last request, so waiting for the lock never
            // disturbs a measurement.
            std::lock_guard lock(merge);
            result.ok += ok;
            result.failed += failed;
            result.ms.insert(result.ms.end(), mine.begin(), mine.end());
            if (result.first_failure.empty()) result.first_failure = failure;
        });
    }
    for (auto& t : threads) t.join();
    // Read after the clients are done but before the sampler is stopped, which may sleep for
    // another 50 ms that do not belong to the load.
    result.seconds = ms_since(start) / 1000.0;
    // CPU seconds over elapsed seconds give cores: 3 CPU seconds in a run of 2 seconds are 1.5
    // cores. For this process that includes the sampler.
    result.client_cpu = (self_cpu_seconds() - self_before) / result.seconds;
    result.server_cpu = (proc_cpu_seconds(pid) - server_before) / result.seconds;
    // Must come before the join, as the sampler loops until it sees the flag.
    sampling = false;
    sampler.join();
    return result;
}

// The raw counterpart of LoadResult. It has no failure count, since a raw booking that fails
// throws.
struct RawLoad {
    std::int64_t done = 0;
    double seconds = 0;
    std::vector<double> ms;
    [[nodiscard]] double per_second() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
};

// The booking loads (floor, one client, sixteen clients) take turns this many times.
constexpr int kBookingRounds = 3;

// One round's result added to the rounds before: counts, time and latencies summed, CPU
// shares weighted by time, the highest RSS and the first failure kept.
void add_round(LoadResult& total, const LoadResult& round) {
    const double seconds = total.seconds + round.seconds;
    if (seconds > 0) {
        total.client_cpu = (total.client_cpu * total.seconds + round.client_cpu * round.seconds) / seconds;
        total.server_cpu = (total.server_cpu * total.seconds + round.server_cpu * round.seconds) / seconds;
    }
    total.seconds = seconds;
    total.ok += round.ok;
    total.failed += round.failed;
    total.ms.insert(total.ms.end(), round.ms.begin(), round.ms.end());
    total.max_rss_kib = std::max(total.max_rss_kib, round.max_rss_kib);
    if (total.first_failure.empty()) total.first_failure = round.first_failure;
}
void add_round(RawLoad& total, const RawLoad& round) {
    total.done += round.done;
    total.seconds += round.seconds;
    total.ms.insert(total.ms.end(), round.ms.begin(), round.ms.end());
}

// The number after the company's last booking in the file: bookings numbered from here on
// are not duplicates of earlier runs' bookings in a reused database.
std::int64_t first_free_booking_number(RawDb& raw) {
    std::int64_t n = 1;
    auto last = raw.prepare("SELECT COALESCE(MAX(id), 0) FROM transactions WHERE company_id = ?1");
    bind_value(last.get(), 1, kCompany);
    raw.drain(last.get(), [&](sqlite3_stmt* st) { n = sqlite3_column_int64(st, 0) + 1; });
    return n;
}

// Opens a connection of its own, because synchronous is a setting per connection and must match
// what the server was found to use. The statements are declared after the connection, so they are
// finalized before it closes.
RawLoad run_raw_bookings(const fs::path& file, int synchronous, std::int64_t first_n, std::int64_t limit,
                         std::chrono::seconds max_time) {
    RawDb db(file);
    db.exec("PRAGMA synchronous = " + std::to_string(synchronous));
    // The first draw inserts 1. Later ones hit the conflict and add one, so a stored 41 comes back
    // as 42. The counter row changes in the same transaction as the booking and is rolled back
    // with it.
    auto draw = db.prepare(
        "INSERT INTO sequences (company_id, name, value) VALUES (?1, 'transaction_id', 1) ON CONFLICT(company_id, "
        "name) DO UPDATE SET value = value + 1 RETURNING value");
    auto tx = db.prepare(
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
        "currency, exchange_rate, reverses_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'EUR', NULL, NULL)");
    auto line = db.prepare(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, doc_ref, effective_date, "
        "description, amount, debit_credit, relation_id, invoice_ref, base_amount) VALUES (?1, ?2, ?3, ?4, NULL, "
        "?5, ?6, ?7, ?8, NULL, NULL, NULL)");
    RawLoad out;
    const auto start = Clock::now();
    const auto deadline = start + max_time;
    // Ends at the limit or the deadline, whichever comes first; done tells the caller how many
    // booking numbers were used up.
    for (std::int64_t i = 0; i < limit && Clock::now() < deadline; ++i) {
        const auto t0 = Clock::now();
        raw_booking(db, draw.get(), tx.get(), line.get(), first_n + i);
        out.ms.push_back(ms_since(t0));
        ++out.done;
    }
    out.seconds = ms_since(start) / 1000.0;
    return out;
}

// The idle and slow clients: `idle` keep-alive connections that sent one request and then
// stay silent, and `slow` connections that send one header line a second and never end
// their request. Meanwhile a new client asks a normal question now and then.
struct CrowdResult {
    int idle_opened = 0;
    int slow_opened = 0;
    int idle_still_open = 0;
    int slow_still_open = 0;
    Timing normal;
    long max_rss_kib = 0;
};

// Runs in a fixed order: open both groups, send the first bytes, keep the slow group talking from
// a thread, time the normal requests, stop the thread, and only then count which connections
// survived. The sockets are closed before it returns.
CrowdResult run_crowd(const Server& server, const Headers& auth, int idle, int slow) {
    CrowdResult result;
    const pid_t pid = server.process->pid();
    // One moment for both groups rather than a duration for each, so opening them side by side is
    // bounded once.
    const auto open_deadline = Clock::now() + 20s;
    std::vector<int> idle_fds;
    std::vector<int> slow_fds;
    {
        // The thread and this function each fill their own vector; slow_fds is not read until the
        // join.
        std::thread opener([&] { slow_fds = connect_many(server.port, slow, open_deadline); });
        idle_fds = connect_many(server.port, idle, open_deadline);
        opener.join();
    }
    const std::string hello = "GET /api/v1/auth/mode HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    // The blank line at the end makes this a complete request. Its answer is left unread in the
    // socket until still_open drains it. MSG_DONTWAIT keeps one full buffer from holding up the
    // others.
    for (int fd : idle_fds) (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // No blank line at the end: the request stays unfinished, and the dripper only adds further
    // headers to it.
    const std::string start_line = "GET /api/v1/auth/mode HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int fd : slow_fds) (void)::send(fd, start_line.data(), start_line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    result.idle_opened = static_cast<int>(idle_fds.size());
    result.slow_opened = static_cast<int>(slow_fds.size());

    std::atomic<bool> running{true};
    // Kept apart from result.max_rss_kib, which the main thread writes at the same time. The two
    // are combined after the join.
    long dripper_rss = 0;
    std::thread dripper([&] {
        int line = 0;
        while (running) {
            ++line;
            const std::string header = "X-Slow-" + std::to_string(line) + ": " + std::to_string(line) + "\r\n";
            // Taken by reference, so that the -1 written below stays in the vector and the
            // descriptor is not used or closed a second time.
            for (int& fd : slow_fds) {
                if (fd < 0) continue;
                // EAGAIN only means that the send buffer is full: this header is skipped and the
                // connection still counts as open. Any other error means it is gone.
                if (::send(fd, header.data(), header.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
                    ::close(fd);
                    fd = -1;
                }
            }
            dripper_rss = std::max(dripper_rss, proc_status_kib(pid, "VmRSS:"));
            // One second in slices of 50 ms, so the thread notices the stop soon instead of
            // sleeping out its pause.
            for (int i = 0; i < 20 && running; ++i) std::this_thread::sleep_for(50ms);
        }
    });

    // Normal requests, each from a new client, a quarter second apart, while the crowd waits.
    std::this_thread::sleep_for(1s);
    // Twenty requests with their pauses take about 5 s when answers come quickly; the 30 s bound
    // matters when they do not.
    const auto stop_at = Clock::now() + 30s;
    for (int i = 0; i < 20 && Clock::now() < stop_at; ++i) {
        // A new client per request, so that each one also has to be accepted beside the waiting
        // crowd.
        HttpClient fresh(server.port, 3s);
        Timing one = time_requests(fresh, "GET", std::string("/api/v1/journals/?company_id=") + kCompany, auth, 0, 1);
        result.normal.ms.insert(result.normal.ms.end(), one.ms.begin(), one.ms.end());
        result.normal.failures += one.failures;
        if (result.normal.first_failure.empty()) result.normal.first_failure = one.first_failure;
        result.max_rss_kib = std::max(result.max_rss_kib, proc_status_kib(pid, "VmRSS:"));
        std::this_thread::sleep_for(250ms);
    }
    running = false;
    // After this the thread no longer touches slow_fds and dripper_rss, which are plain variables,
    // so they can be read here.
    dripper.join();
    result.max_rss_kib = std::max(result.max_rss_kib, dripper_rss);

    // Reads away whatever is waiting, without blocking. A result of 0 means the server closed its
    // side; "would block" means the connection is open and has nothing more to say. A slot marked
    // -1 by the dripper counts as closed.
    auto still_open = [](int fd) {
        if (fd < 0) return false;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;  // an answer to the first request
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    };
    for (int fd : idle_fds) {
        if (still_open(fd)) ++result.idle_still_open;
        ::close(fd);
    }
    for (int fd : slow_fds) {
        // Slots of connections that already failed hold -1, which is why the close below is
        // guarded here and not in the idle loop.
        if (still_open(fd)) ++result.slow_still_open;
        if (fd >= 0) ::close(fd);
    }
    return result;
}

// ---------------------------------------------------------------- the table

std::string fmt(const char* pattern, double v) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, v);
    return text;
}

struct Row {
    std::string measure;
    std::string server;
    std::string floor;
    std::string ratio;
    std::string target;
};

void print_table(const std::vector<Row>& rows) {
    // The starting widths are the lengths of the headings, so a column never becomes narrower than
    // its title.
    std::size_t w[5] = {7, 6, 16, 5, 6};
    for (const auto& r : rows) {
        w[0] = std::max(w[0], r.measure.size());
        w[1] = std::max(w[1], r.server.size());
        w[2] = std::max(w[2], r.floor.size());
        w[3] = std::max(w[3], r.ratio.size());
        w[4] = std::max(w[4], r.target.size());
    }
    auto line = [&](const Row& r) {
        std::printf("| %-*s | %-*s | %-*s | %-*s | %-*s |\n", static_cast<int>(w[0]), r.measure.c_str(),
                    static_cast<int>(w[1]), r.server.c_str(), static_cast<int>(w[2]), r.floor.c_str(),
                    static_cast<int>(w[3]), r.ratio.c_str(), static_cast<int>(w[4]), r.target.c_str());
    };
    line({"Measure", "Server", "Raw SQLite floor", "Ratio", "Target"});
    // Two more dashes than the column width, for the space on either side of a cell.
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(w[0] + 2, '-').c_str(), std::string(w[1] + 2, '-').c_str(),
                std::string(w[2] + 2, '-').c_str(), std::string(w[3] + 2, '-').c_str(),
                std::string(w[4] + 2, '-').c_str());
    for (const auto& r : rows) line(r);
}

// Whole milliseconds from 100 up and two decimals below: 250.4 becomes "250 ms" and 2.5 becomes
// "2.50 ms".
std::string ms_text(double ms) { return ms >= 100 ? fmt("%.0f ms", ms) : fmt("%.2f ms", ms); }

// A latency row: the server's median beside the floor's median; the ratio is server / floor.
Row latency_row(const std::string& measure, const Timing& server, const std::vector<double>& floor,
                const std::string& target) {
    Row r{measure, "", ms_text(median(floor)), "", target};
    if (server.ms.empty()) {
        r.server = "failed (" + server.first_failure + ")";
        r.ratio = "-";
        return r;
    }
    r.server = ms_text(median(server.ms));
    if (server.failures > 0) r.server += " (" + std::to_string(server.failures) + " failed)";
    // The lower bound keeps a floor that measures as zero from causing a division by zero.
    r.ratio = fmt("%.2fx", median(server.ms) / std::max(median(floor), 1e-6));
    return r;
}

// The speed of the cores at the start and at the end of the run: where one core takes
// twice as long as another for the same loop, every ratio depends on the cores the
// server and the floor happened to get.
std::string core_speed_note(const std::vector<std::pair<int, double>>& before,
                            const std::vector<std::pair<int, double>>& after) {
    const auto describe = [](const std::vector<std::pair<int, double>>& cores) {
        if (cores.empty()) return std::string("not measured");
        double fastest = cores.front().second;
        double slowest = fastest;
        std::string each;
        for (const auto& [cpu, ms] : cores) {
            fastest = std::min(fastest, ms);
            slowest = std::max(slowest, ms);
            each += (each.empty() ? "cpu" : ", cpu") + std::to_string(cpu) + " " + fmt("%.0f", ms);
        }
        return fmt("%.0f", fastest) + "-" + fmt("%.0f", slowest) + " ms (" +
               fmt("%.1fx", slowest / std::max(fastest, 1e-6)) + "; " + each + ")";
    };
    return "Core speed, the same loop on each core, at the start: " + describe(before) + "; at the end: " +
           describe(after) + ".";
}

// Gives the exit status: 0 when the table is printed or the ledger is only generated, 1 when a
// stage fails, 2 when the server executable is missing. The order of the stages matters: the
// password is written before the timed starts, the reads come before the bookings that enlarge the
// ledger, and the server is stopped before the cores are measured again.
int run(const Options& o) {
    // Comes before any socket is opened, since the crowd stage asks for 1000 idle and 400 slow
    // connections in this one process.
    raise_file_limit();
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(o.workdir);
    const fs::path db_file = o.workdir / "ledger.db";
    // Checked first, so that a wrong path is reported before a long generation instead of after
    // it. Generating alone needs no server.
    if (!o.generate_only && !fs::exists(o.server)) {
        std::fprintf(stderr, "server executable not found: %s\n", o.server.c_str());
        return 2;
    }

    // 1. The ledger.
    GeneratedLedger ledger;
    if (o.reuse && fs::exists(db_file)) {
        std::printf("Reusing %s\n", db_file.c_str());
        // The count is taken from the option, not from the file. It decides the deep page and the
        // heading, so --reuse should come with the --entries the database was made with.
        ledger.entries = o.entries;
    } else {
        std::printf("Generating %lld entries into %s ...\n", static_cast<long long>(o.entries), db_file.c_str());
        std::fflush(stdout);
        auto generated = generate_ledger(db_file, o.entries);
        if (!generated) {
            std::fprintf(stderr, "generation failed: %s\n", generated.error().to_string().c_str());
            return 1;
        }
        ledger = *generated;
        std::printf("  %lld entries, %lld lines, %.0f MB, %.1f s\n", static_cast<long long>(ledger.entries),
                    static_cast<long long>(ledger.lines), static_cast<double>(ledger.bytes) / 1e6, ledger.seconds);
    }
    if (o.generate_only) return 0;
    // The durability setting the server's connections run with, read through the same pool code.
    int synchronous = 2;
    {
        // The pool and its connection live in this block only and are gone before the server is
        // started. If a step here fails, synchronous keeps the value 2, which is FULL in SQLite.
        auto pool = storage::open_database("sqlite:" + db_file.string());
        if (pool) {
            auto conn = (*pool)->acquire();
            if (conn) {
                sqlite3_stmt* s = nullptr;
                sqlite3* h = conn->db().getHandle();
                if (sqlite3_prepare_v2(h, "PRAGMA synchronous", -1, &s, nullptr) == SQLITE_OK &&
                    sqlite3_step(s) == SQLITE_ROW) {
                    synchronous = sqlite3_column_int(s, 0);
                }
                // Also reached when preparing failed; finalizing a null statement does nothing.
                sqlite3_finalize(s);
            }
        }
    }

    // The administrator: a first, untimed start makes one on a new database; each run then
    // gives it a fresh password of its own.
    std::random_device rd;
    const std::string admin_password = "bench-" + std::to_string(rd()) + std::to_string(rd());
    // Opens and closes its own connection, so none is held while the first server runs.
    auto admin_exists = [&] {
        RawDb db(db_file);
        auto q = db.prepare("SELECT COUNT(*) FROM users WHERE username = 'admin'");
        std::int64_t n = 0;
        db.drain(q.get(), [&](sqlite3_stmt* st) { n = sqlite3_column_int64(st, 0); });
        return n > 0;
    };
    if (!admin_exists()) {
        auto first = start_server(o, admin_password);
        if (!first) {
            std::fprintf(stderr, "the server did not start; see %s\n", (o.workdir / "server-output.txt").c_str());
            return 1;
        }
        // Stopped again at once: this start only creates the user, and the timed starts should not
        // find another server running.
        first->process->stop();
    }
    {
        // Uses the server's own hashing function, so the login below can verify what is written
        // here. The hash goes straight into the table, which works the same for a new and a reused
        // database.
        auto hash = api::hash_password(admin_password);
        if (!hash) {
            std::fprintf(stderr, "cannot hash the password: %s\n", hash.error().to_string().c_str());
            return 1;
        }
        RawDb db(db_file);
        // The failed attempts and the lock are cleared too, so that an account locked earlier does
        // not stop this run's login.
        auto q = db.prepare(
            "UPDATE users SET password_hash = ?1, failed_login_attempts = 0, locked_until = NULL WHERE username = "
            "'admin'");
        bind_value(q.get(), 1, *hash);
        db.drain(q.get());
    }
    std::vector<Row> rows;
    std::vector<std::string> notes;
    // Taken while no server is running, so that the loop does not share the cores with it.
    const auto cores_before = core_loop_ms();

    // 2. Start-up: three starts on the full database (no ADMIN_PASSWORD, as in daily use),
    // the last one stays up. Each start after the first finds the write-ahead log the one
    // before it left beside the books (the server ends without closing the database, as at
    // every stop, a restart or a crash), so the reads and bookings below are measured on a
    // server started as nearly every real start is.
    std::vector<double> startups;
    std::optional<Server> server;
    std::optional<std::uintmax_t> log_left;  // at the start measured below
    for (int i = 0; i < 3; ++i) {
        std::error_code log_ec;
        // Read just before each start, so after the loop log_left belongs to the third one. The
        // error_code form reports a missing log as an error value instead of throwing, and
        // log_left is then empty.
        const auto log_bytes = fs::file_size(db_file.string() + "-wal", log_ec);
        log_left = log_ec ? std::nullopt : std::optional<std::uintmax_t>(log_bytes);
        server = start_server(o);
        if (!server) {
            std::fprintf(stderr, "the server did not start; see %s\n", (o.workdir / "server-output.txt").c_str());
            return 1;
        }
        startups.push_back(server->startup_ms);
        // The third server is left running; the rest of the run talks to it.
        if (i < 2) server->process->stop();
    }
    // Counting the rows of sqlite_master makes SQLite read the schema, which opening alone would
    // put off. Three runs without warm-up, like the three starts.
    const auto raw_open = time_raw(0, 3, [&] {
        RawDb db(db_file);
        auto s = db.prepare("SELECT COUNT(*) FROM sqlite_master");
        db.drain(s.get());
    });
    notes.push_back(log_left && *log_left > 0
                        ? fmt("The measured server started with a write-ahead log of %.0f KiB left beside the books "
                              "by the server before it.",
                              static_cast<double>(*log_left) / 1024.0)
                        : std::string("The measured server started with no write-ahead log left beside the books."));
    {
        Row r{"Start-up to first answer", ms_text(median(startups)), ms_text(median(raw_open)) + " (open + schema)",
              fmt("%.0fx", median(startups) / std::max(median(raw_open), 1e-6)), "< 500 ms"};
        rows.push_back(r);
    }

    // 3. A session.
    HttpClient client(server->port, 60s);
    const auto login = bench_login(client, admin_password);
    if (!login) return 1;
    // A reference into login, which therefore has to stay in scope to the end of the run.
    const Headers& auth = *login;
    const pid_t pid = server->process->pid();
    (void)client.get(std::string("/api/v1/journals/?company_id=") + kCompany, auth);
    // One request has been answered by now; the pause lets the server settle before its idle
    // memory is read.
    std::this_thread::sleep_for(1s);
    const long idle_rss = proc_status_kib(pid, "VmRSS:");

    // 4. Reads, each beside the same result read by raw SQLite.
    RawDb raw(db_file);
    if (o.profile_clients > 0) {
        const std::int64_t first = first_free_booking_number(raw);
        std::printf("server pid %d: %d clients booking for %d s\n", static_cast<int>(pid), o.profile_clients,
                    o.profile_seconds);
        // Flushed so that the process id is visible before the load begins, even when the output
        // goes to a pipe.
        std::fflush(stdout);
        // The largest possible limit leaves the time as the only thing that ends the load.
        const auto r = run_bookings(*server, auth, o.profile_clients, first, std::numeric_limits<std::int64_t>::max(),
                                    std::chrono::seconds(o.profile_seconds));
        std::printf("%.0f bookings/s, p50 %s, p99 %s, %lld failed; server %.0f%% of one core\n", r.per_second(),
                    ms_text(percentile(r.ms, 50)).c_str(), ms_text(percentile(r.ms, 99)).c_str(),
                    static_cast<long long>(r.failed), r.server_cpu * 100);
        server->process->stop();
        return r.failed == 0 ? 0 : 1;
    }
    const std::string company = std::string("company_id=") + kCompany;
    const std::int64_t per_page = 50;
    // The middle of the list: 100000 entries at 50 per page are 2000 pages, so page 1000.
    const std::int64_t deep_page = std::max<std::int64_t>(1, ledger.entries / per_page / 2);
    const std::string year = std::to_string(kQueriedYear);
    constexpr int kWarmup = 2;
    constexpr int kRuns = 15;
    // Measures one read on both sides and adds its row at once, so the table follows the order of
    // the calls. An empty goal leaves the target column blank.
    auto compare = [&](const std::string& measure, const std::string& method, const std::string& target, int warmup,
                       int runs, const std::function<void()>& raw_work, const std::string& goal) {
        const Compared c = time_both(client, method, target, auth, warmup, runs, raw_work);
        rows.push_back(latency_row(measure, c.server, c.floor, goal));
    };
    if (!o.bookings_only) {
        // The cores of a virtual machine can differ in speed by half: the server and the
        // floor, taking turns, run on one core, so that both meet the same one.
        const SameCore same_core(pid);
        if (same_core.core() >= 0) {
            notes.push_back("Reads: the server and the floor ran on the same core (cpu" +
                            std::to_string(same_core.core()) + ", the fastest at the start of the reads).");
        }
        compare("Transaction list, page 1 (50)", "GET", "/api/v1/transactions/?" + company, kWarmup, kRuns,
                [&] { raw_transaction_page(raw, 1, per_page); }, "<= 1.3x");
        compare("Transaction list, page " + std::to_string(deep_page), "GET",
                "/api/v1/transactions/?" + company + "&page=" + std::to_string(deep_page), kWarmup, kRuns,
                [&] { raw_transaction_page(raw, deep_page, per_page); }, "");
        compare(std::string("Account balance (") + kBusyAccount + ", " + year + ")", "GET",
                "/api/v1/ledger/balance?" + company + "&id=" + kBusyAccount + "&fiscal_year=" + year, kWarmup, kRuns,
                [&] { raw_balance(raw, kBusyAccount, kQueriedYear); }, "<= 1.3x");
        compare(std::string("Account entries (") + kBusyAccount + ", " + year + ", 100)", "GET",
                "/api/v1/ledger/entries?" + company + "&id=" + kBusyAccount + "&fiscal_year=" + year +
                    "&page=1&per_page=100",
                kWarmup, kRuns, [&] { raw_entries(raw, kBusyAccount, kQueriedYear, 100); }, "");
        // The check-now route is rate limited (20 per 5 minutes per client): a few rounds.
        compare("Integrity check (all lines)", "POST", "/api/v1/integrity/check-now?" + company, 1, 3,
                [&] { raw_integrity(raw); }, "");
        compare("Trial balance (" + year + ")", "GET", "/api/v1/reports/trial-balance?" + company + "&fiscal_year=" + year,
                kWarmup, kRuns, [&] { raw_trial_balance(raw, kQueriedYear); }, "<= 1.3x");
        compare("Number-control gaps", "GET", "/api/v1/number-control/gaps?" + company, kWarmup, kRuns,
                [&] { raw_number_gaps(raw); }, "");
    }

    // 5. Bookings: one client, then sixteen; the floor is one durable transaction per entry.
    // Each booking's shape follows from its number n; numbering starts past every booking
    // in the file, so a reused database (which holds an earlier run's bookings) gets no
    // duplicates of them.
    std::int64_t n = first_free_booking_number(raw);
    // The disk's speed drifts from minute to minute: the three loads take turns in short
    // rounds, so that each ratio compares work done in the same minutes, and each load
    // takes each place in the order once (the disk is slower right after a burst).
    RawLoad floor;
    LoadResult one;
    LoadResult many;
    // Each load starts at the shared n and advances it by what it sent, so the next one gets
    // numbers that are not used yet. The limits are per turn: 1500 / 3 = 500 bookings for the
    // floor and the single client, and 8000 / 3 = 2666 for the sixteen.
    const std::function<void()> loads[] = {
        [&] {
            // An empty log, as after the reads: the floor's connection would otherwise
            // copy back what the server's last burst left in it, in its own commits.
            raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            const auto f = run_raw_bookings(db_file, synchronous, n, 1500 / kBookingRounds, 10s);
            n += f.done;
            add_round(floor, f);
        },
        [&] {
            const auto o = run_bookings(*server, auth, 1, n, 1500 / kBookingRounds, 10s);
            // Failed bookings count too: one may have been stored although its answer was lost,
            // and sending its number again would make a duplicate.
            n += o.ok + o.failed;
            add_round(one, o);
        },
        [&] {
            const auto m = run_bookings(*server, auth, 16, n, 8000 / kBookingRounds, 15s);
            n += m.ok + m.failed;
            add_round(many, m);
        },
    };
    // The rotation below uses the number of rounds as the number of loads as well. With a
    // different count some load would be left out or the index would run past the array.
    static_assert(std::size(loads) == kBookingRounds);
    for (int round = 0; round < kBookingRounds; ++round) {
        // The order is 0 1 2, then 1 2 0, then 2 0 1.
        for (int i = 0; i < kBookingRounds; ++i) loads[(round + i) % kBookingRounds]();
    }
    // Here the ratio is a throughput, so higher is better, the opposite of the latency rows: 3000
    // bookings a second over a floor of 1500 read "2.00x".
    auto booking_row = [&](const std::string& measure, const LoadResult& r, const std::string& target) {
        Row row{measure, "", fmt("%.0f/s", floor.per_second()) + ", p50 " + ms_text(median(floor.ms)), "", target};
        row.server = fmt("%.0f/s", r.per_second()) + ", p50 " + ms_text(percentile(r.ms, 50)) + ", p99 " +
                     ms_text(percentile(r.ms, 99));
        if (r.failed > 0) row.server += " (" + std::to_string(r.failed) + " failed: " + r.first_failure.substr(0, 80) + ")";
        row.ratio = fmt("%.2fx", r.per_second() / std::max(floor.per_second(), 1e-6));
        return row;
    };
    rows.push_back(booking_row("Booking, 1 client", one, ">= 0.5x"));
    rows.push_back(booking_row("Booking, 16 keep-alive clients", many, ">= 2x, p99 < 25 ms"));
    // With 1.5 cores used on a machine with 8, this reads 150% of one core and 18.8% of the
    // machine. A generator near its own limit would mean that the rate measured says little about
    // the server.
    notes.push_back(fmt("Load generator during the 16-client bookings: %.0f%% of one core", many.client_cpu * 100) +
                    fmt(" (%.1f%% of the machine); ", many.client_cpu * 100 / std::thread::hardware_concurrency()) +
                    fmt("server: %.0f%% of one core.", many.server_cpu * 100));

    // 6. Idle and slow clients.
    const auto crowd = o.bookings_only ? CrowdResult{} : run_crowd(*server, auth, 1000, 400);
    if (!o.bookings_only) {
        Row r{"Normal request beside " + std::to_string(crowd.idle_opened) + " idle + " +
                  std::to_string(crowd.slow_opened) + " slow clients",
              "", "-", "-", "< 100 ms"};
        if (crowd.normal.ms.empty()) {
            r.server = "no answer (" + crowd.normal.first_failure + ")";
        } else {
            r.server = "p50 " + ms_text(median(crowd.normal.ms)) + ", max " +
                       ms_text(*std::max_element(crowd.normal.ms.begin(), crowd.normal.ms.end()));
            if (crowd.normal.failures > 0) {
                // Failures over everything tried: 2 failed and 18 answered read "2/20 unanswered".
                // An answer with a status other than 200 is among the failed.
                r.server += ", " + std::to_string(crowd.normal.failures) + "/" +
                            std::to_string(crowd.normal.failures + static_cast<int>(crowd.normal.ms.size())) +
                            " unanswered";
            }
        }
        rows.push_back(r);
        notes.push_back("Idle/slow clients still connected after the normal requests: " +
                        std::to_string(crowd.idle_still_open) + " of " + std::to_string(crowd.idle_opened) + " idle, " +
                        std::to_string(crowd.slow_still_open) + " of " + std::to_string(crowd.slow_opened) + " slow.");
    }
    // The kernel's own peak since the process started, which also covers moments between the
    // samples. It has to be read before the server stops, because its entry in /proc goes away
    // with it.
    const long hwm = proc_status_kib(pid, "VmHWM:");
    rows.push_back({"RSS idle", fmt("%.1f MB", idle_rss / 1024.0), "-", "-", ""});
    rows.push_back({"RSS under load (16 clients, max)", fmt("%.1f MB", many.max_rss_kib / 1024.0), "-", "-", ""});
    rows.push_back({"RSS with idle + slow clients (max)", fmt("%.1f MB", crowd.max_rss_kib / 1024.0), "-", "-",
                    "< 100 MB"});
    rows.push_back({"RSS high-water mark (VmHWM)", fmt("%.1f MB", hwm / 1024.0), "-", "-", ""});
    // Comes before the last core measurement, so that the server does not take time from the loop.
    server->process->stop();
    notes.push_back(core_speed_note(cores_before, core_loop_ms()));

    std::printf("\nVorandel ledger benchmark: %lld entries", static_cast<long long>(ledger.entries));
    // A reused ledger was not counted, so its heading leaves the number of lines out.
    if (ledger.lines > 0) std::printf(" (%lld lines)", static_cast<long long>(ledger.lines));
    std::printf(", SQLite %s, synchronous=%d, %u cores\n\n", sqlite3_libversion(), synchronous,
                std::thread::hardware_concurrency());
    print_table(rows);
    std::printf("\nLatencies are medians of %d requests over one keep-alive connection after %d warm-up requests;\n"
                "the floor is the same result read by raw SQLite (sqlite3 C API) on the same file in the same run,\n"
                "each round asking the server and then the floor.\n"
                "Booking ratios are throughput over the floor (one BEGIN IMMEDIATE ... COMMIT per entry); the floor,\n"
                "one client and sixteen clients take turns in %d rounds, each in every place once, and each is summed\n"
                "over its rounds.\n",
                kRuns, kWarmup, kBookingRounds);
    for (const auto& note : notes) std::printf("%s\n", note.c_str());
    return 0;
}

}  // namespace

// Errors from SQLite and the file system arrive here as exceptions and end with status 1. Wrong
// options do not: usage has already ended the process with 2.
int main(int argc, char** argv) {
    try {
        return run(parse_options(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
