#pragma once
// Custom reports: the layout a bookkeeper designs (rows, columns, measure, filter, sort,
// insights), its stored JSON form, the one-statement engine that evaluates it, and the
// saved reports of a company. Every function works on the company its caller settled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/storage/pool.hpp"


namespace vorandel::api::custom_reports {

enum class Granularity : std::uint8_t { Month, Quarter, Year };

struct RowSpec {
    enum class Kind : std::uint8_t { Account, AccountGroup, Dimension, Journal } kind = Kind::Account;
    std::uint8_t level = 0;    // AccountGroup
    std::string dimension_id;  // Dimension
};

struct ColumnSpec {
    enum class Kind : std::uint8_t { Total, Period, Comparison, PeriodComparison } kind = Kind::Total;
    Granularity granularity = Granularity::Month;  // Period, PeriodComparison
    std::int32_t current_year = 0;                 // Comparison, PeriodComparison
    std::int32_t previous_year = 0;
    bool include_variance = false;
};

enum class Measure : std::uint8_t { DebitMinusCredit, CreditMinusDebit, DebitTotal, CreditTotal, LineCount };

struct DateRange {
    std::string from;
    std::string to;
};

struct DimensionFilter {
    std::string dimension_id;
    std::vector<std::string> value_ids;
};

struct ReportFilter {
    std::optional<std::pair<std::string, std::string>> account_range;
    std::optional<std::vector<std::string>> account_ids;
    std::optional<std::vector<std::string>> journal_ids;
    std::optional<DateRange> date_range;
    std::optional<std::vector<std::string>> relation_ids;
    std::vector<DimensionFilter> dimension_filters;
};

enum class SortBy : std::uint8_t { Label, Total, Code };
enum class SortDirection : std::uint8_t { Asc, Desc };
struct SortSpec {
    SortBy by = SortBy::Label;
    SortDirection direction = SortDirection::Asc;
};

struct InsightConfig {
    bool enabled = false;
    double percent_threshold = 20.0;
    double amount_threshold = 100.0;
    std::uint32_t top_n = 5;
};

struct ReportConfig {
    RowSpec rows;
    ColumnSpec columns;
    Measure measure = Measure::DebitMinusCredit;
    ReportFilter filter;
    SortSpec sort;
    InsightConfig insights;
};

// Caps on what one evaluation may produce or bind.
inline constexpr std::size_t kMaxColumns = 400;
inline constexpr std::size_t kMaxRows = 5000;
inline constexpr std::size_t kMaxFilterValues = 1000;

// Reads a layout as a member of a request body (found by the body decoders).
json::Status decode_record(json::Reader& r, ReportConfig& out);
// Reads a layout (request member or stored text); the failure text names the faulty member.
Result<ReportConfig> parse_report_config(std::string_view text);
// The written (stored) form: compact JSON, all six members in order.
std::string report_config_to_json(const ReportConfig& config);
// The message key of the first failing rule, or none.
std::optional<std::string> validate_report_config(const ReportConfig& config);

struct ReportColumn {
    enum class Kind : std::uint8_t { Condition, Difference, Percentage } kind = Kind::Condition;
    std::string label;
    std::string condition;  // Condition: SQL on t.date, built from integers only
    std::size_t a = 0;      // Difference / Percentage: current column
    std::size_t b = 0;      // previous column
};

struct ReportRow {
    std::string code;
    std::string label;
    std::vector<Decimal> cells;
};

struct Insight {
    std::string row_code;
    std::string row_label;
    std::string period_label;
    Decimal current;
    Decimal previous;
    Decimal delta;
    std::optional<Decimal> pct;
    std::string sentence_nl;
    std::string direction;
};

struct ReportResult {
    std::vector<std::string> columns;
    std::vector<ReportRow> rows;
    std::vector<Decimal> totals;
    std::vector<Insight> insights;
};

std::pair<std::string, std::string> report_date_range(const ReportConfig& config);
std::vector<ReportColumn> build_report_columns(const ColumnSpec& spec, std::string_view from, std::string_view to);
// (current - previous) / |previous| * 100, exact; the largest decimal when previous is zero.
Result<Decimal> percent_change(const Decimal& current, const Decimal& previous);
void sort_rows_by_total(std::vector<ReportRow>& rows, const std::vector<ReportColumn>& columns, SortDirection direction);
Result<std::vector<Insight>> generate_insights(const ColumnSpec& spec, const std::vector<ReportColumn>& columns,
                                               const std::vector<ReportRow>& rows, const InsightConfig& insights);

// The one statement that reads a layout's lines: row code and label, side and amount in
// the base currency (the base amount when the line has one, else its amount, as every
// other report counts it), then per condition column 1 when the line belongs to it;
// `params` in binding order. The cells are summed from its rows with exact decimals (the
// stored amounts are decimal text).
struct ReportStatement {
    std::string sql;
    std::vector<std::string> params;
};
ReportStatement report_lines_statement(const std::string& company, const ReportConfig& config,
                                       const std::vector<ReportColumn>& columns, std::string_view from,
                                       std::string_view to);

// Validates and evaluates one layout over the company's posted lines.
Result<ReportResult> evaluate_custom_report(storage::Pool& pool, const std::string& company, const ReportConfig& config);

// The JSON reply of a result (columns, rows, totals, insights).
std::string report_result_json(const ReportResult& result);

// ---- saved reports ----
struct NewSavedReport {
    std::string name;
    std::optional<std::string> description;
    std::string report_type = "ledger";
    std::string visibility = "private";
    std::optional<std::string> owner_user_id;
    ReportConfig config;
    std::string chart_type = "none";
    bool pinned_dashboard = false;
};

struct SavedReportChange {
    std::string id;
    std::optional<std::string> name;
    bool description_given = false;
    std::optional<std::string> description;
    std::optional<std::string> visibility;
    std::optional<ReportConfig> config;
    std::optional<std::string> chart_type;
    std::optional<bool> pinned_dashboard;
};

Result<void> validate_chart_type(std::string_view chart_type);

// JSON texts of the API's saved-report shapes.
Result<std::string> list_saved_reports_json(storage::Pool& pool, const std::string& company);
Result<std::string> get_saved_report_json(storage::Pool& pool, const std::string& company, const std::string& id);
Result<std::string> create_saved_report(storage::Pool& pool, const std::string& company, NewSavedReport report);
Result<void> update_saved_report(storage::Pool& pool, const std::string& company, const SavedReportChange& change);
Result<void> delete_saved_report(storage::Pool& pool, const std::string& company, const std::string& id);
// The stored layout of one report, with the run's dates applied.
Result<ReportConfig> load_saved_report_config(storage::Pool& pool, const std::string& company, const std::string& id,
                                              const std::optional<std::string>& date_from,
                                              const std::optional<std::string>& date_to);

// Dashboard widgets: every pinned report (newest change first) when `ids` is none, else
// the named reports in list order (unknown ids skipped). Each widget carries its result
// or its error text. Answers the JSON object with "items".
inline constexpr std::size_t kMaxDashboardIds = 50;
Result<std::string> dashboard_widgets_json(storage::Pool& pool, const std::string& company,
                                           const std::optional<std::vector<std::string>>& ids);

}  // namespace vorandel::api::custom_reports

