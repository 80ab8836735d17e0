#pragma once
// The payroll services (Employes, Loket, Nmbrs): one monthly payroll journal per run,
// stored as a "payroll.monthly" event with its draft booking. What the three share lives
// here: the account mapping, the month choice, the journal draft and the event row; and
// the small XML reader with which the Nmbrs SOAP answers are read.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/integrations/drafts.hpp"
#include "vorandel/api/integrations/provider.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::integrations {

// ---- account mapping ----

struct PayrollBookingConfig {
    std::string bruto_loon_account_id = "4100";
    std::string sociale_lasten_kosten_account_id = "4110";
    std::string pensioen_kosten_account_id = "4120";
    std::string vakantiegeld_kosten_account_id = "4130";
    std::string loonheffing_account_id = "1820";
    std::string pensioen_te_betalen_account_id = "1830";
    std::string netto_te_betalen_account_id = "1840";
    std::string vakantiegeld_reservering_account_id = "1850";
    std::string sociale_lasten_te_betalen_account_id = "1860";
    AutoConfirmMode auto_confirm_mode = AutoConfirmMode::Never;
};

// The nine account keys of the mapping, in the order of the journal's lines.
struct PayrollAccountField {
    const char* id;
    std::string PayrollBookingConfig::*account;
};
inline constexpr std::array<PayrollAccountField, 9> kPayrollAccountFields{{
    {"bruto_loon_account_id", &PayrollBookingConfig::bruto_loon_account_id},
    {"sociale_lasten_kosten_account_id", &PayrollBookingConfig::sociale_lasten_kosten_account_id},
    {"pensioen_kosten_account_id", &PayrollBookingConfig::pensioen_kosten_account_id},
    {"vakantiegeld_kosten_account_id", &PayrollBookingConfig::vakantiegeld_kosten_account_id},
    {"loonheffing_account_id", &PayrollBookingConfig::loonheffing_account_id},
    {"pensioen_te_betalen_account_id", &PayrollBookingConfig::pensioen_te_betalen_account_id},
    {"netto_te_betalen_account_id", &PayrollBookingConfig::netto_te_betalen_account_id},
    {"vakantiegeld_reservering_account_id", &PayrollBookingConfig::vakantiegeld_reservering_account_id},
    {"sociale_lasten_te_betalen_account_id", &PayrollBookingConfig::sociale_lasten_te_betalen_account_id},
}};

// The mapping from an integration's config object: absent keys take their defaults, other
// keys are ignored. None when the config is no object, an account key is not text, or
// `auto_confirm_mode` is not one of "never", "green_only", "always".
std::optional<PayrollBookingConfig> read_payroll_booking_config(const nlohmann::ordered_json& config);
PayrollBookingConfig default_payroll_booking_config();
// The mapping a sync of this config books with: as read, else the defaults.
PayrollBookingConfig payroll_booking_config_or_defaults(const nlohmann::ordered_json* config);

bool is_payroll_provider(std::string_view provider_id);
// A payroll integration is saved only with a mapping (as its syncs will read it) whose
// every account is in the company's chart: Validation "error.integrations.accounts_missing"
// with each missing mapping field as a parameter holding its account
// ("|bruto_loon_account_id=4100&loonheffing_account_id=1820"). Other providers pass.
Result<void> check_payroll_mapping_accounts(storage::Pool& pool, const std::string& company_id,
                                            std::string_view provider_id, const nlohmann::ordered_json& config);
// The draft issue of a line whose mapped account the chart lacks (the account was removed
// after the mapping was saved): "integrations.draft.issue.account_missing|field=...&account_id=...".
inline constexpr const char* kPayrollAccountMissingIssue = "integrations.draft.issue.account_missing";

// ---- the month ----

struct PayrollPeriod {
    std::int32_t year = 0;
    std::uint8_t month = 1;  // 1..12
    friend bool operator==(const PayrollPeriod&, const PayrollPeriod&) = default;
};

// The month after a cursor "YYYY-MM"; without a usable cursor the calendar month before
// `today` (UTC).
PayrollPeriod next_payroll_period(const std::optional<std::string>& cursor, std::chrono::year_month_day today);
PayrollPeriod next_payroll_period(const std::optional<std::string>& cursor);
// "2024-03"
std::string payroll_cursor_text(const PayrollPeriod& period);
// The administration identifier as configured, "-", the year, "-", the month ("4711-2024-03").
std::string payroll_external_id(std::string_view administration_id, const PayrollPeriod& period);

// ---- the journal ----

