// Box mapping of the turnover-tax return: the default table, the mapping that fits a
// chart on the Dutch decimal numbering, and the company's rows.

#include "vorandel/api/vat/box_mapping.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <exception>

#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::vat {

const BoxMapping& default_box_mapping() {
    static const BoxMapping mapping = {
        {"r1a_revenue", {"80002", "80012", "80015", "80075", "80082", "80092"}},
        {"r1a_vat", {"15020", std::string(kMarginVatAccount)}},
        {"r1b_revenue", {"80001", "80011"}},
        {"r1b_vat", {"15010"}},
        {"r1e_revenue", {"80000", "80003", "80004", "80010"}},
        {"r2a_vat", {"15200"}},
        {"r3a_revenue", {"80003"}},
        {"r3b_revenue", {"80004"}},
        {"r3c_vat", {"15250"}},
        {"r3d_vat", {"15260"}},
        {"r5b_vat", {"15220"}},
        {"r5d_kor", {"15255", "15500"}},
        {"r5ef_estimate", {"15550", "15560"}},
        {"rc", {"15620"}},
        {"afdracht", {"15690"}},
    };
    return mapping;
}

namespace {

// The box of a revenue account (class 8 of the decimal chart) by its VAT code; none for
// exempt revenue or a code that is not a sales code.
std::optional<std::string_view> revenue_box(const ChartAccountVat& account) {
    if (!account.default_vat_code) return std::nullopt;
    const std::string_view code = *account.default_vat_code;
    if (code == "21uit") return "r1a_revenue";
    if (code == "9uit") return "r1b_revenue";
    // Sales whose VAT the customer owes go in 1e with the zero-rated ones.
    if (code == "verlegd") return "r1e_revenue";
    if (code == "0uit") {
        if (account.id == "80004") return "r3a_revenue";  // export outside the EU
        if (account.id == "80003") return "r3b_revenue";  // supplies to EU businesses
        return "r1e_revenue";
    }
    return std::nullopt;
}

// The standard VAT accounts of the decimal chart and their boxes.
struct StandardVatAccount {
    std::string_view id;
    std::string_view rubriek;
};
constexpr StandardVatAccount kStandardVatAccounts[] = {
    {"15010", "r1a_vat"},            // VAT owed, standard rate
    {kMarginVatAccount, "r1a_vat"},  // VAT owed on the margin of second-hand goods
    {"15020", "r1b_vat"},            // VAT owed, reduced rate
    {"15200", "r5b_vat"},            // input VAT, standard rate
    {"15220", "r5b_vat"},            // input VAT, reduced rate
    {"15620", "r2a_vat"},            // VAT owed on reverse-charged domestic purchases
    {"15630", "r4b_vat"},            // VAT owed on acquisitions from EU countries
    {"15690", "afdracht"},           // the settlement with the tax office
};

// Purchases from EU countries: the base of box 4b.
constexpr std::string_view kEuPurchasesAccount = "40050";

// One row per account of the rubriek, each with `description`; throws on a refused row.
void insert_rubriek_rows(SQLite::Database& db, const std::string& company_id, const std::string& rubriek,
                         const std::vector<std::string>& account_ids, const std::string& description) {
    for (const auto& account : account_ids) {
        storage::CachedStatement ins(db,
                                     "INSERT INTO ob_rubriek_mapping (company_id, rubriek, account_id, description) "
                                     "VALUES (?1, ?2, ?3, ?4)");
        ins->bind(1, company_id);
        ins->bind(2, rubriek);
        ins->bind(3, account);
        ins->bind(4, description);
        ins->exec();
    }
}

}  // namespace

BoxMapping box_mapping_for_chart(const std::vector<ChartAccountVat>& accounts) {
    BoxMapping mapping;
    for (const auto& account : accounts) {
        // Class 8 tells sales from purchases: a reverse-charged purchase account carries
        // "verlegd" as well, but belongs in no revenue box.
        const bool revenue = account.account_type == "ProfitLoss" && account.id.starts_with('8');
        if (revenue) {
            if (const auto box = revenue_box(account)) mapping[std::string(*box)].emplace_back(account.id);
        } else if (account.id == kEuPurchasesAccount) {
            mapping["r4b_revenue"].emplace_back(account.id);
        }
    }
    // The standard VAT accounts are in their boxes whether the chart has them or not, so
    // that one the bookkeeper adds later under its standard number is filed.
    for (const auto& vat : kStandardVatAccounts) mapping[std::string(vat.rubriek)].emplace_back(vat.id);
    for (auto& [rubriek, ids] : mapping) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    return mapping;
}

