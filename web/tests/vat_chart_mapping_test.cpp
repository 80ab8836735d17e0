// The turnover-tax return of a company on a built-in chart template: applying the
// template stores the box mapping that fits its accounts, so every box of the return
// holds what belongs there; a company's own mapping, a local template, a company without
// a template and a company that already has bookings are left as they were.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "test_server.hpp"
#include "validators.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

struct Line {
    std::string account;
    std::string amount;
    std::string side;
};

// One server, companies created on demand, an administrator signed in.
struct Books {
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers auth = session_headers(create_user_with_session(db, "boss"));

    HttpResult get(const std::string& path) const { return server.client().get(path, auth); }
    HttpResult post(const std::string& path, const json& body) const {
        return server.client().post(path, body.dump(), auth);
    }

    void apply(const std::string& company, const std::string& template_id,
               const std::optional<std::vector<std::string>>& selection = std::nullopt) const {
        json body{{"company_id", company}, {"template_id", template_id}};
        if (selection) body["selected_account_ids"] = *selection;
        auto r = post("/api/v1/coa-templates/apply", body);
        ASSERT_EQ(r.status, 200) << company << " " << template_id << ": " << r.body;
    }

    // Adds an account to the company's chart as a bookkeeper does, through the ledger route.
    void add_account(const std::string& company, const std::string& id, const std::string& description) const {
        auto r = post("/api/v1/ledger", json{{"company_id", company}, {"id", id}, {"description", description},
                                             {"account_type", "Balance"}, {"category", "BTW"}});
        ASSERT_EQ(r.status, 200) << company << " " << id << ": " << r.body;
    }

    // Books one memorial entry on 15 February 2024.
    void book(const std::string& company, const std::vector<Line>& lines) const {
        json body_lines = json::array();
        int nr = 1;
        for (const auto& l : lines) {
            body_lines.push_back(json{{"line_nr", nr++},
                                      {"account_id", l.account},
                                      {"effective_date", "2024-02-15"},
                                      {"description", "regel"},
                                      {"amount", l.amount},
                                      {"debit_credit", l.side},
                                      {"relation_id", nullptr}});
        }
        json t = {{"company_id", company},    {"id", 0},           {"journal_id", "MEMO"},
                  {"description", "boeking"}, {"period_number", 2}, {"fiscal_year", 2024},
                  {"date", "2024-02-15"},     {"lines", body_lines}};
        auto r = post("/api/v1/journals/book?force=true", t);
        EXPECT_EQ(r.status, 200) << company << ": " << r.body;
    }

    json q1_worksheet(const std::string& company) const {
        auto r = get("/api/v1/vat/ob-worksheet?company_id=" + company + "&fiscal_year=2024&from_period=1&to_period=3");
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }

    std::string mapping_text(const std::string& company) const {
        auto r = get("/api/v1/vat/ob-mapping?company_id=" + company);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }
};

// The Q1 boxes a test expects; every other box of the worksheet must be zero.
struct Boxes {
    double r1a_rev, r1a_vat, r1b_rev, r1b_vat, r1e_rev, r2a_vat, r3a_rev, r3b_rev, r4b_rev, r4b_vat, r5a, r5b_vat, r5c,
        r5g;
};

void expect_boxes(const json& w, const Boxes& b, const std::string& label) {
    const std::vector<std::pair<const char*, double>> expected = {
        {"r1a_rev", b.r1a_rev}, {"r1a_vat", b.r1a_vat}, {"r1b_rev", b.r1b_rev}, {"r1b_vat", b.r1b_vat},
        {"r1e_rev", b.r1e_rev}, {"r2a_vat", b.r2a_vat}, {"r3a_rev", b.r3a_rev}, {"r3b_rev", b.r3b_rev},
        {"r3c_vat", 0.0},       {"r3d_vat", 0.0},       {"r4a_rev", 0.0},       {"r4a_vat", 0.0},
        {"r4b_rev", b.r4b_rev}, {"r4b_vat", b.r4b_vat}, {"r5b_vat", b.r5b_vat}, {"r5d_kor", 0.0},
        {"r5ef", 0.0},          {"r5a", b.r5a},         {"r5c", b.r5c},         {"r5g", b.r5g},
        {"rc", 0.0},            {"afdracht", 0.0}};
    for (const auto& [key, value] : expected) {
        ASSERT_TRUE(w.contains(key) && w[key].is_number()) << label << " " << key << " in " << w.dump();
        EXPECT_EQ(w[key].get<double>(), value) << label << " " << key;
    }
}

