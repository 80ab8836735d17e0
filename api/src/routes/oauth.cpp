// Single sign-on through OpenID Connect: the administration of the identity providers
// and the sign-in itself (authorization code flow with PKCE, state and nonce).

#include "vorandel/api/routes/oauth.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "vorandel/api/access/oidc.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/first_admin_store.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kKeepSecret = "__KEEP__";
constexpr std::string_view kCallbackPath = "/api/v1/oauth/callback";
// Discovery ignores the redirect URI; the provider test of a save needs some absolute URL.
constexpr std::string_view kPlaceholderRedirect = "http://localhost/api/v1/oauth/callback";
constexpr std::int64_t kDefaultSessionHours = 24;
// Lifetimes beyond this cannot be written as a date; they fall back to the default.
constexpr std::int64_t kMaxSessionHours = 24LL * 366 * 1000;

struct SaveProviderBody {
    std::string id;
    std::string name;
    bool enabled = false;
    std::string issuer_url;
    std::string client_id;
    std::string client_secret;
    std::optional<std::string> scopes;
    std::optional<bool> auto_create_users;
    std::optional<std::string> default_role;
};
json::Status decode_record(json::Reader& r, SaveProviderBody& out) {
    return json::RecordDecoder(r, "SaveProviderBody")
        .required("id", out.id)
        .required("name", out.name)
        .required("enabled", out.enabled)
        .required("issuer_url", out.issuer_url)
        .required("client_id", out.client_id)
        .required("client_secret", out.client_secret)
        .optional("scopes", out.scopes)
        .optional("auto_create_users", out.auto_create_users)
        .optional("default_role", out.default_role)
        .run();
}

struct OidcLoginQuery {
    std::string provider;
    std::optional<std::string> redirect_uri;
};
void describe_query(QueryDecoder& d, OidcLoginQuery& q) {
    d.required("provider", q.provider).optional("redirect_uri", q.redirect_uri);
}

struct ProviderRow {
    std::string id;
    std::string issuer_url;
    std::string client_id;
    std::string client_secret;
    std::string scopes;
    bool auto_create_users = false;
    std::string default_role;
};

Result<std::optional<ProviderRow>> load_enabled_provider(storage::Pool& pool, const std::string& id) {
    return storage::with_connection<std::optional<ProviderRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<ProviderRow>> {
            SQLite::Statement q(db,
                                "SELECT id, issuer_url, client_id, client_secret, scopes, auto_create_users, "
                                "default_role FROM oauth_providers WHERE id = ?1 AND enabled = 1");
            q.bind(1, id);
            if (!q.executeStep()) return std::optional<ProviderRow>{};
            ProviderRow row;
            row.id = q.getColumn(0).getString();
            row.issuer_url = q.getColumn(1).getString();
            row.client_id = q.getColumn(2).getString();
            row.client_secret = q.getColumn(3).getString();
            row.scopes = q.getColumn(4).getString();
            row.auto_create_users = q.getColumn(5).getInt64() != 0;
            row.default_role = q.getColumn(6).getString();
            return std::optional<ProviderRow>(std::move(row));
        });
}

// --- provider administration ---

Result<Response> list_oidc_providers(AppState& state, Request&) {
    auto items = storage::with_connection<Json>(*state.pool, [](SQLite::Database& db) -> Result<Json> {
        SQLite::Statement q(db,
                            "SELECT id, name, enabled, issuer_url, client_id, scopes, auto_create_users, default_role, "
                            "client_secret <> '' FROM oauth_providers ORDER BY name");
        Json out = Json::array();
        while (q.executeStep()) {
            Json item = Json::object();
            item["id"] = q.getColumn(0).getString();
            item["name"] = q.getColumn(1).getString();
            item["enabled"] = q.getColumn(2).getInt64() != 0;
            item["issuer_url"] = q.getColumn(3).getString();
            item["client_id"] = q.getColumn(4).getString();
            item["scopes"] = q.getColumn(5).getString();
            item["auto_create_users"] = q.getColumn(6).getInt64() != 0;
            item["default_role"] = q.getColumn(7).getString();
            // The secret itself never leaves the server; only whether one is stored.
            item["client_secret_set"] = q.getColumn(8).getInt64() != 0;
            out.push_back(std::move(item));
        }
        return out;
    });
    if (!items) return std::unexpected(std::move(items.error()));
    Json body = Json::object();
    body["items"] = std::move(*items);
    return Response::json(200, json_text(body));
}

