// The fixed-asset register over HTTP: the asset routes, the depreciation schedule and
// its yearly booking, the investment deduction; and the two pure computations they
// share, straight-line depreciation by months and the KIA table.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>
#include <tuple>

#include "test_server.hpp"
#include "vorandel/api/fixed_assets/depreciation.hpp"
#include "vorandel/ledger/text.hpp"

using namespace vorandel::test_support;
namespace fa = vorandel::api::fixed_assets;
using vorandel::Decimal;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// Prefix that `Assets::call` puts before each path it is given, so the tests write only the part
// after it. Requests outside the annual report, such as reversing a transaction or closing a year,
// have to go through `server.client()` with their full path.
constexpr const char* kBase = "/api/v1/annual-report";

// A server with a system administrator signed in, and company "c2" beside "default".
struct Assets {
    // Declaration order matters here. Members are initialised from top to bottom: `db` asks the
    // running server for its file, and `admin` writes a user and a session into that file. Moving
    // `server` below either of them would use it before it is constructed.
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    Assets() { create_company(db, "c2", "C2"); }

    // An empty `headers` stands for the administrator and not for an anonymous request, so a test
    // cannot send a call without a session through this helper. The status is left unchecked,
    // which makes it the one to use where a refusal is expected.
    HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                    const Headers& headers = {}) const {
        return server.client().request(method, kBase + path, body, headers.empty() ? admin : headers);
    }
    // A status other than 200 is recorded as a failure but does not stop the test. The body is
    // parsed without exceptions and returned either way, so a refused call hands back its error
    // object and later checks on it fail as well.
    json ok(const std::string& method, const std::string& path, const std::string& body = "",
            const Headers& headers = {}) const {
        auto r = call(method, path, body, headers);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Returns the new asset's id. When the create is refused with a JSON error object, `ok` has
    // already recorded the failure and the result is an empty string, so later lines that use the
    // id report follow-on failures.
    std::string create(const json& body) const {
        return ok("POST", "/fixed-assets", body.dump()).value("id", std::string());
    }
    std::int64_t count(const std::string& sql) const { return db_scalar(db, sql); }
    // The accounts and journal the default depreciation booking uses.
    void chart(const std::string& company = "default") const {
        // 44400 and 00400 are the expense and accumulated-depreciation accounts a booking falls
        // back on when the asset names none. 45000 is there for an asset that names its own
        // expense account, as the car in the posting test does. The rows go straight into the
        // table, so a second call for the same company would insert the same ids again.
        db_exec(db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('" + company +
                        "', '44400', 'Afschrijvingskosten', 'ProfitLoss'), ('" + company +
                        "', '00400', 'Cum. afschrijving', 'Balance'), ('" + company +
                        "', '45000', 'Afschrijving auto', 'ProfitLoss')");
    }
};

// Parses without throwing, and serves success replies too where a test needs the status beside the
// body. Indexing the returned temporary with a key it lacks yields null, so a wrong reply object
// shows up as a failed comparison and not as a crash.
json error_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

// The parse result is dereferenced unchecked, so this takes only literals known to be valid
// decimals. The same holds for `day` below with dates; text that is meant to be refused must go to
// the parser directly.
Decimal dec(const char* text) { return *Decimal::parse(text); }
vorandel::Date day(const char* text) { return *fa::parse_asset_date(text); }

}  // namespace

// ---- The computations ----------------------------------------------------------------------

TEST(FixedAssetDepreciation, WorkedResultsHoldIncludingFarYearsInClosedForm) {
    // Each row is one asset and one target year, worked out alone with nothing booked. Expected
    // amounts are kept as text because the comparison covers the number of decimals too: "0" comes
    // from a year in which no depreciation applies, "0.00" from a year after the rounded amounts
    // have used up the base.
    struct Case {
        const char* price;
        const char* residual;
        std::int64_t years;
        const char* method;
        const char* purchased;
        const char* disposed;  // "" for none
        std::int32_t target;
        const char* this_year;
        const char* accumulated;
        const char* book_value;
        std::int64_t months;
        bool fully;
    };
    // The first five rows follow one asset. 900 over 7 years is 128.57 a year, and March to
    // December 2024 takes 10/12 of a year, 107.14. Six full years bring the total to 107.14 +
    // 771.42 = 878.56, and 2031 takes the 21.44 that is left instead of a twelfth-based share, so
    // rounding never leaves a cent behind. The purchase month counts in full whatever the day, as
    // the row bought on 31 December shows with one month.
    const std::vector<Case> cases = {
        {"900", "0", 7, "linear", "2024-03-15", "", 2024, "107.14", "107.14", "792.86", 10, false},
        {"900", "0", 7, "linear", "2024-03-15", "", 2025, "128.57", "235.71", "664.29", 12, false},
        {"900", "0", 7, "linear", "2024-03-15", "", 2030, "128.57", "878.56", "21.44", 12, false},
        {"900", "0", 7, "linear", "2024-03-15", "", 2031, "21.44", "900.00", "0.00", 12, true},
        {"900", "0", 7, "linear", "2024-03-15", "", 2032, "0.00", "900.00", "0.00", 12, true},
        {"249.99", "0", 1, "linear", "2024-11-15", "", 2024, "41.66", "41.66", "208.33", 2, false},
        {"249.99", "0", 1, "linear", "2024-11-15", "", 2025, "208.33", "249.99", "0.00", 12, true},
        {"100.10", "0", 4, "linear", "2024-01-01", "", 2024, "25.02", "25.02", "75.08", 12, false},
        {"600", "0", 1, "linear", "2024-06-01", "", 2024, "350", "350", "250", 7, false},
        {"600", "0", 1, "linear", "2024-06-01", "", 2025, "250", "600", "0", 12, true},
        {"500", "0", 5, "linear", "2024-12-31", "", 2024, "8.33", "8.33", "491.67", 1, false},
        {"720", "120", 5, "linear", "2020-01-10", "2024-03-05", 2024, "30", "510", "210", 3, false},
        {"720", "120", 5, "linear", "2020-01-10", "2024-03-05", 2025, "0", "510", "210", 0, false},
        {"720", "120", 5, "linear", "2024-06-10", "2024-03-05", 2024, "0", "0", "720", 0, false},
        {"500", "500", 5, "linear", "2024-01-01", "", 2024, "0", "0", "500", 0, true},
        {"500", "0", 5, "none", "2024-01-01", "", 2024, "0", "0", "500", 0, false},
        {"500", "0", 5, "linear", "2024-01-01", "", 2023, "0", "0", "500", 0, false},
        {"500", "0", 0, "linear", "2024-01-01", "", 2024, "0", "0", "500", 0, false},
        // Far target years answer at once and equal the year-by-year figures.
        {"900", "0", 7, "linear", "2024-03-15", "", 2147483647, "0.00", "900.00", "0.00", 12, true},
        {"900", "0", 7, "linear", "2024-03-15", "2040-05-01", 2147483647, "0", "900.00", "0.00", 0, true},
        {"900", "0", 7, "linear", "2024-03-15", "2040-05-01", 2040, "0.00", "900.00", "0.00", 5, true},
        // 0.01 a year over 10^8 years: the base is reached in the year 2024 + 10^8 - 1.
        {"1000000", "0", 100000000, "linear", "2024-01-01", "", 100002022, "0.01", "999999.99", "0.01", 12, false},
        {"1000000", "0", 100000000, "linear", "2024-01-01", "", 100002023, "0.01", "1000000.00", "0.00", 12, true},
        {"1000000", "0", 100000000, "linear", "2024-01-01", "", 2000000000, "0.00", "1000000.00", "0.00", 12, true},
    };
    // Two rows pin the rounding on exact ties: 249.99 × 2/12 = 41.665 gives 41.66 and 100.10 / 4 =
    // 25.025 gives 25.02, both the even cent. The disposal rows count the month of disposal in
    // full: 600 over 5 years is 10 a month, so January to March 2024 takes 30 on top of the 480 of
    // four earlier years.
    for (const auto& c : cases) {
        std::optional<vorandel::Date> disposed;
        // `disposed` stays empty for "", which is how the table writes an asset still in use. A
        // disposal before the purchase is a valid input as well: that row expects no months, no
        // depreciation and the full price as book value.
        if (*c.disposed != '\0') disposed = day(c.disposed);
        const auto r = fa::compute_linear_depreciation(dec(c.price), dec(c.residual), day(c.purchased), disposed,
                                                       c.method, c.years, c.target);
        // The label names price, purchase, disposal and target year, which together tell the rows
        // apart. Without it a failure inside the loop would not say which row it came from.
        const std::string label = std::string(c.price) + "/" + c.purchased + "/" + c.disposed + " in " +
                                  std::to_string(c.target);
        EXPECT_EQ(r.depreciation_this_year.to_string(), c.this_year) << label;
        EXPECT_EQ(r.accumulated_depreciation.to_string(), c.accumulated) << label;
        EXPECT_EQ(r.book_value_end_of_year.to_string(), c.book_value) << label;
        EXPECT_EQ(r.months_in_year, c.months) << label;
        EXPECT_EQ(r.fully_depreciated, c.fully) << label;
    }
}

