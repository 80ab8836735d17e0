#pragma once
// The store of journals, transactions with their lines and the per-company
// transaction numbers. Every operation reports a database or decoding failure as
// CoreError Storage; a fetch of a missing row gives an absent result, and updates
// and deletes succeed whether or not a row matched.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel {

// The selection of the paged transaction list. Every filter may be left out; the
// filters combine with AND.
struct TransactionFilter {
    std::optional<std::string> journal_id;       // exact match, case included
    std::optional<std::int32_t> fiscal_year;
    std::optional<std::uint8_t> period_number;
    std::optional<std::string> search;           // SQL LIKE on the description, "%" and "_" are wildcards
    std::optional<Date> date_from;               // inclusive
    std::optional<Date> date_to;                 // inclusive
    bool posted_only = false;                    // leave out bookings held by an approval
};
using TransactionListFilter = TransactionFilter;

class JournalStore {
public:
    virtual ~JournalStore() = default;

    // ---- journals ----
    virtual Result<std::optional<Journal>> fetch_journal(const std::string& company_id,
                                                         const std::string& journal_id) const = 0;
    // All journals of the company, ordered by id.
    virtual Result<std::vector<Journal>> list_journals(const std::string& company_id) const = 0;
    virtual Result<void> insert_journal(const Journal& journal) const = 0;
    virtual Result<void> update_journal(const Journal& journal) const = 0;
    // Validation "Cannot delete journal '<id>': <n> transactions exist" while transactions use it.
    virtual Result<void> delete_journal_if_unused(const std::string& company_id,
                                                  const std::string& journal_id) const = 0;

    // ---- transactions ----
    // The transaction with its lines in ascending line_nr.
    virtual Result<std::optional<Transaction>> fetch_transaction(const std::string& company_id,
                                                                 std::int64_t id) const = 0;
    // One page of the company's transactions, each with its lines, and the number of
    // matching transactions over all pages. Sort columns: "description", "journal_id",
    // "date", anything else the number; ascending only for the exact text "asc".
    virtual Result<PaginatedResult<Transaction>> list_transactions_page(const std::string& company_id,
                                                                        const TransactionFilter& filter,
                                                                        const ListParams& params) const = 0;
    // Stores the transaction and its lines under a newly drawn number, which it returns.
    // The record's own id is not used. Nothing is stored, and no number is used up,
    // when any step fails.
    virtual Result<std::int64_t> insert_transaction_with_lines(const Transaction& transaction) const = 0;
    // Rewrites the transaction named by company_id and id and replaces all its lines;
    // reverses_id and the posting state keep their stored values.
    virtual Result<void> replace_transaction_with_lines(const Transaction& transaction) const = 0;
    // Deletes the transaction; its lines go with it.
    virtual Result<void> delete_transaction(const std::string& company_id, std::int64_t id) const = 0;
    // Draws the company's next transaction number. Numbers run per company across all
    // journals and years; journal_id and fiscal_year are accepted and not used.
    virtual Result<std::int64_t> next_transaction_id(const std::string& company_id, const std::string& journal_id,
                                                     std::int32_t fiscal_year) const = 0;

    // ---- writes guarded by the fiscal period, test and write in one database transaction ----
    // PeriodClosed (year, period) when the transaction's period exists and is Closed;
    // otherwise as insert_transaction_with_lines.
    virtual Result<std::int64_t> book_transaction_in_open_period(const Transaction& transaction) const = 0;
    // PeriodClosed when the period named by the new version exists and is Closed;
    // otherwise as replace_transaction_with_lines.
    virtual Result<void> replace_transaction_in_open_period(const Transaction& transaction) const = 0;
    // PeriodClosed (the stored year and period) when the stored transaction lies in a
    // Closed period; a missing transaction deletes nothing and succeeds.
    virtual Result<void> delete_transaction_in_open_period(const std::string& company_id,
                                                           std::int64_t id) const = 0;
};

}  // namespace vorandel
