// The counts a line keeps in its item's currency, from the booking that gives them to the
// audit file that carries them.

#include "vorandel/api/currency/line_counts.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/binding.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::currency {
namespace {

using queries::kCountsOfBooking;
using queries::kInvoicesOfCompany;
using queries::kItemsNamedAfter;
using queries::kItemsNamedInYear;
using queries::kNamedItems;
// A line holds one count at a time: OR REPLACE lets a new count overwrite the row it collides with
// instead of failing the write.
constexpr const char* kRecord =
    "INSERT OR REPLACE INTO fx_line_counts (company_id, transaction_id, line_nr, currency, amount) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kBookingPlace = "SELECT date, currency FROM transactions WHERE company_id = ?1 AND id = ?2";
constexpr const char* kForgetBooking = "DELETE FROM fx_line_counts WHERE company_id = ?1 AND transaction_id = ?2";
constexpr const char* kForgetLine =
    "DELETE FROM fx_line_counts WHERE company_id = ?1 AND transaction_id = ?2 AND line_nr = ?3";
// Deletes the counts whose line number the booking no longer has; counts of lines still stored
// stay as they are.
constexpr const char* kForgetGoneLines =
    "DELETE FROM fx_line_counts WHERE company_id = ?1 AND transaction_id = ?2 AND NOT EXISTS (SELECT 1 FROM "
    "transaction_lines tl WHERE tl.company_id = fx_line_counts.company_id AND "
    "tl.transaction_id = fx_line_counts.transaction_id AND tl.line_nr = fx_line_counts.line_nr)";

constexpr const char* kGivenKey = "fx_line_counts_given";
constexpr const char* kGivenMarker = "SELECT 1 FROM settings WHERE company_id = 'system' AND key = ?1";
// The row's value is the UTC time of the run, but kGivenMarker only asks whether the row exists.
// It is a plain INSERT, so it relies on give_line_counts_once having found no marker beforehand.
constexpr const char* kMarkGiven =
    "INSERT INTO settings (company_id, key, value, description) VALUES ('system', ?1, "
    "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now'), ?2)";
constexpr const char* kCompanies = "SELECT id FROM companies ORDER BY id";
// The invoice references the one-time count takes into one write.
constexpr std::size_t kInvoicesPerWrite = 2'000;

// Null or unreadable text gives no value rather than zero, so a caller can tell a missing amount
// from a real 0 and leave that line out.
std::optional<Decimal> stored_decimal(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    auto value = Decimal::parse(trim_ascii_space(column.getString()));
    return value ? std::optional<Decimal>(*value) : std::nullopt;
}

// The same line through a change: account, side, amount, base amount, relation and invoice.
bool same_line(const TransactionLine& a, const TransactionLine& b) {
    // The line number is left out on purpose: a line that only moved to another position in its
    // booking still matches and keeps its count.
    return a.account_id == b.account_id && a.debit_credit == b.debit_credit && a.amount == b.amount &&
           a.base_amount == b.base_amount && a.relation_id == b.relation_id && a.invoice_ref == b.invoice_ref;
}

// The items a read of (account, relation, invoice) rows names.
std::set<ItemKey> items_read(SQLite::Statement& q) {
    // Expects account, relation and invoice as columns 0, 1 and 2. Rows that item_named refuses
    // (an account outside 13 and 16, or no invoice reference) are dropped, and the set folds
    // several lines of one item into one key.
    std::set<ItemKey> out;
    while (q.executeStep()) {
        if (auto item = item_named(q.getColumn(0).getString(), storage::optional_text(q.getColumn(1)),
                                   storage::optional_text(q.getColumn(2)))) {
            out.insert(std::move(*item));
        }
    }
    return out;
}

void forget_booking(SQLite::Database& db, const std::string& company_id, std::int64_t booking) {
    storage::CachedStatement q(db, kForgetBooking);
    q->bind(1, company_id);
    q->bind(2, booking);
    q->exec();
}

}  // namespace