// What is booked decides the years after it: on plan the plan goes on; off plan what is
// left is spread over the months of the life that remain, counted in the company's fiscal
// years; a year booked past the base takes nothing more.
TEST(FixedAssetDepreciation, YearsAfterBookedOnesSpreadWhatIsLeftOverTheLifeThatRemains) {
    // `start_month` is the month in which the fiscal year begins, and the keys of `booked` are
    // fiscal years named after the calendar year they start in: with 7, the key 2024 covers July
    // 2024 to June 2025. A key with a zero amount still counts as a booked year, which differs
    // from a year that is absent.
    struct Case {
        const char* label;
        const char* price;
        std::int64_t years;
        const char* purchased;
        unsigned start_month;
        std::map<std::int32_t, Decimal> booked;
        std::int32_t target;
        const char* this_year;
        const char* accumulated;
        bool fully;
    };
    // In the July rows, 12000 less the 2000 booked leaves 10000 for 24 - 10 = 14 months: twelve of
    // them take 8571.43 and the last two 1428.57. In the late-entered row, 36 months less the ten
    // of 2026 leave 26, and 900 × 12/26 is 415.38. The last row has 600 booked against a base of
    // 500: the surplus is not taken back, so the year is 0 and the total stays 600.00.
    const std::vector<Case> cases = {
        {"on plan", "900", 7, "2024-03-15", 1, {{2024, dec("107.14")}}, 2025, "128.57", "235.71", false},
        {"booked year shows its booking", "900", 7, "2024-03-15", 1, {{2024, dec("100.00")}}, 2024, "100.00", "100.00",
         false},
        // Bought in September of a year from July: ten months booked at 5 years, then 2 years
        // of life; fourteen months remain from July 2025.
        {"july year, first after", "12000.00", 2, "2024-09-15", 7, {{2024, dec("2000.00")}}, 2025, "8571.43",
         "10571.43", false},
        {"july year, life ends", "12000.00", 2, "2024-09-15", 7, {{2024, dec("2000.00")}}, 2026, "1428.57",
         "12000.00", true},
        // Entered after its first year was booked without it: 26 months remain from 2027.
        {"entered after its year was booked", "900", 3, "2026-03-01", 1, {{2026, Decimal{}}}, 2027, "415.38",
         "415.38", false},
        {"booked past a lowered price", "500", 5, "2024-01-01", 1, {{2024, dec("600.00")}}, 2025, "0", "600.00", true},
    };
    for (const auto& c : cases) {
        // The residual value is zero and there is no disposal in any row, so differences between
        // rows come from price, life, fiscal-year start and bookings alone.
        const auto r = fa::depreciation_as_booked(dec(c.price), Decimal{}, day(c.purchased), std::nullopt, "linear",
                                                  c.years, c.target, c.start_month, c.booked);
        EXPECT_EQ(r.depreciation_this_year.to_string(), c.this_year) << c.label;
        EXPECT_EQ(r.accumulated_depreciation.to_string(), c.accumulated) << c.label;
        EXPECT_EQ(r.fully_depreciated, c.fully) << c.label;
    }
}

// Month and day may have one digit and are filled out to two when written back. The refused list
// holds days the calendar lacks, such as 29 February in a year that is no leap year, as well as
// spaces around the date, fields with too many digits and a missing day.
TEST(FixedAssetDepreciation, DatesReadWithShortFieldsAndRealDaysOnly) {
    EXPECT_EQ(vorandel::format_date(day("2024-3-5")), "2024-03-05");
    EXPECT_EQ(vorandel::format_date(day("2024-02-29")), "2024-02-29");
    for (const char* bad : {"2024-02-30", "2023-02-29", "2024-13-01", "31/12/2020", "", "2024-03-05 ", " 2024-03-05",
                            "2024-003-05", "20240-01-01", "2024-03"}) {
        auto r = fa::parse_asset_date(bad);
        // This has to be fatal because the next line reads `r.error()`, which is only there when
        // the parse failed. The message is expected to repeat the input as given, including for
        // the empty string, where it ends after the colon and space.
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().to_string().find(std::string("Invalid date: ") + bad) != std::string::npos, true)
            << r.error().to_string();
    }
}

TEST(FixedAssetKia, DeductionFollowsTheBracketsOf2026Only) {
    struct Case {
        const char* total;
        const char* amount;
        const char* description;
    };
    // The totals sit on both sides of each bracket edge, a cent apart, because the upper edge
    // belongs to the lower bracket: 2900 still gives nothing and 2900.01 gives 28%. Whole euros
    // come from rounding ties to even: 2937.50 × 28% = 822.5 becomes 822, while 133996 gives 20072
    // - 1250 × 7.56% = 19977.5 and becomes 19978. At 398236 the formula still leaves 0.956, so 1.
    for (const Case& c : std::vector<Case>{{"0", "0", "geen aftrek (investering t/m \u20ac2.900)"},
                                           {"2900", "0", "geen aftrek (investering t/m \u20ac2.900)"},
                                           {"2900.01", "812", "28% van het investeringsbedrag"},
                                           {"2937.50", "822", "28% van het investeringsbedrag"},
                                           {"71683", "20071", "28% van het investeringsbedrag"},
                                           {"71683.01", "20072", "vast bedrag \u20ac20.072"},
                                           {"132746", "20072", "vast bedrag \u20ac20.072"},
                                           {"132746.01", "20072",
                                            "\u20ac20.072 minus 7,56% van het deel boven \u20ac132.746"},
                                           {"133996", "19978",
                                            "\u20ac20.072 minus 7,56% van het deel boven \u20ac132.746"},
                                           {"398236", "1", "\u20ac20.072 minus 7,56% van het deel boven \u20ac132.746"},
                                           {"398236.01", "0", "geen aftrek (investering boven \u20ac398.236)"}}) {
        const auto kia = fa::compute_small_investment_deduction(2026, dec(c.total));
        ASSERT_TRUE(kia.has_value());
        EXPECT_EQ(kia->kia_amount.to_string(), c.amount) << c.total;
        EXPECT_EQ(kia->rate_description, c.description) << c.total;
        EXPECT_EQ(kia->total_investment.to_string(), c.total);
    }
    // A year without a table gives no result at all, which callers must keep apart from a
    // deduction of zero. The deduction route passes that on as a null `kia` with `kia_available`
    // false.
    EXPECT_FALSE(fa::compute_small_investment_deduction(2025, dec("5000")).has_value());
    EXPECT_FALSE(fa::compute_small_investment_deduction(2027, dec("5000")).has_value());
}

// ---- The register ---------------------------------------------------------------------------

