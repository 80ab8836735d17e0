// Single sign-on through OpenID Connect: the administration of the identity providers
// and the sign-in itself (authorization code flow with PKCE, state and nonce, finished
// only in the browser that started it).

#include "vorandel/api/routes/oauth.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "vorandel/api/access/oidc.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth/accounts.hpp"
#include "vorandel/api/auth/oauth_store.hpp"
#include "vorandel/api/digest.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/storage/first_admin_store.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kKeepSecret = "__KEEP__";
constexpr std::string_view kCallbackPath = "/api/v1/oauth/callback";
// Discovery ignores the redirect URI; the provider test of a save needs some absolute URL.
constexpr std::string_view kPlaceholderRedirect = "http://localhost/api/v1/oauth/callback";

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

// --- provider administration ---

Result<Response> list_oidc_providers(AppState& state, Request&) {
    auto providers = auth::all_oidc_providers(*state.pool);
    if (!providers) return std::unexpected(std::move(providers.error()));
    Json items = Json::array();
    for (const auto& p : *providers) {
        Json item = Json::object();
        item["id"] = p.id;
        item["name"] = p.name;
        item["enabled"] = p.enabled;
        item["issuer_url"] = p.issuer_url;
        item["client_id"] = p.client_id;
        item["scopes"] = p.scopes;
        item["auto_create_users"] = p.auto_create_users;
        item["default_role"] = p.default_role;
        // The secret itself never leaves the server; only whether one is stored.
        item["client_secret_set"] = p.client_secret_set;
        items.push_back(std::move(item));
    }
    Json body = Json::object();
    body["items"] = std::move(items);
    return Response::json(200, json_text(body));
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
        auto stored = auth::stored_oidc_client_secret(*state.pool, body->id);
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

    // With the mask the secret is read again when written: the row may have gone during discovery.
    auto written = auth::write_oidc_provider(*state.pool,
                                            {body->id, body->name, body->enabled, body->issuer_url, body->client_id,
                                             secret, scopes, auto_create, default_role},
                                            keep_secret);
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
    auto removed = auth::remove_oidc_provider(*state.pool, id);
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (!*removed) return fail(CoreError::not_found("OAuthProvider", id));
    Json reply = Json::object();
    reply["status"] = "deleted";
    return Response::json(200, json_text(reply));
}

// --- sign-in ---

// Whether the request came over HTTPS: this server speaks plain HTTP, so only a reverse
// proxy on this host can say so.
bool came_over_https(const Request& request) {
    if (!is_loopback_address(request.remote_addr)) return false;
    const auto proto = usable_header(request.headers, "x-forwarded-proto");
    return proto && *proto == "https";
}