std::set<ItemKey> items_named_by(const Transaction& transaction) {
    std::set<ItemKey> out;
    for (const auto& line : transaction.lines) {
        if (names_item(line)) out.insert(item_key_of(line));
    }
    return out;
}

// Answers from the lines stored at the moment of the call, while the overload above reads them
// from the transaction in hand. Around a change the two can therefore name different items.
std::set<ItemKey> items_named_by(SQLite::Database& db, const std::string& company_id, std::int64_t booking) {
    storage::CachedStatement q(db, kNamedItems);
    q->bind(1, company_id);
    q->bind(2, booking);
    return items_read(*q);
}

std::set<ItemKey> items_named_after(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                                    std::uint32_t period) {
    storage::CachedStatement q(db, kItemsNamedAfter);
    q->bind(1, company_id);
    q->bind(2, year);
    q->bind(3, static_cast<std::int64_t>(period));
    return items_read(*q);
}

void record_line_count(SQLite::Database& db, const std::string& company_id, std::int64_t booking,
                       std::int64_t line_nr, const std::string& currency, const Decimal& amount) {
    storage::CachedStatement q(db, kRecord);
    q->bind(1, company_id);
    q->bind(2, booking);
    q->bind(3, line_nr);
    q->bind(4, currency);
    // The count is stored without a sign, because count_line takes the direction from the line's
    // side when it reads it back: a credit line counted at 108.50 is stored as 108.50 and enters
    // the item's total as -108.50.
    q->bind(5, amount.abs().to_string());
    q->exec();
}

// An entry with an empty currency is count_line's request to drop a recorded count, made when the
// line now counts by its own amount or its item is held in the base currency. Only recorded counts
// go into the result: three entries, one of them with an empty currency, return 2.
std::int64_t record_line_counts(SQLite::Database& db, const std::string& company_id,
                                const std::vector<LineCount>& counts) {
    std::int64_t given = 0;
    for (const auto& count : counts) {
        if (count.currency.empty()) {
            storage::CachedStatement q(db, kForgetLine);
            q->bind(1, company_id);
            q->bind(2, count.booking);
            q->bind(3, count.line_nr);
            q->exec();
            continue;
        }
        record_line_count(db, company_id, count.booking, count.line_nr, count.currency, count.amount);
        ++given;
    }
    return given;
}

// Reads what keep_counts needs later, so it has to run before the booking's lines and counts are
// changed. The date and currency travel along because keep_counts compares them with the changed
// booking. An unknown booking gives an empty result.
KeptCounts counts_of_booking(SQLite::Database& db, const std::string& company_id, std::int64_t booking) {
    KeptCounts kept;
    {
        storage::CachedStatement q(db, kBookingPlace);
        q->bind(1, company_id);
        q->bind(2, booking);
        if (!q->executeStep()) return kept;
        kept.date = storage::text_or_empty(q->getColumn(0));
        kept.currency = storage::text_or_empty(q->getColumn(1));
    }
    storage::CachedStatement q(db, kCountsOfBooking);
    q->bind(1, company_id);
    q->bind(2, booking);
    while (q->executeStep()) {
        const auto amount = stored_decimal(q->getColumn(3));
        const auto count = stored_decimal(q->getColumn(8));
        // A line whose amount or count cannot be read is not kept. keep_counts then has nothing to
        // restore for it, and the line is left without a recorded count.
        if (!amount || !count) continue;
        KeptCounts::Kept k;
        k.line.line_nr = q->getColumn(0).getInt64();
        k.line.account_id = q->getColumn(1).getString();
        k.line.debit_credit = q->getColumn(2).getString() == "Debit" ? DebitCredit::Debit : DebitCredit::Credit;
        k.line.amount = *amount;
        k.line.base_amount = stored_decimal(q->getColumn(4));
        k.line.relation_id = storage::optional_text(q->getColumn(5));
        k.line.invoice_ref = storage::optional_text(q->getColumn(6));
        k.currency = q->getColumn(7).getString();
        k.amount = *count;
        kept.lines.push_back(std::move(k));
    }
    return kept;
}

