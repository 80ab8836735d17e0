#pragma once
// Drafts: the suggested bookings that integrations store with their events, the review
// queue over them, and their confirmation into journal bookings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/integrations/errors.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel::api::integrations {

struct SuggestedLine {
    std::string account_id;
    Decimal debit;
    Decimal credit;
    std::string description;
    std::optional<std::string> relation_id;
    std::optional<std::string> matched_transaction_id;
    // The invoice of the item the line books on (a payment's credit of the receivable it
    // pays, beside the booking that holds it).
    std::optional<std::string> invoice_ref;
};

struct SuggestedBooking {
    std::string date;
    std::string description;
    std::vector<SuggestedLine> lines;
    std::vector<std::string> issues;
};

// Adds a line on `account` with `description` and returns it for its amount. Without an
// account the line waits for the user to place it, and the draft carries `missing_issue`.
SuggestedLine& add_line_to_place(SuggestedBooking& draft, const std::optional<std::string>& account,
                                 const char* missing_issue, std::string description);

// The books keep their amounts in cents: a draft with a line amount of more decimals
// than that (trailing zeros do not count) is held with this issue, which names the fault.
// The issue follows the amounts: an edit that puts them in cents lifts it, and one that
// does not cannot drop it; confirmation checks them again.
inline constexpr const char* kAmountPrecisionIssue = "integrations.draft.issue.amount_precision";

json::Status decode_record(json::Reader& r, SuggestedLine& out);
json::Status decode_record(json::Reader& r, SuggestedBooking& out);
// Compact JSON; optional line keys left out when absent; amounts as strings. Every draft
// is stored through this writer, so it writes the issues with the precision issue set or
// cleared by the amounts.
std::string serialize_suggested_booking(const SuggestedBooking& booking);

enum class AutoConfirmMode : std::uint8_t { Never, GreenOnly, Always };
enum class MatchConfidence : std::uint8_t { High, Medium, Low, None };

// The top-level "auto_confirm_mode" of a config text; anything but exactly
// "green_only" or "always" is Never.
AutoConfirmMode read_auto_confirm_mode(std::string_view config_json);
MatchConfidence parse_match_confidence(const std::optional<std::string>& text);

// Config "no valid booking suggestion" when absent or unreadable.
IntegrationResult<SuggestedBooking> parse_stored_suggestion(const std::optional<std::string>& text);
// Config "zero-amount line" when neither side is above zero.
IntegrationResult<TransactionLine> suggested_line_to_transaction_line(const SuggestedLine& line, std::int64_t line_nr,
                                                                      const Date& date);

// The issues by which an earlier draft of the item holds a draft
// ("integrations.draft.issue.already_booked|transaction_id=...&draft_id=..." and
// "...already_drafted|draft_id=...&status=...").
inline constexpr std::string_view kAlreadyBookedIssue = "integrations.draft.issue.already_booked";
inline constexpr std::string_view kAlreadyDraftedIssue = "integrations.draft.issue.already_drafted";
// The issue by which the earlier draft `draft_id` holds a draft of the same item: the
// booking it stands in, else its status.
std::string drafted_before_issue(const std::string& draft_id, const std::string& status,
                                 const std::optional<std::string>& transaction_id);

// Books a pending draft and marks it "confirmed" (or "auto_booked" when automatic) in the
// same database transaction as the booking; the draft must still be "pending_review"
// when the mark is written, so a draft is booked once. Answers the new number.
IntegrationResult<std::int64_t> confirm_draft(const AppState& state, const std::string& draft_id,
                                              const std::string& company_id,
                                              const std::optional<std::string>& journal_id, bool automatic);

// Books every pending draft of the integration that its mode accepts; never fails. A draft
// back in review because its booking was deleted or reversed is left to a person.
std::uint64_t auto_confirm_drafts(const AppState& state, const std::string& integration_id,
                                  const std::string& company_id);

// ---- the review queue ----

struct DraftListFilter {
    std::string company_id;
    std::string status = "pending_review";
    std::optional<std::string> integration_id;
    std::int64_t limit = 200;  // clamped to 1..1000
};
Result<nlohmann::ordered_json> list_integration_drafts(storage::Pool& pool, const DraftListFilter& filter);
Result<nlohmann::ordered_json> count_integration_drafts(storage::Pool& pool, const std::string& company_id);
Result<nlohmann::ordered_json> get_integration_draft(storage::Pool& pool, const std::string& id,
                                                     const std::string& company_id);
// NotFound "IntegrationDraft" unless a pending draft of the company was rejected.
Result<void> reject_integration_draft(storage::Pool& pool, const std::string& id, const std::string& company_id);
// Replaces the given values of a pending draft; absent values stay. NotFound
// "IntegrationDraft", as a reject, when the company has no such draft or it is no longer
// pending (booked, rejected): nothing changes then.
Result<void> update_integration_draft(storage::Pool& pool, const std::string& id, const std::string& company_id,
                                      const std::optional<SuggestedBooking>& suggestion,
                                      const std::optional<std::string>& matched_invoice_id,
                                      const std::optional<std::string>& matched_relation_id);

}  // namespace vorandel::api::integrations
