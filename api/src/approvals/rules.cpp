// Approval rules: the trigger's JSON form, validation, loading and matching, and the
// rule administration.

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include "vorandel/api/approvals_rules.hpp"
#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::approvals {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Shown only in the unknown-variant message. It repeats by hand the tags that trigger_from_value
// accepts, so a new trigger kind has to be added here as well as in the branches there.
constexpr const char* kTags = "`journal`, `amount_over`, `journal_and_amount`, `entity_change`";

// Words the actual type of a value for an "invalid type" message: 5 gives "integer `5`", 1.5 gives
// "floating point `1.5`", and a string keeps its JSON quotes. Integers are tested before the
// general number test, because that test accepts them too and would call them floating point.
std::string describe(const nlohmann::json& v) {
    if (v.is_string()) return "string " + v.dump();
    if (v.is_number_integer() || v.is_number_unsigned()) return "integer `" + v.dump() + "`";
    if (v.is_number()) return "floating point `" + v.dump() + "`";
    if (v.is_boolean()) return "boolean `" + v.dump() + "`";
    if (v.is_null()) return "null";
    if (v.is_array()) return "sequence";
    return "map";
}

// Builds a trigger from parsed JSON, or returns the text of the first problem found. Both JSON
// forms end in the object path, so the field checks exist once. Keys that the chosen variant does
// not use are ignored. The function checks only the presence and type of fields; whether a side,
// operation or amount makes sense is left to validate_approval_rule.
std::expected<RuleTrigger, std::string> trigger_from_value(const nlohmann::json& v) {
    RuleTrigger t;
    if (v.is_array()) {
        // The sequence form: the tag, then the variant's fields in order.
        if (v.empty() || !v[0].is_string()) return std::unexpected(std::string("invalid type: sequence, expected internally tagged enum RuleTrigger"));
        // Rewrites the sequence as the equivalent object and decodes that. For example
        // ["amount_over", "100", "debit"] becomes type "amount_over", amount "100", side "debit".
        // The recursion goes one level deep, since the second call receives an object.
        nlohmann::json obj = nlohmann::json::object();
        obj["type"] = v[0];
        const std::string tag = v[0].get<std::string>();
        std::vector<const char*> names;
        if (tag == "journal") names = {"journal_id"};
        if (tag == "amount_over") names = {"amount", "side"};
        if (tag == "journal_and_amount") names = {"journal_id", "amount", "side"};
        if (tag == "entity_change") names = {"entity_type", "operation"};
        // Stops at the shorter of the two lists. Surplus elements are dropped, and a sequence that
        // is too short leaves fields out, which the second pass reports as "missing field". An
        // unknown tag has no names, so it arrives there with its type alone and gets the
        // unknown-variant message.
        for (std::size_t i = 0; i < names.size() && i + 1 < v.size(); ++i) obj[names[i]] = v[i + 1];
        return trigger_from_value(obj);
    }
    if (!v.is_object()) return std::unexpected("invalid type: " + describe(v) + ", expected internally tagged enum RuleTrigger");
    const auto type = v.find("type");
    if (type == v.end()) return std::unexpected(std::string("missing field `type`"));
    if (!type->is_string()) return std::unexpected("invalid type: " + describe(*type) + ", expected variant identifier");
    const std::string tag = type->get<std::string>();
    const char* variant = nullptr;
    if (tag == "journal") {
        t.kind = RuleTrigger::Kind::Journal;
        variant = "struct variant RuleTrigger::Journal";
    } else if (tag == "amount_over") {
        t.kind = RuleTrigger::Kind::AmountOver;
        variant = "struct variant RuleTrigger::AmountOver";
    } else if (tag == "journal_and_amount") {
        t.kind = RuleTrigger::Kind::JournalAndAmount;
        variant = "struct variant RuleTrigger::JournalAndAmount";
    } else if (tag == "entity_change") {
        t.kind = RuleTrigger::Kind::EntityChange;
        variant = "struct variant RuleTrigger::EntityChange";
    } else {
        return std::unexpected("unknown variant `" + tag + "`, expected one of " + kTags);
    }
    (void)variant;
    // Copies a required string field into the trigger. The out parameter is written only on
    // success, and an empty string is accepted at this stage.
    const auto text = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
        const auto it = v.find(key);
        if (it == v.end()) return std::unexpected(std::string("missing field `") + key + "`");
        if (!it->is_string()) return std::unexpected("invalid type: " + describe(*it) + ", expected a string");
        out = it->get<std::string>();
        return {};
    };
    // Amounts must arrive as JSON strings. A bare number such as 100 is refused with "invalid
    // type: integer `100`", so no amount passes through binary floating point on its way into a
    // Decimal.
    const auto amount = [&]() -> std::expected<void, std::string> {
        const auto it = v.find("amount");
        if (it == v.end()) return std::unexpected(std::string("missing field `amount`"));
        if (!it->is_string()) {
            return std::unexpected("invalid type: " + describe(*it) +
                                   ", expected a Decimal type representing a fixed-point number");
        }
        const std::string s = it->get<std::string>();
        auto d = Decimal::parse(s);
        // Scientific notation is tried only after the plain form has failed, so a text that both
        // could read takes the plain reading.
        if (!d) d = Decimal::parse_scientific(s);
        if (!d) return std::unexpected("invalid value: string " + it->dump() +
                                       ", expected a Decimal type representing a fixed-point number");
        t.amount = *d;
        return {};
    };
    // Starts out as success. Each later field is read only while it still holds success, so the
    // order of the calls in each case decides which error is reported when several fields are
    // wrong.
    std::expected<void, std::string> ok;
    switch (t.kind) {
        case RuleTrigger::Kind::Journal:
            ok = text("journal_id", t.journal_id);
            break;
        case RuleTrigger::Kind::AmountOver:
            ok = amount();
            if (ok) ok = text("side", t.side);
            break;
        case RuleTrigger::Kind::JournalAndAmount:
            ok = text("journal_id", t.journal_id);
            if (ok) ok = amount();
            if (ok) ok = text("side", t.side);
            break;
        case RuleTrigger::Kind::EntityChange:
            ok = text("entity_type", t.entity_type);
            if (ok) ok = text("operation", t.operation);
            break;
    }
    if (!ok) return std::unexpected(ok.error());
    return t;
}

