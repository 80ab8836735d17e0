/*
 * Feeds JSON texts straight into decode_json_body and checks both sides of its result: the filled
 * body type, or the finished Response that refuses the request. The `body` helper wraps each text
 * in a POST request, so no server or route takes part. One test covers defaults, nulls and number
 * ranges, the other the content type, the size limit and incomplete JSON. Many refusal texts are
 * compared in full, so a changed word or column number fails here.
 */
#include <gtest/gtest.h>

#include "vorandel/api/body_records.hpp"
#include "vorandel/api/extract.hpp"

using namespace vorandel;
using namespace vorandel::api;

namespace {
template <class T>
std::expected<T, Response> body(const std::string& text, const std::string& type = "application/json") {
    Request r;
    r.method = "POST";
    r.headers.emplace("content-type", type);
    r.body = text;
    return decode_json_body<T>(r);
}
}  // namespace

TEST(BodyRecords, DefaultsNullsAndRanges) {
    auto groups = body<SetUserGroupsBody>(R"({"user_id":"u1","groups":["Boekhouder"]})");
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->company_id, "default");
    // A text given as empty stays empty; the default stands in for an absent key.
    auto explicit_empty = body<SetUserGroupsBody>(R"({"user_id":"u1","company_id":"","groups":[]})");
    EXPECT_EQ(explicit_empty->company_id, "");

    auto sort = body<SortSpec>("{}");
    EXPECT_EQ(sort->by, SortBy::Label);
    EXPECT_EQ(sort->direction, SortDirection::Asc);
    auto bad_sort = body<SortSpec>(R"({"by":"Total"})");
    ASSERT_FALSE(bad_sort);
    EXPECT_EQ(bad_sort.error().status, 422);
    // The column tells where the reader stood: character 13 of the body is the closing quote of
    // the refused value. Variant names are case-sensitive, so `Total` does not match `total`.
    EXPECT_EQ(bad_sort.error().body,
              "Failed to deserialize the JSON body into the target type: by: unknown variant `Total`, expected one of "
              "`label`, `total`, `code` at line 1 column 13");

    auto filter = body<FilterBody>(R"({"name":"bonnen"})");
    EXPECT_TRUE(filter->enabled);
    EXPECT_EQ(filter->require_attachment, "any");
    EXPECT_EQ(filter->sort_order, 0);
    auto alert = body<AlertParams>(R"({"year":2024,"through_month":null})");
    EXPECT_FALSE(alert->dry_run);
    EXPECT_FALSE(alert->through_month.has_value());
    auto step = body<ChecklistStepBody>("{}");
    EXPECT_FALSE(step->completed.has_value());

    // Month is checked here against the range of u8 (0 to 255) and not against the calendar, so 13
    // passes and 256 does not.
    EXPECT_EQ(body<UpsertBody>(R"({"fiscal_year":2024,"account_id":"4000","month":13,"amount":"1"})")->month, 13);
    EXPECT_EQ(body<UpsertBody>(R"({"fiscal_year":2024,"account_id":"4000","month":256,"amount":"1"})").error().body,
              "Failed to deserialize the JSON body into the target type: month: invalid value: integer `256`, "
              "expected u8 at line 1 column 51");
    // A null mode is refused, unlike the null through_month above, which reads as an absent value.
    EXPECT_EQ(body<ConfigImportBody>(R"({"mode":null,"data":{}})").error().status, 422);
    auto reorder = body<ReorderBody>(R"({"items":[{"id":1,"sort_order":2},{"id":2}]})");
    // Column 42 is the closing brace of the second item, where the missing key becomes certain.
    // The path counts items from zero.
    EXPECT_EQ(reorder.error().body,
              "Failed to deserialize the JSON body into the target type: items[1]: missing field `sort_order` at line "
              "1 column 42");
}

TEST(BodyExtraction, ContentTypeSizeAndSyntax) {
    EXPECT_TRUE(body<LoginRequest>(R"({"username":"a","password":"b"})", "application/json; charset=utf-8"));
    EXPECT_TRUE(body<LoginRequest>(R"({"username":"a","password":"b"})", "application/problem+json"));
    for (const char* type : {"text/plain", "text/json", "multipart/form-data", ""}) {
        auto r = body<LoginRequest>(R"({"username":"a","password":"b"})", type);
        ASSERT_FALSE(r) << type;
        EXPECT_EQ(r.error().status, 415);
        EXPECT_EQ(r.error().body, "Expected request with `Content-Type: application/json`");
    }
    std::string big = R"({"username":"a","password":")";
    // The 2 leaves room for the closing quote and brace, so the text is exactly kMaxJsonBody bytes
    // long.
    big += std::string(kMaxJsonBody - big.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big.size(), kMaxJsonBody);
    EXPECT_TRUE(body<LoginRequest>(big));
    // The extra byte goes in before the closing quote, which keeps the JSON valid: size alone
    // causes the 413.
    big.insert(big.size() - 2, "x");
    EXPECT_EQ(body<LoginRequest>(big).error().status, 413);
    EXPECT_EQ(body<LoginRequest>(big).error().body, "Failed to buffer the request body: length limit exceeded");

    auto empty = body<LoginRequest>("");
    EXPECT_EQ(empty.error().status, 400);
    EXPECT_EQ(empty.error().body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(body<LoginRequest>(R"({"username":"a"})").error().body,
              "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 16");
}
