#pragma once
// Audit files read in: XAF 3.2 and CLAIR documents become one ParsedAuditFile whose
// master data and bookings already carry the system's own types but no company yet.
// Readers are pure: no storage, no clock, one error and no partial result on a fault.
// XML is read with DTDs and entities refused: a DOCTYPE is skipped, nothing external is
// ever loaded, and any entity other than the predefined ones is a reading fault.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel::audit {

// Header of an XAF file, as read (fiscal year parsed, the rest text).
struct XafHeader {
    std::int32_t fiscalYear = 0;
    std::string startDate;
    std::string endDate;
    std::string curCode;
    std::string dateCreated;
    std::string softwareDesc;
    std::string softwareVersion;
};

struct ImportedAccount {
    std::string id;
    std::string description;
    AccountType account_type = AccountType::Balance;
    std::optional<std::string> category;
    std::optional<std::string> rgs_code;
};

struct ImportedJournal {
    std::string id;
    std::string description;
    JournalType journal_type = JournalType::Memorial;
};

// A line's amount in a currency other than the file's: its ISO 4217 code and the amount,
// never negative, on the line's side like the line's own amount.
struct ForeignAmount {
    std::string currency;
    Decimal amount;
};

struct ImportedTransactionLine {
    std::int64_t line_nr = 0;
    std::string account_id;
    std::optional<std::string> doc_ref;
    Date effective_date{};
    std::string description;
    Decimal amount;
    DebitCredit debit_credit = DebitCredit::Debit;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;
    std::optional<ForeignAmount> foreign;  // the file's currency element of the line
    // A line of the opening balance that stands for a sub-ledger line (an amount of one
    // relation or invoice, obSbLine) names it here as the file's messages do.
    std::optional<std::string> sub_ledger_line;
};

struct ImportedTransaction {
    std::int64_t id = 0;   // the file's number when it is a whole number, else 0
    std::string nr;        // the file's number as written (trimmed): the booking's reference to the file
    std::string journal_id;
    std::string description;
    std::uint8_t period_number = 0;
    Date date{};
    std::vector<ImportedTransactionLine> lines;
    // A booking whose every line carries an amount in one and the same other currency is a
    // booking in that currency: the currency, and the rate its lines imply (units of the
    // file's currency for one unit of it). Otherwise neither is set and the booking is in
    // the file's currency.
    std::optional<std::string> currency;
    std::optional<Decimal> exchange_rate;
};

struct ImportedRelation {
    std::string id;
    std::string name;
    std::optional<std::string> contact;
    std::optional<std::string> telephone;
    std::optional<std::string> fax;
    std::optional<std::string> email;
    std::optional<std::string> website;
    std::optional<std::string> commerce_nr;
    std::optional<std::string> tax_registration_country;
    std::optional<std::string> tax_ident;
    Address street_address;
    std::optional<Address> postal_address;
    std::vector<BankAccount> bank_accounts;
};

struct ImportedVatCode {
    std::string id;
    std::string description;
    std::optional<std::string> to_pay_account_id;
    std::optional<std::string> to_claim_account_id;
    // The percentage the file's transaction lines give this code, when they agree on one.
    std::optional<Decimal> rate;
};

struct ImportedPeriod {
    std::uint8_t period_number = 0;
    std::string description;
    Date start_date{};
    Date end_date{};
};

struct ParsedAuditFile {
    XafHeader header;
    std::string company_ident;
    std::string company_name;
    std::string tax_registration_country;
    std::string tax_reg_ident;
    std::vector<ImportedRelation> relations;
    std::vector<ImportedAccount> accounts;
    std::vector<ImportedVatCode> vat_codes;
    std::vector<ImportedPeriod> periods;
    std::vector<ImportedJournal> journals;
    std::vector<ImportedTransaction> transactions;  // all journals, in file order
    // The file's opening balance (company/openingBalance): a balanced booking in period 0
    // dated opBalDate, without a journal (the import places it in an opening journal). Its
    // sub-ledgers (obSubledgers) break an account's amount down per relation and invoice:
    // each of their lines is a line of the booking on the account of its obLine, in place
    // of that part of the obLine, whose rest stays on a line of its own.
    std::optional<ImportedTransaction> opening_balance;
    // The opening's sub-ledger lines in another currency (an obSbLine with a currency
    // element), per currency in the order the currencies first occur: a booking of period 0
    // in that currency beside the opening balance, dated as it is and numbered
    // "openingBalance <code>", holding each such line and, against it, a line on the same
    // account naming no relation or invoice, both at the sub-line's amounts. The opening
    // balance keeps that part of its obLine on the obLine's own line.
    std::vector<ImportedTransaction> opening_in_currencies;
    Decimal total_debit;
    Decimal total_credit;
    std::int64_t lines_count = 0;
};

// XAF 3.2 reader. Errors are Import with the texts "Failed to read XAF file: ...",
// "Not a valid XAF 3.2 file: ...", "XAF parse error: ..." and the conversion texts.
Result<ParsedAuditFile> parse_xaf_file(std::string_view bytes);

// CLAIR reader (the encoding the XML declaration names; UTF-8, or ISO-8859-1 for an
// undeclared file that is not UTF-8). Errors are Import, "CLAIR parse error: ..." and others.
Result<ParsedAuditFile> parse_clair_file(std::string_view bytes);

// Whether the decoded start of an upload names a CLAIR file.
bool is_clair_file(std::string_view head_text);

// Picks the reader by the first 2048 bytes of the upload and runs it.
Result<ParsedAuditFile> parse_audit_file(std::string_view bytes);

}  // namespace vorandel::audit
