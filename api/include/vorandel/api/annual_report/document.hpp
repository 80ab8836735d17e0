#pragma once
// The annual-report document: applying a legal-form template to a company.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::annual_report {

struct AppliedTemplate {
    std::int64_t sections_created = 0;
    std::int64_t texts_created = 0;
};

// Writes the built-in template of `legal_form` (sections and texts) for the company.
// Validation for an unknown code; AlreadyExists "AnnualReportTemplate" when the company
// already has report sections. The existence test and the inserts run in one write
// transaction, so of two concurrent applies only one writes the template.
Result<AppliedTemplate> apply_annual_report_template(storage::Pool& pool, const std::string& company_id,
                                                     const std::string& legal_form);

}  // namespace vorandel::api::annual_report

#include <nlohmann/json_fwd.hpp>

#include "vorandel/api/annual_report/annual_report.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel::api::annual_report {

// The sign rule of a report group: debit minus credit, or credit minus debit.
enum class GroupSign { DebitPositive, CreditPositive };

// Writes the group object of `parent` into `out` and answers its unrounded totals.
Result<std::pair<Decimal, Decimal>> build_report_group(storage::Pool& pool, const std::string& company_id,
                                                       const std::string& parent, std::int32_t current_year,
                                                       std::int32_t previous_year, GroupSign sign,
                                                       nlohmann::ordered_json& out);

// Removes the account lines that the profit-and-loss exclusion rules match and rewrites
// the section and group totals from the lines that remain.
void apply_result_account_exclusions(nlohmann::ordered_json& group, const std::vector<ExclusionRule>& rules);

// Adds the year's result to the first section labelled "eigen vermogen" (letters A-Z
// taken as lower case) and rewrites the group totals.
void post_result_to_equity(nlohmann::ordered_json& group, const Decimal& result_current,
                           const Decimal& result_previous);

// The equity statement: one entry per stakeholder with the capital roll-forward.
Result<nlohmann::ordered_json> build_equity_statement(storage::Pool& pool, const std::string& company_id,
                                                      std::int32_t fiscal_year, const Decimal& result);

// The movement statement of the tangible fixed assets of the year.
Result<nlohmann::ordered_json> build_fixed_asset_schedule(storage::Pool& pool, const std::string& company_id,
                                                          std::int32_t fiscal_year);

// The whole annual-report document of one company and year.
Result<nlohmann::ordered_json> build_annual_report_data(storage::Pool& pool, const std::string& company_id,
                                                        std::int32_t fiscal_year, bool post_result_destination,
                                                        bool exclude_result_accounts);

// The local time in RFC 3339 with a numeric offset ("+00:00", never "Z").
std::string rfc3339_local_now();

// The printed form of an amount: Dutch grouping, two decimals cut off (not rounded),
// "-" for zero and parentheses for a negative value ("1.234.567,89", "(250,00)").
std::string format_report_amount(const Decimal& value);
// The same for an amount text of the document: a text that is no decimal prints "-".
std::string format_report_amount(std::string_view text);

// The printed annual report: its file name and the PDF bytes.
struct AnnualReportPdf {
    std::string file_name;
    std::string bytes;
};

// "jaarrekening-<year>-<company>.pdf", the company id reduced to [A-Za-z0-9._-] (any
// other byte becomes "_") so it stands safely inside a header value.
std::string annual_report_pdf_file_name(std::int32_t fiscal_year, std::string_view company_id);

// Assembles the document and lays it out as an A4 PDF.
Result<AnnualReportPdf> render_annual_report_pdf(storage::Pool& pool, const std::string& company_id,
                                                 std::int32_t fiscal_year, bool post_result_destination,
                                                 bool exclude_result_accounts);

}  // namespace vorandel::api::annual_report
