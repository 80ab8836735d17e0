// The pure rules of the booking checks and the anomaly detector, table by table.

#include <gtest/gtest.h>

#include <unordered_set>

#include "vorandel/api/booking_checks.hpp"
#include "vorandel/api/checks/anomaly_detector.hpp"
#include "vorandel/api/checks/anomaly_scan.hpp"
#include "vorandel/api/checks/check_rules.hpp"
#include "vorandel/ledger/text.hpp"

using namespace vorandel;
using namespace vorandel::api;
using namespace vorandel::api::anomaly;

namespace {

// The text must be a valid decimal: the parse result is dereferenced without a check, so this
// suits only literals known to parse.
Decimal dec(const std::string& text) { return *Decimal::parse(text); }

// Like dec, this expects text that parses, here a date written as year-month-day.
Date day(const std::string& text) { return *parse_date(text); }

// Builds one booking line; lines with the same tx belong to one booking. The defaults leave out
// relation and invoice, which the duplicate rules need, so amount and VAT cases stay free of
// duplicate findings.
AnomalyLine line(std::int64_t tx, const std::string& account, const std::string& amount, LineClass cls,
                 const std::string& date = "2024-05-01", std::optional<std::string> relation = std::nullopt,
                 std::optional<std::string> invoice = std::nullopt) {
    return AnomalyLine{tx, account, std::move(relation), std::move(invoice), dec(amount), day(date), cls};
}

// The detector's findings as the anomaly list renders them, in order.
std::vector<std::string> rendered(const std::vector<Anomaly>& found) {
    std::vector<std::string> out;
    for (const auto& a : found) {
        // The JSON of a finding names only the other transaction, so its own id is put in front.
        // The two empty description tables make account_description and relation_name come out as
        // empty strings in the expected texts.
        out.push_back(std::to_string(anomaly_transaction_id(a)) + " " + anomaly_to_json(a, {}, {}).dump());
    }
    return out;
}

}  // namespace

TEST(BookingCheckRules, SwitchWords) {
    struct Case {
        std::string value;
        bool fallback;
        bool expected;
    };
    // For each recognised word the fallback is the opposite of the expected value, so a pass
    // proves that the word itself decided. The unrecognised values, the empty one included, must
    // return the fallback.
    const Case cases[] = {
        {" OFF ", true, false}, {"0", true, false},    {"No", true, false},    {"FALSE", true, false},
        {"yEs", false, true},   {" true\t", false, true}, {"1", false, true},  {"On", false, true},
        {"maybe", true, true},  {"2", true, true},     {"", true, true},       {"maybe", false, false},
        {"\u00a0off\u00a0", true, false},  // Unicode blanks are trimmed too
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bool_setting(c.value, c.fallback), c.expected) << '"' << c.value << '"';

    // The first switch governs the whole set: with it off the list is empty although the other
    // four are on. With only the last one off, the other three checks remain, in a fixed order.
    EXPECT_TRUE(build_enabled_checks(CheckSwitches{false, true, true, true, true}).empty());
    std::vector<std::string_view> ids;
    for (const auto* check : build_enabled_checks(CheckSwitches{true, true, true, true, false})) ids.push_back(check->id());
    EXPECT_EQ(ids, (std::vector<std::string_view>{"duplicate_invoice", "private_account", "vat_rate_consistency"}));
}

TEST(BookingCheckRules, PrivateWordsAndKeywords) {
    struct Case {
        std::string description;
        std::string private_word;  // "" for none
        std::string keyword;
    };
    // Words are found anywhere in the text, not just as whole words, which is how "hotel" is found
    // in "Hotelovernachting". The two lists are searched separately, so one description can match
    // both.
    const Case cases[] = {
        {"Privé boodschappen supermarkt", "privé", "boodschappen"},
        {"PRIVÉ uitgave", "privé", ""},
        {"PRIVATE diner", "private", "diner"},  // "prive" does not occur inside "private"
        {"Albert Heijn en BOODSCHAPPEN", "", "boodschappen"},
        {"Hotelovernachting Parijs", "", "hotel"},
        {"Kantoorhuur maart", "", ""},
    };
    for (const auto& c : cases) {
        // The search expects lowered text, and the lowering has to be Unicode-aware: the É of
        // PRIVÉ must become é to match the word "privé".
        const std::string lowered = unicode_lower(c.description);
        EXPECT_EQ(std::string(checks::first_contained(lowered, checks::private_words()).value_or("")), c.private_word)
            << c.description;
        EXPECT_EQ(std::string(checks::first_contained(lowered, checks::consumer_keywords()).value_or("")), c.keyword)
            << c.description;
    }
    EXPECT_EQ(checks::consumer_keywords().size(), 15U);
}