Result<std::size_t> store_box_mapping_if_none(SQLite::Database& db, const std::string& company_id,
                                              const BoxMapping& mapping) {
    try {
        {
            storage::CachedStatement has(db, "SELECT 1 FROM ob_rubriek_mapping WHERE company_id = ?1 LIMIT 1");
            has->bind(1, company_id);
            if (has->executeStep()) return 0;
        }
        std::size_t stored = 0;
        for (const auto& [rubriek, account_ids] : mapping) {
            insert_rubriek_rows(db, company_id, rubriek, account_ids, "");
            stored += account_ids.size();
        }
        return stored;
    } catch (const std::exception& e) {
        return fail(storage::storage_error_from(e));
    }
}

Result<std::vector<ObMappingItem>> list_ob_rubriek_mapping(storage::Pool& pool, const std::string& company_id) {
    return storage::with_connection<std::vector<ObMappingItem>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<ObMappingItem>> {
            storage::CachedStatement q(db,
                                       "SELECT rubriek, account_id, description FROM ob_rubriek_mapping "
                                       "WHERE company_id = ?1 ORDER BY rubriek, account_id");
            q->bind(1, company_id);
            std::vector<ObMappingItem> items;
            while (q->executeStep()) {
                std::string rubriek = q->getColumn(0).getString();
                if (items.empty() || items.back().rubriek != rubriek) {
                    // The first row of a rubriek (its smallest account id) gives the description.
                    items.push_back(ObMappingItem{std::move(rubriek), {}, q->getColumn(2).getString()});
                }
                items.back().account_ids.push_back(q->getColumn(1).getString());
            }
            return items;
        });
}

Result<void> save_ob_rubriek_mapping(storage::Pool& pool, const std::string& company_id, const std::string& rubriek,
                                     const std::vector<std::string>& account_ids, const std::string& description) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        {
            storage::CachedStatement del(db, "DELETE FROM ob_rubriek_mapping WHERE company_id = ?1 AND rubriek = ?2");
            del->bind(1, company_id);
            del->bind(2, rubriek);
            del->exec();
        }
        insert_rubriek_rows(db, company_id, rubriek, account_ids, description);
        return {};
    });
}

Result<BoxMapping> load_box_mapping(storage::Pool& pool, const std::string& company_id) {
    auto own = storage::with_connection<BoxMapping>(pool, [&](SQLite::Database& db) -> Result<BoxMapping> {
        storage::CachedStatement q(db,
                                   "SELECT rubriek, account_id FROM ob_rubriek_mapping WHERE company_id = ?1 "
                                   "ORDER BY rubriek, account_id");
        q->bind(1, company_id);
        BoxMapping mapping;
        while (q->executeStep()) mapping[q->getColumn(0).getString()].push_back(q->getColumn(1).getString());
        return mapping;
    });
    if (!own) return own;
    // A company with rows of its own uses exactly those; the default is never merged in.
    BoxMapping mapping = own->empty() ? default_box_mapping() : std::move(*own);
    // Margin VAT is owed at the standard rate: the account the margin sales book it on
    // is in box 1a whatever the chart, unless the company placed it in a box itself.
    const std::string margin_vat =
        storage::load_setting_or_default(pool, company_id, "margin_vat_account", kMarginVatAccount);
    const bool placed = std::any_of(mapping.begin(), mapping.end(), [&](const auto& rubriek) {
        return std::find(rubriek.second.begin(), rubriek.second.end(), margin_vat) != rubriek.second.end();
    });
    if (!placed) mapping["r1a_vat"].push_back(margin_vat);
    return mapping;
}

}  // namespace vorandel::api::vat
