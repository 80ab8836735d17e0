// The booking checks over HTTP: the switches, and the warnings of the duplicate invoice,
// outlier amount, private account and VAT rate checks in the booking reply.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// Makes one booking line. The line number and effective date are placeholders that Fixture::book()
// overwrites; an absent relation or invoice reference is sent as JSON null, not left out.
json line(const std::string& account, const std::string& amount, const std::string& side,
          std::optional<std::string> relation = std::nullopt, std::optional<std::string> invoice = std::nullopt) {
    return {{"line_nr", 0},
            {"account_id", account},
            {"doc_ref", nullptr},
            {"effective_date", "2024-01-01"},
            {"description", "regel"},
            {"amount", amount},
            {"debit_credit", side},
            {"relation_id", relation ? json(*relation) : json(nullptr)},
            {"invoice_ref", invoice ? json(*invoice) : json(nullptr)}};
}

// One server with its own database for each test, so the history the checks look at is only what
// the test itself has booked. The members are initialised in the order written: the database path
// comes from the server, and the user is created in that database.
struct Fixture {
    TestServer server;
    std::filesystem::path db = server.db_file();
    TestUser admin = create_user_with_session(db, "boss");

    // No checks_ setting is stored here, so tests that call no set() run the checks in their
    // default state, and the findings they expect show that this state is on.
    Fixture() {
        db_exec(db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEMO', "
                    "'Memoriaal', 'Memorial')");
        // The description of 4900 is what marks it as private for the account check, and its
        // capitals show up again unchanged in the finding. 1500 is the account the VAT code below
        // points to.
        db_exec(db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('default', '1300', 'Debiteuren', 'Balance'), ('default', '1500', 'Af te dragen btw', 'Balance'), "
                    "('default', '1600', 'Crediteuren', 'Balance'), ('default', '4000', 'Inkoop', 'ProfitLoss'), "
                    "('default', '4900', 'PRIVÉ opnames', 'ProfitLoss'), ('default', '8000', 'Omzet', 'ProfitLoss')");
        // Enough relations for the VAT test to give each case one of its own, so that no case adds
        // to another's history.
        for (const char* r : {"R1", "R2", "R3", "R4", "R5", "R6"}) {
            db_exec(db, std::string("INSERT INTO relations (company_id, id, name) VALUES ('default', '") + r +
                            "', 'Relatie " + r + "')");
        }
        // Ties account 1500 to VAT, so that an amount booked there can be set against the turnover
        // as a rate.
        db_exec(db, "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) VALUES "
                    "('default', 'V21', 'Hoog', '21', '1500')");
    }

    // Replaces an earlier value, so a test can turn the same switch more than once. It writes
    // straight to the table, and the next booking is expected to go by the new value.
    void set(const std::string& key, const std::string& value) const {
        db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', '" + key + "', '" +
                        value + "')");
    }

    // Books through the API and answers the reply's warnings.
    ordered book(const std::string& date, const std::string& description, json lines) const {
        // Year and period are cut out of the date, so they agree with it: "2024-12-31" gives
        // fiscal year 2024 and period 12.
        const std::string year = date.substr(0, 4);
        json body = {{"company_id", "default"}, {"id", 0},         {"journal_id", "MEMO"},
                     {"description", description}, {"period_number", std::stoi(date.substr(5, 2))},
                     {"fiscal_year", std::stoi(year)}, {"date", date}, {"lines", std::move(lines)}};
        // Numbers the lines from 1 and gives each the booking's date. The lines were taken by
        // value, so a test can use the same array for several bookings.
        for (std::size_t i = 0; i < body["lines"].size(); ++i) {
            body["lines"][i]["line_nr"] = i + 1;
            body["lines"][i]["effective_date"] = date;
        }
        auto r = server.client().post("/api/v1/journals/book?company_id=default&force=true", body.dump(),
                                      session_headers(admin));
        EXPECT_EQ(r.status, 200) << r.body;
        // Parsed with the ordered type so that the dumps the tests compare keep the key order of
        // the reply.
        auto reply = ordered::parse(r.body);
        EXPECT_EQ(reply.value("status", ""), "created") << r.body;
        // A reply without the key gives null, which dumps as "null" and not "[]", so the tests
        // also require an empty list to be sent when there is nothing to warn about.
        return reply.contains("warnings") ? reply["warnings"] : ordered(nullptr);
    }
    // The number of the newest booking. It has to be read before the next one is booked.
    std::int64_t last_id() const { return db_scalar(db, "SELECT MAX(id) FROM transactions"); }
};

// A purchase of `amount` on 4000 for relation `relation`.
json purchase(const std::string& amount, const std::string& relation) {
    // Only the debit line names the relation, so the history that builds up is that of debits on
    // 4000 for that relation.
    return json::array({line("4000", amount, "Debit", relation), line("1600", amount, "Credit")});
}

}  // namespace

