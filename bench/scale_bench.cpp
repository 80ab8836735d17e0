// The scale benchmark: what a booking, a bulk edit, a bulk delete and the liquidity trend
// cost in a company that holds a year of books against a small company, in one run of
// the real server. Both companies come in through the audit-file import, and the server
// is not restarted after it, so the books have no planner statistics, as after a real
// import. The ratios are the figures to watch: an action should cost what it touches.
//
//   vorandel_scale_bench [--lines N] [--small-lines N] [--server PATH] [--workdir DIR]
//                        [--bookings N] [--timeout S]
//
// --lines N        lines of the large company (default 100000, 2005 relations)
// --small-lines N  lines of the small company (default 5000)
// --bookings N     bookings per company for the booking median (default 7)
// --timeout S      client time-out of one request in seconds (default 900); a request
//                  that runs into it is reported as "> S s"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.hpp"
#include "bench_support.hpp"

namespace vorandel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Defaults for a run without arguments. The server path has none here; parse_options derives it
// from the program's own path.
struct Options {
    std::int64_t lines = 100'000;
    std::int64_t small_lines = 5'000;
    int bookings = 7;
    int timeout_s = 900;
    fs::path server;
    fs::path workdir = "/tmp/vorandel-scale-bench";
};

// Exits with status 2, so that a script can tell a wrong command line from a benchmark that
// failed, which ends with 1.
[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "%s\nusage: vorandel_scale_bench [--lines N] [--small-lines N] [--server PATH] [--workdir DIR] "
                 "[--bookings N] [--timeout S]\n",
                 problem);
    std::exit(2);
}

// Takes the options in pairs of name and value; a later repeat of an option overrides the earlier
// one. The numbers go through atoll and atoi, which give 0 for text that is not a number, so
// "--lines abc" ends in the range check below the loop.
Options parse_options(int argc, char** argv) {
    Options o;
    // The server is expected beside the benchmark in the same build directory unless --server
    // names another.
    o.server = fs::path(argv[0]).parent_path() / "vorandel";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps `i` onto the value, so that the loop's own ++i then lands on the next option. Call
        // it once per option: a second call would swallow the following argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--lines") {
            o.lines = std::atoll(value().c_str());
        } else if (arg == "--small-lines") {
            o.small_lines = std::atoll(value().c_str());
        } else if (arg == "--bookings") {
            o.bookings = std::atoi(value().c_str());
        } else if (arg == "--timeout") {
            o.timeout_s = std::atoi(value().c_str());
        } else if (arg == "--server") {
            o.server = value();
        } else if (arg == "--workdir") {
            o.workdir = value();
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    // The minimum also protects the generator: 1000 lines give 170 sales, so the remainder by
    // `b.sales` in xaf_file never divides by zero.
    if (o.lines < 1000 || o.small_lines < 1000) usage("--lines and --small-lines need at least 1000");
    if (o.bookings < 1 || o.timeout_s < 1) usage("--bookings and --timeout need a positive number");
    return o;
}

// Day `n` (0-based, below 365) of 2025, written "2025-MM-DD".
std::string day_of_2025(std::int64_t n) {
    static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int m = 0;
    while (n >= kMonthDays[m]) n -= kMonthDays[m++];
    char t[32];
    std::snprintf(t, sizeof t, "2025-%02d-%02d", m + 1, static_cast<int>(n) + 1);
    return t;
}

// The shape of one company's year: sales invoices of three lines (receivable with the
// customer and invoice, revenue 8000, VAT 1500 of code V21) and payments of two (bank,
// receivable with the customer and invoice), 17 invoices in 100 lines. One customer in
// 80 invoices is XK1, the busiest: about 500 lines in 100,000.
struct Books {
    std::int64_t sales = 0;
    std::int64_t payments = 0;
    int relations = 0;
};