TEST(FixedAssetRegister, CreatedAssetsListWithDefaultsAndUpdatesChangeOnlyWhatIsSent) {
    Assets a;
    // The date is sent with a short month, and no method, residual value or company is given. The
    // listing further down then shows what the create fills in: the written date, "linear", "0"
    // and "default".
    const auto created = a.ok("POST", "/fixed-assets",
                              R"({"description":"Laptop","purchase_date":"2024-3-15","purchase_price":"900",)"
                              R"("depreciation_years":7})");
    EXPECT_EQ(created["status"], "created");
    const std::string id = created.value("id", std::string());
    // The id must be a lower-case version 4 UUID in its 36-character text form. Position 14 holds
    // the version digit and position 19 the variant, which is one of 8, 9, a or b. A wrong length
    // stops the test here, since both positions are indexed next.
    ASSERT_EQ(id.size(), 36U);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id, vorandel::ascii_lower(id));

    // The comparison goes through `dump()`, and `json` is the ordered variant, so the order of the
    // keys is checked along with their values. A field added to the reply or moved within it has
    // to be changed here too. Unset optional fields appear as null and are not left out.
    json expected = json::array({json{{"id", id},
                                      {"company_id", "default"},
                                      {"description", "Laptop"},
                                      {"category", nullptr},
                                      {"purchase_date", "2024-03-15"},
                                      {"purchase_price", "900"},
                                      {"depreciation_method", "linear"},
                                      {"depreciation_years", 7},
                                      {"asset_account_id", nullptr},
                                      {"accumulated_depreciation_account_id", nullptr},
                                      {"expense_account_id", nullptr},
                                      {"disposed_date", nullptr},
                                      {"residual_value", "0"},
                                      {"notes", nullptr}}});
    EXPECT_EQ(a.ok("GET", "/fixed-assets").dump(), expected.dump());

    // Only the notes change; a null category keeps the stored one.
    const std::string camera = a.create({{"description", "  Camera  "},
                                         {"category", "Foto"},
                                         {"purchase_date", "2023-01-01"},
                                         {"purchase_price", "1250.00"},
                                         {"disposed_date", "2025-6-1"}});
    EXPECT_EQ(a.ok("PUT", "/fixed-assets/update", json{{"id", camera}, {"notes", "lens"}, {"category", nullptr}}.dump())
                  .dump(),
              json({{"status", "updated"}, {"id", camera}}).dump());
    json listed = a.ok("GET", "/fixed-assets?category=Foto");
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0]["description"], "  Camera  ");  // stored as sent
    EXPECT_EQ(listed[0]["category"], "Foto");
    EXPECT_EQ(listed[0]["notes"], "lens");
    EXPECT_EQ(listed[0]["purchase_price"], "1250.00");
    EXPECT_EQ(listed[0]["disposed_date"], "2025-06-01");

    // Dates sent to an update are stored in their written form; an empty disposal date
    // puts the asset back in use.
    a.ok("PUT", "/fixed-assets/update", json{{"id", camera}, {"purchase_date", "2024-3-5"}, {"disposed_date", ""}}.dump());
    listed = a.ok("GET", "/fixed-assets?category=Foto");
    EXPECT_EQ(listed[0]["purchase_date"], "2024-03-05");
    EXPECT_EQ(listed[0]["disposed_date"], nullptr);
    EXPECT_EQ(a.ok("GET", "/fixed-assets?category=Inventaris").size(), 0U);

    // The second delete of the same id gets 404, so a delete that is repeated does not report
    // success twice. The remaining count of one is the laptop, which shows that only the named row
    // went.
    EXPECT_EQ(a.ok("DELETE", "/fixed-assets/delete?id=" + camera).dump(), R"({"status":"deleted"})");
    auto again = a.call("DELETE", "/fixed-assets/delete?id=" + camera);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(error_of(again)["error_key"], "error.not_found");
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM fixed_assets"), 1);
}

TEST(FixedAssetRegister, BadInputIsRefusedAndNothingIsStored) {
    Assets a;
    // A refused body takes one of two shapes. Values that break the register's own rules give 400
    // with a JSON `error` and `error_key`; a body that does not fit the expected fields, such as a
    // number where the price must be text, gives 422 with plain text.
    struct Case {
        std::string body;
        int status;
        std::string error;  // the `error` text, or the start of a plain-text refusal
    };
    const std::string date = R"("purchase_date":"2024-01-01")";
    const std::vector<Case> cases = {
        {R"({"description":"  ",)" + date + R"(,"purchase_price":"1"})", 400, "description is required"},
        // The first fault in order wins: a blank description before a bad date and price.
        {R"({"description":" ","purchase_date":"x","purchase_price":"y"})", 400, "description is required"},
        {R"({"description":"a","purchase_date":"2024-02-30","purchase_price":"1"})", 400, "Invalid date: 2024-02-30"},
        {R"({"description":"a",)" + date + R"(,"purchase_price":"abc"})", 400,
         "Invalid decimal for 'purchase_price': abc"},
        {R"({"description":"a",)" + date + R"(,"purchase_price":"1","depreciation_method":"Linear"})", 400,
         "Invalid depreciation_method 'Linear' (must be 'linear' or 'none')"},
        {R"({"description":"a",)" + date + R"(,"purchase_price":"1","depreciation_years":0})", 400,
         "depreciation_years must be >= 1"},
        {R"({"description":"a",)" + date + R"(,"purchase_price":"1","depreciation_years":-1})", 400,
         "depreciation_years must be >= 1"},
        {R"({"description":"a",)" + date + R"(,"purchase_price":"1","residual_value":"1,5"})", 400,
         "Invalid decimal for 'residual_value': 1,5"},
        {R"({"description":"a",)" + date + R"(,"purchase_price":"1","disposed_date":""})", 400, "Invalid date: "},
        {R"({"description":"a",)" + date + R"(,"purchase_price":900})", 422,
         "Failed to deserialize the JSON body into the target type: purchase_price"},
        {R"({"description":"a",)" + date + R"(})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `purchase_price`"},
    };
    // The two shapes need different checks. The text of a 400 is compared in full, while for a 422
    // the test compares only the start and leaves room for whatever follows it.
    for (const auto& c : cases) {
        auto r = a.call("POST", "/fixed-assets", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
        if (c.status == 400) {
            EXPECT_EQ(error_of(r)["error_key"], "error.validation") << c.body;
            EXPECT_EQ(error_of(r)["error"], c.error) << c.body;
        } else {
            EXPECT_TRUE(r.body.starts_with(c.error)) << r.body;
        }
    }
    // An amount past the booking range is refused rather than depreciated with.
    auto huge = a.call("POST", "/fixed-assets", R"({"description":"a",)" + date +
                                                   R"(,"purchase_price":"1000000000000000"})");
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(error_of(huge)["error_key"], "error.amount_out_of_range");
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM fixed_assets"), 0);

    // Updates and deletes of an asset the company does not have: not found, nothing changed.
    const std::string mine = a.create({{"company_id", "c2"}, {"description", "Desk"}, {"purchase_date", "2024-01-01"},
                                       {"purchase_price", "500"}});
    for (const auto& [method, path, body] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"PUT", "/fixed-assets/update", R"({"id":"nope","notes":"x"})"},
             {"PUT", "/fixed-assets/update", json{{"id", mine}, {"notes", "x"}}.dump()},  // c2's, asked for default
             {"DELETE", "/fixed-assets/delete?id=nope", ""},
             {"DELETE", "/fixed-assets/delete?id=" + mine, ""}}) {
        auto r = a.call(method, path, body);
        EXPECT_EQ(r.status, 404) << method << " " << path;
        // The expected message repeats the requested id, which stands in the path for a delete and
        // in the body for an update, so both are searched for "nope".
        const std::string id = path.find("nope") != std::string::npos || body.find("nope") != std::string::npos
                                   ? "nope"
                                   : mine;
        EXPECT_EQ(error_of(r)["error"], "FixedAsset '" + id + "' not found") << r.body;
    }
    // An update's own checks refuse before anything is written.
    auto bad_update = a.call("PUT", "/fixed-assets/update",
                             json{{"id", mine}, {"company_id", "c2"}, {"notes", "x"}, {"purchase_price", "1.2.3"}}.dump());
    EXPECT_EQ(bad_update.status, 400);
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM fixed_assets WHERE notes IS NOT NULL"), 0);
    // A company that does not exist fails on the insert.
    auto ghost = a.call("POST", "/fixed-assets",
                        R"({"company_id":"ghost","description":"a",)" + date + R"(,"purchase_price":"1"})");
    EXPECT_EQ(ghost.status, 400);
    EXPECT_EQ(error_of(ghost)["error_key"], "error.invalid_company_id");
}

