#pragma once
// The reads behind the global search: at most ten hits of each kind in one company.

#include <cstdint>
#include <string>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api {

struct SearchedRelation {
    std::string id;
    std::string name;
};

struct SearchedAccount {
    std::string id;
    std::string description;
};

// A transaction whose description matched, or (for a line hit) the transaction of a
// line whose description or document reference matched, with the line's description.
struct SearchedBooking {
    std::int64_t transaction_id = 0;
    std::string description;
    std::string date;
    std::string journal_id;
};

struct SearchHits {
    std::vector<SearchedRelation> relations;  // id or name matches
    std::vector<SearchedAccount> accounts;    // id or description matches
    std::vector<SearchedBooking> transactions;
    std::vector<SearchedBooking> lines;       // distinct (transaction, line description, date, journal)
};

// Each kind matched with SQL LIKE against `pattern` ("%" and "_" are wildcards), read on
// one connection.
Result<SearchHits> search_company(storage::Pool& pool, const std::string& company_id, const std::string& pattern);

}  // namespace vorandel::api
