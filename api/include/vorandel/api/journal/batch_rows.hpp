#pragma once
// Simple booking rows (batch booking): one purchase or sale per row, turned into a
// balanced entry of two or three lines with the VAT split off the amount.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/ledger/validation.hpp"

namespace vorandel::api::journal {

struct BatchRow {
    std::string date;
    std::string journal_id;
    std::string description;
    std::string expense_account_id;
    std::string counter_account_id;
    std::string amount;
    std::optional<std::uint8_t> vat_rate;
    std::optional<std::string> vat_account_id;
    std::optional<std::string> kind;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;
};
json::Status decode_record(json::Reader& r, BatchRow& out);

struct BatchBody {
    std::optional<std::string> company_id;
    std::vector<BatchRow> items;
};
json::Status decode_record(json::Reader& r, BatchBody& out);

// The VAT contained in an amount that includes it, for an amount in a currency of
// `decimals` decimals: net = gross x 100 / (100 + rate) rounded half-even to those
// decimals (never adding decimals), vat = gross - net, so the two always add up to the
// gross and an amount in cents splits into cents. An amount so large that the product
// does not fit the decimal type gives an error text.
struct VatSplit {
    Decimal vat;
    Decimal net;
};
std::expected<VatSplit, std::string> split_vat_included(const Decimal& gross, std::uint8_t rate,
                                                        std::uint32_t decimals);

// Whether a row's kind makes it a sale: "verkoop" or "sales" in any ASCII letter case;
// anything else (and an absent kind) is a purchase.
bool batch_row_is_sale(const std::optional<std::string>& kind);

// One row as a Transaction of `company_id` (number 0, calendar year and month of the
// date), or the reason text the batch reports for the row. The row's amount is in the
// base currency `base`: an amount finer than its decimals is refused with
// "error.amount_too_many_decimals|field=amount&amount=<a>&currency=<c>&decimals=<n>".
// Pure: reads no database.
std::expected<Transaction, std::string> batch_row_to_transaction(const std::string& company_id, const BatchRow& row,
                                                                 const CurrencyPlaces& base);

}  // namespace vorandel::api::journal
