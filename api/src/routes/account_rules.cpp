// Account suggestion and exclusion rules: listing, creating, changing and deleting
// them, promoting company rules to global rules, copying rules between companies,
// exporting and importing them, and restoring the global defaults.
//
// Access: every route passes the company guard for the company whose rules it reads or
// writes; company rules are changed with "ledger.manage" in their company; global
// rules are shared by every company and are written only with the system-wide
// "admin.settings".

#include "vorandel/api/routes/account_rules.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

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
#include "vorandel/storage/binding.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;
using chart::ExclusionRuleDto;
using chart::SuggestionRuleDto;

constexpr std::string_view kManageKey = "ledger.manage";
constexpr std::string_view kGlobalKey = "admin.settings";

struct RuleListQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> scope;
};
void describe_query(QueryDecoder& d, RuleListQuery& q) { d.optional("company_id", q.company_id).optional("scope", q.scope); }

struct RuleEditQuery {
    std::optional<std::string> company_id;
    bool allow_global = false;
};
void describe_query(QueryDecoder& d, RuleEditQuery& q) {
    d.optional("company_id", q.company_id).with_default("allow_global", q.allow_global, false);
}

struct RuleExportQuery {
    std::optional<std::string> company_id;
    bool include_global = false;
    std::string kind = "both";
};
void describe_query(QueryDecoder& d, RuleExportQuery& q) {
    d.optional("company_id", q.company_id)
        .with_default("include_global", q.include_global, false)
        .with_default("kind", q.kind, std::string("both"));
}

Response json_reply(int status, const OrderedJson& body) { return Response::json(status, json_text(body)); }

template <class T>
Response one_key(std::string_view key, T value, int status = 200) {
    OrderedJson body = OrderedJson::object();
    body[std::string(key)] = std::move(value);
    return json_reply(status, body);
}

// The path's rule id; a segment that is no 64-bit integer is refused like a bad path.
std::expected<std::int64_t, Response> path_rule_id(const Request& request) {
    const auto it = request.path_params.find("id");
    const std::string text = it == request.path_params.end() ? std::string() : it->second;
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (!text.empty() && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::unexpected(Response::text(400, "Invalid URL: Cannot parse `" + text + "` to a `i64`"));
    }
    return value;
}

// The guarded company with the right to manage its rules.
Result<std::string> company_for_change(AppState& state, const Request& request,
                                       const std::optional<std::string>& company) {
    auto guarded = ensure_company_access(state.pool, request.headers, company);
    if (!guarded) return guarded;
    if (auto allowed = require_company_permission(state, request, *guarded, kManageKey); !allowed) {
        return fail(allowed.error());
    }
    return guarded;
}

Result<void> require_global_rules_right(AppState& state, const Request& request) {
    auto user = require_global_permission(state, request, kGlobalKey);
    if (!user) return fail(user.error());
    return {};
}

// The company column of a stored rule: the guarded company when the body names one.
std::optional<std::string> stored_company(const std::optional<std::string>& body_company, const std::string& guarded) {
    if (!body_company) return std::nullopt;
    return guarded;
}

// ---- lists ----

template <class Dto>
Result<Response> list_rules(AppState& state, Request& request, const char* columns, const char* table,
                            const char* order, const char* combined_order,
                            Result<Dto> (*from_row)(SQLite::Statement&, bool)) {
    auto query = decode_query<RuleListQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    const std::string scope = query->scope.value_or("all");

    std::string sql = std::string("SELECT ") + columns + " FROM " + table;
    bool bind_company = true;
    if (scope == "global") {
        sql += std::string(" WHERE scope='global' ORDER BY ") + order;
        bind_company = false;
    } else if (scope == "company") {
        sql += std::string(" WHERE scope='company' AND company_id = ?1 ORDER BY ") + order;
    } else {
        sql += std::string(" WHERE scope='global' OR company_id = ?1 ORDER BY ") + combined_order;
    }
    auto items = storage::with_connection<OrderedJson>(*state.pool, [&](SQLite::Database& db) -> Result<OrderedJson> {
        SQLite::Statement q(db, sql);
        if (bind_company) q.bind(1, *company);
        OrderedJson out = OrderedJson::array();
        while (q.executeStep()) {
            auto rule = from_row(q, true);
            if (!rule) return fail(rule.error());
            out.push_back(chart::to_json(*rule));
        }
        return out;
    });
    if (!items) return fail(items.error());
    return one_key("items", std::move(*items));
}

