#pragma once
// The worksheet of the turnover-tax return: the boxes of one company, fiscal year and
// inclusive range of period numbers, computed afresh from the posted lines.

#include <cstdint>
#include <string>
#include <vector>

#include "vorandel/api/vat/box_mapping.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::vat {

// The box values, exact; the reply writes them as JSON numbers in this order.
struct VatReturnWorksheet {
    Decimal r1a_rev, r1a_vat, r1b_rev, r1b_vat, r1e_rev, r2a_vat, r3a_rev, r3b_rev, r3c_vat, r3d_vat;
    // Box 4, purchases from abroad on which the company owes the VAT: 4a from outside the
    // EU, 4b acquisitions from EU countries; bases debit - credit, VAT credit - debit.
    Decimal r4a_rev, r4a_vat, r4b_rev, r4b_vat;
    Decimal r5b_vat, r5d_kor, r5ef, r5a, r5c, r5g, rc, afdracht;
    bool kor_enabled = false;
};

// The settlement accounts (those of `afdracht`, then those of `rc`) and every mapped
// account in byte order without repeats.
std::vector<std::string> settlement_accounts(const BoxMapping& mapping);
std::vector<std::string> mapped_accounts(const BoxMapping& mapping);

// Computes the worksheet. A transaction with a line on a settlement account is left out
// of every box but `rc` and `afdracht`; unposted transactions never count; lines count
// with their base amount when present. A margin sale (or its reversal) puts no line in a
// turnover box: 1a's turnover takes its margin less the margin VAT instead. Box 5d counts
// the lines of the days the small-business scheme covered (kor_spells), whatever it is
// set to today; `kor_enabled` tells whether it covered a day of the range (a range with no
// fiscal periods: whether it is on now). A failing read (mapping or lines) or a stored
// amount that is not a decimal is an error.
Result<VatReturnWorksheet> build_vat_return_worksheet(storage::Pool& pool, const std::string& company_id,
                                                      std::int32_t fiscal_year, std::int64_t from_period,
                                                      std::int64_t to_period);

}  // namespace vorandel::api::vat
