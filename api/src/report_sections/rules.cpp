// RGS prefixes, description keywords, suggestion rules and the mapping suggestions.

#include "vorandel/api/report_sections/rules.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <tuple>
#include <unordered_map>

#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::report_sections {

// Account data is turned into a proposed annual report section by way of label text: the constant
// tables and the stored rules yield a label, which is then looked up in lower case among the
// company's own sections. suggest_mappings first reads sections, accounts and rules, then decides
// per account in memory and writes nothing. The RGS code is tried before the category, and the
// category before the number rules. The keyword table takes no part in that path; it serves
// classify_by_keywords and the assignment of unmapped accounts.
const std::array<RgsSectionPrefix, 23> RGS_SECTION_PREFIXES = {{
    {"BMvaMva", "Materiele vaste activa"},
    {"BVrd", "Voorraden"},
    {"BVorHad", "Handelsdebiteuren"},
    {"BVorOva", "Overlopende activa"},
    {"BLimBan", "Liquide middelen"},
    {"BLimKas", "Liquide middelen"},
    {"BEivKap", "Eigen vermogen"},
    {"BLasLan", "Langlopende schulden"},
    {"BSchCre", "Handelscrediteuren"},
    {"BSchBep", "Belastingen en premies sociale verzekeringen"},
    {"BSchOva", "Overige schulden en overlopende passiva"},
    {"WOmzNet", "Netto-omzet"},
    {"WKpr", "Kostprijs van de omzet"},
    {"WAfs", "Afschrijvingen"},
    {"WHui", "Huisvestingskosten"},
    {"WKaa", "Administratie- en advieskosten"},
    {"WKas", "Kantoorkosten"},
    {"WVkk", "Verkoopkosten"},
    {"WAkpAko", "Algemene kosten"},
    {"WAko", "Algemene kosten"},
    {"WBed", "Vervoerskosten"},
    {"WFbeRba", "Financiele baten"},
    {"WFlsRla", "Financiele lasten"},
}};

// Row order is precedence, and keywords match anywhere inside the text: "autoverzekering" contains
// both "auto" and "verzekering", and goes to Vervoerskosten because that row comes before Algemene
// kosten. Keywords must be written in lower case, since only the description is lowered before the
// search.
const std::array<SectionKeywordRule, 9> SECTION_KEYWORD_RULES = {{
    {"Financiele baten", {"rentebaten", "rente ontvangen", "rente-opbrengsten"}},
    {"Financiele lasten", {"rentelasten", "rente betaald", "bankkosten", "bankrente", "rente verschuldigd"}},
    {"Huisvestingskosten",
     {"huur", "bedrijfsruimte", "opslagruimte", "pand", "kantoorruimte", "energie", "stroom", "gas", "water"}},
    {"Administratie- en advieskosten",
     {"accountant", "accountantskosten", "advieskosten", "boekhouder", "notaris", "juridisch advies"}},
    {"Vervoerskosten",
     {"kilometer", "kilometers", "brandstof", "benzine", "diesel", "auto", "leaseauto", "vervoer", "reiskosten",
      "parkeer", "ov-kosten", "openbaar vervoer"}},
    {"Verkoopkosten", {"reclame", "marketing", "advertenties", "beurs", "representatie", "verkoopbevordering"}},
    {"Kantoorkosten", {"telefoon", "internet", "abonnementen", "porto", "drukwerk", "kantoorbenodigdheden", "office"}},
    {"Afschrijvingen", {"afschrijving", "afschrijvingen"}},
    {"Algemene kosten", {"verzekering", "assurantie", "polis"}},
}};

// The longest matching prefix wins, so a finer row can be added beside a broader one wherever it
// stands in the table. The match is case-sensitive and needs the whole prefix: "BVorHadX" gives
// Handelsdebiteuren, while "BVor" alone gives nothing.
std::optional<std::string_view> rgs_section_label(std::string_view code) {
    const RgsSectionPrefix* best = nullptr;
    for (const auto& row : RGS_SECTION_PREFIXES) {
        if (!code.starts_with(row.prefix)) continue;
        if (best == nullptr || row.prefix.size() > best->prefix.size()) best = &row;
    }
    if (best == nullptr) return std::nullopt;
    return best->label;
}

