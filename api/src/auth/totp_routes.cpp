// The second factor: enrolment (setup, verify), switching it off, and the second step of
// a password login.
//
// Codes are rate limited per user as well as per pending session, so a fresh password
// login (a new pending session) does not buy new guesses.

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth/accounts.hpp"
#include "vorandel/api/auth/handlers.hpp"
#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/api/auth/totp.hpp"
#include "vorandel/api/body_records.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api::auth {
namespace {

constexpr const char* kRateLimited = "error.auth.rate_limited";
constexpr const char* kInvalidCode = "error.auth.invalid_totp";

// The optional body of setup: a current code, needed only to replace an active factor.
struct TotpSetupBody {
    std::optional<std::string> code;
};
json::Status decode_record(json::Reader& r, TotpSetupBody& out) {
    return json::RecordDecoder(r, "TotpSetupBody").optional("code", out.code).run();
}

std::string user_code_key(std::string_view user_id) { return "totp-user:" + std::string(user_id); }

struct SecondFactor {
    std::optional<std::string> secret;
    bool enabled = false;
};

Result<SecondFactor> read_second_factor(const storage::PoolHandle& pool, const std::string& user_id) {
    return storage::with_connection<SecondFactor>(*pool, [&](SQLite::Database& db) -> Result<SecondFactor> {
        SQLite::Statement q(db, "SELECT totp_secret, totp_enabled FROM users WHERE id = ?1");
        q.bind(1, user_id);
        if (!q.executeStep()) return fail(CoreError::storage("no user row for id " + user_id));
        SecondFactor out;
        if (!q.getColumn(0).isNull()) out.secret = column_text(q.getColumn(0));
        out.enabled = column_flag(q.getColumn(1), false);
        return out;
    });
}

// Records that the code of `step` has been used, when it is later than the last step used
// and the secret is still the one the code matched. One guarded statement: of two requests
// that bring the same code at once, only one changes the row. False when the step was
// used already (or the secret has changed meanwhile).
Result<bool> claim_code_step(const storage::PoolHandle& pool, const std::string& user_id, const std::string& secret,
                             std::int64_t step) {
    return storage::with_connection<bool>(*pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db,
                            "UPDATE users SET totp_last_step = ?2 "
                            "WHERE id = ?1 AND totp_last_step < ?2 AND totp_secret = ?3");
        q.bind(1, user_id);
        q.bind(2, static_cast<std::int64_t>(step));
        q.bind(3, secret);
        return q.exec() == 1;
    });
}

// A code checked against the user's secret under the per-user limit: refused while the
// user has had too many wrong codes, and a wrong code counts. A right code is accepted
// once: its time step is recorded, and a code of that step or an earlier one is refused
// as wrong afterwards.
Result<bool> check_user_code(AppState& state, const std::string& user_id, const std::string& secret,
                             std::string_view code) {
    const std::string key = user_code_key(user_id);
    if (state.login_limiter->is_limited(key)) return fail(CoreError::rate_limited(kRateLimited));
    auto step = matching_totp_step(secret, code);
    if (!step) return fail(std::move(step.error()));
    bool right = false;
    if (*step) {
        auto claimed = claim_code_step(state.pool, user_id, secret, **step);
        if (!claimed) return fail(std::move(claimed.error()));
        right = *claimed;
    }
    if (right) {
        state.login_limiter->clear(key);
    } else {
        state.login_limiter->record(key);
    }
    return right;
}

Result<void> run_update(const storage::PoolHandle& pool, const char* sql, const std::string& user_id,
                        const std::optional<std::string>& value = {}) {
    return storage::with_connection<void>(*pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, sql);
        q.bind(1, user_id);
        if (value) q.bind(2, *value);
        q.exec();
        return {};
    });
}

void audit_user(const AppState& state, std::string_view action, const std::string& user_id,
                const std::optional<std::string>& details = {}) {
    append_audit_entry_for_user(state.pool, kAuditCompany, user_id, action, "user", user_id, details);
}

Response status_message(std::string_view message) {
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["status"] = "ok";
    reply["message"] = message;
    return Response::json(200, json_text(reply));
}

}  // namespace

Result<Response> totp_setup(AppState& state, Request& request) {
    // The body is optional; one that cannot be read counts as none.
    std::optional<std::string> code;
    if (!request.body.empty()) {
        if (auto body = decode_json_body<TotpSetupBody>(request)) code = std::move(body->code);
    }
    auto owner = live_session_owner(state.pool, request.headers);
    if (!owner) return fail(std::move(owner.error()));

    // Replacing an active factor needs a current code of it, so that a borrowed session
    // cannot move the second factor to another device.
    auto current = read_second_factor(state.pool, owner->user_id);
    if (!current) return fail(std::move(current.error()));
    if (current->enabled && current->secret) {
        if (!code) return fail(CoreError::validation("error.auth.totp_code_required"));
        auto right = check_user_code(state, owner->user_id, *current->secret, *code);
        if (!right) return fail(std::move(right.error()));
        if (!*right) return fail(CoreError::auth_failed(kInvalidCode));
    }

    auto secret = new_totp_secret();
    if (!secret) return fail(std::move(secret.error()));
    auto url = otpauth_url(owner->username, *secret);
    if (!url) return fail(std::move(url.error()));
    auto image = qr_code_data_uri(*url);
    if (!image) return fail(std::move(image.error()));
    // No code of the new secret has been used yet.
    if (auto stored = run_update(state.pool, "UPDATE users SET totp_secret = ?2, totp_last_step = 0 WHERE id = ?1",
                                 owner->user_id, *secret);
        !stored) {
        return fail(std::move(stored.error()));
    }
    audit_user(state, "totp_setup_started", owner->user_id);

    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["status"] = "ok";
    reply["secret"] = *secret;
    reply["qr_uri"] = *url;
    reply["qr_image"] = *image;
    reply["message"] = "Scan the QR code with your authenticator app and enter the code to activate 2FA.";
    return Response::json(200, json_text(reply));
}

