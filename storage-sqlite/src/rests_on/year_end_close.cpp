// The year-end close's own bookings: its closing booking and the next year's opening stand
// as the close booked them until its reopen takes them away.

#include "rests_on.hpp"

#include "vorandel/storage/sqlite_ledger_stores.hpp"

namespace vorandel::storage::rests_on {

Result<void> follow_year_end_close_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                      BookingFate /*fate*/, std::int64_t /*by*/) {
    // Whatever the change (a delete, a storno, new lines or another account, a wipe of the
    // books), the close's figures would no longer be what the books say: the reopen is the
    // way to change them.
    auto markers = year_end_markers_in(db, company_id);
    if (!markers) return std::unexpected(markers.error());
    for (const auto& marker : *markers) {
        const bool closing = marker.closing_id == id;
        if (!closing && marker.opening_id != id) continue;
        const std::string year = std::to_string(marker.year);
        return fail(CoreError::validation(std::string(kYearEndCloseBookingKey) + "|id=" + std::to_string(id) +
                                          "&fiscal_year=" + year + "&booking=" + (closing ? "closing" : "opening") +
                                          "&reopen=/api/v1/yearend/" + year + "/reopen"));
    }
    return {};
}

}  // namespace vorandel::storage::rests_on
