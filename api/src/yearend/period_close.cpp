// Closing one fiscal period and the follow-ups a company may switch on for it.

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/budgets/budgets.hpp"
#include "vorandel/api/report_mails.hpp"
#include "vorandel/api/yearend/yearend.hpp"
#include "vorandel/storage/real_companies.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api::yearend {

Result<PeriodCloseOutcome> close_period(storage::Pool& pool, const std::string& company_id, std::int32_t year,
                                        std::uint8_t period) {
    auto closed = storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = ?1 AND fiscal_year = ?2 "
                            "AND period_number = ?3");
        q.bind(1, company_id);
        q.bind(2, year);
        q.bind(3, static_cast<int>(period));
        if (q.exec() == 0) {
            return fail(CoreError::not_found("FiscalPeriod", std::to_string(year) + "/" + std::to_string(period)));
        }
        return {};
    });
    if (!closed) return std::unexpected(closed.error());

    PeriodCloseOutcome out;
    // The mails that follow a close go out for real companies only, never for a scenario.
    const bool month = period >= 1 && period <= 12 && storage::is_real_company(pool, company_id);
    if (month && storage::load_setting_or_default(pool, company_id, "email_on_period_close", "false") == "true") {
        auto sent = report_mails::send_monthly_pl_mail(pool, company_id, year, period, std::nullopt);
        out.email_status = sent ? "sent to " + *sent : "failed: " + sent.error();
    }
    if (month && storage::load_setting_or_default(pool, company_id, "budget_alert_enabled", "false") == "true") {
        // The alert never fails the close: its outcome is reported as a status text.
        auto alerted = budgets::send_budget_alert_mail(pool, company_id, year, period, std::nullopt);
        if (!alerted) {
            out.budget_alert_status = "failed: " + alerted.error().to_string();
        } else if (!alerted->recipient) {
            out.budget_alert_status =
                "nothing_to_alert (" + std::to_string(alerted->overruns.size()) + " within budget)";
        } else {
            out.budget_alert_status =
                "sent " + std::to_string(alerted->overruns.size()) + " to " + *alerted->recipient;
        }
    }
    return out;
}

}  // namespace vorandel::api::yearend
