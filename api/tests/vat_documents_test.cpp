// The VAT documents' pure helpers: the supplementary return's amounts, verdict and
// advice, and the intra-community listing's amounts, dates, items, order and CSV.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorandel/api/vat/icp.hpp"
#include "vorandel/api/vat/suppletie.hpp"
#include "vorandel/ledger/amounts.hpp"

using namespace vorandel;
using namespace vorandel::api::vat;

namespace {
// The parse result is dereferenced unchecked, so this takes only literals that Decimal::parse
// accepts.
Decimal dec(const char* text) { return *Decimal::parse(text); }
}  // namespace

TEST(SuppletieAmounts, TypedAmountsReadWithCommaOrPointAndOthersAreNone) {
    struct Case {
        const char* typed;
        const char* shown;  // none: the amount does not read
    };
    // A lone point or comma is the decimal mark, and decimals past the second are cut: "1.239"
    // gives 1,23 where rounding would give 1,24. Text with both marks, such as "1.234,56", does
    // not read, while empty or blank text reads as zero rather than none.
    const std::vector<Case> cases = {
        {"12.345", "12,34"}, {" 75,25 ", "75,25"}, {"-150,5", "-150,50"}, {"1.239", "1,23"},
        {"1.234,56", "none"}, {"", "0,00"},        {"abc", "none"},       {"1000", "1000,00"},
        {" ", "0,00"},        {"1.000,00", "none"},
    };
    for (const auto& c : cases) {
        // Parsing and formatting are checked together; an amount that does not read becomes the
        // word "none", so both outcomes compare as text.
        const auto amount = parse_suppletie_amount(c.typed);
        EXPECT_EQ(amount ? format_decimal_with_comma(*amount) : "none", c.shown) << c.typed;
    }
}

TEST(SuppletieVerdict, VerdictAndAdviceFollowTheTotalDifference) {
    EXPECT_EQ(suppletie_verdict(*parse_suppletie_amount("12.345")), "Nog te betalen aan de Belastingdienst: EUR 12,34");
    EXPECT_EQ(suppletie_verdict(*parse_suppletie_amount("-150,5")),
              "Terug te ontvangen van de Belastingdienst: EUR 150,50");
    // The sign picks the sentence and is not printed, so -150,5 shows as EUR 150,50; zero has a
    // sentence of its own.
    EXPECT_EQ(suppletie_verdict(*parse_suppletie_amount("0,00")), "Geen verschil: suppletie niet nodig.");

    // The threshold looks at the size of the difference, not its sign, and 1000 itself already
    // counts as "of meer".
    for (const char* big : {"1000", "1000,00", "-1000"}) {
        const auto lines = suppletie_advice_lines(*parse_suppletie_amount(big));
        ASSERT_EQ(lines.size(), 2U) << big;
        // Pins where the advice wraps: the first line is full at 95 characters, and the next word
        // moves whole to the second line.
        EXPECT_EQ(lines[0].size(), 95U);
        EXPECT_TRUE(lines[0].starts_with("Het verschil is EUR 1.000 of meer.")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(" bij de")) << lines[0];
        EXPECT_EQ(lines[1], "Belastingdienst.");
    }
    // The bounds of the lower band: one cent under the threshold, and a single cent in the other
    // direction, which still gets advice.
    for (const char* small : {"999,99", "-0,01"}) {
        const auto lines = suppletie_advice_lines(*parse_suppletie_amount(small));
        ASSERT_EQ(lines.size(), 2U) << small;
        EXPECT_TRUE(lines[0].starts_with("Het verschil is kleiner dan EUR 1.000.")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(" reguliere")) << lines[0];
    }
    // Zero gives no advice lines at all. The empty string can be dereferenced here because it
    // parses as zero.
    for (const char* none : {"0", "", "0,00"}) {
        EXPECT_TRUE(suppletie_advice_lines(*parse_suppletie_amount(none)).empty()) << none;
    }
    // Runs of spaces and tabs count as one space, and a line may fill the width exactly: "een
    // twee" is 8 characters, so "drie" starts a new line.
    EXPECT_EQ(break_into_lines("  een  twee\tdrie ", 8), (std::vector<std::string>{"een twee", "drie"}));
    // A negative number keeps its minus sign, hence the double hyphen.
    EXPECT_EQ(suppletie_file_name(-5), "suppletie-ob--5.pdf");
}

TEST(IcpAmounts, TwoDecimalsCutTowardZero) {
    struct Case {
        const char* value;
        const char* text;
    };
    // Cutting differs from both rounding and flooring: 10.009 stays 10.00, and -3.999 becomes
    // -3.99 rather than -4.00. The sign survives even when the digits left are all zero, as in
    // "-0.00".
    const std::vector<Case> cases = {{"10.005", "10.00"}, {"10.009", "10.00"}, {"-3.999", "-3.99"},
                                     {"12", "12.00"},     {"0", "0.00"},       {"-0.005", "-0.00"},
                                     {"1234.5", "1234.50"}};
    for (const auto& c : cases) EXPECT_EQ(two_decimal_text(dec(c.value)), c.text) << c.value;
}

