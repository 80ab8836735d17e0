#pragma once
// The integration records and their store, the shared outbound HTTP helpers and the sync
// run. SQL of the integrations area lives behind these functions; the route files only
// decode, guard, call and encode.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/http_status.hpp"
#include "vorandel/api/integrations/errors.hpp"
#include "vorandel/api/integrations/provider.hpp"
#include "vorandel/api/integrations/store.hpp"

namespace vorandel::api::integrations {

using OrderedJson = nlohmann::ordered_json;

// One `integrations` row without its credentials.
struct Integration {
    std::string id;
    std::string company_id;
    std::string provider;
    std::string name;
    bool enabled = true;
    bool sandbox = false;
    OrderedJson config = OrderedJson::object();
    std::optional<std::string> sync_journal_id;
    std::int64_t sync_interval_minutes = 15;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> last_sync_status;
    std::optional<std::string> last_sync_error;
    std::optional<std::string> last_cursor;
    std::string created_at;
    std::string updated_at;
};

// The 15 keys in their fixed order; absent values as null. No credentials, ever.
OrderedJson to_json(const Integration& integration);

// ---- store ----

IntegrationResult<std::optional<Integration>> get_integration_by_id(storage::Pool& pool, const std::string& id);
IntegrationResult<std::optional<Integration>> get_integration(storage::Pool& pool, const std::string& id,
                                                              const std::string& company_id);
// Ordered by provider, then name.
IntegrationResult<std::vector<Integration>> list_integrations(storage::Pool& pool, const std::string& company_id);
// The enabled integrations whose interval has passed since their last sync at `now`
// (never synced, or an unreadable last_sync_at, counts as due).
IntegrationResult<std::vector<Integration>> list_due_integrations(storage::Pool& pool,
                                                                  std::chrono::system_clock::time_point now);
// Whether a record is due at `now` (the rule list_due_integrations applies).
bool integration_is_due(const Integration& integration, std::chrono::system_clock::time_point now);

// The decrypted credentials of an integration (by id only).
IntegrationResult<OrderedJson> load_integration_credentials(const IntegrationStore& store, const std::string& id);

struct NewIntegration {
    std::string company_id;
    std::string provider;
    std::string name;
    bool sandbox = false;
    OrderedJson credentials;
    OrderedJson config = OrderedJson::object();
    std::optional<std::string> sync_journal_id;
    std::int64_t sync_interval_minutes = 15;
};
IntegrationResult<Integration> create_integration(const IntegrationStore& store, const NewIntegration& values);

// The merged values of an update; `credentials` replaces the stored ones when present.
struct IntegrationChange {
    std::string name;
    bool enabled = true;
    bool sandbox = false;
    OrderedJson config;
    std::optional<std::string> sync_journal_id;
    std::int64_t sync_interval_minutes = 15;
    std::optional<OrderedJson> credentials;
};
// The row read back by id (none when it vanished), or Storage/Config/Crypto.
IntegrationResult<std::optional<Integration>> update_integration(const IntegrationStore& store, const std::string& id,
                                                                 const std::string& company_id,
                                                                 const IntegrationChange& change);
// Removes the row and, in the same write, rejects the drafts of the integration that still
// wait for a decision: a connection that is gone has no journal and no automatic step to
// book them, and a new connection offers their items again, held (events.hpp). Answers the
// ids of the drafts rejected, none when no row was removed.
IntegrationResult<std::optional<std::vector<std::string>>> delete_integration(storage::Pool& pool,
                                                                             const std::string& id,
                                                                             const std::string& company_id);

// The newest runs as JSON objects {"id","started_at","finished_at","status",
// "events_processed","error","trigger"}.
IntegrationResult<OrderedJson> list_integration_runs(storage::Pool& pool, const std::string& integration_id,
                                                     std::int64_t limit);

// One audit entry without a user: action "integration." + operation, entity type
// "integration". Never fails its caller.
void audit_integration_action(const storage::PoolHandle& pool, const std::string& company_id,
                              std::string_view operation, const std::string& integration_id,
                              const std::optional<std::string>& details);

// The config key `mock_base_url` points a provider's client at another address. It is
// honoured only when VORANDEL_TEST_PROVIDER_URLS is "1" (tests); without it a config that
// holds the key is refused (Config).
bool provider_url_override_allowed();
IntegrationResult<void> check_config_overrides(const OrderedJson& config);

// ---- HTTP utilities ----

// A string-valued key of an object; none when the value is not an object or the key is
// missing or not a string.
std::optional<std::string> json_string_field(const OrderedJson& object, std::string_view key);

struct HttpAnswer {
    long status = 0;
    std::string body;
    // The answer's header fields in order, names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    // The first value of a header (name in any case).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct ProviderHttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // sent as given (set Content-Type in headers)
    // Refuse to connect to an address on this host or in a private, link-local or
    // reserved range (for addresses taken from a user's setting).
    bool public_targets_only = false;
};

// The outbound client of the providers: http and https only, no redirects, TLS
// verified, user agent "Vorandel/0.95.47", a limit for the whole request (15 s unless
// the provider builds one with its own), and answers of at most the size limit of
// outside JSON (a larger one is the provider's failure).
class ProviderHttpClient {
public:
    explicit ProviderHttpClient(long timeout_seconds = 15) : timeout_seconds_(timeout_seconds) {}
    // Network with libcurl's text when the request cannot be sent or times out; any
    // status is an answer.
    IntegrationResult<HttpAnswer> send(const ProviderHttpRequest& request) const;
    IntegrationResult<HttpAnswer> get(const std::string& url, const std::vector<std::string>& headers) const;
    IntegrationResult<HttpAnswer> post_json(const std::string& url, const std::vector<std::string>& headers,
                                            const std::string& body) const;
    [[nodiscard]] long timeout_seconds() const { return timeout_seconds_; }

private:
    long timeout_seconds_;
};
IntegrationResult<ProviderHttpClient> build_provider_http_client();
// The same client with another limit for the whole request (webshops and some payroll
// services wait longer).
IntegrationResult<ProviderHttpClient> build_provider_http_client_with_timeout(long timeout_seconds);
// "Basic " + base64(application_id ":" application_secret).
std::string basic_auth_header_value(std::string_view application_id, std::string_view application_secret);
// The first `max` characters (code points) followed by "…" when the text is longer.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max);
// RFC 3986 unreserved bytes kept, every other byte as %XX (upper case).
std::string percent_encode_component(std::string_view text);
// A provider's answer read as JSON within the limits for outside JSON (size, nesting
// depth): Provider "parse JSON: " + the parser's or the limit's text when it cannot be.
IntegrationResult<OrderedJson> parse_provider_json(std::string_view body);
// A GET answered with JSON by the shared client: Network when it cannot be sent, the
// status error (with the body) outside 200–299, Provider "parse JSON: " + the parser's
// text when the body does not parse (parse_provider_json).
IntegrationResult<OrderedJson> get_provider_json(const std::string& url, const std::vector<std::string>& headers,
                                                 std::string_view what);
// "<what> page <number>": how the errors of a paged list name the page.
std::string page_name(std::string_view what, std::size_t number);
// The list a page of a listing holds: the array at `pointer` (a JSON pointer such as
// "/_embedded/payments"; "" when the body is the list itself). An answer of any other
// shape (an error object answered with 200, the key missing, a value that is no list) is
// the service's failure, never an empty page: Provider "<page>: the answer has no list
// at <pointer>: " (or "the answer is no list: ") and the body cut to 200 characters;
// without `page` the text starts at "the answer".
IntegrationResult<const OrderedJson*> page_list(const OrderedJson& body, std::string_view pointer,
                                                std::string_view page);
// Provider "<page>: lists nothing where more was announced": a page that a next link (or
// the page count of the page before) announced, or that announces a next page itself,
// and that holds no items. A walk that moves a cursor fails on it rather than end there.
IntegrationError announced_page_empty(std::string_view page);
// Provider "<page>: repeats a page already read": paging that would start over.
IntegrationError page_read_before(std::string_view page);
// One page of a list the provider returns newest first: the ids on it, in its order,
// and the cursor of the next (older) page, none on the last.
struct NewestFirstPage {
    std::vector<std::string> ids;
    std::optional<std::string> next;
};
// Reads such a list from its newest page down to the page that holds `last_cursor` (the
// newest id of the previous run), or to the last page (one without a next cursor);
// `read_page` fetches the page a cursor names (the newest when none) as page `number`
// (from 1) and handles its items. Returns the newest id read, or `last_cursor` when the
// first page is empty and announces no other. A walk that reaches neither end fails
// (Provider, naming `what` and the page) so that no cursor moves past items not read: a
// page without items that was announced or announces another (announced_page_empty), or
// a next cursor met before (page_read_before). What the earlier pages handled stays.
IntegrationResult<std::optional<std::string>> read_newest_first(
    std::string_view what, const std::optional<std::string>& last_cursor,
    const std::function<IntegrationResult<NewestFirstPage>(const std::optional<std::string>& cursor,
                                                           std::size_t number)>& read_page);
// The Provider error of an answer outside 200–299: "<what> returned <status>"
// ("Mollie /methods returned 500 Internal Server Error"), followed by ": " and the body
// cut to 200 characters unless `with_body` is false.
IntegrationError provider_status_error(std::string_view what, const HttpAnswer& answer, bool with_body = true);
// "200 OK", "400 Bad Request", ...; "<code> <unknown status code>" without a phrase.
using api::http_status_text;

// ---- sync run ----

// What a provider is handed for an integration of the state's store: borrows the
// record and the credentials, which must outlive it.
ProviderContext provider_context(const AppState& state, const Integration& integration,
                                 const OrderedJson& credentials);

// Loads and checks the integration, calls its provider's sync, records the outcome on
// the row, as a run row and (scheduled runs) in the audit log, then books the drafts the
// integration's confirmation mode allows.
IntegrationResult<SyncOutcome> run_integration_sync(const AppState& state, const std::string& integration_id,
                                                    const std::string& company_id, const std::string& trigger);

// The connection test: the provider's test with the stored credentials; audits success.
IntegrationResult<void> test_integration(const AppState& state, const std::string& integration_id,
                                         const std::string& company_id);

// ---- payouts ----

struct MollieSettlementConfig {
    std::optional<std::string> bank_account_id;
    std::optional<std::string> bank_mollie_account_id;
    // Where the provider's costs withheld from a payout go: the fee account and the input
    // VAT on them.
    std::optional<std::string> fee_account_id;
    std::optional<std::string> input_vat_account_id;
};
MollieSettlementConfig read_mollie_settlement_config(const OrderedJson& config);
// The chart's own accounts where the settings name none: 47800 for the costs and 15200
// for their input VAT, when the company has them.
void complete_settlement_accounts(storage::Pool& pool, const std::string& company_id, MollieSettlementConfig& config);
// Tries the integration's settlements that wait for their bank line: each one whose
// unbooked, unclaimed bank line (reference in the description, amount within 0.005) is
// there claims it and moves to "pending_review" with its transfer draft. Answers how
// many moved.
IntegrationResult<std::uint64_t> match_mollie_settlements_to_bank_lines(storage::Pool& pool,
                                                                        const MollieSettlementConfig& config,
                                                                        const std::string& integration_id,
                                                                        const std::string& company_id);
IntegrationResult<std::uint64_t> match_payouts(storage::Pool& pool, const std::string& integration_id,
                                               const std::string& company_id);

// ---- bank-feed consent ----
// The consents, the aggregators' clients, the consent start and the callback are in
// psd2.hpp.

}  // namespace vorandel::api::integrations
