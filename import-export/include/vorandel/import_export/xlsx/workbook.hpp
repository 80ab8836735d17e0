#pragma once
// A small reader of xlsx workbooks held in memory: the sheet names in workbook order and
// the cells of a sheet that hold a value, placed in the sheet's used range.
//
// The reader refuses what a workbook never needs and an attacker could use: more than
// 1,000 archive entries, more than 100 MiB unpacked, XML with a document type declaration
// or entity declarations, XML nested deeper than 256 elements, a row or column beyond the
// last one a sheet can have, more than a million cells or shared strings, and cells whose
// text (a shared string counted at every cell that refers to it) exceeds 16 MiB, and more
// merged ranges than a sheet may have cells. Only
// the cells present are held, each shared string once, so what is read stays within a
// small multiple of the workbook's size whatever range it declares.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorandel::import_export::xlsx {

inline constexpr std::size_t kMaxEntries = 1000;
inline constexpr std::uint64_t kMaxUnpackedBytes = 100ULL * 1024 * 1024;
inline constexpr std::uint32_t kMaxXmlDepth = 256;
inline constexpr std::uint32_t kMaxRows = 1'048'576;  // the last row and column a sheet can have
inline constexpr std::uint32_t kMaxColumns = 16'384;
inline constexpr std::size_t kMaxCells = 1'000'000;          // cells holding a value, per sheet
inline constexpr std::size_t kMaxSharedStrings = 1'000'000;
inline constexpr std::uint64_t kMaxCellTextBytes = 16ULL * 1024 * 1024;  // text of a sheet's cells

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
// Rows of cells, top to bottom, as a caller writes a sheet by hand.
using Rows = std::vector<std::vector<Cell>>;

// Why a workbook or sheet was not read. `over_limit` tells a workbook refused by one of
// the reader's limits from one that is damaged or no workbook at all.
struct ReadError {
    std::string message;
    bool over_limit = false;
};

namespace detail {
// A cell of a sheet at its place; a shared string is held as its index into the
// workbook's shared strings (kOwnValue: the cell holds its own value).
inline constexpr std::uint32_t kOwnValue = 0xFFFFFFFFU;
struct PlacedCell {
    std::uint32_t row;
    std::uint32_t col;
    std::uint32_t shared;
    Cell value;
};
}  // namespace detail

// A rectangle of cells shown as one (a heading over two columns): its value stands in its
// top-left cell. Rows and columns as in Sheet, last ones included.
struct MergedRange {
    std::uint32_t first_row = 0;
    std::uint32_t first_col = 0;
    std::uint32_t last_row = 0;
    std::uint32_t last_col = 0;
    bool operator==(const MergedRange&) const = default;
};

// "A" for column 0, "AB" for column 27.
std::string column_letters(std::size_t col);
// "C14" for row 13 and column 2 (both counted from 0 at A1).
std::string cell_reference(std::size_t row, std::size_t col);

// The cells of a sheet that hold a value, in row order and within a row in column order.
// Places count from 0 at the top-left corner of the used range (the rectangle from the
// first to the last row and column holding a value).
class Sheet {
public:
    struct Entry {
        std::size_t row;
        std::size_t col;
        const Cell& value;
    };

    // The sheet of hand-written rows (empty cells are not kept; the range is as tall as
    // the rows and as wide as the widest, and starts at A1).
    static Sheet from_rows(const Rows& rows, std::vector<MergedRange> merged = {});

    [[nodiscard]] std::size_t height() const { return height_; }
    [[nodiscard]] std::size_t width() const { return width_; }
    // Where the used range starts on the sheet (0 for row 1 and column A): a place of the
    // range is named on the sheet as cell_reference(origin_row() + row, origin_col() + col).
    [[nodiscard]] std::size_t origin_row() const { return origin_row_; }
    [[nodiscard]] std::size_t origin_col() const { return origin_col_; }
    // The merged ranges whose top-left cell lies in the used range, in places of the range.
    [[nodiscard]] const std::vector<MergedRange>& merged() const { return merged_; }
    // Number of cells holding a value.
    [[nodiscard]] std::size_t size() const { return cells_.size(); }
    [[nodiscard]] Entry operator[](std::size_t index) const;
    // Index of the first cell in `row` or a later row (size() when there is none).
    [[nodiscard]] std::size_t row_start(std::size_t row) const;
    // The cell at a place; nullptr when it holds no value.
    [[nodiscard]] const Cell* find(std::size_t row, std::size_t col) const;

private:
    friend class Workbook;
    std::vector<detail::PlacedCell> cells_;
    std::shared_ptr<const std::vector<Cell>> shared_;
    std::vector<MergedRange> merged_;
    std::size_t height_ = 0;
    std::size_t width_ = 0;
    std::size_t origin_row_ = 0;
    std::size_t origin_col_ = 0;
};

class Workbook {
public:
    // Opens the bytes as a workbook; the error tells why it cannot be read.
    static std::expected<Workbook, ReadError> open(std::string_view bytes);

    [[nodiscard]] const std::vector<std::string>& sheet_names() const { return names_; }

    // The cells of the named sheet.
    [[nodiscard]] std::expected<Sheet, ReadError> read_sheet(std::string_view name) const;

private:
    std::string bytes_;
    std::vector<std::string> names_;
    std::vector<std::string> paths_;  // archive path of each sheet
    std::shared_ptr<const std::vector<Cell>> shared_strings_;
};

}  // namespace vorandel::import_export::xlsx
