#include "vorandel/web/startup.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/mail.hpp"
#include "vorandel/api/router.hpp"
#include "vorandel/api/routes/mobile_capture.hpp"
#include "vorandel/api/settings/restart_successor.hpp"
#include "vorandel/api/settings/settings.hpp"
#include "vorandel/api/xaf/xaf.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/storage/backup_files.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/integrity.hpp"
#include "vorandel/api/currency/rate_service.hpp"
#include "vorandel/storage/seeds.hpp"
#include "vorandel/api/currency/line_counts.hpp"
#include "vorandel/storage/sqlite_process.hpp"
#include "vorandel/storage/temp_names.hpp"
#include "vorandel/web/background.hpp"
#include "vorandel/web/config.hpp"
#include "vorandel/web/file_service.hpp"
#include "vorandel/web/first_admin.hpp"
#include "vorandel/web/http_shell.hpp"
#include "vorandel/web/logging.hpp"
#include "vorandel/web/server_router.hpp"

namespace vorandel::web {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultDatabaseUrl = "sqlite:./data/vorandel.db";

fs::path folder_setting(const char* variable, const std::optional<fs::path>& exe_dir, const char* beside_exe,
                        const char* fallback) {
    if (auto v = env_text(variable)) return fs::path(*v);
    std::error_code ec;
    if (exe_dir && fs::exists(*exe_dir / beside_exe, ec)) return *exe_dir / beside_exe;
    return fs::path(fallback);
}

// Moves `from` to `to` together with its -wal and -shm companions.
std::error_code move_with_companions(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return ec;
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path companion = from.string() + suffix;
        std::error_code exists_ec;
        if (fs::exists(companion, exists_ec)) {
            std::error_code move_ec;
            fs::rename(companion, to.string() + suffix, move_ec);
            if (move_ec) fs::remove(companion, move_ec);
        }
    }
    return {};
}

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// `stem` + ".db" in the folder, or `stem` + "_<n>.db" when that name is taken.
fs::path free_name(const fs::path& folder, const std::string& stem) {
    fs::path candidate = folder / (stem + ".db");
    std::error_code ec;
    for (int n = 2; fs::exists(candidate, ec) && n < 1000; ++n) {
        candidate = folder / (stem + "_" + std::to_string(n) + ".db");
    }
    return candidate;
}

constexpr std::size_t kMaxUploadBody = 25 * 1024 * 1024;
// A restore by upload where the free space of its folders cannot be read.
constexpr std::size_t kFallbackBackupUploadBody = std::size_t{1} << 30;
// A client's document upload: several files of up to 25 MiB each in one form.
constexpr std::size_t kMaxClientUploadBody = std::size_t{100} * 1024 * 1024;

// The free space of a folder and the file system it is on; nullopt when it cannot be read.
struct FolderSpace {
    std::uint64_t free = 0;
    dev_t device = 0;
};
std::optional<FolderSpace> folder_space(const fs::path& folder) {
    struct statvfs fs_stat {};
    struct stat folder_stat {};
    if (::statvfs(folder.c_str(), &fs_stat) != 0 || ::stat(folder.c_str(), &folder_stat) != 0) return std::nullopt;
    return FolderSpace{static_cast<std::uint64_t>(fs_stat.f_bavail) * fs_stat.f_frsize, folder_stat.st_dev};
}

// A backup restored by upload may be as large as any backup the system makes: it is
// bounded only by the free space of the two folders it is written to, the temporary
// folder its upload is spooled to and the database folder the restore copies it into.
// Where both are one file system, that space holds both copies. A larger upload is
// refused before any of it is read, with the limit and the free space in the answer.
BodyLimit restore_upload_limit() {
    const fs::path temp = storage::temp_folder();
    const fs::path database = api::settings::database_file_path();
    const fs::path restore = database.parent_path().empty() ? fs::path(".") : database.parent_path();
    const auto temp_space = folder_space(temp);
    const auto restore_space = folder_space(restore);
    if (!temp_space || !restore_space) return kFallbackBackupUploadBody;
    const auto capped = [](std::uint64_t bytes) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::size_t>::max()));
    };
    const std::string prefix = "Failed to buffer the request body: length limit exceeded (limit ";
    if (temp_space->device == restore_space->device) {
        const std::uint64_t limit = temp_space->free / 2;
        return BodyLimit(capped(limit), prefix + std::to_string(limit) + " bytes; free space " +
                                            std::to_string(temp_space->free) + " bytes in the temporary folder " +
                                            temp.string() + " and the database folder " + restore.string() +
                                            ", one disk holding both copies)");
    }
    const std::uint64_t limit = std::min(temp_space->free, restore_space->free);
    return BodyLimit(capped(limit), prefix + std::to_string(limit) + " bytes; free space " +
                                        std::to_string(temp_space->free) + " bytes in the temporary folder " +
                                        temp.string() + ", " + std::to_string(restore_space->free) +
                                        " bytes in the database folder " + restore.string() + ")");
}

