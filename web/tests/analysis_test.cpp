// Analysis dimensions, their values and the tags on transaction lines, over HTTP.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "test_server.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// Company "default" with two bookings (transactions 1 and 2, of two lines each) and a
// system administrator.
struct Analysis {
    // Members initialise in declaration order, and each needs the one before: db is the server's
    // file, and admin is a user created in that db.
    TestServer server;
    std::filesystem::path db = server.db_file();
    // Only the headers are kept, as the tests need nothing else of the administrator; they are
    // what post and get send by default.
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    Analysis() {
        db_exec(db,
                "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
                "VALUES ('default', 1, 'MEMO', 'een', 1, 2025, '2025-01-10'), "
                "('default', 2, 'MEMO', 'twee', 2, 2025, '2025-02-10');"
                "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                "description, amount, debit_credit) VALUES "
                "('default', 1, 1, '4000', '2025-01-10', 'kosten', '10.00', 'Debit'), "
                "('default', 1, 2, '1100', '2025-01-10', 'bank', '10.00', 'Credit'), "
                "('default', 2, 1, '4000', '2025-02-10', 'kosten', '20.00', 'Debit'), "
                "('default', 2, 2, '1100', '2025-02-10', 'bank', '20.00', 'Credit')");
    }

    // Empty headers stand for the administrator, so this helper cannot send a request without a
    // session. It checks no status, which makes it the one to use for calls that should be
    // refused.
    HttpResult post(const std::string& path, const json& body, const Headers& who = {}) const {
        return server.client().post(path, body.dump(), who.empty() ? admin : who);
    }
    // For calls that must succeed: a status other than 200 is reported with path and body, but the
    // test goes on.
    json ok(const std::string& path, const json& body) const {
        auto r = post(path, body);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        // The false turns off exceptions, so a body that is not JSON gives a discarded value and
        // the status failure above is still reported.
        return json::parse(r.body, nullptr, false);
    }
    json get(const std::string& path) const {
        auto r = server.client().get(path, admin);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Returns the new id. The name is derived from the code, "KP" becoming "KP naam", and the line
    // listing below compares against that text. No icon or description is sent.
    std::string dimension(const std::string& code, int sort_order = 0) const {
        return ok("/api/v1/analysis/dimensions", {{"code", code}, {"name", code + " naam"}, {"sort_order", sort_order}})
            ["id"];
    }
    // The dimension has to exist already, as its id goes into the request. "P2" gets the name
    // "Waarde P2".
    std::string value(const std::string& dim, const std::string& code) const {
        return ok("/api/v1/analysis/values", {{"dimension_id", dim}, {"code", code}, {"name", "Waarde " + code}})["id"];
    }
};

// An object without "error_key" gives an empty text, so a comparison fails with a readable
// message. A body that is no JSON object makes value() throw instead, which fails the test as
// well.
std::string error_key(const HttpResult& r) { return json::parse(r.body, nullptr, false).value("error_key", ""); }