// Fills the lines that the sales leave over with payments. 100,000 lines give 17,000 sales (51,000
// lines) and 24,500 payments (49,000 lines). An odd remainder is dropped: 1001 lines give 170
// sales and 245 payments, 1000 lines in all.
Books books_of(std::int64_t lines, int relations) {
    Books b;
    b.sales = lines * 17 / 100;
    b.payments = (lines - 3 * b.sales) / 2;
    b.relations = relations;
    return b;
}

// Spreads the invoices that are not XK1's over XK2 up to the last relation. With 2005 relations
// invoice 81 goes to XK83, and the remainder by 2004 keeps the highest number at 2005. Needs at
// least two relations, or the remainder would divide by zero.
std::string customer_of(const Books& b, std::int64_t invoice) {
    if (invoice % 80 == 0) return "XK1";
    return "XK" + std::to_string(2 + invoice % (b.relations - 1));
}

// Builds the whole audit file in memory. The result depends on the arguments alone, so two runs
// with the same options import the same books. Sales and payments share one journal, VK, which is
// also the journal that invoice_booking posts to.
std::string xaf_file(const Books& b, const std::string& company_name) {
    std::string out;
    // A generous guess of 260 bytes a line, so that the string does not have to be reallocated and
    // copied again and again while it grows to many megabytes.
    out.reserve(static_cast<std::size_t>(3 * b.sales + 2 * b.payments) * 260 + 4096);
    out += xaf_head(company_name);
    out += xaf_customers(b.relations);
    // No generated line uses 8010, 1510 or V21N. They are declared because the bulk edits in run()
    // move 8000 to 8010 and V21 to V21N, and V21N points to 1510.
    out += "</customersSuppliers><generalLedger>"
           "<ledgerAccount><accID>1100</accID><accDesc>Bank</accDesc><accTp>B</accTp></ledgerAccount>"
           "<ledgerAccount><accID>1300</accID><accDesc>Debiteuren</accDesc><accTp>B</accTp></ledgerAccount>"
           "<ledgerAccount><accID>1500</accID><accDesc>Af te dragen btw</accDesc><accTp>B</accTp></ledgerAccount>"
           "<ledgerAccount><accID>1510</accID><accDesc>Af te dragen btw nieuw</accDesc><accTp>B</accTp>"
           "</ledgerAccount>"
           "<ledgerAccount><accID>8000</accID><accDesc>Omzet</accDesc><accTp>P</accTp></ledgerAccount>"
           "<ledgerAccount><accID>8010</accID><accDesc>Omzet nieuw</accDesc><accTp>P</accTp></ledgerAccount>"
           "</generalLedger><vatCodes>"
           "<vatCode><vatID>V21</vatID><vatDesc>Hoog</vatDesc><vatToPayAccID>1500</vatToPayAccID></vatCode>"
           "<vatCode><vatID>V21N</vatID><vatDesc>Hoog nieuw</vatDesc><vatToPayAccID>1510</vatToPayAccID></vatCode>"
           "</vatCodes><periods></periods><transactions>";
    const std::int64_t transactions = b.sales + b.payments;
    std::int64_t total = 0;
    std::int64_t line_count = 0;
    // The transactions are collected apart from `out`, because the line count and the totals stand
    // before them in the file but are known only after the loop.
    std::string journal;
    journal.reserve(out.capacity());
    std::int64_t sale = 0;
    std::int64_t payment = 0;
    for (std::int64_t t = 0; t < transactions; ++t) {
        // Sales and payments interleaved over the year, in their proportion.
        const bool is_sale = sale * transactions < (t + 1) * b.sales && sale < b.sales;
        // There are more payments than sales, so the payment counter wraps: with 17,000 sales and
        // 24,500 payments the first 7,500 invoices get a second payment. A payment takes the
        // invoice's own number, and so the same amount, customer and reference.
        const std::int64_t invoice = is_sale ? sale++ : (payment++ % b.sales);
        // `t` stays below `transactions`, so the day stays below 365, as day_of_2025 requires. The
        // dates rise with the transaction number.
        const std::string date = day_of_2025(t * 365 / transactions);
        // The amount follows from the invoice number, so that a payment arrives at the same figure
        // as its sale without a lookup. It lies between 1000 and 500,999 cents; invoice 1 gives
        // 8919.
        const std::int64_t net = 1000 + (invoice * 7919) % 500'000;
        // Rounded down to a whole cent: 8919 gives 1872. The receivable is booked as net + vat,
        // 10,791 here, so the entry balances whatever the rounding does.
        const std::int64_t vat = net * 21 / 100;
        const std::string customer = customer_of(b, invoice);
        const std::string ref = "XF" + std::to_string(invoice);
        journal += "<transaction><nr>" + std::to_string(t + 1) + "</nr><desc>" + (is_sale ? "Factuur " : "Betaling ") +
                   ref + "</desc><periodNumber>" + date.substr(5, 2) + "</periodNumber><trDt>" + date + "</trDt>";
        const auto add_line = [&](int nr, const char* account, std::int64_t cents, bool debit, bool with_customer) {
            journal += "<trLine><nr>" + std::to_string(nr) + "</nr><accID>" + account + "</accID><docRef>" + ref +
                       "</docRef><effDate>" + date + "</effDate><desc>Regel</desc><amnt>" + cents_text(cents) +
                       "</amnt><amntTp>" + (debit ? "D" : "C") + "</amntTp>" +
                       (with_customer ? "<custSupID>" + customer + "</custSupID><invRef>" + ref + "</invRef>"
                                      : std::string()) +
                       "</trLine>";
            ++line_count;
            // Adding up the debits is enough: each transaction balances, so the same total is
            // written below as both totalDebit and totalCredit.
            if (debit) total += cents;
        };
        if (is_sale) {
            add_line(1, "1300", net + vat, true, true);
            add_line(2, "8000", net, false, false);
            add_line(3, "1500", vat, false, false);
        } else {
            add_line(1, "1100", net + vat, true, false);
            add_line(2, "1300", net + vat, false, true);
        }
        journal += "</transaction>";
    }
    out += "<linesCount>" + std::to_string(line_count) + "</linesCount><totalDebit>" + cents_text(total) +
           "</totalDebit><totalCredit>" + cents_text(total) + "</totalCredit>";
    out += "<journal><jrnID>VK</jrnID><desc>Verkoop</desc><jrnTp>M</jrnTp>";
    out += journal;
    out += "</journal></transactions></company></auditfile>\n";
    return out;
}

