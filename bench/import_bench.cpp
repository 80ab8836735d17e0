// The import benchmark: what an audit-file import and a statement upload cost in a company
// that already holds a few years of books, against the same file into a small company,
// through the real server. The ratios are the figures to watch: an upload should cost
// what its file costs, not what the company holds.
//
//   vorandel_import_bench [--entries N] [--server PATH] [--workdir DIR] [--no-large]
//                         [--statements-only] [--statement-mib N,N...]
//
// --entries N  entries of the large company (default 40000, about 100k lines)
// --no-large   skip the 100k-line import with bookings of another company beside it
// --statements-only  measure only the peak memory of statement uploads: a file of each
//              format (ING MT940, ING CSV, CAMT.053) of each size, each into a server of its
//              own, against the target of four times the file plus 128 MiB
// --statement-mib    the sizes of those files in MiB (default 25,70)

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.hpp"
#include "bench_ledger.hpp"
#include "bench_support.hpp"

namespace vorandel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Run settings, holding the defaults for options that are not given. server has none here, since
// parse_options derives it from the program's own path before it reads the arguments.
struct Options {
    std::int64_t entries = 40'000;
    fs::path server;
    fs::path workdir = "/tmp/vorandel-import-bench";
    bool large = true;
    bool statements_only = false;
    std::vector<int> statement_mib = {25, 70};
};

// Ends the process with status 2, so a wrong command line can be told from a failed run, which
// gives 1. As it never returns, parse_options can call it in mid-expression and carry on as if the
// value were good.
[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "%s\nusage: vorandel_import_bench [--entries N] [--server PATH] [--workdir DIR] [--no-large] "
                 "[--statements-only] [--statement-mib N,N...]\n",
                 problem);
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    // The server is looked for beside the benchmark program. When argv[0] has no directory part,
    // parent_path() is empty and this is just the relative name vorandel.
    o.server = fs::path(argv[0]).parent_path() / "vorandel";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the current option and moves i onto it through the reference
        // capture, so the loop's own ++i then lands on the next option. With "--entries 500" at i
        // = 1 it returns argv[2] and leaves i at 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--entries") {
            // atoll gives 0 for text that is not a number, so the minimum of 100 rejects such
            // input too.
            o.entries = std::atoll(value().c_str());
            if (o.entries < 100) usage("--entries needs a number of at least 100");
        } else if (arg == "--server") {
            o.server = value();
        } else if (arg == "--workdir") {
            o.workdir = value();
        } else if (arg == "--no-large") {
            o.large = false;
        } else if (arg == "--statements-only") {
            o.statements_only = true;
        } else if (arg == "--statement-mib") {
            // A given list replaces the default sizes instead of adding to them, and if the option
            // is repeated the last list counts.
            o.statement_mib.clear();
            const std::string list = value();
            // The test is <= so that an empty item at the end is still looked at: "25," reaches at
            // = 3 = size, yields an empty text, and atoi's 0 is refused below. "25,70" gives 25,
            // then 70, and stops at = 6.
            for (std::size_t at = 0; at <= list.size();) {
                // Without a further comma find returns npos, and npos + 1 wraps to 0, which would
                // start the list over for ever. Clamping to the size makes the last item end at
                // the end of the text and the loop stop.
                const auto comma = std::min(list.find(',', at), list.size());
                const int mib = std::atoi(list.substr(at, comma - at).c_str());
                if (mib < 1 || mib > 256) usage("--statement-mib needs sizes of 1 to 256");
                o.statement_mib.push_back(mib);
                at = comma + 1;
            }
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    return o;
}