// One dimension, "KP", is followed from creation to deletion, so the steps depend on each other;
// the two extra ones come late, only to show the order of the list.
TEST(AnalysisDimensions, AreCreatedTrimmedListedUpdatedAndDeleted) {
    Analysis a;
    const json created = a.ok("/api/v1/analysis/dimensions", {{"code", " KP "}, {"name", " Kostenplaats "}});
    const std::string id = created["id"];
    // regex_match has to cover the whole text, so the id is exactly the prefix and 32 lowercase
    // hex digits.
    EXPECT_TRUE(std::regex_match(id, std::regex("dim_[0-9a-f]{32}"))) << id;
    EXPECT_EQ(created.dump(), R"({"id":")" + id + R"(","status":"created"})");

    const json listed = a.get("/api/v1/analysis/dimensions");
    ASSERT_EQ(listed["items"].size(), 1U);
    const json& row = listed["items"][0];
    // Compares the dumps, so key order counts and fields that were not sent must appear as null.
    // The two timestamps cannot be predicted and are taken from the row itself; this only shows
    // that they are present in their place.
    EXPECT_EQ(row.dump(), json({{"id", id},
                                {"code", "KP"},
                                {"name", "Kostenplaats"},
                                {"description", nullptr},
                                {"icon", nullptr},
                                {"sort_order", 0},
                                {"active", true},
                                {"created_at", row["created_at"]},
                                {"updated_at", row["updated_at"]}})
                              .dump());

    // The first one was sent as " KP " with spaces; the clash shows that uniqueness is judged on
    // the trimmed code.
    EXPECT_EQ(a.post("/api/v1/analysis/dimensions", {{"code", "KP"}, {"name", "Nog een"}}).status, 409);
    // Three spaces trim to nothing, so a blank code is refused like an empty one.
    auto blank = a.post("/api/v1/analysis/dimensions", {{"code", "   "}, {"name", "Leeg"}});
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(error_key(blank), "error.analysis.dimension.code_or_name_empty");

    // Updates: absent keeps, null clears, a text replaces; an unknown id is not "updated".
    a.ok("/api/v1/analysis/dimensions/update", {{"id", id}, {"description", "kosten"}, {"icon", "🏢"}});
    // Sends neither description nor name, so "kosten" from the call before must survive while the
    // icon is cleared.
    a.ok("/api/v1/analysis/dimensions/update", {{"id", id}, {"icon", nullptr}, {"active", false}});
    const json changed = a.get("/api/v1/analysis/dimensions")["items"][0];
    EXPECT_EQ(changed["description"], "kosten");
    EXPECT_TRUE(changed["icon"].is_null());
    EXPECT_EQ(changed["active"], false);
    // The timestamp carries the UTC offset written out as +00:00, not as a Z.
    EXPECT_TRUE(std::regex_match(changed["updated_at"].get<std::string>(), std::regex(R"(.*T.*\+00:00)")));
    auto missing = a.post("/api/v1/analysis/dimensions/update", {{"id", "nope"}, {"name", "x"}});
    EXPECT_EQ(missing.status, 404) << missing.body;
    EXPECT_EQ(error_key(missing), "error.not_found");

    // Equal sort order lists by code, byte order; delete takes the values along.
    a.dimension("b", 0);
    a.dimension("A", 5);
    const json order = a.get("/api/v1/analysis/dimensions")["items"];
    ASSERT_EQ(order.size(), 3U);
    EXPECT_EQ(order[0]["code"], "KP");
    EXPECT_EQ(order[1]["code"], "b");
    EXPECT_EQ(order[2]["code"], "A");
    // Gives the dimension a value, without which the count of 0 after the delete would prove
    // nothing.
    a.value(id, "P1");
    a.ok("/api/v1/analysis/dimensions/delete", {{"id", id}});
    EXPECT_EQ(db_scalar(a.db, "SELECT COUNT(*) FROM analysis_values"), 0);
    EXPECT_EQ(a.post("/api/v1/analysis/dimensions/delete", {{"id", id}}).status, 404);
}