using Timed = TimedReply;  // status 0: no answer within the time-out

Timed timed_request(std::uint16_t port, std::chrono::seconds timeout, const Headers& headers,
                    std::string_view method, const std::string& target, const std::string& body = {}) {
    // The qualified name picks the function declared directly in bench, not this overload, which
    // takes the same values in a different order.
    return bench::timed_request(port, method, target, body, headers, timeout);
}

// The company's transaction numbers, highest first, read from the file beside the server.
std::vector<std::int64_t> last_numbers(const fs::path& file, const std::string& company, std::int64_t count) {
    std::vector<std::int64_t> ids;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The server has the same file open, so a lock is waited out for up to a minute instead of
        // ending the read at once.
        sqlite3_busy_timeout(db, 60'000);
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id FROM transactions WHERE company_id = ?1 ORDER BY id DESC LIMIT ?2", -1,
                               &q, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(q, 1, company.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(q, 2, count);
            while (sqlite3_step(q) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(q, 0));
        }
        // Finalizing a null statement does nothing, so this also holds when the prepare failed.
        // The close below is needed even after a failed open, since SQLite normally hands out a
        // handle then too.
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return ids;
}

// Waits until the imports' write-ahead log is copied back into the database, as the
// server's background checkpoint does after a large write, so that the bookings measure
// the books and not that copy running beside them. Returns the milliseconds waited.
double wait_for_log_copied_back(const fs::path& file) {
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    // Opened for writing because a checkpoint writes pages into the database file. Without the
    // create flag a missing file is an error and not a new empty database.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        // Sleeps at most 600 times 50 ms, about 30 seconds, and then gives up without an error;
        // the caller just sees the time waited.
        for (int tries = 0; tries < 600; ++tries) {
            int log = 0;
            int copied = 0;
            // The call itself copies what it can. Passive mode does not wait for readers or
            // writers, so it may leave frames behind, and it fails as busy while another
            // connection runs a checkpoint; both cases lead to another try. The work is done when
            // the frames in the log equal the frames copied.
            const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
            if (rc == SQLITE_OK && log == copied) break;
            std::this_thread::sleep_for(50ms);
        }
    }
    sqlite3_close(db);
    return ms_since(start);
}

