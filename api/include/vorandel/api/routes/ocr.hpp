#pragma once
// The receipt-reading routes under /api/v1/ocr: the status of the OCR program, the
// extraction of a booking proposal from an uploaded receipt, and the learned supplier
// rules (learn, list, delete, dismiss).

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_ocr_router();

}  // namespace vorandel::api
