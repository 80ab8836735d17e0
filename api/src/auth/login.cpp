// Password login, session check, logout, and the single-user auto-login.

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <chrono>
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
#include "vorandel/storage/first_admin_store.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api::auth {
namespace {

// Sent both when the limiter refuses an attempt and when the account is locked, though the first
// goes out as rate_limited and the second as auth_failed.
constexpr const char* kRateLimited = "error.auth.rate_limited";

struct AccountRow {
    std::string id;
    std::string username;
    std::string password_hash;
    std::string display_name;
    bool active = false;
    std::int32_t failed_login_attempts = 0;
    std::optional<std::string> locked_until;
    bool totp_enabled = false;
    std::string locale;
};

// An unknown user name is an empty optional, not an error, so that login can tell it from a
// database failure and answer it like a wrong password.
Result<std::optional<AccountRow>> read_account(const storage::PoolHandle& pool, const std::string& username) {
    if (!pool) return fail(CoreError::storage("no database connection pool"));
    return storage::with_connection<std::optional<AccountRow>>(
        *pool, [&](SQLite::Database& db) -> Result<std::optional<AccountRow>> {
            SQLite::Statement q(db,
                                "SELECT id, username, password_hash, display_name, active, failed_login_attempts, "
                                "locked_until, totp_enabled, locale FROM users WHERE username = ?1");
            q.bind(1, username);
            if (!q.executeStep()) return std::optional<AccountRow>{};
            AccountRow row;
            row.id = column_text(q.getColumn(0));
            row.username = column_text(q.getColumn(1));
            row.password_hash = column_text(q.getColumn(2));
            row.display_name = column_text(q.getColumn(3));
            row.active = column_flag(q.getColumn(4), false);
            // A counter that is not an integer, NULL included, is read as 0.
            row.failed_login_attempts =
                q.getColumn(5).getType() == SQLite::INTEGER ? q.getColumn(5).getInt() : 0;
            if (q.getColumn(6).getType() == SQLite::TEXT) row.locked_until = q.getColumn(6).getString();
            row.totp_enabled = column_flag(q.getColumn(7), false);
            row.locale = column_text(q.getColumn(8), kDefaultLocale);
            return std::optional<AccountRow>(std::move(row));
        });
}

// These entries carry no acting user, so the account shows only in the entity id or the details. A
// failed append is logged and otherwise ignored, so it never changes the answer to the client.
void audit(const AppState& state, std::string_view action, std::string_view entity_type, std::string_view entity_id,
           const std::optional<std::string>& details) {
    append_audit_entry(state.pool, kAuditCompany, action, entity_type, entity_id, details);
}

// One more wrong password, counted in the database itself so that parallel attempts all
// count; the lock is set by the same statement once the count reaches the threshold.
// Returns the new count and lock, or nothing when the update failed.
struct FailureCount {
    std::int32_t attempts = 0;
    std::optional<std::string> locked_until;
};
std::optional<FailureCount> count_wrong_password(const storage::PoolHandle& pool, const std::string& user_id,
                                                 const std::string& lock_end) {
    if (!pool) return std::nullopt;
    auto counted = storage::with_connection<FailureCount>(*pool, [&](SQLite::Database& db) -> Result<FailureCount> {
        // SET works on the old count, RETURNING on the new one, hence the + 1 in the first only.
        // Were the threshold 5 and the stored count 4, SET would test 4 + 1 >= 5 and write the
        // lock, and RETURNING would test 5 >= 5 and report it. Below the threshold an older
        // locked_until is kept but not returned. The count does not fall when a lock runs out, so
        // the next wrong password after that locks the account again.
        SQLite::Statement q(db,
                            "UPDATE users SET failed_login_attempts = failed_login_attempts + 1, "
                            "locked_until = CASE WHEN failed_login_attempts + 1 >= ?2 THEN ?3 ELSE locked_until END "
                            "WHERE id = ?1 RETURNING failed_login_attempts, "
                            "CASE WHEN failed_login_attempts >= ?2 THEN locked_until END");
        q.bind(1, user_id);
        q.bind(2, kLockoutThreshold);
        q.bind(3, lock_end);
        // With RETURNING, SQLite makes the change during the first step, before it hands out the
        // row, so one step is enough. No row means that no user has this id.
        if (!q.executeStep()) return fail(CoreError::storage("the account row is gone"));
        FailureCount out;
        out.attempts = q.getColumn(0).getInt();
        if (q.getColumn(1).getType() == SQLite::TEXT) out.locked_until = q.getColumn(1).getString();
        return out;
    });
    if (!counted) return std::nullopt;
    return *counted;
}

// Clears the count and the lock together; with the count left at the threshold, the next wrong
// password would lock the account again. The result is dropped, so a failed update does not stop
// the sign-in.
void reset_failures(const storage::PoolHandle& pool, const std::string& user_id) {
    if (!pool) return;
    (void)storage::with_connection<void>(*pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "UPDATE users SET failed_login_attempts = 0, locked_until = NULL WHERE id = ?1");
        q.bind(1, user_id);
        q.exec();
        return {};
    });
}

}  // namespace

