// Which booked invoice or relation an incoming payment belongs to.

#include <SQLiteCpp/SQLiteCpp.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "vorandel/api/integrations/amounts.hpp"
#include "vorandel/api/integrations/mollie.hpp"

namespace vorandel::api::integrations {
namespace {

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_run_char(unsigned char c) { return is_digit(c) || c == '-' || c == '/'; }

// A decimal integer in the signed 64-bit range with an optional sign and nothing else.
std::optional<std::int64_t> parse_transaction_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (!column.isText()) return std::nullopt;
    return column.getString();
}

PaymentMatch single(std::string key, std::optional<std::string> detail, MatchConfidence confidence,
                    std::optional<std::string> invoice, std::optional<std::string> relation) {
    PaymentMatch m;
    m.reasons.push_back({std::move(key), std::move(detail)});
    m.confidence = confidence;
    m.matched_invoice_id = std::move(invoice);
    m.matched_relation_id = std::move(relation);
    return m;
}

// A read whose failure counts as "nothing found".
template <class T>
std::optional<T> lookup(storage::Pool& pool, const std::function<Result<std::optional<T>>(SQLite::Database&)>& body) {
    auto r = storage::with_connection<std::optional<T>>(pool, body);
    return r ? *r : std::nullopt;
}

struct Found {
    std::string transaction_id;
    std::optional<std::string> relation_id;
};

}  // namespace

std::string date_prefix(std::string_view text) {
    // A cut that would split a character keeps the text whole.
    if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) != 0x80) {
        return std::string(text.substr(0, 10));
    }
    return std::string(text);
}

std::optional<std::string> find_invoice_number_in_text(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j < n && j - i < 4 && is_letter(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i && j < n && (text[j] == '-' || text[j] == '/' || text[j] == '_')) ++j;
        std::size_t k = j;
        std::size_t digits = 0;
        while (k < n && is_run_char(static_cast<unsigned char>(text[k]))) {
            if (is_digit(static_cast<unsigned char>(text[k]))) ++digits;
            ++k;
        }
        if (k > j && k - i <= 24 && digits >= 3) return std::string(text.substr(i, k - i));
        i = std::max(k, i + 1);
    }
    return std::nullopt;
}

PaymentMatch no_payment_match() {
    return single("match.reason.no_match", std::nullopt, MatchConfidence::None, std::nullopt, std::nullopt);
}

std::string_view match_confidence_word(MatchConfidence confidence) {
    switch (confidence) {
        case MatchConfidence::High: return "high";
        case MatchConfidence::Medium: return "medium";
        case MatchConfidence::Low: return "low";
        case MatchConfidence::None: return "none";
    }
    return "none";
}

std::string serialize_match_reasons(const std::vector<MatchReason>& reasons) {
    try {
        OrderedJson out = OrderedJson::array();
        for (const auto& r : reasons) {
            OrderedJson o = OrderedJson::object();
            o["i18n_key"] = r.i18n_key;
            o["detail"] = r.detail ? OrderedJson(*r.detail) : OrderedJson(nullptr);
            out.push_back(std::move(o));
        }
        return out.dump();
    } catch (const std::exception&) {
        return "[]";
    }
}