// Stops at the first rule with a hit, so table order counts and the position in the text does not:
// "Porto en reclame" returns Verkoopkosten with "reclame", although "porto" comes first in the
// description.
std::optional<KeywordMatch> classify_by_keywords(std::string_view description) {
    if (description.empty()) return std::nullopt;
    const std::string lowered = unicode_lower(description);
    for (const auto& rule : SECTION_KEYWORD_RULES) {
        for (auto keyword : rule.keywords) {
            if (lowered.find(keyword) != std::string::npos) return KeywordMatch{rule.label, keyword};
        }
    }
    return std::nullopt;
}

// Takes an open database so that a caller already inside a transaction, such as
// auto_assign_mappings, reads the rules within it. Global rules apply to every company, whatever
// their company_id holds.
std::vector<SuggestionRule> read_suggestion_rules(SQLite::Database& db, const std::string& company_id) {
    storage::CachedStatement q(db,
                               "SELECT scope, prefix, account_type, section_label, priority "
                               "FROM account_suggestion_rules WHERE scope = 'global' OR company_id = ?1");
    q->bind(1, company_id);
    std::vector<SuggestionRule> out;
    while (q->executeStep()) {
        out.push_back(SuggestionRule{q->getColumn(0).getString(), q->getColumn(1).getString(),
                                     q->getColumn(2).getString(), q->getColumn(3).getString(),
                                     q->getColumn(4).getInt64()});
    }
    return out;
}

// The same read for callers that hold no connection yet.
Result<std::vector<SuggestionRule>> load_suggestion_rules(storage::Pool& pool, const std::string& company_id) {
    return storage::with_connection<std::vector<SuggestionRule>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<SuggestionRule>> {
            return read_suggestion_rules(db, company_id);
        });
}

// Uses the same visibility as the suggestion rules, global or the company's own, and returns the
// patterns unevaluated.
Result<std::vector<ExclusionRule>> load_exclusion_rules(storage::Pool& pool, const std::string& company_id) {
    return storage::with_connection<std::vector<ExclusionRule>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<ExclusionRule>> {
            storage::CachedStatement q(db,
                                       "SELECT match_type, pattern, target_scope FROM account_exclusion_rules "
                                       "WHERE scope = 'global' OR company_id = ?1");
            q->bind(1, company_id);
            std::vector<ExclusionRule> out;
            while (q->executeStep()) {
                out.push_back(ExclusionRule{q->getColumn(0).getString(), q->getColumn(1).getString(),
                                            q->getColumn(2).getString()});
            }
            return out;
        });
}

// Returns a pointer into the given vector, valid only while that vector lives unchanged, or null
// when no rule fits.
const SuggestionRule* best_suggestion_rule(const std::vector<SuggestionRule>& rules, std::string_view account_id,
                                           std::string_view account_type) {
    const SuggestionRule* best = nullptr;
    std::tuple<std::size_t, bool, std::int64_t> best_key{};
    for (const auto& rule : rules) {
        if (!account_id.starts_with(rule.prefix)) continue;
        if (rule.account_type != "any" && rule.account_type != account_type) continue;
        // Compared from left to right: prefix length, then company over global, then priority. For
        // account 4010, a global rule with prefix "401" therefore beats a company rule with prefix
        // "40", whatever their priorities.
        const std::tuple<std::size_t, bool, std::int64_t> key{rule.prefix.size(), rule.scope == "company",
                                                              rule.priority};
        // The null test lets the first fitting rule in even if its key is below the zero key, as
        // with an empty prefix, global scope and a negative priority. On equal keys the later rule
        // wins.
        if (best == nullptr || key >= best_key) {
            best = &rule;
            best_key = key;
        }
    }
    return best;
}

