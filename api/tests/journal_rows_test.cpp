// Simple booking rows and imported entries turned into transactions, without a database.

#include <gtest/gtest.h>

#include "vorandel/api/journal/batch_rows.hpp"
#include "vorandel/api/journal/booking.hpp"
#include "vorandel/api/journal/entry_import.hpp"

using namespace vorandel;
using namespace vorandel::api::journal;

namespace {

// Dereferenced unchecked: pass only text that parses.
Decimal dec(const char* text) { return *Decimal::parse(text); }

const CurrencyPlaces kEuro{"EUR", 2};

// Gives a row that converts as it stands when the amount is valid, so a refusal test has to spoil
// just one field.
BatchRow row(std::string amount, std::optional<std::uint8_t> rate = std::nullopt,
             std::optional<std::string> kind = std::nullopt) {
    BatchRow r;
    r.date = "2024-03-15";
    r.journal_id = "INK";
    r.description = "Kantoorartikelen";
    r.expense_account_id = "4000";
    r.counter_account_id = "1600";
    r.amount = std::move(amount);
    r.vat_rate = rate;
    // This tests whether a rate is present, not whether it is above zero, so a rate of 0 also gets
    // the VAT account.
    r.vat_account_id = rate ? std::optional<std::string>("1510") : std::nullopt;
    r.kind = std::move(kind);
    return r;
}

// "account side amount" per line, for compact comparison.
std::vector<std::string> line_summary(const Transaction& t) {
    std::vector<std::string> out;
    for (const auto& l : t.lines) {
        // The amount is printed with its own decimals, so 50 and 50.00 count as different in the
        // comparisons.
        out.push_back(l.account_id + " " + std::string(to_string(l.debit_credit)) + " " + l.amount.to_string());
    }
    return out;
}

}  // namespace

// The order is expense account, VAT if there is any, then counter account with the gross. A
// purchase debits the first two and credits the last; a sale turns all sides round.
TEST(BatchRows, SplitsVatAndChoosesSides) {
    struct Case {
        BatchRow row;
        std::vector<std::string> lines;
    };
    // 121.00 at 21% is 121.00 / 1.21 = 100.00 net and 21.00 VAT. A rate of 0 and no rate both give
    // two lines, with no VAT line of zero.
    const std::vector<Case> cases = {
        {row("121.00", 21), {"4000 Debit 100.00", "1510 Debit 21.00", "1600 Credit 121.00"}},
        {row("100.00", 21, "VERKOOP"), {"4000 Credit 82.64", "1510 Credit 17.36", "1600 Debit 100.00"}},
        {row("0.48", 28), {"4000 Debit 0.38", "1510 Debit 0.10", "1600 Credit 0.48"}},
        {row("10.00", 21), {"4000 Debit 8.26", "1510 Debit 1.74", "1600 Credit 10.00"}},
        {row("50", 0), {"4000 Debit 50", "1600 Credit 50"}},
        {row("50"), {"4000 Debit 50", "1600 Credit 50"}},
        {row("50", std::nullopt, "Sales"), {"4000 Credit 50", "1600 Debit 50"}},
    };
    for (const auto& c : cases) {
        auto t = batch_row_to_transaction("acme", c.row, kEuro);
        ASSERT_TRUE(t.has_value()) << c.row.amount << ": " << t.error();
        EXPECT_EQ(line_summary(*t), c.lines) << c.row.amount;
        EXPECT_EQ(t->company_id, "acme");
        EXPECT_EQ(t->id, 0);
        EXPECT_EQ(t->fiscal_year, 2024);
        EXPECT_EQ(t->period_number, 3);
        // The currency handed in governs decimals and rounding; the transaction itself does not
        // name it.
        EXPECT_FALSE(t->currency.has_value());
    }

    // Case is ignored but the word must otherwise match exactly: a leading space or "sale" does
    // not make a sale. Unknown words count as purchases, so a misspelt kind books on the purchase
    // sides without an error.
    for (const char* kind : {"sale", "inkoop", "Purchase", " sales"}) EXPECT_FALSE(batch_row_is_sale(std::string(kind)));
    for (const char* kind : {"Sales", "VERKOOP", "verkoop"}) EXPECT_TRUE(batch_row_is_sale(std::string(kind)));
    EXPECT_FALSE(batch_row_is_sale(std::nullopt));
}

