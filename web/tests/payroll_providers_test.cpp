// The payroll services Employes, Loket and Nmbrs: the month chosen from the cursor, the
// nine-line journal draft, the event written once per month, the requests each service
// gets, and the SOAP answers read by the small XML reader.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jobs_fixture.hpp"
#include "provider_fixture.hpp"
#include "vorandel/api/integrations/payroll.hpp"
#include "vorandel/api/integrations/provider_families.hpp"

namespace ig = vorandel::api::integrations;
namespace api = vorandel::api;
using provider_testing::error_key;
using provider_testing::json;
using vorandel::Decimal;

namespace {

// For literals known to parse only: the parse result is dereferenced unchecked, so a bad literal
// would be undefined behaviour and not a failed expectation.
Decimal dec(const char* text) { return *Decimal::parse(text); }

// Months are compared in the text form of the cursor. A failed expectation then prints a readable
// month, and the two-digit padding is checked along with the value.
std::string period_text(const ig::PayrollPeriod& p) { return ig::payroll_cursor_text(p); }

// The draft of the totals 4500.00 / 900.00 / 250.00 / 360.00 / 1100.00 / 450.00 / 3200.00
// with the default accounts, three employees, March 2024.
const char* const kEmployesMarchDraft =
    R"~({"date":"2024-03-31","description":"Loonjournaal employes 03/2024 (3 werknemers)","lines":[)~"
    R"({"account_id":"4100","debit":"4500.00","credit":"0","description":"Brutoloon"},)"
    R"({"account_id":"4110","debit":"900.00","credit":"0","description":"Sociale lasten werkgever"},)"
    R"({"account_id":"4120","debit":"250.00","credit":"0","description":"Pensioenpremie werkgever"},)"
    R"({"account_id":"4130","debit":"360.00","credit":"0","description":"Reservering vakantiegeld"},)"
    R"({"account_id":"1820","debit":"0","credit":"1100.00","description":"Loonheffing"},)"
    R"({"account_id":"1830","debit":"0","credit":"450.00","description":"Pensioen te betalen"},)"
    R"({"account_id":"1840","debit":"0","credit":"3200.00","description":"Netto loon te betalen"},)"
    R"({"account_id":"1850","debit":"0","credit":"360.00","description":"Vakantiegeld reservering"},)"
    R"({"account_id":"1860","debit":"0","credit":"900.00","description":"Sociale lasten te betalen"}],"issues":[]})";

// Seven totals give the nine lines of the draft above, because the employer contributions and the
// holiday pay reservation are each booked once as a cost and once as a debt. Debit is 4500 + 900 +
// 250 + 360 = 6010, credit is 1100 + 450 + 3200 + 360 + 900 = 6010. Change one figure here and the
// draft text has to change with it, or the two sides no longer meet.
const char* const kEmployesMarchTotals =
    R"({"employeeCount":3,"grossWages":"4500.00","employerContributions":"900.00","employerPension":"250.00",)"
    R"("holidayPayReservation":"360.00","payrollTax":"1100.00","pensionTotal":"450.00","netPayable":"3200.00"})";

// The default mapping's nine accounts in the chart of company "default".
struct PayrollFixture : provider_testing::ProviderFixture {
    // The accounts have to be in the chart before a test creates its integration: a payroll
    // integration whose accounts are missing is refused at creation, as the test of the mapping
    // further down shows.
    PayrollFixture() { add_payroll_accounts(); }
    // Writes the stored cursor directly, which is how a test picks the month: "2024-02" makes the
    // next sync ask for March 2024. Without a cursor the month would follow from today's date.
    // Both arguments are pasted into the SQL text, so neither may hold a single quote.
    void set_cursor(const std::string& id, const std::string& cursor) const {
        exec("UPDATE integrations SET last_cursor = '" + cursor + "' WHERE id = '" + id + "'");
    }
    std::string cursor(const std::string& id) const {
        return text("SELECT COALESCE(last_cursor, '<none>') FROM integrations WHERE id = '" + id + "'");
    }
    // Counts over the whole table and not per integration, so in a test with several integrations
    // it also shows that the others wrote nothing.
    std::int64_t events() const { return count("SELECT COUNT(*) FROM integration_events"); }
    // Finds the event by its external id, which is the configured company or administration id, a
    // dash and the month, such as "4711-2024-03". The id is the raw configured text, not its
    // encoded form from the path.
    std::string draft(const std::string& external_id) const {
        return text("SELECT suggested_lines_json FROM integration_events WHERE external_id = '" + external_id + "'");
    }
};

// Keys a provider needs, missing or malformed: the named error before any request.
struct KeyCase {
    json credentials;
    json config;
    // The caller sees just this key in the answer; which field was missing appears in the log
    // alone, and `logged` below is the fragment looked for there.
    const char* key;
    const char* logged;
};

// Each case's integration fails its sync (and, with `also_test`, its connection test)
// with the case's error key and logs which key is missing; nothing reaches the provider.
void expect_keys_named_before_any_request(const char* provider, std::initializer_list<KeyCase> cases,
                                          bool also_test) {
    // One fixture and one log serve all cases, so the single check for an empty request list at
    // the end covers the syncs and connection tests of all of them together.
    PayrollFixture f;
    jobs_testing::LogCapture log;
    for (const auto& c : cases) {
        // Creation accepts the incomplete keys and returns an id; the error under test comes from
        // the later connection test or sync. An integration can therefore sit in the table with
        // keys that its provider cannot use.
        const std::string id = f.create(provider, c.credentials, c.config);
        if (also_test) {
            EXPECT_EQ(error_key(f.test(id)), c.key) << c.config.dump();
        }
        EXPECT_EQ(error_key(f.sync(id)), c.key) << c.config.dump();
        EXPECT_TRUE(log.has(c.logged)) << c.logged;
    }
    EXPECT_TRUE(f.fake.requests().empty());
}

}  // namespace

// ---- shared by the three services ----

