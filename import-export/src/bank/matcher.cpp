#include "vorandel/import_export/bank/matcher.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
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

void suggest_one(BankEntry& e, const std::vector<MatchRelation>& relations,
                 const std::unordered_map<std::string_view, const MatchRelation*>& relation_by_iban,
                 const std::vector<std::string>& relation_names, const std::vector<MatchTemplate>& templates,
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

    // 3. Relation by name. Empty names on either side match nothing.
    if (!e.matched_relation_id && e.counterparty_name && !e.counterparty_name->empty()) {
        const auto entry_name = lower(*e.counterparty_name);
        for (std::size_t i = 0; i < relations.size(); ++i) {
            if (relations[i].name.empty()) continue;
            const std::string& rel_name = relation_names[i];
            if (contains(rel_name, entry_name) || contains(entry_name, rel_name)) {
                e.matched_relation_id = relations[i].id;
                e.match_confidence = kConfidenceRelationName;
                break;
            }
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

// What every entry compares with, prepared once: the first relation of each IBAN and the
// relations' names in lower case.
void index_relations(const std::vector<MatchRelation>& relations,
                     std::unordered_map<std::string_view, const MatchRelation*>& relation_by_iban,
                     std::vector<std::string>& relation_names) {
    relation_names.reserve(relations.size());
    for (const auto& rel : relations) {
        for (const auto& iban : rel.ibans) relation_by_iban.try_emplace(iban, &rel);
        relation_names.push_back(lower(rel.name));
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
    std::vector<std::string> relation_names;
    index_relations(relations, relation_by_iban, relation_names);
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
    MatchInputs inputs;
    std::unordered_map<std::string_view, const MatchRelation*> relation_by_iban;
    std::vector<std::string> relation_names;
    ItemsByRelation by_relation;
    ItemsByReference by_reference_key;
};

BankLineMatcher::BankLineMatcher(MatchInputs inputs) : prepared_(std::make_unique<Prepared>()) {
    auto& p = *prepared_;
    p.inputs = std::move(inputs);
    index_relations(p.inputs.relations, p.relation_by_iban, p.relation_names);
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
