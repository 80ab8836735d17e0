#pragma once
// The exact JSON forms of the bookkeeping records: writing (keys in declaration order,
// decimals as strings with their scale, absent optionals as null except the few left
// out) and strict reading through the record decoder.

#include <nlohmann/json.hpp>

#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel {

using OrderedJson = nlohmann::ordered_json;

// The JSON text of a value. Never fails on stored bytes: an invalid UTF-8 sequence in a
// string is written as U+FFFD, so one bad row cannot break a read for good.
template <class J>
std::string json_text(const J& value) {
    return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// An empty object with room for `members` members. Objects built member by member grow
// through blocks of every size on the way, and a list of thousands of them leaves the
// heap so cut up that each later allocation costs more: the list would cost more than its
// length. Given room at once, it costs what its length costs.
inline OrderedJson object_with_room(std::size_t members) {
    OrderedJson out = OrderedJson::object();
    out.get_ref<OrderedJson::object_t&>().reserve(members);
    return out;
}

OrderedJson to_json(const Journal& v);
OrderedJson to_json(const TransactionLine& v);
OrderedJson to_json(const Transaction& v);
OrderedJson to_json(const FiscalPeriod& v);
OrderedJson to_json(const LedgerAccount& v);
OrderedJson to_json(const AccountBalance& v);
OrderedJson to_json(const Address& v);
OrderedJson to_json(const BankAccount& v);
OrderedJson to_json(const Relation& v);
OrderedJson to_json(const VatCode& v);

template <class T>
OrderedJson to_json(const PaginatedResult<T>& page) {
    OrderedJson items = OrderedJson::array();
    for (const auto& item : page.items) items.push_back(to_json(item));
    OrderedJson out = OrderedJson::object();
    out["items"] = std::move(items);
    out["total"] = page.total;
    out["page"] = page.page;
    out["per_page"] = page.per_page;
    return out;
}

// Plain-notation text of a decimal as a JSON string.
inline OrderedJson decimal_json(const Decimal& d) { return d.to_string(); }
inline OrderedJson date_json(const Date& d) { return format_date(d); }

}  // namespace vorandel

namespace vorandel::json {

Status decode_record(Reader& r, Journal& out);
Status decode_record(Reader& r, TransactionLine& out);
Status decode_record(Reader& r, Transaction& out);
Status decode_record(Reader& r, LedgerAccount& out);
Status decode_record(Reader& r, Address& out);
Status decode_record(Reader& r, BankAccount& out);
Status decode_record(Reader& r, Relation& out);
Status decode_record(Reader& r, VatCode& out);
Status decode_record(Reader& r, VatRatePeriod& out);

}  // namespace vorandel::json
