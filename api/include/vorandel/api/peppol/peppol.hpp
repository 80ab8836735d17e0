#pragma once
// Peppol invoice upload: a UBL invoice or credit note read into the extracted data, the
// matched supplier relation (or a suggestion for a new one) and a purchase booking
// proposal. Nothing is stored.

#include <optional>
#include <string>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::peppol {

inline constexpr std::size_t kMaxUploadBytes = 25 * 1024 * 1024;

// The JSON reply of the upload for the document `text` (already UTF-8). Errors: Validation
// "error.peppol.parse|<reader message>".
Result<std::string> upload_reply(const storage::PoolHandle& pool, const std::string& company_id,
                                 const std::optional<std::string>& filename, const std::string& text);

}  // namespace vorandel::api::peppol
