// The document store: upload checks, database or file storage, list, read and delete.

#include "vorandel/api/documents/documents.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/mailbox/file_names.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api::documents {
namespace {

namespace fs = std::filesystem;

// The size test must come first, because substr throws when the offset lies beyond the end. Short
// input is simply no match: "WEBP" at offset 8 needs at least 12 bytes.
bool starts_with_bytes(std::string_view data, std::string_view sig, std::size_t offset = 0) {
    return data.size() >= offset + sig.size() && data.substr(offset, sig.size()) == sig;
}

// "a" joined to "b" with one "/" unless "a" already ends in one (an empty "a" gives "b").
std::string join_path(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (a.back() == '/') return std::string(a) + std::string(b);
    return std::string(a) + "/" + std::string(b);
}

// The default is a relative path, so it is resolved against the working directory of the process.
std::string base_folder(storage::Pool& pool, std::string_view company) {
    return storage::load_setting_or_default(pool, company, "document_storage_path", "./data/documents/");
}

// Whether `folder` lies directly in `base` as the folder named `name`, once both are
// resolved (links followed); both must exist.
bool directly_inside(const fs::path& base, const fs::path& folder, std::string_view name) {
    std::error_code ec;
    // An empty base stands for the current directory, which matches join_path giving the bare name
    // for an empty base. canonical would fail on an empty path.
    const fs::path b = fs::canonical(base.empty() ? fs::path(".") : base, ec);
    if (ec) return false;
    const fs::path f = fs::canonical(folder, ec);
    if (ec) return false;
    // With base /data/docs and name acme, the folder /data/docs/acme gives "acme" and passes. If
    // it is a link to /data/other, the relative path is "../other"; if it leads to
    // /data/docs/beta, it is "beta". Both are refused.
    return f.lexically_relative(b) == fs::path(std::string(name));
}

// delete_document cuts this message after its first ": " to get the system's reason alone, so the
// fixed part must keep that separator and hold no earlier one.
CoreError read_failure(int error) {
    return CoreError::storage("Failed to read document file: " + std::error_code(error, std::generic_category()).message());
}

// A company id that can be a folder name: no separator, no "..", no NUL, no leading ".".
bool plain_folder_name(std::string_view company) {
    if (company.empty() || company.front() == '.') return false;
    // The length 3 is needed because the set includes a NUL, at which a plain literal would end.
    // "acme-1" passes, while "a/b" and "a\b" are refused here.
    if (company.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    return company.find("..") == std::string_view::npos;
}

// The answer is whether a row was found. A database failure comes back as an error and is not
// mistaken for "no such company".
Result<bool> company_exists(storage::Pool& pool, std::string_view company) {
    return storage::with_connection<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db, "SELECT 1 FROM companies WHERE id = ?1");
        q.bind(1, std::string(company));
        return q.executeStep();
    });
}

// A document names only a booking that is in the company's books: one that is gone or
// never was is refused (NotFound "Transaction"), read inside the write that stores it.
Result<void> ensure_booking_in_books(SQLite::Database& db, std::string_view company,
                                     std::optional<std::int64_t> tx) {
    // A document need not belong to a booking, so there is nothing to look up when none is given.
    if (!tx) return {};
    SQLite::Statement q(db, "SELECT 1 FROM transactions WHERE company_id = ?1 AND id = ?2");
    q.bind(1, std::string(company));
    q.bind(2, static_cast<std::int64_t>(*tx));
    if (!q.executeStep()) return fail(CoreError::not_found("Transaction", std::to_string(*tx)));
    return {};
}

void bind_transaction(SQLite::Statement& q, int index, std::optional<std::int64_t> tx) {
    if (tx) {
        q.bind(index, static_cast<std::int64_t>(*tx));
    } else {
        // Binding without a value stores NULL, which list_documents reads back as a document
        // without a booking.
        q.bind(index);
    }
}

