// The bulk edit's own rules: the strict Base64 reader, the attachment checks, the year text
// of the margin months, the filter conditions and the request's reading.

#include <gtest/gtest.h>

#include "vorandel/ledger/text.hpp"

#include "vorandel/api/bulk_edit/bulk_edit.hpp"
#include "vorandel/api/templates/booking_templates.hpp"

namespace {

using namespace vorandel;
using namespace vorandel::api;

// Folds both outcomes into one string so that a single table can hold them: the decoded bytes, or
// the fault's text behind a "!". No expected decoded value in the table starts with that mark.
std::string decoded_or_fault(std::string_view text) {
    auto r = decode_base64_strict(text);
    if (!r) return "!" + r.error();
    return std::string(r->begin(), r->end());
}

TEST(BulkEditRules, StrictBase64) {
    // The last two rows test the bits left over before the padding, which must be zero. In "TR=="
    // the R stands for 17, binary 010001; two of its bits complete the byte and the other four,
    // 0001, are not zero. "TQ==" passes because Q is 16, binary 010000. Symbols are reported by
    // their byte value and zero-based offset, so the line feed in "TWFu\n" is symbol 10 at offset
    // 4. The "-" of the URL variant of Base64 is refused too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"TQ==", "M"},
        {"TWE=", "Ma"},
        {"TWFu", "Man"},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"TWFu\n", "!Invalid symbol 10, offset 4."},
        {"TW Fu", "!Invalid symbol 32, offset 2."},
        {"TW-u", "!Invalid symbol 45, offset 2."},
        {"TQ=a", "!Invalid symbol 97, offset 3."},
        {"TWFuT", "!Invalid input length: 5"},
        {"TQ", "!Invalid padding"},
        {"TQ=", "!Invalid padding"},
        {"TWE==", "!Invalid padding"},
        {"TR==", "!Invalid last symbol 82, offset 1."},
        {"TWF=", "!Invalid last symbol 70, offset 2."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decoded_or_fault(in), out) << in;
}

TEST(BulkEditRules, AttachmentChecks) {
    struct Case {
        std::string filename;
        std::string mime_type;
        std::string data;
        // A message key, followed by "|" and its parameters where it has any.
        std::string error;  // empty: accepted
    };
    // The MIME type is compared without regard to case, but a parameter such as "; charset=x"
    // makes it unsupported. Both kinds of slash are refused in a file name, whatever the platform,
    // and so are control characters like the line feed, names of blanks and "..".
    const std::vector<Case> cases = {
        {"factuur.pdf", "application/pdf", "TWFu", ""},
        {"Bon 12.JPG", "IMAGE/JPEG", "TWFu", ""},
        {"factuur.pdf", "application/pdf", "", "error.bulk_edit.empty_attachment"},
        {"factuur.pdf", "application/pdf", "TWFu!", "error.bulk_edit.bad_base64|reason=Invalid symbol 33, offset 4."},
        {"", "application/pdf", "TWFu", "error.bulk_edit.invalid_filename"},
        {"  ", "application/pdf", "TWFu", "error.bulk_edit.invalid_filename"},
        {"..", "application/pdf", "TWFu", "error.bulk_edit.invalid_filename"},
        {"map/factuur.pdf", "application/pdf", "TWFu", "error.bulk_edit.invalid_filename"},
        {"map\\factuur.pdf", "application/pdf", "TWFu", "error.bulk_edit.invalid_filename"},
        {"fac\ntuur.pdf", "application/pdf", "TWFu", "error.bulk_edit.invalid_filename"},
        {std::string(256, 'a'), "application/pdf", "TWFu", "error.bulk_edit.invalid_filename"},
        {"x.html", "text/html", "TWFu", "error.bulk_edit.unsupported_mime_type"},
        {"x.svg", "image/svg+xml", "TWFu", "error.bulk_edit.unsupported_mime_type"},
        {"x.pdf", "application/pdf; charset=x", "TWFu", "error.bulk_edit.unsupported_mime_type"},
    };
    for (const auto& c : cases) {
        auto r = checked_attachment(AddAttachment{c.filename, c.mime_type, c.data});
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.filename << " " << c.mime_type;
        } else {
            // The assertion has to stop the test here, because the next line reads the error,
            // which exists only when the check failed.
            ASSERT_FALSE(r.has_value()) << c.filename;
            EXPECT_EQ(r.error().get<error_case::Validation>()->message, c.error) << c.filename;
        }
    }
}

