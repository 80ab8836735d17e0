// Account suggestion and exclusion rules: listing, creating, changing and deleting
// them, promoting company rules to global rules, copying rules between companies,
// exporting and importing them, and restoring the global defaults.
//
// Access: every route passes the company guard for the company whose rules it reads or
// writes; company rules are changed with "ledger.manage" in their company; global
// rules are shared by every company and are written only with the system-wide
// "admin.settings".

#include "vorandel/api/routes/account_rules.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "vorandel/api/body_records.hpp"
#include "vorandel/api/chart/account_rules.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;
using chart::ExclusionRuleDto;
using chart::SuggestionRuleDto;

// Checked against one company: company_for_change asks for it in the company that the guard
// returned.
constexpr std::string_view kManageKey = "ledger.manage";
// Checked without a company, through require_global_rules_right.
constexpr std::string_view kGlobalKey = "admin.settings";

// Both values may be absent. list_rules hands a missing company to the guard as it is and reads a
// missing scope as "all".
struct RuleListQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> scope;
};
void describe_query(QueryDecoder& d, RuleListQuery& q) { d.optional("company_id", q.company_id).optional("scope", q.scope); }

// The company here is the one in which an existing rule is looked up for a change or delete. The
// company in an update's body is a different thing: it says where the rule belongs afterwards.
struct RuleEditQuery {
    std::optional<std::string> company_id;
    // Off unless the client asks for it, so an ordinary edit never triggers the check for the
    // global right.
    bool allow_global = false;
};
void describe_query(QueryDecoder& d, RuleEditQuery& q) {
    d.optional("company_id", q.company_id).with_default("allow_global", q.allow_global, false);
}

struct RuleExportQuery {
    std::optional<std::string> company_id;
    bool include_global = false;
    // Compared as exact text in export_account_rules: "suggestion" and "exclusion" fill one list
    // each, "both" fills the two.
    std::string kind = "both";
};
void describe_query(QueryDecoder& d, RuleExportQuery& q) {
    d.optional("company_id", q.company_id)
        .with_default("include_global", q.include_global, false)
        .with_default("kind", q.kind, std::string("both"));
}

// The ordered JSON type keeps keys in the order they were inserted, so the order of assignments in
// a handler is the order of keys in the reply.
Response json_reply(int status, const OrderedJson& body) { return Response::json(status, json_text(body)); }

// Wraps one value in an object, so one_key("promoted", 0) replies {"promoted":0}. The value is
// taken by copy and moved into the body; the status is 200 unless the caller passes another.
template <class T>
Response one_key(std::string_view key, T value, int status = 200) {
    OrderedJson body = OrderedJson::object();
    body[std::string(key)] = std::move(value);
    return json_reply(status, body);
}

// The path's rule id; a segment that is no 64-bit integer is refused like a bad path.
std::expected<std::int64_t, Response> path_rule_id(const Request& request) {
    // A route without an "id" parameter ends up as empty text here, which the check below refuses,
    // so the lookup itself needs no error path.
    const auto it = request.path_params.find("id");
    const std::string text = it == request.path_params.end() ? std::string() : it->second;
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is stepped over:
    // "+12" gives 12. Only the pointer moves; the text keeps its plus for the error message.
    if (!text.empty() && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // Three ways to fail: no text, no number or one out of range (9223372036854775808 is one too
    // large), and characters left over. For "12abc" the parse succeeds with 12, and only ptr !=
    // end exposes the rest.
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::unexpected(Response::text(400, "Invalid URL: Cannot parse `" + text + "` to a `i64`"));
    }
    return value;
}

// The guarded company with the right to manage its rules.
Result<std::string> company_for_change(AppState& state, const Request& request,
                                       const std::optional<std::string>& company) {
    // Access comes first because the permission is asked for the company the guard returns, not
    // for the raw parameter, which may be absent. Callers go on with that same returned company.
    auto guarded = ensure_company_access(state.pool, request.headers, company);
    if (!guarded) return guarded;
    if (auto allowed = require_company_permission(state, request, *guarded, kManageKey); !allowed) {
        return fail(allowed.error());
    }
    return guarded;
}

// Reduces the permission check to success or error: the user it yields is dropped, since the
// callers only need to know whether they may go on.
Result<void> require_global_rules_right(AppState& state, const Request& request) {
    auto user = require_global_permission(state, request, kGlobalKey);
    if (!user) return fail(user.error());
    return {};
}