TEST(IcpSettings, AccountListsQuarterDatesAndMemberStates) {
    // Entries are trimmed and blank ones dropped, but order and duplicates are kept: 80003 comes
    // back twice.
    EXPECT_EQ(parse_account_list(" 80003 ,,80004,\t80003 "), (std::vector<std::string>{"80003", "80004", "80003"}));
    EXPECT_TRUE(parse_account_list("").empty());
    EXPECT_TRUE(parse_account_list(" , ").empty());

    // Both dates are inclusive, the first and last day of the quarter.
    EXPECT_EQ(icp_quarter_dates(2025, 1), (std::pair<std::string, std::string>{"2025-01-01", "2025-03-31"}));
    EXPECT_EQ(icp_quarter_dates(2025, 2), (std::pair<std::string, std::string>{"2025-04-01", "2025-06-30"}));
    EXPECT_EQ(icp_quarter_dates(2024, 4), (std::pair<std::string, std::string>{"2024-10-01", "2024-12-31"}));
    EXPECT_EQ(icp_quarter_dates(2100, 1).second, "2100-03-31");

    EXPECT_EQ(icp_member_state_prefix("BE"), "BE");
    // Greece is GR as a country code, but its VAT numbers start with EL.
    EXPECT_EQ(icp_member_state_prefix("GR"), "EL");
    // The home country and countries outside the listing give none. The match is exact, so lower
    // case "be" and a three-letter code fail too.
    for (const char* outside : {"NL", "GB", "XI", "CH", "DEU", "be", ""}) {
        EXPECT_FALSE(icp_member_state_prefix(outside).has_value()) << outside;
    }
}

TEST(IcpItems, ZeroRelationsDropOutAndItemsSortByCountryThenNameBytes) {
    EXPECT_FALSE(build_icp_item("R1", IcpRelationTotals{"BE", "BE1", "A", dec("0"), dec("0.00")}).has_value());
    // The exact sum is 10.005 - 150.009 = -140.004, which is cut to -140.00.
    const auto item = build_icp_item("R2", IcpRelationTotals{"DE", "DE1", "B", dec("10.005"), dec("-150.009")});
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->amount_goods, "10.00");
    EXPECT_EQ(item->amount_services, "-150.00");
    EXPECT_EQ(item->total, "-140.00");  // goods + services before cutting

    const IcpItem zeta{"1", "Zeta BV", "DE", "", "", "", ""};
    const IcpItem acme{"2", "acme gmbh", "DE", "", "", "", ""};
    const IcpItem fr{"3", "Alpha", "FR", "", "", "", ""};
    // Names compare by bytes, so capital Z (0x5A) comes before small a (0x61); an order that
    // ignored case would put acme first. Country outranks name, which is why acme in DE precedes
    // Alpha in FR.
    EXPECT_TRUE(compare_rows_by_country_and_relation(zeta, acme));
    EXPECT_TRUE(compare_rows_by_country_and_relation(acme, fr));
    EXPECT_FALSE(compare_rows_by_country_and_relation(fr, zeta));
}

TEST(IcpCsv, CellsAreQuotedEscapedAndDefused) {
    IcpListing listing;
    // Each row exercises different cell rules. In the relation name a semicolon becomes a comma
    // and CR and LF one space each, while the VAT number keeps its semicolon inside quotes. Text
    // starting with =, @ or - gets an apostrophe so that a spreadsheet does not run it as a
    // formula; the negative amount -50,00 does not.
    listing.items = {
        IcpItem{"R1", "A;B \"de\" Groot\r\nBV", "BE", "BE0123456789", "1234.50", "0.00", "1234.50"},
        IcpItem{"R2", "=HYPERLINK(\"x\")", "DE", "DE1;2\"", "-50.00", "0.00", "-50.00"},
        IcpItem{"R3", "@sum", "FR", "-FR1", "1.00", "2.00", "3.00"},
    };
    // The totals match the rows: 1234.50 - 50.00 + 1.00 = 1185.50 for goods, and with 2.00 of
    // services 1187.50.
    listing.total_goods = "1185.50";
    listing.total_services = "2.00";
    listing.grand_total = "1187.50";
    EXPECT_EQ(icp_listing_csv(listing),
              "Land;BTW-nummer;Relatie;Leveringen (EUR);Diensten (EUR);Totaal (EUR)\n"
              "BE;BE0123456789;\"A,B \"\"de\"\" Groot  BV\";1234,50;0,00;1234,50\n"
              "DE;\"DE1;2\"\"\";\"'=HYPERLINK(\"\"x\"\")\";-50,00;0,00;-50,00\n"
              "FR;'-FR1;\"'@sum\";1,00;2,00;3,00\n"
              "TOTAAL;;;1185,50;2,00;1187,50\n");

    // A listing without items still gets its header and total row.
    IcpListing empty;
    empty.total_goods = empty.total_services = empty.grand_total = "0.00";
    EXPECT_EQ(icp_listing_csv(empty),
              "Land;BTW-nummer;Relatie;Leveringen (EUR);Diensten (EUR);Totaal (EUR)\nTOTAAL;;;0,00;0,00;0,00\n");
    EXPECT_EQ(icp_file_name(2025, 3), "icp-2025-Q3.csv");
}