TEST(AnalysisValues, TagLinesOnlyWithinTheirOwnDimension) {
    Analysis a;
    const std::string dim = a.dimension("KP");
    // Sort order 1 puts PRJ after KP, which the checks on the first listed tag rely on.
    const std::string other = a.dimension("PRJ", 1);
    // Posted directly instead of through value(), so that the shape of the returned id can be
    // checked.
    const json created = a.ok("/api/v1/analysis/values", {{"dimension_id", dim}, {"code", "P1"}, {"name", "Project 1"}});
    const std::string va = created["id"];
    EXPECT_TRUE(std::regex_match(va, std::regex("av_[0-9a-f]{32}"))) << va;
    const std::string vb = a.value(dim, "P2");
    const std::string foreign = a.value(other, "X");

    EXPECT_EQ(a.ok("/api/v1/analysis/lines/tag",
                   {{"transaction_id", 1}, {"line_nr", 1}, {"dimension_id", dim}, {"value_id", va}})
                  .dump(),
              R"({"status":"tagged"})");
    // The same line and dimension with another value replaces the tag. Were both kept,
    // group_concat would give two ids with a comma between them instead of vb alone.
    a.ok("/api/v1/analysis/lines/tag", {{"transaction_id", 1}, {"line_nr", 1}, {"dimension_id", dim}, {"value_id", vb}});
    EXPECT_EQ(db_text(a.db, "SELECT group_concat(value_id) FROM transaction_line_analysis"), vb);

    auto wrong = a.post("/api/v1/analysis/lines/tag",
                        {{"transaction_id", 1}, {"line_nr", 2}, {"dimension_id", dim}, {"value_id", foreign}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(error_key(wrong), "error.analysis.value.wrong_dimension");
    auto no_transaction = a.post("/api/v1/analysis/lines/tag",
                                 {{"transaction_id", 99}, {"line_nr", 1}, {"dimension_id", dim}, {"value_id", va}});
    EXPECT_EQ(error_key(no_transaction), "error.invalid_reference");
    // Still the one tag from before: neither refusal stored anything.
    EXPECT_EQ(db_scalar(a.db, "SELECT COUNT(*) FROM transaction_line_analysis"), 1);

    // A second dimension on the same line adds a tag beside the first, since replacing works per
    // dimension.
    a.ok("/api/v1/analysis/lines/tag",
         {{"transaction_id", 1}, {"line_nr", 1}, {"dimension_id", other}, {"value_id", foreign}});
    const json line = a.get("/api/v1/analysis/lines?transaction_id=1&line_nr=1");
    ASSERT_EQ(line["items"].size(), 2U);
    EXPECT_EQ(line["items"][0].dump(), json({{"dimension_id", dim},
                                             {"dimension_code", "KP"},
                                             {"dimension_name", "KP naam"},
                                             {"value_id", vb},
                                             {"value_code", "P2"},
                                             {"value_name", "Waarde P2"}})
                                           .dump());
    const json per_transaction = a.get("/api/v1/analysis/lines/by-transaction?transaction_id=1");
    ASSERT_EQ(per_transaction["items"].size(), 2U);
    EXPECT_EQ(per_transaction["items"][1]["line_nr"], 1);
    EXPECT_TRUE(per_transaction["items"][1]["dimension_icon"].is_null());

    // A value in use stays, and so does its dimension; after the untag both can go.
    auto in_use = a.post("/api/v1/analysis/values/delete", {{"id", vb}});
    EXPECT_EQ(in_use.status, 400);
    EXPECT_EQ(error_key(in_use), "error.analysis.value.in_use");
    // Deleting a dimension takes its values along only as long as none of them is tagged; here vb
    // still is.
    EXPECT_EQ(error_key(a.post("/api/v1/analysis/dimensions/delete", {{"id", dim}})), "error.invalid_reference");
    // The untag names the line and the dimension but no value, as a line holds at most one value
    // per dimension.
    a.ok("/api/v1/analysis/lines/untag", {{"transaction_id", 1}, {"line_nr", 1}, {"dimension_id", dim}});
    a.ok("/api/v1/analysis/values/delete", {{"id", vb}});
    EXPECT_EQ(a.post("/api/v1/analysis/values/delete", {{"id", vb}}).status, 404);

    // Value updates: tri-state fields, archiving hides from the default list, unknown id 404.
    a.ok("/api/v1/analysis/values/update", {{"id", va}, {"budget_amount", "5000"}, {"status", "archived"}});
    // Empty, because vb has been deleted and va is archived; the same query with
    // include_archived=true finds va again.
    EXPECT_EQ(a.get("/api/v1/analysis/values?dimension_id=" + dim)["items"].size(), 0U);
    const json archived = a.get("/api/v1/analysis/values?include_archived=true&dimension_id=" + dim)["items"];
    ASSERT_EQ(archived.size(), 1U);
    EXPECT_EQ(archived[0]["budget_amount"], "5000");
    // Null clears the amount, and the status "active" brings the value back into the default list.
    a.ok("/api/v1/analysis/values/update", {{"id", va}, {"budget_amount", nullptr}, {"status", "active"}});
    EXPECT_TRUE(a.get("/api/v1/analysis/values?dimension_id=" + dim)["items"][0]["budget_amount"].is_null());
    EXPECT_EQ(error_key(a.post("/api/v1/analysis/values/update", {{"id", va}, {"status", "weg"}})),
              "error.check_constraint");
    auto unknown = a.post("/api/v1/analysis/values/update", {{"id", "av_nope"}, {"name", "x"}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(error_key(unknown), "error.not_found");
}

TEST(AnalysisValues, BatchTaggingStoresAllOrNothingAndUsageCountsIt) {
    Analysis a;
    const std::string dim = a.dimension("KP");
    const std::string other = a.dimension("PRJ");
    const std::string va = a.value(dim, "P1");
    const std::string foreign = a.value(other, "X");
    // The dimension is fixed to KP, so passing a value of PRJ is enough to build a mismatched tag.
    auto item = [&](int tx, int line, const std::string& value) {
        return json{{"transaction_id", tx}, {"line_nr", line}, {"dimension_id", dim}, {"value_id", value}};
    };

    // The faulty tag is sent third, after two valid ones, so a batch that stored as it went would
    // leave two tags behind.
    struct Case {
        std::string name;
        json third;
        std::string error_key;
    };
    const std::vector<Case> refused = {{"unknown value", item(2, 1, "av_missing"), "error.invalid_reference"},
                                       {"unknown transaction", item(7, 1, va), "error.invalid_reference"},
                                       {"line the booking does not hold", item(2, 3, va),
                                        "error.analysis.line_not_found"},
                                       {"value of another dimension", item(2, 1, foreign),
                                        "error.analysis.value.wrong_dimension"}};
    for (const auto& c : refused) {
        auto r = a.post("/api/v1/analysis/lines/tag-batch", {{"tags", {item(1, 1, va), item(1, 2, va), c.third}}});
        EXPECT_EQ(r.status, 400) << c.name;
        EXPECT_EQ(error_key(r), c.error_key) << c.name;
        // Usage is asked after each refusal, for the value used by the two valid tags; zero shows
        // that they were undone as well.
        EXPECT_EQ(a.get("/api/v1/analysis/usage?value_id=" + va).dump(), R"({"transactions":0,"lines":0})") << c.name;
    }

    EXPECT_EQ(a.ok("/api/v1/analysis/lines/tag-batch", {{"tags", {item(1, 1, va), item(1, 2, va), item(2, 1, va)}}})
                  .dump(),
              R"({"status":"tagged","count":3})");
    EXPECT_EQ(a.get("/api/v1/analysis/usage?value_id=" + va).dump(), R"({"transactions":2,"lines":3})");
    // An empty batch is no error and reports a count of 0.
    EXPECT_EQ(a.ok("/api/v1/analysis/lines/tag-batch", {{"tags", json::array()}}).dump(),
              R"({"status":"tagged","count":0})");
    // A transaction's tags go with it.
    db_exec(a.db, "PRAGMA foreign_keys = ON; DELETE FROM transactions WHERE company_id = 'default' AND id = 1");
    EXPECT_EQ(a.get("/api/v1/analysis/usage?value_id=" + va).dump(), R"({"transactions":1,"lines":1})");
}

TEST(AnalysisValues, WritesNeedTheAnalysisRightAndTheCompany) {
    Analysis a;
    create_company(a.db, "other", "Ander");
    // A member of "default" with the role Api, which may read here but not write, and with no role
    // in "other".
    const Headers api_user = session_headers(create_user_with_session(a.db, "koppeling", {{"default", "Api"}}));
    // The single dimension that the count at the end expects; a refused post that still stored
    // something would make it more.
    const std::string dim = a.dimension("KP");

    // Lacking the right gives 400 with its own key, while lacking the company, further down, gives
    // 403.
    auto denied = a.post("/api/v1/analysis/dimensions", {{"code", "X"}, {"name", "X"}}, api_user);
    EXPECT_EQ(denied.status, 400);
    EXPECT_EQ(error_key(denied), "error.permission_denied");
    // The right is checked even when there is nothing to store: the same empty batch succeeds for
    // the administrator.
    EXPECT_EQ(error_key(a.post("/api/v1/analysis/lines/tag-batch", {{"tags", json::array()}}, api_user)),
              "error.permission_denied");
    // The member may still read.
    EXPECT_EQ(a.server.client().get("/api/v1/analysis/dimensions", api_user).status, 200);

    // The body's company is guarded: a company the user does not belong to is refused.
    auto foreign = a.post("/api/v1/analysis/dimensions", {{"company_id", "other"}, {"code", "X"}, {"name", "X"}},
                          api_user);
    // This user lacks both the company and the right; the answer is the company's 403, so that
    // guard comes first.
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(error_key(foreign), "error.access_denied");
    EXPECT_EQ(db_scalar(a.db, "SELECT COUNT(*) FROM analysis_dimensions"), 1);
}

}  // namespace
