// The company anomaly scan and the dismissal write (see anomaly_scan.hpp).

#include "vorandel/api/checks/anomaly_scan.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <unordered_map>
#include <utility>

#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::anomaly {
namespace {

// Loads a company's booking lines from four fiscal years back onward, has detect_anomalies judge
// them and returns the findings grouped per transaction, newest first. detect_company_anomalies
// drives the scan: VAT accounts and filed quarters are read first, because load_lines needs them
// to classify lines and to mark transactions as open. Dismissals are applied after detection,
// matched on transaction and kind name. dismiss_anomaly writes the rows that a later scan filters
// on. A failed read ends the scan and its error goes back to the caller, while an odd value within
// a row gets a default.
constexpr const char* kVatAccounts = "SELECT to_pay_account_id, to_claim_account_id FROM vat_codes WHERE company_id = ?1";
// Rows of another period type are left out, so a filing stored under one does not close a quarter
// for the scan.
constexpr const char* kFiledQuarters =
    "SELECT fiscal_year, period_number FROM vat_return_status WHERE company_id = ?1 AND period_type = 'quarter'";
// Reversed bookings and the bookings that reverse them are both left out.
constexpr const char* kLines =
    "SELECT tl.transaction_id, tl.account_id, tl.relation_id, tl.invoice_ref, COALESCE(tl.base_amount, tl.amount) "
    "AS amount, t.date, t.description, t.journal_id, t.fiscal_year, t.period_number, la.account_type, "
    "la.description AS account_description, r.name AS relation_name FROM transaction_lines tl JOIN transactions t "
    "ON t.company_id = tl.company_id AND t.id = tl.transaction_id LEFT JOIN ledger_accounts la ON la.company_id = "
    "tl.company_id AND la.id = tl.account_id LEFT JOIN relations r ON r.company_id = tl.company_id AND r.id = "
    "tl.relation_id WHERE tl.company_id = ?1 AND t.fiscal_year >= ?2 AND t.reverses_id IS NULL AND t.id NOT IN ( "
    "SELECT reverses_id FROM transactions WHERE company_id = ?1 AND reverses_id IS NOT NULL)";
constexpr const char* kDismissals = "SELECT transaction_id, anomaly_type FROM anomaly_dismissals WHERE company_id = ?1";
// A row that collides on a unique key is replaced, so its time and user become those of the latest
// dismissal. SQLite's datetime('now') gives UTC.
constexpr const char* kDismiss =
    "INSERT OR REPLACE INTO anomaly_dismissals (company_id, transaction_id, anomaly_type, dismissed_at, "
    "dismissed_by) VALUES (?1, ?2, ?3, datetime('now'), ?4)";

// A text column; NULL and binary values count as absent.
std::optional<std::string> optional_text(const SQLite::Column& c) {
    // The type is taken before getString, since SQLite leaves the column type undefined once a
    // value has been converted. Numeric columns pass and come back as text: an integer 1250 gives
    // "1250".
    const int type = c.getType();
    if (type == SQLITE_NULL || type == SQLITE_BLOB) return std::nullopt;
    return c.getString();
}
// Absent and empty become the same here, so use optional_text where the difference matters, as for
// relation_id.
std::string text(const SQLite::Column& c) { return optional_text(c).value_or(std::string()); }

// tm_year counts from 1900, so in 2025 this is 125 + 1900 - 4 = 2021: the current year and the
// four before it. The year is that of the server's local time zone.
std::int32_t oldest_fiscal_year() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900 - 4;
}

// Exactly two decimals, cut (not rounded), never below zero: 12.345 -> "12.34", 7 -> "7.00".
std::string money_text(const Decimal& value) {
    // Zero and negative values leave here, -3.50 as "0.00", so the cut below only lowers a value.
    if (!value.is_positive()) return "0.00";
    const Decimal cut = value.round_dp(2, RoundingMode::TowardZero);
    if (auto padded = cut.rescale(2)) return padded->to_string();
    return cut.to_string();
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
nlohmann::ordered_json labels(const std::vector<std::string>& accounts, const Descriptions& descriptions) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& a : accounts) out.push_back(vat_account_label(a, descriptions));
    return out;
}

