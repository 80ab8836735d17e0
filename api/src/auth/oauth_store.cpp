/*
 * SQL access for sign-in through outside identity providers: the provider rows, the links from a
 * provider's subject to a local user, and two settings that sign-in depends on. Database work runs
 * on a connection taken from the pool, and a missing row is reported apart from a failed query.
 * linked_oidc_user turns a provider and subject into the user id that load_oidc_account takes;
 * create_oidc_user makes both rows for a subject that has no link yet. The client secret stays out
 * of the provider list and is handed out only by the calls that load one provider or its secret.
 */
#include "vorandel/api/auth/oauth_store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/auth/accounts.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api::auth {
namespace {

// No row gives an empty optional, while a row gives its secret whatever the text is, so callers
// can tell the two apart. It takes an open database rather than the pool so that
// write_oidc_provider can call it inside its own transaction.
Result<std::optional<std::string>> stored_secret(SQLite::Database& db, const std::string& id) {
    SQLite::Statement q(db, "SELECT client_secret FROM oauth_providers WHERE id = ?1");
    q.bind(1, id);
    if (!q.executeStep()) return std::optional<std::string>{};
    return std::optional<std::string>(q.getColumn(0).getString());
}

}  // namespace

Result<std::vector<OidcProviderSummary>> all_oidc_providers(storage::Pool& pool) {
    return storage::with_connection<std::vector<OidcProviderSummary>>(
        pool, [](SQLite::Database& db) -> Result<std::vector<OidcProviderSummary>> {
            // The secret is compared inside the query and only the result of that comparison is
            // read, so the list can show whether one is set without carrying it.
            SQLite::Statement q(db,
                                "SELECT id, name, enabled, issuer_url, client_id, scopes, auto_create_users, "
                                "default_role, client_secret <> '' FROM oauth_providers ORDER BY name");
            std::vector<OidcProviderSummary> out;
            while (q.executeStep()) {
                OidcProviderSummary row;
                // Result columns count from 0 in the order of the SELECT list, while bound
                // parameters count from 1. A column added in the middle shifts every index after
                // it.
                row.id = q.getColumn(0).getString();
                row.name = q.getColumn(1).getString();
                row.enabled = q.getColumn(2).getInt64() != 0;
                row.issuer_url = q.getColumn(3).getString();
                row.client_id = q.getColumn(4).getString();
                row.scopes = q.getColumn(5).getString();
                row.auto_create_users = q.getColumn(6).getInt64() != 0;
                row.default_role = q.getColumn(7).getString();
                row.client_secret_set = q.getColumn(8).getInt64() != 0;
                out.push_back(std::move(row));
            }
            return out;
        });
}

// The enabled test is part of the query, so a disabled provider and an unknown id look the same to
// the caller: an empty optional. The result includes the client secret, unlike the rows of
// all_oidc_providers.
Result<std::optional<OidcProvider>> load_enabled_oidc_provider(storage::Pool& pool, const std::string& id) {
    return storage::with_connection<std::optional<OidcProvider>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<OidcProvider>> {
            SQLite::Statement q(db,
                                "SELECT id, issuer_url, client_id, client_secret, scopes, auto_create_users, "
                                "default_role FROM oauth_providers WHERE id = ?1 AND enabled = 1");
            q.bind(1, id);
            if (!q.executeStep()) return std::optional<OidcProvider>{};
            OidcProvider row;
            row.id = q.getColumn(0).getString();
            row.issuer_url = q.getColumn(1).getString();
            row.client_id = q.getColumn(2).getString();
            row.client_secret = q.getColumn(3).getString();
            row.scopes = q.getColumn(4).getString();
            row.auto_create_users = q.getColumn(5).getInt64() != 0;
            row.default_role = q.getColumn(6).getString();
            return std::optional<OidcProvider>(std::move(row));
        });
}

// The enabled flag plays no part here, so the secret of a disabled provider is found as well.
Result<std::optional<std::string>> stored_oidc_client_secret(storage::Pool& pool, const std::string& id) {
    return storage::with_connection<std::optional<std::string>>(
        pool, [&](SQLite::Database& db) { return stored_secret(db, id); });
}

