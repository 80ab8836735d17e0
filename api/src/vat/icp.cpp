// The intra-community listing of a quarter.

#include "vorandel/api/vat/icp.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "vorandel/api/exports/csv.hpp"
#include "vorandel/api/perf/balances.hpp"
#include "vorandel/api/vat/box_mapping.hpp"
#include "vorandel/api/vat/worksheet.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::vat {
namespace {

// Builds a quarter's listing of intra-community supplies per customer and renders it as CSV. The
// settings and the box mapping choose the accounts; the quarter's posted lines on them are grouped
// in SQL, matched to a customer and a member state, and added up per relation. Those sums become
// sorted items, whose listed amounts make the totals that are set against box 3b of the VAT
// return. Supplies that box 3b counts but the listing cannot place are kept apart with a reason. A
// filed quarter takes customer facts from JSON in the shape that icp_customers_to_keep writes.
constexpr std::array<std::string_view, 26> kMemberStates = {"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI",
                                                            "FR", "DE", "GR", "HU", "IE", "IT", "LV", "LT", "LU",
                                                            "MT", "PL", "PT", "RO", "SK", "SI", "ES", "SE"};

std::string two_digits(unsigned value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// Gregorian rule: a century year is a leap year only when 400 divides it, so 2000 is one and 1900
// is not.
bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month has to be 1 to 12, because it indexes the table as month - 1 without a check.
unsigned last_day_of_month(std::int64_t year, unsigned month) {
    static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && is_leap_year(year)) return 29;
    return kDays[month - 1];
}

// Turns an overflow of the decimal addition into a storage error, so that a sum out of range stops
// the listing instead of giving a wrong total.
Result<Decimal> checked_add(const Decimal& a, const Decimal& b) {
    auto sum = a.add(b);
    if (!sum) return fail(CoreError::storage("ICP total out of range: " + sum.error().message));
    return *sum;
}

// Line breaks become blanks; a leading formula character is defused.
std::string csv_text(std::string_view text) {
    // The breaks are replaced before the formula check, so the check sees the text in the form
    // that goes into the cell.
    std::string out;
    out.reserve(text.size() + 1);
    for (const char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    return exports::neutralise_formula(out);
}

// Wraps the text in double quotes and doubles each quote inside, the CSV way of escaping: a"b
// becomes "a""b".
std::string csv_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += "\"\"";
        else out.push_back(c);
    }
    out += '"';
    return out;
}

std::string relation_name_cell(std::string_view name) {
    std::string text = csv_text(name);
    // A semicolon separates the columns, so the name gives it up for a comma even though the cell
    // is quoted as well.
    std::replace(text.begin(), text.end(), ';', ',');
    return csv_quoted(text);
}

std::string vat_number_cell(std::string_view vat_number) {
    const std::string text = csv_text(vat_number);
    // Line breaks are gone by now, so a semicolon or a quote is what could still break the row; a
    // number without them stays unquoted.
    if (text.find_first_of(";\"") != std::string::npos) return csv_quoted(text);
    return text;
}

// Replaces each point, so it suits plain amounts without thousands separators: 1234.50 becomes
// 1234,50.
std::string decimal_comma(std::string text) {
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

}  // namespace

std::string two_decimal_text(const Decimal& value) {
    // Cuts towards zero and does not round: 12.349 becomes 12.34 and -12.349 becomes -12.34. The
    // rescale then pads to two decimals, so 5 reads 5.00. If the rescale fails, the value is
    // written out uncut.
    auto cut = value.round_dp(2, RoundingMode::TowardZero).rescale(2);
    std::string text = cut ? cut->to_string() : value.to_string();
    // A negative amount that cuts to zero keeps its sign.
    if (value.is_negative() && text[0] != '-') text.insert(0, 1, '-');
    return text;
}