// A set storage_path means the content lies in a file and `data` stays empty. Otherwise `data`
// holds the content, provided the row was read with it.
struct StoredRow {
    std::string filename;
    std::string mime_type;
    std::string data;
    std::optional<std::string> storage_path;
};

// There are three outcomes: an error for a database failure, an empty optional when the company
// has no such document, or the row. Without `with_data` the query selects NULL in place of the
// content, so the column indexes stay the same and a large blob is not loaded for a caller that
// only needs the path.
Result<std::optional<StoredRow>> find_row(storage::Pool& pool, std::string_view company, std::string_view id,
                                          bool with_data) {
    return storage::with_connection<std::optional<StoredRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<StoredRow>> {
            SQLite::Statement q(db, with_data ? "SELECT filename, mime_type, data, storage_path FROM documents "
                                                "WHERE id = ?1 AND company_id = ?2"
                                              : "SELECT filename, mime_type, NULL, storage_path FROM documents "
                                                "WHERE id = ?1 AND company_id = ?2");
            q.bind(1, std::string(id));
            q.bind(2, std::string(company));
            if (!q.executeStep()) return std::nullopt;
            StoredRow row;
            row.filename = q.getColumn(0).getString();
            row.mime_type = q.getColumn(1).getString();
            if (q.getColumn(3).isText()) {
                row.storage_path = q.getColumn(3).getString();
            } else if (with_data && !q.getColumn(2).isNull()) {
                const auto blob = q.getColumn(2);
                // The length comes from getBytes because the content may hold NUL bytes. The bytes
                // must be copied, since SQLite's pointer is valid only until the statement moves
                // on or ends.
                row.data.assign(static_cast<const char*>(blob.getBlob()), static_cast<std::size_t>(blob.getBytes()));
            }
            return row;
        });
}

}  // namespace

// Judges by the leading bytes alone; the file name and MIME type sent with an upload play no part.
// The signatures must stay in step with detected_content_type, or an accepted format would be
// reported as application/octet-stream.
bool is_supported_document_format(std::string_view b) {
    // The JPEG signature has only three bytes, so without this test a three-byte input could pass.
    if (b.size() < 4) return false;
    // RIFF is a container used by other formats too, so "WEBP" at offset 8 is required as well.
    // The TIFF signatures contain a NUL and are given with their length, because as plain literals
    // they would be cut short: "MM\0*" would match anything that starts with "MM".
    return starts_with_bytes(b, "%PDF-") || starts_with_bytes(b, "\xFF\xD8\xFF") ||
           starts_with_bytes(b, "\x89PNG\r\n\x1A\n") || starts_with_bytes(b, "GIF87a") ||
           starts_with_bytes(b, "GIF89a") || (starts_with_bytes(b, "RIFF") && starts_with_bytes(b, "WEBP", 8)) ||
           starts_with_bytes(b, std::string_view("II*\0", 4)) || starts_with_bytes(b, std::string_view("MM\0*", 4));
}

// Tests the same signatures as is_supported_document_format, so whatever that function accepts
// gets a specific type here. Input that is too short or not recognised gets the generic type.
std::string detected_content_type(std::string_view b) {
    if (b.size() < 4) return "application/octet-stream";
    if (starts_with_bytes(b, "%PDF-")) return "application/pdf";
    if (starts_with_bytes(b, "\xFF\xD8\xFF")) return "image/jpeg";
    if (starts_with_bytes(b, "\x89PNG\r\n\x1A\n")) return "image/png";
    if (starts_with_bytes(b, "GIF87a") || starts_with_bytes(b, "GIF89a")) return "image/gif";
    if (starts_with_bytes(b, "RIFF") && starts_with_bytes(b, "WEBP", 8)) return "image/webp";
    if (starts_with_bytes(b, std::string_view("II*\0", 4)) || starts_with_bytes(b, std::string_view("MM\0*", 4))) {
        return "image/tiff";
    }
    return "application/octet-stream";
}

