#pragma once
// Exchanges with servers outside the process over libcurl (a register, a rate service, a
// sign-in provider, an integration's service, the update manifest, an OCR service, the
// mail server). Every transfer goes through `perform`, so that none waits on a server
// with a database connection held and none lasts longer than its deadline as a whole.

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

namespace vorandel::api::outside {

// The server an exchange talks to, for logs and error texts: `what` followed by the host
// and port of `url` ("the company register api.kvk.nl:443"); the address's user, path
// and query are left out. `what` alone when the address does not read.
std::string name_server(std::string_view what, std::string_view url);

// The outcome of one transfer: libcurl's code and, unless CURLE_OK, the client's text
// (from its error buffer, else the code's description). A transfer stopped by a time-out
// says so naming the server: "<server> did not answer in time: " and the client's text.
struct Transfer {
    CURLcode code = CURLE_OK;
    std::string error;
    [[nodiscard]] bool ok() const { return code == CURLE_OK; }
};

// Performs the transfer set up on `curl` with `server` (see name_server):
// - first this thread's request connection goes back to the pool
//   (storage::ReleaseForOutside); a thread that holds any other connection, or runs a
//   write, is flagged there as the caller's fault;
// - the whole transfer ends at `deadline` (CURLOPT_TIMEOUT_MS), whatever limits for
//   connecting or each step the caller set inside it;
// - the transfer's error buffer is its own (a CURLOPT_ERRORBUFFER of the caller is
//   replaced).
Transfer perform(CURL* curl, const std::string& server, std::chrono::milliseconds deadline);

}  // namespace vorandel::api::outside