// A sale's net amount per VAT code, distinct per code (and per zero-rate account) so
// that an account filed in the wrong box shows in that box's total.
std::string sale_net(const json& account) {
    const std::string code = account.value("default_vat_code", "");
    const std::string id = account["id"];
    if (code == "21uit") return "1000.00";
    if (code == "9uit") return "200.00";
    if (code == "verlegd") return "5000.00";
    if (code == "0uit") return id == "80003" ? "30.00" : id == "80004" ? "4.00" : "60.00";
    return "7.00";  // exempt: belongs in no box
}

// Books a quarter of trade on the template's own accounts: one sale per revenue account
// (class 8) at its code's rate with its VAT line, where the chart lacks the VAT account
// of that rate after the bookkeeper has added it under its standard number; one purchase
// per input-VAT account; where the chart has reverse-charged VAT, a domestic purchase
// whose VAT is owed and deducted at once, on the chart's reverse-charged purchase account
// when it has one; and where the chart has the VAT on EU acquisitions, a purchase of goods
// from another EU country, its VAT owed on 15630 and deducted on 15200.
void book_quarter(const Books& books, const std::string& company, const json& tpl) {
    std::set<std::string> ids;
    for (const auto& a : tpl["accounts"]) ids.insert(a["id"].get<std::string>());
    const auto has = [&](const char* id) { return ids.contains(id); };
    const auto ensure = [&](const char* id, const char* description) {
        if (!has(id)) books.add_account(company, id, description);
        ids.insert(id);
    };

    std::string reverse_charge_expense = "47100";
    for (const auto& a : tpl["accounts"]) {
        const std::string id = a["id"];
        const std::string code = a.value("default_vat_code", "");
        if (a["account_type"] != "ProfitLoss") continue;
        if (!id.starts_with('8')) {
            // 40050 takes purchases from EU countries, not domestic reverse-charged ones.
            if (code == "verlegd" && id != "40050") reverse_charge_expense = id;
            continue;
        }
        const std::string net = sale_net(a);
        struct Vat {
            const char* account;
            const char* amount;
            const char* gross;
        };
        std::optional<Vat> vat;
        if (code == "21uit") {
            ensure("15010", "BTW af te dragen hoog");
            vat = Vat{"15010", "210.00", "1210.00"};
        }
        if (code == "9uit") {
            ensure("15020", "BTW af te dragen laag");
            vat = Vat{"15020", "18.00", "218.00"};
        }
        std::vector<Line> lines = {{"13000", vat ? vat->gross : net, "Debit"}, {id, net, "Credit"}};
        if (vat) lines.push_back({vat->account, vat->amount, "Credit"});
        books.book(company, lines);
    }
    if (has("15200")) {
        books.book(company, {{"47100", "400.00", "Debit"}, {"15200", "84.00", "Debit"}, {"16000", "484.00", "Credit"}});
    }
    if (has("15220")) {
        books.book(company, {{"47100", "100.00", "Debit"}, {"15220", "9.00", "Debit"}, {"16000", "109.00", "Credit"}});
    }
    if (has("15620")) {
        books.book(company, {{reverse_charge_expense, "600.00", "Debit"},
                             {"15200", "126.00", "Debit"},
                             {"15620", "126.00", "Credit"},
                             {"16000", "600.00", "Credit"}});
    }
    if (has("15630")) {
        books.book(company, {{"40050", "2000.00", "Debit"},
                             {"15200", "420.00", "Debit"},
                             {"15630", "420.00", "Credit"},
                             {"16000", "2000.00", "Credit"}});
    }
}

json template_document(const Books& books, const std::string& id) {
    auto r = books.get("/api/v1/coa-templates/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
}

void write_local_template(const TestServer& server, const std::string& file, const std::string& text) {
    const auto folder = server.dir() / "templates";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / file, std::ios::binary) << text;
}

}  // namespace

