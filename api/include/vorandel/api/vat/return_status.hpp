#pragma once
// Which turnover-tax returns a company has filed (vat_return_status): one row per
// fiscal year, kind of period and period number, with the declared boxes as a JSON
// snapshot when the client sent them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::vat {

// "month", "quarter" or "year", exactly.
bool is_vat_period_type(std::string_view period_type);

struct FiledReturn {
    std::string period_type;
    std::int64_t period_number = 0;
    std::string filed_at;  // "%Y-%m-%d %H:%M:%S", UTC
    std::optional<std::string> filed_by;
    std::optional<std::string> reference;
    std::optional<std::string> rubrieken_json;  // the snapshot text as stored
};

// The filed periods of one year: months, then quarters, then the year; numbers ascending.
Result<std::vector<FiledReturn>> list_vat_return_status(storage::Pool& pool, const std::string& company_id,
                                                        std::int32_t fiscal_year);

struct MarkFiled {
    std::int32_t fiscal_year = 0;
    std::string period_type;
    std::int64_t period_number = 0;
    std::optional<std::string> filed_by;
    std::optional<std::string> reference;
    std::optional<std::string> rubrieken_json;
};

// Marks the period filed now; marking it again replaces the earlier row as a whole. A
// quarter keeps the customers of its intra-community listing as they are now.
// A period type other than the three is Validation "error.invalid_period_type".
Result<void> mark_vat_return_filed(storage::Pool& pool, const std::string& company_id, const MarkFiled& filing);

// Withdraws the filing of a period; NotFound("VatReturnStatus", ...) when it was not filed.
Result<void> unmark_vat_return_filed(storage::Pool& pool, const std::string& company_id, std::int32_t fiscal_year,
                                     const std::string& period_type, std::int64_t period_number);

}  // namespace vorandel::api::vat