// Proves that a stored path belongs to this document, first by its text and then on disk. For
// company acme and id 42, "docs/acme/42_bill.pdf" fits, while "docs/beta/42_bill.pdf" and
// "docs/acme/43_bill.pdf" do not. A path that is not the document's own gives NotFound; one that
// cannot be reached gives a storage error. delete_document depends on that difference.
Result<fs::path> own_document_path(std::string_view company, std::string_view id, std::string_view storage_path) {
    const auto not_own = [&] { return fail(CoreError::not_found("Document", std::string(id))); };
    // An empty id would reduce the required prefix to "_". A NUL is refused in both id and path
    // because system calls would stop reading the path there.
    if (id.empty() || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        !plain_folder_name(company) || storage_path.empty() ||
        storage_path.find('\0') != std::string_view::npos) {
        return not_own();
    }
    // Normalising comes before the name tests, so "docs/acme/../beta/42_x" is judged as
    // "docs/beta/42_x" and its parent is seen to be beta.
    const fs::path path = fs::path(std::string(storage_path)).lexically_normal();
    const std::string name = path.filename().string();
    const std::string prefix = std::string(id) + "_";
    // The underscore in the prefix keeps id "4" from matching the file "42_bill.pdf".
    if (!name.starts_with(prefix) || path.parent_path().filename() != fs::path(std::string(company))) return not_own();
    // The company folder resolved: a link may lead to it from above, but it must itself be
    // the company's folder.
    std::error_code ec;
    const fs::path parent = path.parent_path();
    const fs::path folder = fs::canonical(parent, ec);
    if (ec) return fail(read_failure(ec.value()));
    if (folder.filename() != fs::path(std::string(company))) return not_own();
    // Built from the resolved folder and not from the stored path, so callers that open or remove
    // the file do not pass through the links followed above.
    const fs::path file = folder / name;
    struct stat st{};
    // lstat describes the entry itself and does not follow a link, which the next test needs. A
    // missing file also ends here, as a storage error.
    if (::lstat(file.c_str(), &st) != 0) return fail(read_failure(errno));
    if (S_ISLNK(st.st_mode)) return not_own();
    return file;
}

// The object owns the descriptor; a negative value means there is nothing to close.
DocumentFile::~DocumentFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Reads at most the size noted when the file was opened, so bytes appended since then are left
// out. pread takes its own offset and does not move the file position, so each call starts again
// at the beginning.
Result<std::string> DocumentFile::read_all() const {
    std::string out;
    out.resize(static_cast<std::size_t>(size_));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            // A signal interrupted the read before any byte arrived; `done` is unchanged, so the
            // same range is asked for again.
            if (errno == EINTR) continue;
            return fail(read_failure(errno));
        }
        if (n == 0) break;  // the file became shorter
        done += static_cast<std::size_t>(n);
    }
    // Cuts off the unread rest when the file became shorter, which would otherwise be returned as
    // zero bytes.
    out.resize(done);
    return out;
}

Result<DocumentFile> open_document_file(std::string_view company, std::string_view id, std::string_view storage_path) {
    auto path = own_document_path(company, id, storage_path);
    if (!path) return std::unexpected(path.error());
    // O_NOFOLLOW makes the open fail if the file was replaced by a link after own_document_path
    // looked at it. O_NONBLOCK keeps the call from waiting on a FIFO that has no writer, and
    // O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // ELOOP is how O_NOFOLLOW reports a link, so it gets the same NotFound that own_document_path
    // gives for one.
    if (fd < 0) return fail(errno == ELOOP ? CoreError::not_found("Document", std::string(id)) : read_failure(errno));
    // The type and size are taken from the open descriptor, not from the path, so they describe
    // the very file that will be read.
    struct stat st{};
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        // errno must be saved before the close below, which may overwrite it. When fstat worked
        // but the entry is not a regular file, EISDIR stands in as the reason.
        const int error = stated ? EISDIR : errno;
        ::close(fd);
        return fail(read_failure(error));
    }
    // From here the DocumentFile owns the descriptor and closes it.
    return DocumentFile(fd, static_cast<std::uint64_t>(st.st_size));
}