TEST(VatChartMapping, EveryBuiltInTemplateFilesEachBoxOfTheReturn) {
    struct Case {
        std::string template_id;
        Boxes q1;
    };
    // Worked out from the template documents: 21uit sales 1000 + 210 VAT, 9uit 200 + 18
    // (zorg adds 15010 and verhuur 15020 to their charts for it), EU 30, export 4,
    // reverse-charged sales 5000, exempt 7 in no box; purchases 400 + 84 (15200), 100 + 9
    // (15220), a reverse-charged 600 with 126 owed (15620) and deducted (15200), and on
    // groothandel goods from an EU country for 2000 with 420 owed (15630) and deducted
    // (15200), which leaves the total due as it was.
    //                r1a_rev r1a_vat r1b_rev r1b_vat r1e_rev r2a_vat r3a r3b r4b_rev r4b_vat r5a r5b_vat r5c r5g
    const std::vector<Case> cases = {
        {"algemeen",     {2000, 420, 200, 18, 0,    126, 4, 30, 0,    0,   564, 219, 345, 345}},
        {"bouw",         {2000, 420, 200, 18, 5000, 126, 0, 0,  0,    0,   564, 219, 345, 345}},
        {"creatief",     {2000, 420, 200, 18, 0,    0,   4, 30, 0,    0,   438, 93,  345, 345}},
        {"detailhandel", {2000, 420, 200, 18, 0,    0,   0, 0,  0,    0,   438, 93,  345, 345}},
        {"groothandel",  {1000, 210, 200, 18, 5000, 126, 4, 30, 2000, 420, 774, 639, 135, 135}},
        {"horeca",       {1000, 210, 600, 54, 0,    0,   0, 0,  0,    0,   264, 93,  171, 171}},
        {"transport",    {2000, 420, 0,   0,  0,    0,   4, 30, 0,    0,   420, 84,  336, 336}},
        {"verhuur",      {2000, 420, 200, 18, 0,    0,   0, 0,  0,    0,   438, 84,  354, 354}},
        {"zorg",         {1000, 210, 0,   0,  0,    0,   0, 0,  0,    0,   210, 0,   210, 210}},
        {"zzp-dienst",   {2000, 420, 0,   0,  0,    126, 4, 30, 0,    0,   546, 210, 336, 336}},
    };
    Books books;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.template_id);
        const std::string company = "co-" + c.template_id;
        create_company(books.db, company, "Bedrijf " + c.template_id);
        books.apply(company, c.template_id);
        book_quarter(books, company, template_document(books, c.template_id));
        expect_boxes(books.q1_worksheet(company), c.q1, c.template_id);
    }
}

TEST(VatChartMapping, AcquisitionFromAnEuCountryIsOwedIn4bAndDeductedIn5b) {
    Books books;
    create_company(books.db, "import", "Import BV");
    books.apply("import", "groothandel");
    // Goods bought in Germany: the Dutch VAT on them owed and deducted in one entry.
    books.book("import", {{"40050", "2000.00", "Debit"},
                          {"15200", "420.00", "Debit"},
                          {"15630", "420.00", "Credit"},
                          {"16000", "2000.00", "Credit"}});
    books.book("import", {{"13000", "1210.00", "Debit"}, {"80000", "1000.00", "Credit"}, {"15010", "210.00", "Credit"}});
    //                                  1a          1b    1e 2a 3a 3b 4b          5a   5b   5c   5g
    expect_boxes(books.q1_worksheet("import"), {1000, 210, 0, 0, 0, 0, 0, 0, 2000, 420, 630, 420, 210, 210}, "import");
}

