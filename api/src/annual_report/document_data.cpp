// The annual-report document: report groups from the section mappings, the exclusion
// and result passes over them, the equity statement, the fixed-asset schedule and the
// assembly of the whole document.

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <array>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "vorandel/api/annual_report/annual_report.hpp"
#include "vorandel/api/annual_report/document.hpp"
#include "vorandel/api/annual_report/partners.hpp"
#include "vorandel/api/fixed_assets/depreciation.hpp"
#include "vorandel/api/fixed_assets/fixed_assets.hpp"
#include "vorandel/api/perf/balances.hpp"
#include "vorandel/api/report_sections/rules.hpp"
#include "vorandel/api/report_sections/sections.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::annual_report {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Turns a failed decimal operation into the validation error that the callers return, so that a
// sum can be written and checked in one expression.
Result<Decimal> checked(std::expected<Decimal, DecimalError> value) {
    if (!value) return fail(CoreError::validation("amount out of range: " + value.error().message));
    return *value;
}

// Adds in place; an overflow far beyond any ledger amount is reported, never wrapped.
Result<void> add_to(Decimal& sum, const Decimal& value) {
    // The sum is replaced only after the addition has succeeded; on an error it still holds its
    // former value.
    auto next = checked(sum.add(value));
    if (!next) return fail(next.error());
    sum = *next;
    return {};
}

// An amount as the passes read it back: missing, not a text or not a decimal is 0.
Decimal read_amount(const OrderedJson& object, const char* key) {
    // The amounts in the report tree are texts, and the passes that run after a group is built
    // read them back through this function. A calculated section's null total would also read as
    // 0.
    if (!object.is_object()) return Decimal{};
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return Decimal{};
    auto value = Decimal::parse(it->get<std::string>());
    return value ? *value : Decimal{};
}

// Sums in the passes that cannot fail: an overflow keeps the sum so far.
void add_or_keep(Decimal& sum, const Decimal& value) {
    // Used where a pass returns nothing and so has no way to report an error; add_to is the
    // variant for functions that can fail.
    if (auto next = sum.add(value)) sum = *next;
}

// For percentages and amounts from the database: both a missing text and one that is not a decimal
// count as 0, so one unreadable value does not stop the whole statement.
Decimal parse_or_zero(const std::optional<std::string>& text) {
    if (!text) return Decimal{};
    auto value = Decimal::parse(*text);
    return value ? *value : Decimal{};
}

// Changes only the letters A to Z, whatever the locale. The bytes of UTF-8 characters outside
// ASCII pass through unchanged, so accented capitals keep their case.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Holds what a printed section needs. The formula of a calculated section is not kept here;
// load_section_formulas reads it later, when the totals it works on are final.
struct SectionRow {
    std::int64_t id = 0;
    std::string label;
    bool show_detail = false;
    bool calculated = false;
};

// The description is filled in with the account id when the chart has no text for the account, so
// a line has something to print.
struct MappingRow {
    std::string account_id;
    std::optional<std::string> sub_label;
    std::string description;
};

}  // namespace

// Writes the local time with its offset from UTC, using as few fraction digits as hold the value
// exactly: none, three, six or nine.
std::string rfc3339_local_now() {
    const auto now = std::chrono::system_clock::now();
    const auto since = now.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    if (nanos < 0) nanos += 1'000'000'000;
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    // localtime_r writes into the caller's own struct, so requests running at the same time do not
    // share a buffer as they would with localtime.
    localtime_r(&t, &local);
    char head[32];
    std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = head;
    // 120000000 nanoseconds are divisible by a million and give ".120"; 120500000 are divisible
    // only by a thousand and give ".120500"; 120500001 needs all nine digits. A whole second gets
    // no fraction at all.
    if (nanos != 0) {
        char frac[16];
        if (nanos % 1'000'000 == 0) {
            std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        } else if (nanos % 1'000 == 0) {
            std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
        } else {
            std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        }
        out += frac;
    }
    long offset = local.tm_gmtoff;
    // The sign is split off first so that the division and remainder work on a positive number. An
    // offset of -12600 seconds gives '-', then 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
    // UTC itself is written as "+00:00".
    const char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
    return out + zone;
}

