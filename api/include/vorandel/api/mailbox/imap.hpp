#pragma once
// The mailbox reader: a small IMAP client over TLS that reads the unseen mail of one
// folder, keeps the supported attachments of each message, applies the filter rules and
// flags \Seen what its caller took. It knows nothing of companies or the database.
//
// Only implicit TLS (imaps) is spoken; the server's certificate is checked against the
// system's trust store and the host name. One exchange (a connection from connecting to
// LOGOUT) lasts at most imap_exchange_limit(), and within it every step (connecting, the
// handshake, each read or write) at most 30 seconds; a server that keeps sending untagged
// lines without finishing its answer is held to the same limit. Past it the step at hand
// fails naming the server ("host:port"). A stop asked for through the stop token ends a
// wait within a fraction of a second, the same way.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api::mailbox {

struct ImapSettings {
    std::string host;
    std::uint16_t port = 993;
    std::string username;
    std::string password;
    std::string folder = "INBOX";
    bool tls = true;
};

enum class AttachmentRequirement : std::uint8_t { Any, Yes, No };

struct FilterRule {
    std::vector<std::string> sender_patterns;
    std::vector<std::string> subject_patterns;
    AttachmentRequirement attachment = AttachmentRequirement::Any;
};

struct FilterSet {
    std::vector<FilterRule> rules;
    bool whitelist = false;
};

struct FetchedAttachment {
    std::string filename;
    std::string content_type;
    std::string bytes;
};

struct FetchedMail {
    std::uint32_t uid = 0;
    std::string sender;
    std::string subject;
    std::string received_at;
    std::vector<FetchedAttachment> attachments;
    std::string message_id;          // the Message-ID header without its angle brackets; empty when none
    std::uint32_t uid_validity = 0;  // the folder's UIDVALIDITY at the fetch (0: the server named none)
    // Set for a message above kMaxMessageBytes: only its headers were read, it has no
    // attachments, and this is its size in bytes.
    std::optional<std::uint64_t> refused_size;
};

struct MailboxError {
    enum class Kind : std::uint8_t { Connection, Login, Select, Search, Fetch, Parse };
    Kind kind = Kind::Connection;
    std::string text;
    // Set when the server itself refused the command (a tagged NO or BAD): the session goes
    // on. Clear when the connection failed, a step timed out, the exchange passed its limit
    // or was stopped.
    bool answered = false;
    // The variant's prefix followed by the text ("IMAP login failed: ...").
    [[nodiscard]] std::string display() const;
};

// A message larger than this is not downloaded: only its headers are read, and the
// caller records it as refused for its size.
inline constexpr std::size_t kMaxMessageBytes = 25 * 1024 * 1024;
// UIDs per UID FETCH command.
inline constexpr std::size_t kFetchBatchSize = 50;

// The longest one IMAP exchange may last.
inline constexpr std::chrono::minutes kImapExchangeLimit{5};
// The limit in force: kImapExchangeLimit unless a test shortened it.
std::chrono::milliseconds imap_exchange_limit();
// For tests: the limit of the exchanges started from now on (zero restores kImapExchangeLimit).
void set_imap_exchange_limit_for_tests(std::chrono::milliseconds limit);

// An open connection: TLS up, logged in, folder selected. Closing it without logout()
// simply drops the connection.
class ImapSession {
public:
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;
    ImapSession(ImapSession&&) noexcept;
    ImapSession& operator=(ImapSession&&) noexcept;
    ~ImapSession();