TEST(VatChartMapping, SupplementaryReturnPdfShowsTheWorksheetBoxes) {
    Books books;
    create_company(books.db, "groot", "Groothandel BV");
    books.apply("groot", "groothandel");
    book_quarter(books, "groot", template_document(books, "groothandel"));
    const json w = books.q1_worksheet("groot");

    // The corrected return's rows carry the worksheet's boxes as the correct amounts.
    const std::vector<std::pair<std::string, std::string>> rows_of = {
        {"1a", "r1a_rev"}, {"1a", "r1a_vat"}, {"1b", "r1b_rev"}, {"1b", "r1b_vat"}, {"1e", "r1e_rev"},
        {"2a", "r2a_vat"}, {"3a", "r3a_rev"}, {"3b", "r3b_rev"}, {"4b", "r4b_rev"}, {"4b", "r4b_vat"},
        {"5a", "r5a"},     {"5b", "r5b_vat"}};
    json rows = json::array();
    for (const auto& [rubriek, key] : rows_of) {
        rows.push_back(json{{"rubriek", rubriek}, {"label", key}, {"aangegeven", "0"}, {"correct", w[key].dump()},
                            {"verschil", w[key].dump()}});
    }
    auto pdf = books.post("/api/v1/vat/suppletie/pdf",
                          json{{"fiscal_year", 2024}, {"rows", rows},
                               {"total_aangegeven", "0"}, {"total_correct", w["r5g"].dump()},
                               {"total_verschil", w["r5g"].dump()}});
    ASSERT_EQ(pdf.status, 200) << pdf.body;
    const std::string text = pdf_text(pdf.body);
    const std::vector<std::pair<std::string, std::string>> shown = {
        {"r1a_rev", "1000,00"}, {"r1a_vat", "210,00"}, {"r1b_rev", "200,00"}, {"r1b_vat", "18,00"},
        {"r1e_rev", "5000,00"}, {"r2a_vat", "126,00"}, {"r3a_rev", "4,00"},   {"r3b_rev", "30,00"},
        {"r4b_rev", "2000,00"}, {"r4b_vat", "420,00"}, {"r5a", "774,00"},     {"r5b_vat", "639,00"},
        {"Totaal", "135,00"}};
    for (const auto& [label, amount] : shown) {
        const auto at = text.find(label);
        ASSERT_NE(at, std::string::npos) << label << "\n" << text;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(line.find(amount), std::string::npos) << label << ": " << line;
    }
    EXPECT_NE(text.find("Nog te betalen aan de Belastingdienst: EUR 135,00"), std::string::npos) << text;
}

