// The year-end checklist: stored confirmations and live indications.

#include "vorandel/api/yearend/checklist.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <map>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::yearend {
namespace {

// SQL NULL becomes an empty optional, so a stored empty string stays distinct from a value that
// was not stored.
std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

using storage::bind_optional;

// The display name, else the user name, else the stored id.
std::optional<std::string> name_of(const std::optional<std::string>& completed_by,
                                   const std::optional<std::string>& display_name,
                                   const std::optional<std::string>& username) {
    // Without a stored completer there is no name, whatever the user columns hold. Both user
    // columns are NULL when the joined user row does not exist, and then the id itself is shown.
    if (!completed_by) return std::nullopt;
    if (display_name) return display_name;
    if (username) return username;
    return completed_by;
}

// Runs a COUNT query. The company id goes to ?1, a text value to ?2 and an integer to `int_index`,
// which is ?2 unless the caller says otherwise. A query that takes both must pass another index,
// or the integer would overwrite the text; the depreciation count passes 3 for this reason.
std::int64_t count_rows(SQLite::Database& db, const char* sql, const std::string& company_id,
                        const std::optional<std::string>& text_param = std::nullopt,
                        std::optional<std::int32_t> int_param = std::nullopt, int int_index = 2) {
    SQLite::Statement q(db, sql);
    q.bind(1, company_id);
    if (text_param) q.bind(2, *text_param);
    if (int_param) q.bind(int_index, *int_param);
    // An aggregate without GROUP BY yields one row even when nothing matches, so column 0 can be
    // read without checking the step. A query passed in here must keep that shape.
    q.executeStep();
    return q.getColumn(0).getInt64();
}

}  // namespace

// The same list drives load_checklist, which shows listed keys only: a row stored under another
// key would not appear there.
bool is_checklist_step(std::string_view key) {
    return std::find(CHECKLIST_STEPS.begin(), CHECKLIST_STEPS.end(), key) != CHECKLIST_STEPS.end();
}

