// The exchange results the booking road books of its own accord: the revaluation, and the
// results it puts right after a write that changed what an item held in a foreign
// currency holds.

#include "vorandel/api/journal/exchange_results.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <utility>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/currency/line_counts.hpp"
#include "vorandel/api/currency/rates.hpp"
#include "vorandel/api/currency/settlement.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/validation.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/storage/transaction_maintenance_store.hpp"

namespace vorandel::api::journal {
namespace {

using currency::ItemKey;
using currency::ItemVerdict;
using currency::ResultAccounts;

constexpr const char* kJournalExists = "SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2";

CoreError out_of_range() { return CoreError::validation("Amount out of range"); }

// The journal exchange results are booked in; refused when the company lacks it.
Result<std::string> result_journal(SQLite::Database& db, const std::string& company_id) {
    const std::string journal_id = storage::setting_or_default_in(db, company_id, "fx_journal_id", "MEMO");
    if (!storage::company_row_exists(db, kJournalExists, company_id, journal_id)) {
        return fail(CoreError::validation("Journal '" + journal_id + "' for exchange differences does not exist"));
    }
    return journal_id;
}

// Whether a stored booking may still change: not when its period is closed.
Result<bool> changeable(SQLite::Database& db, const std::string& company_id, std::int64_t booking) {
    auto open = ensure_stored_booking_open(db, company_id, booking);
    if (open) return true;
    if (open.error().is<error_case::PeriodClosed>()) return false;
    return std::unexpected(open.error());
}

// What the machinery puts on an item of its own accord: a result in euros on the item
// (debit minus credit), its counter line on the gain or loss account as its sign says, or
// on `counter_account` where a revaluation's line is countered on the account it used.
struct Addition {
    Decimal euros;
    std::optional<std::string> counter_account = std::nullopt;
};

// The lines of a booking as the trail names them: "<nr> <account> <side> <euros>".
std::string trail_lines(const std::vector<TransactionLine>& lines) {
    if (lines.empty()) return "-";
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += ", ";
        out += std::to_string(line.line_nr) + " " + line.account_id + " " +
               (line.debit_credit == DebitCredit::Debit ? "Debit" : "Credit") + " " +
               line.base_amount.value_or(line.amount).to_string();
    }
    return out;
}

std::string item_text(const ItemKey& item, const std::string& currency) {
    return item.account_id + " " + item.relation_id.value_or("-") + " " + item.invoice_ref + " " + currency;
}

// The audit entry of a booking the write made, changed or removed of its own accord.
Result<void> audit_machine_change(SQLite::Database& db, const std::string& company_id, std::string_view action,
                                  std::int64_t booking, const ItemKey& item, const std::string& currency,
                                  const std::vector<TransactionLine>& before, const std::vector<TransactionLine>& after,
                                  const WriteCause& cause) {
    const storage::WriteOrigin* origin = storage::current_write_origin();
    std::string by = cause.what;
    if (origin != nullptr && !origin->cause.empty()) by += " (" + origin->cause + ")";
    const std::string details = "item " + item_text(item, currency) + "; before: " + trail_lines(before) +
                                "; after: " + trail_lines(after) + "; cause: " + by;
    return append_audit_entry_on(db, company_id, origin != nullptr ? origin->user_id : std::nullopt, action,
                                 "transaction", std::to_string(booking), details);
}

// The lines of `from` that `to` does not hold (the same number, account, side and amounts).
std::vector<TransactionLine> lines_not_in(const std::vector<TransactionLine>& from,
                                          const std::vector<TransactionLine>& to) {
    std::vector<TransactionLine> out;
    for (const auto& line : from) {
        const bool kept = std::any_of(to.begin(), to.end(), [&](const TransactionLine& other) {
            return other.line_nr == line.line_nr && other.account_id == line.account_id &&
                   other.debit_credit == line.debit_credit && other.amount.identical(line.amount) &&
                   other.base_amount.has_value() == line.base_amount.has_value() &&
                   (!line.base_amount || other.base_amount->identical(*line.base_amount));
        });
        if (!kept) out.push_back(line);
    }
    return out;
}

// Appends the additions to `t` as exchange-result lines on the item; answers the numbers
// of the lines added.
Result<std::vector<std::int64_t>> append_additions(SQLite::Database& db, Transaction& t, const ItemKey& item,
                                                   const std::string& currency, const std::vector<Addition>& additions,
                                                   const ResultAccounts& accounts) {
    std::vector<std::int64_t> added;
    for (const auto& addition : additions) {
        if (addition.euros.is_zero()) continue;
        ResultAccounts on = accounts;
        if (addition.counter_account) on.gain = on.loss = *addition.counter_account;
        auto lines = currency::append_result_to(db, t, item, currency, addition.euros, on);
        if (!lines) return std::unexpected(lines.error());
        added.push_back(lines->first);
        added.push_back(lines->second);
    }
    return added;
}

Result<Transaction> stored_booking(SQLite::Database& db, const std::string& company_id, std::int64_t booking) {
    auto stored = storage::SqliteJournalStore::fetch_transaction_in(db, company_id, booking);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return fail(CoreError::not_found("Transaction", std::to_string(booking)));
    return std::move(**stored);
}

// Puts what the machinery made of a stored booking (`t`, read as `before`) in its place: a
// booking left without lines goes, any other is written once it balances (the lines its
// user wrote stay exactly as stored, an earlier version's finer amounts too). The trail
// names the lines it lost and gained. Answers whether the booking stays.
Result<bool> write_back(SQLite::Database& db, const Transaction& t, const std::vector<TransactionLine>& before,
                        const ItemKey& item, const std::string& currency, const WriteCause& cause) {
    const std::vector<TransactionLine> gone = lines_not_in(before, t.lines);
    const std::vector<TransactionLine> came = lines_not_in(t.lines, before);
    const bool stays = !t.lines.empty();
    if (!stays) {
        if (auto deleted = storage::delete_transaction_checked_in(db, t.company_id, t.id); !deleted) {
            return std::unexpected(deleted.error());
        }
    } else {
        if (auto valid = validate_transaction(t); !valid) return std::unexpected(valid.error());
        if (auto written = storage::SqliteJournalStore::replace_transaction_rows_in(db, t); !written) {
            return std::unexpected(written.error());
        }
    }
    auto audited = audit_machine_change(db, t.company_id, stays ? "exchange_result_changed" : "exchange_result_removed",
                                        t.id, item, currency, gone, came, cause);
    if (!audited) return std::unexpected(audited.error());
    return stays;
}

// Takes the item's generated results out of a stored booking and puts the additions on it
// instead. A booking left without lines (a result booking of its own taken back) goes.
Result<void> rewrite_results(SQLite::Database& db, const std::string& company_id, std::int64_t booking,
                             const ItemKey& item, const std::string& currency, const std::vector<Addition>& additions,
                             const ResultAccounts& accounts, const WriteCause& cause) {
    auto t = stored_booking(db, company_id, booking);
    if (!t) return std::unexpected(t.error());
    const std::vector<TransactionLine> before = t->lines;
    std::vector<std::int64_t> generated = currency::generated_lines(db, company_id, booking);
    generated = currency::take_out_results(*t, item, generated, accounts);
    auto added = append_additions(db, *t, item, currency, additions, accounts);
    if (!added) return std::unexpected(added.error());
    if (added->empty() && t->lines.size() == before.size()) return {};  // nothing of it changes
    generated.insert(generated.end(), added->begin(), added->end());
    auto stays = write_back(db, *t, before, item, currency, cause);
    if (!stays) return std::unexpected(stays.error());
    if (*stays) {
        currency::record_exchange_results(db, company_id, booking, generated);
        currency::forget_counts_of_gone_lines(db, company_id, booking);
    }
    return {};
}

// Takes a revaluation's lines on an item nothing is left of out of its booking: each item
// line with the counter line after it, and the record of the item. A booking left without
// lines goes.
Result<void> take_out_revaluation(SQLite::Database& db, const std::string& company_id, const ItemKey& item,
                                  const std::string& currency, const currency::StandingResult& standing,
                                  const WriteCause& cause) {
    auto t = stored_booking(db, company_id, standing.booking);
    if (!t) return std::unexpected(t.error());
    const std::vector<TransactionLine> before = t->lines;
    std::erase_if(t->lines, [&](const TransactionLine& line) {
        return std::any_of(standing.item_lines.begin(), standing.item_lines.end(), [&](std::int64_t item_line) {
            return line.line_nr == item_line || line.line_nr == item_line + 1;
        });
    });
    currency::forget_revaluation_items(db, company_id, standing.booking, standing.item_lines);
    auto stays = write_back(db, *t, before, item, currency, cause);
    if (!stays) return std::unexpected(stays.error());
    return {};
}

// The result an item calls for, booked on its own on the day of the write.
Result<void> book_result_of_its_own(SQLite::Database& db, const std::string& company_id, const ItemKey& item,
                                    const std::string& currency, const std::vector<Addition>& additions,
                                    const ResultAccounts& accounts, const WriteCause& cause) {
    auto journal_id = result_journal(db, company_id);
    if (!journal_id) return std::unexpected(journal_id.error());
    Transaction t;
    t.company_id = company_id;
    t.journal_id = *journal_id;
    t.description = "Koersverschil " + currency + " factuur " + (item.invoice_ref.empty() ? "-" : item.invoice_ref);
    t.date = local_today();
    auto lines = append_additions(db, t, item, currency, additions, accounts);
    if (!lines) return std::unexpected(lines.error());
    if (t.lines.empty()) return {};
    std::vector<ApprovalNotice> no_mail;  // exempt from approval: nobody is mailed
    auto booked = book_in(db, t, BookingPath::ExchangeResult, no_mail);
    if (!booked) return std::unexpected(booked.error());
    currency::record_exchange_results(db, company_id, booked->number, *lines);
    return audit_machine_change(db, company_id, "exchange_result_booked", booked->number, item, currency, {}, t.lines,
                                cause);
}

// The counter-results of a revaluation's lines on an item nothing is left of, where they
// stand in closed books: each line undone on the accounts it was booked on.
Result<std::vector<Addition>> counters_of(SQLite::Database& db, const std::string& company_id,
                                          const currency::StandingResult& standing) {
    std::vector<Addition> out;
    for (const std::int64_t item_line : standing.item_lines) {
        auto counter = currency::revaluation_counter_line(db, company_id, standing.booking, item_line);
        if (!counter) return std::unexpected(counter.error());
        out.push_back(Addition{counter->item_euros.negated(), counter->account_id});
    }
    return out;
}

// The booking an item's result goes on while its period is open: the one that settled it,
// or, for an item nothing is left of, the one the write made or changed.
std::optional<std::int64_t> target_of(const ItemKey& item, const ItemVerdict& verdict, const WriteCause& cause) {
    if (!verdict.emptied) return verdict.settling;
    if (const auto found = cause.booking_of_item.find(item); found != cause.booking_of_item.end()) {
        return found->second;
    }
    return cause.booking;
}

// Puts what stands on one item right against what it calls for: its results on bookings
// that may still change are taken back, those on closed books stay and count; what the
// item then still calls for goes on its settling booking while that may change, else into
// a booking of its own. An item nothing is left of also loses a revaluation's lines: taken
// out while that revaluation may change, else countered.
Result<void> put_right(SQLite::Database& db, const std::string& company_id, const ItemKey& item,
                       const ItemVerdict& verdict, const ResultAccounts& accounts, const WriteCause& cause) {
    Decimal fixed;
    std::vector<std::int64_t> open_results;
    std::vector<const currency::StandingResult*> open_revaluations;
    std::vector<Addition> additions(1);
    for (const auto& standing : verdict.results) {
        auto can = changeable(db, company_id, standing.booking);
        if (!can) return std::unexpected(can.error());
        if (standing.revaluation) {
            if (*can) {
                open_revaluations.push_back(&standing);
                continue;
            }
            auto counters = counters_of(db, company_id, standing);
            if (!counters) return std::unexpected(counters.error());
            additions.insert(additions.end(), counters->begin(), counters->end());
            continue;
        }
        if (*can) {
            open_results.push_back(standing.booking);
            continue;
        }
        auto sum = fixed.add(standing.euros);
        if (!sum) return fail(out_of_range());
        fixed = *sum;
    }
    auto need = verdict.called.sub(fixed);
    if (!need) return fail(out_of_range());
    additions.front().euros = *need;
    const bool something = std::any_of(additions.begin(), additions.end(),
                                       [](const Addition& a) { return !a.euros.is_zero(); });
    const std::optional<std::int64_t> target = target_of(item, verdict, cause);
    bool on_target = false;
    if (target && something) {
        auto place = storage::stored_booking_place(db, company_id, *target);
        if (!place) return std::unexpected(place.error());
        if (*place) {
            auto can = changeable(db, company_id, *target);
            if (!can) return std::unexpected(can.error());
            on_target = *can;
        }
    }
    // An item no longer held in a foreign currency names the base in a result of its own.
    const std::string currency = verdict.currency.empty()
                                     ? storage::setting_or_default_in(db, company_id, "base_currency", "EUR")
                                     : verdict.currency;
    for (const auto* standing : open_revaluations) {
        if (auto done = take_out_revaluation(db, company_id, item, currency, *standing, cause); !done) return done;
    }
    const std::vector<Addition> none;
    for (const std::int64_t booking : open_results) {
        const bool here = on_target && booking == *target;
        if (auto done = rewrite_results(db, company_id, booking, item, currency, here ? additions : none, accounts,
                                        cause);
            !done) {
            return done;
        }
    }
    if (!something) return {};
    if (on_target) {
        if (std::find(open_results.begin(), open_results.end(), *target) != open_results.end()) return {};
        return rewrite_results(db, company_id, *target, item, currency, additions, accounts, cause);
    }
    return book_result_of_its_own(db, company_id, item, currency, additions, accounts, cause);
}

}  // namespace