TEST(PayrollDrafts, MonthFollowsTheCursorOrElseLastMonth) {
    using namespace std::chrono;
    // Two dates stand in for today. In June the fallback to last month stays within the year
    // (2024-05); on 3 January 2025 it has to step back over the year's end to 2024-12.
    const year_month_day june{year{2024}, month{6}, day{10}};
    const year_month_day january{year{2025}, month{1}, day{3}};
    struct Case {
        std::optional<std::string> cursor;
        const char* in_june;
        const char* in_january;
    };
    // A usable cursor gives the month after it whatever today is, so both columns agree: "2024-12"
    // gives "2025-01". Missing padding and plus signs are accepted. A month outside 1 to 12, a
    // missing or third part, or a space at either end makes the cursor unusable, and the two
    // columns then differ because last month is taken. 2147483647 is the largest 32-bit signed
    // number, so the January after its December would have no year to stand in.
    const Case cases[] = {
        {"2024-12", "2025-01", "2025-01"}, {"2024-3", "2024-04", "2024-04"}, {"2024-03", "2024-04", "2024-04"},
        {"+2024-+3", "2024-04", "2024-04"}, {"2024-13", "2024-05", "2024-12"}, {"2024-00", "2024-05", "2024-12"},
        {"2024", "2024-05", "2024-12"},     {"2024-03-01", "2024-05", "2024-12"}, {"abc", "2024-05", "2024-12"},
        {" 2024-03", "2024-05", "2024-12"}, {"2024-03 ", "2024-05", "2024-12"}, {std::nullopt, "2024-05", "2024-12"},
        // No month after the last December a year can hold: the cursor is not usable.
        {"2147483647-12", "2024-05", "2024-12"}, {"99999999999-01", "2024-05", "2024-12"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(period_text(ig::next_payroll_period(c.cursor, june)), c.in_june) << c.cursor.value_or("<none>");
        EXPECT_EQ(period_text(ig::next_payroll_period(c.cursor, january)), c.in_january)
            << c.cursor.value_or("<none>");
    }
    // The company id goes in as configured, with its "&" unescaped, and the month is padded to two
    // digits. Events are found again by this text, so any change to its form would make months
    // already stored look new.
    EXPECT_EQ(ig::payroll_external_id("12&3", {2024, 3}), "12&3-2024-03");
}

TEST(PayrollDrafts, JournalLinesDatesAndAccountMapping) {
    // The totals are chosen to balance: debit 5000 + 300 + 150 = 5450, credit 1200 + 500 + 3600 +
    // 150 = 5450. Employer contributions are left at their default of zero to show which lines
    // then drop out.
    ig::PayrollMonthTotals t;
    t.gross_wages = dec("5000.00");
    t.employer_pension = dec("300.00");
    t.wage_tax = dec("1200.00");
    t.pension_total = dec("500.00");
    t.net_payable = dec("3600.00");
    t.holiday_pay_reservation = dec("150.00");
    t.employee_count = 1;
    t.year = 2024;
    t.month = 2;
    auto draft = ig::build_payroll_journal_draft(t, ig::default_payroll_booking_config(), "loket");
    EXPECT_EQ(draft.date, "2024-02-29");
    EXPECT_EQ(draft.description, "Loonjournaal loket 02/2024 (1 werknemers)");
    EXPECT_TRUE(draft.issues.empty());
    // Social charges are zero: lines 2 and 9 are left out; holiday pay gives lines 4 and 8.
    std::string accounts;
    // Both sums start from a default Decimal, which has to be zero for the comparison below to
    // mean anything.
    Decimal debit;
    Decimal credit;
    for (const auto& l : draft.lines) {
        // Marks each line by the side that holds its amount, so "4100D" is account 4100 on the
        // debit side. One string then checks accounts, sides and order at once.
        accounts += l.account_id + (l.debit.is_zero() ? "C " : "D ");
        debit = *debit.add(l.debit);
        credit = *credit.add(l.credit);
    }
    EXPECT_EQ(accounts, "4100D 4120D 4130D 1820C 1830C 1840C 1850C ");
    // The draft builder takes the totals as they are given, so this equality depends on the
    // balanced figures above and on holiday pay being put on both sides with the same amount.
    EXPECT_EQ(debit, credit);
    // The holiday pay cost on 4130 and its reservation on 1850 carry the same two words in
    // opposite order. With the contribution lines gone they sit at positions 2 and 6.
    EXPECT_EQ(draft.lines[2].description, "Reservering vakantiegeld");
    EXPECT_EQ(draft.lines[6].description, "Vakantiegeld reservering");

    // Month ends across the leap year rule: 2000 is a leap year because it divides by 400, 1900 is
    // not, and 2023 is a plain year. The totals are all zero, so the same loop shows that a month
    // without amounts still gets its date but no lines.
    for (const auto& [year, month, date] : {std::tuple{2000, 2, "2000-02-29"}, std::tuple{2023, 2, "2023-02-28"},
                                            std::tuple{1900, 2, "1900-02-28"}, std::tuple{2024, 4, "2024-04-30"},
                                            std::tuple{2024, 12, "2024-12-31"}}) {
        ig::PayrollMonthTotals zero;
        zero.year = year;
        zero.month = static_cast<std::uint8_t>(month);
        auto empty = ig::build_payroll_journal_draft(zero, ig::default_payroll_booking_config(), "nmbrs");
        EXPECT_EQ(empty.date, date);
        EXPECT_TRUE(empty.lines.empty()) << date;
    }

    // A mapping that does not read falls back to the defaults as a whole.
    struct Case {
        const char* config;
        const char* bruto;
        const char* pensioen;
    };
    // An unknown key is ignored even when its value is a number, and an empty account id is a text
    // like any other and is kept. A known key with a number or null, or an `auto_confirm_mode`
    // outside the accepted words, makes the whole mapping unreadable: that is why "4000" in the
    // same object gives way to "4100".
    const Case cases[] = {
        {R"({})", "4100", "4120"},
        {R"({"bruto_loon_account_id":"4000","company_id":7,"auto_confirm_mode":"always"})", "4000", "4120"},
        {R"({"bruto_loon_account_id":""})", "", "4120"},
        {R"({"bruto_loon_account_id":"4000","pensioen_kosten_account_id":4125})", "4100", "4120"},
        {R"({"bruto_loon_account_id":"4000","pensioen_kosten_account_id":null})", "4100", "4120"},
        {R"({"bruto_loon_account_id":"4000","auto_confirm_mode":"sometimes"})", "4100", "4120"},
    };
    for (const auto& c : cases) {
        // The reader itself returns nothing for a mapping it cannot read; the fallback to the
        // defaults is made here, by the caller. Anything else that uses the reader has to decide
        // on this for itself.
        const auto m = ig::read_payroll_booking_config(json::parse(c.config)).value_or(ig::default_payroll_booking_config());
        EXPECT_EQ(m.bruto_loon_account_id, c.bruto) << c.config;
        EXPECT_EQ(m.pensioen_kosten_account_id, c.pensioen) << c.config;
    }
    // A value that is not an object is refused, whereas an empty object reads as all defaults.
    for (const char* not_object : {"null", "\"x\"", "3", "true", "[]"}) {
        EXPECT_FALSE(ig::read_payroll_booking_config(json::parse(not_object))) << not_object;
    }
}

TEST(PayrollDrafts, JsonFiguresReadExactly) {
    // Figures come both as JSON strings and as JSON numbers, so the document mixes them with
    // values that look like amounts but are not, such as "5.000,00" with Dutch separators.
    const json doc = json::parse(
        R"({"a":"4500.00","b":4500,"c":1100.5,"d":0.1,"e":null,"f":true,"g":"abc","h":"5.000,00","i":1e300,)"
        R"("j":"-12.50","k":[1],"n1":3,"n2":12.0,"n3":"12","n4":-1,"n5":4294967296,"n6":4294967295})");
    // A value that is no amount is none, never zero; only what names nothing is zero.
    const std::pair<const char*, const char*> amounts[] = {
        {"a", "4500.00"}, {"b", "4500"}, {"c", "1100.5"}, {"d", "0.1"}, {"e", "0"},       {"f", "none"},
        {"g", "none"},    {"h", "none"}, {"i", "none"},   {"j", "-12.50"}, {"k", "none"}, {"missing", "0"}};
    // A string keeps its decimals ("4500.00"), while a number is written in its short form (1100.5
    // becomes "1100.5"). Null and an absent key give zero. The split between none and zero matters
    // to callers: zero leaves a line out of the draft, while none has to stop the month from being
    // booked with a figure missing.
    for (const auto& [key, want] : amounts) {
        const auto read = ig::json_decimal_field(doc, key);
        EXPECT_EQ(read ? read->to_string() : "none", want) << key;
    }
    // Unlike an amount, a count that cannot be read becomes 0 and raises no error. Here 12.0 is a
    // floating number, "12" a string, -1 negative, and 4294967296 one more than 32 bits can hold;
    // 4294967295 is the largest that still fits.
    const std::pair<const char*, std::uint32_t> counts[] = {{"n1", 3},   {"n2", 0}, {"n3", 0},
                                                            {"n4", 0},   {"n5", 0}, {"n6", 4294967295U}};
    for (const auto& [key, want] : counts) EXPECT_EQ(ig::json_count_field(doc, key), want) << key;
    // A document that is no object has no fields, so the amount reads as zero here. An answer of
    // "[]" therefore has to be refused by a separate check that at least one total is named.
    EXPECT_TRUE(ig::json_decimal_field(json::array(), "a")->is_zero());
}

// ---- Employes ----

TEST(EmployesProvider, MonthlyTotalsBecomeOneDraftAndAMissingMonthWaits) {
    PayrollFixture f;
    jobs_testing::LogCapture log;
    const std::string id = f.create("employes", {{"api_key", "emp-key"}}, {{"company_id", "4711"}});
    // With February as the last month done, the sync asks for March, the month the reply below is
    // set up for.
    f.set_cursor(id, "2024-02");
    f.fake.reply("GET", "/companies/4711/payruns/2024-03/totals", 200, kEmployesMarchTotals);

    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + id).dump(),
              R"({"events_processed":1,"events_skipped":0,"new_cursor":"2024-03","note":null})");
    const auto seen = f.fake.requests_to("/companies/4711/payruns/2024-03/totals");
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].header("authorization").value_or(""), "Bearer emp-key");
    // One text holds all the columns, so a single comparison covers them. The final 1 is the
    // result of the IS NULL test: a payroll event has no match confidence, because it is drafted
    // from totals and not matched to anything.
    EXPECT_EQ(f.text("SELECT provider || '|' || event_type || '|' || match_status || '|' || company_id || '|' || "
                     "(match_confidence IS NULL) FROM integration_events WHERE external_id = '4711-2024-03'"),
              "employes|payroll.monthly|pending_review|default|1");
    EXPECT_EQ(f.draft("4711-2024-03"), kEmployesMarchDraft);
    // The answer is stored exactly as received, so the figures behind a draft can be traced later
    // without asking the service again.
    EXPECT_EQ(f.text("SELECT payload_json FROM integration_events"), kEmployesMarchTotals);
    EXPECT_EQ(f.cursor(id), "2024-03");

    // April is not there yet: nothing written, the cursor stays, the note says why.
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + id).dump(),
              R"({"events_processed":0,"events_skipped":0,"new_cursor":"2024-03",)"
              R"("note":"integrations.payroll.period_not_available"})");
    // The month was really asked for: the note comes from the answer to this request and not from
    // a guess made beforehand. Because the cursor stays on March, the next sync asks for April
    // once more.
    EXPECT_EQ(f.fake.requests_to("/companies/4711/payruns/2024-04/totals").size(), 1U);
    EXPECT_EQ(f.cursor(id), "2024-03");
    EXPECT_EQ(f.events(), 1);

    // A month stored before is counted as skipped and left as it was; the cursor moves on.
    f.set_cursor(id, "2024-02");
    // The second answer differs on purpose, with nine employees and wages of 1. Had the sync
    // overwritten the stored event, the draft compared below would show it.
    f.fake.reply("GET", "/companies/4711/payruns/2024-03/totals", 200, R"({"employeeCount":9,"grossWages":"1"})");
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + id).dump(),
              R"({"events_processed":0,"events_skipped":1,"new_cursor":"2024-03","note":null})");
    EXPECT_EQ(f.draft("4711-2024-03"), kEmployesMarchDraft);
    EXPECT_EQ(f.cursor(id), "2024-03");
    // The key never reaches the log.
    EXPECT_FALSE(log.has("emp-key"));
}

