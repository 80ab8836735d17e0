// The client portal's SQL: dashboard, transaction list, private mark, uploads.

#include "vorandel/api/collaboration/portal.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::collaboration {
namespace {

// Serves the client portal from SQLite: counts and recent transactions, filtered pages with debit
// totals, the private mark, and uploads stored as mailbox messages. Both transaction lists start
// from this column list and are decoded by position in transaction_row, so the two must change
// together. Counts and debit totals degrade to zero with a logged warning when a read fails,
// whereas a failed page query, a total out of range or a failed write is returned as an error. The
// two writes each run inside one transaction.
constexpr const char* kTransactionColumns = "SELECT id, date, journal_id, description, is_private FROM transactions ";

// NULL and blob values become an empty string; numbers are returned as their text.
std::string text_or_empty(const SQLite::Column& c) {
    if (c.isText() || c.isInteger() || c.isFloat()) return c.getString();
    return {};
}

PortalTransaction transaction_row(SQLite::Statement& q) {
    PortalTransaction t;
    t.id = q.getColumn(0).getInt64();
    t.date = text_or_empty(q.getColumn(1));
    t.journal_id = text_or_empty(q.getColumn(2));
    t.description = text_or_empty(q.getColumn(3));
    // A mark that is not stored as an integer counts as not private; any nonzero integer counts as
    // private.
    t.is_private = q.getColumn(4).isInteger() && q.getColumn(4).getInt64() != 0;
    return t;
}

// The SQL must have the company as ?1. Callers cannot tell a real zero from a failed read, which
// shows up only in the log.
std::int64_t count_or_zero(storage::Pool& pool, const char* sql, const std::string& company) {
    auto n = storage::with_connection<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        SQLite::Statement q(db, sql);
        q.bind(1, company);
        return q.executeStep() ? q.getColumn(0).getInt64() : 0;
    });
    if (!n) {
        spdlog::warn("client portal count failed: {}", n.error().to_string());
        return 0;
    }
    return *n;
}

// The fragments are fixed texts, never user input, so they can be joined into the SQL, and they
// need a WHERE clause before them. A row whose mark is NULL would match neither fragment and
// appear only under All.
std::string_view filter_fragment(PrivateFilter filter) {
    switch (filter) {
        case PrivateFilter::Private:
            return " AND is_private = 1";
        case PrivateFilter::Business:
            return " AND is_private = 0";
        case PrivateFilter::All:
            break;
    }
    return "";
}

// The debit totals of the page's transactions, summed exactly. An unreadable amount
// adds nothing; a failed read leaves every total at zero; a sum out of range fails.
Result<std::map<std::int64_t, Decimal>> load_debit_totals(storage::Pool& pool, const std::string& company,
                                                          const std::vector<std::int64_t>& ids) {
    std::map<std::int64_t, Decimal> totals;
    if (ids.empty()) return totals;
    std::string sql =
        "SELECT transaction_id, amount FROM transaction_lines WHERE company_id = ?1 AND debit_credit = 'Debit' AND "
        "transaction_id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) sql += ",";
        // ?1 is the company, so the ids start at ?2: two ids give "IN (?2,?3)". The bind loop
        // below follows the same offset.
        sql += "?" + std::to_string(i + 2);
    }
    sql += ")";
    // Kept outside the callback so that a sum out of range stays distinct from a failed read,
    // which is only logged.
    std::optional<CoreError> overflow;
    auto read = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, sql);
        q.bind(1, company);
        for (std::size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 2), ids[i]);
        while (q.executeStep()) {
            const std::int64_t id = q.getColumn(0).getInt64();
            // Creates the entry before the amount is looked at, so a transaction with only
            // unreadable amounts still appears in the map. One without debit lines does not.
            Decimal& total = totals[id];
            const std::string text = text_or_empty(q.getColumn(1));
            const std::string_view trimmed = trim_unicode_space(text);
            if (trimmed.empty()) continue;
            auto amount = Decimal::parse(trimmed);
            if (!amount) continue;
            auto sum = total.add(*amount);
            if (!sum) {
                overflow = CoreError::validation("error.amount_out_of_range|transaction_id=" + std::to_string(id));
                return {};
            }
            total = *sum;
        }
        return {};
    });
    // Must be tested by itself, because the callback returns success after an overflow and the
    // totals are then incomplete.
    if (overflow) return fail(std::move(*overflow));
    if (!read) {
        spdlog::warn("client portal debit totals failed: {}", read.error().to_string());
        return std::map<std::int64_t, Decimal>{};
    }
    return totals;
}

}  // namespace

