// The currency benchmark: what the foreign-currency machinery costs beside what it touches,
// through the real server.
//
// 1. The revaluation of a period (preview, then apply) in a company of N open dollar
//    invoices (default 2,000, 20,000 and 60,000), its books built by an audit-file import;
//    one invoice in 200 is paid in full in dollars after the period, so the apply corrects
//    that payment's exchange result. While each apply runs, another company books a
//    two-line booking every 50 ms; the longest of those bookings is the wait the apply
//    caused. The apply should grow with its items, and the other company should wait for
//    the write of the revaluation's booking only.
// 2. The audit file (XAF) of 2024 of a company whose 2023 is empty, against that of a
//    company whose 2023 holds 20,000 dollar invoices (`--export-items`): the same 2024 in
//    both, so the file should cost the same.
// 3. The first start of this build on books of an earlier build whose lines have no count
//    in their item's currency yet (euro instalments of dollar invoices, 20,000 and 200,000
//    such lines by default, in one company): time to listen and peak memory, against a
//    start on the same books once counted.
//
// Every figure is the median of `--runs` runs (default 3), each on a fresh copy of books
// written once. It is a benchmark, not a test: nothing here decides pass or fail.
//
//   vorandel_currency_bench [--items N,N,N] [--export-items N] [--uncounted N,N] [--runs K]
//                           [--only revaluation|export|start] [--server PATH] [--workdir DIR]

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_admin.hpp"
#include "bench_files.hpp"
#include "bench_ledger.hpp"
#include "bench_support.hpp"