// The company column of a stored rule: the guarded company when the body names one.
std::optional<std::string> stored_company(const std::optional<std::string>& body_company, const std::string& guarded) {
    // Absence has to survive: the guard yields a company even for a body that names none, and
    // storing that one would tie the rule to a company the client never gave.
    if (!body_company) return std::nullopt;
    return guarded;
}

// ---- lists ----

// The rules as JSON items, in the order read.
template <class Dto>
OrderedJson rule_items(const std::vector<Dto>& rules) {
    // Starts as an array, not as the default null, so that a company without rules gets [] in the
    // reply.
    OrderedJson out = OrderedJson::array();
    for (const auto& rule : rules) out.push_back(chart::to_json(rule));
    return out;
}

// The list's company guarded; "global" and "company" read one scope, anything else both.
template <class Dto>
Result<Response> list_rules(AppState& state, Request& request,
                            Result<std::vector<Dto>> (*read)(storage::Pool&, const std::string&,
                                                             chart::RuleListScope)) {
    auto query = decode_query<RuleListQuery>(request);
    // A decoding error is already a complete Response and is returned as it is. The errors further
    // down are core errors and go through fail. The other handlers keep the same split.
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    const std::string scope = query->scope.value_or("all");
    // The comparison is exact and case-sensitive, so "Global" falls through to All just like a
    // missing scope.
    const chart::RuleListScope read_scope = scope == "global"    ? chart::RuleListScope::Global
                                            : scope == "company" ? chart::RuleListScope::Company
                                                                 : chart::RuleListScope::All;
    // The reader is a plain function pointer chosen by the two wrappers below. It gets the guarded
    // company for every scope, Global included.
    auto rules = read(*state.pool, *company, read_scope);
    if (!rules) return fail(rules.error());
    return one_key("items", rule_items(*rules));
}

// The template argument ties the DTO type to the reader, so pairing a suggestion list with the
// exclusion reader does not compile.
Result<Response> list_suggestion_rules(AppState& state, Request& request) {
    return list_rules<SuggestionRuleDto>(state, request, chart::suggestion_rules_in_scope);
}

Result<Response> list_exclusion_rules(AppState& state, Request& request) {
    return list_rules<ExclusionRuleDto>(state, request, chart::exclusion_rules_in_scope);
}

// ---- create ----

// The checks every rule write from a body makes: the body's company guarded with
// "ledger.manage", the scope, and "admin.settings" for a global rule.
Result<std::string> check_rule_body(AppState& state, const Request& request, const std::string& scope,
                                    const std::optional<std::string>& company) {
    // The order decides which error a client sees: first access and "ledger.manage", then a bad
    // scope, then the global right. A global rule thus takes both rights, the first in the guarded
    // company.
    auto guarded = company_for_change(state, request, company);
    if (!guarded) return guarded;
    // Validated against the company as sent, not the guarded one, because whether the body named a
    // company is part of what is checked.
    if (auto valid = chart::validate_rule_scope(scope, company); !valid) return fail(valid.error());
    if (scope == "global") {
        if (auto allowed = require_global_rules_right(state, request); !allowed) return fail(allowed.error());
    }
    return guarded;
}

// Rights are settled before the text fields are looked at, so a client without them gets the
// access error even when its prefix is empty. Nothing is written until all checks have passed.
Result<Response> create_suggestion_rule(AppState& state, Request& request) {
    auto body = decode_json_body<SuggestionRuleDto>(request);
    if (!body) return std::move(body.error());
    auto company = check_rule_body(state, request, body->scope, body->company_id);
    if (!company) return fail(company.error());
    const std::string prefix(trim_unicode_space(body->prefix));
    const std::string label(trim_unicode_space(body->section_label));
    // Tested after trimming, so a prefix or label of nothing but spaces counts as missing.
    if (prefix.empty() || label.empty()) return fail(CoreError::validation("prefix en section_label zijn verplicht"));

    // The remaining fields go to the insert as the client sent them. Company, prefix and label are
    // replaced by their checked forms, so the stored rule holds the guarded company and " 40 " is
    // stored as "40".
    SuggestionRuleDto rule = *body;
    rule.company_id = stored_company(body->company_id, *company);
    rule.prefix = prefix;
    rule.section_label = label;
    auto id = chart::insert_suggestion_rule(*state.pool, rule);
    if (!id) return fail(id.error());
    return one_key("id", *id);
}