TEST(BulkEditRules, AttachmentSizeLimit) {
    // 25 MiB is accepted, one byte more is not (3 bytes per 4 symbols).
    const std::size_t limit = kMaxAttachmentBytes;
    // The limit is 26214400 bytes, which is 3 * 8738133 + 1. The remainder decides the padding of
    // the two texts below: "==" at the limit and "=" one byte over it.
    ASSERT_EQ(limit % 3, 1U);
    // Builds Base64 text for the given number of zero bytes without encoding anything: "A" stands
    // for six zero bits, so the bits before the padding are zero as the strict reader demands.
    const auto encoded = [](std::size_t bytes) {
        std::string s((bytes / 3) * 4, 'A');
        if (bytes % 3 == 1) s += "AA==";
        if (bytes % 3 == 2) s += "AAA=";
        return s;
    };
    auto at_limit = checked_attachment(AddAttachment{"a.pdf", "application/pdf", encoded(limit)});
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->size(), limit);
    // Both texts have the same length, 34952536 symbols, since one and two remaining bytes each
    // take a padded group of four. The refusal therefore has to come from the decoded size; the
    // length of the text cannot tell the two apart.
    auto over = checked_attachment(AddAttachment{"a.pdf", "application/pdf", encoded(limit + 1)});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().get<error_case::Validation>()->message, "error.bulk_edit.attachment_too_large");
}

TEST(BulkEditRules, YearTextAndFilterConditions) {
    EXPECT_EQ(margin_year_text(2024), "2024");
    EXPECT_EQ(margin_year_text(987), "0987");
    // The width of four counts the minus sign, so -5 gets two zeros and not three. A longer year
    // is not cut, as the next case shows.
    EXPECT_EQ(margin_year_text(-5), "-005");
    EXPECT_EQ(margin_year_text(12345), "12345");

    std::string sql = "WHERE t.company_id = ?";
    std::vector<std::string> binds = {"c"};
    // The account is set on purpose although no condition for it is expected below: this function
    // leaves account_id out of both the SQL and the binds.
    BulkFilter filter{.account_id = "8000", .journal_id = "VRK", .date_from = "2024-01-01", .date_to = std::nullopt,
                      .fiscal_year = -7, .relation_id = "R1", .period_from = 1, .period_to = std::nullopt};
    // Appends to both arguments, so the condition and the bind that were there before stay in
    // front.
    push_bulk_filter_conditions(sql, binds, filter);
    EXPECT_EQ(sql,
              "WHERE t.company_id = ? AND t.journal_id = ? AND t.date >= ? AND t.fiscal_year = ? AND "
              "t.period_number >= ? AND EXISTS (SELECT 1 "
              "FROM transaction_lines tl2 INDEXED BY sqlite_autoindex_transaction_lines_1 WHERE tl2.company_id = "
              "t.company_id AND tl2.transaction_id = t.id AND "
              "tl2.relation_id = ?)");
    // The binds must follow the order of the question marks. The relation comes last because its
    // EXISTS clause does, although the filter names it before the period. Numbers are bound as
    // text, and the two absent bounds add neither a condition nor a bind.
    EXPECT_EQ(binds, (std::vector<std::string>{"c", "VRK", "2024-01-01", "-7", "1", "R1"}));
}

