/*
 * Reads user, group and company rows for the sign-in handlers and manages the rows that make up a
 * session. A sign-in takes its end time from new_session_expiry, stores it with insert_session,
 * and sends the session id to the client through signed_in_reply. The sessions row is keyed by
 * session_digest of that id, not the id itself, so live_session_owner digests the request's token
 * before it looks for a match. Nothing is cached between calls: the functions share the database
 * pool alone.
 */
#include "vorandel/api/auth/accounts.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "vorandel/api/permissions.hpp"
#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api::auth {
namespace {

// Callers have to name T, because a lambda does not let the compiler deduce it through
// std::function. An unset pool becomes a storage error here, so the bodies can rely on having a
// connection.
template <class T>
Result<T> on_connection(const storage::PoolHandle& pool, const std::function<Result<T>(SQLite::Database&)>& body) {
    if (!pool) return fail(CoreError::storage("no database connection pool"));
    return storage::with_connection<T>(*pool, body);
}

}  // namespace

// A failed read gives the same empty list as a user without groups, so an empty result does not
// prove that there are none. DISTINCT is needed because groups are matched per company: a user in
// a group of the same name in two companies gets that name once.
std::vector<std::string> user_group_names(const storage::PoolHandle& pool, std::string_view user_id) {
    auto names = on_connection<std::vector<std::string>>(pool, [&](SQLite::Database& db) -> Result<std::vector<std::string>> {
        SQLite::Statement q(db,
                            "SELECT DISTINCT g.name FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id "
                            "AND g.id = ug.group_id WHERE ug.user_id = ?1 ORDER BY g.name");
        q.bind(1, std::string(user_id));
        std::vector<std::string> out;
        while (q.executeStep()) out.push_back(q.getColumn(0).getString());
        return out;
    });
    if (!names) return {};
    return std::move(*names);
}

// Unlike user_group_names, this passes a failed read on to the caller. The query sets no order, so
// callers must not rely on one.
Result<std::vector<std::string>> user_company_ids(const storage::PoolHandle& pool, std::string_view user_id) {
    return on_connection<std::vector<std::string>>(pool, [&](SQLite::Database& db) -> Result<std::vector<std::string>> {
        SQLite::Statement q(db, "SELECT company_id FROM user_companies WHERE user_id = ?1");
        q.bind(1, std::string(user_id));
        std::vector<std::string> out;
        while (q.executeStep()) out.push_back(q.getColumn(0).getString());
        return out;
    });
}

Result<std::int64_t> count_users(const storage::PoolHandle& pool) {
    return on_connection<std::int64_t>(pool, [](SQLite::Database& db) -> Result<std::int64_t> {
        return db.execAndGet("SELECT COUNT(*) FROM users").getInt64();
    });
}

// Accepts an optional sign followed by decimal digits and nothing else: "+12" gives 12 and "-3"
// gives -3, while "", "-", " 24" and "24h" give kDefaultSessionHours. A number too large for 64
// bits also falls back to the default.
std::int64_t parse_session_hours(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return kDefaultSessionHours;
    for (char c : digits) {
        if (c < '0' || c > '9') return kDefaultSessionHours;
    }
    // Parsed with its sign so that the most negative 64-bit value still fits.
    std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    // std::from_chars takes a minus sign but no plus, which is why signed_text carries only the
    // minus.
    const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc{} || end != signed_text.data() + signed_text.size()) return kDefaultSessionHours;
    return value;
}

Result<std::string> session_expiry(SysTime now, std::int64_t hours) {
    using namespace std::chrono;
    // The clock counts nanoseconds in 64 bits; the expiry must stay between the epoch and
    // the clock's last representable second.
    constexpr std::int64_t kLastSecond = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
    const std::int64_t now_seconds = duration_cast<seconds>(now.time_since_epoch()).count();
    std::int64_t offset = 0;
    std::int64_t end = 0;
    // The order matters: offset is meaningful only if the multiplication did not overflow, and end
    // only if the addition did not. For example, 24 hours give an offset of 86400 seconds, while
    // 9999999 hours give 35999996400, beyond kLastSecond (9223372035), and are refused. Negative
    // hours pass as long as the end is not before the epoch.
    if (__builtin_mul_overflow(hours, std::int64_t{3600}, &offset) ||
        __builtin_add_overflow(now_seconds, offset, &end) || end < 0 || end > kLastSecond) {
        return fail(CoreError::internal("Session duration out of range: session_duration_hours = " +
                                        std::to_string(hours)));
    }
    // Here now still has its fraction of a second, which now_seconds dropped. The second
    // subtracted in kLastSecond leaves room for it, so this sum cannot overflow the clock.
    return format_rfc3339(now + seconds(offset));
}