// The checks run from cheap to costly: the limiter, then the account row, its lock, its active
// flag and last the password. The session row is written only after all of them pass, and the TOTP
// flag then decides whether the client gets a finished sign-in or a pending one.
Result<Response> login(AppState& state, Request& request) {
    auto body = decode_json_body<LoginRequest>(request);
    if (!body) return std::move(body.error());
    RateLimiter& limiter = *state.login_limiter;
    const std::string address = client_address(request);
    // The prefix keeps user names and client addresses apart in the one limiter they share. The
    // key uses the name as submitted, so attempts on names without an account are counted too.
    // auto_login clears a key of the same form, so the two must stay alike.
    const std::string user_key = "user:" + body->username;

    if (limiter.is_limited(address)) {
        spdlog::warn("Login rate-limited for IP {}", address);
        audit(state, "login_blocked", "ip", address, "rate limited");
        return fail(CoreError::rate_limited(kRateLimited));
    }
    if (limiter.is_limited(user_key)) {
        spdlog::warn("Login rate-limited for user {}", body->username);
        audit(state, "login_blocked", "user", body->username, "rate limited");
        return fail(CoreError::rate_limited(kRateLimited));
    }

    // Every refusal from here on costs one password verification, so the time of an
    // answer does not tell whether the user name exists: where no real check is made (no
    // such user, a locked or an inactive account) a dummy one is.
    auto account = read_account(state.pool, body->username);
    if (!account) return fail(std::move(account.error()));
    // Handled like a wrong password: both limiter keys are charged and the client gets the same
    // error key. Only the audit entry tells the two apart, and it holds the submitted name because
    // there is no user id.
    if (!*account) {
        spend_dummy_verification(body->password);
        limiter.record(address);
        limiter.record(user_key);
        audit(state, "login_failed", "user", body->username, "unknown user, ip=" + address);
        return fail(CoreError::auth_failed("error.auth.invalid_credentials"));
    }
    const AccountRow& row = **account;

    // Taken once, so the lock test and the end of a new lock start from the same instant.
    const auto now = std::chrono::system_clock::now();
    // The times are compared as text, which works only while locked_until is written in the
    // format_rfc3339 form, as lock_end is below. A lock that ends exactly now is over. An attempt
    // during the lock charges neither the limiter nor the failure count, so it does not push the
    // end of the lock further out.
    if (row.locked_until && !row.locked_until->empty() && *row.locked_until > format_rfc3339(now)) {
        // The password itself is not checked while the account is locked.
        spend_dummy_verification(body->password);
        spdlog::warn("Login attempt for locked account {} from {}", body->username, address);
        audit(state, "login_blocked", "user", row.id, "account locked");
        return fail(CoreError::auth_failed(kRateLimited));
    }
    // Tested after the lock, so an account that is both locked and inactive is answered as locked.
    if (!row.active) {
        spend_dummy_verification(body->password);
        return fail(CoreError::auth_failed("error.auth.account_deactivated"));
    }

    // Two outcomes are nested here: the outer one says whether the check could be made at all, the
    // inner one whether the password matched. A check that could not be made is not counted as a
    // wrong password.
    auto verified = verify_password(body->password, row.password_hash);
    if (!verified) {
        return fail(CoreError::auth_failed("Password verification failed: " + verified.error().to_string_alternate()));
    }
    if (!*verified) {
        limiter.record(address);
        limiter.record(user_key);
        // Worked out on every wrong password, but the statement in count_wrong_password stores it
        // only once the threshold is reached.
        const std::string lock_end = format_rfc3339(now + std::chrono::seconds(kLockoutSeconds));
        const auto counted = count_wrong_password(state.pool, row.id, lock_end);
        // When the update failed, the number is estimated from the row read earlier: a stored
        // count of 2 is reported as attempt 3. It serves the log and the audit entry only; no lock
        // is derived from it.
        const std::int32_t attempts = counted ? counted->attempts : row.failed_login_attempts + 1;
        if (counted && counted->locked_until) {
            spdlog::warn("Account {} locked until {} after {} failures", body->username, *counted->locked_until,
                         attempts);
        }
        audit(state, "login_failed", "user", row.id,
              "wrong password, ip=" + address + ", attempt=" + std::to_string(attempts));
        return fail(CoreError::auth_failed("error.auth.invalid_credentials"));
    }

    limiter.clear(address);
    limiter.clear(user_key);
    reset_failures(state.pool, row.id);

    // This plain id goes to the client, while insert_session stores its digest. It cannot be read
    // back from the table later, so both replies below use this variable.
    const std::string session_id = storage::new_uuid_v4();
    auto expires_at = new_session_expiry(state.pool);
    if (!expires_at) return fail(std::move(expires_at.error()));
    // The last argument is the verified flag: true for an account without TOTP, false for one that
    // still owes a code. check_session answers the latter with error.auth.2fa_required.
    if (auto stored = insert_session(state.pool, session_id, row.id, *expires_at, !row.totp_enabled); !stored) {
        return fail(std::move(stored.error()));
    }

    // The pending reply carries the session id but no groups, companies or other user data, and
    // its audit action differs from that of a finished login.
    if (row.totp_enabled) {
        audit(state, "login_2fa_pending", "user", row.id, row.username + ", ip=" + address);
        nlohmann::ordered_json reply = nlohmann::ordered_json::object();
        reply["status"] = "requires_2fa";
        reply["session_id"] = session_id;
        reply["message"] = "TOTP verification required";
        return Response::json(200, json_text(reply));
    }

    // A failed company read ends the login with an error, whereas a failed group read just leaves
    // the groups empty.
    auto companies = user_company_ids(state.pool, row.id);
    if (!companies) return fail(std::move(companies.error()));
    // The values are matched by position, and the first three are all strings, so swapping two of
    // them would still compile.
    SignedInUser user{row.id, row.username, row.display_name, user_group_names(state.pool, row.id),
                      std::move(*companies), row.locale};
    audit(state, "login", "user", row.id, row.username + ", ip=" + address);
    return signed_in_reply(session_id, user);
}