// An ING CSV download of `lines` lines in 2025; `tag` makes its lines differ from another file's.
std::string ing_csv(std::int64_t lines, const std::string& tag) {
    std::string out =
        "\"Datum\";\"Naam / Omschrijving\";\"Rekening\";\"Tegenrekening\";\"Code\";\"Af Bij\";\"Bedrag (EUR)\";"
        "\"Mutatiesoort\";\"Mededelingen\"\n";
    // Only a capacity estimate, to avoid repeated regrowth of a large string; a wrong guess costs
    // time or memory, not correctness.
    out.reserve(static_cast<std::size_t>(lines) * 160);
    for (std::int64_t i = 0; i < lines; ++i) {
        const Day d = day_of_2025(static_cast<int>(i * 365 / lines));
        char date[16];
        std::snprintf(date, sizeof date, "%04d%02d%02d", d.y, d.m, d.d);
        const bool in = i % 3 == 0;
        // The names cycle through Relatie 0 to Relatie 1999, which are also names of relations
        // that run() inserts into the large company. The amount runs from 100 to 900,099 cents,
        // and as 7919 shares no factor with 900,000 it does not repeat within 900,000 lines. The
        // tag and the line number in the last column keep the lines apart.
        out += std::string("\"") + date + "\";\"Relatie " + std::to_string(i % 2000) +
               "\";\"NL20INGB0001234567\";\"NL02BANK0123456789\";\"GT\";\"" + (in ? "Bij" : "Af") + "\";\"" +
               comma_amount(100 + (i * 7919) % 900'000) + "\";\"Online bankieren\";\"Betaling " + tag + "-" +
               std::to_string(i) + "\"\n";
    }
    return out;
}

// A balance as MT940 writes it: the mark (C or D) gives the sign, the amount has none.
std::string balance_field(const char* ymd, std::int64_t cents) {
    // Zero counts as a credit. A balance of -500 becomes the mark D with 500 as the amount.
    return std::string(cents < 0 ? "D" : "C") + ymd + "EUR" + comma_amount(cents < 0 ? -cents : cents);
}

// An ING MT940 file of `lines` lines in `statements` daily statements (one message a day).
std::string ing_mt940(int lines, int statements) {
    std::string out = "0000 01INGBNL2AXXXX00001\n940 00\n";
    // Runs on across the statements, so the closing balance of one day is the opening balance of
    // the next.
    std::int64_t balance = 100'000;
    int written = 0;
    for (int s = 0; s < statements; ++s) {
        // Shares the remaining lines over the remaining statements, so rounding never loses a
        // line: the last statement divides by 1 and takes what is left. For 1,000 lines in 334
        // statements the first two get 2 (1000 / 334, 998 / 333) and the other 332 get 3 (996 /
        // 332).
        const int here = (lines - written) / (statements - s);
        const Day d = day_of_2025(s);
        char ymd[8];
        char md[8];
        std::snprintf(ymd, sizeof ymd, "%02d%02d%02d", d.y % 100, d.m, d.d);
        std::snprintf(md, sizeof md, "%02d%02d", d.m, d.d);
        out += ":20:P" + std::string(ymd) + "\n:25:NL69INGB0123456789EUR\n:28C:" + std::to_string(s) + "\n:60F:" +
               balance_field(ymd, balance) + "\n";
        for (int e = 0; e < here; ++e, ++written) {
            // written is an int, and its product with 7919 passes the 32-bit range from 271,182
            // lines on. The L suffix does the multiplication in long, which on 64-bit Linux has
            // the room that the big files of statement_memory can need.
            const std::int64_t cents = 100 + (written * 7919L) % 90'000;
            const bool in = written % 2 == 0;
            balance += in ? cents : -cents;
            // Field :61: carries the value date with its year and then the entry date as month and
            // day only, hence the two date buffers. The reference and the invoice number both
            // derive from written, which is not reset per statement, so they stay unique in the
            // file.
            out += ":61:" + std::string(ymd) + md + (in ? "C" : "D") + comma_amount(cents) + "NTRFEREF//" +
                   std::to_string(100000 + written) + "\n/TRCD/00100/\n:86:/EREF/NOTPROVIDED//CNTP/NL02ABNA0123456789/"
                   "ABNANL2A/Relatie " + std::to_string(written % 2000) + "///REMI/USTD//Factuur XF" +
                   std::to_string(written) + "/\n";
        }
        // Written after the loop, when balance has taken in every line of the day, so that opening
        // balance plus lines equals closing balance.
        out += ":62F:" + balance_field(ymd, balance) + "\n-XXX\n";
    }
    return out;
}

// A CAMT.053 (.001.02) download of `lines` lines in `statements` daily statements, written
// as ING writes it: indented, every statement with its account, opening and closing balance,
// every line with its bank reference, transaction code, other party and remittance text.
std::string camt053_file(std::int64_t lines, int statements) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.02\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
        "  <BkToCstmrStmt>\n    <GrpHdr>\n      <MsgId>000138D2025BENCH</MsgId>\n"
        "      <CreDtTm>2026-01-02T06:00:00.000</CreDtTm>\n    </GrpHdr>\n";
    out.reserve(static_cast<std::size_t>(lines) * 1400 + 4096);
    // Makes the opening and the closing balance block alike. The sign goes into the credit or
    // debit indicator, so the amount itself is written without one.
    const auto balance = [](const char* code, std::int64_t cents, const std::string& date) {
        return "      <Bal>\n        <Tp>\n          <CdOrPrtry>\n            <Cd>" + std::string(code) +
               "</Cd>\n          </CdOrPrtry>\n        </Tp>\n        <Amt Ccy=\"EUR\">" +
               cents_text(cents < 0 ? -cents : cents) + "</Amt>\n        <CdtDbtInd>" +
               (cents < 0 ? "DBIT" : "CRDT") + "</CdtDbtInd>\n        <Dt>\n          <Dt>" + date +
               "</Dt>\n        </Dt>\n      </Bal>\n";
    };
    std::int64_t running = 100'000;
    std::int64_t written = 0;
    // Collects the entries of one statement apart from out, because the closing balance stands
    // before them in the file but is known only once they have all been made. The buffer is reused
    // from statement to statement.
    std::string entries;
    for (int s = 0; s < statements; ++s) {
        // The same sharing out as in ing_mt940: the last statement takes the remainder, so the
        // total is exactly lines.
        const std::int64_t here = (lines - written) / (statements - s);
        const std::string date = iso(day_of_2025(s % 365));
        // Must be kept before the entry loop, which moves running on to the closing balance.
        const std::int64_t opening = running;
        entries.clear();
        for (std::int64_t e = 0; e < here; ++e, ++written) {
            const std::int64_t cents = 100 + (written * 7919) % 90'000;
            const bool in = written % 2 == 0;
            running += in ? cents : -cents;
            const std::string party = "Relatie " + std::to_string(written % 2000);
            // The other party is the debtor when money comes in and the creditor when it goes out.
            // The tags for the party, its account and its bank are all built from this one word,
            // so they cannot disagree.
            const char* side = in ? "Dbtr" : "Cdtr";
            entries += "      <Ntry>\n        <Amt Ccy=\"EUR\">" + cents_text(cents) + "</Amt>\n        <CdtDbtInd>" +
                       (in ? "CRDT" : "DBIT") + "</CdtDbtInd>\n        <Sts>BOOK</Sts>\n        <BookgDt>\n          <Dt>" +
                       date + "</Dt>\n        </BookgDt>\n        <ValDt>\n          <Dt>" + date +
                       "</Dt>\n        </ValDt>\n        <AcctSvcrRef>" + std::to_string(5'000'000 + written) +
                       "</AcctSvcrRef>\n        <BkTxCd>\n          <Domn>\n            <Cd>PMNT</Cd>\n"
                       "            <Fmly>\n              <Cd>" + (in ? "RCDT" : "ICDT") +
                       "</Cd>\n              <SubFmlyCd>ESCT</SubFmlyCd>\n            </Fmly>\n          </Domn>\n"
                       "          <Prtry>\n            <Cd>" + (in ? "5001" : "5002") +
                       "</Cd>\n            <Issr>INGBANK</Issr>\n          </Prtry>\n        </BkTxCd>\n"
                       "        <NtryDtls>\n          <TxDtls>\n            <Refs>\n              <EndToEndId>E2E-" +
                       std::to_string(written) + "</EndToEndId>\n            </Refs>\n            <AmtDtls>\n"
                       "              <TxAmt>\n                <Amt Ccy=\"EUR\">" + cents_text(cents) +
                       "</Amt>\n              </TxAmt>\n            </AmtDtls>\n            <RltdPties>\n              <" +
                       side + ">\n                <Nm>" + party + "</Nm>\n              </" + side + ">\n              <" +
                       side + "Acct>\n                <Id>\n                  <IBAN>NL02ABNA0123456789</IBAN>\n"
                       "                </Id>\n              </" + side + "Acct>\n            </RltdPties>\n"
                       "            <RltdAgts>\n              <" + side + "Agt>\n                <FinInstnId>\n"
                       "                  <BIC>ABNANL2A</BIC>\n                </FinInstnId>\n              </" +
                       side + "Agt>\n            </RltdAgts>\n            <RmtInf>\n              <Ustrd>Factuur XF" +
                       std::to_string(written) + "</Ustrd>\n            </RmtInf>\n          </TxDtls>\n"
                       "        </NtryDtls>\n      </Ntry>\n";
        }
        out += "    <Stmt>\n      <Id>" + std::to_string(s + 1) + "</Id>\n      <ElctrncSeqNb>" + std::to_string(s + 1) +
               "</ElctrncSeqNb>\n      <CreDtTm>" + date + "T06:00:00.000</CreDtTm>\n      <Acct>\n        <Id>\n"
               "          <IBAN>NL69INGB0123456789</IBAN>\n        </Id>\n        <Ccy>EUR</Ccy>\n        <Svcr>\n"
               "          <FinInstnId>\n            <BIC>INGBNL2A</BIC>\n          </FinInstnId>\n        </Svcr>\n"
               "      </Acct>\n";
        out += balance("OPBD", opening, date);
        out += balance("CLBD", running, date);
        out += entries;
        out += "    </Stmt>\n";
    }
    out += "  </BkToCstmrStmt>\n</Document>\n";
    return out;
}