// Builds one report group: the sections under `parent`, their mapped accounts with the amounts of
// two years, and the totals at each level. The tree goes into `out`, which is written only once
// everything has succeeded. The returned pair holds the group totals, current year first, as
// decimals that have not passed through text.
Result<std::pair<Decimal, Decimal>> build_report_group(storage::Pool& pool, const std::string& company_id,
                                                       const std::string& parent, std::int32_t current_year,
                                                       std::int32_t previous_year, GroupSign sign,
                                                       OrderedJson& out) {
    // The sections are copied into a vector, so this connection is no longer in use when the loop
    // below asks the pool for others, once per section for the mappings and again for the
    // balances.
    auto sections = storage::with_connection<std::vector<SectionRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<SectionRow>> {
            // The id settles the order of sections with an equal sort_order, so the printed order
            // does not change from one run to the next.
            storage::CachedStatement q(db,
                                       "SELECT id, sort_order, label, show_detail, calculated, calculated_formula "
                                       "FROM annual_report_sections WHERE company_id = ?1 AND parent = ?2 "
                                       "ORDER BY sort_order, id");
            q->bind(1, company_id);
            q->bind(2, parent);
            std::vector<SectionRow> rows;
            while (q->executeStep()) {
                rows.push_back(SectionRow{q->getColumn(0).getInt64(), q->getColumn(2).getString(),
                                          q->getColumn(3).getInt64() != 0, q->getColumn(4).getInt64() != 0});
            }
            return rows;
        });
    if (!sections) return fail(sections.error());

    Decimal group_current;
    Decimal group_previous;
    OrderedJson section_list = OrderedJson::array();
    for (const auto& section : *sections) {
        OrderedJson object = OrderedJson::object();
        object["id"] = section.id;
        object["label"] = section.label;
        object["show_detail"] = section.show_detail;
        object["calculated"] = section.calculated;
        // A calculated section has no accounts of its own and adds nothing to the group. The "0"
        // totals are placeholders until fill_calculated_sections sets the real ones; mappings
        // stored for the section are not read.
        if (section.calculated) {
            object["current_total"] = "0";
            object["previous_total"] = "0";
            object["accounts"] = OrderedJson::array();
            section_list.push_back(std::move(object));
            continue;
        }
        auto mappings = storage::with_connection<std::vector<MappingRow>>(
            pool, [&](SQLite::Database& db) -> Result<std::vector<MappingRow>> {
                // The left join keeps an account that is mapped but absent from the chart of
                // accounts. Dropping it would leave its amount out of the section total.
                storage::CachedStatement q(
                    db,
                    "SELECT sa.account_id, sa.sub_label, la.description FROM annual_report_section_accounts sa "
                    "LEFT JOIN ledger_accounts la ON la.company_id = sa.company_id AND la.id = sa.account_id "
                    "WHERE sa.section_id = ?1 AND sa.company_id = ?2 ORDER BY sa.sort_order, sa.account_id");
                q->bind(1, section.id);
                q->bind(2, company_id);
                std::vector<MappingRow> rows;
                while (q->executeStep()) {
                    MappingRow row;
                    row.account_id = q->getColumn(0).getString();
                    if (!q->getColumn(1).isNull()) row.sub_label = q->getColumn(1).getString();
                    const auto description = q->getColumn(2);
                    // isText is false for the null that the left join gives for an unknown
                    // account, and the account id then stands in for the description.
                    row.description = description.isText() ? description.getString() : row.account_id;
                    rows.push_back(std::move(row));
                }
                return rows;
            });
        if (!mappings) return fail(mappings.error());

        perf::BalancesByAccountAndYear balances;
        // Without mappings there is nothing to ask for; `balances` stays empty and the section
        // keeps zero totals.
        if (!mappings->empty()) {
            std::vector<std::string> ids;
            for (const auto& m : *mappings) ids.push_back(m.account_id);
            auto loaded =
                perf::load_balances_by_account_and_year(pool, company_id, {current_year, previous_year}, ids);
            if (!loaded) return fail(loaded.error());
            balances = std::move(*loaded);
        }
        // An account or year without a balance counts as 0. The sign follows the group: debit 150
        // and credit 40 give 110 in a debit-positive group and -110 in a credit-positive one, so
        // that the usual side of each group prints as a positive amount.
        auto amount_of = [&](const std::string& account, std::int32_t year) -> Result<Decimal> {
            auto a = balances.find(account);
            if (a == balances.end()) return Decimal{};
            auto y = a->second.find(year);
            if (y == a->second.end()) return Decimal{};
            return sign == GroupSign::DebitPositive ? checked(y->second.debit.sub(y->second.credit))
                                                    : checked(y->second.credit.sub(y->second.debit));
        };
        Decimal section_current;
        Decimal section_previous;
        OrderedJson accounts = OrderedJson::array();
        for (const auto& m : *mappings) {
            auto current = amount_of(m.account_id, current_year);
            if (!current) return fail(current.error());
            auto previous = amount_of(m.account_id, previous_year);
            if (!previous) return fail(previous.error());
            // The totals add the decimal amounts themselves, not the texts put in the lines.
            if (auto r = add_to(section_current, *current); !r) return fail(r.error());
            if (auto r = add_to(section_previous, *previous); !r) return fail(r.error());
            OrderedJson line = OrderedJson::object();
            line["account_id"] = m.account_id;
            line["description"] = m.description;
            line["sub_label"] = m.sub_label ? OrderedJson(*m.sub_label) : OrderedJson(nullptr);
            line["current"] = amount_text(*current);
            line["previous"] = amount_text(*previous);
            accounts.push_back(std::move(line));
        }
        object["current_total"] = amount_text(section_current);
        object["previous_total"] = amount_text(section_previous);
        object["accounts"] = std::move(accounts);
        // Section sums go into the group total unrounded here, while the two passes that recompute
        // the group totals later round each section to two decimals first.
        if (auto r = add_to(group_current, section_current); !r) return fail(r.error());
        if (auto r = add_to(group_previous, section_previous); !r) return fail(r.error());
        section_list.push_back(std::move(object));
    }
    out = OrderedJson::object();
    out["parent"] = parent;
    out["sections"] = std::move(section_list);
    out["total_current"] = amount_text(group_current);
    out["total_previous"] = amount_text(group_previous);
    return std::pair{group_current, group_previous};
}

// Takes the excluded accounts out of an already built group and recomputes the section and group
// totals from the lines that remain. The group is changed in place and nothing is returned, so a
// caller that keeps totals of its own has to read them back afterwards. A group without a sections
// list is left as it is.
void apply_result_account_exclusions(OrderedJson& group, const std::vector<ExclusionRule>& rules) {
    if (!group.is_object()) return;
    auto sections = group.find("sections");
    if (sections == group.end() || !sections->is_array()) return;
    Decimal total_current;
    Decimal total_previous;
    for (auto& section : *sections) {
        if (!section.is_object()) continue;
        auto calculated = section.find("calculated");
        // Calculated sections are neither emptied nor counted, in line with build_report_group,
        // which leaves them out of the group total as well.
        if (calculated != section.end() && calculated->is_boolean() && calculated->get<bool>()) continue;
        Decimal current;
        Decimal previous;
        auto accounts = section.find("accounts");
        if (accounts != section.end() && accounts->is_array()) {
            remove_excluded_account_rows(*accounts, rules);
            // The totals are rebuilt from the remaining lines instead of subtracting what was
            // removed, so they agree with the lines that the document prints.
            for (const auto& line : *accounts) {
                add_or_keep(current, read_amount(line, "current"));
                add_or_keep(previous, read_amount(line, "previous"));
            }
        } else {
            // A section that has no list of accounts cannot lose any, so its stated totals are
            // taken over and still count in the group.
            current = read_amount(section, "current_total");
            previous = read_amount(section, "previous_total");
        }
        section["current_total"] = amount_text(current);
        section["previous_total"] = amount_text(previous);
        // Each section counts with its total rounded to two decimals, so the group total adds up
        // from the figures per section. Two sections of 10.004 would count as 10.00 each and give
        // 20.00, not 20.008.
        add_or_keep(total_current, current.round_dp(2));
        add_or_keep(total_previous, previous.round_dp(2));
    }
    group["total_current"] = amount_text(total_current);
    group["total_previous"] = amount_text(total_previous);
}

