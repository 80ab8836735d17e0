// The upgrade benchmark: the start of the real server on books an earlier build wrote (the
// schema of migration script 067, three companies of sales invoices to relations), which
// brings them up to date, against a start on the same books once they are. Prints the
// lines, both start times, the time the upgrade added per million lines and the server's
// peak memory, and checks that every line has its booking date afterwards.
//
// It is a benchmark, not a test: nothing here decides pass or fail.
//
//   vorandel_upgrade_bench [--lines N] [--server PATH] [--workdir DIR]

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
    fs::path server;
    fs::path workdir = "/tmp/vorandel-upgrade-bench";
};

Options parse_options(int argc, char** argv) {
    CommandLine line(argc, argv,
                     "usage: vorandel_upgrade_bench [--lines N] [--server PATH] [--workdir DIR]\n"
                     "  --lines N      transaction lines in the books (default 1000000)\n"
                     "  --server PATH  the server executable (default: vorandel beside this program)\n"
                     "  --workdir DIR  where the database and the server's log go "
                     "(default /tmp/vorandel-upgrade-bench)\n");
    Options o;
    o.server = server_beside_this_program();
    while (const auto option = line.next()) {
        if (*option == "--lines") {
            o.lines = std::atoll(line.value().c_str());
        } else if (*option == "--server") {
            o.server = line.value();
        } else if (*option == "--workdir") {
            o.workdir = line.value();
        } else {
            line.refuse("unknown argument " + *option);
        }
    }
    if (o.lines < 600) line.refuse("--lines needs at least 600");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    std::error_code ec;
    fs::remove_all(o.workdir, ec);
    fs::create_directories(o.workdir);
    const fs::path db = o.workdir / "ledger.db";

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
