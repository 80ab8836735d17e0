// POST /api/v1/demo/seed: fills a company with the demonstration administration.

#include "vorandel/api/routes/demo.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/companies/demo.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

// Both fields may be left out. wipe_existing then stays false, so existing data is wiped only on
// an explicit request.
struct SeedBody {
    std::optional<std::string> company_id;
    bool wipe_existing = false;
};
json::Status decode_record(json::Reader& r, SeedBody& out) {
    return json::RecordDecoder(r, "SeedBody")
        .optional("company_id", out.company_id)
        .with_default("wipe_existing", out.wipe_existing, false)
        .run();
}

Result<Response> seed_demo(AppState& state, Request& request) {
    auto body = decode_json_body<SeedBody>(request);
    if (!body) return std::move(body.error());
    // This permission is global and not tied to the target company. The user it yields is kept,
    // since the seeding call needs it.
    auto user = require_global_permission(state, request, "admin.settings");
    if (!user) return fail(std::move(user.error()));
    // The second gate: the caller must also have access to the company named in the body. Both
    // gates have to pass before seeding starts.
    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return fail(std::move(company.error()));
    auto counts = companies::seed_demo_company(*state.pool, *company, body->wipe_existing, *user);
    if (!counts) return fail(std::move(counts.error()));
    Json reply = Json::object();
    reply["status"] = "seeded";
    // Reports the company the guard settled, which tells a caller who named none where the data
    // went.
    reply["company_id"] = *company;
    reply["accounts"] = counts->accounts;
    reply["journals"] = counts->journals;
    reply["relations"] = counts->relations;
    reply["transactions"] = counts->transactions;
    reply["templates"] = counts->templates;
    return Response::json(200, json_text(reply));
}

}  // namespace

// Seeding changes data, so it is offered as a POST only.
Router build_demo_router() {
    Router r;
    r.post("/seed", seed_demo);
    return r;
}

}  // namespace vorandel::api
