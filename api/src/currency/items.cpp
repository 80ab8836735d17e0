// The one count of what is left on receivable and payable items, in euros and, for an
// item held in a foreign currency, in that currency.

#include "vorandel/api/currency/items.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

#include "vorandel/api/currency/rates.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/binding.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::currency {
namespace {

using queries::kEarlierLinesOfItemLine;

// ?1 company, ?2 account, ?3 relation (or NULL), ?4 invoice, ?5 fiscal year: whether the
// item has such lines before the year, asked of an opening's booking not stored yet.
const std::string& earlier_lines_of_item() {
    static const std::string sql = std::string("SELECT EXISTS (") + kEarlierLinesOfItemLine +
                                   ") FROM (SELECT ?1 AS company_id, ?2 AS account_id, ?3 AS relation_id, "
                                   "?4 AS invoice_ref) tl, (SELECT ?5 AS fiscal_year) t";
    return sql;
}

// The item lines of posted bookings, leaving out a booking reversed by a posted storno and
// the lines of that storno that mirror it (its own exchange results stay), and a line of a
// year's opening (period 0 or an opening journal) whose item has lines in an earlier
// fiscal year; with, per line, whether the settlement (1) or the revaluation (2) booked it
// as an exchange result, the count recorded for it and the currency a revaluation valued
// its item in. The scope's conditions follow, then the order in which an item's first line
// comes first.
constexpr const char* kItemLinesHead =
    "SELECT tl.account_id, tl.relation_id, tl.invoice_ref, tl.debit_credit, tl.amount, tl.base_amount, t.currency, "
    "t.date, tl.effective_date, t.id, "
    "CASE WHEN EXISTS (SELECT 1 FROM fx_settlement_lines s WHERE s.company_id = tl.company_id AND "
    "s.transaction_id = tl.transaction_id AND s.line_nr = tl.line_nr) THEN 1 "
    "WHEN r.line_nr IS NOT NULL THEN 2 ELSE 0 END, "
    "tl.line_nr, c.currency, c.amount, r.currency "
    "FROM transaction_lines tl ";
// The lines that carry an invoice reference, by relation and invoice: whatever the scope,
// never every line of the company (without planner statistics SQLite would take the
// account index by company alone and read them all).
constexpr const char* kInvoiceLinesIndex = "INDEXED BY idx_tl_relation_invoice ";
constexpr const char* kItemLinesBody =
    "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "LEFT JOIN fx_line_counts c ON c.company_id = tl.company_id AND c.transaction_id = tl.transaction_id AND "
    "c.line_nr = tl.line_nr "
    "LEFT JOIN fx_revaluation_items r ON r.company_id = tl.company_id AND r.transaction_id = tl.transaction_id AND "
    "r.line_nr = tl.line_nr "
    "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
    "LEFT JOIN journals j ON j.company_id = t.company_id AND j.id = t.journal_id "
    "WHERE tl.company_id = :company AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> '' AND t.is_posted = 1 "
    "AND NOT EXISTS (SELECT 1 FROM transactions x WHERE x.company_id = t.company_id AND x.reverses_id = t.id "
    "AND x.is_posted = 1) "
    "AND NOT (t.reverses_id IS NOT NULL AND EXISTS (SELECT 1 FROM transactions o WHERE o.company_id = t.company_id "
    "AND o.id = t.reverses_id AND o.is_posted = 1) AND NOT EXISTS (SELECT 1 FROM fx_settlement_lines g WHERE "
    "g.company_id = tl.company_id AND g.transaction_id = tl.transaction_id AND g.line_nr = tl.line_nr)) AND ";
constexpr const char* kBothSides = "AND (la.id LIKE '13%' OR la.id LIKE '16%') ";
constexpr const char* kOneSide = "AND la.id LIKE :prefix ";
constexpr const char* kOneItem = "AND tl.account_id = :account AND tl.invoice_ref = :invoice ";
constexpr const char* kOneInvoice = "AND tl.invoice_ref = :invoice ";
constexpr const char* kOfRelation = "AND tl.relation_id = :relation ";
constexpr const char* kWithoutRelation = "AND tl.relation_id IS NULL ";
constexpr const char* kUpToPeriod =
    "AND (t.fiscal_year < :year OR (t.fiscal_year = :year AND t.period_number <= :period)) ";
constexpr const char* kLeavingOut = "AND t.id <> :leaving ";
constexpr const char* kInOrder = "ORDER BY t.date, t.id, tl.line_nr";

}  // namespace