// A setting that is not a number is replaced by the default, but a number that is out of range
// makes session_expiry fail, and the sign-in with it.
Result<std::string> new_session_expiry(const storage::PoolHandle& pool) {
    if (!pool) return fail(CoreError::storage("no database connection pool"));
    const std::string setting = storage::load_setting_or_default(*pool, "default", "session_duration_hours", "24");
    return session_expiry(std::chrono::system_clock::now(), parse_session_hours(setting));
}

// Takes the plain session id and stores its digest, so the caller must keep the id to send to the
// client. A session stored with verified false is refused by check_session until that flag
// changes.
Result<void> insert_session(const storage::PoolHandle& pool, std::string_view session_id, std::string_view user_id,
                            std::string_view expires_at, bool verified) {
    return on_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "INSERT INTO sessions (id, user_id, expires_at, verified) VALUES (?1, ?2, ?3, ?4)");
        q.bind(1, session_digest(session_id));
        q.bind(2, std::string(user_id));
        q.bind(3, std::string(expires_at));
        q.bind(4, verified ? 1 : 0);
        q.exec();
        return {};
    });
}

// NULL, text and real values give the fallback; any integer other than zero counts as true.
bool column_flag(const SQLite::Column& column, bool fallback) {
    if (column.getType() != SQLite::INTEGER) return fallback;
    return column.getInt64() != 0;
}

std::string column_text(const SQLite::Column& column, std::string_view fallback) {
    if (column.getType() != SQLite::TEXT) return std::string(fallback);
    return column.getString();
}

// The ordered JSON type keeps the fields in the order they are set here. The locale field is left
// out, not sent as null, when the user has none.
Response signed_in_reply(std::string_view session_id, const SignedInUser& user) {
    nlohmann::ordered_json u = nlohmann::ordered_json::object();
    u["id"] = user.id;
    u["username"] = user.username;
    u["display_name"] = user.display_name;
    u["groups"] = user.groups;
    u["companies"] = user.companies;
    if (user.locale) u["locale"] = *user.locale;
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["status"] = "ok";
    body["session_id"] = session_id;
    body["user"] = std::move(u);
    return Response::json(200, json_text(body));
}

// A missing token has its own error; an unknown or expired session and an inactive user share one,
// because the query filters them all out alike.
Result<SessionOwner> live_session_owner(const storage::PoolHandle& pool, const Headers& headers) {
    auto token = session_token_from_headers(headers);
    if (!token) return fail(CoreError::auth_failed("error.auth.no_session"));
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    // Two layers: the outer Result fails when the database does, the inner optional is empty when
    // no row matched. Both must be tested before the owner is taken out.
    auto owner = on_connection<std::optional<SessionOwner>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<SessionOwner>> {
            SQLite::Statement q(db,
                                "SELECT s.user_id, u.username FROM sessions s JOIN users u ON s.user_id = u.id "
                                "WHERE s.id = ?1 AND s.expires_at > ?2 AND u.active = 1 LIMIT 1");
            q.bind(1, session_digest(*token));
            q.bind(2, now);
            if (!q.executeStep()) return std::optional<SessionOwner>{};
            return std::optional<SessionOwner>(
                SessionOwner{*token, column_text(q.getColumn(0)), column_text(q.getColumn(1))});
        });
    if (!owner) return fail(std::move(owner.error()));
    if (!*owner) return fail(CoreError::auth_failed("error.auth.invalid_session"));
    return std::move(**owner);
}

// The pool must be set, since it is dereferenced without a test. A missing user row is an error
// here, not an empty hash.
Result<std::string> stored_password_hash(const storage::PoolHandle& pool, const std::string& user_id) {
    return storage::with_connection<std::string>(*pool, [&](SQLite::Database& db) -> Result<std::string> {
        SQLite::Statement q(db, "SELECT password_hash FROM users WHERE id = ?1");
        q.bind(1, user_id);
        if (!q.executeStep()) return fail(CoreError::storage("no user row for id " + user_id));
        return column_text(q.getColumn(0));
    });
}

}  // namespace vorandel::api::auth
