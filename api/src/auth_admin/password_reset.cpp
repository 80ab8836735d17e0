// Forgotten passwords: a one-time code mailed to the address on file, redeemed once
// together with a new password. Codes are stored only as SHA-256 digests.

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "common.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth_admin/handlers.hpp"
#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/auth_admin/texts.hpp"
#include "vorandel/api/body_records.hpp"
#include "vorandel/api/digest.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/mail.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/api/permissions.hpp"

namespace vorandel::api::auth_admin {
namespace {

// Must agree with the mail text of build_password_reset_mail, which promises the reader 1 hour.
constexpr std::chrono::seconds kCodeValidity{3600};
// Compared with size(), so it counts bytes and not characters: three "é" in UTF-8 are 6 bytes and
// pass.
constexpr std::size_t kMinPasswordBytes = 6;

// The limiter of the sign-in steps, per client address and step. The test and the record
// are one step, so a burst of requests cannot slip past the limit together.
Result<void> within_rate_limit(const AppState& state, const Request& request, std::string_view step) {
    // A true result means the limit is reached. With no limiter set in the state, the step goes
    // through unlimited.
    if (state.login_limiter && state.login_limiter->check_and_record(client_address(request), step)) {
        return fail(CoreError::rate_limited("error.auth.rate_limited"));
    }
    return {};
}

struct UserByEmail {
    std::string id;
    std::string username;
};

// A row as read before the redeeming transaction. It may be out of date by the time the code is
// claimed, so it serves for early refusals and not as the final word.
struct StoredCode {
    std::string user_id;
    std::string expires_at;
    bool used = false;
};

// Takes the digest, never the plain code. A failed query comes back as an error, an unknown digest
// as success with an empty optional, so callers have to test both levels.
Result<std::optional<StoredCode>> find_code(const AppState& state, const std::string& digest) {
    return storage::with_connection<std::optional<StoredCode>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<StoredCode>> {
            SQLite::Statement q(db, "SELECT user_id, expires_at, used FROM password_reset_tokens WHERE token = ?1");
            q.bind(1, digest);
            if (!q.executeStep()) return std::optional<StoredCode>{};
            return std::optional<StoredCode>(
                StoredCode{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt64() != 0});
        });
}

}  // namespace

// Answers with the same "ok" for a blank address, an unknown one, an inactive account and a mail
// that could not be sent. Errors are left for a bad body, the rate limit and a failing database.
// For a known account the order is: store the digest, send the mail, write the audit entry.
Result<Response> request_password_reset(AppState& state, Request& request) {
    auto body = decode_json_body<ForgotPasswordBody>(request);
    if (!body) return std::move(body.error());
    // Stands before the first query, so a limited client costs no database work. A body that
    // cannot be decoded has already returned and is not counted.
    if (auto limited = within_rate_limit(state, request, "forgot"); !limited) return fail(std::move(limited.error()));

    // One answer for every address, known or not, so the reply tells nothing.
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "ok";
    reply["message"] = "If the email address is known to us, you will receive a password reset link.";

    const std::string email = normalise_email(body->email);
    // An empty text would otherwise match an account whose stored email is empty.
    if (email.empty()) return json_reply(reply);

    auto user = storage::with_connection<std::optional<UserByEmail>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<UserByEmail>> {
            // An inactive account finds no row here and so gets the answer of an unknown address.
            SQLite::Statement q(db, "SELECT id, username FROM users WHERE LOWER(email) = ?1 AND active = 1 LIMIT 1");
            q.bind(1, email);
            if (!q.executeStep()) return std::optional<UserByEmail>{};
            return std::optional<UserByEmail>(UserByEmail{q.getColumn(0).getString(), q.getColumn(1).getString()});
        });
    if (!user) return fail(std::move(user.error()));
    if (!*user) {
        spdlog::debug("Password reset requested for unknown email: {}", email);
        return json_reply(reply);
    }

    // Only the newest code of a user is live: the older ones are used up together with
    // the insert of the new one.
    const std::string code = random_double_uuid();
    // Both statements stand or fall together: if the insert fails, the user's earlier code stays
    // live.
    auto stored = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement older(db, "UPDATE password_reset_tokens SET used = 1 WHERE user_id = ?1 AND used = 0");
        older.bind(1, (*user)->id);
        older.exec();
        SQLite::Statement insert(db, "INSERT INTO password_reset_tokens (token, user_id, expires_at) VALUES (?1, ?2, ?3)");
        // The token column holds the digest. The plain code leaves this function in the mail alone
        // and cannot be read back from the table.
        insert.bind(1, sha256_hex(code));
        insert.bind(2, (*user)->id);
        // Expiry is kept as text and later compared as text with now_text(), so both functions
        // must write one format that sorts by time.
        insert.bind(3, time_text_in(kCodeValidity));
        insert.exec();
        return {};
    });
    if (!stored) return fail(std::move(stored.error()));

    // Built and sent after the transaction, so a slow mail server does not keep it open, and the
    // code can already be redeemed when the mail arrives.
    const MailText mail = build_password_reset_mail((*user)->username, code);
    // A failed mail is logged and the reply stays the same, since an error here would reveal that
    // the address is known. The stored code stays live until it expires or a newer one replaces
    // it.
    if (auto sent = send_email(*state.pool, email, mail.subject, mail.body); !sent) {
        spdlog::warn("Failed to send password reset email to {}: {}", email, sent.error());
    }
    append_audit_entry(state.pool, "system", "password_reset_requested", "user", (*user)->id, email);
    return json_reply(reply);
}