// Returns an owned string rather than a view, so the result outlives the temporary that
// create_rule passes in from value_or.
std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

// Keeps SQL NULL apart from stored text, leaving the caller to choose what a NULL stands for.
std::optional<std::string> text_or_none(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getString();
}

}  // namespace

// The prefix is joined to the random part as it stands, so it must bring its own separator, as
// "aprule_" does.
std::string new_approval_id(std::string_view prefix) {
    return std::string(prefix) + auth_admin::random_simple_uuid();
}

// Writes the object form that trigger_from_value reads back. The ordered JSON type keeps the keys
// in the order they are set here, with the type first. Only the fields that belong to the kind are
// written, so leftovers in the other members of the struct are not stored.
std::string rule_trigger_to_json(const RuleTrigger& t) {
    OrderedJson o = OrderedJson::object();
    switch (t.kind) {
        case RuleTrigger::Kind::Journal:
            o["type"] = "journal";
            o["journal_id"] = t.journal_id;
            break;
        case RuleTrigger::Kind::AmountOver:
            o["type"] = "amount_over";
            // Written as a string because the reader refuses amounts given as JSON numbers.
            o["amount"] = t.amount.to_string();
            o["side"] = t.side;
            break;
        case RuleTrigger::Kind::JournalAndAmount:
            o["type"] = "journal_and_amount";
            o["journal_id"] = t.journal_id;
            o["amount"] = t.amount.to_string();
            o["side"] = t.side;
            break;
        case RuleTrigger::Kind::EntityChange:
            o["type"] = "entity_change";
            o["entity_type"] = t.entity_type;
            o["operation"] = t.operation;
            break;
    }
    // Gives compact output without indentation. The replace handler substitutes the Unicode
    // replacement character for invalid UTF-8, where the default handler would throw.
    return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<RuleTrigger, std::string> rule_trigger_from_json(std::string_view text) {
    // The last argument turns parse exceptions off; malformed text comes back as a discarded
    // value, which the next line turns into an ordinary error.
    const auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::unexpected(std::string("invalid JSON"));
    return trigger_from_value(v);
}

// Lets the streaming reader decode a trigger nested in a larger document. The tag may stand
// anywhere in the object, so the whole value is taken as raw text first and then parsed again by
// rule_trigger_from_json. The out parameter is assigned only when everything has succeeded.
std::expected<void, json::DecodeError> decode_record(json::Reader& r, RuleTrigger& out) {
    const auto kind = r.peek();
    // Scalars are turned away before anything is consumed, so the type error comes from the reader
    // itself. Arrays pass because a trigger also has a sequence form.
    if (kind != json::Reader::Kind::Object && kind != json::Reader::Kind::Array) {
        return std::unexpected(r.invalid_type("internally tagged enum RuleTrigger"));
    }
    auto raw = r.skip_value();
    if (!raw) return std::unexpected(raw.error());
    auto decoded = rule_trigger_from_json(*raw);
    if (!decoded) return std::unexpected(r.data_error(decoded.error()));
    out = std::move(*decoded);
    return {};
}

// Returns the message key of the first failed test, or nullopt for a valid rule. The name and
// group come first, then the fields of the trigger's own kind; fields of other kinds are not
// looked at. It needs no database, so whether the group exists is checked separately by
// ensure_approver_group_exists.
std::optional<std::string> validate_approval_rule(const ApprovalRule& rule) {
    if (trim_unicode_space(rule.name).empty()) return "error.approval.name_required";
    if (trim_unicode_space(rule.approver_group_id).empty()) return "error.approval.group_required";
    const auto& t = rule.trigger;
    const auto side_ok = [&] { return t.side == "debit" || t.side == "credit"; };
    // The threshold must be strictly positive: 0 and -5 both fail, 0.01 passes.
    const auto amount_ok = [&] { return !t.amount.is_zero() && !t.amount.is_negative(); };
    switch (t.kind) {
        case RuleTrigger::Kind::Journal:
            if (trim_unicode_space(t.journal_id).empty()) return "error.approval.journal_required";
            break;
        case RuleTrigger::Kind::AmountOver:
            if (!amount_ok()) return "error.approval.amount_positive";
            if (!side_ok()) return "error.approval.side_invalid";
            break;
        case RuleTrigger::Kind::JournalAndAmount:
            if (trim_unicode_space(t.journal_id).empty()) return "error.approval.journal_required";
            if (!amount_ok()) return "error.approval.amount_positive";
            if (!side_ok()) return "error.approval.side_invalid";
            break;
        case RuleTrigger::Kind::EntityChange:
            // These values are compared exactly, with no trimming or case folding, so "Journal" is
            // refused where "journal" passes.
            if (t.entity_type != "journal" && t.entity_type != "company" && t.entity_type != "relation" &&
                t.entity_type != "ledger_account") {
                return "error.approval.entity_type_invalid";
            }
            if (t.operation != "any" && t.operation != "create" && t.operation != "update" && t.operation != "delete") {
                return "error.approval.operation_invalid";
            }
            break;
    }
    return std::nullopt;
}

// Loads all rules of a company, disabled ones included; select_matching_rules does that filtering.
// Rows come by sort order, with the name settling ties. Exceptions thrown while querying are
// caught here and become a storage error in the result.
Result<std::vector<ApprovalRule>> load_approval_rules(SQLite::Database& db, const std::string& company_id) {
    try {
        storage::CachedStatement q(db,
                                   "SELECT id, company_id, name, trigger_json, approver_group_id, mode, enabled, "
                                   "sort_order FROM approval_rules WHERE company_id = ?1 ORDER BY sort_order ASC, "
                                   "name ASC");
        q->bind(1, company_id);
        std::vector<ApprovalRule> out;
        while (q->executeStep()) {
            ApprovalRule rule;
            rule.id = q->getColumn(0).getString();
            rule.company_id = q->getColumn(1).getString();
            rule.name = q->getColumn(2).getString();
            const auto trigger_col = q->getColumn(3);
            // SQLite lets a column hold a value of any type, so the type is tested before reading.
            // The substitute "{}" has no type field and is therefore rejected by the trigger
            // parser.
            const std::string trigger_text = trigger_col.getType() == SQLite::TEXT ? trigger_col.getString() : "{}";
            // A trigger that cannot be decoded does not fail the load. The rule stays in the list
            // with its default-constructed trigger, and the other rules of the company remain
            // usable.
            if (auto t = rule_trigger_from_json(trigger_text)) rule.trigger = std::move(*t);
            const auto group = q->getColumn(4);
            rule.approver_group_id = group.getType() == SQLite::TEXT ? group.getString() : "";
            const auto mode = q->getColumn(5);
            // Only the exact text "hard" makes a rule hard; any other text, or a value that is not
            // text, makes it soft.
            rule.hard = mode.getType() == SQLite::TEXT && mode.getString() == "hard";
            const auto enabled = q->getColumn(6);
            rule.enabled = enabled.getType() == SQLite::INTEGER && enabled.getInt64() != 0;
            const auto order = q->getColumn(7);
            rule.sort_order = order.getType() == SQLite::INTEGER ? order.getInt64() : 0;
            out.push_back(std::move(rule));
        }
        return out;
    } catch (const std::exception& e) {
        return fail(storage::storage_error_from(e));
    }
}

// Tests one trigger against one transaction. It does not look at whether the rule is enabled, so
// callers that care must check that themselves, as select_matching_rules does.
bool rule_matches_transaction(const RuleTrigger& trigger, const Transaction& transaction) {
    // Compares the largest single line on the chosen side with the threshold; lines are not added
    // up. With a threshold of 700 on debit, debit lines of 300 and 700 match, because equality
    // counts. Two debit lines of 400 do not match, although together they make 800.
    const auto amount_test = [&] {
        // Any side other than "debit" is taken as credit here. validate_approval_rule admits just
        // the two words, so for a validated rule this is an exact choice.
        const DebitCredit side = trigger.side == "debit" ? DebitCredit::Debit : DebitCredit::Credit;
        Decimal largest;
        for (const auto& line : transaction.lines) {
            if (line.debit_credit == side && (line.amount <=> largest) == std::strong_ordering::greater) {
                largest = line.amount;
            }
        }
        return (largest <=> trigger.amount) != std::strong_ordering::less;
    };
    switch (trigger.kind) {
        case RuleTrigger::Kind::Journal:
            return transaction.journal_id == trigger.journal_id;
        case RuleTrigger::Kind::AmountOver:
            return amount_test();
        case RuleTrigger::Kind::JournalAndAmount:
            return transaction.journal_id == trigger.journal_id && amount_test();
        // Entity-change triggers concern edits to records such as a company or relation, so a
        // transaction does not set them off.
        case RuleTrigger::Kind::EntityChange:
            return false;
    }
    return false;
}

// Copies out the enabled rules that match, in the order given. Rules from load_approval_rules
// therefore keep their sort order, and an empty result means that no rule applies.
std::vector<ApprovalRule> select_matching_rules(const std::vector<ApprovalRule>& rules, const Transaction& transaction) {
    std::vector<ApprovalRule> out;
    for (const auto& rule : rules) {
        if (rule.enabled && rule_matches_transaction(rule.trigger, transaction)) out.push_back(rule);
    }
    return out;
}

// ---------------------------------------------------------------- administration

Result<OrderedJson> list_rules(const AppState& state, const std::string& company_id) {
    return storage::with_connection<OrderedJson>(*state.pool, [&](SQLite::Database& db) -> Result<OrderedJson> {
        SQLite::Statement q(db,
                            "SELECT id, name, trigger_json, approver_group_id, mode, enabled, sort_order, "
                            "created_at, updated_at FROM approval_rules WHERE company_id = ?1 "
                            "ORDER BY sort_order ASC, name ASC");
        q.bind(1, company_id);
        OrderedJson items = OrderedJson::array();
        while (q.executeStep()) {
            OrderedJson o = OrderedJson::object();
            o["id"] = q.getColumn(0).getString();
            o["name"] = q.getColumn(1).getString();
            const auto trig = q.getColumn(2);
            const std::string text = trig.isNull() ? "" : trig.getString();
            // The stored JSON is passed on as it is, without going through RuleTrigger, so a
            // trigger that rule_trigger_from_json would reject still shows up in the list. Text
            // that is not JSON at all becomes null instead of failing the whole list.
            auto parsed = OrderedJson::parse(text, nullptr, false);
            o["trigger"] = parsed.is_discarded() ? OrderedJson(nullptr) : std::move(parsed);
            o["approver_group_id"] = text_or_none(q.getColumn(3)).value_or("");
            o["mode"] = q.getColumn(4).getString();
            o["enabled"] = q.getColumn(5).getInt64() != 0;
            o["sort_order"] = q.getColumn(6).getInt64();
            o["created_at"] = q.getColumn(7).getString();
            o["updated_at"] = q.getColumn(8).getString();
            items.push_back(std::move(o));
        }
        OrderedJson reply = OrderedJson::object();
        reply["items"] = std::move(items);
        return reply;
    });
}

namespace {

// A rule's approvers must be a group of the rule's own company, or the bookings and
// changes it holds could be approved by nobody.
Result<void> ensure_approver_group_exists(SQLite::Database& db, const std::string& company_id,
                                          const std::string& group_id) {
    // Both the company and the id must match, so a group of another company is reported as not
    // found. Callers run this inside the transaction that writes the rule, so that check and write
    // belong together.
    storage::CachedStatement q(db, "SELECT 1 FROM groups WHERE company_id = ?1 AND id = ?2");
    q->bind(1, company_id);
    q->bind(2, group_id);
    // The key carries its parameter after a bar, for example
    // "error.approval.group_not_found|group_id=g1".
    if (!q->executeStep()) return fail(CoreError::validation("error.approval.group_not_found|group_id=" + group_id));
    return {};
}

}  // namespace

// Fills absent input with defaults (enabled, soft, sort order 0) and returns the new id. Absent
// name and group become empty text, so validation reports them under the same keys as blank ones.
Result<std::string> create_rule(const AppState& state, const std::string& company_id, const RuleInput& input) {
    ApprovalRule rule;
    rule.id = new_approval_id("aprule_");
    rule.company_id = company_id;
    rule.name = trimmed(input.name.value_or(""));
    if (input.trigger) rule.trigger = *input.trigger;
    rule.approver_group_id = trimmed(input.approver_group_id.value_or(""));
    rule.hard = input.mode.value_or("") == "hard";
    rule.enabled = input.enabled.value_or(true);
    rule.sort_order = input.sort_order.value_or(0);
    // Runs before the transaction is opened, so input that fails these tests does no database
    // work.
    if (auto key = validate_approval_rule(rule)) return fail(CoreError::validation(*key));
    auto stored = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        if (auto group = ensure_approver_group_exists(db, company_id, rule.approver_group_id); !group) return group;
        SQLite::Statement q(db,
                            "INSERT INTO approval_rules (id, company_id, name, trigger_json, approver_group_id, mode, "
                            "enabled, sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        q.bind(1, rule.id);
        q.bind(2, rule.company_id);
        q.bind(3, rule.name);
        q.bind(4, rule_trigger_to_json(rule.trigger));
        q.bind(5, rule.approver_group_id);
        q.bind(6, rule.hard ? "hard" : "soft");
        q.bind(7, rule.enabled ? 1 : 0);
        q.bind(8, static_cast<int64_t>(rule.sort_order));
        q.exec();
        return {};
    });
    if (!stored) return fail(stored.error());
    return rule.id;
}

