#pragma once
// The mailbox inbox of a company: its IMAP settings, filter rules, the poll that stores
// accepted mail, the message list, dismissal, attachment download, the OCR processing
// of a message and the receipts filed from a phone. Every function works on the company
// its caller has settled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/mailbox/imap.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::mailbox {

// The database's own text of a Storage error (other cases: their display text).
std::string storage_text(const CoreError& error);

// ---- Settings -------------------------------------------------------------------------

// The company's IMAP account, or nullopt when host, user name or password is empty.
// Host, user name and password come from the company's own settings rows only (another
// company's mailbox is never read on its behalf); port and folder fall back to company
// "default" and then to 993 and "INBOX". A port that is no whole number 0..65535
// (optional "+") gives 993. The TLS flag is always set.
std::optional<ImapSettings> load_imap_settings(storage::Pool& pool, std::string_view company);

// The unsigned 16-bit port of a settings text; 993 when it does not parse.
std::uint16_t parse_imap_port(std::string_view text);

// ---- Filters --------------------------------------------------------------------------

struct MailboxFilter {
    std::int64_t id = 0;
    std::string name;
    bool enabled = true;
    std::optional<std::string> sender_pattern;
    std::optional<std::string> subject_pattern;
    std::string require_attachment = "any";
    std::int64_t sort_order = 0;
};

// The mode (setting mailbox_filter_mode, "whitelist" exactly) and the enabled rules in
// order. Never fails: a failing query is logged and gives no rules.
FilterSet load_mailbox_filter(storage::Pool& pool, std::string_view company);

// Splits a comma-separated pattern text into trimmed, non-empty pieces.
std::vector<std::string> split_filter_patterns(std::string_view text);

Result<std::vector<MailboxFilter>> list_mailbox_filters(storage::Pool& pool, std::string_view company);
// Refuses a require_attachment other than "any", "yes" or "no" ("error.invalid_attachment_req");
// empty patterns are stored as NULL. Answers the new id.
Result<std::int64_t> create_mailbox_filter(storage::Pool& pool, std::string_view company, const MailboxFilter& filter);
// Replaces the rule; NotFound "MailboxFilter" when the company has no rule with that id.
Result<void> update_mailbox_filter(storage::Pool& pool, std::string_view company, const MailboxFilter& filter);
Result<void> delete_mailbox_filter(storage::Pool& pool, std::string_view company, std::int64_t id);

// ---- Poll -----------------------------------------------------------------------------

struct PollResult {
    bool configured = false;  // false: {"status":"skipped","reason":"mailbox_not_configured"}
    std::uint64_t fetched = 0;
    std::uint64_t saved = 0;
    std::uint64_t skipped = 0;
    std::vector<LeftMessage> left;  // messages the server would not deliver, left unseen
};

// Reads the company's unseen mail into the inbox. Each accepted message is stored with
// its attachments in one transaction (or found stored already) before it is flagged
// \Seen. A message is stored already when its folder, UIDVALIDITY and UID are, or when
// the folder holds it under another UIDVALIDITY (same Message-ID, same attachments). A
// message above the size limit is stored once without attachments, pending, with
// too_large_text as its error_message. A message the server would not deliver is left
// unseen, logged as a warning naming the company, the UID and the server, and listed in
// the result; the others are stored. The settings and filters are read before the
// exchange, so no connection of the pool is held while the server is waited on. Errors
// are Storage: "imap: " + the reader's error (a server past the exchange limit, or
// `stop` asked for, included), or the database's text.
Result<PollResult> poll_company_mailbox(storage::Pool& pool, std::string_view company, std::stop_token stop = {});

// The reason shown with a message refused for its size.
std::string too_large_text(std::uint64_t size);

// The JSON reply of a poll: {"status":"ok","fetched":F,"saved":S,"skipped":K} or the
// skipped form; after K, "left_unseen": [{"uid":U,"reason":...}] when the server would
// not deliver some messages.
std::string poll_result_json(const PollResult& result);

// Opens, logs in to and selects the company's mailbox, then logs out; the settings are
// read first, and no connection of the pool is held during the exchange.
// Validation "error.mailbox.not_configured" or "error.mailbox.connection_failed|reason=...".
Result<void> test_mailbox_connection(storage::Pool& pool, std::string_view company);

// ---- Inbox ----------------------------------------------------------------------------

// Messages of the company with the status (all of them for "all"), newest received_at
// first, at most 200, as the JSON reply {"items":[...],"status_filter":...}.
Result<std::string> list_mailbox_messages_json(storage::Pool& pool, std::string_view company,
                                               std::string_view status_filter);

// Sets the message's status to "dismissed"; NotFound "MailboxMessage" when the company
// has no message with that id.
Result<void> dismiss_mailbox_message(storage::Pool& pool, std::string_view company, std::int64_t id);

struct AttachmentFile {
    std::string filename;
    std::string content_type;
    std::string bytes;
};
// An attachment of one of the company's messages; NotFound "MailboxAttachment" otherwise.
Result<AttachmentFile> load_mailbox_attachment(storage::Pool& pool, std::string_view company, std::int64_t id);

// Sends the message's attachments to the OCR service (setting telvo_service_url of
// company "default") and records the outcome in the message's status. Answers the JSON
// reply; a failed OCR call is Storage "ocr failed: " + the text stored in error_message.
Result<std::string> process_mailbox_message(storage::Pool& pool, std::string_view company, std::int64_t id);

// The longest error_message stored for a message, in characters.
inline constexpr std::size_t kMaxErrorMessageChars = 1000;

// ---- Mobile capture -------------------------------------------------------------------

struct MobileCaptureInput {
    std::string company;
    std::optional<std::string> user;  // the session user
    std::string filename;
    std::string content_type;
    std::string bytes;
    std::optional<std::string> amount;
    std::string currency = "EUR";
    std::optional<std::string> category;
    std::optional<std::string> receipt_date;
    std::optional<std::string> notes;
};

// The subject of a captured receipt's inbox message.
std::string mobile_capture_subject(const std::optional<std::string>& amount, std::string_view currency,
                                   const std::optional<std::string>& category);

// Files the receipt: the message in folder "MOBILE", its attachment and the capture row,
// in one transaction. Answers the new message id.
Result<std::int64_t> store_mobile_capture(storage::Pool& pool, const MobileCaptureInput& input);

}  // namespace vorandel::api::mailbox
