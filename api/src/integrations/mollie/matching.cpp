// Which booked invoice or relation an incoming payment belongs to.

#include <SQLiteCpp/SQLiteCpp.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "vorandel/api/currency/items.hpp"
#include "vorandel/api/integrations/amounts.hpp"
#include "vorandel/api/integrations/mollie.hpp"

namespace vorandel::api::integrations {
namespace {

// Decides which booking or relation a payment belongs to by trying four steps from strong to weak:
// the invoice id in the metadata, the relation id there, an invoice number in the description, and
// an open receivable of the same amount near the payment date. The first hit is returned with one
// reason and a confidence. Hits on a booking also carry the receivable being paid, if there is
// one. The queries here read and do not write, and a failed read counts as no hit, so the search
// moves on or ends without a match.
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// An underscore is missing here on purpose of the scan below: it may part the letters from the
// number but does not continue a run of digits.
bool is_run_char(unsigned char c) { return is_digit(c) || c == '-' || c == '/'; }

// A decimal integer in the signed 64-bit range with an optional sign and nothing else.
std::optional<std::int64_t> parse_transaction_id(std::string_view text) {
    // std::from_chars takes a minus but not a plus, so the plus is removed by hand. "+42" gives
    // 42, while "+-42" is refused.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: "12a" parses as 12 but stops before the end, and 9223372036854775808
    // sets a range error.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Keeps NULL apart from an empty string, which matters for relation_id: it is part of an item's
// key and is compared with IS in the queries.
std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (!column.isText()) return std::nullopt;
    return column.getString();
}

// Leaves the receivable unset; a caller that knows it fills it in afterwards.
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
    // The value inside r is itself optional, so a query without a row and a failed query look the
    // same to the caller.
    return r ? *r : std::nullopt;
}

struct Found {
    // Kept as text because it ends up in matched_invoice_id, which is a string.
    std::string transaction_id;
    std::optional<std::string> relation_id;
};

}  // namespace

// Reduces a timestamp to its day: "2024-05-03T10:15:00" becomes "2024-05-03". Text of ten bytes or
// fewer comes back unchanged, and nothing checks that it is a date.
std::string date_prefix(std::string_view text) {
    // A cut that would split a character keeps the text whole.
    if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) != 0x80) {
        return std::string(text.substr(0, 10));
    }
    return std::string(text);
}

// Returns the first token made of up to four letters, an optional separator after them, and a run
// of digits, '-' and '/'. In "Factuur 2024-0012" the scan passes "Fact", "uur" and the space, then
// takes "2024-0012". "INV-2024-001" comes back whole, with its letters.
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
        // The limit of 24 counts the letters and separator too, while the minimum of three looks
        // at digits alone, so "A-12" is passed over.
        if (k > j && k - i <= 24 && digits >= 3) return std::string(text.substr(i, k - i));
        // Continues after the part just examined. On a space or other sign k equals i, and i + 1
        // keeps the loop from standing still.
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

// A reason without detail is written with an explicit null, so both keys are present in each
// object. dump() throws on text that is not valid UTF-8, and the whole list then becomes "[]".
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

// Lines on a debtors' account: the receivables, whose items the open items count.
constexpr const char* kReceivableLine = "account_id LIKE '13%'";

// The receivable of a booking a payment was matched to by name: its debit on a debtors'
// account, the line of the invoice `invoice` first (when the match found one), then a line
// that names an invoice, then one of a relation, in the order of the lines. None when the
// booking debits no debtors' account.
std::optional<MatchedReceivable> receivable_of_booking(storage::Pool& pool, const std::string& company_id,
                                                       const std::string& transaction_id,
                                                       const std::optional<std::string>& invoice) {
    return lookup<MatchedReceivable>(pool, [&](SQLite::Database& db) -> Result<std::optional<MatchedReceivable>> {
        // SQLite sorts false before true, so each ORDER BY term puts the wanted lines first. For
        // invoice "F-12" its own line scores 0 and the others 1, including lines with a NULL
        // reference, because IS NOT compares NULL as a value. Without an invoice the first term is
        // 1 for all lines and the next terms decide.
        SQLite::Statement q(db, std::string("SELECT account_id, relation_id, invoice_ref FROM transaction_lines WHERE "
                                            "company_id = ?1 AND transaction_id = ?2 AND debit_credit = 'Debit' AND ") +
                                    kReceivableLine +
                                    " ORDER BY (?3 IS NULL OR invoice_ref IS NOT ?3), (invoice_ref IS NULL OR "
                                    "invoice_ref = ''), (relation_id IS NULL), line_nr LIMIT 1");
        q.bind(1, company_id);
        q.bind(2, transaction_id);
        if (invoice) {
            q.bind(3, *invoice);
        } else {
            // Binding without a value sets NULL, which the `?3 IS NULL` test in the query relies
            // on.
            q.bind(3);
        }
        if (!q.executeStep()) return std::optional<MatchedReceivable>{};
        return std::optional<MatchedReceivable>(MatchedReceivable{
            q.getColumn(0).getString(), optional_text(q.getColumn(1)), optional_text(q.getColumn(2))});
    });
}