// Follows the same path as create_suggestion_rule, with the match type and the pattern as the
// fields checked after the rights.
Result<Response> create_exclusion_rule(AppState& state, Request& request) {
    auto body = decode_json_body<ExclusionRuleDto>(request);
    if (!body) return std::move(body.error());
    auto company = check_rule_body(state, request, body->scope, body->company_id);
    if (!company) return fail(company.error());
    // Only these two spellings pass, compared before any trimming, so "Prefix" or "keyword " is
    // refused.
    if (body->match_type != "prefix" && body->match_type != "keyword") {
        return fail(CoreError::validation("error.account_rules.match_type_invalid"));
    }
    const std::string pattern(trim_unicode_space(body->pattern));
    if (pattern.empty()) return fail(CoreError::validation("error.account_rules.pattern_required"));

    // Works on a copy so that the decoded body stays as sent; only the company and the trimmed
    // pattern differ from it.
    ExclusionRuleDto rule = *body;
    rule.company_id = stored_company(body->company_id, *company);
    rule.pattern = pattern;
    auto id = chart::insert_exclusion_rule(*state.pool, rule);
    if (!id) return fail(id.error());
    return one_key("id", *id, 201);
}

// ---- update and delete ----

// Path id, edit query, and the query's company guarded with "ledger.manage". The right
// to change global rules is asked only when the query sets allow_global, and it counts
// only when the rule found is a global one.
Result<chart::RuleEdit> edit_context(AppState& state, const Request& request, std::int64_t id,
                                     const RuleEditQuery& query) {
    auto company = company_for_change(state, request, query.company_id);
    if (!company) return fail(company.error());
    chart::RuleEdit edit{id, *company, query.allow_global, std::nullopt};
    if (edit.allow_global) {
        // The refusal is kept in the edit instead of being returned, because the rule has not been
        // read yet and may turn out to be a company rule. Returning here would block a user who
        // sets allow_global while changing a rule of their own company.
        if (auto allowed = require_global_rules_right(state, request); !allowed) edit.global_refusal = allowed.error();
    }
    return edit;
}

// `store` writes the checked edit, given the company column the rule gets.
using StoreUpdate = std::function<Result<void>(const chart::RuleEdit&, const std::optional<std::string>&)>;

// Shared by both kinds of rule; the kind lives only in the store callback. Rights are checked at
// both ends: moving a rule from company A (query) to company B (body) needs "ledger.manage" in A
// through edit_context and in B through check_rule_body.
Result<Response> update_rule(AppState& state, Request& request, const std::string& scope,
                             const std::optional<std::string>& body_company, const StoreUpdate& store) {
    auto id = path_rule_id(request);
    if (!id) return std::move(id.error());
    auto query = decode_query<RuleEditQuery>(request);
    if (!query) return std::move(query.error());
    auto edit = edit_context(state, request, *id, *query);
    if (!edit) return fail(edit.error());

    auto target = check_rule_body(state, request, scope, body_company);
    if (!target) return fail(target.error());
    // The callback runs at most once, inside this call and after every check. That is why the
    // callers may let it capture their local variables by reference.
    if (auto updated = store(*edit, stored_company(body_company, *target)); !updated) return fail(updated.error());
    return one_key("updated", true);
}

// The body is decoded before update_rule reads the path id and the query, so with several mistakes
// in one request the body's error is the one reported.
Result<Response> update_suggestion_rule(AppState& state, Request& request) {
    auto body = decode_json_body<SuggestionRuleDto>(request);
    if (!body) return std::move(body.error());
    SuggestionRuleDto rule = *body;
    rule.prefix = std::string(trim_unicode_space(body->prefix));
    rule.section_label = std::string(trim_unicode_space(body->section_label));
    return update_rule(state, request, body->scope, body->company_id,
                       [&](const chart::RuleEdit& edit, const std::optional<std::string>& stored) {
                           // The company to store is known only once update_rule has guarded it.
                           // Until this line the copy still carries the company as the client sent
                           // it, so it must not be written earlier.
                           rule.company_id = stored;
                           return chart::overwrite_suggestion_rule(*state.pool, edit, rule);
                       });
}

// Same flow as for suggestions: the pattern is trimmed up front, and the company is filled in by
// the callback just before the write.
Result<Response> update_exclusion_rule(AppState& state, Request& request) {
    auto body = decode_json_body<ExclusionRuleDto>(request);
    if (!body) return std::move(body.error());
    ExclusionRuleDto rule = *body;
    rule.pattern = std::string(trim_unicode_space(body->pattern));
    return update_rule(state, request, body->scope, body->company_id,
                       [&](const chart::RuleEdit& edit, const std::optional<std::string>& stored) {
                           rule.company_id = stored;
                           return chart::overwrite_exclusion_rule(*state.pool, edit, rule);
                       });
}