namespace {

// Keeps the label as stored for display, because the index key is its lower-case form.
struct IndexedSection {
    std::int64_t id = 0;
    std::string label;
};
using SectionIndex = std::unordered_map<std::string, IndexedSection>;

struct AccountRow {
    std::string id;
    std::string account_type;
    std::optional<std::string> category;
    std::optional<std::string> rgs_code;
};

// Only NULL becomes nullopt; an empty text stays a value, which is why suggest_for also tests for
// empty after trimming.
std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

// The first test that places the account, if any.
std::optional<SectionSuggestion> suggest_for(const AccountRow& account, const SectionIndex& sections,
                                             const std::vector<SuggestionRule>& rules) {
    // Null means the company has no section with that label, and the caller then falls through to
    // the next test instead of giving up.
    auto find = [&](std::string_view label) -> const IndexedSection* {
        auto it = sections.find(unicode_lower(label));
        return it == sections.end() ? nullptr : &it->second;
    };
    if (account.rgs_code) {
        const std::string_view code = trim_unicode_space(*account.rgs_code);
        if (!code.empty()) {
            if (auto label = rgs_section_label(code)) {
                if (const auto* s = find(*label)) {
                    std::string reason = "RGS ";
                    reason.append(code);
                    reason += " \u2192 " + s->label;
                    return SectionSuggestion{s->id, s->label, "high", std::move(reason)};
                }
            }
        }
    }
    // The category text itself serves as the section label, so it places the account only when it
    // equals a section label apart from case and outer spaces.
    if (account.category) {
        const std::string_view category = trim_unicode_space(*account.category);
        if (!category.empty()) {
            if (const auto* s = find(category)) {
                std::string reason = "Categorie '";
                reason.append(category);
                reason += "'";
                return SectionSuggestion{s->id, s->label, "medium", std::move(reason)};
            }
        }
    }
    // Only the single best rule is tried: if its label names no section, a weaker rule is not
    // consulted and the account gets no suggestion.
    if (const auto* rule = best_suggestion_rule(rules, account.id, account.account_type)) {
        if (const auto* s = find(rule->section_label)) {
            // A company's own rule counts as medium confidence and a global one as low, both below
            // the high given to an RGS match.
            return SectionSuggestion{s->id, s->label, rule->scope == "company" ? "medium" : "low",
                                     "Prefix '" + rule->prefix + "' \u2192 " + s->label + " (" + rule->scope + ")"};
        }
    }
    return std::nullopt;
}

}  // namespace

// Existing mappings are not read, so accounts that already have a section receive suggestions too.
// The result follows account id order and leaves out accounts that no test places.
Result<std::vector<std::pair<std::string, SectionSuggestion>>> suggest_mappings(storage::Pool& pool,
                                                                                const std::string& company_id) {
    SectionIndex sections;
    std::vector<AccountRow> accounts;
    auto read = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        {
            storage::CachedStatement q(db, "SELECT id, label FROM annual_report_sections WHERE company_id = ?1");
            q->bind(1, company_id);
            while (q->executeStep()) {
                std::string label = q->getColumn(1).getString();
                // The first section read keeps a label that several share.
                sections.try_emplace(unicode_lower(label), IndexedSection{q->getColumn(0).getInt64(), label});
            }
        }
        storage::CachedStatement q(db,
                                   "SELECT id, description, account_type, category, rgs_code FROM ledger_accounts "
                                   "WHERE company_id = ?1 ORDER BY id");
        q->bind(1, company_id);
        while (q->executeStep()) {
            accounts.push_back(AccountRow{q->getColumn("id").getString(), q->getColumn("account_type").getString(),
                                          optional_text(q->getColumn("category")),
                                          optional_text(q->getColumn("rgs_code"))});
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());
    auto rules = load_suggestion_rules(pool, company_id);
    if (!rules) return std::unexpected(rules.error());

    std::vector<std::pair<std::string, SectionSuggestion>> out;
    // Without sections no label can resolve, so the answer is an empty list and not an error,
    // unlike in auto_assign_mappings.
    if (sections.empty()) return out;
    for (const auto& account : accounts) {
        if (auto suggestion = suggest_for(account, sections, *rules))
            out.emplace_back(account.id, std::move(*suggestion));
    }
    return out;
}

}  // namespace vorandel::api::report_sections
