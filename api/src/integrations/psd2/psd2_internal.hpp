#pragma once
// Helpers the bank-feed sources share; not part of the module's interface.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/integrations/psd2.hpp"

namespace vorandel::api::integrations::psd2_detail {

inline constexpr std::string_view kNoActiveConsent = "integrations.psd2.no_active_consent";
inline constexpr std::string_view kNoAccessToken = "integrations.psd2.no_access_token";

// The current UTC time as RFC 3339.
std::string now_text();

// Control characters (and DEL) written as \xNN, so an outside value cannot forge or
// split a log line; long values cut to 200 characters.
std::string escape_for_log(std::string_view text);

// Whether a value holds a control character, which may never reach a request header.
bool has_control_characters(std::string_view text);

// `mock_base_url` of the configuration when the test switch allows it.
std::optional<std::string> base_url_override(const OrderedJson* config);

// A credential that is a non-empty JSON string.
std::optional<std::string> non_empty_credential(const ProviderContext& ctx, std::string_view key);

// The value at a path of object keys ("/a/b"), none when a step is missing or not an
// object. Unlike a JSON pointer it never throws.
const OrderedJson* member_at(const OrderedJson& value, std::string_view path);

// A 2xx body as JSON; Provider "parse JSON: " + the parser's text otherwise.
IntegrationResult<OrderedJson> parse_json_body(const std::string& body);

// The text at a path of object keys, none when it is absent or no JSON string.
std::optional<std::string> string_at(const OrderedJson& value, std::string_view path);

// ---- reading a listed transaction (both aggregators write these alike) ----

// Whether the aggregator lists the transaction as booked (`status` "BOOKED"). Pending
// ones, and any other or missing status, are not bank lines yet.
bool is_booked(const OrderedJson& transaction);

// The reason why the books cannot hold the amount in its currency (more decimals than the
// currency has, or 10^15 or more, which the books refuse everywhere); none when they can.
std::optional<std::string> amount_fault(const Decimal& amount, std::string_view currency);

// The day a date or a timestamp names, as written ("2021-05-06T17:44:34.589Z" is
// 2021-05-06), as "%Y-%m-%d"; none when it names no valid day.
std::optional<std::string> day_written(std::string_view text);

// The payment reference of `reference`: a text that is not blank and not "0".
std::optional<std::string> payment_reference(const OrderedJson& transaction);

// Where an aggregator writes the values of a listed transaction.
struct TransactionFields {
    // The signed amount, or why it cannot be read exactly.
    std::function<std::expected<Decimal, std::string>(const OrderedJson&)> amount;
    std::function<std::string(const OrderedJson&)> currency;
    std::string_view booked_field;  // named in errors
    std::function<std::optional<std::string>(const OrderedJson&)> booked;
    // The bank's text, the other party (`out.amount` is set) and the payment reference.
    std::function<void(const OrderedJson&, Psd2BankTransaction& out)> details;
};
// A listed transaction: none when it is not booked (checked first); the reason when its
// id, its amount in its currency or its booking day cannot be read.
IntegrationResult<std::optional<Psd2BankTransaction>> read_listed_transaction(const OrderedJson& transaction,
                                                                              const TransactionFields& fields);

// The booked transactions of the list `key` of a page, each element mapped by `map`
// (none for one that is not booked). The first element that cannot be read refuses the
// page, naming it by its id (or its place when it has none); a page without the list
// (page_list) is refused too.
using TransactionMap =
    std::function<IntegrationResult<std::optional<Psd2BankTransaction>>(const OrderedJson& transaction)>;
IntegrationResult<std::vector<Psd2BankTransaction>> map_listed_transactions(const OrderedJson& page,
                                                                            std::string_view key,
                                                                            const TransactionMap& map);

// The token of the newest active consent in clear, or the note that ends the sync
// without reading ("no active consent", "no access token").
struct ConsentToken {
    std::string bank_id;
    std::string token;
};
struct ConsentLookup {
    std::optional<ConsentToken> consent;
    std::string note;  // set when consent is none
};
IntegrationResult<ConsentLookup> open_active_consent(const ProviderContext& ctx);

// One page of the consented account's booked transactions and the token of the page
// after it (none on the last page).
struct TransactionsPage {
    std::vector<Psd2BankTransaction> transactions;
    std::optional<std::string> next;
};
// Reads the page that `next` names (the first page when it is none); `page` counts the
// pages of the reading from 1.
using TransactionsPageFetch = std::function<IntegrationResult<TransactionsPage>(
    const ConsentToken& consent, std::size_t page, const std::optional<std::string>& next)>;

// GETs page `page` of a transaction list and reads its JSON, numbers kept as text, with
// `read`. Every failure names the list (`what`, "Tink /transactions"), the page and the
// answer's status: Network "<what> page 2: <transport error>", Provider "<what> page 2
// returned 500 Internal Server Error: <body cut to 200>", "<what> page 2 returned 200 OK:
// parse JSON: ..." and, for a Provider error of `read`, "<what> page 2 returned 200 OK: "
// + its text.
IntegrationResult<TransactionsPage> read_transactions_page(
    std::string_view what, std::size_t page, const std::string& url, const std::vector<std::string>& headers,
    const std::function<IntegrationResult<TransactionsPage>(const OrderedJson& body)>& read);

// The sync both bank feeds share: the newest active consent (without one the sync ends
// with its note), then every page from the first; only when all pages are read are their
// booked transactions given the matcher's proposals and staged as bank lines of
// `provider`, so a page that fails stages nothing of the run. Paging stops at the last
// page or at a token met before, which would read the same pages again without end.
IntegrationResult<SyncOutcome> stage_consented_transactions(const ProviderContext& ctx, std::string_view provider,
                                                            const TransactionsPageFetch& fetch);

// The two provider objects (tink.cpp, yapily.cpp).
ProviderPtr make_tink_provider();
ProviderPtr make_yapily_provider();

}  // namespace vorandel::api::integrations::psd2_detail
