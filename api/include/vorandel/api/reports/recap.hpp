#pragma once
// The per-user, per-company recap of what changed since the user last dismissed it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::reports {

struct RecapItem {
    std::string type;  // "bank_imported", "bank_booked", "mailbox_received", "bookings_created", "other_changes"
    std::int64_t count = 0;
};

struct RecapChange {
    std::string action;
    std::string entity_type;
    std::string entity_id;
    std::string timestamp;
};

// The marker of the user's last visit ("%Y-%m-%d %H:%M:%S" UTC), nullopt before the first.
Result<std::optional<std::string>> load_recap_marker(storage::Pool& pool, const std::string& user_id,
                                                     const std::string& company_id);
// Sets the marker to now unless there is one; a failure is swallowed (first visit).
void create_recap_marker(storage::Pool& pool, const std::string& user_id, const std::string& company_id);
// Moves the marker to now.
Result<void> mark_recap_seen(storage::Pool& pool, const std::string& user_id, const std::string& company_id);
// The counts since the marker that are above zero, in the fixed item order; failed counts are 0.
std::vector<RecapItem> count_recap_items(storage::Pool& pool, const std::string& company_id, const std::string& since);
// The newest 100 audit rows since the marker outside the bank, journals, transactions and mailbox.
Result<std::vector<RecapChange>> load_recap_changes(storage::Pool& pool, const std::string& company_id,
                                                    const std::string& since);

}  // namespace vorandel::api::reports