TEST(BatchRows, LineDetails) {
    BatchRow r = row("121.00", 21);
    // Only the VAT account loses its outer spaces here; the journal and the expense account below
    // keep theirs.
    r.vat_account_id = "  1510 ";
    r.journal_id = " INK ";
    r.expense_account_id = " 4000";
    r.relation_id = "R1";
    r.invoice_ref = "F-1";
    // A month of one digit is accepted, and the day exists because 2024 is a leap year.
    r.date = "2024-2-29";
    auto t = batch_row_to_transaction("acme", r, kEuro);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->journal_id, " INK ");
    EXPECT_EQ(t->period_number, 2);
    EXPECT_EQ(t->fiscal_year, 2024);
    ASSERT_EQ(t->lines.size(), 3U);
    EXPECT_EQ(t->lines[0].account_id, " 4000");
    EXPECT_EQ(t->lines[1].account_id, "1510");
    EXPECT_EQ(t->lines[1].description, "BTW 21%");
    // The VAT line has the relation and the invoice reference like the others, but no document
    // reference; the two lines around it take theirs from the invoice reference.
    EXPECT_FALSE(t->lines[1].doc_ref.has_value());
    for (std::size_t i = 0; i < 3; ++i) {
        // Numbers run from 1 without a gap, the VAT line being second.
        EXPECT_EQ(t->lines[i].line_nr, static_cast<std::int64_t>(i) + 1);
        EXPECT_EQ(t->lines[i].relation_id, "R1");
        EXPECT_EQ(t->lines[i].invoice_ref, "F-1");
        EXPECT_EQ(format_date(t->lines[i].effective_date), "2024-02-29");
        EXPECT_FALSE(t->lines[i].base_amount.has_value());
    }
    EXPECT_EQ(t->lines[0].doc_ref, "F-1");
    EXPECT_EQ(t->lines[2].doc_ref, "F-1");
    EXPECT_EQ(t->lines[0].description, "Kantoorartikelen");
}

TEST(BatchRows, RefusalTexts) {
    struct Case {
        BatchRow row;
        std::string prefix;  // the whole text unless it ends in "': "
    };
    // The row is taken by value, so a change made for one case cannot reach another.
    auto with = [](BatchRow r, auto change) {
        change(r);
        return r;
    };
    // In the first case the amount is bad too, yet the date is reported: the date is checked first
    // and only one problem is returned per row. Blank accounts count as missing, and zero and
    // negative amounts share one text.
    const std::vector<Case> cases = {
        {with(row("abc"), [](BatchRow& r) { r.date = "2024-13-01"; }), "invalid date '2024-13-01': "},
        {with(row("10"), [](BatchRow& r) { r.date = "15-01-2024"; }), "invalid date '15-01-2024': "},
        {row("12,50"), "invalid amount '12,50': "},
        {row("0"), "amount must be positive"},
        {row("-5"), "amount must be positive"},
        {with(row("10"), [](BatchRow& r) { r.journal_id = "   "; }), "journal_id required"},
        {with(row("10"), [](BatchRow& r) { r.expense_account_id = ""; }), "expense_account_id required"},
        {with(row("10"), [](BatchRow& r) { r.counter_account_id = " "; }), "counter_account_id required"},
        {with(row("10", 9), [](BatchRow& r) { r.vat_account_id = "  "; }), "vat_account_id required when vat_rate is set"},
        {with(row("10", 9), [](BatchRow& r) { r.vat_account_id.reset(); }), "vat_account_id required when vat_rate is set"},
        // An amount finer than the currency is refused, with or without VAT to split off.
        {row("10.005", 21), "error.amount_too_many_decimals|field=amount&amount=10.005&currency=EUR&decimals=2"},
        {row("0.001"), "error.amount_too_many_decimals|field=amount&amount=0.001&currency=EUR&decimals=2"},
    };
    for (const auto& c : cases) {
        auto t = batch_row_to_transaction("acme", c.row, kEuro);
        ASSERT_FALSE(t.has_value()) << c.prefix;
        if (c.prefix.ends_with("': ")) {
            EXPECT_TRUE(t.error().starts_with(c.prefix)) << t.error();
            // The parser's own reason follows the prefix; its wording is not fixed here, only that
            // there is some.
            EXPECT_GT(t.error().size(), c.prefix.size());
        } else {
            EXPECT_EQ(t.error(), c.prefix);
        }
    }
}

