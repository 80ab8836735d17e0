// Backup files of the installation: where they live, the list, downloads, the backup made
// on request, deletion, the restore staged for the next start, the preview and the
// restore of one company as a scenario.

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/companies/scenarios.hpp"
#include "vorandel/api/settings/settings.hpp"
#include "vorandel/api/temp_file.hpp"
#include "vorandel/api/temp_file_sink.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/backup_crypto.hpp"
#include "vorandel/storage/backup_files.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/purge.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sql_identifiers.hpp"
#include "vorandel/storage/temp_names.hpp"

namespace vorandel::api::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidFilename = "error.backup.invalid_filename";
constexpr std::string_view kNotSqlite = "Dit is geen geldig SQLite backup-bestand";
// The length is given explicitly because the SQLite magic is 15 characters plus a closing zero
// byte; built from the literal alone, the view would stop before that byte.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
// The fallback handed to parse_backup_count for a stored value; a setting that is absent reads as
// "7" and leads to the same number.
constexpr std::uint64_t kDefaultKeepCount = 7;

// The tables the preview compares.
constexpr std::string_view kPreviewTables[] = {"transactions",   "transaction_lines", "ledger_accounts", "relations",
                                               "journals",       "vat_codes",         "fiscal_periods",  "users",
                                               "approval_rules", "approval_requests"};

std::string format_utc_time(std::chrono::system_clock::time_point t, const char* pattern) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char buffer[64];
    // strftime returns 0 when the result does not fit the 64 bytes, so an overlong pattern yields
    // an empty text and not a cut one.
    const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
    return std::string(buffer, n);
}

CoreError storage_failure(std::string text) { return CoreError::storage(std::move(text)); }

// A view on the same memory without a copy; the text has to outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An empty result means that no password is set. Callers test for that before they encrypt or
// decrypt, and overwrite their copy after use.
std::string configured_password(storage::Pool& pool) {
    return storage::load_setting_or_default(pool, "default", "backup_encryption_password", "");
}

// The modification time of a file as system time, when the system tells it.
std::optional<std::chrono::system_clock::time_point> modified_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Seconds and nanoseconds are added first and then converted to the clock's own tick, which
    // may drop the finest digits.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Why an encrypted backup could not be opened. A wrong password is named only where the
// file shows it; damage (a cut-off download, a changed byte) is named as such.
CoreError decrypt_refusal(const storage::BackupCryptoError& error) {
    using Kind = storage::BackupCryptoError::Kind;
    // The default branch takes the kinds not named here, so a failure of another kind still ends
    // as a validation error with its message.
    switch (error.kind) {
        case Kind::WrongPassword: return CoreError::validation("error.backup.wrong_password");
        case Kind::Damaged: return CoreError::validation("error.backup.damaged|msg=" + error.message());
        case Kind::WrongPasswordOrDamaged:
            return CoreError::validation("error.backup.wrong_password_or_damaged|msg=" + error.message());
        default: return CoreError::validation("error.backup.decrypt_failed|msg=" + error.message());
    }
}

// A backup made by a later build holds a schema this build does not know (rows it would
// not recognise, staged again, counted wrong): refused, naming both schema versions. The
// version is the image's user_version, bytes 60 to 63 of the SQLite header; an image of
// an older build carries 0 and is brought up to date at the next start.
std::optional<CoreError> later_schema_refusal(std::string_view image) {
    // Anything but a database header is left to the image check, which refuses it.
    const auto version = storage::header_schema_version(image);
    const int current = storage::newest_migration_number();
    // Only a higher number is refused. With a newest migration of 40, a backup at 40 or 12 passes
    // and one at 41 is refused; an image whose version cannot be read passes here too.
    if (!version || *version <= current) return std::nullopt;
    const std::string backup_text = std::to_string(*version);
    const std::string current_text = std::to_string(current);
    return CoreError::validation("error.backup.newer_version|backup_version=" + backup_text +
                                 "&current_version=" + current_text +
                                 "&msg=Deze backup is gemaakt door een nieuwere versie van Vorandel (schemaversie " +
                                 backup_text + ", deze installatie: " + current_text +
                                 ") en kan hier niet worden teruggezet. Werk Vorandel eerst bij.");
}

// ---- backup data in parts ----
//
// A backup is never held whole: it is read from its file (or the spooled upload) in
// parts and written in parts to the file that needs it (the staged restore, the copy a
// preview or a scenario opens, the answer of a download).

// The bytes of the image header the checks look at.
constexpr std::size_t kImageHeadSize = storage::kDatabaseHeaderSize;

std::string errno_text(int err) { return storage::os_error_text(std::error_code(err, std::generic_category())); }