Result<Response> list_suggestion_rules(AppState& state, Request& request) {
    return list_rules<SuggestionRuleDto>(
        state, request, "id, scope, company_id, prefix, account_type, section_label, priority, notes",
        "account_suggestion_rules", "account_type, prefix", "scope, account_type, prefix",
        chart::suggestion_rule_from_row);
}

Result<Response> list_exclusion_rules(AppState& state, Request& request) {
    return list_rules<ExclusionRuleDto>(state, request, "id, scope, company_id, match_type, pattern, target_scope, notes",
                                        "account_exclusion_rules", "match_type, pattern",
                                        "scope, match_type, pattern", chart::exclusion_rule_from_row);
}

// ---- create ----

// The checks every rule write from a body makes: the body's company guarded with
// "ledger.manage", the scope, and "admin.settings" for a global rule.
Result<std::string> check_rule_body(AppState& state, const Request& request, const std::string& scope,
                                    const std::optional<std::string>& company) {
    auto guarded = company_for_change(state, request, company);
    if (!guarded) return guarded;
    if (auto valid = chart::validate_rule_scope(scope, company); !valid) return fail(valid.error());
    if (scope == "global") {
        if (auto allowed = require_global_rules_right(state, request); !allowed) return fail(allowed.error());
    }
    return guarded;
}

Result<std::int64_t> insert_returning_id(AppState& state, const std::function<void(SQLite::Statement&)>& bind,
                                         const char* sql) {
    return storage::with_connection<std::int64_t>(*state.pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        SQLite::Statement q(db, sql);
        bind(q);
        q.executeStep();
        return q.getColumn(0).getInt64();
    });
}

Result<Response> create_suggestion_rule(AppState& state, Request& request) {
    auto body = decode_json_body<SuggestionRuleDto>(request);
    if (!body) return std::move(body.error());
    auto company = check_rule_body(state, request, body->scope, body->company_id);
    if (!company) return fail(company.error());
    const std::string prefix(trim_unicode_space(body->prefix));
    const std::string label(trim_unicode_space(body->section_label));
    if (prefix.empty() || label.empty()) return fail(CoreError::validation("prefix en section_label zijn verplicht"));

    auto id = insert_returning_id(
        state,
        [&](SQLite::Statement& q) {
            q.bind(1, body->scope);
            storage::bind_optional(q, 2, stored_company(body->company_id, *company));
            q.bind(3, prefix);
            q.bind(4, body->account_type);
            q.bind(5, label);
            q.bind(6, body->priority);
            storage::bind_optional(q, 7, body->notes);
        },
        "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, section_label, priority, "
        "notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id");
    if (!id) return fail(id.error());
    return one_key("id", *id);
}

Result<Response> create_exclusion_rule(AppState& state, Request& request) {
    auto body = decode_json_body<ExclusionRuleDto>(request);
    if (!body) return std::move(body.error());
    auto company = check_rule_body(state, request, body->scope, body->company_id);
    if (!company) return fail(company.error());
    if (body->match_type != "prefix" && body->match_type != "keyword") {
        return fail(CoreError::validation("error.account_rules.match_type_invalid"));
    }
    const std::string pattern(trim_unicode_space(body->pattern));
    if (pattern.empty()) return fail(CoreError::validation("error.account_rules.pattern_required"));

    auto id = insert_returning_id(
        state,
        [&](SQLite::Statement& q) {
            q.bind(1, body->scope);
            storage::bind_optional(q, 2, stored_company(body->company_id, *company));
            q.bind(3, body->match_type);
            q.bind(4, pattern);
            q.bind(5, body->target_scope);
            storage::bind_optional(q, 6, body->notes);
        },
        "INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, target_scope, notes) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING id");
    if (!id) return fail(id.error());
    return one_key("id", *id, 201);
}

// ---- update and delete ----

struct EditContext {
    std::int64_t id = 0;
    std::string company;  // the guarded company of the query: where a company rule is found
    bool allow_global = false;
    // Why the caller may not change a global rule, when the query asks to reach one.
    std::optional<CoreError> global_refusal;
};