const std::string& reversed_openings_sql() {
    static const std::string sql =
        std::string("SELECT t.currency, tl.amount FROM transaction_lines tl INDEXED BY idx_tl_relation_invoice "
                    "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
                    "LEFT JOIN journals j ON j.company_id = t.company_id AND j.id = t.journal_id "
                    "WHERE tl.company_id = ?1 AND tl.relation_id IS ?3 AND tl.invoice_ref = ?4 AND tl.account_id = ?2 "
                    "AND tl.debit_credit = ?5 AND tl.base_amount IS NOT NULL AND t.currency <> ?6 AND t.is_posted = 1 "
                    "AND EXISTS (SELECT 1 FROM transactions x WHERE x.company_id = t.company_id AND x.reverses_id = t.id "
                    "AND x.is_posted = 1) "
                    "AND NOT EXISTS (SELECT 1 FROM fx_settlement_lines s WHERE s.company_id = tl.company_id AND "
                    "s.transaction_id = tl.transaction_id AND s.line_nr = tl.line_nr) "
                    "AND NOT EXISTS (SELECT 1 FROM fx_revaluation_items r WHERE r.company_id = tl.company_id AND "
                    "r.transaction_id = tl.transaction_id AND r.line_nr = tl.line_nr) AND ") +
        counted_on_its_item_sql() + " ORDER BY t.date, t.id, tl.line_nr";
    return sql;
}

namespace {

using queries::kBookingLines;
constexpr const char* kJournalType = "SELECT journal_type FROM journals WHERE company_id = ?1 AND id = ?2";

bool on_item_account(std::string_view account_id) {
    return account_id.starts_with("13") || account_id.starts_with("16");
}

// A booking that moves only euros between items and the result accounts: at least one
// line on the gain or loss account, every other line on an item.
template <class Lines, class Account, class Invoice>
bool only_exchange_results(const Lines& lines, const std::string& gain, const std::string& loss, Account account,
                           Invoice invoice) {
    bool on_result = false;
    for (const auto& line : lines) {
        const std::string& id = account(line);
        if (id == gain || id == loss) {
            on_result = true;
        } else if (!names_item(id, invoice(line))) {
            return false;
        }
    }
    return on_result;
}

// A stored amount: an unreadable text counts as nothing.
Decimal read_amount(const SQLite::Column& column) {
    if (column.isNull()) return Decimal{};
    auto value = Decimal::parse(trim_ascii_space(column.getString()));
    return value ? *value : Decimal{};
}

Result<void> add_to(Decimal& total, const Decimal& amount) {
    auto sum = total.add(amount);
    if (!sum) return fail(CoreError::validation("Amount out of range"));
    total = *sum;
    return {};
}

}  // namespace

Decimal ItemBalance::euros() const {
    auto difference = debit.sub(credit);
    return difference ? *difference : Decimal{};
}

bool ItemBalance::open() const {
    if (currency) return !settled();
    static const Decimal cent = *Decimal::parse("0.01");
    return euros().abs() >= cent;
}

const std::string& counted_on_its_item_sql() {
    static const std::string sql =
        std::string("((t.period_number <> 0 AND (j.journal_type IS NULL OR j.journal_type <> 'Opening')) OR NOT EXISTS (") +
        kEarlierLinesOfItemLine + "))";
    return sql;
}

bool payable_account(std::string_view account_id) { return account_id.starts_with("16"); }

bool names_item(std::string_view account_id, const std::optional<std::string>& invoice_ref) {
    return on_item_account(account_id) && invoice_ref && !invoice_ref->empty();
}

