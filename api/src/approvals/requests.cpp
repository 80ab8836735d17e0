// Approval requests: the approver's work list and count, the history of one booking,
// the decision on a request and the apply step of an approved held change.

#include <SQLiteCpp/SQLiteCpp.h>

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "vorandel/api/approvals_rules.hpp"
#include "vorandel/api/companies/companies.hpp"
#include "vorandel/api/documents/documents.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/api/journal_maintenance/storno.hpp"
#include "vorandel/api/relations/invoicing.hpp"
#include "vorandel/api/relations/relations.hpp"
#include "vorandel/api/stores.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/ledger/services.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/validation.hpp"
#include "vorandel/storage/booking_dependents.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/purge.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api::approvals {

// This is the same per-thread counter that request_entity_change_approval tests. The declaration
// must stay thread_local and in this namespace, as the definition is.
extern thread_local int tl_applying_approved_change;

namespace {

using OrderedJson = nlohmann::ordered_json;

// The IN list of the debit totals is split so no statement exceeds SQLite's limit on
// bound parameters.
constexpr std::size_t kTotalsChunk = 500;

// For reply fields that may be absent: SQL NULL, or a value not stored as text, becomes JSON null,
// so a client can tell "not there" from an empty text.
OrderedJson text_or_null(const SQLite::Column& c) {
    if (c.getType() != SQLite::TEXT) return nullptr;
    return c.getString();
}

// For reply fields that are to be a string in any case, and for values compared as text below;
// NULL turns into "".
std::string text_or_empty(const SQLite::Column& c) { return c.getType() == SQLite::TEXT ? c.getString() : ""; }

// The debit totals of the listed bookings.
std::unordered_map<std::int64_t, Decimal> debit_totals(SQLite::Database& db, const std::string& company_id,
                                                       const std::vector<std::int64_t>& ids) {
    // Amounts are stored as text and summed here as Decimal instead of by SQL, which would add
    // them as floating point. A booking without debit lines gets no entry in the map, and callers
    // must allow for that.
    std::unordered_map<std::int64_t, Decimal> totals;
    try {
        // With 1200 bookings this runs three statements, for 500, 500 and 200 ids. An empty list
        // runs none, which also avoids an empty IN ().
        for (std::size_t start = 0; start < ids.size(); start += kTotalsChunk) {
            const std::size_t end = std::min(ids.size(), start + kTotalsChunk);
            std::string sql =
                "SELECT transaction_id, amount FROM transaction_lines WHERE company_id = ?1 AND debit_credit = 'Debit' "
                "AND transaction_id IN (";
            for (std::size_t i = start; i < end; ++i) {
                if (i > start) sql += ",";
                // Parameter 1 is the company, so the first id of each chunk takes ?2 and a full
                // chunk ends at ?501. The bind loop below must use the same offset.
                sql += "?" + std::to_string(i - start + 2);
            }
            sql += ")";
            SQLite::Statement q(db, sql);
            q.bind(1, company_id);
            for (std::size_t i = start; i < end; ++i) q.bind(static_cast<int>(i - start + 2), static_cast<int64_t>(ids[i]));
            while (q.executeStep()) {
                const std::int64_t id = q.getColumn(0).getInt64();
                auto& total = totals[id];
                const std::string text(trim_unicode_space(text_or_empty(q.getColumn(1))));
                auto amount = Decimal::parse(text);
                if (!amount) continue;
                // Decimal addition can fail; the total then keeps the value it had before this
                // line.
                if (auto sum = total.add(*amount)) total = *sum;
            }
        }
    } catch (const std::exception&) {
        // A failure halfway would leave some bookings summed in part. Dropping them all makes the
        // list show 0.0 instead of a wrong figure, and the list itself still succeeds.
        totals.clear();
    }
    return totals;
}

template <class T>
std::expected<T, std::string> read_payload(const std::string& text) {
    // Errors in the apply step are plain strings because decide stores them as the reason a change
    // was closed; the prefix tells a bad payload from a failed write.
    auto decoded = json::decode_text<T>(text);
    if (!decoded) return std::unexpected("payload: " + decoded.error().to_string());
    return std::move(*decoded);
}

std::expected<void, std::string> from_result(const Result<void>& r, std::string_view prefix) {
    // Puts the name of the step in front of a store's error, so the stored reason reads like
    // "delete journal: ..." and shows where the apply stopped.
    if (r) return {};
    return std::unexpected(std::string(prefix) + r.error().to_string());
}

// The name stays apart from the update because a create needs only id and name; for an update it
// is copied into the update just before the call.
struct CompanyPayload {
    std::string id;
    std::string name;
    companies::CompanyUpdate update;
};

}  // namespace

}  // namespace vorandel::api::approvals