// Lets read_at fill a string in place. The span covers the current size, so the string has to be
// sized to the wanted length beforehand.
std::span<std::uint8_t> writable_bytes(std::string& text) {
    return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// A file opened for reading, with its size.
struct ReadFile {
    // The sources built on this descriptor borrow it, so the ReadFile has to stay alive as long as
    // a source made from it is in use.
    storage::OpenFile file;
    std::uint64_t size = 0;
};
std::expected<ReadFile, std::string> open_for_reading(const fs::path& path) {
    ReadFile out;
    out.file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (out.file.fd < 0) return std::unexpected(errno_text(errno));
    struct stat st {};
    // Asks the open descriptor and not the path, so type and size belong to the file that was
    // actually opened, even if the name is replaced in between.
    if (::fstat(out.file.fd, &st) != 0) return std::unexpected(errno_text(errno));
    // Opening a directory for reading succeeds on POSIX systems, so it has to be turned away here.
    // Other non-regular files get the same error text.
    if (!S_ISREG(st.st_mode)) return std::unexpected(errno_text(EISDIR));
    out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
}

// Removes a file being written unless it was kept.
struct RemoveUnlessKept {
    fs::path path;
    bool kept = false;
    // The error_code overload is used because a destructor must not throw; a file that is already
    // gone is no problem either.
    ~RemoveUnlessKept() {
        if (kept) return;
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Copies every byte of `source` to `sink` in parts.
std::expected<void, storage::BackupStreamError> copy_parts(storage::BackupSource& source, storage::BackupSink& sink) {
    using Side = storage::BackupStreamError::Side;
    const std::uint64_t size = source.size();
    // The buffer is no larger than the data, so a small backup does not cost a full chunk. With
    // size 0 it is empty, and the loop below does not run.
    std::vector<std::uint8_t> part(static_cast<std::size_t>(std::min<std::uint64_t>(storage::kBackupStreamChunk, size)));
    for (std::uint64_t off = 0; off < size; off += part.size()) {
        // The last part may be shorter. With a buffer of 100 bytes and a size of 250, the parts
        // are 100, 100 and 50, and the offset then reaches 300 and ends the loop.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(part.size(), size - off));
        const std::span<std::uint8_t> bytes(part.data(), n);
        if (auto read = source.read_at(off, bytes); !read) {
            // The side tells the caller which of its two error texts applies: the backup that was
            // read or the file that was written. The middle member belongs to format errors, which
            // a plain copy does not produce.
            return std::unexpected(storage::BackupStreamError{Side::Read, {}, std::move(read.error())});
        }
        if (auto written = sink.write(bytes); !written) {
            return std::unexpected(storage::BackupStreamError{Side::Write, {}, std::move(written.error())});
        }
    }
    return {};
}

// Why an image may not be used: no SQLite header, or a schema of a later build.
std::optional<CoreError> image_refusal(std::string_view head) {
    // The length is checked first, so data shorter than 16 bytes, including an empty file, is
    // refused as not being a database.
    if (head.size() < kSqliteHeader.size() || head.substr(0, kSqliteHeader.size()) != kSqliteHeader) {
        return CoreError::validation(std::string(kNotSqlite));
    }
    return later_schema_refusal(head);
}

// The texts a failed read of the backup and a failed write of the image begin with.
struct ImageTexts {
    std::string_view read;
    std::string_view write;
};

// Writes the plain image of backup data into `target`, a new file of this user only:
// decrypted when the data is in the encrypted format (with `password` when not empty,
// else the configured one), else copied; both in parts. The image is refused when it is
// no SQLite database or comes from a later build; an encrypted one is looked at only
// after its tag has been checked. An image in write-ahead-log mode is marked as a
// rollback-journal image, so it opens read-only as one self-contained file (bytes 18 and
// 19 of the header). On any failure `target` is removed. Answers the image's length.
Result<std::uint64_t> write_backup_image(storage::Pool& pool, storage::BackupSource& data,
                                         const std::optional<std::string>& password, const fs::path& target,
                                         const ImageTexts& texts) {
    using Side = storage::BackupStreamError::Side;
    // The two helpers put the caller's prefix before the detail, so the same routine can report a
    // failed write as a staging problem in one place and as a temporary-file problem in another.
    const auto read_failure = [&](const std::string& detail) {
        return std::unexpected(storage_failure(std::string(texts.read) + detail));
    };
    const auto write_failure = [&](const std::string& detail) {
        return std::unexpected(storage_failure(std::string(texts.write) + detail));
    };

    // Sized to what is there: data shorter than a database header gives a shorter head, and the
    // checks below have to cope with that.
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), kImageHeadSize)), '\0');
    if (auto read = data.read_at(0, writable_bytes(head)); !read) return read_failure(read.error());
    const bool encrypted = storage::looks_like_encrypted_backup(as_bytes(head));
    std::string key;
    if (encrypted) {
        // An empty password from the request is treated like an absent one and falls back to the
        // setting. When both are empty, the request ends before the target file is created.
        key = password && !password->empty() ? *password : configured_password(pool);
        if (key.empty()) return std::unexpected(CoreError::validation("error.backup.password_required"));
    } else if (auto refusal = image_refusal(head)) {
        return std::unexpected(std::move(*refusal));
    }

    // O_EXCL makes the open fail when the name exists, so no existing file is overwritten. Reading
    // is needed as well as writing, since the head of a decrypted image is read back through this
    // descriptor. Plain data has passed its header check by now, so a refused plain backup never
    // creates the target.
    storage::OpenFile out(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0) {
        // The key is overwritten on this path too, because the function leaves before the regular
        // wipe after decryption.
        std::fill(key.begin(), key.end(), '\0');
        return write_failure(errno_text(errno));
    }
    // Created only once the exclusive open has succeeded. Placed earlier, it would delete a file
    // that belongs to someone else when the open fails because the name is taken.
    RemoveUnlessKept guard{target};
    storage::FileBackupSink sink(out.fd);
    std::uint64_t bytes = data.size();
    if (encrypted) {
        auto opened = storage::open_backup(data, sink, key);
        // Wiped straight after its last use and before the result is examined, so the failure
        // paths below are covered as well.
        std::fill(key.begin(), key.end(), '\0');
        if (!opened) {
            auto& e = opened.error();
            switch (e.side) {
                // Problems of the encrypted format are reported as validation errors, while read
                // and write trouble is reported as a storage failure.
                case Side::Format: return std::unexpected(decrypt_refusal(e.format));
                case Side::Read: return read_failure(e.detail);
                case Side::Write: break;
            }
            return write_failure(e.detail);
        }
        // The tag held: the image may be looked at now.
        bytes = *opened;
        // Until now `head` held the start of the encrypted file. It is replaced by the start of
        // the decrypted image, because the header checks and the journal test below need the real
        // database header.
        head.assign(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kImageHeadSize)), '\0');
        storage::FileBackupSource written(out.fd, bytes);
        if (auto read = written.read_at(0, writable_bytes(head)); !read) return write_failure(read.error());
        if (auto refusal = image_refusal(head)) return std::unexpected(std::move(*refusal));
    } else if (auto copied = copy_parts(data, sink); !copied) {
        if (copied.error().side == Side::Read) return read_failure(copied.error().detail);
        return write_failure(copied.error().detail);
    }
    // The accepted header guarantees only 16 bytes, hence the size test before bytes 18 and 19 are
    // read. The file is changed only when both carry 2, the write-ahead-log mark; both then become
    // 1.
    if (head.size() >= 20 && head[18] == 2 && head[19] == 2) {
        const char rollback[2] = {1, 1};
        if (::pwrite(out.fd, rollback, sizeof rollback, 18) != static_cast<ssize_t>(sizeof rollback)) {
            return write_failure(errno_text(errno));
        }
    }
    // Closed explicitly before the file is marked as kept, since a close can still report a write
    // error; in that case the guard removes the target.
    if (auto closed = out.close(); !closed) return write_failure(closed.error());
    guard.kept = true;
    return bytes;
}