// The largest body the listener reads for a request, judged from its head: 2 MiB for JSON
// and everything else that is not an upload, 25 MiB for a file upload to the API (a
// multipart form or another non-JSON type), more for the uploads named below (a backup
// to restore: what its folders have room for). An upload is held to 2 MiB as well until
// the request names its caller, so nobody unknown makes the server take in 25 MiB.
BodyLimit request_body_limit(const api::AppState& state, const api::Request& head) {
    if (head.method != "POST" && head.method != "PUT" && head.method != "PATCH") return api::kMaxJsonBody;
    if (!head.path.starts_with("/api/")) return api::kMaxJsonBody;
    const std::string type = ascii_lower(trim_ascii_space(head.header("content-type").value_or("")));
    if (type.empty() || api::is_json_content_type(type) || type.starts_with("application/x-www-form-urlencoded")) {
        return api::kMaxJsonBody;
    }
    if (!head.header("x-session-id") && !head.header("authorization")) return api::kMaxJsonBody;
    // The largest upload is taken only from an administrator who may restore: the
    // session is checked before any of the body is read.
    if (head.path == "/api/v1/settings/backup/restore" &&
        api::require_global_permission(state, head.headers, "admin.settings")) {
        return restore_upload_limit();
    }
    // Bodies above the ordinary upload size go to a file (spool_bodies_above) and the
    // route reads the form one part at a time.
    // The larger size is taken only from a caller who may upload to the named company.
    if (head.path == "/api/v1/client/upload") {
        const std::string company(trim_unicode_space(head.query_param("company_id").value_or("")));
        if (api::require_company_permission(state, head.headers, company.empty() ? "default" : company,
                                            "client.upload")) {
            return kMaxClientUploadBody;
        }
    }
    // An audit file or a bank statement file of a year (up to 256 MiB with its form around
    // it), taken only from a caller who may import into the named company; the audit
    // file's preview names no company and is taken from a caller with a company to work on.
    if (head.path == "/api/v1/xaf/import" || head.path == "/api/v1/xaf/peek" || head.path == "/api/v1/bank/parse") {
        const std::string company(trim_unicode_space(head.query_param("company_id").value_or("")));
        const std::optional<std::string> named = company.empty() ? std::nullopt : std::optional(company);
        const bool may = head.path == "/api/v1/xaf/peek"
                             ? api::ensure_company_access(state.pool, head.headers, named).has_value()
                             : api::ensure_company_write_access(
                                   state, head.headers, named,
                                   head.path == "/api/v1/bank/parse" ? "bank.import" : "booking.create")
                                   .has_value();
        if (may) return api::xaf::kMaxUploadFormBytes;
    }
    // A document or a receipt to read of the largest size with its form around it reaches
    // the route, which answers a larger file itself; a phone capture holds one file of at
    // most 10 MiB.
    if (head.path == "/api/v1/documents" || head.path == "/api/v1/documents/" || head.path == "/api/v1/ocr/extract") {
        return kMaxUploadBody + (1 << 20);
    }
    if (head.path == "/api/v1/mobile-capture") return api::kMaxMobileCaptureBody;
    return kMaxUploadBody;
}