// Returns the new document's id. In database mode the content goes into the row within one
// transaction. In file mode the file is written first and the row second, and the file is removed
// again if the row is refused, so no row is stored for a file that was not fully written.
Result<std::string> store_document(storage::Pool& pool, const DocumentUpload& up) {
    if (up.bytes.size() > kMaxDocumentBytes) return fail(CoreError::validation("error.upload.too_large|max_mb=25"));
    if (!is_supported_document_format(up.bytes)) return fail(CoreError::validation("error.upload.unsupported_format"));
    const std::string id = auth_admin::random_uuid();
    const auto size = static_cast<std::int64_t>(up.bytes.size());
    // Only the exact value "filesystem" selects file storage; any other setting keeps the content
    // in the database.
    const bool file_mode = storage::load_setting_or_default(pool, up.company, "document_storage", "database") ==
                           "filesystem";

    if (!file_mode) {
        auto stored = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
            if (auto named = ensure_booking_in_books(db, up.company, up.transaction_id); !named) return named;
            SQLite::Statement q(db,
                                "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, "
                                "size_bytes, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
            q.bind(1, id);
            q.bind(2, up.company);
            bind_transaction(q, 3, up.transaction_id);
            q.bind(4, up.filename);
            q.bind(5, up.mime_type);
            q.bind(6, size);
            // Bound as a blob with an explicit length, because the content may contain NUL bytes.
            q.bind(7, up.bytes.data(), static_cast<int>(up.bytes.size()));
            q.exec();
            return {};
        });
        if (!stored) return std::unexpected(stored.error());
    } else {
        // The company id becomes a folder name: it must be a real company and a plain name.
        auto exists = company_exists(pool, up.company);
        if (!exists) return std::unexpected(exists.error());
        if (!*exists || !plain_folder_name(up.company)) return fail(CoreError::validation("error.invalid_company_id"));
        // No file is written for a booking that is not in the books (asked again in the write).
        auto named = storage::with_read<void>(pool, [&](SQLite::Database& db) {
            return ensure_booking_in_books(db, up.company, up.transaction_id);
        });
        if (!named) return std::unexpected(named.error());
        const std::string base = base_folder(pool, up.company);
        const std::string folder = join_path(base, up.company);
        std::error_code ec;
        // A folder that already exists is not an error. It has to be there before the next check,
        // since directly_inside can resolve only existing paths.
        fs::create_directories(folder, ec);
        if (ec) return fail(CoreError::storage("Cannot create storage dir: " + ec.message()));
        // The company folder must be a folder of the base, not a link leading elsewhere.
        if (!directly_inside(base, folder, up.company)) return fail(CoreError::validation("error.invalid_company_id"));
        // The stored name holds no separator and starts with the id, so the file lies in the
        // company folder checked above; a name too long for the file system fails the write.
        const std::string path = join_path(folder, id + "_" + document_storage_file_name(up.filename));
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            if (out) out.write(up.bytes.data(), static_cast<std::streamsize>(up.bytes.size()));
            // The file is closed explicitly so that a failure while flushing, such as a full disk,
            // shows in the stream state. The destructor would drop it silently.
            if (out) out.close();
            if (!out) {
                // The reason is taken before the partial file is removed, because that removal may
                // change errno.
                const std::string reason = std::error_code(errno, std::generic_category()).message();
                std::error_code rm;
                fs::remove(path, rm);
                return fail(CoreError::storage("Failed to write file: " + reason));
            }
        }
        auto stored = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
            if (auto named = ensure_booking_in_books(db, up.company, up.transaction_id); !named) return named;
            SQLite::Statement q(db,
                                "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, "
                                "size_bytes, storage_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
            q.bind(1, id);
            q.bind(2, up.company);
            bind_transaction(q, 3, up.transaction_id);
            q.bind(4, up.filename);
            q.bind(5, up.mime_type);
            q.bind(6, size);
            // The row keeps the whole path as joined at upload. Reading and deleting start from it
            // and not from the current base folder setting.
            q.bind(7, path);
            q.exec();
            return {};
        });
        if (!stored) {
            // No row names the file: it goes again.
            std::error_code rm;
            fs::remove(path, rm);
            return std::unexpected(stored.error());
        }
    }
    // Reached only once the document is stored, so a refused upload leaves no entry.
    // shared_from_this requires that the pool is owned by a shared_ptr; otherwise it throws.
    append_audit_entry(pool.shared_from_this(), up.company, "upload", "document", id, up.filename);
    return id;
}

