// The relation reports benchmark: the debtors, creditors and ageing reports over HTTP in a
// company that holds several fiscal years of books, each year closed with an opening
// booking in the next (as the year-end close leaves them: one line per balance account,
// no relation). Asked for the first, a middle and the last year, the reports read what a
// relation owes at the end of that year. Prints per report and year the median time of a
// few requests, the lines of that year and of that year with every year before it. Then
// the same for the liquidity trend of those years and the year after the last (which has
// no opening booking of its own), and for the liquidity forecast, with the cash each
// starts from: both count what the earlier years left from the latest opening booking on.
//
// It is a benchmark, not a test: nothing here decides pass or fail.
//
//   vorandel_relation_reports_bench [--lines N] [--years N] [--runs N] [--server PATH]
//                                   [--workdir DIR] [--reuse]

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "bench_admin.hpp"
#include "bench_support.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/seeds.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace vorandel;
using namespace vorandel::bench;

namespace {

// The SQL in generate spells the company out as 'default' for journals, accounts, relations and
// the sequence, while Writer binds this constant. The two have to stay equal, or the bookings land
// in a company without those rows.
constexpr const char* kCompany = "default";
// First fiscal year of the books and start of every range of years here: the dates, the fiscal
// periods and the years asked for. The usage text names 2021 as plain text, so change both
// together.
constexpr std::int32_t kFirstYear = 2021;
// Customers get the ids K1 to K2000 and suppliers continue the count with L2001 to L2400. The
// seeding loop and the invoice cases in generate both derive ids from these two numbers.
constexpr int kCustomers = 2000;
constexpr int kSuppliers = 400;

struct Options {
    std::int64_t lines = 1'000'000;
    int years = 5;
    int runs = 7;
    fs::path server;
    fs::path workdir = "/tmp/vorandel-relation-reports-bench";
    bool reuse = false;
};

Options parse_options(int argc, char** argv) {
    CommandLine line(argc, argv,
                     "usage: vorandel_relation_reports_bench [--lines N] [--years N] [--runs N] [--server PATH] "
                     "[--workdir DIR] [--reuse]\n"
                     "  --lines N      transaction lines in the books (default 1000000)\n"
                     "  --years N      fiscal years they spread over, from 2021 (default 5)\n"
                     "  --runs N       requests per report and year; the median is printed (default 7)\n"
                     "  --server PATH  the server executable (default: vorandel beside this program)\n"
                     "  --workdir DIR  where the database and the server's log go "
                     "(default /tmp/vorandel-relation-reports-bench)\n"
                     "  --reuse        keep the books a previous run wrote\n");
    // The defaults go in before the loop, so an argument overrides them, and the limits are tested
    // after it, so the order of the arguments makes no difference.
    Options o;
    o.server = server_beside_this_program();
    while (const auto option = line.next()) {
        if (*option == "--lines") {
            // atoll and atoi give 0 for text that is not a number, so "--lines abc" becomes 0 and
            // meets the lower limit below.
            o.lines = std::atoll(line.value().c_str());
        } else if (*option == "--years") {
            o.years = std::atoi(line.value().c_str());
        } else if (*option == "--runs") {
            o.runs = std::atoi(line.value().c_str());
        } else if (*option == "--server") {
            o.server = line.value();
        } else if (*option == "--workdir") {
            o.workdir = line.value();
        } else if (*option == "--reuse") {
            o.reuse = true;
        } else {
            line.refuse("unknown argument " + *option);
        }
    }
    // With at least 10000 lines there are 4166 entries, and twenty years have about 7305 days.
    // Consecutive entries then lie at most two days apart, so generate meets every year in turn
    // and books each close.
    if (o.lines < 10'000) line.refuse("--lines needs at least 10000");
    if (o.years < 2 || o.years > 20) line.refuse("--years needs 2 to 20");
    if (o.runs < 1) line.refuse("--runs needs a positive number");
    return o;
}

// One side of a booking. The amount is in euro cents and is positive throughout; the side, "Debit"
// or "Credit", carries the direction. The two const char* members are not copied, so what they
// point to must live until book returns; the callers pass literals.
struct Line {
    const char* account;
    std::int64_t cents;
    const char* side;
    std::string relation;  // empty: none
    std::string invoice;   // empty: none
};

// An invoice waiting for its payment. The amount includes VAT, so the payment can clear the debtor
// or creditor line exactly, with the same relation and reference.
struct Invoice {
    std::string relation;
    std::string reference;
    std::int64_t cents;
};

// Writes the books with the store's own statements, prepared once, in large commits.
class Writer {
public:
    // Prepares both statements, so the tables must exist by now. The caller also has to have a
    // transaction open, because commit starts by closing one.
    explicit Writer(SQLite::Database& db)
        : db_(db),
          tx_(db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
                  "currency, exchange_rate) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
          line_(db, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                    "description, amount, debit_credit, relation_id, invoice_ref, base_amount, booking_date) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)") {}

    // One booking; a foreign one carries USD amounts with the euro amounts beside them.
    void book(const char* journal, const year_month_day& date, int period, const std::vector<Line>& lines,
              bool foreign) {
        const std::string day = date_text(date);
        // Ids run from 1 without gaps and are shared by the booking and its lines. Nothing is read
        // from the database to find the next one, which is why generate starts from a new file and
        // stores the last id afterwards.
        ++id_;
        tx_.reset();
        tx_.bind(1, kCompany);
        tx_.bind(2, static_cast<std::int64_t>(id_));
        tx_.bind(3, journal);
        tx_.bind(4, std::string("Boeking ") + std::to_string(id_));
        tx_.bind(5, period);
        // The fiscal year follows from the date, not from the period. A closing booking of 31
        // December therefore belongs to the old year and an opening booking of 1 January to the
        // new one.
        tx_.bind(6, static_cast<int>(date.year()));
        tx_.bind(7, day);
        tx_.bind(8, foreign ? "USD" : "EUR");
        // bind without a value binds NULL. That has to be done explicitly, since reset keeps the
        // earlier bindings: without it a euro booking after a dollar one would keep the rate 0.92.
        if (foreign) tx_.bind(9, "0.92"); else tx_.bind(9);
        tx_.exec();
        int nr = 0;
        for (const auto& l : lines) {
            line_.reset();
            line_.bind(1, kCompany);
            line_.bind(2, static_cast<std::int64_t>(id_));
            line_.bind(3, ++nr);
            line_.bind(4, l.account);
            line_.bind(5, day);
            line_.bind(6, "Regel");
            // The amounts come in as euro cents; a foreign booking converts them back at the rate
            // stored above, cutting off fractions. A line of 9200 euro cents becomes 9200 * 100 /
            // 92 = 10000 dollar cents, and base_amount below keeps the 9200.
            line_.bind(7, cents_text(foreign ? l.cents * 100 / 92 : l.cents));
            line_.bind(8, l.side);
            // Same need for an explicit NULL as with the exchange rate: a VAT or revenue line
            // would otherwise inherit the relation and invoice of the line before it.
            if (l.relation.empty()) line_.bind(9); else line_.bind(9, l.relation);
            if (l.invoice.empty()) line_.bind(10); else line_.bind(10, l.invoice);
            if (foreign) line_.bind(11, cents_text(l.cents)); else line_.bind(11);
            line_.bind(12, day);
            line_.exec();
            ++lines_;
        }
        // Counts bookings, not lines: 20000 bookings are roughly 48000 lines. The test comes after
        // the last line is written, so a commit never splits a booking.
        if (++pending_ >= 20'000) commit();
    }
    // Closes the open transaction and starts the next at once, so one is open whenever book runs.
    // The last one is left for generate to commit.
    void commit() {
        db_.exec("COMMIT");
        db_.exec("BEGIN IMMEDIATE");
        pending_ = 0;
    }
    // Id of the latest booking, 0 before the first.
    [[nodiscard]] std::int64_t last_id() const { return id_; }
    [[nodiscard]] std::int64_t lines() const { return lines_; }

private:
    SQLite::Database& db_;
    SQLite::Statement tx_;
    SQLite::Statement line_;
    std::int64_t id_ = 0;
    std::int64_t lines_ = 0;
    int pending_ = 0;
};

// Builds the database from nothing and returns the number of lines written. That number differs
// somewhat from the one asked for, because some payments are skipped and each change of year adds
// six lines.
Result<std::int64_t> generate(const fs::path& file, const Options& o) {
    std::error_code ec;
    // The write-ahead log and shared-memory files go as well, since SQLite could otherwise take a
    // leftover log for part of the new database. A file that does not exist is no error, and the
    // error code is not looked at.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix, ec);
    auto pool = storage::open_database("sqlite:" + file.string());
    if (!pool) return std::unexpected(pool.error());
    {
        const auto level = spdlog::get_level();
        spdlog::set_level(spdlog::level::warn);
        auto migrated = storage::migrate(**pool);
        // Put back before the result is tested, so the log level is also restored when the
        // migration fails.
        spdlog::set_level(level);
        if (!migrated) return std::unexpected(migrated.error());
    }
    if (auto r = storage::ensure_company_row(**pool, kCompany, "Handel BV"); !r) return std::unexpected(r.error());
    // Covers just the years that get bookings: 2021 to 2025 for five years. The liquidity trend
    // later asks for 2026 as well, which gets no periods here.
    for (std::int32_t y = kFirstYear; y < kFirstYear + o.years; ++y) {
        if (auto r = storage::ensure_fiscal_periods_for_year(**pool, kCompany, y); !r) return std::unexpected(r.error());
    }
    return storage::with_connection<std::int64_t>(**pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        // Generation only: the durability of the benchmark's own input does not matter.
        db.exec("PRAGMA synchronous = OFF");
        // A negative cache size is in KiB, so this is 1 GiB.
        db.exec("PRAGMA cache_size = -1048576");
        // With automatic checkpoints off, the commits only append to the write-ahead log. It grows
        // until the explicit checkpoint at the end of the generation.
        db.exec("PRAGMA wal_autocheckpoint = 0");
        // OR IGNORE leaves a row that is already there as it is. The bookings below use exactly
        // these journal and account ids, so a new kind of booking needs its ids added here first.
        db.exec(
            "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES "
            "('default', 'BANK', 'Bank', 'Bank'), ('default', 'VERK', 'Verkoop', 'Sales'), "
            "('default', 'INK', 'Inkoop', 'Purchase'), ('default', 'MEMO', 'Memoriaal', 'Memorial'), "
            "('default', 'BEGIN', 'Beginbalans', 'Opening')");
        db.exec(
            "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
            "('default', '0500', 'Eigen vermogen', 'Balance'), ('default', '1100', 'Bank', 'Balance'), "
            "('default', '1300', 'Debiteuren', 'Balance'), ('default', '1510', 'Af te dragen btw', 'Balance'), "
            "('default', '1520', 'Te vorderen btw', 'Balance'), ('default', '1600', 'Crediteuren', 'Balance'), "
            "('default', '4000', 'Inkoop', 'ProfitLoss'), ('default', '4500', 'Kosten', 'ProfitLoss'), "
            "('default', '8000', 'Omzet', 'ProfitLoss')");
        {
            SQLite::Statement rel(db, "INSERT OR IGNORE INTO relations (company_id, id, name) VALUES ('default', ?1, ?2)");
            // One running number for both groups: c = 2000 gives K2000 and c = 2001 gives L2001.
            for (int c = 1; c <= kCustomers + kSuppliers; ++c) {
                rel.reset();
                rel.bind(1, (c <= kCustomers ? "K" : "L") + std::to_string(c));
                rel.bind(2, (c <= kCustomers ? "Klant " : "Leverancier ") + std::to_string(c));
                rel.exec();
            }
        }
        // Opened before the Writer is used, because its commit expects a running transaction.
        db.exec("BEGIN IMMEDIATE");
        Writer w(db);
        // A fixed seed, so the same options give the same books. The order and number of draws
        // matter too: one extra draw changes every amount and relation after it.
        Lcg rng{20210101};
        std::deque<Invoice> sales;
        std::deque<Invoice> purchases;
        // 2.4 lines an entry: three sales invoices and their three payments, a purchase
        // invoice and its payment, a bank and a memorial entry in every ten.
        const std::int64_t entries = o.lines * 10 / 24;
        const sys_days first{year{kFirstYear} / January / 1};
        // Length of all years together in days, leap days included: 1826 for 2021 to 2025.
        const auto span_days = (sys_days{year{kFirstYear + o.years} / January / 1} - first).count();
        std::int32_t year_of_last = kFirstYear;
        std::int64_t invoice_nr = 0;
        for (std::int64_t n = 0; n < entries; ++n) {
            // Spreads the entries evenly and in date order. With 416666 entries over 1826 days,
            // about 228 share a day; the last, n = 416665, gives day 1825, which is 31 December
            // 2025. As n stays below entries, no date passes the final year.
            const year_month_day date{first + days{n * span_days / entries}};
            const int y = static_cast<int>(date.year());
            // True at the first entry of a new year, before that entry is booked, so close and
            // opening precede all other bookings of the year. The first year has no opening
            // booking.
            if (y != year_of_last) {
                // The close of the year before: its closing booking, then the opening of this
                // one with one line per balance account and no relation.
                const std::int64_t open_cents = 1'000'000 + static_cast<std::int64_t>(rng.next() % 1'000'000);
                // Debits and credits the same account, so it changes no balance. It only puts a
                // closing entry in period 12 of the old year.
                w.book("MEMO", year{year_of_last} / December / 31, 12,
                       {{"0500", open_cents, "Debit", "", ""}, {"0500", open_cents, "Credit", "", ""}}, false);
                // Balances by its factors, 3 + 2 debit against 1 + 4 credit. The amounts are drawn
                // at random and not computed from the year before, so the opening does not equal
                // the real closing balances. Period 0 sets it apart from the months.
                w.book("BEGIN", year{y} / January / 1, 0,
                       {{"1100", 3 * open_cents, "Debit", "", ""},
                        {"1300", 2 * open_cents, "Debit", "", ""},
                        {"1600", open_cents, "Credit", "", ""},
                        {"0500", 4 * open_cents, "Credit", "", ""}},
                       false);
                year_of_last = y;
            }
            const int period = static_cast<int>(static_cast<unsigned>(date.month()));
            const std::int64_t cents = 1000 + static_cast<std::int64_t>(rng.next() % 500'000);
            // 21% VAT, rounded half up to whole cents: 1050 gives (22050 + 50) / 100 = 221, where
            // the exact value is 220.5.
            const std::int64_t vat = (cents * 21 + 50) / 100;
            // Drawn for every entry, also where the case does not use it, so that each entry takes
            // the same number of draws.
            const std::uint64_t pick = rng.next();
            switch (n % 10) {
                case 0:
                case 1:
                case 2: {
                    Invoice inv{"K" + std::to_string(1 + pick % kCustomers), "F" + std::to_string(++invoice_nr),
                                cents + vat};
                    w.book("VERK", date, period,
                           {{"1300", inv.cents, "Debit", inv.relation, inv.reference},
                            {"8000", cents, "Credit", "", ""},
                            {"1510", vat, "Credit", "", ""}},
                           pick % 50 == 0);
                    // Moved into the queue after the booking, which still reads the relation and
                    // reference.
                    sales.push_back(std::move(inv));
                    break;
                }
                case 3:
                case 4:
                case 5: {
                    // The oldest invoice is paid; one in forty stays open for good.
                    if (sales.empty()) break;
                    // Each group of ten adds three invoices and then takes three out, so the queue
                    // is empty again after case 5 and a payment mostly falls on the day of its
                    // invoice.
                    Invoice inv = std::move(sales.front());
                    sales.pop_front();
                    // Tested after the invoice has left the queue. If it stayed in, the next
                    // payment entry would pick it up and pay it after all.
                    if (pick % 40 == 0) break;
                    w.book("BANK", date, period,
                           {{"1100", inv.cents, "Debit", "", ""}, {"1300", inv.cents, "Credit", inv.relation, inv.reference}},
                           false);
                    break;
                }
                case 6: {
                    // The offset kCustomers + 1 lands in the supplier ids: a remainder of 0 gives
                    // L2001 and 399 gives L2400.
                    Invoice inv{"L" + std::to_string(kCustomers + 1 + pick % kSuppliers),
                                "I" + std::to_string(++invoice_nr), cents + vat};
                    w.book("INK", date, period,
                           {{"4000", cents, "Debit", "", ""},
                            {"1520", vat, "Debit", "", ""},
                            {"1600", inv.cents, "Credit", inv.relation, inv.reference}},
                           false);
                    purchases.push_back(std::move(inv));
                    break;
                }
                case 7: {
                    if (purchases.empty()) break;
                    // This is the invoice that case 6 queued one entry earlier, and no payment is
                    // skipped here. Purchase invoices thus stay open only between two entries, or
                    // when the entries end in between.
                    Invoice inv = std::move(purchases.front());
                    purchases.pop_front();
                    w.book("BANK", date, period,
                           {{"1600", inv.cents, "Debit", inv.relation, inv.reference}, {"1100", inv.cents, "Credit", "", ""}},
                           false);
                    break;
                }
                case 8:
                    w.book("BANK", date, period, {{"4500", cents, "Debit", "", ""}, {"1100", cents, "Credit", "", ""}},
                           false);
                    break;
                default:
                    w.book("MEMO", date, period, {{"4500", cents, "Debit", "", ""}, {"0500", cents, "Credit", "", ""}},
                           false);
                    break;
            }
        }
        // Ends the transaction that the last commit, or the first BEGIN, left open.
        db.exec("COMMIT");
        // Writer numbers the bookings itself, so the stored sequence is brought up to its last id,
        // overwriting a value that is already there.
        SQLite::Statement seq(db,
                              "INSERT INTO sequences (company_id, name, value) VALUES ('default', 'transaction_id', ?1) "
                              "ON CONFLICT(company_id, name) DO UPDATE SET value = excluded.value");
        seq.bind(1, static_cast<std::int64_t>(w.last_id()));
        seq.exec();
        // Statistics as a database in use has them, and the write-ahead log folded in.
        db.exec("ANALYZE");
        // Moves all pages from the log to the database file and cuts the log to zero length, so
        // the requests do not have to read through a log that holds the whole set of books.
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // Both settings belong to the connection, so they are set back before with_connection gets
        // it back.
        db.exec("PRAGMA synchronous = FULL");
        db.exec("PRAGMA wal_autocheckpoint = 1000");
        return w.lines();
    });
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse_options(argc, argv);
        raise_file_limit();
        fs::create_directories(o.workdir);
        const fs::path db_file = o.workdir / "ledger.db";
        // Without an existing file --reuse still generates. With one, --lines has no effect, but
        // --years still decides which years are requested and printed, so pass the value the books
        // were made with.
        if (!o.reuse || !fs::exists(db_file)) {
            const auto started = Clock::now();
            std::fprintf(stderr, "generating %lld lines over %d years into %s ...\n", static_cast<long long>(o.lines),
                         o.years, db_file.c_str());
            auto made = generate(db_file, o);
            if (!made) {
                std::fprintf(stderr, "generation failed: %s\n", made.error().to_string().c_str());
                return 1;
            }
            std::fprintf(stderr, "  %lld lines in %.1f s\n", static_cast<long long>(*made), ms_since(started) / 1000.0);
        }

        // Holds the server and the sign-in headers. The pointer and reference taken from it below
        // are valid only as long as it lives, here to the end of the try block.
        auto signed_in = start_signed_in(o.server, o.workdir, db_file);
        if (!signed_in) return 1;
        BenchServer* const server = &signed_in->server;
        HttpClient client(server->port, seconds(900));
        const Headers& auth = signed_in->auth;

        const std::int32_t last = kFirstYear + o.years - 1;
        // Five years give 2021, 2023 and 2025. With two years the middle one is the first again,
        // so 2021 is measured twice.
        const std::vector<std::int32_t> years = {kFirstYear, kFirstYear + (o.years - 1) / 2, last};
        // Each path ends in "fiscal_year=", because the loop appends the year to it. Other
        // parameters have to come before that, as type does for the creditors.
        const std::vector<std::pair<const char*, std::string>> reports = {
            {"debtors", "/api/v1/reports/debtors?fiscal_year="},
            {"creditors", "/api/v1/reports/creditors?fiscal_year="},
            {"aging debtors", "/api/v1/reports/aging?fiscal_year="},
            {"aging creditors", "/api/v1/reports/aging?type=creditors&fiscal_year="},
        };
        // The median time of o.runs requests after one that warms the cache, and the body
        // of that first answer; none when a request fails.
        const auto measure = [&](const std::string& target) -> std::optional<std::pair<double, std::string>> {
            std::vector<double> times;
            std::string body;
            // One request more than asked for: with 7 runs it sends 8 and takes the median of the
            // last 7.
            for (int run = 0; run < o.runs + 1; ++run) {
                const auto started = Clock::now();
                auto r = client.get(target, auth);
                const double ms = ms_since(started);
                // Covers both no answer at all, reported with the client's own error, and an
                // answer with another status, reported with the start of its body. The times
                // gathered so far are dropped.
                if (!r || r->status != 200) {
                    std::fprintf(stderr, "%s failed: %s\n", target.c_str(),
                                 r ? r->body.substr(0, 300).c_str() : client.last_error().c_str());
                    return std::nullopt;
                }
                if (run == 0) {
                    body = std::move(r->body);
                    continue;
                }
                times.push_back(ms);
            }
            return std::make_pair(median(times), std::move(body));
        };
        // The fiscal year is stored on the booking and not on its lines, hence the join. The
        // counts are taken after the report is measured, so they do not add to its time.
        const auto lines_where = [&](const std::string& condition) {
            return file_scalar(db_file, "SELECT COUNT(*) FROM transaction_lines tl JOIN transactions t ON t.company_id = "
                                   "tl.company_id AND t.id = tl.transaction_id WHERE " + condition);
        };

        std::printf("\nRelation reports over HTTP, %d years of books from %d (server %s), median of %d requests\n\n",
                    o.years, kFirstYear, o.server.c_str(), o.runs);
        std::printf("| Report          | Year | Lines of the year | Lines up to its end | Items | Time (ms) |\n");
        std::printf("|-----------------|------|-------------------|---------------------|-------|-----------|\n");
        for (const auto& [name, path] : reports) {
            for (const std::int32_t y : years) {
                const auto measured = measure(path + std::to_string(y));
                if (!measured) {
                    server->process->stop();
                    return 1;
                }
                std::int64_t items = 0;
                const std::string& body = measured->second;
                // Counts the key in the raw JSON text instead of parsing it. The result is the
                // number of items as long as each item carries "relation_id" once.
                for (std::size_t at = body.find("\"relation_id\""); at != std::string::npos;
                     at = body.find("\"relation_id\"", at + 1)) {
                    ++items;
                }
                const std::string year_text = std::to_string(y);
                std::printf("| %-15s | %4d | %17lld | %19lld | %5lld | %9.1f |\n", name, y,
                            static_cast<long long>(lines_where("t.fiscal_year = " + year_text)),
                            static_cast<long long>(lines_where("t.fiscal_year <= " + year_text)),
                            static_cast<long long>(items), measured->first);
            }
        }

        // The liquidity trend of the same years and of the year after the last, and the
        // forecast from today, with the cash they start from.
        std::printf("\nLiquidity over HTTP, median of %d requests\n\n", o.runs);
        std::printf("| Report             | Year | Cash lines up to its end | Starts from     | Time (ms) |\n");
        std::printf("|--------------------|------|--------------------------|-----------------|-----------|\n");
        // Gives "?" for a body that is not a JSON object, a key that is absent or a value that is
        // not a string, so the table is still printed. Parsing with exceptions off yields a
        // non-object on bad input, and contains must be tested first because [] on a const object
        // may not be used for an absent key.
        const auto field = [](const std::string& body, const std::string& key) {
            const auto parsed = nlohmann::json::parse(body, nullptr, false);
            return parsed.is_object() && parsed.contains(key) && parsed[key].is_string() ? parsed[key].get<std::string>()
                                                                                       : std::string("?");
        };
        std::vector<std::int32_t> trend_years = years;
        // The extra year has no bookings at all, so its row shows the same number of cash lines as
        // the last year.
        trend_years.push_back(last + 1);
        for (const std::int32_t y : trend_years) {
            const auto measured = measure("/api/v1/reports/liquidity-trend?fiscal_year=" + std::to_string(y));
            if (!measured) {
                server->process->stop();
                return 1;
            }
            // Account 1100 is the one bank account that generate books on, so its lines are the
            // cash lines.
            std::printf("| %-18s | %4d | %24lld | %15s | %9.1f |\n", "liquidity trend", y,
                        static_cast<long long>(lines_where("tl.account_id = '1100' AND t.fiscal_year <= " +
                                                           std::to_string(y))),
                        field(measured->second, "opening_balance").c_str(), measured->first);
        }
        const auto forecast = measure("/api/v1/reports/liquidity-forecast?weeks=12");
        if (!forecast) {
            server->process->stop();
            return 1;
        }
        // The forecast takes no fiscal year, so the cash lines are counted over all years and
        // "now" fills the year column.
        std::printf("| %-18s | %4s | %24lld | %15s | %9.1f |\n", "liquidity forecast", "now",
                    static_cast<long long>(lines_where("tl.account_id = '1100'")),
                    field(forecast->second, "starting_balance").c_str(), forecast->first);
        server->process->stop();
        return 0;
    } catch (const std::exception& e) {
        // Reached by errors thrown as exceptions, such as those of SQLiteCpp or a working
        // directory that cannot be created.
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
