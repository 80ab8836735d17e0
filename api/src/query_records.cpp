/*
 * States for each query record which parameters it takes and whether they may be missing. Every
 * function binds names to members of the record it is given, and QueryDecoder::run() writes the
 * values later, so the record must outlive the decoder's run. The order of the calls matters only
 * for errors: of several missing required fields, the first one described is named. Where
 * `company_id` is optional, its absence is no refusal here and is left to the handler.
 */
#include "vorandel/api/query_records.hpp"

namespace vorandel::api {

void describe_query(QueryDecoder& d, CompanyQuery& q) { d.optional("company_id", q.company_id); }

void describe_query(QueryDecoder& d, IdQuery& q) { d.optional("id", q.id); }

// Unlike IdQuery and EntityIdQuery, this record insists on `id`: leaving it out is refused with
// "missing field `id`" before a handler sees the request.
void describe_query(QueryDecoder& d, CompanyIdQuery& q) { d.optional("company_id", q.company_id).required("id", q.id); }

void describe_query(QueryDecoder& d, EntityIdQuery& q) { d.optional("id", q.id).optional("company_id", q.company_id); }

void describe_query(QueryDecoder& d, UblQuery& q) { d.optional("company_id", q.company_id).required("id", q.id); }

// A missing year passes here, while YearQuery below refuses it; handlers of this record must cope
// with no year being given.
void describe_query(QueryDecoder& d, OptionalYearQuery& q) { d.optional("company_id", q.company_id).optional("year", q.year); }

void describe_query(QueryDecoder& d, YearQuery& q) { d.optional("company_id", q.company_id).required("year", q.year); }

// Attachments are included unless the request says otherwise: a query with just `year` decodes
// with include_attachments set to true.
void describe_query(QueryDecoder& d, AccountantExportQuery& q) { d.optional("company_id", q.company_id).required("year", q.year).with_default("include_attachments", q.include_attachments, true); }

void describe_query(QueryDecoder& d, XafImportQuery& q) { d.optional("company_id", q.company_id).optional("opening_balance_mode", q.opening_balance_mode); }

void describe_query(QueryDecoder& d, AuditExportQuery& q) { d.optional("company_id", q.company_id).optional("format", q.format); }

void describe_query(QueryDecoder& d, SearchQuery& q) { d.required("q", q.q).optional("company_id", q.company_id); }

void describe_query(QueryDecoder& d, FiscalYearQuery& q) { d.optional("company_id", q.company_id).required("fiscal_year", q.fiscal_year); }

void describe_query(QueryDecoder& d, OptionalFiscalYearQuery& q) { d.optional("company_id", q.company_id).optional("fiscal_year", q.fiscal_year); }

void describe_query(QueryDecoder& d, LegalFormQuery& q) { d.required("legal_form", q.legal_form); }

void describe_query(QueryDecoder& d, MultiYearQuery& q) { d.optional("company_id", q.company_id).optional("fiscal_year", q.fiscal_year).optional("years", q.years); }

void describe_query(QueryDecoder& d, ClientTransactionsQuery& q) { d.optional("company_id", q.company_id).optional("page", q.page).optional("per_page", q.per_page).optional("filter", q.filter); }

// Absent `ids` become an empty string, so the handler sees the same value for a missing parameter
// and for `ids=`.
void describe_query(QueryDecoder& d, DashboardDataQuery& q) { d.optional("company_id", q.company_id).with_default("ids", q.ids, std::string()); }

void describe_query(QueryDecoder& d, BudgetVarianceQuery& q) { d.optional("company_id", q.company_id).required("year", q.year).optional("account_id", q.account_id); }

// Three fields are required. A query with only `fiscal_year` is refused for `from_period`, and
// `to_period` is named only once that one is present.
void describe_query(QueryDecoder& d, ObWorksheetQuery& q) { d.optional("company_id", q.company_id).required("fiscal_year", q.fiscal_year).required("from_period", q.from_period).required("to_period", q.to_period); }

void describe_query(QueryDecoder& d, OAuthCallbackQuery& q) { d.required("code", q.code).optional("state", q.state); }

// `state` is required because it ties the callback to the flow that started it. `code` and `error`
// are both optional since an OAuth provider sends one or the other, so the handler has to deal
// with either being absent.
void describe_query(QueryDecoder& d, ConsentCallbackQuery& q) { d.required("state", q.state).optional("code", q.code).optional("error", q.error); }

void describe_query(QueryDecoder& d, AgingQuery& q) { d.optional("company_id", q.company_id).optional("fiscal_year", q.fiscal_year).optional("type", q.type); }

void describe_query(QueryDecoder& d, ComparisonQuery& q) { d.optional("company_id", q.company_id).optional("year1", q.year1).optional("year2", q.year2); }

void describe_query(QueryDecoder& d, BankParseQuery& q) { d.optional("company_id", q.company_id).optional("format", q.format).optional("account_iban", q.account_iban); }

void describe_query(QueryDecoder& d, AnnualReportQuery& q) { d.optional("company_id", q.company_id).required("fiscal_year", q.fiscal_year).optional("post_result_destination", q.post_result_destination).optional("exclude_result_accounts", q.exclude_result_accounts); }

void describe_query(QueryDecoder& d, LiquidityForecastQuery& q) { d.optional("company_id", q.company_id).optional("weeks", q.weeks).optional("payment_days", q.payment_days); }

// The default is false, so global rules are exported only when the request asks for them.
void describe_query(QueryDecoder& d, ConfigExportQuery& q) { d.optional("company_id", q.company_id).with_default("include_global_rules", q.include_global_rules, false); }

// Both `year` and `period` must be given; with neither present the message names `year`.
void describe_query(QueryDecoder& d, RevaluationQuery& q) { d.optional("company_id", q.company_id).required("year", q.year).required("period", q.period).optional("as_of", q.as_of); }

// The name is `parent_company_id`; a plain `company_id` in this query is an unknown name and is
// ignored without an error.
void describe_query(QueryDecoder& d, ScenarioListQuery& q) { d.optional("parent_company_id", q.parent_company_id); }

void describe_query(QueryDecoder& d, RatesQuery& q) { d.optional("from", q.from); }

void describe_query(QueryDecoder& d, InviteInfoQuery& q) { d.required("token", q.token); }

void describe_query(QueryDecoder& d, CountryQuery& q) { d.optional("country", q.country); }

void describe_query(QueryDecoder& d, KvkLookupQuery& q) { d.optional("nr", q.nr); }

void describe_query(QueryDecoder& d, BackupDownloadQuery& q) { d.optional("filename", q.filename); }

void describe_query(QueryDecoder& d, CurrencyCodeQuery& q) { d.optional("code", q.code); }

// Force has to be asked for: without the parameter the record holds false.
void describe_query(QueryDecoder& d, ForceQuery& q) { d.with_default("force", q.force, false); }

}  // namespace vorandel::api