// Three settings in turn: the main switch off, the main switch on with the check on, and the
// check's own switch off.
TEST(BookingChecks, SwitchesAndTheWarningShape) {
    Fixture f;
    const json groceries = json::array({line("4000", "25", "Debit"), line("1600", "25", "Credit")});

    // Blanks and capitals around the word do not matter. The main switch wins here, although the
    // check's own switch is set to on right after it.
    f.set("checks_enabled", " OFF ");
    f.set("checks_private_account_enabled", "true");
    EXPECT_EQ(f.book("2024-03-01", "Privé boodschappen", groceries).dump(), "[]");

    // An unknown word counts as on; each warning has exactly the four keys, params an object.
    f.set("checks_enabled", "maybe");
    const auto warnings = f.book("2024-03-01", "Privé boodschappen", groceries);
    ASSERT_EQ(warnings.size(), 1U) << warnings.dump();
    std::vector<std::string> keys;
    // Ordered JSON walks its keys in the order sent, so comparing the vectors checks the order as
    // well as the names.
    for (const auto& [k, v] : warnings[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"check_name", "severity", "message_key", "params"}));
    EXPECT_TRUE(warnings[0]["params"].is_object());

    // "False" in any letter case is off.
    f.set("checks_private_account_enabled", "False");
    EXPECT_EQ(f.book("2024-03-01", "Privé boodschappen", groceries).dump(), "[]");
}

// The year is counted in days. From 2024-01-01 to 2024-12-31 is 365 days and still matches;
// 2025-01-01 is one day further, as 2024 is a leap year, and no longer does.
TEST(BookingChecks, DuplicateInvoiceWithinAYear) {
    Fixture f;
    const auto invoice = [](const std::string& ref) {
        // The reference and relation stand on the receivable line alone, and that is enough for
        // the check to see the invoice.
        return json::array({line("1300", "100", "Debit", "R1", ref), line("8000", "100", "Credit")});
    };
    EXPECT_EQ(f.book("2024-01-01", "Factuur", invoice("F-1")).dump(), "[]");
    // Kept now, because the finding on the next booking has to list this number as its match.
    const auto a = f.last_id();
    EXPECT_EQ(f.book("2024-12-31", "Factuur", invoice("F-1")).dump(),
              R"([{"check_name":"duplicate_invoice","severity":"warning","message_key":"check.duplicate_invoice.match",)"
              R"("params":{"invoice_ref":"F-1","relation_id":"R1","matches":[)" + std::to_string(a) + "]}}]");
    // Letter case makes another reference.
    EXPECT_EQ(f.book("2024-06-01", "Factuur", invoice("f-1")).dump(), "[]");

    EXPECT_EQ(f.book("2024-01-01", "Factuur", invoice("F-2")).dump(), "[]");
    EXPECT_EQ(f.book("2025-01-01", "Factuur", invoice("F-2")).dump(), "[]");  // 366 days later
}

// Five purchases of 100 form the history. The first lies exactly 365 days before 2025-06-30, and
// the expected count of 5 samples shows that this day is still included.
TEST(BookingChecks, OutlierAmountAgainstTheYearsMedian) {
    Fixture f;
    for (const char* date : {"2024-06-30", "2024-08-01", "2024-10-01", "2025-03-01", "2025-06-29"}) {
        EXPECT_EQ(f.book(date, "Inkoop", purchase("100", "R2")).dump(), "[]");
    }
    // 1000 is exactly ten times the median of 100, and that already gives a finding.
    EXPECT_EQ(f.book("2025-06-30", "Inkoop", purchase("1000", "R2")).dump(),
              R"([{"check_name":"outlier_amount","severity":"warning","message_key":"check.outlier_amount.too_high",)"
              R"("params":{"account_id":"4000","relation_id":"R2","amount":"1000","median":"100","samples":5,)"
              R"("suggested_amount":"100"}}])");
    struct Case {
        std::string amount;
        std::string expected;  // message key and suggestion, or "" for none
    };
    // 999.99 stays just under ten times the median, and 10 is exactly a tenth of it. 1234.55 / 10
    // = 123.455, rounded to 123.46, shows that the suggestion is the amount moved by one decimal
    // place and not the median. The odd amounts booked along the way leave the median at 100.
    const Case cases[] = {{"999.99", ""},
                          {"10", "check.outlier_amount.too_low 100"},
                          {"1234.55", "check.outlier_amount.too_high 123.46"}};
    for (const auto& c : cases) {
        const auto w = f.book("2025-06-30", "Inkoop", purchase(c.amount, "R2"));
        // Joins the message key and the suggestion into one text, so that "no finding" can stand
        // in the same table as an empty string.
        const std::string got =
            w.empty() ? "" : w[0]["message_key"].get<std::string>() + " " + w[0]["params"]["suggested_amount"].get<std::string>();
        EXPECT_EQ(got, c.expected) << c.amount;
    }
    // The history is per side: a credit of 1000 on 4000 for R2 has none.
    EXPECT_EQ(f.book("2025-06-30", "Inkoop", json::array({line("1600", "1000", "Debit"), line("4000", "1000", "Credit", "R2")}))
                  .dump(),
              "[]");
}

