#include "vorandel/api/journal/duplicates.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::journal {
namespace {

// The earlier bookings asked for, in two forms that give the same rows in the same
// order. The first walks the company's bookings of the days around the date and looks
// up the key account's lines of each: its cost grows with the bookings in that window.
// The second reads the key account's debit lines of the same amount first (CROSS JOIN
// keeps that order), straight from their index, and looks up the booking of each: its
// cost grows with those lines, few unless one amount is booked on the account over and
// over (a fixed price, a monthly fee).
constexpr const char* kCandidatesByDate =
    "SELECT DISTINCT t.id, t.date, t.description, t.journal_id FROM transactions t "
    "INNER JOIN transaction_lines l ON t.company_id = l.company_id AND t.id = l.transaction_id "
    "WHERE t.company_id = ?1 AND t.date BETWEEN ?2 AND ?3 AND l.account_id = ?4 AND l.amount = ?5 "
    "AND l.debit_credit = 'Debit' ORDER BY t.date DESC, t.id DESC LIMIT 10";
using queries::kCandidatesByAccount;
// The sizes that choose between them, each counted from an index only and up to a cap.
constexpr const char* kBookingsInWindow =
    "SELECT COUNT(*) FROM (SELECT 1 FROM transactions WHERE company_id = ?1 AND date BETWEEN ?2 AND ?3 LIMIT ?4)";
constexpr const char* kSameAmountLines =
    "SELECT COUNT(*) FROM (SELECT 1 FROM transaction_lines WHERE company_id = ?1 AND account_id = ?2 "
    "AND amount = ?3 AND debit_credit = 'Debit' LIMIT ?4)";
// A booking of the window costs about as much to examine as this many same-amount lines.
constexpr std::int64_t kLinesPerWindowBooking = 32;
// Bookings in the window counted at most: an amount with more lines than this many
// bookings are worth is read through the window, however full the window is.
constexpr std::int64_t kWindowCountCap = 128;
using queries::kDebitAmounts;

// The date moved by whole days, kept within the four-digit years that dates are written in.
std::string shifted_date_text(const Date& date, int days) {
    using namespace std::chrono;
    const Date moved{sys_days{date} + std::chrono::days{days}};
    if (moved.year() < year{0}) return "0000-01-01";
    if (moved.year() > year{9999}) return "9999-12-31";
    return format_date(moved);
}

// The company's bookings dated in the window, counted up to `cap`.
std::int64_t bookings_in_window(SQLite::Database& db, const std::string& company_id, const std::string& from,
                                const std::string& to, std::int64_t cap) {
    storage::CachedStatement q(db, kBookingsInWindow);
    q->bind(1, company_id);
    q->bind(2, from);
    q->bind(3, to);
    q->bind(4, static_cast<std::int64_t>(cap));
    return q->executeStep() ? q->getColumn(0).getInt64() : 0;
}

// The company's debit lines on the account with this amount, counted up to `cap`.
std::int64_t same_amount_lines(SQLite::Database& db, const std::string& company_id, const std::string& account_id,
                               const std::string& amount, std::int64_t cap) {
    storage::CachedStatement q(db, kSameAmountLines);
    q->bind(1, company_id);
    q->bind(2, account_id);
    q->bind(3, amount);
    q->bind(4, static_cast<std::int64_t>(cap));
    return q->executeStep() ? q->getColumn(0).getInt64() : 0;
}

struct CandidateRow {
    std::int64_t id = 0;
    std::string date;
    std::string description;
    std::string journal_id;
};

using queries::kBookedInvoice;

// The debit total of an entry and its key line: the largest debit line, the last of
// equals. nullopt when the total is beyond any booked amount.
struct DebitKey {
    Decimal total;
    const TransactionLine* key = nullptr;
};
std::optional<DebitKey> debit_key(const Transaction& transaction) {
    DebitKey out;
    for (const auto& line : transaction.lines) {
        if (line.debit_credit != DebitCredit::Debit) continue;
        auto sum = out.total.add(line.amount);
        if (!sum) return std::nullopt;
        out.total = *sum;
        if (out.key == nullptr || line.amount >= out.key->amount) out.key = &line;
    }
    return out;
}

bool listed(const std::vector<DuplicateCandidate>& candidates, std::int64_t id) {
    return std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.id == id; });
}

}  // namespace

nlohmann::ordered_json to_json(const DuplicateCandidate& c) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = c.id;
    o["date"] = c.date;
    o["description"] = c.description;
    o["journal_id"] = c.journal_id;
    o["amount"] = c.amount;
    return o;
}

Decimal sum_amount_texts(const std::vector<std::string>& amounts) {
    Decimal total;
    for (const auto& text : amounts) {
        auto value = Decimal::parse(text);
        if (!value) continue;
        if (auto sum = total.add(*value)) total = *sum;
    }
    return total;
}

