// Client invitations: an administrator invites an address into one company, the client
// looks at the invitation and accepts it with a password. Tokens are stored only as
// SHA-256 digests; an invitation is accepted once.

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "common.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/api/auth_admin/gate.hpp"
#include "vorandel/api/auth_admin/handlers.hpp"
#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/auth_admin/texts.hpp"
#include "vorandel/api/body_records.hpp"
#include "vorandel/api/digest.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/mail.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api::auth_admin {
namespace {

// 604,800 seconds is 7 days of 86,400 seconds.
constexpr std::chrono::seconds kInviteValidity{604'800};
// Counted in bytes, not characters: "éééé" is 4 characters but 8 bytes in UTF-8, and passes.
constexpr std::size_t kMinPasswordBytes = 8;
constexpr std::string_view kAcceptPath = "/klant-accept.html?token=";

// The token goes into the link in its raw form, because the accept page has to send back the text
// whose digest is stored.
std::string accept_link(storage::Pool& pool, const std::string& token) {
    std::string base = storage::load_setting_or_default(pool, "default", "public_base_url", "");
    while (base.ends_with('/')) base.pop_back();
    return base + std::string(kAcceptPath) + token;
}

// Reads the stored group list without throwing. Text that is not JSON, or is not an array, gives
// an empty list. One element that is not a string voids the whole list: ["a", 5] gives nothing,
// not just "a".
std::vector<std::string> group_ids_of(const std::string& json_text) {
    const auto parsed = nlohmann::json::parse(json_text, nullptr, false);
    std::vector<std::string> out;
    if (!parsed.is_array()) return out;
    for (const auto& element : parsed) {
        if (!element.is_string()) return {};
        out.push_back(element.get<std::string>());
    }
    return out;
}

// One row of user_invites joined with its company's name. The group list stays JSON text here,
// since only the acceptance needs it parsed.
struct StoredInvite {
    std::string company_id;
    std::string email;
    std::string display_name;
    std::string group_ids_json;
    std::string expires_at;
    bool used = false;
    std::string company_name;
};

// The invitation of a token, checked in the order: unknown, used, expired.
Result<StoredInvite> open_invite(const AppState& state, const std::string& token) {
    auto found = storage::with_connection<std::optional<StoredInvite>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::optional<StoredInvite>> {
            // The left join keeps an invitation whose company row is missing, so it is still
            // judged on its own state; the company name is then NULL and is read as empty text
            // below.
            SQLite::Statement q(db,
                                "SELECT i.company_id, i.email, i.display_name, i.group_ids_json, i.expires_at, "
                                "i.used_at, c.name FROM user_invites i LEFT JOIN companies c ON c.id = i.company_id "
                                "WHERE i.token = ?1");
            q.bind(1, sha256_hex(token));
            if (!q.executeStep()) return std::optional<StoredInvite>{};
            StoredInvite invite;
            invite.company_id = q.getColumn(0).getString();
            invite.email = q.getColumn(1).getString();
            invite.display_name = q.getColumn(2).getString();
            invite.group_ids_json = q.getColumn(3).getString();
            invite.expires_at = q.getColumn(4).getString();
            invite.used = !q.getColumn(5).isNull();
            invite.company_name = q.getColumn(6).getType() == SQLite::TEXT ? q.getColumn(6).getString() : "";
            return std::optional<StoredInvite>(std::move(invite));
        });
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail(CoreError::validation("error.invite.unknown_token"));
    if ((*found)->used) return fail(CoreError::validation("error.invite.already_used"));
    // Comparing text works because both sides are UTC times in the same format, which sort in time
    // order. An invitation whose expiry equals the current time is still open, which agrees with
    // the >= in the claim of accept_invite.
    if ((*found)->expires_at < now_text()) return fail(CoreError::validation("error.invite.expired"));
    return std::move(**found);
}

// Takes the open database instead of the pool, so that accept_invite can run the same check both
// on a plain connection and inside its transaction.
bool username_taken(SQLite::Database& db, const std::string& username) {
    SQLite::Statement q(db, "SELECT id FROM users WHERE username = ?1 LIMIT 1");
    q.bind(1, username);
    return q.executeStep();
}

}  // namespace

