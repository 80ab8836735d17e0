#pragma once
// XAF 3.2 audit-file writer: one prepared document in, the file's UTF-8 text out. No
// database work and no choices about content: the lists are written in the order given,
// only the line count and the two totals of the transactions block are computed here.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel::audit {

// The namespace URI of XAF 3.2 audit files.
inline constexpr std::string_view kXafNamespace = "http://www.auditfiles.nl/XAF/3.2";

struct XafExportRelation {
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

struct XafExportAccount {
    std::string id;
    std::string description;
    AccountType account_type = AccountType::Balance;
};

struct XafExportVatCode {
    std::string id;
    std::string description;
    std::optional<std::string> to_pay_account_id;
    std::optional<std::string> to_claim_account_id;
};

struct XafExportPeriod {
    std::uint8_t period_number = 0;
    std::string description;
    Date start_date{};
    Date end_date{};
};

// A line's amount in the currency of its booking when that is not the file's: the code
// and the amount (never negative, on the line's side), written as the line's currency
// element.
struct XafLineCurrency {
    std::string code;
    Decimal amount;
};

struct XafExportLine {
    std::int64_t line_nr = 0;
    std::string account_id;
    std::optional<std::string> doc_ref;
    Date effective_date{};
    std::string description;
    Decimal amount;
    DebitCredit debit_credit = DebitCredit::Debit;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;
    std::optional<XafLineCurrency> currency;
};

struct XafExportTransaction {
    std::int64_t id = 0;
    std::string description;
    std::uint8_t period_number = 0;
    Date date{};
    std::vector<XafExportLine> lines;
    // The number written in place of the id, for a transaction the file makes of part of a
    // booking (the opening's items in another currency); cut to 35 characters.
    std::optional<std::string> nr = std::nullopt;
};

struct XafExportJournal {
    std::string id;
    std::string description;
    JournalType journal_type = JournalType::Memorial;
    std::vector<XafExportTransaction> transactions;
};

// Whether `type` is a sub-ledger type an audit file knows (sbType): customers "CU",
// suppliers "SU", both "CS", another kind "ZZ".
inline bool xaf_subledger_type(std::string_view type) {
    return type == "CU" || type == "SU" || type == "CS" || type == "ZZ";
}

// A line of an opening sub-ledger: what one relation or invoice holds of its obLine's
// account, written as an obSbLine of the sub-ledger of its kind.
struct XafOpeningSubLine {
    std::string subledger;  // its sbType: "CU" customers, "SU" suppliers, "CS" both, "ZZ" other
    std::string description;
    Decimal amount;
    DebitCredit debit_credit = DebitCredit::Debit;
    std::optional<std::string> doc_ref;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;
};

// An account's whole opening amount (an obLine) and the sub-ledger lines that break it down.
struct XafOpeningLine {
    std::string account_id;
    Decimal amount;
    DebitCredit debit_credit = DebitCredit::Debit;
    std::vector<XafOpeningSubLine> sub_lines;
};

// The year's opening balance, written as the company's openingBalance.
struct XafExportOpening {
    Date date{};
    std::string description;
    std::vector<XafOpeningLine> lines;
};

struct XafExportData {
    std::int32_t fiscal_year = 0;
    Date start_date{};
    Date end_date{};
    std::string currency;
    Date date_created{};
    std::string software_desc;
    std::string software_version;
    std::string company_ident;
    std::string company_name;
    std::string tax_registration_country;
    std::string tax_reg_ident;
    Address company_address;
    std::vector<XafExportRelation> customers_suppliers;
    std::vector<XafExportAccount> accounts;
    std::vector<XafExportVatCode> vat_codes;
    std::vector<XafExportPeriod> periods;
    std::optional<XafExportOpening> opening_balance;
    std::vector<XafExportJournal> journals;
};

// Appends the whole document to `out`. Text values are escaped (& < > ' ") and characters
// that XML 1.0 does not allow (most C0 controls, U+FFFE, U+FFFF, invalid UTF-8) are left
// out, so the file always parses; and it passes the XAF 3.2 schema:
// - texts are cut to their element's length, identifiers to 35 characters;
// - countries are written as ISO 3166 codes ("Nederland" gives NL); an optional country
//   that maps to none is left out;
// - amounts carry at most two decimals (half to even) and the totals add what is written;
//   a line's foreign amount is written exactly, in a currency of the code list;
// - a VAT code's account, or a line's relation, that the file does not list is left out;
//   a period the transactions use but the periods do not list is added;
// - no general ledger block without accounts;
// - the opening balance's obLines are numbered from 1 in their order, its sub-ledger lines
//   grouped in one obSubledger per sbType (in the order the types first occur), numbered
//   from 1 across them, each naming the number of its obLine.
// Refused with an Export error: a currency or company country outside the code lists,
// identifiers that are not unique in their first 35 characters, a line or obLine whose
// account the chart lacks, a date in year 0, a line's currency outside the code list, a
// foreign amount finer than two decimals or a sub-ledger type the schema does not know.
Result<void> write_xaf_document(std::string& out, const XafExportData& doc);

// The same document written in steps, for one whose transactions are too many to hold:
// the caller hands the transactions over twice, in the same order, and may take the text
// out of `out` between any two steps.
//   1. open: checks the head and the lists of `doc` (its journals are not read);
//   2. count_journal for every journal that will be written, count_transaction for every
//      transaction: the checks the transactions must pass, and the line count and totals
//      that precede them;
//   3. write_head: everything up to and including those totals;
//   4. per journal start_journal, write_transaction for each of its transactions in the
//      order they were counted, end_journal;
//   5. finish.
// The file is what write_xaf_document writes for the same journals and transactions.
class XafStreamWriter {
public:
    // `doc` must outlive the writer; an Export error when its head or lists cannot be written.
    static Result<std::unique_ptr<XafStreamWriter>> open(std::string& out, const XafExportData& doc);