TEST(FixedAssetRegister, YearFilterKeepsTheAssetsInUseThatYear) {
    Assets a;
    // The dates are the last ones that count and the first ones that do not. An asset counts for a
    // year when it was bought by 31 December of it and was not disposed of before its 1 January;
    // the day of disposal itself is still in use.
    for (const auto& [name, bought, disposed] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"bought last day", "2024-12-31", ""},
             {"disposed first day", "2020-05-05", "2024-01-01"},
             {"bought next year", "2025-01-01", ""},
             {"disposed year before", "2020-05-05", "2023-12-31"}}) {
        json body = {{"description", name}, {"purchase_date", bought}, {"purchase_price", "100"}};
        if (!disposed.empty()) body["disposed_date"] = disposed;
        a.create(body);
    }
    std::vector<std::string> names;
    for (const auto& asset : a.ok("GET", "/fixed-assets?year=2024")) names.push_back(asset.value("description", std::string()));
    // The order is part of the check. The list comes back by purchase date, 2020 before 2024,
    // although the two assets were created the other way round.
    EXPECT_EQ(names, (std::vector<std::string>{"disposed first day", "bought last day"}));
    EXPECT_EQ(a.ok("GET", "/fixed-assets").size(), 4U);

    // 10000 is a valid number but has no four-digit year for the dates the filter compares with,
    // so it is refused with its own message. Text that is no number fails earlier, when the query
    // string is read.
    auto far = a.call("GET", "/fixed-assets?year=10000");
    EXPECT_EQ(far.status, 400);
    EXPECT_EQ(error_of(far)["error"], "Invalid year: 10000");
    EXPECT_TRUE(a.call("GET", "/fixed-assets?year=abc").body.starts_with("Failed to deserialize query string: "));
}

TEST(FixedAssetRegister, EveryRouteGuardsItsCompanyAndWritesNeedTheirPermission) {
    Assets a;
    const std::string id = a.create({{"description", "Laptop"}, {"purchase_date", "2024-03-15"}, {"purchase_price", "900"}});
    // A user of c2 alone reaches none of default's assets, reads included.
    const Headers outsider = session_headers(create_user_with_session(a.db, "outsider", {{"c2", "Admin"}}, {"c2"}));
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/fixed-assets"},
             {"GET", "/fixed-assets/kia?year=2024"},
             {"POST", "/fixed-assets/calculate-depreciation?year=2024"},
             {"POST", "/fixed-assets/post-depreciation?year=2024"},
             {"DELETE", "/fixed-assets/delete?id=" + id}}) {
        EXPECT_EQ(a.call(method, path, "", outsider).status, 403) << method << " " << path;
    }
    EXPECT_EQ(a.call("GET", "/fixed-assets?company_id=c2", "", outsider).status, 200);

    // The Api group may book but not change the register.
    const Headers api = session_headers(create_user_with_session(a.db, "robot", {{"default", "Api"}}, {"default"}));
    auto created = a.call("POST", "/fixed-assets",
                          R"({"description":"x","purchase_date":"2024-01-01","purchase_price":"1"})", api);
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(error_of(created)["error_key"], "error.permission_denied");
    // The body's own checks come first on a create.
    auto blank = a.call("POST", "/fixed-assets",
                        R"({"description":" ","purchase_date":"2024-01-01","purchase_price":"1"})", api);
    EXPECT_EQ(error_of(blank)["error"], "description is required");
    EXPECT_EQ(error_of(a.call("DELETE", "/fixed-assets/delete?id=" + id, "", api))["error_key"],
              "error.permission_denied");
    EXPECT_EQ(error_of(a.call("PUT", "/fixed-assets/update", json{{"id", id}, {"notes", "x"}}.dump(), api))["error_key"],
              "error.permission_denied");
    // One row without notes proves two refusals together: had the delete gone through, the count
    // would be 0, and had the update gone through, the notes would no longer be null.
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM fixed_assets WHERE notes IS NULL"), 1);
    // The accounts are added only now because nothing before this line books. The posting needs
    // them: 900 over the default five years, ten months in 2024, makes an amount of 150 to book.
    a.chart();
    EXPECT_EQ(a.ok("POST", "/fixed-assets/post-depreciation?year=2024", "", api)["status"], "posted");
}

// ---- Schedule, booking and deduction --------------------------------------------------------

TEST(FixedAssetDepreciation, ScheduleShowsEveryAssetWithTotals) {
    Assets a;
    // A company without assets gets a complete reply with zero totals and an empty schedule, not
    // an error. The posting route answers such a year differently, with the status
    // `no_depreciation`.
    EXPECT_EQ(a.ok("POST", "/fixed-assets/calculate-depreciation?year=2024").dump(),
              R"({"year":2024,"company_id":"default","total_depreciation":"0","total_accumulated":"0",)"
              R"("total_book_value":"0","asset_count":0,"schedule":[]})");
    const std::string id = a.create({{"description", "Laptop"},
                                     {"category", "Inventaris"},
                                     {"purchase_date", "2024-3-15"},
                                     {"purchase_price", "900"},
                                     {"depreciation_years", 7}});
    const json y2024 = a.ok("POST", "/fixed-assets/calculate-depreciation?year=2024");
    EXPECT_EQ(y2024.dump(),
              json({{"year", 2024},
                    {"company_id", "default"},
                    {"total_depreciation", "107.14"},
                    {"total_accumulated", "107.14"},
                    {"total_book_value", "792.86"},
                    {"asset_count", 1},
                    {"schedule", json::array({json{{"asset_id", id},
                                                   {"description", "Laptop"},
                                                   {"category", "Inventaris"},
                                                   {"purchase_date", "2024-03-15"},
                                                   {"purchase_price", "900"},
                                                   {"residual_value", "0"},
                                                   {"depreciation_method", "linear"},
                                                   {"depreciation_years", 7},
                                                   {"depreciation_this_year", "107.14"},
                                                   {"accumulated_depreciation", "107.14"},
                                                   {"book_value_end_of_year", "792.86"},
                                                   {"months_in_year", 10},
                                                   {"fully_depreciated", false}}})}})
                  .dump());
    const json line2031 = a.ok("POST", "/fixed-assets/calculate-depreciation?year=2031")["schedule"][0];
    EXPECT_EQ(line2031["depreciation_this_year"], "21.44");
    EXPECT_EQ(line2031["accumulated_depreciation"], "900.00");
    EXPECT_EQ(line2031["book_value_end_of_year"], "0.00");
    EXPECT_EQ(line2031["months_in_year"], 12);
    EXPECT_EQ(line2031["fully_depreciated"], true);
    // The schedule takes the largest 32-bit year and gives the finished total at once, since the
    // figures are not reached by stepping through the years. The list filter and the posting route
    // refuse 10000 already, because they need real dates.
    EXPECT_EQ(a.ok("POST", "/fixed-assets/calculate-depreciation?year=2147483647")["total_accumulated"], "900.00");

    // An asset bought later still counts in the book value; a stored price that is no
    // number depreciates nothing.
    a.create({{"description", "Later"}, {"purchase_date", "2030-01-01"}, {"purchase_price", "50.5"}});
    // Written straight into the table because the create route would refuse this price. It is read
    // as zero, so there is no base to depreciate and the line counts as fully depreciated, like
    // the 500/500 row of the computation test. It comes first in the schedule for its purchase
    // date of 1 January.
    db_exec(a.db, "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price) "
                  "VALUES ('odd', 'default', 'Odd', '2024-01-01', 'n/a')");
    const json mixed = a.ok("POST", "/fixed-assets/calculate-depreciation?year=2024");
    // 792.86 for the laptop plus 50.5 for the asset of 2030, which has nothing written off yet and
    // stands at its full price. The odd asset adds zero.
    EXPECT_EQ(mixed["total_book_value"], "843.36");
    EXPECT_EQ(mixed["asset_count"], 3);
    EXPECT_EQ(mixed["schedule"][0]["purchase_price"], "0");
    EXPECT_EQ(mixed["schedule"][0]["fully_depreciated"], true);

    // One unreadable stored date fails the whole schedule.
    db_exec(a.db, "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price) "
                  "VALUES ('bad', 'default', 'Zzz', '31/12/2020', '10')");
    auto bad = a.call("POST", "/fixed-assets/calculate-depreciation?year=2024");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(error_of(bad)["error"], "Invalid date: 31/12/2020");
    EXPECT_EQ(a.call("POST", "/fixed-assets/calculate-depreciation").status, 400);
}