Result<std::vector<DuplicateCandidate>> find_duplicate_candidates(SQLite::Database& db, const std::string& company_id,
                                                                  const Transaction& transaction) {
    // Beyond any booked amount, or nothing debited: nothing resembles it.
    const auto debits = debit_key(transaction);
    if (!debits || debits->key == nullptr || debits->total.is_zero()) return std::vector<DuplicateCandidate>{};
    const Decimal& debit_total = debits->total;
    const TransactionLine* key = debits->key;

    constexpr int kWindowDays = static_cast<int>(kDuplicateWindowSeconds / 86'400);
    const std::string from = shifted_date_text(transaction.date, -kWindowDays);
    const std::string to = shifted_date_text(transaction.date, kWindowDays);

    try {
        const std::int64_t window = bookings_in_window(db, company_id, from, to, kWindowCountCap);
        // No booking around the date: nothing can resemble the new one.
        if (window == 0) return std::vector<DuplicateCandidate>{};
        // The cheaper form for this company and account.
        const std::int64_t most_lines = window * kLinesPerWindowBooking;
        const std::string amount = key->amount.to_string();
        const bool by_account =
            same_amount_lines(db, company_id, key->account_id, amount, most_lines + 1) <= most_lines;

        std::vector<CandidateRow> rows;
        {
            storage::CachedStatement q(db, by_account ? kCandidatesByAccount : kCandidatesByDate);
            q->bind(1, company_id);
            q->bind(2, from);
            q->bind(3, to);
            q->bind(4, key->account_id);
            q->bind(5, amount);
            while (q->executeStep() && rows.size() < kDuplicateRowsExamined) {
                rows.push_back(CandidateRow{q->getColumn(0).getInt64(), q->getColumn(1).getString(),
                                            q->getColumn(2).getString(), q->getColumn(3).getString()});
            }
        }
        std::vector<DuplicateCandidate> candidates;
        std::vector<std::string> amounts;
        for (const auto& row : rows) {
            amounts.clear();
            {
                storage::CachedStatement q(db, kDebitAmounts);
                q->bind(1, company_id);
                q->bind(2, static_cast<std::int64_t>(row.id));
                while (q->executeStep()) amounts.push_back(q->getColumn(0).getString());
            }
            if (sum_amount_texts(amounts) != debit_total) continue;
            candidates.push_back(DuplicateCandidate{row.id, row.date, row.description, row.journal_id,
                                                    debit_total.to_string()});
            if (candidates.size() == kDuplicateCandidatesReported) break;
        }
        return candidates;
    } catch (const std::exception& e) {
        return std::unexpected(storage::storage_error_from(e));
    }
}

Result<std::vector<DuplicateCandidate>> find_booked_invoice_candidates(SQLite::Database& db,
                                                                      const std::string& company_id,
                                                                      const Transaction& transaction) {
    std::vector<DuplicateCandidate> candidates;
    const auto debits = debit_key(transaction);
    const std::string amount = debits ? debits->total.to_string() : std::string();
    try {
        for (const auto& line : transaction.lines) {
            if (!line.relation_id || line.relation_id->empty() || !line.invoice_ref || line.invoice_ref->empty()) {
                continue;
            }
            storage::CachedStatement q(db, kBookedInvoice);
            q->bind(1, company_id);
            q->bind(2, *line.relation_id);
            q->bind(3, *line.invoice_ref);
            q->bind(4, line.account_id);
            q->bind(5, std::string(to_string(line.debit_credit)));
            while (q->executeStep() && candidates.size() < kDuplicateCandidatesReported) {
                const std::int64_t id = q->getColumn(0).getInt64();
                if (listed(candidates, id)) continue;
                candidates.push_back(DuplicateCandidate{id, q->getColumn(1).getString(), q->getColumn(2).getString(),
                                                        q->getColumn(3).getString(), amount});
            }
        }
        return candidates;
    } catch (const std::exception& e) {
        return std::unexpected(storage::storage_error_from(e));
    }
}

Result<std::vector<DuplicateCandidate>> find_entry_duplicate_candidates(SQLite::Database& db,
                                                                       const std::string& company_id,
                                                                       const Transaction& transaction) {
    auto candidates = find_booked_invoice_candidates(db, company_id, transaction);
    if (!candidates) return candidates;
    if (candidates->size() == kDuplicateCandidatesReported) return candidates;
    auto resembling = find_duplicate_candidates(db, company_id, transaction);
    if (!resembling) return resembling;
    for (auto& c : *resembling) {
        if (candidates->size() == kDuplicateCandidatesReported) break;
        if (!listed(*candidates, c.id)) candidates->push_back(std::move(c));
    }
    return candidates;
}

Result<ManualBooking> book_unless_duplicate(const AppState& state, Transaction& transaction, bool force,
                                            BookingPath path) {
    std::vector<ApprovalNotice> mail;
    auto done = storage::with_transaction<ManualBooking>(*state.pool, [&](SQLite::Database& db) -> Result<ManualBooking> {
        mail.clear();
        ManualBooking out;
        if (!force) {
            auto candidates = find_duplicate_candidates(db, transaction.company_id, transaction);
            if (!candidates) return std::unexpected(candidates.error());
            if (!candidates->empty()) {
                out.candidates = std::move(*candidates);
                return out;
            }
        }
        auto booked = book_in(db, transaction, path, mail);
        if (!booked) return std::unexpected(booked.error());
        out.booked = *booked;
        return out;
    });
    if (done) notify_approvers(state, mail);
    return done;
}

nlohmann::ordered_json duplicate_warning_reply(const std::vector<DuplicateCandidate>& candidates) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : candidates) list.push_back(to_json(c));
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["status"] = "duplicate_warning";
    o["candidates"] = std::move(list);
    o["message"] = kDuplicateWarningMessage;
    return o;
}

}  // namespace vorandel::api::journal