TEST(EmployesProvider, TestRequestsAndRefusals) {
    PayrollFixture f;
    jobs_testing::LogCapture log;
    // A space and a slash in the id test the encoding. Left as it is, the slash would split the id
    // into two path segments and the request would go to another address.
    const std::string id = f.create("employes", {{"api_key", "k"}}, {{"company_id", "a b/c"}});
    struct Answer {
        int status;
        const char* key;
        const char* logged;
    };
    // Any of the two success codes will do, and 204 comes with no body, so the connection test may
    // not depend on one. A 401 is kept apart from other refusals, since it tells the user that the
    // key is wrong; 403 falls under the general provider error.
    const Answer answers[] = {{200, "", ""},
                              {204, "", ""},
                              {401, "error.integrations.invalid_credentials", "Employes API-key afgewezen (401)"},
                              {403, "error.integrations.provider", "Employes /companies returned 403 Forbidden"}};
    for (const auto& a : answers) {
        f.fake.reply("GET", "/companies/a b/c", a.status, a.status == 204 ? "" : "{}");
        auto r = f.test(id);
        // An empty key in the table marks an answer that has to pass the connection test.
        if (a.key[0] == '\0') {
            EXPECT_EQ(r.status, 200) << a.status << " " << r.body;
        } else {
            EXPECT_EQ(error_key(r), a.key) << a.status;
            EXPECT_TRUE(log.has(a.logged)) << log.text();
        }
    }
    const auto seen = f.fake.requests();
    ASSERT_FALSE(seen.empty());
    // The fake server matches replies on the decoded path, so a matching reply alone does not
    // prove the encoding. The raw path has to be compared for that.
    EXPECT_EQ(seen[0].raw_path, "/companies/a%20b%2Fc");

    // The company id is encoded in the path and kept as configured in the external id.
    f.set_cursor(id, "2024-02");
    f.fake.reply("GET", "/companies/a b/c/payruns/2024-03/totals", 200, kEmployesMarchTotals);
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + id)["events_processed"], 1);
    EXPECT_EQ(f.fake.requests_to("/companies/a b/c/payruns/2024-03/totals").at(0).raw_path,
              "/companies/a%20b%2Fc/payruns/2024-03/totals");
    EXPECT_EQ(f.draft("a b/c-2024-03"), kEmployesMarchDraft);

    // Answers that fail the sync keep the cursor; the reason goes to the log only.
    const Answer failures[] = {{401, "error.integrations.provider", "Employes /payruns returned 401 Unauthorized"},
                               {503, "error.integrations.provider", "Employes /payruns returned 503 Service Unavailable"},
                               {200, "error.integrations.provider", "parse JSON: "}};
    for (const auto& a : failures) {
        // The cursor stands on March after the sync above, so these replies are for April. For 200
        // the body is empty, which is no valid JSON; the other two carry a recognisable body, so
        // the check below can tell whether any of it was copied to the log.
        f.fake.reply("GET", "/companies/a b/c/payruns/2024-04/totals", a.status, a.status == 200 ? "" : "{\"x\":1}");
        auto r = f.sync(id);
        // In a sync a 401 gives the general provider error, where the connection test above gave
        // invalid credentials for the same status.
        EXPECT_EQ(error_key(r), a.key) << a.status;
        EXPECT_TRUE(log.has(a.logged)) << a.logged;
        EXPECT_FALSE(log.has("{\"x\":1}"));
        EXPECT_EQ(f.cursor(id), "2024-03");
    }
}

TEST(EmployesProvider, MissingKeysAreNamedBeforeAnyRequest) {
    // An empty string, a number and null all count as missing; no value is converted to text. The
    // credentials are checked before the config, as the first case shows: it lacks both and names
    // `api_key`. In the last case `company_id` is fine, but a `mock_base_url` of the wrong type
    // makes the config unreadable as a whole, and that too is reported under `company_id`.
    expect_keys_named_before_any_request(
        "employes",
        {
            {json::object(), json::object(), "error.integrations.invalid_credentials", "api_key missing"},
            {{{"api_key", ""}}, {{"company_id", "1"}}, "error.integrations.invalid_credentials", "api_key missing"},
            {{{"api_key", 12345}}, {{"company_id", "1"}}, "error.integrations.invalid_credentials", "api_key missing"},
            {{{"api_key", "k"}}, {{"company_id", ""}}, "error.integrations.config", "company_id missing"},
            {{{"api_key", "k"}}, {{"company_id", nullptr}}, "error.integrations.config", "company_id missing"},
            {{{"api_key", "k"}}, {{"company_id", 4711}}, "error.integrations.config", "company_id missing"},
            {{{"api_key", "k"}}, {{"company_id", "4711"}, {"mock_base_url", 5}}, "error.integrations.config",
             "company_id missing"},
        },
        true);
}

// ---- Loket ----