// A listed backup opened for reading (Storage "read backup: ..." when it cannot be).
Result<ReadFile> open_listed_backup(storage::Pool& pool, const std::string& filename) {
    auto path = resolve_backup_file(pool, filename);
    if (!path) return std::unexpected(path.error());
    auto opened = open_for_reading(*path);
    if (!opened) return std::unexpected(storage_failure("read backup: " + opened.error()));
    return std::move(*opened);
}

// Counts across companies. A table the database does not have makes the statement throw and counts
// as 0, which lets the preview handle backups with fewer tables.
std::int64_t count_rows(SQLite::Database& db, std::string_view table) {
    try {
        SQLite::Statement q(db, "SELECT COUNT(*) FROM " + storage::quote_sql_identifier(table));
        return q.executeStep() ? q.getColumn(0).getInt64() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

std::vector<YearTotal> yearly_debit_totals(SQLite::Database& db) {
    std::map<std::int32_t, Decimal> sums;
    try {
        // Sums the debit side only, so a balanced booking counts once: 100 debit against 100
        // credit adds 100 to its year. There is no filter on company.
        SQLite::Statement q(db,
                            "SELECT fiscal_year, tl.amount FROM transactions t JOIN transaction_lines tl ON "
                            "tl.company_id = t.company_id AND tl.transaction_id = t.id WHERE tl.debit_credit = "
                            "'Debit'");
        while (q.executeStep()) {
            const std::int32_t year = q.getColumn(0).getInt();
            const std::string text = q.getColumn(1).getString();
            auto amount = Decimal::parse(trim_ascii_space(text));
            // The entry is created before the amount is tested, so a year still shows up, if need
            // be with 0, when its amounts cannot be parsed.
            auto& sum = sums[year];
            if (!amount) continue;
            // An addition that fails leaves the running sum as it was.
            if (auto added = sum.add(*amount)) sum = *added;
        }
    } catch (const std::exception&) {
        return {};
    }
    std::vector<YearTotal> out;
    // The map delivers the years in ascending order. Adding was done in exact decimals; the
    // conversion to double happens once per year at the end, so rounding errors do not pile up
    // over the lines.
    for (const auto& [year, sum] : sums) {
        double total = 0.0;
        try {
            total = std::stod(sum.to_string());
        } catch (const std::exception&) {
            total = 0.0;
        }
        out.push_back({year, total});
    }
    return out;
}

// Writes each total as a pair, year first: a year 2023 with 10.5 becomes [2023, 10.5].
Json totals_json(const std::vector<YearTotal>& totals) {
    Json out = Json::array();
    for (const auto& t : totals)
        out.push_back(Json::array({t.year, t.total}));
    return out;
}

}  // namespace

// ---- locations ----

fs::path database_file_path() {
    // An unset variable and one that is not valid UTF-8 both lead to the default location.
    const char* raw = std::getenv("DATABASE_URL");
    std::string url =
        (raw != nullptr && is_valid_utf8(raw)) ? std::string(raw) : std::string("sqlite:./data/vorandel.db");
    // Cuts the seven characters of the scheme: "sqlite:./data/vorandel.db" becomes
    // "./data/vorandel.db". A value without the scheme is taken as a plain path.
    if (url.starts_with("sqlite:")) url.erase(0, 7);
    return fs::path(url);
}

fs::path backup_directory(storage::Pool& pool) {
    const std::string configured = storage::load_setting_or_default(pool, "default", "backup_path", "");
    // A configured folder wins; otherwise the folder is derived from where the database file lies.
    if (!configured.empty()) return fs::path(configured);
    return storage::default_backup_folder(database_file_path());
}

Result<fs::path> resolve_backup_file(storage::Pool& pool, std::string_view name) {
    const auto invalid = [] { return std::unexpected(CoreError::validation(std::string(kInvalidFilename))); };
    // The name has to be a bare file name: separators of both kinds and ".." are refused, so
    // joining it to the folder below cannot lead elsewhere by the name alone.
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return invalid();
    if (name.find("..") != std::string_view::npos) return invalid();
    if (name.size() < 9 || !name.starts_with("vorandel_")) return invalid();
    // Together with the prefix test this accepts "vorandel_a.db" and "vorandel_a.db.enc" but
    // refuses "vorandel_a.txt" and "other.db".
    if (!name.ends_with(".db") && !name.ends_with(".db.enc")) return invalid();
    if (!is_valid_utf8(name) || name.find('\0') != std::string_view::npos) return invalid();

    const fs::path folder = backup_directory(pool);
    const fs::path path = folder / std::string(name);
    std::error_code ec;
    // fs::status follows links, so a link whose target is gone is answered as not found.
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return std::unexpected(CoreError::not_found("Backup", std::string(name)));
    // A symbolic link may only lead to a file of the backup folder itself.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        const fs::path target = fs::canonical(path, ec);
        if (ec) return std::unexpected(CoreError::not_found("Backup", std::string(name)));
        // The folder is resolved too, because it may itself be reached through a link; comparing a
        // resolved target with an unresolved folder would refuse valid files. The target has to
        // lie directly in the folder, not in a subfolder.
        const fs::path base = fs::canonical(folder, ec);
        if (ec || target.parent_path() != base) return invalid();
    }
    // The path as named, not the resolved target of a link.
    return path;
}

