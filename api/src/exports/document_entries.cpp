/*
 * Turns a documents row into an archive entry in two steps: the row's columns are copied into a
 * plain struct, then a source for the bytes is chosen and returned as a size with a loader. The
 * size is fixed when the entry is made, while the content is fetched only when the loader runs.
 * Loaders own copies of the ids and path, so the row may have moved on by then.
 */
#include "document_entries.hpp"

#include "vorandel/api/documents/documents.hpp"

namespace vorandel::api::exports {

StoredDocument stored_document(SQLite::Statement& row, int first) {
    StoredDocument out;
    out.id = row.getColumn(first).isText() ? row.getColumn(first).getString() : std::string();
    // NULL leaves the path unset, which later selects the row's own bytes; an empty string still
    // counts as a path.
    if (!row.getColumn(first + 1).isNull()) out.storage_path = row.getColumn(first + 1).getString();
    out.has_data = row.getColumn(first + 2).getInt() != 0;
    // With first = 1, as the full export passes after its filename column, this reads column 4.
    out.data_size = static_cast<std::uint64_t>(row.getColumn(first + 3).getInt64());
    return out;
}

std::optional<DocumentEntry> document_entry(SQLite::Database& db, const std::string& company,
                                            const StoredDocument& document) {
    // A path wins even if the row also holds data, with no fallback to that data when opening
    // fails.
    if (document.storage_path) {
        auto file = documents::open_document_file(company, document.id, *document.storage_path);
        if (!file) return std::nullopt;
        return DocumentEntry{file->size(),
                             [company, id = document.id,
                              path = *document.storage_path]() -> std::expected<std::string, std::string> {
                                 auto again = documents::open_document_file(company, id, path);
                                 if (!again) return std::unexpected(again.error().to_string());
                                 auto bytes = again->read_all();
                                 if (!bytes) return std::unexpected(bytes.error().to_string());
                                 return std::move(*bytes);
                             }};
    }
    // Unlike an unreadable file, a document without bytes keeps its place in the archive, as an
    // empty entry.
    if (!document.has_data || document.data_size == 0) {
        return DocumentEntry{0, []() -> std::expected<std::string, std::string> { return std::string(); }};
    }
    return DocumentEntry{document.data_size,
                         [&db, company, id = document.id]() -> std::expected<std::string, std::string> {
                             try {
                                 SQLite::Statement q(db, "SELECT data FROM documents WHERE id = ?1 AND company_id = ?2");
                                 q.bind(1, id);
                                 q.bind(2, company);
                                 if (!q.executeStep()) return std::unexpected("document " + id + " is gone");
                                 const auto data = q.getColumn(0);
                                 // Zero length is caught here because SQLite returns a null
                                 // pointer for an empty blob.
                                 if ((!data.isBlob() && !data.isText()) || data.getBytes() <= 0) return std::string();
                                 return std::string(static_cast<const char*>(data.getBlob()),
                                                    static_cast<std::size_t>(data.getBytes()));
                             } catch (const std::exception& e) {
                                 return std::unexpected(std::string("documents bytes: ") + e.what());
                             }
                         }};
}

}  // namespace vorandel::api::exports
