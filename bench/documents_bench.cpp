// The documents benchmark: what the server holds in memory, and how long it takes, for every
// request that carries the whole database or a company's documents: the backup downloads,
// the backup preview, the restores, the database downloads, the full export and the
// accountant package. A company with many large documents (by default 1,000 receipts of
// 1 MiB, a year of them) is set against one with few (20).
//
// Each company is made once: a generated ledger, then its documents uploaded through the
// real server as the front end uploads them, each linked to a booking of one fiscal year,
// then one backup made by the server. That database is kept as a template; before each
// request a copy of it takes its place and the server starts afresh, so every figure is the
// peak (VmHWM) of one request on a fresh server process. Every answer's status, size and
// content are checked: a request that fails is reported as failed, never as fast.
//
// It is a benchmark, not a test: nothing here decides pass or fail.
//
//   vorandel_documents_bench [--documents N,N] [--document-size BYTES] [--server PATH]
//                            [--workdir DIR] [--timeout S] [--keep]

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_ledger.hpp"
#include "bench_support.hpp"

namespace vorandel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kMaxDocumentSize = 25 * 1024 * 1024;  // the server's limit for one document

struct Options {
    std::int64_t small_documents = 20;
    std::int64_t large_documents = 1000;
    std::int64_t document_size = 1024 * 1024;
    fs::path server;
    fs::path workdir = "/tmp/vorandel-documents-bench";
    int timeout_s = 900;
    bool keep = false;
    // Holds the keys as typed; run() checks them against kAsks.
    std::vector<std::string> requests;  // the requests measured; empty: all of them
};

// Serves both bad arguments and --help, so either one ends the program with status 2. As it does
// not return, callers may use a value right after the check that led here.
[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "%s\nusage: vorandel_documents_bench [--documents N,N] [--document-size BYTES] [--server PATH]\n"
                 "                                [--workdir DIR] [--timeout S] [--keep]\n"
                 "  --documents N,N       documents of the small and the large company (default 20,1000)\n"
                 "  --document-size B     bytes of each document (default 1048576, at most 26214400)\n"
                 "  --server PATH         the server executable (default: vorandel beside this program)\n"
                 "  --workdir DIR         where the databases, backups and the server's logs go (default\n"
                 "                        /tmp/vorandel-documents-bench)\n"
                 "  --timeout S           client time-out of one read or write in seconds (default 900)\n"
                 "  --keep                keep the databases and backups afterwards (removed by default)\n"
                 "  --requests K,...      measure only these requests: listed, live, preview, restore-list,\n"
                 "                        scenario, db, sql, full, accountant, upload (default all)\n",
                 problem);
    std::exit(2);
}

// Takes the text only if strtoll consumed all of it: "20" gives 20, while "", "x" and "20x" give
// nothing. A sign is accepted, so callers test the range themselves.
std::optional<std::int64_t> whole_number(const std::string& text) {
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || *end != '\0') return std::nullopt;
    return n;
}

Options parse_options(int argc, char** argv) {
    Options o;
    // The default server is looked up beside this executable, not in the current directory.
    // canonical() throws when the link cannot be resolved, and main() reports that.
    o.server = fs::canonical("/proc/self/exe").parent_path() / "vorandel";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the current one and moves i onto it, so the loop's own ++i then
        // passes to the next option. Call it once per option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage((arg + " needs a value").c_str());
            return argv[++i];
        };
        if (arg == "--documents") {
            std::vector<std::int64_t> counts;
            std::stringstream list(value());
            for (std::string item; std::getline(list, item, ',');) {
                const auto n = whole_number(item);
                // An empty item, as in "20,,1000", fails in whole_number() and ends here too.
                if (!n || *n < 1 || *n > 1'000'000) usage("--documents needs two numbers of 1 to 1000000");
                counts.push_back(*n);
            }
            if (counts.size() != 2) usage("--documents needs two numbers, the small and the large company");
            // The order typed does not matter: "1000,20" also gives 20 for the small company and
            // 1000 for the large one.
            o.small_documents = std::min(counts[0], counts[1]);
            o.large_documents = std::max(counts[0], counts[1]);
        } else if (arg == "--document-size") {
            const auto n = whole_number(value());
            // The lower bound leaves room for the 10 bytes of signature that document_bytes()
            // writes first; a smaller size could cut them off.
            if (!n || *n < 64 || *n > kMaxDocumentSize) usage("--document-size needs 64 to 26214400 bytes");
            o.document_size = *n;
        } else if (arg == "--server") {
            o.server = value();
        } else if (arg == "--workdir") {
            o.workdir = value();
        } else if (arg == "--timeout") {
            const auto n = whole_number(value());
            if (!n || *n < 1) usage("--timeout needs a positive number of seconds");
            o.timeout_s = static_cast<int>(*n);
        } else if (arg == "--requests") {
            std::stringstream list(value());
            for (std::string item; std::getline(list, item, ',');) o.requests.push_back(item);
        } else if (arg == "--keep") {
            o.keep = true;
        } else if (arg == "-h" || arg == "--help") {
            usage("The server's peak memory and time of each request that carries the database or the documents.");
        } else {
            usage(("unknown argument " + arg).c_str());
        }
    }
    return o;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// ---------------------------------------------------------------- the companies