// Path id, edit query, and the query's company guarded with "ledger.manage". The right
// to change global rules is asked only when the query sets allow_global, and it counts
// only when the rule found is a global one.
Result<EditContext> edit_context(AppState& state, const Request& request, std::int64_t id,
                                 const RuleEditQuery& query) {
    auto company = company_for_change(state, request, query.company_id);
    if (!company) return fail(company.error());
    EditContext edit{id, *company, query.allow_global, std::nullopt};
    if (edit.allow_global) {
        if (auto allowed = require_global_rules_right(state, request); !allowed) edit.global_refusal = allowed.error();
    }
    return edit;
}

// Finds the rule the edit reaches (a company rule of the guarded company, or a global
// rule while allow_global is true) and checks the right to change it; NotFound when
// there is none.
Result<void> check_reachable_rule(SQLite::Database& db, const char* table, const EditContext& edit) {
    SQLite::Statement q(db, std::string("SELECT scope FROM ") + table +
                                " WHERE id = ?1 AND ((scope = 'company' AND company_id = ?2) OR "
                                "(scope = 'global' AND ?3 = 1))");
    q.bind(1, edit.id);
    q.bind(2, edit.company);
    q.bind(3, edit.allow_global ? 1 : 0);
    if (!q.executeStep()) return fail(CoreError::not_found("rule", std::to_string(edit.id)));
    if (q.getColumn(0).getString() == "global" && edit.global_refusal) return fail(*edit.global_refusal);
    return {};
}

Result<Response> update_rule(AppState& state, Request& request, const char* table, const std::string& scope,
                             const std::optional<std::string>& body_company,
                             const std::function<void(SQLite::Statement&)>& bind_values, const char* set_clause,
                             int first_where_index) {
    auto id = path_rule_id(request);
    if (!id) return std::move(id.error());
    auto query = decode_query<RuleEditQuery>(request);
    if (!query) return std::move(query.error());
    auto ctx = edit_context(state, request, *id, *query);
    if (!ctx) return fail(ctx.error());
    const EditContext& edit = *ctx;

    auto target = check_rule_body(state, request, scope, body_company);
    if (!target) return fail(target.error());
    const auto stored = stored_company(body_company, *target);

    auto updated = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        if (auto reachable = check_reachable_rule(db, table, edit); !reachable) return reachable;
        SQLite::Statement q(db, std::string("UPDATE ") + table + " SET " + set_clause + " WHERE id = ?" +
                                    std::to_string(first_where_index) + " AND ((scope = 'company' AND company_id = ?" +
                                    std::to_string(first_where_index + 1) + ") OR (scope = 'global' AND ?" +
                                    std::to_string(first_where_index + 2) + " = 1))");
        bind_values(q);
        storage::bind_optional(q, 2, stored);
        q.bind(first_where_index, edit.id);
        q.bind(first_where_index + 1, edit.company);
        q.bind(first_where_index + 2, edit.allow_global ? 1 : 0);
        if (q.exec() == 0) return fail(CoreError::not_found("rule", std::to_string(edit.id)));
        return {};
    });
    if (!updated) return fail(updated.error());
    return one_key("updated", true);
}

Result<Response> update_suggestion_rule(AppState& state, Request& request) {
    auto body = decode_json_body<SuggestionRuleDto>(request);
    if (!body) return std::move(body.error());
    const std::string prefix(trim_unicode_space(body->prefix));
    const std::string label(trim_unicode_space(body->section_label));
    return update_rule(
        state, request, "account_suggestion_rules", body->scope, body->company_id,
        [&](SQLite::Statement& q) {
            q.bind(1, body->scope);
            q.bind(3, prefix);
            q.bind(4, body->account_type);
            q.bind(5, label);
            q.bind(6, body->priority);
            storage::bind_optional(q, 7, body->notes);
        },
        "scope = ?1, company_id = ?2, prefix = ?3, account_type = ?4, section_label = ?5, priority = ?6, notes = ?7",
        8);
}

Result<Response> update_exclusion_rule(AppState& state, Request& request) {
    auto body = decode_json_body<ExclusionRuleDto>(request);
    if (!body) return std::move(body.error());
    const std::string pattern(trim_unicode_space(body->pattern));
    return update_rule(
        state, request, "account_exclusion_rules", body->scope, body->company_id,
        [&](SQLite::Statement& q) {
            q.bind(1, body->scope);
            q.bind(3, body->match_type);
            q.bind(4, pattern);
            q.bind(5, body->target_scope);
            storage::bind_optional(q, 6, body->notes);
        },
        "scope = ?1, company_id = ?2, match_type = ?3, pattern = ?4, target_scope = ?5, notes = ?6", 7);
}

