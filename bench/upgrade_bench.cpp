// The upgrade benchmark: the start of the real server on books an earlier build wrote (the
// schema of migration script 067, three companies of sales invoices to relations), which
// brings them up to date, against a start on the same books once they are. Prints the
// lines, both start times, the time the upgrade added per million lines and the server's
// peak memory, and checks that every line has its booking date afterwards.
//
// With --staged N it measures instead the first start on books of the version before
// script 100 (schema 99) holding N staged bank lines booked from the inbox, K of which
// (--lost) their booking no longer holds: deleted, reversed, or moved to another account,
// some of them booked again by hand. It prints both start times and checks that every line
// was judged as this build judges it (a line held by a hand booking booked by it, the other
// lost lines back in the inbox, the rest still booked on the bank account); --server can
// name the executable of an earlier build to time it on the same books.
//
// It is a benchmark, not a test: nothing here decides pass or fail.
//
//   vorandel_upgrade_bench [--lines N] [--server PATH] [--workdir DIR]
//   vorandel_upgrade_bench --staged N [--lost K] [--server PATH] [--workdir DIR]

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <cstdlib>

#include "bench_support.hpp"
#include "older_schema.hpp"

namespace fs = std::filesystem;
using namespace vorandel::bench;

namespace {

struct Options {
    std::int64_t lines = 1'000'000;
    std::int64_t staged = 0;
    std::int64_t lost = 3285;
    fs::path server;
    fs::path workdir = "/tmp/vorandel-upgrade-bench";
};

Options parse_options(int argc, char** argv) {
    CommandLine line(argc, argv,
                     "usage: vorandel_upgrade_bench [--lines N] [--server PATH] [--workdir DIR]\n"
                     "       vorandel_upgrade_bench --staged N [--lost K] [--server PATH] [--workdir DIR]\n"
                     "  --lines N      transaction lines in the books (default 1000000)\n"
                     "  --staged N     instead: N staged bank lines booked from the inbox in books of schema 99\n"
                     "  --lost K       of which K their booking no longer holds (default 3285)\n"
                     "  --server PATH  the server executable (default: vorandel beside this program)\n"
                     "  --workdir DIR  where the database and the server's log go "
                     "(default /tmp/vorandel-upgrade-bench)\n");
    Options o;
    o.server = server_beside_this_program();
    while (const auto option = line.next()) {
        if (*option == "--lines") {
            o.lines = std::atoll(line.value().c_str());
        } else if (*option == "--staged") {
            o.staged = std::atoll(line.value().c_str());
        } else if (*option == "--lost") {
            o.lost = std::atoll(line.value().c_str());
        } else if (*option == "--server") {
            o.server = line.value();
        } else if (*option == "--workdir") {
            o.workdir = line.value();
        } else {
            line.refuse("unknown argument " + *option);
        }
    }
    if (o.lines < 600) line.refuse("--lines needs at least 600");
    if (o.staged < 0 || o.lost < 0 || o.lost > o.staged) line.refuse("--lost needs 0 to --staged lines");
    return o;
}

// The books of the version before with `staged` lines of statement account NL91... booked
// from the inbox on 11000, one booking each, dated over 2025 with amounts that differ per
// day. Of them `lost` lines, spread evenly, are of five kinds in turn: 0 its booking
// deleted, 1 reversed, 2 deleted and the payment booked again by hand (11000 D / 13000 C on
// its day), 3 its bank line moved to 10000, 4 reversed and booked again by hand.
void write_staged_books(const fs::path& db, std::int64_t staged, std::int64_t lost) {
    vorandel::test_support::write_older_schema(db, "099", 99);
    SQLite::Database books(db.string(), SQLite::OPEN_READWRITE);
    books.exec("PRAGMA synchronous = OFF");
    SQLite::Transaction all(books);
    books.exec("INSERT INTO companies (id, name) VALUES ('default', 'Mijn Administratie')");
    SQLite::Statement lines(books, R"(
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1),
        l AS (SELECT i, date('2025-01-01', '+' || (i % 360) || ' days') AS day,
                     printf('%d.%02d', 10 + i % 4000, i % 100) AS amount,
                     CASE WHEN i * ?2 / ?1 > (i - 1) * ?2 / ?1 THEN (i * ?2 / ?1) % 5 END AS kind FROM n)
        SELECT i, day, amount, kind FROM l)");
    lines.bind(1, static_cast<std::int64_t>(staged));
    lines.bind(2, static_cast<std::int64_t>(lost));
    SQLite::Statement booking(books, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
                                     "fiscal_year, date, reverses_id) VALUES ('default', ?1, 'BANK', 'Betaling', "
                                     "CAST(substr(?2, 6, 2) AS INTEGER), 2025, ?2, ?3)");
    SQLite::Statement line(books, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                                  "effective_date, description, amount, debit_credit) VALUES ('default', ?1, ?2, ?3, "
                                  "?4, 'Betaling', ?5, ?6)");
    SQLite::Statement staging(books, "INSERT INTO bank_staging_lines (company_id, statement_date, amount, "
                                     "debit_credit, description, bank_account_iban, status, booked_transaction_id, "
                                     "booked_at, dedup_hash, identified_by, line_ordinal) VALUES ('default', ?2, ?3, "
                                     "'Credit', 'Betaling', 'NL91BANK0417164300', 'booked', ?1, '2025-12-31 10:00:00', "
                                     "'h' || ?1, 'record', 1)");
    const auto book = [&](std::int64_t id, const std::string& day, const std::string& amount, const char* bank,
                          bool storno, std::int64_t reverses) {
        booking.bind(1, id);
        booking.bind(2, day);
        if (reverses != 0) {
            booking.bind(3, reverses);
        } else {
            booking.bind(3);
        }
        booking.exec();
        booking.reset();
        int nr = 0;
        for (const auto& [account, side] : {std::pair{bank, storno ? "Credit" : "Debit"},
                                            std::pair{"13000", storno ? "Debit" : "Credit"}}) {
            line.bind(1, id);
            line.bind(2, ++nr);
            line.bind(3, account);
            line.bind(4, day);
            line.bind(5, amount);
            line.bind(6, side);
            line.exec();
            line.reset();
        }
    };
    while (lines.executeStep()) {
        const std::int64_t i = lines.getColumn(0).getInt64();
        const std::string day = lines.getColumn(1).getString();
        const std::string amount = lines.getColumn(2).getString();
        const int kind = lines.getColumn(3).isNull() ? -1 : lines.getColumn(3).getInt();
        if (kind != 0 && kind != 2) book(i, day, amount, kind == 3 ? "10000" : "11000", false, 0);
        if (kind == 1 || kind == 4) book(staged + i, day, amount, "11000", true, i);
        if (kind == 2 || kind == 4) book(2 * staged + i, day, amount, "11000", false, 0);
        staging.bind(1, i);
        staging.bind(2, day);
        staging.bind(3, amount);
        staging.exec();
        staging.reset();
    }
    all.commit();
}

