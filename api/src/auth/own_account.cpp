// A signed-in user's own password and display language.

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth/accounts.hpp"
#include "vorandel/api/auth/handlers.hpp"
#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/api/body_records.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api::auth {
namespace {

// Counted in bytes, not characters: "ééé" is three characters but six bytes in UTF-8, so it
// passes.
constexpr std::size_t kMinPasswordBytes = 6;
// Also bytes: a locale of 32 passes, one of 33 is refused.
constexpr std::size_t kMaxLocaleBytes = 32;

}  // namespace

// The session alone decides whose password changes; the body supplies only the current and the new
// password.
Result<Response> change_own_password(AppState& state, Request& request) {
    auto body = decode_json_body<ChangeOwnPasswordBody>(request);
    if (!body) return std::move(body.error());
    auto owner = live_session_owner(state.pool, request.headers);
    if (!owner) return fail(std::move(owner.error()));
    // Tested before the limiter and the password check, so a new password that is too short does
    // not use up an attempt.
    if (body->new_password.size() < kMinPasswordBytes) {
        return fail(CoreError::validation("error.auth.password_min_length"));
    }

    // Guesses of the current password share the login's budget for this user name, so a
    // borrowed session cannot try passwords faster than the login form allows.
    const std::string user_key = "user:" + owner->username;
    // Asked before the password is verified, so a limited user learns nothing about the guess, not
    // even when it is right.
    if (state.login_limiter->is_limited(user_key)) return fail(CoreError::rate_limited("error.auth.rate_limited"));

    auto hash = stored_password_hash(state.pool, owner->user_id);
    if (!hash) return fail(std::move(hash.error()));
    auto right = verify_password(body->current_password, *hash);
    if (!right) return fail(std::move(right.error()));
    if (!*right) {
        // Only a wrong password counts as an attempt. A failed lookup or a verification error has
        // already returned above.
        state.login_limiter->record(user_key);
        append_audit_entry_for_user(state.pool, kAuditCompany, owner->user_id, "change_own_password_failed", "user",
                                    owner->user_id, "wrong current password");
        return fail(CoreError::auth_failed("error.auth.wrong_password"));
    }

    // Hashing is slow on purpose, so it is done before the transaction opens and does not hold the
    // database.
    auto new_hash = hash_password(body->new_password);
    if (!new_hash) return fail(std::move(new_hash.error()));
    // The new password and the end of every other session of the user land together.
    auto changed = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement update(db, "UPDATE users SET password_hash = ?2 WHERE id = ?1");
        update.bind(1, owner->user_id);
        update.bind(2, *new_hash);
        // The user may have been deleted since the session was read. Zero updated rows then
        // becomes an error, before any session is removed.
        if (update.exec() == 0) return fail(CoreError::storage("no user row for id " + owner->user_id));
        SQLite::Statement others(db, "DELETE FROM sessions WHERE user_id = ?1 AND id <> ?2");
        others.bind(1, owner->user_id);
        // The id column of sessions holds the digest, not the token. Comparing with the raw token
        // would match no row, and the current session would be deleted with the others.
        others.bind(2, session_digest(owner->token));
        others.exec();
        return {};
    });
    if (!changed) return fail(std::move(changed.error()));
    // Reached only after the change is stored, so a failed write leaves the earlier wrong guesses
    // counted.
    state.login_limiter->clear(user_key);

    append_audit_entry_for_user(state.pool, kAuditCompany, owner->user_id, "change_own_password", "user",
                                owner->user_id, std::nullopt);
    return Response::json(200, R"({"status":"password_changed"})");
}

Result<Response> change_own_locale(AppState& state, Request& request) {
    auto body = decode_json_body<ChangeLocaleBody>(request);
    if (!body) return std::move(body.error());
    auto token = session_token_from_headers(request.headers);
    if (!token) return fail(CoreError::auth_failed("error.auth.no_session"));

    auto user = storage::with_connection<std::optional<std::string>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            SQLite::Statement q(db, "SELECT user_id FROM sessions WHERE id = ?1");
            q.bind(1, session_digest(*token));
            if (!q.executeStep()) return std::optional<std::string>{};
            return std::optional<std::string>(column_text(q.getColumn(0)));
        });
    if (!user) return fail(std::move(user.error()));
    // The outer result tells of a database failure, the inner optional of a token without a
    // session row; only the second is an authentication error.
    if (!*user) return fail(CoreError::auth_failed("error.auth.invalid_session"));
    const std::string& user_id = **user;

    // Trimming comes first, so a locale of nothing but spaces is refused as empty, and the trimmed
    // text is what gets stored, audited and returned. It is not compared with a list of known
    // languages.
    const std::string locale(trim_unicode_space(body->locale));
    if (locale.empty() || locale.size() > kMaxLocaleBytes) return fail(CoreError::validation("error.auth.invalid_locale"));

    auto stored = storage::with_connection<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "UPDATE users SET locale = ?1 WHERE id = ?2");
        q.bind(1, locale);
        q.bind(2, user_id);
        q.exec();
        return {};
    });
    if (!stored) return fail(std::move(stored.error()));
    append_audit_entry(state.pool, kAuditCompany, "change_own_locale", "user", user_id, locale);

    // ordered_json keeps the order of insertion, so status is written before locale.
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["status"] = "ok";
    reply["locale"] = locale;
    return Response::json(200, json_text(reply));
}

}  // namespace vorandel::api::auth
