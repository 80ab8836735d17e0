// Analysis tags follow their booking lines over HTTP: a storno carries the tags of the
// lines it reverses, an update keeps a line's tags where the line stays the same line and
// names those it drops, and the reports by dimension and the usage counts agree with the
// sums of the lines and their tags, worked out here from what the test booked.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "memorial_entry.hpp"
#include "test_server.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// A booking line as the test books it, with the codes of the values it carries.
struct Line {
    std::string account;
    std::string amount;
    std::string side;  // "Debit" or "Credit"
    std::vector<std::string> tags = {};
};

// What the books hold by the test's own account: every booking with its lines (numbered
// from 1 in this order) and their tags.
using Model = std::map<std::int64_t, std::vector<Line>>;

Decimal dec(const std::string& text) { return *Decimal::parse(text); }

// A company on the chart "algemeen" with two dimensions, each with two values: cost
// centres KP (KP-A, KP-B) and projects PRJ (P1, P2), and an administrator signed in.
struct TaggedBooks {
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers auth = session_headers(create_user_with_session(db, "boss"));
    std::map<std::string, std::string> dimension_id;        // "KP" -> id
    std::map<std::string, std::string> value_id;            // "KP-A" -> id
    std::map<std::string, std::string> dimension_of_value;  // "KP-A" -> "KP"
    Model model;

    TaggedBooks() {
        post("/api/v1/coa-templates/apply", {{"company_id", "default"}, {"template_id", "algemeen"}});
        int order = 0;
        for (const auto& [dimension, values] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"KP", {"KP-A", "KP-B"}}, {"PRJ", {"P1", "P2"}}}) {
            dimension_id[dimension] = post("/api/v1/analysis/dimensions",
                                           {{"code", dimension}, {"name", dimension}, {"sort_order", order++}})["id"];
            for (const auto& value : values) add_value(dimension, value);
        }
    }

    json post(const std::string& path, const json& body) const {
        auto r = server.client().post(path, body.dump(), auth);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    json get(const std::string& path) const {
        auto r = server.client().get(path, auth);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    void add_value(const std::string& dimension, const std::string& code) {
        value_id[code] = post("/api/v1/analysis/values",
                              {{"dimension_id", dimension_id.at(dimension)}, {"code", code}, {"name", code}})["id"];
        dimension_of_value[code] = dimension;
    }

    static json entry(const std::vector<Line>& lines, const std::string& date) {
        std::vector<EntryLine> entry_lines;
        for (const auto& l : lines) entry_lines.push_back({l.account, l.amount, l.side});
        return memorial_entry("default", std::stoi(date.substr(0, 4)), std::stoi(date.substr(5, 2)), date,
                              entry_lines);
    }

    // Books the lines on 2024-03-05 and tags them over HTTP, line by line.
    std::int64_t book(const std::vector<Line>& lines) {
        auto r = server.client().post("/api/v1/journals/book?force=true", entry(lines, "2024-03-05").dump(), auth);
        EXPECT_EQ(r.status, 200) << r.body;
        const std::int64_t id = json::parse(r.body, nullptr, false).value("id", std::int64_t{0});
        json tags = json::array();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            for (const auto& code : lines[i].tags) {
                tags.push_back({{"transaction_id", id},
                                {"line_nr", i + 1},
                                {"dimension_id", dimension_id.at(dimension_of_value.at(code))},
                                {"value_id", value_id.at(code)}});
            }
        }
        EXPECT_EQ(post("/api/v1/analysis/lines/tag-batch", {{"tags", tags}})["count"], tags.size());
        model[id] = lines;
        return id;
    }

    // The tags of a booking as "line:value" in line order, dimensions by their order.
    std::vector<std::string> tags_of(std::int64_t id) const {
        std::vector<std::string> out;
        const json listed = get("/api/v1/analysis/lines/by-transaction?transaction_id=" + std::to_string(id));
        for (const auto& row : listed["items"]) {
            out.push_back(std::to_string(row["line_nr"].get<int>()) + ":" + row["value_code"].get<std::string>());
        }
        return out;
    }
    static std::vector<std::string> tags_in(const std::vector<Line>& lines) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            for (const auto& code : lines[i].tags) out.push_back(std::to_string(i + 1) + ":" + code);
        }
        return out;
    }

    // Per value code ("(none)" for lines without a value of the dimension): debit minus
    // credit of the lines, as the model has them.
    std::map<std::string, Decimal> expected_by_value(const std::string& dimension) const {
        std::map<std::string, Decimal> out;
        for (const auto& [id, lines] : model) {
            for (const auto& line : lines) {
                std::string key = "(none)";
                for (const auto& code : line.tags) {
                    if (dimension_of_value.at(code) == dimension) key = code;
                }
                const Decimal amount = line.side == "Debit" ? dec(line.amount) : dec(line.amount).negated();
                out[key] = *out[key].add(amount);
            }
        }
        return out;
    }

    // The custom report by the dimension over every booking so far: value code -> total.
    std::map<std::string, Decimal> report_by_value(const std::string& dimension) const {
        const json config = {
            {"rows", {{"type", "dimension"}, {"dimension_id", dimension_id.at(dimension)}}},
            {"columns", {{"type", "total"}}},
            {"measure", "debit_minus_credit"},
            {"filter", {{"date_range", {{"from", "2024-01-01"}, {"to", format_date(today_utc())}}}}}};
        std::map<std::string, Decimal> out;
        const json result = post("/api/v1/custom-reports/preview", {{"config", config}});
        for (const auto& row : result["rows"]) {
            out[row["code"].get<std::string>()] = dec(row["cells"][0].get<std::string>());
        }
        return out;
    }

    // Every figure by dimension, and the usage of every value, against the model.
    void expect_figures_agree(const std::string& step) const {
        for (const auto& dimension : {"KP", "PRJ"}) {
            EXPECT_EQ(report_by_value(dimension), expected_by_value(dimension)) << step << ", " << dimension;
        }
        for (const auto& [code, id] : value_id) {
            std::int64_t lines = 0;
            std::set<std::int64_t> bookings;
            for (const auto& [booking, booked] : model) {
                for (const auto& line : booked) {
                    const auto n = std::count(line.tags.begin(), line.tags.end(), code);
                    lines += n;
                    if (n > 0) bookings.insert(booking);
                }
            }
            EXPECT_EQ(get("/api/v1/analysis/usage?value_id=" + id),
                      json({{"transactions", bookings.size()}, {"lines", lines}}))
                << step << ", " << code;
        }
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM transaction_line_analysis tla WHERE NOT EXISTS (SELECT 1 FROM "
                                "transaction_lines l WHERE l.company_id = tla.company_id AND l.transaction_id = "
                                "tla.transaction_id AND l.line_nr = tla.line_nr)"),
                  0)
            << step << ": a tag names a line its booking does not hold";
    }
};

