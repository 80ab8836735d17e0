#pragma once
// The intra-community listing of one quarter: per customer in another EU member state
// its country, VAT number and the net supplies of goods and services booked on the
// accounts the settings name, with warnings about lines that cannot be placed; as JSON
// records and as a semicolon-separated file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::vat {

struct IcpItem {
    std::string relation_id;
    std::string relation_name;
    std::string country_code;
    std::string vat_number;
    std::string amount_goods;     // two-decimal texts
    std::string amount_services;
    std::string total;
};

// One warning; `issue` is "no_relation" (with account_id), "missing_country" or
// "missing_vat_number" (with relation_id), or "vat_prefix_mismatch" (with relation_id,
// expected and got).
struct IcpWarning {
    std::string issue;
    std::optional<std::string> account_id;
    std::optional<std::string> relation_id;
    std::optional<std::string> expected;
    std::optional<std::string> got;
};

// A supply box 3b counts that the listing does not place: its booking, account,
// relation (none when the line has none), amount (credit positive, two decimals) and
// why: "no_relation", "missing_country", "country_not_listed" (the Netherlands or a
// country outside the member states), "missing_vat_number", or "account_not_listed"
// (an account of box 3b that neither listing setting names).
struct IcpUnplaced {
    std::int64_t transaction_id = 0;
    std::string account_id;
    std::optional<std::string> relation_id;
    std::string amount;
    std::string reason;
};

struct IcpListing {
    std::int32_t year = 0;
    std::uint8_t quarter = 0;
    std::string period_from;
    std::string period_to;
    std::vector<IcpItem> items;
    std::vector<IcpWarning> warnings;
    std::string total_goods;
    std::string total_services;
    std::string grand_total;
    std::string box_3b;            // box 3b of the quarter's return
    std::string difference_to_3b;  // box_3b - grand_total
    std::vector<IcpUnplaced> unplaced;
};

// The totals of one relation while the lines are read.
struct IcpRelationTotals {
    std::string country_code;
    std::string vat_number;
    std::string relation_name;
    Decimal goods;
    Decimal services;
};

// Exactly two decimals, further digits cut off toward zero ("10.009" -> "10.00",
// "-3.999" -> "-3.99", "12" -> "12.00"); a negative value keeps its sign ("-0.00").
std::string two_decimal_text(const Decimal& value);

// A comma-separated account list of a setting: pieces trimmed, empty ones dropped.
std::vector<std::string> parse_account_list(std::string_view setting);

// The expected VAT-number prefix of a member state (EL for GR); nullopt for a code
// outside the 26 other member states (NL included).
std::optional<std::string> icp_member_state_prefix(std::string_view country_code);

// "<year>-<mm>-01" and "<year>-<mm>-<last day>" of the quarter's first and last month.
std::pair<std::string, std::string> icp_quarter_dates(std::int32_t year, std::uint8_t quarter);

// The item of one relation; none when goods and services are both zero.
std::optional<IcpItem> build_icp_item(const std::string& relation_id, const IcpRelationTotals& totals);

// Order of the listing: country code, then relation name, byte by byte.
bool compare_rows_by_country_and_relation(const IcpItem& a, const IcpItem& b);

// The listing; a quarter outside 1..4 is Validation "error.invalid_quarter|quarter=<q>"
// before anything is read. A quarter whose return is marked filed names its customers
// (name, country, VAT number) as they were when it was filed; a customer booked into it
// afterwards as it is now. The supplies of box 3b it cannot place are named, and the
// difference between box 3b and its total is given.
Result<IcpListing> build_icp_listing(storage::Pool& pool, const std::string& company_id, std::int32_t year,
                                     std::uint8_t quarter);

// The customers of the quarter's listing as they are now (relation id, name, country
// and VAT number of every relation on its lines and on those of box 3b), as JSON text to
// keep with the quarter's filing (inside a write body it reads in that write). None for
// a quarter outside 1..4.
Result<std::optional<std::string>> icp_customers_to_keep(storage::Pool& pool, const std::string& company_id,
                                                         std::int32_t year, std::uint8_t quarter);

// The CSV file of a listing (warnings are not in it). Relation names are quoted with
// ";" written as "," and inner quotes doubled; a VAT number holding ";" or a quote is
// quoted the same way; line breaks become blanks; a text cell that starts with "=",
// "+", "-" or "@" gets a leading "'" so spreadsheets do not run it as a formula.
std::string icp_listing_csv(const IcpListing& listing);

// "icp-<year>-Q<quarter>.csv".
std::string icp_file_name(std::int32_t year, std::uint8_t quarter);

}  // namespace vorandel::api::vat
