#pragma once
// A small reader of xlsx workbooks held in memory: the sheet names in workbook order and
// the used range of a sheet as rows of typed cells.
//
// The reader refuses what a workbook never needs and an attacker could use: more than
// 1,000 archive entries, more than 100 MiB unpacked, and XML with a document type
// declaration or entity declarations.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorandel::import_export::xlsx {

inline constexpr std::size_t kMaxEntries = 1000;
inline constexpr std::uint64_t kMaxUnpackedBytes = 100ULL * 1024 * 1024;

struct EmptyCell {
    bool operator==(const EmptyCell&) const = default;
};
struct ErrorCell {
    std::string code;  // "#DIV/0!", ...
    bool operator==(const ErrorCell&) const = default;
};
struct DateTimeText {
    std::string iso;  // a cell of type "d": an ISO 8601 date-time text
    bool operator==(const DateTimeText&) const = default;
};

// Integer, floating point, text, boolean, error, ISO date-time text or empty. Number cells
// hold the workbook's double value.
using Cell = std::variant<EmptyCell, std::int64_t, double, std::string, bool, ErrorCell, DateTimeText>;
using Rows = std::vector<std::vector<Cell>>;

class Workbook {
public:
    // Opens the bytes as a workbook; the error text tells why it cannot be read.
    static std::expected<Workbook, std::string> open(std::string_view bytes);

    [[nodiscard]] const std::vector<std::string>& sheet_names() const { return names_; }

    // The used range of the sheet: the rectangle from the first to the last cell that holds
    // a value, every row as wide as the range, top to bottom.
    [[nodiscard]] std::expected<Rows, std::string> read_sheet(std::string_view name) const;

private:
    std::string bytes_;
    std::vector<std::string> names_;
    std::vector<std::string> paths_;  // archive path of each sheet
    std::vector<std::string> shared_strings_;
};

}  // namespace vorandel::import_export::xlsx
