#pragma once
// What is left on the items of a company's receivables (13..) and payables (16..), counted
// one way for all who ask: the open items and the bank matcher, the exchange result of the
// booking that settles an item, the judgement of an item's results after a write, the
// revaluation and the audit file.
//
// An item is the lines of one account, relation (or none) and invoice reference, of posted
// bookings. A line of a year's opening (period 0 or an opening journal) is the item of its
// invoice brought into the books where no earlier fiscal year holds a line of that item;
// where one does, the earlier lines are the item and the opening line adds nothing (the
// close's own opening names no relation and no invoice). A booking that a posted storno
// reverses counts with that storno as if neither had been booked. The item's euros are its
// lines' base amounts (a line's amount where it has none).
//
// A storno's own exchange results (lines the machinery added to it, recorded as generated)
// count; its other lines mirror the booking it reverses and go with it.
//
// The item is held in the currency of the line that opens it: its first line (by booking
// date, number and line number) that is no exchange result on the side an invoice books
// (a receivable's debit, a payable's credit), so that a payment made before its invoice
// counts for that invoice as any payment does. An item without such a line (its invoice
// not booked yet, reversed or deleted; a credit note or a payment alone) keeps the
// currency it was held in: that of the opening line a storno reversed, else the one its
// lines' counts were made in (in a write that changed such a line, as its count told it
// before the change: ItemCounter::held_before), else that of its first line in a foreign
// currency that is no exchange result; an item whose every such line is gone or reversed,
// in the currency a revaluation marked it in (else the base). A line of a booking in
// another currency than the base, carrying its base amount, is in that currency; every
// other line is in the base currency. An item held in a foreign currency counts, beside its euros, what is
// left in that currency:
// - a line in its currency at its amount;
// - a line whose count was recorded when it was booked (fx_line_counts, in the item's
//   currency) at that count, whatever rate was saved for its date since;
// - an exchange result at nothing: a line the settlement or the revaluation booked as
//   such, a line of a booking in another currency whose amount in that currency is nothing
//   (euros alone), and the item lines of a base-currency booking that holds only item
//   lines and lines on the gain or loss account (how such results were booked by hand or
//   by an earlier version);
// - every other line at its euros over the rate of its booking's date (conversion_rate_on,
//   from the base into the item's currency), rounded half away from zero to the
//   currency's decimals: the count that line is then given (uncounted()). A line for
//   which no rate serves leaves the item unvalued: it names the first such date, and the
//   item is then neither settled nor valued.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorandel/api/currency/conversion.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/records.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api::currency {

namespace queries {
// ?1 company, ?2 booking: the accounts and invoices of its lines, asked once per booking a
// count meets to tell an exchange result booked by hand from a payment.
inline constexpr const char* kBookingLines =
    "SELECT account_id, invoice_ref FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2";
// ?1 company: its count of the writes that changed what its items hold (item_changes).
inline constexpr const char* kItemChanges = "SELECT item_changes FROM companies WHERE id = ?1";
// Inside a read of line `tl` of booking `t`: the posted lines of its item (account,
// relation or none, invoice) in a fiscal year before that of `t`. Where the books hold
// any, a line of `t` that is a year's opening adds nothing to the item (nor to what its
// relation owes), so no item counts twice; the close's own opening names no relation and
// no invoice. Read by relation and invoice, then each line's booking by its key (never
// the earlier years' bookings first).
inline constexpr const char* kEarlierLinesOfItemLine =
    "SELECT 1 FROM transaction_lines e INDEXED BY idx_tl_relation_invoice CROSS JOIN transactions et ON "
    "et.company_id = e.company_id AND et.id = e.transaction_id WHERE e.company_id = tl.company_id AND "
    "e.relation_id IS tl.relation_id AND e.invoice_ref IS NOT NULL AND e.invoice_ref = tl.invoice_ref AND "
    "e.account_id = tl.account_id AND et.is_posted = 1 AND et.fiscal_year < t.fiscal_year";
}  // namespace queries

// Inside a read of line `tl` of booking `t` and its journal `j` (a LEFT JOIN): the condition
// that the line counts on its item, in whatever year and journal it lies (a line of a
// year's opening where no earlier year holds its item, queries::kEarlierLinesOfItemLine).
const std::string& counted_on_its_item_sql();

