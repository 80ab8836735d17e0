#pragma once
// The document store routes under /api/v1/documents: list, upload, download and delete.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_documents_router();

}  // namespace vorandel::api
