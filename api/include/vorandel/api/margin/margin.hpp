#pragma once
// The margin scheme for second-hand goods: the goods register (margin_goods) from
// purchase to sale or write-off, the bookings of purchase and sale with VAT on the
// margin only, and the margin per quarter, year and calendar month.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorandel/api/app_state.hpp"
#include "vorandel/ledger/amounts.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api::margin {

// (margin, vat_on_margin) of a good: compute_margin_and_vat (vorandel/ledger/amounts.hpp),
// which the register, the bookings and the check of a changed booking share.

// First and last day of a quarter of `year` (1..4); another quarter is Validation.
Result<std::pair<Date, Date>> quarter_date_range(std::int32_t year, std::uint8_t quarter);

// A "%Y-%m-%d" date of a real calendar day, else Validation "error.margin.invalid_date".
Result<Date> parse_margin_date(std::string_view text);

struct MarginGood {
    std::string id;
    std::string company_id;
    std::string description;
    std::string purchase_date;
    std::string purchase_price;
    std::optional<std::string> purchase_relation_id;
    std::optional<std::int64_t> purchase_transaction_id;
    std::optional<std::string> sale_date;
    std::optional<std::string> sale_price;
    std::optional<std::string> sale_relation_id;
    std::optional<std::int64_t> sale_transaction_id;
    std::string status;
    std::string category;
    std::string created_at;
    std::optional<std::string> margin;
    std::optional<std::string> vat_on_margin;
};

struct NewGood {
    std::string description;
    std::string purchase_date;
    std::string purchase_price;
    std::optional<std::string> purchase_relation_id;
    std::optional<std::string> category;
    bool auto_book = false;
    std::optional<std::string> payment_account;
    std::optional<std::string> journal_id;
};

struct CreatedGood {
    std::string id;
    std::optional<std::int64_t> transaction_id;
};

// Registers a purchase; with auto_book the good and its purchase booking are stored
// together or not at all.
Result<CreatedGood> create_margin_good(const AppState& state, const std::string& company_id, const NewGood& good);

// Writes an in-stock good off (NotFound "MarginGood"; Validation when not in stock).
Result<void> write_off_margin_good(storage::Pool& pool, const std::string& company_id, const std::string& good_id);

struct Sale {
    std::string good_id;
    std::string sale_date;
    std::string sale_price;
    std::optional<std::string> sale_relation_id;
    std::optional<std::string> payment_account;
    std::optional<std::string> journal_id;
};

struct SaleOutcome {
    std::int64_t transaction_id = 0;
    Decimal margin;
    Decimal vat_on_margin;
};

// Sells an in-stock good: checks the accounts, books the sale and marks the good sold,
// all in one write; then brings the month's totals up to date.
Result<SaleOutcome> sell_margin_good(const AppState& state, const std::string& company_id, const Sale& sale);

struct GoodsFilter {
    std::optional<std::string> status;
    std::optional<std::string> category;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
};

// The company's goods matching the filters, newest purchase date first.
Result<std::vector<MarginGood>> list_margin_goods(storage::Pool& pool, const std::string& company_id,
                                                  const GoodsFilter& filter);

// One good of the company (NotFound "MarginGood").
Result<MarginGood> get_margin_good(storage::Pool& pool, const std::string& company_id, const std::string& id);

struct MarginReport {
    std::string period;
    std::string method;
    Decimal total_purchases;
    Decimal total_sales;
    Decimal total_margin;
    Decimal total_vat;
    std::int64_t goods_in_stock = 0;
    // The goods sold in the period less the sales a storno of the period took back.
    std::int64_t goods_sold = 0;
    std::vector<MarginGood> items;
};

// The goods sold in a calendar year, or in one quarter of it, with per-article totals, as
// the books hold them: a sale reversed since counts in its own period, and its storno,
// an item with the sale's figures negated under the storno's date and number, in the
// storno's (as the VAT return counts them).
Result<MarginReport> margin_report(storage::Pool& pool, const std::string& company_id, std::int32_t year,
                                   std::optional<std::uint8_t> quarter);

struct PeriodTotalRow {
    std::int32_t fiscal_year = 0;
    std::int32_t period_number = 0;
    Decimal total_purchases;
    Decimal total_sales;
    Decimal margin;
    Decimal vat_on_margin;
};

// The totals of one calendar month over all goods bought and sold in it (the margin
// taken over the month's totals), as the books hold them: a sale reversed since counts in
// its own month and its storno takes it back in the storno's month, and so does the storno
// of a purchase. A stored price that is no decimal fails the month (Storage). `_in` on
// `db`, inside the caller's write or read.
Result<PeriodTotalRow> compute_margin_period_totals_in(SQLite::Database& db, const std::string& company_id,
                                                       std::int32_t year, std::int32_t month);
Result<PeriodTotalRow> compute_margin_period_totals(storage::Pool& pool, const std::string& company_id,
                                                    std::int32_t year, std::int32_t month);
// One month's totals written to margin_period_totals in place of those stored.
void store_margin_period_totals_in(SQLite::Database& db, const std::string& company_id, const PeriodTotalRow& row);

// The twelve months of a year, computed afresh; with `store` also written to
// margin_period_totals (in one write).
Result<std::vector<PeriodTotalRow>> margin_period_totals(storage::Pool& pool, const std::string& company_id,
                                                         std::int32_t year, bool store);

// The turnover the margin sales booked in a range of periods of a fiscal year owe VAT on:
// per posted sale its margin less the VAT on it (0 for a margin of zero or less), the
// reversal of a sale counting against it (also once the good is back in stock). Lines of these bookings on a revenue account
// carry the sale price, so the return takes this figure in their place.
Result<Decimal> margin_sales_turnover(storage::Pool& pool, const std::string& company_id, std::int32_t fiscal_year,
                                      std::int64_t from_period, std::int64_t to_period);

// SQL condition on a transaction: it is a margin sale (standing or reversed since) or the
// reversal of one. `line` is
// the alias of a table with company_id and transaction_id, `tx` that of transactions.
std::string margin_sale_condition(std::string_view line, std::string_view tx);

}  // namespace vorandel::api::margin
