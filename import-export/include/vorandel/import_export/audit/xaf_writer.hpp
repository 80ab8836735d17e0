#pragma once
// XAF 3.2 audit-file writer: one prepared document in, the file's UTF-8 text out. No
// database work and no choices about content: the lists are written in the order given,
// only the line count and the two totals of the transactions block are computed here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
};

struct XafExportTransaction {
    std::int64_t id = 0;
    std::string description;
    std::uint8_t period_number = 0;
    Date date{};
    std::vector<XafExportLine> lines;
};

struct XafExportJournal {
    std::string id;
    std::string description;
    JournalType journal_type = JournalType::Memorial;
    std::vector<XafExportTransaction> transactions;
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
    std::vector<XafExportJournal> journals;
};

// Appends the whole document to `out`. Text values are escaped (& < > ' ") and characters
// that XML 1.0 does not allow (most C0 controls, U+FFFE, U+FFFF, invalid UTF-8) are left
// out, so the file always parses; and it passes the XAF 3.2 schema:
// - texts are cut to their element's length, identifiers to 35 characters;
// - countries are written as ISO 3166 codes ("Nederland" gives NL); an optional country
//   that maps to none is left out;
// - amounts carry at most two decimals (half to even) and the totals add what is written;
// - a VAT code's account, or a line's relation, that the file does not list is left out;
//   a period the transactions use but the periods do not list is added;
// - no general ledger block without accounts.
// Refused with an Export error: a currency or company country outside the code lists,
// identifiers that are not unique in their first 35 characters, a line whose account the
// chart lacks, a date in year 0.
Result<void> write_xaf_document(std::string& out, const XafExportData& doc);

// A text without the characters XML 1.0 does not allow, cut to `max` characters.
std::string fitted_text(std::string_view text, std::size_t max);

// The escaped form of a text value, as the writer puts it between tags.
std::string escape_xaf_text(std::string_view text);

// "%Y-%m-%d", with a sign and at least four digits for a year outside 0..9999.
std::string format_xaf_date(const Date& date);

}  // namespace vorandel::audit
