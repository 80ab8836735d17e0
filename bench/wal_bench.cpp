// The write-ahead log benchmark: bookings from eight clients into the real server, first
// alone, then while three clients read back to back without a gap (the XAF export of a
// fiscal year, the trial balance and the balance sheet). Prints for each phase the
// bookings per second and the log file's peak size, then the log file's size after the
// load and after a restart of the server (each followed by a few bookings).
//
// It is a benchmark, not a test: nothing here decides pass or fail.
//
//   vorandel_wal_bench [--entries N] [--seconds S] [--server PATH] [--workdir DIR] [--reuse]

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "bench_ledger.hpp"
#include "bench_admin.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorandel;
using namespace vorandel::bench;

namespace {

// Each booking client is one thread with its own HttpClient that waits for an answer before it
// sends the next booking, so at most eight bookings are under way at a time.
constexpr int kBookingClients = 8;
// Equal to the number of report addresses in run_phase, so that at the start of a phase the three
// clients each read a different one.
constexpr int kReadingClients = 3;
// book_a_few sends this many once after the load and once after the restart, so both log sizes are
// taken after the same number of writes.
constexpr int kBookingsAfter = 20;

struct Options {
    // About 30k lines in the exported year: 2.5 lines an entry, three years.
    std::int64_t entries = 36'000;
    // Length of one phase. There are two, so the default books for about two minutes, plus the
    // time that requests begun before a deadline still need.
    int seconds = 60;
    fs::path server;
    fs::path workdir = "/tmp/vorandel-wal-bench";
    // Takes effect only if ledger.db is there already; without it a ledger is generated all the
    // same. A kept ledger still holds the bookings of earlier runs, so it is larger than `entries`
    // alone would make it.
    bool reuse = false;
};

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "%s\nusage: vorandel_wal_bench [--entries N] [--seconds S] [--server PATH] [--workdir DIR] [--reuse]\n"
                 "  --entries N    ledger size in entries (default 36000: about 30k lines in the exported year)\n"
                 "  --seconds S    length of each phase (default 60)\n"
                 "  --server PATH  the server executable (default: vorandel beside this program)\n"
                 "  --workdir DIR  where the database and the server's logs go (default /tmp/vorandel-wal-bench)\n"
                 "  --reuse        keep a database a previous run generated\n",
                 problem);
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    // Resolved through the running executable and not the current directory, so the default holds
    // wherever the program is called from. A failure here throws and ends in main's handler.
    o.server = fs::canonical("/proc/self/exe").parent_path() / "vorandel";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves `i` on to the value, so the loop does not take it for an option next. Call it once
        // per option, since a second call would swallow the following argument.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage((arg + " needs a value").c_str());
            return argv[++i];
        };
        if (arg == "--entries") {
            o.entries = std::atoll(value().c_str());
        } else if (arg == "--seconds") {
            o.seconds = std::atoi(value().c_str());
        } else if (arg == "--server") {
            o.server = value();
        } else if (arg == "--workdir") {
            o.workdir = value();
        } else if (arg == "--reuse") {
            o.reuse = true;
        } else {
            usage(("unknown argument " + arg).c_str());
        }
    }
    // Also catches text that is no number: atoll turns "abc" into 0, which is below 100.
    if (o.entries < 100) usage("--entries needs at least 100");
    if (o.seconds < 1) usage("--seconds needs at least 1");
    return o;
}

