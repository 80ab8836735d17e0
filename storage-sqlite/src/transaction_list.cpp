// The paged, filtered list of a company's transactions with their lines.

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "columns.hpp"
#include "journal_rows.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/storage/transaction_batches.hpp"

namespace vorandel::storage {

namespace {

// The WHERE clause names only the filters the caller set, so the planner sees the
// conditions it can use an index for and none it would have to test row by row. Each
// condition is a fixed text with its own parameter number; the values are always bound,
// never written into the statement.
std::string where_clause(const TransactionFilter& f) {
    std::string where = "t.company_id = ?1";
    if (f.journal_id) where += " AND t.journal_id = ?3";
    if (f.fiscal_year) where += " AND t.fiscal_year = ?5";
    if (f.period_number) where += " AND t.period_number = ?7";
    if (f.search) where += " AND t.description LIKE ?9";
    if (f.date_from) where += " AND t.date >= ?11";
    if (f.date_to) where += " AND t.date <= ?13";
    if (f.posted_only) where += " AND t.is_posted = 1";
    return where;
}

// The lines of every transaction of a page in one statement: the page's numbers go in
// as one bound JSON array.
constexpr const char* kPageLines =
    "SELECT * FROM transaction_lines WHERE company_id = ?1 AND transaction_id IN (SELECT value FROM json_each(?2)) "
    "ORDER BY transaction_id, line_nr";

// The sort column, only ever one of these fixed texts.
const char* sort_column(const std::optional<std::string>& sort_by) {
    if (sort_by) {
        if (*sort_by == "description") return "t.description";
        if (*sort_by == "journal_id") return "t.journal_id";
        if (*sort_by == "date") return "t.date";
    }
    return "t.id";
}

// Ascending only for the exact word "asc"; the default is the newest first.
const char* sort_direction(const std::optional<std::string>& sort_dir) {
    return sort_dir && *sort_dir == "asc" ? "ASC" : "DESC";
}

// Row offset of the page: (page - 1) * per_page. Page 0 lies before the first page;
// (page - 1) wraps to the largest 32-bit value, which puts its offset past every
// row. The product is taken in 64 bits, so a large page number never wraps back
// onto the rows of an earlier page.
std::int64_t page_offset(std::uint32_t page, std::uint32_t per_page) {
    const std::uint64_t skipped_pages = static_cast<std::uint32_t>(page - 1U);
    const std::uint64_t offset = skipped_pages * per_page;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(offset > kMax ? kMax : offset);
}

// Binds the values of the filters that where_clause named.
void bind_filter(SQLite::Statement& q, const std::string& company_id, const TransactionFilter& f) {
    columns::bind_text(q, 1, company_id);
    if (f.journal_id) columns::bind_text(q, 3, *f.journal_id);
    if (f.fiscal_year) q.bind(5, static_cast<int>(*f.fiscal_year));
    if (f.period_number) q.bind(7, static_cast<int>(*f.period_number));
    if (f.search) columns::bind_text(q, 9, "%" + *f.search + "%");
    if (f.date_from) columns::bind_text(q, 11, format_date(*f.date_from));
    if (f.date_to) columns::bind_text(q, 13, format_date(*f.date_to));
}

// Reads the lines of the page's transactions and hands each transaction its own, in
// ascending line number. A line that cannot be decoded fails the whole page.
Result<void> attach_lines(SQLite::Database& db, const std::string& company_id, std::vector<Transaction>& items) {
    if (items.empty()) return {};
    std::string numbers = "[";
    std::unordered_map<std::int64_t, std::size_t> position;
    position.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) numbers += ',';
        numbers += std::to_string(items[i].id);
        position.emplace(items[i].id, i);
    }
    numbers += ']';
    CachedStatement lines(db, kPageLines);
    SQLite::Statement& q = *lines;
    columns::bind_text(q, 1, company_id);
    q.bind(2, numbers);
    while (q.executeStep()) {
        auto line = journal_rows::decode_line(q);
        if (!line) return std::unexpected(line.error());
        const auto found = position.find(q.getColumn("transaction_id").getInt64());
        if (found != position.end()) items[found->second].lines.push_back(std::move(*line));
    }
    return {};
}

}  // namespace