TEST(BatchRows, VatSplitRoundsTheNetToTheCurrencyAndGivesTheVatTheRest) {
    struct Case {
        const char* gross;
        std::uint8_t rate;
        std::uint32_t decimals;
        const char* vat;
        const char* net;
    };
    // Only the net is rounded and the VAT is what remains. 0.48 at 28% gives 0.375, rounded to
    // 0.38, leaving 0.10; rounding the VAT of 0.105 up by itself would make the parts add up to
    // 0.49. The decimals come from the currency, not from the gross: 1000 at 10% with none gives
    // 909 and 91.
    for (const Case& c : std::vector<Case>{{"100.00", 21, 2, "17.36", "82.64"},
                                           {"0.48", 28, 2, "0.10", "0.38"},
                                           {"10.00", 21, 2, "1.74", "8.26"},
                                           {"10.01", 9, 2, "0.83", "9.18"},
                                           {"10.00", 0, 2, "0", "10.00"},
                                           {"100", 21, 2, "17.36", "82.64"},
                                           {"1000", 10, 0, "91", "909"},
                                           {"1.000", 21, 3, "0.174", "0.826"}}) {
        auto split = split_vat_included(dec(c.gross), c.rate, c.decimals);
        ASSERT_TRUE(split.has_value());
        EXPECT_EQ(split->vat.to_string(), c.vat) << c.gross;
        EXPECT_EQ(split->net.to_string(), c.net) << c.gross;
        // The parts must add up to the gross exactly, or the booking would not balance. Equality
        // is by value, so 100.00 equals 100.
        EXPECT_EQ(split->vat.add(split->net).value(), dec(c.gross)) << c.gross;
    }
    // A gross this large gives no split, so callers must check the result before reading it.
    EXPECT_FALSE(split_vat_included(dec("79228162514264337593543950335"), 21, 2).has_value());
}

TEST(BookingDates, RowDatesAreStrictCalendarDays) {
    for (const char* ok : {"2024-02-29", "2024-3-5", "2024-03-05", "0001-01-01"}) {
        EXPECT_TRUE(parse_row_date(ok).has_value()) << ok;
    }
    // The year needs four digits, month and day at most two, and nothing may follow, not even a
    // space.
    for (const char* bad : {"2023-02-29", "2025-02-30", "15-01-2025", "", "2024-03-05 ", "2024/03/05", "24-03-05",
                            "2024-003-05"}) {
        EXPECT_FALSE(parse_row_date(bad).has_value()) << bad;
    }
}

namespace {

// An absent side is std::nullopt; an empty string is a given amount that fails to parse, as a case
// below shows.
ImportLine line(std::string account, std::optional<std::string> debit, std::optional<std::string> credit) {
    ImportLine l;
    l.account_id = std::move(account);
    l.debit = std::move(debit);
    l.credit = std::move(credit);
    return l;
}

// The entry's description serves lines that have none of their own. Journal and date can be
// overridden after the call or by argument.
ImportEntry entry(std::vector<ImportLine> lines, std::string date = "2024-05-01") {
    ImportEntry e;
    e.date = std::move(date);
    e.description = "Memoriaal";
    e.lines = std::move(lines);
    return e;
}

// Both indexes count from 0; "-" marks a problem of the entry as a whole.
std::string describe(const ImportError& e) {
    return std::to_string(e.entry_index) + "/" + (e.line_index ? std::to_string(*e.line_index) : "-") + " " + e.message;
}

}  // namespace