// Works in two passes. A plain read first turns away unknown, used and expired codes before the
// password is hashed; the transaction then tests the code again while claiming it, because its
// state may have changed in between.
Result<Response> reset_password_with_code(AppState& state, Request& request) {
    auto body = decode_json_body<ResetPasswordTokenBody>(request);
    if (!body) return std::move(body.error());
    if (auto limited = within_rate_limit(state, request, "reset"); !limited) return fail(std::move(limited.error()));
    // Tested before the code is touched, so a password that is too short does not use it up.
    if (body->new_password.size() < kMinPasswordBytes) {
        return fail(CoreError::validation("error.auth.password_min_length"));
    }

    // Must be the same digest as the one stored by request_password_reset. The code is hashed
    // exactly as received, so one extra space makes it unknown.
    const std::string digest = sha256_hex(body->token);
    auto found = find_code(state, digest);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail(CoreError::auth_failed("error.auth.invalid_reset_code"));
    // Comes before the expiry test: a code that is both used and expired is reported as used.
    if ((*found)->used) return fail(CoreError::auth_failed("error.auth.reset_code_used"));
    // An expired code gets the same message as an unknown one. A code whose expiry equals the
    // current time still passes, as it does with the >= of the claim below.
    if ((*found)->expires_at < now_text()) return fail(CoreError::auth_failed("error.auth.invalid_reset_code"));

    // Hashed ahead of the transaction to keep that short. If hashing fails, the code is still
    // unused.
    auto hash = hash_password(body->new_password);
    if (!hash) return fail(std::move(hash.error()));

    // The code is claimed, the password set and the sessions ended in one transaction:
    // of two requests with the same code only one gets past the claim.
    auto redeemed = storage::with_transaction<std::string>(*state.pool, [&](SQLite::Database& db) -> Result<std::string> {
        SQLite::Statement claim(db,
                                "UPDATE password_reset_tokens SET used = 1 WHERE token = ?1 AND used = 0 "
                                "AND expires_at >= ?2 RETURNING user_id");
        claim.bind(1, digest);
        // The time is read anew, so a code that ran out since the first check is refused.
        claim.bind(2, now_text());
        // No row means the code was used or ran out after the first check. The second query tells
        // these apart, so the loser of two simultaneous requests hears that the code was used.
        if (!claim.executeStep()) {
            SQLite::Statement used(db, "SELECT used FROM password_reset_tokens WHERE token = ?1");
            used.bind(1, digest);
            if (used.executeStep() && used.getColumn(0).getInt64() != 0) {
                return fail(CoreError::auth_failed("error.auth.reset_code_used"));
            }
            return fail(CoreError::auth_failed("error.auth.invalid_reset_code"));
        }
        const std::string user_id = claim.getColumn(0).getString();
        // Steps the RETURNING statement to its end, so the claim is finished before the next
        // statements run. The user id is copied out first, because the column is gone after the
        // last row.
        while (claim.executeStep()) {
        }
        SQLite::Statement update(db, "UPDATE users SET password_hash = ?2 WHERE id = ?1");
        update.bind(1, user_id);
        update.bind(2, *hash);
        update.exec();
        // Whoever was signed in with the old password has to sign in again.
        SQLite::Statement sessions(db, "DELETE FROM sessions WHERE user_id = ?1");
        sessions.bind(1, user_id);
        sessions.exec();
        return user_id;
    });
    if (!redeemed) return fail(std::move(redeemed.error()));

    append_audit_entry(state.pool, "system", "password_reset_completed", "user", *redeemed, std::nullopt);
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "ok";
    reply["message"] = "Password has been changed successfully. You can now log in.";
    return json_reply(reply);
}

}  // namespace vorandel::api::auth_admin