// One company made for the run: its template database and the backup the server made of it.
struct Company {
    std::int64_t documents = 0;
    // All bookings generated, not just those with a document; the restore as a scenario has to
    // report this number.
    std::int64_t entries = 0;
    fs::path dir;
    fs::path template_file;
    // The bare file name, without a folder: it is sent to the server in requests and joined to the
    // backups folder here.
    std::string backup_name;
    // The size on disk when the backup was made. fault_of() compares downloads, previews and
    // staged restores with it, so the file must stay unchanged between requests.
    std::uint64_t backup_bytes = 0;
    std::uint64_t database_bytes = 0;
    double upload_median_ms = 0;
    double upload_max_ms = 0;
};

// The documents are linked to bookings of this year; the accountant package is asked for it.
constexpr std::int32_t kDocumentYear = kQueriedYear;

// The tmp folder has to exist before the server starts: make_company() creates it, and measure()
// empties it by removing and creating it again.
std::vector<std::pair<std::string, std::string>> server_env(const fs::path& dir) {
    // The server's temporary files (snapshots, preview copies, spooled uploads) stay in the
    // work folder, where they are measured and cleaned up with it.
    return {{"TMPDIR", (dir / "tmp").string()}};
}

// The ids of the first `count` bookings of the year, read from the file beside the server.
std::vector<std::int64_t> bookings_of_year(const fs::path& file, std::int32_t year, std::int64_t count) {
    // Any SQLite failure leaves the list empty or short instead of being reported here;
    // make_company() compares its length with the number it asked for.
    std::vector<std::int64_t> ids;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT id FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2 "
                               "ORDER BY id LIMIT ?3",
                               -1, &q, nullptr) == SQLITE_OK) {
            // SQLITE_STATIC makes SQLite use the caller's text without copying it, so the text has
            // to outlive the statement.
            sqlite3_bind_text(q, 1, kCompany, -1, SQLITE_STATIC);
            sqlite3_bind_int(q, 2, year);
            sqlite3_bind_int64(q, 3, count);
            while (sqlite3_step(q) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(q, 0));
        }
        // Finalizing a null statement does nothing, so this also serves a failed prepare. The
        // handle is closed below even after a failed open, because SQLite may have allocated it.
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return ids;
}

// Document n: a PDF signature, then incompressible bytes of its own.
std::string document_bytes(std::int64_t n, std::int64_t size) {
    std::string out = "%PDF-1.7\n%";
    // Keeps the 10 bytes already there and fills up with zeros, which the loop then overwrites.
    out.resize(static_cast<std::size_t>(size));
    // The document's number is mixed into the seed: document n has the same bytes in every run,
    // while two numbers give two different seeds and so different contents.
    std::mt19937_64 rng(0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(n));
    // Starts behind the signature and writes 8 bytes at a time, fewer at the end: for a size of 64
    // the last step is at 58 and copies 6 bytes.
    for (std::size_t at = 10; at < out.size(); at += 8) {
        const std::uint64_t r = rng();
        std::memcpy(out.data() + at, &r, std::min<std::size_t>(8, out.size() - at));
    }
    return out;
}

