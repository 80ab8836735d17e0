#pragma once
// The mapping of ledger accounts to the boxes (rubrieken) of the turnover-tax return:
// the company's own rows in ob_rubriek_mapping, or the built-in default mapping when
// the company has none. A company that takes a built-in chart template gets the
// mapping that fits that chart stored as its rows (box_mapping_for_chart).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace SQLite {
class Database;
}  // namespace SQLite

namespace vorandel::api::vat {

// Rubriek -> its account ids, rubrieken in byte order.
using BoxMapping = std::map<std::string, std::vector<std::string>>;

// The account margin sales book their VAT on when the setting margin_vat_account is
// not set.
inline constexpr std::string_view kMarginVatAccount = "15030";

// The built-in mapping of 15 rubrieken (none of box 4); never stored. The margin VAT
// account 15030 is in r1a_vat beside 15020.
const BoxMapping& default_box_mapping();

// One account of a chart as the box rules read it: its number, its type ("Balance" or
// "ProfitLoss") and the VAT code sales or purchases on it carry by default.
struct ChartAccountVat {
    std::string_view id;
    std::string_view account_type;
    std::optional<std::string_view> default_vat_code;
};

// The mapping that fits a chart on the Dutch decimal numbering, from its accounts:
// - revenue (profit-and-loss accounts of class 8) by VAT code: "21uit" in r1a_revenue,
//   "9uit" in r1b_revenue, "verlegd" (reverse-charged sales) in r1e_revenue, "0uit" in
//   r3a_revenue on 80004 (export outside the EU), in r3b_revenue on 80003 (EU), in
//   r1e_revenue on any other account; exempt revenue (no code) and other codes in no box;
// - 40050 (purchases from EU countries), when the chart has it, in r4b_revenue;
// - the standard VAT accounts by number, whether the chart has them or not: 15010 in
//   r1a_vat, 15030 (margin VAT) in r1a_vat, 15020 in r1b_vat, 15620 (reverse-charged VAT owed) in r2a_vat, 15630 (VAT
//   owed on EU acquisitions) in r4b_vat, 15200 and 15220 in r5b_vat, 15690 in afdracht.
// No account of a chart is put in box 4a; a company maps its own there.
// Accounts of a rubriek in byte order, without repeats.
BoxMapping box_mapping_for_chart(const std::vector<ChartAccountVat>& accounts);

// Inside the caller's transaction on `db`: stores `mapping` as the company's rows, one
// per rubriek and account with an empty description, when the company has no row at
// all. A company with rows of its own keeps them untouched. Returns the number of rows
// stored.
Result<std::size_t> store_box_mapping_if_none(SQLite::Database& db, const std::string& company_id,
                                              const BoxMapping& mapping);

// One stored rubriek as listed: accounts in byte order, the description of its first row.
struct ObMappingItem {
    std::string rubriek;
    std::vector<std::string> account_ids;
    std::string description;
};

// The company's stored rubrieken in byte order (empty when it has none: the default is
// not listed).
Result<std::vector<ObMappingItem>> list_ob_rubriek_mapping(storage::Pool& pool, const std::string& company_id);

// Replaces the accounts of one rubriek in one transaction: its rows are deleted and one
// row per account id inserted with `description` on each. An account id given twice
// fails the whole save (unique constraint) and the rubriek keeps its earlier rows. An
// empty list removes the rubriek.
Result<void> save_ob_rubriek_mapping(storage::Pool& pool, const std::string& company_id, const std::string& rubriek,
                                     const std::vector<std::string>& account_ids, const std::string& description);

// The mapping the worksheet works with: the company's rows, or the default mapping when
// it has none; the company's margin VAT account (setting margin_vat_account) is added to
// r1a_vat when no rubriek holds it. A failing read is an error, never the default mapping.
Result<BoxMapping> load_box_mapping(storage::Pool& pool, const std::string& company_id);

}  // namespace vorandel::api::vat