std::vector<std::string> parse_account_list(std::string_view setting) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes the size itself, so an empty setting or one that ends in a comma gives
    // one last empty piece, which is dropped below. " 80003, ,80004" yields 80003 and 80004.
    // Duplicates stay in the list.
    while (start <= setting.size()) {
        const std::size_t comma = setting.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? setting.size() : comma;
        const std::string_view piece = trim_unicode_space(setting.substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// The comparison is exact, so the caller passes the code in upper case. Greece is stored as GR but
// its VAT numbers begin with EL, hence the one code that differs from its prefix. No value means
// that the country does not belong on the listing.
std::optional<std::string> icp_member_state_prefix(std::string_view country_code) {
    for (const auto code : kMemberStates) {
        if (code == country_code) return code == "GR" ? std::string("EL") : std::string(code);
    }
    return std::nullopt;
}

std::pair<std::string, std::string> icp_quarter_dates(std::int32_t year, std::uint8_t quarter) {
    // Quarter 2 gives months 4 and 6, so the dates run from the first of April to the thirtieth of
    // June. The quarter has to be 1 to 4, which build_icp_listing checks before it calls.
    const unsigned first = 3U * quarter - 2U;
    const unsigned last = 3U * quarter;
    const std::string y = std::to_string(year);
    return {y + "-" + two_digits(first) + "-01",
            y + "-" + two_digits(last) + "-" + two_digits(last_day_of_month(year, last))};
}

std::optional<IcpItem> build_icp_item(const std::string& relation_id, const IcpRelationTotals& totals) {
    // Tests the exact sums, not the cut texts: an invoice of 100 and its credit note of 100 drop
    // the relation, while goods of 100 against services of -100 keep it.
    if (totals.goods.is_zero() && totals.services.is_zero()) return std::nullopt;
    IcpItem item;
    item.relation_id = relation_id;
    item.relation_name = totals.relation_name;
    item.country_code = totals.country_code;
    item.vat_number = totals.vat_number;
    item.amount_goods = two_decimal_text(totals.goods);
    item.amount_services = two_decimal_text(totals.services);
    // Adds the uncut amounts and cuts afterwards, so 10.005 of goods and 10.005 of services read
    // 10.00 and 10.00 with a row total of 20.01.
    auto total = totals.goods.add(totals.services);
    item.total = total ? two_decimal_text(*total) : std::string("0.00");
    return item;
}

// A strict ordering by country, then by name. Two customers with the same name in one country
// compare as equal, so the sort in build_icp_listing adds the relation id.
bool compare_rows_by_country_and_relation(const IcpItem& a, const IcpItem& b) {
    if (a.country_code != b.country_code) return a.country_code < b.country_code;
    return a.relation_name < b.relation_name;
}

namespace {

// A customer's facts as the listing reads them; null columns are empty texts.
struct IcpCustomer {
    std::string name;
    std::string country;
    std::string tax_ident;
    // Keeps a null name apart from an empty one: with a null name the listing shows the relation
    // id, with an empty one it shows the empty text.
    bool has_name = false;
};

using IcpCustomers = std::unordered_map<std::string, IcpCustomer>;

using storage::text_or_empty;

IcpCustomer customer_from(const SQLite::Column& name, const SQLite::Column& country, const SQLite::Column& tax_ident) {
    return IcpCustomer{text_or_empty(name), text_or_empty(country), text_or_empty(tax_ident), !name.isNull()};
}

// The accounts the listing reads: goods, then services (settings), and those of box 3b.
struct IcpAccounts {
    std::vector<std::string> goods;
    std::vector<std::string> services;
    std::vector<std::string> box_3b;

    // The query has to read the box 3b accounts too, or supplies on accounts outside the goods and
    // services lists could not be reported as unplaced. An account may occur twice here; inside
    // the IN condition that does not count its lines twice.
    std::vector<std::string> all() const {
        std::vector<std::string> out = goods;
        out.insert(out.end(), services.begin(), services.end());
        out.insert(out.end(), box_3b.begin(), box_3b.end());
        return out;
    }
};

Result<IcpAccounts> icp_accounts(storage::Pool& pool, const std::string& company_id) {
    IcpAccounts accounts;
    accounts.goods = parse_account_list(storage::load_setting_or_default(pool, company_id, "icp_goods_accounts", "80003"));
    accounts.services =
        parse_account_list(storage::load_setting_or_default(pool, company_id, "icp_services_accounts", ""));
    auto mapping = load_box_mapping(pool, company_id);
    if (!mapping) return fail(mapping.error());
    // Without this entry in the mapping the box 3b list stays empty, and build_icp_listing then
    // records no unplaced supplies.
    if (const auto found = mapping->find("r3b_revenue"); found != mapping->end()) accounts.box_3b = found->second;
    return accounts;
}

// The condition on the quarter's posted lines on the accounts, whose numbers follow ?4.
std::string quarter_lines_sql(std::size_t accounts) {
    // The relation is a left join, so that lines without one still come through and can be
    // reported. The accounts take the parameters from ?5 on, in step with bind_quarter_lines, and
    // callers add their own conditions, grouping and order behind this text. Both callers skip the
    // query when there are no accounts.
    return "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
           "LEFT JOIN relations r ON r.company_id = tl.company_id AND r.id = tl.relation_id "
           "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND t.period_number BETWEEN ?3 AND ?4 "
           "AND tl.account_id IN (" +
           perf::join_placeholders(perf::build_placeholder_list(5, 5 + accounts)) + ")";
}

// The positions have to match those in quarter_lines_sql. Quarter 3 binds periods 7 to 9, and the
// first account goes to parameter 5.
void bind_quarter_lines(SQLite::Statement& q, const std::string& company_id, std::int32_t year, std::uint8_t quarter,
                        const std::vector<std::string>& accounts) {
    q.bind(1, company_id);
    q.bind(2, year);
    q.bind(3, 3 * static_cast<int>(quarter) - 2);
    q.bind(4, 3 * static_cast<int>(quarter));
    for (std::size_t i = 0; i < accounts.size(); ++i) q.bind(static_cast<int>(i) + 5, accounts[i]);
}

// The customers kept with the quarter's filing; none when it is not filed.
Result<std::optional<IcpCustomers>> filed_customers(storage::Pool& pool, const std::string& company_id,
                                                    std::int32_t year, std::uint8_t quarter) {
    auto text = storage::with_connection<std::optional<std::string>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            storage::CachedStatement q(db,
                                       "SELECT icp_customers_json FROM vat_return_status WHERE company_id = ?1 AND "
                                       "fiscal_year = ?2 AND period_type = 'quarter' AND period_number = ?3");
            q->bind(1, company_id);
            q->bind(2, year);
            q->bind(3, static_cast<int>(quarter));
            // No row for the quarter and a row with a null column both mean that no customers were
            // kept; the caller then uses the current relations.
            if (!q->executeStep() || q->getColumn(0).isNull()) return std::optional<std::string>{};
            return std::optional<std::string>(q->getColumn(0).getString());
        });
    if (!text) return fail(text.error());
    if (!*text) return std::optional<IcpCustomers>{};
    // Parsing with exceptions switched off gives a discarded value for malformed text. That is not
    // an array, so the next check turns it into an error along with valid JSON of another shape.
    const auto parsed = nlohmann::json::parse(**text, nullptr, false);
    if (!parsed.is_array()) return fail(CoreError::storage("The customers kept with the filed quarter are unreadable"));
    IcpCustomers customers;
    // A JSON null or another type reads as an empty text, in line with how null columns are read
    // for customers from the database.
    const auto text_of = [](const nlohmann::json& value) {
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    for (const auto& c : parsed) {
        // An entry without a relation id cannot be matched to a line and is passed over. If an id
        // occurs twice, the later entry wins.
        if (!c.is_object() || !c.contains("relation_id")) continue;
        customers[text_of(c["relation_id"])] =
            IcpCustomer{text_of(c.value("name", nlohmann::json())), text_of(c.value("country", nlohmann::json())),
                        text_of(c.value("vat_number", nlohmann::json())), c.value("name", nlohmann::json()).is_string()};
    }
    return std::optional<IcpCustomers>(std::move(customers));
}

}  // namespace

// Writes down, as a JSON array, the facts of each customer with posted lines in the quarter on the
// accounts the listing reads. It shares its line condition with build_icp_listing, so both look at
// the same lines. A quarter outside 1 to 4 gives no value and no error, whereas a quarter without
// accounts or customers gives an empty array.
Result<std::optional<std::string>> icp_customers_to_keep(storage::Pool& pool, const std::string& company_id,
                                                         std::int32_t year, std::uint8_t quarter) {
    if (quarter < 1 || quarter > 4) return std::optional<std::string>{};
    auto accounts = icp_accounts(pool, company_id);
    if (!accounts) return fail(accounts.error());
    const std::vector<std::string> all = accounts->all();
    return storage::with_connection<std::optional<std::string>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            nlohmann::json customers = nlohmann::json::array();
            if (all.empty()) return std::optional<std::string>(customers.dump());
            SQLite::Statement q(db, "SELECT DISTINCT tl.relation_id, r.name, r.tax_registration_country, r.tax_ident " +
                                        quarter_lines_sql(all.size()) +
                                        " AND tl.relation_id IS NOT NULL ORDER BY tl.relation_id");
            bind_quarter_lines(q, company_id, year, quarter, all);
            while (q.executeStep()) {
                nlohmann::json c = nlohmann::json::object();
                c["relation_id"] = q.getColumn(0).getString();
                // filed_customers reads these same keys back; a key renamed here alone would come
                // back as an empty text.
                for (const auto& [key, column] :
                     {std::pair{"name", 1}, std::pair{"country", 2}, std::pair{"vat_number", 3}}) {
                    const SQLite::Column value = q.getColumn(column);
                    // A null column is kept as a JSON null, so that a missing name can still be
                    // told from an empty one when it is read back.
                    c[key] = value.isNull() ? nlohmann::json() : nlohmann::json(value.getString());
                }
                customers.push_back(std::move(c));
            }
            return std::optional<std::string>(customers.dump());
        });
}

