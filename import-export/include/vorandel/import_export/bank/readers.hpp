#pragma once
// The three bank statement readers. Each returns a whole file or one Import error.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vorandel/import_export/bank/statement.hpp"

namespace vorandel::bank {

// Largest statement file the readers accept (uploads are limited to the same size).
inline constexpr std::size_t kMaxStatementBytes = 25U * 1024U * 1024U;

// CAMT.053 (ISO 20022 XML, .001.02/.001.04/.001.08). Namespaces are ignored; a document
// type declaration or entity declaration is refused.
Result<BankStatementFile> parse_camt053(std::string_view bytes);

// MT940, plain or wrapped in {1:..}{4:..-} message blocks.
Result<BankStatementFile> parse_mt940(std::string_view text);
// The amount of a balance line, given the text after its five-character tag. A debit
// ("D") balance is negative.
Result<Decimal> parse_mt940_balance(std::string_view text);

struct BankCsvProfile {
    std::string id;
    std::string name;
    std::string description;
    char delimiter = ',';
    bool has_header = true;
    std::size_t date_column = 0;
    std::string date_format = "%Y-%m-%d";
    std::size_t amount_column = 1;
    std::size_t description_column = 2;
    std::optional<std::size_t> counterparty_name_column;
    std::optional<std::size_t> counterparty_iban_column;
    std::optional<std::size_t> reference_column;
    bool amount_is_signed = true;
    std::optional<std::size_t> credit_debit_column;
    bool is_builtin = false;
};

BankCsvProfile default_bank_csv_profile();
Result<BankStatementFile> parse_bank_csv(std::string_view text, const BankCsvProfile& profile,
                                         std::string_view account_iban);

// Reads `value` with a strftime-style pattern (%Y %y %m %d %e %b %%, literal characters;
// blanks match any run of blanks). The error is the reason ("trailing input", ...).
std::expected<Date, std::string> parse_date_pattern(std::string_view value, std::string_view pattern);

}  // namespace vorandel::bank