Result<std::optional<std::string>> stored_secret(SQLite::Database& db, const std::string& id) {
    SQLite::Statement q(db, "SELECT client_secret FROM oauth_providers WHERE id = ?1");
    q.bind(1, id);
    if (!q.executeStep()) return std::optional<std::string>{};
    return std::optional<std::string>(q.getColumn(0).getString());
}

Result<Response> save_oidc_provider(AppState& state, Request& request) {
    auto body = decode_json_body<SaveProviderBody>(request);
    if (!body) return std::move(body.error());
    if (auto allowed = require_global_permission(state, request.headers, "admin.settings"); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    if (auto valid = oidc::validate_issuer_url(body->issuer_url); !valid) return std::unexpected(std::move(valid.error()));

    const std::string scopes = body->scopes.value_or("openid email profile");
    const bool auto_create = body->auto_create_users.value_or(false);
    const std::string default_role = body->default_role.value_or("Boekhouder");
    const bool keep_secret = body->client_secret == kKeepSecret;

    std::string secret = body->client_secret;
    if (keep_secret) {
        auto stored = storage::with_connection<std::optional<std::string>>(
            *state.pool, [&](SQLite::Database& db) { return stored_secret(db, body->id); });
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!*stored) return fail(CoreError::validation("error.oauth.provider_needs_secret"));
        secret = **stored;
    }

    // The provider must answer discovery before it is stored; the client is not kept.
    if (auto client = oidc::build_oidc_client(body->issuer_url, body->client_id, secret, kPlaceholderRedirect);
        !client) {
        spdlog::warn("OIDC discovery failed for '{}': {}", body->issuer_url, client.error());
        return fail(CoreError::validation("error.oauth.discovery_failed"));
    }

    auto written = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        if (keep_secret) {
            // Read again under the write lock: the row may have gone during discovery.
            auto stored = stored_secret(db, body->id);
            if (!stored) return fail(std::move(stored.error()));
            if (!*stored) return fail(CoreError::validation("error.oauth.provider_needs_secret"));
            secret = **stored;
        }
        SQLite::Statement q(db,
                            "INSERT OR REPLACE INTO oauth_providers (id, name, enabled, issuer_url, client_id, "
                            "client_secret, scopes, auto_create_users, default_role) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        q.bind(1, body->id);
        q.bind(2, body->name);
        q.bind(3, body->enabled ? 1 : 0);
        q.bind(4, body->issuer_url);
        q.bind(5, body->client_id);
        q.bind(6, secret);
        q.bind(7, scopes);
        q.bind(8, auto_create ? 1 : 0);
        q.bind(9, default_role);
        q.exec();
        return {};
    });
    if (!written) return std::unexpected(std::move(written.error()));
    Json reply = Json::object();
    reply["status"] = "saved";
    reply["id"] = body->id;
    return Response::json(200, json_text(reply));
}

Result<Response> delete_oidc_provider(AppState& state, Request& request) {
    auto query = decode_query<IdQuery>(request);
    if (!query) return std::move(query.error());
    const std::string id = query->id.value_or("");
    if (auto allowed = require_global_permission(state, request.headers, "admin.settings"); !allowed) {
        return std::unexpected(std::move(allowed.error()));
    }
    auto removed = storage::with_connection<int>(*state.pool, [&](SQLite::Database& db) -> Result<int> {
        SQLite::Statement q(db, "DELETE FROM oauth_providers WHERE id = ?1");
        q.bind(1, id);
        return q.exec();
    });
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (*removed == 0) return fail(CoreError::not_found("OAuthProvider", id));
    Json reply = Json::object();
    reply["status"] = "deleted";
    return Response::json(200, json_text(reply));
}

// --- sign-in ---