// A missing log counts as 0 bytes and not as an error, because SQLite creates the log when it is
// needed and deletes it when the last connection closes cleanly.
std::uintmax_t file_size_or_zero(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The client threads add their own totals under run_phase's mutex as they end, and the log sizes
// are filled in after all of them have joined. Of the failures only one message per kind is kept,
// as a sample beside the counts.
struct Phase {
    const char* name = "";
    std::int64_t booked = 0;
    std::int64_t failed = 0;
    std::int64_t reads = 0;
    std::int64_t reads_failed = 0;
    double seconds = 0;
    std::uintmax_t log_peak = 0;
    std::uintmax_t log_end = 0;
    std::string first_failure;
    std::string first_read_failure;
};

// Bookings from eight clients for `seconds`, with three clients reading back to back
// beside them when `with_reads`; the log file's size is sampled every 20 ms.
Phase run_phase(const char* name, std::uint16_t port, const Headers& auth, const fs::path& log_file, int seconds,
                bool with_reads, std::atomic<std::int64_t>& next_booking) {
    Phase phase;
    phase.name = name;
    // Separate from the deadline, because requests under way at the deadline may still make the
    // log grow. The sampler therefore runs on until the clients have joined.
    std::atomic<bool> running{true};
    std::atomic<std::uintmax_t> peak{0};
    std::mutex merge;
    std::thread sampler([&] {
        while (running) {
            const auto size = file_size_or_zero(log_file);
            // Only the sampler writes `peak`, so comparing and storing in two steps can lose no
            // larger value.
            if (size > peak) peak = size;
            std::this_thread::sleep_for(20ms);
        }
    });
    const std::string company = std::string("company_id=") + kCompany;
    const std::string year = std::to_string(kQueriedYear);
    const std::vector<std::string> reads{
        "/api/v1/xaf/export?" + company + "&year=" + year,
        "/api/v1/reports/trial-balance?" + company + "&fiscal_year=" + year,
        "/api/v1/reports/balance-sheet?" + company + "&fiscal_year=" + year,
    };
    const auto start = Clock::now();
    // Clients look at the deadline only before a request and never break one off, so a phase lasts
    // until the slowest last answer has come in.
    const auto deadline = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < kBookingClients; ++c) {
        threads.emplace_back([&] {
            HttpClient client(port, 60s);
            std::int64_t ok = 0;
            std::int64_t failed = 0;
            std::string failure;
            while (Clock::now() < deadline) {
                auto r = client.request("POST", "/api/v1/journals/book", booking_body(next_booking.fetch_add(1)), auth);
                // Status 200 alone is not enough: an answer whose body does not report a created
                // entry counts as failed, so the rate holds new bookings only.
                if (r && r->status == 200 && r->body.find(R"("status":"created")") != std::string::npos) {
                    ++ok;
                } else {
                    ++failed;
                    if (failure.empty()) {
                        failure = r ? std::to_string(r->status) + " " + r->body.substr(0, 200) : client.last_error();
                    }
                }
            }
            // Counts stay local to the thread until here, so clients do not wait for each other
            // during the measurement, and the plain integers in `phase` are changed by one thread
            // at a time.
            std::lock_guard lock(merge);
            phase.booked += ok;
            phase.failed += failed;
            // Keeps the message of the first client to finish with a failure, which need not be
            // the earliest failure of the phase.
            if (phase.first_failure.empty()) phase.first_failure = failure;
        });
    }
    if (with_reads) {
        for (int c = 0; c < kReadingClients; ++c) {
            // `c` is copied because the loop changes it while the thread may still be starting.
            // What is captured by reference outlives the threads, as they are joined before the
            // function returns.
            threads.emplace_back([&, c] {
                HttpClient client(port, 600s);
                std::int64_t ok = 0;
                std::int64_t failed = 0;
                std::string failure;
                // Starting at `c` staggers the clients: client 1 reads the trial balance (1), the
                // balance sheet (2), then the export (3 % 3 = 0), and so on round.
                for (std::size_t i = static_cast<std::size_t>(c); Clock::now() < deadline; ++i) {
                    const std::string& target = reads[i % reads.size()];
                    auto r = client.get(target, auth);
                    if (r && r->status == 200) {
                        ++ok;
                    } else {
                        ++failed;
                        if (failure.empty()) {
                            failure = target + ": " +
                                      (r ? std::to_string(r->status) + " " + r->body.substr(0, 200) : client.last_error());
                        }
                    }
                }
                std::lock_guard lock(merge);
                phase.reads += ok;
                phase.reads_failed += failed;
                if (phase.first_read_failure.empty()) phase.first_read_failure = failure;
            });
        }
    }
    for (auto& t : threads) t.join();
    phase.seconds = ms_since(start) / 1000.0;
    running = false;
    sampler.join();
    // The last sample can be 20 ms old, so the size now is taken into the peak as well; otherwise
    // the log at the end could come out larger than its peak.
    phase.log_peak = std::max(peak.load(), file_size_or_zero(log_file));
    phase.log_end = file_size_or_zero(log_file);
    return phase;
}

// A few bookings one after the other; the log file's size after them.
std::uintmax_t book_a_few(std::uint16_t port, const Headers& auth, const fs::path& log_file,
                          std::atomic<std::int64_t>& next_booking) {
    HttpClient client(port, 60s);
    for (int i = 0; i < kBookingsAfter; ++i) {
        auto r = client.request("POST", "/api/v1/journals/book", booking_body(next_booking.fetch_add(1)), auth);
        if (!r || r->status != 200) {
            // A failure is reported but does not stop the run; the log's size is returned either
            // way.
            std::fprintf(stderr, "a booking after the load failed: %s\n",
                         r ? r->body.substr(0, 200).c_str() : client.last_error().c_str());
        }
    }
    return file_size_or_zero(log_file);
}

