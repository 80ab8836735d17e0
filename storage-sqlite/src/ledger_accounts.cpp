// Store of the chart of accounts and the balance of one account.

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <vector>

#include "columns.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage {
namespace {

// Column order of a decoded row: account_type first, so a bad type decides the error.
Result<LedgerAccount> decode_account(const SQLite::Statement& q) {
    auto type_text = columns::text(q, "account_type");
    if (!type_text) return fail(type_text.error());
    auto type = account_type_from(*type_text);
    // A type text that account_type_from does not know fails the row with the text itself in the
    // message, so the bad value can be looked up in the table.
    if (!type) return fail(CoreError::storage("Unknown account type in DB: " + *type_text));

    // The three required texts are read and checked before they are moved into the account, and
    // the first failure ends the decoding, so callers get a whole account or an error.
    LedgerAccount a;
    a.account_type = *type;
    auto company_id = columns::text(q, "company_id");
    if (!company_id) return fail(company_id.error());
    auto id = columns::text(q, "id");
    if (!id) return fail(id.error());
    auto description = columns::text(q, "description");
    if (!description) return fail(description.error());
    a.company_id = std::move(*company_id);
    a.id = std::move(*id);
    a.description = std::move(*description);
    // Added by a later schema script: read tolerantly.
    a.category = columns::tolerant_text(q, "category");
    a.rgs_code = columns::tolerant_text(q, "rgs_code");
    return a;
}

// The positions belong to the UPDATE in update_ledger_account: ?1 and ?2 pick the row, ?3 to ?6
// are the new values. An update therefore cannot move an account to another company or id. Keep
// the numbers here and in that statement in step.
void bind_account(SQLite::Statement& q, const LedgerAccount& a) {
    columns::bind_text(q, 1, a.company_id);
    columns::bind_text(q, 2, a.id);
    columns::bind_text(q, 3, a.description);
    columns::bind_text(q, 4, to_string(a.account_type));
    columns::bind_opt_text(q, 5, a.category);
    columns::bind_opt_text(q, 6, a.rgs_code);
}

// Each optional filter is a pair of parameters, a flag and a value: with the flag at 0 the OR is
// true for every row and the value no longer matters. The count and the page query both use this
// text, so the total counts the same rows the pages are cut from. ?8 and ?9 are left for the
// page's limit and offset.
constexpr const char* kListWhere =
    " FROM ledger_accounts WHERE company_id = ?1 AND (?2 = 0 OR (id LIKE ?3 OR description LIKE ?3))"
    " AND (?4 = 0 OR account_type = ?5) AND (?6 = 0 OR category = ?7)";

// The posted lines of one account in one fiscal year (?1 company, ?2 account, ?3 year).
// A year's lines belong to transactions numbered from the year's first number to its
// last, so the account's lines are read for that stretch of numbers only instead of for
// every year of the books; each line's transaction is still tested for the year, so a
// transaction of another year numbered in between stays out. Both indexes used here
// (script 065) carry every column these statements test or sum, so neither table is
// read row by row. CROSS JOIN keeps the account's lines as the outer loop whatever the
// statistics say.
constexpr const char* kPostedLinesOfYear =
    " FROM transaction_lines tl CROSS JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id"
    " AND t.fiscal_year = ?3"
    " WHERE tl.company_id = ?1 AND tl.account_id = ?2"
    " AND tl.transaction_id BETWEEN (SELECT MIN(id) FROM transactions WHERE company_id = ?1 AND fiscal_year = ?3)"
    " AND (SELECT MAX(id) FROM transactions WHERE company_id = ?1 AND fiscal_year = ?3)"
    " AND t.is_posted = 1";

// One page of those lines: the page is chosen on the indexed columns alone, then only
// its own rows are read in full.
constexpr const char* kEntriesPageHead =
    "WITH page AS (SELECT tl.transaction_id AS tid, tl.line_nr AS nr, t.date AS d";
// Starts inside the WITH opened by the head, after the shared FROM and WHERE, and closes it. Date,
// transaction id and line number together fix the order, so consecutive pages neither repeat nor
// skip lines as long as line numbers are unique within a transaction. The sort is repeated at the
// end because the order inside a WITH is not promised to the outer query. The tx_ names keep the
// transaction's date, description and currency apart from the columns of tl.*.
constexpr const char* kEntriesPageTail =
    " ORDER BY t.date, t.id, tl.line_nr LIMIT ?4 OFFSET ?5) "
    "SELECT tl.*, COALESCE(tl.base_amount, tl.amount) AS amount_in_base, t.journal_id, t.date AS tx_date, "
    "t.description AS tx_desc, t.currency AS tx_currency FROM page "
    "CROSS JOIN transaction_lines tl ON tl.company_id = ?1 AND tl.transaction_id = page.tid AND tl.line_nr = page.nr "
    "CROSS JOIN transactions t ON t.company_id = ?1 AND t.id = page.tid "
    "ORDER BY page.d, page.tid, page.nr";

// A closed year's result and its closing booking were made with the account's type as it
// was: while a closed year has posted lines on the account, its type stays. The
// description, category and RGS code are free to change. A missing account passes; the
// caller reports it.
Result<void> ensure_type_change_allowed(SQLite::Database& db, const LedgerAccount& account) {
    SQLite::Statement current(db, "SELECT account_type FROM ledger_accounts WHERE company_id = ?1 AND id = ?2");
    columns::bind_text(current, 1, account.company_id);
    columns::bind_text(current, 2, account.id);
    if (!current.executeStep()) return {};
    // An unchanged type ends the check here, so an edit of the description, category or RGS code
    // does not look at the closed years at all.
    if (current.getColumn(0).getString() == to_string(account.account_type)) return {};

    const std::vector<std::int32_t> closed = closed_fiscal_years_in(db, account.company_id);
    std::vector<std::int64_t> holding;
    // Prepared once and run again for each closed year. LIMIT 1 stops at the first posted line,
    // since it matters only whether there is one, not how many.
    SQLite::Statement used(db, std::string("SELECT 1") + kPostedLinesOfYear + " LIMIT 1");
    for (const std::int64_t year : closed) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset must come before the binds. On the first pass it changes nothing.
        used.reset();
        columns::bind_text(used, 1, account.company_id);
        columns::bind_text(used, 2, account.id);
        used.bind(3, year);
        // The loop goes on after a hit, so that the message can name all the years in the way and
        // not just the first.
        if (used.executeStep()) holding.push_back(year);
    }
    if (holding.empty()) return {};
    std::string years_text;
    // The separator goes in front of every year but the first: 2021 and 2022 become "2021, 2022",
    // and the message then reads "closed fiscal years 2021, 2022". One year alone gives "closed
    // fiscal year 2021".
    for (const std::int64_t year : holding) {
        if (!years_text.empty()) years_text += ", ";
        years_text += std::to_string(year);
    }
    return fail(CoreError::validation("Cannot change the type of account '" + account.id +
                                      "': it has posted lines in closed fiscal year" +
                                      (holding.size() > 1 ? "s " : " ") + years_text +
                                      "; book its balance over to a new account of the other type"));
}