TEST(VatChartMapping, DerivedMappingIsListedFollowsTheWholeTemplateAndCanBeChanged) {
    Books books;
    const std::string algemeen =
        R"({"items":[{"rubriek":"afdracht","account_ids":["15690"],"description":""},)"
        R"({"rubriek":"r1a_revenue","account_ids":["80000","85000"],"description":""},)"
        R"({"rubriek":"r1a_vat","account_ids":["15010","15030"],"description":""},)"
        R"({"rubriek":"r1b_revenue","account_ids":["80001"],"description":""},)"
        R"({"rubriek":"r1b_vat","account_ids":["15020"],"description":""},)"
        R"({"rubriek":"r2a_vat","account_ids":["15620"],"description":""},)"
        R"({"rubriek":"r3a_revenue","account_ids":["80004"],"description":""},)"
        R"({"rubriek":"r3b_revenue","account_ids":["80003"],"description":""},)"
        R"({"rubriek":"r4b_vat","account_ids":["15630"],"description":""},)"
        R"({"rubriek":"r5b_vat","account_ids":["15200","15220"],"description":""}]})";
    // A selection of accounts stores the same mapping: the boxes follow the numbering.
    for (const auto& [company, selection] :
         std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>>{
             {"heel", std::nullopt}, {"deel", std::vector<std::string>{"13000", "80000"}},
             {"leeg", std::vector<std::string>{}}}) {
        create_company(books.db, company, company);
        books.apply(company, "algemeen", selection);
        EXPECT_EQ(books.mapping_text(company), algemeen) << company;
    }

    // Purchases from EU countries and the VAT owed on them are in 4b; imports from outside
    // the EU, their blocked VAT and the payment discount in no box; sales with
    // reverse-charged VAT are in 1e.
    create_company(books.db, "groot", "Groot");
    books.apply("groot", "groothandel");
    const json groot = json::parse(books.mapping_text("groot"))["items"];
    std::map<std::string, std::vector<std::string>> boxes;
    for (const auto& item : groot) boxes[item["rubriek"]] = item["account_ids"].get<std::vector<std::string>>();
    EXPECT_EQ(boxes["r1e_revenue"], (std::vector<std::string>{"80020"}));
    EXPECT_EQ(boxes["r4b_revenue"], (std::vector<std::string>{"40050"}));
    EXPECT_EQ(boxes["r4b_vat"], (std::vector<std::string>{"15630"}));
    EXPECT_FALSE(boxes.contains("r4a_revenue") || boxes.contains("r4a_vat"));
    for (const char* nowhere : {"15300", "80800", "40060"}) {
        EXPECT_EQ(groot.dump().find(nowhere), std::string::npos) << nowhere;
    }

    // Changed like any saved mapping: one rubriek replaced, the others kept.
    auto saved = books.post("/api/v1/vat/ob-mapping",
                            json{{"company_id", "heel"}, {"rubriek", "r1a_revenue"}, {"account_ids", {"80000"}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    books.book("heel", {{"13000", "1210.00", "Debit"}, {"85000", "1000.00", "Credit"}, {"15010", "210.00", "Credit"}});
    books.book("heel", {{"13000", "121.00", "Debit"}, {"80000", "100.00", "Credit"}, {"15010", "21.00", "Credit"}});
    const json w = books.q1_worksheet("heel");
    EXPECT_EQ(w["r1a_rev"], 100.0);
    EXPECT_EQ(w["r1a_vat"], 231.0);
    EXPECT_EQ(json::parse(books.mapping_text("heel"))["items"].size(), 10U);
}

TEST(VatChartMapping, OwnMappingLocalTemplatesAndCompaniesWithoutTemplateAreLeftAsTheyWere) {
    Books books;

    // Saved before the template: kept, also through a second apply of another template.
    create_company(books.db, "eigen", "Eigen");
    ASSERT_EQ(books.post("/api/v1/vat/ob-mapping", json{{"company_id", "eigen"}, {"rubriek", "r1a_revenue"},
                                                         {"account_ids", {"80000", "80001"}}, {"description", "Mijn"}})
                  .status,
              200);
    const std::string own = books.mapping_text("eigen");
    for (const char* template_id : {"algemeen", "groothandel"}) {
        books.apply("eigen", template_id);
        EXPECT_EQ(books.mapping_text("eigen"), own) << template_id;
    }
    EXPECT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM ob_rubriek_mapping WHERE company_id = 'eigen'"), 2);

    // A derived mapping is not replaced by a later template either.
    create_company(books.db, "twee", "Twee");
    books.apply("twee", "zorg");
    const std::string zorg = books.mapping_text("twee");
    // The standard VAT accounts are in their boxes although zorg has none of them.
    EXPECT_EQ(zorg, R"({"items":[{"rubriek":"afdracht","account_ids":["15690"],"description":""},)"
                    R"({"rubriek":"r1a_revenue","account_ids":["80010"],"description":""},)"
                    R"({"rubriek":"r1a_vat","account_ids":["15010","15030"],"description":""},)"
                    R"({"rubriek":"r1b_vat","account_ids":["15020"],"description":""},)"
                    R"({"rubriek":"r2a_vat","account_ids":["15620"],"description":""},)"
                    R"({"rubriek":"r4b_vat","account_ids":["15630"],"description":""},)"
                    R"({"rubriek":"r5b_vat","account_ids":["15200","15220"],"description":""}]})");
    books.apply("twee", "algemeen");
    EXPECT_EQ(books.mapping_text("twee"), zorg);

    // A local template, also one that takes the id of a built-in one, stores no mapping:
    // the company keeps the default, as does a company without any template.
    write_local_template(
        books.server, "eigen-algemeen.json",
        R"({"schema_version":"1.0","id":"algemeen","name":{"nl":"Lokaal"},"description":{"nl":"Eigen"},"country":"NL",)"
        R"("accounts":[{"id":"13000","description":{"nl":"Debiteuren"},"account_type":"Balance"},)"
        R"({"id":"15010","description":{"nl":"BTW hoog"},"account_type":"Balance"},)"
        R"({"id":"80000","description":{"nl":"Omzet"},"account_type":"ProfitLoss","default_vat_code":"21uit"}],)"
        R"("journals":[{"id":"MEMO","description":"Memoriaal","journal_type":"Memorial"}]})");
    create_company(books.db, "lokaal", "Lokaal");
    create_company(books.db, "kaal", "Kaal");
    books.apply("lokaal", "algemeen");
    db_exec(books.db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                      "('kaal', '13000', 'Debiteuren', 'Balance'), ('kaal', '15010', 'BTW', 'Balance'), "
                      "('kaal', '80000', 'Omzet', 'ProfitLoss')");
    db_exec(books.db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                      "('kaal', 'MEMO', 'Memoriaal', 'Memorial')");
    for (const std::string company : {"lokaal", "kaal"}) {
        SCOPED_TRACE(company);
        EXPECT_EQ(books.mapping_text(company), R"({"items":[]})");
        books.book(company,
                   {{"13000", "121.00", "Debit"}, {"80000", "100.00", "Credit"}, {"15010", "21.00", "Credit"}});
        // The default mapping files 80000 in 1e and 15010 as reduced-rate VAT, and has no
        // account in box 4.
        const json w = books.q1_worksheet(company);
        EXPECT_EQ(w["r1e_rev"], 100.0);
        EXPECT_EQ(w["r1b_vat"], 21.0);
        EXPECT_EQ(w["r1a_rev"], 0.0);
        for (const char* box4 : {"r4a_rev", "r4a_vat", "r4b_rev", "r4b_vat"}) EXPECT_EQ(w[box4], 0.0) << box4;
        EXPECT_EQ(w["r5a"], 21.0);
    }

    // With the local document gone the built-in template counts again, but the company
    // has bookings now: its quarter keeps the boxes it had.
    std::filesystem::remove(books.server.dir() / "templates" / "eigen-algemeen.json");
    books.apply("lokaal", "algemeen");
    const json w = books.q1_worksheet("lokaal");
    EXPECT_EQ(w["r1e_rev"], 100.0);
    EXPECT_EQ(w["r1b_vat"], 21.0);
    EXPECT_EQ(w["r1a_rev"], 0.0);
}

// A quarter once booked, and filed, declares the same after a chart template: the company
// keeps the mapping in effect (the default one, stored as its own rows) and the reply says
// so. A company without bookings takes the template's mapping as before.
TEST(VatChartMapping, ATemplateNeverMovesWhatABookedQuarterDeclares) {
    Books books;
    create_company(books.db, "hand", "Handwerk");
    db_exec(books.db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                      "('hand', '13000', 'Debiteuren', 'Balance'), ('hand', '15010', 'BTW', 'Balance'), "
                      "('hand', '80000', 'Omzet', 'ProfitLoss');"
                      "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                      "('hand', 'MEMO', 'Memoriaal', 'Memorial')");
    books.book("hand", {{"13000", "3630.00", "Debit"}, {"80000", "3000.00", "Credit"}, {"15010", "630.00", "Credit"}});
    auto filed = books.post("/api/v1/vat/return-status",
                            json{{"fiscal_year", 2024}, {"period_type", "quarter"}, {"period_number", 1},
                                 {"reference", "Q1"}, {"rubrieken", {{"r1e_rev", 3000}, {"r1b_vat", 630}, {"r5g", 630}}}});
    ASSERT_EQ(filed.status, 200) << filed.body;
    const json before = books.q1_worksheet("hand");
    ASSERT_EQ(before["r1e_rev"], 3000.0);
    ASSERT_EQ(before["r1b_vat"], 630.0);

    for (const char* template_id : {"algemeen", "groothandel"}) {
        SCOPED_TRACE(template_id);
        auto applied = books.post("/api/v1/coa-templates/apply", json{{"company_id", "hand"}, {"template_id", template_id}});
        ASSERT_EQ(applied.status, 200) << applied.body;
        EXPECT_EQ(json::parse(applied.body)["result"]["vat_box_mapping"], "kept");
        EXPECT_EQ(books.q1_worksheet("hand"), before);
    }
    // The mapping in effect is now the company's own: the default's boxes, listed.
    std::map<std::string, std::vector<std::string>> boxes;
    const json hand = json::parse(books.mapping_text("hand"));
    for (const auto& item : hand["items"]) {
        boxes[item["rubriek"]] = item["account_ids"].get<std::vector<std::string>>();
    }
    EXPECT_EQ(boxes["r1e_revenue"], (std::vector<std::string>{"80000", "80003", "80004", "80010"}));
    EXPECT_EQ(boxes["r1b_vat"], (std::vector<std::string>{"15010"}));

    create_company(books.db, "vers", "Vers");
    auto fresh = books.post("/api/v1/coa-templates/apply", json{{"company_id", "vers"}, {"template_id", "algemeen"}});
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_FALSE(json::parse(fresh.body)["result"].contains("vat_box_mapping")) << fresh.body;
    const json vers = json::parse(books.mapping_text("vers"))["items"];
    ASSERT_FALSE(vers.empty());
    EXPECT_EQ(vers.dump().find("\"r1e_revenue\""), std::string::npos) << vers.dump();
}