// Merges the stored confirmations into the fixed list of steps, then counts the figures afresh
// from the ledger tables on each call. The figures are hints beside the steps; none of them
// changes a step's state.
Result<Checklist> load_checklist(storage::Pool& pool, const std::string& company_id, std::int32_t year) {
    // Read through the pool before the connection below is taken, so that the callback does not
    // ask the pool for a second one while it holds the first.
    const std::string drawings_account =
        storage::load_setting_or_default(pool, company_id, "private_drawings_account", "21000");
    return storage::with_connection<Checklist>(pool, [&](SQLite::Database& db) -> Result<Checklist> {
        // The transparent comparator lets the lookup below take a key of the step list without
        // building a string for it.
        std::map<std::string, StepState, std::less<>> stored;
        {
            // The LEFT JOIN keeps a confirmation whose user row is gone or that has no completer;
            // an inner join would drop the whole step state.
            SQLite::Statement q(db,
                                "SELECT c.step_key, c.completed_at, c.completed_by, c.marked_na, c.notes, "
                                "u.display_name, u.username FROM year_end_checklist c "
                                "LEFT JOIN users u ON u.id = c.completed_by "
                                "WHERE c.company_id = ?1 AND c.fiscal_year = ?2");
            q.bind(1, company_id);
            q.bind(2, year);
            while (q.executeStep()) {
                StepState s;
                s.completed_at = optional_text(q.getColumn(1));
                s.completed_by = optional_text(q.getColumn(2));
                s.marked_na = q.getColumn(3).getInt64() != 0;
                s.notes = optional_text(q.getColumn(4));
                s.completed_by_name =
                    name_of(s.completed_by, optional_text(q.getColumn(5)), optional_text(q.getColumn(6)));
                // One row per key: the upsert in update_checklist_step relies on company, year and
                // step key being unique together.
                stored[q.getColumn(0).getString()] = std::move(s);
            }
        }

        Checklist out;
        // The list sets the order and the completeness of the answer: a step without a stored row
        // appears with an empty state.
        for (const auto key : CHECKLIST_STEPS) {
            const auto it = stored.find(key);
            out.steps.emplace_back(std::string(key), it == stored.end() ? StepState{} : it->second);
        }

        // Dates are matched as text. For 2024 the pattern is "2024-%", which takes "2024-03-31"
        // and leaves "2023-12-31" out.
        const std::string prefix = std::to_string(year) + "-%";
        const std::string year_text = std::to_string(year);
        auto& f = out.figures;
        f.unbooked_bank_lines = count_rows(db,
                                           "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND "
                                           "status = 'unbooked' AND statement_date LIKE ?2",
                                           company_id, prefix);
        f.pending_mailbox =
            count_rows(db,
                       "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND status = 'pending' "
                       "AND received_at LIKE ?2",
                       company_id, prefix);
        // An asset counts when it has a method and an expense account, was bought in or before the
        // year, was not disposed of before it, and its expense account has no posted line in the
        // year. Bought in 2022 and disposed of in March 2024, it still counts for 2024. The test
        // is per account: one posting clears all assets that share it. The year is bound twice, as
        // text for the date prefixes and as a number for fiscal_year.
        f.assets_missing_depreciation = count_rows(
            db,
            "SELECT COUNT(*) FROM fixed_assets fa WHERE fa.company_id = ?1 AND fa.depreciation_method != 'none' "
            "AND fa.expense_account_id IS NOT NULL AND (fa.disposed_date IS NULL OR "
            "substr(fa.disposed_date, 1, 4) >= ?2) AND substr(fa.purchase_date, 1, 4) <= ?2 AND NOT EXISTS ("
            "SELECT 1 FROM transaction_lines tl JOIN transactions t ON tl.company_id = t.company_id AND "
            "tl.transaction_id = t.id WHERE tl.company_id = fa.company_id AND "
            "tl.account_id = fa.expense_account_id AND t.fiscal_year = ?3 AND t.is_posted = 1)",
            company_id, year_text, year, 3);
        // Not limited to the year, and it includes disposed assets and those without an expense
        // account, so it can exceed what the count above could ever reach.
        f.depreciable_assets =
            count_rows(db, "SELECT COUNT(*) FROM fixed_assets WHERE company_id = ?1 AND depreciation_method != 'none'",
                       company_id);
        // The empty text parameter leaves ?2 free for the year as a number. Quarters and months
        // are counted apart, so a company that changed its filing rhythm shows in both figures.
        f.quarters_filed =
            count_rows(db,
                       "SELECT COUNT(*) FROM vat_return_status WHERE company_id = ?1 AND fiscal_year = ?2 "
                       "AND period_type = 'quarter'",
                       company_id, std::nullopt, year);
        f.months_filed = count_rows(db,
                                    "SELECT COUNT(*) FROM vat_return_status WHERE company_id = ?1 AND fiscal_year = ?2 "
                                    "AND period_type = 'month'",
                                    company_id, std::nullopt, year);
        f.closed_periods = count_rows(db,
                                      "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2 "
                                      "AND status = 'Closed'",
                                      company_id, std::nullopt, year);
        // Counts periods of every status, as the total against which the closed ones can be read.
        f.total_periods =
            count_rows(db, "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2", company_id,
                       std::nullopt, year);

        SQLite::Statement q(
            db,
            "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl "
            "JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
            "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND tl.account_id = ?3");
        q.bind(1, company_id);
        q.bind(2, year);
        q.bind(3, drawings_account);
        Decimal debit;
        Decimal credit;
        // Tells an account without posted lines from one whose lines cancel out: the balance text
        // is set only in the second case. It is raised before the amount is parsed, so a line with
        // an unreadable amount counts as a line too.
        bool any = false;
        while (q.executeStep()) {
            any = true;
            const auto amount = Decimal::parse(q.getColumn(1).getString());
            if (!amount) continue;
            const std::string side = q.getColumn(0).getString();
            // A side other than the two known texts leaves the pointer null, and the line adds to
            // neither total.
            Decimal* total = side == "Debit" ? &debit : side == "Credit" ? &credit : nullptr;
            if (!total) continue;
            auto sum = total->add(*amount);
            if (!sum) return fail(CoreError::validation("error.amount_out_of_range"));
            *total = *sum;
        }
        if (any) {
            // Debit minus credit: 500 drawn and 120 paid back gives 380. A sum out of range fails
            // the whole load instead of showing a wrong balance.
            auto balance = debit.sub(credit);
            if (!balance) return fail(CoreError::validation("error.amount_out_of_range"));
            f.drawings_balance = balance->to_string();
        }
        return out;
    });
}

