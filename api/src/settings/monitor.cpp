// The system monitor: the process, the machine, the database file, the uptime, the
// last recorded backup and the last refused restore, read afresh for every request.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "vorandel/api/settings/settings.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sql_identifiers.hpp"

namespace vorandel::api::settings {

namespace {

// Every name here costs one full COUNT(*) per request, and the reply lists the tables in this
// order.
constexpr std::string_view kCountedTables[] = {
    "transactions",      "transaction_lines",    "ledger_accounts", "relations", "journals",     "vat_codes",
    "documents",         "mailbox_messages",     "audit_log",       "users",     "user_invites", "approval_rules",
    "approval_requests", "transaction_questions"};

// The zeros are what the reply shows when the matching /proc file cannot be read or parsed.
struct ProcessFigures {
    std::uint64_t rss = 0;
    std::uint64_t vsz = 0;
    double cpu_pct = 0.0;
};

// Streams to the end instead of asking for the size first, because files under /proc report a size
// of 0. A file that cannot be opened gives an empty string, which the parsers here treat as no
// data.
std::string read_text(const char* path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

ProcessFigures process_figures() {
    ProcessFigures f;
    const long page = ::sysconf(_SC_PAGESIZE);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    {
        std::istringstream statm(read_text("/proc/self/statm"));
        std::uint64_t size = 0, resident = 0;
        // statm counts in pages, total size first and resident size second. With 4096-byte pages,
        // 2500 resident pages become 10240000 bytes. Both numbers must parse, or both figures stay
        // 0.
        if (statm >> size >> resident) {
            f.vsz = size * static_cast<std::uint64_t>(page);
            f.rss = resident * static_cast<std::uint64_t>(page);
        }
    }
    // Processor use since the process started: its CPU time over its age.
    const std::string stat = read_text("/proc/self/stat");
    // The process name stands in parentheses and may itself hold spaces or a ')', so only the last
    // ')' reliably marks its end.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && ticks > 0) {
        // Skips the ')' and the space after it, which makes fields[0] field 3 of the file. Field n
        // is therefore fields[n - 3]: utime, field 14, is fields[11].
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> fields;
        std::string field;
        while (rest >> field)
            fields.push_back(field);
        // After the name: state is field 3; utime 14, stime 15, starttime 22 (1-based).
        if (fields.size() > 19) {
            try {
                const double utime = std::stod(fields[11]);
                const double stime = std::stod(fields[12]);
                const double start = std::stod(fields[19]);
                std::istringstream up(read_text("/proc/uptime"));
                double uptime = 0;
                if (up >> uptime) {
                    // The start time is in ticks since boot and the uptime in seconds since boot,
                    // so their difference is the age. With 100 ticks per second, start 50000 and
                    // uptime 1500, the age is 1000 s; 5000 ticks of CPU time are 50 s, giving 5
                    // percent. Several busy threads can push the result above 100.
                    const double age = uptime - start / static_cast<double>(ticks);
                    if (age > 0) f.cpu_pct = (utime + stime) / static_cast<double>(ticks) / age * 100.0;
                }
            } catch (const std::exception&) {
                f.cpu_pct = 0.0;
            }
        }
    }
    return f;
}

// The key includes its colon, as in "MemTotal:", so that a longer name with the same beginning
// does not match. Values are in units of 1024 bytes: 16384 becomes 16777216. An absent key gives
// 0.
std::uint64_t meminfo_bytes(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key)) continue;
        std::istringstream fields(line.substr(key.size()));
        std::uint64_t kib = 0;
        if (fields >> kib) return kib * 1024;
    }
    return 0;
}

std::uint64_t physical_cores() {
    std::istringstream in(read_text("/proc/cpuinfo"));
    std::string line;
    // Hardware threads of one core repeat the same pair of ids, so the set counts them once: 8
    // entries on a 4-core chip with two threads each leave 4 pairs. The physical id is part of the
    // pair because core ids start over on each socket.
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key(trim_ascii_space(line.substr(0, colon)));
        const std::string value(trim_ascii_space(line.substr(colon + 1)));
        // Remembered until the next one, as the "core id" line that follows in the same block
        // needs it.
        if (key == "physical id") physical = value;
        if (key == "core id") cores.emplace(physical, value);
    }
    if (!cores.empty()) return cores.size();
    // Some architectures list no core ids; the number of online logical processors then stands in.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint64_t>(online) : 0;
}

std::string os_description() {
    std::string pretty;
    std::istringstream in(read_text("/etc/os-release"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("PRETTY_NAME=")) {
            pretty = line.substr(12);
            // The length check keeps a value that is a single quote mark from being taken as both
            // the opening and the closing one.
            if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"') {
                pretty = pretty.substr(1, pretty.size() - 2);
            }
        }
    }
    utsname name{};
    std::string kernel;
    if (::uname(&name) == 0) kernel = std::string(name.sysname) + " " + name.release;
    if (pretty.empty() && kernel.empty()) return "unknown";
    if (pretty.empty()) return kernel;
    if (kernel.empty()) return pretty;
    // Gives for example "Linux 6.1.0 (Debian GNU/Linux 12)"; the returns above cover the cases
    // where one half or both are missing.
    return kernel + " (" + pretty + ")";
}