struct ItemKey {
    std::string account_id;
    std::optional<std::string> relation_id;
    std::string invoice_ref;
    auto operator<=>(const ItemKey&) const = default;
};

// The company's exchange-result accounts: `fx_gain_account` ("80090") and
// `fx_loss_account` ("40090").
struct ResultAccounts {
    std::string gain;
    std::string loss;
};
ResultAccounts result_accounts(SQLite::Database& db, const std::string& company_id);

// How a line counted in its item's currency.
enum class CountedAs : std::uint8_t {
    OwnAmount,  // a line in the item's currency, at its amount
    Recorded,   // at the count recorded when it was booked
    Nothing,    // an exchange result, or euros alone
    Rate,       // at its euros over its date's rate, now
    Unvalued,   // no rate served its date
};

// What a stored line counted on its item, in the order counted (a traced count only).
struct CountedLine {
    std::int64_t booking = 0;
    std::int64_t line_nr = 0;
    bool base_booking = true;  // its booking is in the base currency
    bool generated = false;    // an exchange result the settlement generated
    bool revalued = false;     // a revaluation's line on the item
    CountedAs as = CountedAs::OwnAmount;
    Decimal foreign;  // in the item's currency, debit minus credit (nothing for an item in the base)
    Decimal euros;    // debit minus credit
};

struct ItemBalance {
    std::optional<std::string> currency;  // the foreign currency it is held in; none: the base
    Decimal debit, credit;                 // its euros, by side
    Decimal foreign;                       // held in a foreign currency: debit minus credit in it
    Decimal generated;  // the euros of the exchange results the settlement generated on it, debit minus credit
    std::vector<CountedLine> trail;  // a traced count: every stored line, in order
    std::optional<std::string> first_date, last_date;  // of its lines' effective dates
    std::optional<std::string> missing_rate_on;       // a line's date no rate served
    std::int64_t lines = 0;                           // lines counted
    bool held = false;    // a line of it is no exchange result: something of it is booked in its currency
    bool opened = false;  // its opening line was counted: its currency is told for good
    bool revalued = false;  // a revaluation's line on it was counted

    [[nodiscard]] Decimal euros() const;  // debit minus credit
    // Held in a foreign currency, valued, and nothing left in it.
    [[nodiscard]] bool settled() const { return currency && !missing_rate_on && foreign.is_zero(); }
    // Whether anything is owed on it: for a foreign-currency item anything left in its
    // currency (or unvalued), for an item in the base currency a cent or more.
    [[nodiscard]] bool open() const;
};

// One invoice reference of one relation, or of the lines that name no relation.
struct InvoiceOf {
    std::optional<std::string> relation_id;
    std::string invoice_ref;
};

// The lines a count reads.
struct ItemScope {
    std::optional<std::string> account_prefix = std::nullopt;  // "13" or "16"; none: both
    std::optional<std::string> relation_id = std::nullopt;
    std::optional<ItemKey> item = std::nullopt;  // one item only
    std::optional<std::pair<std::int32_t, std::uint32_t>> up_to = std::nullopt;  // fiscal year and period, included
    std::optional<std::int64_t> leaving_out = std::nullopt;  // a stored booking whose new content takes its place
    std::optional<InvoiceOf> invoice = std::nullopt;  // one invoice, on every receivable and payable account
};

// The text of the read of a scope's stored lines (the tests read its plan).
std::string item_lines_query(const ItemScope& scope);

// ?1 company, ?2 account, ?3 relation (or NULL), ?4 invoice, ?5 the side that opens the
// item, ?6 the base currency: the booking currency and amount of the item's lines on that
// side, in another currency, of posted bookings a posted storno reverses, no exchange
// result among them, in the order the count takes lines (the tests read its plan).
const std::string& reversed_openings_sql();

// A stored line counted at the rate because it had no count recorded in its item's
// currency: the count it is given when its item is next judged in a write. With no
// currency: a line that counts at its own amount (in its item's currency, or in an item
// held in the base) whose recorded count, made while its item was held in another
// currency, goes, so that every count the books keep is one in its item's currency now.
struct LineCount {
    std::int64_t booking = 0;
    std::int64_t line_nr = 0;
    std::string currency;
    Decimal amount;  // in the item's currency, never negative (its side is the line's)
};