Result<void> judge_exchange_results_in(SQLite::Database& db, const std::string& company_id,
                                       const std::set<ItemKey>& items, const WriteCause& cause) {
    if (items.empty()) return {};
    auto verdicts = currency::judge_items(db, company_id, items, cause.held_before);
    if (!verdicts) return std::unexpected(verdicts.error());
    std::optional<ResultAccounts> accounts;
    for (const auto& [item, verdict] : *verdicts) {
        if (verdict.holds()) continue;
        if (!accounts) accounts = currency::result_accounts(db, company_id);
        if (auto done = put_right(db, company_id, item, verdict, *accounts, cause); !done) return done;
    }
    return {};
}

Result<RevaluationReading> read_revaluation(const AppState& state, const std::string& company_id, std::int32_t year,
                                           std::uint32_t period, const std::string& as_of) {
    // One read of the books: the computation and what it stands on are of the same moment.
    storage::ReadSnapshot snapshot(*state.pool);
    return storage::with_read<RevaluationReading>(*state.pool, [&](SQLite::Database& db) -> Result<RevaluationReading> {
        RevaluationReading reading;
        reading.basis = currency::revaluation_basis(db, company_id);
        auto computed = currency::compute_revaluation_on(db, company_id, year, period, as_of);
        if (!computed) return std::unexpected(computed.error());
        reading.revaluation = std::move(*computed);
        return reading;
    });
}

