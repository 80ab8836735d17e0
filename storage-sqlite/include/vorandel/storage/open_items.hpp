#pragma once
// The open items of a company's receivable and payable accounts, as the bank matcher
// reads them: kept in open_items beside the lines, so that reading them costs what is
// open, not every invoice ever booked.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::storage {

class Pool;

// One item: the lines of one receivable (13..) or payable (16..) account with one relation
// and one invoice reference.
struct OpenItemKey {
    std::string relation_id;
    std::string invoice_ref;
    std::string account_id;
};

// What is open on an item, as the count of its area says: its balance in the base
// currency (debit minus credit) and the foreign currency it is held in, if any.
struct OpenItemState {
    Decimal balance;
    std::optional<std::string> currency;
};

// Counts one item on a connection the caller holds; none when nothing is open on it.
using OpenItemCount = std::function<Result<std::optional<OpenItemState>>(SQLite::Database&, const std::string& company_id,
                                                                         const OpenItemKey&)>;

// One open item and its balance in the base currency.
struct OpenItemBalance {
    std::string relation_id;
    std::string invoice_ref;
    std::string account_id;
    Decimal balance;
};

// Recounts the company's items that writes touched since the last read (one write, in
// proportion to what changed), then answers the open items whose account is in the
// chart, ordered by relation, invoice reference and account. An item held in a foreign
// currency is counted again at each read, as what is left on it also follows the rates.
Result<std::vector<OpenItemBalance>> read_open_items(Pool& pool, const std::string& company_id,
                                                     const OpenItemCount& count);

}  // namespace vorandel::storage
