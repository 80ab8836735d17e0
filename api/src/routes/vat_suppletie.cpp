// POST /api/v1/vat/suppletie/pdf: the worksheet of a supplementary return as a PDF
// download, built from the request body alone (no company data is read or written).

#include "vorandel/api/extract.hpp"
#include "vorandel/api/routes/vat.hpp"
#include "vorandel/api/vat/suppletie.hpp"

namespace vorandel::api {

Result<Response> export_suppletie_pdf(AppState& /*state*/, Request& request) {
    auto body = decode_json_body<vat::SuppletiePdfBody>(request);
    if (!body) return std::move(body.error());
    auto pdf = vat::build_suppletie_pdf(*body);
    if (!pdf) return std::unexpected(pdf.error());
    Response response;
    response.status = 200;
    response.body = std::move(*pdf);
    response.set_header("Content-Type", "application/pdf");
    response.set_header("Content-Disposition",
                        "attachment; filename=\"" + vat::suppletie_file_name(body->fiscal_year) + "\"");
    return response;
}

}  // namespace vorandel::api
