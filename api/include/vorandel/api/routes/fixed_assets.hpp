#pragma once
// The fixed-asset routes of the annual-report router (/api/v1/annual-report): the asset
// register, the depreciation schedule and its booking, and the investment deduction.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Result<Response> list_fixed_assets_route(AppState& state, Request& request);       // GET /fixed-assets
Result<Response> create_fixed_asset_route(AppState& state, Request& request);      // POST /fixed-assets
Result<Response> update_fixed_asset_route(AppState& state, Request& request);      // PUT /fixed-assets/update
Result<Response> delete_fixed_asset_route(AppState& state, Request& request);      // DELETE /fixed-assets/delete
Result<Response> calculate_depreciation_route(AppState& state, Request& request);  // POST .../calculate-depreciation
Result<Response> post_depreciation_route(AppState& state, Request& request);       // POST .../post-depreciation
Result<Response> investment_deduction_route(AppState& state, Request& request);    // GET /fixed-assets/kia

}  // namespace vorandel::api