// ---- list and download ----

Result<Json> list_backups(storage::Pool& pool) {
    const fs::path folder = backup_directory(pool);
    Json reply = Json::object();
    reply["backup_dir"] = folder.string();
    Json items = Json::array();
    std::error_code ec;
    // A folder that does not exist yet is no error: the reply names it and carries an empty list.
    if (!fs::exists(folder, ec) || ec) {
        reply["items"] = std::move(items);
        return reply;
    }
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(storage_failure("read_dir failed: " + storage::os_error_text(ec)));

    // Keeps the name beside its JSON, so the sort compares plain strings and need not look into
    // the objects.
    struct Entry {
        std::string name;
        Json json;
    };
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (!storage::is_backup_file_name(name)) continue;
        struct stat st {};
        // An entry whose details cannot be read, for instance because it was deleted during the
        // walk, is left out and the walk goes on.
        if (::stat(path.c_str(), &st) != 0) continue;
        Json item = Json::object();
        item["filename"] = name;
        item["path"] = path.string();
        item["bytes"] = static_cast<std::uint64_t>(st.st_size);
        item["modified"] =
            st.st_mtim.tv_sec >= 0
                ? format_rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)))
                : std::string();
        entries.push_back({name, std::move(item)});
    }
    // Descending by name. A directory iterator promises no order, so the sort is what makes the
    // list stable between calls.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name > b.name; });
    for (auto& e : entries)
        items.push_back(std::move(e.json));
    reply["items"] = std::move(items);
    return reply;
}

