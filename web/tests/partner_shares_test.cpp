// A year's result divided over the partners over HTTP: in the capital roll-forward and in
// the annual report's equity statement the shares add up to the result exactly (largest
// remainder), each within a cent of its exact share.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// Goes in front of the paths given to ok(); result() books through the journals API, which lies
// outside this prefix, and so spells out its whole path.
constexpr const char* kBase = "/api/v1/annual-report";

// Each test builds its own one, so it starts with a fresh server and database. The chart goes in
// by SQL, the partners over HTTP, and the results through result().
struct Partnership {
    TestServer server;
    // Members are initialised in the order they are declared: db asks the running server for its
    // file and admin adds a user to that file, so this order must stay.
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));
    // Ids in the order Anna, Bram, Cor; a test case's percentages are paired with them by index.
    std::vector<std::string> partners;

    // Three partners with a capital account each, sharing 33.33 / 33.33 / 33.34 %.
    Partnership() {
        db_exec(db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('default','0500','Kapitaal Anna','Balance'),('default','0510','Kapitaal Bram','Balance'),"
                    "('default','0520','Kapitaal Cor','Balance'),('default','1000','Bank','Balance'),"
                    "('default','8000','Omzet','ProfitLoss');"
                    "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
                    "VALUES ('default','MEMO','Memoriaal','Memorial')");
        const std::vector<std::pair<std::string, std::string>> who = {
            {"Anna", "0500"}, {"Bram", "0510"}, {"Cor", "0520"}};
        // Sent as text, and together exactly 100.00, so a difference between the shares and the
        // result can only come from rounding.
        const char* shares[] = {"33.33", "33.33", "33.34"};
        for (std::size_t i = 0; i < who.size(); ++i) {
            const json made = ok("POST", "/stakeholders",
                                 {{"name", who[i].first},
                                  {"share_pct", shares[i]},
                                  {"capital_account_id", who[i].second},
                                  {"sort_order", static_cast<int>(i)}});
            partners.push_back(made.value("id", std::string()));
        }
    }

    // A null body is sent as an empty string. A status other than 200 is recorded as a failure
    // without stopping, and a reply that is not JSON gives a discarded value instead of an
    // exception.
    json ok(const std::string& method, const std::string& path, const json& body = nullptr) const {
        auto r = server.client().request(method, kBase + path, body.is_null() ? std::string() : body.dump(), admin);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }

    // A sale of `amount` in the year (a loss when `loss`).
    void result(int year, const std::string& amount, bool loss = false) const {
        const std::string date = std::to_string(year) + "-06-30";
        json line = {{"effective_date", date}, {"description", "regel"}, {"amount", amount}};
        json bank = line, sales = line;
        // A loss swaps the sides and keeps the amount positive: a loss of 100.01 credits 1000 and
        // debits 8000. Both lines carry the same amount, so the booking balances.
        bank.update(json{{"line_nr", 1}, {"account_id", "1000"}, {"debit_credit", loss ? "Credit" : "Debit"}});
        sales.update(json{{"line_nr", 2}, {"account_id", "8000"}, {"debit_credit", loss ? "Debit" : "Credit"}});
        json t = {{"company_id", "default"}, {"id", 0},           {"journal_id", "MEMO"},
                  {"description", "resultaat"}, {"period_number", 6}, {"fiscal_year", year},
                  {"date", date},             {"lines", json::array({bank, sales})}};
        auto r = server.client().request("POST", "/api/v1/journals/book?force=true", t.dump(), admin);
        // ASSERT needs a function returning void and leaves only this one; the test that called
        // result() runs on.
        ASSERT_EQ(r.status, 200) << r.body;
    }
};

}  // namespace

// The cases share one server, so each has a year of its own; two cases in one year would add up
// their results and overwrite each other's percentages.
TEST(PartnerShares, TheSharesOfAResultAddUpToIt) {
    Partnership p;
    struct Case {
        int year;
        std::string result;
        bool loss;
        std::vector<std::string> pcts;  // the year's profit shares; empty: the partners' own
        std::vector<std::string> shares;
        std::string net_result;
    };
    // Traced for 100.01: the exact shares are 33.333333, 33.333333 and 33.343334. Cut to cents
    // they make 100.00, and the cent left over goes to the largest remainder, the third, giving
    // 33.35. For 0.03 at 50/50 both remainders are half a cent, and the first partner gets the
    // cent.
    const std::vector<Case> cases = {
        // Each share alone rounds to 33.33 + 33.33 + 33.34 = 100.00: a cent would be lost.
        {2024, "100.01", false, {}, {"33.33", "33.33", "33.35"}, "100.01"},
        {2023, "100.01", true, {}, {"-33.33", "-33.33", "-33.35"}, "-100.01"},
        // Each share alone rounds to 0.02 + 0.02 = 0.04: more than the result.
        {2022, "0.03", false, {"50", "50", "0"}, {"0.02", "0.01", "0.00"}, "0.03"},
        {2021, "1000.00", false, {"25", "25", "50"}, {"250.00", "250.00", "500.00"}, "1000.00"},
        // Shares are taken as they are: 60 % each of two partners is 120 % of the result.
        {2020, "0.05", false, {"60", "60", "0"}, {"0.03", "0.03", "0.00"}, "0.05"},
    };
    for (const Case& c : cases) {
        p.result(c.year, c.result, c.loss);
        // With no percentages nothing is posted for the year and the partners' own 33.33 / 33.33 /
        // 33.34 apply. A case may not list more percentages than there are partners.
        for (std::size_t i = 0; i < c.pcts.size(); ++i) {
            p.ok("POST", "/profit-shares",
                 {{"stakeholder_id", p.partners[i]}, {"fiscal_year", c.year}, {"share_pct", c.pcts[i]}});
        }
        const json statement = p.ok("GET", "/capital-mutations?fiscal_year=" + std::to_string(c.year));
        EXPECT_EQ(statement["net_result"], c.net_result) << c.year;
        std::vector<std::string> shares;
        // A partner entry without the amount becomes "?", which fails the comparison below with
        // the whole statement printed.
        for (const auto& partner : statement["partners"]) shares.push_back(partner.value("profit_share_amount", "?"));
        EXPECT_EQ(shares, c.shares) << c.year << ": " << statement.dump();
    }
}

TEST(PartnerShares, TheEquityStatementDividesTheReportsResultExactly) {
    Partnership p;
    p.ok("POST", "/apply-template?legal_form=vof");
    // The empty object is sent as "{}"; leaving the argument out would send no body at all.
    p.ok("POST", "/auto-assign-mappings", json::object());
    p.result(2024, "100.01");

    const json doc = p.ok("GET", "/generate?fiscal_year=2024");
    // Stops the test here when the result itself is wrong, since the shares below are only
    // meaningful against 100.01.
    ASSERT_EQ(doc["profit_loss"]["result_before_tax"]["current"], "100.01") << doc["profit_loss"].dump();
    std::vector<std::string> shares;
    std::vector<std::string> closing;
    for (const auto& s : doc["stakeholders"]) {
        shares.push_back(s["capital_mutation"].value("share_of_result", "?"));
        closing.push_back(s["capital_mutation"].value("closing_balance", "?"));
    }
    EXPECT_EQ(shares, (std::vector<std::string>{"33.33", "33.33", "33.35"})) << doc["stakeholders"].dump();
    // The capital accounts have no bookings of their own, so each closing balance is just the
    // share of the result.
    EXPECT_EQ(closing, (std::vector<std::string>{"33.33", "33.33", "33.35"})) << doc["stakeholders"].dump();
}