Result<Response> totp_verify(AppState& state, Request& request) {
    auto body = decode_json_body<TotpVerifyBody>(request);
    if (!body) return std::move(body.error());
    auto owner = live_session_owner(state.pool, request.headers);
    if (!owner) return fail(std::move(owner.error()));

    auto factor = read_second_factor(state.pool, owner->user_id);
    if (!factor) return fail(std::move(factor.error()));
    if (!factor->secret) return fail(CoreError::validation("error.auth.totp_not_configured"));
    auto right = check_user_code(state, owner->user_id, *factor->secret, body->code);
    if (!right) return fail(std::move(right.error()));
    if (!*right) return fail(CoreError::auth_failed(kInvalidCode));

    if (auto stored = run_update(state.pool, "UPDATE users SET totp_enabled = 1 WHERE id = ?1", owner->user_id);
        !stored) {
        return fail(std::move(stored.error()));
    }
    audit_user(state, "totp_enabled", owner->user_id);
    return status_message("Two-factor authentication has been activated.");
}

Result<Response> totp_disable(AppState& state, Request& request) {
    auto body = decode_json_body<TotpDisableBody>(request);
    if (!body) return std::move(body.error());
    auto owner = live_session_owner(state.pool, request.headers);
    if (!owner) return fail(std::move(owner.error()));

    auto hash = stored_password_hash(state.pool, owner->user_id);
    if (!hash) return fail(std::move(hash.error()));
    auto right = verify_password(body->password, *hash);
    if (!right) return fail(std::move(right.error()));
    if (!*right) return fail(CoreError::auth_failed("error.auth.wrong_password"));

    if (auto stored = run_update(state.pool, "UPDATE users SET totp_enabled = 0, totp_secret = NULL WHERE id = ?1",
                                 owner->user_id);
        !stored) {
        return fail(std::move(stored.error()));
    }
    audit_user(state, "totp_disabled", owner->user_id);
    return status_message("Two-factor authentication has been disabled.");
}

Result<Response> totp_login(AppState& state, Request& request) {
    auto body = decode_json_body<TotpLoginBody>(request);
    if (!body) return std::move(body.error());

    // Every attempt on a session id counts, whatever its outcome.
    const std::string session_key = "totp:" + body->session_id;
    if (state.login_limiter->is_limited(session_key)) return fail(CoreError::rate_limited(kRateLimited));
    state.login_limiter->record(session_key);

    struct Pending {
        std::string user_id;
        std::string expires_at;
        bool verified = false;
        std::string username;
        std::string display_name;
        std::optional<std::string> secret;
    };
    auto found = storage::with_connection<std::optional<Pending>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<Pending>> {
            SQLite::Statement q(db,
                                "SELECT s.user_id, s.expires_at, s.verified, u.username, u.display_name, u.totp_secret "
                                "FROM sessions s JOIN users u ON s.user_id = u.id WHERE s.id = ?1");
            q.bind(1, session_digest(body->session_id));
            if (!q.executeStep()) return std::optional<Pending>{};
            Pending p;
            p.user_id = column_text(q.getColumn(0));
            p.expires_at = column_text(q.getColumn(1));
            p.verified = column_flag(q.getColumn(2), true);
            p.username = column_text(q.getColumn(3));
            p.display_name = column_text(q.getColumn(4));
            if (!q.getColumn(5).isNull()) p.secret = column_text(q.getColumn(5));
            return std::optional<Pending>(std::move(p));
        });
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail(CoreError::auth_failed("error.auth.invalid_session"));
    const Pending& pending = **found;
    if (pending.expires_at < format_rfc3339(std::chrono::system_clock::now())) {
        return fail(CoreError::auth_failed("error.auth.session_expired"));
    }
    if (pending.verified) return fail(CoreError::validation("error.auth.session_already_verified"));
    if (!pending.secret) return fail(CoreError::internal("TOTP secret not found"));

    auto right = check_user_code(state, pending.user_id, *pending.secret, body->code);
    if (!right) return fail(std::move(right.error()));
    if (!*right) {
        append_audit_entry(state.pool, kAuditCompany, "totp_login_failed", "user", pending.user_id, "invalid code");
        return fail(CoreError::auth_failed(kInvalidCode));
    }

    auto marked = storage::with_connection<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "UPDATE sessions SET verified = 1 WHERE id = ?1");
        q.bind(1, session_digest(body->session_id));
        q.exec();
        return {};
    });
    if (!marked) return fail(std::move(marked.error()));

    auto companies = user_company_ids(state.pool, pending.user_id);
    if (!companies) return fail(std::move(companies.error()));
    auto groups = user_group_names(state.pool, pending.user_id);
    append_audit_entry(state.pool, kAuditCompany, "login_2fa_verified", "user", pending.user_id, pending.username);
    SignedInUser user{pending.user_id, pending.username, pending.display_name, std::move(groups),
                      std::move(*companies), std::nullopt};
    return signed_in_reply(body->session_id, user);
}

}  // namespace vorandel::api::auth
