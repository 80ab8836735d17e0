#pragma once
// The document store of a company: files kept with the bookings, stored in the database
// row or, when the company's setting document_storage is "filesystem", as a file below
// the folder of document_storage_path. A row with storage_path set has its content in
// that file; otherwise in `data`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/purge.hpp"

namespace vorandel::api::documents {

// The largest content of one upload (25 MiB).
inline constexpr std::size_t kMaxDocumentBytes = 25 * 1024 * 1024;

// PDF, JPEG, PNG, GIF, WebP or TIFF by the leading bytes; fewer than 4 bytes never.
bool is_supported_document_format(std::string_view bytes);

// What a recognised signature says the content is ("application/pdf", "image/jpeg",
// ...), or "application/octet-stream".
std::string detected_content_type(std::string_view bytes);

struct DocumentUpload {
    std::string company;
    std::optional<std::int64_t> transaction_id;
    std::string filename;
    std::string mime_type;
    std::string_view bytes;
};

// Checks size ("error.upload.too_large|max_mb=25") and format
// ("error.upload.unsupported_format"), stores the document and writes the audit entry. A
// document for a booking (`transaction_id`) that is not in the company's books, gone or
// never made, is refused with NotFound "Transaction" (404 naming it); nothing is stored.
// In file mode the company id must be a plain folder name of an existing company; the
// company folder is made when missing and must lie directly in the base folder once both
// are resolved ("error.invalid_company_id" otherwise); a failed insert removes the file
// again.
// Answers the new document id (a random version-4 UUID).
Result<std::string> store_document(storage::Pool& pool, const DocumentUpload& upload);

struct DocumentRecord {
    std::string id;
    std::optional<std::int64_t> transaction_id;
    std::string filename;
    std::string mime_type;
    std::int64_t size_bytes = 0;
    std::string uploaded_at;
};

// The company's documents, newest first; with a transaction number only those tied to it.
Result<std::vector<DocumentRecord>> list_documents(storage::Pool& pool, std::string_view company,
                                                   std::optional<std::int64_t> transaction_id);

struct DocumentContent {
    std::string filename;
    std::string mime_type;
    std::string bytes;
};

// The file a row's storage_path names, judged by the row alone (never by the current
// folder setting, which may have changed since the upload), so that a row can only name
// its own file: a file whose name starts with the row's id and "_", in a folder named for
// the row's company, neither the file nor that folder a link leading elsewhere (the
// folders above may be links). Answers the resolved path; NotFound "Document" when the
// path names any other file; Storage "Failed to read document file: ..." when the file or
// its folder is missing or cannot be looked at.
Result<std::filesystem::path> own_document_path(std::string_view company, std::string_view id,
                                                std::string_view storage_path);

// A row's own file, open for reading (the file itself opened without following a link).
class DocumentFile {
public:
    DocumentFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~DocumentFile();
    DocumentFile(DocumentFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    DocumentFile& operator=(DocumentFile&&) = delete;
    DocumentFile(const DocumentFile&) = delete;
    DocumentFile& operator=(const DocumentFile&) = delete;

    [[nodiscard]] int descriptor() const { return fd_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // The whole content; Storage "Failed to read document file: ..." when reading fails.
    Result<std::string> read_all() const;

private:
    int fd_;
    std::uint64_t size_;
};

// own_document_path, then the file opened: the same answers, and Storage "Failed to read
// document file: ..." when it cannot be opened or is no regular file.
Result<DocumentFile> open_document_file(std::string_view company, std::string_view id,
                                        std::string_view storage_path);

// The document's content: the file its row names (see own_document_path) or its stored
// bytes; NotFound "Document" when the company has no such document or its row names a
// file that is not its own; Storage "Failed to read document file: ..." when the file
// cannot be read.
Result<DocumentContent> load_document(storage::Pool& pool, std::string_view company, std::string_view id);

// Removes the row, then its file (a file that cannot be removed or is missing is logged).
// A row naming a file that is not its own is NotFound "Document" and stays.
Result<void> delete_document(storage::Pool& pool, std::string_view company, std::string_view id);

// Removes the files of documents whose rows a committed write deleted (a purge, a
// scenario's deletion, a wipe): a file only when it is its row's own (own_document_path)
// and its company folder lies directly in one of `files.base_folders`, then the company's
// folder in each of those folders once it is empty. Nothing outside those folders is
// touched. A file that cannot be removed, or that its row does not own, is logged by name
// and left. Answers the number of files removed.
std::size_t remove_company_files(const storage::CompanyFiles& files);

}  // namespace vorandel::api::documents
