#include "vorandel/api/journal/booking.hpp"

#include <algorithm>
#include <limits>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/stores.hpp"
#include "vorandel/ledger/services.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::journal {
namespace {

constexpr const char* kContainingPeriods =
    "SELECT fiscal_year, period_number, status FROM fiscal_periods "
    "WHERE company_id = ?1 AND start_date <= ?2 AND end_date >= ?2 ORDER BY fiscal_year, period_number";

}  // namespace

std::int32_t calendar_year(const Date& date) { return static_cast<std::int32_t>(static_cast<int>(date.year())); }

std::uint8_t calendar_month(const Date& date) { return static_cast<std::uint8_t>(static_cast<unsigned>(date.month())); }

Result<std::vector<PeriodRef>> periods_containing(storage::Pool& pool, const std::string& company_id,
                                                  const Date& date) {
    return storage::with_connection<std::vector<PeriodRef>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<PeriodRef>> {
            storage::CachedStatement q(db, kContainingPeriods);
            q->bind(1, company_id);
            q->bind(2, format_date(date));
            std::vector<PeriodRef> out;
            while (q->executeStep()) {
                const auto year = q->getColumn(0).getInt64();
                const auto period = q->getColumn(1).getInt64();
                const std::string status_text = q->getColumn(2).getString();
                const auto status = period_status_from(status_text);
                if (!status) return fail(CoreError::storage("Invalid period status in DB: " + status_text));
                if (year < std::numeric_limits<std::int32_t>::min() || year > std::numeric_limits<std::int32_t>::max() ||
                    period < 0 || period > 255) {
                    return fail(CoreError::storage("Invalid fiscal period in DB: " + std::to_string(year) + "/" +
                                                   std::to_string(period)));
                }
                out.push_back(PeriodRef{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(period), *status});
            }
            return out;
        });
}

Result<void> align_period_with_date(storage::Pool& pool, Transaction& transaction, PeriodSource source) {
    auto periods = periods_containing(pool, transaction.company_id, transaction.date);
    if (!periods) return std::unexpected(periods.error());
    // Any closed period around the date keeps the booking out, whatever period it names.
    for (const auto& p : *periods) {
        if (p.status == PeriodStatus::Closed) return fail(CoreError::period_closed(p.fiscal_year, p.period_number));
    }
    if (periods->empty()) return {};
    const PeriodRef& containing = periods->front();
    const bool named = std::any_of(periods->begin(), periods->end(), [&](const PeriodRef& p) {
        return p.fiscal_year == transaction.fiscal_year && p.period_number == transaction.period_number;
    });
    if (named) return {};
    if (source == PeriodSource::AsSent) {
        return fail(CoreError::validation("error.period_mismatch|fiscal_year=" +
                                          std::to_string(containing.fiscal_year) +
                                          "&period_number=" + std::to_string(containing.period_number)));
    }
    transaction.fiscal_year = containing.fiscal_year;
    transaction.period_number = containing.period_number;
    return {};
}

Result<std::int64_t> book_transaction(const AppState& state, Transaction& transaction, PeriodSource source) {
    if (auto aligned = align_period_with_date(*state.pool, transaction, source); !aligned) {
        return std::unexpected(aligned.error());
    }
    // The service tests the (now matching) period again inside the write's own database
    // transaction, so a period closed meanwhile still refuses the booking.
    const auto store = storage_from_state(state);
    return JournalService(store.journals()).book_validated_transaction(transaction);
}

std::expected<Date, std::string> parse_row_date(std::string_view text) {
    auto digits = [&](std::size_t& i, std::size_t min, std::size_t max) -> std::optional<unsigned> {
        std::size_t n = 0;
        unsigned value = 0;
        while (i < text.size() && n < max && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++n;
        }
        if (n < min) return std::nullopt;
        return value;
    };
    std::size_t i = 0;
    const auto y = digits(i, 4, 4);
    if (!y) return std::unexpected(std::string("expected a four-digit year"));
    if (i >= text.size() || text[i] != '-') return std::unexpected(std::string("expected '-' after the year"));
    ++i;
    const auto m = digits(i, 1, 2);
    if (!m) return std::unexpected(std::string("expected a month"));
    if (i >= text.size() || text[i] != '-') return std::unexpected(std::string("expected '-' after the month"));
    ++i;
    const auto d = digits(i, 1, 2);
    if (!d) return std::unexpected(std::string("expected a day"));
    if (i != text.size()) return std::unexpected(std::string("trailing input after the day"));
    const Date date{std::chrono::year{static_cast<int>(*y)}, std::chrono::month{*m}, std::chrono::day{*d}};
    if (!date.ok()) return std::unexpected(std::string("no such calendar day"));
    return date;
}

}  // namespace vorandel::api::journal