// Builds one company in a fixed order: generate the ledger while no server runs, upload the
// documents, have the server make the backup, stop it, and copy the database as the template. Any
// failed step prints its reason or leaves it to the helper, and returns nothing, which ends the
// whole run.
std::optional<Company> make_company(const Options& o, std::int64_t documents, const std::string& password) {
    Company c;
    c.documents = documents;
    // Three years of books with at least `documents` bookings in the middle one.
    c.entries = 3 * documents + 100;
    c.dir = o.workdir / ("documents-" + std::to_string(documents));
    std::error_code ec;
    // Clears what an earlier run left under the same document count, so an old backup or database
    // cannot mix with the new ones.
    fs::remove_all(c.dir, ec);
    fs::create_directories(c.dir / "tmp");
    const fs::path live = c.dir / "ledger.db";
    c.template_file = c.dir / "template.db";

    std::fprintf(stderr, "making the company of %lld documents in %s ...\n", static_cast<long long>(documents),
                 c.dir.c_str());
    auto made = generate_ledger(live, c.entries);
    if (!made) {
        std::fprintf(stderr, "generation failed: %s\n", made.error().to_string().c_str());
        return std::nullopt;
    }
    const auto bookings = bookings_of_year(live, kDocumentYear, documents);
    // Each document takes its own booking, so the upload loop indexes this list up to documents -
    // 1. A shorter list would be read past its end.
    if (static_cast<std::int64_t>(bookings.size()) != documents) {
        std::fprintf(stderr, "the ledger has %zu bookings in %d, %lld needed\n", bookings.size(), kDocumentYear,
                     static_cast<long long>(documents));
        return std::nullopt;
    }

    auto server = start_bench_server(o.server, c.dir, password, server_env(c.dir));
    if (!server) {
        std::fprintf(stderr, "the server did not start; see %s\n", c.dir.c_str());
        return std::nullopt;
    }
    HttpClient client(server->port, std::chrono::seconds(o.timeout_s));
    const auto login = bench_login(client, password);
    if (!login) return std::nullopt;
    // A copy, because the multipart type belongs to the uploads alone: backup-now below sends JSON
    // with the plain login headers. The boundary must equal the one that multipart() puts between
    // the parts.
    Headers upload_headers = *login;
    upload_headers.emplace_back("Content-Type", "multipart/form-data; boundary=BenchBoundary");

    std::vector<double> times;
    for (std::int64_t i = 0; i < documents; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "bon-%05lld.pdf", static_cast<long long>(i + 1));
        // The body is built before the clock starts, so generating the random bytes does not count
        // as upload time.
        const std::string body = multipart(document_bytes(i, o.document_size), name);
        const auto start = Clock::now();
        auto r = client.request("POST",
                                std::string("/api/v1/documents/?company_id=") + kCompany +
                                    "&transaction_id=" + std::to_string(bookings[static_cast<std::size_t>(i)]),
                                body, upload_headers);
        times.push_back(ms_since(start));
        // The reply has to state the size that was sent. An absent field compares unequal to the
        // number, so it fails in the same way as a wrong one.
        if (!r || r->status != 200 || json_integer_field(r->body, "size") != o.document_size) {
            std::fprintf(stderr, "upload of document %lld failed: %s\n", static_cast<long long>(i + 1),
                         r ? (std::to_string(r->status) + " " + r->body.substr(0, 300)).c_str()
                           : client.last_error().c_str());
            return std::nullopt;
        }
        if ((i + 1) % 100 == 0) std::fprintf(stderr, "  %lld documents uploaded\n", static_cast<long long>(i + 1));
    }
    c.upload_median_ms = median(times);
    // Dereferencing the result needs at least one upload; parse_options() rejects a count below 1.
    c.upload_max_ms = *std::max_element(times.begin(), times.end());

    auto backup = client.request("POST", "/api/v1/settings/backup-now", "{}", *login);
    // Becomes empty on a transport error, on a status other than 200 and on a reply without the
    // field, so one check below covers all three.
    const auto file = backup && backup->status == 200 ? json_string_field(backup->body, "file") : std::nullopt;
    if (!file) {
        std::fprintf(stderr, "backup-now failed: %s\n",
                     backup ? backup->body.substr(0, 300).c_str() : client.last_error().c_str());
        return std::nullopt;
    }
    // Whatever folder the reply names is dropped; the file is looked for in the company's own
    // backups folder.
    c.backup_name = fs::path(*file).filename().string();
    c.backup_bytes = fs::file_size(c.dir / "backups" / c.backup_name, ec);
    // The random contents do not compress, so a backup that holds every document cannot be smaller
    // than their sum: 1000 documents of 1 MiB need at least 1,048,576,000 bytes. ec is tested
    // first because a failed file_size() returns the largest possible value, which would pass the
    // comparison.
    if (ec || c.backup_bytes < static_cast<std::uint64_t>(documents * o.document_size)) {
        std::fprintf(stderr, "the backup %s is missing or short\n", file->c_str());
        return std::nullopt;
    }
    // Stopped before the copy, so that the server no longer writes to ledger.db while the template
    // is taken from it.
    server->process->stop();
    if (!copy_database(live, c.template_file)) return std::nullopt;
    c.database_bytes = fs::file_size(c.template_file);
    std::fprintf(stderr, "  database %.0f MiB, backup %s %.0f MiB, upload median %.1f ms\n", mib(c.database_bytes),
                 c.backup_name.c_str(), mib(c.backup_bytes), c.upload_median_ms);
    return c;
}

