#pragma once
// Duplicate detection of a manual booking: earlier bookings of the company with the same
// amount debited on the same account within three days, and the same debit total.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::journal {

inline constexpr std::int64_t kDuplicateWindowSeconds = 259'200;  // three days either side
inline constexpr std::size_t kDuplicateRowsExamined = 10;
inline constexpr std::size_t kDuplicateCandidatesReported = 3;
inline constexpr const char* kDuplicateWarningMessage =
    "Lijkt op een eerdere boeking \u2014 bevestig om toch op te slaan";

struct DuplicateCandidate {
    std::int64_t id = 0;
    std::string date;
    std::string description;
    std::string journal_id;
    std::string amount;  // the new entry's debit total, with its own decimals
};
nlohmann::ordered_json to_json(const DuplicateCandidate& c);

// The sum of amount texts read as exact decimals; a text that is no decimal adds zero.
Decimal sum_amount_texts(const std::vector<std::string>& amounts);

// The earlier bookings that resemble `transaction` (at most three, newest first), read
// from the transaction's amounts in its own currency. Nothing is flagged when the debit
// total is zero. A failing query is a Storage error.
Result<std::vector<DuplicateCandidate>> find_duplicate_candidates(storage::Pool& pool, const std::string& company_id,
                                                                  const Transaction& transaction);

// The reply {"status":"duplicate_warning","candidates":[...],"message":...}.
nlohmann::ordered_json duplicate_warning_reply(const std::vector<DuplicateCandidate>& candidates);

}  // namespace vorandel::api::journal
