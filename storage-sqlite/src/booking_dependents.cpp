// The one place that asks what rests on a booking.

#include "vorandel/storage/booking_dependents.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <vector>

#include "rests_on/rests_on.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage {

namespace rests_on {

std::optional<std::int64_t> reversed_by_storno(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    CachedStatement q(db, "SELECT reverses_id FROM transactions WHERE company_id = ?1 AND id = ?2");
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    if (!q->executeStep() || q->getColumn(0).isNull()) return std::nullopt;
    return q->getColumn(0).getInt64();
}

}  // namespace rests_on

namespace {

// ?1 company, ?2 booking: the rejections of hard requests of its current version that leave
// it unposted.
constexpr const char* kRejectionsLeavingUnposted =
    "SELECT CASE WHEN t.is_posted = 0 THEN (SELECT COUNT(*) FROM approval_requests ar WHERE ar.company_id = "
    "t.company_id AND ar.transaction_id = t.id AND ar.mode = 'hard' AND ar.status = 'rejected' AND "
    "ar.pending_change_id IS NULL AND ar.superseded = 0) ELSE 0 END FROM transactions t WHERE t.company_id = ?1 AND "
    "t.id = ?2";

// ?1 company, ?2 storno: whether it is posted, and so took its booking away.
constexpr const char* kStornoPosted = "SELECT is_posted FROM transactions WHERE company_id = ?1 AND id = ?2";

bool is_posted(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    CachedStatement q(db, kStornoPosted);
    q->bind(1, company_id);
    q->bind(2, static_cast<int64_t>(id));
    return q->executeStep() && q->getColumn(0).getInt() != 0;
}

}  // namespace

Result<int> rejections_leaving_unposted_in(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    try {
        CachedStatement q(db, kRejectionsLeavingUnposted);
        q->bind(1, company_id);
        q->bind(2, static_cast<int64_t>(id));
        return q->executeStep() ? q->getColumn(0).getInt() : 0;
    } catch (const std::exception& e) {
        return fail(storage_error_from(e));
    }
}

Result<bool> left_unposted_in(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    auto rejections = rejections_leaving_unposted_in(db, company_id, id);
    if (!rejections) return std::unexpected(rejections.error());
    return *rejections > 0;
}

namespace {

using Judge = Result<void> (*)(SQLite::Database&, const std::string&, std::int64_t, BookingFate, std::int64_t);

// Refusals first: a record that keeps the booking as it is stops the write before any
// other record has followed it.
constexpr Judge kJudges[] = {&rests_on::follow_year_end_close_in, &rests_on::follow_margin_goods_in,
                             &rests_on::follow_depreciation_in,   &rests_on::follow_revaluation_in,
                             &rests_on::follow_drafts_in,         &rests_on::follow_staged_lines_in,
                             &rests_on::follow_documents_in,      &rests_on::follow_capital_correction_in};

Result<void> judge_all(SQLite::Database& db, const std::string& company_id, std::int64_t id, BookingFate fate,
                       std::int64_t by) {
    for (const Judge judge : kJudges) {
        if (auto judged = judge(db, company_id, id, fate, by); !judged) return judged;
    }
    return {};
}

}  // namespace

Result<void> follow_booking_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                               BookingFate fate, std::optional<std::int64_t> by) {
    const std::int64_t write = by.value_or(id);
    try {
        // A storno that goes lets the booking it reversed stand again: what followed that
        // booking away comes back to it, or the storno stays. A storno that was never posted
        // took nothing away.
        if (fate == BookingFate::Deleted) {
            if (const auto reversed = rests_on::reversed_by_storno(db, company_id, id);
                reversed && is_posted(db, company_id, id)) {
                if (auto back = judge_all(db, company_id, *reversed, BookingFate::StandsAgain, write); !back) {
                    return back;
                }
            }
        }
        // What a booking left unposted gave back waits for it to stand or be held again; a
        // change that leaves it as it is (lines moved to another account) brings nothing back.
        if (fate == BookingFate::Changed) {
            auto unposted = left_unposted_in(db, company_id, id);
            if (!unposted) return std::unexpected(unposted.error());
            if (*unposted) return {};
        }
        return judge_all(db, company_id, id, fate, write);
    } catch (const std::exception& e) {
        return fail(storage_error_from(e));
    }
}

Result<void> wipe_bookings_in(SQLite::Database& db, const std::string& company_id) {
    try {
        std::vector<std::int64_t> ids;
        {
            SQLite::Statement q(db, "SELECT id FROM transactions WHERE company_id = ?1 ORDER BY id");
            q.bind(1, company_id);
            while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
        }
        for (const std::int64_t id : ids) {
            if (auto judged = judge_all(db, company_id, id, BookingFate::Wiped, id); !judged) return judged;
        }
        for (const char* sql : {"DELETE FROM transaction_lines WHERE company_id = ?1",
                                "DELETE FROM transactions WHERE company_id = ?1"}) {
            SQLite::Statement q(db, sql);
            q.bind(1, company_id);
            q.exec();
        }
        return {};
    } catch (const std::exception& e) {
        return fail(storage_error_from(e));
    }
}

}  // namespace vorandel::storage