namespace vorandel::api::approvals {
namespace {
json::Status decode_record(json::Reader& r, CompanyPayload& out) {
    // Only id and name must be present. An update narrowed by narrowed_update meets this because
    // it writes both keys, with an empty name when the name is not among the changed fields.
    return json::RecordDecoder(r, "CompanyPayload")
        .required("id", out.id)
        .required("name", out.name)
        .optional("tax_ident", out.update.tax_ident)
        .optional("tax_registration_country", out.update.tax_registration_country)
        .optional("street", out.update.street)
        .optional("city", out.update.city)
        .optional("postal_code", out.update.postal_code)
        .optional("country", out.update.country)
        .optional("kvk_number", out.update.kvk_number)
        .run();
}
}  // namespace

std::expected<void, std::string> apply_pending_change(const AppState& state,
                                                      const std::string& company_id, const std::string& entity_type,
                                                      const std::string& operation, const std::string& payload_json,
                                                      const std::optional<std::string>& entity_id,
                                                      const std::optional<std::string>& acting_user,
                                                      storage::CompanyFiles* purged_files) {
    // Carries out one approved change by entity type and operation, and returns the failure as
    // text. It relies on the caller's transaction to undo partial work, and on the caller to
    // remove the files of a purged company, which it only lists in purged_files.
    const bool create = operation == "create";
    const bool update = operation == "update";
    const bool remove = operation == "delete";
    const bool known_type = entity_type == "ledger_account" || entity_type == "relation" || entity_type == "journal" ||
                            entity_type == "company";
    // Checked before anything is written, and the code below depends on it: whatever is not an
    // account, relation or journal is handled as a company, and whatever is neither create nor
    // delete as an update.
    if (!known_type || !(create || update || remove)) {
        return std::unexpected("unknown entity/operation: " + entity_type + "/" + operation);
    }
    // From here on *entity_id is read without a further test in the update and delete branches. A
    // create takes its id from the payload.
    if ((update || remove) && !entity_id) return std::unexpected(std::string("missing entity_id"));
    const auto store = storage_from_state(state);

    if (entity_type == "ledger_account") {
        // Deletes return before the payload is decoded; they need only the entity id, and their
        // payload need not be a complete record.
        if (remove) {
            return from_result(store.accounts().delete_ledger_account_if_unused(company_id, *entity_id),
                               "delete ledger: ");
        }
        auto account = read_payload<LedgerAccount>(payload_json);
        if (!account) return std::unexpected(account.error());
        // The company comes from the filed change and overrides what the payload says, so an
        // approval given in one company cannot write an account into another.
        account->company_id = company_id;
        // The account store's own writes; inside this decision's write they nest in it.
        if (create) {
            // Only a create needs this test, because an update replaces the payload's id with the
            // entity id.
            if (trim_unicode_space(account->id).empty()) return std::unexpected(std::string("insert ledger: Account ID cannot be empty"));
            return from_result(store.accounts().insert_ledger_account(*account), "insert ledger: ");
        }
        // The filed entity id wins over the one in the payload, so the account written is the one
        // the approver was shown.
        account->id = *entity_id;
        auto changed = store.accounts().update_ledger_account(*account);
        if (!changed) return std::unexpected("update ledger: " + changed.error().to_string());
        // The store answers in two layers: an error when the write failed, and false when there
        // was no account to update. The second must become a failure too, or the change would be
        // closed as applied with nothing written.
        if (!*changed) return std::unexpected("update ledger: " + CoreError::not_found("LedgerAccount", account->id).to_string());
        return {};
    }
    if (entity_type == "relation") {
        const RelationsService service(store.relations());
        if (remove) return from_result(service.remove_relation(company_id, *entity_id), "delete relation: ");
        auto relation = read_payload<Relation>(payload_json);
        if (!relation) return std::unexpected(relation.error());
        // The invoicing values sit in the same payload text as the relation. They are read before
        // the write starts, so a malformed value stops the change with no row touched.
        auto invoicing = read_relation_invoicing(payload_json);
        if (!invoicing) return std::unexpected(invoicing.error());
        relation->company_id = company_id;
        // On an update the id must be set before validation, which then judges the relation as it
        // will be stored. A create goes through create_relation_checked below.
        if (!create) {
            relation->id = *entity_id;
            if (auto valid = validate_relation(*relation); !valid) return from_result(valid, "update relation: ");
        }
        // The relation and its e-invoicing values in one write.
        auto applied = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
            auto done = create ? service.create_relation_checked(*relation) : update_existing_relation(state.pool, *relation);
            if (!done) return done;
            // Reached only when the relation itself was written, since these values are stored
            // under its id. For a create that is the id from the payload.
            write_relation_invoicing(db, company_id, relation->id, *invoicing);
            return {};
        });
        return from_result(applied, create ? "insert relation: " : "update relation: ");
    }
    if (entity_type == "journal") {
        if (remove) return from_result(store.journals().delete_journal_if_unused(company_id, *entity_id), "delete journal: ");
        auto journal = read_payload<Journal>(payload_json);
        if (!journal) return std::unexpected(journal.error());
        journal->company_id = company_id;
        if (create) return from_result(store.journals().insert_journal(*journal), "insert journal: ");
        journal->id = *entity_id;
        return from_result(store.journals().update_journal(*journal), "update journal: ");
    }
    // Companies: the normal creation and update, which must not be filed again.
    if (remove) {
        // These two ids cannot be purged even with an approval. The failure text ends in the id,
        // as in "error.company.reserved_default".
        if (*entity_id == "default" || *entity_id == "system") {
            return std::unexpected("purge company: error.company.reserved_" + *entity_id);
        }
        auto purged = storage::delete_company_data(*state.pool, *entity_id);
        if (!purged) return std::unexpected("purge company: " + purged.error().to_string());
        // The rows are gone only once the outer write commits, so the files are handed up instead
        // of being removed here. A caller that passes null gets no list.
        if (purged_files) *purged_files = std::move(*purged);
        return {};
    }
    auto payload = read_payload<CompanyPayload>(payload_json);
    if (!payload) return std::unexpected(payload.error());
    // Raised just before the company calls so that the entity-change hook lets them through. Leave
    // lowers it again on each return below and on an exception; a count left above zero would let
    // later changes on this thread pass without approval.
    ++tl_applying_approved_change;
    struct Leave {
        ~Leave() { --tl_applying_approved_change; }
    } leave;
    if (create) {
        // The year is that of the current UTC date at the moment of approval, not of the request:
        // a company asked for in December and approved in January gets the new year.
        const auto year = static_cast<std::int32_t>(static_cast<int>(today_utc().year()));
        auto created = companies::create_company(state, acting_user.value_or(""), payload->id, payload->name, year);
        if (!created) return std::unexpected("insert company: " + created.error().to_string());
        return {};
    }
    // An empty name keeps the stored one, so an update that changes only the street passes "" here
    // and leaves the name as it is.
    payload->update.name = payload->name;
    auto updated = companies::update_company(state, *entity_id, payload->update);
    if (!updated) return std::unexpected("update company: " + updated.error().to_string());
    return {};
}