TEST(LoketProvider, MonthlyTotalsOfAnEncodedAdministration) {
    PayrollFixture f;
    jobs_testing::LogCapture log;
    // The integration below maps net pay to 1845, which is not among the default accounts. It has
    // to be added first, or the creation would be refused.
    f.add_account("1845");
    const std::string id = f.create("loket", {{"api_key", "lk"}},
                                    {{"salary_administration_id", "12 34/5"}, {"netto_te_betalen_account_id", "1845"}});
    f.set_cursor(id, "2024-02");
    // The figures mix strings and a number, and the contributions are an empty string, which
    // counts as zero and so leaves out the lines on 4110 and 1860. What is left balances: 5000.00
    // against 1399.5 + 3600.50. The "extra" object has its keys out of alphabetical order, so a
    // payload that was parsed and written out again with sorted keys would be noticed.
    f.fake.reply("GET", "/salaryadministrations/12 34/5/monthly-totals", 200,
                 R"({"grossSalary":"5000.00","netSalary":"3600.50","employeeCount":3,"wageTax":1399.5,)"
                 R"("employerSocialContributions":"","extra":{"z":1,"a":2}})");
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + id).dump(),
              R"({"events_processed":1,"events_skipped":0,"new_cursor":"2024-03","note":null})");
    const auto seen = f.fake.requests_to("/salaryadministrations/12 34/5/monthly-totals").at(0);
    // The month is part of the query here, padded to two digits, and not of the path. The id is
    // encoded in the path but stays as configured in the external id below.
    EXPECT_EQ(seen.raw_path + "?" + seen.raw_query, "/salaryadministrations/12%2034%2F5/monthly-totals?year=2024&month=03");
    EXPECT_EQ(seen.header("authorization").value_or(""), "Bearer lk");
    EXPECT_EQ(f.draft("12 34/5-2024-03"),
              R"~({"date":"2024-03-31","description":"Loonjournaal loket 03/2024 (3 werknemers)","lines":[)~"
              R"({"account_id":"4100","debit":"5000.00","credit":"0","description":"Brutoloon"},)"
              R"({"account_id":"1820","debit":"0","credit":"1399.5","description":"Loonheffing"},)"
              R"({"account_id":"1845","debit":"0","credit":"3600.50","description":"Netto loon te betalen"}],)"
              R"("issues":[]})");
    // The payload keeps the answer's key order.
    EXPECT_NE(f.text("SELECT payload_json FROM integration_events").find(R"("extra":{"z":1,"a":2})"), std::string::npos);

    // April is not there yet; the stored cursor is kept.
    f.fake.route("GET", "/salaryadministrations/12 34/5/monthly-totals", [](const api::Request& req) {
        // Only April 2024 answers 404. Any other query gets an empty object, which names none of
        // the totals and would fail the sync, so the note expected below also proves that the
        // right month was asked for.
        return api::Response::json(req.raw_query == "year=2024&month=04" ? 404 : 200, "{}");
    });
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + id)["note"], "integrations.payroll.period_not_available");
    EXPECT_EQ(f.cursor(id), "2024-03");

    // The connection test asks a general address that does not involve the administration id, so
    // passing it proves the key and says nothing about the id.
    f.fake.reply("GET", "/me", 401, "{}");
    EXPECT_EQ(error_key(f.test(id)), "error.integrations.invalid_credentials");
    EXPECT_TRUE(log.has("Loket API-key afgewezen (401)"));
    f.fake.reply("GET", "/me", 500, "{}");
    EXPECT_EQ(error_key(f.test(id)), "error.integrations.provider");
    EXPECT_TRUE(log.has("Loket /me returned 500 Internal Server Error"));
    // Only the status decides the connection test. A sync does read its body, as the HTML answer
    // with status 200 a few lines down shows.
    f.fake.reply("GET", "/me", 200, "not json: never read");
    EXPECT_EQ(f.test(id).status, 200);

    f.fake.reply("GET", "/salaryadministrations/12 34/5/monthly-totals", 401, "{}");
    EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
    EXPECT_TRUE(log.has("Loket /monthly-totals returned 401 Unauthorized"));
    f.fake.reply("GET", "/salaryadministrations/12 34/5/monthly-totals", 200, "<html>");
    EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
    EXPECT_TRUE(log.has("parse JSON: "));
    EXPECT_EQ(f.cursor(id), "2024-03");

    // Without a stored cursor a missing month stores none.
    const std::string fresh = f.create("loket", {{"api_key", "lk"}}, {{"salary_administration_id", "9"}});
    // With no stored cursor the sync asks for last month by today's date, and nothing is set up
    // for this administration. The new cursor stays null: storing a month that was not fetched
    // would make the next sync skip it.
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + fresh).dump(),
              R"({"events_processed":0,"events_skipped":0,"new_cursor":null,)"
              R"("note":"integrations.payroll.period_not_available"})");
    EXPECT_EQ(f.cursor(fresh), "<none>");
}

TEST(LoketProvider, MissingKeysAreNamedBeforeAnyRequest) {
    // The same rules as for the other services: a number where a text belongs counts as missing,
    // and a `mock_base_url` of the wrong type makes the whole config unreadable. The final false
    // leaves out the connection test, so these cases speak for the sync alone.
    expect_keys_named_before_any_request(
        "loket",
        {
            {json::object(), json::object(), "error.integrations.invalid_credentials", "api_key missing"},
            {{{"api_key", 12345}}, {{"salary_administration_id", "1"}}, "error.integrations.invalid_credentials",
             "api_key missing"},
            {{{"api_key", "k"}}, {{"salary_administration_id", 4711}}, "error.integrations.config",
             "salary_administration_id missing"},
            {{{"api_key", "k"}},
             {{"salary_administration_id", "4711"}, {"mock_base_url", 5}},
             "error.integrations.config",
             "salary_administration_id missing"},
        },
        false);
}

// ---- Nmbrs ----

TEST(NmbrsXml, EscapingAndTheEnvelope) {
    // Text is taken as plain and is not inspected for escapes already in it, so "&amp;" becomes
    // "&amp;amp;". Callers therefore have to pass raw values; escaping twice would change what the
    // service receives.
    EXPECT_EQ(ig::xml_escape_text(R"(a&b <c> "d" 'e' &amp;)"), "a&amp;b &lt;c&gt; &quot;d&quot; &apos;e&apos; &amp;amp;");
    // The username and token are escaped by the builder itself, so callers hand them over raw. The
    // operation name becomes the element in the body, and the last argument is what goes inside
    // it, empty here.
    EXPECT_EQ(ig::build_nmbrs_soap_envelope("a&b", "t<k", "Company_GetCurrent", ""),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n"
              "  <soap:Header>\n"
              "    <AuthHeader xmlns=\"https://api.nmbrs.nl\">\n"
              "      <Username>a&amp;b</Username>\n"
              "      <Token>t&lt;k</Token>\n"
              "    </AuthHeader>\n"
              "  </soap:Header>\n"
              "  <soap:Body>\n"
              "    <Company_GetCurrent xmlns=\"https://api.nmbrs.nl\"></Company_GetCurrent>\n"
              "  </soap:Body>\n"
              "</soap:Envelope>");

    // Covers the five predefined names and both forms of character reference. Decimal 65 is "A",
    // hexadecimal 42 is "B", and hexadecimal 20AC comes out as the three UTF-8 bytes E2 82 AC.
    const std::pair<const char*, const char*> good[] = {
        {"a &amp; b", "a & b"}, {"&lt;&gt;&quot;&apos;", "<>\"'"}, {"&#65;&#x42;&#x20AC;", "AB\xE2\x82\xAC"}, {"plain", "plain"}};
    for (const auto& [raw, want] : good) EXPECT_EQ(ig::xml_unescape(raw).value_or("<error>"), want) << raw;
    // Refused are a bare ampersand, names outside the five predefined ones (even "&nbsp;", which
    // belongs to HTML), empty references and digits followed by a letter. Of the numbers, 0 and
    // the surrogate D800 are no XML characters, and 110000 lies one past the end of Unicode.
    for (const char* bad : {"a & b", "&", "&nbsp;", "&ext;", "&#0;", "&#xD800;", "&#x110000;", "&#;", "&;", "&#12a;"}) {
        EXPECT_FALSE(ig::xml_unescape(bad)) << bad;
    }
}