// Each figure comes from its own read, so one failure leaves the others filled, and a write in
// between can make them disagree slightly. The debit totals of the recent transactions are not
// loaded here.
ClientDashboard load_client_dashboard(storage::Pool& pool, const std::string& company) {
    ClientDashboard d;
    d.total_transactions = count_or_zero(pool, "SELECT COUNT(*) FROM transactions WHERE company_id = ?1", company);
    d.private_transactions =
        count_or_zero(pool, "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 AND is_private = 1", company);
    d.pending_uploads = count_or_zero(pool,
                                      "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND status = "
                                      "'pending' AND source = 'client_upload'",
                                      company);
    d.processed_uploads = count_or_zero(pool,
                                        "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND status = "
                                        "'processed' AND source = 'client_upload'",
                                        company);
    auto recent = storage::with_connection<std::vector<PortalTransaction>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<PortalTransaction>> {
            // The id breaks ties between transactions on the same date, so the order is fixed.
            SQLite::Statement q(db, std::string(kTransactionColumns) +
                                        "WHERE company_id = ?1 ORDER BY date DESC, id DESC LIMIT 10");
            q.bind(1, company);
            std::vector<PortalTransaction> rows;
            while (q.executeStep()) rows.push_back(transaction_row(q));
            return rows;
        });
    if (recent) {
        d.recent_transactions = std::move(*recent);
    } else {
        spdlog::warn("client dashboard recent transactions failed: {}", recent.error().to_string());
    }
    return d;
}

// The match is exact and case-sensitive; a missing or unknown text means no filter rather than an
// error.
PrivateFilter private_filter_from(const std::optional<std::string>& text) {
    if (text && *text == "private") return PrivateFilter::Private;
    if (text && *text == "business") return PrivateFilter::Business;
    return PrivateFilter::All;
}

Result<ClientTransactionPage> list_client_transactions(storage::Pool& pool, const std::string& company,
                                                       std::optional<std::uint32_t> page,
                                                       std::optional<std::uint32_t> per_page, PrivateFilter filter) {
    ClientTransactionPage out;
    // Without a value a page holds 50 rows; 0 is raised to 1 and 500 is lowered to 200.
    out.per_page = per_page ? std::clamp<std::uint32_t>(*per_page, 1, 200) : 50;
    out.page = page && *page > 0 ? *page : 1;
    // Widened to 64 bits before multiplying, since a large page number times 200 does not fit in
    // 32 bits. Page 3 with 50 rows per page skips 100.
    const std::int64_t offset = (static_cast<std::int64_t>(out.page) - 1) * static_cast<std::int64_t>(out.per_page);
    const std::string fragment(filter_fragment(filter));

    const std::string count_sql = "SELECT COUNT(*) FROM transactions WHERE company_id = ?1 " + fragment;
    // Uses the same fragment as the page query, so the total counts the filtered rows. It is a
    // separate read: if it fails, the total is 0 even when rows follow.
    out.total = count_or_zero(pool, count_sql.c_str(), company);

    auto rows = storage::with_connection<std::vector<PortalTransaction>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<PortalTransaction>> {
            // The id as second sort key keeps rows with equal dates from moving between pages. A
            // page past the end gives an empty list, not an error.
            SQLite::Statement q(db, std::string(kTransactionColumns) + "WHERE company_id = ?1 " + fragment +
                                        " ORDER BY date DESC, id DESC LIMIT ?2 OFFSET ?3");
            q.bind(1, company);
            q.bind(2, static_cast<std::int64_t>(out.per_page));
            q.bind(3, offset);
            std::vector<PortalTransaction> list;
            while (q.executeStep()) list.push_back(transaction_row(q));
            return list;
        });
    if (!rows) return fail(std::move(rows.error()));

    std::vector<std::int64_t> ids;
    ids.reserve(rows->size());
    // The clamp on per_page keeps this at 200 ids at most, which also bounds the placeholders in
    // the totals query.
    for (const auto& r : *rows) ids.push_back(r.id);
    auto totals = load_debit_totals(pool, company, ids);
    if (!totals) return fail(std::move(totals.error()));
    for (auto& r : *rows) {
        // Transactions without debit lines are missing from the map and keep the default total.
        if (auto it = totals->find(r.id); it != totals->end()) r.debit_total = it->second;
    }
    out.items = std::move(*rows);
    return out;
}