bool names_item(const TransactionLine& line) { return names_item(line.account_id, line.invoice_ref); }

std::optional<ItemKey> item_named(std::string account_id, std::optional<std::string> relation_id,
                                  const std::optional<std::string>& invoice_ref) {
    if (!names_item(account_id, invoice_ref)) return std::nullopt;
    return ItemKey{std::move(account_id), std::move(relation_id), *invoice_ref};
}

ResultAccounts result_accounts(SQLite::Database& db, const std::string& company_id) {
    return ResultAccounts{storage::setting_or_default_in(db, company_id, "fx_gain_account", "80090"),
                          storage::setting_or_default_in(db, company_id, "fx_loss_account", "40090")};
}

ItemKey item_key_of(const TransactionLine& line) {
    return ItemKey{line.account_id, line.relation_id, line.invoice_ref.value_or("")};
}

std::int64_t item_changes(SQLite::Database& db, const std::string& company_id) {
    storage::CachedStatement q(db, queries::kItemChanges);
    q->bind(1, company_id);
    return q->executeStep() ? q->getColumn(0).getInt64() : 0;
}

// What booked a line as an exchange result.
enum class ResultMark : std::uint8_t { None, Settlement, Revaluation };

struct ItemCounter::Line {
    ItemKey key;
    bool debit = true;
    Decimal amount;
    std::optional<Decimal> base_amount;
    std::string currency;  // the booking's; empty for the base currency
    std::string date;      // the booking's
    std::optional<std::string> effective_date;
    std::optional<std::int64_t> booking = std::nullopt;  // a stored booking, asked whether it books only exchange results
    bool exchange_result = false;  // a booking not stored yet that books only exchange results
    std::int64_t line_nr = 0;
    ResultMark mark = ResultMark::None;
    std::optional<std::pair<std::string, Decimal>> count = std::nullopt;  // recorded: currency and amount
    std::optional<std::string> revalued_in = std::nullopt;  // a revaluation's line: the currency it valued the item in
};

ItemCounter::ItemCounter(SQLite::Database& db, std::string company_id, bool traced)
    : db_(db), company_id_(std::move(company_id)), traced_(traced), accounts_(result_accounts(db_, company_id_)) {
    base_ = storage::setting_or_default_in(db_, company_id_, "base_currency", "EUR");
}

ItemCounter::~ItemCounter() = default;

bool ItemCounter::exchange_result_booking(std::int64_t id) {
    if (const auto known = result_bookings_.find(id); known != result_bookings_.end()) return known->second;
    std::vector<std::pair<std::string, std::optional<std::string>>> lines;
    storage::CachedStatement q(db_, kBookingLines);
    q->bind(1, company_id_);
    q->bind(2, id);
    while (q->executeStep()) lines.emplace_back(q->getColumn(0).getString(), storage::optional_text(q->getColumn(1)));
    const bool results = only_exchange_results(
        lines, accounts_.gain, accounts_.loss, [](const auto& l) -> const std::string& { return l.first; },
        [](const auto& l) -> const std::optional<std::string>& { return l.second; });
    result_bookings_.emplace(id, results);
    return results;
}

std::optional<Decimal> ItemCounter::in_item_currency(const Decimal& euros, const std::string& currency,
                                                     const std::string& date) {
    auto [at, fresh] = rates_.try_emplace({currency, date});
    if (fresh) at->second = conversion_rate_on(db_, base_, currency, date);
    if (!at->second) return std::nullopt;
    return convert_at_rate(euros, *at->second, currency_decimals_on(db_, currency));
}

bool ItemCounter::in_foreign(const Line& line) const {
    return !line.currency.empty() && line.currency != base_ && line.base_amount;
}

// An exchange result: a line the settlement or the revaluation booked as such, a line of a
// booking that holds only results, or a line of another currency whose amount in it is
// nothing (euros alone).
bool ItemCounter::euros_alone(const Line& line) const {
    return line.mark != ResultMark::None || line.exchange_result || (in_foreign(line) && line.amount.is_zero());
}