Result<BackupDownload> download_backup(storage::Pool& pool, const std::optional<std::string>& filename) {
    BackupDownload out;
    // Declared outside the branch so that the folder of a live snapshot lives until the function
    // ends, after the snapshot has been opened and read.
    std::optional<storage::PrivateTempDir> dir;
    ReadFile in;
    // How a failed read of the data is answered.
    std::function<CoreError(const std::string&)> read_failure;
    // Without a file name the running database is sent: it is first copied to a snapshot in a
    // private folder, and that snapshot is then treated like a backup file. With a name, the
    // listed backup is opened directly.
    if (!filename) {
        const auto now = std::chrono::system_clock::now();
        auto made_dir = storage::PrivateTempDir::create(storage::kBackupSnapshotFolderPrefix);
        if (!made_dir) return std::unexpected(storage_failure("snapshot failed: " + made_dir.error()));
        dir.emplace(std::move(*made_dir));
        const fs::path snapshot =
            dir->path() / ("vorandel_snapshot_" + format_local_time(now, "%Y%m%d_%H%M%S") + ".db");
        auto made = storage::create_private_file(snapshot);
        // The file is created before the snapshot fills it, and the copy is skipped when that
        // fails. Both steps share one result, so either failure gives the same kind of answer.
        if (made) made = storage::snapshot_database(pool.file_path(), snapshot);
        if (!made) return std::unexpected(storage_failure("snapshot failed: " + made.error()));
        read_failure = [](const std::string& detail) { return storage_failure("read snapshot: " + detail); };
        auto opened = open_for_reading(snapshot);
        if (!opened) return std::unexpected(read_failure(opened.error()));
        in = std::move(*opened);
        // The open descriptor keeps the bytes; the name goes at once.
        std::error_code ec;
        fs::remove(snapshot, ec);
        out.file_name =
            "vorandel_live_" + format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d_%H-%M-%S") + ".db";
    } else {
        auto path = resolve_backup_file(pool, *filename);
        if (!path) return std::unexpected(path.error());
        // Read trouble with a named backup is answered as not found, whereas the snapshot branch
        // reports a storage failure. The lambda refers to the parameter, which outlives it.
        read_failure = [&](const std::string&) { return CoreError::not_found("Backup", *filename); };
        auto opened = open_for_reading(*path);
        if (!opened) return std::unexpected(read_failure(opened.error()));
        in = std::move(*opened);
        out.file_name = *filename;
    }

    // The answer is written in parts to a file without a name, sent from there.
    storage::FileBackupSource source(in.file.fd, in.size);
    auto answer = TempFile::create();
    if (!answer) return std::unexpected(answer.error());
    TempFileSink sink(**answer);
    // At most eight bytes are read, fewer for a shorter file; that start is what the test for the
    // encrypted format gets to see.
    std::string magic(static_cast<std::size_t>(std::min<std::uint64_t>(in.size, 8)), '\0');
    if (auto read = source.read_at(0, writable_bytes(magic)); !read) return std::unexpected(read_failure(read.error()));

    using Side = storage::BackupStreamError::Side;
    std::string password = configured_password(pool);
    // Sealed only when a password is set and the data is not encrypted already, so a backup is not
    // encrypted twice. Without a password the bytes go out as they are stored.
    if (!password.empty() && !storage::looks_like_encrypted_backup(as_bytes(magic))) {
        auto sealed = storage::seal_backup(source, sink, password);
        std::fill(password.begin(), password.end(), '\0');
        if (!sealed) {
            auto& e = sealed.error();
            switch (e.side) {
                case Side::Format: return std::unexpected(storage_failure("backup encrypt: " + e.format.message()));
                case Side::Read: return std::unexpected(read_failure(e.detail));
                case Side::Write: break;
            }
            // The sink keeps its own error, so a failed write is answered with that and not with
            // the text from the stream.
            return std::unexpected(sink.error());
        }
        // Added only after sealing succeeded: "vorandel_a.db" is then sent as "vorandel_a.db.enc",
        // while an already encrypted file keeps its name.
        out.file_name += ".enc";
    } else {
        std::fill(password.begin(), password.end(), '\0');
        if (auto copied = copy_parts(source, sink); !copied) {
            if (copied.error().side == Side::Read) return std::unexpected(read_failure(copied.error().detail));
            return std::unexpected(sink.error());
        }
    }
    out.file = std::move(*answer);
    return out;
}

// ---- on request and delete ----

Result<Json> backup_now(storage::Pool& pool) {
    // A steady clock, so a change of the system time during the backup does not distort the
    // duration.
    const auto started = std::chrono::steady_clock::now();
    const fs::path folder = backup_directory(pool);
    const std::uint64_t keep = storage::parse_backup_count(
        storage::load_setting_or_default(pool, "default", "backup_keep_count", "7"), kDefaultKeepCount);
    std::optional<std::string> password = configured_password(pool);
    // An empty setting becomes no password at all, which is what decides between a plain and an
    // encrypted file, and the `encrypted` flag in the reply.
    if (password->empty()) password.reset();
    const bool encrypted = password.has_value();
    auto written = storage::write_backup_file(pool.file_path(), folder, std::chrono::system_clock::now(), password);
    if (password) std::fill(password->begin(), password->end(), '\0');
    if (!written) {
        using Stage = storage::BackupWriteError::Stage;
        const auto& e = written.error();
        // The stage selects the beginning of the message, so the reader learns which step failed.
        // The return after the switch covers a value without a case.
        switch (e.stage) {
            case Stage::CreateFolder:
                return std::unexpected(storage_failure("Failed to create backup directory: " + e.detail));
            case Stage::Plain:
                return std::unexpected(storage_failure("Backup failed: " + e.detail));
            case Stage::ReadImage:
                return std::unexpected(storage_failure("Read DB failed: " + e.detail));
            case Stage::Encrypt:
                return std::unexpected(storage_failure("Encrypt failed: " + e.detail));
            case Stage::WriteEncrypted:
                return std::unexpected(storage_failure("Write failed: " + e.detail));
        }
        return std::unexpected(storage_failure(e.detail));
    }
    const fs::path file = folder / written->file_name;
    // Runs after the new file has been written, so a failed backup does not cost an old one. The
    // new file is handed over along with the number to keep.
    storage::prune_old_backups(folder, keep, file, false);
    spdlog::info("Manual backup created: {}", file.string());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Held at 0 or above before the cast, since a negative count would turn into a huge unsigned
    // number.
    const auto duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    storage::record_backup_monitor_stats(pool, duration_ms, written->bytes, true, encrypted);

    Json reply = Json::object();
    reply["status"] = "ok";
    reply["file"] = file.string();
    reply["bytes"] = written->bytes;
    reply["encrypted"] = encrypted;
    reply["duration_ms"] = duration_ms;
    return reply;
}

Result<Json> delete_backup(storage::Pool& pool, const std::string& filename) {
    auto path = resolve_backup_file(pool, filename);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // When the path is a link, the link itself is removed and not the file it points to. A file
    // that vanished since it was resolved gives no error code, so the reply still says deleted.
    fs::remove(*path, ec);
    if (ec) return std::unexpected(storage_failure("delete failed: " + storage::os_error_text(ec)));
    Json reply = Json::object();
    reply["status"] = "deleted";
    reply["filename"] = filename;
    return reply;
}