// Reads the session row whatever its state and tests it afterwards, so that each reason for
// refusal gets its own error key. live_session_owner filters in its query instead and gives one
// key for all of them.
Result<Response> check_session(AppState& state, Request& request) {
    auto token = session_token_from_headers(request.headers);
    if (!token) return fail(CoreError::auth_failed("error.auth.no_session"));
    if (!state.pool) return fail(CoreError::storage("no database connection pool"));

    struct Row {
        std::string user_id;
        std::string expires_at;
        bool verified = true;
        std::string username;
        std::string display_name;
        bool active = false;
        std::string locale;
    };
    // The join also drops a session whose user row is gone, which is then reported as an invalid
    // session.
    auto found = storage::with_connection<std::optional<Row>>(*state.pool, [&](SQLite::Database& db) -> Result<std::optional<Row>> {
        SQLite::Statement q(db,
                            "SELECT s.user_id, s.expires_at, s.verified, u.username, u.display_name, u.active, u.locale "
                            "FROM sessions s JOIN users u ON s.user_id = u.id WHERE s.id = ?1");
        q.bind(1, session_digest(*token));
        if (!q.executeStep()) return std::optional<Row>{};
        Row r;
        r.user_id = column_text(q.getColumn(0));
        r.expires_at = column_text(q.getColumn(1));
        // The fallbacks differ on purpose of the column: a verified value that is not an integer
        // counts as true, an active value that is not an integer as false.
        r.verified = column_flag(q.getColumn(2), true);
        r.username = column_text(q.getColumn(3));
        r.display_name = column_text(q.getColumn(4));
        r.active = column_flag(q.getColumn(5), false);
        r.locale = column_text(q.getColumn(6), kDefaultLocale);
        return std::optional<Row>(std::move(r));
    });
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail(CoreError::auth_failed("error.auth.invalid_session"));
    const Row& row = **found;
    // A text comparison again, so expires_at has to keep the form session_expiry gives it. The
    // order of the tests decides which reason is reported: an expired session of a deactivated
    // user is reported as expired.
    if (row.expires_at < format_rfc3339(std::chrono::system_clock::now())) {
        return fail(CoreError::auth_failed("error.auth.session_expired"));
    }
    if (!row.active) return fail(CoreError::auth_failed("error.auth.account_deactivated"));
    if (!row.verified) return fail(CoreError::auth_failed("error.auth.2fa_required"));

    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["valid"] = true;
    reply["user_id"] = row.user_id;
    reply["username"] = row.username;
    reply["display_name"] = row.display_name;
    reply["groups"] = user_group_names(state.pool, row.user_id);
    reply["locale"] = row.locale;
    return Response::json(200, json_text(reply));
}

