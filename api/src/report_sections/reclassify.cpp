// Reclassification suggestions and the automatic assignment of unmapped accounts.

#include "vorandel/api/report_sections/reclassify.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <unordered_set>

#include "vorandel/api/reports/folds.hpp"
#include "vorandel/api/report_sections/rules.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::report_sections {
namespace {

// Account numbers bound per statement: well below the smallest variable limit SQLite
// builds have (999), with room for the company and the year.
constexpr std::size_t kAccountsPerStatement = 500;

constexpr std::string_view kNetAmountsSql =
    "SELECT tl.account_id, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amt FROM transaction_lines tl "
    "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
    "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2";

}  // namespace

Result<std::unordered_map<std::string, Decimal>> load_net_amounts_by_account(
    storage::Pool& pool, const std::string& company_id, std::int32_t fiscal_year,
    const std::optional<std::vector<std::string>>& account_ids) {
    using Sums = std::unordered_map<std::string, Decimal>;
    if (account_ids && account_ids->empty()) return Sums{};
    if (!account_ids) {
        return storage::with_connection<Sums>(pool, [&](SQLite::Database& db) -> Result<Sums> {
            storage::CachedStatement q(db, kNetAmountsSql);
            q->bind(1, company_id);
            q->bind(2, fiscal_year);
            return reports::sum_signed_amounts_by_account_from_rows(*q);
        });
    }
    // Each account once, so no account's lines are counted in two chunks.
    std::vector<std::string> wanted;
    {
        std::unordered_set<std::string> seen;
        for (const auto& id : *account_ids) {
            if (seen.insert(id).second) wanted.push_back(id);
        }
    }
    return storage::with_connection<Sums>(pool, [&](SQLite::Database& db) -> Result<Sums> {
        Sums out;
        for (std::size_t start = 0; start < wanted.size(); start += kAccountsPerStatement) {
            const std::size_t count = std::min(kAccountsPerStatement, wanted.size() - start);
            std::string sql(kNetAmountsSql);
            sql += " AND tl.account_id IN (";
            for (std::size_t i = 0; i < count; ++i) {
                if (i > 0) sql += ", ";
                sql += "?" + std::to_string(i + 3);
            }
            sql += ")";
            SQLite::Statement q(db, sql);
            q.bind(1, company_id);
            q.bind(2, fiscal_year);
            for (std::size_t i = 0; i < count; ++i) q.bind(static_cast<int>(i + 3), wanted[start + i]);
            for (auto& [account, sum] : reports::sum_signed_amounts_by_account_from_rows(q)) {
                out.insert_or_assign(account, sum);
            }
        }
        for (const auto& id : wanted) out.try_emplace(id, Decimal{});
        return out;
    });
}

void order_rows_by_net_abs_desc(std::vector<ReclassificationSuggestion>& rows) {
    std::stable_sort(
        rows.begin(), rows.end(),
        [](const ReclassificationSuggestion& a, const ReclassificationSuggestion& b) { return a.net_abs > b.net_abs; });
}

namespace {

struct IndexedSection {
    std::int64_t id = 0;
    std::string label;
    std::string parent;
};

struct CurrentMapping {
    std::int64_t section_id = 0;
    std::string label;
};

struct AccountRow {
    std::string id;
    std::string description;
    std::string account_type;
};

}  // namespace

