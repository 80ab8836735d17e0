#pragma once
// The query and body records of the transaction maintenance routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/api/query.hpp"
#include "vorandel/ledger/json_decode.hpp"

namespace vorandel::api::journal_maintenance {

// ?id=&company_id= of the print and delete routes; an absent id counts as 0.
struct TransactionIdQuery {
    std::optional<std::int64_t> id;
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, TransactionIdQuery& q);

// POST /transactions/review.
struct ReviewBody {
    std::optional<std::string> company_id;
    std::int64_t id = 0;
    std::string status;
    std::optional<std::string> note;
};
json::Status decode_record(json::Reader& r, ReviewBody& out);

// POST /transactions/bulk.
struct TransactionBulkBody {
    std::optional<std::string> company_id;
    std::vector<std::int64_t> ids;
    std::string action;
    std::optional<std::string> note;
};
json::Status decode_record(json::Reader& r, TransactionBulkBody& out);

}  // namespace vorandel::api::journal_maintenance