// A two-line sales invoice of the busiest customer with an invoice reference, unique by
// `n` (amount and reference), so that no duplicate warning holds it up.
std::string invoice_booking(const std::string& company, std::int64_t n) {
    // Starts far above the imported amounts, which stay below 610,000 cents even with VAT, so a
    // booking cannot match an imported invoice by amount. The "BF" references likewise keep clear
    // of the imported "XF" ones.
    const std::string amount = cents_text(9'000'000 + n);
    const std::string date = "2025-12-15";
    // The values go into the JSON unescaped. That holds for the fixed ids "groot" and "klein" and
    // for digits, but a company id with a quote or backslash would break the body.
    return R"({"company_id":")" + company + R"(","id":0,"journal_id":"VK","description":"Bench factuur )" +
           std::to_string(n) + R"(","period_number":12,"fiscal_year":2025,"date":")" + date +
           R"(","lines":[{"line_nr":1,"account_id":"1300","effective_date":")" + date +
           R"(","description":"Debiteur","amount":")" + amount +
           R"(","debit_credit":"Debit","relation_id":"XK1","invoice_ref":"BF)" + std::to_string(n) +
           R"("},{"line_nr":2,"account_id":"8000","effective_date":")" + date +
           R"(","description":"Omzet","amount":")" + amount + R"(","debit_credit":"Credit"}]})";
}

bool ok_status(int status) { return status == 200 || status == 201; }

// Turns a reply into the text of its result line: "> 900 s" for no answer at the default time-out,
// "FAILED 500" for a reply with that status, and the milliseconds otherwise.
std::string figure(const Timed& t, int timeout_s) {
    char text[64];
    if (t.status == 0) {
        std::snprintf(text, sizeof text, "> %d s", timeout_s);
    } else if (!ok_status(t.status)) {
        std::snprintf(text, sizeof text, "FAILED %d", t.status);
    } else {
        std::snprintf(text, sizeof text, "%.1f ms", t.ms);
    }
    return text;
}

// Prints the verdict but does not change the exit status: a run with a MISSED ratio can still end
// with 0. 12 ms against 8 ms gives 1.50x, which is ok at a target of 2. The lower bound on `small`
// avoids a division by zero.
void print_ratio(const char* what, double large, double small, double target) {
    const double r = large / std::max(small, 0.001);
    std::printf("  %-62s %8.2fx  (target <= %gx) %s\n", what, r, target, r <= target ? "ok" : "MISSED");
}

struct Company {
    std::string id;
    Books books;
    // The lines actually generated, filled in just before the import; it can be one below the
    // number asked for.
    std::int64_t lines = 0;
};