    Result<void> count_journal(const std::string& id);
    Result<void> count_transaction(const XafExportTransaction& t);
    void write_head();
    void start_journal(const XafExportJournal& j);
    void write_transaction(const XafExportTransaction& t);
    void end_journal();
    void finish();

private:
    XafStreamWriter(std::string& out, const XafExportData& doc);
    Result<void> plan_opening(const XafExportOpening& opening);
    void write_opening(const XafExportOpening& opening);

    std::string& out_;
    const XafExportData& doc_;
    std::string indent_;
    std::string currency_;
    std::string company_country_;
    std::unordered_set<std::string> relation_ids_;
    std::unordered_set<std::string> account_ids_;
    std::unordered_set<std::string> journal_ids_;
    std::unordered_set<std::uint8_t> period_numbers_;
    std::map<std::uint8_t, std::pair<Date, Date>> missing_periods_;  // number -> first and last date
    // The opening balance's sub-ledgers as written: type, totals and lines (obLine number, line).
    struct OpeningSubledger {
        std::string type;
        Decimal debit;
        Decimal credit;
        std::vector<std::pair<std::size_t, const XafOpeningSubLine*>> lines;
    };
    std::vector<OpeningSubledger> opening_subledgers_;
    Decimal opening_debit_;
    Decimal opening_credit_;
    std::uint64_t lines_count_ = 0;
    Decimal total_debit_;
    Decimal total_credit_;
};

// A text without the characters XML 1.0 does not allow, cut to `max` characters.
std::string fitted_text(std::string_view text, std::size_t max);

// The escaped form of a text value, as the writer puts it between tags.
std::string escape_xaf_text(std::string_view text);

// "%Y-%m-%d", with a sign and at least four digits for a year outside 0..9999.
std::string format_xaf_date(const Date& date);

}  // namespace vorandel::audit