// An unknown key gives an empty string, which keeps the description and name fields present in the
// JSON.
std::string lookup(const Descriptions& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// The texts of one transaction as stored. The date stays unparsed, so the result shows the stored
// text even where the detector was given the 1970 fallback.
struct Details {
    std::string date;
    std::string description;
    std::string journal_id;
};

// Filled by load_lines in one pass. The lines and the open transaction ids go to detect_anomalies;
// the maps serve only to put names and texts into the result.
struct ScanInput {
    std::vector<AnomalyLine> lines;
    std::unordered_set<std::int64_t> open;
    Descriptions account_descriptions;
    Descriptions relation_names;
    std::unordered_map<std::int64_t, Details> details;
};

Result<std::set<std::string>> load_vat_accounts(storage::Pool& pool, const std::string& company) {
    return storage::with_read<std::set<std::string>>(
        pool, [&](SQLite::Database& db) -> Result<std::set<std::string>> {
            storage::CachedStatement q(db, kVatAccounts);
            q->bind(1, company);
            std::set<std::string> out;
            while (q->executeStep()) {
                // Either account of a VAT code may be NULL and is then skipped. The set merges
                // accounts that several codes share.
                for (int col = 0; col < 2; ++col) {
                    if (auto id = optional_text(q->getColumn(col))) out.insert(std::move(*id));
                }
            }
            return out;
        });
}

// The pairs are (fiscal year, quarter), in the order in which load_lines looks them up.
Result<std::set<std::pair<std::int64_t, std::int64_t>>> load_filed_quarters(storage::Pool& pool,
                                                                           const std::string& company) {
    return storage::with_read<std::set<std::pair<std::int64_t, std::int64_t>>>(
        pool, [&](SQLite::Database& db) -> Result<std::set<std::pair<std::int64_t, std::int64_t>>> {
            storage::CachedStatement q(db, kFiledQuarters);
            q->bind(1, company);
            std::set<std::pair<std::int64_t, std::int64_t>> out;
            while (q->executeStep()) out.emplace(q->getColumn(0).getInt64(), q->getColumn(1).getInt64());
            return out;
        });
}

Result<void> load_lines(storage::Pool& pool, const std::string& company, const std::set<std::string>& vat_accounts,
                        const std::set<std::pair<std::int64_t, std::int64_t>>& filed, ScanInput& in) {
    return storage::with_read<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // IS NOT NULL in the query's subselect is essential: one NULL in a NOT IN list would make
        // the test NULL for the remaining rows and drop them all. The left joins keep lines whose
        // account or relation has no row of its own.
        storage::CachedStatement q(db, kLines);
        q->bind(1, company);
        q->bind(2, oldest_fiscal_year());
        while (q->executeStep()) {
            AnomalyLine line;
            // Columns are read by position, so a change to the select list of kLines must be
            // carried through to the indexes here.
            line.transaction_id = q->getColumn(0).getInt64();
            line.account_id = text(q->getColumn(1));
            line.relation_id = optional_text(q->getColumn(2));
            line.invoice_ref = optional_text(q->getColumn(3));
            // Odd rows never fail the scan: an unreadable amount is zero, an unreadable date 1970-01-01.
            const auto amount = optional_text(q->getColumn(4));
            // Without an amount the default expected holds a default Decimal, so both branches
            // have one type and an absent amount is not treated as a parse error.
            const auto parsed_amount = amount ? Decimal::parse(*amount) : std::expected<Decimal, DecimalError>{};
            line.amount = parsed_amount ? *parsed_amount : Decimal();
            const std::string date = text(q->getColumn(5));
            line.date = parse_date(date).value_or(Date{std::chrono::year{1970}, std::chrono::January, std::chrono::day{1}});
            const std::int64_t fiscal_year = q->getColumn(8).getInt64();
            const std::int64_t period = q->getColumn(9).getInt64();
            const auto account_type = optional_text(q->getColumn(10));
            // The VAT test comes first: an account used by a VAT code counts as VatAccount even
            // when its type is ProfitLoss. An account without a type ends up as Other.
            if (vat_accounts.contains(line.account_id)) {
                line.line_class = LineClass::VatAccount;
            } else if (account_type && *account_type == "ProfitLoss") {
                line.line_class = LineClass::ProfitLoss;
            } else {
                line.line_class = LineClass::Other;
            }
            // Periods 1-3 are quarter 1 (0 too: the division truncates toward zero).
            const std::int64_t quarter = (period - 1) / 3 + 1;
            // Period 5 of 2024 gives (5 - 1) / 3 + 1 = 2, so the transaction is open unless {2024,
            // 2} was filed. Lines of filed quarters are still added to the input; only their id is
            // missing from the open set.
            if (filed.empty() || !filed.contains({fiscal_year, quarter})) in.open.insert(line.transaction_id);
            // The first description found for an account is kept, and later lines leave it alone.
            // An account without one gets no entry, which lookup turns into an empty string.
            if (auto d = optional_text(q->getColumn(11))) in.account_descriptions.try_emplace(line.account_id, std::move(*d));
            if (line.relation_id) {
                if (auto name = optional_text(q->getColumn(12))) in.relation_names.try_emplace(*line.relation_id, std::move(*name));
            }
            // A transaction returns one row per line, all with the same header fields, so the
            // first row is enough.
            in.details.try_emplace(line.transaction_id,
                                   Details{date, text(q->getColumn(6)), text(q->getColumn(7))});
            // Must stay last in the loop: the move empties the strings of line, which the maps
            // above use as keys.
            in.lines.push_back(std::move(line));
        }
        return {};
    });
}

