#pragma once
// The store object: one handle on the shared pool, with the typed access to the ledger
// core tables grouped by area.

#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

namespace vorandel::storage {

class SqliteStorage {
public:
    explicit SqliteStorage(PoolHandle pool)
        : pool_(pool), journals_(pool), accounts_(pool), periods_(pool), relations_(pool), vat_codes_(pool) {}

    [[nodiscard]] const PoolHandle& pool() const { return pool_; }
    [[nodiscard]] const SqliteJournalStore& journals() const { return journals_; }
    [[nodiscard]] const SqliteLedgerAccountStore& accounts() const { return accounts_; }
    [[nodiscard]] const SqliteFiscalPeriodStore& periods() const { return periods_; }
    [[nodiscard]] const SqliteRelationStore& relations() const { return relations_; }
    [[nodiscard]] const SqliteVatCodeStore& vat_codes() const { return vat_codes_; }

private:
    PoolHandle pool_;
    SqliteJournalStore journals_;
    SqliteLedgerAccountStore accounts_;
    SqliteFiscalPeriodStore periods_;
    SqliteRelationStore relations_;
    SqliteVatCodeStore vat_codes_;
};

}  // namespace vorandel::storage