// Returns the mark after the change. An id that belongs to another company is reported as not
// found, just like one that does not exist.
Result<bool> toggle_transaction_private(storage::Pool& pool, const std::string& company, std::int64_t id) {
    auto mark = storage::with_transaction<std::optional<std::int64_t>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::int64_t>> {
            // One statement: two concurrent toggles each flip the mark once.
            SQLite::Statement q(db,
                                "UPDATE transactions SET is_private = 1 - is_private WHERE company_id = ?1 AND "
                                "id = ?2 RETURNING is_private");
            q.bind(1, company);
            q.bind(2, id);
            // No row returned means nothing was updated; the empty optional carries that out as a
            // success, and it becomes the not-found error below.
            if (!q.executeStep()) return std::optional<std::int64_t>{};
            const std::int64_t value = q.getColumn(0).getInt64();
            // Steps to the end so that the update has finished before the transaction closes.
            while (q.executeStep()) {
            }
            return std::optional<std::int64_t>(value);
        });
    if (!mark) return fail(std::move(mark.error()));
    if (!*mark) return fail(CoreError::not_found("Transaction", std::to_string(id)));
    return **mark != 0;
}

// The message and its attachment are written in the same transaction, so that neither is stored
// without the other.
Result<StoredUpload> store_client_upload(storage::Pool& pool, const std::string& company,
                                         const std::string& uploader, const ClientUpload& file,
                                         std::int64_t previous_uid) {
    // One clock reading supplies both the uid and the received time.
    const auto now = std::chrono::system_clock::now();
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::string received_at = format_sql_timestamp(now);
    const std::string subject = "Klant-upload: " + file.filename;
    return storage::with_transaction<StoredUpload>(pool, [&](SQLite::Database& db) -> Result<StoredUpload> {
        StoredUpload stored;
        // Starting above previous_uid keeps uids rising when uploads share a millisecond or the
        // clock steps back: with the clock at 1000 and a previous uid of 1000, the search starts
        // at 1001.
        stored.imap_uid = std::max(now_ms, previous_uid + 1);
        // Inside the write nobody else adds a message, so a free uid stays free.
        SQLite::Statement taken(db,
                                "SELECT 1 FROM mailbox_messages WHERE company_id = ?1 AND folder = 'CLIENT' AND "
                                "imap_uid = ?2");
        while (true) {
            // The statement is reused, and SQLite needs a reset before it can be bound again after
            // a step. If 1001 and 1002 are taken, the third round finds no row and 1003 is used.
            taken.reset();
            taken.bind(1, company);
            taken.bind(2, stored.imap_uid);
            if (!taken.executeStep()) break;
            ++stored.imap_uid;
        }
        // The attachment count is a fixed 1 because exactly one attachment row follows.
        SQLite::Statement message(db,
                                  "INSERT INTO mailbox_messages (company_id, imap_uid, folder, sender, subject, "
                                  "received_at, attachment_count, status, source) VALUES (?1, ?2, 'CLIENT', ?3, ?4, "
                                  "?5, 1, 'pending', 'client_upload')");
        message.bind(1, company);
        message.bind(2, stored.imap_uid);
        message.bind(3, uploader);
        message.bind(4, subject);
        message.bind(5, received_at);
        message.exec();
        // Must be read before the attachment is inserted, as that insert replaces the connection's
        // last row id.
        stored.message_id = db.getLastInsertRowid();

        SQLite::Statement attachment(db,
                                     "INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) "
                                     "VALUES (?1, ?2, ?3, ?4)");
        attachment.bind(1, stored.message_id);
        attachment.bind(2, file.filename);
        attachment.bind(3, file.content_type);
        // SQLite reads the bytes straight from the caller's buffer, which avoids a copy, so
        // file.bytes must stay unchanged until exec has run.
        attachment.bindNoCopy(4, static_cast<const void*>(file.bytes.data()), static_cast<int>(file.bytes.size()));
        attachment.exec();
        return stored;
    });
}

}  // namespace vorandel::api::collaboration