// ---------------------------------------------------------------- lists

Result<OrderedJson> list_pending(const AppState& state, const std::string& company_id, const std::string& user_id) {
    // Builds a user's work list: pending requests whose required group the user is in for this
    // company, oldest first, bookings and entity changes together. Rows are collected first, then
    // the debit totals are fetched for all bookings at once and merged in.
    return storage::with_connection<OrderedJson>(*state.pool, [&](SQLite::Database& db) -> Result<OrderedJson> {
        // A request points either to a booking or to a held change, so both are left joins and the
        // columns of the other side come back NULL. The rule is an inner join because its name is
        // shown with each item.
        SQLite::Statement q(
            db,
            "SELECT ar.id, ar.transaction_id, ar.pending_change_id, ar.rule_id, ar.mode, ar.required_group_id, "
            "ar.status, ar.created_at, rule.name as rule_name, t.date as tx_date, t.description as tx_desc, "
            "t.journal_id, t.is_posted, pc.entity_type as pc_entity_type, pc.operation as pc_operation, "
            "pc.entity_id as pc_entity_id, pc.payload_json as pc_payload FROM approval_requests ar "
            "JOIN approval_rules rule ON rule.company_id = ar.company_id AND rule.id = ar.rule_id "
            "LEFT JOIN transactions t ON t.company_id = ar.company_id AND t.id = ar.transaction_id AND "
            "ar.transaction_id <> 0 LEFT JOIN pending_changes pc ON pc.company_id = ar.company_id AND "
            "pc.id = ar.pending_change_id WHERE ar.company_id = ?1 AND ar.status = 'pending' AND "
            "ar.required_group_id IN ( SELECT group_id FROM user_groups WHERE company_id = ?1 AND user_id = ?2) "
            "ORDER BY ar.created_at ASC");
        q.bind(1, company_id);
        q.bind(2, user_id);
        struct Row {
            OrderedJson item;
            std::int64_t tx = 0;
        };
        std::vector<Row> rows;
        std::vector<std::int64_t> ids;
        while (q.executeStep()) {
            Row row;
            OrderedJson& o = row.item;
            const auto tx_col = q.getColumn(1);
            const std::int64_t tx = tx_col.getType() == SQLite::INTEGER ? tx_col.getInt64() : 0;
            // The presence of a change id decides the kind, not the transaction id: an entity
            // request is stored with transaction 0, which the reply turns into null.
            const bool entity = q.getColumn(2).getType() == SQLite::TEXT;
            o["id"] = q.getColumn(0).getString();
            o["transaction_id"] = entity ? OrderedJson(nullptr) : OrderedJson(tx);
            o["pending_change_id"] = text_or_null(q.getColumn(2));
            o["kind"] = entity ? "entity" : "transaction";
            o["rule_id"] = text_or_empty(q.getColumn(3));
            o["rule_name"] = text_or_empty(q.getColumn(8));
            o["mode"] = text_or_empty(q.getColumn(4));
            o["required_group_id"] = text_or_empty(q.getColumn(5));
            o["status"] = text_or_empty(q.getColumn(6));
            o["created_at"] = text_or_empty(q.getColumn(7));
            o["tx_date"] = text_or_null(q.getColumn(9));
            o["tx_description"] = text_or_null(q.getColumn(10));
            o["journal_id"] = text_or_null(q.getColumn(11));
            const auto posted = q.getColumn(12);
            // Null means there is no booking to speak of; false means the booking exists and is
            // held.
            o["is_posted"] = posted.isNull() ? OrderedJson(nullptr) : OrderedJson(posted.getInt64() != 0);
            // The field is set in advance so that it keeps its place in the ordered object and is
            // present for entity changes and bookings without a total too.
            o["debit_total"] = 0.0;
            o["entity_type"] = text_or_null(q.getColumn(13));
            o["operation"] = text_or_null(q.getColumn(14));
            o["entity_id"] = text_or_null(q.getColumn(15));
            o["payload"] = text_or_null(q.getColumn(16));
            if (!entity && tx != 0) {
                row.tx = tx;
                ids.push_back(tx);
            }
            rows.push_back(std::move(row));
        }
        const auto totals = debit_totals(db, company_id, ids);
        OrderedJson items = OrderedJson::array();
        for (auto& row : rows) {
            // Entity changes keep row.tx at 0 and are skipped. For a booking with debit lines of
            // 100.00 and 21.00, the map holds 121.00 under its id and the item shows 121.0.
            if (const auto it = totals.find(row.tx); row.tx != 0 && it != totals.end()) {
                try {
                    // The sum was made in exact decimals; it becomes a floating point number only
                    // here, for display in the reply.
                    row.item["debit_total"] = std::stod(it->second.to_string());
                } catch (const std::exception&) {
                    row.item["debit_total"] = 0.0;
                }
            }
            items.push_back(std::move(row.item));
        }
        OrderedJson reply = OrderedJson::object();
        reply["items"] = std::move(items);
        return reply;
    });
}