// Loads the accounts, the worksheet and any filed customers first, then walks the grouped rows
// once to fill the per-relation sums, the warnings and the unplaced supplies. Items, totals and
// the difference to box 3b follow from those sums. A failure at any step returns the error and no
// partial listing.
Result<IcpListing> build_icp_listing(storage::Pool& pool, const std::string& company_id, std::int32_t year,
                                     std::uint8_t quarter) {
    if (quarter < 1 || quarter > 4) {
        return fail(CoreError::validation("error.invalid_quarter|quarter=" + std::to_string(quarter)));
    }
    auto accounts = icp_accounts(pool, company_id);
    if (!accounts) return fail(accounts.error());
    const auto& goods = accounts->goods;
    const auto& services = accounts->services;
    const auto& box_3b_accounts = accounts->box_3b;
    const auto contains = [](const std::vector<std::string>& list, const std::string& account) {
        return std::find(list.begin(), list.end(), account) != list.end();
    };

    IcpListing listing;
    listing.year = year;
    listing.quarter = quarter;
    std::tie(listing.period_from, listing.period_to) = icp_quarter_dates(year, quarter);
    listing.total_goods = listing.total_services = listing.grand_total = "0.00";

    // Box 3b of the quarter's return, which the listing accounts for.
    auto worksheet = build_vat_return_worksheet(pool, company_id, year, 3 * static_cast<int>(quarter) - 2,
                                                3 * static_cast<int>(quarter));
    if (!worksheet) return fail(worksheet.error());
    // A filed quarter names its customers as they were filed.
    auto filed = filed_customers(pool, company_id, year, quarter);
    if (!filed) return fail(filed.error());

    const std::vector<std::string> all = accounts->all();
    // One row per booking, account, relation and side of the quarter's posted lines, with
    // the number of lines behind it (warnings are raised per line).
    const std::string sql =
        "SELECT tl.account_id, tl.relation_id, tl.debit_credit, decimal_sum(COALESCE(tl.base_amount, tl.amount)) AS "
        "amount, COUNT(*) AS line_count, r.name AS relation_name, r.tax_registration_country, r.tax_ident, "
        "tl.transaction_id " +
        quarter_lines_sql(all.size()) +
        " GROUP BY tl.transaction_id, tl.account_id, tl.relation_id, tl.debit_credit "
        "ORDER BY MIN(tl.transaction_id), MIN(tl.line_nr)";

    // Rows arrive per booking, so one relation can show up many times and is added up here. The
    // map has no fixed order, which is why the items are sorted afterwards.
    std::unordered_map<std::string, IcpRelationTotals> per_relation;
    auto read = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // With no accounts there is nothing to query; the listing then has no items, but its
        // totals and the difference to box 3b are still worked out.
        if (all.empty()) return {};
        storage::CachedStatement q(db, sql);
        bind_quarter_lines(*q, company_id, year, quarter, all);
        while (q->executeStep()) {
            const std::string account = q->getColumn(0).getString();
            const std::string side = q->getColumn(2).getString();
            auto amount = Decimal::parse(q->getColumn(3).getString());
            if (!amount) return fail(CoreError::storage("ICP total is not a decimal"));
            const std::int64_t lines = q->getColumn(4).getInt64();
            // Invoices are booked on the credit side of revenue, credit notes on the debit side.
            const Decimal signed_amount = side == "Credit" ? *amount : amount->negated();
            // Accounts that are only in box 3b are read as well. Their rows raise no warnings and
            // add nothing to the sums; they can only end up among the unplaced supplies.
            const bool listed = contains(goods, account) || contains(services, account);
            // Rows are grouped but warnings count per line: a row that stands for three lines adds
            // the same warning three times. An unplaced supply is added once per row, with the
            // row's amount.
            const auto repeat = [&](const IcpWarning& warning) {
                if (!listed) return;
                for (std::int64_t n = 0; n < lines; ++n) listing.warnings.push_back(warning);
            };
            std::optional<std::string> relation_id;
            if (!q->getColumn(1).isNull()) relation_id = q->getColumn(1).getString();
            // A supply box 3b counts and the listing does not place is named with its reason.
            const auto unplaced = [&](std::string reason) {
                // Accounts outside box 3b play no part in the difference, so their rows are left
                // out here. For an account on neither list that reason replaces the one passed in,
                // since the row would be missing whatever the customer's data say.
                if (!contains(box_3b_accounts, account)) return;
                listing.unplaced.push_back(IcpUnplaced{q->getColumn(8).getInt64(), account, relation_id,
                                                       two_decimal_text(signed_amount),
                                                       listed ? std::move(reason) : std::string("account_not_listed")});
            };

            // The checks run from relation to country, member state, VAT number and account, and
            // the first that fails ends the row, so a row gets at most one reason.
            if (!relation_id) {
                repeat(IcpWarning{"no_relation", account, std::nullopt, std::nullopt, std::nullopt});
                unplaced("no_relation");
                continue;
            }
            IcpCustomer customer = customer_from(q->getColumn(5), q->getColumn(6), q->getColumn(7));
            if (*filed) {
                // A relation that is not among the kept customers falls back to its current data.
                if (const auto kept = (*filed)->find(*relation_id); kept != (*filed)->end()) customer = kept->second;
            }
            const std::string country = ascii_upper(customer.country);
            if (country.empty()) {
                repeat(IcpWarning{"missing_country", std::nullopt, relation_id, std::nullopt, std::nullopt});
                unplaced("missing_country");
                continue;
            }
            const auto prefix = icp_member_state_prefix(country);
            if (!prefix) {  // NL and countries outside the member states are not listed
                // Gives no warning, as a domestic or non-EU customer is no mistake in the data;
                // the supply is named only when box 3b counts it.
                unplaced("country_not_listed");
                continue;
            }
            std::string vat_number = customer.tax_ident;
            // Spaces and case are evened out before the prefix is compared and the number listed:
            // "de 123 456" becomes DE123456.
            std::erase(vat_number, ' ');
            vat_number = ascii_upper(vat_number);
            if (vat_number.empty()) {
                repeat(IcpWarning{"missing_vat_number", std::nullopt, relation_id, std::nullopt, std::nullopt});
                unplaced("missing_vat_number");
                continue;
            }
            if (!listed) {
                unplaced("account_not_listed");
                continue;
            }
            // A wrong prefix only warns and the amount is still listed. A Greek customer whose
            // number starts with GR gets this warning, because the expected prefix is EL.
            if (vat_number.size() < 2 || vat_number.compare(0, 2, *prefix) != 0) {
                repeat(IcpWarning{"vat_prefix_mismatch", std::nullopt, relation_id, *prefix, vat_number});
            }
            // The first row of a relation creates its entry with empty sums; later rows write the
            // same customer facts again and add to the sums.
            auto& totals = per_relation[*relation_id];
            totals.country_code = country;
            totals.vat_number = vat_number;
            totals.relation_name = customer.has_name ? customer.name : *relation_id;
            const bool is_goods = contains(goods, account);
            // An account that is on both lists counts as goods, so its amount is added once.
            Decimal& target = is_goods ? totals.goods : totals.services;
            auto sum = checked_add(target, signed_amount);
            if (!sum) return fail(sum.error());
            target = *sum;
        }
        return {};
    });
    if (!read) return fail(read.error());

    for (const auto& [relation_id, totals] : per_relation) {
        // Relations whose goods and services both come to zero give no item and drop out here.
        if (auto item = build_icp_item(relation_id, totals)) listing.items.push_back(std::move(*item));
    }
    std::sort(listing.items.begin(), listing.items.end(), [](const IcpItem& a, const IcpItem& b) {
        if (compare_rows_by_country_and_relation(a, b)) return true;
        if (compare_rows_by_country_and_relation(b, a)) return false;
        return a.relation_id < b.relation_id;  // a fixed order for ties
    });

    // The totals add the two-decimal amounts as listed.
    Decimal total_goods;
    Decimal total_services;
    for (const auto& item : listing.items) {
        // Reads the amounts back from their listed text, so the totals match what a reader gets by
        // adding the column: two items of 10.005 list as 10.00 each and total 20.00, not 20.01.
        auto g = checked_add(total_goods, Decimal::parse(item.amount_goods).value_or(Decimal()));
        if (!g) return fail(g.error());
        total_goods = *g;
        auto s = checked_add(total_services, Decimal::parse(item.amount_services).value_or(Decimal()));
        if (!s) return fail(s.error());
        total_services = *s;
    }
    auto grand = checked_add(total_goods, total_services);
    if (!grand) return fail(grand.error());
    listing.total_goods = two_decimal_text(total_goods);
    listing.total_services = two_decimal_text(total_services);
    listing.grand_total = two_decimal_text(*grand);
    listing.box_3b = two_decimal_text(worksheet->r3b_rev);
    // Box 3b minus the listing, so a positive figure means the return declares more than is
    // listed: 1500.00 against 1200.00 gives 300.00.
    auto difference = worksheet->r3b_rev.sub(*grand);
    if (!difference) return fail(CoreError::storage("ICP total out of range: " + difference.error().message));
    listing.difference_to_3b = two_decimal_text(*difference);
    return listing;
}

