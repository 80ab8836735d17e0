#pragma once
// Dated rates of VAT codes (vat_rate_periods): listing, creating, deleting and the rate
// in force on a date.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::vat {

// One stored period with its texts as stored.
struct RatePeriodRow {
    std::int64_t id = 0;
    std::string company_id;
    std::string vat_code_id;
    std::string rate;
    std::string valid_from;
    std::optional<std::string> valid_to;
    std::optional<std::string> description;
};

// The company's periods (of one code when `vat_code_id` is given, also when it is
// empty), ordered by code, then newest `valid_from` first.
Result<std::vector<RatePeriodRow>> list_vat_rate_periods(storage::Pool& pool, const std::string& company_id,
                                                         const std::optional<std::string>& vat_code_id);

// Stores a period for the company (the record's own id and company are not used). A
// code the company does not have fails on the foreign key.
Result<void> create_vat_rate_period(storage::Pool& pool, const std::string& company_id, const VatRatePeriod& period);

// Deletes the company's period with this id; NotFound("VatRatePeriod", id) when it has
// none (also when no id is given).
Result<void> delete_vat_rate_period(storage::Pool& pool, const std::string& company_id,
                                    const std::optional<std::int64_t>& id);

// The rate in force: the period with the latest `valid_from` on or before the date whose
// `valid_to` is absent or on or after it; else the code's own rate (`fallback`).
struct EffectiveRate {
    std::string rate;
    bool fallback = false;
    std::string valid_from;               // empty for the fallback
    std::optional<std::string> valid_to;  // of the period found
};

// `date` must be a real "%Y-%m-%d" day (Validation "error.invalid_date" otherwise); an
// unknown code without period is NotFound("VatCode", id).
Result<EffectiveRate> get_effective_vat_rate(storage::Pool& pool, const std::string& company_id,
                                             const std::string& vat_code_id, const std::string& date);

// SQL expression for the rate of the VAT code `vc` (an alias of vat_codes) in force on
// the day bound to `day_param` (such as "?2"): the rate of its period with the latest
// `valid_from` that holds the day, else the code's own rate.
std::string rate_in_force_sql(std::string_view day_param);

}  // namespace vorandel::api::vat
