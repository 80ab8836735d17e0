#pragma once
// Bank statements on the server side: upload, suggestions and staging, the staged-line
// inbox, CSV profiles, match rules, open items and the booking of staged lines. Every
// operation takes its inputs already guarded; SQL lives here, not in the routes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api {
struct AppState;
class TempFile;
}
namespace vorandel::bank {
struct BankEntry;
}

namespace vorandel::api::bank {

// ---- upload
struct Upload {
    std::string file_name;
    std::string_view bytes;  // into the request's body, which outlives the upload
};
// The first part of a multipart/form-data body that carries a file name; other parts
// are ignored. "No file uploaded" when there is none or it is empty. The bytes are read
// in place: a large upload stays in the file the listener received it into.
Result<Upload> read_upload(std::string_view content_type, std::string_view body);

struct ParseRequest {
    std::string company_id;
    std::optional<std::string> format;
    std::string account_iban;
    Upload upload;
};
// Reads, annotates and stages a statement file; the JSON text of the read file, in a
// temporary file (an answer grows with its file, up to several times its size).
Result<std::shared_ptr<TempFile>> parse_and_stage(storage::Pool& pool, const ParseRequest& request);

// The matcher's proposals (relation, account, open invoice) for lines about to be staged,
// made from the company's rules, relations, booking templates, default accounts and open
// invoices: what an uploaded statement's lines get, and a bank feed's too.
Result<void> suggest_bank_line_matches(storage::Pool& pool, const std::string& company_id,
                                       std::vector<vorandel::bank::BankEntry>& entries);

Result<bool> company_exists(storage::Pool& pool, std::string_view company_id);

// ---- staging inbox (JSON texts)
Result<std::string> list_staging_lines(storage::Pool& pool, std::string_view company_id);
Result<std::int64_t> count_staging_lines(storage::Pool& pool, std::string_view company_id);
Result<std::uint32_t> dismiss_staging_lines(storage::Pool& pool, std::string_view company_id,
                                            const std::vector<std::int64_t>& ids);

// ---- CSV profiles
struct SaveProfileBody {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::string delimiter;
    bool has_header = true;
    std::int32_t date_column = 0;
    std::string date_format;
    std::int32_t amount_column = 1;
    std::int32_t description_column = 2;
    std::optional<std::int32_t> counterparty_name_column;
    std::optional<std::int32_t> counterparty_iban_column;
    std::optional<std::int32_t> reference_column;
    bool amount_is_signed = true;
    std::optional<std::int32_t> credit_debit_column;
    // Lines before the header (a title line), the quote character and the thousands mark
    // ("", "." or ","); absent in the body: 0, a double quote, none.
    std::int32_t skip_lines = 0;
    std::string quote = "\"";
    std::string thousands_mark;
};
Result<std::string> list_bank_profiles(storage::Pool& pool);
// Validation "error.bank.negative_column|field=..." for a column number below zero, and
// "error.bank.invalid_profile|field=..." for lines to skip outside 0..100, a quote that is not
// one punctuation character (or is the separator), or a thousands mark other than "." or ",".
Result<void> save_bank_profile(storage::Pool& pool, const SaveProfileBody& body);
// Validation "error.bank.builtin_readonly" for a built-in profile; NotFound when no
// profile has the id.
Result<void> delete_bank_profile(storage::Pool& pool, std::string_view id);

// ---- match rules
struct RulePayload {
    std::optional<std::string> company_id;
    std::string name;
    bool enabled = true;
    std::int64_t priority = 100;
    std::optional<std::string> counterparty_iban_pattern;
    std::optional<std::string> counterparty_name_pattern;
    std::optional<std::string> description_pattern;
    std::optional<std::string> amount_min;
    std::optional<std::string> amount_max;
    std::string direction = "any";
    std::string target_account_id;
    std::optional<std::string> target_relation_id;
    std::optional<std::string> target_vat_code;
    std::string confidence_override = "0.95";
    std::string match_mode = "like";
    std::optional<std::string> note;
};
Result<void> validate_bank_rule_payload(const RulePayload& p);
Result<std::string> list_bank_rules(storage::Pool& pool, std::string_view company_id);
Result<std::string> create_bank_rule(storage::Pool& pool, std::string_view company_id, const RulePayload& p);
// Update, delete and toggle answer NotFound when the company has no rule with the id.
Result<void> update_bank_rule(storage::Pool& pool, std::string_view company_id, std::string_view id,
                              const RulePayload& p);
Result<void> delete_bank_rule(storage::Pool& pool, std::string_view company_id, std::string_view id);
Result<void> toggle_bank_rule(storage::Pool& pool, std::string_view company_id, std::string_view id);

// ---- open items
struct OpenItemsQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> relation_id;
    std::optional<std::string> kind;
    std::optional<std::string> amount;
    std::optional<std::string> min_open;
};
Result<std::string> list_open_items(storage::Pool& pool, const OpenItemsQuery& q);
Result<std::string> summarize_open_items(storage::Pool& pool, const OpenItemsQuery& q);

// ---- booking
struct BookSplit {
    std::string invoice_ref;
    std::string amount;
};
struct BookEntry {
    std::string date;
    std::string amount;
    std::string credit_debit;
    std::string description;
    std::string counter_account_id;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;
    std::optional<std::vector<BookSplit>> splits;
    // The staged line this entry books (its id in the staging list); absent: the first
    // unbooked staged line with the entry's texts.
    std::optional<std::int64_t> staging_id;
};
struct BookRequest {
    std::optional<std::string> company_id;
    std::string journal_id;
    std::string bank_account_id;
    std::optional<std::int32_t> fiscal_year;  // absent: the year of each entry's date
    std::vector<BookEntry> entries;
};
// Books every entry in one write transaction (all or nothing); the number booked.
Result<std::size_t> book_staged_lines(AppState& state, std::string_view company_id, std::string_view user_id,
                                      const BookRequest& request);

}  // namespace vorandel::api::bank
