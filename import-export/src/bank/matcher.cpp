#include "vorandel/import_export/bank/matcher.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorandel/ledger/text.hpp"

namespace vorandel::bank {

namespace {

std::string lower(std::string_view s) { return unicode_lower(s); }

// A payment reference as it is compared: lower case, without the blanks it is often
// written with in groups ("1234 5678 9012 3456").
std::string reference_key(std::string_view s) {
    std::string out = lower(s);
    std::erase_if(out, [](char c) { return c == ' ' || c == '\t'; });
    return out;
}

bool like_match(std::string_view pattern_in, std::string_view text_in) {
    const auto pattern = lower(pattern_in);
    const auto text = lower(text_in);
    std::vector<std::string_view> parts;
    std::string_view rest = pattern;
    for (;;) {
        const auto p = rest.find('%');
        parts.push_back(rest.substr(0, p));
        if (p == std::string_view::npos) break;
        rest.remove_prefix(p + 1);
    }
    if (parts.size() == 1) return text == pattern;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto part = parts[i];
        if (part.empty()) continue;
        if (i == 0) {
            if (!std::string_view(text).starts_with(part)) return false;
            pos = part.size();
        } else if (i == parts.size() - 1) {
            const std::string_view tail = std::string_view(text).substr(pos);
            if (!tail.ends_with(part)) return false;
        } else {
            const auto found = text.find(part, pos);
            if (found == std::string::npos) return false;
            pos = found + part.size();
        }
    }
    return true;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

bool bank_regex_is_valid(std::string_view pattern, std::string* error) {
    RE2::Options opts;
    opts.set_log_errors(false);
    const RE2 re("(?i)" + std::string(pattern), opts);
    if (!re.ok() && error != nullptr) *error = re.error();
    return re.ok();
}

bool match_bank_rule_pattern(std::string_view mode, std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return true;
    if (mode == "regex") {
        RE2::Options opts;
        opts.set_log_errors(false);
        const RE2 re("(?i)" + std::string(pattern), opts);
        if (!re.ok()) return false;
        return RE2::PartialMatch(text, re);
    }
    return like_match(pattern, text);
}

namespace {

// The relations' names in lower case, arranged once so that a line's counterparty name
// finds the first relation (in the order given) whose name holds it or is held in it at
// a cost that follows the line's name, not the number of relations:
// - the names held in it: a trie of the names, walked from every place of the line's name;
// - the names that hold it: every suffix of every name, sorted, so that those that start
//   with the line's name stand together, and a tree of minima that gives the first
//   relation among any run of them.
class RelationNames {
public:
    explicit RelationNames(const std::vector<MatchRelation>& relations) {
        names_.reserve(relations.size());
        std::size_t letters = 0;
        for (const auto& rel : relations) {
            names_.push_back(lower(rel.name));
            letters += names_.back().size();
        }
        children_.reserve(letters);
        suffixes_.reserve(letters);
        ends_.push_back(kNone);  // the trie's root, the empty name
        for (std::uint32_t i = 0; i < names_.size(); ++i) {
            const std::string& name = names_[i];
            if (relations[i].name.empty()) continue;
            std::uint32_t node = 0;
            for (const char c : name) {
                const auto next = static_cast<std::uint32_t>(ends_.size());
                const auto [child, fresh] = children_.try_emplace(edge(node, c), next);
                if (fresh) ends_.push_back(kNone);
                node = child->second;
            }
            ends_[node] = std::min(ends_[node], i);
            for (std::uint32_t from = 0; from < name.size(); ++from) suffixes_.push_back({i, from});
        }
        std::sort(suffixes_.begin(), suffixes_.end(),
                  [&](const Suffix& a, const Suffix& b) { return text(a) < text(b); });
        // Leaves at size() .. 2 * size() - 1, each inner node the smaller of its two.
        minima_.resize(2 * suffixes_.size());
        for (std::size_t k = 0; k < suffixes_.size(); ++k) minima_[suffixes_.size() + k] = suffixes_[k].relation;
        for (std::size_t k = suffixes_.size(); k-- > 1;) minima_[k] = std::min(minima_[2 * k], minima_[2 * k + 1]);
    }

