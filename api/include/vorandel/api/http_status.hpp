#pragma once
// The status line text of an outside service's answer, as error messages quote it.

#include <string>

namespace vorandel::api {

// "404 Not Found"; a code without a standard reason phrase gives "<code> <unknown status code>".
std::string http_status_text(long code);

}  // namespace vorandel::api
