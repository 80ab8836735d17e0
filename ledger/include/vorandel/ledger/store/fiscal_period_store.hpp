#pragma once
// Fiscal periods: reading, counting and closing them, and generating the twelve
// monthly periods of a fiscal year.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel {

class FiscalPeriodStore {
public:
    virtual ~FiscalPeriodStore() = default;

    virtual Result<std::optional<FiscalPeriod>> fetch_fiscal_period(const std::string& company_id,
                                                                    std::int32_t fiscal_year,
                                                                    std::uint8_t period_number) const = 0;
    // The year's periods by ascending period number.
    virtual Result<std::vector<FiscalPeriod>> list_fiscal_periods(const std::string& company_id,
                                                                  std::int32_t fiscal_year) const = 0;
    virtual Result<void> close_fiscal_period(const std::string& company_id, std::int32_t fiscal_year,
                                             std::uint8_t period_number) const = 0;
    // Closed periods of the company over all years.
    virtual Result<std::int64_t> count_closed_periods(const std::string& company_id) const = 0;
    // (open, closed) periods of one year; (0, 0) for a year without periods.
    virtual Result<std::pair<std::int64_t, std::int64_t>> count_open_and_closed_periods(
        const std::string& company_id, std::int32_t fiscal_year) const = 0;
    virtual Result<void> close_fiscal_year_periods(const std::string& company_id, std::int32_t fiscal_year) const = 0;
    // Creates the missing periods 1..12 of the year, one calendar month each, starting in
    // the month of the company's setting fiscal_year_start_month. Existing periods are kept.
    virtual Result<void> ensure_fiscal_periods_for_year(const std::string& company_id,
                                                        std::int32_t fiscal_year) const = 0;
};

}  // namespace vorandel