TEST(NmbrsXml, JournalAnswersAndMalformedDocuments) {
    // One entry per employee: each component is added up over the entries, and the
    // employees named are counted (the EmployeeCount of an entry does not count them).
    const std::string ok =
        R"(<?xml version="1.0"?><!-- a comment --><soap:Envelope xmlns:soap="s"><soap:Body>)"
        R"(<ns1:Journal_GetByYearMonthResponse xmlns:ns1='n' a = "x>y"><ns1:JournalEntry>)"
        R"(<ns1:EmployeeId>101</ns1:EmployeeId><ns1:GrossWages> 5000.00 </ns1:GrossWages><ns1:NetWages>1000</ns1:NetWages><Other/>)"
        R"(<![CDATA[<GrossWages>1</GrossWages>]]></ns1:JournalEntry><ns1:JournalEntry><ns1:NetWages>3600.50</ns1:NetWages>)"
        R"(<EmployeeCount>+3</EmployeeCount><WageTax> </WageTax><PensionTotal/>)"
        R"(<ns1:EmployeeId>102</ns1:EmployeeId></ns1:JournalEntry></ns1:Journal_GetByYearMonthResponse></soap:Body></soap:Envelope>)";
    // Elements are matched by local name, with or without a prefix, and the ">" inside the quoted
    // attribute does not end its tag. Net pay is 1000 + 3600.50 = 4600.50. Gross pay stays
    // 5000.00, trimmed of its spaces, because the GrossWages inside the CDATA section is text and
    // no element. Employees 101 and 102 make two, whatever the "+3" says, and the blank WageTax
    // and the self-closing PensionTotal count as zero.
    auto read = ig::read_nmbrs_journal(ok);
    ASSERT_TRUE(read) << read.error().detail;
    EXPECT_TRUE(read->has_journal);
    EXPECT_EQ(read->totals.gross_wages.to_string(), "5000.00");
    EXPECT_EQ(read->totals.net_payable.to_string(), "4600.50");
    EXPECT_EQ(read->totals.employee_count, 2U);
    EXPECT_TRUE(read->totals.wage_tax.is_zero());
    EXPECT_TRUE(read->totals.pension_total.is_zero());

    // No employee is named in these documents, so the count falls back on EmployeeCount, and one
    // that cannot be read gives 0 without an error. NetWages is there because a journal that names
    // none of the totals is refused before the count would matter.
    const std::pair<const char*, std::uint32_t> counts[] = {{"-3", 0}, {"3.0", 0}, {"4294967296", 0}, {"4294967295", 4294967295U}};
    for (const auto& [text, want] : counts) {
        auto r = ig::read_nmbrs_journal(std::string("<Journal><NetWages>1</NetWages><EmployeeCount>") + text +
                                        "</EmployeeCount></Journal>");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->totals.employee_count, want) << text;
    }
    // No journal element (a self-closing one does not count): nothing to book.
    for (const char* none : {"<R><NetWages>1</NetWages></R>", "<R><Journal/><NetWages>1</NetWages></R>", ""}) {
        // A document without a journal is a good result with nothing in it, not an error. This
        // difference lets the sync report that the month is not available yet; an error would
        // report a failed service.
        auto r = ig::read_nmbrs_journal(none);
        ASSERT_TRUE(r) << none;
        EXPECT_FALSE(r->has_journal) << none;
    }

    struct Bad {
        // An owned string and not a pointer, because the last case is built at run time: blanks,
        // one byte more than the reader accepts.
        std::string xml;
        // Only the start of the detail is compared, so the parser may word the rest of its message
        // freely. The journal's own messages are written out in full, since they name the
        // component or employee at fault.
        const char* prefix;
    };
    // Three groups of refusal, told apart by prefix: text that cannot be unescaped, markup that is
    // not well formed, and documents that parse but whose figures cannot be trusted to add up. The
    // markup cases cover crossed tags, a closing tag without its opening one, an element or
    // comment left open, an attribute without quotes and a declaration inside an element. Most
    // figure cases guard against a month that would be booked too high or too low without anyone
    // noticing.
    const Bad bad[] = {
        {"<Journal><NetWages>1 & 2</NetWages></Journal>", "XML unescape: "},
        {"<Journal><Note>Smith & Sons</Note></Journal>", "XML unescape: "},
        {"<Journal>&bogus;</Journal>", "XML unescape: "},
        // Also a text that stands after an element and is not read refuses the answer.
        {"<Journal><NetWages>1</NetWages> &bogus; </Journal>", "XML unescape: "},
        // A DTD is stepped over, never read: what it declares stays unknown.
        {"<!DOCTYPE r [<!ENTITY big \"x]>\"> <!-- ] -->]><Journal><NetWages>&big;</NetWages></Journal>",
         "XML unescape: "},
        {"<Journal><NetWages>1</Journal></NetWages>", "parse XML: "},
        // Entries that cannot be told apart, figures that belong to no entry, and answers
        // that name none of the month's totals are refused, never read in part.
        {"<J><JournalEntry><NetWages>1</NetWages></JournalEntry><JournalEntry><NetWages>2</NetWages></JournalEntry></J>",
         "Nmbrs journal: two entries give NetWages without naming an employee"},
        {"<J><JournalEntry><EmployeeId>7</EmployeeId><NetWages>1</NetWages></JournalEntry>"
         "<JournalEntry><EmployeeId>7</EmployeeId><NetWages>1</NetWages></JournalEntry></J>",
         "Nmbrs journal: two entries give NetWages for employee 7"},
        {"<J><JournalEntry><EmployeeId>7</EmployeeId><NetWages>1</NetWages></JournalEntry>"
         "<JournalEntry><NetWages>1</NetWages></JournalEntry></J>",
         "Nmbrs journal: an entry names no employee beside entries that do"},
        {"<JournalEntry><EmployeeId>7</EmployeeId><EmployeeId>8</EmployeeId></JournalEntry>",
         "Nmbrs journal: an entry names two employees"},
        {"<Journal><GrossWages>9</GrossWages><JournalEntry><EmployeeId>7</EmployeeId><GrossWages>9</GrossWages>"
         "</JournalEntry></Journal>",
         "Nmbrs journal: a journal holds figures beside its entries"},
        // A figure that is no amount is never read as zero.
        {"<Journal><NetWages>1</NetWages><WageTax>3.600,50</WageTax></Journal>",
         "Nmbrs journal: WageTax is no amount: '3.600,50'"},
        {"<Journal><JournalEntry><EmployeeId>7</EmployeeId><PensionTotal>1e3</PensionTotal></JournalEntry></Journal>",
         "Nmbrs journal: PensionTotal is no amount: '1e3'"},
        {"<R><GrossWages>9</GrossWages><Journal><NetWages>1</NetWages></Journal></R>",
         "Nmbrs journal: GrossWages stands outside a journal entry"},
        {"<Journal><EmployeeCount>3</EmployeeCount><Message>Geen toegang</Message></Journal>",
         "Nmbrs journal: the answer names none of the month's totals (GrossWages, EmployerSocSec, EmployerPension, "
         "HolidayAllowance, WageTax, PensionTotal, NetWages)"},
        {"<soap:Envelope><soap:Body><soap:Fault><faultcode>soap:Server</faultcode><faultstring>Geen toegang tot deze "
         "administratie</faultstring></soap:Fault></soap:Body></soap:Envelope>",
         "Nmbrs Journal_GetByYearMonth answered a SOAP fault: Geen toegang tot deze administratie"},
        {"<Journal></NetWages>", "parse XML: "},
        {"</Journal>", "parse XML: "},
        {"<Journal><NetWages>1</NetWages>", "parse XML: "},
        {"<Journal a=b></Journal>", "parse XML: "},
        {"<Journal><!ELEMENT x></Journal>", "parse XML: "},
        {"<Journal><!-- open", "parse XML: "},
        {std::string(ig::XmlPullReader::kMaxDocumentBytes + 1, ' '), "parse XML: "},
    };
    for (const auto& b : bad) {
        auto r = ig::read_nmbrs_journal(b.xml);
        // Prints just the first 80 characters, as the oversized case would otherwise fill the
        // output with blanks.
        ASSERT_FALSE(r) << b.xml.substr(0, 80);
        EXPECT_EQ(r.error().kind, ig::IntegrationErrorKind::Provider);
        EXPECT_TRUE(r.error().detail.starts_with(b.prefix)) << b.xml.substr(0, 80) << " -> " << r.error().detail;
    }
}