// ---- restore ----

Result<Json> stage_restore(storage::Pool& pool, storage::BackupSource& data,
                           const std::optional<std::string>& password, const std::string& reported_name) {
    const fs::path database = database_file_path();
    // A bare file name such as "vorandel.db" has an empty parent path, which means the current
    // folder. The staged file goes beside the database.
    const fs::path folder = database.parent_path().empty() ? fs::path(".") : database.parent_path();
    const fs::path pending = folder / "pending_restore.db";
    // Written under a name start-up never activates, checked, then renamed into place.
    // The name tells this process, so a start after a crash removes the file.
    const fs::path temp = folder / storage::temp_name(storage::kStagedRestorePrefix);
    // On failure the called function has already removed the file, so the guard is needed only
    // from the next step on.
    auto bytes = write_backup_image(pool, data, password, temp, {"read backup: ", "kon pending_restore niet schrijven: "});
    if (!bytes) return std::unexpected(bytes.error());
    RemoveUnlessKept guard{temp};
    // The same check start-up makes before it activates the file, so a restore it would
    // refuse is refused now, while the administrator is there to hear it.
    if (storage::restore_image_fault(temp)) return std::unexpected(CoreError::validation(std::string(kNotSqlite)));
    if (auto published = storage::publish_file(temp, pending); !published) {
        return std::unexpected(storage_failure("kon pending_restore niet schrijven: " + published.error()));
    }
    // The file has its final name now, so there is nothing left under the temporary name for the
    // guard to clean up.
    guard.kept = true;
    Json reply = Json::object();
    reply["status"] = "pending";
    // The name is only reported back; the data comes from `data`, which lets listed backups and
    // other sources share this function.
    reply["filename"] = reported_name;
    reply["bytes"] = *bytes;
    reply["pending_path"] = pending.string();
    reply["instruction"] = "Sluit de applicatie en start opnieuw. Bij opstart wordt de backup geactiveerd.";
    return reply;
}

Result<Json> restore_listed_backup(storage::Pool& pool, const std::string& filename,
                                   const std::optional<std::string>& password) {
    auto in = open_listed_backup(pool, filename);
    if (!in) return std::unexpected(in.error());
    storage::FileBackupSource source(in->file.fd, in->size);
    // The source borrows the descriptor held in `in`, which stays open until this call has
    // returned.
    return stage_restore(pool, source, password, filename);
}

// ---- preview ----

Result<Json> preview_backup(storage::Pool& pool, const std::string& filename,
                            const std::optional<std::string>& password) {
    // Resolved here and not through open_listed_backup, because the path is needed again at the
    // end for the modification time.
    auto path = resolve_backup_file(pool, filename);
    if (!path) return std::unexpected(path.error());
    auto in = open_for_reading(*path);
    if (!in) return std::unexpected(storage_failure("read backup: " + in.error()));
    storage::FileBackupSource source(in->file.fd, in->size);

    auto dir = storage::PrivateTempDir::create(storage::kPreviewFolderPrefix);
    if (!dir) return std::unexpected(storage_failure("temp-file: " + dir.error()));
    const fs::path copy = dir->path() / ("vorandel_preview_" + auth_admin::random_uuid() + ".db");
    // The backup is unpacked into a copy, so the listed file is not opened by SQLite, and an
    // encrypted backup can be queried like a plain one.
    auto image_bytes = write_backup_image(pool, source, password, copy, {"read backup: ", "temp-file: "});
    if (!image_bytes) return std::unexpected(image_bytes.error());
    const std::uint64_t bytes = *image_bytes;

    Json tables = Json::array();
    std::vector<YearTotal> backup_totals;
    try {
        // Opening read-only works on the copy alone because write_backup_image has taken it out of
        // write-ahead-log mode.
        SQLite::Database backup(copy.string(), SQLite::OPEN_READONLY);
        std::vector<std::int64_t> backup_counts;
        for (auto table : kPreviewTables)
            backup_counts.push_back(count_rows(backup, table));
        backup_totals = yearly_debit_totals(backup);
        std::size_t i = 0;
        for (auto table : kPreviewTables) {
            auto current = storage::with_connection<std::int64_t>(
                pool, [&](SQLite::Database& db) -> Result<std::int64_t> { return count_rows(db, table); });
            // A failed lookup on the live database counts as 0 and does not end the preview.
            const std::int64_t live = current.value_or(0);
            Json row = Json::object();
            row["table"] = table;
            row["backup"] = backup_counts[i];
            row["current"] = live;
            // Live minus backup: 130 rows now against 100 in the backup gives 30, and a negative
            // number means that the backup holds more rows.
            row["delta"] = live - backup_counts[i];
            tables.push_back(std::move(row));
            ++i;
        }
    } catch (const std::exception& e) {
        return std::unexpected(storage_failure(std::string("backup open: ") + e.what()));
    }
    auto live_totals = storage::with_connection<std::vector<YearTotal>>(
        pool, [](SQLite::Database& db) -> Result<std::vector<YearTotal>> { return yearly_debit_totals(db); });

    const auto modified = modified_time(*path);
    Json reply = Json::object();
    reply["filename"] = filename;
    reply["bytes"] = bytes;
    reply["modified"] = modified ? Json(format_rfc3339(*modified)) : Json(nullptr);
    reply["tables"] = std::move(tables);
    reply["fiscal_years_backup"] = totals_json(backup_totals);
    // If the live totals cannot be read, the list is empty and the preview is still answered.
    reply["fiscal_years_current"] = totals_json(live_totals.value_or(std::vector<YearTotal>{}));
    return reply;
}