// Runs the server on the work directory itself, where run() puts the large ledger.
// statement_memory calls start_bench_server directly, as its servers work in a directory of their
// own.
std::optional<BenchServer> start_server(const Options& o, const std::string& admin_password) {
    return start_bench_server(o.server, o.workdir, admin_password);
}

// Runs raw SQL on the database file (before the server starts).
bool sql(const fs::path& file, const std::string& text) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    char* error = nullptr;
    // sqlite3_exec stops at the first statement that fails. For a text wrapped in BEGIN and COMMIT
    // the COMMIT is then not reached, and closing the connection rolls everything back, so the
    // database gets the whole set-up or none of it.
    const bool ok = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "sql failed: %s\n", error != nullptr ? error : "?");
    // SQLite allocates the message, so it has to be released with sqlite3_free, which does nothing
    // for a null pointer.
    sqlite3_free(error);
    sqlite3_close(db);
    return ok;
}

using Upload = TimedReply;

// Posts content as a multipart form and returns the status, the time and the start of the reply.
// The caller has to check the status, as a refused upload comes back as an ordinary result.
Upload upload(std::uint16_t port, const Headers& auth, const std::string& target, const std::string& content,
              const std::string& file_name) {
    Headers headers = auth;
    // The boundary named here has to be the one that multipart() writes between the parts, or the
    // server cannot split the body.
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=BenchBoundary");
    // The form body is an argument, so it is built before timed_request is entered. The long
    // timeout leaves room for the largest imports.
    Upload out = timed_request(port, "POST", target, multipart(content, file_name), headers, 1800s);
    // Keeps enough of the reply for the FAILED line that report prints. The min matters because
    // resize would otherwise pad a shorter body with null characters.
    if (out.status != 0) out.body.resize(std::min<std::size_t>(out.body.size(), 300));
    return out;
}

