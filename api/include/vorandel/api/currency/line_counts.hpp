#pragma once
// The counts a line keeps for its item held in a foreign currency (items.hpp): a line not
// in the item's currency (a payment in euros or in a third currency of a dollar invoice)
// keeps the amount in the item's currency it was counted at when it was booked, at the rate
// of its date then, so that a rate saved later for that date changes no booked count.
// Exchange-result lines count nothing in the currency and need no count.
//
// A line is given its count in the write that books it or next judges its item (every
// write that changes what an item holds), and a booking's counts go with it when it is
// deleted. A line whose date has no rate yet gets its count once one serves. A count made
// while the item was held in another currency than it is now goes when the item is next
// judged, where the line now counts its own amount (it is in the item's currency, or the
// item is held in the base): every count kept is one in its item's currency, and so tells
// that currency once the invoice that opened the item is gone.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vorandel/api/currency/items.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/pool.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api::currency {

// The reads a write runs for each booking it changes; the tests read their plans.
namespace queries {
// ?1 company, ?2 booking: its lines that carry an invoice reference, by the booking's key
// (the covering account index would read every line of the company to find them).
inline constexpr const char* kNamedItems =
    "SELECT account_id, relation_id, invoice_ref, line_nr FROM transaction_lines INDEXED BY "
    "sqlite_autoindex_transaction_lines_1 WHERE company_id = ?1 AND transaction_id = ?2 AND invoice_ref IS NOT NULL "
    "AND invoice_ref <> ''";
// ?1 company, ?2 booking: the counts of its lines, with what makes each the same line.
inline constexpr const char* kCountsOfBooking =
    "SELECT tl.line_nr, tl.account_id, tl.debit_credit, tl.amount, tl.base_amount, tl.relation_id, tl.invoice_ref, "
    "c.currency, c.amount FROM fx_line_counts c JOIN transaction_lines tl ON tl.company_id = c.company_id AND "
    "tl.transaction_id = c.transaction_id AND tl.line_nr = c.line_nr WHERE c.company_id = ?1 AND "
    "c.transaction_id = ?2 ORDER BY tl.line_nr";
// ?1 company, ?2 year, ?3 period: the items the lines of its bookings after that period name
// (a later period of the year or a later year), by the bookings' period and key.
inline constexpr const char* kItemsNamedAfter =
    "SELECT DISTINCT tl.account_id, tl.relation_id, tl.invoice_ref FROM transactions t CROSS JOIN transaction_lines tl "
    "INDEXED BY sqlite_autoindex_transaction_lines_1 ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
    "WHERE t.company_id = ?1 AND (t.fiscal_year, t.period_number) > (?2, ?3) AND tl.invoice_ref IS NOT NULL "
    "AND tl.invoice_ref <> ''";
// ?1 company, ?2 fiscal year: the items the lines of its bookings of that year name, by
// the bookings' year and key.
inline constexpr const char* kItemsNamedInYear =
    "SELECT DISTINCT tl.account_id, tl.relation_id, tl.invoice_ref FROM transactions t CROSS JOIN transaction_lines tl "
    "INDEXED BY sqlite_autoindex_transaction_lines_1 ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
    "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> ''";
// ?1 company: every invoice reference of its lines with its relation, each once, in the
// order of the index that holds them, with the place of its first line in the table.
inline constexpr const char* kInvoicesOfCompany =
    "SELECT relation_id, invoice_ref, MIN(rowid) FROM transaction_lines INDEXED BY idx_tl_relation_invoice "
    "WHERE company_id = ?1 AND invoice_ref IS NOT NULL AND invoice_ref <> '' GROUP BY relation_id, invoice_ref";
}  // namespace queries

// The items a booking's lines name (names_item).
std::set<ItemKey> items_named_by(const Transaction& transaction);
// The items the stored lines of a booking name; read on `db`, inside the caller's write.
std::set<ItemKey> items_named_by(SQLite::Database& db, const std::string& company_id, std::int64_t booking);
// The items named by the lines of the company's bookings (posted or not) of a period after
// `period` of `year`: a later period of that fiscal year, or a later year. Read on `db`.
std::set<ItemKey> items_named_after(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                                    std::uint32_t period);

// Records the counts a count found missing (ItemCounter::uncounted), in place of any count
// in another currency, and drops those it found no longer apply. Answers how many lines
// were given one.
std::int64_t record_line_counts(SQLite::Database& db, const std::string& company_id,
                                const std::vector<LineCount>& counts);

// Records one line's count as given: an audit file's foreign-currency element of a line
// of a booking in the base currency, its amount in its item's currency.
void record_line_count(SQLite::Database& db, const std::string& company_id, std::int64_t booking,
                       std::int64_t line_nr, const std::string& currency, const Decimal& amount);

// A booking's counts with what makes each line the same line through a change of the
// booking: its account, side, amount, base amount, relation and invoice, under the same
// date and currency of the booking.
struct KeptCounts {
    struct Kept {
        TransactionLine line;
        std::string currency;
        Decimal amount;
    };
    std::string date;
    std::string currency;
    std::vector<Kept> lines;
};
// Read before a change of the booking, on `db` inside the change's write.
KeptCounts counts_of_booking(SQLite::Database& db, const std::string& company_id, std::int64_t booking);
// Per item the booking's counted lines name, the currency they were counted in: what the
// change's judgement holds an item in where nothing left in the books tells it
// (ItemCounter::held_before).
std::map<ItemKey, std::string> currencies_counted(const KeptCounts& kept);
// After the change has been written: the booking's counts are those of its lines that
// stayed the same line (under their new numbers); the other lines are counted afresh when
// their items are judged.
void keep_counts(SQLite::Database& db, const Transaction& changed, const KeptCounts& kept);
// After lines of a booking were taken out (an exchange result taken back): the counts of
// line numbers it no longer has go.
void forget_counts_of_gone_lines(SQLite::Database& db, const std::string& company_id, std::int64_t booking);

// For the audit file of a fiscal year: every posted line of a booking in the base currency
// that counts for an item held in a foreign currency, with its count in that currency (an
// exchange result at nothing), keyed by booking and line number; of the items the year's
// lines name, counted with all their lines, so that its cost follows the year and not the
// company's other years. A line that no rate can count yet is left out. Read on `db`, in
// the caller's read.
struct ForeignCount {
    std::string currency;
    Decimal amount;  // never negative
};
Result<std::map<std::pair<std::int64_t, std::int64_t>, ForeignCount>> base_line_counts(SQLite::Database& db,
                                                                                          const std::string& company_id,
                                                                                          std::int32_t fiscal_year);

// Once per database: the lines of every company that books of an earlier build left
// without a count get one, at the rates in force now (an item whose lines no rate serves
// keeps those lines uncounted until one does). A company's invoice references are read
// in the order of their index and counted a batch at a time, each batch in a write of its
// own, so that time and memory follow the lines; a marker in the settings of "system"
// makes later starts pass. Answers the number of lines given a count, none when it ran
// before.
Result<std::optional<std::int64_t>> give_line_counts_once(storage::Pool& pool);

}  // namespace vorandel::api::currency
