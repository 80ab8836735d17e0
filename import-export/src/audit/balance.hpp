#pragma once
// Reconciliation of an audit file's bookings: every transaction balances, and the file's
// declared totals are the sums of its lines. Sums are exact; a sum the decimal cannot hold
// exactly is refused rather than rounded.

#include <cstdint>
#include <string>

#include "vorandel/import_export/audit/audit_file.hpp"

namespace vorandel::audit {

struct LineSums {
    Decimal debit;
    Decimal credit;
    std::int64_t lines = 0;
    std::int64_t transactions = 0;
};

// Checks that `t` balances and adds its lines to `sums`. `where` names the transaction in
// messages ("transaction 42 in journal MEM").
Result<void> add_transaction(LineSums& sums, const ImportedTransaction& t, const std::string& where);

// A booking whose every line carries an amount in one and the same other currency becomes
// a booking in that currency: those amounts must balance, and their rate is the one they
// imply, file's currency per unit: the debit side's total in the file's currency over its
// total in the other, taken with the fewest decimals (up to 10) that still give that
// total back, else in full. Any other booking is left as it is. `where` names it.
Result<void> settle_foreign_currency(ImportedTransaction& t, const std::string& where);

// Compares the file's declared debit and credit totals with the sums of its lines.
Result<void> check_declared_totals(const LineSums& sums, const Decimal& total_debit, const Decimal& total_credit);

}  // namespace vorandel::audit