// The order matters: the ledger, the password and the emptied log come before the server starts,
// and the log sizes are read at fixed points between load, stop and restart. Returns 1 if a step
// of the setup or the restart fails; failed bookings and reads only show in the table.
int run(const Options& o) {
    fs::create_directories(o.workdir);
    const fs::path db_file = o.workdir / "ledger.db";
    const fs::path log_file = o.workdir / "ledger.db-wal";
    if (!o.reuse || !fs::exists(db_file)) {
        // The log and the shared-memory file belong to the old database and must go with it, or
        // SQLite would find them beside the new one. Removing a file that is not there is no
        // error.
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(o.workdir / (std::string("ledger.db") + suffix));
        std::fprintf(stderr, "generating %lld entries into %s ...\n", static_cast<long long>(o.entries),
                     db_file.c_str());
        auto made = generate_ledger(db_file, o.entries);
        if (!made) {
            std::fprintf(stderr, "generation failed: %s\n", made.error().to_string().c_str());
            return 1;
        }
        std::fprintf(stderr, "  %lld lines in %.1f s\n", static_cast<long long>(made->lines), made->seconds);
    }

    // An administrator with a password of this run; the log its setting left is folded in.
    const auto password = set_admin_password_of_this_run(o.server, o.workdir, db_file);
    if (!password) return 1;
    // The connection is a temporary that closes at the end of this statement, before the server
    // opens the books. TRUNCATE also cuts the log to zero bytes, so its earlier size does not
    // count towards the first phase's peak.
    SQLite::Database(db_file.string(), SQLite::OPEN_READWRITE).exec("PRAGMA wal_checkpoint(TRUNCATE)");

    // Bookings numbered on from a point no earlier run reached, so that none is a duplicate.
    std::random_device rd;
    // Starts between 1,000,000,000 and 1,999,999,000 in steps of 1,000; a draw of 42 gives
    // 1,000,042,000. Both phases and the later bookings share this one counter, so no number is
    // used twice within a run.
    std::atomic<std::int64_t> next_booking{1'000'000'000 + static_cast<std::int64_t>(rd() % 1'000'000) * 1'000};
    auto server = start_bench_server(o.server, o.workdir, "");
    if (!server) {
        std::fprintf(stderr, "the server did not start; see %s\n", o.workdir.c_str());
        return 1;
    }
    std::optional<Headers> auth;
    {
        HttpClient client(server->port, 60s);
        auth = bench_login(client, *password);
        if (!auth) return 1;
    }
    const std::uintmax_t db_size = file_size_or_zero(db_file);
    std::vector<Phase> phases;
    phases.push_back(run_phase("Bookings alone", server->port, *auth, log_file, o.seconds, false, next_booking));
    phases.push_back(
        run_phase("Bookings with overlapping reads", server->port, *auth, log_file, o.seconds, true, next_booking));
    // The reading clients have ended by now. An open read can keep SQLite from starting its log
    // over, so this size shows what the log comes to once none of them is in the way.
    const std::uintmax_t after_load = book_a_few(server->port, *auth, log_file, next_booking);
    // Stopped before the log is measured, so that `after_stop` shows what the server leaves behind
    // on closing; a log it deleted shows as 0.
    server->process->stop();
    const std::uintmax_t after_stop = file_size_or_zero(log_file);

    server = start_bench_server(o.server, o.workdir, "");
    if (!server) {
        std::fprintf(stderr, "the server did not start again; see %s\n", o.workdir.c_str());
        return 1;
    }
    std::uintmax_t after_restart = 0;
    {
        HttpClient client(server->port, 60s);
        // Logs in again with the same password, since the first headers came from the server
        // process that has ended. The port too is read from the new server.
        auth = bench_login(client, *password);
        if (!auth) return 1;
        after_restart = book_a_few(server->port, *auth, log_file, next_booking);
    }
    server->process->stop();

    std::printf("\nWrite-ahead log under bookings (%d clients), %d s a phase; database %.0f MiB at the start (server "
                "%s)\n\n",
                kBookingClients, o.seconds, mib(db_size), o.server.c_str());
    std::printf("| Phase                           | Bookings/s | Failed | Reads (failed) | Log peak (MiB) | "
                "Log at end (MiB) |\n");
    std::printf("|---------------------------------|------------|--------|----------------|----------------|"
                "------------------|\n");
    for (const auto& p : phases) {
        std::printf("| %-31s | %10.0f | %6lld | %8lld (%lld) | %14.0f | %16.0f |\n", p.name,
                    p.seconds > 0 ? static_cast<double>(p.booked) / p.seconds : 0.0, static_cast<long long>(p.failed),
                    static_cast<long long>(p.reads), static_cast<long long>(p.reads_failed), mib(p.log_peak),
                    mib(p.log_end));
        // Printed straight below the row of its phase, and only if that phase had a failure.
        if (!p.first_failure.empty()) std::printf("  first failed booking: %s\n", p.first_failure.c_str());
        if (!p.first_read_failure.empty()) std::printf("  first failed read: %s\n", p.first_read_failure.c_str());
    }
    std::printf("\nLog file after the load and %d bookings: %.0f MiB; after the server stopped: %.0f MiB; after a "
                "restart and %d bookings: %.0f MiB\n",
                kBookingsAfter, mib(after_load), mib(after_stop), kBookingsAfter, mib(after_restart));
    return 0;
}

}  // namespace

// Exceptions from the file system or SQLite end here with exit code 1, while bad arguments have
// already ended the program with 2 in usage. The file limit is raised before the server and the
// client threads start.
int main(int argc, char** argv) {
    try {
        const Options o = parse_options(argc, argv);
        raise_file_limit();
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
