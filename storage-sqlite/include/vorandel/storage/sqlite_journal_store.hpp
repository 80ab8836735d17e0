#pragma once
// The journal and transaction store over the shared SQLite pool.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorandel/ledger/store/journal_store.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

// An analysis tag on a booking line, named by the codes a user knows it by.
struct LineTag {
    std::int64_t line_nr = 0;
    std::string dimension_id;
    std::string dimension_code;
    std::string value_id;
    std::string value_code;
};

class SqliteJournalStore : public JournalStore {
public:
    explicit SqliteJournalStore(PoolHandle pool) : pool_(std::move(pool)) {}

    Result<std::optional<Journal>> fetch_journal(const std::string& company_id,
                                                 const std::string& journal_id) const override;
    Result<std::vector<Journal>> list_journals(const std::string& company_id) const override;
    Result<void> insert_journal(const Journal& journal) const override;
    Result<void> update_journal(const Journal& journal) const override;
    Result<void> delete_journal_if_unused(const std::string& company_id,
                                          const std::string& journal_id) const override;

    Result<std::optional<Transaction>> fetch_transaction(const std::string& company_id,
                                                         std::int64_t id) const override;
    Result<PaginatedResult<Transaction>> list_transactions_page(const std::string& company_id,
                                                                const TransactionFilter& filter,
                                                                const ListParams& params) const override;
    Result<std::int64_t> insert_transaction_with_lines(const Transaction& transaction) const override;
    Result<void> replace_transaction_with_lines(const Transaction& transaction) const override;
    Result<void> delete_transaction(const std::string& company_id, std::int64_t id) const override;
    Result<std::int64_t> next_transaction_id(const std::string& company_id, const std::string& journal_id,
                                             std::int32_t fiscal_year) const override;

    Result<std::int64_t> book_transaction_in_open_period(const Transaction& transaction) const override;
    Result<void> replace_transaction_in_open_period(const Transaction& transaction) const override;
    Result<void> delete_transaction_in_open_period(const std::string& company_id, std::int64_t id) const override;

    // The transaction with its lines, read on `db` (inside the caller's write, so that what is
    // read is what the write then acts on); nullopt when the company has no such number.
    static Result<std::optional<Transaction>> fetch_transaction_in(SQLite::Database& db,
                                                                   const std::string& company_id, std::int64_t id);
    // Draws the number and writes the transaction and its lines on `db`, a connection that the
    // caller holds inside its own database transaction (with_transaction), so that writes of its
    // own land or fail together with the booking. No validation and no period test here; a
    // journal, line account or line relation the company does not have is refused, as on every
    // write of a booking: Validation "error.journal_not_found|journal_id=<id>",
    // "error.account_not_found|account_id=<id>" (the first missing account of the lines) or
    // "error.relation_not_found|relation_id=<id>" (the first missing relation).
    static Result<std::int64_t> insert_transaction_rows_in(SQLite::Database& db, const Transaction& transaction);
    // Rewrites the stored transaction named by company_id and id and its lines on `db`, inside
    // the caller's write; reverses_id and is_posted stay as stored. No validation and no period
    // test here; a journal, account or relation the company does not have is refused as above. The
    // caller refuses a reversed booking or a storno (ensure_not_reversed_in).
    // A stored line that the new content holds again (the same account, side and amount,
    // wherever it now stands; alike lines paired in order) keeps its analysis tags under its
    // new number. The tags of the other stored lines are removed in this same write and
    // answered, by their stored line number.
    static Result<std::vector<LineTag>> replace_transaction_rows_in(SQLite::Database& db,
                                                                    const Transaction& transaction);

private:
    PoolHandle pool_;
};

// The ids among `account_ids` (each once, in first-seen order) for which the company has
// no ledger account; read on `db`, inside or outside a transaction.
Result<std::vector<std::string>> missing_ledger_accounts(SQLite::Database& db, const std::string& company_id,
                                                         const std::vector<std::string>& account_ids);

// The same for journals.
Result<std::vector<std::string>> missing_journals(SQLite::Database& db, const std::string& company_id,
                                                  const std::vector<std::string>& journal_ids);

// The same for relations.
Result<std::vector<std::string>> missing_relations(SQLite::Database& db, const std::string& company_id,
                                                   const std::vector<std::string>& relation_ids);

// A fiscal period of a company as the booking road judges it.
struct FiscalPeriodRef {
    std::int32_t fiscal_year = 0;
    std::uint8_t period_number = 0;
    PeriodStatus status = PeriodStatus::Open;
};

// The company's fiscal periods whose start and end dates enclose `date`, by year and
// period number; read on `db` (the writer, inside the booking's own write).
Result<std::vector<FiscalPeriodRef>> fiscal_periods_holding(SQLite::Database& db, const std::string& company_id,
                                                            const Date& date);

// The status of one fiscal period; nullopt when the company has no such period.
Result<std::optional<PeriodStatus>> fiscal_period_status(SQLite::Database& db, const std::string& company_id,
                                                         std::int32_t fiscal_year, std::uint8_t period_number);

// Where a stored booking sits: its date, year and period; nullopt when it does not exist.
struct StoredBookingPlace {
    Date date;
    std::int32_t fiscal_year = 0;
    std::uint8_t period_number = 0;
};
Result<std::optional<StoredBookingPlace>> stored_booking_place(SQLite::Database& db, const std::string& company_id,
                                                               std::int64_t id);

}  // namespace vorandel::storage