// The line that opens an item: no exchange result, on the side its invoice books.
bool ItemCounter::opens(const Line& line) const {
    return !euros_alone(line) && line.debit != payable_account(line.key.account_id);
}

Result<void> ItemCounter::add(Line line) {
    ItemBalance& item = items_[line.key];
    if (item.opened) return count_line(item, line, uncounted_);
    const ItemKey key = line.key;
    Unopened& unopened = unopened_[key];
    const bool opening = opens(line);
    std::optional<std::string> currency;
    if (opening && in_foreign(line)) currency = line.currency;
    unopened.lines.push_back(std::move(line));
    if (!opening) {
        unopened.dirty = true;
        return {};
    }
    // The opening line tells the item's currency for good: its lines so far are counted
    // anew in it, the later ones as they come.
    auto counted = recount(key, unopened, std::move(currency), true);
    if (!counted) return counted;
    uncounted_.insert(uncounted_.end(), unopened.uncounted.begin(), unopened.uncounted.end());
    unopened_.erase(key);
    return {};
}

Result<void> ItemCounter::recount(const ItemKey& key, Unopened& unopened, std::optional<std::string> currency,
                                  bool opened) {
    ItemBalance& item = items_[key];
    item = ItemBalance{};
    item.currency = std::move(currency);
    item.opened = opened;
    unopened.uncounted.clear();
    unopened.dirty = false;
    for (const Line& line : unopened.lines) {
        if (auto counted = count_line(item, line, unopened.uncounted); !counted) return counted;
    }
    return {};
}

std::optional<std::string> ItemCounter::reversed_opening_currency(const ItemKey& key) {
    storage::CachedStatement q(db_, reversed_openings_sql());
    q->bind(1, company_id_);
    q->bind(2, key.account_id);
    storage::bind_optional(*q, 3, key.relation_id);
    q->bind(4, key.invoice_ref);
    q->bind(5, payable_account(key.account_id) ? "Credit" : "Debit");
    q->bind(6, base_);
    while (q->executeStep()) {
        if (q->getColumn(0).isNull() || read_amount(q->getColumn(1)).is_zero()) continue;
        return q->getColumn(0).getString();
    }
    return std::nullopt;
}

// An item whose opening line does not count (not come yet, reversed or gone) keeps the
// currency it was held in: that of its opening line a storno reversed, else the one its
// lines' counts were made in, else the one the write's changed lines were counted in
// before it (held_before), else that of its first line in a foreign currency that is no
// exchange result, else (where no line but exchange results is left) the one a
// revaluation valued it in. So its euro lines keep the counts their own writes gave them
// whichever of its payments comes and goes, and a euro payment written or changed
// meanwhile is counted at the rate of its own write.
std::optional<std::string> ItemCounter::unopened_currency(const ItemKey& key, const Unopened& unopened) {
    if (auto reversed = reversed_opening_currency(key)) return reversed;
    for (const Line& line : unopened.lines) {
        if (line.count && !euros_alone(line)) return line.count->first;
    }
    if (const auto held = held_before_.find(key); held != held_before_.end()) return held->second;
    bool held_in_base = false;
    for (const Line& line : unopened.lines) {
        if (euros_alone(line)) continue;
        if (in_foreign(line)) return line.currency;
        held_in_base = true;
    }
    if (held_in_base) return std::nullopt;
    for (const Line& line : unopened.lines) {
        if (line.revalued_in) return line.revalued_in;
    }
    return std::nullopt;
}

Result<void> ItemCounter::count_unopened() {
    for (auto& [key, unopened] : unopened_) {
        if (!unopened.dirty) continue;
        std::optional<std::string> currency = unopened_currency(key, unopened);
        if (currency && *currency == base_) currency.reset();
        if (auto counted = recount(key, unopened, std::move(currency), false); !counted) return counted;
    }
    return {};
}

std::vector<LineCount> ItemCounter::uncounted() const {
    std::vector<LineCount> out = uncounted_;
    for (const auto& [key, unopened] : unopened_) {
        out.insert(out.end(), unopened.uncounted.begin(), unopened.uncounted.end());
    }
    return out;
}