// This server's own callback address as the browser reaches it: the request's Host,
// with the scheme a reverse proxy on this host reports, else http.
std::optional<std::string> own_callback_uri(const Request& request) {
    const auto host = usable_header(request.headers, "host");
    if (!host || host->empty()) return std::nullopt;
    std::string scheme = "http";
    if (is_loopback_address(request.remote_addr)) {
        if (const auto proto = usable_header(request.headers, "x-forwarded-proto"); proto && *proto == "https") {
            scheme = "https";
        }
    }
    auto url = oidc::parse_absolute_url(scheme + "://" + *host + std::string(kCallbackPath));
    if (!url || !url->userinfo.empty() || url->path != kCallbackPath || url->query) return std::nullopt;
    return url->to_string();
}

std::uint16_t effective_port(const oidc::Url& url) { return url.port.value_or(url.scheme == "https" ? 443 : 80); }

// The redirect URI of a login: this server's callback. A redirect_uri given by the
// client must name that same callback: same host and port, or the https form of it on
// the default port (a TLS proxy in front of this server).
Result<std::string> login_redirect_uri(const Request& request, const std::optional<std::string>& requested) {
    const auto own = own_callback_uri(request);
    if (!own) return fail(CoreError::validation("error.oauth.invalid_redirect_uri"));
    if (!requested) return *own;
    const auto given = oidc::parse_absolute_url(*requested);
    const auto mine = oidc::parse_absolute_url(*own);
    const bool same_place =
        given && mine && (given->scheme == "http" || given->scheme == "https") && given->userinfo.empty() &&
        given->host == mine->host && given->path == kCallbackPath && !given->query && !given->fragment &&
        (effective_port(*given) == effective_port(*mine) ||
         (given->scheme == "https" && !given->port && !mine->port));
    if (!same_place) return fail(CoreError::validation("error.oauth.invalid_redirect_uri"));
    return given->to_string();
}

Result<Response> oidc_login(AppState& state, Request& request) {
    auto query = decode_query<OidcLoginQuery>(request);
    if (!query) return std::move(query.error());
    auto provider = load_enabled_provider(*state.pool, query->provider);
    if (!provider) return std::unexpected(std::move(provider.error()));
    if (!*provider) return fail(CoreError::not_found("OAuth provider", query->provider));

    auto redirect_uri = login_redirect_uri(request, query->redirect_uri);
    if (!redirect_uri) return std::unexpected(std::move(redirect_uri.error()));

    auto client = oidc::build_oidc_client((*provider)->issuer_url, (*provider)->client_id,
                                          (*provider)->client_secret, *redirect_uri);
    if (!client) return fail(CoreError::auth_failed("OIDC client error: " + client.error()));

    const std::string state_value = (*provider)->id + "|" + storage::new_uuid_v4();
    const std::string nonce = oidc::random_token(32);
    oidc::PendingLogin pending{(*provider)->id, client->redirect_uri, client->pkce.verifier, nonce,
                               std::chrono::steady_clock::now() + oidc::kPendingLoginLifetime};
    if (!oidc::remember_pending_login(state_value, std::move(pending))) {
        return fail(CoreError::rate_limited("error.rate_limited"));
    }
    const std::string url =
        oidc::authorization_url(*client, oidc::normalise_scope((*provider)->scopes), state_value, nonce);
    Response response = Response::empty(307);
    response.set_header("Location", url);
    return response;
}

// Text made safe inside a single-quoted script string of an HTML page: everything but
// plain letters, digits and a few harmless marks is written as an escape, so no quote,
// backslash, "<" or line terminator can end the string or the script.
std::string script_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                           c == '-' || c == '_' || c == '.' || c == ',' || c == ':' || c == '{' || c == '}' ||
                           c == '[' || c == ']' || c == '@' || c == '|' || c == '+' || c == '(' || c == ')';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x80) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            // U+2028 and U+2029 end a line inside a script.
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));  // other UTF-8 bytes are inert in a string
        }
    }
    return out;
}

// The setting read as a signed decimal: an optional sign and digits only; anything
// else, and lifetimes no date can hold, give the default.
std::int64_t session_hours(storage::Pool& pool) {
    const std::string text = storage::load_setting_or_default(pool, "default", "session_duration_hours", "24");
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return kDefaultSessionHours;
    }
    std::int64_t hours = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), hours);
    if (ec != std::errc() || end != digits.data() + digits.size() || hours > kMaxSessionHours) {
        return kDefaultSessionHours;
    }
    return negative ? -hours : hours;
}

struct SignedInUser {
    std::string username;
    std::string display_name;
    bool active = false;
    bool second_factor = false;
};

