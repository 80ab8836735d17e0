#pragma once
// SQL functions over amounts stored as decimal text, registered on every connection.
//
// decimal_sum(x) is an aggregate that adds decimal texts exactly with the ledger's
// Decimal and answers the total as plain decimal text: "12.75", "-3.5", and "0" for a
// group to which nothing was added. The total carries the largest scale of its terms.
// NULL values are skipped, as SUM skips them. A value that cannot be read exactly (a
// text that is not a decimal, a floating-point or binary value) or a total out of range
// fails the statement with an error naming the value: an amount is never read as zero
// and never summed in floating point.

struct sqlite3;

namespace vorandel::storage {

// The SQL name of the aggregate.
inline constexpr const char* kDecimalSumFunction = "decimal_sum";

// Registers the decimal functions on one connection; false when SQLite refused.
bool register_decimal_functions(sqlite3* db);

}  // namespace vorandel::storage