HttpShellOptions shell_options(const api::AppState& state) {
    HttpShellOptions options;
    options.body_limit = [&state](const api::Request& head) { return request_body_limit(state, head); };
    // A body that may be larger than an ordinary upload (a backup to restore, a year's
    // audit or statement file, a client's documents) goes to a file.
    options.spool_bodies_above = kMaxUploadBody;
    // The listener's own refusals carry the same fixed headers as every routed answer.
    options.decorate_refusal = [](api::Response& response) {
        response.set_header_if_absent("cache-control", kDefaultCacheControl);
        apply_security_headers(response);
    };
    return options;
}

// One set of books, one server: an exclusive lock, held by the kernel for as long as the
// descriptor stays open, on a file beside the database ("<database>.lock"). The database
// file itself is no place for it: a restore renames it. The file holds the id of the
// process that holds the lock and stays when it ends; the next start locks it anew. The
// descriptor is not inherited by programs the server starts, so the lock ends with the
// server's process, a kill included.
class BooksLock {
public:
    BooksLock() = default;
    explicit BooksLock(int fd) : fd_(fd) {}
    BooksLock(BooksLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    BooksLock& operator=(BooksLock&& other) noexcept {
        if (this != &other) {
            release();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    BooksLock(const BooksLock&) = delete;
    BooksLock& operator=(const BooksLock&) = delete;
    ~BooksLock() { release(); }

private:
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// The process id written in a lock file, when it holds one.
std::optional<pid_t> lock_holder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    long pid = 0;
    const auto parsed = std::from_chars(text, text + n, pid);
    if (parsed.ec != std::errc{} || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Takes the books' lock before anything of them is touched. A start that finds it held
// stops at once, naming the database and the process that holds it. The successor of a
// restart waits up to `wait_for_predecessor` for its predecessor to end first. The id in
// the file is written just after the lock is taken: a holder whose id is not there yet (or
// names an ended process) is asked again for a moment.
std::expected<BooksLock, StartupFailure> lock_books(const fs::path& database,
                                                    std::chrono::milliseconds wait_for_predecessor) {
    const fs::path lock_file = database.string() + ".lock";
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return std::unexpected(StartupFailure{"Failed to lock the database",
                                              database.string() + ": " + lock_file.string() + ": " +
                                                  os_error_text(std::error_code(errno, std::generic_category()))});
    }
    BooksLock lock(fd);
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    constexpr auto kReadHolderFor = std::chrono::seconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            return std::unexpected(StartupFailure{"Failed to lock the database",
                                                  database.string() + ": " + lock_file.string() + ": " +
                                                      os_error_text(std::error_code(errno, std::generic_category()))});
        }
        const auto holder = lock_holder(fd);
        const bool known = holder && process_runs(*holder);
        const auto waited = Clock::now() - started;
        if (waited >= wait_for_predecessor && (known || waited >= wait_for_predecessor + kReadHolderFor)) {
            const std::string who = known ? "process " + std::to_string(*holder) : "another process";
            return std::unexpected(StartupFailure{
                "Database in use by another server",
                database.string() + ": " + who + " holds it (lock file " + lock_file.string() +
                    ")\nThe server did not start and changed nothing: one set of books is served by one server."});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        spdlog::warn("The id of this process could not be written to {}: {}", lock_file.string(),
                     os_error_text(std::error_code(errno, std::generic_category())));
    }
    return lock;
}

class Server final : public RunningServer {
public:
    Server(BooksLock lock, api::AppState state, std::unique_ptr<BackgroundTasks> tasks,
           std::shared_ptr<ServerRouter> router)
        : lock_(std::move(lock)), state_(std::move(state)), tasks_(std::move(tasks)), router_(std::move(router)),
          shell_([r = router_](api::Request& req) { return r->handle(req); }, shell_options(state_)) {}

    ~Server() override { stop(); }

    std::expected<std::uint16_t, std::string> bind(const BindAddress& address, std::uint16_t port) {
        auto bound = shell_.bind(address, port);
        if (bound) port_ = *bound;
        return bound;
    }

    [[nodiscard]] std::uint16_t port() const override { return port_; }
    [[nodiscard]] const api::AppState& state() const override { return state_; }
    bool serve() override { return shell_.serve(); }
    void stop() override {
        shell_.stop();
        if (tasks_) tasks_->stop_all();
    }

private:
    BooksLock lock_;  // let go of last, once everything else has stopped
    api::AppState state_;
    std::unique_ptr<BackgroundTasks> tasks_;
    std::shared_ptr<ServerRouter> router_;
    HttpShell shell_;
    std::uint16_t port_ = 0;
};

// Fixed allocator thresholds instead of glibc's sliding ones: after one large block is
// freed the sliding thresholds keep every later block of that size in the heap and let
// each thread's arena hold its peak for good, so the process grew with every large
// request. Blocks from 256 KiB are mapped on their own and unmapped when freed, and an
// arena gives back free memory above 1 MiB at its end.
void use_fixed_allocator_thresholds() {
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

// Temporary files of company data that a killed process left (an answer, a download, a
// restore or a backup being written, the image of a sealed backup) go at start; those of
// a process that still runs, such as a second server on the same folders, stay.
void sweep_temp_files(std::span<const fs::path> folders) {
    const auto removed = storage::remove_stale_temp_files(folders);
    if (removed.empty()) return;
    std::string names;
    for (const fs::path& path : removed) names += (names.empty() ? "" : ", ") + path.string();
    spdlog::info("Removed temporary files left by stopped processes: {}", names);
}

}  // namespace

DatabaseLocation locate_database() {
    DatabaseLocation loc;
    loc.url = env_text("DATABASE_URL").value_or(kDefaultDatabaseUrl);
    const std::string_view url = loc.url;
    const std::string path = url.starts_with("sqlite:") ? std::string(url.substr(7)) : std::string(url);
    if (url.starts_with("sqlite:./")) {
        std::error_code ec;
        const fs::path parent = fs::path(path).parent_path();
        if (!parent.empty()) fs::create_directories(parent, ec);
    }
    loc.file = path;
    loc.folder = loc.file.parent_path().empty() ? fs::path(".") : loc.file.parent_path();
    loc.pending_restore = loc.folder / "pending_restore.db";
    return loc;
}

std::optional<RejectedRestore> activate_pending_restore(const DatabaseLocation& loc) {
    std::error_code ec;
    if (!fs::exists(loc.pending_restore, ec)) return std::nullopt;

    const std::string stamp = format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d_%H-%M-%S");

    // A damaged or foreign file never replaces the database: the server would fail at
    // every start from then on. It is kept aside for whoever wants to look at it.
    if (auto fault = storage::restore_image_fault(loc.pending_restore)) {
        RejectedRestore rejected{free_name(loc.folder, "rejected_restore_" + stamp), *fault};
        if (auto err = move_with_companions(loc.pending_restore, rejected.kept_as)) {
            spdlog::error("Staged restore {} refused ({}) and it could not be set aside: {}; the current database stays "
                          "live",
                          loc.pending_restore.string(), rejected.reason, os_error_text(err));
            rejected.kept_as.clear();
        } else {
            spdlog::error("Staged restore refused ({}); kept as {}, the current database stays live", rejected.reason,
                          rejected.kept_as.string());
        }
        return rejected;
    }

    const fs::path set_aside = loc.folder / ("pre_restore_" + stamp + ".db");

    if (fs::exists(loc.file, ec)) {
        if (auto err = move_with_companions(loc.file, set_aside)) {
            spdlog::error("Kon huidige database niet opzij zetten: {}", os_error_text(err));
            // Without a kept copy the live database is never replaced.
            return std::nullopt;
        }
        spdlog::info("Huidige database bewaard als {}", set_aside.string());
    } else {
        // Journal files left without their database would be replayed into the restored one.
        for (const char* suffix : {"-wal", "-shm"}) fs::remove(loc.file.string() + suffix, ec);
    }

    fs::rename(loc.pending_restore, loc.file, ec);
    if (ec) {
        spdlog::error("Restore activation failed: {}", os_error_text(ec));
        return std::nullopt;
    }
    spdlog::info("Pending restore geactiveerd — nieuwe live database: {}", loc.file.string());
    return std::nullopt;
}

std::expected<std::unique_ptr<RunningServer>, StartupFailure> start_server(const StartOptions& options) {
    // SQLite's process-wide settings hold only when made before its first use, whatever
    // reads a database first (the schema version below reads through a log left beside
    // it); those that could not be made are reported once logging is set up.
    const std::vector<std::string>& sqlite_settings_not_made = storage::configure_sqlite_process();
    use_fixed_allocator_thresholds();
    // A peer that hangs up while TLS or a plain socket write is under way (a mail or
    // mailbox server, a web service) must fail that one exchange, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // 1. Configuration file, before anything else.
    const auto exe_dir = executable_dir();
    std::error_code cwd_ec;
    const fs::path cwd = fs::current_path(cwd_ec);
    apply_config_env(exe_dir, cwd_ec ? std::nullopt : std::optional<fs::path>(cwd));

    // 2-3. Logging and the start message.
    init_logging();
    spdlog::info("Vorandel v{} starting...", kVersion);
    for (const std::string& text : sqlite_settings_not_made) spdlog::warn("{}", text);

    // 4-5. Database location and a staged restore.
    const DatabaseLocation location = locate_database();

    // One server per set of books: before anything of them is touched, this start takes
    // the books' lock or stops. The successor of a restart gives its predecessor a few
    // seconds to end.
    BooksLock books_lock;
    if (const auto file = storage::database_file_from_url(location.url); file && *file != ":memory:") {
        const bool successor = env_text(api::settings::kRestartOfVariable).has_value();
        ::unsetenv(api::settings::kRestartOfVariable);
        auto locked = lock_books(*file, successor ? std::chrono::seconds(5) : std::chrono::seconds(0));
        if (!locked) {
            spdlog::error("{}", locked.error().text());
            return std::unexpected(locked.error());
        }
        books_lock = std::move(*locked);
    }

    const auto rejected_restore = activate_pending_restore(location);

    // What a killed process left beside the database and in the temporary folder goes
    // first: the image of a sealed backup is as large as the books, and the upgrade below
    // may need its room.
    const fs::path local_folders[] = {storage::temp_folder(), location.folder};
    sweep_temp_files(local_folders);

    // 6-8. Pool, schema, integrity checks. A database of a later build is refused before
    // anything opens it for writing, so it is left exactly as it was.
    if (const auto version = storage::recorded_schema_version(location.file);
        version && *version > storage::newest_migration_number()) {
        return std::unexpected(
            StartupFailure{"Database of a newer version refused",
                           location.file.string() + ": " +
                               storage::newer_schema_text(*version, storage::newest_migration_number())});
    }
    auto pool = storage::open_database(location.url);
    if (!pool) return std::unexpected(StartupFailure{"Failed to connect to database", pool.error().to_string()});
    // The server runs only on books brought up to date whole.
    if (auto migrated = storage::migrate(**pool); !migrated) {
        return std::unexpected(StartupFailure{
            "Failed to bring the database up to date",
            location.file.string() + ": " + migrated.error().to_string() +
                "\nThe server did not start. The next start completes the update once the cause is gone."});
    }
    const fs::path backup_folders[] = {api::settings::backup_directory(**pool)};
    sweep_temp_files(backup_folders);
    if (const auto orphans = storage::check_company_integrity(**pool); orphans != 0) {
        spdlog::warn("Found {} rows with a company_id that no longer matches any company. Review the warnings above.",
                     orphans);
    }

    // 9. The two pseudo-companies.
    if (auto r = storage::ensure_company_row(**pool, "default", "Mijn Administratie"); !r) {
        return std::unexpected(StartupFailure{"Failed to create default company", r.error().to_string()});
    }
    if (auto r = storage::ensure_company_row(**pool, "system", "System"); !r) {
        return std::unexpected(StartupFailure{"Failed to create system company", r.error().to_string()});
    }

    // A refused restore is shown by the monitor until the next one is refused.
    if (rejected_restore) {
        const fs::path& kept = rejected_restore->kept_as.empty() ? location.pending_restore : rejected_restore->kept_as;
        storage::record_rejected_restore(**pool, kept.filename().string(), rejected_restore->reason);
    }

    // 10-12. Seeds; their failures are passed over.
    (void)seed_defaults(*pool);

    // Once per database: the lines that books of an earlier build left without a count in
    // their foreign-currency item's currency get it, at the rates in force now. A failure
    // is logged and the next start tries again.
    if (auto given = api::currency::give_line_counts_once(**pool); !given) {
        spdlog::error("Giving the lines of foreign-currency items their count failed: {}", given.error().to_string());
    } else if (*given) {
        spdlog::info("{} lines of foreign-currency items given their count in the item's currency", **given);
    }

    // The listening address is known before the first administrator and the state:
    // single-user mode is in force only on a loopback bind, and where it is not it creates
    // no administrator either.
    auto address = parse_bind_address(env_text("VORANDEL_BIND").value_or("127.0.0.1"));
    if (!address) {
        return std::unexpected(
            StartupFailure{"VORANDEL_BIND must be a valid IP address (e.g. 127.0.0.1 or 0.0.0.0)", address.error()});
    }
    const bool single_user = single_user_effective(api::single_user_switch_from_env(), *address);

    // 13. First administrator.
    if (auto r = ensure_first_administrator(*pool, location.url, single_user); !r) return std::unexpected(r.error());

    // 14-15. Integrations master key and provider registry.
    auto store = api::integrations::load_or_create_integrations_master_key(*pool);
    if (!store) {
        return std::unexpected(
            StartupFailure{"integraties: master-key initialisatie mislukt", store.error().to_string()});
    }
    auto registry = api::integrations::build_provider_registry();
    auto integrations = std::make_shared<const api::IntegrationsContext>(api::IntegrationsContext{*store, registry});

    // 16. Background tasks.
    TaskContext task_context{location.file, *pool, integrations};
    task_context.send_mail = [](storage::Pool& p, const std::string& to, const std::string& subject,
                                const std::string& body) { return api::send_email(p, to, subject, body); };
    auto tasks = start_background_tasks(task_context);

    const std::uint16_t port = parse_port(env_text("PORT"));

    // The exchange-rate service's address (tests point it at a local fake).
    if (auto refused = api::currency::set_rate_service_base_url(env_text("VORANDEL_FX_BASE_URL"))) {
        spdlog::warn("VORANDEL_FX_BASE_URL ignored: {}", *refused);
    }

    // 17-20. The shared state.
    api::AppState state;
    state.login_limiter = api::new_rate_limiter(5, 15);
    state.action_limiter = api::new_rate_limiter(20, 5);
    state.single_user = single_user;
    if (state.single_user) {
        spdlog::info("Single-user mode enabled (VORANDEL_SINGLE_USER): login screen will be bypassed");
    }
    state.integrations = integrations;
    state.pool = *pool;
    state.started_at = std::chrono::system_clock::now();

    // 21. The HTTP shell.
    auto api_service = api::build_api_router(state, options.extra_routes);
    const fs::path static_dir = folder_setting("STATIC_DIR", exe_dir, "static", "static");
    const fs::path docs_dir = folder_setting("DOCS_DIR", exe_dir, "docs", "docs");
    auto router = std::make_shared<ServerRouter>(api_service, FileService(docs_dir, "/docs-raw"),
                                                 FileService(static_dir, ""));

    const std::string shown = socket_address_text(*address, port);
    if (address->loopback) {
        spdlog::info("Server listening on http://{}", shown);
        spdlog::info("Open http://{} in your browser", shown);
    } else {
        spdlog::warn(
            "Server bound on {} (not loopback) — exposed to network. Use a reverse proxy with TLS for remote access. "
            "Set VORANDEL_BIND=127.0.0.1 to restrict to localhost-only.",
            shown);
    }

    auto server = std::make_unique<Server>(std::move(books_lock), state, std::move(tasks), router);
    const auto bound = server->bind(*address, port);
    if (!bound) return std::unexpected(StartupFailure{"Failed to bind address", bound.error()});
    // The lines above name the port asked for; this one names the port held, with the
    // process that holds it. With PORT=0 the system chooses the port, and whoever started
    // the process learns here where it listens.
    spdlog::info("Listening on {} (process {})", socket_address_text(*address, *bound), ::getpid());
    return server;
}

int run_main() {
    auto server = start_server();
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().text().c_str());
        spdlog::shutdown();
        return 101;
    }
    if (!(*server)->serve()) {
        std::fprintf(stderr, "Server error: the serving loop failed\n");
        spdlog::shutdown();
        return 101;
    }
    return 0;
}

}  // namespace vorandel::web