TEST(NmbrsProvider, SoapRequestsAndJournalDrafts) {
    PayrollFixture f;
    jobs_testing::LogCapture log;
    const std::string id = f.create("nmbrs", {{"username", "a&b"}, {"token", "t<k"}}, {{"company_id", "12&3"}});
    f.set_cursor(id, "2024-02");
    // The remark holds the single byte E9, an "é" in ISO-8859-1 that is not valid UTF-8 on its
    // own. The entry names no employee, so the three employees in the draft come from its
    // EmployeeCount.
    const std::string journal =
        "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><soap:Envelope xmlns:soap=\"s\"><soap:Body>"
        "<ns1:JournalEntry><ns1:GrossWages>5000.00</ns1:GrossWages><ns1:NetWages>3600.50</ns1:NetWages>"
        "<ns1:EmployeeCount>3</ns1:EmployeeCount><ns1:Remark>caf\xE9</ns1:Remark></ns1:JournalEntry>"
        "</soap:Body></soap:Envelope>";
    f.fake.reply("POST", "/CompanyService.asmx", 200, journal, {{"Content-Type", "text/xml; charset=ISO-8859-1"}});

    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + id).dump(),
              R"({"events_processed":1,"events_skipped":0,"new_cursor":"2024-03","note":null})");
    const auto seen = f.fake.requests_to("/CompanyService.asmx").at(0);
    // The quotation marks are part of the header value, as SOAP 1.1 has it.
    EXPECT_EQ(seen.header("soapaction").value_or(""), "\"https://api.nmbrs.nl/Journal_GetByYearMonth\"");
    EXPECT_EQ(seen.header("content-type").value_or(""), "text/xml; charset=utf-8");
    EXPECT_NE(seen.body.find("<Username>a&amp;b</Username>"), std::string::npos) << seen.body;
    EXPECT_NE(seen.body.find("<Token>t&lt;k</Token>"), std::string::npos);
    // The company id is escaped for XML here yet kept raw in the external id below. The month is a
    // plain 3 in this request, while the external id pads it to 03.
    EXPECT_NE(seen.body.find("<Journal_GetByYearMonth xmlns=\"https://api.nmbrs.nl\"><CompanyId>12&amp;3</CompanyId>"
                             "<Year>2024</Year><Month>3</Month></Journal_GetByYearMonth>"),
              std::string::npos);
    EXPECT_EQ(f.draft("12&3-2024-03"),
              R"~({"date":"2024-03-31","description":"Loonjournaal nmbrs 03/2024 (3 werknemers)","lines":[)~"
              R"({"account_id":"4100","debit":"5000.00","credit":"0","description":"Brutoloon"},)"
              R"({"account_id":"1840","debit":"0","credit":"3600.50","description":"Netto loon te betalen"}],)"
              R"("issues":[]})");
    // The answer is kept as text, decoded from the character set it names.
    EXPECT_NE(f.text("SELECT payload_json FROM integration_events").find("caf\xC3\xA9"), std::string::npos);
    EXPECT_FALSE(log.has("t<k"));

    // An answer without a journal: the month is not there yet.
    f.fake.reply("POST", "/CompanyService.asmx", 200, "<Envelope><Journal/></Envelope>");
    // A self-closing journal counts as no journal, so April is reported as not available and will
    // be asked for again.
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + id)["note"], "integrations.payroll.period_not_available");
    EXPECT_EQ(f.cursor(id), "2024-03");

    struct Failure {
        int status;
        std::string body;
        const char* logged;
    };
    // The status is looked at before the body: the fault sent with 500 is logged by its status and
    // not by its content. As with the other services, a 401 during a sync is a general provider
    // error.
    const Failure failures[] = {
        {200, "<Journal><Note>Smith & Sons</Note></Journal>", "XML unescape: "},
        {200, "<Journal><NetWages>&euro;</NetWages></Journal>", "XML unescape: "},
        {200, "<Journal><NetWages>1</Journal>", "parse XML: "},
        {500, "<soap:Fault/>", "Nmbrs Journal_GetByYearMonth returned 500 Internal Server Error"},
        {401, "", "Nmbrs Journal_GetByYearMonth returned 401 Unauthorized"},
    };
    for (const auto& fl : failures) {
        f.fake.reply("POST", "/CompanyService.asmx", fl.status, fl.body, {{"Content-Type", "text/xml"}});
        EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider") << fl.body;
        EXPECT_TRUE(log.has(fl.logged)) << fl.logged;
        EXPECT_EQ(f.cursor(id), "2024-03");
    }
    // The one event is March, from the first sync; neither the missing month nor the five failures
    // left anything behind.
    EXPECT_EQ(f.events(), 1);

    // The connection test asks for the current company; its answer body is never read.
    f.fake.clear_requests();
    // The body is broken on purpose: were the connection test to parse it, the test would fail
    // despite the status 200. The earlier requests went to the same address and were cleared, so
    // the first one recorded is the request of this connection test.
    f.fake.reply("POST", "/CompanyService.asmx", 200, "<not xml");
    EXPECT_EQ(f.test(id).status, 200);
    EXPECT_EQ(f.fake.requests().at(0).header("soapaction").value_or(""), "\"https://api.nmbrs.nl/Company_GetCurrent\"");
    EXPECT_NE(f.fake.requests().at(0).body.find(
                  "<Company_GetCurrent xmlns=\"https://api.nmbrs.nl\"></Company_GetCurrent>"),
              std::string::npos);
    f.fake.reply("POST", "/CompanyService.asmx", 401, "");
    EXPECT_EQ(error_key(f.test(id)), "error.integrations.invalid_credentials");
    EXPECT_TRUE(log.has("Nmbrs username/token afgewezen (401)"));
    f.fake.reply("POST", "/CompanyService.asmx", 500, "");
    EXPECT_EQ(error_key(f.test(id)), "error.integrations.provider");
    EXPECT_TRUE(log.has("Nmbrs Company_GetCurrent returned 500 Internal Server Error"));
}

TEST(NmbrsProvider, MissingKeysAreNamedBeforeAnyRequest) {
    // The keys are checked in the order username, token, company id, and the log names the first
    // that is missing. An empty token counts as missing, as does a company id given as a number.
    expect_keys_named_before_any_request(
        "nmbrs",
        {
            {json::object(), {{"company_id", "1"}}, "error.integrations.invalid_credentials", "username missing"},
            {{{"username", "u"}, {"token", ""}}, {{"company_id", "1"}}, "error.integrations.invalid_credentials",
             "token missing"},
            {{{"username", "u"}, {"token", "t"}}, {{"company_id", 1234}}, "error.integrations.config",
             "company_id missing"},
            {{{"username", "u"}, {"token", "t"}}, {{"company_id", "1234"}, {"mock_base_url", 5}},
             "error.integrations.config", "company_id missing"},
        },
        false);
}

TEST(PayrollProviders, DescribeTheirFields) {
    for (const char* id : {"employes", "loket", "nmbrs"}) {
        // The factory returns null for an id outside the payroll services, so the pointer has to
        // be checked before use.
        auto p = ig::make_payroll_provider(id);
        ASSERT_TRUE(p) << id;
        EXPECT_EQ(p->id(), id);
        EXPECT_FALSE(p->supports_sandbox());
        const auto config = p->config_fields();
        // One field of the service's own comes first and the nine accounts follow, so positions 1
        // to 9 are the same for all three services. Adding or moving a field shifts the positions
        // checked below.
        ASSERT_EQ(config.size(), 10U) << id;
        EXPECT_EQ(config[1].id, "bruto_loon_account_id");
        EXPECT_EQ(config[9].label_key, "integrations.payroll.field.sociale_lasten_te_betalen");
    }
    EXPECT_FALSE(ig::make_payroll_provider("mollie"));
    const auto nmbrs = ig::make_payroll_provider("nmbrs")->credential_fields();
    ASSERT_EQ(nmbrs.size(), 2U);
    EXPECT_EQ(nmbrs[0].kind.tag, ig::FieldKindTag::Email);
    // The help text is optional, so a field without one shows up here as an empty string and a
    // plain mismatch.
    EXPECT_EQ(ig::make_payroll_provider("loket")->config_fields()[1].help_key.value_or(""),
              "integrations.payroll.help.bruto_loon");
}