// Only status 200 counts as success. The result is for the caller's overall verdict, while the
// time is printed for a reader and judged separately by ratio.
bool report(const char* what, const Upload& u) {
    if (u.status != 200) {
        std::printf("  %-58s FAILED %d %s\n", what, u.status, u.body.c_str());
        return false;
    }
    std::printf("  %-58s %9.0f ms\n", what, u.ms);
    std::fflush(stdout);
    return true;
}

// Compares two timings for the reader only: MISSED is printed but does not change the exit status.
// 900 ms against 500 ms gives 1.80x and ok.
void ratio(const char* what, const Upload& large, const Upload& small) {
    // The floor of 1 ms avoids a division by zero and keeps a tiny timing from inflating the
    // ratio.
    const double r = large.ms / std::max(small.ms, 1.0);
    std::printf("  %-58s %9.2fx   (target <= 2x) %s\n", what, r, r <= 2.0 ? "ok" : "MISSED");
}

// The lines a file of `mib` MiB holds, from two samples: what a line adds and what the file
// holds besides (headers, and the days of a statement, which a small sample overweighs).
template <class Make>
std::int64_t lines_for(int mib, Make&& make) {
    // Two samples are needed to tell the cost of a line from the fixed part. If they came to
    // 250,000 and 4,250,000 bytes, a line would cost 4,000,000 / 20,000 = 200 bytes and the fixed
    // part would be 50,000, so 1 MiB would hold (1,048,576 - 50,000) / 200 = 4,992 lines.
    const double few = static_cast<double>(make(1000).size());
    const double many = static_cast<double>(make(21000).size());
    const double per_line = (many - few) / 20000.0;
    // Line numbers get longer as a file grows, so the measured cost per line can exceed that of
    // the first 1,000 lines and make this difference negative; it then counts as 0.
    const double fixed = std::max(0.0, few - 1000.0 * per_line);
    // At least 1,000 lines are returned, so a small size in a format with long lines can give a
    // larger file than asked for. statement_memory therefore reports and judges by the real size
    // of the content.
    return std::max<std::int64_t>(
        1000, static_cast<std::int64_t>((static_cast<double>(mib) * 1024.0 * 1024.0 - fixed) / per_line));
}