TEST(FixedAssetPosting, BooksTheYearOnceAsOneMemorialEntry) {
    Assets a;
    a.chart();
    const std::string laptop =
        a.create({{"description", "Laptop"}, {"purchase_date", "2024-3-15"}, {"purchase_price", "900"}, {"depreciation_years", 7}});
    // The method "none" keeps this asset out of the booking altogether: it is not in `asset_count`
    // and gets no lines, although it is in use in 2024.
    a.create({{"description", "Idle"}, {"purchase_date", "2024-01-01"}, {"purchase_price", "300"}, {"depreciation_method", "none"}});
    // No life is given, so the default of five years applies: 12000 / 60 = 200 a month. Only the
    // expense account is its own; the credit still goes to the default 00400, which the lines
    // below check.
    const std::string car = a.create({{"description", "Car"},
                                      {"purchase_date", "2024-07-01"},
                                      {"purchase_price", "12000"},
                                      {"expense_account_id", "45000"}});

    EXPECT_EQ(a.ok("POST", "/fixed-assets/post-depreciation?year=2023").dump(),
              R"({"status":"no_depreciation","year":2023,"message":"Geen activa met afschrijving in dit jaar."})");
    const json posted = a.ok("POST", "/fixed-assets/post-depreciation?year=2024");
    ASSERT_EQ(posted["status"], "posted") << posted.dump();
    const std::int64_t tx = posted.value("transaction_id", std::int64_t{0});
    // 107.14 for the laptop, 1200 for six months of the car (200 a month, whole numbers).
    EXPECT_EQ(posted.dump(), json({{"status", "posted"},
                                   {"transaction_id", tx},
                                   {"year", 2024},
                                   {"total_depreciation", "1307.14"},
                                   {"asset_count", 2},
                                   {"journal_id", "MEMO"}})
                                 .dump());
    const std::string where = " FROM transactions WHERE id = " + std::to_string(tx);
    // The entry is dated on the last day of the year and lies in period 12. That is the period
    // whose closing stops a booking, and the description starts with the prefix by which a later
    // request recognises the year as booked.
    EXPECT_EQ(db_text(a.db, "SELECT description || '|' || journal_id || '|' || period_number || '|' || date" + where),
              "Afschrijving 2024 - vaste activa|MEMO|12|2024-12-31");
    std::vector<std::string> lines;
    for (int nr = 1; nr <= 4; ++nr) {
        // Each asset gets a debit and a credit of the same amount, one directly after the other,
        // so the entry balances per asset as well as in total. The asset's id in the line
        // description is what ties a booking to its asset. Amounts are stored as computed: 1200
        // has no decimals here because the price had none.
        lines.push_back(db_text(a.db, "SELECT account_id || ' ' || debit_credit || ' ' || amount || ' ' || description "
                                      "FROM transaction_lines WHERE transaction_id = " +
                                          std::to_string(tx) + " AND line_nr = " + std::to_string(nr)));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"44400 Debit 107.14 Laptop (" + laptop + ")",
                                               "00400 Credit 107.14 Laptop (" + laptop + ")",
                                               "45000 Debit 1200 Car (" + car + ")",
                                               "00400 Credit 1200 Car (" + car + ")"}));

    EXPECT_EQ(a.ok("POST", "/fixed-assets/post-depreciation?year=2024").dump(),
              json({{"status", "already_posted"},
                    {"transaction_id", tx},
                    {"year", 2024},
                    {"message", "Afschrijvings-boeking voor dit jaar bestaat al."}})
                  .dump());

    // Two requests at once for the same year book one entry.
    std::vector<std::string> statuses(2);
    {
        std::vector<std::jthread> racers;
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            // `i` is captured by value because the loop goes on changing it while the thread runs;
            // by reference, both threads could write to the same element. Which request wins is
            // open, so the statuses are sorted before they are compared.
            racers.emplace_back([&, i] {
                statuses[i] = error_of(a.call("POST", "/fixed-assets/post-depreciation?year=2025")).value("status", "");
            });
        }
    }
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<std::string>{"already_posted", "posted"}));
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM transactions WHERE fiscal_year = 2025"), 1);

    // A booking entered by hand under the same prefix, in any letter case, counts as the year's.
    db_exec(a.db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
                  "VALUES ('default', 900, 'MEMO', 'AFSCHRIJVING 2026 handmatig', 12, 2026, '2026-12-31')");
    EXPECT_EQ(a.ok("POST", "/fixed-assets/post-depreciation?year=2026")["transaction_id"], 900);
}

TEST(FixedAssetPosting, ClosedPeriodBadDateOrMissingAccountBooksNothing) {
    Assets a;
    a.create({{"description", "Laptop"}, {"purchase_date", "2024-03-15"}, {"purchase_price", "900"}});
    // The journal is checked besides the transactions because a refused booking must leave nothing
    // behind. No MEMO journal exists in this test before the first attempt, so one found here
    // would be half of a booking that was kept.
    const auto nothing_booked = [&] {
        EXPECT_EQ(a.count("SELECT COUNT(*) FROM transactions"), 0);
        EXPECT_EQ(a.count("SELECT COUNT(*) FROM journals WHERE id = 'MEMO'"), 0);
    };
    // The accounts must exist in the company.
    auto missing = a.call("POST", "/fixed-assets/post-depreciation?year=2024");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(error_of(missing)["error_key"], "error.account_not_found");
    nothing_booked();

    a.chart();
    // Only period 12 is closed, which is enough, since the booking is dated 31 December. The
    // accounts were added just before, so the missing account no longer gives the refusal.
    db_exec(a.db, "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, "
                  "end_date, status) VALUES ('default', 2024, 12, 'Periode 12', '2024-12-01', '2024-12-31', 'Closed')");
    auto closed = a.call("POST", "/fixed-assets/post-depreciation?year=2024");
    EXPECT_EQ(closed.status, 403);
    EXPECT_EQ(error_of(closed)["error_key"], "error.period_closed");
    nothing_booked();

    // One unreadable stored date, even of another year's asset, fails the whole booking.
    db_exec(a.db, "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price) "
                  "VALUES ('bad', 'default', 'Old', '2019-13-01', '10')");
    auto bad = a.call("POST", "/fixed-assets/post-depreciation?year=2025");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(error_of(bad)["error"], "Invalid date: 2019-13-01");
    nothing_booked();

    auto far = a.call("POST", "/fixed-assets/post-depreciation?year=10000");
    EXPECT_EQ(far.status, 400);
    EXPECT_EQ(error_of(far)["error_key"], "error.invalid_date");
}

TEST(FixedAssetKia, InvestmentsOfTheYearAndDisposalCandidates) {
    Assets a;
    // The raw strings use the delimiter `x` because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain raw string too early. The whole reply is
    // compared as text, so order, zero amounts and empty lists are all fixed.
    const std::string empty_year =
        R"x({"year":2026,"company_id":"default","total_investment":"0","qualifying_count":0,)x"
        R"x("qualifying_assets":[],"kia":{"rates_year":2026,"total_investment":"0","kia_amount":"0",)x"
        R"x("rate_description":"geen aftrek (investering t/m €2.900)","source":"Belastingdienst — )x"
        R"x(Kleinschaligheidsinvesteringsaftrek 2026 (overgenomen 2026-05-22)"},"kia_available":true,)x"
        R"x("disposal_candidates":[],"min_investment_per_asset":450})x";
    EXPECT_EQ(a.ok("GET", "/fixed-assets/kia?year=2026").dump(), empty_year);
    const std::string press =
        a.create({{"description", "Press"}, {"purchase_date", "2026-02-01"}, {"purchase_price", "2937.50"}});
    // Exactly 450 does not qualify: the price has to be above the minimum per asset. That leaves
    // the press alone, and 28% of 2937.50 is 822.5, which rounds to the even 822.
    a.create({{"description", "Stool"}, {"purchase_date", "2026-03-01"}, {"purchase_price", "450"}});
    // The age is counted in calendar years, not in days. This van was bought on 1 January 2022 and
    // 2026 is the fifth year counted from the purchase year; one bought in 2021 is already in its
    // sixth. Neither adds to the investments of 2026, because those go by purchase date.
    const std::string van = a.create({{"description", "Van"},
                                      {"purchase_date", "2022-01-01"},
                                      {"purchase_price", "9000"},
                                      {"disposed_date", "2026-05-01"}});
    a.create({{"description", "Old van"},
              {"purchase_date", "2021-01-01"},
              {"purchase_price", "9000"},
              {"disposed_date", "2026-05-01"}});

    const json kia = a.ok("GET", "/fixed-assets/kia?year=2026");
    EXPECT_EQ(kia["total_investment"], "2937.50");
    EXPECT_EQ(kia["qualifying_count"], 1);
    EXPECT_EQ(kia["qualifying_assets"].dump(),
              json::array({json{{"id", press}, {"description", "Press"}, {"purchase_date", "2026-02-01"},
                                {"purchase_price", "2937.50"}}})
                  .dump());
    EXPECT_EQ(kia["kia"]["kia_amount"], "822");
    EXPECT_EQ(kia["kia"]["rate_description"], "28% van het investeringsbedrag");
    // Disposed within five calendar years of purchase: the van of 2022, not that of 2021.
    EXPECT_EQ(kia["disposal_candidates"].dump(),
              json::array({json{{"id", van}, {"description", "Van"}, {"purchase_date", "2022-01-01"},
                                {"purchase_price", "9000"}, {"disposed_date", "2026-05-01"}}})
                  .dump());

    const json other_year = a.ok("GET", "/fixed-assets/kia?year=2025");
    EXPECT_EQ(other_year["kia"], nullptr);
    EXPECT_EQ(other_year["kia_available"], false);

    db_exec(a.db, "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price) "
                  "VALUES ('bad', 'default', 'Odd', '31/12/2020', '10')");
    auto bad = a.call("GET", "/fixed-assets/kia?year=2026");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(error_of(bad)["error"], "Invalid date: 31/12/2020");
}