// The large files of a company: its databases, backups and temporary files.
void remove_company_files(const Company& c) {
    std::error_code ec;
    // The -wal and -shm files are SQLite's companions to a database in WAL mode and go together
    // with it.
    for (const char* name : {"ledger.db", "ledger.db-wal", "ledger.db-shm", "template.db", "pending_restore.db"}) {
        fs::remove(c.dir / name, ec);
    }
    fs::remove_all(c.dir / "backups", ec);
    fs::remove_all(c.dir / "tmp", ec);
}

// ---------------------------------------------------------------- the requests

enum class Ask {
    ListedBackup,
    LiveBackup,
    Preview,
    RestoreFromList,
    RestoreAsScenario,
    DatabaseFile,
    DatabaseSql,
    FullExport,
    AccountantPackage,
    RestoreByUpload,
};

struct AskInfo {
    Ask ask;
    const char* key;  // its name for --requests
    const char* title;
};

// The order here is the order of measuring and of the table's rows, whatever order --requests
// gives. A new request needs an entry here, a case in measure() that builds it and a case in
// fault_of() that judges its answer.
constexpr std::array<AskInfo, 10> kAsks = {{
    {Ask::ListedBackup, "listed", "backup download, a listed file"},
    {Ask::LiveBackup, "live", "backup download, the live backup"},
    {Ask::Preview, "preview", "backup preview"},
    {Ask::RestoreFromList, "restore-list", "restore from the list"},
    {Ask::RestoreAsScenario, "scenario", "restore as a scenario"},
    {Ask::DatabaseFile, "db", "database download .db"},
    {Ask::DatabaseSql, "sql", "database download as SQL"},
    {Ask::FullExport, "full", "full export ZIP"},
    {Ask::AccountantPackage, "accountant", "accountant package"},
    {Ask::RestoreByUpload, "upload", "restore by upload"},
}};

// Looks at a downloaded body in passing: its first bytes, its last bytes (where an archive
// keeps its directory), its length, and how often one text occurs in it.
class BodyCheck {
public:
    // Without a needle nothing is counted and hits() stays 0; head, tail and length are still
    // kept.
    explicit BodyCheck(std::string needle = {}) : needle_(std::move(needle)) {}

    // Called with the pieces in the order they arrive. It keeps a bounded part of the body, so a
    // download of a gigabyte or more need not fit in the benchmark's memory.
    void operator()(std::string_view piece) {
        bytes_ += piece.size();
        if (head_.size() < kHead) head_.append(piece.substr(0, kHead - head_.size()));
        tail_.append(piece);
        // Trimmed at twice the wanted length, not after each piece: the tail grows past 32 MiB and
        // is then cut back to its last 16 MiB. Cutting at 16 MiB would move the whole buffer for
        // almost every piece.
        if (tail_.size() > 2 * kTail) tail_.erase(0, tail_.size() - kTail);
        if (!needle_.empty()) {
            // The needle may straddle pieces: the end of what came before is looked at again,
            // for the occurrences that start in it.
            std::string window = carry_;
            // For the needle "abc" and the pieces "xab" and "cd", the carry is "ab" and the window
            // "abcd". The hit at 0 starts inside the carry and counts here; the search of "cd"
            // alone finds nothing.
            window.append(piece.substr(0, std::min(piece.size(), needle_.size())));
            // The limit leaves hits that start in the new piece to the next call, so none is
            // counted twice. The carry is shorter than the needle, so it cannot hold a whole hit
            // that was counted before.
            count_in(window, carry_.size());
            count_in(piece, std::string_view::npos);
            const std::size_t keep = std::min(needle_.size() - 1, piece.size());
            carry_.append(piece.substr(piece.size() - keep));
            // A piece may be shorter than the needle, so the carry is extended and then cut to the
            // last needle length - 1 bytes, instead of being replaced. That way a needle spread
            // over three or more pieces is still found.
            if (carry_.size() > needle_.size() - 1) carry_.erase(0, carry_.size() - (needle_.size() - 1));
        }
    }