// A partial update: the stored rule is read, the supplied fields are laid over it, and all
// editable columns are written back. Reading and writing share one transaction, so the merge rests
// on the row as that transaction sees it.
Result<void> update_rule(const AppState& state, const std::string& company_id, const std::string& id,
                         const RuleInput& input) {
    return storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        ApprovalRule merged;
        bool found = false;
        {
            // The inner block ends the life of this SELECT before the UPDATE on the same table is
            // prepared. Only the merged copy is carried out of it.
            SQLite::Statement q(db,
                                "SELECT name, trigger_json, approver_group_id, mode, enabled, sort_order "
                                "FROM approval_rules WHERE company_id = ?1 AND id = ?2");
            q.bind(1, company_id);
            q.bind(2, id);
            if (q.executeStep()) {
                found = true;
                merged.name = q.getColumn(0).getString();
                if (auto t = rule_trigger_from_json(q.getColumn(1).getString())) merged.trigger = std::move(*t);
                merged.approver_group_id = text_or_none(q.getColumn(2)).value_or("");
                merged.hard = q.getColumn(3).getString() == "hard";
                merged.enabled = q.getColumn(4).getInt64() != 0;
                merged.sort_order = q.getColumn(5).getInt64();
            }
        }
        // An id that belongs to another company ends here too, since the query filters on both
        // columns.
        if (!found) return fail(CoreError::not_found("ApprovalRule", id));
        if (input.name) merged.name = *input.name;
        // The trigger is replaced as a whole. Its single fields cannot be patched, so a caller
        // changing just the amount must send the complete trigger.
        if (input.trigger) merged.trigger = *input.trigger;
        if (input.approver_group_id) merged.approver_group_id = *input.approver_group_id;
        if (input.mode) merged.hard = *input.mode == "hard";
        if (input.enabled) merged.enabled = *input.enabled;
        if (input.sort_order) merged.sort_order = *input.sort_order;
        // The rule as it would stand is held to the same tests as a new one.
        if (auto key = validate_approval_rule(merged)) return fail(CoreError::validation(*key));
        // Checked even when the group was not part of the input. Switching a rule off, for
        // instance, is refused if its stored group no longer exists.
        if (auto group = ensure_approver_group_exists(db, company_id, merged.approver_group_id); !group) return group;

        SQLite::Statement q(db,
                            "UPDATE approval_rules SET name = ?1, trigger_json = ?2, approver_group_id = ?3, "
                            "mode = ?4, enabled = ?5, sort_order = ?6, updated_at = ?7 "
                            "WHERE company_id = ?8 AND id = ?9");
        q.bind(1, merged.name);
        q.bind(2, rule_trigger_to_json(merged.trigger));
        q.bind(3, merged.approver_group_id);
        q.bind(4, merged.hard ? "hard" : "soft");
        q.bind(5, merged.enabled ? 1 : 0);
        q.bind(6, static_cast<int64_t>(merged.sort_order));
        q.bind(7, format_rfc3339(std::chrono::system_clock::now()));
        q.bind(8, company_id);
        q.bind(9, id);
        q.exec();
        return {};
    });
}

Result<void> delete_rule(const AppState& state, const std::string& company_id, const std::string& id) {
    return storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "DELETE FROM approval_rules WHERE company_id = ?1 AND id = ?2");
        q.bind(1, company_id);
        q.bind(2, id);
        // exec returns the number of rows changed, so zero means that this company has no rule
        // with that id. Deleting the same rule twice gives not found the second time.
        if (q.exec() == 0) return fail(CoreError::not_found("ApprovalRule", id));
        return {};
    });
}

}  // namespace vorandel::api::approvals