// One call both creates and updates, and the id decides which. With keep_secret set,
// record.client_secret is ignored and the stored secret is written back; without it, the record's
// secret is written exactly as given.
Result<void> write_oidc_provider(storage::Pool& pool, const OidcProviderRecord& record, bool keep_secret) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        std::string secret = record.client_secret;
        if (keep_secret) {
            // Read again under the write lock: the row may have gone since the caller read it.
            auto stored = stored_secret(db, record.id);
            if (!stored) return fail(std::move(stored.error()));
            // A new id has no secret to keep, so the caller gets a validation error and nothing is
            // written. A row that exists passes this test whatever its secret holds.
            if (!*stored) return fail(CoreError::validation("error.oauth.provider_needs_secret"));
            secret = **stored;
        }
        // On a conflict SQLite deletes the old row and inserts a new one, so a column left out of
        // this list would fall back to its default instead of keeping its value. That is why the
        // kept secret has to be read before this statement and bound again.
        SQLite::Statement q(db,
                            "INSERT OR REPLACE INTO oauth_providers (id, name, enabled, issuer_url, client_id, "
                            "client_secret, scopes, auto_create_users, default_role) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        q.bind(1, record.id);
        q.bind(2, record.name);
        q.bind(3, record.enabled ? 1 : 0);
        q.bind(4, record.issuer_url);
        q.bind(5, record.client_id);
        q.bind(6, secret);
        q.bind(7, record.scopes);
        q.bind(8, record.auto_create_users ? 1 : 0);
        q.bind(9, record.default_role);
        q.exec();
        return {};
    });
}

Result<bool> remove_oidc_provider(storage::Pool& pool, const std::string& id) {
    return storage::with_connection<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db, "DELETE FROM oauth_providers WHERE id = ?1");
        q.bind(1, id);
        // exec returns the number of deleted rows, so an unknown id gives false and not an error.
        return q.exec() != 0;
    });
}

// Both parts are needed because a subject is unique only within its provider: subject "42" at two
// providers can be two different people.
Result<std::optional<std::string>> linked_oidc_user(storage::Pool& pool, const std::string& provider_id,
                                                    const std::string& subject) {
    return storage::with_connection<std::optional<std::string>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            SQLite::Statement q(db, "SELECT user_id FROM oauth_user_links WHERE provider_id = ?1 AND subject = ?2");
            q.bind(1, provider_id);
            q.bind(2, subject);
            if (!q.executeStep()) return std::optional<std::string>{};
            return std::optional<std::string>(q.getColumn(0).getString());
        });
}

Result<void> create_oidc_user(storage::Pool& pool, const NewOidcUser& user) {
    // Never a user without the link that made it.
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement insert_user(db,
                                      "INSERT INTO users (id, username, password_hash, display_name, role) "
                                      "VALUES (?1, ?2, ?3, ?4, ?5)");
        insert_user.bind(1, user.user_id);
        insert_user.bind(2, user.username);
        insert_user.bind(3, user.password_hash);
        insert_user.bind(4, user.display_name);
        insert_user.bind(5, user.role);
        // The user goes in first so that the link below points at an id that exists. If this
        // insert fails, exec throws and the link is not attempted.
        insert_user.exec();
        SQLite::Statement link(db,
                               "INSERT INTO oauth_user_links (provider_id, subject, user_id, email) "
                               "VALUES (?1, ?2, ?3, ?4)");
        link.bind(1, user.provider_id);
        link.bind(2, user.subject);
        link.bind(3, user.user_id);
        // Binding an index without a value stores NULL, which keeps a missing email distinct from
        // an empty one.
        if (user.email) link.bind(4, *user.email);
        else link.bind(4);
        link.exec();
        return {};
    });
}

Result<OidcAccount> load_oidc_account(storage::Pool& pool, const std::string& user_id) {
    return storage::with_connection<OidcAccount>(pool, [&](SQLite::Database& db) -> Result<OidcAccount> {
        SQLite::Statement q(db, "SELECT username, display_name, active, totp_enabled FROM users WHERE id = ?1");
        q.bind(1, user_id);
        // The id is expected to come from a link, so a missing user is a storage error here and
        // not an empty result. An inactive user is still returned, with active set to false for
        // the caller to act on.
        if (!q.executeStep()) return fail(CoreError::storage("linked user '" + user_id + "' not found"));
        OidcAccount account;
        account.username = q.getColumn(0).getString();
        account.display_name = q.getColumn(1).getString();
        account.active = q.getColumn(2).getInt64() != 0;
        account.second_factor = column_flag(q.getColumn(3), false);
        return account;
    });
}

bool public_address_is_https(storage::Pool& pool) {
    const std::string address = storage::load_setting_or_default(pool, "default", "public_base_url", "");
    const std::string_view trimmed = trim_unicode_space(address);
    constexpr std::string_view kHttps = "https://";
    return trimmed.size() > kHttps.size() && ascii_lower(trimmed.substr(0, kHttps.size())) == kHttps;
}

std::int64_t oidc_session_hours(storage::Pool& pool) {
    const std::int64_t hours =
        parse_session_hours(storage::load_setting_or_default(pool, "default", "session_duration_hours", "24"));
    // A value beyond the limit in either direction is replaced by the default, not cut down to the
    // limit. The limit itself is still accepted.
    if (hours > kMaxOidcSessionHours || hours < -kMaxOidcSessionHours) return kDefaultSessionHours;
    return hours;
}

}  // namespace vorandel::api::auth