// Adds the result of both years to the equity section of the liabilities group and recomputes the
// group totals. If no section qualifies, the totals are still recomputed but leave the result out.
// Running it twice on one group would add the result twice.
void post_result_to_equity(OrderedJson& group, const Decimal& result_current, const Decimal& result_previous) {
    if (!group.is_object()) return;
    auto sections = group.find("sections");
    if (sections == group.end() || !sections->is_array()) return;
    Decimal total_current;
    Decimal total_previous;
    bool posted = false;
    for (auto& section : *sections) {
        if (!section.is_object()) continue;
        auto calculated = section.find("calculated");
        if (calculated != section.end() && calculated->is_boolean() && calculated->get<bool>()) continue;
        Decimal current = read_amount(section, "current_total");
        Decimal previous = read_amount(section, "previous_total");
        auto label = section.find("label");
        // The section is recognised by its whole label, ignoring the case of ASCII letters. "Eigen
        // Vermogen" matches, but a label with anything before or after those words does not.
        const bool equity =
            label != section.end() && label->is_string() && ascii_lower(label->get<std::string>()) == "eigen vermogen";
        // The result goes into one section only: a second equity section would count it twice.
        if (equity && !posted) {
            posted = true;
            // With a section total of 5000 and a result of 1200 the section shows 6200, and a loss
            // of 1200 brings it to 3800. The flag set below marks the section for whoever prints
            // the document.
            add_or_keep(current, result_current);
            add_or_keep(previous, result_previous);
            section["current_total"] = amount_text(current);
            section["previous_total"] = amount_text(previous);
            section["post_result_destination"] = true;
        }
        // Runs for every section that is not calculated, changed or not, because the group total
        // is built up again from zero.
        add_or_keep(total_current, current.round_dp(2));
        add_or_keep(total_previous, previous.round_dp(2));
    }
    group["total_current"] = amount_text(total_current);
    group["total_previous"] = amount_text(total_previous);
}

// Gives each stakeholder a capital statement for one year: opening balance, deposits, withdrawals,
// interest, share of the result and the closing balance that follows. Percentages and interest
// come from the profit share stored for the year where there is one, and otherwise from the
// stakeholder's own settings.
Result<OrderedJson> build_equity_statement(storage::Pool& pool, const std::string& company_id,
                                           std::int32_t fiscal_year, const Decimal& result) {
    auto stakeholders = list_stakeholders(pool, company_id);
    if (!stakeholders) return fail(stakeholders.error());
    auto shares = list_profit_shares(pool, company_id, fiscal_year);
    if (!shares) return fail(shares.error());
    std::map<std::string, std::pair<Decimal, Decimal>> lookup;
    for (const auto& share : *shares) {
        // Holds percentage first and fixed interest second. Having an entry here is what makes a
        // stakeholder use the figures of the year, even when both of them are 0.
        lookup[share.stakeholder_id] = {parse_or_zero(share.share_pct), parse_or_zero(share.fixed_interest_amount)};
    }
    const Decimal hundred = Decimal::from_int(100);
    // The shares of the result are divided together, so that they add up to it.
    std::vector<Decimal> pcts;
    // Fills `pcts` in the order of the stakeholders. The loop further down depends on that, as it
    // picks percentage and divided share by the same index.
    for (const auto& s : *stakeholders) {
        const auto row = lookup.find(s.id);
        pcts.push_back(row != lookup.end() ? row->second.first : parse_or_zero(s.share_pct));
    }
    auto divided = split_result_by_shares(result, pcts);
    if (!divided) return fail(divided.error());
    OrderedJson list = OrderedJson::array();
    for (std::size_t index = 0; index < stakeholders->size(); ++index) {
        const auto& s = (*stakeholders)[index];
        const auto row = lookup.find(s.id);
        const Decimal share = pcts[index];
        const Decimal rate = parse_or_zero(s.interest_rate_pct);
        std::vector<std::string> accounts;
        // Both accounts count towards one capital movement. A stakeholder with neither keeps the
        // default movements, and the closing balance then consists of interest and share of the
        // result.
        if (s.capital_account_id) accounts.push_back(*s.capital_account_id);
        if (s.current_account_id) accounts.push_back(*s.current_account_id);
        CapitalMovements movements;
        if (!accounts.empty()) {
            auto loaded = load_capital_account_movements(pool, company_id, fiscal_year, accounts);
            if (!loaded) return fail(loaded.error());
            movements = *loaded;
        }
        Decimal interest;
        // A stored profit share fixes the interest as an amount, and the rate is not used at all,
        // not even when that amount is 0.
        if (row != lookup.end()) {
            interest = row->second.second;
        } else {
            // Without a stored share the interest is the opening balance times the rate: 1234.56
            // at 3.5 percent is 4320.96 / 100 = 43.2096, rounded to 43.21. Deposits and
            // withdrawals during the year do not affect it.
            auto product = checked(movements.opening_balance.mul(rate));
            if (!product) return fail(product.error());
            auto quotient = checked(product->div(hundred));
            if (!quotient) return fail(quotient.error());
            interest = quotient->round_dp(2);
        }
        const Decimal share_of_result = (*divided)[index];
        // Opening 10000, deposits 500, withdrawals 2000, interest 450 and a share of 3000 give a
        // closing balance of 11950. Credits raise the capital and debits lower it, hence the
        // negated debits.
        Decimal closing = movements.opening_balance;
        if (auto r = add_to(closing, movements.credits); !r) return fail(r.error());
        if (auto r = add_to(closing, movements.debits.negated()); !r) return fail(r.error());
        if (auto r = add_to(closing, interest); !r) return fail(r.error());
        if (auto r = add_to(closing, share_of_result); !r) return fail(r.error());

        OrderedJson mutation = OrderedJson::object();
        mutation["opening_balance"] = amount_text(movements.opening_balance);
        mutation["withdrawals"] = amount_text(movements.debits);
        mutation["deposits"] = amount_text(movements.credits);
        mutation["interest"] = amount_text(interest);
        mutation["share_of_result"] = amount_text(share_of_result);
        mutation["closing_balance"] = amount_text(closing);
        OrderedJson entry = OrderedJson::object();
        entry["id"] = s.id;
        entry["name"] = s.name;
        entry["role"] = s.role;
        // States the percentage that was used for this year, which differs from the stakeholder's
        // own setting when a stored profit share overrides it.
        entry["share_pct"] = share.to_string();
        entry["capital_account_id"] = s.capital_account_id ? OrderedJson(*s.capital_account_id) : OrderedJson(nullptr);
        entry["current_account_id"] = s.current_account_id ? OrderedJson(*s.current_account_id) : OrderedJson(nullptr);
        entry["interest_rate_pct"] = s.interest_rate_pct.value_or("0");
        entry["capital_mutation"] = std::move(mutation);
        list.push_back(std::move(entry));
    }
    return list;
}