// There is no body, so the rights rest on the query alone: "ledger.manage" in its company, plus
// the outcome of the global check when allow_global is set.
Result<Response> delete_rule(AppState& state, Request& request, const chart::RuleKind& kind) {
    auto id = path_rule_id(request);
    if (!id) return std::move(id.error());
    auto query = decode_query<RuleEditQuery>(request);
    if (!query) return std::move(query.error());
    auto edit = edit_context(state, request, *id, *query);
    if (!edit) return fail(edit.error());
    // The edit carries the company, the allow_global flag and a possible refusal together, because
    // only the delete itself finds out what kind of rule the id belongs to.
    if (auto deleted = chart::delete_reachable_rule(*state.pool, kind, *edit); !deleted) return fail(deleted.error());
    return one_key("deleted", true);
}

Result<Response> delete_suggestion_rule(AppState& state, Request& request) {
    return delete_rule(state, request, chart::kSuggestionKind);
}

Result<Response> delete_exclusion_rule(AppState& state, Request& request) {
    return delete_rule(state, request, chart::kExclusionKind);
}

// ---- promote ----

Result<Response> promote_rules_to_global(AppState& state, Request& request) {
    auto body = decode_json_body<PromoteBody>(request);
    if (!body) return std::move(body.error());
    // Promotion writes rules that all companies share, so the global right is asked before the
    // company is even looked at.
    if (auto allowed = require_global_rules_right(state, request); !allowed) return fail(allowed.error());
    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return fail(company.error());
    // An empty selection is a success with count 0, answered without a database write. It comes
    // before the kind is looked up, so the kind does not matter in that case.
    if (body->rule_ids.empty()) return one_key("promoted", 0);
    // The lookup returns a null pointer for a name it does not know; the test has to stay ahead of
    // the dereference below.
    const chart::RuleKind* kind = chart::rule_kind_from(body->kind);
    if (kind == nullptr) return fail(CoreError::validation("onbekende rule-kind '" + body->kind + "'"));

    auto promoted = chart::promote_company_rules(*state.pool, *kind, *company, body->rule_ids);
    if (!promoted) return fail(promoted.error());
    return one_key("promoted", *promoted);
}

// ---- copy ----

Result<Response> copy_rules_from_company(AppState& state, Request& request) {
    auto body = decode_json_body<chart::RuleCopyBody>(request);
    if (!body) return std::move(body.error());
    // The two companies are held to different rights: the target is written and needs
    // "ledger.manage", while the source is only read and needs access alone.
    auto target = company_for_change(state, request, body->target_company_id);
    if (!target) return fail(target.error());
    auto source = ensure_company_access(state.pool, request.headers, body->source_company_id);
    if (!source) return fail(source.error());

    // Every name is resolved before the copy starts, so one unknown kind at the end of the list
    // fails the request with nothing copied. The vector holds pointers to the kinds and does not
    // own them.
    std::vector<const chart::RuleKind*> kinds;
    for (const auto& name : body->kinds) {
        const chart::RuleKind* kind = chart::rule_kind_from(name);
        if (kind == nullptr) return fail(CoreError::validation("onbekende kind '" + name + "'"));
        kinds.push_back(kind);
    }
    // All kinds in one transaction: the copy lands whole or not at all.
    auto copied = chart::copy_rules_between_companies(*state.pool, kinds, *source, *target, body->rule_ids);
    if (!copied) return fail(copied.error());
    OrderedJson reply = OrderedJson::object();
    reply["copied_suggestions"] = copied->suggestions;
    reply["copied_exclusions"] = copied->exclusions;
    return json_reply(200, reply);
}

// ---- export and import ----

