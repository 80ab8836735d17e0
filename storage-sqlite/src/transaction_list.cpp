// The paged, filtered list of a company's transactions with their lines.

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <limits>
#include <string>

#include "columns.hpp"
#include "journal_rows.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"

namespace vorandel::storage {

namespace {

// Every filter has an on/off parameter and a value parameter, so the text of the
// statement never depends on the caller's values.
constexpr const char* kWhere =
    "t.company_id = ?1 AND (?2 = 0 OR t.journal_id = ?3) AND (?4 = 0 OR t.fiscal_year = ?5) AND "
    "(?6 = 0 OR t.period_number = ?7) AND (?8 = 0 OR t.description LIKE ?9) AND (?10 = 0 OR t.date >= ?11) AND "
    "(?12 = 0 OR t.date <= ?13) AND (?14 = 0 OR t.is_posted = 1)";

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

void bind_filter(SQLite::Statement& q, const std::string& company_id, const TransactionFilter& f) {
    columns::bind_text(q, 1, company_id);
    q.bind(2, f.journal_id ? 1 : 0);
    columns::bind_text(q, 3, f.journal_id.value_or(""));
    q.bind(4, f.fiscal_year ? 1 : 0);
    q.bind(5, static_cast<int>(f.fiscal_year.value_or(0)));
    q.bind(6, f.period_number ? 1 : 0);
    q.bind(7, static_cast<int>(f.period_number.value_or(0)));
    q.bind(8, f.search ? 1 : 0);
    columns::bind_text(q, 9, f.search ? "%" + *f.search + "%" : std::string());
    q.bind(10, f.date_from ? 1 : 0);
    columns::bind_text(q, 11, f.date_from ? format_date(*f.date_from) : std::string());
    q.bind(12, f.date_to ? 1 : 0);
    columns::bind_text(q, 13, f.date_to ? format_date(*f.date_to) : std::string());
    q.bind(14, f.posted_only ? 1 : 0);
}

}  // namespace

Result<PaginatedResult<Transaction>> SqliteJournalStore::list_transactions_page(const std::string& company_id,
                                                                                const TransactionFilter& filter,
                                                                                const ListParams& params) const {
    const std::string where(kWhere);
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
                SQLite::Statement count(db, count_sql);
                bind_filter(count, company_id, filter);
                count.executeStep();
                result.total = count.getColumn(0).getInt64();
            }
            {
                SQLite::Statement page(db, page_sql);
                bind_filter(page, company_id, filter);
                page.bind(15, static_cast<int64_t>(params.per_page));
                page.bind(16, static_cast<int64_t>(page_offset(params.page, params.per_page)));
                while (page.executeStep()) {
                    auto t = journal_rows::decode_transaction(page);
                    if (!t) return std::unexpected(t.error());
                    auto lines = journal_rows::fetch_transaction_lines(db, company_id, t->id);
                    if (!lines) return std::unexpected(lines.error());
                    t->lines = std::move(*lines);
                    result.items.push_back(std::move(*t));
                }
            }
            snapshot.commit();
            return result;
        });
}

}  // namespace vorandel::storage
