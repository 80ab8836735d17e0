/*
 * Checks the rules for transactions and relations and the wording of core errors, by comparing
 * full texts. Small builders make transactions from a few values per line, and outcome turns a
 * result into "ok" or its error text. Many inputs break two rules at once, so the expected text
 * also fixes which rule is reported first.
 */
#include <gtest/gtest.h>

#include "vorandel/ledger/validation.hpp"

using namespace vorandel;

namespace {
struct L {
    std::int64_t nr;
    const char* account;
    const char* amount;
    DebitCredit side;
};
// Sets only the company and four values per line. Journal, period, date and description keep their
// defaults, and the "ok" cases show that validate_transaction does not object to them.
Transaction tx(std::initializer_list<L> lines) {
    Transaction t;
    t.company_id = "default";
    for (const auto& l : lines) {
        TransactionLine line;
        line.line_nr = l.nr;
        line.account_id = l.account;
        line.amount = Decimal::parse(l.amount).value();
        line.debit_credit = l.side;
        t.lines.push_back(line);
    }
    return t;
}
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().to_string(); }
constexpr auto D = DebitCredit::Debit;
constexpr auto C = DebitCredit::Credit;
}  // namespace

TEST(ValidateTransaction, RulesInOrder) {
    struct Case {
        Transaction t;
        std::string expected;
    };
    const Case cases[] = {
        {tx({}), "Validation error: Transaction must have at least one line"},
        {tx({{1, "1000", "0.00", D}}), "ok"},
        {tx({{1, "1000", "10", D}}), "Transaction not balanced: debit 10 != credit 0"},
        {tx({{1, "1000", "-0.01", D}, {2, "2000", "-0.01", C}}), "Validation error: Line 1 has negative amount -0.01"},
        {tx({{10, "1000", "5.00", D}, {20, "2000", "-5.00", C}, {30, "3000", "1", C}}),
         "Validation error: Line 20 has negative amount -5.00"},
        {tx({{1, " \t ", "5", D}, {2, "2000", "-5", C}}), "Validation error: Line 1 has empty account_id"},
        {tx({{1, "\xE2\x80\x83", "-5", D}}), "Validation error: Line 1 has negative amount -5"},
        {tx({{1, "1000", "100.00", D}, {2, "1001", "50", D}, {3, "2000", "150", C}}), "ok"},
        {tx({{1, "1000", "150.00", D}, {2, "2000", "149.5", C}}),
         "Transaction not balanced: debit 150.00 != credit 149.5"},
        // Amounts stay below 10^15, so that no sum of booked amounts can overflow.
        {tx({{1, "1000", "79228162514264337593543950335", D}, {2, "1000", "1", D}}),
         "Validation error: error.amount_out_of_range|field=lines[0].amount"},
        {tx({{1, "1000", "999999999999999.99", D}, {2, "2000", "999999999999999.99", C}}), "ok"},
        {tx({{1, "1000", "5", D}, {2, "2000", "1000000000000000.00", C}}),
         "Validation error: error.amount_out_of_range|field=lines[1].amount"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(validate_transaction(c.t)), c.expected);

    Transaction converted = tx({{1, "1000", "5", D}, {2, "2000", "5", C}});
    // The amounts balance at 5, so only the base amount can fail. The limit applies to its size
    // regardless of sign: minus 10^15 is reported as out of range, not as negative.
    converted.lines[1].base_amount = Decimal::parse("-1000000000000000").value();
    EXPECT_EQ(outcome(validate_transaction(converted)),
              "Validation error: error.amount_out_of_range|field=lines[1].base_amount");
}

TEST(ValidateRelation, NameBeforeId) {
    Relation r;
    EXPECT_EQ(outcome(validate_relation(r)), "Validation error: Relation name cannot be empty");
    // A name of spaces counts as empty. The id is still empty in this step, yet the name is the
    // one reported.
    r.name = " ";
    EXPECT_EQ(outcome(validate_relation(r)), "Validation error: Relation name cannot be empty");
    r.name = "A";
    EXPECT_EQ(outcome(validate_relation(r)), "Validation error: Relation ID cannot be empty");
    r.id = "R1";
    EXPECT_EQ(outcome(validate_relation(r)), "ok");
}

// to_string gives the plain message, diagnostic a structured form that quotes strings and escapes
// quotes inside them, and to_string_alternate adds the causes after a colon. An internal error has
// no prefix, unlike validation or storage errors.
TEST(CoreErrorText, CasesReadAsDesigned) {
    EXPECT_EQ(CoreError::not_found("Relation", "R1").to_string(), "Not found: Relation with id 'R1'");
    EXPECT_EQ(CoreError::already_exists("Relation", "K-001").to_string(), "Already exists: Relation with id 'K-001'");
    EXPECT_EQ(CoreError::period_closed(2024, 3).to_string(), "Period 3 of year 2024 is closed - no mutations allowed");
    EXPECT_EQ(CoreError::period_closed(-5, 12).diagnostic(), "PeriodClosed { year: -5, period: 12 }");
    EXPECT_EQ(CoreError::validation("").to_string(), "Validation error: ");
    EXPECT_EQ(CoreError::validation("say \"hi\"").diagnostic(), "Validation(\"say \\\"hi\\\"\")");
    EXPECT_EQ(CoreError::not_found("Relation", "R1").diagnostic(), "NotFound { entity: \"Relation\", id: \"R1\" }");
    EXPECT_EQ(CoreError::internal("disk full").to_string(), "disk full");
    EXPECT_EQ(CoreError::internal("write failed", {"disk full"}).to_string_alternate(), "write failed: disk full");
    EXPECT_EQ(CoreError::storage("x").to_string(), "Storage error: x");
    EXPECT_EQ(CoreError::rate_limited("x").to_string(), "Too many requests: x");
}