Result<std::string> link_or_create_user(AppState& state, const ProviderRow& provider,
                                        const oidc::IdTokenClaims& claims) {
    auto linked = storage::with_connection<std::optional<std::string>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            SQLite::Statement q(db, "SELECT user_id FROM oauth_user_links WHERE provider_id = ?1 AND subject = ?2");
            q.bind(1, provider.id);
            q.bind(2, claims.subject);
            if (!q.executeStep()) return std::optional<std::string>{};
            return std::optional<std::string>(q.getColumn(0).getString());
        });
    if (!linked) return fail(std::move(linked.error()));
    if (*linked) return **linked;

    if (!provider.auto_create_users) {
        return fail(CoreError::auth_failed("No local account linked to this SSO account (" + claims.subject +
                                           "). Ask the administrator to link your account."));
    }
    const std::string display_name = claims.name.value_or(claims.preferred_username.value_or(claims.subject));
    const std::string user_id = storage::new_uuid_v4();
    const std::string username = claims.email.value_or(claims.subject);
    auto hash = hash_password(storage::new_uuid_v4());
    if (!hash) return fail(std::move(hash.error()));

    // The user and its link are one step: never a user without the link that made it.
    auto created = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement user(db,
                               "INSERT INTO users (id, username, password_hash, display_name, role) "
                               "VALUES (?1, ?2, ?3, ?4, ?5)");
        user.bind(1, user_id);
        user.bind(2, username);
        user.bind(3, *hash);
        user.bind(4, display_name);
        user.bind(5, provider.default_role);
        user.exec();
        SQLite::Statement link(db,
                               "INSERT INTO oauth_user_links (provider_id, subject, user_id, email) "
                               "VALUES (?1, ?2, ?3, ?4)");
        link.bind(1, provider.id);
        link.bind(2, claims.subject);
        link.bind(3, user_id);
        if (claims.email) link.bind(4, *claims.email);
        else link.bind(4);
        link.exec();
        return {};
    });
    if (!created) return fail(std::move(created.error()));
    append_audit_entry(state.pool, "system", "oauth_create", "user", user_id,
                       "Auto-created via " + provider.id + ": " + display_name);
    return user_id;
}

Result<SignedInUser> load_user(storage::Pool& pool, const std::string& user_id) {
    return storage::with_connection<SignedInUser>(pool, [&](SQLite::Database& db) -> Result<SignedInUser> {
        SQLite::Statement q(db, "SELECT username, display_name, active, totp_enabled FROM users WHERE id = ?1");
        q.bind(1, user_id);
        if (!q.executeStep()) return fail(CoreError::storage("linked user '" + user_id + "' not found"));
        SignedInUser user;
        user.username = q.getColumn(0).getString();
        user.display_name = q.getColumn(1).getString();
        user.active = q.getColumn(2).getInt64() != 0;
        user.second_factor = q.getColumn(3).getType() == SQLITE_INTEGER && q.getColumn(3).getInt64() != 0;
        return user;
    });
}

