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

// One rate of a receipt's VAT: the VAT amount and, when the receipt prints it, the base
// it was charged on.
struct VatLine {
    std::uint8_t rate = 0;
    Decimal amount;
    std::optional<Decimal> base;
};

struct ReceiptValidation {
    std::optional<bool> vat_consistent;
    std::vector<std::string> warnings;
};

struct ParsedReceipt {
    std::optional<std::string> date;  // "%Y-%m-%d"
    std::optional<Decimal> total;
    // The ISO 4217 code of the amounts: the one the text names, the home currency when it
    // names none, none when it names several and the total's line does not say which.
    std::optional<std::string> currency;
    std::optional<Decimal> vat_amount;           // all rates together
    std::optional<std::uint8_t> vat_rate;        // only when the receipt has one rate
    std::vector<VatLine> vat_lines;
    std::optional<Decimal> subtotal;
    std::optional<std::string> supplier_guess;
    ReceiptValidation validation;
    // Names of the values above that no label gave ("total", "date", "supplier_guess"):
    // a fallback found them, and they are not booked before a person confirms them.
    std::vector<std::string> guessed;
    std::string raw_text;
};

// Rows sorted top to bottom (stable on equal tops); a line joins the first row whose
// anchor lies within the tolerance of its top.
std::vector<LayoutRow> group_lines_into_rows(const std::vector<TelvoOcrLine>& lines);
// The VAT lines of the table below the first header row (within 250 units).
std::vector<VatLine> extract_vat_table(const std::vector<TelvoOcrLine>& lines, const std::vector<LayoutRow>& rows);

// One money amount in a line of text and where it stands.
struct AmountToken {
    Decimal value;
    std::size_t start = 0;
    std::size_t end = 0;
};
// Every money amount with exactly two decimals ("1.234,56", "-12,50"), in order. Dates
// ("23.09.16"), times ("12:30", "14.05 Uhr") and percentages ("7,00%") are no amounts.
std::vector<AmountToken> find_amounts(std::string_view text);
// The last of them, or none.
std::optional<Decimal> find_amount(std::string_view text);
// The integer part of the first "<number> %" whose integer part is 0..255, or none.
std::optional<std::uint8_t> find_percentage(std::string_view text);
// Whether an ASCII-lower-cased text holds one of the VAT words.
bool contains_vat_word(std::string_view lowered);

// A date in a line: where it starts and its "%Y-%m-%d" form.
struct DateToken {
    std::size_t start = 0;
    std::string iso;
};
// Every date of one line in order: day-month-year with "-", "." or "/" (two-digit years
// are 20xx), year-month-day with "-", and dates in words in Dutch, German, English and
// French ("19 april 2014", "7. Mai 2014", "August 3, 2014").
std::vector<DateToken> find_dates(std::string_view line);
// The first date of the text, as "%Y-%m-%d".
std::optional<std::string> find_receipt_date(std::string_view text);

// Reads a receipt's text (and the positioned lines of the OCR service, when it sent any)
// into a booking proposal. `home_currency` is the currency of a text that names none.
ParsedReceipt parse_receipt(std::string_view text, const std::vector<TelvoOcrLine>* lines,
                            std::string_view home_currency = "EUR");

// Whether total, VAT amount and rate fit; no verdict with two or more VAT lines, a
// missing figure, or figures too large to compute with.
ReceiptValidation check_receipt_vat(std::size_t vat_line_count, const std::optional<Decimal>& total,
                                    const std::optional<Decimal>& vat_amount, const std::optional<std::uint8_t>& rate);
// Whether the VAT of several rates adds up to the total: by their bases where the
// receipt prints them all, else by the gross each VAT amount stands for (within its
// rounding). No verdict with fewer than two rates, without a total, or when a rate of 0
// has no base.
ReceiptValidation check_receipt_vat_per_rate(const std::vector<VatLine>& lines, const std::optional<Decimal>& total);

}  // namespace vorandel::api::ocr