Result<std::vector<DocumentRecord>> list_documents(storage::Pool& pool, std::string_view company,
                                                   std::optional<std::int64_t> transaction_id) {
    return storage::with_connection<std::vector<DocumentRecord>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<DocumentRecord>> {
            SQLite::Statement q(db,
                                "SELECT id, company_id, transaction_id, filename, mime_type, size_bytes, uploaded_at "
                                "FROM documents WHERE company_id = ?1 AND (?2 = 0 OR transaction_id = ?3) "
                                "ORDER BY uploaded_at DESC");
            q.bind(1, std::string(company));
            // The flag switches the filter: 0 makes the condition true for every row of the
            // company. With booking 7 the values are 1 and 7, which also leaves out documents that
            // have no booking.
            q.bind(2, transaction_id ? 1 : 0);
            // The 0 used when no booking is given has no effect, because the flag before it
            // already lets each row through.
            q.bind(3, static_cast<std::int64_t>(transaction_id.value_or(0)));
            std::vector<DocumentRecord> out;
            while (q.executeStep()) {
                DocumentRecord r;
                r.id = q.getColumn(0).getString();
                if (!q.getColumn(2).isNull()) r.transaction_id = q.getColumn(2).getInt64();
                r.filename = q.getColumn(3).getString();
                r.mime_type = q.getColumn(4).getString();
                r.size_bytes = q.getColumn(5).getInt64();
                r.uploaded_at = q.getColumn(6).getString();
                out.push_back(std::move(r));
            }
            return out;
        });
}

// The stored path decides where the content comes from, while the name and MIME type come from the
// row either way. A path that is not the document's own gives NotFound, and a file that is missing
// on disk gives a storage error.
Result<DocumentContent> load_document(storage::Pool& pool, std::string_view company, std::string_view id) {
    auto row = find_row(pool, company, id, true);
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail(CoreError::not_found("Document", std::string(id)));
    DocumentContent out;
    out.filename = (*row)->filename;
    out.mime_type = (*row)->mime_type;
    if (!(*row)->storage_path) {
        out.bytes = std::move((*row)->data);
        return out;
    }
    auto file = open_document_file(company, id, *(*row)->storage_path);
    if (!file) return std::unexpected(file.error());
    auto bytes = file->read_all();
    if (!bytes) return std::unexpected(bytes.error());
    out.bytes = std::move(*bytes);
    return out;
}