OrderedJson count_pending(const AppState& state, const std::string& company_id,
                          const std::optional<std::string>& user_id) {
    // Returns no error, as it only feeds a counter. With the in-app setting off the reply is count
    // 0 and in_app false, and no count is run, so the client can tell "switched off" from "nothing
    // waiting".
    const std::string on = storage::load_setting_or_default(*state.pool, company_id, "approval.notify.in_app", "true");
    OrderedJson reply = OrderedJson::object();
    if (on != "1" && on != "true") {
        reply["count"] = 0;
        reply["in_app"] = false;
        return reply;
    }
    std::int64_t count = 0;
    // Without a user there is no group membership to count by, so the count stays 0.
    if (user_id && !user_id->empty()) {
        auto counted = storage::with_connection<std::int64_t>(*state.pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
            SQLite::Statement q(db,
                                "SELECT COUNT(*) FROM approval_requests ar WHERE ar.company_id = ?1 AND "
                                "ar.status = 'pending' AND ar.required_group_id IN ( SELECT group_id FROM user_groups "
                                "WHERE company_id = ?1 AND user_id = ?2)");
            q.bind(1, company_id);
            q.bind(2, *user_id);
            // COUNT(*) yields one row even when nothing matches, so the column can be read without
            // testing the step.
            q.executeStep();
            return q.getColumn(0).getInt64();
        });
        // A failed count is shown as 0 instead of failing the caller.
        count = counted.value_or(0);
    }
    reply["count"] = count;
    reply["in_app"] = true;
    return reply;
}