namespace {

// The stored columns as they are. Dates and amounts stay texts here, and asset_year turns them
// into the values that the schedule calculates with.
struct AssetRow {
    std::string id;
    std::string description;
    std::optional<std::string> category;
    std::string purchase_date;
    std::string purchase_price;
    std::string depreciation_method;
    std::int64_t depreciation_years = 0;
    std::optional<std::string> disposed_date;
    std::string residual_value;
};

// Running sums for one category. Costs, disposals and disposed_depreciation are added as they
// come, while opening_depreciation and depreciation_this_year are added negated, so a book value
// is a plain sum of cost and depreciation.
struct CategoryTotals {
    Decimal opening_cost;
    Decimal opening_depreciation;
    Decimal additions;
    Decimal disposals;
    Decimal depreciation_this_year;
    Decimal closing_cost;
    Decimal disposed_depreciation;  // accumulated depreciation that leaves with a disposal
    std::int64_t sum_of_lives = 0;
    std::int64_t asset_count = 0;
};


}  // namespace

// Reads the assets, works out each one's figures for the year with asset_year, and sums them per
// category into a movement from opening to closing. Disposals and additions are decided by
// comparing the purchase and disposal years with `fiscal_year`.
Result<OrderedJson> build_fixed_asset_schedule(storage::Pool& pool, const std::string& company_id,
                                               std::int32_t fiscal_year) {
    // The months of the year and of the one before are those of the company's fiscal year.
    unsigned start_month = 1;
    fixed_assets::BookedDepreciation booked;
    auto rows = storage::with_connection<std::vector<AssetRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<AssetRow>> {
            // The start month, the booked depreciation and the assets are read on one connection.
            // The first two reach the loop below through the captured variables, so they may be
            // used only after the check on `rows`.
            auto start = storage::fiscal_year_start_month_of(db, company_id, fiscal_year);
            if (!start) return fail(start.error());
            start_month = *start;
            // Past years show what their postings booked.
            auto read = fixed_assets::booked_depreciation_in(db, company_id);
            if (!read) return fail(read.error());
            booked = std::move(*read);
            storage::CachedStatement q(
                db,
                "SELECT id, description, category, purchase_date, purchase_price, depreciation_method, "
                "depreciation_years, disposed_date, residual_value FROM fixed_assets WHERE company_id = ?1 "
                "ORDER BY category, purchase_date, description");
            q->bind(1, company_id);
            std::vector<AssetRow> out;
            while (q->executeStep()) {
                AssetRow r;
                r.id = q->getColumn(0).getString();
                r.description = q->getColumn(1).getString();
                if (!q->getColumn(2).isNull()) r.category = q->getColumn(2).getString();
                r.purchase_date = q->getColumn(3).getString();
                r.purchase_price = q->getColumn(4).getString();
                r.depreciation_method = q->getColumn(5).getString();
                r.depreciation_years = q->getColumn(6).getInt64();
                if (!q->getColumn(7).isNull()) r.disposed_date = q->getColumn(7).getString();
                r.residual_value = q->getColumn(8).getString();
                out.push_back(std::move(r));
            }
            return out;
        });
    if (!rows) return fail(rows.error());

    std::map<std::string, CategoryTotals> categories;
    OrderedJson assets = OrderedJson::array();
    for (const auto& row : *rows) {
        const auto year = fixed_assets::asset_year(row.purchase_date, row.disposed_date, row.purchase_price,
                                                   row.residual_value, row.depreciation_method, row.depreciation_years,
                                                   fiscal_year, start_month, booked.of(row.id));
        // An asset for which asset_year gives no figures is left out of both lists. This has to
        // come before the lookup in `categories`, which creates the category and would otherwise
        // leave an empty one behind.
        if (!year) continue;
        const Decimal& price = year->price;
        const Decimal& residual = year->residual;
        const auto& before = year->before;
        const auto& figures = year->figures;
        // Assets without a category are summed under "Overig", although their own line keeps a
        // null category. An empty text is not null and forms a category of its own. The map puts
        // the categories in order of name.
        CategoryTotals& totals = categories[row.category.value_or("Overig")];

        const std::int32_t bought = year->bought;
        const bool disposed_this_year = year->disposed && *year->disposed == fiscal_year;
        const bool disposed_before = year->disposed && *year->disposed < fiscal_year;
        // Carries the first failure through the steps below; each of them runs only while it is
        // still good, and one check at the end returns the error.
        Result<void> sum{};
        // An asset counts either as an addition or in the opening balance, never as both. One
        // bought earlier but disposed of before this year has left the books and adds to neither.
        if (bought == fiscal_year) {
            sum = add_to(totals.additions, price);
        } else if (bought < fiscal_year && !disposed_before) {
            sum = add_to(totals.opening_cost, price);
            if (sum) sum = add_to(totals.opening_depreciation, before.accumulated_depreciation.negated());
        }
        // An asset that was bought and disposed of in this same year appears both in the additions
        // and in the disposals, and so cancels out.
        if (sum && disposed_this_year) {
            sum = add_to(totals.disposals, price);
            // The depreciation of a disposed asset leaves the books with its cost.
            if (sum) sum = add_to(totals.disposed_depreciation, figures.accumulated_depreciation);
        }
        if (sum) sum = add_to(totals.depreciation_this_year, figures.depreciation_this_year.negated());
        // The closing cost covers what is still held at the end of the year. It is summed per
        // asset instead of being derived from opening, additions and disposals, so all three
        // conditions must agree with the branches above.
        if (sum && bought <= fiscal_year && !disposed_this_year && !disposed_before) {
            sum = add_to(totals.closing_cost, price);
        }
        if (!sum) return fail(sum.error());
        // Every listed asset counts in the average life behind the category's percentage, whether
        // or not it was disposed of.
        totals.sum_of_lives += row.depreciation_years;
        totals.asset_count += 1;

        OrderedJson asset = OrderedJson::object();
        asset["asset_id"] = row.id;
        asset["description"] = row.description;
        asset["category"] = row.category ? OrderedJson(*row.category) : OrderedJson(nullptr);
        asset["purchase_date"] = row.purchase_date;
        asset["purchase_price"] = amount_text(price);
        asset["residual_value"] = amount_text(residual);
        asset["depreciation_method"] = row.depreciation_method;
        asset["depreciation_years"] = row.depreciation_years;
        asset["disposed_date"] = row.disposed_date ? OrderedJson(*row.disposed_date) : OrderedJson(nullptr);
        // The asset lines state depreciation as asset_year gives it, without the change of sign
        // that the category totals use.
        asset["depreciation_this_year"] = amount_text(figures.depreciation_this_year);
        asset["accumulated_depreciation"] = amount_text(figures.accumulated_depreciation);
        asset["book_value_end_of_year"] = amount_text(figures.book_value_end_of_year);
        asset["fully_depreciated"] = figures.fully_depreciated;
        assets.push_back(std::move(asset));
    }

    OrderedJson category_list = OrderedJson::array();
    for (const auto& [name, t] : categories) {
        // Depreciation is already negative here. A cost of 1000 with 400 written off before the
        // year gives 1000 + (-400) = 600 as opening book value.
        auto opening_book = checked(t.opening_cost.add(t.opening_depreciation));
        if (!opening_book) return fail(opening_book.error());
        // Continuing with 200 for this year: -400 - 200 = -600, and a closing book value of 1000 -
        // 600 = 400. If the asset was disposed of this year with 600 accumulated, that 600 is
        // added back, the closing cost is 0 and the book value ends at 0.
        auto closing_depreciation = checked(t.opening_depreciation.add(t.depreciation_this_year));
        if (closing_depreciation) closing_depreciation = checked(closing_depreciation->add(t.disposed_depreciation));
        if (!closing_depreciation) return fail(closing_depreciation.error());
        auto closing_book = checked(t.closing_cost.add(*closing_depreciation));
        if (!closing_book) return fail(closing_book.error());
        std::int64_t pct = 0;
        if (t.asset_count > 0) {
            // Whole-number division at both steps: lives of 5 and 10 years average 15 / 2 = 7, and
            // 100 / 7 gives 14 percent. An average below 1 would divide by zero or turn negative,
            // so it leaves the percentage at 0.
            const std::int64_t average = t.sum_of_lives / t.asset_count;
            if (average >= 1 && average <= 100) pct = 100 / average;
        }
        OrderedJson c = OrderedJson::object();
        c["name"] = name;
        c["opening_cost"] = amount_text(t.opening_cost);
        c["opening_depreciation"] = amount_text(t.opening_depreciation);
        c["opening_book_value"] = amount_text(*opening_book);
        c["additions"] = amount_text(t.additions);
        c["disposals"] = amount_text(t.disposals);
        c["depreciation_this_year"] = amount_text(t.depreciation_this_year);
        c["closing_cost"] = amount_text(t.closing_cost);
        c["closing_depreciation"] = amount_text(*closing_depreciation);
        c["closing_book_value"] = amount_text(*closing_book);
        c["depreciation_pct"] = std::to_string(pct);
        category_list.push_back(std::move(c));
    }
    OrderedJson out = OrderedJson::object();
    out["categories"] = std::move(category_list);
    out["assets"] = std::move(assets);
    return out;
}

