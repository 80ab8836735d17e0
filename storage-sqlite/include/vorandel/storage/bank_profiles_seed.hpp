#pragma once
// The bank CSV profiles built into every installation (table bank_profiles).

#include <array>
#include <optional>
#include <string_view>

#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

// One built-in CSV layout. Field positions count from 0.
struct BuiltinBankProfile {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::string_view delimiter;  // the separator, then any others the layout is also written with
    bool has_header;
    int date_column;
    std::string_view date_format;
    int amount_column;
    int description_column;
    std::optional<int> counterparty_name_column;
    std::optional<int> counterparty_iban_column;
    std::optional<int> reference_column;
    bool amount_is_signed;  // false: the direction comes from credit_debit_column
    std::optional<int> credit_debit_column;
    int skip_lines;                   // lines before the header, such as a title line
    std::string_view quote;           // the character a field may be quoted with
    std::string_view thousands_mark;  // "." or "," grouping the thousands of amounts; "" none
};

// The ten built-in profiles in seeding order.
extern const std::array<BuiltinBankProfile, 10> BUILTIN_BANK_PROFILES;

// INSERT OR IGNORE of every built-in profile with is_builtin 1, in list order, each
// statement on its own. A row with the same id, built-in or not, is left untouched.
// Stops at the first failing insert and returns that error.
Result<void> seed_bank_profiles(Pool& pool);

}  // namespace vorandel::storage
