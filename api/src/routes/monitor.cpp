// GET /api/v1/monitor/status: one snapshot of the running installation, behind the
// system-wide gate `admin.settings`.

#include "vorandel/api/routes/monitor.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/permissions.hpp"
#include "vorandel/api/settings/settings.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {

namespace {

Result<Response> monitor_status(AppState& state, Request& request) {
    if (auto gate = require_global_permission(state, request, "admin.settings"); !gate) {
        return std::unexpected(gate.error());
    }
    return Response::json(200, json_text(settings::monitor_status(state)));
}

}  // namespace

Router build_monitor_router() { return Router{}.get("/status", monitor_status); }

}  // namespace vorandel::api