namespace vorandel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Options {
    std::vector<std::int64_t> items = {2'000, 20'000, 60'000};
    std::int64_t export_items = 20'000;
    std::vector<std::int64_t> uncounted = {20'000, 200'000};
    int runs = 3;
    bool revaluation = true;
    bool exports = true;
    bool start = true;
    fs::path server;
    fs::path workdir = "/tmp/vorandel-currency-bench";
};

Options parse_options(int argc, char** argv) {
    CommandLine line(argc, argv,
                     "usage: vorandel_currency_bench [--items N,N,N] [--export-items N] [--uncounted N,N] "
                     "[--runs K] [--only revaluation|export|start] [--server PATH] [--workdir DIR]\n"
                     "  --items N,...      open dollar invoices of the revalued companies (default 2000,20000,60000)\n"
                     "  --export-items N   dollar invoices of the earlier year beside the exported one (default 20000)\n"
                     "  --uncounted N,...  lines without their count in the books started on (default 20000,200000)\n"
                     "  --runs K           runs of which the median is printed (default 3)\n"
                     "  --only PART        measure one part alone\n"
                     "  --server PATH      the server executable (default: vorandel beside this program)\n"
                     "  --workdir DIR      where the databases and the server's log go "
                     "(default /tmp/vorandel-currency-bench)\n");
    Options o;
    o.server = server_beside_this_program();
    while (const auto option = line.next()) {
        if (*option == "--items") {
            o.items = whole_numbers(line, line.value(), 200);
        } else if (*option == "--export-items") {
            o.export_items = whole_numbers(line, line.value(), 1).front();
        } else if (*option == "--uncounted") {
            o.uncounted = whole_numbers(line, line.value(), 4);
        } else if (*option == "--runs") {
            o.runs = std::atoi(line.value().c_str());
            if (o.runs < 1) line.refuse("--runs needs a positive number");
        } else if (*option == "--only") {
            const std::string part = line.value();
            if (part != "revaluation" && part != "export" && part != "start") {
                line.refuse("--only takes revaluation, export or start");
            }
            o.revaluation = part == "revaluation";
            o.exports = part == "export";
            o.start = part == "start";
        } else if (*option == "--server") {
            o.server = line.value();
        } else if (*option == "--workdir") {
            o.workdir = line.value();
        } else {
            line.refuse("unknown argument " + *option);
        }
    }
    return o;
}

// ---------------------------------------------------------------- books of dollar invoices

// Day `n` (0-based) of a year, as the books write it.
std::string day_of(int year, int n) {
    using namespace std::chrono;
    return date_text(year_month_day{sys_days{std::chrono::year{year} / January / 1} + days{n}});
}

// An audit file of one year in one memorial journal "MEMO" (the journal exchange results
// go into): `items` sales invoices in dollars on the receivable of one of 200 customers,
// dated over the first eight months and booked at 0.95 (invoice US<year>-<i>); every
// `paid_later`-th of them paid in full in dollars at 0.92 in December, and every
// `part_paid`-th of them paid in part (a tenth at a time) in euros `instalments` times,
// twenty days apart, lines without an amount in dollars as books of an earlier build hold
// them (0: none).
struct DollarBooks {
    int year = 2025;
    std::int64_t items = 0;
    std::int64_t paid_later = 0;
    std::int64_t part_paid = 0;
    int instalments = 1;
};

std::int64_t invoice_cents(std::int64_t i) { return 10'000 + (i * 7919) % 500'000; }
std::int64_t at_rate(std::int64_t cents, std::int64_t hundredths) { return (cents * hundredths + 50) / 100; }

std::string dollar_xaf(const DollarBooks& b, const std::string& company_name) {
    constexpr int kCustomers = 200;
    std::string out = xaf_head(company_name, b.year);
    out += xaf_customers(kCustomers);
    out += "</customersSuppliers><generalLedger>"
           "<ledgerAccount><accID>1100</accID><accDesc>Bank</accDesc><accTp>B</accTp></ledgerAccount>"
           "<ledgerAccount><accID>1300</accID><accDesc>Debiteuren</accDesc><accTp>B</accTp></ledgerAccount>"
           "<ledgerAccount><accID>8000</accID><accDesc>Omzet</accDesc><accTp>P</accTp></ledgerAccount>"
           "<ledgerAccount><accID>40090</accID><accDesc>Koersverliezen</accDesc><accTp>P</accTp></ledgerAccount>"
           "<ledgerAccount><accID>80090</accID><accDesc>Koerswinsten</accDesc><accTp>P</accTp></ledgerAccount>"
           "</generalLedger><vatCodes></vatCodes><periods></periods><transactions>";
    std::string journal;
    std::int64_t number = 0;
    std::int64_t lines = 0;
    std::int64_t total = 0;
    // One two-line booking: `first` debited, `second` credited, the item on the line named.
    const auto booking = [&](const std::string& date, const std::string& desc, const char* first, const char* second,
                             bool item_first, const std::string& customer, const std::string& ref,
                             std::int64_t euro_cents, std::optional<std::int64_t> dollar_cents) {
        const std::string amount = cents_text(euro_cents);
        const std::string dollars =
            dollar_cents ? "<currency><curCode>USD</curCode><curAmnt>" + cents_text(*dollar_cents) +
                               "</curAmnt></currency>"
                         : std::string();
        const std::string item = "<custSupID>" + customer + "</custSupID><invRef>" + ref + "</invRef>";
        journal += "<transaction><nr>" + std::to_string(++number) + "</nr><desc>" + desc + "</desc><periodNumber>" +
                   date.substr(5, 2) + "</periodNumber><trDt>" + date + "</trDt>";
        journal += "<trLine><nr>1</nr><accID>" + std::string(first) + "</accID><docRef>" + ref + "</docRef><effDate>" +
                   date + "</effDate><desc>" + desc + "</desc><amnt>" + amount + "</amnt><amntTp>D</amntTp>" +
                   (item_first ? item : std::string()) + dollars + "</trLine>";
        journal += "<trLine><nr>2</nr><accID>" + std::string(second) + "</accID><docRef>" + ref + "</docRef><effDate>" +
                   date + "</effDate><desc>" + desc + "</desc><amnt>" + amount + "</amnt><amntTp>C</amntTp>" +
                   (item_first ? std::string() : item) + dollars + "</trLine></transaction>";
        lines += 2;
        total += euro_cents;
    };
    for (std::int64_t i = 0; i < b.items; ++i) {
        const int day = static_cast<int>(i * 240 / b.items);
        const std::string ref = "US" + std::to_string(b.year) + "-" + std::to_string(i);
        const std::string customer = "XK" + std::to_string(i % kCustomers + 1);
        const std::int64_t dollars = invoice_cents(i);
        booking(day_of(b.year, day), "Factuur " + ref, "1300", "8000", true, customer, ref, at_rate(dollars, 95),
                dollars);
        for (int k = 1; b.part_paid > 0 && i % b.part_paid == 0 && k <= b.instalments; ++k) {
            booking(day_of(b.year, day + 20 * k), "Deelbetaling " + ref, "1100", "1300", false, customer, ref,
                    at_rate(dollars / 10, 95), std::nullopt);
        }
    }
    for (std::int64_t i = 0; b.paid_later > 0 && i < b.items; i += b.paid_later) {
        const std::string ref = "US" + std::to_string(b.year) + "-" + std::to_string(i);
        const std::int64_t dollars = invoice_cents(i);
        booking(day_of(b.year, 340), "Betaling " + ref, "1100", "1300", false, "XK" + std::to_string(i % kCustomers + 1),
                ref, at_rate(dollars, 92), dollars);
    }
    out += "<linesCount>" + std::to_string(lines) + "</linesCount><totalDebit>" + cents_text(total) +
           "</totalDebit><totalCredit>" + cents_text(total) + "</totalCredit>";
    out += "<journal><jrnID>MEMO</jrnID><desc>Memoriaal</desc><jrnTp>M</jrnTp>";
    out += journal;
    out += "</journal></transactions></company></auditfile>\n";
    return out;
}

using Session = SignedInServer;

// Imports an audit file into `company` of the running server; false after saying why.
bool import_books(const Session& s, const std::string& company, const std::string& file) {
    std::fprintf(stderr, "importing %.1f MiB into %s ...\n", static_cast<double>(file.size()) / (1024.0 * 1024.0),
                 company.c_str());
    const TimedReply r =
        post_upload(s.server.port, s.auth, "/api/v1/xaf/import?company_id=" + company, file, "books.xaf");
    if (r.status != 200 || json_string_field(r.body, "status") != "imported") {
        std::printf("  import into %s FAILED %d %s\n", company.c_str(), r.status, r.body.substr(0, 300).c_str());
        return false;
    }
    return true;
}

// Fresh books in `dir`: the company of the generated ledger (the other company, which
// books meanwhile) with its chart, journals and periods and no lines, and the rates of the
// dollar in euros. The database file, or none after saying why on stderr.
std::optional<fs::path> fresh_books(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    const fs::path db_file = dir / "ledger.db";
    if (auto made = generate_ledger(db_file, 0); !made) {
        std::fprintf(stderr, "generation failed: %s\n", made.error().to_string().c_str());
        return std::nullopt;
    }
    SQLite::Database db(db_file.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
            "('USD', 'EUR', '0.95', '2020-01-01'), ('USD', 'EUR', '0.90', '2025-11-01'), "
            "('USD', 'EUR', '0.92', '2025-12-01')");
    return db_file;
}

// Books written once through a server and kept as `template_file`, for every run to copy.
bool keep_as_template(Session& s, const fs::path& db_file, const fs::path& template_file) {
    s.server.process->stop();
    return copy_database(db_file, template_file);
}

struct Figure {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    [[nodiscard]] double mid() const { return median(values); }
};

// ---------------------------------------------------------------- revaluation

constexpr int kRevaluedYear = 2025;
constexpr int kRevaluedPeriod = 11;

// The apply while the other company books every 50 ms.
BesideBookings apply_beside_bookings(const Session& s, const std::string& company, std::int64_t first_booking) {
    return request_beside_bookings(s.server.port, s.auth, first_booking, [&] {
        return timed_request(s.server.port, "POST",
                             "/api/v1/currency/revalue/apply?year=" + std::to_string(kRevaluedYear) +
                                 "&period=" + std::to_string(kRevaluedPeriod) + "&company_id=" + company,
                             {}, s.auth, 3600s);
    });
}

bool measure_revaluation(const Options& o) {
    const fs::path dir = o.workdir / "revaluation";
    const auto db_file = fresh_books(dir);
    if (!db_file) return false;
    const fs::path template_file = dir / "template.db";
    {
        auto session = start_signed_in(o.server, dir, *db_file);
        if (!session) return false;
        for (const std::int64_t n : o.items) {
            const DollarBooks books{.year = kRevaluedYear, .items = n, .paid_later = 200};
            if (!import_books(*session, "fx-" + std::to_string(n), dollar_xaf(books, "Handel " + std::to_string(n)))) {
                return false;
            }
        }
        if (!keep_as_template(*session, *db_file, template_file)) return false;
    }

    std::printf("\nRevaluation of period %d/%d: open dollar invoices (one in 200 paid after the period), another "
                "company booking every 50 ms during the apply; medians of %d runs\n\n",
                kRevaluedPeriod, kRevaluedYear, o.runs);
    std::vector<Figure> preview(o.items.size()), apply(o.items.size()), wait(o.items.size());
    bool ok = true;
    for (int run = 0; run < o.runs; ++run) {
        if (!copy_database(template_file, *db_file)) return false;
        auto session = start_signed_in(o.server, dir, *db_file);
        if (!session) return false;
        // Each run's bookings of the other company, apart from every other run's.
        const std::int64_t first_booking = 1'000'000 * (run + 1);
        for (std::size_t size = 0; size < o.items.size(); ++size) {
            const std::int64_t n = o.items[size];
            const std::string company = "fx-" + std::to_string(n);
            const TimedReply shown = timed_request(
                session->server.port, "GET",
                "/api/v1/currency/revalue/preview?year=" + std::to_string(kRevaluedYear) +
                    "&period=" + std::to_string(kRevaluedPeriod) + "&company_id=" + company,
                {}, session->auth, 3600s);
            if (shown.status != 200 || json_integer_field(shown.body, "count") != n) {
                std::printf("  preview of %s: %d %s\n", company.c_str(), shown.status, shown.body.substr(0, 300).c_str());
                ok = false;
            }
            const BesideBookings applied =
                apply_beside_bookings(*session, company, first_booking + 100'000 * static_cast<std::int64_t>(size));
            if (applied.answer.status != 200 || json_integer_field(applied.answer.body, "count") != n) {
                std::printf("  apply of %s: %d %s\n", company.c_str(), applied.answer.status,
                            applied.answer.body.substr(0, 300).c_str());
                ok = false;
            }
            if (applied.refused > 0) {
                std::printf("  %d bookings of the other company were refused\n", applied.refused);
                ok = false;
            }
            std::fprintf(stderr, "run %d, %lld items: preview %.0f ms, apply %.0f ms, longest booking %.0f ms\n",
                         run + 1, static_cast<long long>(n), shown.ms, applied.answer.ms, applied.longest_wait_ms);
            preview[size].add(shown.ms);
            apply[size].add(applied.answer.ms);
            wait[size].add(applied.longest_wait_ms);
        }
        session->server.process->stop();
    }
    std::printf("| Open items | Preview (ms) | Apply (ms) | Longest booking of the other company (ms) |\n");
    std::printf("|-----------:|-------------:|-----------:|------------------------------------------:|\n");
    for (std::size_t size = 0; size < o.items.size(); ++size) {
        std::printf("| %10lld | %12.0f | %10.0f | %41.0f |\n", static_cast<long long>(o.items[size]),
                    preview[size].mid(), apply[size].mid(), wait[size].mid());
    }
    std::printf("\nGrowth of the apply (and the preview) from one size to the next:\n");
    for (std::size_t size = 1; size < o.items.size(); ++size) {
        std::printf("  %lld -> %lld items (%.0fx): apply %.1fx, preview %.1fx\n",
                    static_cast<long long>(o.items[size - 1]), static_cast<long long>(o.items[size]),
                    static_cast<double>(o.items[size]) / static_cast<double>(o.items[size - 1]),
                    apply[size].mid() / std::max(apply[size - 1].mid(), 0.01),
                    preview[size].mid() / std::max(preview[size - 1].mid(), 0.01));
    }
    std::fflush(stdout);
    return ok;
}

// ---------------------------------------------------------------- audit file of a year

bool measure_export(const Options& o) {
    const fs::path dir = o.workdir / "export";
    const auto db_file = fresh_books(dir);
    if (!db_file) return false;
    const fs::path template_file = dir / "template.db";
    // The year exported: 5,000 dollar invoices, each paid in part in euros.
    const DollarBooks year{.year = 2024, .items = 5'000, .part_paid = 1};
    const DollarBooks earlier{.year = 2023, .items = o.export_items, .part_paid = 2};
    {
        auto session = start_signed_in(o.server, dir, *db_file);
        if (!session) return false;
        if (!import_books(*session, "jaar-leeg", dollar_xaf(year, "Leeg voorjaar BV")) ||
            !import_books(*session, "jaar-vol", dollar_xaf(earlier, "Vol voorjaar BV")) ||
            !import_books(*session, "jaar-vol", dollar_xaf(year, "Vol voorjaar BV"))) {
            return false;
        }
        if (!keep_as_template(*session, *db_file, template_file)) return false;
    }
    if (!copy_database(template_file, *db_file)) return false;
    auto session = start_signed_in(o.server, dir, *db_file);
    if (!session) return false;

    std::printf("\nAudit file of 2024 (5,000 dollar invoices paid in part in euros): 2023 empty, or holding %lld dollar "
                "invoices; medians of %d runs, the two companies taking turns\n\n",
                static_cast<long long>(o.export_items), o.runs);
    const std::vector<std::string> companies = {"jaar-leeg", "jaar-vol"};
    std::vector<Figure> times(companies.size());
    std::vector<std::size_t> bytes(companies.size());
    bool ok = true;
    // A first export of each, unmeasured, so every measured one finds the books read once.
    for (int run = -1; run < o.runs; ++run) {
        for (std::size_t c = 0; c < companies.size(); ++c) {
            const TimedReply r = timed_request(session->server.port, "GET",
                                               "/api/v1/xaf/export?year=2024&company_id=" + companies[c], {},
                                               session->auth, 3600s);
            if (r.status != 200) {
                std::printf("  export of %s FAILED %d %s\n", companies[c].c_str(), r.status, r.body.substr(0, 300).c_str());
                ok = false;
            }
            if (run >= 0) times[c].add(r.ms);
            bytes[c] = r.body.size();
        }
    }
    session->server.process->stop();
    std::printf("| 2023                          | File (KiB) | Export of 2024 (ms) |\n");
    std::printf("|-------------------------------|-----------:|--------------------:|\n");
    std::printf("| empty                         | %10.0f | %19.0f |\n", static_cast<double>(bytes[0]) / 1024.0,
                times[0].mid());
    std::printf("| %6lld dollar invoices        | %10.0f | %19.0f |\n", static_cast<long long>(o.export_items),
                static_cast<double>(bytes[1]) / 1024.0, times[1].mid());
    std::printf("\nThe export beside the full 2023 against beside the empty one: %.2fx\n",
                times[1].mid() / std::max(times[0].mid(), 0.01));
    std::fflush(stdout);
    return ok;
}

// ---------------------------------------------------------------- first start

// Starts the server on the books in `dir`, waits for its first answer and stops it.
std::optional<StartFigures> start_once(const Options& o, const fs::path& dir) {
    auto figures = start_measured(o.server, dir);
    if (!figures) std::fprintf(stderr, "the server did not answer; see %s\n", (dir / "vorandel.log").c_str());
    return figures;
}

bool measure_first_start(const Options& o) {
    std::printf("\nFirst start on books of an earlier build: dollar invoices each paid in four euro instalments, "
                "whose lines have no count in dollars yet, against a start on the same books once counted; medians "
                "of %d runs\n\n",
                o.runs);
    std::printf("| Lines without their count | Lines of the books | First start (ms) | Peak (MB) "
                "| Start, nothing to count (ms) | Peak (MB) |\n");
    std::printf("|--------------------------:|-------------------:|-----------------:|----------:"
                "|-----------------------------:|----------:|\n");
    std::fflush(stdout);
    bool ok = true;
    std::vector<double> first_ms;
    for (const std::int64_t uncounted : o.uncounted) {
        const fs::path dir = o.workdir / ("start-" + std::to_string(uncounted));
        const auto db_file = fresh_books(dir);
        if (!db_file) return false;
        const fs::path template_file = dir / "template.db";
        {
            auto session = start_signed_in(o.server, dir, *db_file);
            if (!session) return false;
            // One company, a year of at most 50,000 instalments at a time.
            const std::int64_t invoices = uncounted / 4;
            const std::int64_t years = std::max<std::int64_t>(1, (uncounted + 49'999) / 50'000);
            for (std::int64_t y = 0; y < years; ++y) {
                const DollarBooks books{.year = static_cast<int>(2025 - years + 1 + y),
                                        .items = invoices / years + (y < invoices % years ? 1 : 0),
                                        .part_paid = 1,
                                        .instalments = 4};
                if (!import_books(*session, "oud", dollar_xaf(books, "Oude boeken BV"))) return false;
            }
            session->server.process->stop();
            // As an earlier build left them: no counts, and the count not yet given.
            SQLite::Database db(db_file->string(), SQLite::OPEN_READWRITE);
            db.exec("DELETE FROM fx_line_counts; DELETE FROM settings WHERE company_id = 'system' AND "
                    "key = 'fx_line_counts_given'");
        }
        if (!copy_database(*db_file, template_file)) return false;
        const std::int64_t lines = file_scalar(template_file, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'oud'");
        Figure first, first_peak, plain, plain_peak;
        std::int64_t counted = 0;
        for (int run = 0; run < o.runs; ++run) {
            if (!copy_database(template_file, *db_file)) return false;
            const auto given = start_once(o, dir);
            if (!given) return false;
            counted = file_scalar(*db_file, "SELECT COUNT(*) FROM fx_line_counts");
            const auto again = start_once(o, dir);
            if (!again) return false;
            first.add(given->ms);
            first_peak.add(static_cast<double>(given->peak_kib) / 1024.0);
            plain.add(again->ms);
            plain_peak.add(static_cast<double>(again->peak_kib) / 1024.0);
        }
        if (counted != uncounted / 4 * 4) {
            std::printf("  %lld lines counted, %lld expected\n", static_cast<long long>(counted),
                        static_cast<long long>(uncounted / 4 * 4));
            ok = false;
        }
        std::printf("| %25lld | %18lld | %16.0f | %9.1f | %28.0f | %9.1f |\n", static_cast<long long>(counted),
                    static_cast<long long>(lines), first.mid(), first_peak.mid(), plain.mid(), plain_peak.mid());
        std::fflush(stdout);
        first_ms.push_back(first.mid());
    }
    if (first_ms.size() >= 2) {
        std::printf("\nFirst start, most lines against fewest (%.0fx the lines): %.1fx\n",
                    static_cast<double>(o.uncounted.back()) / static_cast<double>(o.uncounted.front()),
                    first_ms.back() / std::max(first_ms.front(), 0.01));
    }
    return ok;
}

int run(const Options& o) {
    raise_file_limit();
    std::error_code ec;
    fs::create_directories(o.workdir, ec);
    bool ok = true;
    if (o.revaluation) ok = measure_revaluation(o) && ok;
    if (o.exports) ok = measure_export(o) && ok;
    if (o.start) ok = measure_first_start(o) && ok;
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace vorandel::bench

int main(int argc, char** argv) {
    try {
        return vorandel::bench::run(vorandel::bench::parse_options(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