Result<Response> oidc_callback(AppState& state, Request& request) {
    auto query = decode_query<OAuthCallbackQuery>(request);
    if (!query) return std::move(query.error());

    // The state must be one this server issued, unused and recent; it is used up now.
    const std::string state_value = query->state.value_or("");
    auto pending = oidc::take_pending_login(state_value);
    if (!pending) return fail(CoreError::auth_failed("Invalid or expired OAuth state"));
    const std::string provider_id = state_value.substr(0, state_value.find('|'));
    if (provider_id != pending->provider_id) return fail(CoreError::auth_failed("Invalid OAuth provider in state"));

    auto provider = load_enabled_provider(*state.pool, provider_id);
    if (!provider) return std::unexpected(std::move(provider.error()));
    if (!*provider) return fail(CoreError::auth_failed("Invalid OAuth provider in state"));

    auto client = oidc::build_oidc_client((*provider)->issuer_url, (*provider)->client_id,
                                          (*provider)->client_secret, pending->redirect_uri);
    if (!client) return fail(CoreError::auth_failed("OIDC client error: " + client.error()));
    client->pkce.verifier = pending->code_verifier;

    auto id_token = oidc::exchange_code(*client, query->code);
    if (!id_token) return fail(CoreError::auth_failed(id_token.error()));
    auto claims = oidc::validate_id_token(*id_token, client->keys, client->metadata.issuer, client->client_id,
                                          pending->nonce, std::chrono::system_clock::now());
    if (!claims) return fail(CoreError::auth_failed("Token exchange failed: " + claims.error()));

    auto user_id = link_or_create_user(state, **provider, *claims);
    if (!user_id) return std::unexpected(std::move(user_id.error()));
    auto user = load_user(*state.pool, *user_id);
    if (!user) return std::unexpected(std::move(user.error()));
    if (!user->active) return fail(CoreError::auth_failed("error.auth.account_deactivated"));

    // A user with a second factor gets a pending session that only the second-factor
    // login completes.
    const std::string session_id = storage::new_uuid_v4();
    const auto expires = std::chrono::system_clock::now() + std::chrono::hours(session_hours(*state.pool));
    auto session = storage::with_connection<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "INSERT INTO sessions (id, user_id, expires_at, verified) VALUES (?1, ?2, ?3, ?4)");
        q.bind(1, session_digest(session_id));  // the client keeps the id, the table its digest
        q.bind(2, *user_id);
        q.bind(3, format_rfc3339(expires));
        q.bind(4, user->second_factor ? 0 : 1);
        q.exec();
        return {};
    });
    if (!session) return std::unexpected(std::move(session.error()));

    if (user->second_factor) {
        append_audit_entry(state.pool, "system", "oauth_login_2fa_pending", "user", *user_id, "via " + provider_id);
        std::string page =
            "<!DOCTYPE html><html><head><title>Logging in...</title></head><body><script>"
            "localStorage.removeItem('sessionId');localStorage.setItem('pendingSessionId','";
        page += script_string(session_id);
        page += "');window.location.href='/?requires_2fa=1';</script><p>Logging in... <a href=\"/?requires_2fa=1\">"
                "Click here</a> if you are not redirected.</p></body></html>";
        Response response = Response::text(200, std::move(page));
        response.set_header("Content-Type", "text/html; charset=utf-8");
        return response;
    }

    auto companies = storage::with_connection<std::vector<std::string>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::vector<std::string>> {
            SQLite::Statement q(db, "SELECT company_id FROM user_companies WHERE user_id = ?1");
            q.bind(1, *user_id);
            std::vector<std::string> out;
            while (q.executeStep()) out.push_back(q.getColumn(0).getString());
            return out;
        });
    if (!companies) return std::unexpected(std::move(companies.error()));
    auto groups = storage::with_connection<std::vector<std::string>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::vector<std::string>> {
            SQLite::Statement q(db,
                                "SELECT DISTINCT g.name FROM user_groups ug JOIN groups g ON g.company_id = "
                                "ug.company_id AND g.id = ug.group_id WHERE ug.user_id = ?1 ORDER BY g.name");
            q.bind(1, *user_id);
            std::vector<std::string> out;
            while (q.executeStep()) out.push_back(q.getColumn(0).getString());
            return out;
        });

    append_audit_entry(state.pool, "system", "oauth_login", "user", *user_id, "via " + provider_id);

    Json current = Json::object();
    current["id"] = *user_id;
    current["username"] = user->username;
    current["display_name"] = user->display_name;
    current["groups"] = groups ? Json(*groups) : Json::array();
    current["companies"] = Json(*companies);

    std::string page =
        "<!DOCTYPE html><html><head><title>Logging in...</title></head><body><script>"
        "localStorage.setItem('sessionId','";
    page += script_string(session_id);
    page += "');localStorage.setItem('currentUser','";
    page += script_string(json_text(current));
    page += "');window.location.href='/';</script><p>Logging in... <a href=\"/\">Click here</a> if you are not "
            "redirected.</p></body></html>";
    Response response = Response::text(200, std::move(page));
    response.set_header("Content-Type", "text/html; charset=utf-8");
    return response;
}

}  // namespace

Router build_oauth_router() {
    Router router;
    router.get("/providers", list_oidc_providers);
    router.post("/providers", save_oidc_provider);
    router.del("/providers/delete", delete_oidc_provider);
    router.get("/login", oidc_login);
    router.get("/callback", oidc_callback);
    return router;
}

}  // namespace vorandel::api
