// The growth benchmark: how the cost of what a company asks grows with what it asks about,
// through the real server, at two sizes ten times apart.
//
// 1. An audit file of N bookings (two lines each) imported into a fresh company, then the
//    same file again, which stores nothing and answers "already_imported". While each
//    import runs, another client books into another company every 50 ms. The second import
//    should cost no more than the first and hold that booking up no longer. The books have
//    no planner statistics, as on a server that took its first import without a restart.
// 2. The reads the open items feed, in a company of R relations with one open invoice each
//    (three in four customers, one in four suppliers; half of them with a bank account
//    known): the open-items list and its summary per relation of either side, the debtors,
//    creditors and ageing reports, and the bank matcher's proposals for a statement in
//    which one relation in ten pays its invoice (R/10 lines, half of them from an account
//    the books do not know). Each should cost what its items cost: at ten times the
//    relations within twelve times the time.
//
// It is a benchmark, not a test: nothing here decides pass or fail.
//
//   vorandel_growth_bench [--bookings N,N] [--relations N,N] [--runs K] [--only xaf|items]
//                         [--server PATH] [--workdir DIR]

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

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
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/seeds.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

namespace vorandel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Options {
    std::vector<std::int64_t> bookings = {5'000, 50'000};
    std::vector<std::int64_t> relations = {2'000, 20'000};
    int runs = 7;
    bool xaf = true;
    bool items = true;
    fs::path server;
    fs::path workdir = "/tmp/vorandel-growth-bench";
};

