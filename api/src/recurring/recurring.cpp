// Recurring bookings from booking templates.

#include "vorandel/api/recurring.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/api/approvals.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/storage/recurring_templates.hpp"

namespace vorandel::api {

namespace {

constexpr std::string_view kDescriptionPrefix = "Vaste boeking — ";

// The transaction lines of one due date, in the order of the template's lines.

}  // namespace

Result<std::vector<TransactionLine>> template_booking_lines(const std::string& template_id, const std::vector<TemplateLine>& lines,
                                                 const Date& date) {
    std::vector<TransactionLine> out;
    out.reserve(lines.size());
    std::int64_t nr = 0;
    for (const auto& tl : lines) {
        const auto side = debit_credit_from(tl.debit_credit);
        if (!side) {
            return fail(CoreError::validation("invalid debit_credit '" + tl.debit_credit + "' in template " +
                                              template_id));
        }
        auto amount = Decimal::parse(tl.amount.value_or("0"));
        if (!amount) {
            return fail(CoreError::validation("invalid amount in template " + template_id + ": " +
                                              amount.error().message));
        }
        out.push_back(TransactionLine{.line_nr = ++nr,
                                      .account_id = tl.account_id,
                                      .doc_ref = std::nullopt,
                                      .effective_date = date,
                                      .description = tl.description,
                                      .amount = *amount,
                                      .debit_credit = *side,
                                      .relation_id = tl.relation_id,
                                      .invoice_ref = std::nullopt,
                                      .base_amount = std::nullopt});
    }
    return out;
}

json::Status decode_record(json::Reader& r, TemplateLine& out) {
    return json::RecordDecoder(r, "TemplateLine")
        .required("account_id", out.account_id)
        .required("description", out.description)
        .required("debit_credit", out.debit_credit)
        .optional("amount", out.amount)
        .optional("relation_id", out.relation_id)
        .run();
}

Date compute_next_recurring_run_date(const Date& current, std::string_view interval,
                                     std::optional<std::int32_t> recurring_day) {
    using namespace std::chrono;
    const auto plus_days = [&](int n) { return Date{sys_days{current} + days{n}}; };
    if (interval == "weekly") return plus_days(7);

    const int months_to_add = interval == "quarterly" ? 3 : interval == "yearly" ? 12 : 1;
    const year_month target = year_month{current.year(), current.month()} + months{months_to_add};
    if (!target.ok()) return plus_days(30);
    const std::int32_t wanted = std::clamp<std::int32_t>(
        recurring_day.value_or(static_cast<std::int32_t>(static_cast<unsigned>(current.day()))), 1, 31);
    const unsigned last = static_cast<unsigned>(year_month_day_last{target.year(), month_day_last{target.month()}}.day());
    const Date result{target.year(), target.month(), day{std::min(static_cast<unsigned>(wanted), last)}};
    if (!result.ok()) return plus_days(30);
    return result;
}

nlohmann::ordered_json to_json(const RecurringTemplateResult& result) {
    nlohmann::ordered_json out;
    out["template_id"] = result.template_id;
    out["created_transaction_ids"] = result.created_transaction_ids;
    out["next_run_date"] = format_date(result.next_run_date);
    return out;
}

Result<std::vector<RecurringTemplateResult>> run_due_recurring_templates(const AppState& state,
                                                                         const std::string& company_id,
                                                                         const Date& today) {
    storage::Pool& pool = *state.pool;
    const std::string today_text = format_date(today);
    auto due = storage::list_due_recurring_templates(pool, company_id, today_text);
    if (!due) return fail(due.error());

    std::vector<RecurringTemplateResult> results;
    for (const auto& row : *due) {
        const std::string interval = row.recurrence_interval.value_or("monthly");
        const auto parsed = parse_date(row.next_run_date);
        if (!parsed) {
            return fail(CoreError::storage("bad next_run_date: '" + row.next_run_date +
                                           "' is not a calendar date in the form YYYY-MM-DD"));
        }
        Date d = *parsed;
        RecurringTemplateResult result{row.id, {}, d};
        bool taken_elsewhere = false;

        while (d <= today) {
            auto lines = json::decode_text<std::vector<TemplateLine>>(row.lines);
            if (!lines) return fail(CoreError::storage("template lines invalid: " + lines.error().to_string()));
            auto built = template_booking_lines(row.id, *lines, d);
            if (!built) return fail(built.error());

            Transaction t;
            t.company_id = company_id;
            t.journal_id = row.journal_id;
            t.description = std::string(kDescriptionPrefix) + row.id;
            t.date = d;
            t.lines = std::move(*built);

            // The claim of the due date and the booking gate in one write: a date is
            // booked once, and a refused booking leaves the template where it was.
            const Date next = compute_next_recurring_run_date(d, interval, row.recurring_day);
            const storage::RecurringAdvance advance{row.id, format_date(d), format_date(next), today_text};
            std::vector<ApprovalNotice> mail;
            auto booked = storage::with_transaction<std::optional<std::int64_t>>(
                pool, [&](SQLite::Database& db) -> Result<std::optional<std::int64_t>> {
                    mail.clear();
                    if (!storage::claim_recurring_occurrence(db, company_id, advance)) {
                        return std::optional<std::int64_t>{};
                    }
                    auto gated = journal::book_in(db, t, journal::BookingPath::RecurringRun, mail);
                    if (!gated) return std::unexpected(gated.error());
                    return std::optional<std::int64_t>(gated->number);
                });
            if (!booked) return fail(booked.error());
            notify_approvers(state, mail);
            if (!*booked) {
                // Another run booked this date meanwhile and moved the template on.
                taken_elsewhere = true;
                break;
            }
            result.created_transaction_ids.push_back(**booked);
            d = next;
            result.next_run_date = d;
        }

        if (taken_elsewhere) {
            if (!result.created_transaction_ids.empty()) results.push_back(std::move(result));
            continue;
        }
        if (result.created_transaction_ids.empty()) {
            // Nothing was due after all: the run still records itself on the template.
            const storage::RecurringAdvance touch{row.id, row.next_run_date, format_date(d), today_text};
            auto marked = storage::mark_recurring_template_run(pool, company_id, touch);
            if (!marked) return fail(marked.error());
        }
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace vorandel::api
