// The approval engine: rules judged against a stored booking inside the booking's own
// write, the entity-change hook, and the approver mails sent after the commit.

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "vorandel/api/approvals.hpp"
#include "vorandel/api/approvals_rules.hpp"
#include "vorandel/api/mail.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api {

namespace approvals {
// Set while an approved change is carried out: the change was already approved, so the
// hook lets it through instead of filing it again.
thread_local int tl_applying_approved_change = 0;
}  // namespace approvals

namespace {

using approvals::ApprovalRule;

// The step text brings its own separator, so a failed insert reads "insert request: " followed
// directly by the exception's text.
CoreError step_error(std::string_view step, const std::exception& e) {
    return CoreError::storage(std::string(step) + e.what());
}

// Files one pending request per matching rule, then settles the booking's posted flag. It works on
// the caller's connection and opens no transaction, so after a failure halfway the requests
// already inserted are undone only if the caller rolls back.
Result<TransactionApproval> judge_booking(SQLite::Database& db, const std::string& company_id, std::int64_t number,
                                          const Transaction& transaction, bool post_when_free) {
    TransactionApproval out;
    auto rules = approvals::load_approval_rules(db, company_id);
    if (!rules) return fail(CoreError::storage("load rules: " + rules.error().to_string()));
    const auto matching = approvals::select_matching_rules(*rules, transaction);
    bool hard = false;
    for (const auto& rule : matching) {
        try {
            storage::CachedStatement q(db,
                                       "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
                                       "required_group_id, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending')");
            q->bind(1, approvals::new_approval_id("apr_"));
            q->bind(2, company_id);
            q->bind(3, static_cast<int64_t>(number));
            q->bind(4, rule.id);
            q->bind(5, rule.hard ? "hard" : "soft");
            q->bind(6, rule.approver_group_id);
            q->exec();
        } catch (const std::exception& e) {
            return fail(step_error("insert request: ", e));
        }
        // One hard rule is enough to hold the booking: matches of soft, hard, soft file three
        // requests and leave this true.
        hard = hard || rule.hard;
        NotifyTarget target;
        target.is_booking = true;
        target.journal_id = transaction.journal_id;
        target.description = transaction.description;
        target.number = number;
        // Notices are only collected here. Mailing them from inside the write could announce
        // requests that a later rollback removes.
        out.notices.push_back(
            ApprovalNotice{company_id, rule.approver_group_id, rule.name, rule.hard ? "hard" : "soft", target});
    }
    // A hard match writes 0 whoever calls. Without one, post_when_free decides: false leaves the
    // flag as the booking was stored, true writes 1, so a booking held under its earlier version
    // is posted again.
    if (hard || post_when_free) {
        try {
            storage::CachedStatement q(db, "UPDATE transactions SET is_posted = ?1 WHERE company_id = ?2 AND id = ?3");
            q->bind(1, hard ? 0 : 1);
            q->bind(2, company_id);
            q->bind(3, static_cast<int64_t>(number));
            q->exec();
        } catch (const std::exception& e) {
            return fail(step_error("lock tx: ", e));
        }
    }
    // The count covers soft and hard matches alike; a count of 2 with hard_locked false means two
    // requests are open while no hard rule holds the booking.
    out.result.count = static_cast<std::int64_t>(matching.size());
    out.result.hard_locked = hard;
    return out;
}

std::string read_setting(const AppState& state, const std::string& company, const char* key, const char* fallback) {
    return storage::load_setting_or_default(*state.pool, company, key, fallback);
}

}  // namespace

nlohmann::ordered_json to_json(const CreateResult& r) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["count"] = r.count;
    o["hard_locked"] = r.hard_locked;
    return o;
}

Result<TransactionApproval> request_transaction_approval(SQLite::Database& db, const std::string& company_id,
                                                         std::int64_t number, const Transaction& transaction) {
    // Passing false leaves the stored posted flag alone unless a hard rule matches.
    return judge_booking(db, company_id, number, transaction, false);
}

