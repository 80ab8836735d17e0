#pragma once
// The single sign-on records as stored: the identity providers, the links of provider
// accounts to local users, and the users and sessions a sign-in reads and writes. A
// check that guards a write runs in the same transaction as the write.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::auth {

// An enabled provider as a sign-in uses it, secret included.
struct OidcProvider {
    std::string id;
    std::string issuer_url;
    std::string client_id;
    std::string client_secret;
    std::string scopes;
    bool auto_create_users = false;
    std::string default_role;
};

// A provider as the administration lists it: whether a secret is stored, never the secret.
struct OidcProviderSummary {
    std::string id;
    std::string name;
    bool enabled = false;
    std::string issuer_url;
    std::string client_id;
    std::string scopes;
    bool auto_create_users = false;
    std::string default_role;
    bool client_secret_set = false;
};

// A provider row to store.
struct OidcProviderRecord {
    std::string id;
    std::string name;
    bool enabled = false;
    std::string issuer_url;
    std::string client_id;
    std::string client_secret;
    std::string scopes;
    bool auto_create_users = false;
    std::string default_role;
};

// A local user created by a sign-in, with the link to the provider account that made it.
struct NewOidcUser {
    std::string user_id;
    std::string username;
    std::string password_hash;
    std::string display_name;
    std::string role;
    std::string provider_id;
    std::string subject;
    std::optional<std::string> email;  // stored as NULL when absent
};

// The local user a sign-in opens a session for.
struct OidcAccount {
    std::string username;
    std::string display_name;
    bool active = false;
    bool second_factor = false;
};

// All providers, by name.
Result<std::vector<OidcProviderSummary>> all_oidc_providers(storage::Pool& pool);

// The provider with this id when it is enabled; nullopt otherwise.
Result<std::optional<OidcProvider>> load_enabled_oidc_provider(storage::Pool& pool, const std::string& id);

// The stored client secret of the provider; nullopt when there is no such provider.
Result<std::optional<std::string>> stored_oidc_client_secret(storage::Pool& pool, const std::string& id);

// Inserts or replaces the provider row. With `keep_secret` the stored secret is read
// again in the write's transaction and written instead of the record's; without a
// stored row that fails with Validation "error.oauth.provider_needs_secret".
Result<void> write_oidc_provider(storage::Pool& pool, const OidcProviderRecord& record, bool keep_secret);

// Deletes the provider; false when there was none.
Result<bool> remove_oidc_provider(storage::Pool& pool, const std::string& id);

// The local user linked to the provider's subject; nullopt when none is.
Result<std::optional<std::string>> linked_oidc_user(storage::Pool& pool, const std::string& provider_id,
                                                    const std::string& subject);

// Stores the user and its link in one transaction.
Result<void> create_oidc_user(storage::Pool& pool, const NewOidcUser& user);

// The linked user; a Storage error when the row is missing.
Result<OidcAccount> load_oidc_account(storage::Pool& pool, const std::string& user_id);

// Whether the installation's public address (`public_base_url` of company "default")
// is an https address; no setting, or one that cannot be read, is not.
bool public_address_is_https(storage::Pool& pool);

// `session_duration_hours` of company "default" read as a signed decimal: an optional
// sign and digits only. Anything else, and lifetimes beyond kMaxOidcSessionHours either
// way, give kDefaultSessionHours.
inline constexpr std::int64_t kMaxOidcSessionHours = 24LL * 366 * 1000;
std::int64_t oidc_session_hours(storage::Pool& pool);

}  // namespace vorandel::api::auth
