#pragma once
// An item from outside (a provider's payment, refund, order, payroll month) and the drafts
// the company holds of it (integration_events rows with a match status). One item is
// known by its company, provider and the provider's own id, within the provider's account
// or administration where the provider's ids are its own; the statuses of one item share
// the part of their event type before the dot (a chargeback's reversal, which shares the
// chargeback's id, is an item of its own). The sync, the confirmation and the start's
// repair of earlier books ask here which other draft holds an item, so an item is booked
// once whichever connection brought it.

#include <optional>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}

namespace vorandel::storage {

struct OutsideItem {
    std::string company_id;
    std::string provider;
    std::string external_id;
    std::string event_type;
    std::string provider_account;  // empty where the provider's ids name the item across its accounts
};

// Another draft of an item: its id, its match status, and the booking it was confirmed
// into while that booking stands (none when it has none, or when that booking is deleted or
// reversed since).
struct DraftOfItem {
    std::string id;
    std::string status;
    std::optional<std::string> standing_transaction_id;
};

// Which drafts of the item count as another draft.
enum class OtherDrafts : unsigned char {
    OfOtherConnections,  // drafts of other connections than `excluded` (an integration id)
    OtherThan,           // every draft but `excluded` (a draft id)
};

// SQL condition on the draft row `alias` of integration_events: it names a booking that
// still stands (the booking exists and no posted storno reverses it; a storno that waits
// for a decision, or that a decision rejected, took nothing away). A draft confirmed into a
// booking that has gone since is no booking of its item.
std::string draft_names_standing_booking_sql(std::string_view alias);

// The other draft of `item` that holds it: one whose booking stands first, then the
// earliest processed; with `booked_only`, only one whose booking stands. None when there is
// none. Reads on `db`, inside the caller's transaction; a database failure throws.
std::optional<DraftOfItem> draft_holding_item_in(SQLite::Database& db, const OutsideItem& item, OtherDrafts others,
                                                 const std::string& excluded, bool booked_only);

}  // namespace vorandel::storage