Result<TransactionApproval> reevaluate_transaction_approval(SQLite::Database& db, const std::string& company_id,
                                                            std::int64_t number, const Transaction& transaction) {
    // The open requests of the earlier version are cancelled, and every decision on it, a
    // rejection among them, no longer holds the changed booking back: the rules judge it
    // afresh below.
    const std::pair<const char*, const char*> steps[] = {
        {"cancel pending: ",
         "UPDATE approval_requests SET status = 'cancelled', decided_at = datetime('now'), decision_reason = "
         "'auto: tx gewijzigd' WHERE company_id = ?1 AND transaction_id = ?2 AND status = 'pending' AND "
         "pending_change_id IS NULL"},
        {"supersede requests: ",
         "UPDATE approval_requests SET superseded = 1 WHERE company_id = ?1 AND transaction_id = ?2 AND "
         "pending_change_id IS NULL AND superseded = 0"},
    };
    // Both updates must run before the rules are judged, since they would otherwise cancel and
    // supersede the new requests as well. Requests that belong to a held entity change are left
    // out by the pending_change_id test.
    for (const auto& [step, sql] : steps) {
        try {
            storage::CachedStatement q(db, sql);
            q->bind(1, company_id);
            q->bind(2, static_cast<int64_t>(number));
            q->exec();
        } catch (const std::exception& e) {
            return fail(step_error(step, e));
        }
    }
    // Passing true matters here: the earlier version may have been held with is_posted 0, and when
    // no hard rule matches the changed booking nothing else in this path would set it back to 1.
    return judge_booking(db, company_id, number, transaction, true);
}

// Mailing is best effort and reports nothing to the caller. A notice is skipped when mail is
// switched off, no mail host is set, or the lookup fails or finds nobody; the next notice is still
// tried.
void notify_approvers(const AppState& state, const std::vector<ApprovalNotice>& notices) {
    for (const auto& notice : notices) {
        // The switch belongs to the notice's company and counts as on when nothing is stored. Only
        // the exact texts "1" and "true" keep it on, so "True" or "yes" turns the mails off.
        const std::string on = read_setting(state, notice.company_id, "approval.notify.email", "true");
        if (on != "1" && on != "true") continue;
        // The mail host is read under "default" whatever company the notice is for, unlike the
        // switch above, which each company has for itself.
        if (read_setting(state, "default", "smtp_host", "").empty()) continue;
        // Only the addresses are read inside this callback; building and sending the mails happens
        // after it has returned, outside the lookup.
        auto recipients = storage::with_connection<std::vector<std::string>>(
            *state.pool, [&](SQLite::Database& db) -> Result<std::vector<std::string>> {
                // DISTINCT gives one mail when two members share an address. Inactive users and
                // members without an address are left out here, so a group may well yield an empty
                // list.
                SQLite::Statement q(db,
                                    "SELECT DISTINCT u.email FROM user_groups ug JOIN users u ON u.id = ug.user_id "
                                    "WHERE ug.company_id = ?1 AND ug.group_id = ?2 AND u.active = 1 AND "
                                    "u.email IS NOT NULL AND u.email <> ''");
                q.bind(1, notice.company_id);
                q.bind(2, notice.group_id);
                std::vector<std::string> out;
                while (q.executeStep()) {
                    const auto c = q.getColumn(0);
                    if (c.getType() == SQLite::TEXT) out.push_back(c.getString());
                }
                return out;
            });
        if (!recipients || recipients->empty()) continue;
        const auto [subject, body] = approvals::build_approval_mail(notice.rule_name, notice.mode, notice.target);
        for (const auto& address : *recipients) {
            if (address.empty()) continue;
            // Each address gets a message of its own, and a failed send is logged and passed over
            // so the remaining approvers still get theirs.
            if (auto sent = send_email(*state.pool, address, subject, body); !sent) {
                spdlog::warn("approval-mail naar {} mislukt: {}", address, sent.error());
            }
        }
    }
}