// Each description triggers at most one of the three kinds of finding, and the severity falls from
// critical through warning to info as the sign gets weaker.
TEST(BookingChecks, PrivateExpenses) {
    Fixture f;
    const json plain = json::array({line("4000", "25", "Debit"), line("1600", "25", "Credit")});
    // This description also holds the household word of the next case, yet only the explicit
    // finding is answered. The keyword comes back in lower case.
    EXPECT_EQ(f.book("2024-03-01", "Privé boodschappen supermarkt", plain).dump(),
              R"([{"check_name":"private_account","severity":"critical","message_key":"check.private_account.explicit",)"
              R"("params":{"keyword":"privé"}}])");
    EXPECT_EQ(f.book("2024-03-01", "Boodschappen bij de supermarkt", plain).dump(),
              R"([{"check_name":"private_account","severity":"warning",)"
              R"("message_key":"check.private_account.suspicious_category","params":{"category":"boodschappen"}}])");
    // An account described as private: one finding however many lines use it, description as stored.
    const json on_private = json::array(
        {line("4900", "10", "Debit"), line("4900", "15", "Debit"), line("1600", "25", "Credit")});
    EXPECT_EQ(f.book("2024-03-01", "Opname", on_private).dump(),
              R"([{"check_name":"private_account","severity":"info",)"
              R"("message_key":"check.private_account.account_named_private",)"
              R"("params":{"account_id":"4900","account_description":"PRIVÉ opnames"}}])");
    // An ordinary business description on ordinary accounts gives nothing, so the findings above
    // come from the words and the account and not from the amount.
    EXPECT_EQ(f.book("2024-03-01", "Kantoorartikelen", plain).dump(), "[]");
}

// The rate of a booking follows from its amounts: 21 on the VAT account against 100 of turnover is
// 21 percent. A difference of four points from the history passes and one of five is reported.
TEST(BookingChecks, VatRateAgainstTheRelationsHistory) {
    Fixture f;
    const auto sale = [](const std::string& relation, const std::string& vat) {
        // The receivable is turnover plus VAT, so the booking balances: with "21" it is 121 debit
        // against 100 and 21 credit.
        const std::string total = std::to_string(100 + std::stoi(vat));
        return json::array({line("1300", total, "Debit", relation), line("8000", "100", "Credit", relation),
                            line("1500", vat, "Credit", relation)});
    };
    struct Case {
        std::string relation;
        std::string history_vat;
        std::string expected;  // the finding's params, or "" for none
        int earlier = 3;       // bookings of the relation before the one checked
    };
    // The sale under test is at 21 percent, so 17 is four points away and 16 is five. R6 has the
    // same 9 percent history as R3 but one booking fewer, which shows that bookings are counted
    // and not lines.
    const Case cases[] = {
        {"R3", "9", R"({"relation_id":"R3","current_pct":21,"history_pct":9,"history_txs":3})"},
        {"R4", "17", ""},  // four points apart
        {"R5", "16", R"({"relation_id":"R5","current_pct":21,"history_pct":16,"history_txs":3})"},
        {"R6", "9", "", 2},  // two bookings of six lines are too few a history
    };
    for (const auto& c : cases) {
        // Three dates within the year before the checked sale. A case can ask for no more earlier
        // bookings than there are dates here.
        const char* const dates[] = {"2025-01-05", "2025-03-01", "2025-06-29"};
        for (int i = 0; i < c.earlier; ++i) {
            EXPECT_EQ(f.book(dates[i], "Verkoop", sale(c.relation, c.history_vat)).dump(), "[]");
        }
        std::string got;
        // Picks out the one check this test is about, so a finding of another check on the same
        // sale would not disturb the comparison.
        for (const auto& w : f.book("2025-06-30", "Verkoop", sale(c.relation, "21"))) {
            if (w["check_name"] == "vat_rate_consistency") got = w["params"].dump();
        }
        EXPECT_EQ(got, c.expected) << c.relation;
    }

    // A check whose queries fail gives no finding; the booking is still stored and answered.
    db_exec(f.db, "DROP TABLE vat_codes");
    // The same kind of sale that gave R3 its finding in the table above. book() itself checks that
    // the reply is 200 with status "created", which is the other half of what is shown here.
    EXPECT_EQ(f.book("2025-06-30", "Verkoop", sale("R3", "21")).dump(), "[]");
}
