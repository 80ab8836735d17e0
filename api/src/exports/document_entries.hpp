#pragma once
// The stored documents of an archive (the full export, the accountant package): each goes
// in as an entry whose bytes are read only while the archive is written, one document at
// a time, from the file its own row names or from the row.

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vorandel/import_export/exports/zip_writer.hpp"

namespace vorandel::api::exports {

// What a documents row says of its content: the file it names, else the stored bytes.
struct StoredDocument {
    std::string id;
    std::optional<std::string> storage_path;
    bool has_data = false;       // `data` holds a blob or text
    std::uint64_t data_size = 0;  // its length in bytes
};

// The columns to select for a StoredDocument, in this order, from a documents table
// named `d`: id, storage_path, whether data holds bytes, their length.
inline constexpr const char* kStoredDocumentColumns =
    "d.id, d.storage_path, typeof(d.data) IN ('blob', 'text'), "
    "CASE WHEN typeof(d.data) IN ('blob', 'text') THEN length(CAST(d.data AS BLOB)) ELSE 0 END";

// Reads the four columns above starting at column `first`.
StoredDocument stored_document(SQLite::Statement& row, int first);

struct DocumentEntry {
    std::uint64_t size = 0;
    vorandel::exports::ZipWriter::Loader load;
};

// The entry of a document of `company`, or none when its content cannot be read: a file
// that is missing, unreadable or not the row's own is left out. The loader reads the file
// again (checked again) or the row's bytes through `db`, which must outlive the archive.
std::optional<DocumentEntry> document_entry(SQLite::Database& db, const std::string& company,
                                            const StoredDocument& document);

}  // namespace vorandel::api::exports