Result<RevaluationPosting> book_revaluation(const AppState& state, const std::string& company_id,
                                            const std::optional<std::string>& user_id, std::int32_t year,
                                            std::uint32_t period, const std::string& as_of,
                                            const RevaluationReading& reading) {
    const auto as_of_date = parse_date(as_of);
    if (!as_of_date) return fail(CoreError::validation("Invalid as_of: " + date_fault(as_of)));
    // Two lines an item: a write of thousands of rows, in a transaction of its own with the
    // writer's large page cache rather than in a savepoint behind other writes.
    return storage::with_large_transaction<RevaluationPosting>(*state.pool, [&](SQLite::Database& db)
                                                                                -> Result<RevaluationPosting> {
        // The once-per-period check again, in the write; and the computation again where a
        // write changed the company's items (or the settings it reads) since it was read.
        std::optional<currency::Revaluation> again;
        const currency::RevaluationBasis basis = currency::revaluation_basis(db, company_id);
        if (basis != reading.basis) {
            auto computed = currency::compute_revaluation_on(db, company_id, year, period, as_of);
            if (!computed) return std::unexpected(computed.error());
            again = std::move(*computed);
        } else if (auto free = currency::refuse_standing_revaluation(db, company_id, year, period); !free) {
            return std::unexpected(free.error());
        }
        const currency::Revaluation& computed = again ? *again : reading.revaluation;
        RevaluationPosting posting;
        posting.unvalued = computed.unvalued;
        const std::vector<currency::RevaluationItem>& items = computed.items;
        if (items.empty()) return posting;

        const ResultAccounts accounts{basis.gain_account, basis.loss_account};
        Transaction transaction;
        transaction.company_id = company_id;
        transaction.description = "Herwaardering vreemde valuta — periode " + std::to_string(period) + "/" +
                                  std::to_string(year);
        transaction.period_number = static_cast<std::uint8_t>(period);
        transaction.fiscal_year = year;
        transaction.date = *as_of_date;
        transaction.currency = basis.base;
        transaction.lines.reserve(2 * items.size());

        bool uses_gain = false;
        bool uses_loss = false;
        // Item i on lines 2i + 1 and 2i + 2, as record_revaluation_items records it.
        std::int64_t line_nr = 1;
        for (const auto& item : items) {
            const bool up = item.delta.is_positive();
            // Receivable worth more or payable owing less: a gain; the other way round a loss.
            const bool gain = currency::payable_account(item.account_id) ? !up : up;
            (gain ? uses_gain : uses_loss) = true;
            const Decimal amount = item.delta.abs();
            auto& total = gain ? posting.total_gain : posting.total_loss;
            auto sum = total.add(amount);
            if (!sum) return fail(out_of_range());
            total = *sum;
            currency::append_exchange_result_at(transaction, line_nr,
                                                ItemKey{item.account_id, item.relation_id, item.invoice_ref.value_or("")},
                                                item.currency, gain, amount, amount, *as_of_date, accounts.gain,
                                                accounts.loss);
            line_nr += 2;
        }

        auto journal_id = result_journal(db, company_id);
        if (!journal_id) return std::unexpected(journal_id.error());
        transaction.journal_id = *journal_id;
        for (const auto& [used, gain] : {std::pair{uses_gain, true}, std::pair{uses_loss, false}}) {
            if (!used) continue;
            if (auto known = currency::ensure_result_account(db, company_id, gain, gain ? accounts.gain : accounts.loss);
                !known) {
                return std::unexpected(known.error());
            }
        }

        // Exempt from approval, so the gate sends no approver mail. Once it is booked, and
        // its lines are recorded as the revaluation's (so that none of them opens or holds
        // an item), the gate judges the items it revalued that a booking after the period
        // names: a settlement booked after the period is corrected by it.
        std::vector<ApprovalNotice> no_mail;
        auto gated = book_in(db, transaction, BookingPath::Revaluation, no_mail,
                             [&](SQLite::Database& on, std::int64_t number) {
                                 currency::record_revaluation_items(on, company_id, number, as_of, items);
                             });
        if (!gated) return std::unexpected(gated.error());
        const std::int64_t booked = gated->number;

        posting.transaction_id = booked;
        posting.count = static_cast<std::int64_t>(items.size());
        const std::string details = "as_of=" + as_of + " period=" + std::to_string(period) + "/" +
                                    std::to_string(year) + " count=" + std::to_string(posting.count) +
                                    " total_gain=" + posting.total_gain.to_string() +
                                    " total_loss=" + posting.total_loss.to_string();
        if (auto audited = append_audit_entry_on(db, company_id, user_id, "revaluation", "transaction",
                                                 std::to_string(booked), details);
            !audited) {
            return std::unexpected(audited.error());
        }
        return posting;
    });
}

