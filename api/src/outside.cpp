/*
 * Builds a readable name for an outside server and runs one libcurl transfer under a deadline. The
 * caller keeps the handle and passes in the server's name, which perform puts into its timeout
 * message.
 */
#include "vorandel/api/outside.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "vorandel/storage/pool.hpp"

namespace vorandel::api::outside {

// Appends host and port but no path, query or credentials; a URL that does not parse leaves just
// `what`. An https URL without a port gives ":443".
std::string name_server(std::string_view what, std::string_view url) {
    std::string out(what);
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    const std::string text(url);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK) {
        return out;
    }
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return out;
    out += ' ';
    out += host;
    curl_free(host);
    char* port = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr) {
        out += ':';
        out += port;
        curl_free(port);
    }
    return out;
}

Transfer perform(CURL* curl, const std::string& server, std::chrono::milliseconds deadline) {
    std::array<char, CURL_ERROR_SIZE> error{};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error.data());
    // libcurl takes 0 as no time limit, so a deadline already used up becomes 1 ms.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, deadline.count())));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    Transfer out;
    {
        storage::ReleaseForOutside released(server);
        out.code = curl_easy_perform(curl);
    }
    // The buffer ends with this call but the handle lives on, so libcurl must let go of it here.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    if (out.code == CURLE_OK) return out;
    out.error = error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(out.code));
    if (out.code == CURLE_OPERATION_TIMEDOUT) out.error = server + " did not answer in time: " + out.error;
    return out;
}

}  // namespace vorandel::api::outside