Result<EntityChangeDecision> request_entity_change_approval(const AppState& state, const std::string& company_id,
                                                            std::string_view entity_type, std::string_view entity_id,
                                                            std::string_view operation, std::string_view payload_json,
                                                            const std::optional<std::string>& requested_by) {
    // Asks the entity-change rules whether a change may go ahead. Without a match nothing is
    // written and the untouched decision goes back. With one, the change and its requests are
    // stored, the approvers are mailed, and the caller may proceed only if no matching rule is
    // hard.
    EntityChangeDecision decision;
    // The counter is kept per thread, so this lets through only work done on the thread that is
    // carrying out an approved change. Without it, approving a company change would file that same
    // change again.
    if (approvals::tl_applying_approved_change > 0) return decision;

    auto rules = storage::with_connection<std::vector<ApprovalRule>>(
        *state.pool, [&](SQLite::Database& db) { return approvals::load_approval_rules(db, company_id); });
    if (!rules) return fail(CoreError::storage("load rules: " + rules.error().to_string()));
    std::vector<ApprovalRule> matching;
    bool hard = false;
    for (const auto& rule : *rules) {
        const auto& t = rule.trigger;
        if (!rule.enabled || t.kind != approvals::RuleTrigger::Kind::EntityChange) continue;
        // A rule names one entity type and either one operation or "any": relation/any matches a
        // create, update or delete of a relation, relation/update only the update.
        if (t.entity_type != entity_type || (t.operation != "any" && t.operation != operation)) continue;
        matching.push_back(rule);
        hard = hard || rule.hard;
    }
    if (matching.empty()) return decision;

    // The id is made before the write because the change row, its requests and the decision for a
    // held change all refer to it.
    const std::string change_id = approvals::new_approval_id("pc_");
    // The change and its requests are stored in one transaction: a change held without a request
    // could not be decided, and a request without its change would have nothing to apply.
    auto written = storage::with_transaction<std::vector<std::string>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::vector<std::string>> {
            // What the change changes from is read in the write that files it.
            auto base = approvals::change_base_record(state, company_id, entity_type, operation, entity_id,
                                                      payload_json);
            if (!base) return fail(CoreError::storage("read entity: " + base.error().to_string()));
            try {
                SQLite::Statement q(db,
                                    "INSERT INTO pending_changes (id, company_id, entity_type, operation, entity_id, "
                                    "payload_json, requested_by, status, changed_from) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                                    "?7, ?8, ?9)");
                q.bind(1, change_id);
                q.bind(2, company_id);
                q.bind(3, std::string(entity_type));
                q.bind(4, std::string(operation));
                // An empty id is stored as NULL, which decide reads back as no entity id;
                // apply_pending_change then refuses an update or delete instead of looking for an
                // entity with an empty id.
                if (entity_id.empty()) {
                    q.bind(5);
                } else {
                    q.bind(5, std::string(entity_id));
                }
                q.bind(6, std::string(payload_json));
                if (requested_by && !requested_by->empty()) {
                    q.bind(7, *requested_by);
                } else {
                    q.bind(7);
                }
                // With only soft rules the caller carries out the change itself, so the row is
                // filed as "applied" at once. Decide sees that it is no longer pending and records
                // the verdict without applying anything.
                q.bind(8, hard ? "pending" : "applied");
                // A create has no base and stores SQL NULL. An entity that did not exist gives the
                // JSON text "null" instead, which change_to_apply does not accept as a base, even
                // if such an entity has appeared by then.
                if (*base) {
                    q.bind(9, **base);
                } else {
                    q.bind(9);
                }
                q.exec();
            } catch (const std::exception& e) {
                return fail(step_error("insert pending_change: ", e));
            }
            std::vector<std::string> ids;
            for (const auto& rule : matching) {
                try {
                    // The transaction id 0 marks a request that belongs to no booking;
                    // list_pending leaves 0 out of its join on transactions.
                    SQLite::Statement q(db,
                                        "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
                                        "required_group_id, pending_change_id, status) VALUES (?1, ?2, 0, ?3, ?4, ?5, "
                                        "?6, 'pending')");
                    // The id is stored in the list first and bound from there, so the ids returned
                    // follow the order of the matching rules.
                    ids.push_back(approvals::new_approval_id("apr_"));
                    q.bind(1, ids.back());
                    q.bind(2, company_id);
                    q.bind(3, rule.id);
                    q.bind(4, rule.hard ? "hard" : "soft");
                    q.bind(5, rule.approver_group_id);
                    q.bind(6, change_id);
                    q.exec();
                } catch (const std::exception& e) {
                    return fail(step_error("insert request: ", e));
                }
            }
            return ids;
        });
    if (!written) return fail(written.error());

    // This point is reached only after the transaction succeeded, so no approver is mailed about a
    // change that was not stored.
    std::vector<ApprovalNotice> notices;
    for (const auto& rule : matching) {
        NotifyTarget target;
        target.is_booking = false;
        target.entity_type = std::string(entity_type);
        target.operation = std::string(operation);
        if (!entity_id.empty()) target.entity_id = std::string(entity_id);
        notices.push_back(ApprovalNotice{company_id, rule.approver_group_id, rule.name, rule.hard ? "hard" : "soft",
                                         std::move(target)});
    }
    notify_approvers(state, notices);

    // The change id is handed back only when the change is held. The request ids go back in both
    // cases, since soft requests also wait for a verdict.
    decision.proceed = !hard;
    if (hard) decision.pending_change_id = change_id;
    decision.request_ids = std::move(*written);
    return decision;
}

