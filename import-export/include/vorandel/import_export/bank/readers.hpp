#pragma once
// The three bank statement readers. Each returns a whole file or one Import error that
// names the line or element it could not read exactly; amounts are exact decimals.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vorandel/import_export/bank/statement.hpp"

namespace vorandel::bank {

// Largest statement file the readers accept (uploads are limited to the same size).
inline constexpr std::size_t kMaxStatementBytes = 256U * 1024U * 1024U;

// Takes a statement file as it is read, so that a large file is never held whole: each
// entry as soon as it is read, with the statement it belongs to (its account, name and
// currency set; its balances and dates not yet final), and each statement once its last
// entry has been read (its entries left empty, everything else final). A reader may hand
// over entries before it finds the fault that refuses the file: whoever receives them keeps
// nothing of a refused file. An error the receiver returns ends the reading with that error.
class StatementSink {
public:
    virtual ~StatementSink() = default;
    virtual Result<void> entry(const BankStatement& statement, BankEntry&& entry) = 0;
    virtual Result<void> statement(BankStatement&& statement) = 0;
};

// The readers below, handing the file over as it is read. Each refuses exactly what its
// parse_* counterpart refuses, with the same error, and hands over what that one returns.
Result<void> read_camt053(std::string_view bytes, StatementSink& sink);
Result<void> read_mt940(std::string_view text, StatementSink& sink);
struct BankCsvProfile;
Result<void> read_bank_csv(std::string_view text, const BankCsvProfile& profile, std::string_view account_iban,
                           StatementSink& sink);

// CAMT.053 (ISO 20022 XML, .001.02/.001.04/.001.08), in the encoding its XML declaration
// names. Namespaces are ignored; a document type declaration or entity declaration, and
// elements nested deeper than 256, are refused. Every amount is unsigned with a currency,
// the account's; indicators are CRDT or DBIT; opening balance plus the booked entries must
// give the closing balance where both are given (pending, future and information-only
// entries are read but stand outside it). An account is its IBAN or its other
// identification; a line's counterparty is the other party (the creditor of a debit, the
// debtor of a credit); its reference the creditor's reference; a batch has no single
// counterparty.
Result<BankStatementFile> parse_camt053(std::string_view bytes);

// MT940, plain or wrapped in {1:..}{4:..-} message blocks. A message ends at a closing line
// ("-", "-XXX", "-}"), the next :20: or the end of the file; it needs its account, opening
// and closing balance, and must reconcile. A page after a :62M: continues that statement
// through its :60M:; a file may end with today's open page, closed by :62M:. The currency is
// that of the balances. A line's date is its entry (booking) date, its value date kept
// beside it (a line without an entry date is booked within its message's days);
// counterparty and description come from the :86: sub-fields.
Result<BankStatementFile> parse_mt940(std::string_view text);
// The amount of a balance line, given the text after its five-character tag. A debit
// ("D") balance is negative.
Result<Decimal> parse_mt940_balance(std::string_view text);

struct BankCsvProfile {
    std::string id;
    std::string name;
    std::string description;
    char delimiter = ',';
    // Other separators the bank writes the same layout with: when the first line read holds
    // no `delimiter` outside quotes, the first of these it does hold is the file's separator.
    std::string other_delimiters;
    // Lines before the header (or, without one, before the data), such as a title line.
    std::size_t skip_lines = 0;
    // The character a field may be enclosed in, so that it holds the separator.
    char quote = '"';
    // '.' or ',' when the amounts group their thousands with it (the other is then the
    // decimal mark); 0 when they carry no thousands separator.
    char thousands_mark = 0;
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
// A leading UTF-8 byte-order mark is skipped. A counterparty account written as "BIC IBAN"
// gives the IBAN.
Result<BankStatementFile> parse_bank_csv(std::string_view text, const BankCsvProfile& profile,
                                         std::string_view account_iban);

// Reads `value` with a strftime-style pattern (%Y four digits, %y %m %d %e one or two,
// %b %%, literal characters; blanks match any run of blanks). The error is the reason
// ("trailing input", ...).
std::expected<Date, std::string> parse_date_pattern(std::string_view value, std::string_view pattern);

}  // namespace vorandel::bank