// This server's own callback address as the browser reaches it: the request's Host,
// with the scheme a reverse proxy on this host reports, else http.
std::optional<std::string> own_callback_uri(const Request& request) {
    const auto host = usable_header(request.headers, "host");
    if (!host || host->empty()) return std::nullopt;
    const std::string scheme = came_over_https(request) ? "https" : "http";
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

// The cookie that binds a sign-in to the browser that started it. It goes only to the
// callback, never to a script, and along with the provider's top-level redirect back to
// the callback but not with requests other sites make. It lives no longer than the
// pending sign-in; Secure wherever the sign-in runs over HTTPS.
constexpr std::string_view kBrowserKeyCookie = "vorandel_signin";

std::string browser_key_cookie(std::string_view value, std::chrono::seconds max_age, bool secure) {
    std::string cookie = std::string(kBrowserKeyCookie) + "=" + std::string(value) +
                         "; Max-Age=" + std::to_string(max_age.count()) + "; Path=" + std::string(kCallbackPath) +
                         "; HttpOnly; SameSite=Lax";
    if (secure) cookie += "; Secure";
    return cookie;
}

Result<Response> oidc_login(AppState& state, Request& request) {
    auto query = decode_query<OidcLoginQuery>(request);
    if (!query) return std::move(query.error());
    auto provider = auth::load_enabled_oidc_provider(*state.pool, query->provider);
    if (!provider) return std::unexpected(std::move(provider.error()));
    if (!*provider) return fail(CoreError::not_found("OAuth provider", query->provider));

    auto redirect_uri = login_redirect_uri(request, query->redirect_uri);
    if (!redirect_uri) return std::unexpected(std::move(redirect_uri.error()));

    auto client = oidc::build_oidc_client((*provider)->issuer_url, (*provider)->client_id,
                                          (*provider)->client_secret, *redirect_uri);
    if (!client) return fail(CoreError::auth_failed("OIDC client error: " + client.error()));

    const std::string state_value = (*provider)->id + "|" + storage::new_uuid_v4();
    const std::string nonce = oidc::random_token(32);
    const std::string browser_key = oidc::new_browser_key();
    oidc::PendingLogin pending{(*provider)->id, client->redirect_uri, client->pkce.verifier, nonce,
                               sha256_hex(browser_key),
                               std::chrono::steady_clock::now() + oidc::kPendingLoginLifetime};
    if (!oidc::remember_pending_login(state_value, std::move(pending))) {
        return fail(CoreError::rate_limited("error.rate_limited"));
    }
    const std::string url =
        oidc::authorization_url(*client, oidc::normalise_scope((*provider)->scopes), state_value, nonce);
    const bool secure = came_over_https(request) || client->redirect_uri.starts_with("https://") ||
                        auth::public_address_is_https(*state.pool);
    Response response = Response::empty(307);
    response.set_header("Location", url);
    response.set_header("Set-Cookie", browser_key_cookie(browser_key, oidc::kPendingLoginLifetime, secure));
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

Result<std::string> link_or_create_user(AppState& state, const auth::OidcProvider& provider,
                                        const oidc::IdTokenClaims& claims) {
    auto linked = auth::linked_oidc_user(*state.pool, provider.id, claims.subject);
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

    auto created = auth::create_oidc_user(*state.pool, {user_id, username, std::move(*hash), display_name,
                                                        provider.default_role, provider.id, claims.subject,
                                                        claims.email});
    if (!created) return fail(std::move(created.error()));
    append_audit_entry(state.pool, "system", "oauth_create", "user", user_id,
                       "Auto-created via " + provider.id + ": " + display_name);
    return user_id;
}

Result<Response> finish_oidc_sign_in(AppState& state, Request& request) {
    auto query = decode_query<OAuthCallbackQuery>(request);
    if (!query) return std::move(query.error());

    // The state must be one this server issued, unused and recent, and this browser must
    // be the one that started it; it is used up now.
    const std::string state_value = query->state.value_or("");
    auto pending = oidc::take_pending_login(state_value, cookie_values(request.headers, kBrowserKeyCookie));
    if (!pending && pending.error() == oidc::PendingLoginRefusal::other_browser) {
        return fail(CoreError::auth_failed(
            "Deze aanmelding is niet in deze browser gestart. Start de aanmelding opnieuw vanuit deze browser."));
    }
    if (!pending) return fail(CoreError::auth_failed("Invalid or expired OAuth state"));
    const std::string provider_id = state_value.substr(0, state_value.find('|'));
    if (provider_id != pending->provider_id) return fail(CoreError::auth_failed("Invalid OAuth provider in state"));

    auto provider = auth::load_enabled_oidc_provider(*state.pool, provider_id);
    if (!provider) return std::unexpected(std::move(provider.error()));
    if (!*provider) return fail(CoreError::auth_failed("Invalid OAuth provider in state"));

    auto client = oidc::build_oidc_client((*provider)->issuer_url, (*provider)->client_id,
                                          (*provider)->client_secret, pending->redirect_uri);
    if (!client) return fail(CoreError::auth_failed("OIDC client error: " + client.error()));
    client->pkce.verifier = pending->code_verifier;

    auto id_token = oidc::exchange_code(*client, query->code);
    if (!id_token) return fail(CoreError::auth_failed(id_token.error()));
    auto claims = oidc::validate_id_token(*id_token, client->keys, client->client_secret, client->metadata.issuer,
                                          client->client_id, pending->nonce, std::chrono::system_clock::now());
    if (!claims) return fail(CoreError::auth_failed("Token exchange failed: " + claims.error()));

    auto user_id = link_or_create_user(state, **provider, *claims);
    if (!user_id) return std::unexpected(std::move(user_id.error()));
    auto user = auth::load_oidc_account(*state.pool, *user_id);
    if (!user) return std::unexpected(std::move(user.error()));
    if (!user->active) return fail(CoreError::auth_failed("error.auth.account_deactivated"));

    // A user with a second factor gets a pending session that only the second-factor
    // login completes.
    const std::string session_id = storage::new_uuid_v4();
    // A lifetime that runs past what the clock can hold is refused, as the password login does.
    auto expires = auth::session_expiry(std::chrono::system_clock::now(), auth::oidc_session_hours(*state.pool));
    if (!expires) return std::unexpected(std::move(expires.error()));
    auto session = auth::insert_session(state.pool, session_id, *user_id, *expires, !user->second_factor);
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

    auto companies = auth::user_company_ids(state.pool, *user_id);
    if (!companies) return std::unexpected(std::move(companies.error()));
    const auto groups = auth::user_group_names(state.pool, *user_id);  // none when the lookup fails

    append_audit_entry(state.pool, "system", "oauth_login", "user", *user_id, "via " + provider_id);

    Json current = Json::object();
    current["id"] = *user_id;
    current["username"] = user->username;
    current["display_name"] = user->display_name;
    current["groups"] = Json(groups);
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

Result<Response> oidc_callback(AppState& state, Request& request) {
    auto finished = finish_oidc_sign_in(state, request);
    Response response = finished ? std::move(*finished) : core_error_into_response(finished.error());
    // The browser key has served its one callback, whatever came of it.
    const bool secure = came_over_https(request) || auth::public_address_is_https(*state.pool);
    response.set_header("Set-Cookie", browser_key_cookie("", std::chrono::seconds(0), secure));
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