Result<PaginatedResult<Transaction>> SqliteJournalStore::list_transactions_page(const std::string& company_id,
                                                                                const TransactionFilter& filter,
                                                                                const ListParams& params) const {
    const std::string where = where_clause(filter);
    const std::string column = sort_column(params.sort_by);
    const std::string direction = sort_direction(params.sort_dir);
    // Equal sort values are ordered by number, so pages neither repeat nor skip rows.
    std::string order = column + " " + direction;
    if (column != "t.id") order += ", t.id " + direction;
    const std::string count_sql = "SELECT COUNT(*) FROM transactions t WHERE " + where;
    const std::string page_sql =
        "SELECT t.* FROM transactions t WHERE " + where + " ORDER BY " + order + " LIMIT ?15 OFFSET ?16";

    return with_connection<PaginatedResult<Transaction>>(
        *pool_, [&](SQLite::Database& db) -> Result<PaginatedResult<Transaction>> {
            // The count, the page and the lines are read from one snapshot, so the
            // total agrees with the rows returned.
            SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
            PaginatedResult<Transaction> result;
            result.page = params.page;
            result.per_page = params.per_page;
            {
                CachedStatement count(db, count_sql);
                bind_filter(*count, company_id, filter);
                count->executeStep();
                result.total = count->getColumn(0).getInt64();
            }
            {
                CachedStatement rows(db, page_sql);
                SQLite::Statement& page = *rows;
                bind_filter(page, company_id, filter);
                page.bind(15, static_cast<int64_t>(params.per_page));
                page.bind(16, static_cast<int64_t>(page_offset(params.page, params.per_page)));
                while (page.executeStep()) {
                    auto t = journal_rows::decode_transaction(page);
                    if (!t) return std::unexpected(t.error());
                    result.items.push_back(std::move(*t));
                }
            }
            if (auto lines = attach_lines(db, company_id, result.items); !lines) return std::unexpected(lines.error());
            snapshot.commit();
            return result;
        });
}

// The number gives the order and the key of the batches. `+t.journal_id` keeps the
// planner off the journal index, which would sort all of the journal's year for every
// batch; the year's index on (company, year, number) hands the rows over in number order.
constexpr const char* kFirstBatch =
    "SELECT t.* FROM transactions t WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND +t.journal_id = ?3 "
    "AND t.is_posted = 1 ORDER BY t.id DESC LIMIT ?4";
constexpr const char* kNextBatch =
    "SELECT t.* FROM transactions t WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND +t.journal_id = ?3 "
    "AND t.is_posted = 1 AND t.id < ?5 ORDER BY t.id DESC LIMIT ?4";

Result<void> for_each_posted_transaction_batch(SQLite::Database& db, const std::string& company_id,
                                               const std::string& journal_id, std::int32_t fiscal_year,
                                               const std::function<Result<void>(std::vector<Transaction>&)>& each) {
    std::optional<std::int64_t> below;
    for (;;) {
        std::vector<Transaction> batch;
        batch.reserve(kTransactionBatch);
        try {
            {
                CachedStatement rows(db, below ? kNextBatch : kFirstBatch);
                SQLite::Statement& q = *rows;
                columns::bind_text(q, 1, company_id);
                q.bind(2, static_cast<int>(fiscal_year));
                columns::bind_text(q, 3, journal_id);
                q.bind(4, static_cast<std::int64_t>(kTransactionBatch));
                if (below) q.bind(5, *below);
                while (q.executeStep()) {
                    auto t = journal_rows::decode_transaction(q);
                    if (!t) return std::unexpected(t.error());
                    batch.push_back(std::move(*t));
                }
            }
            if (auto lines = attach_lines(db, company_id, batch); !lines) return std::unexpected(lines.error());
        } catch (const std::exception& e) {
            return std::unexpected(storage_error_from(e));
        }
        if (batch.empty()) return {};
        const bool last = batch.size() < kTransactionBatch;
        below = batch.back().id;
        if (auto handed = each(batch); !handed) return handed;
        if (last) return {};
    }
}

}  // namespace vorandel::storage