TEST(LineTags, AStornoCarriesTheTagsOfTheLinesItReversesAndEveryFigureNetsToZero) {
    TaggedBooks b;
    const auto purchase = b.book({{"45000", "1111.00", "Debit", {"KP-A", "P2"}},
                                  {"15200", "233.31", "Debit", {"KP-A"}},
                                  {"16000", "1344.31", "Credit"}});
    b.book({{"43100", "500.00", "Debit", {"KP-A", "P1"}}, {"16000", "500.00", "Credit"}});
    b.book({{"44000", "80.00", "Debit", {"KP-B"}}, {"11000", "80.00", "Credit"}});
    b.expect_figures_agree("before the storno");
    // By hand: KP-A 1111.00 + 233.31 + 500.00, P2 the purchase's cost line alone.
    EXPECT_EQ(b.report_by_value("KP")["KP-A"], dec("1844.31"));
    EXPECT_EQ(b.report_by_value("PRJ")["P2"], dec("1111.00"));

    const json reversed = b.post("/api/v1/transactions/reverse", {{"id", purchase}});
    ASSERT_EQ(reversed["status"], "reversed") << reversed.dump();
    const std::int64_t storno = reversed["reversal_id"];
    EXPECT_EQ(b.tags_of(storno), (std::vector<std::string>{"1:KP-A", "1:P2", "2:KP-A"}));
    EXPECT_EQ(b.tags_of(purchase), (std::vector<std::string>{"1:KP-A", "1:P2", "2:KP-A"}));
    b.model[storno] = {{"45000", "1111.00", "Credit", {"KP-A", "P2"}},
                       {"15200", "233.31", "Credit", {"KP-A"}},
                       {"16000", "1344.31", "Debit"}};
    b.expect_figures_agree("after the storno");
    // The purchase is undone in every dimension: KP-A keeps the rent alone, P2 nets to zero.
    EXPECT_EQ(b.report_by_value("KP")["KP-A"], dec("500.00"));
    EXPECT_EQ(b.report_by_value("PRJ")["P2"], dec("0"));
}