Result<std::set<std::pair<std::int64_t, std::string>>> load_dismissals(storage::Pool& pool, const std::string& company) {
    return storage::with_read<std::set<std::pair<std::int64_t, std::string>>>(
        pool, [&](SQLite::Database& db) -> Result<std::set<std::pair<std::int64_t, std::string>>> {
            storage::CachedStatement q(db, kDismissals);
            q->bind(1, company);
            std::set<std::pair<std::int64_t, std::string>> out;
            while (q->executeStep()) out.emplace(q->getColumn(0).getInt64(), text(q->getColumn(1)));
            return out;
        });
}

}  // namespace

// Account "1520" with description "VAT payable" becomes the id, a dash and the description.
// Without a description the id stands alone, with no loose dash.
std::string vat_account_label(const std::string& account_id, const Descriptions& account_descriptions) {
    const std::string description = lookup(account_descriptions, account_id);
    if (description.empty()) return account_id;
    return account_id + " \u2014 " + description;
}

nlohmann::ordered_json anomaly_to_json(const Anomaly& anomaly, const Descriptions& account_descriptions,
                                       const Descriptions& relation_names) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    // This is the same name that dismissals are matched on, so renaming a kind would bring its
    // dismissed findings back.
    o["type"] = std::string(anomaly_kind_name(anomaly));
    std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, AmountOutlier>) {
                o["account_id"] = a.account_id;
                o["account_description"] = lookup(account_descriptions, a.account_id);
                o["amount"] = money_text(a.amount);
                o["typical_low"] = money_text(a.typical_low);
                o["typical_high"] = money_text(a.typical_high);
            } else if constexpr (std::is_same_v<T, AccountVatCombo>) {
                o["account_id"] = a.account_id;
                o["account_description"] = lookup(account_descriptions, a.account_id);
                o["vat_accounts"] = labels(a.vat_accounts, account_descriptions);
                o["usual_vat_accounts"] = labels(a.usual_vat_accounts, account_descriptions);
            } else if constexpr (std::is_same_v<T, DuplicateInvoice>) {
                o["relation_id"] = a.relation_id;
                o["relation_name"] = lookup(relation_names, a.relation_id);
                o["invoice_ref"] = a.invoice_ref;
                o["other_transaction_id"] = a.other_transaction_id;
            } else {
                // The last branch takes whatever alternative is left without testing its type. A
                // new anomaly kind needs its own branch above this one.
                o["relation_id"] = a.relation_id;
                o["relation_name"] = lookup(relation_names, a.relation_id);
                o["amount"] = money_text(a.amount);
                o["other_transaction_id"] = a.other_transaction_id;
                o["days_apart"] = a.days_apart;
            }
        },
        anomaly);
    return o;
}