Result<Response> export_account_rules(AppState& state, Request& request) {
    auto query = decode_query<RuleExportQuery>(request);
    if (!query) return std::move(query.error());
    // The limiter is optional, and without one exports are not limited. A true result means
    // refuse. The check runs ahead of the company guard and the queries, so a limited client costs
    // no database work here.
    if (state.action_limiter && state.action_limiter->check_and_record(client_rate_limit_key(request.headers),
                                                                       "rules_export")) {
        return fail(CoreError::rate_limited("error.export.rate_limited"));
    }
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());

    // Both lists start as empty arrays and both keys are always written, so an export of one kind
    // still has the other as [] and keeps the same shape.
    OrderedJson suggestions = OrderedJson::array();
    OrderedJson exclusions = OrderedJson::array();
    if (query->kind == "suggestion" || query->kind == "both") {
        auto rows = chart::export_suggestion_rules(*state.pool, *company, query->include_global);
        if (!rows) return fail(rows.error());
        suggestions = rule_items(*rows);
    }
    if (query->kind == "exclusion" || query->kind == "both") {
        auto rows = chart::export_exclusion_rules(*state.pool, *company, query->include_global);
        if (!rows) return fail(rows.error());
        exclusions = rule_items(*rows);
    }
    OrderedJson doc = OrderedJson::object();
    doc["version"] = 1;
    doc["exported_at"] = format_rfc3339(std::chrono::system_clock::now());
    // The guarded company, so the document names the company whose rules were read even when the
    // query left it out.
    doc["exported_from_company"] = *company;
    doc["include_global"] = query->include_global;
    doc["suggestions"] = std::move(suggestions);
    doc["exclusions"] = std::move(exclusions);
    return json_reply(200, doc);
}

Result<Response> import_account_rules(AppState& state, Request& request) {
    auto body = decode_json_body<chart::ImportBody>(request);
    if (!body) return std::move(body.error());
    const bool replace = body->mode == "replace";
    // Tested on the body itself: the guard's result is a plain company id and no longer shows
    // whether the client named one. A replace must name its company outright.
    if (replace && !body->company_id) return fail(CoreError::validation("error.account_rules.replace_needs_company"));
    auto company = company_for_change(state, request, body->company_id);
    if (!company) return fail(company.error());
    // One global rule anywhere in the two lists is enough: fifty company suggestions with a single
    // global exclusion need "admin.settings" for the whole import.
    const bool has_global = std::ranges::any_of(body->data.suggestions, [](const auto& s) { return s.scope == "global"; }) ||
                            std::ranges::any_of(body->data.exclusions, [](const auto& e) { return e.scope == "global"; });
    // Checked before anything is written, so a refusal rejects the document as a whole and does
    // not import the company rules on their own.
    if (has_global) {
        if (auto allowed = require_global_rules_right(state, request); !allowed) return fail(allowed.error());
    }
    auto imported = chart::import_rules(*state.pool, *company, replace, body->data);
    if (!imported) return fail(imported.error());
    OrderedJson reply = OrderedJson::object();
    reply["imported_suggestions"] = imported->suggestions;
    reply["imported_exclusions"] = imported->exclusions;
    // Echoes the mode as the client sent it, not the replace flag derived from it.
    reply["mode"] = body->mode;
    return json_reply(200, reply);
}

// ---- restore ----

Result<Response> restore_default_account_rules(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);  // the company changes nothing
    // Although the company has no effect, a query that cannot be decoded still ends the request
    // here, before any right is checked.
    if (!query) return std::move(query.error());
    // The restore gets no company and works on rules shared by all of them, so the global right is
    // the only one asked.
    if (auto allowed = require_global_rules_right(state, request); !allowed) return fail(allowed.error());
    auto restored = chart::restore_default_rules(*state.pool);
    if (!restored) return fail(restored.error());
    OrderedJson reply = OrderedJson::object();
    reply["restored_suggestions"] = restored->suggestions;
    reply["restored_exclusions"] = restored->exclusions;
    return json_reply(200, reply);
}

}  // namespace

// The paths are relative; mount_routes puts them under "/api/v1/account-rules". The handlers are
// private to this source file, so this function is the only way to reach them from outside.
Router build_account_rules_router() {
    Router router;
    router.get("/suggestions", list_suggestion_rules);
    router.post("/suggestions", create_suggestion_rule);
    // The placeholder must stay named "id", because path_rule_id looks it up by that name. Under
    // another name the lookup would come back empty and every update would be refused with 400;
    // the same goes for the other {id} routes.
    router.put("/suggestions/{id}", update_suggestion_rule);
    router.del("/suggestions/{id}", delete_suggestion_rule);
    router.get("/exclusions", list_exclusion_rules);
    router.post("/exclusions", create_exclusion_rule);
    router.put("/exclusions/{id}", update_exclusion_rule);
    router.del("/exclusions/{id}", delete_exclusion_rule);
    router.post("/promote-to-global", promote_rules_to_global);
    router.post("/copy-from-company", copy_rules_from_company);
    router.get("/export", export_account_rules);
    router.post("/import", import_account_rules);
    router.post("/restore-defaults", restore_default_account_rules);
    return router;
}

}  // namespace vorandel::api
