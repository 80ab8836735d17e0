#pragma once
// The bulk edit of a company's transactions: the request (a filter and one action), the
// selection the filter makes, the preview of what an action would touch, and the apply,
// which carries the action out in one write transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api {

// Each field that is present narrows the selection; none present selects every line.
struct BulkFilter {
    std::optional<std::string> account_id;  // only the lines on this account
    std::optional<std::string> journal_id;
    std::optional<std::string> date_from;   // compared as text with the stored date
    std::optional<std::string> date_to;
    std::optional<std::int32_t> fiscal_year;
    std::optional<std::string> relation_id;  // transactions with a line of this relation
    // Transactions of these periods and those between (numbers within a fiscal year; period 0
    // is a year's opening, so period_from 1 leaves the openings out).
    std::optional<std::int32_t> period_from;
    std::optional<std::int32_t> period_to;
};
json::Status decode_record(json::Reader& r, BulkFilter& out);

struct MoveAccount {
    std::string new_account_id;
};
struct ChangeVatCode {
    std::string from_vat_code_id;
    std::string to_vat_code_id;
};
struct AddAttachment {
    std::string filename;
    std::string mime_type;
    std::string data_base64;
};
struct RecomputeMargin {};
using BulkAction = std::variant<MoveAccount, ChangeVatCode, AddAttachment, RecomputeMargin>;

struct BulkRequest {
    std::optional<std::string> company_id;
    BulkFilter filter;
    BulkAction action;
};
json::Status decode_record(json::Reader& r, BulkRequest& out);

// Appends " AND t.<column> = ?"-style conditions for the filter's transaction fields
// (not account_id) to an SQL text that ends inside a WHERE over `transactions t`, and
// their bind values (all texts) to `binds`.
void push_bulk_filter_conditions(std::string& sql, std::vector<std::string>& binds, const BulkFilter& filter);

struct BulkSampleRow {
    std::int64_t tx_id = 0;
    std::string date;
    std::string journal_id;
    std::string description;  // the transaction's
    std::string account_id;    // the line's
    std::string amount;        // the stored text
    std::string debit_credit;
    std::int32_t fiscal_year = 0;
    std::int32_t period_number = 0;
    bool period_closed = false;
};

struct BulkSelection {
    std::int64_t tx_count = 0;
    std::int64_t line_count = 0;
    std::int64_t closed_count = 0;  // selected lines in a closed period
    std::vector<BulkSampleRow> sample;
};

// The selected lines counted, and the first `sample_limit` of them (newest first), on
// the caller's connection.
Result<BulkSelection> query_bulk_selection(SQLite::Database& db, const std::string& company_id,
                                           const BulkFilter& filter, std::int64_t sample_limit);

// The payable and reclaimable accounts of a VAT code; Validation
// "error.bulk_edit.vat_code_missing|code=<id>" when the company has no such code.
Result<std::pair<std::optional<std::string>, std::optional<std::string>>> load_vat_code_accounts(
    SQLite::Database& db, const std::string& company_id, const std::string& code_id);

// Strict standard Base64 (padding required, no white space, canonical last symbol); the
// error describes the first fault.
std::expected<std::vector<unsigned char>, std::string> decode_base64_strict(std::string_view text);

inline constexpr std::size_t kMaxAttachmentBytes = 25U * 1024U * 1024U;

// The attachment's bytes after every check (Base64, not empty, at most 25 MiB, a plain
// file name, a document type), or the Validation error of the first that fails.
Result<std::vector<unsigned char>> checked_attachment(const AddAttachment& attachment);

// A year as the text strftime('%Y') gives: at least four characters, zero-padded after
// any sign (987 -> "0987", -5 -> "-005").
std::string margin_year_text(std::int32_t year);

// The preview object: counts, the refusals the apply would meet, a sample of at most 50
// lines and the action's warnings; for recompute_margin the number of margin goods the
// dates select. A move of lines or a change of VAT code is made and judged exactly as the
// apply makes it, in a write that is then taken back: its counts are the lines and bookings
// the apply moves, `closed_period_count` the lines of bookings in closed books, and
// `refused` (the first 50 of `refused_count`) each booking the apply refuses, in the order
// the apply meets them, with the answer the apply gives for it and the one field of the
// filter that leaves it out (`leave_out`), and each refusal of the request itself.
Result<nlohmann::ordered_json> bulk_edit_preview(storage::Pool& pool, const std::string& company_id,
                                                 const BulkRequest& request);

struct BulkOutcome {
    std::string status = "applied";  // or "no_match"
    std::int64_t affected_transactions = 0;
    std::int64_t affected_lines = 0;
    std::optional<std::string> note;
};

// Carries the action out in one write transaction: it all lands, with the counts of what
// it changed, or nothing does. The attachment is checked before anything is read. A move of
// lines or a change of VAT code refused is answered with the first refusal its preview
// lists, gaining `leave_out_<field>` where one field of the filter leaves the booking out.
Result<BulkOutcome> apply_bulk_edit(storage::Pool& pool, const std::string& company_id, const BulkRequest& request,
                                    const std::optional<std::string>& user_id);

// "bulk_move_account", "bulk_change_vat_code", "bulk_add_attachment", "bulk_recompute_margin".
std::string_view bulk_audit_action(const BulkAction& action);

// The audit details: {"action", "filter", "affected_transactions", "affected_lines", "user"}
// as compact JSON text, the filter as the request gave it.
std::string bulk_audit_details(const BulkRequest& request, const BulkOutcome& outcome,
                               const std::optional<std::string>& user_id);

}  // namespace vorandel::api
