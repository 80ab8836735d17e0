#pragma once
// Bank statement model shared by the CAMT.053, MT940 and bank CSV readers and the line
// matcher. Plain values: built by a reader, completed by the matcher, written as JSON.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel::bank {

enum class SourceFormat { Camt053, Mt940, Csv };
enum class CreditDebit { Credit, Debit };

const char* to_string(SourceFormat f);
const char* to_string(CreditDebit cd);

struct BankEntry {
    std::optional<std::string> entry_id;
    Date date{};
    std::optional<Date> value_date;
    Decimal amount;
    CreditDebit credit_debit = CreditDebit::Credit;
    std::optional<std::string> counterparty_name;
    std::optional<std::string> counterparty_iban;
    std::optional<std::string> counterparty_bic;
    std::string description;
    std::optional<std::string> reference;
    std::optional<std::string> transaction_type;
    std::optional<std::string> matched_relation_id;
    std::optional<std::string> matched_account_id;
    float match_confidence = 0.0F;
    bool booked = false;
    std::optional<std::string> matched_invoice_ref;
    std::optional<std::string> match_open_item_reason;
    // The line's own record as its bank wrote it, whatever the reader made of it: MT940 its
    // :61: line and the :86: lines after it, CAMT.053 its Ntry element, CSV its row (lines
    // joined by line feeds, without their line endings). Staging identifies the line by it;
    // it is not written as JSON.
    std::string record;
};

struct BankStatement {
    std::string account_iban;
    std::optional<std::string> account_name;
    std::string currency = "EUR";
    Decimal opening_balance;
    Decimal closing_balance;
    std::optional<Date> from_date;
    std::optional<Date> to_date;
    std::vector<BankEntry> entries;
};

struct BankStatementFile {
    std::vector<BankStatement> statements;
    SourceFormat source_format = SourceFormat::Csv;
};

// JSON text of the records, keys in field order. `matched_invoice_ref` and
// `match_open_item_reason` are left out when absent; other absent optionals are null.
std::string bank_entry_json(const BankEntry& e);
std::string bank_statement_json(const BankStatement& s);
std::string bank_statement_file_json(const BankStatementFile& f);

}  // namespace vorandel::bank
