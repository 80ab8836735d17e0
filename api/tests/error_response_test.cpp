/*
 * Turns core errors into HTTP responses and compares status, JSON body and content type with a
 * table that holds at least one row for each kind of error it covers. The body has three parts:
 * the text for a reader, a key that a client can look up, and the parameters for that key. Bodies
 * are compared as whole strings, so the order of the keys and the type of each parameter count
 * too.
 */
#include <gtest/gtest.h>

#include "vorandel/api/error_response.hpp"

using namespace vorandel;
using namespace vorandel::api;

TEST(CoreErrorIntoResponse, MapsEveryCaseToStatusKeyAndBody) {
    // One error with the response expected for it; the body is the exact text, without white space
    // between the values.
    struct Case {
        CoreError error;
        int status;
        std::string body;
    };
    // A validation text is split at "|" into key and parameters, and these at "&" and then at the
    // first "=": "a=1&junk&b=2=3&a=4" gives a as "4", because the last value wins, and b as "2=3",
    // while junk has no "=" and is dropped. Text that does not start with "error." gets the
    // general key. Auth texts are not split, so the key keeps its "|a=1".
    const std::vector<Case> cases = {
        {CoreError::not_found("Relation", "R1"), 404,
         R"({"error":"Relation 'R1' not found","error_key":"error.not_found","error_params":{"entity":"Relation","id":"R1"}})"},
        {CoreError::already_exists("Journal", "MEMO"), 409,
         R"({"error":"Journal 'MEMO' already exists","error_key":"error.already_exists","error_params":{"entity":"Journal","id":"MEMO"}})"},
        {CoreError::validation("error.bulk.too_many|max=500"), 400,
         R"({"error":"error.bulk.too_many|max=500","error_key":"error.bulk.too_many","error_params":{"max":"500"}})"},
        {CoreError::validation("error.x|a=1&junk&b=2=3&a=4"), 400,
         R"({"error":"error.x|a=1&junk&b=2=3&a=4","error_key":"error.x","error_params":{"a":"4","b":"2=3"}})"},
        {CoreError::validation("error.x|"), 400, R"({"error":"error.x|","error_key":"error.x","error_params":{}})"},
        {CoreError::validation("Error.x"), 400, R"({"error":"Error.x","error_key":"error.validation","error_params":{}})"},
        {CoreError::validation("error"), 400, R"({"error":"error","error_key":"error.validation","error_params":{}})"},
        {CoreError::period_closed(2024, 3), 403,
         R"({"error":"Period 3 of year 2024 is closed","error_key":"error.period_closed","error_params":{"year":2024,"period":3}})"},
        {CoreError::not_balanced(Decimal::parse("150.00").value(), Decimal::parse("149.5").value()), 400,
         R"({"error":"Transaction not balanced: debit 150.00 != credit 149.5","error_key":"error.not_balanced","error_params":{"debit":"150.00","credit":"149.5"}})"},
        {CoreError::auth_failed("error.auth.x|a=1"), 401,
         R"({"error":"error.auth.x|a=1","error_key":"error.auth.x|a=1","error_params":{}})"},
        {CoreError::auth_failed("bad"), 401, R"({"error":"bad","error_key":"error.auth_failed","error_params":{}})"},
        {CoreError::access_denied("error.access_denied.company"), 403,
         R"({"error":"error.access_denied.company","error_key":"error.access_denied","error_params":{}})"},
        {CoreError::rate_limited("error.xaf.rate_limited"), 429,
         R"({"error":"error.xaf.rate_limited","error_key":"error.rate_limited","error_params":{}})"},
        {CoreError::storage("UNIQUE constraint failed: journals.company_id, journals.id"), 409,
         R"({"error":"Record already exists","error_key":"error.already_exists","error_params":{}})"},
        {CoreError::storage("company_id does not reference an existing company"), 400,
         R"({"error":"Invalid company reference","error_key":"error.invalid_company_id","error_params":{}})"},
        {CoreError::storage("FOREIGN KEY constraint failed"), 400,
         R"({"error":"Invalid reference to a related record","error_key":"error.invalid_reference","error_params":{}})"},
        {CoreError::storage("CHECK constraint failed: x"), 400,
         R"({"error":"Value not allowed","error_key":"error.check_constraint","error_params":{}})"},
        {CoreError::storage("company_id_missing"), 500,
         R"({"error":"Internal storage error — see server logs","error_key":"error.storage","error_params":{}})"},
        {CoreError::import("bad file"), 400, R"({"error":"bad file","error_key":"error.import","error_params":{}})"},
        {CoreError::export_("no data"), 400, R"({"error":"no data","error_key":"error.export","error_params":{}})"},
        {CoreError::internal("secret path /x"), 500,
         R"({"error":"Internal error — see server logs","error_key":"error.internal","error_params":{}})"},
        // Where a refusal was met inside a larger whole (a booking of an audit file) follows
        // its own parameters.
        {CoreError::period_closed(2024, 3).at("journal_id", "MEM").at("transaction_nr", "42"), 403,
         R"({"error":"Period 3 of year 2024 is closed","error_key":"error.period_closed","error_params":{"year":2024,"period":3,"journal_id":"MEM","transaction_nr":"42"}})"},
        {CoreError::validation("error.period_mismatch|fiscal_year=2025&period_number=1").at("transaction_nr", "7"), 400,
         R"({"error":"error.period_mismatch|fiscal_year=2025&period_number=1","error_key":"error.period_mismatch","error_params":{"fiscal_year":"2025","period_number":"1","transaction_nr":"7"}})"},
    };
    // Storage errors are told apart by their text: failed constraints get a status and key of
    // their own, and other text ends as a 500 with a fixed message. "company_id_missing" shows
    // that naming the column is not enough for the company case. Internal errors also keep their
    // detail out of the body.
    for (const auto& c : cases) {
        const Response r = core_error_into_response(c.error);
        // The error's own text labels a failure, as the rows have no names.
        EXPECT_EQ(r.status, c.status) << c.error.to_string();
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
}