namespace {

// The accounts that the document leaves out by mistake, split by statement.
struct UnmappedAccounts {
    // The two lists go to different places in the document: this one under the balance check, the
    // other under the profit and loss. The flags cover both lists together, so an unmapped
    // profit-and-loss account also keeps the balance from counting as balanced.
    OrderedJson balance = OrderedJson::array();
    OrderedJson profit_loss = OrderedJson::array();
    bool in_current = false;   // one of them has an amount in the fiscal year
    bool in_previous = false;  // one of them has an amount in the year before
};

// Every account with an amount (debit minus credit) in either year that no section
// carrying accounts holds: sections of every parent count, pl_tax included, calculated
// sections do not (they show a formula, never their mappings). An account that an
// exclusion rule keeps out of its statement (its ledger type; an account missing from
// the chart counts as a balance account) is left out on purpose and not listed.
Result<UnmappedAccounts> find_unmapped_accounts(storage::Pool& pool, const std::string& company_id,
                                                std::int32_t current_year, std::int32_t previous_year,
                                                const std::vector<ExclusionRule>& rules) {
    // No list of accounts is passed, unlike in build_report_group, since accounts that no section
    // mentions are exactly what is being looked for.
    auto balances = perf::load_balances_by_account_and_year(pool, company_id, {current_year, previous_year},
                                                            std::nullopt);
    if (!balances) return fail(balances.error());
    struct Amounts {
        Decimal current;
        Decimal previous;
    };
    auto amount_in = [](const auto& years, std::int32_t year) -> Result<Decimal> {
        auto y = years.find(year);
        if (y == years.end()) return Decimal{};
        return checked(y->second.debit.sub(y->second.credit));
    };
    std::map<std::string, Amounts> candidates;  // by account number, the order of the lists
    for (const auto& [account, years] : *balances) {
        auto current = amount_in(years, current_year);
        if (!current) return fail(current.error());
        auto previous = amount_in(years, previous_year);
        if (!previous) return fail(previous.error());
        // Accounts that net to zero in both years drop out, such as one with debit 50 and credit
        // 50. An amount in just one of the years is enough to stay, and the line then shows both.
        if (!current->is_zero() || !previous->is_zero()) candidates[account] = Amounts{*current, *previous};
    }
    UnmappedAccounts out;
    if (candidates.empty()) return out;

    struct ChartEntry {
        std::string description;
        bool profit_loss = false;
    };
    std::map<std::string, ChartEntry> chart;
    auto read = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        {
            // Every account held by a section that is not calculated is struck off the candidates.
            // What remains afterwards has an amount but no place in a group.
            storage::CachedStatement q(db,
                                       "SELECT DISTINCT sa.account_id FROM annual_report_section_accounts sa "
                                       "JOIN annual_report_sections s ON s.id = sa.section_id "
                                       "AND s.company_id = sa.company_id WHERE sa.company_id = ?1 AND s.calculated = 0");
            q->bind(1, company_id);
            while (q->executeStep()) candidates.erase(q->getColumn(0).getString());
        }
        if (candidates.empty()) return {};
        storage::CachedStatement q(db,
                                   "SELECT id, description, account_type FROM ledger_accounts WHERE company_id = ?1");
        q->bind(1, company_id);
        while (q->executeStep()) {
            std::string id = q->getColumn(0).getString();
            // The chart is read for the whole company, but only the remaining candidates are kept.
            if (!candidates.contains(id)) continue;
            const auto description = q->getColumn(1);
            chart[std::move(id)] = ChartEntry{description.isText() ? description.getString() : std::string(),
                                              q->getColumn(2).getString() == "ProfitLoss"};
        }
        return {};
    });
    if (!read) return fail(read.error());

    for (const auto& [account, amounts] : candidates) {
        const auto entry = chart.find(account);
        // An account that the chart does not know counts as a balance account. For both a missing
        // entry and an empty description the account number is shown instead.
        const bool profit_loss = entry != chart.end() && entry->second.profit_loss;
        const std::string description =
            entry != chart.end() && !entry->second.description.empty() ? entry->second.description : account;
        // The exclusion is tested against the statement the account belongs to, so a rule for the
        // other statement does not hide it. An excluded account sets no flag either, because the
        // flags are set only after this test.
        if (is_excluded_account(account, description, rules,
                                profit_loss ? ExcludedFrom::ProfitAndLoss : ExcludedFrom::BalanceSheet)) {
            continue;
        }
        OrderedJson line = OrderedJson::object();
        line["account_id"] = account;
        line["description"] = description;
        line["current"] = amount_text(amounts.current);
        line["previous"] = amount_text(amounts.previous);
        (profit_loss ? out.profit_loss : out.balance).push_back(std::move(line));
        out.in_current = out.in_current || !amounts.current.is_zero();
        out.in_previous = out.in_previous || !amounts.previous.is_zero();
    }
    return out;
}

