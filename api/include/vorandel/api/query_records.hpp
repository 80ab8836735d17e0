/*
 * Gives handlers typed access to the decoded query pairs of a request. decode_query
 * value-initialises a record, calls the matching describe_query to register each field with a
 * QueryDecoder, and only then lets run() convert the values; a failure comes back as a ready
 * refusal Response instead of a record. An optional field lets a handler tell an absent parameter
 * from a given one, while a plain field cannot show that difference. Fields are limited to the
 * types convert_query_value has an overload for.
 */
#pragma once
// The query-string records shared between route modules.

#include <cstdint>
#include <optional>
#include <string>

#include "vorandel/api/query.hpp"

namespace vorandel::api {

// An empty company_id means the decoder stored no value; the record itself picks no fallback
// company.
struct CompanyQuery {
    std::optional<std::string> company_id;
};
// Only registers fields: the decoder keeps references into q and writes through them in run(), so
// q must outlive that call. The function has to stay in the namespace of its record, because
// decode_query finds it by argument-dependent lookup.
void describe_query(QueryDecoder& d, CompanyQuery& q);

struct IdQuery {
    std::optional<std::string> id;
};
void describe_query(QueryDecoder& d, IdQuery& q);

struct CompanyIdQuery {
    std::optional<std::string> company_id;
    std::string id;
};
void describe_query(QueryDecoder& d, CompanyIdQuery& q);

struct EntityIdQuery {
    std::optional<std::string> id;
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, EntityIdQuery& q);

// The id is a number here, unlike the text ids above, so text such as "abc" fails in conversion
// and the handler never sees it.
struct UblQuery {
    std::optional<std::string> company_id;
    std::int64_t id{};
};
void describe_query(QueryDecoder& d, UblQuery& q);

struct OptionalYearQuery {
    std::optional<std::string> company_id;
    std::optional<std::int32_t> year;
};
void describe_query(QueryDecoder& d, OptionalYearQuery& q);

struct YearQuery {
    std::optional<std::string> company_id;
    std::int32_t year{};
};
void describe_query(QueryDecoder& d, YearQuery& q);

struct AccountantExportQuery {
    std::optional<std::string> company_id;
    std::int32_t year{};
    bool include_attachments{};
};
void describe_query(QueryDecoder& d, AccountantExportQuery& q);

struct XafImportQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> opening_balance_mode;
};
void describe_query(QueryDecoder& d, XafImportQuery& q);

struct AuditExportQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> format;
};
void describe_query(QueryDecoder& d, AuditExportQuery& q);

struct SearchQuery {
    std::string q;
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, SearchQuery& q);

struct FiscalYearQuery {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year{};
};
void describe_query(QueryDecoder& d, FiscalYearQuery& q);

struct OptionalFiscalYearQuery {
    std::optional<std::string> company_id;
    std::optional<std::int32_t> fiscal_year;
};
void describe_query(QueryDecoder& d, OptionalFiscalYearQuery& q);

struct LegalFormQuery {
    std::string legal_form;
};
void describe_query(QueryDecoder& d, LegalFormQuery& q);

struct MultiYearQuery {
    std::optional<std::string> company_id;
    std::optional<std::int32_t> fiscal_year;
    std::optional<std::int32_t> years;
};
void describe_query(QueryDecoder& d, MultiYearQuery& q);

// Both paging values are unsigned 32-bit: with page 0, page - 1 wraps to 4294967295, so handle 0
// before computing an offset.
struct ClientTransactionsQuery {
    std::optional<std::string> company_id;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> per_page;
    std::optional<std::string> filter;
};
void describe_query(QueryDecoder& d, ClientTransactionsQuery& q);

struct DashboardDataQuery {
    std::optional<std::string> company_id;
    // One undivided text; splitting it into separate ids is left to the code that reads the
    // record.
    std::string ids{};
};
void describe_query(QueryDecoder& d, DashboardDataQuery& q);