// A match by name (metadata, invoice number) of booking `found`, with what it pays.
PaymentMatch named_booking(storage::Pool& pool, const std::string& company_id, std::string key, std::string detail,
                           const Found& found, const std::optional<std::string>& invoice) {
    PaymentMatch m = single(std::move(key), std::move(detail), MatchConfidence::High, found.transaction_id,
                            found.relation_id);
    // A booking without a debit on a debtors' account leaves this empty; the match itself stands
    // with high confidence.
    m.receivable = receivable_of_booking(pool, company_id, found.transaction_id, invoice);
    return m;
}

// An open receivable the amount and date found: its item and the first booking within the
// window that debited it by the amount.
struct Candidate {
    currency::ItemKey item;
    // The lowest id among the item's fitting bookings, as text.
    std::string transaction_id;
};

// The debtors' items debited by `amount` in a posted, standing booking dated within 14 days
// of `day`, that are still open by that amount (as the open items count them) and that no
// draft waiting for review has matched already; at most 10, by booking.
std::optional<std::vector<Candidate>> open_receivables(storage::Pool& pool, const std::string& company_id,
                                                       const std::string& day, const std::string& amount_text,
                                                       const Decimal& amount) {
    return lookup<std::vector<Candidate>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::vector<Candidate>>> {
            // Gives one row per item, however many bookings debited it. Reversing bookings and
            // those undone by a posted reversal are excluded. The amount test allows less than
            // half a cent: 121.00 finds 121.00 but not 121.01. A day that SQLite cannot read makes
            // the date bounds NULL, so no row qualifies.
            SQLite::Statement q(
                db,
                std::string(
                    "SELECT tl.account_id, tl.relation_id, tl.invoice_ref, MIN(t.id) FROM transaction_lines tl JOIN "
                    "transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id LEFT JOIN journals j "
                    "ON j.company_id = t.company_id AND j.id = t.journal_id WHERE tl.company_id = ?1 AND tl.") +
                    kReceivableLine +
                    " AND tl.debit_credit = 'Debit' AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> '' AND "
                    "t.is_posted = 1 AND t.reverses_id IS NULL AND NOT EXISTS (SELECT 1 FROM transactions x WHERE "
                    "x.company_id = t.company_id AND x.reverses_id = t.id AND x.is_posted = 1) AND t.date BETWEEN "
                    "date(?2, '-14 days') AND date(?2, '+14 days') AND ABS(julianday(t.date) - julianday(?2)) <= 14 "
                    "AND ABS(CAST(COALESCE(tl.base_amount, tl.amount) AS REAL) - CAST(?3 AS REAL)) < 0.005 AND " +
                    currency::counted_on_its_item_sql() +
                    " GROUP BY tl.account_id, tl.relation_id, tl.invoice_ref ORDER BY MIN(t.id)");
            q.bind(1, company_id);
            q.bind(2, day);
            q.bind(3, amount_text);
            // Keeps a second payment of the same amount from being matched to an item that a
            // pending event already holds. It compares the item's account, relation and invoice,
            // not the booking id, so an event pointing at another booking with a line on the same
            // item counts too.
            SQLite::Statement claimed(
                db,
                "SELECT EXISTS (SELECT 1 FROM integration_events e JOIN transaction_lines l ON l.company_id = "
                "e.company_id AND l.transaction_id = CAST(e.matched_invoice_id AS INTEGER) WHERE e.company_id = ?1 "
                "AND e.match_status = 'pending_review' AND e.matched_invoice_id IS NOT NULL AND l.account_id = ?2 AND "
                "l.relation_id IS ?3 AND l.invoice_ref = ?4)");
            static const Decimal tolerance = *Decimal::parse("0.005");
            std::vector<Candidate> out;
            // The limit counts accepted candidates, not rows, so items dropped below do not use up
            // places. That is why the query itself has no LIMIT.
            while (out.size() < 10 && q.executeStep()) {
                Candidate c{currency::ItemKey{q.getColumn(0).getString(), optional_text(q.getColumn(1)),
                                              q.getColumn(2).getString()},
                            std::to_string(q.getColumn(3).getInt64())};
                // What is left on the item, counted as every reader of items counts it.
                currency::ItemCounter counter(db, company_id);
                // A failed count ends the whole search instead of skipping this item; otherwise a
                // remaining candidate could look like the single answer.
                if (auto counted = counter.count_stored(currency::ItemScope{.item = c.item}); !counted) {
                    return std::unexpected(counted.error());
                }
                const auto found = counter.items().find(c.item);
                if (found == counter.items().end() || !found->second.open()) continue;
                // The query matched the original debit; this matches what is left. An item of
                // 121.00 with 50.00 paid has 71.00 open, so a payment of 121.00 differs by 50.00
                // and the item is dropped.
                const auto left = found->second.euros().sub(amount);
                if (!left || !(left->abs() < tolerance)) continue;
                // The statement is reused for each candidate and must be reset before it can be
                // bound again.
                claimed.reset();
                claimed.bind(1, company_id);
                claimed.bind(2, c.item.account_id);
                if (c.item.relation_id) {
                    claimed.bind(3, *c.item.relation_id);
                } else {
                    // A reset keeps old bindings, so NULL is bound explicitly; otherwise the
                    // previous candidate's relation would remain.
                    claimed.bind(3);
                }
                claimed.bind(4, c.item.invoice_ref);
                // EXISTS yields a row either way, so the answer is in its value, not in whether a
                // row came back.
                if (claimed.executeStep() && claimed.getColumn(0).getInt() != 0) continue;
                out.push_back(std::move(c));
            }
            return std::optional<std::vector<Candidate>>(std::move(out));
        });
}