Result<std::vector<ReclassificationSuggestion>> reclassify_suggestions(storage::Pool& pool,
                                                                       const std::string& company_id,
                                                                       std::int32_t fiscal_year) {
    std::unordered_map<std::string, IndexedSection> sections;
    std::unordered_map<std::string, CurrentMapping> mapped;
    std::vector<AccountRow> accounts;
    auto read = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        {
            storage::CachedStatement q(db,
                                       "SELECT id, label, parent FROM annual_report_sections WHERE company_id = ?1");
            q->bind(1, company_id);
            while (q->executeStep()) {
                std::string label = q->getColumn(1).getString();
                // The first section read keeps a label that several share.
                sections.try_emplace(unicode_lower(label),
                                     IndexedSection{q->getColumn(0).getInt64(), label, q->getColumn(2).getString()});
            }
        }
        {
            storage::CachedStatement q(
                db,
                "SELECT sa.account_id, sa.section_id, s.label FROM annual_report_section_accounts "
                "sa JOIN annual_report_sections s ON s.id = sa.section_id AND s.company_id = "
                "sa.company_id WHERE sa.company_id = ?1");
            q->bind(1, company_id);
            while (q->executeStep()) {
                mapped.insert_or_assign(q->getColumn(0).getString(),
                                        CurrentMapping{q->getColumn(1).getInt64(), q->getColumn(2).getString()});
            }
        }
        storage::CachedStatement q(db,
                                   "SELECT id, description, account_type FROM ledger_accounts WHERE company_id = ?1 "
                                   "ORDER BY id");
        q->bind(1, company_id);
        while (q->executeStep()) {
            accounts.push_back(
                AccountRow{q->getColumn(0).getString(), q->getColumn(1).getString(), q->getColumn(2).getString()});
        }
        return {};
    });
    if (!read) return std::unexpected(read.error());

    std::optional<std::vector<std::string>> ids;
    if (!accounts.empty()) {
        ids.emplace();
        ids->reserve(accounts.size());
        for (const auto& a : accounts) ids->push_back(a.id);
    }
    auto net = load_net_amounts_by_account(pool, company_id, fiscal_year, ids);
    if (!net) return std::unexpected(net.error());

    std::vector<ReclassificationSuggestion> out;
    for (const auto& account : accounts) {
        const auto match = classify_by_keywords(account.description);
        if (!match) continue;
        const auto target = sections.find(unicode_lower(match->label));
        if (target == sections.end()) continue;
        const auto current = mapped.find(account.id);
        if (current != mapped.end() && current->second.section_id == target->second.id) continue;

        ReclassificationSuggestion s;
        s.account_id = account.id;
        s.description = account.description;
        s.account_type = account.account_type;
        if (auto it = net->find(account.id); it != net->end()) s.net_balance = it->second;
        s.net_abs = s.net_balance.abs();
        if (current != mapped.end()) {
            s.current_section_id = current->second.section_id;
            s.current_section_label = current->second.label;
        }
        s.suggested_section_id = target->second.id;
        s.suggested_section_label = target->second.label;
        s.suggested_section_parent = target->second.parent;
        s.matched_keyword = std::string(match->keyword);
        out.push_back(std::move(s));
    }
    order_rows_by_net_abs_desc(out);
    return out;
}

const std::array<std::string_view, 10> ACCOUNT_DIGIT_SECTION_LABELS = {
    "Materiele vaste activa", "Vlottende activa",       "Kortlopende schulden", "Voorraden",   "Overige bedrijfskosten",
    "Lonen en salarissen",    "Overige bedrijfskosten", "Prive-mutaties",       "Netto-omzet", "Eigen vermogen",
};

namespace {

std::optional<std::string> text_or_none(const SQLite::Column& column) {
    if (!column.isText()) return std::nullopt;
    return column.getString();
}

// The labels that may place an unmapped account, in the order they are tried: the RGS
// code's as stored, then that of each keyword rule the description matches (in table
// order), then that of the first digit of the account number.
std::vector<std::string_view> assignment_labels(const std::string& account_id, const std::string& description,
                                                const std::optional<std::string>& rgs_code) {
    std::vector<std::string_view> labels;
    if (rgs_code) {
        if (auto label = rgs_section_label(*rgs_code)) labels.push_back(*label);
    }
    if (!description.empty()) {
        const std::string lowered = unicode_lower(description);
        for (const auto& rule : SECTION_KEYWORD_RULES) {
            const bool matched = std::any_of(rule.keywords.begin(), rule.keywords.end(), [&](std::string_view keyword) {
                return lowered.find(keyword) != std::string::npos;
            });
            if (matched) labels.push_back(rule.label);
        }
    }
    if (!account_id.empty() && account_id.front() >= '0' && account_id.front() <= '9') {
        labels.push_back(ACCOUNT_DIGIT_SECTION_LABELS[static_cast<std::size_t>(account_id.front() - '0')]);
    }
    return labels;
}

struct AssignableSection {
    std::int64_t id = 0;
    std::string parent;
};

// The statement a section belongs to ("balance" or "pl"), by its parent.
std::string_view statement_of_parent(std::string_view parent) {
    if (parent.starts_with("balance_")) return "balance";
    if (parent.starts_with("pl_")) return "pl";
    return {};
}

// The statement an account belongs to by its type; none for a type of neither.
std::string_view statement_of_account_type(std::string_view account_type) {
    if (account_type == "Balance") return "balance";
    if (account_type == "ProfitLoss") return "pl";
    return {};
}

// The section for an unmapped account: the first label whose section lies on the
// account's side (a balance-sheet account never lands in the profit and loss, nor the
// reverse); a label that names no section of the company ends the search unmapped.
std::optional<std::int64_t> assigned_section(const std::vector<std::string_view>& labels,
                                             std::string_view account_type,
                                             const std::unordered_map<std::string, AssignableSection>& sections) {
    const std::string_view side = statement_of_account_type(account_type);
    for (const auto label : labels) {
        const auto section = sections.find(unicode_lower(label));
        if (section == sections.end()) return std::nullopt;
        if (!side.empty() && statement_of_parent(section->second.parent) == side) return section->second.id;
    }
    return std::nullopt;
}

// The last resort for an account that the labels above leave without a section on its
// side (the first-digit labels name sections that a company's template may not have, so
// the purchases, wages and other costs of a chart would stay outside the profit and loss
// and the report's result would not be the books'): the suggestion rule that covers the
// account's number and type, when its label names a section on the account's side.
std::optional<std::int64_t> section_by_rule(const std::vector<SuggestionRule>& rules, const std::string& account_id,
                                            std::string_view account_type,
                                            const std::unordered_map<std::string, AssignableSection>& sections) {
    const std::string_view side = statement_of_account_type(account_type);
    if (side.empty()) return std::nullopt;
    const SuggestionRule* rule = best_suggestion_rule(rules, account_id, account_type);
    if (rule == nullptr) return std::nullopt;
    const auto section = sections.find(unicode_lower(rule->section_label));
    if (section == sections.end() || statement_of_parent(section->second.parent) != side) return std::nullopt;
    return section->second.id;
}

}  // namespace