// The path is read and checked before the row is deleted, because the row is the record of where
// the file lies. The content itself is not loaded.
Result<void> delete_document(storage::Pool& pool, std::string_view company, std::string_view id) {
    auto row = find_row(pool, company, id, false);
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail(CoreError::not_found("Document", std::string(id)));
    // The file the row names, when it is the row's own; a missing file is only warned about.
    const auto stored = (*row)->storage_path;
    std::optional<fs::path> path;
    if (stored) {
        auto own = own_document_path(company, id, *stored);
        // NotFound here means the stored path is not this document's own file. The call ends with
        // the row still in place and no file touched. Other failures, such as a missing file, are
        // logged below and the row is still deleted.
        if (!own && own.error().is<error_case::NotFound>()) return std::unexpected(own.error());
        if (own) {
            path = std::move(*own);
        } else {
            std::string reason = own.error().to_string();
            if (const auto* storage = own.error().get<error_case::Storage>()) {
                // Drops the fixed first part of the message from read_failure: "Failed to read
                // document file: No such file or directory" is logged as "No such file or
                // directory".
                reason = storage->message.substr(storage->message.find(": ") + 2);
            }
            spdlog::warn("Failed to delete document file {}: {}", *stored, reason);
        }
    }
    // The row goes first: a failure after it leaves at most a file without a row, never
    // a row whose file is gone.
    auto removed = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "DELETE FROM documents WHERE id = ?1 AND company_id = ?2");
        q.bind(1, std::string(id));
        q.bind(2, std::string(company));
        // The row count is not looked at, so a row that another call removed in the meantime
        // counts as deleted.
        q.exec();
        return {};
    });
    if (!removed) return std::unexpected(removed.error());
    if (path) {
        std::error_code ec;
        // remove returns false without setting an error when nothing was there, so the result and
        // the error code are both tested.
        if (!fs::remove(*path, ec) || ec) {
            spdlog::warn("Failed to delete document file {}: {}", *stored, ec ? ec.message() : "no such file");
        }
    }
    return {};
}

// Works from a list gathered beforehand and does not touch the database. A file that cannot be
// removed is logged and passed over, so the rest are still tried; the result counts the files that
// were really deleted.
std::size_t remove_company_files(const storage::CompanyFiles& files) {
    const std::string& company = files.company_id;
    if (!plain_folder_name(company)) {
        // No file of this company was ever stored as a file: its id is no folder name.
        for (const auto& f : files.files) spdlog::warn("Document file {} not removed: not its company's file", f.storage_path);
        return 0;
    }
    // own_document_path proves only that the folder bears the company's name, not where it lies.
    // For company acme, /tmp/acme/42_x passes that check but is refused here unless /tmp is one of
    // the base folders.
    const auto in_a_base_folder = [&](const fs::path& folder) {
        return std::ranges::any_of(files.base_folders, [&](const std::string& base) {
            return directly_inside(base, folder, company);
        });
    };
    std::size_t removed = 0;
    for (const auto& f : files.files) {
        auto own = own_document_path(company, f.document_id, f.storage_path);
        if (!own) {
            spdlog::warn("Document file {} not removed: {}", f.storage_path, own.error().to_string());
            continue;
        }
        // `own` already has its folder resolved, so the comparison is made with the real location
        // and not with the path as stored.
        if (!in_a_base_folder(own->parent_path())) {
            spdlog::warn("Document file {} not removed: it lies outside the document folders", f.storage_path);
            continue;
        }
        std::error_code ec;
        if (!fs::remove(*own, ec) || ec) {
            spdlog::warn("Document file {} not removed: {}", f.storage_path, ec ? ec.message() : "no such file");
            continue;
        }
        ++removed;
    }
    // The company's folder goes once nothing is left in it; a folder that still holds a
    // file stays as it is.
    for (const std::string& base : files.base_folders) {
        const fs::path folder = fs::path(join_path(base, company));
        std::error_code ec;
        // symlink_status does not follow links, so a link that bears the company's name is not
        // taken for its folder and stays untouched. A folder that does not exist is passed over as
        // well.
        const auto status = fs::symlink_status(folder, ec);
        if (ec || !fs::is_directory(status) || !directly_inside(base, folder, company)) continue;
        // remove deletes a directory only when it is empty, so a file that arrives after the
        // emptiness test makes it fail and the folder stays. That failure is ignored and does not
        // change the returned count.
        if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
    }
    return removed;
}

}  // namespace vorandel::api::documents