// Gives per item the currency its kept lines were counted in, in the key and currency form that
// ItemCounter::held_before takes. Where several lines name the same item, emplace keeps the
// currency of the first.
std::map<ItemKey, std::string> currencies_counted(const KeptCounts& kept) {
    std::map<ItemKey, std::string> out;
    for (const auto& k : kept.lines) {
        if (auto item = item_named(k.line.account_id, k.line.relation_id, k.line.invoice_ref)) {
            out.emplace(std::move(*item), k.currency);
        }
    }
    return out;
}

void keep_counts(SQLite::Database& db, const Transaction& changed, const KeptCounts& kept) {
    // Comes before the checks below, so that a booking that fails them also loses its old counts.
    // A line left without one is converted at the rate of its booking's date the next time
    // count_line needs it.
    forget_booking(db, changed.company_id, changed.id);
    // A booking moved to another day, or into another currency, is counted afresh.
    const std::string currency = changed.currency.value_or("EUR");
    // A booking without a currency and one in EUR are the same here: a kept currency of "" against
    // a changed booking without one, read as EUR, passes, while "" against USD returns with no
    // count restored.
    if (kept.lines.empty() || kept.date != format_date(changed.date) ||
        (kept.currency != currency && !(kept.currency.empty() && currency == "EUR"))) {
        return;
    }
    // Each kept count is handed out once. With two identical lines counted at 54.10 and 54.11, the
    // first changed line takes 54.10; the second finds that one taken and gets 54.11. Without this
    // both would get 54.10.
    std::vector<bool> taken(kept.lines.size(), false);
    for (const auto& line : changed.lines) {
        for (std::size_t i = 0; i < kept.lines.size(); ++i) {
            if (taken[i] || !same_line(kept.lines[i].line, line)) continue;
            taken[i] = true;
            // Recorded under the changed line's number, which may differ from the number the count
            // was kept under.
            record_line_count(db, changed.company_id, changed.id, line.line_nr, kept.lines[i].currency,
                              kept.lines[i].amount);
            break;
        }
    }
}

void forget_counts_of_gone_lines(SQLite::Database& db, const std::string& company_id, std::int64_t booking) {
    storage::CachedStatement q(db, kForgetGoneLines);
    q->bind(1, company_id);
    q->bind(2, booking);
    q->exec();
}

// Values the base currency lines of foreign currency items, keyed by booking and line number. The
// year only selects the items: each is then counted over its lines of all periods, so the map can
// also hold lines of other years.
Result<std::map<std::pair<std::int64_t, std::int64_t>, ForeignCount>> base_line_counts(SQLite::Database& db,
                                                                                          const std::string& company_id,
                                                                                          std::int32_t fiscal_year) {
    std::set<ItemKey> named;
    {
        storage::CachedStatement q(db, kItemsNamedInYear);
        q->bind(1, company_id);
        q->bind(2, fiscal_year);
        named = items_read(*q);
    }
    ItemCounter counter(db, company_id, /*traced=*/true);
    for (const auto& key : named) {
        // The counter adds to the totals it already holds, so an item must be read only once; the
        // set of keys sees to that.
        if (auto counted = counter.count_stored(ItemScope{.item = key}); !counted) return std::unexpected(counted.error());
    }
    std::map<std::pair<std::int64_t, std::int64_t>, ForeignCount> out;
    for (const auto& [key, item] : counter.items()) {
        if (!item.currency) continue;
        for (const CountedLine& line : item.trail) {
            if (!line.base_booking) continue;
            // Among base currency lines of a foreign item this leaves out those with no rate to
            // value them (Unvalued), which would otherwise pass for a count of zero. An exchange
            // result (Nothing) stays, as its zero is a real answer.
            if (line.as != CountedAs::Recorded && line.as != CountedAs::Nothing && line.as != CountedAs::Rate) continue;
            out.emplace(std::pair{line.booking, line.line_nr}, ForeignCount{*item.currency, line.foreign.abs()});
        }
    }
    return out;
}

