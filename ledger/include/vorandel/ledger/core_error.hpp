#pragma once
// The one error type of the system and the Result alias every module returns.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorandel/ledger/decimal.hpp"

namespace vorandel {

namespace error_case {
struct NotFound { std::string entity; std::string id; };
struct AlreadyExists { std::string entity; std::string id; };
struct Validation { std::string message; };
struct PeriodClosed { std::int32_t year; std::uint8_t period; };
struct NotBalanced { Decimal debit; Decimal credit; };
struct AuthFailed { std::string message; };
struct AccessDenied { std::string message; };
struct RateLimited { std::string message; };
struct Storage { std::string message; };
struct Import { std::string message; };
struct Export { std::string message; };
// A general error: its own text and an optional chain of causes (outermost first).
struct Internal { std::string message; std::vector<std::string> causes; };
}  // namespace error_case

class CoreError {
public:
    using Value = std::variant<error_case::NotFound, error_case::AlreadyExists, error_case::Validation,
                               error_case::PeriodClosed, error_case::NotBalanced, error_case::AuthFailed,
                               error_case::AccessDenied, error_case::RateLimited, error_case::Storage,
                               error_case::Import, error_case::Export, error_case::Internal>;

    CoreError(Value v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, CoreError> && !std::is_same_v<std::remove_cvref_t<T>, Value> &&
                 std::is_constructible_v<Value, T>)
    CoreError(T&& c) : value_(std::forward<T>(c)) {}  // NOLINT(google-explicit-constructor)

    static CoreError not_found(std::string entity, std::string id) {
        return error_case::NotFound{std::move(entity), std::move(id)};
    }
    static CoreError already_exists(std::string entity, std::string id) {
        return error_case::AlreadyExists{std::move(entity), std::move(id)};
    }
    static CoreError validation(std::string m) { return error_case::Validation{std::move(m)}; }
    static CoreError period_closed(std::int32_t year, std::uint8_t period) {
        return error_case::PeriodClosed{year, period};
    }
    static CoreError not_balanced(Decimal debit, Decimal credit) { return error_case::NotBalanced{debit, credit}; }
    static CoreError auth_failed(std::string m) { return error_case::AuthFailed{std::move(m)}; }
    static CoreError access_denied(std::string m) { return error_case::AccessDenied{std::move(m)}; }
    static CoreError rate_limited(std::string m) { return error_case::RateLimited{std::move(m)}; }
    static CoreError storage(std::string m) { return error_case::Storage{std::move(m)}; }
    static CoreError import(std::string m) { return error_case::Import{std::move(m)}; }
    static CoreError export_(std::string m) { return error_case::Export{std::move(m)}; }
    static CoreError internal(std::string m, std::vector<std::string> causes = {}) {
        return error_case::Internal{std::move(m), std::move(causes)};
    }

    [[nodiscard]] const Value& value() const { return value_; }
    template <class T>
    [[nodiscard]] bool is() const { return std::holds_alternative<T>(value_); }
    template <class T>
    [[nodiscard]] const T* get() const { return std::get_if<T>(&value_); }

    // The text users and most log lines see ("Not found: Relation with id 'R1'").
    [[nodiscard]] std::string to_string() const;
    // The Internal case with its causes, each after ": "; other cases as to_string().
    [[nodiscard]] std::string to_string_alternate() const;
    // Structural form for log lines (PeriodClosed { year: 2024, period: 3 }).
    [[nodiscard]] std::string diagnostic() const;
    // The case name (NotFound, Validation, ...).
    [[nodiscard]] const char* case_name() const;

    // Where a refusal was met when it was met inside a larger whole, such as one booking of
    // an audit file named by the file's journal and number: name and value pairs that the
    // reply adds, in order, to the refusal's own parameters.
    using Place = std::vector<std::pair<std::string, std::string>>;
    CoreError& at(std::string name, std::string value) {
        place_.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    [[nodiscard]] const Place& place() const { return place_; }

private:
    Value value_;
    Place place_;
};

template <class T>
using Result = std::expected<T, CoreError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

}  // namespace vorandel