Options parse_options(int argc, char** argv) {
    CommandLine line(argc, argv,
                     "usage: vorandel_growth_bench [--bookings N,N] [--relations N,N] [--runs K] [--only xaf|items] "
                     "[--server PATH] [--workdir DIR]\n"
                     "  --bookings N,N   bookings of the audit files (default 5000,50000)\n"
                     "  --relations N,N  relations with one open invoice each (default 2000,20000)\n"
                     "  --runs K         requests per read after the first, of which the median and the fastest\n"
                     "                   are printed (default 7)\n"
                     "  --only xaf|items measure the audit files or the open-items reads alone\n"
                     "  --server PATH    the server executable (default: vorandel beside this program)\n"
                     "  --workdir DIR    where the databases and the server's log go "
                     "(default /tmp/vorandel-growth-bench)\n");
    Options o;
    o.server = server_beside_this_program();
    while (const auto option = line.next()) {
        if (*option == "--bookings") {
            o.bookings = whole_numbers(line, line.value(), 10);
        } else if (*option == "--relations") {
            o.relations = whole_numbers(line, line.value(), 20);
        } else if (*option == "--runs") {
            o.runs = std::atoi(line.value().c_str());
            if (o.runs < 1) line.refuse("--runs needs a positive number");
        } else if (*option == "--only") {
            const std::string part = line.value();
            if (part != "xaf" && part != "items") line.refuse("--only takes xaf or items");
            o.xaf = part == "xaf";
            o.items = part == "items";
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

using Session = SignedInServer;

// ---------------------------------------------------------------- audit files

using Import = BesideBookings;

// The upload of an audit file while another client books into the company of the
// generated ledger every 50 ms.
Import import_beside_bookings(const Session& s, const std::string& company, const std::string& file) {
    return request_beside_bookings(s.server.port, s.auth, 1, [&] {
        return post_upload(s.server.port, s.auth, "/api/v1/xaf/import?company_id=" + company, file, "books.xaf");
    });
}

// Whether the answer is what that import must answer: every booking stored the first
// time, every booking recognised and nothing stored the second.
bool answered_as_expected(const Import& i, std::int64_t bookings, bool again) {
    if (i.answer.status != 200) {
        std::printf("  import FAILED %d %s\n", i.answer.status, i.answer.body.substr(0, 300).c_str());
        return false;
    }
    const auto stored = json_integer_field(i.answer.body, "transactions");
    const auto present = json_integer_field(i.answer.body, "transactions_already_present");
    const auto status = json_string_field(i.answer.body, "status");
    const bool ok = again ? stored == 0 && present == bookings && status == "already_imported"
                          : stored == bookings && present == 0 && status == "imported";
    if (!ok) std::printf("  unexpected answer: %s\n", i.answer.body.substr(0, 300).c_str());
    return ok;
}

// Fresh books in `dir`: the company of the generated ledger with its chart, journals and
// periods and no lines. The database file, or none after saying why on stderr.
std::optional<fs::path> fresh_books(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path db_file = dir / "ledger.db";
    if (auto made = generate_ledger(db_file, 0); !made) {
        std::fprintf(stderr, "generation failed: %s\n", made.error().to_string().c_str());
        return std::nullopt;
    }
    return db_file;
}

bool measure_audit_files(const Options& o) {
    // Another company to book into, and no lines, so the books have no planner statistics
    // until the server starts again.
    const fs::path dir = o.workdir / "xaf";
    const auto db_file = fresh_books(dir);
    if (!db_file) return false;
    auto session = start_signed_in(o.server, dir, *db_file);
    if (!session) return false;

    std::printf("\nAudit file (XAF 3.2) imported into a fresh company, then again, with bookings of another company "
                "every 50 ms beside it\n\n");
    std::printf("| Bookings | File MiB | First (ms) | Again (ms) | Again / first | Longest booking, first (ms) "
                "| Longest booking, again (ms) |\n");
    std::printf("|---------:|---------:|-----------:|-----------:|--------------:|----------------------------:"
                "|----------------------------:|\n");
    std::fflush(stdout);
    bool ok = true;
    std::vector<std::pair<double, double>> per_booking;  // first and again, ms a booking
    for (const std::int64_t n : o.bookings) {
        const std::string file = xaf_file(2 * n, "Webwinkel " + std::to_string(n) + " BV");
        const std::string company = "xaf-" + std::to_string(n);
        const Import first = import_beside_bookings(*session, company, file);
        ok = answered_as_expected(first, n, false) && ok;
        const Import again = import_beside_bookings(*session, company, file);
        ok = answered_as_expected(again, n, true) && ok;
        std::printf("| %8lld | %8.1f | %10.0f | %10.0f | %13.2f | %27.0f | %27.0f |\n", static_cast<long long>(n),
                    static_cast<double>(file.size()) / (1024.0 * 1024.0), first.answer.ms, again.answer.ms,
                    again.answer.ms / std::max(first.answer.ms, 1.0), first.longest_wait_ms, again.longest_wait_ms);
        if (first.refused + again.refused > 0) {
            std::printf("  %d bookings of the other company were refused\n", first.refused + again.refused);
            ok = false;
        }
        std::fflush(stdout);
        per_booking.emplace_back(first.answer.ms / static_cast<double>(n), again.answer.ms / static_cast<double>(n));
    }
    if (per_booking.size() >= 2) {
        const auto& small = per_booking.front();
        const auto& large = per_booking.back();
        std::printf("\nTime a booking, largest file against smallest: first %.2fx, again %.2fx\n",
                    large.first / small.first, large.second / small.second);
    }
    session->server.process->stop();
    return ok;
}

// ---------------------------------------------------------------- open items

constexpr std::int32_t kYear = 2025;

std::string padded(std::int64_t i) {
    char t[16];
    std::snprintf(t, sizeof t, "%06lld", static_cast<long long>(i));
    return t;
}

// Relation i of a company of `relations`: one in four a supplier, the others customers;
// those with i % 20 below 10 have a bank account the books know.
struct Member {
    std::string id, name, iban, invoice;
    bool supplier = false;
    bool known_account = false;
    std::int64_t cents = 0;
    Day day{};
};

Member member(std::int64_t i, std::int64_t relations) {
    Member m;
    m.id = "L" + padded(i);
    m.name = "Lid " + padded(i);
    m.supplier = i % 4 == 3;
    m.known_account = i % 20 < 10;
    m.iban = (m.known_account ? "NL20BENC" : "NL55ANDR") + std::string("00") + padded(i) + "00";
    m.invoice = (m.supplier ? "I" : "F") + padded(i);
    m.cents = 2'500 + (i * 7919) % 90'000;
    m.day = day_of_2025(static_cast<int>(i * 365 / relations));
    return m;
}

// A company of `relations` relations, each with one open invoice (a sale on 1300 or a
// purchase on 1600, with its relation and reference), written with the store's statements.
Result<void> write_items_company(storage::Pool& pool, const std::string& company, std::int64_t relations) {
    if (auto r = storage::ensure_company_row(pool, company, "Vereniging " + std::to_string(relations)); !r) return r;
    if (auto r = storage::ensure_fiscal_periods_for_year(pool, company, kYear); !r) return r;
    return storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        db.exec("PRAGMA synchronous = OFF");
        SQLite::Transaction batch(db, SQLite::TransactionBehavior::IMMEDIATE);
        const auto exec = [&](const char* sql) {
            SQLite::Statement q(db, sql);
            q.bind(1, company);
            q.exec();
        };
        exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, 'VERK', 'Verkoop', "
             "'Sales'), (?1, 'INK', 'Inkoop', 'Purchase'), (?1, 'BANK', 'Bank', 'Bank')");
        exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
             "(?1, '1100', 'Bank', 'Balance'), (?1, '1300', 'Debiteuren', 'Balance'), "
             "(?1, '1600', 'Crediteuren', 'Balance'), (?1, '4000', 'Inkoop', 'ProfitLoss'), "
             "(?1, '8000', 'Contributie', 'ProfitLoss')");
        SQLite::Statement relation(db, "INSERT INTO relations (company_id, id, name) VALUES (?1, ?2, ?3)");
        SQLite::Statement account(db,
                                  "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) "
                                  "VALUES (?1, ?2, ?3)");
        SQLite::Statement tx(db,
                             "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
                             "fiscal_year, date, currency) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'EUR')");
        SQLite::Statement line(db,
                               "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                               "effective_date, description, amount, debit_credit, relation_id, invoice_ref, "
                               "booking_date) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?5)");
        for (std::int64_t i = 0; i < relations; ++i) {
            const Member m = member(i, relations);
            relation.reset();
            relation.bind(1, company);
            relation.bind(2, m.id);
            relation.bind(3, m.name);
            relation.exec();
            if (m.known_account) {
                account.reset();
                account.bind(1, company);
                account.bind(2, m.id);
                account.bind(3, m.iban);
                account.exec();
            }
            const std::string date = iso(m.day);
            tx.reset();
            tx.bind(1, company);
            tx.bind(2, i + 1);
            tx.bind(3, m.supplier ? "INK" : "VERK");
            tx.bind(4, "Factuur " + m.invoice);
            tx.bind(5, m.day.m);
            tx.bind(6, kYear);
            tx.bind(7, date);
            tx.exec();
            const std::string amount = cents_text(m.cents);
            const auto write = [&](int nr, const char* on, const char* side, bool item) {
                line.reset();
                line.bind(1, company);
                line.bind(2, i + 1);
                line.bind(3, nr);
                line.bind(4, on);
                line.bind(5, date);
                line.bind(6, m.name);
                line.bind(7, amount);
                line.bind(8, side);
                if (item) {
                    line.bind(9, m.id);
                    line.bind(10, m.invoice);
                } else {
                    line.bind(9);
                    line.bind(10);
                }
                line.exec();
            };
            write(1, m.supplier ? "4000" : "1300", "Debit", !m.supplier);
            write(2, m.supplier ? "1600" : "8000", "Credit", m.supplier);
        }
        SQLite::Statement seq(db,
                              "INSERT INTO sequences (company_id, name, value) VALUES (?1, 'transaction_id', ?2) "
                              "ON CONFLICT(company_id, name) DO UPDATE SET value = excluded.value");
        seq.bind(1, company);
        seq.bind(2, relations);
        seq.exec();
        batch.commit();
        db.exec("PRAGMA synchronous = FULL");
        return {};
    });
}

