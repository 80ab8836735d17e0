#pragma once
// The approval hooks every booking and entity change passes through.
//
// Bookings: the rules are evaluated inside the booking's own write, on the writer
// connection, so the approval requests and the hard lock are stored together with the
// booking or not at all. The approvers are mailed after the commit.
// Entity changes: asked before a ledger account, relation, journal or company changes;
// a hard rule holds the change as a pending change that an approval carries out later.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorandel/api/app_state.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api {

// The outcome of the approval engine for one booking.
struct CreateResult {
    std::int64_t count = 0;    // approval requests created
    bool hard_locked = false;  // the booking is held unposted
};
nlohmann::ordered_json to_json(const CreateResult& r);

// What an approver mail is about.
struct NotifyTarget {
    bool is_booking = true;
    // A booking.
    std::string journal_id;
    std::string description;
    std::int64_t number = 0;
    // An entity change.
    std::string entity_type;
    std::string operation;
    std::optional<std::string> entity_id;
};

// One matching rule's mail to its approver group, sent after the commit.
struct ApprovalNotice {
    std::string company_id;
    std::string group_id;
    std::string rule_name;
    std::string mode;  // "hard" or "soft"
    NotifyTarget target;
};

struct TransactionApproval {
    CreateResult result;
    std::vector<ApprovalNotice> notices;
};

// Runs inside the write that stores booking `number` (db is the writer connection the
// write's body was given): loads the company's rules, writes one pending request per
// matching rule and, when one of them is hard, marks the booking unposted. An error
// ("load rules: ", "insert request: ", "lock tx: " and the database's text, as a
// Storage error) must fail the write, so the booking is not stored either.
Result<TransactionApproval> request_transaction_approval(SQLite::Database& db, const std::string& company_id,
                                                         std::int64_t number, const Transaction& transaction);

// The same for a booking whose content was replaced: its pending requests are cancelled,
// the rules judge it afresh, and it is posted again unless a hard rule holds it.
Result<TransactionApproval> reevaluate_transaction_approval(SQLite::Database& db, const std::string& company_id,
                                                            std::int64_t number, const Transaction& transaction);

// Mails the approvers of each notice, in order; failures are logged as warnings.
void notify_approvers(const AppState& state, const std::vector<ApprovalNotice>& notices);

// The entity-change hook. `entity_id` empty for a create. Proceed (the caller makes the
// change itself) or held with the pending change's id. A failure ("load rules: ",
// "insert pending_change: ", ... as a Storage error) must stop the change.
struct EntityChangeDecision {
    bool proceed = true;
    std::string pending_change_id;  // set when held
    std::vector<std::string> request_ids;
};
Result<EntityChangeDecision> request_entity_change_approval(const AppState& state, const std::string& company_id,
                                                            std::string_view entity_type, std::string_view entity_id,
                                                            std::string_view operation, std::string_view payload_json,
                                                            const std::optional<std::string>& requested_by);

}  // namespace vorandel::api