// ---- months as the services report them ----

TEST(PayrollDrafts, CorrectionMonthIsBookedOnTheSidesItsSignsSay) {
    PayrollFixture f;
    const std::string id = f.create("employes", {{"api_key", "k"}}, {{"company_id", "4711"}});
    f.confirm_into_memorial(id);
    // April as the last month done makes the sync ask for May 2024, the month of the correction.
    f.set_cursor(id, "2024-04");
    // A run that takes back an overpayment: every total negative.
    f.fake.reply("GET", "/companies/4711/payruns/2024-05/totals", 200,
                 R"({"employeeCount":1,"grossWages":"-250.00","employerContributions":"-45.10","employerPension":"0.00",)"
                 R"("holidayPayReservation":"-20.00","payrollTax":"-61.25","pensionTotal":"-12.00","netPayable":"-176.75"})");
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + id)["events_processed"], 1);
    // A negative total moves to the other side as a positive amount: gross pay of -250.00,
    // normally a debit, becomes a credit of 250.00. The month still balances, with 250.00 + 45.10
    // + 20.00 = 315.10 in credit and 61.25 + 12.00 + 176.75 + 20.00 + 45.10 = 315.10 in debit. The
    // employer pension is zero, so 4120 has no line.
    EXPECT_EQ(f.text("SELECT " + provider_testing::kDraftLines + " FROM integration_events"),
              "4100 0/250.00 4110 0/45.10 4130 0/20.00 1820 61.25/0 1830 12.00/0 1840 176.75/0 1850 20.00/0 "
              "1860 45.10/0");

    auto booked = f.ok("POST", "/api/v1/integrations/drafts/confirm?id=" + f.text("SELECT id FROM integration_events"),
                       json::object());
    // Stops here with the whole answer printed when the booking failed; reading the number out of
    // an error answer would throw and hide the reason.
    ASSERT_TRUE(booked["transaction_id"].is_number()) << booked.dump();
    const std::string number = std::to_string(booked["transaction_id"].get<std::int64_t>());
    // The inner query sorts the lines before they are joined, because group_concat by itself
    // promises no order. The amounts have to be positive, with the side in its own column.
    EXPECT_EQ(f.text("SELECT group_concat(account_id || ' ' || debit_credit || ' ' || amount, ', ') FROM (SELECT * FROM "
                     "transaction_lines WHERE transaction_id = " + number + " ORDER BY line_nr)"),
              "4100 Credit 250.00, 4110 Credit 45.10, 4130 Credit 20.00, 1820 Debit 61.25, 1830 Debit 12.00, "
              "1840 Debit 176.75, 1850 Debit 20.00, 1860 Debit 45.10");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 1);
}

TEST(NmbrsProvider, MonthOfThreeEmployeesIsAddedUp) {
    PayrollFixture f;
    jobs_testing::LogCapture log;
    const std::string id = f.create("nmbrs", {{"username", "u@x.nl"}, {"token", "t"}}, {{"company_id", "55"}});
    f.set_cursor(id, "2024-02");
    // One entry per employee, the third employee's figures in two entries.
    const std::string journal =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<soap:Body><Journal_GetByYearMonthResponse xmlns=\"https://api.nmbrs.nl\"><Journal_GetByYearMonthResult>"
        "<JournalEntry><EmployeeId>101</EmployeeId><GrossWages>4210.00</GrossWages><EmployerSocSec>850.20</EmployerSocSec>"
        "<WageTax>1210.40</WageTax><NetWages>2999.60</NetWages></JournalEntry>"
        "<JournalEntry><EmployeeId>102</EmployeeId><GrossWages>3515.55</GrossWages><EmployerSocSec>710.00</EmployerSocSec>"
        "<WageTax>905.15</WageTax><NetWages>2610.40</NetWages></JournalEntry>"
        "<JournalEntry><EmployeeId>103</EmployeeId><GrossWages>2500.00</GrossWages><EmployerSocSec>505.00</EmployerSocSec>"
        "</JournalEntry><JournalEntry><EmployeeId>103</EmployeeId><WageTax>402.00</WageTax><NetWages>2098.00</NetWages>"
        "</JournalEntry></Journal_GetByYearMonthResult></Journal_GetByYearMonthResponse></soap:Body></soap:Envelope>";
    f.fake.reply("POST", "/CompanyService.asmx", 200, journal, {{"Content-Type", "text/xml; charset=utf-8"}});
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + id)["events_processed"], 1);
    // Gross pay is 4210.00 + 3515.55 + 2500.00 = 10225.55, which equals the wage tax of 2517.55
    // plus the net pay of 7708.00. Employee 103 has two entries but is counted once. Those are
    // accepted because they share no component: the first gives wages and contributions, the
    // second tax and net pay.
    EXPECT_EQ(f.draft("55-2024-03"),
              R"~({"date":"2024-03-31","description":"Loonjournaal nmbrs 03/2024 (3 werknemers)","lines":[)~"
              R"({"account_id":"4100","debit":"10225.55","credit":"0","description":"Brutoloon"},)"
              R"({"account_id":"4110","debit":"2065.20","credit":"0","description":"Sociale lasten werkgever"},)"
              R"({"account_id":"1820","debit":"0","credit":"2517.55","description":"Loonheffing"},)"
              R"({"account_id":"1840","debit":"0","credit":"7708.00","description":"Netto loon te betalen"},)"
              R"({"account_id":"1860","debit":"0","credit":"2065.20","description":"Sociale lasten te betalen"}],)"
              R"("issues":[]})");

    // Entries that cannot be told apart refuse the month; it is asked for again.
    f.fake.reply("POST", "/CompanyService.asmx", 200,
                 "<Journal><JournalEntry><NetWages>1000.00</NetWages></JournalEntry>"
                 "<JournalEntry><NetWages>2500.00</NetWages></JournalEntry></Journal>");
    // Both entries give net pay and neither names an employee, so they could be two people or the
    // same figure sent twice. Adding them up could book too much, hence the whole answer is
    // refused.
    EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider");
    EXPECT_TRUE(log.has("Nmbrs journal: two entries give NetWages without naming an employee"));
    EXPECT_EQ(f.cursor(id), "2024-03");
    EXPECT_EQ(f.events(), 1);
    // The refused request was for April, and since the cursor has stayed on March the next sync
    // will ask for April again.
    EXPECT_NE(f.fake.requests().back().body.find("<Month>4</Month>"), std::string::npos);
}