// Keeps NULL apart from an empty text: getString gives an empty string for both, so NULL has to be
// tested first. The name must be a column of the result, or getColumn throws.
std::optional<std::string> optional_text(const SQLite::Statement& q, const char* name) {
    const SQLite::Column column = q.getColumn(name);
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// Fills ?1 to ?7 of kListWhere and must be called for every statement built on it. A search for
// "bank" binds ?2 = 1 and ?3 = "%bank%", which finds the word anywhere in the id or the
// description. Without a search ?2 is 0, and the "%" in ?3 has no effect on the result.
void bind_filter(SQLite::Statement& q, const std::string& company_id, const LedgerAccountFilter& f) {
    columns::bind_text(q, 1, company_id);
    q.bind(2, f.search ? 1 : 0);
    columns::bind_text(q, 3, f.search ? "%" + *f.search + "%" : std::string("%"));
    q.bind(4, f.account_type ? 1 : 0);
    columns::bind_text(q, 5, f.account_type ? to_string(*f.account_type) : std::string_view("%"));
    q.bind(6, f.category ? 1 : 0);
    columns::bind_text(q, 7, f.category ? *f.category : std::string());
}

}  // namespace

// Has three outcomes: an error when the row cannot be decoded, an empty optional when there is no
// such account, and otherwise the account. Callers must test the result first and the optional
// second, as compute_account_balance does.
Result<std::optional<LedgerAccount>> SqliteLedgerAccountStore::fetch_ledger_account(
    const std::string& company_id, const std::string& account_id) const {
    return with_connection<std::optional<LedgerAccount>>(
        *pool_, [&](SQLite::Database& db) -> Result<std::optional<LedgerAccount>> {
            SQLite::Statement q(db, "SELECT * FROM ledger_accounts WHERE company_id = ?1 AND id = ?2");
            columns::bind_text(q, 1, company_id);
            columns::bind_text(q, 2, account_id);
            if (!q.executeStep()) return std::optional<LedgerAccount>{};
            auto a = decode_account(q);
            if (!a) return fail(a.error());
            return std::optional<LedgerAccount>(std::move(*a));
        });
}

