// Recurring bookings from booking templates.

#include "vorandel/api/recurring.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/api/approvals.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/storage/recurring_templates.hpp"

namespace vorandel::api {

namespace {

// Put before the template id to form the booking's description.
constexpr std::string_view kDescriptionPrefix = "Vaste boeking — ";

// The transaction lines of one due date, in the order of the template's lines.

}  // namespace

// Builds the lines of one booking, numbered from 1 in template order and all dated `date`. The
// first line with an unknown side or an unreadable amount fails the whole call, so a booking is
// not made from part of a template.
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
        // A line without an amount is booked as 0; an amount that is present but cannot be parsed
        // is an error.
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

// Only `amount` and `relation_id` may be missing from a stored line. A missing amount becomes 0
// later, in template_booking_lines.
json::Status decode_record(json::Reader& r, TemplateLine& out) {
    return json::RecordDecoder(r, "TemplateLine")
        .required("account_id", out.account_id)
        .required("description", out.description)
        .required("debit_credit", out.debit_credit)
        .optional("amount", out.amount)
        .optional("relation_id", out.relation_id)
        .run();
}

// Gives the due date after `current`. Weekly adds seven days and ignores `recurring_day`;
// quarterly adds three months, yearly twelve, and any other interval counts as monthly.
Date compute_next_recurring_run_date(const Date& current, std::string_view interval,
                                     std::optional<std::int32_t> recurring_day) {
    using namespace std::chrono;
    const auto plus_days = [&](int n) { return Date{sys_days{current} + days{n}}; };
    if (interval == "weekly") return plus_days(7);

    const int months_to_add = interval == "quarterly" ? 3 : interval == "yearly" ? 12 : 1;
    // Months are added to year and month alone, because adding them to a full date could give a
    // day that does not exist, such as 31 February.
    const year_month target = year_month{current.year(), current.month()} + months{months_to_add};
    if (!target.ok()) return plus_days(30);
    // Without a recurring day the day of `current` is used, so a shortened month carries on: 31
    // January gives 28 February and then 28 March. With recurring_day 31 the step after 28
    // February is 31 March again, since the wanted day is limited to the month's length afresh
    // each time.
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

// The message, key and parameters are taken from the body that core_error_into_response builds, so
// a failed template reads the same in the run's report as the error would as a reply of its own. A
// missing key becomes an empty string and missing parameters an empty object.
nlohmann::ordered_json to_json(const RecurringTemplateFailure& failure) {
    const auto reply = nlohmann::ordered_json::parse(core_error_into_response(failure.error).body, nullptr, false);
    nlohmann::ordered_json out;
    out["template_id"] = failure.template_id;
    out["next_run_date"] = failure.next_run_date;
    out["error"] = reply.value("error", failure.error.to_string());
    out["error_key"] = reply.value("error_key", std::string());
    out["error_params"] = reply.contains("error_params") ? reply["error_params"] : nlohmann::ordered_json::object();
    return out;
}

namespace {

// Books the due dates of one template up to `today`. Dates booked before a failure stay
// booked, and their moves of next_run_date with them; `result` then holds them.
Result<void> run_template(const AppState& state, const std::string& company_id,
                          const storage::DueRecurringTemplate& row, const Date& today, const Date& first_due,
                          RecurringTemplateResult& result, bool& taken_elsewhere) {
    storage::Pool& pool = *state.pool;
    const std::string today_text = format_date(today);
    const std::string interval = row.recurrence_interval.value_or("monthly");
    Date d = first_due;
    // Catches up on every date missed. A monthly template due on 1 January and run on 10 March
    // books 1 January, 1 February and 1 March, and ends with 1 April as its next date.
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
        // Carries both the date being booked and the one that follows, so the claim can move the
        // template from exactly this date to the next.
        const storage::RecurringAdvance advance{row.id, format_date(d), format_date(next), today_text};
        std::vector<ApprovalNotice> mail;
        auto booked = storage::with_transaction<std::optional<std::int64_t>>(
            pool, [&](SQLite::Database& db) -> Result<std::optional<std::int64_t>> {
                // Starts from an empty list, so that should this body run again, notices gathered
                // by an earlier attempt are not sent as well.
                mail.clear();
                // The claim comes before the booking: when it is refused, the body ends without
                // having booked anything, and the empty result tells the caller so.
                if (!storage::claim_recurring_occurrence(db, company_id, advance)) {
                    return std::optional<std::int64_t>{};
                }
                auto gated = journal::book_in(db, t, journal::BookingPath::RecurringRun, mail);
                if (!gated) return std::unexpected(gated.error());
                return std::optional<std::int64_t>(gated->number);
            });
        if (!booked) return fail(booked.error());
        // Sent only after the transaction has succeeded, so approvers do not hear of a booking
        // that was refused.
        notify_approvers(state, mail);
        if (!*booked) {
            // Another run booked this date meanwhile and moved the template on.
            taken_elsewhere = true;
            return {};
        }
        result.created_transaction_ids.push_back(**booked);
        d = next;
        // Moves on only after a successful booking. On a failure it therefore still holds the
        // failing date, which run_due_recurring_templates reports as the place where the template
        // is stuck.
        result.next_run_date = d;
    }
    if (result.created_transaction_ids.empty()) {
        // Nothing was due after all: the run still records itself on the template.
        const storage::RecurringAdvance touch{row.id, row.next_run_date, format_date(d), today_text};
        if (auto marked = storage::mark_recurring_template_run(pool, company_id, touch); !marked) {
            return fail(marked.error());
        }
    }
    return {};
}

}  // namespace

// Runs each due template on its own, so one failure does not stop the others; only a failure to
// list them fails the whole call. A template that booked some dates and then failed appears in
// both lists: its bookings under `items`, the failing date under `failures`.
Result<RecurringRun> run_due_recurring_templates(const AppState& state, const std::string& company_id,
                                                 const Date& today) {
    auto due = storage::list_due_recurring_templates(*state.pool, company_id, format_date(today));
    if (!due) return fail(due.error());

    RecurringRun run;
    for (const auto& row : *due) {
        const auto parsed = parse_date(row.next_run_date);
        if (!parsed) {
            // The template stays as it is; its date is named as stored.
            run.failures.push_back({row.id, row.next_run_date,
                                    CoreError::storage("bad next_run_date: '" + row.next_run_date +
                                                       "' is not a calendar date in the form YYYY-MM-DD")});
            continue;
        }
        RecurringTemplateResult result{row.id, {}, *parsed};
        bool taken_elsewhere = false;
        auto done = run_template(state, company_id, row, today, *parsed, result, taken_elsewhere);
        if (!done) {
            // What the template booked before its failing date stands; it stays due there.
            std::string stuck_at = format_date(result.next_run_date);
            // The stuck date has to be formatted before this line, because the result is moved
            // away here.
            if (!result.created_transaction_ids.empty()) run.items.push_back(std::move(result));
            run.failures.push_back({row.id, std::move(stuck_at), std::move(done.error())});
            continue;
        }
        // Another run did all the work for this template, so it is reported neither as an item nor
        // as a failure. If this run booked some dates before losing one, it is still listed with
        // those.
        if (taken_elsewhere && result.created_transaction_ids.empty()) continue;
        run.items.push_back(std::move(result));
    }
    return run;
}

}  // namespace vorandel::api
