// The liquidity forecast: today's cash and bank balance, then week by week the open
// receivables and payables falling due one payment term after their date and the coming
// runs of the recurring booking templates.

#include "vorandel/api/reports/forecast.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "vorandel/api/currency/items.hpp"
#include "vorandel/api/recurring.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/binding.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::reports {

// The lines are read account by account (the relation and invoice index would read every
// line of the company to spare the grouping its sort).
const std::string& forecast_open_items_sql() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. SQLite keeps the written table order for CROSS JOIN, and INDEXED BY makes the
    // statement fail to prepare if that index is missing, so renaming the index breaks the
    // forecast. Grouping by side gives separate debit and credit rows per item, which the caller
    // brings together.
    static const std::string sql =
        std::string("SELECT la.id, tl.relation_id, tl.invoice_ref, tl.debit_credit, "
                    "decimal_sum(COALESCE(tl.base_amount, tl.amount)), MAX(tl.effective_date) "
                    "FROM ledger_accounts la "
                    "CROSS JOIN transaction_lines tl INDEXED BY idx_tl_account_transaction ON tl.company_id = "
                    "la.company_id AND tl.account_id = la.id "
                    "CROSS JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
                    "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id "
                    "WHERE la.company_id = ?1 AND t.is_posted = 1 AND (la.id LIKE '13%' OR la.id LIKE '16%') "
                    "AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> '' AND ") +
        currency::counted_on_its_item_sql() + " GROUP BY la.id, tl.relation_id, tl.invoice_ref, tl.debit_credit";
    return sql;
}

namespace {

using Json = ReportJson;

// Payment terms beyond a thousand years say nothing more about the coming weeks; the bound
// keeps the day arithmetic in range.
constexpr std::int64_t kMaxTermDays = 366'000;

// Compares the text prefix, not the number: "1050" and "110" are both liquid accounts, "1200" is
// not.
bool is_liquid(std::string_view account) { return account.starts_with("10") || account.starts_with("11"); }

// A NULL total counts as zero, but text that is not a decimal stops the forecast with an error
// instead of silently shifting the balance.
Result<Decimal> group_total(const SQLite::Column& column) {
    if (column.isNull()) return Decimal{};
    auto parsed = Decimal::parse(column.getString());
    if (!parsed) return fail(CoreError::storage("forecast total '" + column.getString() + "' is not a decimal"));
    return *parsed;
}

// The total is assigned only after the addition succeeds, so a failure leaves it at its previous
// value.
Result<void> add_to(Decimal& total, const Decimal& amount) {
    auto sum = total.add(amount);
    if (!sum) return fail(CoreError::storage("forecast total out of range: " + sum.error().message));
    total = *sum;
    return {};
}

// Both sides of one item, summed separately, with the latest date found on either side. Without a
// date the item cannot be placed in a week and is left out.
struct OpenGroup {
    Decimal debit;
    Decimal credit;
    std::optional<std::string> date;
};

// What one recurring template needs for the forecast. The lines stay JSON text until their effect
// on the liquid accounts is worked out.
struct TemplateRow {
    std::string lines;
    std::string interval;
    std::optional<std::int32_t> day;
    std::string next_run;
};

}  // namespace

// Nets what one run of a template does to cash and bank: positive is money in, negative money out.
// A credit of 250.00 on 1100 against a debit of 250.00 on 4000 gives -250.00, since 4000 is not
// liquid.
Decimal liquid_effect_of_template_lines(std::string_view lines_json) {
    // The last argument turns off exceptions, so broken JSON comes back as a discarded value and
    // the template simply has no effect.
    const auto parsed = nlohmann::json::parse(lines_json, nullptr, false);
    Decimal effect;
    if (parsed.is_discarded() || !parsed.is_array()) return effect;
    for (const auto& line : parsed) {
        if (!line.is_object()) continue;
        const auto account = line.find("account_id");
        if (account == line.end() || !account->is_string() || !is_liquid(account->get_ref<const std::string&>())) continue;
        Decimal amount;
        // Only an amount given as a string is read. A JSON number, a missing amount or unreadable
        // text leaves the line at zero.
        if (const auto a = line.find("amount"); a != line.end() && a->is_string()) {
            if (auto read = Decimal::parse(a->get_ref<const std::string&>())) amount = *read;
        }
        // A line without a side counts as a debit, while a side with any other text than "Debit"
        // counts as a credit.
        bool debit = true;
        if (const auto side = line.find("debit_credit"); side != line.end() && side->is_string()) {
            debit = side->get_ref<const std::string&>() == "Debit";
        }
        auto sum = debit ? effect.add(amount) : effect.sub(amount);
        if (sum) effect = *sum;
    }
    return effect;
}

