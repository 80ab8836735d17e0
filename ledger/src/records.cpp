/*
 * Translates four ledger enums to and from their names through one constant table each. to_string
 * uses the enum value as index, and from_names searches the table and casts the index back, so a
 * table's order must match the enumerators' values, starting at zero without gaps.
 */
#include "vorandel/ledger/records.hpp"

#include <array>

namespace vorandel {
namespace {

// The match is exact and case-sensitive: "Credit" at index 1 gives the enumerator with value 1,
// while "credit" gives nullopt.
template <class E, std::size_t N>
std::optional<E> from_names(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

constexpr std::array<std::string_view, 2> kDebitCredit = {"Debit", "Credit"};
constexpr std::array<std::string_view, 6> kJournalType = {"Opening", "Purchase", "Sales", "Bank", "Cash", "Memorial"};
constexpr std::array<std::string_view, 2> kAccountType = {"Balance", "ProfitLoss"};
constexpr std::array<std::string_view, 2> kPeriodStatus = {"Open", "Closed"};

}  // namespace

// `v` must be below the table size, since operator[] does no range check.
std::string_view to_string(DebitCredit v) { return kDebitCredit[static_cast<std::size_t>(v)]; }
std::string_view to_string(JournalType v) { return kJournalType[static_cast<std::size_t>(v)]; }
std::string_view to_string(AccountType v) { return kAccountType[static_cast<std::size_t>(v)]; }
std::string_view to_string(PeriodStatus v) { return kPeriodStatus[static_cast<std::size_t>(v)]; }

std::optional<DebitCredit> debit_credit_from(std::string_view t) { return from_names<DebitCredit>(kDebitCredit, t); }
std::optional<JournalType> journal_type_from(std::string_view t) { return from_names<JournalType>(kJournalType, t); }
std::optional<AccountType> account_type_from(std::string_view t) { return from_names<AccountType>(kAccountType, t); }
std::optional<PeriodStatus> period_status_from(std::string_view t) {
    return from_names<PeriodStatus>(kPeriodStatus, t);
}

}  // namespace vorandel
