/*
 * Renders a CoreError as text: a message, a message with its causes, a diagnostic form with quoted
 * fields, and the bare name of the case. Each function selects on the alternative held in value_.
 * The two visitors name every case in a lambda of its own, so a new alternative without one does
 * not compile, while the table in case_name has to be extended by hand.
 */
#include "vorandel/ledger/core_error.hpp"

#include <fmt/format.h>

#include "vorandel/ledger/text.hpp"

namespace vorandel {
namespace {

// Merges the call operators of several lambdas into one overload set, from which std::visit picks
// by argument type. Without the using declaration the inherited operators would be ambiguous.
template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

// Every lambda must return std::string, because std::visit demands one common result type.
// Internal is the exception in wording: its message has no prefix and its causes are left out
// here.
std::string CoreError::to_string() const {
    using namespace error_case;
    return std::visit(
        overloaded{
            [](const NotFound& e) { return fmt::format("Not found: {} with id '{}'", e.entity, e.id); },
            [](const AlreadyExists& e) { return fmt::format("Already exists: {} with id '{}'", e.entity, e.id); },
            [](const Validation& e) { return "Validation error: " + e.message; },
            [](const PeriodClosed& e) {
                return fmt::format("Period {} of year {} is closed - no mutations allowed", e.period, e.year);
            },
            [](const NotBalanced& e) {
                return fmt::format("Transaction not balanced: debit {} != credit {}", e.debit.to_string(),
                                   e.credit.to_string());
            },
            [](const AuthFailed& e) { return "Authentication failed: " + e.message; },
            [](const AccessDenied& e) { return "Access denied: " + e.message; },
            [](const RateLimited& e) { return "Too many requests: " + e.message; },
            [](const Storage& e) { return "Storage error: " + e.message; },
            [](const Import& e) { return "Import error: " + e.message; },
            [](const Export& e) { return "Export error: " + e.message; },
            [](const Internal& e) { return e.message; },
        },
        value_);
}

// Only Internal differs from to_string: message "a" with causes "b" and "c" gives "a: b: c", in
// stored order.
std::string CoreError::to_string_alternate() const {
    if (const auto* e = get<error_case::Internal>()) {
        std::string out = e->message;
        for (const auto& c : e->causes) out += ": " + c;
        return out;
    }
    return to_string();
}

std::string CoreError::diagnostic() const {
    using namespace error_case;
    return std::visit(
        overloaded{
            [](const NotFound& e) {
                // Doubled braces are fmt's escape for a literal brace. debug_quoted escapes quotes
                // and line breaks, so a field's text cannot be mistaken for the structure around
                // it.
                return fmt::format("NotFound {{ entity: {}, id: {} }}", debug_quoted(e.entity), debug_quoted(e.id));
            },
            [](const AlreadyExists& e) {
                return fmt::format("AlreadyExists {{ entity: {}, id: {} }}", debug_quoted(e.entity), debug_quoted(e.id));
            },
            [](const Validation& e) { return "Validation(" + debug_quoted(e.message) + ")"; },
            [](const PeriodClosed& e) { return fmt::format("PeriodClosed {{ year: {}, period: {} }}", e.year, e.period); },
            [](const NotBalanced& e) {
                // Totals are printed as plain numbers, without quotes.
                return fmt::format("NotBalanced {{ debit: {}, credit: {} }}", e.debit.to_string(), e.credit.to_string());
            },
            [](const AuthFailed& e) { return "AuthFailed(" + debug_quoted(e.message) + ")"; },
            [](const AccessDenied& e) { return "AccessDenied(" + debug_quoted(e.message) + ")"; },
            [](const RateLimited& e) { return "RateLimited(" + debug_quoted(e.message) + ")"; },
            [](const Storage& e) { return "Storage(" + debug_quoted(e.message) + ")"; },
            [](const Import& e) { return "Import(" + debug_quoted(e.message) + ")"; },
            [](const Export& e) { return "Export(" + debug_quoted(e.message) + ")"; },
            [](const Internal& e) {
                // Causes go inside the parentheses: Internal("a", caused by "b").
                std::string out = "Internal(" + debug_quoted(e.message);
                for (const auto& c : e.causes) out += ", caused by " + debug_quoted(c);
                return out + ")";
            },
        },
        value_);
}

// The names must stand in the order of the variant's alternatives, since index() is used directly
// as the position; reordering one without the other gives wrong names.
const char* CoreError::case_name() const {
    static constexpr const char* names[] = {"NotFound", "AlreadyExists", "Validation", "PeriodClosed",
                                            "NotBalanced", "AuthFailed", "AccessDenied", "RateLimited",
                                            "Storage", "Import", "Export", "Internal"};
    return names[value_.index()];
}

}  // namespace vorandel