    [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
    [[nodiscard]] const std::string& head() const { return head_; }
    [[nodiscard]] std::string_view tail() const { return tail_; }
    [[nodiscard]] std::int64_t hits() const { return hits_; }

    // The entries of a ZIP archive whose name starts with `prefix`, read from its central
    // directory at the end of the body; none when the directory is not there.
    [[nodiscard]] std::optional<std::int64_t> zip_entries(std::string_view prefix) const {
        const std::string_view t = tail_;
        // Searched from the back, because the end record closes the archive. Its fixed part is 22
        // bytes, and all of them must be present before its fields are read.
        const std::size_t end_record = t.rfind(std::string_view("PK\x05\x06", 4));
        if (end_record == std::string_view::npos || end_record + 22 > t.size()) return std::nullopt;
        // ZIP numbers are little-endian. The cast to unsigned char comes first because a plain
        // char may be signed, and a byte of 0xFF would otherwise widen to a number with all high
        // bits set.
        const auto u16 = [&](std::size_t at) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(t[at])) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(t[at + 1])) << 8;
        };
        const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
        const std::uint64_t directory_size = u32(end_record + 12);
        if (directory_size > end_record) return std::nullopt;  // larger than what is kept
        // The directory lies directly in front of the end record, so its start follows from its
        // size. The offset stored in the archive counts from the start of the body, which is no
        // longer held here.
        std::size_t at = end_record - directory_size;
        std::int64_t count = 0;
        // The fixed part of a directory entry is 46 bytes. It has to lie before the end record and
        // carry the entry signature, or the walk stops.
        while (at + 46 <= end_record && t.substr(at, 4) == std::string_view("PK\x01\x02", 4)) {
            const std::size_t name_length = u16(at + 28);
            if (t.substr(at + 46, name_length).starts_with(prefix)) ++count;
            // Name, extra field and comment follow the fixed part, with their lengths at 28, 30
            // and 32. A name of 23 characters without the other two moves on by 46 + 23 = 69
            // bytes.
            at += 46 + name_length + u16(at + 30) + u16(at + 32);
        }
        // The walk must land exactly on the end record. Stopping elsewhere means an entry was not
        // readable, and a partial count would look like lost documents.
        if (at != end_record) return std::nullopt;
        return count;
    }

private:
    // Counts the needle's occurrences in `text` that start before `limit`.
    void count_in(std::string_view text, std::size_t limit) {
        // Searching on from at + 1 also finds overlapping hits. The needle must not be empty,
        // since an empty text is found at every position; operator() checks that before calling.
        for (std::size_t at = text.find(needle_); at != std::string_view::npos && at < limit;
             at = text.find(needle_, at + 1)) {
            ++hits_;
        }
    }

    static constexpr std::size_t kHead = 512;
    // Bounds the ZIP directory that zip_entries() can read: a larger one gives no count.
    static constexpr std::size_t kTail = 16 * 1024 * 1024;
    std::string needle_;
    std::string head_;
    std::string tail_;
    // The last bytes of the body so far, at most one fewer than the needle has.
    std::string carry_;
    std::uint64_t bytes_ = 0;
    std::int64_t hits_ = 0;
};

struct Measure {
    // False until the answer has passed every check, so each early return in measure() counts as a
    // failure.
    bool ok = false;
    std::string failure;  // why the answer does not count, when it does not
    double seconds = 0;
    long fresh_kib = 0;  // the fresh server's peak before the request
    long peak_kib = 0;   // its peak after it
    // The body's length as the client counted it; stays 0 for a failed request.
    std::uint64_t bytes = 0;
};

