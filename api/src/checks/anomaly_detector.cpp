// The anomaly detector (see anomaly_detector.hpp).

#include "vorandel/api/checks/anomaly_detector.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include "vorandel/ledger/text.hpp"

namespace vorandel::api::anomaly {
namespace {

// An account with fewer history lines gets no band, so none of its amounts are reported as
// outliers.
constexpr std::size_t kMinBandLines = 12;
// The number of past transactions an account needs before an unseen VAT combination is reported.
constexpr std::int64_t kMinComboTransactions = 8;
// Must stay at 2 or more: `duplicate_invoices` relies on a second id being in the set.
constexpr std::size_t kMinInvoiceTransactions = 2;
// Inclusive: bookings 10 days apart can still be reported, 11 days apart cannot.
constexpr std::int64_t kMaxDuplicateDays = 10;

const Decimal& mad_scale() {
    static const Decimal scale = *Decimal::parse("1.4826");
    return scale;
}

// The normalised invoice key of a line: the reference trimmed of white space and lower
// case; none when the line has no relation or the trimmed reference is empty.
std::optional<std::string> invoice_key(const AnomalyLine& line) {
    if (!line.relation_id || !line.invoice_ref) return std::nullopt;
    const auto trimmed = trim_unicode_space(*line.invoice_ref);
    if (trimmed.empty()) return std::nullopt;
    // " INV-7 " and "inv-7" therefore give the same key.
    return unicode_lower(trimmed);
}

// The range of ordinary amounts for one account; an amount equal to either end still counts as
// inside.
struct Band {
    Decimal low;
    Decimal high;
};

// Computes median ± 4 × 1.4826 × the median absolute deviation (MAD). With six amounts of 90 and
// six of 110 the median is 100 and the MAD 10, so the width is 59.304 and the band runs from
// 40.696 to 159.304. Returns none when a calculation fails, and the account is then not judged.
// The amounts are taken by value because they are sorted here.
std::optional<Band> band_of(std::vector<Decimal> amounts) {
    std::sort(amounts.begin(), amounts.end());
    const auto m = median(amounts);
    if (!m) return std::nullopt;
    auto deviations = absolute_deviations(amounts, *m);
    if (!deviations) return std::nullopt;
    // The deviations follow the order of the amounts, not their own size, so they need sorting
    // before `median`.
    std::sort(deviations->begin(), deviations->end());
    const auto mad = median(*deviations);
    // The MAD is zero when more than half the amounts equal the median. A band without width would
    // flag every other amount, so there is none.
    if (!mad || mad->is_zero()) return std::nullopt;
    auto width = mad->mul(mad_scale());
    if (!width) return std::nullopt;
    width = width->mul(Decimal::from_int(4));
    if (!width) return std::nullopt;
    auto low = m->sub(*width);
    auto high = m->add(*width);
    if (!low || !high) return std::nullopt;
    return Band{*low, *high};
}

// Judges profit-and-loss lines of open transactions against a band per account. The bands are
// built solely from transactions that are not open, so a new booking cannot widen the band it is
// tested against.
void amount_outliers(const std::vector<AnomalyLine>& lines, const std::unordered_set<std::int64_t>& open,
                     std::vector<Anomaly>& out) {
    std::unordered_map<std::string, std::vector<Decimal>> history;
    for (const auto& line : lines) {
        if (line.line_class == LineClass::ProfitLoss && !open.contains(line.transaction_id)) {
            history[line.account_id].push_back(line.amount);
        }
    }
    std::unordered_map<std::string, Band> bands;
    for (auto& [account, amounts] : history) {
        if (amounts.size() < kMinBandLines) continue;
        if (auto band = band_of(std::move(amounts))) bands.emplace(account, *band);
    }
    std::set<std::pair<std::int64_t, std::string>> reported;
    for (const auto& line : lines) {
        if (line.line_class != LineClass::ProfitLoss || !open.contains(line.transaction_id)) continue;
        const auto band = bands.find(line.account_id);
        if (band == bands.end()) continue;
        if (!(line.amount < band->second.low) && !(line.amount > band->second.high)) continue;
        // One report per transaction and account: the first outlying line wins. This comes after
        // the band test so that an ordinary line does not use up the slot.
        if (!reported.emplace(line.transaction_id, line.account_id).second) continue;
        out.push_back(AmountOutlier{line.transaction_id, line.account_id, line.amount, band->second.low,
                                    band->second.high});
    }
}

// The accounts one transaction touches. An empty `combination` is a value in its own right: booked
// without any VAT account.
struct TransactionAccounts {
    std::vector<std::string> profit_loss;  // distinct, in order of first appearance
    std::vector<std::string> combination;  // distinct VAT accounts, sorted
};

// Collects the accounts of each transaction, learns from those not open which VAT combinations go
// with each profit-and-loss account, then reports open transactions whose combination is new for
// an account. Walking `order` instead of the unordered map keeps the reports in the order of the
// input.
void account_vat_combos(const std::vector<AnomalyLine>& lines, const std::unordered_set<std::int64_t>& open,
                        std::vector<Anomaly>& out) {
    std::vector<std::int64_t> order;  // transactions in order of first appearance
    std::unordered_map<std::int64_t, TransactionAccounts> per_transaction;
    for (const auto& line : lines) {
        auto [it, added] = per_transaction.try_emplace(line.transaction_id);
        if (added) order.push_back(line.transaction_id);
        auto& accounts = it->second;
        if (line.line_class == LineClass::ProfitLoss) {
            if (std::find(accounts.profit_loss.begin(), accounts.profit_loss.end(), line.account_id) ==
                accounts.profit_loss.end()) {
                accounts.profit_loss.push_back(line.account_id);
            }
        } else if (line.line_class == LineClass::VatAccount) {
            accounts.combination.push_back(line.account_id);
        }
    }
    for (auto& [id, accounts] : per_transaction) {
        auto& c = accounts.combination;
        // Sorting and removing repeats makes the combination independent of line order and of how
        // often an account occurs, so equal sets compare equal as map keys.
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
    }

    std::unordered_map<std::string, std::int64_t> counts;
    std::unordered_map<std::string, std::map<std::vector<std::string>, std::int64_t>> combos;
    for (const auto id : order) {
        if (open.contains(id)) continue;
        const auto& accounts = per_transaction.at(id);
        for (const auto& account : accounts.profit_loss) {
            ++counts[account];
            ++combos[account][accounts.combination];
        }
    }
    for (const auto id : order) {
        if (!open.contains(id)) continue;
        const auto& accounts = per_transaction.at(id);
        for (const auto& account : accounts.profit_loss) {
            const auto count = counts.find(account);
            // Past this test the account has history, so `combos[account]` below finds an
            // existing, non-empty entry.
            if (count == counts.end() || count->second < kMinComboTransactions) continue;
            const auto& known = combos[account];
            // A single earlier transaction with this combination is enough to accept it.
            if (known.contains(accounts.combination)) continue;
            // The most frequent combination; of equally frequent ones the first in sort order.
            const std::vector<std::string>* usual = nullptr;
            std::int64_t best = 0;
            for (const auto& [combination, n] : known) {
                if (n > best) {
                    best = n;
                    usual = &combination;
                }
            }
            out.push_back(AccountVatCombo{id, account, accounts.combination,
                                          usual ? *usual : std::vector<std::string>{}});
        }
    }
}

// Groups transactions by relation and invoice key, using lines of every class. Transactions that
// are not open take part as partners, so a new booking can match an old one, but only open ones
// are reported. The ids in `reported` also tell `possible_duplicates` what to leave out.
void duplicate_invoices(const std::vector<AnomalyLine>& lines, const std::unordered_set<std::int64_t>& open,
                        std::vector<Anomaly>& out, std::unordered_set<std::int64_t>& reported) {
    std::map<std::pair<std::string, std::string>, std::set<std::int64_t>> by_key;
    for (const auto& line : lines) {
        // The set keeps each transaction once, so several lines with the same reference in one
        // transaction are not a duplicate.
        if (auto key = invoice_key(line)) by_key[{*line.relation_id, std::move(*key)}].insert(line.transaction_id);
    }
    for (const auto& [key, ids] : by_key) {
        if (ids.size() < kMinInvoiceTransactions) continue;
        for (const auto id : ids) {
            // A transaction whose lines carry several invoice keys is reported for the first
            // matching key only.
            if (!open.contains(id) || reported.contains(id)) continue;
            // The smallest other id: the first of the set, unless that is this one.
            const std::int64_t other = *ids.begin() != id ? *ids.begin() : *std::next(ids.begin());
            reported.insert(id);
            out.push_back(DuplicateInvoice{id, key.first, key.second, other});
        }
    }
}

// The profit-and-loss total of one transaction for one relation; a transaction with two relations
// has two entries.
struct Entry {
    std::int64_t transaction_id = 0;
    std::string relation_id;
    Date date{};
    Decimal sum;
    bool has_invoice_key = false;
    bool overflowed = false;
};

// Looks for bookings that match without relying on the invoice reference: same relation, same
// non-zero total, dates at most `kMaxDuplicateDays` apart. Totals are built per transaction and
// relation, grouped, and compared pairwise in date order.
void possible_duplicates(const std::vector<AnomalyLine>& lines, const std::unordered_set<std::int64_t>& open,
                         const std::unordered_set<std::int64_t>& duplicate_invoice_ids, std::vector<Anomaly>& out) {
    std::vector<Entry> entries;
    std::map<std::pair<std::int64_t, std::string>, std::size_t> index;
    for (const auto& line : lines) {
        if (line.line_class != LineClass::ProfitLoss || !line.relation_id) continue;
        // Stores positions instead of pointers, because `entries` may reallocate while it grows.
        auto [it, added] = index.try_emplace({line.transaction_id, *line.relation_id}, entries.size());
        if (added) entries.push_back(Entry{line.transaction_id, *line.relation_id, line.date, Decimal(), false, false});
        Entry& e = entries[it->second];
        if (!e.overflowed) {
            if (auto next = e.sum.add(line.amount)) {
                e.sum = *next;
            } else {
                e.overflowed = true;  // a total that does not fit is left out
            }
        }
        if (!e.has_invoice_key && invoice_key(line)) e.has_invoice_key = true;
    }

    // Pointers are fine from here on: `entries` gets no more additions.
    std::map<std::pair<std::string, std::string>, std::vector<const Entry*>> groups;
    for (const auto& e : entries) {
        // Lines that cancel out say nothing about the amount booked; zero totals would put all
        // such bookings of a relation in one group.
        if (e.overflowed || e.sum.is_zero()) continue;
        groups[{e.relation_id, e.sum.normalized().to_string()}].push_back(&e);
    }
    std::unordered_set<std::int64_t> reported;
    // Reports `self` only, so each pair is offered twice with the roles swapped. A transaction is
    // reported once, with the first partner that reaches this point. For open bookings on days 1,
    // 8 and 11, the third is reported against the first at 10 days, although the second is nearer.
    const auto consider = [&](const Entry& self, const Entry& other, std::int64_t days) {
        if (!open.contains(self.transaction_id) || duplicate_invoice_ids.contains(self.transaction_id)) return;
        if (!reported.insert(self.transaction_id).second) return;
        out.push_back(PossibleDuplicate{self.transaction_id, self.relation_id, self.sum, other.transaction_id, days});
    };
    for (auto& [key, group] : groups) {
        std::sort(group.begin(), group.end(), [](const Entry* a, const Entry* b) {
            // The id breaks ties between equal dates, so the outcome does not depend on the order
            // of the input.
            if (a->date != b->date) return a->date < b->date;
            return a->transaction_id < b->transaction_id;
        });
        for (std::size_t i = 0; i < group.size(); ++i) {
            for (std::size_t j = i + 1; j < group.size(); ++j) {
                const Entry& a = *group[i];
                const Entry& b = *group[j];
                const std::int64_t days =
                    (std::chrono::sys_days(b.date) - std::chrono::sys_days(a.date)).count();
                // The group is in date order: every later partner is further away still.
                if (days > kMaxDuplicateDays) break;
                // When both carry an invoice key, `duplicate_invoices` has already compared them;
                // different keys mean different invoices.
                if (a.has_invoice_key && b.has_invoice_key) continue;
                consider(a, b, days);
                consider(b, a, days);
            }
        }
    }
}

}  // namespace

std::string_view anomaly_kind_name(const Anomaly& a) {
    // The names are picked by variant index, so they must stay in the order of the alternatives of
    // `Anomaly`.
    static constexpr std::string_view kNames[] = {"amount_outlier", "account_vat_combo", "duplicate_invoice",
                                                  "possible_duplicate"};
    return kNames[a.index()];
}

std::int64_t anomaly_transaction_id(const Anomaly& a) {
    // Compiles only while every alternative has a `transaction_id` member.
    return std::visit([](const auto& v) { return v.transaction_id; }, a);
}

// Repeats the names of `anomaly_kind_name`; a new kind has to be added in both places.
bool is_anomaly_kind(std::string_view kind) {
    return kind == "amount_outlier" || kind == "account_vat_combo" || kind == "duplicate_invoice" ||
           kind == "possible_duplicate";
}

// Expects sorted input. The middle value is returned for an odd count and the mean of the two
// middle ones for an even count: 1, 3, 5, 9 gives 4. An empty list gives zero; none means that the
// arithmetic failed.
std::optional<Decimal> median(const std::vector<Decimal>& sorted) {
    if (sorted.empty()) return Decimal();
    const std::size_t n = sorted.size();
    if (n % 2 == 1) return sorted[n / 2];
    const auto sum = sorted[n / 2 - 1].add(sorted[n / 2]);
    if (!sum) return std::nullopt;
    const auto half = sum->div(Decimal::from_int(2));
    if (!half) return std::nullopt;
    return *half;
}

// One failed subtraction discards the whole result, since a median over part of the values would
// be misleading.
std::optional<std::vector<Decimal>> absolute_deviations(const std::vector<Decimal>& values, const Decimal& center) {
    std::vector<Decimal> out;
    out.reserve(values.size());
    for (const auto& v : values) {
        const auto d = v.sub(center);
        if (!d) return std::nullopt;
        out.push_back(d->abs());
    }
    return out;
}

// Runs the four checks in turn, so the result is grouped by kind. `duplicate_invoices` has to run
// before `possible_duplicates`, which skips the transactions it reported.
std::vector<Anomaly> detect_anomalies(const std::vector<AnomalyLine>& lines,
                                      const std::unordered_set<std::int64_t>& open_transactions) {
    std::vector<Anomaly> out;
    amount_outliers(lines, open_transactions, out);
    account_vat_combos(lines, open_transactions, out);
    std::unordered_set<std::int64_t> duplicate_invoice_ids;
    duplicate_invoices(lines, open_transactions, out, duplicate_invoice_ids);
    possible_duplicates(lines, open_transactions, duplicate_invoice_ids, out);
    return out;
}

}  // namespace vorandel::api::anomaly
