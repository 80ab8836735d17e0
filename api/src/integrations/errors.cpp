/*
 * Renders integration errors from one table of texts indexed by kind, and converts them to and
 * from the core error type. A core failure comes in as an integration error of the storage kind.
 * On the way out an error is logged with its detail, then leaves as a validation error carrying
 * its message key and optional reason, without the detail.
 */
#include "vorandel/api/integrations/errors.hpp"

#include <spdlog/spdlog.h>

namespace vorandel::api::integrations {
namespace {

struct CaseText {
    const char* name;
    const char* prefix;
    const char* key;
};

const CaseText& case_text(IntegrationErrorKind kind) {
    // Rows are picked by the enumerator's numeric value with no bounds check, so their order must
    // match IntegrationErrorKind, and a new kind needs its row at the same position.
    static const CaseText kTexts[] = {
        {"UnknownProvider", "unknown provider: ", "error.integrations.unknown_provider"},
        {"NotFound", "integration not found: ", "error.integrations.not_found"},
        {"InvalidCredentials", "credentials invalid: ", "error.integrations.invalid_credentials"},
        {"Crypto", "encryption failed: ", "error.integrations.crypto"},
        {"Network", "network error: ", "error.integrations.network"},
        {"Provider", "provider returned error: ", "error.integrations.provider"},
        {"Config", "config invalid: ", "error.integrations.config"},
        {"Storage", "storage error: ", "error.integrations.storage"},
    };
    return kTexts[static_cast<std::size_t>(kind)];
}

}  // namespace

std::string IntegrationError::display() const { return case_text(kind).prefix + detail; }

std::string_view IntegrationError::message_key() const { return case_text(kind).key; }

std::string IntegrationError::debug() const { return std::string(case_text(kind).name) + "(\"" + detail + "\")"; }

IntegrationError integration_error_from_storage(const CoreError& error) {
    if (const auto* s = error.get<error_case::Storage>()) return IntegrationError::storage(s->message);
    return IntegrationError::storage(error.to_string());
}

CoreError map_integration_error_to_api_error(const IntegrationError& error) {
    spdlog::warn("{}", error.display());
    std::string message(error.message_key());
    // A refusal (a relation the company lacks, a closed period, a draft held by its
    // issue) is named in the answer's parameters: its own key as the reason, with its
    // parameters beside it.
    if (!error.reason.empty()) {
        // With key K, a reason "closed|year=5" gives "K|reason=closed&year=5". Without a bar,
        // substr takes the whole reason; a bar at the very end adds no dangling "&".
        const auto bar = error.reason.find('|');
        message += "|reason=" + error.reason.substr(0, bar);
        if (bar != std::string::npos && bar + 1 < error.reason.size()) message += "&" + error.reason.substr(bar + 1);
    }
    return CoreError::validation(message);
}

}  // namespace vorandel::api::integrations