// The stored formula of every calculated section of the company, by section id.
Result<std::map<std::int64_t, std::optional<std::string>>> load_section_formulas(storage::Pool& pool,
                                                                                 const std::string& company_id) {
    using Formulas = std::map<std::int64_t, std::optional<std::string>>;
    // Every calculated section gets an entry, with an absent value when no formula is stored. The
    // caller passes that absence on, so the section later shows null totals.
    return storage::with_connection<Formulas>(pool, [&](SQLite::Database& db) -> Result<Formulas> {
        storage::CachedStatement q(db,
                                   "SELECT id, calculated_formula FROM annual_report_sections "
                                   "WHERE company_id = ?1 AND calculated <> 0");
        q->bind(1, company_id);
        Formulas out;
        while (q->executeStep()) {
            const auto formula = q->getColumn(1);
            out[q->getColumn(0).getInt64()] =
                formula.isText() ? std::optional<std::string>(formula.getString()) : std::nullopt;
        }
        return out;
    });
}

// The document's result lines as formulas over the parents (weights in the order of
// the section parents), with the key under which the document prints each.
struct ResultLine {
    // Ties a fixed line of the profit and loss to the formula that yields it, so that a calculated
    // section with equal weights can refer to it by key.
    const char* key;
    report_sections::SectionFormula weights;
};
// The weights follow the order in which the parent totals are put together further down: assets,
// liabilities, revenue, cost of sales, expenses, financial, tax. Gross margin is thus revenue
// minus cost of sales. These lines must stay in step with the results computed in
// build_annual_report_data.
constexpr ResultLine kResultLines[] = {
    {"gross_margin", {0, 0, 1, -1, 0, 0, 0}},
    {"operating_result", {0, 0, 1, -1, -1, 0, 0}},
    {"result_before_tax", {0, 0, 1, -1, -1, 1, 0}},
};

using ParentTotals = std::array<Decimal, report_sections::kSectionParents.size()>;

// Adds up the parent totals, each times its weight. With revenue 1000 and cost of sales 600, the
// weights 1 and -1 give 1000 - 600 = 400. Parents with weight 0 are skipped, and a formula with
// nothing but zeros gives 0.
Result<Decimal> evaluate_formula(const report_sections::SectionFormula& weights, const ParentTotals& totals) {
    Decimal sum;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (weights[i] == 0) continue;
        auto term = checked(totals[i].mul(Decimal::from_int(weights[i])));
        if (!term) return fail(term.error());
        if (auto r = add_to(sum, *term); !r) return fail(r.error());
    }
    return sum;
}

// Gives every calculated section of the group the value of its formula for both years.
// A section whose formula repeats a result line that the document prints on its own
// gets `same_as` with that line's key, so the printed report shows the figure once. A
// section without a formula that reads has no figure: its totals are null.
Result<void> fill_calculated_sections(OrderedJson& group,
                                      const std::map<std::int64_t, std::optional<report_sections::SectionFormula>>& formulas,
                                      const ParentTotals& current, const ParentTotals& previous) {
    // Expects a group as build_report_group leaves it, with its sections list in place. The
    // group's own totals are not touched, because a calculated section restates figures that are
    // already counted elsewhere.
    for (auto& section : group["sections"]) {
        if (!section.value("calculated", false)) continue;
        const auto found = formulas.find(section.value("id", std::int64_t{0}));
        // Null overwrites the placeholder "0", so a section without a readable formula cannot be
        // taken for one whose outcome is zero.
        if (found == formulas.end() || !found->second) {
            section["current_total"] = nullptr;
            section["previous_total"] = nullptr;
            continue;
        }
        const auto& weights = *found->second;
        auto value_current = evaluate_formula(weights, current);
        if (!value_current) return fail(value_current.error());
        auto value_previous = evaluate_formula(weights, previous);
        if (!value_previous) return fail(value_previous.error());
        section["current_total"] = amount_text(*value_current);
        section["previous_total"] = amount_text(*value_previous);
        for (const auto& line : kResultLines) {
            // The weights are compared, not the amounts: two figures that happen to be equal do
            // not make a section a repeat, and the mark holds for both years at once.
            if (line.weights == weights) section["same_as"] = line.key;
        }
    }
    return {};
}

}  // namespace