    // The first relation whose name holds `name` (in lower case) or is held in it; none for
    // an empty name or where no name does.
    [[nodiscard]] std::optional<std::size_t> first_match(std::string_view name) const {
        if (name.empty()) return std::nullopt;
        const std::uint32_t first = std::min(first_held_in(name), first_holding(name));
        if (first == kNone) return std::nullopt;
        return first;
    }

private:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    struct Suffix {
        std::uint32_t relation;
        std::uint32_t from;
    };

    static std::uint64_t edge(std::uint32_t node, char c) {
        return (std::uint64_t{node} << 8) | static_cast<unsigned char>(c);
    }
    [[nodiscard]] std::string_view text(const Suffix& s) const {
        return std::string_view(names_[s.relation]).substr(s.from);
    }

    // The first relation whose whole name stands somewhere in `name`.
    [[nodiscard]] std::uint32_t first_held_in(std::string_view name) const {
        std::uint32_t first = kNone;
        for (std::size_t from = 0; from < name.size(); ++from) {
            std::uint32_t node = 0;
            for (std::size_t at = from; at < name.size(); ++at) {
                const auto child = children_.find(edge(node, name[at]));
                if (child == children_.end()) break;
                node = child->second;
                first = std::min(first, ends_[node]);
            }
        }
        return first;
    }

    // The first relation whose name holds `name`: a suffix of it starts with `name`.
    [[nodiscard]] std::uint32_t first_holding(std::string_view name) const {
        const auto from = std::lower_bound(suffixes_.begin(), suffixes_.end(), name,
                                           [&](const Suffix& s, std::string_view n) { return text(s) < n; });
        const auto to = std::partition_point(from, suffixes_.end(),
                                             [&](const Suffix& s) { return text(s).starts_with(name); });
        std::uint32_t first = kNone;
        std::size_t lo = static_cast<std::size_t>(from - suffixes_.begin()) + suffixes_.size();
        std::size_t hi = static_cast<std::size_t>(to - suffixes_.begin()) + suffixes_.size();
        for (; lo < hi; lo /= 2, hi /= 2) {
            if (lo % 2 == 1) first = std::min(first, minima_[lo++]);
            if (hi % 2 == 1) first = std::min(first, minima_[--hi]);
        }
        return first;
    }