Result<Response> logout(AppState& state, Request& request) {
    if (auto token = session_token_from_headers(request.headers); token && state.pool) {
        // The outcome does not change the answer: a token that names no session is simply gone.
        auto ended = storage::with_connection<std::optional<std::string>>(
            *state.pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
                // RETURNING supplies the user id for the audit entry in the same statement; after
                // the delete there would be no row left to read it from.
                SQLite::Statement q(db, "DELETE FROM sessions WHERE id = ?1 RETURNING user_id");
                q.bind(1, session_digest(*token));
                // The id is the key: at most one row is deleted.
                if (!q.executeStep()) return std::optional<std::string>{};
                return std::optional<std::string>(column_text(q.getColumn(0)));
            });
        // Ended must hold a result and that result a user id: the first fails on a database error,
        // the second when no session matched. A repeated logout with the same token therefore adds
        // no second audit entry.
        if (ended && *ended) {
            // The user is both the one acting and the entity acted on, so this calls the variant
            // that takes a user id and not the local audit helper.
            append_audit_entry_for_user(state.pool, kAuditCompany, **ended, "logout", "user", **ended,
                                        "ip=" + client_address(request));
        }
    }
    return Response::json(200, R"({"status":"ok"})");
}

// Reports the same flag that auto_login tests before it signs anyone in.
Result<Response> mode(AppState& state, Request& /*request*/) {
    return Response::json(200, state.single_user ? R"({"mode":"single_user"})" : R"({"mode":"multi_user"})");
}

// Signs in without a password, so it depends on three conditions: single-user mode is on, an
// active member of an Admin group exists, and the chosen one does not use TOTP.
Result<Response> auto_login(AppState& state, Request& request) {
    if (!state.single_user) return fail(CoreError::auth_failed("error.auth.single_user_disabled"));
    if (!state.pool) return fail(CoreError::storage("no database connection pool"));
    const std::string address = client_address(request);

    struct Admin {
        std::string id;
        std::string username;
        std::string display_name;
        std::string locale;
        bool totp_enabled = false;
    };
    auto chosen = storage::with_connection<std::optional<Admin>>(*state.pool, [](SQLite::Database& db) -> Result<std::optional<Admin>> {
        // EXISTS lists a user once even when they are in the Admin group of several companies. Of
        // all who qualify, the one with the earliest created_at is taken.
        SQLite::Statement q(db,
                            "SELECT u.id, u.username, u.display_name, u.locale, u.totp_enabled FROM users u "
                            "WHERE u.active = 1 AND EXISTS ( SELECT 1 FROM user_groups ug JOIN groups g "
                            "ON g.company_id = ug.company_id AND g.id = ug.group_id "
                            "WHERE ug.user_id = u.id AND g.name = 'Admin' ) ORDER BY u.created_at ASC LIMIT 1");
        if (!q.executeStep()) return std::optional<Admin>{};
        return std::optional<Admin>(Admin{column_text(q.getColumn(0)), column_text(q.getColumn(1)),
                                          column_text(q.getColumn(2)), column_text(q.getColumn(3), kDefaultLocale),
                                          column_flag(q.getColumn(4), false)});
    });
    if (!chosen) return fail(std::move(chosen.error()));
    if (!*chosen) return fail(CoreError::auth_failed("error.auth.no_admin_user"));
    const Admin& admin = **chosen;
    // There is no step here that could ask for a code. The choice is already made, so if the
    // oldest admin uses TOTP the request is refused even when a second admin does not.
    if (admin.totp_enabled) return fail(CoreError::auth_failed("error.auth.single_user_totp_blocked"));

    // Lifts what failed password logins may have left behind: both limiter keys, then the stored
    // count and lock.
    state.login_limiter->clear(address);
    state.login_limiter->clear("user:" + admin.username);
    reset_failures(state.pool, admin.id);

    const std::string session_id = storage::new_uuid_v4();
    auto expires_at = new_session_expiry(state.pool);
    if (!expires_at) return fail(std::move(expires_at.error()));
    // Stored as verified at once, which holds only because accounts with TOTP were turned away
    // above.
    if (auto stored = insert_session(state.pool, session_id, admin.id, *expires_at, true); !stored) {
        return fail(std::move(stored.error()));
    }
    auto companies = user_company_ids(state.pool, admin.id);
    if (!companies) return fail(std::move(companies.error()));
    // Written after the session is stored and the companies are read, so an attempt that fails at
    // either step leaves no login_single_user entry.
    audit(state, "login_single_user", "user", admin.id, admin.username + ", ip=" + address);
    SignedInUser user{admin.id, admin.username, admin.display_name, user_group_names(state.pool, admin.id),
                      std::move(*companies), admin.locale};
    return signed_in_reply(session_id, user);
}

}  // namespace vorandel::api::auth
