// Filing status of turnover-tax returns.

#include "vorandel/api/vat/return_status.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/vat/icp.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::vat {
namespace {

using storage::optional_text;

using storage::bind_optional;

}  // namespace

// The comparison is exact, so "Quarter" with a capital is refused. mark_vat_return_filed uses it
// to keep other types out of the table.
bool is_vat_period_type(std::string_view period_type) {
    return period_type == "month" || period_type == "quarter" || period_type == "year";
}

// Returns the filed periods of one fiscal year; a period that was not filed has no row here. The
// type is ordered as text, which puts months before quarters and quarters before the year, each by
// period number.
Result<std::vector<FiledReturn>> list_vat_return_status(storage::Pool& pool, const std::string& company_id,
                                                        std::int32_t fiscal_year) {
    return storage::with_connection<std::vector<FiledReturn>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<FiledReturn>> {
            storage::CachedStatement q(db,
                                       "SELECT period_type, period_number, filed_at, filed_by, reference, rubrieken_json "
                                       "FROM vat_return_status WHERE company_id = ?1 AND fiscal_year = ?2 "
                                       "ORDER BY period_type, period_number");
            q->bind(1, company_id);
            q->bind(2, fiscal_year);
            std::vector<FiledReturn> rows;
            while (q->executeStep()) {
                FiledReturn row;
                row.period_type = q->getColumn(0).getString();
                row.period_number = q->getColumn(1).getInt64();
                row.filed_at = q->getColumn(2).getString();
                // These three columns may be NULL, as a filing can be recorded without them.
                row.filed_by = optional_text(q->getColumn(3));
                row.reference = optional_text(q->getColumn(4));
                row.rubrieken_json = optional_text(q->getColumn(5));
                rows.push_back(std::move(row));
            }
            return rows;
        });
}

// The period type is checked before the transaction opens, so a refused filing touches no data.
Result<void> mark_vat_return_filed(storage::Pool& pool, const std::string& company_id, const MarkFiled& filing) {
    if (!is_vat_period_type(filing.period_type)) return fail(CoreError::validation("error.invalid_period_type"));
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // A quarter keeps its listing's customers as they are when it is filed.
        std::optional<std::string> customers;
        // Only quarters 1 to 4 have customers to keep, and the range check also makes the
        // narrowing to uint8_t below keep the number. Otherwise customers stays empty.
        if (filing.period_type == "quarter" && filing.period_number >= 1 && filing.period_number <= 4) {
            auto kept = icp_customers_to_keep(pool, company_id, filing.fiscal_year,
                                              static_cast<std::uint8_t>(filing.period_number));
            // Leaving before the INSERT means that a quarter is not recorded as filed when its
            // customers could not be gathered.
            if (!kept) return fail(kept.error());
            customers = std::move(*kept);
        }
        // A row that collides on a unique key is replaced as a whole, not merged: filed_at becomes
        // the present moment in UTC, and a reference or note of the earlier filing is not carried
        // over. A caller that wants to keep those has to pass them again.
        storage::CachedStatement q(db,
                                   "INSERT OR REPLACE INTO vat_return_status (company_id, fiscal_year, period_type, "
                                   "period_number, filed_at, filed_by, reference, rubrieken_json, icp_customers_json) "
                                   "VALUES (?1, ?2, ?3, ?4, datetime('now'), ?5, ?6, ?7, ?8)");
        q->bind(1, company_id);
        q->bind(2, filing.fiscal_year);
        q->bind(3, filing.period_type);
        q->bind(4, filing.period_number);
        bind_optional(*q, 5, filing.filed_by);
        bind_optional(*q, 6, filing.reference);
        bind_optional(*q, 7, filing.rubrieken_json);
        bind_optional(*q, 8, customers);
        q->exec();
        return {};
    });
}

// Removes the whole row, and with it the customers kept for a quarter; marking the quarter again
// gathers them afresh. The period type is not checked here, as an unknown one simply matches no
// row.
Result<void> unmark_vat_return_filed(storage::Pool& pool, const std::string& company_id, std::int32_t fiscal_year,
                                     const std::string& period_type, std::int64_t period_number) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement q(db,
                                   "DELETE FROM vat_return_status WHERE company_id = ?1 AND fiscal_year = ?2 "
                                   "AND period_type = ?3 AND period_number = ?4");
        q->bind(1, company_id);
        q->bind(2, fiscal_year);
        q->bind(3, period_type);
        q->bind(4, period_number);
        // No deleted row means the period was not marked as filed. The error names it as year,
        // type and number, for example 2024/quarter/2.
        if (q->exec() == 0) {
            return fail(CoreError::not_found("VatReturnStatus", std::to_string(fiscal_year) + "/" + period_type + "/" +
                                                                    std::to_string(period_number)));
        }
        return {};
    });
}

}  // namespace vorandel::api::vat