Result<void> ItemCounter::count_line(ItemBalance& item, const Line& line, std::vector<LineCount>& uncounted) {
    const bool foreign_line = in_foreign(line);
    const Decimal euros = line.base_amount ? *line.base_amount : line.amount;
    const bool alone = euros_alone(line);
    ++item.lines;
    item.held = item.held || !alone;
    item.revalued = item.revalued || line.mark == ResultMark::Revaluation;
    if (auto summed = add_to(line.debit ? item.debit : item.credit, euros); !summed) return summed;
    const bool generated = line.mark == ResultMark::Settlement;
    if (generated) {
        if (auto summed = add_to(item.generated, line.debit ? euros : euros.negated()); !summed) return summed;
    }
    if (line.effective_date && parse_date(*line.effective_date)) {
        if (!item.first_date || *line.effective_date < *item.first_date) item.first_date = line.effective_date;
        if (!item.last_date || *line.effective_date > *item.last_date) item.last_date = line.effective_date;
    }

    CountedAs as = CountedAs::Nothing;
    Decimal in_currency;
    if (!item.currency || (foreign_line && line.currency == *item.currency)) {
        // An item in the base currency counts euros alone, a line in the item's currency
        // its amount: a count recorded while the item was held in another currency goes.
        as = CountedAs::OwnAmount;
        if (item.currency) in_currency = line.amount;
        if (line.count && line.booking) uncounted.push_back(LineCount{*line.booking, line.line_nr, {}, {}});
    } else if (line.count && line.count->first == *item.currency) {
        as = CountedAs::Recorded;
        in_currency = line.count->second;
    } else if (alone || (!foreign_line && line.booking && exchange_result_booking(*line.booking))) {
        as = CountedAs::Nothing;
    } else if (auto converted = in_item_currency(euros, *item.currency, line.date)) {
        as = CountedAs::Rate;
        in_currency = *converted;
        if (line.booking) uncounted.push_back(LineCount{*line.booking, line.line_nr, *item.currency, *converted});
    } else {
        as = CountedAs::Unvalued;
        if (!item.missing_rate_on) item.missing_rate_on = line.date;
    }
    const Decimal signed_count = line.debit ? in_currency : in_currency.negated();
    if (traced_ && line.booking) {
        item.trail.push_back(CountedLine{*line.booking, line.line_nr, !foreign_line, generated,
                                         line.mark == ResultMark::Revaluation, as, signed_count,
                                         line.debit ? euros : euros.negated()});
    }
    if (!item.currency) return {};
    return add_to(item.foreign, signed_count);
}

std::string item_lines_query(const ItemScope& scope) {
    std::string sql = kItemLinesHead;
    sql += kInvoiceLinesIndex;
    sql += kItemLinesBody;
    sql += counted_on_its_item_sql();
    sql += ' ';
    if (scope.item) {
        sql += kOneItem;
        sql += scope.item->relation_id ? kOfRelation : kWithoutRelation;
    } else if (scope.invoice) {
        sql += kBothSides;
        sql += kOneInvoice;
        sql += scope.invoice->relation_id ? kOfRelation : kWithoutRelation;
    } else {
        sql += scope.account_prefix ? kOneSide : kBothSides;
        if (scope.relation_id) sql += kOfRelation;
    }
    if (scope.up_to) sql += kUpToPeriod;
    if (scope.leaving_out) sql += kLeavingOut;
    sql += kInOrder;
    return sql;
}