// ---- Depreciation as booked ----------------------------------------------------------------

namespace {

// The chart "algemeen" with the depreciation accounts, and the ledger of an asset's
// accumulated-depreciation account year by year (the opening bookings left out).
struct AssetBooks : Assets {
    // The base constructor has already started the server and made the administrator, so the
    // template can be applied over HTTP here. The check is an EXPECT because GoogleTest's fatal
    // assertions return from the function and cannot be used in a constructor.
    AssetBooks() {
        auto applied = server.client().post("/api/v1/coa-templates/apply",
                                            json{{"company_id", "default"}, {"template_id", "algemeen"}}.dump(), admin);
        EXPECT_EQ(applied.status, 200) << applied.body;
        // `OR IGNORE` keeps an account that the template has already created under the same id.
        // 02100, which the tests also name, is not in this list and so has to come from the
        // template.
        db_exec(db, "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('default', '44400', 'Afschrijvingskosten', 'ProfitLoss'), "
                    "('default', '02200', 'Afschrijving vervoer', 'Balance')");
    }
    // Balance of one account up to and including `year`: credits less debits, since accumulated
    // depreciation stands on the credit side. Period 0 is left out because an opening booking
    // repeats the balance of earlier years, which this sum already contains. The query knows
    // accounts and not assets, so a test that wants one asset's figure must give that asset an
    // account of its own.
    std::string booked(const std::string& account, int year) const {
        return db_text(db, "SELECT printf('%.2f', COALESCE(SUM(CASE tl.debit_credit WHEN 'Credit' THEN "
                           "CAST(tl.amount AS REAL) ELSE -CAST(tl.amount AS REAL) END), 0)) FROM transaction_lines tl "
                           "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id WHERE "
                           "tl.company_id = 'default' AND t.is_posted = 1 AND t.period_number <> 0 AND "
                           "tl.account_id = '" + account + "' AND t.fiscal_year <= " + std::to_string(year));
    }
    // Returns null when the schedule has no line for the asset. Indexing that result gives null
    // again and fails the comparison, while calling `value` on it throws, so a missing line is
    // noticed either way.
    json schedule_line(int year, const std::string& asset) const {
        const json schedule = ok("POST", "/fixed-assets/calculate-depreciation?year=" + std::to_string(year));
        for (const auto& line : schedule["schedule"]) {
            if (line["asset_id"] == asset) return line;
        }
        return json();
    }
    json report(int year) const { return ok("GET", "/generate?fiscal_year=" + std::to_string(year))["fixed_assets"]; }
    // A route outside the annual report.
    json api(const std::string& method, const std::string& path) const {
        auto r = server.client().request(method, path, "", admin);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    std::string post(int year) const {
        return ok("POST", "/fixed-assets/post-depreciation?year=" + std::to_string(year)).value("status", "");
    }
    // Books each year's depreciation from `first` to `last` and closes the year after it.
    void post_and_close(int first, int last) const {
        api("POST", "/api/v1/periods?year=" + std::to_string(first));
        for (int year = first; year <= last; ++year) {
            ASSERT_EQ(post(year), "posted") << year;
            ASSERT_EQ(api("POST", "/api/v1/yearend/" + std::to_string(year) + "/close").value("status", ""), "closed")
                << year;
        }
    }
};

// Brings a schedule amount to two decimals so that it can be compared with the ledger's text from
// `booked`. The text must be a valid decimal, as the parse result is used unchecked.
std::string two_places(const std::string& amount) { return Decimal::parse(amount)->round_dp(2).to_string(); }

// The amounts of an annual report's asset schedule, without the life and the percentage
// it lists (those are the asset's current ones).
std::string amounts_of(const json& schedule) {
    std::string out;
    for (const auto& c : schedule["categories"]) {
        for (const char* key : {"opening_cost", "opening_depreciation", "additions", "disposals",
                                "depreciation_this_year", "closing_cost", "closing_depreciation", "closing_book_value"}) {
            out += c.value(key, "?") + " ";
        }
    }
    for (const auto& asset : schedule["assets"]) {
        out += asset.value("depreciation_this_year", "?") + "/" + asset.value("accumulated_depreciation", "?") + " ";
    }
    return out;
}

}  // namespace

// Over four years with a close after each of the first three: a forklift's life lengthened
// and a van's shortened once two years are booked and closed. Each later year spreads what
// is left over the life that remains; the ledger ends at cost less residual value exactly,
// and every year's schedule and annual report equal the ledger, the closed ones as before.
TEST(FixedAssetPosting, ALifeChangedAfterClosedYearsFollowsWhatIsBooked) {
    AssetBooks a;
    // On the first plan the forklift takes 2000 a year: eight months of 2023 make 1333.33, and
    // 2024 brings it to 3333.33. It has its own accumulated-depreciation account, separate from
    // the van's, because the ledger check below can only look at accounts.
    const std::string forklift = a.create({{"description", "Heftruck"},
                                           {"category", "Machines"},
                                           {"purchase_date", "2023-05-10"},
                                           {"purchase_price", "6000.00"},
                                           {"depreciation_years", 3},
                                           {"accumulated_depreciation_account_id", "02100"}});
    const std::string van = a.create({{"description", "Bestelbus"},
                                      {"category", "Vervoer"},
                                      {"purchase_date", "2023-01-15"},
                                      {"purchase_price", "22000.00"},
                                      {"residual_value", "2000.00"},
                                      {"depreciation_years", 5},
                                      {"accumulated_depreciation_account_id", "02200"}});
    a.post_and_close(2023, 2024);
    if (testing::Test::HasFatalFailure()) return;
    // Taken before any change, as the reference for the checks after the lives are altered. Both
    // reports must come out the same then, although the assets they are built from have a
    // different life.
    const std::string closed_2023 = amounts_of(a.report(2023));
    const std::string closed_2024 = amounts_of(a.report(2024));

    // A change a closed year's schedule would show is refused and changes nothing.
    auto repriced = a.call("PUT", "/fixed-assets/update", json{{"id", forklift}, {"purchase_price", "7000.00"}}.dump());
    EXPECT_EQ(repriced.status, 400) << repriced.body;
    EXPECT_NE(error_of(repriced).value("error", "").find("closed fiscal year 2023"), std::string::npos)
        << repriced.body;
    EXPECT_EQ(a.ok("GET", "/fixed-assets?category=Machines")[0]["purchase_price"], "6000.00");

    a.ok("PUT", "/fixed-assets/update", json{{"id", forklift}, {"depreciation_years", 6}}.dump());
    a.ok("PUT", "/fixed-assets/update", json{{"id", van}, {"depreciation_years", 3}}.dump());
    EXPECT_EQ(amounts_of(a.report(2023)), closed_2023);
    EXPECT_EQ(amounts_of(a.report(2024)), closed_2024);

    a.post_and_close(2025, 2025);
    if (testing::Test::HasFatalFailure()) return;
    // These years are booked but left open, so the comparison below covers closed and open years
    // alike. The van is finished after 2025 and the forklift alone keeps the years to 2029 going;
    // in 2030 nothing is left, hence `no_depreciation`.
    for (int year = 2026; year <= 2029; ++year) ASSERT_EQ(a.post(year), "posted") << year;
    EXPECT_EQ(a.post(2030), "no_depreciation");

    // Accumulated at each year's end: ledger, schedule and annual report agree.
    struct Year {
        int year;
        const char* forklift;
        const char* van;
    };
    // With six years, 72 - 20 = 52 months remain for the forklift's 2666.67: 2025 takes 12/52 of
    // it, 615.39. Each booked year is then the new start, so 2026 takes 12/40 of 2051.28, 615.38,
    // and the amounts differ by a cent from year to year. The last four months take the remaining
    // 205.13. The van has 12 months left of its three years and takes its whole 12000 in 2025.
    const Year years[] = {{2023, "1333.33", "4000.00"},  {2024, "3333.33", "8000.00"},   {2025, "3948.72", "20000.00"},
                          {2026, "4564.10", "20000.00"}, {2027, "5179.49", "20000.00"}, {2028, "5794.87", "20000.00"},
                          {2029, "6000.00", "20000.00"}, {2030, "6000.00", "20000.00"}};
    // Three independent sources are held against one figure: the posted lines in the ledger, the
    // schedule and the annual report. All years are read after the last booking, so this also
    // shows that later bookings leave the figures of earlier years alone.
    for (const Year& y : years) {
        const json report = a.report(y.year);
        for (const auto& [asset, account, expected] :
             {std::tuple{forklift, "02100", y.forklift}, std::tuple{van, "02200", y.van}}) {
            SCOPED_TRACE(std::to_string(y.year) + " " + account);
            EXPECT_EQ(a.booked(account, y.year), expected);
            EXPECT_EQ(two_places(a.schedule_line(y.year, asset).value("accumulated_depreciation", "0")), expected);
            const auto in_report = std::find_if(report["assets"].begin(), report["assets"].end(),
                                                [&](const json& line) { return line["asset_id"] == asset; });
            // Fatal because the iterator is dereferenced on the next line. An asset missing from
            // the report would otherwise read past the end of the list.
            ASSERT_NE(in_report, report["assets"].end());
            EXPECT_EQ(two_places((*in_report).value("accumulated_depreciation", "0")), expected);
        }
    }
    EXPECT_EQ(a.schedule_line(2025, forklift)["depreciation_this_year"], "615.39");
    EXPECT_EQ(a.schedule_line(2029, forklift)["depreciation_this_year"], "205.13");
    EXPECT_EQ(a.schedule_line(2025, van)["depreciation_this_year"], "12000.00");
    EXPECT_EQ(a.schedule_line(2030, forklift)["fully_depreciated"], true);
}

// A reversed posting no longer counts as the year's: the year is posted again, once, and
// the asset stays with the bookings that name it until they are gone.
TEST(FixedAssetPosting, AReversedYearIsPostedAgainOnceAndTheAssetStaysWithItsBookings) {
    Assets a;
    a.chart();
    const std::string laptop = a.create(
        {{"description", "Laptop"}, {"purchase_date", "2024-3-15"}, {"purchase_price", "900"}, {"depreciation_years", 7}});
    // Bought in 2027, so the booking of 2026 has no line for it. It is the counterpart of the
    // laptop at the end of the test: no booking names it, and it can be deleted.
    const std::string spare =
        a.create({{"description", "Reserve"}, {"purchase_date", "2027-01-01"}, {"purchase_price", "50"}});
    const json first = a.ok("POST", "/fixed-assets/post-depreciation?year=2026");
    ASSERT_EQ(first["status"], "posted") << first.dump();
    const std::int64_t original = first["transaction_id"];
    auto reversed = a.server.client().post("/api/v1/transactions/reverse", json{{"id", original}}.dump(), a.admin);
    ASSERT_EQ(reversed.status, 200) << reversed.body;

    std::vector<json> replies(2);
    {
        // Both requests find a year whose only posting has been reversed, so each would be
        // entitled to book it. Exactly one may do so. The replies are kept whole because the
        // transaction ids are compared as well, and the block's end joins the threads before they
        // are sorted.
        std::vector<std::jthread> racers;
        for (auto& reply : replies) {
            racers.emplace_back([&] { reply = error_of(a.call("POST", "/fixed-assets/post-depreciation?year=2026")); });
        }
    }
    std::sort(replies.begin(), replies.end(),
              [](const json& x, const json& y) { return x.value("status", "") < y.value("status", ""); });
    ASSERT_EQ(replies[0].value("status", ""), "already_posted") << replies[0].dump();
    ASSERT_EQ(replies[1].value("status", ""), "posted") << replies[1].dump();
    const std::int64_t again = replies[1]["transaction_id"];
    // The request that lost must point to the new posting, not to the reversed one, which still
    // exists under the same description.
    EXPECT_EQ(replies[0]["transaction_id"], again);
    EXPECT_EQ(replies[1]["total_depreciation"], "128.57");
    // The sum runs over all lines on the account: the first posting and its reversal cancel out,
    // and the new posting leaves 128.57 once. A second one slipping through would give 257.14.
    EXPECT_EQ(db_text(a.db, "SELECT printf('%.2f', SUM(CASE debit_credit WHEN 'Credit' THEN CAST(amount AS REAL) "
                            "ELSE -CAST(amount AS REAL) END)) FROM transaction_lines WHERE account_id = '00400'"),
              "128.57");
    // 2024 and 2025 were not booked here, so the schedule takes them from the plan: 107.14 +
    // 128.57 for those years and 128.57 booked for 2026 make 364.28.
    const json line = a.ok("POST", "/fixed-assets/calculate-depreciation?year=2026")["schedule"][0];
    EXPECT_EQ(line["depreciation_this_year"], "128.57");
    EXPECT_EQ(line["accumulated_depreciation"], "364.28");

    // The refusal lists the reversed posting along with the one that stands, since both have lines
    // with the asset's id. Reversing a booking therefore does not free the asset for deletion.
    auto kept = a.call("DELETE", "/fixed-assets/delete?id=" + laptop);
    EXPECT_EQ(kept.status, 400) << kept.body;
    EXPECT_EQ(error_of(kept)["error"], "Cannot delete fixed asset '" + laptop + "': depreciation bookings #" +
                                           std::to_string(original) + ", #" + std::to_string(again) +
                                           " name it; record its disposal date instead");
    EXPECT_EQ(a.count("SELECT COUNT(*) FROM fixed_assets WHERE id = '" + laptop + "'"), 1);
    EXPECT_EQ(a.ok("DELETE", "/fixed-assets/delete?id=" + spare)["status"], "deleted");
}

// A till bought in February 2024 is sold in June 2025, with 2023 and 2024 booked and
// closed: neither closed year shows anything else for a till still held at its end, so the
// sale is recorded and 2025 counts the six months the till was held. A printer sold in a
// closed year keeps that date: moved to an open year or cleared, it would change that year.
TEST(FixedAssetPosting, AnAssetIsDisposedOfInAnOpenYearWhateverYearsAreClosed) {
    AssetBooks a;
    // 1500.00 over five years: 300.00 a year, 25.00 a month; 275.00 for February to December.
    const std::string till = a.create({{"description", "Kassa"},
                                       {"category", "Inventaris"},
                                       {"purchase_date", "2024-02-01"},
                                       {"purchase_price", "1500.00"},
                                       {"depreciation_years", 5},
                                       {"accumulated_depreciation_account_id", "02100"}});
    // Disposed of in May 2024, so its last depreciation lies in a year that will be closed. It
    // shares the till's category but has its own account, which keeps the ledger figures for the
    // till apart.
    const std::string printer = a.create({{"description", "Printer"},
                                          {"category", "Inventaris"},
                                          {"purchase_date", "2023-03-01"},
                                          {"purchase_price", "600.00"},
                                          {"depreciation_years", 3},
                                          {"disposed_date", "2024-05-31"},
                                          {"accumulated_depreciation_account_id", "02200"}});
    a.post_and_close(2023, 2024);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(a.booked("02100", 2024), "275.00");
    const std::string closed_2023 = amounts_of(a.report(2023));
    const std::string closed_2024 = amounts_of(a.report(2024));

    // `asset` is a reference to one of the two id strings above, which outlive the table. The loop
    // compares it by value with `till` to name the row in the trace.
    struct Change {
        const std::string& asset;
        const char* disposed_date;  // "" puts the asset back in use
        const char* refused_for;    // the closed year named, or nullptr when accepted
    };
    // The rows run in order against the same two assets, so each starts from what the accepted
    // rows before it left. The last accepted date for the till is 20 June 2025, which the rest of
    // the test relies on; a new accepted row after it would change the months counted below.
    const Change changes[] = {
        {till, "2024-11-30", "2024"},  // inside a closed year
        {till, "2023-06-30", "2023"},  // before it was bought, in a closed year
        {till, "2025-09-30", nullptr},
        {till, "2026-01-31", nullptr},  // moved within open years
        {till, "", nullptr},
        {till, "2025-06-20", nullptr},
        {printer, "2025-01-31", "2024"},  // out of a closed year
        {printer, "", "2024"},
        {printer, "2024-03-31", "2024"},  // within the closed year
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(std::string(c.asset == till ? "till " : "printer ") + c.disposed_date);
        // Only the disposal date is sent, so a refusal is due to that date alone. The check asks
        // whether a closed year would show something else, not whether the date itself is in an
        // open year: for the printer, a date in 2025 is refused because 2024 would lose its
        // disposal.
        auto r = a.call("PUT", "/fixed-assets/update", json{{"id", c.asset}, {"disposed_date", c.disposed_date}}.dump());
        if (c.refused_for == nullptr) {
            EXPECT_EQ(r.status, 200) << r.body;
            continue;
        }
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(error_of(r)["error"], "Cannot change fixed asset '" + c.asset + "': closed fiscal year " +
                                            c.refused_for +
                                            " shows it as booked; a change of its price, residual value, life, "
                                            "method or dates may only alter open years");
    }
    const json register_now = a.ok("GET", "/fixed-assets?category=Inventaris");
    ASSERT_EQ(register_now.size(), 2u) << register_now.dump();
    EXPECT_EQ(register_now[0]["disposed_date"], "2024-05-31");  // the printer, bought first
    EXPECT_EQ(register_now[1]["disposed_date"], "2025-06-20");
    EXPECT_EQ(amounts_of(a.report(2023)), closed_2023);
    EXPECT_EQ(amounts_of(a.report(2024)), closed_2024);

    // January to June 2025: six months of 25.00.
    const json line = a.schedule_line(2025, till);
    EXPECT_EQ(line["depreciation_this_year"], "150.00");
    EXPECT_EQ(line["accumulated_depreciation"], "425.00");
    EXPECT_EQ(line["months_in_year"], 6);
    const json posted = a.ok("POST", "/fixed-assets/post-depreciation?year=2025");
    ASSERT_EQ(posted["status"], "posted") << posted.dump();
    // The printer adds nothing, as it left in 2024, and is not in the count either. The till's
    // 275.00 and these 150.00 make the 425.00 found on its account next.
    EXPECT_EQ(posted["total_depreciation"], "150.00");
    EXPECT_EQ(posted["asset_count"], 1);
    EXPECT_EQ(a.booked("02100", 2025), "425.00");
    // In the annual report the till leaves with its cost and the 425.00 written off it.
    const json report = a.report(2025);
    // Costs are positive and depreciation is negative in the report. The opening cost is the
    // till's 1500.00 alone: the printer of the same category left in the year before. On disposal,
    // the cost and the 275.00 + 150.00 written off both go out, which brings the closing figures
    // to zero.
    ASSERT_EQ(report["categories"].size(), 1u) << report.dump();
    const json& k = report["categories"][0];
    for (const auto& [key, expected] : {std::pair{"opening_cost", "1500.00"}, {"opening_depreciation", "-275.00"},
                                        {"disposals", "1500.00"}, {"depreciation_this_year", "-150.00"},
                                        {"closing_cost", "0"}, {"closing_depreciation", "0.00"},
                                        {"closing_book_value", "0.00"}}) {
        EXPECT_EQ(k.value(key, "?"), expected) << key;
    }
    // An asset disposed of during the year is still listed in that year's report, because it has
    // depreciation to show. The lookup is fatal when it fails, since the result is dereferenced.
    const auto in_report = std::find_if(report["assets"].begin(), report["assets"].end(),
                                        [&](const json& asset) { return asset["asset_id"] == till; });
    ASSERT_NE(in_report, report["assets"].end());
    EXPECT_EQ((*in_report)["depreciation_this_year"], "150.00");
}

// A year's depreciation reversed and booked again: deleting the first posting's storno would
// let both stand and the machine depreciated twice for 2024 (2,400.00 on 00400); the delete
// is refused naming the machine and the posting that stands (409). With that posting
// deleted, the storno's delete lets the first stand again: 1,200.00 once, and the year
// counts as booked.
TEST(FixedAssetPosting, AStornoDeletedLetsAPostingStandAgainOnlyWhileTheYearHoldsNoOther) {
    Assets a;
    a.chart();
    // The price is written with two decimals on purpose to keep: they carry through to the booked
    // amount, 1200.00, and the balance below depends on them. With "6000" the amount would be
    // stored as 1200 and read as 1200 cents.
    const std::string machine = a.create(
        {{"description", "Machine"}, {"purchase_date", "2024-01-01"}, {"purchase_price", "6000.00"}, {"depreciation_years", 5}});
    // Net credit on 00400 in whole cents: the decimal point is taken out of the text and the
    // digits are summed as integers, so 1200.00 counts as 120000 and no floating-point rounding
    // comes in. It gives a right sum only for amounts stored with exactly two decimals.
    const auto on_00400 = [&] {
        return db_text(a.db, "SELECT printf('%d', COALESCE(SUM(CASE debit_credit WHEN 'Credit' THEN 1 ELSE -1 END * "
                             "CAST(REPLACE(amount, '.', '') AS INTEGER)), 0)) FROM transaction_lines WHERE "
                             "account_id = '00400'");
    };
    // For transaction routes, which lie outside the prefix that `Assets::call` adds. A null body,
    // the default, is sent as an empty one, as the deletes need.
    const auto api = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
        return a.server.client().request(method, path, body.is_null() ? "" : body.dump(), a.admin);
    };
    const json first = a.ok("POST", "/fixed-assets/post-depreciation?year=2024");
    ASSERT_EQ(first["status"], "posted") << first.dump();
    const std::int64_t posting = first["transaction_id"];
    EXPECT_EQ(on_00400(), "120000");
    const auto reversed = api("POST", "/api/v1/transactions/reverse", {{"id", posting}});
    ASSERT_EQ(reversed.status, 200) << reversed.body;
    const std::int64_t storno = json::parse(reversed.body)["reversal_id"];
    const json again = a.ok("POST", "/fixed-assets/post-depreciation?year=2024");
    ASSERT_EQ(again["status"], "posted") << again.dump();
    const std::int64_t second = again["transaction_id"];
    // Three entries now touch the account: the first posting, its reversal and the second posting.
    // The first two cancel out, so the balance is that of a single year.
    EXPECT_EQ(on_00400(), "120000");