// A count of items on one connection (a reader, or the writer inside a write). Driver
// failures escape as exceptions to the caller's connection helper. A traced count keeps
// every stored line it counted in its item's trail.
class ItemCounter {
public:
    ItemCounter(SQLite::Database& db, std::string company_id, bool traced = false);
    ~ItemCounter();
    ItemCounter(const ItemCounter&) = delete;
    ItemCounter& operator=(const ItemCounter&) = delete;

    // Adds the stored lines of the scope.
    Result<void> count_stored(const ItemScope& scope);
    // Adds the lines of a booking that is not stored yet (or the new content of one), those
    // that name an item; its year, period and journal decide as for stored lines.
    Result<void> count_booking(const Transaction& transaction);
    // The currency the item was held in before the write that counts it, as the counts of
    // the lines that write changed told it before it took them away: an item whose
    // opening line does not count keeps it where no line left carries a count. Given
    // before the item's lines are counted.
    void held_before(const ItemKey& key, std::string currency);

    [[nodiscard]] const std::map<ItemKey, ItemBalance>& items() const { return items_; }
    // The lines counted at the rate, of every item as it now stands, and those whose
    // recorded count no longer applies (LineCount).
    [[nodiscard]] std::vector<LineCount> uncounted() const;
    [[nodiscard]] const std::string& base() const { return base_; }
    [[nodiscard]] const ResultAccounts& accounts() const { return accounts_; }

private:
    struct Line;
    // The lines of an item whose opening line has not been counted yet, kept to be counted
    // anew once it comes (a later booking may bring it).
    struct Unopened {
        std::vector<Line> lines;
        std::vector<LineCount> uncounted;
        bool dirty = false;  // lines came since it was last counted
    };
    Result<void> add(Line line);
    Result<void> count_line(ItemBalance& item, const Line& line, std::vector<LineCount>& uncounted);
    Result<void> recount(const ItemKey& key, Unopened& unopened, std::optional<std::string> currency, bool opened);
    Result<void> count_unopened();
    bool opens(const Line& line) const;
    bool euros_alone(const Line& line) const;
    bool in_foreign(const Line& line) const;
    bool exchange_result_booking(std::int64_t id);
    bool opening_booking(const Transaction& t);
    bool earlier_lines(const ItemKey& key, std::int32_t fiscal_year);
    std::optional<std::string> reversed_opening_currency(const ItemKey& key);
    std::optional<std::string> unopened_currency(const ItemKey& key, const Unopened& unopened);
    std::optional<Decimal> in_item_currency(const Decimal& euros, const std::string& currency,
                                            const std::string& date);

    SQLite::Database& db_;
    std::string company_id_;
    bool traced_ = false;
    std::string base_;
    ResultAccounts accounts_;
    std::map<ItemKey, ItemBalance> items_;
    std::vector<LineCount> uncounted_;  // of the items opened
    std::map<ItemKey, Unopened> unopened_;
    std::map<std::int64_t, bool> result_bookings_;  // exchange_result_booking, as found
    std::map<std::pair<std::string, std::string>, std::optional<ConversionRate>> rates_;
    std::map<ItemKey, std::string> held_before_;
};

// A payable's account (16..); every other item is a receivable.
bool payable_account(std::string_view account_id);

// Whether a line names an item: a receivable or payable account and an invoice reference.
bool names_item(std::string_view account_id, const std::optional<std::string>& invoice_ref);
bool names_item(const TransactionLine& line);

// The item a stored line of these columns names; none where it names none.
std::optional<ItemKey> item_named(std::string account_id, std::optional<std::string> relation_id,
                                  const std::optional<std::string>& invoice_ref);

// An item's key as its line names it.
ItemKey item_key_of(const TransactionLine& line);

// The company's count of the writes that changed what its items hold, kept by triggers of
// the books themselves: a line naming an item (a receivable or payable account and an
// invoice reference) added, changed or removed, a booking with such lines posted, held,
// moved to another period, year, date, currency or journal, or removed, and a journal's
// type changed. Whatever connection writes, the count moves. Read with a count made on a
// reader, the same count inside a later write means the items are as that count found
// them; 0 for a company that is gone.
std::int64_t item_changes(SQLite::Database& db, const std::string& company_id);

}  // namespace vorandel::api::currency