    std::vector<std::string> names_;
    std::unordered_map<std::uint64_t, std::uint32_t> children_;  // the trie's edges: node and byte
    std::vector<std::uint32_t> ends_;                            // per trie node: the first name ending there
    std::vector<Suffix> suffixes_;                               // sorted by their text
    std::vector<std::uint32_t> minima_;                          // over the suffixes' relations
};

void suggest_one(BankEntry& e, const std::vector<MatchRelation>& relations,
                 const std::unordered_map<std::string_view, const MatchRelation*>& relation_by_iban,
                 const RelationNames& relation_names, const std::vector<MatchTemplate>& templates,
                 const std::vector<BankMatchRule>& rules, std::string_view default_debit_account,
                 std::string_view default_credit_account) {
    const bool credit = e.credit_debit == CreditDebit::Credit;
    const std::string iban = e.counterparty_iban.value_or("");
    const std::string name = e.counterparty_name.value_or("");
    const Decimal magnitude = e.amount.abs();

    // 1. Rules, first applying one wins.
    for (const auto& r : rules) {
        if (!(r.direction == "any" || (r.direction == "credit" && credit) || (r.direction == "debit" && !credit))) {
            continue;
        }
        const auto pattern_ok = [&](const std::optional<std::string>& p, std::string_view text) {
            return !p || match_bank_rule_pattern(r.match_mode, *p, text);
        };
        if (!pattern_ok(r.counterparty_iban_pattern, iban) || !pattern_ok(r.counterparty_name_pattern, name) ||
            !pattern_ok(r.description_pattern, e.description)) {
            continue;
        }
        if (r.amount_min && magnitude < *r.amount_min) continue;
        if (r.amount_max && magnitude > *r.amount_max) continue;
        e.matched_account_id = r.target_account_id;
        if (r.target_relation_id) e.matched_relation_id = r.target_relation_id;
        e.match_confidence = r.confidence_override;
        break;
    }

    // 2. Relation by IBAN.
    if (e.counterparty_iban) {
        if (const auto it = relation_by_iban.find(*e.counterparty_iban); it != relation_by_iban.end()) {
            e.matched_relation_id = it->second->id;
            e.match_confidence = std::max(e.match_confidence, kConfidenceRelationIban);
        }
    }

    // 3. Relation by name: the first whose name holds the line's or is held in it. Empty
    // names on either side match nothing.
    if (!e.matched_relation_id && e.counterparty_name && !e.counterparty_name->empty()) {
        if (const auto found = relation_names.first_match(lower(*e.counterparty_name))) {
            e.matched_relation_id = relations[*found].id;
            e.match_confidence = kConfidenceRelationName;
        }
    }

    // 4. Booking templates.
    for (const auto& t : templates) {
        if (t.match_iban && (!e.counterparty_iban || *e.counterparty_iban != *t.match_iban)) continue;
        if (t.match_name_contains &&
            (!e.counterparty_name || !contains(lower(*e.counterparty_name), lower(*t.match_name_contains)))) {
            continue;
        }
        if (t.match_description_contains && !contains(lower(e.description), lower(*t.match_description_contains))) {
            continue;
        }
        e.matched_account_id = t.account_id;
        if (!e.matched_relation_id && t.relation_id) e.matched_relation_id = t.relation_id;
        e.match_confidence = std::max(e.match_confidence, kConfidenceTemplate);
        break;
    }

    // 5. Default account.
    if (!e.matched_account_id) {
        e.matched_account_id = std::string(credit ? default_credit_account : default_debit_account);
        e.match_confidence = std::max(e.match_confidence, kConfidenceDefault);
    }
}

using ItemsByRelation = std::unordered_map<std::string_view, std::vector<const MatchOpenItem*>>;
using ItemsByReference = std::unordered_map<std::string, std::vector<const MatchOpenItem*>>;

void match_one_open_item(BankEntry& e, const ItemsByRelation& by_relation, const ItemsByReference& by_reference_key) {
    static const std::vector<const MatchOpenItem*> none;
    const auto cent = Decimal::parse("0.01").value();
    // The payment reference the payer gave (a Dutch "betalingskenmerk", an RF, QR or ESR
    // reference) names its invoice: the one open item that carries it, of the line's
    // relation or, where no relation was found, of any relation, which it then names.
    if (const auto ref = e.reference ? reference_key(*e.reference) : std::string(); !ref.empty()) {
        std::vector<const MatchOpenItem*> by_reference;
        const auto found = by_reference_key.find(ref);
        for (const auto* item : found == by_reference_key.end() ? none : found->second) {
            if (e.matched_relation_id && item->relation_id != *e.matched_relation_id) continue;
            by_reference.push_back(item);
        }
        if (by_reference.size() == 1) {
            const auto& item = *by_reference.front();
            if (!e.matched_relation_id) e.matched_relation_id = item.relation_id;
            e.matched_invoice_ref = item.invoice_ref;
            e.match_open_item_reason = "Betalingskenmerk van factuur " + item.invoice_ref;
            e.match_confidence = std::max(e.match_confidence, kConfidenceInvoiceInText);
            return;
        }
    }
    if (!e.matched_relation_id) return;
    const auto own = by_relation.find(*e.matched_relation_id);
    if (own == by_relation.end()) return;
    const std::vector<const MatchOpenItem*>& candidates = own->second;
    const auto description = lower(e.description);
    std::vector<const MatchOpenItem*> by_text;
    for (const auto* c : candidates) {
        if (!c->invoice_ref.empty() && contains(description, lower(c->invoice_ref))) by_text.push_back(c);
    }
    if (by_text.size() == 1) {
        e.matched_invoice_ref = by_text.front()->invoice_ref;
        e.match_open_item_reason = "Factuur " + by_text.front()->invoice_ref + " in omschrijving";
        e.match_confidence = std::max(e.match_confidence, kConfidenceInvoiceInText);
        return;
    }
    const Decimal magnitude = e.amount.abs();
    std::vector<const MatchOpenItem*> by_amount;
    for (const auto* c : candidates) {
        auto diff = c->open_amount.sub(magnitude);
        if (diff && diff->abs() < cent) by_amount.push_back(c);
    }
    if (by_amount.size() == 1) {
        e.matched_invoice_ref = by_amount.front()->invoice_ref;
        e.match_open_item_reason = "Exacte bedrag-match op factuur " + by_amount.front()->invoice_ref;
        e.match_confidence = std::max(e.match_confidence, kConfidenceSingleAmount);
    } else if (by_amount.size() > 1) {
        e.match_open_item_reason =
            "Meerdere openstaande posten met bedrag " + e.amount.to_string() + " \u2014 handmatig kiezen";
    }
}

// What every entry compares with, prepared once: the first relation of each IBAN.
void index_relations(const std::vector<MatchRelation>& relations,
                     std::unordered_map<std::string_view, const MatchRelation*>& relation_by_iban) {
    for (const auto& rel : relations) {
        for (const auto& iban : rel.ibans) relation_by_iban.try_emplace(iban, &rel);
    }
}

// The items by relation and by reference, each in the order given, so that an entry looks
// at its own candidates only.
void index_open_items(const std::vector<MatchOpenItem>& open_items, ItemsByRelation& by_relation,
                      ItemsByReference& by_reference_key) {
    for (const auto& item : open_items) {
        by_relation[item.relation_id].push_back(&item);
        by_reference_key[reference_key(item.invoice_ref)].push_back(&item);
    }
}

}  // namespace

void suggest_bank_entry_matches(std::vector<BankEntry>& entries, const std::vector<MatchRelation>& relations,
                                const std::vector<MatchTemplate>& templates, const std::vector<BankMatchRule>& rules,
                                std::string_view default_debit_account, std::string_view default_credit_account) {
    std::unordered_map<std::string_view, const MatchRelation*> relation_by_iban;
    index_relations(relations, relation_by_iban);
    const RelationNames relation_names(relations);
    for (auto& e : entries) {
        suggest_one(e, relations, relation_by_iban, relation_names, templates, rules, default_debit_account,
                    default_credit_account);
    }
}

void match_entries_to_open_items(std::vector<BankEntry>& entries, const std::vector<MatchOpenItem>& open_items) {
    if (entries.empty() || open_items.empty()) return;
    ItemsByRelation by_relation;
    ItemsByReference by_reference_key;
    index_open_items(open_items, by_relation, by_reference_key);
    for (auto& e : entries) match_one_open_item(e, by_relation, by_reference_key);
}

struct BankLineMatcher::Prepared {
    explicit Prepared(MatchInputs in) : inputs(std::move(in)), relation_names(inputs.relations) {}
    MatchInputs inputs;
    std::unordered_map<std::string_view, const MatchRelation*> relation_by_iban;
    RelationNames relation_names;
    ItemsByRelation by_relation;
    ItemsByReference by_reference_key;
};

BankLineMatcher::BankLineMatcher(MatchInputs inputs) : prepared_(std::make_unique<Prepared>(std::move(inputs))) {
    auto& p = *prepared_;
    index_relations(p.inputs.relations, p.relation_by_iban);
    index_open_items(p.inputs.open_items, p.by_relation, p.by_reference_key);
}

BankLineMatcher::~BankLineMatcher() = default;

void BankLineMatcher::match(BankEntry& entry) const {
    const auto& p = *prepared_;
    suggest_one(entry, p.inputs.relations, p.relation_by_iban, p.relation_names, p.inputs.templates, p.inputs.rules,
                p.inputs.default_debit_account, p.inputs.default_credit_account);
    if (!p.inputs.open_items.empty()) match_one_open_item(entry, p.by_relation, p.by_reference_key);
}

}  // namespace vorandel::bank