// Measures in a fixed order on the same two companies: import, bookings, trend, bulk edits, bulk
// deletes. The steps that rewrite or remove existing entries come last, so that the earlier ones
// see the books as imported plus the few new bookings. Returns 1 if an import, a booking of the
// medians, a bulk edit or a bulk delete fails.
int run(const Options& o) {
    std::error_code ec;
    fs::create_directories(o.workdir, ec);
    // The log and shared-memory files belong to the old database and have to go with it. A run
    // thus starts with an empty database and not with the companies of the last one.
    for (const char* name : {"ledger.db", "ledger.db-wal", "ledger.db-shm"}) fs::remove(o.workdir / name, ec);
    const fs::path db_file = o.workdir / "ledger.db";
    std::random_device rd;
    const std::string password = "bench-" + std::to_string(rd()) + std::to_string(rd());
    auto server = start_bench_server(o.server, o.workdir, password);
    if (!server) {
        std::fprintf(stderr, "the server did not start; see %s\n", o.workdir.c_str());
        return 1;
    }
    const std::uint16_t port = server->port;
    HttpClient login_client(port, 60s);
    const auto login = bench_login(login_client, password);
    if (!login) return 1;
    const Headers auth = *login;
    const auto timeout = std::chrono::seconds(o.timeout_s);
    bool ok = true;

    Company large{"groot", books_of(o.lines, 2005)};
    // The relations shrink with the lines: 2005 * 5000 / 100,000 gives 100. The floor of 10 keeps
    // customer_of away from a division by zero when the large company is very much bigger.
    Company small{"klein", books_of(o.small_lines, std::max(10, static_cast<int>(2005 * o.small_lines / o.lines)))};
    std::printf("Importing the books (XAF, no restart afterwards: no planner statistics)\n");
    for (Company* c : {&large, &small}) {
        c->lines = 3 * c->books.sales + 2 * c->books.payments;
        Headers headers = auth;
        headers.emplace_back("Content-Type", "multipart/form-data; boundary=BenchBoundary");
        const Timed t = timed_request(port, timeout, headers, "POST", "/api/v1/xaf/import?company_id=" + c->id,
                                      multipart(xaf_file(c->books, "Bench " + c->id), "books.xaf"));
        std::printf("  %-62s %s\n",
                    (c->id + ": " + std::to_string(c->lines) + " lines, " + std::to_string(c->books.relations) +
                     " relations")
                        .c_str(),
                    figure(t, o.timeout_s).c_str());
        // Everything below measures these books, so a failed import ends the run here, after
        // printing the server's reply.
        if (!ok_status(t.status)) {
            std::printf("  %s\n", t.body.c_str());
            return 1;
        }
    }
    std::printf("  %-62s %8.1f ms\n", "waited for the imports' log to be copied back",
                wait_for_log_copied_back(db_file));
    // Standard output is usually buffered in blocks when it goes to a pipe or file; the flushes
    // show each result before the next slow step begins.
    std::fflush(stdout);

    // ---- bookings
    std::printf("\nA booking with a relation and an invoice reference (POST /journals/book), median of %d\n",
                o.bookings);
    // Counts the bookings of the whole run, across both companies and the booker thread below, so
    // that no amount or reference comes back. It needs no lock: the main thread does not touch it
    // while the booker runs.
    std::int64_t n = 0;
    // Returns -1 at the first failed booking, which makes the run fail and also keeps the ratio
    // from being printed. The median keeps one slow request from deciding the figure.
    const auto median_booking = [&](const Company& c) {
        std::vector<double> times;
        for (int i = 0; i < o.bookings; ++i) {
            const Timed t = timed_request(port, timeout, auth, "POST", "/api/v1/journals/book",
                                          invoice_booking(c.id, ++n));
            if (!ok_status(t.status)) {
                std::printf("  booking in %s: %s %s\n", c.id.c_str(), figure(t, o.timeout_s).c_str(), t.body.c_str());
                ok = false;
                return -1.0;
            }
            times.push_back(t.ms);
        }
        return median(times);
    };
    const double book_small = median_booking(small);
    std::printf("  %-62s %8.1f ms\n", "small company", book_small);
    std::fflush(stdout);
    const double book_large = median_booking(large);
    std::printf("  %-62s %8.1f ms\n", "large company", book_large);
    if (book_small > 0 && book_large > 0) print_ratio("large / small", book_large, book_small, 2.0);
    std::fflush(stdout);

    // ---- liquidity trend
    std::printf("\nThe liquidity trend (GET /reports/liquidity-trend), time-out %d s\n", o.timeout_s);
    const auto trend = [&](const Company& c) {
        return timed_request(port, timeout, auth, "GET",
                             "/api/v1/reports/liquidity-trend?company_id=" + c.id + "&fiscal_year=2025");
    };
    const Timed trend_small = trend(small);
    std::printf("  %-62s %s\n", "small company", figure(trend_small, o.timeout_s).c_str());
    std::fflush(stdout);
    const Timed trend_large = trend(large);
    std::printf("  %-62s %s\n", "large company", figure(trend_large, o.timeout_s).c_str());
    if (ok_status(trend_small.status) && ok_status(trend_large.status)) {
        // The trend may grow in step with the lines, so the large time is divided by the size
        // ratio first. With 100,000 and 5,000 lines the scale is 20: 400 ms becomes 20 ms, and
        // against 15 ms that is 1.33x.
        const double scale = static_cast<double>(large.lines) / static_cast<double>(small.lines);
        print_ratio("large / (small x lines ratio)", trend_large.ms / scale, trend_small.ms, 2.0);
    }
    std::fflush(stdout);

    // ---- bulk edits, the large one with bookings of the small company beside it
    const auto bulk_edit = [&](const Company& c, const std::string& filter, const std::string& action,
                               bool with_booker) {
        std::atomic<bool> running{true};
        // `waits` and `refused` are plain variables because only the booker writes them, and they
        // are read after the join.
        std::vector<double> waits;
        int refused = 0;
        std::thread booker;
        if (with_booker) {
            booker = std::thread([&] {
                // A client of its own lets the booker send while the main thread is still waiting
                // for the bulk edit's reply.
                HttpClient client(port, timeout);
                while (running.load()) {
                    const auto start = Clock::now();
                    auto r = client.request("POST", "/api/v1/journals/book", invoice_booking(small.id, ++n), auth);
                    // Refused and unanswered bookings are timed as well, so the longest wait
                    // reported below includes them. The booking under way when the bulk edit ends
                    // is finished and counted too.
                    waits.push_back(ms_since(start));
                    if (!r || !ok_status(r->status)) ++refused;
                    std::this_thread::sleep_for(20ms);
                }
            });
        }
        const Timed t = timed_request(port, timeout, auth, "POST", "/api/v1/bulk-edit/apply",
                                      R"({"company_id":")" + c.id + R"(","filter":)" + filter +
                                          R"(,"action":)" + action + "}");
        running = false;
        // The join has to come before `waits` is read, and before the thread object goes out of
        // scope, since destroying a joinable thread ends the program.
        if (booker.joinable()) booker.join();
        if (with_booker) {
            std::printf("  %-62s %8.1f ms (%zu bookings, %d refused)\n",
                        "  longest booking of the small company meanwhile",
                        waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end()), waits.size(), refused);
        }
        return t;
    };
    // The affected lines a bulk reply reports; 0 when it has none.
    const auto affected_lines = [](const Timed& t) {
        const auto at = t.body.find("\"affected_lines\":");
        // 17 is the length of the searched key with its quotes and colon, so atoll starts right at
        // the number.
        return at == std::string::npos ? 0LL : std::atoll(t.body.c_str() + at + 17);
    };
    struct BulkCase {
        const char* title;
        std::string filter;
        std::string action;
    };
    // Both strings are pasted into the request body as they stand, so they must be complete JSON
    // objects.
    const BulkCase bulk_cases[] = {
        {"Bulk edit: move_account 8000 -> 8010", R"({"account_id":"8000"})",
         R"({"type":"move_account","new_account_id":"8010"})"},
        {"Bulk edit: VAT code V21 -> V21N", "{}",
         R"({"type":"change_vat_code","from_vat_code_id":"V21","to_vat_code_id":"V21N"})"},
    };
    for (const auto& bc : bulk_cases) {
        std::printf("\n%s (POST /bulk-edit/apply), cost per line\n", bc.title);
        const Timed s = bulk_edit(small, bc.filter, bc.action, false);
        const long long s_lines = affected_lines(s);
        std::printf("  %-62s %s, %lld lines\n", "small company", figure(s, o.timeout_s).c_str(), s_lines);
        std::fflush(stdout);
        const Timed l = bulk_edit(large, bc.filter, bc.action, true);
        const long long l_lines = affected_lines(l);
        std::printf("  %-62s %s, %lld lines\n", "large company", figure(l, o.timeout_s).c_str(), l_lines);
        // The counts are checked because they are divisors. 17,000 lines in 3,400 ms and 850 lines
        // in 170 ms both cost 0.2 ms a line, a ratio of 1.00x. A reply that reports no affected
        // lines counts as a failure.
        if (ok_status(s.status) && ok_status(l.status) && s_lines > 0 && l_lines > 0) {
            print_ratio("large / small, per line", l.ms / static_cast<double>(l_lines),
                        s.ms / static_cast<double>(s_lines), 2.0);
        } else {
            ok = false;
            if (!ok_status(l.status)) std::printf("  %s\n", l.body.c_str());
        }
        std::fflush(stdout);
    }

    // ---- bulk delete
    std::printf("\nBulk delete of bookings (POST /transactions/bulk, 500 a request), cost per booking\n");
    // Looks up the numbers first and then sends them in requests of up to 500, adding up the
    // request times alone; the lookup is not in the figure. Returns the total with the count of
    // numbers found.
    const auto bulk_delete = [&](const Company& c, std::int64_t count) {
        const auto ids = last_numbers(db_file, c.id, count);
        Timed total;
        // Stands for success until a request fails. It also stays 200 when there are no numbers at
        // all, which is why the caller checks the counts as well.
        total.status = 200;
        for (std::size_t from = 0; from < ids.size(); from += 500) {
            std::string body = R"({"company_id":")" + c.id + R"(","action":"delete","ids":[)";
            for (std::size_t i = from; i < std::min(ids.size(), from + 500); ++i) {
                if (i > from) body += ",";
                body += std::to_string(ids[i]);
            }
            body += "]}";
            const Timed t = timed_request(port, timeout, auth, "POST", "/api/v1/transactions/bulk", body);
            total.ms += t.ms;
            if (!ok_status(t.status)) {
                // The total takes over the failed reply's status, so that figure() prints the
                // failure and not a time for part of the work. The remaining requests are not
                // sent.
                total.status = t.status;
                total.body = t.body;
                break;
            }
        }
        return std::pair{total, static_cast<std::int64_t>(ids.size())};
    };
    // Both companies lose the same share of their books: by default 5,000 bookings in ten requests
    // for the large one and 250 in a single request for the small one.
    const std::int64_t large_deletes = 5'000 * o.lines / 100'000;
    const std::int64_t small_deletes = std::max<std::int64_t>(1, large_deletes * o.small_lines / o.lines);
    const auto [del_small, n_small] = bulk_delete(small, small_deletes);
    std::printf("  %-62s %s, %lld bookings\n", "small company", figure(del_small, o.timeout_s).c_str(),
                static_cast<long long>(n_small));
    std::fflush(stdout);
    const auto [del_large, n_large] = bulk_delete(large, large_deletes);
    std::printf("  %-62s %s, %lld bookings\n", "large company", figure(del_large, o.timeout_s).c_str(),
                static_cast<long long>(n_large));
    if (ok_status(del_small.status) && ok_status(del_large.status) && n_small > 0 && n_large > 0) {
        print_ratio("large / small, per booking", del_large.ms / static_cast<double>(n_large),
                    del_small.ms / static_cast<double>(n_small), 2.0);
    } else {
        ok = false;
    }
    server->process->stop();
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace vorandel::bench

// An exception from the option parsing or the run becomes a message and status 1; usage() leaves
// through exit and does not pass through here.
int main(int argc, char** argv) {
    try {
        return vorandel::bench::run(vorandel::bench::parse_options(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