Result<PaginatedResult<LedgerAccount>> SqliteLedgerAccountStore::list_ledger_accounts_page(
    const std::string& company_id, const LedgerAccountFilter& filter, const ListParams& params) const {
    // Wraps for page 0 (an offset beyond any table: an empty page with the full total).
    const std::uint32_t offset = (params.page - 1U) * params.per_page;

    // A column name cannot be bound as a parameter, so the sort column goes into the SQL as text.
    // It is picked from the fixed names here and the caller's own text is not pasted in; an
    // unknown sort_by sorts by id.
    std::string column = "id";
    if (params.sort_by == "description") {
        column = "description";
    } else if (params.sort_by == "account_type") {
        column = "account_type";
    }
    // Only the exact lower-case "desc" turns the order round; an empty or any other value sorts
    // ascending.
    const char* direction = params.sort_dir == "desc" ? "DESC" : "ASC";

    return with_connection<PaginatedResult<LedgerAccount>>(
        *pool_, [&](SQLite::Database& db) -> Result<PaginatedResult<LedgerAccount>> {
            PaginatedResult<LedgerAccount> out;
            out.page = params.page;
            out.per_page = params.per_page;

            // Counts without LIMIT, so the total covers all matching accounts and not just those
            // on this page.
            SQLite::Statement count(db, std::string("SELECT COUNT(*)") + kListWhere);
            bind_filter(count, company_id, filter);
            count.executeStep();
            out.total = count.getColumn(0).getInt64();

            SQLite::Statement page(db, std::string("SELECT *") + kListWhere + " ORDER BY " + column + " " + direction +
                                           " LIMIT ?8 OFFSET ?9");
            bind_filter(page, company_id, filter);
            // bind_filter has taken ?1 to ?7, so the limit and offset follow as ?8 and ?9. A new
            // filter in kListWhere would have to move these two numbers as well.
            page.bind(8, static_cast<std::int64_t>(params.per_page));
            page.bind(9, static_cast<std::int64_t>(offset));
            while (page.executeStep()) {
                auto a = decode_account(page);
                // One row that cannot be decoded fails the whole page; it is not dropped, which
                // would leave the items out of step with the total.
                if (!a) return fail(a.error());
                out.items.push_back(std::move(*a));
            }
            return out;
        });
}

// Turns the account type into the text the table holds. From here on the row carries plain text,
// and insert_ledger_account_row writes it without checking that it names a known type.
LedgerAccountRow row_of(const LedgerAccount& account) {
    return LedgerAccountRow{account.company_id, account.id, account.description, to_string(account.account_type),
                            account.category, account.rgs_code};
}

// Runs on the caller's connection and opens no transaction, so the insert can be part of a larger
// write. A row that breaks a constraint of the table makes exec throw.
void insert_ledger_account_row(SQLite::Database& db, const LedgerAccountRow& row) {
    CachedStatement q(db,
                      "INSERT INTO ledger_accounts (company_id, id, description, account_type, category, rgs_code) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    columns::bind_text(*q, 1, row.company_id);
    columns::bind_text(*q, 2, row.id);
    columns::bind_text(*q, 3, row.description);
    columns::bind_text(*q, 4, row.account_type);
    columns::bind_opt_text(*q, 5, row.category);
    columns::bind_opt_text(*q, 6, row.rgs_code);
    q->exec();
}

// Returns false when the company already has an account with this id and leaves that row as it
// was, even if its other fields differ. The look and the insert are two statements, and holding
// them together in a transaction is up to the caller.
bool insert_ledger_account_if_absent(SQLite::Database& db, const LedgerAccountRow& row) {
    if (company_row_exists(db, "SELECT 1 FROM ledger_accounts WHERE company_id = ?1 AND id = ?2",
                           std::string(row.company_id), std::string(row.id))) {
        return false;
    }
    insert_ledger_account_row(db, row);
    return true;
}

Result<void> SqliteLedgerAccountStore::insert_ledger_account(const LedgerAccount& account) const {
    return with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        insert_ledger_account_row(db, row_of(account));
        return {};
    });
}