// Reads the stored state, applies the fields that `change` sets and writes the whole row back, all
// in one transaction, so that no other write can slip in between the read and the upsert. Fields
// the change leaves unset keep their stored values.
Result<StepState> update_checklist_step(storage::Pool& pool, const std::string& company_id, std::int32_t year,
                                        const std::string& step_key, const StepChange& change,
                                        const std::optional<std::string>& user_id) {
    auto state = storage::with_transaction<StepState>(pool, [&](SQLite::Database& db) -> Result<StepState> {
        StepState s;
        {
            SQLite::Statement q(db,
                                "SELECT completed_at, completed_by, marked_na, notes FROM year_end_checklist "
                                "WHERE company_id = ?1 AND fiscal_year = ?2 AND step_key = ?3");
            q.bind(1, company_id);
            q.bind(2, year);
            q.bind(3, step_key);
            if (q.executeStep()) {
                s.completed_at = optional_text(q.getColumn(0));
                s.completed_by = optional_text(q.getColumn(1));
                s.marked_na = q.getColumn(2).getInt64() != 0;
                s.notes = optional_text(q.getColumn(3));
            }
        }
        // Handled before `completed`, so completion wins when a change sets both to true: the step
        // is first marked as not applicable, then stamped as done and the mark taken off. Taking
        // the mark off by itself does not complete the step.
        if (change.marked_na) {
            s.marked_na = *change.marked_na;
            if (s.marked_na) {
                s.completed_at.reset();
                s.completed_by.reset();
            }
        }
        if (change.completed) {
            if (*change.completed) {
                // Confirming a step again replaces the earlier time and user. Without a user id
                // the step is still completed, but carries no name.
                s.completed_at = format_sql_timestamp(std::chrono::system_clock::now());
                s.completed_by = user_id;
                s.marked_na = false;
            } else {
                s.completed_at.reset();
                s.completed_by.reset();
            }
        }
        // An absent note keeps the stored one.
        if (change.notes) s.notes = change.notes;

        // The update branch overwrites every state column, which is right only because the state
        // above started from the stored row.
        SQLite::Statement q(db,
                            "INSERT INTO year_end_checklist (company_id, fiscal_year, step_key, completed_at, "
                            "completed_by, marked_na, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                            "ON CONFLICT (company_id, fiscal_year, step_key) DO UPDATE SET "
                            "completed_at = excluded.completed_at, completed_by = excluded.completed_by, "
                            "marked_na = excluded.marked_na, notes = excluded.notes");
        q.bind(1, company_id);
        q.bind(2, year);
        q.bind(3, step_key);
        bind_optional(q, 4, s.completed_at);
        bind_optional(q, 5, s.completed_by);
        q.bind(6, s.marked_na ? 1 : 0);
        bind_optional(q, 7, s.notes);
        q.exec();
        return s;
    });
    if (!state) return state;
    // Runs after the transaction has ended, on its own connection, so the change stays stored
    // whatever becomes of the lookup.
    if (state->completed_by) {
        // The name lookup is a courtesy: when it fails the stored id stands in.
        auto name = storage::with_connection<std::optional<std::string>>(
            pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
                SQLite::Statement q(db, "SELECT display_name, username FROM users WHERE id = ?1");
                q.bind(1, *state->completed_by);
                // An unknown user is an empty answer and no error; both cases end at the stored id
                // below.
                if (!q.executeStep()) return std::optional<std::string>{};
                return name_of(state->completed_by, optional_text(q.getColumn(0)), optional_text(q.getColumn(1)));
            });
        state->completed_by_name = name && *name ? **name : *state->completed_by;
    }
    return state;
}

}  // namespace vorandel::api::yearend
