#pragma once
// The bank feeds: consents given at the bank through an aggregator (Tink or Yapily), the
// public callback that completes them, the two aggregators' clients and the staging of
// their transactions as bank lines. The SQL of the consents and of the staging lives
// behind these functions.
//
// Tokens kept with a consent (the Tink access token, the Yapily consent code) are stored
// sealed under the integrations master key ("v1:" + base64) and are never logged or
// returned.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/http.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel::api::bank {
class StagedLineOrdinals;
}

namespace vorandel::api::integrations {

// ---- consents ----

// A consent as the start request creates it.
struct Psd2Consent {
    std::string id;     // "psd2_" + 32 hex digits
    std::string state;  // 64 hex digits
};
// A pending consent row written now; Crypto when the random source fails.
IntegrationResult<Psd2Consent> create_psd2_consent(storage::Pool& pool, const std::string& company_id,
                                                   const std::string& integration_id, const std::string& provider,
                                                   const std::string& bank_id);
// 32 random bytes as 64 lower-case hex digits.
IntegrationResult<std::string> generate_consent_state();
// Whether a text has the form of a state (64 lower-case hex digits).
bool is_consent_state(std::string_view text);

struct PendingPsd2Consent {
    std::string id;
    std::string company_id;
    std::string integration_id;
    std::string provider;
    std::string bank_id;
};
// Takes up the pending consent of a state, once: one statement marks it claimed and
// answers it, so of several returns with the same state only the first gets it. None
// when no unclaimed pending consent has this state.
IntegrationResult<std::optional<PendingPsd2Consent>> claim_pending_psd2_consent(storage::Pool& pool,
                                                                                const std::string& state);

// Activates a pending consent with the aggregator's token (sealed under `key`), valid for
// 90 days from now. In one write, the active consents of the same company, integration
// and bank that it renews become 'expired'. Storage when the consent is no longer
// pending (it was completed meanwhile).
IntegrationResult<void> activate_psd2_consent(storage::Pool& pool, const MasterKey& key, const std::string& id,
                                              const std::string& external_consent_id);
// Marks a still pending consent failed; the reason is kept to 200 characters.
IntegrationResult<void> fail_psd2_consent(storage::Pool& pool, const std::string& id, const std::string& error);

// The newest active consent of an integration: the account it covers and its sealed
// token (none when no token was stored).
struct ActivePsd2Consent {
    std::string bank_id;
    std::optional<std::string> sealed_token;
};
IntegrationResult<std::optional<ActivePsd2Consent>> find_active_psd2_consent(storage::Pool& pool,
                                                                             const std::string& company_id,
                                                                             const std::string& integration_id);

// ---- staging ----

// A booked transaction as the aggregator lists it.
struct Psd2BankTransaction {
    std::string external_id;
    std::string currency;
    std::string description;   // the bank's own text
    std::string booking_date;  // "%Y-%m-%d": the day the bank booked it
    // The other party: the payee of money going out, the payer of money coming in.
    std::optional<std::string> counterparty_name;
    std::optional<std::string> counterparty_iban;  // its account as the bank names it
    Decimal amount;                                // signed: negative is money leaving the account
    std::optional<std::string> reference;          // the payment reference the payer gave
    // What the bank-line matcher proposes for the line (filled before it is staged).
    std::optional<std::string> suggested_account_id;
    std::optional<std::string> suggested_relation_id;
    std::optional<std::string> suggested_invoice_ref;
};
// The bank lines of one reading of the account `account_id`, staged in one transaction:
// all of them or, when the store fails, none. Each is recognised by its reference
// "psd2:" + provider + ":" + external id, so a later reading stages none of them again,
// and keeps its place among the identical transactions of the reading. For each, true when
// it is new, false when the company staged it before.
IntegrationResult<std::vector<bool>> stage_psd2_bank_transactions(storage::Pool& pool, const std::string& company_id,
                                                                 std::string_view provider, const std::string& account_id,
                                                                 const std::vector<Psd2BankTransaction>& transactions);

// ---- Tink ----

struct TinkClient {
    std::string api_base;   // data and token API
    std::string link_base;  // authorisation link, with "/1.0"
    std::string client_id;
    std::string client_secret;
};
IntegrationResult<TinkClient> tink_client_from_credentials(const ProviderContext& ctx);
TinkClient tink_client_with_base_url(TinkClient client, const std::string& url);
std::string build_tink_authorize_url(const TinkClient& client, std::string_view state, std::string_view redirect_uri,
                                     std::string_view market);
IntegrationResult<ProviderHttpClient> tink_http_client();
// Exchanges the callback's code for an access token.
IntegrationResult<std::string> exchange_tink_authorization_code(const TinkClient& client, std::string_view code,
                                                                std::string_view redirect_uri);

// A page's booked transactions (a pending one is not a bank line yet and is left for a
// later reading) and the token of the next page. A transaction whose id, amount or
// booking date cannot be read exactly, or whose amount has more decimals than its
// currency, refuses the page (Provider, naming the transaction): never a guess, never a
// line left out. So does a page without its list (`transactions` for Tink, `data` for
// Yapily): an error object answered with 200 is the service's failure, not an empty page.
struct TinkTransactionsPage {
    std::vector<Psd2BankTransaction> transactions;
    std::optional<std::string> next_page_token;
};
IntegrationResult<TinkTransactionsPage> parse_tink_transactions_page(const OrderedJson& page);
// The transaction when it is booked, none when it is not (yet); the error text names
// what cannot be read.
IntegrationResult<std::optional<Psd2BankTransaction>> map_tink_transaction(const OrderedJson& transaction);

// ---- Yapily ----

struct YapilyClient {
    std::string base_url;
    std::string application_id;
    std::string application_secret;
};
IntegrationResult<YapilyClient> yapily_client_from_credentials(const ProviderContext& ctx);
std::string basic_auth_header_value(const YapilyClient& client);

// As for Tink. The page must be read with its numbers kept as text
// (parse_outside_ordered_json_number_text), so that amounts are read exactly.
// `next_query` is the query of the next page's request, from `meta.pagination.next` (an
// object of parameters, or a cursor text) or else from the query of `links.next`; none on
// the last page and on a page without transactions.
struct YapilyTransactionsPage {
    std::vector<Psd2BankTransaction> transactions;
    std::optional<std::string> next_query;
};
IntegrationResult<YapilyTransactionsPage> parse_yapily_transactions_page(const OrderedJson& page);
IntegrationResult<std::optional<Psd2BankTransaction>> map_yapily_transaction(const OrderedJson& transaction);

// ---- start and callback ----

struct StartedConsent {
    std::string consent_id;
    std::string authorize_url;
};
// Steps after the guard and gate: the integration must be a bank-feed integration of
// the company with a redirect_uri; a pending consent row is written, then the
// aggregator's authorisation address is made (Tink) or asked for (Yapily).
IntegrationResult<StartedConsent> start_psd2_consent(const AppState& state, const std::string& company_id,
                                                     const std::string& integration_id, const std::string& bank_id,
                                                     const std::optional<std::string>& market);

struct Psd2CallbackQuery {
    std::string state;
    std::optional<std::string> code;
    std::optional<std::string> error;
};
// Completes the pending consent named by the state and answers the outcome key
// ("integrations.psd2.consent_active" or an "error.psd2..." key). Never fails.
std::string psd2_callback(const AppState& state, const Psd2CallbackQuery& query);
// 303 See Other to "/integraties.html?psd2=" + the key, percent-encoded; empty body.
Response psd2_callback_redirect(std::string_view outcome_key);

IntegrationResult<void> complete_tink_consent(const AppState& state, const PendingPsd2Consent& consent,
                                              const std::string& code, const std::string& redirect_uri,
                                              const Integration& integration, const OrderedJson& credentials);
IntegrationResult<void> complete_yapily_consent(const AppState& state, const PendingPsd2Consent& consent,
                                                const std::string& code);

}  // namespace vorandel::api::integrations
