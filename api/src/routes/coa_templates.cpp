// Chart-of-accounts templates: the catalogue, one template whole, and applying a
// template to a company (its missing journals and ledger accounts, in one transaction).

#include "vorandel/api/routes/coa_templates.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <set>

#include <nlohmann/json.hpp>

#include "vorandel/api/body_records.hpp"
#include "vorandel/api/chart/template_catalogue.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Same length and equal letters, ASCII letters compared without regard to case.
bool same_country(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Result<Response> list_coa_templates(AppState& /*state*/, Request& request) {
    auto query = decode_query<CountryQuery>(request);
    if (!query) return std::move(query.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& t : chart::load_coa_templates(chart::coa_templates_dir())) {
        if (query->country && !same_country(t.country, *query->country)) continue;
        items.push_back(chart::template_summary_json(t));
    }
    OrderedJson body = OrderedJson::object();
    body["items"] = std::move(items);
    return Response::json(200, json_text(body));
}

Result<Response> get_coa_template(AppState& /*state*/, Request& request) {
    const std::string id = request.path_params["id"];
    auto found = chart::find_coa_template(chart::coa_templates_dir(), id);
    if (!found) return fail(CoreError::not_found("coa-template", id));
    return Response::json(200, json_text(chart::to_json(*found)));
}

bool row_exists(SQLite::Database& db, const char* sql, const std::string& company, const std::string& id) {
    SQLite::Statement q(db, sql);
    q.bind(1, company);
    q.bind(2, id);
    return q.executeStep();
}

Result<Response> apply_coa_template(AppState& state, Request& request) {
    auto body = decode_json_body<ApplyBody>(request);
    if (!body) return std::move(body.error());
    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return fail(company.error());
    // Applying creates both ledger accounts and journals.
    for (const std::string_view key : {"ledger.manage", "journal.manage"}) {
        if (auto allowed = require_company_permission(state, request, *company, key); !allowed) {
            return fail(allowed.error());
        }
    }
    auto found = chart::find_coa_template(chart::coa_templates_dir(), body->template_id);
    if (!found) return fail(CoreError::not_found("coa-template", body->template_id));
    const chart::Template& tpl = *found;

    std::optional<std::set<std::string>> selection;
    if (body->selected_account_ids) {
        selection.emplace(body->selected_account_ids->begin(), body->selected_account_ids->end());
    }

    auto applied = storage::with_transaction<chart::ApplyResult>(
        *state.pool, [&](SQLite::Database& db) -> Result<chart::ApplyResult> {
            chart::ApplyResult result;
            for (const auto& j : tpl.journals) {
                if (row_exists(db, "SELECT id FROM journals WHERE company_id = ?1 AND id = ?2", *company, j.id)) {
                    ++result.journals_skipped_existing;
                    continue;
                }
                SQLite::Statement ins(
                    db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, ?2, ?3, ?4)");
                ins.bind(1, *company);
                ins.bind(2, j.id);
                ins.bind(3, j.description);
                ins.bind(4, j.journal_type);
                ins.exec();
                ++result.journals_created;
            }
            for (const auto& a : tpl.accounts) {
                if (selection && !selection->contains(a.id)) continue;
                if (row_exists(db, "SELECT id FROM ledger_accounts WHERE company_id = ?1 AND id = ?2", *company, a.id)) {
                    ++result.accounts_skipped_existing;
                    continue;
                }
                SQLite::Statement ins(db,
                                      "INSERT INTO ledger_accounts (company_id, id, description, account_type, "
                                      "category, rgs_code) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
                ins.bind(1, *company);
                ins.bind(2, a.id);
                ins.bind(3, a.description.nl);
                ins.bind(4, a.account_type);
                if (a.category) {
                    ins.bind(5, *a.category);
                } else {
                    ins.bind(5);
                }
                if (a.rgs_code) {
                    ins.bind(6, *a.rgs_code);
                } else {
                    ins.bind(6);
                }
                ins.exec();
                ++result.accounts_created;
            }
            result.default_widgets = tpl.default_widgets;
            return result;
        });
    if (!applied) return fail(applied.error());

    OrderedJson reply = OrderedJson::object();
    reply["status"] = "applied";
    reply["template_id"] = tpl.id;
    reply["result"] = chart::to_json(*applied);
    return Response::json(200, json_text(reply));
}

}  // namespace

Router build_coa_templates_router() {
    Router router;
    router.get("/", list_coa_templates);
    router.get("/{id}", get_coa_template);
    router.post("/apply", apply_coa_template);
    return router;
}

}  // namespace vorandel::api