nlohmann::ordered_json to_json(const AnomalyGroup& group) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["transaction_id"] = group.transaction_id;
    o["date"] = group.date;
    o["description"] = group.description;
    o["journal_id"] = group.journal_id;
    o["anomalies"] = group.anomalies;
    return o;
}

Result<std::vector<AnomalyGroup>> detect_company_anomalies(storage::Pool& pool, const std::string& company_id) {
    auto vat_accounts = load_vat_accounts(pool, company_id);
    if (!vat_accounts) return std::unexpected(vat_accounts.error());
    auto filed = load_filed_quarters(pool, company_id);
    if (!filed) return std::unexpected(filed.error());
    ScanInput in;
    // On failure the input may be partly filled; it is local and dropped with the return.
    if (auto loaded = load_lines(pool, company_id, *vat_accounts, *filed, in); !loaded) {
        return std::unexpected(loaded.error());
    }
    // The detector also sees dismissed transactions, so dismissing a finding hides it without
    // changing the data that other lines are compared with.
    const auto anomalies = detect_anomalies(in.lines, in.open);
    auto dismissed = load_dismissals(pool, company_id);
    if (!dismissed) return std::unexpected(dismissed.error());

    std::vector<AnomalyGroup> groups;
    std::unordered_map<std::int64_t, std::size_t> group_of;
    for (const auto& anomaly : anomalies) {
        const std::int64_t id = anomaly_transaction_id(anomaly);
        // Skipping before the group is made means that a transaction with all its findings
        // dismissed does not appear at all. Dismissing one kind leaves the transaction's other
        // kinds visible.
        if (dismissed->contains({id, std::string(anomaly_kind_name(anomaly))})) continue;
        // The map holds the index the new group is about to get. An index stays valid when the
        // vector grows, where a pointer or reference would not.
        auto [it, added] = group_of.try_emplace(id, groups.size());
        if (added) {
            AnomalyGroup group;
            group.transaction_id = id;
            if (const auto d = in.details.find(id); d != in.details.end()) {
                group.date = d->second.date;
                group.description = d->second.description;
                group.journal_id = d->second.journal_id;
            }
            groups.push_back(std::move(group));
        }
        groups[it->second].anomalies.push_back(anomaly_to_json(anomaly, in.account_descriptions, in.relation_names));
    }
    // Dates compare as text, which is chronological for year-month-day: "2024-03-01" comes before
    // "2024-02-28" in this descending order. Equal dates put the higher transaction id first.
    std::stable_sort(groups.begin(), groups.end(), [](const AnomalyGroup& a, const AnomalyGroup& b) {
        if (a.date != b.date) return a.date > b.date;
        return a.transaction_id > b.transaction_id;
    });
    return groups;
}

// The kind must be the exact text that anomaly_kind_name gives, because the scan compares the two
// as strings.
Result<void> dismiss_anomaly(storage::Pool& pool, const std::string& company_id, std::int64_t transaction_id,
                             const std::string& kind, const std::optional<std::string>& user) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, kDismiss);
        q.bind(1, company_id);
        q.bind(2, transaction_id);
        q.bind(3, kind);
        if (user) {
            q.bind(4, *user);
        } else {
            // Binding with an index alone stores NULL, which records a dismissal without a known
            // user.
            q.bind(4);
        }
        q.exec();
        return {};
    });
}

}  // namespace vorandel::api::anomaly