PaymentMatch match_without_account(storage::Pool& pool, const std::string& company_id,
                                   const PaymentMatchInput& input) {
    // Metadata that is an array, a string or another non-object is treated as absent, which skips
    // the first two steps. The pointer refers into `input` and is valid as long as that is.
    const OrderedJson* metadata = input.metadata && input.metadata->is_object() ? &*input.metadata : nullptr;

    // 1. The invoicing side named the transaction.
    if (metadata) {
        if (auto text = json_string_field(*metadata, "invoice_id")) {
            // Text that is not a whole number is no failure: the relation id is tried next.
            if (auto id = parse_transaction_id(*text)) {
                auto found = lookup<Found>(pool, [&](SQLite::Database& db) -> Result<std::optional<Found>> {
                    SQLite::Statement q(db,
                                        "SELECT t.id, (SELECT l.relation_id FROM transaction_lines l WHERE "
                                        "l.company_id = t.company_id AND l.transaction_id = t.id AND l.relation_id IS "
                                        "NOT NULL LIMIT 1) AS relation_id FROM transactions t WHERE t.company_id = ?1 "
                                        "AND t.id = ?2");
                    // The id comes from the payment's metadata, so the company condition keeps it
                    // from reaching a booking of another company.
                    q.bind(1, company_id);
                    q.bind(2, *id);
                    if (!q.executeStep()) return std::optional<Found>{};
                    return std::optional<Found>(
                        Found{std::to_string(q.getColumn(0).getInt64()), optional_text(q.getColumn(1))});
                });
                if (found) {
                    // No invoice number is known on this path, so the receivable is chosen by the
                    // remaining sort terms.
                    return named_booking(pool, company_id, "match.reason.metadata_invoice_id", *text, *found,
                                         std::nullopt);
                }
            }
        }
        // 2. ... or the relation.
        if (auto relation = json_string_field(*metadata, "relation_id")) {
            // Yields true or nothing, never false, so testing for presence below is enough.
            auto found = lookup<bool>(pool, [&](SQLite::Database& db) -> Result<std::optional<bool>> {
                SQLite::Statement q(db, "SELECT 1 FROM relations WHERE company_id = ?1 AND id = ?2 LIMIT 1");
                q.bind(1, company_id);
                q.bind(2, *relation);
                if (!q.executeStep()) return std::optional<bool>{};
                return std::optional<bool>(true);
            });
            if (found) {
                // The relation is certain but the invoice is not, so the booking id and the
                // receivable stay empty.
                return single("match.reason.metadata_relation_id", *relation, MatchConfidence::High, std::nullopt,
                              *relation);
            }
        }
    }

    // 3. An invoice number in the description: the invoice's own receivable line first (of
    // a booking no storno reverses), where other lines carry the number too (its payment,
    // a document reference).
    if (auto token = find_invoice_number_in_text(input.description)) {
        auto found = lookup<Found>(pool, [&](SQLite::Database& db) -> Result<std::optional<Found>> {
            // For number "F-12" the invoice's debit on account 1300 scores 0 in the first sort
            // term, and the credit of its payment scores 1, so the invoice wins even if its
            // booking has the higher id. A reversed booking ranks lower but can still be found
            // when nothing better carries the number.
            SQLite::Statement q(db,
                                std::string("SELECT l.transaction_id, l.relation_id FROM transaction_lines l WHERE "
                                            "l.company_id = ?1 AND (l.invoice_ref = ?2 OR l.doc_ref = ?2) ORDER BY "
                                            "NOT (l.debit_credit = 'Debit' AND l.") +
                                    kReceivableLine +
                                    "), EXISTS (SELECT 1 FROM transactions x WHERE x.company_id = l.company_id AND "
                                    "x.reverses_id = l.transaction_id), l.transaction_id, l.line_nr LIMIT 1");
            q.bind(1, company_id);
            q.bind(2, *token);
            if (!q.executeStep()) return std::optional<Found>{};
            return std::optional<Found>(
                Found{std::to_string(q.getColumn(0).getInt64()), optional_text(q.getColumn(1))});
        });
        if (found) {
            // The token goes along a second time so that the receivable is taken from the line of
            // this invoice, in case the booking debits several.
            return named_booking(pool, company_id, "match.reason.invoice_number_in_description", *token, *found,
                                 *token);
        }
    }

    // 4. An open receivable of the amount within two weeks of the payment.
    if (!input.date) return no_payment_match();
    const std::string day = date_prefix(*input.date);
    // The amount goes in twice: as text for the comparison in SQL, and as a Decimal for the exact
    // comparison with what is left on the item.
    auto candidates = open_receivables(pool, company_id, day, decimal_plain_text(input.amount), input.amount);
    if (!candidates || candidates->empty()) return no_payment_match();
    // Equal amounts can be coincidence, so even a single candidate gets no more than medium
    // confidence.
    if (candidates->size() == 1) {
        auto& c = candidates->front();
        PaymentMatch m = single("match.reason.amount_and_date", std::nullopt, MatchConfidence::Medium,
                                c.transaction_id, c.item.relation_id);
        // The candidate already holds the item's key, so no further query is needed as in
        // named_booking.
        m.receivable = MatchedReceivable{c.item.account_id, c.item.relation_id, c.item.invoice_ref};
        return m;
    }
    // Nothing is picked from several candidates; their number goes into the detail. The search
    // stops at ten, so "10" means ten or more.
    return single("match.reason.multiple_amount_candidates", std::to_string(candidates->size()), MatchConfidence::Low,
                  std::nullopt, std::nullopt);
}

}  // namespace

// record_payment calls this for paid and authorized payments before it builds the draft, which
// takes the match as input. Step 4 compares input.amount with base amounts, so it has to be in the
// base currency. The result holds exactly one reason, also when nothing matched.
PaymentMatch match_payment_to_invoice(storage::Pool& pool, const std::string& company_id,
                                      const PaymentMatchInput& input) {
    return match_without_account(pool, company_id, input);
}

}  // namespace vorandel::api::integrations
