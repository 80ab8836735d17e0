#pragma once
// The one error type of the integrations framework and its providers. The full text
// goes to the log; a client only ever sees the stable message key of the error's kind.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api::integrations {

enum class IntegrationErrorKind : std::uint8_t {
    UnknownProvider,
    NotFound,
    InvalidCredentials,
    Crypto,
    Network,
    Provider,
    Config,
    Storage,
};

struct IntegrationError {
    IntegrationErrorKind kind = IntegrationErrorKind::Config;
    std::string detail;
    // Why an operation was refused, in the form of a message key with its parameters
    // ("error.period_closed|year=2024&period=3"); answered in the error's parameters as
    // `reason` beside them. Empty when the case's key says it all.
    std::string reason = {};

    static IntegrationError unknown_provider(std::string t) { return {IntegrationErrorKind::UnknownProvider, std::move(t)}; }
    static IntegrationError not_found(std::string t) { return {IntegrationErrorKind::NotFound, std::move(t)}; }
    static IntegrationError invalid_credentials(std::string t) {
        return {IntegrationErrorKind::InvalidCredentials, std::move(t)};
    }
    static IntegrationError crypto(std::string t) { return {IntegrationErrorKind::Crypto, std::move(t)}; }
    static IntegrationError network(std::string t) { return {IntegrationErrorKind::Network, std::move(t)}; }
    static IntegrationError provider(std::string t) { return {IntegrationErrorKind::Provider, std::move(t)}; }
    static IntegrationError config(std::string t) { return {IntegrationErrorKind::Config, std::move(t)}; }
    static IntegrationError storage(std::string t) { return {IntegrationErrorKind::Storage, std::move(t)}; }

    // This error with its reason.
    [[nodiscard]] IntegrationError because(std::string key_and_params) && {
        reason = std::move(key_and_params);
        return std::move(*this);
    }

    // "unknown provider: <detail>", "config invalid: <detail>", ... (log lines only).
    [[nodiscard]] std::string display() const;
    // "error.integrations.<case>": the only part a client or a stored run row sees.
    [[nodiscard]] std::string_view message_key() const;
    // The case name with its detail, for debugging.
    [[nodiscard]] std::string debug() const;
};

template <class T>
using IntegrationResult = std::expected<T, IntegrationError>;

// A database failure (a CoreError of the storage layer) as the Storage case with its text.
IntegrationError integration_error_from_storage(const CoreError& error);

// Logs the display text as a warning and answers the Validation error whose message is
// the case's key, which the API frame answers with status 400; a reason goes with it as
// the parameter `reason` (its key) and its own parameters.
CoreError map_integration_error_to_api_error(const IntegrationError& error);

}  // namespace vorandel::api::integrations