Result<RevaluationPosting> post_revaluation(const AppState& state, const std::string& company_id,
                                            const std::optional<std::string>& user_id, std::int32_t year,
                                            std::uint32_t period, const std::optional<std::string>& as_of) {
    std::string as_of_text;
    if (as_of) {
        as_of_text = *as_of;
    } else {
        auto fallback = currency::default_as_of(state, company_id, year, period);
        if (!fallback) return std::unexpected(fallback.error());
        if (!*fallback) {
            if (auto valid = currency::check_revaluation_period(period); !valid) return std::unexpected(valid.error());
            return fail(CoreError::validation("Invalid year: " + std::to_string(year)));
        }
        as_of_text = **fallback;
    }
    if (!parse_date(as_of_text)) return fail(CoreError::validation("Invalid as_of: " + date_fault(as_of_text)));
    if (auto valid = currency::check_revaluation_period(period); !valid) return std::unexpected(valid.error());

    // The computation on a reader, so that no other write waits for it; the write then
    // checks that it still holds (computing again where it does not), books, records the
    // items, judges those a later booking names and leaves the audit entry. Two applies at
    // the same time book once: the second finds the first's booking inside its write.
    auto reading = read_revaluation(state, company_id, year, period, as_of_text);
    if (!reading) return std::unexpected(reading.error());
    if (reading->revaluation.items.empty()) {
        RevaluationPosting posting;
        posting.unvalued = std::move(reading->revaluation.unvalued);
        return posting;
    }
    return book_revaluation(state, company_id, user_id, year, period, as_of_text, *reading);
}

}  // namespace vorandel::api::journal