Result<Response> delete_rule(AppState& state, Request& request, const char* table) {
    auto id = path_rule_id(request);
    if (!id) return std::move(id.error());
    auto query = decode_query<RuleEditQuery>(request);
    if (!query) return std::move(query.error());
    auto ctx = edit_context(state, request, *id, *query);
    if (!ctx) return fail(ctx.error());
    const EditContext& edit = *ctx;
    auto deleted = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        if (auto reachable = check_reachable_rule(db, table, edit); !reachable) return reachable;
        SQLite::Statement q(db, std::string("DELETE FROM ") + table +
                                    " WHERE id = ?1 AND ((scope = 'company' AND company_id = ?2) OR "
                                    "(scope = 'global' AND ?3 = 1))");
        q.bind(1, edit.id);
        q.bind(2, edit.company);
        q.bind(3, edit.allow_global ? 1 : 0);
        if (q.exec() == 0) return fail(CoreError::not_found("rule", std::to_string(edit.id)));
        return {};
    });
    if (!deleted) return fail(deleted.error());
    return one_key("deleted", true);
}

Result<Response> delete_suggestion_rule(AppState& state, Request& request) {
    return delete_rule(state, request, "account_suggestion_rules");
}

Result<Response> delete_exclusion_rule(AppState& state, Request& request) {
    return delete_rule(state, request, "account_exclusion_rules");
}

// ---- promote ----

Result<Response> promote_rules_to_global(AppState& state, Request& request) {
    auto body = decode_json_body<PromoteBody>(request);
    if (!body) return std::move(body.error());
    if (auto allowed = require_global_rules_right(state, request); !allowed) return fail(allowed.error());
    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return fail(company.error());
    if (body->rule_ids.empty()) return one_key("promoted", 0);
    const chart::RuleKind* kind = chart::rule_kind_from(body->kind);
    if (kind == nullptr) return fail(CoreError::validation("onbekende rule-kind '" + body->kind + "'"));

    std::string placeholders;
    for (std::size_t i = 0; i < body->rule_ids.size(); ++i) {
        if (i > 0) placeholders += ", ";
        placeholders += "?" + std::to_string(i + 2);
    }
    auto promoted = storage::with_connection<int>(*state.pool, [&](SQLite::Database& db) -> Result<int> {
        SQLite::Statement q(db, "UPDATE " + std::string(kind->table) +
                                    " SET scope='global', company_id=NULL WHERE company_id = ?1 AND id IN (" +
                                    placeholders + ")");
        q.bind(1, *company);
        for (std::size_t i = 0; i < body->rule_ids.size(); ++i) q.bind(static_cast<int>(i + 2), body->rule_ids[i]);
        return q.exec();
    });
    if (!promoted) return fail(promoted.error());
    return one_key("promoted", *promoted);
}

// ---- copy ----

Result<Response> copy_rules_from_company(AppState& state, Request& request) {
    auto body = decode_json_body<chart::RuleCopyBody>(request);
    if (!body) return std::move(body.error());
    auto target = company_for_change(state, request, body->target_company_id);
    if (!target) return fail(target.error());
    auto source = ensure_company_access(state.pool, request.headers, body->source_company_id);
    if (!source) return fail(source.error());

    std::vector<const chart::RuleKind*> kinds;
    for (const auto& name : body->kinds) {
        const chart::RuleKind* kind = chart::rule_kind_from(name);
        if (kind == nullptr) return fail(CoreError::validation("onbekende kind '" + name + "'"));
        kinds.push_back(kind);
    }
    struct Counts {
        std::uint64_t suggestions = 0;
        std::uint64_t exclusions = 0;
    };
    // All kinds in one transaction: the copy lands whole or not at all.
    auto copied = storage::with_transaction<Counts>(*state.pool, [&](SQLite::Database& db) -> Result<Counts> {
        Counts counts;
        for (const chart::RuleKind* kind : kinds) {
            auto n = chart::copy_company_rules(db, *kind, *source, *target, body->rule_ids);
            if (!n) return fail(n.error());
            (kind == &chart::kSuggestionKind ? counts.suggestions : counts.exclusions) = *n;
        }
        return counts;
    });
    if (!copied) return fail(copied.error());
    OrderedJson reply = OrderedJson::object();
    reply["copied_suggestions"] = copied->suggestions;
    reply["copied_exclusions"] = copied->exclusions;
    return json_reply(200, reply);
}