    // The UIDVALIDITY the server named when the folder was selected (0 when it named none).
    [[nodiscard]] std::uint32_t uid_validity() const;
    // UID SEARCH UNSEEN; the UIDs in ascending order.
    std::expected<std::vector<std::uint32_t>, MailboxError> search_unseen();
    // UID FETCH ... (UID RFC822.SIZE): each message's size in bytes, by UID. When the server
    // refuses the command after answering part of it, the sizes it sent are the answer.
    std::expected<std::map<std::uint32_t, std::uint64_t>, MailboxError> fetch_sizes(
        const std::vector<std::uint32_t>& uids);
    // One UID FETCH ... (UID BODY.PEEK[]) for the UIDs; `on_message` gets each item that
    // carries a UID and a body within the size limit, as the items arrive.
    std::expected<void, MailboxError> fetch_bodies(const std::vector<std::uint32_t>& uids,
                                                   const std::function<void(std::uint32_t, std::string&)>& on_message);
    // The same with BODY.PEEK[HEADER]: the header section of each message only.
    std::expected<void, MailboxError> fetch_headers(const std::vector<std::uint32_t>& uids,
                                                    const std::function<void(std::uint32_t, std::string&)>& on_message);
    // UID STORE ... +FLAGS (\Seen); untagged items of its answer are ignored.
    std::expected<void, MailboxError> mark_seen(const std::vector<std::uint32_t>& uids);
    // LOGOUT; its outcome is only informative.
    void logout();

    struct Impl;
    explicit ImapSession(std::unique_ptr<Impl> impl);

private:
    std::expected<void, MailboxError> fetch_sections(const std::vector<std::uint32_t>& uids,
                                                     const std::string& section,
                                                     const std::function<void(std::uint32_t, std::string&)>& on_message);
    std::unique_ptr<Impl> impl_;
};

// TCP, TLS, LOGIN (quoted, or as literals for text outside ASCII) and SELECT. A user
// name, password or folder holding CR or LF is refused before anything is sent. The
// session's exchange limit runs from here; `stop` ends it early.
std::expected<ImapSession, MailboxError> connect_imap_session(const ImapSettings& settings,
                                                              std::stop_token stop = {});

// The attachment test: an image/... or application/pdf content type, else a file name
// ending in .pdf, .png, .jpg, .jpeg, .tif, .tiff or .webp (ASCII case ignored).
bool is_supported_attachment(std::string_view content_type, std::string_view filename);

// The filter decision on sender, subject and number of (supported) attachments.
bool message_passes_filters(const FilterSet& filters, const FetchedMail& mail);

// A header's text as UTF-8: unfolded, every RFC 2047 encoded word decoded (B or Q, with
// or without base64 padding; white space between adjacent encoded words dropped; the
// bytes of adjacent words of one charset converted together), and 8-bit bytes outside
// encoded words read as UTF-8 when valid, else as Windows-1252. Trimmed at both ends.
std::string decode_mail_header_text(std::string_view raw);

// Reads one raw RFC 5322 message; nullopt when it cannot be parsed. The attachments are
// every non-body part, also those inside attached messages (message/rfc822, to 256
// levels), reduced to the supported ones.
std::optional<FetchedMail> parse_mail_message(std::uint32_t uid, std::string_view raw);

// What the caller does with each accepted message, in order. Success means the message
// is held (stored now or earlier) and may be flagged \Seen; an error stops the fetch.
using MailSink = std::function<Result<void>(const FetchedMail&)>;

using FetchError = std::variant<MailboxError, CoreError>;

// A message the server would not deliver, left unseen: its UID and the server's refusal.
struct LeftMessage {
    std::uint32_t uid = 0;
    std::string reason;
};

struct FetchOutcome {
    std::size_t accepted = 0;       // messages that passed the filters
    std::vector<LeftMessage> left;  // in UID order
};

// Connects, searches the unseen messages, fetches them in batches of kFetchBatchSize,
// parses and filters each and hands the accepted ones to `sink`, each with the folder's
// UIDVALIDITY. A message above kMaxMessageBytes is not downloaded: its headers are, and
// it goes to the filters as a message with attachments and to `sink` with refused_size
// set and no attachments. After each batch the messages the sink took are flagged \Seen
// (a failing flag is logged as a warning). When the server refuses a batch's FETCH over a
// message it cannot deliver, each message of the batch it did not send is fetched alone;
// one refused again is left unseen and named in the outcome, and the next batches follow.
// A sink error ends the call after flagging what was taken before it; a lost connection,
// a step past its time-out, the exchange past its limit or a stop end it flagging nothing
// of the batch at hand. Messages not taken, skipped or rejected stay unseen.
std::expected<FetchOutcome, FetchError> fetch_unseen_messages(const ImapSettings& settings, const FilterSet& filters,
                                                              const MailSink& sink, std::stop_token stop = {});

}  // namespace vorandel::api::mailbox
