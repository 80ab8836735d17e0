#pragma once
// The open items of a company's receivable and payable accounts, as the bank matcher
// reads them: kept in open_items beside the lines, so that reading them costs what is
// open, not every invoice ever booked.

#include <string>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel::storage {

class Pool;

// One open item: the lines of one receivable (13..) or payable (16..) account with one
// relation and one invoice reference, outside period 0 and the opening journals.
// `balance` is their debit minus their credit (in the base currency where a line has
// one); its size is at least a cent.
struct OpenItemBalance {
    std::string relation_id;
    std::string invoice_ref;
    std::string account_id;
    Decimal balance;
};

// Recomputes the company's items that writes touched since the last read (one write, in
// proportion to what changed), then answers the open items whose account is in the
// chart, ordered by relation, invoice reference and account.
Result<std::vector<OpenItemBalance>> read_open_items(Pool& pool, const std::string& company_id);

}  // namespace vorandel::storage
