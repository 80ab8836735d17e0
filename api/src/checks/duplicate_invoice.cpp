// The duplicate invoice check: an invoice reference that the booking records for a
// relation already occurs on another booking of that relation within a year.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <utility>

#include "check_support.hpp"
#include "vorandel/api/booking_checks.hpp"
#include "vorandel/api/checks/check_queries.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api {
namespace {

// The other bookings with the pair; a failing query counts as none.
std::vector<std::int64_t> matching_bookings(const CheckContext& ctx, const std::string& from, const std::string& to,
                                            const std::string& relation, const std::string& invoice_ref) {
    auto ids = storage::with_read<std::vector<std::int64_t>>(
        ctx.pool, [&](SQLite::Database& db) -> Result<std::vector<std::int64_t>> {
            storage::CachedStatement q(db, checks::queries::kDuplicateInvoiceMatches);
            q->bind(1, ctx.company_id);
            q->bind(2, from);
            q->bind(3, to);
            q->bind(4, relation);
            q->bind(5, invoice_ref);
            std::vector<std::int64_t> out;
            while (q->executeStep()) {
                const SQLite::Column id = q->getColumn(0);
                // An id of another storage type is skipped, because getInt64 would silently
                // convert it to some number.
                if (id.getType() != SQLITE_INTEGER) continue;
                // A booking that is already stored would otherwise match itself. Without an id
                // there is nothing to leave out.
                if (ctx.transaction_id && id.getInt64() == *ctx.transaction_id) continue;
                if (q->getColumn(1).getType() != SQLITE_TEXT) continue;
                out.push_back(id.getInt64());
            }
            return out;
        });
    return ids ? std::move(*ids) : std::vector<std::int64_t>{};
}

}  // namespace

std::string_view DuplicateInvoiceCheck::id() const { return "duplicate_invoice"; }

std::vector<BookingWarning> DuplicateInvoiceCheck::run(const CheckContext& ctx) const {
    // Pairs taken from one line each, without repeats, in order of first occurrence.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& line : ctx.transaction.lines) {
        // Relation and reference must stand on the same line; a relation on one line is not
        // combined with a reference on another.
        if (!line.relation_id || line.relation_id->empty() || !line.invoice_ref || line.invoice_ref->empty()) continue;
        std::pair<std::string, std::string> pair{*line.relation_id, *line.invoice_ref};
        bool seen = false;
        // The linear search keeps the order of the lines. Lines with (R1, F7), (R2, F7) and (R1,
        // F7) give two pairs, and so at most two warnings.
        for (const auto& p : pairs) seen = seen || p == pair;
        if (!seen) pairs.push_back(std::move(pair));
    }
    std::vector<BookingWarning> findings;
    // Bookings without a usable pair stop here, before any query is made.
    if (pairs.empty()) return findings;

    // The window counts days, not calendar years: for 2024-06-15 it runs from 2023-06-16, because
    // of the leap day, to 2025-06-15.
    const std::string from = checks::shifted_date(ctx.transaction.date, -365);
    const std::string to = checks::shifted_date(ctx.transaction.date, 365);
    for (const auto& [relation, invoice_ref] : pairs) {
        const auto ids = matching_bookings(ctx, from, to, relation, invoice_ref);
        if (ids.empty()) continue;
        BookingWarning w;
        w.check_name = std::string(id());
        w.severity = Severity::Warning;
        w.message_key = "check.duplicate_invoice.match";
        w.params["invoice_ref"] = invoice_ref;
        w.params["relation_id"] = relation;
        // All matching bookings go into one warning for the pair, in the order the query returned
        // them.
        w.params["matches"] = ids;
        findings.push_back(std::move(w));
    }
    return findings;
}

}  // namespace vorandel::api