// Fields are separated by semicolons, which leaves the comma free as the decimal sign. Rows keep
// the order of the listing's items.
std::string icp_listing_csv(const IcpListing& listing) {
    std::string out = "Land;BTW-nummer;Relatie;Leveringen (EUR);Diensten (EUR);Totaal (EUR)\n";
    for (const auto& item : listing.items) {
        out += csv_text(item.country_code) + ";" + vat_number_cell(item.vat_number) + ";" +
               relation_name_cell(item.relation_name) + ";" + decimal_comma(item.amount_goods) + ";" +
               decimal_comma(item.amount_services) + ";" + decimal_comma(item.total) + "\n";
    }
    // The three semicolons leave the VAT number and the relation empty, so the totals fall under
    // their own columns.
    out += "TOTAAL;;;" + decimal_comma(listing.total_goods) + ";" + decimal_comma(listing.total_services) + ";" +
           decimal_comma(listing.grand_total) + "\n";
    return out;
}

std::string icp_file_name(std::int32_t year, std::uint8_t quarter) {
    // The small unsigned quarter is promoted to int by std::to_string, so it is written as a digit
    // and not as a character.
    return "icp-" + std::to_string(year) + "-Q" + std::to_string(quarter) + ".csv";
}

}  // namespace vorandel::api::vat
