#pragma once
// Approval rules of the approvals area: the trigger and its JSON form, validation,
// loading, matching, the approver mail text, the apply step of held changes and the
// request lists. Used by the approvals routes and the engine.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/approvals.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel::storage {
struct CompanyFiles;
}

namespace vorandel::json {
class Reader;
struct DecodeError;
}  // namespace vorandel::json

namespace vorandel::api::approvals {

struct RuleTrigger {
    enum class Kind : std::uint8_t { Journal, AmountOver, JournalAndAmount, EntityChange };
    Kind kind = Kind::Journal;
    std::string journal_id;
    Decimal amount;
    std::string side;
    std::string entity_type;
    std::string operation;
};

struct ApprovalRule {
    std::string id;
    std::string company_id;
    std::string name;
    RuleTrigger trigger;
    std::string approver_group_id;
    bool hard = false;
    bool enabled = true;
    std::int64_t sort_order = 0;
};

// Compact JSON text: "type" first, then the variant's fields; the amount as a string.
std::string rule_trigger_to_json(const RuleTrigger& trigger);
// Reads a trigger from any JSON text; the error is the reader's message.
std::expected<RuleTrigger, std::string> rule_trigger_from_json(std::string_view text);
// The trigger inside a request body.
std::expected<void, json::DecodeError> decode_record(json::Reader& r, RuleTrigger& out);

// The first failing key of the seven "error.approval.*" keys, or nothing.
std::optional<std::string> validate_approval_rule(const ApprovalRule& rule);

// The company's rules, ORDER BY sort_order, name; a trigger that does not read becomes a
// journal trigger for the empty journal id.
Result<std::vector<ApprovalRule>> load_approval_rules(SQLite::Database& db, const std::string& company_id);

bool rule_matches_transaction(const RuleTrigger& trigger, const Transaction& transaction);
std::vector<ApprovalRule> select_matching_rules(const std::vector<ApprovalRule>& rules, const Transaction& transaction);

// Subject and body of an approver mail.
std::pair<std::string, std::string> build_approval_mail(std::string_view rule_name, std::string_view mode,
                                                        const NotifyTarget& target);

// "aprule_", "apr_" or "pc_" followed by 32 lower-case hexadecimal digits.
std::string new_approval_id(std::string_view prefix);

// Carries out a held change inside the deciding write, through the stores of the direct
// routes (their writes nest in it); the error is the failure text ("insert ledger: ...",
// "payload: ...", ...). A company's purge hands the files of its documents to
// `purged_files`, for the caller to remove once the deciding write has committed.
std::expected<void, std::string> apply_pending_change(const AppState& state,
                                                      const std::string& company_id, const std::string& entity_type,
                                                      const std::string& operation, const std::string& payload_json,
                                                      const std::optional<std::string>& entity_id,
                                                      const std::optional<std::string>& acting_user,
                                                      storage::CompanyFiles* purged_files = nullptr);

// ---- what a held change changes from ----

// Why an approved change is not carried out.
inline constexpr std::string_view kChangedSinceRequested = "changed since it was requested";
inline constexpr std::string_view kGoneSinceRequested = "gone since it was requested";
inline constexpr std::string_view kRequestedWithoutBase =
    "requested without the values it changes from; request it again";

// The record a held change keeps of what it changes from, read inside the filing write:
// for an update the fields the request changes, each with its stored value; for a delete
// the whole stored entity; JSON null when the entity does not exist; nothing for a create.
Result<std::optional<std::string>> change_base_record(const AppState& state, const std::string& company_id,
                                                      std::string_view entity_type, std::string_view operation,
                                                      std::string_view entity_id, std::string_view payload_json);

// What an approved change does now, judged inside the deciding write against the entity
// as it stands: `payload_json` to carry out (an update narrowed to the fields it changes,
// laid over the stored entity, so a newer change of other fields stays), or the reason
// it is not carried out: the entity is gone, or changed in those fields, or the change
// was filed without its record (an update; a delete without one applies while the entity
// exists).
struct ChangeToApply {
    bool applies = false;
    std::string payload_json;
    std::string reason;
};
Result<ChangeToApply> change_to_apply(const AppState& state, const std::string& company_id,
                                      const std::string& entity_type, const std::string& operation,
                                      const std::optional<std::string>& entity_id, const std::string& payload_json,
                                      const std::optional<std::string>& changed_from);

// ---- rule administration (company guard and gate are the caller's) ----

struct RuleInput {
    std::optional<std::string> name;
    std::optional<RuleTrigger> trigger;
    std::optional<std::string> approver_group_id;
    std::optional<std::string> mode;
    std::optional<bool> enabled;
    std::optional<std::int64_t> sort_order;
};
Result<nlohmann::ordered_json> list_rules(const AppState& state, const std::string& company_id);
Result<std::string> create_rule(const AppState& state, const std::string& company_id, const RuleInput& input);
Result<void> update_rule(const AppState& state, const std::string& company_id, const std::string& id,
                         const RuleInput& input);
Result<void> delete_rule(const AppState& state, const std::string& company_id, const std::string& id);

// ---- requests ----

Result<nlohmann::ordered_json> list_pending(const AppState& state, const std::string& company_id,
                                            const std::string& user_id);
nlohmann::ordered_json count_pending(const AppState& state, const std::string& company_id,
                                     const std::optional<std::string>& user_id);
Result<nlohmann::ordered_json> list_for_transaction(const AppState& state, const std::string& company_id,
                                                    std::int64_t transaction_id);
// What a decision did: the request's new status ("approved" or "rejected") and, for a
// request about a held change, the change's status after it ("applied", "pending" while
// other requests are open, "rejected", or "cancelled" when it was not carried out) with
// the reason when it was not carried out.
struct DecisionOutcome {
    std::string status;
    std::optional<std::string> change;
    std::optional<std::string> reason;
};
// Decides one request, in one write. An approval that posts a booking posts what it holds:
// a storno takes the booking it reverses away then, and what rests on that booking follows
// it (or the approval is refused naming the record, as the storno would be). The first
// rejection of a held booking leaves it unposted: what rests on it follows as for a storno,
// to come back when the booking is changed (booking_gate.hpp, replace_in).
Result<DecisionOutcome> decide(const AppState& state, const std::string& company_id, const std::string& request_id,
                           bool approve, const std::optional<std::string>& reason,
                           const std::optional<std::string>& acting_user);

}  // namespace vorandel::api::approvals