// Stores the invitation first and mails it afterwards. All checks on the caller, company, address
// and name come before the token is made, and the groups are checked inside the transaction that
// stores it.
Result<Response> invite_client(AppState& state, Request& request) {
    auto body = decode_json_body<InviteClientBody>(request);
    if (!body) return std::move(body.error());
    auto inviter = require_admin_session(state, request.headers, kUsersKey);
    if (!inviter) return fail(std::move(inviter.error()));
    auto company = checked_company(state, request, body->company_id);
    if (!company) return fail(std::move(company.error()));

    const std::string email = normalise_email(body->email);
    // Only a missing "@" or an empty result is refused here. Whether the address can be reached
    // shows up later, in the mail status.
    if (email.empty() || email.find('@') == std::string::npos) {
        return fail(CoreError::validation("error.invite.invalid_email"));
    }
    const std::string display_name(trim_unicode_space(body->display_name));
    if (display_name.empty()) return fail(CoreError::validation("error.invite.no_name"));

    // An omitted list and an empty one are treated alike: both fall back to the company's own
    // "Klant" system group.
    const bool groups_given = body->group_ids && !body->group_ids->empty();
    std::vector<std::string> groups;
    if (groups_given) {
        groups = *body->group_ids;
    } else {
        auto klant = storage::with_connection<std::optional<std::string>>(
            *state.pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
                SQLite::Statement q(db,
                                    "SELECT id FROM groups WHERE company_id = ?1 AND name = 'Klant' AND is_system = 1 "
                                    "LIMIT 1");
                q.bind(1, *company);
                if (!q.executeStep()) return std::optional<std::string>{};
                return std::optional<std::string>(q.getColumn(0).getString());
            });
        if (!klant) return fail(std::move(klant.error()));
        // Without that group the client would get an account with no group at all, so the
        // invitation is refused instead.
        if (!*klant) return fail(CoreError::validation("error.invite.no_klant_group"));
        groups.push_back(**klant);
    }

    // The raw token lives only in this call, the link and the reply. Since the table holds just
    // its digest, a lost link cannot be rebuilt from the database.
    const std::string token = random_simple_uuid();
    const std::string expires_at = time_text_in(kInviteValidity);
    const std::string groups_json = json_text(nlohmann::json(groups));

    // The insert comes before the group checks, so an unknown group has to undo it: the failure
    // returned from the lambda rolls back the transaction and leaves no invitation behind.
    auto stored = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement insert(db,
                                 "INSERT INTO user_invites (token, company_id, email, display_name, group_ids_json, "
                                 "invited_by, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        insert.bind(1, sha256_hex(token));
        insert.bind(2, *company);
        insert.bind(3, email);
        insert.bind(4, display_name);
        insert.bind(5, groups_json);
        insert.bind(6, *inviter);
        insert.bind(7, expires_at);
        insert.exec();  // a company that does not exist is refused here
        // The groups an invitation names are groups of its company.
        SQLite::Statement known(db, "SELECT 1 FROM groups WHERE company_id = ?1 AND id = ?2");
        for (const auto& group : groups) {
            // SQLite does not accept new bindings on a statement that has been stepped and not
            // reset, so each round starts with a reset.
            known.reset();
            known.bind(1, *company);
            known.bind(2, group);
            if (!known.executeStep()) return fail(CoreError::validation("error.user.unknown_group|group_id=" + group));
        }
        return {};
    });
    if (!stored) return fail(std::move(stored.error()));

    // From here on the invitation is committed. No mail goes out for a refused one, and slow mail
    // delivery does not keep the transaction open.
    const std::string link = accept_link(*state.pool, token);
    // The company's id stands in for the name in the mail when no name is set.
    const std::string office = storage::load_setting_or_default(*state.pool, *company, "company_name", *company);
    const MailText mail = build_client_invite_mail(office, display_name, link);
    std::string mail_status = "sent";
    // A failed mail does not fail the request. The invitation stays valid and the reply still
    // holds the link, so the administrator can pass it on another way.
    if (auto sent = send_email(*state.pool, email, mail.subject, mail.body); !sent) {
        spdlog::warn("invite-mail mislukt: {}", sent.error());
        mail_status = "failed";
    }

    // The entry names the client by address because there is no user id until the invitation is
    // accepted.
    append_audit_entry(state.pool, *company, "client_invite", "user", email,
                       "mail=" + mail_status + " expires=" + expires_at);
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "invited";
    reply["token"] = token;
    reply["expires_at"] = expires_at;
    reply["accept_url"] = link;
    reply["mail_status"] = mail_status;
    return json_reply(reply);
}

// The token is all that is asked for; no session is read. Looking does not use up the invitation,
// so the page can be opened repeatedly until it is accepted or expires.
Result<Response> get_invite_info(AppState& state, Request& request) {
    auto query = decode_query<InviteInfoQuery>(request);
    if (!query) return std::move(query.error());
    auto invite = open_invite(state, query->token);
    if (!invite) return fail(std::move(invite.error()));
    OrderedJson reply = OrderedJson::object();
    reply["email"] = invite->email;
    reply["display_name"] = invite->display_name;
    reply["company_name"] = invite->company_name;
    reply["expires_at"] = invite->expires_at;
    return json_reply(reply);
}