Result<OrderedJson> list_for_transaction(const AppState& state, const std::string& company_id,
                                         std::int64_t transaction_id) {
    // Gives the full history of one booking, oldest first: requests in any status, including those
    // cancelled or replaced when the booking was changed.
    return storage::with_connection<OrderedJson>(*state.pool, [&](SQLite::Database& db) -> Result<OrderedJson> {
        SQLite::Statement q(
            db,
            "SELECT ar.id, ar.rule_id, ar.mode, ar.required_group_id, ar.status, ar.decided_by, ar.decided_at, "
            "ar.decision_reason, ar.created_at, rule.name as rule_name, u.display_name as decided_by_name, "
            "g.name as required_group_name FROM approval_requests ar JOIN approval_rules rule ON "
            "rule.company_id = ar.company_id AND rule.id = ar.rule_id LEFT JOIN users u ON u.id = ar.decided_by "
            "LEFT JOIN groups g ON g.company_id = ar.company_id AND g.id = ar.required_group_id "
            "WHERE ar.company_id = ?1 AND ar.transaction_id = ?2 ORDER BY ar.created_at ASC");
        q.bind(1, company_id);
        q.bind(2, static_cast<int64_t>(transaction_id));
        OrderedJson items = OrderedJson::array();
        while (q.executeStep()) {
            OrderedJson o = OrderedJson::object();
            o["id"] = text_or_empty(q.getColumn(0));
            o["rule_id"] = text_or_empty(q.getColumn(1));
            o["rule_name"] = text_or_empty(q.getColumn(9));
            o["mode"] = text_or_empty(q.getColumn(2));
            o["required_group_id"] = text_or_empty(q.getColumn(3));
            o["required_group_name"] = text_or_empty(q.getColumn(11));
            o["status"] = text_or_empty(q.getColumn(4));
            o["decided_by"] = text_or_null(q.getColumn(5));
            // Null as long as nobody has decided, and also when the deciding user's row is not
            // found; decided_by above still carries the id in that case.
            o["decided_by_name"] = text_or_null(q.getColumn(10));
            o["decided_at"] = text_or_null(q.getColumn(6));
            o["decision_reason"] = text_or_null(q.getColumn(7));
            o["created_at"] = text_or_empty(q.getColumn(8));
            items.push_back(std::move(o));
        }
        OrderedJson reply = OrderedJson::object();
        reply["items"] = std::move(items);
        return reply;
    });
}