namespace approvals {

std::pair<std::string, std::string> build_approval_mail(std::string_view rule_name, std::string_view mode,
                                                        const NotifyTarget& target) {
    // Any mode other than "hard" gets the soft wording, which says that the change is already
    // active.
    const std::string mode_line = mode == "hard" ? "BLOKKEREND — telt niet mee tot er een beslissing is"
                                                 : "ZACHT — verandering is al actief; jouw oordeel komt in de audit-trail";
    std::string tail;
    std::string detail;
    if (target.is_booking) {
        const std::string n = std::to_string(target.number);
        tail = "boeking #" + n + " in dagboek " + target.journal_id;
        detail = "Boeking #" + n + " in dagboek " + target.journal_id + "\nOmschrijving: " + target.description + "\n";
    } else {
        // With an id the tail reads like "relation-update #7"; without one, as for a create filed
        // with an empty id, it is just "company-create".
        const std::string suffix = target.entity_id ? " #" + *target.entity_id : "";
        tail = target.entity_type + "-" + target.operation + suffix;
        detail = "Entiteit: " + target.entity_type + "\nBewerking: " + target.operation + suffix + "\n";
    }
    // Header texts carry no line breaks: a stray CR or LF from a journal id or name
    // would otherwise end the Subject header.
    std::string subject = "Goedkeuring gevraagd: " + tail;
    // Each break becomes one space and the length stays the same. The body is built separately and
    // keeps its line breaks.
    for (char& c : subject) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    std::string body = "Beste,\n\nEr staat een goedkeuringsverzoek op je te wachten.\n\nRegel: " + std::string(rule_name) +
                       "\nModus: " + mode_line + "\n" + detail +
                       "\nOpen Vorandel → Goedkeuringen om te beslissen.\n\n(Deze mail is automatisch verstuurd. "
                       "Wil je geen meldingen meer? Zet 'Goedkeuringen → E-mail' uit in Instellingen.)\n";
    return {std::move(subject), std::move(body)};
}

}  // namespace approvals

}  // namespace vorandel::api