int staged_lines_bench(const Options& o, const fs::path& db) {
    const auto generating = Clock::now();
    write_staged_books(db, o.staged, o.lost);
    std::printf("books of the version before (schema 99): %lld staged lines, %lld of them lost, %lld bookings, "
                "written in %.1f s\n",
                static_cast<long long>(o.staged), static_cast<long long>(o.lost),
                static_cast<long long>(file_scalar(db, "SELECT COUNT(*) FROM transactions")),
                ms_since(generating) / 1000.0);
    const auto upgrade = start_measured(o.server, o.workdir);
    if (!upgrade) {
        std::fprintf(stderr, "the server did not answer after the upgrade; see %s\n",
                     (o.workdir / "vorandel.log").c_str());
        return 1;
    }
    const auto plain = start_measured(o.server, o.workdir);
    if (!plain) {
        std::fprintf(stderr, "the server did not answer on the upgraded books\n");
        return 1;
    }
    std::printf("%-34s %12s %14s\n", "start", "time (s)", "peak memory");
    std::printf("%-34s %12.2f %11.1f MB\n", "with the upgrade", upgrade->ms / 1000.0,
                static_cast<double>(upgrade->peak_kib) / 1024.0);
    std::printf("%-34s %12.2f %11.1f MB\n", "on the upgraded books", plain->ms / 1000.0,
                static_cast<double>(plain->peak_kib) / 1024.0);

    // What this build makes of each kind of line.
    const std::string kinds =
        "(SELECT l.id, CASE WHEN l.id * " + std::to_string(o.lost) + " / " + std::to_string(o.staged) + " > (l.id - 1) * " +
        std::to_string(o.lost) + " / " + std::to_string(o.staged) + " THEN (l.id * " + std::to_string(o.lost) + " / " +
        std::to_string(o.staged) + ") % 5 END AS kind, l.status, l.booked_transaction_id AS booking FROM "
        "bank_staging_lines l)";
    const auto count = [&](const std::string& where) {
        return file_scalar(db, "SELECT COUNT(*) FROM " + kinds + " WHERE " + where);
    };
    const std::int64_t wrong =
        count("NOT ((kind IS NULL AND status = 'booked' AND booking = id) OR (kind IN (0, 1, 3) AND status = "
              "'unbooked' AND booking IS NULL) OR (kind IN (2, 4) AND status = 'booked' AND booking = " +
              std::to_string(2 * o.staged) + " + id))");
    std::printf("lines still booked %lld, booked by the hand booking %lld, back in the inbox %lld; judged otherwise "
                "than this build judges them: %lld\n",
                static_cast<long long>(count("status = 'booked' AND booking = id")),
                static_cast<long long>(count("status = 'booked' AND booking <> id")),
                static_cast<long long>(count("status = 'unbooked'")), static_cast<long long>(wrong));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    std::error_code ec;
    fs::remove_all(o.workdir, ec);
    fs::create_directories(o.workdir);
    const fs::path db = o.workdir / "ledger.db";
    if (o.staged > 0) return staged_lines_bench(o, db);

    const auto generating = Clock::now();
    // Three companies of two-line invoices.
    vorandel::test_support::write_older_books(db, static_cast<int>(o.lines / 6));
    const std::int64_t lines = file_scalar(db, "SELECT COUNT(*) FROM transaction_lines");
    std::printf("books of an earlier build (script 067): %lld lines, %.1f MiB, written in %.1f s\n",
                static_cast<long long>(lines), static_cast<double>(fs::file_size(db)) / (1024.0 * 1024.0),
                ms_since(generating) / 1000.0);

    const auto upgrade = start_measured(o.server, o.workdir);
    if (!upgrade) {
        std::fprintf(stderr, "the server did not answer after the upgrade; see %s\n",
                     (o.workdir / "vorandel.log").c_str());
        return 1;
    }
    const std::int64_t undated = file_scalar(db, "SELECT COUNT(*) FROM transaction_lines WHERE booking_date IS NULL");
    const auto plain = start_measured(o.server, o.workdir);
    if (!plain) {
        std::fprintf(stderr, "the server did not answer on the upgraded books\n");
        return 1;
    }
    const double added_ms = upgrade->ms - plain->ms;
    std::printf("%-34s %12s %14s\n", "start", "time (s)", "peak memory");
    std::printf("%-34s %12.2f %11.1f MB\n", "with the upgrade", upgrade->ms / 1000.0,
                static_cast<double>(upgrade->peak_kib) / 1024.0);
    std::printf("%-34s %12.2f %11.1f MB\n", "on the upgraded books", plain->ms / 1000.0,
                static_cast<double>(plain->peak_kib) / 1024.0);
    std::printf("the upgrade added %.2f s, %.2f s per million lines; lines without a booking date: %lld\n",
                added_ms / 1000.0, added_ms / 1000.0 / (static_cast<double>(lines) / 1e6),
                static_cast<long long>(undated));
    return undated == 0 ? 0 : 1;
}