// Assembles the whole document in a fixed order: build the groups, take out excluded accounts,
// compute the results, post the result to equity, read the balance totals, and only then fill the
// calculated sections. Each step reads what the earlier ones left in the groups. The first failure
// ends the build and no partial document is returned.
Result<OrderedJson> build_annual_report_data(storage::Pool& pool, const std::string& company_id,
                                             std::int32_t fiscal_year, bool post_result_destination,
                                             bool exclude_result_accounts) {
    const std::int32_t current_year = fiscal_year;
    // The year before the first representable year does not exist; it then mirrors the year.
    const std::int32_t previous_year = fiscal_year == std::numeric_limits<std::int32_t>::min() ? fiscal_year
                                                                                                : fiscal_year - 1;
    struct Company {
        std::string name;
        std::string city;
        OrderedJson texts = OrderedJson::object();
    };
    auto company = storage::with_connection<Company>(pool, [&](SQLite::Database& db) -> Result<Company> {
        // Starts with the company id as name, which stays in place when no company row is found.
        Company c{company_id, "", OrderedJson::object()};
        {
            storage::CachedStatement q(db, "SELECT name, city FROM companies WHERE id = ?1");
            q->bind(1, company_id);
            if (q->executeStep()) {
                c.name = q->getColumn(0).getString();
                c.city = q->getColumn(1).isNull() ? std::string() : q->getColumn(1).getString();
            }
        }
        storage::CachedStatement q(db, "SELECT key, value FROM annual_report_texts WHERE company_id = ?1");
        q->bind(1, company_id);
        while (q->executeStep()) c.texts[q->getColumn(0).getString()] = q->getColumn(1).getString();
        return c;
    });
    if (!company) return fail(company.error());
    // contains is asked first because operator[] on a JSON object that is not const inserts a null
    // under a missing key, which would then show up in the document's texts.
    const std::string legal_form =
        company->texts.contains("legal_form") && company->texts["legal_form"].is_string()
            ? company->texts["legal_form"].get<std::string>()
            : std::string();
    const std::string company_size = storage::load_setting_or_default(pool, company_id, "company_size", "klein");

    struct GroupSpec {
        const char* parent;
        GroupSign sign;
    };
    // The position in this list is used throughout the function: 0 and 1 are the balance groups, 2
    // to 5 the profit-and-loss groups. The signs make costs and expenses positive amounts, which
    // is why the results below subtract them.
    constexpr GroupSpec kGroups[] = {{"balance_assets", GroupSign::DebitPositive},
                                     {"balance_liabilities", GroupSign::CreditPositive},
                                     {"pl_revenue", GroupSign::CreditPositive},
                                     {"pl_cost_of_sales", GroupSign::DebitPositive},
                                     {"pl_expenses", GroupSign::DebitPositive},
                                     {"pl_financial", GroupSign::CreditPositive}};
    OrderedJson groups[6];
    std::pair<Decimal, Decimal> totals[6];
    for (int i = 0; i < 6; ++i) {
        auto built = build_report_group(pool, company_id, kGroups[i].parent, current_year, previous_year,
                                        kGroups[i].sign, groups[i]);
        if (!built) return fail(built.error());
        totals[i] = *built;
    }
    // Loaded even when the exclusions are not applied to the groups, as find_unmapped_accounts
    // needs the rules in either case.
    auto rules = report_sections::load_exclusion_rules(pool, company_id);
    if (!rules) return fail(rules.error());
    if (exclude_result_accounts) {
        // Only the profit-and-loss groups go through this pass; the balance groups keep their
        // accounts. The totals are read back because the pass changes the group and not the pair
        // kept beside it, and the results must follow from the totals that are printed.
        for (int i = 2; i < 6; ++i) {
            apply_result_account_exclusions(groups[i], *rules);
            totals[i] = {read_amount(groups[i], "total_current"), read_amount(groups[i], "total_previous")};
        }
    }
    // Works out the three result lines for the year that `pick` selects. Revenue 1000, cost of
    // sales 600, expenses 250 and financial -20 give a gross margin of 400, an operating result of
    // 150 and a result before tax of 130.
    auto results = [&](auto pick) -> Result<std::array<Decimal, 3>> {
        auto gross = checked(pick(totals[2]).sub(pick(totals[3])));
        if (!gross) return fail(gross.error());
        auto operating = checked(gross->sub(pick(totals[4])));
        if (!operating) return fail(operating.error());
        auto before_tax = checked(operating->add(pick(totals[5])));
        if (!before_tax) return fail(before_tax.error());
        return std::array<Decimal, 3>{*gross, *operating, *before_tax};
    };
    auto current = results([](const std::pair<Decimal, Decimal>& p) { return p.first; });
    if (!current) return fail(current.error());
    auto previous = results([](const std::pair<Decimal, Decimal>& p) { return p.second; });
    if (!previous) return fail(previous.error());

    // Posts the result before tax, in the liabilities group. It has to happen after the
    // exclusions, which can change the result, and before the totals of that group are read for
    // the balance check.
    if (post_result_destination) post_result_to_equity(groups[1], (*current)[2], (*previous)[2]);

    // Read from the groups instead of `totals`, because posting the result changes the liabilities
    // group but not the pair kept for it.
    const Decimal assets_current = read_amount(groups[0], "total_current");
    const Decimal assets_previous = read_amount(groups[0], "total_previous");
    const Decimal liabilities_current = read_amount(groups[1], "total_current");
    const Decimal liabilities_previous = read_amount(groups[1], "total_previous");
    auto diff_current = checked(assets_current.sub(liabilities_current));
    if (!diff_current) return fail(diff_current.error());
    auto diff_previous = checked(assets_previous.sub(liabilities_previous));
    if (!diff_previous) return fail(diff_previous.error());

    // The calculated sections, from the totals the document states: the profit-and-loss
    // groups as the results use them, the balance totals of the check. The tax group is
    // in no part of the document; it is built only when a formula names it.
    auto stored_formulas = load_section_formulas(pool, company_id);
    if (!stored_formulas) return fail(stored_formulas.error());
    std::map<std::int64_t, std::optional<report_sections::SectionFormula>> formulas;
    bool names_tax = false;
    for (const auto& [id, text] : *stored_formulas) {
        // The lookup creates an entry for every calculated section. It stays empty when there is
        // no stored text or when the text does not parse, and fill_calculated_sections answers
        // both with null totals.
        auto& parsed = formulas[id];
        if (text) parsed = report_sections::parse_section_formula(*text);
        constexpr std::size_t kTax = report_sections::kSectionParents.size() - 1;  // pl_tax
        names_tax = names_tax || (parsed && (*parsed)[kTax] != 0);
    }
    // Stays at zero when no formula uses the tax group. That has no effect on the other formulas,
    // as their weight for it is 0.
    std::pair<Decimal, Decimal> tax;
    if (names_tax) {
        OrderedJson tax_group;
        auto built = build_report_group(pool, company_id, "pl_tax", current_year, previous_year,
                                        GroupSign::DebitPositive, tax_group);
        if (!built) return fail(built.error());
        tax = *built;
        // The tax total gets the same exclusions as the other profit-and-loss groups, so a formula
        // that combines them works on one basis. The group itself is dropped after its totals have
        // been read.
        if (exclude_result_accounts) {
            apply_result_account_exclusions(tax_group, *rules);
            tax = {read_amount(tax_group, "total_current"), read_amount(tax_group, "total_previous")};
        }
    }
    // The order must be that of the section parents, since evaluate_formula pairs totals and
    // weights by index. The liabilities include the posted result when that option is on.
    const ParentTotals parent_current = {assets_current,   liabilities_current, totals[2].first, totals[3].first,
                                         totals[4].first,  totals[5].first,     tax.first};
    const ParentTotals parent_previous = {assets_previous,  liabilities_previous, totals[2].second, totals[3].second,
                                          totals[4].second, totals[5].second,     tax.second};
    // Runs after every pass that changes a total, so the formulas work on final figures. The
    // passes before it skip calculated sections, so the placeholders did not end up in any sum.
    for (auto& group : groups) {
        if (auto r = fill_calculated_sections(group, formulas, parent_current, parent_previous); !r) {
            return fail(r.error());
        }
    }

    auto unmapped = find_unmapped_accounts(pool, company_id, current_year, previous_year, *rules);
    if (!unmapped) return fail(unmapped.error());

    // Takes the current year's result before tax, the same amount that is posted to equity, so the
    // shares of the stakeholders divide the figure that the balance shows.
    auto stakeholders = build_equity_statement(pool, company_id, fiscal_year, (*current)[2]);
    if (!stakeholders) return fail(stakeholders.error());
    auto schedule = build_fixed_asset_schedule(pool, company_id, fiscal_year);
    if (!schedule) return fail(schedule.error());

    const Decimal cent = *Decimal::parse("0.01");
    OrderedJson doc = OrderedJson::object();
    doc["company_id"] = company_id;
    doc["company_name"] = company->name;
    doc["company_city"] = company->city;
    doc["legal_form"] = legal_form;
    doc["company_size"] = company_size;
    doc["fiscal_year"] = current_year;
    doc["previous_year"] = previous_year;
    doc["generated_at"] = rfc3339_local_now();

    OrderedJson check = OrderedJson::object();
    check["assets_current"] = amount_text(assets_current);
    check["liabilities_current"] = amount_text(liabilities_current);
    check["assets_previous"] = amount_text(assets_previous);
    check["liabilities_previous"] = amount_text(liabilities_previous);
    check["diff_current"] = amount_text(*diff_current);
    check["diff_previous"] = amount_text(*diff_previous);
    // A year whose figures leave out an amount is not balanced, whatever the two totals say.
    check["balanced_current"] = diff_current->abs() < cent && !unmapped->in_current;
    // The test is strict and uses the decimal difference: 0.009 still counts as balanced, 0.01
    // does not. Both flags are read before the lists of unmapped accounts are moved into the
    // document.
    check["balanced_previous"] = diff_previous->abs() < cent && !unmapped->in_previous;
    check["unmapped_accounts"] = std::move(unmapped->balance);
    OrderedJson balance = OrderedJson::object();
    // The groups are moved, not copied, from here on; any figure that is still needed from them
    // has to be read before this point.
    balance["assets"] = std::move(groups[0]);
    balance["liabilities"] = std::move(groups[1]);
    balance["post_result_destination"] = post_result_destination;
    balance["check"] = std::move(check);
    doc["balance"] = std::move(balance);

    auto pair = [](const Decimal& c, const Decimal& p) {
        OrderedJson o = OrderedJson::object();
        o["current"] = amount_text(c);
        o["previous"] = amount_text(p);
        return o;
    };
    // The keys keep the order in which they are set, so each result line stands right after the
    // groups it is computed from. The list of unmapped accounts closes the statement.
    OrderedJson pl = OrderedJson::object();
    pl["revenue"] = std::move(groups[2]);
    pl["cost_of_sales"] = std::move(groups[3]);
    pl["gross_margin"] = pair((*current)[0], (*previous)[0]);
    pl["expenses"] = std::move(groups[4]);
    pl["operating_result"] = pair((*current)[1], (*previous)[1]);
    pl["financial"] = std::move(groups[5]);
    pl["result_before_tax"] = pair((*current)[2], (*previous)[2]);
    pl["unmapped_accounts"] = std::move(unmapped->profit_loss);
    doc["profit_loss"] = std::move(pl);
    doc["texts"] = std::move(company->texts);
    doc["stakeholders"] = std::move(*stakeholders);
    doc["fixed_assets"] = std::move(*schedule);
    return doc;
}

}  // namespace vorandel::api::annual_report
