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

// The JSON reply of the upload for the document `text` (already UTF-8). The proposal books
// the VAT on the company's own `default_vat_input_account` when it has one, else on the
// input VAT accounts its box mapping in effect declares in box 5b, per rate where box 5b
// holds the standard and the reduced rate's account, one line per account; it suggests
// the journal "INK" when the company has it, else its first purchase journal. Errors:
// Validation "error.peppol.parse|<reader message>"; a failing read of the box mapping or
// the accounts.
Result<std::string> upload_reply(const storage::PoolHandle& pool, const std::string& company_id,
                                 const std::optional<std::string>& filename, const std::string& text);

}  // namespace vorandel::api::peppol
