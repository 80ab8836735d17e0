// The booking gate: the steps every booking passes, in the order the header gives them,
// and the table of the paths that use it.

#include "vorandel/api/journal/booking_gate.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "vorandel/api/currency/items.hpp"
#include "vorandel/api/currency/line_counts.hpp"
#include "vorandel/api/currency/rates.hpp"
#include "vorandel/api/currency/settlement.hpp"
#include "vorandel/api/journal/booking.hpp"
#include "vorandel/api/journal/exchange_results.hpp"
#include "vorandel/api/yearend/yearend.hpp"
#include "vorandel/ledger/validation.hpp"
#include "vorandel/storage/binding.hpp"
#include "vorandel/storage/booking_dependents.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/storage/transaction_maintenance_store.hpp"

namespace vorandel::api::journal {

namespace {

using P = BookingPath;
using F = PeriodFrom;
using A = ApprovalStep;

constexpr std::string_view kGenerated = "generated from the books; asks no approval";

// Every path into the books. Adding a path means adding a row here (and to the gate's
// table test).
constexpr std::array kPaths = {
    BookingPathRule{P::Manual, "manual booking", F::Sent, A::Asked, ""},
    BookingPathRule{P::BatchRow, "batch row", F::Date, A::Asked, ""},
    BookingPathRule{P::QuickBooking, "quick booking", F::Date, A::Asked, ""},
    BookingPathRule{P::EntryImport, "entry import", F::Date, A::Asked, ""},
    BookingPathRule{P::Update, "update", F::Sent, A::AskedAgain, "the changed booking is judged afresh"},
    // A storno mirrors every line of the booking it reverses, its exchange result too; the
    // items of the booking it takes away are judged afresh.
    BookingPathRule{P::Reversal, "reversal", F::Date, A::Asked, "", Settles::Judged},
    BookingPathRule{P::RecurringRun, "recurring run", F::Date, A::Asked, ""},
    BookingPathRule{P::TemplateRun, "template run", F::Date, A::Asked, ""},
    BookingPathRule{P::BankBooking, "bank booking", F::YearSent, A::Asked, ""},
    BookingPathRule{P::IntegrationDraft, "integration draft", F::Date, A::Asked, ""},
    BookingPathRule{P::MarginPurchase, "margin purchase", F::Date, A::Asked, ""},
    BookingPathRule{P::MarginSale, "margin sale", F::Date, A::Asked, ""},
    BookingPathRule{P::Depreciation, "fixed-asset depreciation", F::Sent, A::Exempt,
                    "generated from the asset register; asks no approval"},
    // The revaluation books the exchange results of its period itself; a settlement
    // booked after the period is corrected by it. It changes nothing else: an item no
    // later booking names is open at the revaluation, before and after it.
    BookingPathRule{P::Revaluation, "currency revaluation", F::Sent, A::Exempt, kGenerated, Settles::Later},
    // The close carries balances, not payments. Its closing booking lands in the year it
    // closes, whether or not that year's periods were closed before it.
    BookingPathRule{P::YearEndClose, "year-end close", F::Sent, A::Exempt, kGenerated, Settles::No,
                    ClosedPeriods::OwnYearPasses},
    // Another package's books, with the exchange results it booked.
    BookingPathRule{P::AuditFileImport, "XAF and CLAIR import", F::Sent, A::Exempt,
                    "a whole audit file of another package; asks no approval", Settles::No},
    // The accountant's correction on top of a year's opening lies in that year's period 0,
    // as the close's opening does: judged by that period alone.
    BookingPathRule{P::CapitalCorrection, "capital correction", F::Sent, A::Exempt,
                    "the accountant's correction to a settled opening balance; asks no approval", Settles::Yes,
                    ClosedPeriods::OpeningOfYear},
    BookingPathRule{P::InventoryMutation, "inventory mutation", F::Sent, A::Exempt,
                    "the accountant's correction to a stock count; asks no approval"},
    BookingPathRule{P::DemoSeed, "demo seed", F::Date, A::Exempt, "demonstration data; asks no approval"},
    // Lines moved to another account, row by row: the amounts stay; the items the lines
    // leave and join are judged afresh.
    BookingPathRule{P::BulkEdit, "bulk edit", F::Stored, A::Unchanged,
                    "moves lines between accounts; journal and amounts, which the rules judge, stay", Settles::Judged},
    // What an item calls for once a write changed it, where its settling booking cannot
    // carry it (exchange_results.hpp).
    BookingPathRule{P::ExchangeResult, "exchange result of its own", F::Date, A::Exempt, kGenerated, Settles::No},
    // The year-end close's opening booking of the next year, in its period 0: the periods
    // of that year closed one by one after their VAT returns do not refuse it; a standing
    // year-end close of that year does (and with it the close).
    BookingPathRule{P::YearEndOpening, "year-end opening", F::Sent, A::Exempt, kGenerated, Settles::No,
                    ClosedPeriods::OpeningOfYear},
};

static_assert([] {
    for (std::size_t i = 0; i < kPaths.size(); ++i) {
        if (static_cast<std::size_t>(kPaths[i].path) != i) return false;
    }
    return true;
}());

CoreError period_mismatch(const storage::FiscalPeriodRef& holding) {
    return CoreError::validation("error.period_mismatch|fiscal_year=" + std::to_string(holding.fiscal_year) +
                                 "&period_number=" + std::to_string(holding.period_number));
}

// Step 1: the booking's year and period are those of the fiscal period that holds its date.
Result<void> settle_period(SQLite::Database& db, const std::vector<storage::FiscalPeriodRef>& periods, Transaction& t,
                           PeriodFrom from) {
    std::vector<storage::FiscalPeriodRef> placed;
    if (periods.empty()) {
        // Stored bookings stay where they were stored.
        if (from == PeriodFrom::Stored) return {};
        // No period holds the date yet: the company's start month places it in the fiscal
        // year and period its date will have once that year's periods exist (for a
        // calendar-year company the calendar year and month), and a year or period sent
        // is held to that place as to a period that holds the date.
        const unsigned start_month = storage::fiscal_year_start_month_in(db, t.company_id);
        const storage::FiscalPlace place = storage::fiscal_place_of(t.date, start_month);
        // A year that can never have periods can never hold the booking either.
        if (!storage::fiscal_year_can_have_periods(place.fiscal_year, start_month)) {
            return fail(CoreError::validation("error.period.invalid_year"));
        }
        // Where that year's periods are laid out otherwise (before the start month changed),
        // none of them holds the date, and the booking would lie in a period that never does.
        auto laid_out = storage::fiscal_period_status(db, t.company_id, place.fiscal_year, place.period_number);
        if (!laid_out) return std::unexpected(laid_out.error());
        if (*laid_out) {
            return fail(CoreError::validation("error.period.no_period_holds_date|date=" + format_date(t.date) +
                                              "&fiscal_year=" + std::to_string(place.fiscal_year)));
        }
        // Booked into, the year lies where the start month puts it for good: it must meet the
        // laid-out years before and after it, so that every date lies in one year.
        if (auto meets = storage::ensure_placed_year_meets_neighbours_in(db, t.company_id, place.fiscal_year,
                                                                         start_month);
            !meets) {
            return meets;
        }
        placed.push_back(storage::FiscalPeriodRef{place.fiscal_year, place.period_number, PeriodStatus::Open});
    }
    const std::vector<storage::FiscalPeriodRef>& holding = periods.empty() ? placed : periods;
    const storage::FiscalPeriodRef& first = holding.front();
    switch (from) {
        case PeriodFrom::Date:
            t.fiscal_year = first.fiscal_year;
            t.period_number = first.period_number;
            return {};
        case PeriodFrom::YearSent: {
            if (t.fiscal_year == 0) t.fiscal_year = first.fiscal_year;
            const auto of_year = std::find_if(holding.begin(), holding.end(),
                                              [&](const auto& p) { return p.fiscal_year == t.fiscal_year; });
            if (of_year == holding.end()) return fail(period_mismatch(first));
            t.period_number = of_year->period_number;
            return {};
        }
        case PeriodFrom::Sent:
        case PeriodFrom::Stored: {
            // Period 0 holds a year's opening balance; it is dated in the year's first period.
            const bool named = std::any_of(holding.begin(), holding.end(), [&](const auto& p) {
                return p.fiscal_year == t.fiscal_year && (p.period_number == t.period_number || t.period_number == 0);
            });
            if (!named) return fail(period_mismatch(first));
            return {};
        }
    }
    return {};
}

// Step 2: closed books keep the booking out. Period 0, the year's opening, is closed by the
// year's own close alone; any other period is closed when the period that holds the date,
// or the one the booking names, is; and a standing close carried every year before its own,
// so no booking dated before that year's first day comes in (storage: the same judgement as
// a delete's).
Result<void> refuse_closed(SQLite::Database& db, const Transaction& t, ClosedPeriods closed) {
    switch (closed) {
        case ClosedPeriods::Refuse:
            return storage::ensure_booking_place_open_in(db, t.company_id, t.date, t.fiscal_year, t.period_number);
        case ClosedPeriods::OwnYearPasses:
            return storage::ensure_not_before_standing_close_in(db, t.company_id, t.date);
        case ClosedPeriods::OpeningOfYear:
            return storage::ensure_booking_place_open_in(db, t.company_id, t.date, t.fiscal_year, 0);
    }
    return {};
}

// A year holds one opening. A further booking in period 0 of a year whose opening stands
// (the close's, an audit file's, one entered by hand), with a line on the item of an invoice
// an earlier year holds, would move the ledger and no item (the earlier lines stay the item):
// refused naming the invoice and the opening that carries it. The opening itself may be
// changed, a storno takes away what it reverses, and lines that name no such item (a
// reclassification, the capital correction) pass. An opening stored as several bookings
// (`same_opening`: those of it already stored) is one opening: where the opening that stands
// is one of them, the booking is part of it, not a second one.
Result<void> refuse_second_opening(SQLite::Database& db, const Transaction& t, std::optional<std::int64_t> replacing,
                                   std::span<const std::int64_t> same_opening) {
    if (t.period_number != 0 || t.reverses_id) return {};
    if (std::none_of(t.lines.begin(), t.lines.end(), [](const auto& l) { return currency::names_item(l); })) return {};
    const std::optional<std::int64_t> opening = yearend::posted_opening(db, t.company_id, t.fiscal_year);
    if (!opening || opening == replacing) return {};
    if (std::find(same_opening.begin(), same_opening.end(), *opening) != same_opening.end()) return {};
    static const std::string earlier = std::string("SELECT EXISTS (") + currency::queries::kEarlierLinesOfItemLine +
                                       ") FROM (SELECT ?1 AS company_id, ?2 AS account_id, ?3 AS relation_id, "
                                       "?4 AS invoice_ref) tl, (SELECT ?5 AS fiscal_year) t";
    storage::CachedStatement q(db, earlier);
    for (const auto& line : t.lines) {
        if (!currency::names_item(line)) continue;
        q->reset();
        q->bind(1, t.company_id);
        q->bind(2, line.account_id);
        storage::bind_optional(*q, 3, line.relation_id);
        q->bind(4, *line.invoice_ref);
        q->bind(5, t.fiscal_year);
        if (!q->executeStep() || q->getColumn(0).getInt() == 0) continue;
        return fail(CoreError::validation("error.period.second_opening|fiscal_year=" + std::to_string(t.fiscal_year) +
                                          "&invoice_ref=" + *line.invoice_ref +
                                          "&relation_id=" + line.relation_id.value_or("") +
                                          "&account_id=" + line.account_id +
                                          "&transaction_id=" + std::to_string(*opening)));
    }
    return {};
}

// Whether the path's lines are held to their currency's decimals. Not those that write
// only amounts the books already hold, which stay as an older version stored them (the
// storno of a booking, the year-end close's balances, lines moved to another account),
// nor the audit-file import, whose reader keeps the file's amounts by its own rules.
bool holds_currency_decimals(BookingPath path) {
    switch (path) {
        case BookingPath::Reversal:
        case BookingPath::YearEndClose:
        case BookingPath::YearEndOpening:
        case BookingPath::BulkEdit:
        case BookingPath::AuditFileImport:
            return false;
        default:
            return true;
    }
}

// Steps 1 to 3 for the content of a booking. The exchange results it adds (for the items
// it settles, where its path settles them) are numbered in `generated`; `replacing` names
// the stored booking whose place it takes, `same_opening` the stored bookings of the
// opening it is part of.
Result<void> judge_content(SQLite::Database& db, Transaction& t, const BookingPathRule& rule,
                           std::optional<std::int64_t> replacing, std::vector<std::int64_t>& generated,
                           std::span<const std::int64_t> same_opening = {}) {
    const BookingPath path = rule.path;
    auto holding = storage::fiscal_periods_holding(db, t.company_id, t.date);
    if (!holding) return std::unexpected(holding.error());
    if (auto settled = settle_period(db, *holding, t, rule.period); !settled) return settled;
    // A date lies in one fiscal year and step 1 held the named period to it: a path whose
    // own year passes meets no other closed period.
    if (auto open = refuse_closed(db, t, rule.closed); !open) return open;
    if (auto one = refuse_second_opening(db, t, replacing, same_opening); !one) return one;
    if (rule.settles == Settles::Yes) {
        auto added = currency::add_exchange_results(db, t, replacing);
        if (!added) return std::unexpected(added.error());
        generated = std::move(*added);
    }
    // The journal and the line accounts are checked by the row writer, in this same write.
    if (holds_currency_decimals(path)) return validate_transaction(t, currency::line_places_on(db, t));
    return validate_transaction(t);
}

// Step 5.
Result<CreateResult> ask_approval(SQLite::Database& db, const Transaction& t, std::int64_t number,
                                  ApprovalStep step, std::vector<ApprovalNotice>& mail) {
    Result<TransactionApproval> judged;
    switch (step) {
        case ApprovalStep::Asked:
            judged = request_transaction_approval(db, t.company_id, number, t);
            break;
        case ApprovalStep::AskedAgain:
            judged = reevaluate_transaction_approval(db, t.company_id, number, t);
            break;
        case ApprovalStep::Exempt:
        case ApprovalStep::Unchanged:
            return CreateResult{};
    }
    if (!judged) return std::unexpected(judged.error());
    for (auto& notice : judged->notices) mail.push_back(std::move(notice));
    return judged->result;
}

// One gate call in a write of its own; the approver mails go out once it has committed.
template <class T, class Body>
Result<T> in_own_write(const AppState& state, Body&& body) {
    std::vector<ApprovalNotice> mail;
    auto done = storage::with_transaction<T>(*state.pool, [&](SQLite::Database& db) -> Result<T> {
        mail.clear();
        return body(db, mail);
    });
    if (done) notify_approvers(state, mail);
    return done;
}

}  // namespace

std::span<const BookingPathRule> booking_paths() { return kPaths; }

const BookingPathRule& booking_path_rule(BookingPath path) { return kPaths[static_cast<std::size_t>(path)]; }

Result<GateResult> book_in(SQLite::Database& db, Transaction& transaction, BookingPath path,
                           std::vector<ApprovalNotice>& mail, const MarkBooked& mark,
                           std::span<const std::int64_t> same_opening) {
    const BookingPathRule& rule = booking_path_rule(path);
    std::vector<std::int64_t> generated;
    if (auto judged = judge_content(db, transaction, rule, std::nullopt, generated, same_opening); !judged) {
        return std::unexpected(judged.error());
    }
    auto number = storage::SqliteJournalStore::insert_transaction_rows_in(db, transaction);
    if (!number) return std::unexpected(number.error());
    if (!generated.empty()) currency::record_exchange_results(db, transaction.company_id, *number, generated);
    if (mark) mark(db, *number);
    auto approval = ask_approval(db, transaction, *number, rule.approval, mail);
    if (!approval) return std::unexpected(approval.error());
    if (rule.settles != Settles::No) {
        std::set<currency::ItemKey> items;
        if (rule.settles == Settles::Later) {
            // Of the items a booking after its period names, those it names itself.
            const std::set<currency::ItemKey> later = currency::items_named_after(
                db, transaction.company_id, transaction.fiscal_year, transaction.period_number);
            for (const auto& line : transaction.lines) {
                if (later.empty()) break;
                if (!currency::names_item(line)) continue;
                currency::ItemKey item = currency::item_key_of(line);
                if (later.contains(item)) items.insert(std::move(item));
            }
        } else {
            items = currency::items_named_by(transaction);
        }
        std::string what = std::string(rule.name) + " " + std::to_string(*number);
        if (transaction.reverses_id) what += " of booking " + std::to_string(*transaction.reverses_id);
        if (auto judged =
                judge_exchange_results_in(db, transaction.company_id, items, WriteCause{std::move(what), *number});
            !judged) {
            return std::unexpected(judged.error());
        }
    }
    return GateResult{*number, *approval};
}

Result<GateResult> book(const AppState& state, Transaction& transaction, BookingPath path) {
    return in_own_write<GateResult>(state, [&](SQLite::Database& db, std::vector<ApprovalNotice>& mail) {
        return book_in(db, transaction, path, mail);
    });
}

Result<void> ensure_stored_booking_open(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    auto place = storage::stored_booking_place(db, company_id, id);
    if (!place) return std::unexpected(place.error());
    if (!*place) return fail(CoreError::not_found("Transaction", std::to_string(id)));
    return storage::ensure_booking_place_open_in(db, company_id, (*place)->date, (*place)->fiscal_year,
                                                 (*place)->period_number);
}

Result<CreateResult> replace_in(SQLite::Database& db, Transaction& transaction, BookingPath path,
                                std::vector<ApprovalNotice>& mail, std::vector<storage::LineTag>* dropped_tags) {
    const BookingPathRule& rule = booking_path_rule(path);
    // Closed books are not changed by moving an entry out of them either.
    if (auto open = ensure_stored_booking_open(db, transaction.company_id, transaction.id); !open) {
        return std::unexpected(open.error());
    }
    // A reversed booking and its storno are changed only by a new booking (a correction).
    if (auto unlinked = storage::ensure_not_reversed_in(db, transaction.company_id, transaction.id); !unlinked) {
        return std::unexpected(unlinked.error());
    }
    // A booking a decision left unposted gave back what rested on it; changed, it stands or
    // waits for a decision again, and takes it back below.
    const auto unposted = storage::left_unposted_in(db, transaction.company_id, transaction.id);
    if (!unposted) return std::unexpected(unposted.error());
    // The items the stored booking names, and the counts of its lines in their items'
    // currencies, as they were before the change.
    std::set<currency::ItemKey> items = currency::items_named_by(db, transaction.company_id, transaction.id);
    const currency::KeptCounts counts = currency::counts_of_booking(db, transaction.company_id, transaction.id);
    // The exchange results generated for the stored booking are generated afresh.
    if (rule.settles == Settles::Yes) currency::drop_exchange_results(db, transaction);
    std::vector<std::int64_t> generated;
    if (auto judged = judge_content(db, transaction, rule, transaction.id, generated); !judged) {
        return std::unexpected(judged.error());
    }
    auto written = storage::SqliteJournalStore::replace_transaction_rows_in(db, transaction);
    if (!written) return std::unexpected(written.error());
    if (dropped_tags != nullptr) *dropped_tags = std::move(*written);
    // What rests on the booking follows its new content, or keeps the old.
    if (auto followed = storage::follow_booking_in(db, transaction.company_id, transaction.id,
                                                   storage::BookingFate::Changed);
        !followed) {
        return std::unexpected(followed.error());
    }
    currency::record_exchange_results(db, transaction.company_id, transaction.id, generated);
    currency::keep_counts(db, transaction, counts);
    auto approval = ask_approval(db, transaction, transaction.id, rule.approval, mail);
    if (!approval) return approval;
    if (*unposted) {
        auto still = storage::left_unposted_in(db, transaction.company_id, transaction.id);
        if (!still) return std::unexpected(still.error());
        if (!*still) {
            if (auto back = storage::follow_booking_in(db, transaction.company_id, transaction.id,
                                                       storage::BookingFate::Reheld);
                !back) {
                return std::unexpected(back.error());
            }
        }
    }
    if (rule.settles != Settles::No) {
        items.merge(currency::items_named_by(transaction));
        const WriteCause cause{.what = std::string(rule.name) + " of booking " + std::to_string(transaction.id),
                               .booking = transaction.id,
                               .held_before = currency::currencies_counted(counts)};
        if (auto judged = judge_exchange_results_in(db, transaction.company_id, items, cause); !judged) {
            return std::unexpected(judged.error());
        }
    }
    return approval;
}

Result<CreateResult> replace(const AppState& state, Transaction& transaction, BookingPath path,
                             std::vector<storage::LineTag>* dropped_tags) {
    return in_own_write<CreateResult>(state, [&](SQLite::Database& db, std::vector<ApprovalNotice>& mail) {
        return replace_in(db, transaction, path, mail, dropped_tags);
    });
}

Result<void> settle_posted_in(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    auto stored = storage::SqliteJournalStore::fetch_transaction_in(db, company_id, id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return fail(CoreError::not_found("Transaction", std::to_string(id)));
    Transaction t = std::move(**stored);
    // A storno mirrors the booking it reverses and settles nothing of its own; what it
    // takes away is judged below.
    if (!t.reverses_id) {
        const std::vector<TransactionLine> held = t.lines;
        currency::drop_exchange_results(db, t);
        auto generated = currency::add_exchange_results(db, t, id);
        if (!generated) return std::unexpected(generated.error());
        const auto same_line = [](const TransactionLine& a, const TransactionLine& b) {
            return a.line_nr == b.line_nr && a.account_id == b.account_id && a.debit_credit == b.debit_credit &&
                   a.amount.identical(b.amount) && a.base_amount.has_value() == b.base_amount.has_value() &&
                   (!a.base_amount || a.base_amount->identical(*b.base_amount)) && a.relation_id == b.relation_id &&
                   a.invoice_ref == b.invoice_ref && a.description == b.description;
        };
        if (!std::equal(held.begin(), held.end(), t.lines.begin(), t.lines.end(), same_line)) {
            if (auto valid = validate_transaction(t, currency::line_places_on(db, t)); !valid) return valid;
            if (auto written = storage::SqliteJournalStore::replace_transaction_rows_in(db, t); !written) {
                return std::unexpected(written.error());
            }
            currency::record_exchange_results(db, company_id, id, *generated);
            currency::forget_counts_of_gone_lines(db, company_id, id);
        }
    }
    return judge_exchange_results_in(db, company_id, currency::items_named_by(t),
                                     WriteCause{"approval of booking " + std::to_string(id), id});
}

namespace {

// Deletes one booking as the store checks a delete, adding the items its lines named to
// `items` once it is gone.
Result<void> delete_one(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                        std::set<currency::ItemKey>& items) {
    std::set<currency::ItemKey> named = currency::items_named_by(db, company_id, id);
    if (auto deleted = storage::delete_transaction_checked_in(db, company_id, id); !deleted) return deleted;
    items.merge(named);
    return {};
}

}  // namespace

Result<void> delete_in(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    std::set<currency::ItemKey> items;
    if (auto deleted = delete_one(db, company_id, id, items); !deleted) return deleted;
    return judge_exchange_results_in(db, company_id, items, WriteCause{"delete of booking " + std::to_string(id)});
}

Result<void> delete_booking(const AppState& state, const std::string& company_id, std::int64_t id) {
    return storage::with_transaction<void>(*state.pool,
                                           [&](SQLite::Database& db) { return delete_in(db, company_id, id); });
}

Result<std::vector<storage::BulkOutcome>> delete_bookings(const AppState& state, const std::string& company_id,
                                                          const std::vector<std::int64_t>& ids) {
    return storage::with_transaction<std::vector<storage::BulkOutcome>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::vector<storage::BulkOutcome>> {
            std::vector<storage::BulkOutcome> out;
            out.reserve(ids.size());
            std::set<currency::ItemKey> items;
            for (const std::int64_t id : ids) {
                // Each id in a savepoint of its own: a refusal takes back whatever its
                // delete wrote before it was refused (a record that had followed it), and
                // the other ids' deletes stay.
                db.exec("SAVEPOINT bulk_delete_one");
                auto done = delete_one(db, company_id, id, items);
                if (!done) db.exec("ROLLBACK TO bulk_delete_one");
                db.exec("RELEASE bulk_delete_one");
                if (done) {
                    out.emplace_back(std::nullopt);
                } else if (auto refused = storage::bulk_delete_refusal(done.error())) {
                    out.emplace_back(std::move(refused));
                } else {
                    return std::unexpected(done.error());
                }
            }
            std::string deleted;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (out[i]) continue;
                deleted += (deleted.empty() ? "" : ", ") + std::to_string(ids[i]);
            }
            if (auto judged = judge_exchange_results_in(db, company_id, items,
                                                        WriteCause{"bulk delete of bookings " + deleted});
                !judged) {
                return std::unexpected(judged.error());
            }
            return out;
        });
}

Result<void> ensure_accounts_exist(SQLite::Database& db, const std::string& company_id,
                                   const std::vector<std::string>& account_ids) {
    auto missing = storage::missing_ledger_accounts(db, company_id, account_ids);
    if (!missing) return std::unexpected(missing.error());
    if (!missing->empty()) return fail(CoreError::validation("error.account_not_found|account_id=" + missing->front()));
    return {};
}

}  // namespace vorandel::api::journal
