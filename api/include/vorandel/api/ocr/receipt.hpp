#pragma once
// Reading a receipt's text: positioned OCR lines grouped into visual rows, the VAT
// summary table, the small recognisers for amounts, percentages and VAT words, the
// receipt parser and the check that total, VAT amount and rate fit together. All of it
// is pure computation; nothing here fails or throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/decimal.hpp"

namespace vorandel::api::ocr {

// One recognised piece of text with its box on the image, in the service's pixel units.
struct TelvoOcrLine {
    std::string text;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Indexes into the line list; the first one is the anchor that opened the row.
using LayoutRow = std::vector<std::size_t>;

struct VatLine {
    std::uint8_t rate = 0;
    Decimal amount;
};

struct ReceiptValidation {
    std::optional<bool> vat_consistent;
    std::vector<std::string> warnings;
};

struct ParsedReceipt {
    std::optional<std::string> date;  // "%Y-%m-%d"
    std::optional<Decimal> total;
    std::optional<Decimal> vat_amount;
    std::optional<std::uint8_t> vat_rate;
    std::vector<VatLine> vat_lines;
    std::optional<Decimal> subtotal;
    std::optional<std::string> supplier_guess;
    ReceiptValidation validation;
    std::string raw_text;
};

// Rows sorted top to bottom (stable on equal tops); a line joins the first row whose
// anchor lies within the tolerance of its top.
std::vector<LayoutRow> group_lines_into_rows(const std::vector<TelvoOcrLine>& lines);
// The VAT lines of the table below the first header row (within 250 units).
std::vector<VatLine> extract_vat_table(const std::vector<TelvoOcrLine>& lines, const std::vector<LayoutRow>& rows);

// The last money amount with exactly two decimals ("1.234,56", "-12,50"), or none.
std::optional<Decimal> find_amount(std::string_view text);
// The integer part of the first "<number> %" whose integer part is 0..255, or none.
std::optional<std::uint8_t> find_percentage(std::string_view text);
// Whether an ASCII-lower-cased text holds one of the VAT words.
bool contains_vat_word(std::string_view lowered);

// The first day-month-year (or year-month-day) date in the text, as "%Y-%m-%d".
std::optional<std::string> find_receipt_date(std::string_view text);

ParsedReceipt parse_receipt(std::string_view text, const std::vector<TelvoOcrLine>* lines);

// Whether total, VAT amount and rate fit; no verdict with two or more VAT lines, a
// missing figure, or figures too large to compute with.
ReceiptValidation check_receipt_vat(std::size_t vat_line_count, const std::optional<Decimal>& total,
                                    const std::optional<Decimal>& vat_amount, const std::optional<std::uint8_t>& rate);

}  // namespace vorandel::api::ocr