// ---- export and import ----

template <class Dto>
Result<OrderedJson> export_rows(AppState& state, const std::string& sql, const std::string& company,
                                Result<Dto> (*from_row)(SQLite::Statement&, bool)) {
    return storage::with_connection<OrderedJson>(*state.pool, [&](SQLite::Database& db) -> Result<OrderedJson> {
        SQLite::Statement q(db, sql);
        q.bind(1, company);
        OrderedJson out = OrderedJson::array();
        while (q.executeStep()) {
            auto rule = from_row(q, false);
            if (!rule) return fail(rule.error());
            out.push_back(chart::to_json(*rule));
        }
        return out;
    });
}

Result<Response> export_account_rules(AppState& state, Request& request) {
    auto query = decode_query<RuleExportQuery>(request);
    if (!query) return std::move(query.error());
    if (state.action_limiter && state.action_limiter->check_and_record(client_rate_limit_key(request.headers),
                                                                       "rules_export")) {
        return fail(CoreError::rate_limited("error.export.rate_limited"));
    }
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());

    const std::string where = query->include_global ? " WHERE scope='global' OR company_id = ?1"
                                                    : " WHERE scope='company' AND company_id = ?1";
    OrderedJson suggestions = OrderedJson::array();
    OrderedJson exclusions = OrderedJson::array();
    if (query->kind == "suggestion" || query->kind == "both") {
        auto rows = export_rows<SuggestionRuleDto>(
            state,
            "SELECT scope, company_id, prefix, account_type, section_label, priority, notes FROM "
            "account_suggestion_rules" + where,
            *company, chart::suggestion_rule_from_row);
        if (!rows) return fail(rows.error());
        suggestions = std::move(*rows);
    }
    if (query->kind == "exclusion" || query->kind == "both") {
        auto rows = export_rows<ExclusionRuleDto>(
            state,
            "SELECT scope, company_id, match_type, pattern, target_scope, notes FROM account_exclusion_rules" + where,
            *company, chart::exclusion_rule_from_row);
        if (!rows) return fail(rows.error());
        exclusions = std::move(*rows);
    }
    OrderedJson doc = OrderedJson::object();
    doc["version"] = 1;
    doc["exported_at"] = format_rfc3339(std::chrono::system_clock::now());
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
    if (replace && !body->company_id) return fail(CoreError::validation("error.account_rules.replace_needs_company"));
    auto company = company_for_change(state, request, body->company_id);
    if (!company) return fail(company.error());
    const bool has_global = std::ranges::any_of(body->data.suggestions, [](const auto& s) { return s.scope == "global"; }) ||
                            std::ranges::any_of(body->data.exclusions, [](const auto& e) { return e.scope == "global"; });
    if (has_global) {
        if (auto allowed = require_global_rules_right(state, request); !allowed) return fail(allowed.error());
    }
    auto imported = chart::import_rules(*state.pool, *company, replace, body->data);
    if (!imported) return fail(imported.error());
    OrderedJson reply = OrderedJson::object();
    reply["imported_suggestions"] = imported->suggestions;
    reply["imported_exclusions"] = imported->exclusions;
    reply["mode"] = body->mode;
    return json_reply(200, reply);
}

// ---- restore ----

Result<Response> restore_default_account_rules(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);  // the company changes nothing
    if (!query) return std::move(query.error());
    if (auto allowed = require_global_rules_right(state, request); !allowed) return fail(allowed.error());
    auto restored = chart::restore_default_rules(*state.pool);
    if (!restored) return fail(restored.error());
    OrderedJson reply = OrderedJson::object();
    reply["restored_suggestions"] = restored->suggestions;
    reply["restored_exclusions"] = restored->exclusions;
    return json_reply(200, reply);
}

}  // namespace

Router build_account_rules_router() {
    Router router;
    router.get("/suggestions", list_suggestion_rules);
    router.post("/suggestions", create_suggestion_rule);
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