struct PayrollMonthTotals {
    Decimal gross_wages;
    Decimal employer_social_charges;
    Decimal employer_pension;
    Decimal holiday_pay_reservation;
    Decimal wage_tax;
    Decimal pension_total;
    Decimal net_payable;
    std::int32_t year = 0;
    std::uint32_t employee_count = 0;
    std::uint8_t month = 1;
};

// Appends the line unless both sides are zero. A negative amount (a correction month that
// takes back an overpayment) goes on the other side: a negative debit is a credit.
void push_payroll_line(std::vector<SuggestedLine>& lines, const std::string& account_id, const Decimal& debit,
                       const Decimal& credit, std::string description);
// The month's nine-line journal, dated on its last day; amounts as given, each on the side
// its sign says.
SuggestedBooking build_payroll_journal_draft(const PayrollMonthTotals& totals, const PayrollBookingConfig& mapping,
                                             std::string_view provider_id);

// Writes the month's "payroll.monthly" event with its draft (pending review; held with an
// issue for each line whose account the company's chart lacks) and answers
// the outcome of a fetched month: processed 1 when new, skipped 1 when stored before; the
// cursor moves to the month either way.
IntegrationResult<SyncOutcome> store_payroll_month(const ProviderContext& ctx, std::string_view provider_id,
                                                   std::string_view administration_id,
                                                   const PayrollMonthTotals& totals,
                                                   const PayrollBookingConfig& mapping, std::string payload);
// The outcome of a month the service does not have yet: nothing counted, the stored cursor
// kept, note "integrations.payroll.period_not_available".
SyncOutcome payroll_period_not_available(const ProviderContext& ctx);

// ---- reading the JSON services' figures ----

// A JSON text read as an exact decimal, a JSON number as its shortest round-trip
// decimal; a missing key, null, an empty text or a document that is no object is zero.
// A value that is no amount ("5.000,00", true, an object) is none: the caller refuses it.
std::optional<Decimal> json_decimal_field(const nlohmann::ordered_json& document, std::string_view key);
// A non-negative whole JSON number that fits 32 bits; anything else is zero.
std::uint32_t json_count_field(const nlohmann::ordered_json& document, std::string_view key);

// ---- the XML pull reader ----

enum class XmlEventKind : std::uint8_t { StartTag, EndTag, Text, End };

struct XmlEvent {
    XmlEventKind kind = XmlEventKind::End;
    std::string_view name;       // start and end tags: the qualified name
    std::string_view text;       // texts: trimmed, references not yet resolved
    bool self_closing = false;   // start tags written <name/>
};

// One forward pass over a document without building a tree. Comments, processing
// instructions, the XML declaration, CDATA sections and a document type declaration are
// stepped over (a DTD is never read, so its entities are never expanded); texts that are
// only white space are skipped. End tags must close the element that is open, and every
// element must be closed by the end. Errors are the reader's texts.
class XmlPullReader {
public:
    static constexpr std::size_t kMaxDocumentBytes = 16U * 1024U * 1024U;
    explicit XmlPullReader(std::string_view document) : doc_(document) {}
    std::expected<XmlEvent, std::string> next();

private:
    std::expected<void, std::string> skip_markup_declaration();
    std::expected<XmlEvent, std::string> read_tag();
    std::string_view doc_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;
    bool checked_size_ = false;
};

// The five predefined entities and numeric character references resolved; any other
// reference, or an "&" that starts none, is an error.
std::expected<std::string, std::string> xml_unescape(std::string_view raw);

// ---- Nmbrs ----

// "&", "<", ">", the double quote and the apostrophe as their entities.
std::string xml_escape_text(std::string_view text);
// The SOAP 1.1 envelope with the user name and token in the AuthHeader; the operation
// body goes in unchanged.
std::string build_nmbrs_soap_envelope(std::string_view username, std::string_view token, std::string_view operation,
                                      std::string_view body);

struct NmbrsJournalAnswer {
    bool has_journal = false;
    PayrollMonthTotals totals;  // year and month not set
};
// The journal read whole: every entry of a component added up, the employees counted by
// the `EmployeeId`s the entries name (else the `EmployeeCount` the journal gives). Provider
// "parse XML: ..." for a malformed document, "XML unescape: ..." for a bad reference, and a
// refusal naming the fault for a SOAP fault, a journal that names none of the month's
// totals, or entries that cannot be told apart (a component twice for the same employee or
// for entries that name none, an entry without an employee beside entries with one, a
// figure outside any entry or beside entries of its own journal).
IntegrationResult<NmbrsJournalAnswer> read_nmbrs_journal(std::string_view xml);

// ---- the providers ----

ProviderPtr make_employes_provider();
ProviderPtr make_loket_provider();
ProviderPtr make_nmbrs_provider();

}  // namespace vorandel::api::integrations
