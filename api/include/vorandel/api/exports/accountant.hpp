#pragma once
// The accountant package of one fiscal year: a ZIP with the XAF 3.2 audit file, the trial
// balance as CSV, a README and (optionally) the documents of the year's posted bookings.

#include <cstdint>
#include <string>

#include "vorandel/api/exports/full_export.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::exports {

// The trial balance of the year: "Rekening;Omschrijving;Type;Debet;Credit;Saldo", one line
// per account with posted lines, then the TOTAAL line; amounts with a decimal comma.
Result<std::string> build_trial_balance_csv(const storage::PoolHandle& pool, const std::string& company_id,
                                            std::int32_t year);

// The archive and its file name "accountant-bundle-<company>-<year>.zip".
Result<ZipFile> build_accountant_package(const storage::PoolHandle& pool, const std::string& company_id,
                                         std::int32_t year, bool include_attachments);

}  // namespace vorandel::api::exports