namespace {

PaymentMatch match_without_account(storage::Pool& pool, const std::string& company_id,
                                   const PaymentMatchInput& input) {
    const OrderedJson* metadata = input.metadata && input.metadata->is_object() ? &*input.metadata : nullptr;

    // 1. The invoicing side named the transaction.
    if (metadata) {
        if (auto text = json_string_field(*metadata, "invoice_id")) {
            if (auto id = parse_transaction_id(*text)) {
                auto found = lookup<Found>(pool, [&](SQLite::Database& db) -> Result<std::optional<Found>> {
                    SQLite::Statement q(db,
                                        "SELECT t.id, (SELECT l.relation_id FROM transaction_lines l WHERE "
                                        "l.company_id = t.company_id AND l.transaction_id = t.id AND l.relation_id IS "
                                        "NOT NULL LIMIT 1) AS relation_id FROM transactions t WHERE t.company_id = ?1 "
                                        "AND t.id = ?2");
                    q.bind(1, company_id);
                    q.bind(2, *id);
                    if (!q.executeStep()) return std::optional<Found>{};
                    return std::optional<Found>(
                        Found{std::to_string(q.getColumn(0).getInt64()), optional_text(q.getColumn(1))});
                });
                if (found) {
                    return single("match.reason.metadata_invoice_id", *text, MatchConfidence::High,
                                  found->transaction_id, found->relation_id);
                }
            }
        }
        // 2. ... or the relation.
        if (auto relation = json_string_field(*metadata, "relation_id")) {
            auto found = lookup<bool>(pool, [&](SQLite::Database& db) -> Result<std::optional<bool>> {
                SQLite::Statement q(db, "SELECT 1 FROM relations WHERE company_id = ?1 AND id = ?2 LIMIT 1");
                q.bind(1, company_id);
                q.bind(2, *relation);
                if (!q.executeStep()) return std::optional<bool>{};
                return std::optional<bool>(true);
            });
            if (found) {
                return single("match.reason.metadata_relation_id", *relation, MatchConfidence::High, std::nullopt,
                              *relation);
            }
        }
    }

    // 3. An invoice number in the description.
    if (auto token = find_invoice_number_in_text(input.description)) {
        auto found = lookup<Found>(pool, [&](SQLite::Database& db) -> Result<std::optional<Found>> {
            SQLite::Statement q(db,
                                "SELECT l.transaction_id, l.relation_id FROM transaction_lines l WHERE l.company_id = "
                                "?1 AND (l.invoice_ref = ?2 OR l.doc_ref = ?2) LIMIT 1");
            q.bind(1, company_id);
            q.bind(2, *token);
            if (!q.executeStep()) return std::optional<Found>{};
            return std::optional<Found>(
                Found{std::to_string(q.getColumn(0).getInt64()), optional_text(q.getColumn(1))});
        });
        if (found) {
            return single("match.reason.invoice_number_in_description", *token, MatchConfidence::High,
                          found->transaction_id, found->relation_id);
        }
    }

    // 4. A debit of the same amount within two weeks of the payment.
    if (!input.date) return no_payment_match();
    const std::string day = date_prefix(*input.date);
    const std::string amount = decimal_plain_text(input.amount);
    auto candidates =
        lookup<std::vector<Found>>(pool, [&](SQLite::Database& db) -> Result<std::optional<std::vector<Found>>> {
            SQLite::Statement q(db,
                                "SELECT DISTINCT t.id, l.relation_id FROM transactions t JOIN transaction_lines l ON "
                                "l.company_id = t.company_id AND l.transaction_id = t.id WHERE t.company_id = ?1 AND "
                                "ABS(julianday(t.date) - julianday(?2)) <= 14 AND l.debit_credit = 'Debit' AND "
                                "ABS(CAST(l.amount AS REAL) - CAST(?3 AS REAL)) < 0.005 LIMIT 10");
            q.bind(1, company_id);
            q.bind(2, day);
            q.bind(3, amount);
            std::vector<Found> out;
            while (q.executeStep()) {
                out.push_back(Found{std::to_string(q.getColumn(0).getInt64()), optional_text(q.getColumn(1))});
            }
            return std::optional<std::vector<Found>>(std::move(out));
        });
    if (!candidates || candidates->empty()) return no_payment_match();
    if (candidates->size() == 1) {
        auto& c = candidates->front();
        return single("match.reason.amount_and_date", std::nullopt, MatchConfidence::Medium, c.transaction_id,
                      c.relation_id);
    }
    return single("match.reason.multiple_amount_candidates", std::to_string(candidates->size()), MatchConfidence::Low,
                  std::nullopt, std::nullopt);
}

}  // namespace

PaymentMatch match_payment_to_invoice(storage::Pool& pool, const std::string& company_id,
                                      const PaymentMatchInput& input) {
    PaymentMatch match = match_without_account(pool, company_id, input);
    if (!match.matched_invoice_id) return match;
    // The invoice's receivable: the account its debtor line debited (the debit line of
    // the relation first, else its first debit line).
    match.receivable_account_id =
        lookup<std::string>(pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            SQLite::Statement q(db,
                                "SELECT account_id FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 "
                                "AND debit_credit = 'Debit' ORDER BY (relation_id IS NULL), line_nr LIMIT 1");
            q.bind(1, company_id);
            q.bind(2, *match.matched_invoice_id);
            if (!q.executeStep()) return std::optional<std::string>{};
            return std::optional<std::string>(q.getColumn(0).getString());
        });
    return match;
}

}  // namespace vorandel::api::integrations