Result<ReportJson> liquidity_forecast(const AppState& state, const LiquidityForecastQuery& query) {
    const std::string company = query.company_id.value_or("default");
    // At least one week is forced because the week index below subtracts 1 from this unsigned
    // number; a request for 0 weeks is answered with 1, and one for 100 with 52.
    const std::uint32_t weeks = std::clamp<std::uint32_t>(query.weeks.value_or(12), 1, 52);
    const std::int64_t payment_days = query.payment_days.value_or(30);
    // Only the arithmetic uses the bounded term; the answer repeats payment_days as it was
    // requested. A negative term is allowed and moves due dates before the item's date.
    const std::int64_t term = std::clamp(payment_days, -kMaxTermDays, kMaxTermDays);
    const Date today = today_utc();
    const std::chrono::sys_days today_days{today};
    const std::string today_text = format_date(today);

    auto starting = storage::with_connection<Decimal>(*state.pool, [&](SQLite::Database& db) -> Result<Decimal> {
        // Today's cash counts a balance carried over a year end once: from the latest
        // opening booking dated up to today on, or everything when no year has one.
        const auto from_year =
            storage::latest_opening_year_in(db, company, std::numeric_limits<std::int32_t>::max(), today_text);
        storage::CachedStatement q(db, kForecastStartingBalanceSql);
        q->bind(1, company);
        q->bind(2, today_text);
        // Without an opening year the lowest possible integer is bound, so the lower limit on the
        // year excludes nothing.
        q->bind(3, from_year ? static_cast<std::int64_t>(*from_year) : std::numeric_limits<std::int64_t>::min());
        Decimal balance;
        while (q->executeStep()) {
            const std::string side = q->getColumn(0).getString();
            auto amount = group_total(q->getColumn(1));
            if (!amount) return fail(amount.error());
            if (side == "Debit") {
                if (auto a = add_to(balance, *amount); !a) return fail(a.error());
            } else if (side == "Credit") {
                // Credits are negated and added, so the balance is debits minus credits; rows with
                // any other side are ignored.
                if (auto a = add_to(balance, amount->negated()); !a) return fail(a.error());
            }
        }
        return balance;
    });
    if (!starting) return fail(starting.error());

    // An item is its account, relation and invoice: two suppliers' invoices of one number
    // are two items.
    using Groups = std::map<std::tuple<std::string, std::optional<std::string>, std::string>, OpenGroup>;
    auto groups = storage::with_connection<Groups>(*state.pool, [&](SQLite::Database& db) -> Result<Groups> {
        storage::CachedStatement q(db, forecast_open_items_sql());
        q->bind(1, company);
        Groups out;
        while (q->executeStep()) {
            // The first row of an item creates its group, and the row for the other side then
            // finds the same one. An item without a relation has nullopt in its key and stays
            // apart from items that have one.
            auto& group = out[{q->getColumn(0).getString(), storage::optional_text(q->getColumn(1)),
                                q->getColumn(2).getString()}];
            const std::string side = q->getColumn(3).getString();
            auto amount = group_total(q->getColumn(4));
            if (!amount) return fail(amount.error());
            if (side == "Debit") {
                if (auto a = add_to(group.debit, *amount); !a) return fail(a.error());
            } else if (side == "Credit") {
                if (auto a = add_to(group.credit, *amount); !a) return fail(a.error());
            }
            if (!q->getColumn(5).isNull()) {
                std::string date = q->getColumn(5).getString();
                // The dates are compared as text, which matches calendar order for year-month-day
                // dates.
                if (!group.date || *group.date < date) group.date = std::move(date);
            }
        }
        return out;
    });
    if (!groups) return fail(groups.error());

    auto templates = storage::with_connection<std::vector<TemplateRow>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::vector<TemplateRow>> {
            storage::CachedStatement q(db,
                "SELECT id, lines, recurrence_interval, recurring_day, next_run_date FROM booking_templates "
                "WHERE company_id = ?1 AND is_recurring = 1 AND next_run_date IS NOT NULL");
            q->bind(1, company);
            std::vector<TemplateRow> out;
            while (q->executeStep()) {
                TemplateRow row;
                row.lines = q->getColumn(1).isNull() ? std::string() : q->getColumn(1).getString();
                // A template without an interval is treated as monthly, and NULL lines become
                // empty text, which later fails to parse and has no effect.
                row.interval = q->getColumn(2).isNull() ? std::string("monthly") : q->getColumn(2).getString();
                if (!q->getColumn(3).isNull()) row.day = static_cast<std::int32_t>(q->getColumn(3).getInt64());
                row.next_run = q->getColumn(4).getString();
                out.push_back(std::move(row));
            }
            return out;
        });
    if (!templates) return fail(templates.error());

    std::vector<Decimal> inflow(weeks);
    std::vector<Decimal> outflow(weeks);
    // Turns days from today into a week slot. Days 0 to 6 fall in slot 0 and day 7 in slot 1;
    // overdue items count as day 0. Whatever lies past the horizon goes into the last slot, so
    // with 12 weeks everything from day 77 on lands in slot 11.
    const auto week_index = [&](std::int64_t days_ahead) {
        return static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(days_ahead, 0) / 7, weeks - 1));
    };

    for (const auto& [key, group] : *groups) {
        if (!group.date) continue;
        const auto date = parse_date(*group.date);
        if (!date) continue;
        auto open = group.debit.sub(group.credit);
        if (!open) return fail(CoreError::storage("forecast total out of range: " + open.error().message));
        // An item whose two sides nearly cancel is treated as settled, and its small remainder
        // enters neither side.
        if (open->abs() < Decimal::from_parts(1, 2, false).value_or(Decimal{})) continue;
        // A debit balance (an unpaid invoice, or an overpaid supplier) is money coming in;
        // a credit balance (an unpaid bill, or a customer's credit) is money going out.
        const std::int64_t due = std::chrono::sys_days{*date}.time_since_epoch().count() + term;
        // Both dates are day numbers. An item dated 1 March with a term of 30 days is due on 31
        // March; seen from 11 March that is 20 days ahead, so slot 2.
        const std::size_t index = week_index(due - today_days.time_since_epoch().count());
        auto& target = open->is_positive() ? inflow[index] : outflow[index];
        if (auto a = add_to(target, open->abs()); !a) return fail(a.error());
    }

    const auto horizon_end = today_days + std::chrono::days{7 * static_cast<std::int64_t>(weeks)};
    for (const auto& row : *templates) {
        const auto next = parse_date(row.next_run);
        if (!next) continue;
        const Decimal effect = liquid_effect_of_template_lines(row.lines);
        // A template that only moves money between liquid accounts nets to zero and changes no
        // week.
        if (effect.is_zero()) continue;
        Date run = *next;
        // Walks through the runs up to and including the end of the horizon. The step limit ends
        // the loop even if the run date stops moving forward, and steps over past runs count
        // towards it.
        for (int step = 0; step < 100 && std::chrono::sys_days{run} <= horizon_end; ++step) {
            const std::int64_t ahead = (std::chrono::sys_days{run} - today_days).count();
            // Runs before today only advance the date. They are not added to the first week,
            // unlike overdue open items.
            if (ahead >= 0) {
                auto& target = effect.is_positive() ? inflow[week_index(ahead)] : outflow[week_index(ahead)];
                if (auto a = add_to(target, effect.abs()); !a) return fail(a.error());
            }
            run = compute_next_recurring_run_date(run, row.interval, row.day);
        }
    }

    Json items = Json::array();
    Decimal balance = *starting;
    for (std::uint32_t w = 0; w < weeks; ++w) {
        auto net = inflow[w].sub(outflow[w]);
        if (!net) return fail(CoreError::storage("forecast total out of range: " + net.error().message));
        // The balance carries over from week to week: starting with 1000, nets of 200 and -500
        // give 1200 and then 700.
        if (auto a = add_to(balance, *net); !a) return fail(a.error());
        Json item = Json::object();
        item["week"] = w + 1;
        // The first week ends seven days from today, so the weeks follow the day of the forecast
        // and not the calendar week.
        item["week_ending"] = format_date(Date{today_days + std::chrono::days{7 * (static_cast<std::int64_t>(w) + 1)}});
        // Amounts are written as strings, which keeps their exact decimals where a JSON number
        // could be read as a rounded floating-point value.
        item["inflow"] = inflow[w].to_string();
        item["outflow"] = outflow[w].to_string();
        item["net"] = net->to_string();
        item["balance"] = balance.to_string();
        items.push_back(std::move(item));
    }
    Json out = Json::object();
    out["starting_balance"] = starting->to_string();
    out["as_of"] = today_text;
    out["weeks"] = weeks;
    out["payment_days"] = payment_days;
    out["items"] = std::move(items);
    return out;
}

}  // namespace vorandel::api::reports