    const auto refused = api("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(storno));
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(error_of(refused)["error_key"], "error.transaction.depreciation_booked_again");
    // The parameters are enough to tell the user what stands in the way: the entry asked for, the
    // machine, the posting that holds the year now and the one that would stand again. The
    // transaction ids are passed as text, not as numbers.
    EXPECT_EQ(error_of(refused)["error_params"],
              json({{"id", std::to_string(storno)}, {"asset_id", machine}, {"booking", std::to_string(second)},
                    {"reversed_id", std::to_string(posting)}}));
    EXPECT_EQ(on_00400(), "120000");

    // The order of the two deletes is the point here. Removing the second posting first leaves the
    // first one and its reversal, a balance of 0; only then can the reversal go without counting
    // the year twice.
    ASSERT_EQ(api("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(second)).status, 200);
    EXPECT_EQ(on_00400(), "0");
    ASSERT_EQ(api("DELETE", "/api/v1/transactions/delete?id=" + std::to_string(storno)).status, 200);
    EXPECT_EQ(on_00400(), "120000");
    // With the reversal gone, the first posting counts as the booking of 2024 again, so a new
    // request finds the year taken and does not book a third time.
    EXPECT_EQ(a.ok("POST", "/fixed-assets/post-depreciation?year=2024")["status"], "already_posted");
}