// ---- restore as scenario ----

std::vector<std::string> select_common_columns(const std::vector<std::string>& live_columns,
                                               const std::set<std::string>& backup_columns) {
    std::vector<std::string> common;
    // Keeps the order of the live table: live columns id, name, vat against a backup with vat and
    // id give id, vat. The same list later feeds both halves of the copy statement, so the columns
    // line up.
    for (const auto& c : live_columns) {
        if (backup_columns.contains(c)) common.push_back(c);
    }
    return common;
}

Result<Json> restore_backup_as_scenario(const storage::PoolHandle& pool, const std::string& filename,
                                        const std::optional<std::string>& password,
                                        const std::string& source_company_id) {
    auto in = open_listed_backup(*pool, filename);
    if (!in) return std::unexpected(in.error());
    storage::FileBackupSource source(in->file.fd, in->size);

    auto dir = storage::PrivateTempDir::create(storage::kScenarioFolderPrefix);
    if (!dir) return std::unexpected(storage_failure("temp-file: " + dir.error()));
    const fs::path copy = dir->path() / ("vorandel_restore_scn_" + auth_admin::random_uuid() + ".db");
    if (auto written = write_backup_image(*pool, source, password, copy, {"read backup: ", "temp-file: "}); !written) {
        return std::unexpected(written.error());
    }

    const auto now = std::chrono::system_clock::now();
    const std::string parent_id = source_company_id;
    // For a company "acme" on 5 March 2024 at 14:07:09 UTC the id is "acme__bak_20240305_140709_"
    // plus six characters of a random UUID, which tell apart requests made in the same second.
    const std::string scenario_id =
        parent_id + "__bak_" + format_utc_time(now, "%Y%m%d_%H%M%S") + "_" + auth_admin::random_uuid().substr(0, 6);
    // Besides being shown, this text is the key by which an earlier restore of the same file is
    // found, so changing its form would leave earlier scenarios unrecognised.
    const std::string label = "Backup " + filename;
    std::map<std::string, std::int64_t> copied;

    // On the request's own connection: the copy runs in a transaction of that connection,
    // and the audit entry after it is written once the connection is given back.
    auto copied_in = storage::with_connection<void>(*pool, [&](SQLite::Database& db) -> Result<void> {
        // The two flags record how far the work has come, so that `fail` undoes only what was
        // really begun.
        bool attached = false;
        bool in_transaction = false;
        auto fail = [&](std::string text) -> Result<void> {
            // The rollback comes before the detach, because SQLite does not detach a database that
            // takes part in an open transaction. Exceptions from the clean-up are swallowed, so
            // the original error is the one reported.
            if (in_transaction) {
                try {
                    db.exec("ROLLBACK");
                } catch (const std::exception&) {
                }
            }
            if (attached) {
                try {
                    db.exec("DETACH DATABASE bak");
                } catch (const std::exception&) {
                }
            }
            return std::unexpected(storage_failure(std::move(text)));
        };

        try {
            db.exec("ATTACH DATABASE " + storage::quote_sql_string(copy.string()) + " AS bak");
            attached = true;
        } catch (const std::exception& e) {
            return fail(std::string("attach backup: ") + e.what());
        }

        std::string source_name;
        try {
            SQLite::Statement q(db, "SELECT name FROM bak.companies WHERE id = ?1 LIMIT 1");
            q.bind(1, source_company_id);
            // The company is looked up before a transaction is opened. Here and at later places
            // `fail` is called for its clean-up alone; its result is dropped because the caller
            // should get a more specific error.
            if (!q.executeStep()) {
                (void)fail("");
                return std::unexpected(
                    CoreError::validation("error.backup.source_company_not_in_backup|company=" + source_company_id));
            }
            source_name = q.getColumn(0).getString();
        } catch (const std::exception& e) {
            return fail(std::string("backup companies: ") + e.what());
        }

        try {
            // IMMEDIATE takes the write lock at once and not at the first insert, so no other
            // writer can slip in between the search for an existing scenario and the insert of a
            // new one.
            db.exec("BEGIN IMMEDIATE");
            in_transaction = true;
        } catch (const std::exception& e) {
            return fail(std::string("begin: ") + e.what());
        }

        // One backup file is restored into one company once: a second request for it (a double
        // click, two users at once) finds the first one's scenario in this same write and is
        // refused, as it was when both got the same id.
        std::optional<std::string> existing;
        try {
            SQLite::Statement q(db,
                                "SELECT id FROM companies WHERE parent_company_id = ?1 AND is_scenario = 1 "
                                "AND scenario_label = ?2 LIMIT 1");
            q.bind(1, parent_id);
            q.bind(2, label);
            if (q.executeStep()) existing = q.getColumn(0).getString();
        } catch (const std::exception& e) {
            return fail(std::string("existing scenario: ") + e.what());
        }
        if (existing) {
            (void)fail("");
            return std::unexpected(CoreError::already_exists("Scenario", *existing));
        }

        // The parent joins the same transaction, so a failed restore leaves no company behind.
        // A parent made here is a new company: never under an id a purged company had.
        try {
            if (auto fresh = storage::refuse_id_of_ended_company(db, parent_id); !fresh) {
                (void)fail("");
                return std::unexpected(fresh.error());
            }
        } catch (const std::exception& e) {
            return fail(std::string("ensure parent: ") + e.what());
        }
        try {
            // A parent that already exists is left as it is, including its name; only a missing
            // one is created, with the name found in the backup.
            SQLite::Statement parent(db, "INSERT OR IGNORE INTO companies (id, name) VALUES (?1, ?2)");
            parent.bind(1, parent_id);
            parent.bind(2, source_name);
            parent.exec();
        } catch (const std::exception& e) {
            return fail(std::string("ensure parent: ") + e.what());
        }

        try {
            SQLite::Statement q(db,
                                "INSERT INTO companies (id, name, parent_company_id, is_scenario, scenario_label, "
                                "scenario_note, scenario_created_at, scenario_created_by) VALUES (?1, ?2, ?3, 1, ?4, ?5, "
                                "?6, ?7)");
            q.bind(1, scenario_id);
            // The parent's name from the backup followed by the label, so a company "Acme" appears
            // as "Acme — Backup " and the file name.
            q.bind(2, source_name + " — " + label);
            q.bind(3, parent_id);
            q.bind(4, label);
            q.bind(5, "Geïmporteerd uit backup-bestand " + filename);
            q.bind(6, format_rfc3339(now));
            q.bind(7, "");
            q.exec();
        } catch (const std::exception& e) {
            return fail(std::string("scenario-company: ") + e.what());
        }

        // Only tables on the whitelist are copied. Each gets an entry in `copied`, and an error in
        // one of them rolls back the whole restore, including the company rows inserted above.
        for (auto table_view : companies::SCENARIO_TABLE_WHITELIST) {
            const std::string table(table_view);
            try {
                std::vector<std::string> live_columns;
                {
                    SQLite::Statement q(db, "PRAGMA table_info(" + storage::quote_sql_identifier(table) + ")");
                    while (q.executeStep())
                        live_columns.push_back(q.getColumn("name").getString());
                }
                std::set<std::string> backup_columns;
                {
                    SQLite::Statement q(db, "PRAGMA bak.table_info(" + storage::quote_sql_identifier(table) + ")");
                    while (q.executeStep())
                        backup_columns.insert(q.getColumn("name").getString());
                }
                const std::vector<std::string> common = select_common_columns(live_columns, backup_columns);
                // Without company_id on both sides the rows cannot be assigned to a company, so
                // the table is recorded with 0 rows and passed over. A table the backup lacks ends
                // here as well.
                if (std::find(common.begin(), common.end(), "company_id") == common.end()) {
                    copied[table] = 0;
                    continue;
                }
                // Columns are named explicitly on both sides, so a backup with fewer columns or
                // another order still fits; a live column missing from the backup is left out of
                // the insert.
                std::string sql = "INSERT INTO main." + storage::quote_sql_identifier(table) + " (" +
                                  storage::join_sql_list(storage::quote_sql_identifiers(common)) + ") SELECT " +
                                  storage::join_sql_list(storage::quote_sql_select_list(common)) + " FROM bak." +
                                  storage::quote_sql_identifier(table) + " WHERE company_id = ?";
                if (table == "settings") sql += " AND NOT " + storage::secret_setting_key_condition("key");  // secrets stay behind
                SQLite::Statement copy_rows(db, sql);
                // The placeholder in the WHERE clause is the second one. The first stands in the
                // select list in place of company_id, so the rows are read under the source
                // company and written under the scenario.
                copy_rows.bind(1, scenario_id);
                copy_rows.bind(2, source_company_id);
                copied[table] = copy_rows.exec();
            } catch (const std::exception& e) {
                return fail("copy '" + table + "': " + e.what());
            }
        }

        // A backup of an earlier build keeps the server's marks among the settings.
        if (auto adopted = storage::adopt_marks_from_settings_in(db, scenario_id); !adopted) {
            // Still inside the transaction, so a failure at this point takes back the copied rows
            // too.
            return fail("server marks: " + adopted.error().to_string());
        }
        try {
            db.exec("COMMIT");
            // Cleared only after the commit went through; when the commit throws, the flag is
            // still set and `fail` rolls back.
            in_transaction = false;
        } catch (const std::exception& e) {
            return fail(std::string("commit: ") + e.what());
        }
        try {
            // The data is committed by now, so trouble with the detach does not turn a finished
            // restore into an error.
            db.exec("DETACH DATABASE bak");
        } catch (const std::exception&) {
        }
        return {};
    });
    if (!copied_in) return std::unexpected(copied_in.error());

    // Filed under the parent company with the scenario as its subject, and reached only when the
    // restore succeeded.
    append_audit_entry(pool, parent_id, "backup_restore_as_scenario", "company", scenario_id,
                       "from=" + filename + " src_company=" + source_company_id);

    Json rows = Json::object();
    for (const auto& [table, n] : copied)
        rows[table] = n;
    Json reply = Json::object();
    reply["status"] = "created";
    reply["scenario_id"] = scenario_id;
    reply["parent_company_id"] = parent_id;
    reply["label"] = label;
    reply["source_company_in_backup"] = source_company_id;
    reply["rows_copied"] = std::move(rows);
    return reply;
}

}  // namespace vorandel::api::settings