// Peak memory of one statement upload: each file goes to a server of its own (started on the
// same database), so that its peak is the upload's and not an earlier one's.
bool statement_memory(const Options& o) {
    const fs::path dir = o.workdir / "statements";
    std::error_code ec;
    // Clears what an earlier run left, so the first server starts on an empty directory and takes
    // the password made below.
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    std::printf("\nStatement upload peak memory (server peak RSS across the upload; target: file x 4 + 128 MiB)\n");
    std::printf("  %-10s %8s %9s %9s %9s %9s %7s %9s\n", "format", "file MiB", "lines", "ms", "idle MiB",
                "peak MiB", "x file", "target");
    std::fflush(stdout);
    // One statement format: its label in the table, the name the file is uploaded under, and a
    // maker that turns a number of lines into the file's content. lines_for calls the same maker
    // for its samples.
    struct Kind {
        const char* name;
        const char* file_name;
        std::function<std::string(std::int64_t)> make;
    };
    const std::vector<Kind> kinds = {
        {"MT940", "ing.sta", [](std::int64_t n) { return ing_mt940(static_cast<int>(n), 365); }},
        {"ING CSV", "ing.csv", [](std::int64_t n) { return ing_csv(n, "m"); }},
        {"CAMT.053", "ing.xml", [](std::int64_t n) { return camt053_file(n, 365); }},
    };
    bool ok = true;
    // The first start seeds the administrator; the later servers open the same database.
    std::random_device rd;
    const std::string password = "bench-" + std::to_string(rd()) + std::to_string(rd());
    for (const int mib : o.statement_mib) {
        for (const auto& kind : kinds) {
            const std::int64_t lines = lines_for(mib, kind.make);
            std::string content = kind.make(lines);
            const double file_mib = static_cast<double>(content.size()) / (1024.0 * 1024.0);
            auto server = start_bench_server(o.server, dir, password);
            if (!server) {
                std::fprintf(stderr, "the server did not start; see %s\n", dir.c_str());
                // A server that does not start, or a login that fails, ends the whole measurement,
                // whereas a refused upload below only marks the run as failed and goes on with the
                // next file.
                return false;
            }
            HttpClient client(server->port, 60s);
            const auto login = bench_login(client, password);
            if (!login) return false;
            const pid_t pid = server->process->pid();
            // Resident memory after the login and before the upload, shown so the reader can see
            // how much of the peak was there already. The status values are in KiB, hence the
            // division by 1024.
            const double idle = static_cast<double>(proc_status_kib(pid, "VmRSS:")) / 1024.0;
            const Upload u = upload(server->port, *login, "/api/v1/bank/parse?company_id=default", content,
                                    kind.file_name);
            // VmHWM is the highest resident size since the process started and does not go down
            // again, which is why every file needs a new server. It has to be read before stop(),
            // as the process's status goes away with it.
            const double peak = static_cast<double>(proc_status_kib(pid, "VmHWM:")) / 1024.0;
            server->process->stop();
            content.clear();
            content.shrink_to_fit();
            if (u.status != 200) {
                std::printf("  %-10s FAILED %d %s\n", kind.name, u.status, u.body.c_str());
                ok = false;
                continue;
            }
            // A file of 25 MiB may take the server to 228 MiB, one of 70 MiB to 408 MiB. Exceeding
            // this prints MISSED but leaves ok as it was.
            const double target = file_mib * 4.0 + 128.0;
            std::printf("  %-10s %8.1f %9lld %9.0f %9.0f %9.0f %7.1f %9.0f %s\n", kind.name, file_mib,
                        static_cast<long long>(lines), u.ms, idle, peak, peak / file_mib, target,
                        peak <= target ? "ok" : "MISSED");
            std::fflush(stdout);
        }
    }
    return ok;
}