Result<AutoAssignOutcome> auto_assign_mappings(storage::Pool& pool, const std::string& company_id) {
    // Everything, the reads included, in one write transaction: a mapping made by
    // another request cannot slip in between reading the mapped accounts and the inserts.
    return storage::with_transaction<AutoAssignOutcome>(pool, [&](SQLite::Database& db) -> Result<AutoAssignOutcome> {
        std::unordered_set<std::string> mapped;
        {
            storage::CachedStatement q(db,
                                       "SELECT account_id FROM annual_report_section_accounts WHERE company_id = ?1");
            q->bind(1, company_id);
            while (q->executeStep()) mapped.insert(q->getColumn(0).getString());
        }
        std::unordered_map<std::string, AssignableSection> sections;
        {
            storage::CachedStatement q(db,
                                       "SELECT id, label, parent FROM annual_report_sections WHERE company_id = ?1");
            q->bind(1, company_id);
            // The last section read takes a label that several share.
            while (q->executeStep()) {
                sections.insert_or_assign(unicode_lower(q->getColumn(1).getString()),
                                          AssignableSection{q->getColumn(0).getInt64(), q->getColumn(2).getString()});
            }
        }
        if (sections.empty()) return std::unexpected(CoreError::validation("error.annual_report.no_sections"));
        const std::vector<SuggestionRule> rules = read_suggestion_rules(db, company_id);

        AutoAssignOutcome outcome;
        outcome.skipped_already_mapped = static_cast<std::int64_t>(mapped.size());
        std::vector<std::pair<std::string, std::int64_t>> plan;
        {
            storage::CachedStatement q(db,
                                       "SELECT id, description, account_type, rgs_code FROM ledger_accounts "
                                       "WHERE company_id = ?1 ORDER BY id");
            q->bind(1, company_id);
            while (q->executeStep()) {
                std::string id = q->getColumn(0).getString();
                if (mapped.contains(id)) continue;
                const std::string description = text_or_none(q->getColumn(1)).value_or(std::string());
                const auto labels = assignment_labels(id, description, text_or_none(q->getColumn(3)));
                const std::string account_type = text_or_none(q->getColumn(2)).value_or(std::string());
                auto section = assigned_section(labels, account_type, sections);
                if (!section) section = section_by_rule(rules, id, account_type, sections);
                if (!section) {
                    ++outcome.skipped_no_match;
                    continue;
                }
                plan.emplace_back(std::move(id), *section);
            }
        }
        for (const auto& [account, section] : plan) {
            storage::CachedStatement ins(
                db,
                "INSERT OR IGNORE INTO annual_report_section_accounts (company_id, section_id, "
                "account_id, sort_order) VALUES (?1, ?2, ?3, 0)");
            ins->bind(1, company_id);
            ins->bind(2, section);
            ins->bind(3, account);
            ins->exec();
        }
        outcome.added = static_cast<std::int64_t>(plan.size());
        return outcome;
    });
}

}  // namespace vorandel::api::report_sections
