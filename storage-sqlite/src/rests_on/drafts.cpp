// A draft of an outside item (integration_events) confirmed into a booking names it in
// `transaction_id`, as text. When that booking is deleted, reversed or wiped the item is in
// the books no more: the draft is back in review (pending, to be confirmed once more), its
// booking reference cleared and kept as the booking it came back from, so that only a
// person books it again. A change of the booking keeps the draft confirmed.
//
// A booking reversed keeps the mark of the drafts its storno gave back (the server's mark
// draft_given_back_<booking> = "<draft>[,<draft>...]") until it is deleted or stands again.
// When its storno is deleted it stands again and books the item once more: a draft still
// waiting in review is confirmed into it again; a draft confirmed since into another
// booking keeps the storno (the delete is refused naming the draft and both bookings), so
// the item is never booked twice. A draft rejected meanwhile stays rejected.
//
// A booking held for a decision keeps its drafts confirmed, reserved to it. A decision that
// leaves it unposted gives them back to review as a storno does, marked; a change that lets
// it stand or wait again confirms those still waiting into it again, and is refused while
// one of them is confirmed into another booking.

#include <SQLiteCpp/SQLiteCpp.h>

#include <vector>

#include "rests_on.hpp"
#include "vorandel/storage/server_marks.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage::rests_on {
namespace {

// ?1 company, ?2 the booking's number as text (as the draft stores it).
constexpr const char* kConfirmedInto =
    "SELECT id FROM integration_events WHERE company_id = ?1 AND transaction_id = ?2 AND match_status IN "
    "('confirmed', 'auto_booked') ORDER BY id";
constexpr const char* kBackToReview =
    "UPDATE integration_events SET match_status = 'pending_review', returned_from_transaction_id = transaction_id, "
    "transaction_id = NULL WHERE company_id = ?1 AND transaction_id = ?2 AND match_status IN ('confirmed', "
    "'auto_booked')";
// ?1 company, ?2 draft.
constexpr const char* kDraft = "SELECT match_status, transaction_id FROM integration_events WHERE company_id = ?1 AND id = ?2";
// ?1 company, ?2 draft, ?3 the booking's number as text.
constexpr const char* kConfirmAgain =
    "UPDATE integration_events SET match_status = 'confirmed', transaction_id = ?3, returned_from_transaction_id = "
    "NULL WHERE company_id = ?1 AND id = ?2 AND match_status = 'pending_review'";

std::string drafts_mark(std::int64_t booking) { return mark_key(kDraftsGivenBackMark, booking); }

std::vector<std::string> confirmed_into(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    CachedStatement q(db, kConfirmedInto);
    q->bind(1, company_id);
    q->bind(2, std::to_string(id));
    std::vector<std::string> out;
    while (q->executeStep()) out.push_back(q->getColumn(0).getString());
    return out;
}

void back_to_review(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    CachedStatement q(db, kBackToReview);
    q->bind(1, company_id);
    q->bind(2, std::to_string(id));
    q->exec();
}

// The drafts of mark `key`: its value split at the commas; a value that holds no draft is
// a fault of the store.
Result<std::vector<std::string>> drafts_of_mark(const std::string& key, const std::string& value) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= value.size();) {
        const std::size_t end = std::min(value.find(',', at), value.size());
        if (end == at) return fail(CoreError::storage("Unreadable server mark " + key + ": '" + value + "'"));
        out.push_back(value.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

Result<void> follow_reversal(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    const std::vector<std::string> drafts = confirmed_into(db, company_id, id);
    if (drafts.empty()) return {};
    std::string value;
    for (const auto& draft : drafts) value += (value.empty() ? "" : ",") + draft;
    back_to_review(db, company_id, id);
    return write_mark_in(db, company_id, drafts_mark(id), value);
}

// Booking `id` stands again by the write of booking `by`: a storno's delete, or a change of
// the booking after a decision left it unposted (`change`).
Result<void> follow_standing_again(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                   std::int64_t by, bool change) {
    const std::string key = drafts_mark(id);
    auto marked = read_mark_in(db, company_id, key);
    if (!marked) return std::unexpected(marked.error());
    if (!*marked) return {};
    auto drafts = drafts_of_mark(key, **marked);
    if (!drafts) return std::unexpected(drafts.error());
    std::vector<std::string> waiting;
    for (const auto& draft : *drafts) {
        CachedStatement q(db, kDraft);
        q->bind(1, company_id);
        q->bind(2, draft);
        if (!q->executeStep()) continue;  // gone with its connection
        const std::string status = q->getColumn(0).isNull() ? std::string() : q->getColumn(0).getString();
        if (status == "pending_review") {
            waiting.push_back(draft);
        } else if ((status == "confirmed" || status == "auto_booked") && !q->getColumn(1).isNull() &&
                   q->getColumn(1).getString() != std::to_string(id)) {
            if (change) {
                return fail(CoreError::validation(std::string(kTakenMeanwhileKey) + "|id=" + std::to_string(by) +
                                                  "&draft_id=" + draft + "&booking=" + q->getColumn(1).getString()));
            }
            return fail(CoreError::validation(std::string(kDraftBookedAgainRefusal) + "|id=" + std::to_string(by) +
                                              "&draft_id=" + draft + "&booking=" + q->getColumn(1).getString() +
                                              "&reversed_id=" + std::to_string(id)));
        }
    }
    for (const auto& draft : waiting) {
        CachedStatement q(db, kConfirmAgain);
        q->bind(1, company_id);
        q->bind(2, draft);
        q->bind(3, std::to_string(id));
        q->exec();
    }
    return drop_mark_in(db, company_id, key);
}

}  // namespace

Result<void> follow_drafts_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                              BookingFate fate, std::int64_t by) {
    switch (fate) {
        case BookingFate::Changed:
            return {};
        case BookingFate::Reversed:
        case BookingFate::Unposted:
            return follow_reversal(db, company_id, id);
        case BookingFate::StandsAgain:
            return follow_standing_again(db, company_id, id, by, false);
        case BookingFate::Reheld:
            return follow_standing_again(db, company_id, id, by, true);
        case BookingFate::Deleted:
        case BookingFate::Wiped:
            back_to_review(db, company_id, id);
            // Nothing is marked for a booking that is gone.
            return drop_mark_in(db, company_id, drafts_mark(id));
    }
    return {};
}

}  // namespace vorandel::storage::rests_on