// ---------------------------------------------------------------- decision

Result<DecisionOutcome> decide(const AppState& state, const std::string& company_id, const std::string& request_id,
                               bool approve, const std::optional<std::string>& reason,
                               const std::optional<std::string>& acting_user) {
    // Checks the request and the user's group, claims the request, then follows one of two paths:
    // a booking request may post its booking or release what rests on it, a change request may
    // close or apply its held change. An error returned from the write undoes the claim too, so
    // the request stays open. A change that cannot be applied is instead closed with a reason, and
    // the decision stands.
    DecisionOutcome outcome;
    outcome.status = approve ? "approved" : "rejected";
    const std::string& new_status = outcome.status;
    const std::string decided_at = format_rfc3339(std::chrono::system_clock::now());
    const std::string user = acting_user.value_or("");
    // A missing value is bound as SQL NULL, which keeps "no reason given" apart from an empty
    // reason.
    const auto bind_opt = [](SQLite::Statement& q, int i, const std::optional<std::string>& v) {
        if (v) {
            q.bind(i, *v);
        } else {
            q.bind(i);
        }
    };
    // The claim of the request, the posting of the booking, the claim of a held change
    // and its apply form one write: a request is decided, and a change applied, once.
    storage::CompanyFiles purged_files;
    auto decided = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        std::int64_t transaction_id = 0;
        std::optional<std::string> pending_change_id;
        std::string mode;
        std::string group;
        std::string status;
        {
            // The block ends this read before the updates below run on the same connection; only
            // the copied values go further.
            SQLite::Statement q(db,
                                "SELECT transaction_id, pending_change_id, mode, required_group_id, status "
                                "FROM approval_requests WHERE company_id = ?1 AND id = ?2");
            q.bind(1, company_id);
            q.bind(2, request_id);
            // The company is part of the lookup, so a request of another company gives the same
            // answer as one that does not exist.
            if (!q.executeStep()) return fail(CoreError::not_found("ApprovalRequest", request_id));
            transaction_id = q.getColumn(0).getType() == SQLite::INTEGER ? q.getColumn(0).getInt64() : 0;
            if (q.getColumn(1).getType() == SQLite::TEXT) pending_change_id = q.getColumn(1).getString();
            mode = text_or_empty(q.getColumn(2));
            group = text_or_empty(q.getColumn(3));
            status = text_or_empty(q.getColumn(4));
        }
        if (status != "pending") return fail(CoreError::validation("error.approval.already_decided"));
        if (group.empty()) return fail(CoreError::validation("error.approval.group_mismatch"));
        {
            // Membership is read inside the write, so a user removed from the group after the list
            // was shown can no longer decide. Without an acting user the lookup runs with an empty
            // user id.
            SQLite::Statement q(db, "SELECT 1 FROM user_groups WHERE company_id = ?1 AND user_id = ?2 AND group_id = ?3");
            q.bind(1, company_id);
            q.bind(2, user);
            q.bind(3, group);
            if (!q.executeStep()) return fail(CoreError::validation("error.approval.group_mismatch"));
        }
        {
            SQLite::Statement q(db,
                                "UPDATE approval_requests SET status = ?1, decided_by = ?2, decided_at = ?3, "
                                "decision_reason = ?4 WHERE company_id = ?5 AND id = ?6 AND status = 'pending'");
            q.bind(1, new_status);
            bind_opt(q, 2, acting_user);
            q.bind(3, decided_at);
            bind_opt(q, 4, reason);
            q.bind(5, company_id);
            q.bind(6, request_id);
            // The update repeats the pending test, and no changed row means the request was
            // already decided. The claim must also come before the counts below: while this
            // request still read as pending, the last approval would find one open request,
            // itself, and post nothing.
            if (q.exec() == 0) return fail(CoreError::validation("error.approval.already_decided"));
        }
        if (!pending_change_id) {
            // A held booking is posted once every hard request of its current version is
            // approved; one rejection keeps it unposted until the booking is changed.
            if (mode == "hard" && approve) {
                SQLite::Statement count(db,
                                        "SELECT COUNT(*) FROM approval_requests WHERE company_id = ?1 AND "
                                        "transaction_id = ?2 AND mode = 'hard' AND status IN ('pending', "
                                        "'rejected') AND pending_change_id IS NULL AND superseded = 0");
                count.bind(1, company_id);
                count.bind(2, static_cast<int64_t>(transaction_id));
                count.executeStep();
                // With hard requests A and B, approving A leaves B pending, so the count is 1 and
                // the booking stays held; approving B brings it to 0 and posts it. Had A been
                // rejected, the count would stay at 1. Superseded requests do not count.
                if (count.getColumn(0).getInt64() == 0) {
                    // Posting changes the figures of the booking's period: closed books
                    // stay as they are, and the approval waits until the period reopens.
                    if (auto open = journal::ensure_stored_booking_open(db, company_id, transaction_id); !open) {
                        return open;
                    }
                    // The flag is set before the two steps below, which act for a booking that
                    // stands in the books. If either refuses, the error undoes the posting and the
                    // approval along with it.
                    SQLite::Statement post(db, "UPDATE transactions SET is_posted = 1 WHERE company_id = ?1 AND id = ?2");
                    post.bind(1, company_id);
                    post.bind(2, static_cast<int64_t>(transaction_id));
                    post.exec();
                    // Posted, it now counts on its items: what it settles is decided now.
                    if (auto settled = journal::settle_posted_in(db, company_id, transaction_id); !settled) {
                        return settled;
                    }
                    // A storno in the books takes its booking away: what rests on that
                    // booking follows it now, or the approval is refused naming the record.
                    if (auto followed = journal_maintenance::follow_posted_storno_in(db, company_id, transaction_id);
                        !followed) {
                        return followed;
                    }
                }
            }
            // The first rejection leaves the held booking unposted: it does not stand, and
            // what rests on it (reserved to it while the decision was pending) follows it as
            // for a storno, marked to come back should the booking be changed and stand
            // again. A storno so left took nothing away and is no reversal.
            if (mode == "hard" && !approve) {
                auto rejections = storage::rejections_leaving_unposted_in(db, company_id, transaction_id);
                if (!rejections) return std::unexpected(rejections.error());
                // Read after this rejection was stored, so the first one gives 1. At a second
                // rejection the dependents have already followed the booking and must not be made
                // to follow again.
                if (*rejections == 1) {
                    if (auto followed = storage::follow_booking_in(db, company_id, transaction_id,
                                                                   storage::BookingFate::Unposted);
                        !followed) {
                        return followed;
                    }
                }
            }
            return {};
        }

        std::string entity_type, operation, payload, change_status;
        std::optional<std::string> entity_id, changed_from;
        {
            SQLite::Statement q(db,
                                "SELECT entity_type, operation, entity_id, payload_json, status, changed_from "
                                "FROM pending_changes WHERE company_id = ?1 AND id = ?2");
            q.bind(1, company_id);
            q.bind(2, *pending_change_id);
            if (!q.executeStep()) return fail(CoreError::not_found("PendingChange", *pending_change_id));
            entity_type = text_or_empty(q.getColumn(0));
            operation = text_or_empty(q.getColumn(1));
            // Left empty when the column is NULL; change_to_apply and apply_pending_change each
            // handle a missing id themselves.
            if (q.getColumn(2).getType() == SQLite::TEXT) entity_id = q.getColumn(2).getString();
            payload = text_or_empty(q.getColumn(3));
            change_status = text_or_empty(q.getColumn(4));
            if (q.getColumn(5).getType() == SQLite::TEXT) changed_from = q.getColumn(5).getString();
        }
        // The outcome starts with the stored status, so the returns below report the change as it
        // is: "pending" while other approvers still have to decide, or the status it was closed
        // with.
        outcome.change = change_status;
        // The verdict on the request is kept, but a closed change is left alone. This is how a
        // soft change, filed as "applied", takes an approval or a rejection without being carried
        // out or undone.
        if (change_status != "pending") return {};
        // Closes the held change and returns the number of rows changed. Because of the pending
        // test a change is closed once; 0 tells the caller that it was no longer open.
        const auto settle = [&](const char* to, const std::optional<std::string>& why) {
            SQLite::Statement q(db,
                                "UPDATE pending_changes SET status = ?1, decided_at = datetime('now'), decided_by = ?2, "
                                "decision_reason = ?3 WHERE company_id = ?4 AND id = ?5 AND status = 'pending'");
            q.bind(1, to);
            bind_opt(q, 2, acting_user);
            bind_opt(q, 3, why);
            q.bind(4, company_id);
            q.bind(5, *pending_change_id);
            return q.exec();
        };
        // One rejection is enough, from a soft request as well as a hard one. Requests still open
        // on this change can be decided later, but they stop at the status test above.
        if (!approve) {
            settle("rejected", reason);
            outcome.change = "rejected";
            return {};
        }
        {
            SQLite::Statement open(db,
                                   "SELECT COUNT(*) FROM approval_requests WHERE company_id = ?1 AND "
                                   "pending_change_id = ?2 AND status = 'pending'");
            open.bind(1, company_id);
            open.bind(2, *pending_change_id);
            open.executeStep();
            // Soft requests count here too. With two requests, the first approval finds one
            // pending and leaves the change held; the second finds none and goes on. No rejection
            // has to be looked for, since it would have closed the change already.
            if (open.getColumn(0).getInt64() != 0) return {};
        }
        // Only what the change was asked against is changed: an entity gone or changed in
        // its fields since closes the change unapplied, naming why.
        auto to_apply = change_to_apply(state, company_id, entity_type, operation, entity_id, payload, changed_from);
        // Failing to read the entity is an error and undoes the approval, so it can be given
        // again. An entity that is gone or changed is not an error: the change is closed as
        // cancelled below and the approval stays recorded.
        if (!to_apply) return fail(to_apply.error());
        if (!to_apply->applies) {
            if (settle("cancelled", to_apply->reason) != 0) {
                outcome.change = "cancelled";
                outcome.reason = to_apply->reason;
            }
            return {};
        }
        // The change is claimed as applied before its writes run; a claim that changes no row
        // stops here, so nothing is carried out a second time.
        if (settle("applied", std::nullopt) == 0) return {};
        outcome.change = "applied";
        // The apply runs in a savepoint of its own: when it fails, only its writes are
        // undone and the change is closed as rejected with the failure text.
        std::string failure;
        auto applied = storage::with_transaction<void>(*state.pool, [&](SQLite::Database&) -> Result<void> {
            // The payload is the one change_to_apply returned, not the stored text: for an update
            // it holds the current entity with only the fields the change was asked for, so other
            // fields edited since keep their new values.
            auto done = apply_pending_change(state, company_id, entity_type, operation, to_apply->payload_json,
                                             entity_id, acting_user, &purged_files);
            if (!done) {
                // Kept outside the callback so that the stored reason is the apply step's own
                // text, not that text wrapped in a storage error.
                failure = done.error();
                // Returning an error is what makes the inner transaction roll back; without it,
                // writes made before the failure would stay.
                return fail(CoreError::storage(done.error()));
            }
            return {};
        });
        if (!applied) {
            // The rollback brought the company's rows back, so its files must stay. A list left
            // filled here would have them removed after the commit.
            purged_files = {};
            // Covers a write that failed without the apply step itself reporting anything, so the
            // reason is not left empty.
            if (failure.empty()) failure = applied.error().to_string();
            // There is no pending test here because the row was set to "applied" above, and the
            // inner rollback does not reach that update.
            SQLite::Statement q(db,
                                "UPDATE pending_changes SET status = 'rejected', decision_reason = ?1 "
                                "WHERE company_id = ?2 AND id = ?3");
            q.bind(1, failure);
            q.bind(2, company_id);
            q.bind(3, *pending_change_id);
            q.exec();
            // The status still says "approved", for that is what was decided on the request; the
            // change field tells the caller that it was not carried out, and the reason says why.
            outcome.change = "rejected";
            outcome.reason = failure;
        }
        return {};
    });
    // When the write failed as a whole, the function returns before any file is touched.
    if (!decided) return fail(decided.error());
    // A purge's files go once the decision that deleted their rows has committed.
    if (!purged_files.files.empty()) documents::remove_company_files(purged_files);
    return outcome;
}

}  // namespace vorandel::api::approvals
