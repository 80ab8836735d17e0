#pragma once
// The mailbox routes under /api/v1/mailbox: the inbox list, dismissal, OCR processing
// and attachment download, the poll-now and connection test, and the filter rules.

#include "vorandel/api/router.hpp"

namespace vorandel::api {

Router build_mailbox_router();

}  // namespace vorandel::api