// A file that does not exist counts as 0 bytes, which is normal for the -wal and -shm files when
// no connection has the database open.
std::uint64_t file_bytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// A signed 64-bit decimal: optional "+" or "-" and digits; 0 otherwise.
std::int64_t parse_signed(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        // Checked before multiplying: a value of at most 922337203685477580 times ten plus 9 still
        // fits in 64 unsigned bits, so the exact limit can be tested afterwards.
        if (value > (static_cast<std::uint64_t>(INT64_MAX) + 1) / 10) return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The negative side reaches one further, so "-9223372036854775808" is accepted while the
        // same digits without the sign give 0.
        if (value > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return 0;
    }
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

Json text_or_null(const std::string& value) { return value.empty() ? Json(nullptr) : Json(value); }

}  // namespace

Json monitor_status(const AppState& state) {
    storage::Pool& pool = *state.pool;
    const ProcessFigures proc = process_figures();
    Json process = Json::object();
    process["pid"] = static_cast<std::uint64_t>(::getpid());
    process["rss_bytes"] = proc.rss;
    process["vsz_bytes"] = proc.vsz;
    // JSON has no notation for infinity or NaN, so such a figure is sent as null.
    process["cpu_pct"] = std::isfinite(proc.cpu_pct) ? Json(proc.cpu_pct) : Json(nullptr);

    // Read once, so that both memory figures come from the same snapshot.
    const std::string meminfo = read_text("/proc/meminfo");
    Json system = Json::object();
    system["total_ram_bytes"] = meminfo_bytes(meminfo, "MemTotal:");
    system["available_ram_bytes"] = meminfo_bytes(meminfo, "MemAvailable:");
    system["cpu_cores"] = physical_cores();
    system["os"] = os_description();

    std::string path = "./data/vorandel.db";
    // The default path stays unless DATABASE_URL is valid UTF-8 and starts with "sqlite:";
    // "sqlite:/srv/a.db" gives "/srv/a.db". The encoding matters because the path goes into the
    // reply, and the JSON library refuses to serialise invalid UTF-8.
    if (const char* raw = std::getenv("DATABASE_URL"); raw == nullptr || !is_valid_utf8(raw)) {
        path = "./data/vorandel.db";
    } else if (std::string_view url(raw); url.size() >= 7 && url.starts_with("sqlite:")) {
        path = std::string(url.substr(7));
    }
    const std::uint64_t db_bytes = file_bytes(path);
    // SQLite names its write-ahead log and shared-memory file by appending these suffixes to the
    // full database file name.
    const std::uint64_t wal_bytes = file_bytes(path + "-wal");
    const std::uint64_t shm_bytes = file_bytes(path + "-shm");
    Json database = Json::object();
    database["path"] = path;
    database["db_bytes"] = db_bytes;
    database["wal_bytes"] = wal_bytes;
    database["shm_bytes"] = shm_bytes;
    database["total_bytes"] = db_bytes + wal_bytes + shm_bytes;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        database["modified"] = format_rfc3339(
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
    } else {
        database["modified"] = nullptr;
    }
    Json tables = Json::array();
    for (auto table : kCountedTables) {
        // Each count is a separate call on the pool, so under concurrent writes the numbers need
        // not belong to one moment.
        auto rows = storage::with_connection<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
            // A table name cannot be bound as a statement parameter, so it is quoted into the
            // text.
            SQLite::Statement q(db, "SELECT COUNT(*) FROM " + storage::quote_sql_identifier(table));
            return q.executeStep() ? q.getColumn(0).getInt64() : 0;
        });
        Json entry = Json::object();
        entry["table"] = table;
        // A count that fails is reported as 0 and does not stop the rest of the reply.
        entry["rows"] = rows.value_or(0);
        tables.push_back(std::move(entry));
    }
    database["tables"] = std::move(tables);

    // These settings are always read under the company id "default", whichever administration is
    // in use.
    const auto setting = [&](std::string_view key, std::string_view fallback) {
        return storage::load_setting_or_default(pool, "default", key, fallback);
    };
    Json backup = Json::object();
    // The empty fallback turns into null, so a backup that was never recorded differs visibly from
    // one with a value.
    backup["last_at"] = text_or_null(setting("monitor.last_backup_at", ""));
    backup["last_bytes"] = parse_signed(setting("monitor.last_backup_bytes", "0"));
    backup["last_duration_ms"] = parse_signed(setting("monitor.last_backup_duration_ms", "0"));
    backup["last_status"] = text_or_null(setting("monitor.last_backup_status", ""));
    // Only the exact text "true" counts; "1" or "TRUE" gives false.
    backup["last_encrypted"] = setting("monitor.last_backup_encrypted", "false") == "true";

    // The last staged restore that start-up refused and kept aside.
    Json restore = Json::object();
    restore["last_rejected_at"] = text_or_null(setting("monitor.restore_rejected_at", ""));
    restore["last_rejected_file"] = text_or_null(setting("monitor.restore_rejected_file", ""));
    restore["last_rejected_reason"] = text_or_null(setting("monitor.restore_rejected_reason", ""));

    const auto now = std::chrono::system_clock::now();
    Json reply = Json::object();
    reply["process"] = std::move(process);
    reply["system"] = std::move(system);
    reply["database"] = std::move(database);
    // Clamped before the unsigned cast: if the clock was set back, an uptime of -5 would otherwise
    // appear as 18446744073709551611.
    reply["uptime_seconds"] = static_cast<std::uint64_t>(std::max<std::int64_t>(uptime_seconds(state, now), 0));
    reply["version"] = kVersion;
    reply["backup"] = std::move(backup);
    reply["restore"] = std::move(restore);
    reply["timestamp"] = format_rfc3339(std::chrono::system_clock::now());
    return reply;
}

}  // namespace vorandel::api::settings
