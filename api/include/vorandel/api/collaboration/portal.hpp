#pragma once
// The client portal's data: dashboard counts, the paged transaction list with debit
// totals, the private mark of a booking and documents uploaded into the inbox.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::collaboration {

struct PortalTransaction {
    std::int64_t id = 0;
    std::string date;
    std::string journal_id;
    std::string description;
    bool is_private = false;
    Decimal debit_total;  // list only
};

struct ClientDashboard {
    std::int64_t total_transactions = 0;
    std::int64_t private_transactions = 0;
    std::int64_t pending_uploads = 0;
    std::int64_t processed_uploads = 0;
    std::vector<PortalTransaction> recent_transactions;  // ten newest
};

// Never fails: a count that cannot be read is 0, unreadable recent rows an empty list.
ClientDashboard load_client_dashboard(storage::Pool& pool, const std::string& company);

enum class PrivateFilter : std::uint8_t { All, Private, Business };
// "private" and "business" (exact case) narrow the list; anything else lists all.
PrivateFilter private_filter_from(const std::optional<std::string>& text);

struct ClientTransactionPage {
    std::vector<PortalTransaction> items;
    std::int64_t total = 0;
    std::uint32_t page = 1;
    std::uint32_t per_page = 50;
};

// Page size: absent 50, 0 gives 1, above 200 gives 200; page absent or 0 gives 1.
// A debit total that leaves the decimal's range is an error, never a wrong number.
Result<ClientTransactionPage> list_client_transactions(storage::Pool& pool, const std::string& company,
                                                       std::optional<std::uint32_t> page,
                                                       std::optional<std::uint32_t> per_page, PrivateFilter filter);

// Flips the private mark in one statement; answers the new mark. NotFound when the
// company has no such transaction.
Result<bool> toggle_transaction_private(storage::Pool& pool, const std::string& company, std::int64_t id);

inline constexpr std::size_t kMaxUploadPartBytes = 26'214'400;

struct ClientUpload {
    std::string filename;      // as sent (or "upload.bin"); never trusted by whoever serves it
    std::string content_type;  // as sent (or "application/octet-stream")
    std::string_view bytes;
};
struct StoredUpload {
    std::int64_t message_id = 0;
    std::int64_t imap_uid = 0;
};

// Stores one uploaded file as a pending CLIENT message with its attachment, both in
// one write. The uid is max(now in ms, `previous_uid` + 1), moved up by one while the
// company's CLIENT folder already holds it.
Result<StoredUpload> store_client_upload(storage::Pool& pool, const std::string& company,
                                         const std::string& uploader, const ClientUpload& file,
                                         std::int64_t previous_uid);

}  // namespace vorandel::api::collaboration
