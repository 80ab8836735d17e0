#pragma once
// The worksheet of a supplementary turnover-tax return as a PDF: heading, the boxes
// declared before beside the correct amounts, the totals, a verdict and an advice. The
// document is built from the request alone; nothing is read or stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/body_records.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/json_decode.hpp"

namespace vorandel::api::vat {

struct SuppletiePdfBody {
    std::string company_name{};
    std::optional<std::string> kvk;
    std::optional<std::string> btw_nr;
    std::int32_t fiscal_year{};
    std::vector<SuppletieRow> rows{};
    std::string total_aangegeven{};
    std::string total_correct{};
    std::string total_verschil{};
    std::string generated_on{};
};
json::Status decode_record(json::Reader& r, SuppletiePdfBody& out);

// An amount as typed: trimmed, "," read as ".", plain decimal notation; the empty text
// (no amount given) is 0. Anything else (words, thousands separators such as 1.234,56)
// is none: such an amount is refused, never shown or judged as 0.
std::optional<Decimal> parse_suppletie_amount(std::string_view text);

// The verdict line on the total difference.
std::string suppletie_verdict(const Decimal& difference);

// The advice on the total difference, broken into lines of at most 95 bytes; none when
// the difference is zero.
std::vector<std::string> suppletie_advice_lines(const Decimal& difference);

// Words of `text` (split at runs of white space) joined by single spaces into lines of at
// most `width` bytes; a word longer than the width stands alone on its line.
std::vector<std::string> break_into_lines(std::string_view text, std::size_t width);

// "suppletie-ob-<year>.pdf".
std::string suppletie_file_name(std::int32_t fiscal_year);

// The PDF of the body. An amount that does not read is refused (Validation
// "error.vat.invalid_amount", its field named) before anything is drawn.
Result<std::string> build_suppletie_pdf(const SuppletiePdfBody& body);

}  // namespace vorandel::api::vat