TEST(BookingCheckRules, OutlierAgainstTheMedian) {
    // Five samples is the smallest history that gives a verdict; the row with four amounts below
    // gets none.
    const std::vector<std::string> hundreds(5, "100");
    struct Case {
        std::string amount;
        std::vector<std::string> history;
        std::string expected;  // "high|low median samples suggested", or "" for none
    };
    // Both limits are inclusive: against a median of 100, 1000 and 10 are reported, 999.99 and
    // 10.01 are not. The suggestion is the amount moved one decimal place back, so 1234.55 gives
    // 123.455, rounded to 123.46. With six amounts the upper middle value, 40, is the median, and
    // 4 times ten just reaches it; the mean of the middle pair, 35, would not have flagged 4. Zero
    // and unreadable amounts are dropped before the samples are counted.
    const Case cases[] = {
        {"1000", hundreds, "high 100 5 100"},
        {"999.99", hundreds, ""},
        {"10", hundreds, "low 100 5 100"},
        {"10.01", hundreds, ""},
        {"1234.55", hundreds, "high 100 5 123.46"},
        {"1234.45", hundreds, "high 100 5 123.44"},  // a tie goes to the even neighbour
        {"1", {"10", "20", "30", "40"}, ""},           // four rows are too few
        {"3", {"50", "10", "40", "20", "30"}, "low 30 5 30"},
        {"4", {"10", "20", "30", "40", "50", "60"}, "low 40 6 40"},  // the higher middle value
        {"1000", {"100", "100", "100", "0", "abc"}, ""},               // three usable amounts
        {"1000.0", {"100.00", "100.00", "100.00", "100.00", "100.00"}, "high 100.00 5 100.0"},
    };
    for (const auto& c : cases) {
        const auto v = checks::judge_outlier(dec(c.amount), c.history);
        // The verdict is flattened to one text, so the number of decimals is compared as well: a
        // median of 100.00 and a suggestion of 100.0 must keep their own scales.
        const std::string got = v ? std::string(v->too_high ? "high " : "low ") + v->median.to_string() + " " +
                                        std::to_string(v->samples) + " " + v->suggested.to_string()
                                  : "";
        EXPECT_EQ(got, c.expected) << c.amount;
    }
    // A median whose tenfold does not fit gives nothing rather than failing.
    const std::vector<std::string> huge(5, "79228162514264337593543950335");
    EXPECT_FALSE(checks::judge_outlier(dec("1"), huge));
}

TEST(AnomalyDetector, MedianAndDeviations) {
    struct Case {
        std::vector<std::string> sorted;
        std::string expected;
    };
    // Here an even count gives the mean of the two middle values, 2.5 for 1 to 4, unlike
    // judge_outlier, which takes the upper one. The values must be passed in sorted order, and an
    // empty list gives zero.
    const Case cases[] = {{{}, "0"}, {{"1", "2", "3"}, "2"}, {{"1", "2", "3", "4"}, "2.5"}, {{"10.0", "10.00"}, "10"}};
    for (const auto& c : cases) {
        std::vector<Decimal> values;
        for (const auto& s : c.sorted) values.push_back(dec(s));
        EXPECT_EQ(*median(values), dec(c.expected));
    }
    const auto deviations = absolute_deviations({dec("1"), dec("5"), dec("3")}, dec("3"));
    ASSERT_TRUE(deviations);
    // The distances from 3 stay in input order, 2, 2, 0. They are not sorted, so they need sorting
    // before a median can be taken of them.
    EXPECT_EQ(*deviations, (std::vector<Decimal>{dec("2"), dec("2"), dec("0")}));
    // Two middle values whose sum overflows: no median instead of a wrong one.
    EXPECT_FALSE(median({dec("79228162514264337593543950335"), dec("79228162514264337593543950335")}));
}