struct BudgetVarianceQuery {
    std::optional<std::string> company_id;
    std::int32_t year{};
    std::optional<std::string> account_id;
};
void describe_query(QueryDecoder& d, BudgetVarianceQuery& q);

// The two periods are converted independently, so nothing in the record guarantees that
// from_period is at most to_period.
struct ObWorksheetQuery {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year{};
    std::int64_t from_period{};
    std::int64_t to_period{};
};
void describe_query(QueryDecoder& d, ObWorksheetQuery& q);

struct OAuthCallbackQuery {
    std::string code;
    std::optional<std::string> state;
};
void describe_query(QueryDecoder& d, OAuthCallbackQuery& q);

// code and error are independent optionals, so the type allows both, either or neither; a reader
// must handle each case.
struct ConsentCallbackQuery {
    std::string state;
    std::optional<std::string> code;
    std::optional<std::string> error;
};
void describe_query(QueryDecoder& d, ConsentCallbackQuery& q);

struct AgingQuery {
    std::optional<std::string> company_id;
    std::optional<std::int32_t> fiscal_year;
    std::optional<std::string> type;
};
void describe_query(QueryDecoder& d, AgingQuery& q);

struct ComparisonQuery {
    std::optional<std::string> company_id;
    std::optional<std::int32_t> year1;
    std::optional<std::int32_t> year2;
};
void describe_query(QueryDecoder& d, ComparisonQuery& q);

struct BankParseQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> format;
    std::optional<std::string> account_iban;
};
void describe_query(QueryDecoder& d, BankParseQuery& q);

struct AnnualReportQuery {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year{};
    // Three states: absent, true and false. Testing the optional itself only asks whether a value
    // was given, so an explicit false still tests as true until it is dereferenced.
    std::optional<bool> post_result_destination;
    std::optional<bool> exclude_result_accounts;
};
void describe_query(QueryDecoder& d, AnnualReportQuery& q);

struct LiquidityForecastQuery {
    std::optional<std::string> company_id;
    // Unsigned, so no negative number of weeks can be held, whereas the signed payment_days can
    // carry one such as -5.
    std::optional<std::uint32_t> weeks;
    std::optional<std::int64_t> payment_days;
};
void describe_query(QueryDecoder& d, LiquidityForecastQuery& q);

struct ConfigExportQuery {
    std::optional<std::string> company_id;
    bool include_global_rules{};
};
void describe_query(QueryDecoder& d, ConfigExportQuery& q);

struct RevaluationQuery {
    std::optional<std::string> company_id;
    std::int32_t year{};
    // An 8-bit integer that can hold 0 to 255, so the type alone does not limit it to valid
    // periods. Streams print it as a character unless it is widened first.
    std::uint8_t period{};
    std::optional<std::string> as_of;
};
void describe_query(QueryDecoder& d, RevaluationQuery& q);

struct ScenarioListQuery {
    std::optional<std::string> parent_company_id;
};
void describe_query(QueryDecoder& d, ScenarioListQuery& q);

struct RatesQuery {
    std::optional<std::string> from;
};
void describe_query(QueryDecoder& d, RatesQuery& q);

struct InviteInfoQuery {
    std::string token;
};
void describe_query(QueryDecoder& d, InviteInfoQuery& q);

struct CountryQuery {
    std::optional<std::string> country;
};
void describe_query(QueryDecoder& d, CountryQuery& q);

struct KvkLookupQuery {
    std::optional<std::string> nr;
};
void describe_query(QueryDecoder& d, KvkLookupQuery& q);

struct BackupDownloadQuery {
    std::optional<std::string> filename;
};
void describe_query(QueryDecoder& d, BackupDownloadQuery& q);

struct CurrencyCodeQuery {
    std::optional<std::string> code;
};
void describe_query(QueryDecoder& d, CurrencyCodeQuery& q);

struct ForceQuery {
    // Value-initialised to false, so force is off unless decoding sets it.
    bool force{};
};
void describe_query(QueryDecoder& d, ForceQuery& q);

}  // namespace vorandel::api