TEST(LineTags, AnUpdateKeepsTheTagsOfLinesThatStayAndNamesThoseItDrops) {
    struct Case {
        std::string name;
        std::vector<Line> before;
        std::vector<Line> after;             // with the tags each new line should carry
        std::vector<std::string> dropped;    // "stored line:dimension:value"
    };
    const std::vector<Case> cases = {
        {"the VAT line sent first; an amount written with another scale is the same amount",
         {{"45000", "1333.00", "Debit", {"KP-B", "P2"}}, {"15200", "279.93", "Debit", {"KP-B"}},
          {"16000", "1612.93", "Credit"}},
         {{"15200", "279.93", "Debit", {"KP-B"}}, {"45000", "1333.0", "Debit", {"KP-B", "P2"}},
          {"16000", "1612.93", "Credit"}},
         {}},
        {"two alike lines pair in order",
         {{"44000", "50.00", "Debit", {"KP-A"}}, {"44000", "50.00", "Debit", {"KP-B"}}, {"11000", "100.00", "Credit"}},
         {{"11000", "100.00", "Credit"}, {"44000", "50.00", "Debit", {"KP-A"}}, {"44000", "50.00", "Debit", {"KP-B"}}},
         {}},
        {"an amount changed",
         {{"45000", "1333.00", "Debit", {"KP-B", "P2"}}, {"15200", "279.93", "Debit", {"KP-B"}},
          {"16000", "1612.93", "Credit", {"P1"}}},
         {{"45000", "1300.00", "Debit"}, {"15200", "279.93", "Debit", {"KP-B"}}, {"16000", "1579.93", "Credit"}},
         {"1:KP:KP-B", "1:PRJ:P2", "3:PRJ:P1"}},
        {"a line dropped, and one moved to another account or side",
         {{"43100", "400.00", "Debit", {"KP-A"}}, {"45000", "100.00", "Debit", {"P1"}},
          {"44000", "20.00", "Debit", {"KP-B"}}, {"16000", "520.00", "Credit"}},
         {{"43100", "400.00", "Debit", {"KP-A"}}, {"45000", "20.00", "Debit"}, {"16000", "420.00", "Credit"}},
         {"2:PRJ:P1", "3:KP:KP-B"}},
    };
    TaggedBooks b;
    for (const auto& c : cases) {
        std::vector<Line> untagged_after = c.after;
        for (auto& l : untagged_after) l.tags.clear();
        const auto id = b.book(c.before);
        EXPECT_EQ(b.tags_of(id), TaggedBooks::tags_in(c.before)) << c.name;

        json body = TaggedBooks::entry(untagged_after, "2024-03-05");
        body["id"] = id;
        auto r = b.server.client().request("PUT", "/api/v1/transactions/update", body.dump(), b.auth);
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
        const json reply = json::parse(r.body);
        std::vector<std::string> dropped;
        for (const auto& t : reply.value("dropped_tags", json::array())) {
            EXPECT_EQ(t["dimension_id"], b.dimension_id.at(t["dimension_code"])) << c.name;
            EXPECT_EQ(t["value_id"], b.value_id.at(t["value_code"])) << c.name;
            dropped.push_back(std::to_string(t["line_nr"].get<int>()) + ":" + t["dimension_code"].get<std::string>() +
                              ":" + t["value_code"].get<std::string>());
        }
        EXPECT_EQ(dropped, c.dropped) << c.name << ": " << r.body;
        EXPECT_EQ(reply.contains("dropped_tags"), !c.dropped.empty()) << c.name;

        EXPECT_EQ(b.tags_of(id), TaggedBooks::tags_in(c.after)) << c.name;
        b.model[id] = c.after;
        b.expect_figures_agree(c.name);
    }
}

// A value whose only use was a tag on a line an update dropped is free again, and a tag
// is put only on a line its booking holds.
TEST(LineTags, ADroppedTagFreesItsValueAndTagsNameOnlyLinesTheBookingHolds) {
    TaggedBooks b;
    b.add_value("PRJ", "P9");
    const auto id = b.book({{"45000", "100.00", "Debit", {"P9"}}, {"11000", "100.00", "Credit"}});
    auto in_use = b.server.client().post("/api/v1/analysis/values/delete", json{{"id", b.value_id["P9"]}}.dump(),
                                         b.auth);
    EXPECT_EQ(json::parse(in_use.body).value("error_key", ""), "error.analysis.value.in_use") << in_use.body;

    json body = TaggedBooks::entry({{"45000", "90.00", "Debit"}, {"11000", "90.00", "Credit"}}, "2024-03-05");
    body["id"] = id;
    auto r = b.server.client().request("PUT", "/api/v1/transactions/update", body.dump(), b.auth);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["dropped_tags"].size(), 1U) << r.body;
    EXPECT_EQ(b.post("/api/v1/analysis/values/delete", {{"id", b.value_id["P9"]}})["status"], "deleted");

    // Line 3 of a two-line booking: refused, alone and in a batch, and nothing is stored.
    const json on_line_3 = {{"transaction_id", id},
                            {"line_nr", 3},
                            {"dimension_id", b.dimension_id["KP"]},
                            {"value_id", b.value_id["KP-A"]}};
    json on_line_1 = on_line_3;
    on_line_1["line_nr"] = 1;
    for (const auto& [path, request] : std::vector<std::pair<std::string, json>>{
             {"/api/v1/analysis/lines/tag", on_line_3},
             {"/api/v1/analysis/lines/tag-batch", {{"tags", {on_line_1, on_line_3}}}}}) {
        auto refused = b.server.client().post(path, request.dump(), b.auth);
        EXPECT_EQ(refused.status, 400) << path << ": " << refused.body;
        const json error = json::parse(refused.body);
        EXPECT_EQ(error["error_key"], "error.analysis.line_not_found") << path;
        EXPECT_EQ(error["error_params"], json({{"transaction_id", std::to_string(id)}, {"line_nr", "3"}})) << path;
    }
    EXPECT_EQ(b.tags_of(id), std::vector<std::string>{});
}

}  // namespace
