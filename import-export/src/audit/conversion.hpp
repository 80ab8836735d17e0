#pragma once
// Conversions both audit-file readers make the same way: a file's text numbers, the line
// numbers the store keys lines by, the VAT percentages its lines give, a street line with
// its house number, and the date of an opening balance.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/import_export/audit/audit_file.hpp"

namespace vorandel::audit {

// A number field of the file is text ("I2024-0001" is as valid as "42"): read with
// `vorandel::whole_number` (ledger/text.hpp), which gives nothing for the first.

// A booking's lines keep the file's numbers when those are distinct whole numbers; else
// they are numbered by their place, as the store keys lines by number.
void number_lines_uniquely(std::vector<ImportedTransactionLine>& lines);

// The percentages the transaction lines give each VAT code; a code whose lines disagree
// gets none.
class VatRates {
public:
    // Notes that a line gives `code` the percentage `percentage` (as written), or names the
    // code without one. A percentage that is no decimal, or is negative, is refused; `field`
    // names the percentage element in that message and `where` the line's transaction.
    Result<void> note(std::string_view code, std::optional<std::string_view> percentage, std::string_view field,
                      const std::string& where);
    // The rate the lines agree on for `code`, if any.
    [[nodiscard]] std::optional<Decimal> rate(std::string_view code) const;
    // The codes noted, in the order they were first met.
    [[nodiscard]] const std::vector<std::string>& codes() const { return order_; }

private:
    struct Rate {
        std::optional<Decimal> rate;
        bool disagree = false;
    };
    std::map<std::string, Rate, std::less<>> rates_;
    std::vector<std::string> order_;
};

// "Kade" + "12" + "A" -> "Kade 12 A": the house number and its extension stay in the street
// line. Parts are trimmed; empty ones are left out.
std::string street_with_number(std::string_view street, std::string_view number, std::string_view extension);

// A balance "as at" the last day of the previous year opens this one: an opening booking
// dated before the file's start date is dated on that first day, its lines with it.
void date_opening_in_year(ImportedTransaction& opening, std::string_view start_date_text);

}  // namespace vorandel::audit
