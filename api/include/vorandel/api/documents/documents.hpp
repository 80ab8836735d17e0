#pragma once
// The document store of a company: files kept with the bookings, stored in the database
// row or, when the company's setting document_storage is "filesystem", as a file below
// the folder of document_storage_path. A row with storage_path set has its content in
// that file; otherwise in `data`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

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
// ("error.upload.unsupported_format"), stores the document and writes the audit entry.
// In file mode the company id must be a plain folder name of an existing company and
// the file must land inside the base folder; a failed insert removes the file again.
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

// The document's content; NotFound "Document" when the company has no such document or
// its file path lies outside the base folder; Storage "Failed to read document file: ..."
// when the file cannot be read.
Result<DocumentContent> load_document(storage::Pool& pool, std::string_view company, std::string_view id);

// Removes the row, then its file (a file that cannot be removed is logged).
Result<void> delete_document(storage::Pool& pool, std::string_view company, std::string_view id);

}  // namespace vorandel::api::documents