TEST(EntryImport, ConvertsEntriesAndCollectsEveryProblem) {
    // A credit of -5 is not positive, so the debit of 10 is the one positive side and the line is
    // accepted.
    ImportEntry blank_journal = entry({line(" 1000 ", "10", "-5"), line("2000", std::nullopt, "10")});
    blank_journal.journal_id = "   ";
    blank_journal.lines[1].description = "  ";
    // 60 + 40.0 balances 100.00, because totals are compared by value whatever their decimals.
    ImportEntry spaced_journal = entry({line("1000", "100.00", std::nullopt), line("2000", std::nullopt, "60"),
                                        line("2000", std::nullopt, "40.0")});
    spaced_journal.journal_id = " BANK";

    const std::vector<ImportEntry> entries = {
        blank_journal,
        spaced_journal,
        entry({line("1000", "1", std::nullopt)}, "2024-02-30"),
        entry({}),
        entry({line(" ", "1", std::nullopt), line("1000", "5", "5"), line("1000", "", std::nullopt),
               line("1000", "0", "0"), line("1000", std::nullopt, "x")}),
        entry({line("1000", "100.00", std::nullopt), line("2000", std::nullopt, "60"),
               line("2000", std::nullopt, "39.99")}),
    };
    // A faulty entry does not stop the run: the good ones are converted and the problems of the
    // rest are gathered in input order.
    const auto out = convert_import_entries("acme", entries);

    ASSERT_EQ(out.converted.size(), 2U);
    const Transaction& first = out.converted[0].transaction;
    // The index refers to the input list. Refused entries leave no place in converted, so the
    // position there cannot be used instead.
    EXPECT_EQ(out.converted[0].entry_index, 0U);
    // A blank journal falls back to MEMO, while " BANK" below has content and keeps its space.
    // Account numbers are trimmed.
    EXPECT_EQ(first.journal_id, "MEMO");
    EXPECT_EQ(first.company_id, "acme");
    EXPECT_EQ(first.period_number, 5);
    ASSERT_EQ(first.lines.size(), 2U);
    EXPECT_EQ(first.lines[0].account_id, "1000");
    EXPECT_EQ(first.lines[0].debit_credit, DebitCredit::Debit);
    EXPECT_EQ(first.lines[0].amount.to_string(), "10");
    EXPECT_EQ(first.lines[1].debit_credit, DebitCredit::Credit);
    EXPECT_EQ(first.lines[1].description, "Memoriaal");
    EXPECT_EQ(out.converted[1].entry_index, 1U);
    EXPECT_EQ(out.converted[1].transaction.journal_id, " BANK");

    std::vector<std::string> errors;
    for (const auto& e : out.errors) errors.push_back(describe(e));
    // One for the bad date, one for the empty entry, five for the lines of entry 4 and one for the
    // imbalance. Entry 4 gets no balance error on top of its line errors.
    ASSERT_EQ(errors.size(), 8U) << ::testing::PrintToString(errors);
    EXPECT_TRUE(errors[0].starts_with("2/- invalid date '2024-02-30': ")) << errors[0];
    EXPECT_EQ(errors[1], "3/- entry has no lines");
    EXPECT_EQ(errors[2], "4/0 account_id required");
    // Both sides positive is refused here, neither side positive in errors[5], with the same text.
    EXPECT_EQ(errors[3], "4/1 exactly one of debit/credit must be positive");
    EXPECT_TRUE(errors[4].starts_with("4/2 invalid debit '': ")) << errors[4];
    EXPECT_EQ(errors[5], "4/3 exactly one of debit/credit must be positive");
    EXPECT_TRUE(errors[6].starts_with("4/4 invalid credit 'x': ")) << errors[6];
    // 60 + 39.99 is 99.99: a difference of one cent is enough to refuse, with no tolerance for
    // rounding.
    EXPECT_EQ(errors[7], "5/- entry does not balance: debit 100.00 \u2260 credit 99.99");
}
