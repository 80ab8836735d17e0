// Chart-of-accounts templates: the catalogue, one template whole, and applying a
// template to a company (its missing journals and ledger accounts, and for a built-in
// template the VAT-return box mapping that fits it, in one transaction).

#include "vorandel/api/routes/coa_templates.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "vorandel/api/body_records.hpp"
#include "vorandel/api/chart/apply_template.hpp"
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
    // Besides settling unequal lengths, as with "NL" and "NLD", this makes the one index below
    // valid for both texts.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Shifts only A to Z, so 'N' becomes 'n' and other bytes stay as they are. Doing it by
        // hand keeps the result independent of the locale.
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
        // Without a country in the query nothing is skipped and the whole catalogue is listed.
        // With "nl", a template marked "NL" stays and one marked "BE" is passed over.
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

Result<Response> apply_coa_template(AppState& state, Request& request) {
    auto body = decode_json_body<ApplyBody>(request);
    if (!body) return std::move(body.error());
    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return fail(company.error());
    // Applying creates both ledger accounts and journals.
    for (const std::string_view key : {"ledger.manage", "journal.manage"}) {
        // Both keys are needed, and the first one refused decides the error. The loop ends before
        // the template is looked up, so nothing has been written when a caller is turned away.
        if (auto allowed = require_company_permission(state, request, *company, key); !allowed) {
            return fail(allowed.error());
        }
    }
    // This lookup returns an entry rather than the bare template, because the apply step also
    // needs the origin stored beside it.
    auto found = chart::find_coa_template_entry(chart::coa_templates_dir(), body->template_id);
    if (!found) return fail(CoreError::not_found("coa-template", body->template_id));
    // A reference into found, which must therefore stay alive and unmoved until the reply has been
    // built.
    const chart::Template& tpl = found->tpl;

    // Keeps two cases apart: no list in the body leaves this unset, while an empty list gives a
    // set with nothing in it. The set also drops repeats, so "1000", "1000", "4000" becomes two
    // ids.
    std::optional<std::set<std::string>> selection;
    if (body->selected_account_ids) {
        selection.emplace(body->selected_account_ids->begin(), body->selected_account_ids->end());
    }

    auto applied = chart::apply_template_to_company(*state.pool, *company, tpl, found->origin, selection);
    // On failure the error goes out in place of the "applied" reply, so that status is sent only
    // once the call has succeeded.
    if (!applied) return fail(applied.error());

    OrderedJson reply = OrderedJson::object();
    reply["status"] = "applied";
    reply["template_id"] = tpl.id;
    reply["result"] = chart::to_json(*applied);
    return Response::json(200, json_text(reply));
}

}  // namespace

// The two reads use GET and need no company; applying is the one route here that writes, and it
// takes its company and template from a POST body.
Router build_coa_templates_router() {
    Router router;
    router.get("/", list_coa_templates);
    router.get("/{id}", get_coa_template);
    router.post("/apply", apply_coa_template);
    return router;
}

}  // namespace vorandel::api