TEST(PayrollProviders, AnswerWithoutTheMonthsTotalsIsTheServicesError) {
    PayrollFixture f;
    jobs_testing::LogCapture log;
    struct Case {
        const char* provider;
        json config;
        const char* path;
        const char* answer;
        const char* logged;
    };
    // Each case has its own company or administration id, so its reply cannot answer for another
    // case. A key given twice is refused although a JSON parser commonly keeps just one of the two
    // values, which would leave the choice of figure to chance. An amount that cannot be read is
    // quoted in the log in its JSON form, so a text shows its quotation marks and an object its
    // braces.
    const Case cases[] = {
        {"employes", {{"company_id", "4711"}}, "/companies/4711/payruns/2024-03/totals",
         R"({"message": "Geen toegang tot deze administratie"})",
         "Employes /payruns answer names none of the month's totals (grossWages, employerContributions, "
         "employerPension, holidayPayReservation, payrollTax, pensionTotal, netPayable)"},
        {"employes", {{"company_id", "4712"}}, "/companies/4712/payruns/2024-03/totals", "[]",
         "Employes /payruns answer names none of the month's totals"},
        {"employes", {{"company_id", "4713"}}, "/companies/4713/payruns/2024-03/totals",
         R"({"employeeCount":2,"grossWages":"100.00","grossWages":"200.00","netPayable":"300.00"})",
         R"(parse JSON: the answer names "grossWages" twice)"},
        {"employes", {{"company_id", "4714"}}, "/companies/4714/payruns/2024-03/totals",
         R"({"employeeCount":2,"grossWages":"5.000,00","netPayable":"3900.00"})",
         R"(Employes /payruns answer's grossWages is no amount: "5.000,00")"},
        {"loket", {{"salary_administration_id", "8"}}, "/salaryadministrations/8/monthly-totals",
         R"({"employeeCount":3,"grossSalary":5000.00,"wageTax":{"amount":"1200.00"}})",
         R"(Loket /monthly-totals answer's wageTax is no amount: {"amount":"1200.00"})"},
        {"loket", {{"salary_administration_id", "9"}}, "/salaryadministrations/9/monthly-totals",
         R"({"employeeCount":3,"totaal":{"brutoLoon":"5000.00"}})",
         "Loket /monthly-totals answer names none of the month's totals (grossSalary, employerSocialContributions, "
         "employerPensionContribution, holidayAllowanceAccrual, wageTax, totalPensionContribution, netSalary)"},
    };
    for (const auto& c : cases) {
        const std::string id = f.create(c.provider, {{"api_key", "k"}}, c.config);
        f.set_cursor(id, "2024-02");
        f.fake.reply("GET", c.path, 200, c.answer);
        EXPECT_EQ(error_key(f.sync(id)), "error.integrations.provider") << c.answer;
        EXPECT_TRUE(log.has(c.logged)) << c.logged;
        // The cursor has to stay on February. If it moved on after such an answer, March would be
        // passed over for good.
        EXPECT_EQ(f.cursor(id), "2024-02") << c.answer;
        EXPECT_EQ(f.events(), 0) << c.answer;
    }
    // The month stays to be fetched: once the service answers it, it is drafted.
    const std::string id = f.create("employes", {{"api_key", "k"}}, {{"company_id", "4711"}});
    // A new integration on the company of the first case, starting from the same month; the good
    // reply set below takes the place of the earlier message without totals.
    f.set_cursor(id, "2024-02");
    f.fake.reply("GET", "/companies/4711/payruns/2024-03/totals", 200, kEmployesMarchTotals);
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + id)["new_cursor"], "2024-03");
    EXPECT_EQ(f.draft("4711-2024-03"), kEmployesMarchDraft);
}

TEST(PayrollProviders, MappingNamesOnlyAccountsOfTheChart) {
    PayrollFixture f;
    jobs_testing::LogCapture log;
    // Checks that the call is refused for missing accounts and returns the parameters of the
    // error: an object with the mapping field as key and the account id as value.
    const auto refused = [&](const provider_testing::json& body, const std::string& path) {
        auto r = f.call("POST", path, body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(error_key(r), "error.integrations.accounts_missing") << r.body;
        return json::parse(r.body, nullptr, false).value("error_params", json::object());
    };
    // Each missing account is named with its mapping field; nothing is stored.
    EXPECT_EQ(refused({{"provider", "employes"}, {"name", "E"}, {"credentials", {{"api_key", "k"}}},
                       {"config", {{"company_id", "1"}, {"bruto_loon_account_id", "46100"}, {"loonheffing_account_id", "1820"},
                                   {"netto_te_betalen_account_id", "16500"}}}},
                      "/api/v1/integrations/"),
              (json{{"bruto_loon_account_id", "46100"}, {"netto_te_betalen_account_id", "16500"}}));
    // The refusal covers the whole request. 1820 does exist, which is why it is not among the
    // accounts named, but it does not save the rest of the mapping.
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM integrations"), 0);

    // An update that names a missing account is refused and keeps the stored mapping; one
    // that leaves the mapping alone passes.
    const std::string id = f.create("loket", {{"api_key", "k"}}, {{"salary_administration_id", "9"}});
    // An empty account id is reported as missing, although reading a mapping keeps it as it is.
    // The check against the chart is what stops it.
    EXPECT_EQ(refused({{"config", {{"salary_administration_id", "9"}, {"pensioen_te_betalen_account_id", ""}}}},
                      "/api/v1/integrations/update?id=" + id),
              (json{{"pensioen_te_betalen_account_id", ""}}));
    // The refused update would have added a key that starts with "pensioen", so its absence shows
    // that the stored config was left alone.
    EXPECT_EQ(f.text("SELECT config_json FROM integrations WHERE id = '" + id + "'").find("pensioen"), std::string::npos);
    f.ok("POST", "/api/v1/integrations/update?id=" + id, {{"name", "Loket salarissen"}});

    // A sync never drafts against an account removed since: the draft is held, naming it.
    f.confirm_into_memorial(id);
    // Two accounts are removed, but the answer below has no holiday pay and so no line on 4130.
    // Only 1840, which the net pay needs, turns up in the issues: the check looks at the accounts
    // that the draft uses and not at the whole mapping.
    f.exec("DELETE FROM ledger_accounts WHERE company_id = 'default' AND id IN ('1840', '4130')");
    f.set_cursor(id, "2024-02");
    f.fake.reply("GET", "/salaryadministrations/9/monthly-totals", 200,
                 R"({"grossSalary":"5000.00","wageTax":"1400.00","netSalary":"3600.00","employeeCount":2})");
    // A held draft still counts as a processed event. The month is stored and shown with its
    // issue, not dropped.
    EXPECT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + id)["events_processed"], 1);
    EXPECT_EQ(json::parse(f.draft("9-2024-03"))["issues"],
              (json{"integrations.draft.issue.account_missing|field=netto_te_betalen_account_id&account_id=1840"}));
    // The issue on the draft blocks its confirmation as well, so no transaction is made against an
    // account that is gone.
    auto held = f.call("POST", "/api/v1/integrations/drafts/confirm?id=" + f.text("SELECT id FROM integration_events"),
                       json::object());
    EXPECT_EQ(error_key(held), "error.integrations.config");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM transactions"), 0);

    // A chart without the default accounts refuses a payroll integration without a mapping.
    f.exec("DELETE FROM ledger_accounts WHERE company_id = 'default'");
    // The config names no accounts at all, so the defaults are checked, and with an empty chart
    // all nine are reported, from 4100 for gross pay to 1860 for the contributions owed.
    const auto all = refused({{"provider", "nmbrs"}, {"name", "N"}, {"credentials", {{"username", "u"}, {"token", "t"}}},
                              {"config", {{"company_id", "1"}}}},
                             "/api/v1/integrations/");
    ASSERT_EQ(all.size(), 9U) << all.dump();
    EXPECT_EQ(all.value("bruto_loon_account_id", ""), "4100");
    EXPECT_EQ(all.value("sociale_lasten_te_betalen_account_id", ""), "1860");
}

// A month booked, then the connection deleted and made again on the same administration:
// the month comes back held, naming its booking, and is not booked a second time.
TEST(PayrollProviders, AMonthBookedIsNotBookedAgainByTheConnectionMadeAgain) {
    PayrollFixture f;
    const json credentials{{"api_key", "emp-key"}};
    const json config{{"company_id", "4711"}};
    f.fake.reply("GET", "/companies/4711/payruns/2026-11/totals", 200, kEmployesMarchTotals);
    const std::string id = f.create("employes", credentials, config);
    // October as the last month done makes the sync ask for November 2026, the month of the reply
    // above. The totals are those of the March draft, since the month comes from the cursor and
    // not from the answer.
    f.set_cursor(id, "2026-10");
    ASSERT_EQ(f.ok("POST", "/api/v1/integrations/sync?id=" + id)["events_processed"], 1);
    // The connection made again is a new row without a cursor, so the callback sets it back to
    // October to make it ask for the same month. Its event gets the same external id,
    // "4711-2026-11", because that is built from the company id and the month and not from the id
    // of the integration. This is how the earlier booking can be recognised.
    f.made_again_books_nothing_twice(id, "employes", credentials, config, "4711-2026-11",
                                     [&f](const std::string& again) { f.set_cursor(again, "2026-10"); });
}
