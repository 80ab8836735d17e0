#pragma once
// The routes of the turnover-tax return under /api/v1/vat (codes, rate periods, box
// mapping, worksheet, filing status, intra-community listing, supplementary return
// PDF) and of the small-business scheme under /api/v1/kor.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_vat_router();
Router build_kor_router();

// POST /api/v1/vat/suppletie/pdf (mounted by build_vat_router).
Result<Response> export_suppletie_pdf(AppState& state, Request& request);

}  // namespace vorandel::api
