// The export benchmark: for each ledger size, generates the ledger into a fresh database (or
// reuses it), starts the real server on it and downloads the XAF 3.2 file of the middle
// fiscal year over HTTP. Prints per size the lines exported, the file's size, the time, the
// time per line and the server's peak memory; then the time per line of the largest size
// against the smallest.
//
// It is a benchmark, not a test: nothing here decides pass or fail.
//
//   vorandel_export_bench [--entries N[,N...]] [--server PATH] [--workdir DIR] [--reuse]

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "bench_ledger.hpp"
#include "bench_admin.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorandel;
using namespace vorandel::bench;

namespace {

struct Options {
    // About 100k and 1 M lines in the exported year (2.5 lines an entry, three years).
    std::vector<std::int64_t> entries{120'000, 1'200'000};
    // Left empty here because the default depends on where this program is installed;
    // parse_options fills it before it reads any argument.
    fs::path server;
    fs::path workdir = "/tmp/vorandel-export-bench";
    bool reuse = false;
};

// Ends the process with status 2, so callers need no error path: code after a call to it may
// assume the checked condition holds.
[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "%s\nusage: vorandel_export_bench [--entries N[,N...]] [--server PATH] [--workdir DIR] [--reuse]\n"
                 "  --entries N,...  ledger sizes in entries (default 120000,1200000: about 100k and 1 M lines\n"
                 "                   in the exported year)\n"
                 "  --server PATH    the server executable (default: vorandel beside this program)\n"
                 "  --workdir DIR    where the databases and the server's logs go (default "
                 "/tmp/vorandel-export-bench)\n"
                 "  --reuse          keep a database a previous run generated\n",
                 problem);
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    // Resolving the link under /proc gives the real path of the running program, so the default
    // server is found whatever the current directory is.
    o.server = fs::canonical("/proc/self/exe").parent_path() / "vorandel";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures the loop's index by reference and advances it, so the loop's own increment then
        // steps past the value instead of reading it as an argument.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage((arg + " needs a value").c_str());
            return argv[++i];
        };
        if (arg == "--entries") {
            // The sizes given replace the defaults instead of adding to them, and a repeated
            // --entries replaces the earlier list.
            o.entries.clear();
            std::stringstream list(value());
            for (std::string item; std::getline(list, item, ',');) {
                char* end = nullptr;
                const long long n = std::strtoll(item.c_str(), &end, 10);
                // The whole item must be a number: "120k" stops at the k and is refused, and so is
                // the empty item in "100,,200", where nothing is converted.
                if (end == item.c_str() || *end != '\0' || n < 100) usage("--entries needs numbers of at least 100");
                o.entries.push_back(n);
            }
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
    // Reached when --entries is given an empty string, which yields no items and so never enters
    // the check in the loop.
    if (o.entries.empty()) usage("--entries needs at least one size");
    return o;
}

// One row of the table. A lines value of 0 means the count was not found in the file, and main
// then leaves out what would divide by it.
struct Measure {
    std::int64_t entries = 0;
    std::int64_t lines = 0;
    std::size_t bytes = 0;
    double seconds = 0;
    long rss_before_kib = 0;
    long peak_kib = 0;
};

std::optional<Measure> measure(const Options& o, std::int64_t entries) {
    // Each size has its own directory, so the databases do not overwrite each other and --reuse
    // finds the one made for the same number of entries.
    const fs::path dir = o.workdir / std::to_string(entries);
    fs::create_directories(dir);
    const fs::path db_file = dir / "ledger.db";
    if (!o.reuse || !fs::exists(db_file)) {
        std::fprintf(stderr, "generating %lld entries into %s ...\n", static_cast<long long>(entries), db_file.c_str());
        auto made = generate_ledger(db_file, entries);
        if (!made) {
            std::fprintf(stderr, "generation failed: %s\n", made.error().to_string().c_str());
            return std::nullopt;
        }
        std::fprintf(stderr, "  %lld lines in %.1f s\n", static_cast<long long>(made->lines), made->seconds);
    }

    auto signed_in = start_signed_in(o.server, dir, db_file);
    if (!signed_in) return std::nullopt;
    // Borrowed from signed_in, which has to outlive every use of this pointer.
    BenchServer* const server = &signed_in->server;
    HttpClient client(server->port, 900s);
    const Headers& auth = signed_in->auth;
    (void)client.get(std::string("/api/v1/journals/?company_id=") + kCompany, auth);

    Measure m;
    m.entries = entries;
    const pid_t pid = server->process->pid();
    // Read after the small journals request, so the baseline is that of a server which has already
    // answered once.
    m.rss_before_kib = proc_status_kib(pid, "VmRSS:");
    // The time runs until the whole body has arrived here, so it covers the transfer as well as
    // the server's work.
    const auto started = Clock::now();
    auto r = client.get(std::string("/api/v1/xaf/export?company_id=") + kCompany +
                            "&year=" + std::to_string(kQueriedYear),
                        auth);
    m.seconds = ms_since(started) / 1000.0;
    // VmHWM is the highest resident size since the process started, not just during the export. It
    // must be read before the stop below, as the /proc entry goes away with the process.
    m.peak_kib = proc_status_kib(pid, "VmHWM:");
    // Stopped before the answer is checked, so a failed export takes the same path.
    server->process->stop();
    if (!r || r->status != 200) {
        std::fprintf(stderr, "export failed: %s\n",
                     r ? r->body.substr(0, 300).c_str() : client.last_error().c_str());
        return std::nullopt;
    }
    m.bytes = r->body.size();
    const auto open = r->body.find("<linesCount>");
    // 12 is the length of "<linesCount>"; the conversion starts right behind it and ends at the
    // "<" of the closing tag.
    if (open != std::string::npos) m.lines = std::strtoll(r->body.c_str() + open + 12, nullptr, 10);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse_options(argc, argv);
        raise_file_limit();
        std::vector<Measure> rows;
        for (const std::int64_t entries : o.entries) {
            auto m = measure(o, entries);
            // One failed size ends the run with status 1 before the table is printed, including
            // the rows already measured.
            if (!m) return 1;
            rows.push_back(*m);
        }
        std::printf("\nXAF export of fiscal year %d over HTTP (server %s)\n\n", kQueriedYear, o.server.c_str());
        std::printf("| Entries   | Lines exported | File (MiB) | Time (s) | us/line | Server RSS before (MB) | "
                    "Server peak RSS (MB) |\n");
        std::printf("|-----------|----------------|------------|----------|---------|------------------------|"
                    "----------------------|\n");
        for (const auto& m : rows) {
            std::printf("| %9lld | %14lld | %10.1f | %8.2f | %7.2f | %22.0f | %20.0f |\n",
                        static_cast<long long>(m.entries), static_cast<long long>(m.lines),
                        static_cast<double>(m.bytes) / (1024.0 * 1024.0), m.seconds,
                        m.lines > 0 ? m.seconds * 1e6 / static_cast<double>(m.lines) : 0.0,
                        static_cast<double>(m.rss_before_kib) / 1024.0, static_cast<double>(m.peak_kib) / 1024.0);
        }
        // Compares the first size given with the last, without sorting, so the sizes should be
        // listed from small to large. For example, 0.3 s for 100,000 lines is 3 us a line and 3.6
        // s for 1,000,000 is 3.6 us, which prints 1.20x.
        if (rows.size() >= 2 && rows.front().lines > 0 && rows.back().lines > 0) {
            const double small = rows.front().seconds / static_cast<double>(rows.front().lines);
            const double large = rows.back().seconds / static_cast<double>(rows.back().lines);
            std::printf("\nTime per line at %lld lines against %lld lines: %.2fx (target at most 1.5x); "
                        "peak RSS at the largest: %.0f MB (target under 400 MB)\n",
                        static_cast<long long>(rows.back().lines), static_cast<long long>(rows.front().lines),
                        large / small, static_cast<double>(rows.back().peak_kib) / 1024.0);
        }
        // The targets printed above do not affect the status.
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
