#pragma once
// Helpers the bank-feed sources share; not part of the module's interface.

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

// Amounts of 10^15 or more are refused everywhere in the books; such a transaction is
// not staged.
bool amount_within_limit(const Decimal& amount);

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

// One page of the consented account's transactions and the token of the page after it
// (none on the last page).
struct TransactionsPage {
    std::vector<Psd2BankTransaction> transactions;
    std::optional<std::string> next;
};
// Reads the page that `next` names (the first page when it is none).
using TransactionsPageFetch =
    std::function<IntegrationResult<TransactionsPage>(const ConsentToken& consent, const std::optional<std::string>& next)>;

// The sync both bank feeds share: the newest active consent (without one the sync ends
// with its note), then every page from the first, each transaction staged as a bank line
// of `provider`. Paging stops at the last page or at a token met before, which would
// read the same pages again without end.
IntegrationResult<SyncOutcome> stage_consented_transactions(const ProviderContext& ctx, std::string_view provider,
                                                            const TransactionsPageFetch& fetch);

// The two provider objects (tink.cpp, yapily.cpp).
ProviderPtr make_tink_provider();
ProviderPtr make_yapily_provider();

}  // namespace vorandel::api::integrations::psd2_detail