Result<void> ItemCounter::count_stored(const ItemScope& scope) {
    storage::CachedStatement q(db_, item_lines_query(scope));
    q->bind(":company", company_id_);
    if (scope.item) {
        q->bind(":account", scope.item->account_id);
        q->bind(":invoice", scope.item->invoice_ref);
        if (scope.item->relation_id) q->bind(":relation", *scope.item->relation_id);
    } else if (scope.invoice) {
        q->bind(":invoice", scope.invoice->invoice_ref);
        if (scope.invoice->relation_id) q->bind(":relation", *scope.invoice->relation_id);
    } else {
        if (scope.account_prefix) q->bind(":prefix", *scope.account_prefix + "%");
        if (scope.relation_id) q->bind(":relation", *scope.relation_id);
    }
    if (scope.up_to) {
        q->bind(":year", scope.up_to->first);
        q->bind(":period", static_cast<std::int64_t>(scope.up_to->second));
    }
    if (scope.leaving_out) q->bind(":leaving", *scope.leaving_out);

    while (q->executeStep()) {
        const std::string side = q->getColumn(3).getString();
        if (side != "Debit" && side != "Credit") continue;
        Line line{ItemKey{q->getColumn(0).getString(), storage::optional_text(q->getColumn(1)),
                          q->getColumn(2).getString()},
                  side == "Debit",
                  read_amount(q->getColumn(4)),
                  q->getColumn(5).isNull() ? std::nullopt : std::optional<Decimal>(read_amount(q->getColumn(5))),
                  storage::text_or_empty(q->getColumn(6)),
                  storage::text_or_empty(q->getColumn(7)),
                  storage::optional_text(q->getColumn(8)),
                  q->getColumn(9).getInt64(),
                  false,
                  q->getColumn(11).getInt64(),
                  static_cast<ResultMark>(q->getColumn(10).getInt()),
                  std::nullopt};
        if (!q->getColumn(12).isNull() && !q->getColumn(13).isNull()) {
            if (auto recorded = Decimal::parse(trim_ascii_space(q->getColumn(13).getString()))) {
                line.count.emplace(q->getColumn(12).getString(), *recorded);
            }
        }
        if (line.mark == ResultMark::Revaluation) line.revalued_in = storage::optional_text(q->getColumn(14));
        if (auto added = add(std::move(line)); !added) return added;
    }
    return count_unopened();
}

void ItemCounter::held_before(const ItemKey& key, std::string currency) {
    held_before_.insert_or_assign(key, std::move(currency));
}

bool ItemCounter::opening_booking(const Transaction& t) {
    if (t.period_number == 0) return true;
    storage::CachedStatement q(db_, kJournalType);
    q->bind(1, company_id_);
    q->bind(2, t.journal_id);
    return q->executeStep() && !q->getColumn(0).isNull() && q->getColumn(0).getString() == "Opening";
}

bool ItemCounter::earlier_lines(const ItemKey& key, std::int32_t fiscal_year) {
    storage::CachedStatement q(db_, earlier_lines_of_item());
    q->bind(1, company_id_);
    q->bind(2, key.account_id);
    storage::bind_optional(*q, 3, key.relation_id);
    q->bind(4, key.invoice_ref);
    q->bind(5, fiscal_year);
    return q->executeStep() && q->getColumn(0).getInt() != 0;
}

Result<void> ItemCounter::count_booking(const Transaction& t) {
    const bool opening = opening_booking(t);
    const std::string currency = t.currency && *t.currency != base_ ? *t.currency : std::string();
    const bool results = currency.empty() &&
                         only_exchange_results(
                             t.lines, accounts_.gain, accounts_.loss,
                             [](const TransactionLine& l) -> const std::string& { return l.account_id; },
                             [](const TransactionLine& l) -> const std::optional<std::string>& { return l.invoice_ref; });
    const std::string date = format_date(t.date);
    for (const auto& line : t.lines) {
        if (!names_item(line)) continue;
        // An opening's line of an item the earlier years hold adds nothing to it.
        if (opening && earlier_lines(item_key_of(line), t.fiscal_year)) continue;
        Line counted{.key = item_key_of(line),
                     .debit = line.debit_credit == DebitCredit::Debit,
                     .amount = line.amount,
                     .base_amount = line.base_amount,
                     .currency = currency,
                     .date = date,
                     .effective_date = format_date(line.effective_date),
                     .exchange_result = results,
                     .line_nr = line.line_nr};
        if (auto added = add(std::move(counted)); !added) return added;
    }
    return count_unopened();
}

}  // namespace vorandel::api::currency