// Runs in three stages: look for the marker and list the companies, count each company's invoices
// in batches, then set the marker. An empty optional means the count was done before; 0 means it
// ran now and found nothing to record.
Result<std::optional<std::int64_t>> give_line_counts_once(storage::Pool& pool) {
    auto companies = storage::with_transaction<std::optional<std::vector<std::string>>>(
        pool, [](SQLite::Database& db) -> Result<std::optional<std::vector<std::string>>> {
            SQLite::Statement marker(db, kGivenMarker);
            marker.bind(1, kGivenKey);
            if (marker.executeStep()) return std::optional<std::vector<std::string>>{};
            std::vector<std::string> ids;
            SQLite::Statement q(db, kCompanies);
            while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
            return std::optional(std::move(ids));
        });
    if (!companies) return std::unexpected(companies.error());
    if (!*companies) return std::optional<std::int64_t>{};

    std::int64_t given = 0;
    for (const auto& company_id : **companies) {
        // The company's invoices, read through their index; then a batch of them at a time,
        // each item counted with all its lines in the batch's write. The batches take the
        // invoices in the order their first lines were written, so that one batch reads
        // lines and bookings that lie together rather than pages all over the books.
        auto invoices = storage::with_connection<std::vector<InvoiceOf>>(
            pool, [&](SQLite::Database& db) -> Result<std::vector<InvoiceOf>> {
                std::vector<std::pair<std::int64_t, InvoiceOf>> placed;
                SQLite::Statement q(db, kInvoicesOfCompany);
                q.bind(1, company_id);
                while (q.executeStep()) {
                    placed.emplace_back(q.getColumn(2).getInt64(),
                                        InvoiceOf{storage::optional_text(q.getColumn(0)), q.getColumn(1).getString()});
                }
                std::sort(placed.begin(), placed.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
                std::vector<InvoiceOf> out;
                out.reserve(placed.size());
                for (auto& [at, invoice] : placed) out.push_back(std::move(invoice));
                return out;
            });
        if (!invoices) return std::unexpected(invoices.error());
        std::int64_t of_company = 0;
        for (std::size_t from = 0; from < invoices->size(); from += kInvoicesPerWrite) {
            // The last batch may be short: 4,500 invoices give 0 to 2,000, 2,000 to 4,000 and
            // 4,000 to 4,500.
            const std::size_t to = std::min(invoices->size(), from + kInvoicesPerWrite);
            auto counted =
                storage::with_transaction<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
                    // A new counter for each batch, since uncounted() returns everything a counter
                    // has gathered; a shared one would hand the counts of earlier batches to be
                    // written again.
                    ItemCounter counter(db, company_id);
                    for (std::size_t i = from; i < to; ++i) {
                        if (auto one = counter.count_stored(ItemScope{.invoice = (*invoices)[i]}); !one) {
                            return std::unexpected(one.error());
                        }
                    }
                    return record_line_counts(db, company_id, counter.uncounted());
                });
            // An error ends the run before the marker is set, so the next start goes through all
            // companies again. Lines that already have a count in their item's currency are then
            // taken as recorded and not given one anew, and the number returned covers that run
            // alone.
            if (!counted) return std::unexpected(counted.error());
            of_company += *counted;
        }
        if (of_company > 0) {
            spdlog::info("{} lines of company {} given their count in their item's currency", of_company, company_id);
        }
        given += of_company;
    }
    // Must stay last: set any earlier, a run that broke off would count as finished and the
    // remaining lines would not get their counts here.
    auto marked = storage::with_transaction<void>(pool, [](SQLite::Database& db) -> Result<void> {
        SQLite::Statement done(db, kMarkGiven);
        done.bind(1, kGivenKey);
        done.bind(2,
                  "Time at which the lines of an earlier build were given their count in their item's currency; while "
                  "this row exists that count does not run again.");
        done.exec();
        return {};
    });
    if (!marked) return std::unexpected(marked.error());
    return std::optional(given);
}

}  // namespace vorandel::api::currency
