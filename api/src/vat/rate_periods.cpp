// Dated rates of VAT codes.

#include "vorandel/api/vat/rate_periods.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::vat {
namespace {

using storage::optional_text;

}  // namespace

// Lists the periods of one company, or of one VAT code when vat_code_id is given. Within a code
// the newest start comes first, and equal starts are ordered by the higher id. A code without
// periods gives an empty list, not an error.
Result<std::vector<RatePeriodRow>> list_vat_rate_periods(storage::Pool& pool, const std::string& company_id,
                                                         const std::optional<std::string>& vat_code_id) {
    return storage::with_connection<std::vector<RatePeriodRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<RatePeriodRow>> {
            // ?2 switches the code filter, so one SQL text serves both cases. With ?2 = 0 the OR
            // holds for every row and ?3 plays no part; with ?2 = 1 only rows whose vat_code_id
            // equals ?3 pass.
            storage::CachedStatement q(db,
                                       "SELECT id, company_id, vat_code_id, rate, valid_from, valid_to, description "
                                       "FROM vat_rate_periods WHERE company_id = ?1 AND (?2 = 0 OR vat_code_id = ?3) "
                                       "ORDER BY vat_code_id, valid_from DESC, id DESC");
            q->bind(1, company_id);
            q->bind(2, vat_code_id ? 1 : 0);
            q->bind(3, vat_code_id.value_or(""));
            std::vector<RatePeriodRow> rows;
            while (q->executeStep()) {
                RatePeriodRow row;
                row.id = q->getColumn(0).getInt64();
                row.company_id = q->getColumn(1).getString();
                row.vat_code_id = q->getColumn(2).getString();
                row.rate = q->getColumn(3).getString();
                row.valid_from = q->getColumn(4).getString();
                // A NULL valid_to marks a period without an end, so it must stay apart from a
                // stored date.
                row.valid_to = optional_text(q->getColumn(5));
                row.description = optional_text(q->getColumn(6));
                rows.push_back(std::move(row));
            }
            return rows;
        });
}

// Adds a period and leaves the stored ones as they are. Where periods overlap,
// get_effective_vat_rate decides at lookup: the latest valid_from wins.
Result<void> create_vat_rate_period(storage::Pool& pool, const std::string& company_id, const VatRatePeriod& period) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        storage::CachedStatement q(db,
                                   "INSERT INTO vat_rate_periods (company_id, vat_code_id, rate, valid_from, valid_to, "
                                   "description) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        q->bind(1, company_id);
        q->bind(2, period.vat_code_id);
        // The rate goes in as decimal text, which the readers above and below hand on as a string
        // without a trip through floating point.
        q->bind(3, period.rate.to_string());
        q->bind(4, format_date(period.valid_from));
        if (period.valid_to) {
            q->bind(5, format_date(*period.valid_to));
        } else {
            // Binding an index without a value stores NULL, which the lookup reads as a period
            // that still runs.
            q->bind(5);
        }
        if (period.description) {
            q->bind(6, *period.description);
        } else {
            q->bind(6);
        }
        q->exec();
        return {};
    });
}

Result<void> delete_vat_rate_period(storage::Pool& pool, const std::string& company_id,
                                    const std::optional<std::int64_t>& id) {
    // The text is made once for both not_found errors below; it stays empty when no id came in.
    const std::string id_text = id ? std::to_string(*id) : std::string();
    if (!id) return fail(CoreError::not_found("VatRatePeriod", id_text));
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // The company is part of the condition, so the id of another company's period deletes
        // nothing and is answered as not found.
        storage::CachedStatement q(db, "DELETE FROM vat_rate_periods WHERE id = ?1 AND company_id = ?2");
        q->bind(1, *id);
        q->bind(2, company_id);
        // exec returns the number of rows deleted; 0 means that no period of this company has the
        // id.
        if (q->exec() == 0) return fail(CoreError::not_found("VatRatePeriod", id_text));
        return {};
    });
}

Result<EffectiveRate> get_effective_vat_rate(storage::Pool& pool, const std::string& company_id,
                                             const std::string& vat_code_id, const std::string& date) {
    // Stored dates are "%Y-%m-%d", so text order is date order only for a date of that form.
    if (!parse_date(date)) return fail(CoreError::validation("error.invalid_date"));
    // The outer Result carries a database failure and the inner optional says whether a period
    // matched. Keeping them apart lets "no period" go on to the code's own rate below instead of
    // ending as an error.
    auto found = storage::with_connection<std::optional<EffectiveRate>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<EffectiveRate>> {
            // Both ends count: a period from 2024-01-01 to 2024-06-30 answers for 2024-06-30 but
            // no longer for 2024-07-01. When several periods hold the day, the latest start wins,
            // then the higher id.
            storage::CachedStatement q(db,
                                       "SELECT rate, valid_from, valid_to FROM vat_rate_periods WHERE company_id = ?1 "
                                       "AND vat_code_id = ?2 AND valid_from <= ?3 AND (valid_to IS NULL OR valid_to >= ?3) "
                                       "ORDER BY valid_from DESC, id DESC LIMIT 1");
            q->bind(1, company_id);
            q->bind(2, vat_code_id);
            q->bind(3, date);
            if (!q->executeStep()) return std::optional<EffectiveRate>{};
            EffectiveRate rate;
            rate.rate = q->getColumn(0).getString();
            rate.valid_from = q->getColumn(1).getString();
            rate.valid_to = optional_text(q->getColumn(2));
            return std::optional<EffectiveRate>(std::move(rate));
        });
    if (!found) return fail(found.error());
    if (*found) return std::move(**found);

    // No period holds the day, so the rate on the code itself applies, marked with fallback = true
    // and without validity dates. shared_from_this needs a pool that is owned by a shared_ptr.
    auto code = storage::SqliteVatCodeStore(pool.shared_from_this()).fetch_vat_code(company_id, vat_code_id);
    if (!code) return fail(code.error());
    // The code is looked up only on this path; a matching period has already returned without it.
    if (!*code) return fail(CoreError::not_found("VatCode", vat_code_id));
    EffectiveRate fallback;
    fallback.rate = (*code)->rate.to_string();
    fallback.fallback = true;
    return fallback;
}

// Builds an SQL expression, not a whole statement: the query around it must have the VAT code row
// under the alias vc, with company_id, id and rate. day_param enters the text as it stands, so it
// has to be a placeholder or column, for instance ?3, which becomes date(?3).
std::string rate_in_force_sql(std::string_view day_param) {
    // date() cuts each side to its day, so "2024-06-30 14:00" still falls in a period that ends on
    // 2024-06-30. An open end counts as 9999-12-31. A day SQLite can't read gives NULL, matches no
    // period and leaves vc.rate.
    const std::string day = "date(" + std::string(day_param) + ")";
    return "COALESCE((SELECT p.rate FROM vat_rate_periods p WHERE p.company_id = vc.company_id AND p.vat_code_id = "
           "vc.id AND " + day + " BETWEEN date(p.valid_from) AND COALESCE(date(p.valid_to), date('9999-12-31')) "
           "ORDER BY p.valid_from DESC LIMIT 1), vc.rate)";
}

}  // namespace vorandel::api::vat