// Returns false when the account does not exist: the type check lets a missing account pass, and
// the UPDATE then changes no row. Check and update share one transaction, so no posting or year
// closing can come between them.
Result<bool> SqliteLedgerAccountStore::update_ledger_account(const LedgerAccount& account) const {
    return with_transaction<bool>(*pool_, [&](SQLite::Database& db) -> Result<bool> {
        if (auto allowed = ensure_type_change_allowed(db, account); !allowed) return fail(allowed.error());
        SQLite::Statement q(db,
                            "UPDATE ledger_accounts SET description = ?3, account_type = ?4, category = ?5, "
                            "rgs_code = ?6, updated_at = datetime('now') WHERE company_id = ?1 AND id = ?2");
        bind_account(q, account);
        // SQLite counts the rows the WHERE matched, so saving an account with unchanged values
        // still returns true.
        return q.exec() > 0;
    });
}

// Asks the same question as update_ledger_account without writing anything. The answer holds for
// the moment of asking only, which is why the update runs the check again in its own transaction.
// A missing account passes here too.
Result<void> SqliteLedgerAccountStore::check_account_change(const LedgerAccount& account) const {
    return with_connection<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        return ensure_type_change_allowed(db, account);
    });
}

Result<void> SqliteLedgerAccountStore::delete_ledger_account_if_unused(const std::string& company_id,
                                                                       const std::string& account_id) const {
    // Count and delete in one write transaction, so no line can be booked in between.
    return with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        // Counts lines of all years, posted or not, so a line in an unposted transaction is enough
        // to keep the account.
        SQLite::Statement count(db, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND account_id = ?2");
        columns::bind_text(count, 1, company_id);
        columns::bind_text(count, 2, account_id);
        count.executeStep();
        const std::int64_t used = count.getColumn(0).getInt64();
        if (used > 0) {
            return fail(CoreError::validation("Cannot delete account '" + std::string(account_id) +
                                              "': " + std::to_string(used) + " transaction lines reference it"));
        }
        SQLite::Statement del(db, "DELETE FROM ledger_accounts WHERE company_id = ?1 AND id = ?2");
        columns::bind_text(del, 1, company_id);
        columns::bind_text(del, 2, account_id);
        // The number of deleted rows is not looked at: deleting an account that does not exist,
        // and that no line refers to, succeeds without doing anything.
        del.exec();
        return {};
    });
}

Result<bool> SqliteLedgerAccountStore::ledger_account_exists(const std::string& company_id,
                                                             const std::string& account_id) const {
    return with_connection<bool>(*pool_, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db, "SELECT COUNT(*) FROM ledger_accounts WHERE company_id = ?1 AND id = ?2");
        columns::bind_text(q, 1, company_id);
        columns::bind_text(q, 2, account_id);
        // COUNT(*) without GROUP BY gives one row even when nothing matches, so the result of the
        // step needs no test.
        q.executeStep();
        return q.getColumn(0).getInt64() > 0;
    });
}

// Adds up the posted lines of one year per side and returns debit minus credit. The sign is not
// turned by account type: an account with 200.00 credit and no debit has a balance of -200.00. The
// sums are made in Decimal, because SQLite's SUM works in floating point for amounts that are not
// integers.
Result<AccountBalance> SqliteLedgerAccountStore::compute_account_balance(
    const std::string& company_id, const std::string& account_id, std::int32_t fiscal_year,
    std::optional<std::uint8_t> up_to_period) const {
    // Looked up first so that an unknown account gives a not-found error; the line query alone
    // would find no lines and could not tell it from an account without postings.
    auto account = fetch_ledger_account(company_id, account_id);
    if (!account) return fail(account.error());
    if (!*account) return fail(CoreError::not_found("LedgerAccount", std::string(account_id)));

    // The amount in base currency is used where the line has one, and the line's own amount
    // otherwise.
    std::string sql = std::string("SELECT COALESCE(tl.base_amount, tl.amount) AS amount, tl.debit_credit") +
                      kPostedLinesOfYear;
    // The period limit is inclusive: up_to_period 3 takes periods up to and including 3. ?4 exists
    // only when this text is added, so the bind below has the same condition; binding a parameter
    // the statement lacks throws.
    if (up_to_period) sql += " AND t.period_number <= ?4";
    return with_connection<AccountBalance>(*pool_, [&](SQLite::Database& db) -> Result<AccountBalance> {
        SQLite::Statement q(db, sql);
        columns::bind_text(q, 1, company_id);
        columns::bind_text(q, 2, account_id);
        q.bind(3, fiscal_year);
        if (up_to_period) q.bind(4, static_cast<std::int32_t>(*up_to_period));

        Decimal debit;
        Decimal credit;
        while (q.executeStep()) {
            const std::string amount_text = q.getColumn(0).getString();
            const std::string side_text = q.getColumn(1).getString();
            // A line that cannot be read fails the balance: a total that silently leaves
            // an amount out would be wrong without anyone noticing.
            auto amount = Decimal::parse(amount_text);
            if (!amount) return fail(CoreError::storage("Invalid amount in DB: " + amount.error().message));
            auto side = debit_credit_from(side_text);
            if (!side) return fail(CoreError::storage("Invalid debit_credit: " + side_text));
            // A reference to the running total of the line's side, so the checked addition below
            // is written once for both. Debits of 100.00 and 50.00 and a credit of 30.00 end as
            // debit 150.00 and credit 30.00, a balance of 120.00.
            Decimal& total = *side == DebitCredit::Debit ? debit : credit;
            auto sum = total.add(*amount);
            if (!sum) {
                return fail(CoreError::internal("Balance of account '" + std::string(account_id) +
                                                "' is out of range: " + sum.error().message));
            }
            // The new sum is stored only after add has reported success.
            total = *sum;
        }
        auto balance = debit.sub(credit);
        if (!balance) {
            return fail(CoreError::internal("Balance of account '" + std::string(account_id) +
                                            "' is out of range: " + balance.error().message));
        }
        AccountBalance out;
        out.account_id = std::string(account_id);
        out.description = (*account)->description;
        out.account_type = (*account)->account_type;
        out.debit = debit;
        out.credit = credit;
        out.balance = *balance;
        return out;
    });
}