// An ING CSV statement in which every tenth relation pays its invoice, naming it; `run`
// makes its lines differ from another run's, so each is staged and matched afresh.
std::string statement_of(std::int64_t relations, int run) {
    std::string out =
        "\"Datum\";\"Naam / Omschrijving\";\"Rekening\";\"Tegenrekening\";\"Code\";\"Af Bij\";\"Bedrag (EUR)\";"
        "\"Mutatiesoort\";\"Mededelingen\"\n";
    for (std::int64_t i = 0; i < relations; i += 10) {
        const Member m = member(i, relations);
        out += "\"20251215\";\"" + m.name + "\";\"NL20INGB0001234567\";\"" + m.iban + "\";\"GT\";\"" +
               (m.supplier ? "Af" : "Bij") + "\";\"" + comma_amount(m.cents) + "\";\"Online bankieren\";\"Factuur " +
               m.invoice + " ronde " + std::to_string(run) + "\"\n";
    }
    return out;
}

std::int64_t occurrences(const std::string& body, const std::string& what) {
    std::int64_t n = 0;
    for (auto at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
    return n;
}

struct Read {
    double first_ms = 0;
    double median_ms = 0;
    double fastest_ms = 0;
    std::int64_t items = 0;  // relations or items in the answer, lines matched to their invoice
};

struct ReadKind {
    const char* name;
    std::string target;  // after the company's id; empty: the matcher's proposals
    const char* counted;  // what one item of the answer holds once
};

// One read at every size: the first request of each, then o.runs more of each, the sizes
// taking turns, so that what else the machine does meanwhile weighs on every size alike.
std::optional<std::vector<Read>> measure_read(const Session& s, const Options& o, const ReadKind& kind) {
    std::vector<Read> reads(o.relations.size());
    std::vector<std::vector<double>> times(o.relations.size());
    for (int run = 0; run <= o.runs; ++run) {
        for (std::size_t size = 0; size < o.relations.size(); ++size) {
            const std::int64_t relations = o.relations[size];
            const std::string company = "leden-" + std::to_string(relations);
            const TimedReply t =
                kind.target.empty()
                    ? post_upload(s.server.port, s.auth, "/api/v1/bank/parse?company_id=" + company,
                                statement_of(relations, run), "ing.csv")
                    : timed_request(s.server.port, "GET", kind.target + company, {}, s.auth, 3600s);
            if (t.status != 200) {
                std::printf("  %s FAILED %d %s\n", kind.name, t.status, t.body.substr(0, 300).c_str());
                return std::nullopt;
            }
            if (run == 0) {
                reads[size].first_ms = t.ms;
                reads[size].items = occurrences(t.body, kind.counted);
            } else {
                times[size].push_back(t.ms);
            }
        }
    }
    for (std::size_t size = 0; size < reads.size(); ++size) {
        reads[size].median_ms = median(times[size]);
        reads[size].fastest_ms = *std::min_element(times[size].begin(), times[size].end());
    }
    return reads;
}

bool measure_open_items(const Options& o) {
    const fs::path dir = o.workdir / "items";
    const auto db_file = fresh_books(dir);
    if (!db_file) return false;
    std::fprintf(stderr, "writing the companies of open items into %s ...\n", db_file->c_str());
    {
        auto pool = storage::open_database("sqlite:" + db_file->string());
        if (!pool) {
            std::fprintf(stderr, "cannot open %s: %s\n", db_file->c_str(), pool.error().to_string().c_str());
            return false;
        }
        for (const std::int64_t r : o.relations) {
            if (auto written = write_items_company(**pool, "leden-" + std::to_string(r), r); !written) {
                std::fprintf(stderr, "generation failed: %s\n", written.error().to_string().c_str());
                return false;
            }
        }
    }
    auto session = start_signed_in(o.server, dir, *db_file);
    if (!session) return false;

    const std::vector<ReadKind> kinds = {
        {"open items, debtors", "/api/v1/bank/open-items?company_id=", "\"invoice_ref\""},
        {"open items, creditors", "/api/v1/bank/open-items?kind=creditor&company_id=", "\"invoice_ref\""},
        {"summary per relation, debtors", "/api/v1/bank/open-items/summary?company_id=", "\"relation_id\""},
        {"summary per relation, creditors", "/api/v1/bank/open-items/summary?kind=creditor&company_id=",
         "\"relation_id\""},
        {"debtors", "/api/v1/reports/debtors?fiscal_year=2025&company_id=", "\"relation_id\""},
        {"creditors", "/api/v1/reports/creditors?fiscal_year=2025&company_id=", "\"relation_id\""},
        {"ageing, debtors", "/api/v1/reports/aging?fiscal_year=2025&company_id=", "\"relation_id\""},
        {"ageing, creditors", "/api/v1/reports/aging?type=creditors&fiscal_year=2025&company_id=", "\"relation_id\""},
        {"matcher proposals (R/10 lines)", "", "\"matched_invoice_ref\":\""},
    };
    std::printf("\nReads of the open items, one open invoice per relation: the first request, then the median and "
                "the fastest of %d more, the sizes taking turns\n\n",
                o.runs);
    std::printf("| Read                            | Relations | Items  | First (ms) | Median (ms) | Fastest (ms) |\n");
    std::printf("|---------------------------------|----------:|-------:|-----------:|------------:|-------------:|\n");
    std::fflush(stdout);
    // The server's threads and this one on one core, the fastest of the moment: a virtual
    // machine's cores may run at different speeds, and a ratio of reads that ran on
    // different cores would measure the cores.
    const SameCore core(session->server.process->pid());
    bool ok = true;
    std::vector<std::pair<const char*, std::vector<Read>>> growth;
    for (const auto& kind : kinds) {
        auto reads = measure_read(*session, o, kind);
        if (!reads) {
            ok = false;
            continue;
        }
        for (std::size_t size = 0; size < reads->size(); ++size) {
            const Read& read = (*reads)[size];
            std::printf("| %-31s | %9lld | %6lld | %10.1f | %11.1f | %12.1f |\n", kind.name,
                        static_cast<long long>(o.relations[size]), static_cast<long long>(read.items), read.first_ms,
                        read.median_ms, read.fastest_ms);
        }
        std::fflush(stdout);
        if (reads->size() >= 2) growth.emplace_back(kind.name, std::move(*reads));
    }
    if (!growth.empty()) {
        std::printf("\nGrowth from %lld to %lld relations (%.0fx the items; target: at most 12x)\n\n",
                    static_cast<long long>(o.relations.front()), static_cast<long long>(o.relations.back()),
                    static_cast<double>(o.relations.back()) / static_cast<double>(o.relations.front()));
        std::printf("| Read                            | Median | Fastest |\n");
        std::printf("|---------------------------------|-------:|--------:|\n");
        for (const auto& [name, reads] : growth) {
            std::printf("| %-31s | %5.1fx | %6.1fx |\n", name,
                        reads.back().median_ms / std::max(reads.front().median_ms, 0.01),
                        reads.back().fastest_ms / std::max(reads.front().fastest_ms, 0.01));
        }
    }
    session->server.process->stop();
    return ok;
}

int run(const Options& o) {
    raise_file_limit();
    std::error_code ec;
    fs::create_directories(o.workdir, ec);
    bool ok = true;
    if (o.xaf) ok = measure_audit_files(o) && ok;
    if (o.items) ok = measure_open_items(o) && ok;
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
