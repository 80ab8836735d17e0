/*
 * Holds the bookkeeping data that the services and stores hand to one another, as aggregates that
 * check nothing themselves. Records refer to each other by id text within one company_id, so
 * holding an id does not prove that the record it names exists. A Transaction carries its own
 * lines, and its fiscal_year and period_number pick the FiscalPeriod whose status decides whether
 * a guarded write goes through. Paged lists are asked for with ListParams and answered with
 * PaginatedResult.
 */
#pragma once
// The bookkeeping records passed around the whole system. Plain values; their JSON
// forms live in records_json.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel {

enum class DebitCredit : std::uint8_t { Debit, Credit };
enum class JournalType : std::uint8_t { Opening, Purchase, Sales, Bank, Cash, Memorial };
enum class AccountType : std::uint8_t { Balance, ProfitLoss };
enum class PeriodStatus : std::uint8_t { Open, Closed };

// Case names, exactly as stored and sent.
std::string_view to_string(DebitCredit v);
std::string_view to_string(JournalType v);
std::string_view to_string(AccountType v);
std::string_view to_string(PeriodStatus v);
// Exact, case-sensitive reading of a case name.
std::optional<DebitCredit> debit_credit_from(std::string_view text);
// Text that matches no case name gives nullopt: "Memorial" is read, "memorial" is not. Renaming a
// case would leave values stored under the old name unreadable.
std::optional<JournalType> journal_type_from(std::string_view text);
std::optional<AccountType> account_type_from(std::string_view text);
std::optional<PeriodStatus> period_status_from(std::string_view text);

struct Journal {
    std::string company_id;
    std::string id;
    std::string description;
    JournalType journal_type = JournalType::Memorial;
};

// Carries no company or transaction id, since a line belongs to the Transaction that holds it;
// replacing that transaction replaces all its lines.
struct TransactionLine {
    std::int64_t line_nr = 0;
    std::string account_id;
    std::optional<std::string> doc_ref;
    Date effective_date{};
    std::string description;
    Decimal amount;
    DebitCredit debit_credit = DebitCredit::Debit;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;
    std::optional<Decimal> base_amount;
};

struct Transaction {
    std::string company_id;
    // Ignored on insert, where the store draws a new number and returns it; on update it names,
    // together with company_id, the row to rewrite.
    std::int64_t id = 0;
    std::string journal_id;
    std::string description;
    std::uint8_t period_number = 0;
    std::int32_t fiscal_year = 0;
    Date date{};
    std::vector<TransactionLine> lines;
    std::optional<std::string> currency;
    std::optional<Decimal> exchange_rate;
    // An update keeps the stored value, so a change made here is not written by it.
    std::optional<std::int64_t> reverses_id;
    // The number the booking had in the file it was imported from (an audit file's
    // transaction number); set by the import, kept as stored when the booking changes.
    std::optional<std::string> source_ref;
};

struct FiscalPeriod {
    std::string company_id;
    std::int32_t fiscal_year = 0;
    // Runs from 1 to 12 in generated years and counts from the company's start month, not from
    // January: with a start in April, period 10 is January.
    std::uint8_t period_number = 0;
    std::string description;
    Date start_date{};
    Date end_date{};
    PeriodStatus status = PeriodStatus::Open;
};

struct LedgerAccount {
    std::string company_id;
    std::string id;
    std::string description;
    // Cannot be changed while a closed fiscal year has posted lines on the account.
    AccountType account_type = AccountType::Balance;
    std::optional<std::string> category;
    std::optional<std::string> rgs_code;
};

// Computed from the posted lines of one fiscal year, optionally up to and including a given
// period.
struct AccountBalance {
    std::string account_id;
    std::string description;
    AccountType account_type = AccountType::Balance;
    Decimal debit;
    Decimal credit;
    Decimal balance;
};

struct Address {
    std::string street;
    std::string city;
    std::string postal_code;
    std::string country;
};

struct BankAccount {
    std::string account_nr;
    std::optional<std::string> bank_id;
};

struct Relation {
    std::string company_id;
    std::string id;
    std::string name;
    std::optional<std::string> contact;
    std::optional<std::string> telephone;
    std::optional<std::string> fax;
    std::optional<std::string> email;
    std::optional<std::string> website;
    std::optional<std::string> commerce_nr;
    std::string tax_registration_country;
    std::optional<std::string> tax_ident;
    Address street_address;
    std::optional<Address> postal_address;
    std::vector<BankAccount> bank_accounts;
};

struct VatCode {
    std::string company_id;
    std::string id;
    std::string description;
    Decimal rate;
    std::optional<std::string> to_pay_account_id;
    std::optional<std::string> to_claim_account_id;
};

struct VatRatePeriod {
    std::optional<std::int64_t> id;
    std::string company_id;
    std::string vat_code_id;
    Decimal rate;
    Date valid_from{};
    std::optional<Date> valid_to;
    std::optional<std::string> description;
};

template <class T>
struct PaginatedResult {
    std::vector<T> items;
    // Counts the matches over all pages, not items.size(): with 120 matches and 50 per page, page
    // 3 holds 20 items and total stays 120.
    std::int64_t total = 0;
    std::uint32_t page = 1;
    std::uint32_t per_page = 0;
};

// The page request of the paged store lists.
struct ListParams {
    std::optional<std::string> sort_by;
    // Each list reads this its own way: transactions ascend only for exactly "asc", while accounts
    // descend for "desc".
    std::optional<std::string> sort_dir;
    std::uint32_t page = 1;
    std::uint32_t per_page = 50;
};

}  // namespace vorandel