// Quotes a text for a JSON body, putting a backslash before quotes and backslashes: a"b becomes
// "a\"b". Other characters are copied unchanged.
std::string json_text(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

// What is wrong with the answer to `ask`, or nothing when it is what the request asks for.
std::optional<std::string> fault_of(Ask ask, const Options& o, const Company& c, const HttpReply& reply,
                                    const BodyCheck& check) {
    // The lower bound for answers that carry every document: their random bytes do not shrink when
    // packed.
    const std::uint64_t documents_bytes = static_cast<std::uint64_t>(c.documents * o.document_size);
    // Turns a condition into the function's result: nothing when it holds, otherwise the message.
    const auto expect = [](bool holds, std::string what) -> std::optional<std::string> {
        if (holds) return std::nullopt;
        return what;
    };
    // The length is given because the header's 16th byte is a zero; built from the literal alone,
    // the view would end after 15 characters and leave that byte unchecked.
    const std::string_view sqlite_header("SQLite format 3\0", 16);
    switch (ask) {
        case Ask::ListedBackup:
            return expect(check.bytes() == c.backup_bytes, "not the backup's size");
        case Ask::LiveBackup:
        case Ask::DatabaseFile:
            if (!check.head().starts_with(sqlite_header)) return "not a database";
            return expect(check.bytes() >= documents_bytes, "shorter than the documents");
        case Ask::Preview:
            // The field comes back as an optional, so a reply without it differs from any number
            // and is reported as a fault.
            return expect(json_integer_field(reply.body, "bytes") == static_cast<std::int64_t>(c.backup_bytes),
                          "bytes is not the backup's size");
        case Ask::RestoreFromList:
        case Ask::RestoreByUpload: {
            if (json_integer_field(reply.body, "bytes") != static_cast<std::int64_t>(c.backup_bytes)) {
                return "bytes is not the backup's size";
            }
            // The reply alone is not enough: the staged file must be on disk at full size.
            // measure() removes any earlier one before the request, so a leftover cannot pass for
            // this answer.
            std::error_code ec;
            const auto staged = fs::file_size(c.dir / "pending_restore.db", ec);
            return expect(!ec && staged == c.backup_bytes, "the staged file is missing or not the backup's size");
        }
        case Ask::RestoreAsScenario:
            if (json_string_field(reply.body, "status") != "created") return "no scenario created";
            return expect(json_integer_field(reply.body, "transactions") == c.entries, "not every booking copied");
        case Ask::DatabaseSql:
            if (!check.head().starts_with("-- Vorandel database SQL dump")) return "not a dump";
            // The closing COMMIT comes last in the dump, so its absence shows a body that broke
            // off even though the status was 200.
            if (!check.tail().ends_with("COMMIT;\n")) return "the dump is cut off";
            // The hits are the INSERT statements for the documents table, counted while the body
            // streamed by; measure() sets that needle for this request alone.
            return expect(check.hits() == c.documents, std::to_string(check.hits()) + " documents in the dump");
        case Ask::FullExport:
        case Ask::AccountantPackage: {
            if (!check.head().starts_with(std::string_view("PK\x03\x04", 4))) return "not a ZIP archive";
            if (check.bytes() < documents_bytes) return "shorter than the documents";
            const auto entries = check.zip_entries("documents/");
            // A readable archive with the wrong number and an archive without a readable directory
            // both fail, with different messages.
            return expect(entries == c.documents,
                          entries ? std::to_string(*entries) + " documents in the archive" : "no archive directory");
        }
    }
    return std::nullopt;
}

// Runs one request against a fresh copy of the template and a newly started server. The peak is a
// figure of the whole process, so a server shared by several requests would show the largest of
// them for all later ones. Failures come back in the Measure instead of being thrown, and the
// remaining requests still run.
Measure measure(const Options& o, const Company& c, Ask ask, const std::string& password) {
    Measure m;
    std::error_code ec;
    const fs::path live = c.dir / "ledger.db";
    fs::remove(c.dir / "pending_restore.db", ec);
    fs::remove_all(c.dir / "tmp", ec);
    fs::create_directories(c.dir / "tmp", ec);
    // Puts the template back in place, because a restore or a scenario may have changed the live
    // database during the request before.
    if (!copy_database(c.template_file, live)) {
        m.failure = "no copy of the database";
        return m;
    }
    auto server = start_bench_server(o.server, c.dir, "", server_env(c.dir));
    if (!server) {
        m.failure = "the server did not start";
        return m;
    }
    HttpClient client(server->port, std::chrono::seconds(o.timeout_s));
    const auto login = bench_login(client, password);
    if (!login) {
        m.failure = "login failed";
        return m;
    }
    Headers headers = *login;
    const std::string company = kCompany;
    const std::string listed = "{\"filename\":" + json_text(c.backup_name) + "}";

    std::string method = "GET";
    std::string target;
    std::vector<BodyPiece> body;
    bool download = true;  // a body looked at in passing, not kept
    std::string needle;
    switch (ask) {
        case Ask::ListedBackup:
            target = "/api/v1/settings/backup/download?filename=" + c.backup_name;
            break;
        case Ask::LiveBackup:
            target = "/api/v1/settings/backup/download";
            break;
        case Ask::Preview:
            method = "POST";
            target = "/api/v1/settings/backup/preview";
            body.push_back({listed, {}});
            download = false;
            break;
        case Ask::RestoreFromList:
            method = "POST";
            target = "/api/v1/settings/backup/restore-from-list";
            body.push_back({listed, {}});
            download = false;
            break;
        case Ask::RestoreAsScenario:
            method = "POST";
            target = "/api/v1/settings/backup/restore-as-scenario";
            body.push_back({"{\"filename\":" + json_text(c.backup_name) + ",\"source_company_id\":" +
                                json_text(company) + "}",
                            {}});
            download = false;
            break;
        case Ask::DatabaseFile:
            target = "/api/v1/companies/backup";
            break;
        case Ask::DatabaseSql:
            target = "/api/v1/companies/backup-sql";
            // The quotes around the table name keep a table whose name merely begins with
            // "documents" from matching.
            needle = "INSERT INTO \"documents\" ";
            break;
        case Ask::FullExport:
            target = "/api/v1/exports/full?company_id=" + company;
            break;
        case Ask::AccountantPackage:
            target = "/api/v1/exports/accountant?company_id=" + company + "&year=" + std::to_string(kDocumentYear);
            break;
        case Ask::RestoreByUpload:
            method = "POST";
            target = "/api/v1/settings/backup/restore";
            body = multipart_file(c.dir / "backups" / c.backup_name, c.backup_name);
            headers.emplace_back("Content-Type", "multipart/form-data; boundary=BenchBoundary");
            download = false;
            break;
    }

    const pid_t pid = server->process->pid();
    // Read after the login, so the starting figure already includes what the login cost.
    m.fresh_kib = proc_status_kib(pid, "VmHWM:");
    BodyCheck check(needle);
    // Holds a reference to check, which therefore has to live until the request has returned.
    const BodySink sink = [&check](std::string_view piece) { check(piece); };
    const auto started = Clock::now();
    // Downloads go through the sink piece by piece. The other requests get an empty sink, so their
    // JSON reply is kept in reply->body, where fault_of() reads its fields.
    auto reply = client.request_streamed(method, target, body, headers, download ? sink : BodySink{});
    m.seconds = ms_since(started) / 1000.0;
    // VmHWM is a high-water mark that does not fall when memory is freed, so reading it after the
    // reply still shows the peak. It must be read before the stop below, while the process exists.
    m.peak_kib = proc_status_kib(pid, "VmHWM:");
    if (!reply) {
        m.failure = client.last_error();
    } else if (reply->status != 200) {
        // For a download the error text went into the sink, not into reply->body, so its beginning
        // is taken from the check.
        const std::string text = download ? check.head() : reply->body;
        m.failure = std::to_string(reply->status) + " " + text.substr(0, 200);
    } else {
        m.bytes = reply->body_bytes;
        if (auto fault = fault_of(ask, o, c, *reply, check)) {
            m.failure = *fault;
        } else {
            m.ok = true;
        }
    }
    // The server is stopped before the staged file is removed and before the next measurement
    // replaces the database.
    server->process->stop(60s);
    fs::remove(c.dir / "pending_restore.db", ec);
    return m;
}

// A peak of 0 means that none was read, for instance because the server did not start. The kernel
// reports KiB: 131072 is shown as 128.
std::string peak_cell(const Measure& m) {
    char text[32];
    if (m.peak_kib <= 0) return "-";
    std::snprintf(text, sizeof text, "%.0f", static_cast<double>(m.peak_kib) / 1024.0);
    return text;
}

std::string time_cell(const Measure& m) {
    if (!m.ok) {
        // The failure's status (or the client's error), short enough for the table.
        std::string text = "FAILED " + m.failure.substr(0, m.failure.find(' ') == 3 ? 3 : 24);
        return text;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", m.seconds);
    return text;
}

int run(const Options& o) {
    std::error_code ec;
    fs::create_directories(o.workdir, ec);
    raise_file_limit();
    std::random_device rd;
    // Made once per run and shared by both companies: measure() logs in with the password that
    // make_company() gave the server.
    const std::string password = "bench-" + std::to_string(rd()) + std::to_string(rd());

    struct Row {
        const AskInfo* info;
        Measure small;
        Measure large;
    };
    std::vector<Row> rows;
    // Checked before any company is made, so a mistyped key ends the run at once and not after a
    // long series of uploads.
    for (const auto& key : o.requests) {
        if (std::none_of(kAsks.begin(), kAsks.end(), [&](const AskInfo& a) { return key == a.key; })) {
            usage(("no request named " + key).c_str());
        }
    }
    for (const auto& info : kAsks) {
        // Going through kAsks rather than the typed list means that a key given twice still gets
        // one row.
        if (o.requests.empty() || std::find(o.requests.begin(), o.requests.end(), info.key) != o.requests.end()) {
            rows.push_back(Row{&info, {}, {}});
        }
    }
    std::vector<Company> companies;
    bool made_all = true;
    // The small company comes first and is measured completely before the large one is made.
    for (const bool large : {false, true}) {
        const auto company = make_company(o, large ? o.large_documents : o.small_documents, password);
        if (!company) {
            made_all = false;
            break;
        }
        for (auto& row : rows) {
            Measure m = measure(o, *company, row.info->ask, password);
            std::fprintf(stderr, "  %-34s %6s MB %12s%s%s\n", row.info->title, peak_cell(m).c_str(),
                         time_cell(m).c_str(), m.ok ? "" : "  ", m.ok ? "" : m.failure.c_str());
            (large ? row.large : row.small) = std::move(m);
        }
        companies.push_back(*company);
        // Removed before the next company is made, so that the disk does not have to hold both at
        // once. With --keep it does.
        if (!o.keep) remove_company_files(*company);
    }
    // The table compares two sizes, so without both companies nothing is printed on standard
    // output; the single results have already gone to standard error.
    if (!made_all || companies.size() != 2) return 1;
    const Company& small = companies[0];
    const Company& large = companies[1];

    // With the default documents of 1 MiB this is 4 x 1 + 128 = 132. It depends on the size of one
    // document, not on their number, so both companies are held to the same figure.
    const double target_mb = 4.0 * mib(static_cast<std::uint64_t>(o.document_size)) + 128.0;
    std::printf("\nDocuments: server peak memory (VmHWM, one request on a fresh server) and time\n");
    std::printf("server %s; documents of %lld bytes\n", o.server.c_str(), static_cast<long long>(o.document_size));
    std::printf("small: %lld documents, database %.0f MiB, backup %.0f MiB; large: %lld documents, database %.0f MiB, "
                "backup %.0f MiB\n\n",
                static_cast<long long>(small.documents), mib(small.database_bytes), mib(small.backup_bytes),
                static_cast<long long>(large.documents), mib(large.database_bytes), mib(large.backup_bytes));
    char small_title[48];
    char large_title[48];
    std::snprintf(small_title, sizeof small_title, "small (%lld): peak MB", static_cast<long long>(small.documents));
    std::snprintf(large_title, sizeof large_title, "large (%lld): peak MB", static_cast<long long>(large.documents));
    std::printf("| %-34s | %20s | %12s | %20s | %12s | %9s | %-9s |\n", "request", small_title, "time", large_title,
                "time", "target MB", "ok/missed");
    // Each run of dashes is two longer than its column, for the blanks on either side of the text:
    // 34 + 2 = 36 for the first.
    std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(22, '-').c_str(),
                std::string(14, '-').c_str(), std::string(22, '-').c_str(), std::string(14, '-').c_str(),
                std::string(11, '-').c_str(), std::string(11, '-').c_str());
    long fresh_low = 0;
    long fresh_high = 0;
    std::vector<std::string> failures;
    for (const auto& row : rows) {
        // Both answers must be right and the higher of the two peaks within the target. At a
        // target of 132, a peak of 135168 KiB is exactly 132 and still ok; a failed request is
        // missed however little it used.
        const bool ok = row.small.ok && row.large.ok &&
                        static_cast<double>(std::max(row.small.peak_kib, row.large.peak_kib)) / 1024.0 <= target_mb;
        std::printf("| %-34s | %20s | %12s | %20s | %12s | %9.0f | %-9s |\n", row.info->title,
                    peak_cell(row.small).c_str(), time_cell(row.small).c_str(), peak_cell(row.large).c_str(),
                    time_cell(row.large).c_str(), target_mb, ok ? "ok" : "missed");
        for (const Measure* m : {&row.small, &row.large}) {
            // A measurement that ended before the request has 0 here and is left out, or it would
            // become the lowest value. In fresh_low, 0 stands for no value yet.
            if (m->fresh_kib > 0) {
                fresh_low = fresh_low == 0 ? m->fresh_kib : std::min(fresh_low, m->fresh_kib);
                fresh_high = std::max(fresh_high, m->fresh_kib);
            }
            if (!m->ok) {
                // The pointer tells the sizes apart: m points into this same row, so comparing
                // addresses is enough.
                failures.push_back(std::string(row.info->title) + (m == &row.small ? " (small): " : " (large): ") +
                                   m->failure);
            }
        }
    }
    std::printf("\nA fresh server after its login, before the request: %.0f-%.0f MB. Uploads of one document: "
                "median %.1f ms (small), %.1f ms (large), slowest %.1f ms.\n",
                static_cast<double>(fresh_low) / 1024.0, static_cast<double>(fresh_high) / 1024.0,
                small.upload_median_ms, large.upload_median_ms, std::max(small.upload_max_ms, large.upload_max_ms));
    std::printf("Target: at most 4 x the largest document + 128 MB at both sizes.\n");
    if (!failures.empty()) {
        std::printf("\nFailed requests (not counted):\n");
        for (const auto& f : failures) std::printf("  %s\n", f.c_str());
    }
    std::printf("\nThe servers' logs: %s\n", o.workdir.c_str());
    // Missed targets and failed requests still end with status 0; status 1 stands for a company
    // that could not be made or an exception caught in main().
    return 0;
}

}  // namespace
}  // namespace vorandel::bench

int main(int argc, char** argv) {
    // Some filesystem calls are used in their throwing form, such as canonical() and
    // create_directories(), and their errors end here with a message and status 1. Bad arguments
    // do not come this way: usage() exits directly.
    try {
        return vorandel::bench::run(vorandel::bench::parse_options(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