int run(const Options& o) {
    std::error_code ec;
    fs::create_directories(o.workdir, ec);
    // This mode needs no large ledger, so it leaves before the generation.
    if (o.statements_only) return statement_memory(o) ? 0 : 1;
    const fs::path db_file = o.workdir / "ledger.db";
    std::printf("Generating %lld entries into %s ...\n", static_cast<long long>(o.entries), db_file.c_str());
    std::fflush(stdout);
    auto ledger = generate_ledger(db_file, o.entries);
    if (!ledger) {
        std::fprintf(stderr, "generation failed: %s\n", ledger.error().to_string().c_str());
        return 1;
    }
    std::printf("  %lld lines generated\n", static_cast<long long>(ledger->lines));
    // A year's relations, and the receivables and payables of every year as invoices of
    // theirs (most settled, so the open ones are a part of what was booked); two small
    // companies beside it.
    std::string setup = "BEGIN;";
    // The ids R0 to R2004 have to cover every result of transaction_id % 2005 in the update below:
    // transaction 4011 is given relation R1 and invoice F4011.
    for (int r = 0; r < 2005; ++r) {
        setup += "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R" + std::to_string(r) +
                 "', 'Relatie " + std::to_string(r) + "');";
    }
    // Nine invoices in ten are paid within their own booking: a line that settles the
    // receivable or payable and one on the bank, so the booking stays in balance.
    setup +=
        "UPDATE transaction_lines SET relation_id = 'R' || (transaction_id % 2005), invoice_ref = 'F' || "
        "transaction_id WHERE company_id = 'default' AND account_id IN ('1300', '1600');"
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
        "amount, debit_credit, relation_id, invoice_ref) SELECT company_id, transaction_id, 10, account_id, "
        "effective_date, 'Betaling', amount, CASE debit_credit WHEN 'Debit' THEN 'Credit' ELSE 'Debit' END, "
        "relation_id, invoice_ref FROM transaction_lines WHERE company_id = 'default' AND account_id IN ('1300', "
        "'1600') AND transaction_id % 10 <> 0;"
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
        "amount, debit_credit) SELECT company_id, transaction_id, 11, '1000', effective_date, 'Betaling', amount, "
        "CASE debit_credit WHEN 'Debit' THEN 'Credit' ELSE 'Debit' END FROM transaction_lines WHERE company_id = "
        "'default' AND line_nr = 10;"
        "INSERT INTO companies (id, name) VALUES ('small-csv', 'Klein CSV'), ('small-mt940', 'Klein MT940');"
        "COMMIT;";
    if (!sql(db_file, setup)) return 1;

    std::random_device rd;
    const std::string password = "bench-" + std::to_string(rd()) + std::to_string(rd());
    auto server = start_server(o, password);
    if (!server) {
        std::fprintf(stderr, "the server did not start; see %s\n", o.workdir.c_str());
        return 1;
    }
    HttpClient client(server->port, 60s);
    const auto login = bench_login(client, password);
    if (!login) return 1;
    const Headers& auth = *login;
    const pid_t pid = server->process->pid();
    // Collects failures without stopping, so one refused upload does not cost the figures of the
    // later steps.
    bool ok = true;

    std::printf("\nAudit-file import (XAF, 10k lines)\n");
    const std::string xaf = xaf_file(10'000, "Bench BV");
    // The set-up inserts no company fresh-xaf, unlike the small companies used further on. The
    // same file content goes into both imports, so their ratio reflects the company and not the
    // file.
    const Upload xaf_small = upload(server->port, auth, "/api/v1/xaf/import?company_id=fresh-xaf", xaf, "a.xaf");
    // report stands to the left of && so that it runs and prints even when an earlier step has
    // failed.
    ok = report("into a fresh company", xaf_small) && ok;
    const Upload xaf_large = upload(server->port, auth, "/api/v1/xaf/import?company_id=default", xaf, "a.xaf");
    ok = report("into the company of ~100k lines", xaf_large) && ok;
    ratio("large / fresh", xaf_large, xaf_small);

    std::printf("\nStatement upload (ING CSV, 20k lines)\n");
    const Upload csv_small =
        upload(server->port, auth, "/api/v1/bank/parse?company_id=small-csv", ing_csv(20'000, "s"), "ing.csv");
    ok = report("into a company with an empty inbox", csv_small) && ok;
    // Five files of 20,000 lines make up the 100k lines of the next measurement. Each has its own
    // tag, as does the measured file after them, so that no upload repeats lines of an earlier
    // one.
    for (int i = 0; i < 5; ++i) {
        const Upload fill = upload(server->port, auth, "/api/v1/bank/parse?company_id=default",
                                   ing_csv(20'000, "fill" + std::to_string(i)), "ing.csv");
        ok = report(("filling the large inbox, " + std::to_string((i + 1) * 20) + "k lines").c_str(), fill) && ok;
    }
    const Upload csv_large =
        upload(server->port, auth, "/api/v1/bank/parse?company_id=default", ing_csv(20'000, "x"), "ing.csv");
    ok = report("into the company whose inbox holds 100k lines", csv_large) && ok;
    ratio("large / fresh", csv_large, csv_small);

    std::printf("\nStatement upload (ING MT940, 1,000 lines in 334 daily statements)\n");
    const std::string mt940 = ing_mt940(1000, 334);
    const Upload mt_small = upload(server->port, auth, "/api/v1/bank/parse?company_id=small-mt940", mt940, "ing.sta");
    ok = report("into a small company", mt_small) && ok;
    // By now this company has also been sent the six CSV files above, so the figure covers a large
    // ledger and a large inbox together.
    const Upload mt_large = upload(server->port, auth, "/api/v1/bank/parse?company_id=default", mt940, "ing.sta");
    ok = report("into the company of ~100k lines", mt_large) && ok;
    ratio("large / small", mt_large, mt_small);

    if (o.large) {
        std::printf("\nA 100k-line XAF import with bookings of another company beside it\n");
        const std::string big = xaf_file(100'000, "Groot BV");
        // The peak so far includes all the uploads before this one. As it cannot fall, the figure
        // printed after the import shows the import's own peak only if that is higher.
        std::printf("  file: %.1f MiB; server peak RSS before: %.0f MiB\n", static_cast<double>(big.size()) / (1024.0 * 1024.0),
                    static_cast<double>(proc_status_kib(pid, "VmHWM:")) / 1024.0);
        // The flag is read by the booking thread while this one writes it, so it is atomic. waits
        // and failed can be plain because only the booking thread touches them until join()
        // returns.
        std::atomic<bool> importing{true};
        std::vector<double> waits;
        int failed = 0;
        // Books one entry after another while the import runs, to show how long other work has to
        // wait for it. It has a client of its own with a long timeout, so that a booking held up
        // by the import is measured and not cut off.
        std::thread booker([&] {
            HttpClient booking(server->port, 600s);
            for (std::int64_t n = 1; importing.load(); ++n) {
                const auto start = Clock::now();
                auto r = booking.request("POST", "/api/v1/journals/book", booking_body(n), auth);
                // Refused bookings are timed as well. They are only counted and shown, and do not
                // affect the exit status.
                waits.push_back(ms_since(start));
                if (!r || (r->status != 200 && r->status != 201)) ++failed;
                std::this_thread::sleep_for(50ms);
            }
        });
        const Upload large = upload(server->port, auth, "/api/v1/xaf/import?company_id=groot", big, "groot.xaf");
        // The flag has to fall before join(), or the thread would go on booking and join() would
        // never return. A booking already under way is still finished and counted.
        importing = false;
        booker.join();
        ok = report("import", large) && ok;
        // An import that ends very early can leave waits empty, and then max_element would return
        // the end iterator, which must not be dereferenced.
        std::printf("  %-58s %9.0f ms (%zu bookings, %d refused)\n", "longest booking of another company meanwhile",
                    waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end()), waits.size(), failed);
        std::printf("  %-58s %9.0f MiB\n", "server peak RSS after", static_cast<double>(proc_status_kib(pid, "VmHWM:")) / 1024.0);
    }
    // Stopped first so that this server does not compete with the ones that statement_memory
    // starts.
    server->process->stop();
    // The call stands first so that the memory figures are produced even after an earlier failure.
    ok = statement_memory(o) && ok;
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace vorandel::bench

// Gives 0 when every step worked, even if a target was missed, and 1 when a step failed or an
// exception reached this point.
int main(int argc, char** argv) {
    try {
        return vorandel::bench::run(vorandel::bench::parse_options(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