Result<AccountEntriesPage> SqliteLedgerAccountStore::list_account_entries_page(const std::string& company_id,
                                                                               const std::string& account_id,
                                                                               std::int32_t fiscal_year,
                                                                               std::uint32_t page,
                                                                               std::uint32_t per_page) const {
    // Both statements are built on kPostedLinesOfYear, so they agree on which lines count. ?1 to
    // ?3 mean the same in both; ?4 and ?5 exist in the page statement alone.
    const std::string page_sql = std::string(kEntriesPageHead) + kPostedLinesOfYear + kEntriesPageTail;
    const std::string count_sql = std::string("SELECT COUNT(*)") + kPostedLinesOfYear;
    return with_connection<AccountEntriesPage>(*pool_, [&](SQLite::Database& db) -> Result<AccountEntriesPage> {
        // The page and the count from one snapshot.
        SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
        AccountEntriesPage out;
        // Pages count from 1. Page 0 has no offset to compute, since page - 1 would wrap around,
        // so it returns no items but still the full total.
        if (page > 0) {
            SQLite::Statement q(db, page_sql);
            columns::bind_text(q, 1, company_id);
            columns::bind_text(q, 2, account_id);
            q.bind(3, fiscal_year);
            q.bind(4, static_cast<std::int64_t>(per_page));
            // Widened to 64 bits before multiplying, so a high page number does not overflow 32
            // bits. Page 3 with 50 per page skips 2 * 50 = 100 lines.
            q.bind(5, static_cast<std::int64_t>(page - 1) * static_cast<std::int64_t>(per_page));
            while (q.executeStep()) {
                AccountEntry e;
                e.transaction_id = q.getColumn("transaction_id").getInt64();
                e.line_nr = q.getColumn("line_nr").getInt64();
                e.journal_id = q.getColumn("journal_id").getString();
                e.date = q.getColumn("tx_date").getString();
                // tx_desc is the description of the whole transaction; the plain description read
                // next comes from tl.* and belongs to the line.
                e.tx_description = q.getColumn("tx_desc").getString();
                e.description = q.getColumn("description").getString();
                e.amount = q.getColumn("amount").getString();
                e.currency = q.getColumn("tx_currency").getString();
                // The same fallback as in compute_account_balance, so the entries shown add up to
                // the balance of that account and year.
                e.base_amount = q.getColumn("amount_in_base").getString();
                e.debit_credit = q.getColumn("debit_credit").getString();
                e.relation_id = optional_text(q, "relation_id");
                e.doc_ref = optional_text(q, "doc_ref");
                out.items.push_back(std::move(e));
            }
        }
        SQLite::Statement count(db, count_sql);
        columns::bind_text(count, 1, company_id);
        columns::bind_text(count, 2, account_id);
        count.bind(3, fiscal_year);
        count.executeStep();
        out.total = count.getColumn(0).getInt64();
        snapshot.commit();
        return out;
    });
}

}  // namespace vorandel::storage