TEST(BulkEditRules, RequestReading) {
    // The type stands after data_base64 here, so the reader cannot count on seeing the tag before
    // the fields that depend on it.
    auto attach = json::decode_text<BulkRequest>(
        R"({"company_id":null,"action":{"data_base64":"TWFu","type":"add_attachment","filename":"a","mime_type":"b"}})");
    ASSERT_TRUE(attach.has_value()) << attach.error().to_string();
    EXPECT_FALSE(attach->company_id.has_value());
    ASSERT_TRUE(std::holds_alternative<AddAttachment>(attach->action));
    EXPECT_EQ(std::get<AddAttachment>(attach->action).data_base64, "TWFu");
    // The details name the action and the filter but carry neither the file's name nor its
    // content. A request without a filter is written out with each filter field as null.
    EXPECT_EQ(bulk_audit_details(*attach, BulkOutcome{}, std::nullopt),
              R"({"action":"bulk_add_attachment","filter":{"account_id":null,"journal_id":null,"date_from":null,)"
              R"("date_to":null,"fiscal_year":null,"relation_id":null,"period_from":null,"period_to":null},)"
              R"("affected_transactions":0,"affected_lines":0,"user":null})");

    // A body that must not be read, with a fragment that the error's text has to contain.
    struct Refusal {
        const char* body;
        const char* message;
    };
    for (const auto& c : std::vector<Refusal>{
             {R"({"action":{}})", "missing field `type`"},
             {R"({"action":{"type":"rename"}})", "unknown variant `rename`"},
             {R"({"action":{"type":"change_vat_code","from_vat_code_id":"A"}})", "missing field `to_vat_code_id`"},
             {R"({"action":{"type":1}})", "expected variant identifier"},
             {R"({"action":"move_account"})", "invalid type"},
             {R"({"action":{"type":"recompute_margin","type":"x"}})", "duplicate field `type`"},
         }) {
        auto r = json::decode_text<BulkRequest>(c.body);
        ASSERT_FALSE(r.has_value()) << c.body;
        // Each body is well-formed JSON, so the fault must be one of content (Data) and not of
        // syntax.
        EXPECT_EQ(r.error().kind, json::DecodeErrorKind::Data) << c.body;
        EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
    }
}

TEST(BookingTemplateRules, LinesTextJsonValuesAndLowerCase) {
    // The third value of a TemplateLine is the side and the fourth the amount, while the stored
    // text puts the amount first. Absent values are written as null and not left out.
    std::vector<TemplateLine> lines(2);
    lines[0] = TemplateLine{"4300", "Huur", "Debit", "10.00", "R1"};
    lines[1] = TemplateLine{"1100", "Bank \"x\"", "Credit", std::nullopt, std::nullopt};
    EXPECT_EQ(template_lines_text(lines),
              R"([{"account_id":"4300","description":"Huur","amount":"10.00","debit_credit":"Debit","relation_id":"R1"},)"
              R"({"account_id":"1100","description":"Bank \"x\"","amount":null,"debit_credit":"Credit","relation_id":null}])");

    // Stored text is read and written again: white space goes, while the keys keep their stored
    // order, b before a.
    EXPECT_EQ(stored_json_or_null(" \t[1,{\"b\":1,\"a\":2}]\r\n").dump(), R"([1,{"b":1,"a":2}])");
    EXPECT_EQ(stored_json_or_null("42").dump(), "42");
    // Text that cannot be read, the empty text included, gives null instead of an error.
    EXPECT_TRUE(stored_json_or_null("[1,").is_null());
    EXPECT_TRUE(stored_json_or_null("").is_null());

    EXPECT_EQ(vorandel::unicode_lower("TANKSTATION De Brug"), "tankstation de brug");
    EXPECT_EQ(vorandel::unicode_lower("CAFÉ ÉÉN ÖL ΣΟΦΙΑ"), "café één öl σοφια");
    // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, whose three bytes
    // are EF BF BD.
    EXPECT_EQ(vorandel::unicode_lower("ab\xFF"), "ab\xEF\xBF\xBD");
}

}  // namespace