// Checks the invitation and the username once on plain reads, which gives early and exact errors,
// then repeats both inside the transaction, where the answer counts. Anything read before the
// transaction may have changed by the time it starts.
Result<Response> accept_invite(AppState& state, Request& request) {
    auto body = decode_json_body<AcceptInviteBody>(request);
    if (!body) return std::move(body.error());
    if (body->password.size() < kMinPasswordBytes) return fail(CoreError::validation("error.invite.password_too_short"));

    auto invite = open_invite(state, body->token);
    if (!invite) return fail(std::move(invite.error()));
    const std::vector<std::string> groups = group_ids_of(invite->group_ids_json);
    // The address becomes the login name. This is a reference into invite, so invite must not be
    // moved from or changed while username is in use.
    const std::string& username = invite->email;

    auto taken = storage::with_connection<bool>(
        *state.pool, [&](SQLite::Database& db) -> Result<bool> { return username_taken(db, username); });
    if (!taken) return fail(std::move(taken.error()));
    if (*taken) return fail(CoreError::validation("error.invite.user_exists"));

    // Password hashing is slow on purpose, so it is done before the transaction and does not hold
    // up other writers.
    auto hash = hash_password(body->password);
    if (!hash) return fail(std::move(hash.error()));
    const std::string user_id = random_uuid();

    // Claiming the invitation and making the account are one transaction: the invitation
    // is used exactly when the account exists, and of two acceptances only one claims it.
    auto created = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        // One time serves both as used_at and for the expiry test, so an invitation cannot be
        // marked used at a moment later than the one it was tested for.
        const std::string now = now_text();
        SQLite::Statement claim(db,
                                "UPDATE user_invites SET used_at = ?1 WHERE token = ?2 AND used_at IS NULL "
                                "AND expires_at >= ?1");
        claim.bind(1, now);
        claim.bind(2, sha256_hex(body->token));
        // No changed row means the invitation was used, ran out or disappeared after open_invite
        // saw it. The second query tells these apart: a row with used_at set is reported as used,
        // and the other cases as expired.
        if (claim.exec() == 0) {
            SQLite::Statement used(db, "SELECT used_at IS NOT NULL FROM user_invites WHERE token = ?1");
            used.bind(1, sha256_hex(body->token));
            if (used.executeStep() && used.getColumn(0).getInt64() != 0) {
                return fail(CoreError::validation("error.invite.already_used"));
            }
            return fail(CoreError::validation("error.invite.expired"));
        }
        // Another request may have created this username since the first check. Failing here also
        // rolls back the claim, so the invitation is not used up without an account.
        if (username_taken(db, username)) return fail(CoreError::validation("error.invite.user_exists"));

        // The legacy role column only needs a permitted value; the groups decide the rights.
        SQLite::Statement insert(db, users_have_role_column(db)
                                         ? "INSERT INTO users (id, username, password_hash, display_name, email, role) "
                                           "VALUES (?1, ?2, ?3, ?4, ?5, 'Readonly')"
                                         : "INSERT INTO users (id, username, password_hash, display_name, email) "
                                           "VALUES (?1, ?2, ?3, ?4, ?5)");
        insert.bind(1, user_id);
        insert.bind(2, username);
        insert.bind(3, *hash);
        insert.bind(4, invite->display_name);
        insert.bind(5, invite->email);
        insert.exec();

        // Selecting the id from companies means that a company which no longer exists adds no row
        // instead of a broken link; OR IGNORE lets an existing link stand.
        SQLite::Statement link(db,
                               "INSERT OR IGNORE INTO user_companies (user_id, company_id) "
                               "SELECT ?1, id FROM companies WHERE id = ?2");
        link.bind(1, user_id);
        link.bind(2, invite->company_id);
        link.exec();
        // The groups are looked up again because they may have changed since the invitation was
        // sent. If it names "g1" and "g2" and "g2" has been deleted, the client joins "g1" only
        // and the acceptance still succeeds.
        SQLite::Statement member(db,
                                 "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
                                 "SELECT ?1, ?2, id FROM groups WHERE company_id = ?1 AND id = ?3");
        for (const auto& group : groups) {
            member.reset();
            member.bind(1, invite->company_id);
            member.bind(2, user_id);
            member.bind(3, group);
            member.exec();
        }
        return {};
    });
    if (!created) return fail(std::move(created.error()));

    // Written after the commit, so the log does not report an acceptance that was rolled back. No
    // session is created here: the reply names the account, and the client still has to log in.
    append_audit_entry(state.pool, invite->company_id, "client_invite_accepted", "user", user_id, invite->email);
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "activated";
    reply["user_id"] = user_id;
    reply["username"] = username;
    reply["company_id"] = invite->company_id;
    return json_reply(reply);
}

}  // namespace vorandel::api::auth_admin
