#include "vorandel/api/journal/duplicates.hpp"

#include <chrono>

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::journal {
namespace {

constexpr const char* kCandidateQuery =
    "SELECT DISTINCT t.id, t.date, t.description, t.journal_id FROM transactions t "
    "INNER JOIN transaction_lines l ON t.company_id = l.company_id AND t.id = l.transaction_id "
    "WHERE t.company_id = ?1 AND t.date BETWEEN ?2 AND ?3 AND l.account_id = ?4 AND l.amount = ?5 "
    "AND l.debit_credit = 'Debit' ORDER BY t.date DESC, t.id DESC LIMIT 10";
constexpr const char* kDebitAmounts =
    "SELECT amount FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 AND debit_credit = 'Debit'";

// The date moved by whole days, kept within the four-digit years that dates are written in.
std::string shifted_date_text(const Date& date, int days) {
    using namespace std::chrono;
    const Date moved{sys_days{date} + std::chrono::days{days}};
    if (moved.year() < year{0}) return "0000-01-01";
    if (moved.year() > year{9999}) return "9999-12-31";
    return format_date(moved);
}

struct CandidateRow {
    std::int64_t id = 0;
    std::string date;
    std::string description;
    std::string journal_id;
};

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

Result<std::vector<DuplicateCandidate>> find_duplicate_candidates(storage::Pool& pool, const std::string& company_id,
                                                                  const Transaction& transaction) {
    // The debit total and the key line: the largest debit line, the last of equals.
    Decimal debit_total;
    const TransactionLine* key = nullptr;
    for (const auto& line : transaction.lines) {
        if (line.debit_credit != DebitCredit::Debit) continue;
        auto sum = debit_total.add(line.amount);
        if (!sum) return std::vector<DuplicateCandidate>{};  // beyond any booked amount: nothing resembles it
        debit_total = *sum;
        if (key == nullptr || line.amount >= key->amount) key = &line;
    }
    if (key == nullptr || debit_total.is_zero()) return std::vector<DuplicateCandidate>{};

    constexpr int kWindowDays = static_cast<int>(kDuplicateWindowSeconds / 86'400);
    const std::string from = shifted_date_text(transaction.date, -kWindowDays);
    const std::string to = shifted_date_text(transaction.date, kWindowDays);

    // The candidates and their debit amounts are read on one borrowed connection.
    return storage::with_connection<std::vector<DuplicateCandidate>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<DuplicateCandidate>> {
            std::vector<CandidateRow> rows;
            {
                storage::CachedStatement q(db, kCandidateQuery);
                q->bind(1, company_id);
                q->bind(2, from);
                q->bind(3, to);
                q->bind(4, key->account_id);
                q->bind(5, key->amount.to_string());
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
        });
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