TEST(AnomalyDetector, FourKindsOfAnomaly) {
    using L = LineClass;
    // Twelve settled lines 100..111 on 8000: median 105.5, MAD 3, band 87.7088 .. 123.2912.
    std::vector<AnomalyLine> band_history;
    // The distances from 105.5 run in pairs 0.5, 1.5, up to 5.5. The sixth and seventh are 2.5 and
    // 3.5, whose mean is the MAD of 3; the band reaches 17.7912 to either side.
    for (int i = 0; i < 12; ++i) band_history.push_back(line(100 + i, "8000", std::to_string(100 + i), L::ProfitLoss));
    // Eight settled bookings of 8000 with VAT account 1500.
    std::vector<AnomalyLine> combo_history;
    // Two lines are added per booking, so skipping the first two elements, as a case below does,
    // removes exactly one whole booking and leaves seven.
    for (int i = 0; i < 8; ++i) {
        combo_history.push_back(line(200 + i, "8000", "100", L::ProfitLoss));
        combo_history.push_back(line(200 + i, "1500", "21", L::VatAccount));
    }
    // The base is taken by value, so adding lines for one case leaves the shared histories
    // unchanged for the next.
    const auto with = [](std::vector<AnomalyLine> base, const std::vector<AnomalyLine>& more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    struct Case {
        std::string name;
        std::vector<AnomalyLine> lines;
        // Ids of the bookings to be judged. Lines of other bookings serve as history, and the open
        // ones do not count towards it: in the case with eleven history lines, the open line on
        // the same account does not make a twelfth.
        std::unordered_set<std::int64_t> open;
        std::vector<std::string> expected;
    };
    // In the first case 124 lies above 123.2912 and is reported, while 500 in the same booking and
    // account is not reported again. Exactly 123.2912 still lies inside. 87.70 is below 87.7088
    // and is reported, although the rendered lower limit is rounded to 87.70 as well. In the
    // combination case account 1600 is classed Other, so booking 2 still counts as the usual 8000
    // with 1500.
    const Case cases[] = {
        {"outside the band, one per booking and account",
         with(band_history, {line(1, "8000", "124", L::ProfitLoss), line(1, "8000", "500", L::ProfitLoss),
                             line(2, "8000", "123.2912", L::ProfitLoss), line(3, "8000", "87.70", L::ProfitLoss)}),
         {1, 2, 3},
         {R"(1 {"type":"amount_outlier","account_id":"8000","account_description":"","amount":"124.00","typical_low":"87.70","typical_high":"123.29"})",
          R"(3 {"type":"amount_outlier","account_id":"8000","account_description":"","amount":"87.70","typical_low":"87.70","typical_high":"123.29"})"}},
        {"eleven history lines give no band",
         with(std::vector<AnomalyLine>(band_history.begin() + 1, band_history.end()), {line(1, "8000", "900", L::ProfitLoss)}),
         {1},
         {}},
        {"a zero deviation gives no band",
         [] {
             std::vector<AnomalyLine> l;
             // One 5 among eleven times 100 gives a median of 100 and a middle distance of 0. A
             // band of no width would flag any other amount, so even 100000 goes unreported.
             for (int i = 0; i < 12; ++i) l.push_back(line(100 + i, "8000", i == 0 ? "5" : "100", L::ProfitLoss));
             l.push_back(line(1, "8000", "100000", L::ProfitLoss));
             return l;
         }(),
         {1},
         {}},
        {"a combination never seen with the account",
         with(combo_history, {line(1, "8000", "100", L::ProfitLoss), line(2, "8000", "100", L::ProfitLoss),
                              line(2, "1500", "21", L::VatAccount), line(2, "1600", "21", L::Other)}),
         {1, 2},
         {R"(1 {"type":"account_vat_combo","account_id":"8000","account_description":"","vat_accounts":[],"usual_vat_accounts":["1500"]})"}},
        {"seven settled bookings are too few for the combination test",
         with(std::vector<AnomalyLine>(combo_history.begin() + 2, combo_history.end()), {line(1, "8000", "100", L::ProfitLoss)}),
         {1},
         {}},
        {"invoice references equal after trimming and lower-casing",
         {line(5, "1300", "10", L::Other, "2024-01-01", "R", "INV-1"),
          line(9, "1300", "10", L::Other, "2024-09-01", "R", " inv-1 "),
          line(7, "1300", "10", L::Other, "2024-01-01", "S", "INV-1")},
         {5, 9, 7},
         {R"(5 {"type":"duplicate_invoice","relation_id":"R","relation_name":"","invoice_ref":"inv-1","other_transaction_id":9})",
          R"(9 {"type":"duplicate_invoice","relation_id":"R","relation_name":"","invoice_ref":"inv-1","other_transaction_id":5})"}},
        {"same total within ten days, one without reference",
         {line(1, "8000", "30", L::ProfitLoss, "2024-03-01", "R", "A-1"), line(1, "8000", "20", L::ProfitLoss, "2024-03-01", "R"),
          line(2, "8000", "50.00", L::ProfitLoss, "2024-03-11", "R"),
          line(3, "8000", "50", L::ProfitLoss, "2024-03-22", "R"),
          line(4, "8000", "50", L::ProfitLoss, "2024-03-11", "Q", "X"), line(5, "8000", "50", L::ProfitLoss, "2024-03-12", "Q", "Y")},
         {1, 2, 3, 4, 5},
         {R"(1 {"type":"possible_duplicate","relation_id":"R","relation_name":"","amount":"50.00","other_transaction_id":2,"days_apart":10})",
          R"(2 {"type":"possible_duplicate","relation_id":"R","relation_name":"","amount":"50.00","other_transaction_id":1,"days_apart":10})"}},
        {"a duplicate invoice is not also a possible duplicate",
         {line(1, "8000", "50", L::ProfitLoss, "2024-03-01", "R", "F"), line(2, "8000", "50", L::ProfitLoss, "2024-03-02", "R", "f"),
          line(3, "8000", "50", L::ProfitLoss, "2024-03-03", "R")},
         {1, 2, 3},
         {R"(1 {"type":"duplicate_invoice","relation_id":"R","relation_name":"","invoice_ref":"f","other_transaction_id":2})",
          R"(2 {"type":"duplicate_invoice","relation_id":"R","relation_name":"","invoice_ref":"f","other_transaction_id":1})",
          R"(3 {"type":"possible_duplicate","relation_id":"R","relation_name":"","amount":"50.00","other_transaction_id":1,"days_apart":2})"}},
        {"nothing open, nothing reported",
         {line(1, "1300", "10", L::Other, "2024-01-01", "R", "A"), line(2, "1300", "10", L::Other, "2024-01-02", "R", "a")},
         {},
         {}},
    };
    // For possible duplicates a booking counts as a whole: 30 and 20 make 50, matching booking 2
    // exactly ten days later, while booking 3 is eleven days from booking 2 and stays out.
    // Relation Q shows that two different references rule out a match. An equal reference needs no
    // nearby date, but does need the same relation. The order of the findings is compared too.
    for (const auto& c : cases) EXPECT_EQ(rendered(detect_anomalies(c.lines, c.open)), c.expected) << c.name;
}

TEST(AnomalyDetector, RenderingOfAmountsAndLabels) {
    // One account with a description, one with an empty one; 1520 is not in the table at all. The
    // last two must both give the bare number, without a dangling dash.
    const Descriptions accounts = {{"1500", "Af te dragen btw"}, {"1510", ""}};
    EXPECT_EQ(vat_account_label("1500", accounts), "1500 \u2014 Af te dragen btw");
    EXPECT_EQ(vat_account_label("1510", accounts), "1510");
    EXPECT_EQ(vat_account_label("1520", accounts), "1520");
    // The amount 12.345 is a tie and goes to the even 12.34. The negative lower limit is shown as
    // 0.00, so the rendered range does not start below zero.
    const auto json = anomaly_to_json(AmountOutlier{1, "1500", dec("12.345"), dec("-4"), dec("7")}, accounts, {});
    EXPECT_EQ(json.dump(), R"({"type":"amount_outlier","account_id":"1500","account_description":"Af te dragen btw",)"
                           R"("amount":"12.34","typical_low":"0.00","typical_high":"7.00"})");
}
