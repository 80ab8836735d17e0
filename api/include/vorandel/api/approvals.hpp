#pragma once
// The approval hooks every booking and entity change passes through. Until approval
// rules exist the engine answers "nothing to approve".

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorandel/api/app_state.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel::api {

// The outcome of the approval engine for one booking.
struct CreateResult {
    std::int64_t count = 0;    // approval requests created
    bool hard_locked = false;  // the booking is held unposted
};
nlohmann::ordered_json to_json(const CreateResult& r);

// Called after a booking is stored. Never fails its caller: a failure is logged and
// answered as "nothing requested".
CreateResult request_transaction_approval(const AppState& state, const std::string& company_id,
                                          std::int64_t transaction_id, const std::string& user_id);

// Called before a ledger account, relation, journal or company changes. True when the
// change may go ahead now; false when it is held as a pending change.
struct EntityChangeDecision {
    bool proceed = true;
    std::string pending_change_id;  // set when held
};
EntityChangeDecision request_entity_change_approval(const AppState& state, const std::string& company_id,
                                                    std::string_view entity_type, std::string_view entity_id,
                                                    std::string_view action, const nlohmann::json& payload,
                                                    const std::string& user_id);

}  // namespace vorandel::api
