/*
 * Checks how the store lists transactions page by page: order, filters, paging and the lines
 * attached to each transaction. The first fixture books a fixed set whose number, date, journal
 * and description orders all differ, and its tests compare the transaction numbers of a page with
 * an expected sequence. Expected results therefore depend on the order in which the set-up books
 * its rows. The second fixture adds no bookings in its set-up; its test writes rows straight
 * through SQL to control line numbers and the order of writing.
 */
#include <vector>

#include "journal_test_fixture.hpp"

using namespace journal_test;

namespace {

using Ids = std::vector<std::int64_t>;

// Six bookings of `default` (numbers 1..6) and one of another company:
//   1 MEMO  2023 p12 2023-12-31 "Opening balance"
//   2 BANK  2024 p1  2024-01-15 "Bank fee January"
//   3 SALES 2024 p2  2024-02-10 "Invoice 2024_001"
//   4 BANK  2024 p2  2024-02-28 "Bank fee February"
//   5 MEMO  2024 p3  2024-03-01 "Correction"          (held unposted)
//   6 bank  2024 p3  2024-01-20 "bank transfer"
class TransactionListTest : public JournalDb {
protected:
    void SetUp() override {
        JournalDb::SetUp();
        // A fatal failure in the base set-up returns from that function alone, so without this
        // check the bookings would go on with a store that may not be ready.
        if (HasFatalFailure()) return;
        struct Row {
            const char* journal;
            std::int32_t year;
            std::uint8_t period;
            const char* date;
            const char* description;
        };
        // Position decides the number: the first row becomes 1. Row 6 has the highest number but
        // an early date and a lower-case journal, which keeps a sort by number, by date and by
        // journal from giving the same result.
        const Row rows[] = {{"MEMO", 2023, 12, "2023-12-31", "Opening balance"},
                            {"BANK", 2024, 1, "2024-01-15", "Bank fee January"},
                            {"SALES", 2024, 2, "2024-02-10", "Invoice 2024_001"},
                            {"BANK", 2024, 2, "2024-02-28", "Bank fee February"},
                            {"MEMO", 2024, 3, "2024-03-01", "Correction"},
                            {"bank", 2024, 3, "2024-01-20", "bank transfer"}};
        for (const auto& r : rows) {
            auto t = booking(r.year, r.period);
            t.journal_id = r.journal;
            t.date = day(r.date);
            t.description = r.description;
            book(t);
        }
        // Set directly in the table after booking, so that the posted_only filter has one row to
        // leave out.
        exec("UPDATE transactions SET is_posted = 0 WHERE id = 5");
        ASSERT_TRUE(ensure_company_row(*pool_, "acme", "Acme"));
        // A booking of another company in the same tables: it must not show up in a list or a
        // total of default.
        book(booking(2024, 3, "1.00", "acme"));
    }

    // The company is fixed to default, so tests vary just the filter and the list parameters.
    Result<PaginatedResult<Transaction>> list(const TransactionFilter& f, const ListParams& p = {}) {
        return store_->list_transactions_page("default", f, p);
    }

    // Keeps the order of the page, so comparing the result checks sorting as well as selection.
    static Ids ids(const PaginatedResult<Transaction>& page) {
        Ids out;
        for (const auto& t : page.items) out.push_back(t.id);
        return out;
    }
};

TEST_F(TransactionListTest, DefaultIsNewestNumberFirstWithLinesAndEchoedPage) {
    auto page = list({});
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(ids(*page), (Ids{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(page->total, 6);
    EXPECT_EQ(page->page, 1U);
    EXPECT_EQ(page->per_page, 50U);
    for (const auto& t : page->items) {
        ASSERT_EQ(t.lines.size(), 2U);
        EXPECT_EQ(t.lines[0].line_nr, 1);
        EXPECT_EQ(t.lines[1].amount.to_string(), "100.00");
    }
    // Number 6 comes first although its date, 2024-01-20, is older than that of 5, 4 and 3: the
    // default order goes by number, not by date.
    EXPECT_EQ(page->items[0].journal_id, "bank");
    EXPECT_EQ(page->items[0].date, day("2024-01-20"));
}

TEST_F(TransactionListTest, SortsOnlyByWhitelistedColumnsAndExactAsc) {
    struct Case {
        std::optional<std::string> sort_by, sort_dir;
        Ids expected;
    };
    // An unknown sort column falls back to the number but still follows the direction. For
    // journal_id ascending, BANK gives 2 and 4, MEMO 1 and 5, SALES 3 and bank 6; descending is
    // the exact reverse, so the number that breaks ties turns along with the journal.
    const Case cases[] = {
        {"date", "asc", {1, 2, 6, 3, 4, 5}},
        {"date", "ASC", {5, 4, 3, 6, 2, 1}},  // only the exact word "asc" turns the order
        {"date", "desc", {5, 4, 3, 6, 2, 1}},
        {"date", std::nullopt, {5, 4, 3, 6, 2, 1}},
        {"id", "asc", {1, 2, 3, 4, 5, 6}},
        {"amount", "asc", {1, 2, 3, 4, 5, 6}},  // not a sort column: the number
        {"amount", std::nullopt, {6, 5, 4, 3, 2, 1}},
        {"description", "asc", {4, 2, 5, 3, 1, 6}},  // byte order: upper case first
        {"journal_id", "asc", {2, 4, 1, 5, 3, 6}},   // equal journals by number
        {"journal_id", "desc", {6, 3, 5, 1, 4, 2}},
        {"t.id; DROP TABLE transactions; --", "asc", {1, 2, 3, 4, 5, 6}},
        {"date", "asc; DROP TABLE transactions; --", {5, 4, 3, 6, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sort_by.value_or("-") + " " + c.sort_dir.value_or("-"));
        ListParams p;
        p.sort_by = c.sort_by;
        p.sort_dir = c.sort_dir;
        auto page = list({}, p);
        ASSERT_TRUE(page) << page.error().to_string();
        EXPECT_EQ(ids(*page), c.expected);
    }
    // The six bookings and the one of acme are still there, so the SQL hidden in the sort texts
    // was not run.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM transactions"), 7);
}

TEST_F(TransactionListTest, EachFilterSelectsAndTheyCombine) {
    struct Case {
        const char* name;
        TransactionFilter filter;
        Ids expected;
    };
    // Starts from a default filter and lets the case set its own fields, so the criteria not named
    // stay off.
    auto f = [](auto&& set) {
        TransactionFilter filter;
        set(filter);
        return filter;
    };
    // The journal filter is case-sensitive, while search ignores ASCII case: "BANK" as journal
    // gives 4 and 2, as search also 6. In "fee _anuary" the underscore stands for one character
    // and matches the J of January. An empty search leaves the list unfiltered.
    const Case cases[] = {
        {"journal exact", f([](auto& x) { x.journal_id = "BANK"; }), {4, 2}},
        {"journal case", f([](auto& x) { x.journal_id = "bank"; }), {6}},
        {"year", f([](auto& x) { x.fiscal_year = 2023; }), {1}},
        {"period", f([](auto& x) { x.period_number = 3; }), {6, 5}},
        {"year and period",
         f([](auto& x) {
             x.fiscal_year = 2024;
             x.period_number = 2;
         }),
         {4, 3}},
        {"search", f([](auto& x) { x.search = "fee"; }), {4, 2}},
        {"search ascii case", f([](auto& x) { x.search = "BANK"; }), {6, 4, 2}},
        {"search underscore wildcard", f([](auto& x) { x.search = "fee _anuary"; }), {2}},
        {"search empty", f([](auto& x) { x.search = ""; }), {6, 5, 4, 3, 2, 1}},
        {"search is bound", f([](auto& x) { x.search = "' OR 1=1 --"; }), {}},
        {"date from", f([](auto& x) { x.date_from = day("2024-02-10"); }), {5, 4, 3}},
        {"date to", f([](auto& x) { x.date_to = day("2024-01-20"); }), {6, 2, 1}},
        {"both bounds inclusive",
         f([](auto& x) {
             // The bounds are the very dates of transactions 2 and 6, so an exclusive comparison
             // at either end would lose one of them.
             x.date_from = day("2024-01-15");
             x.date_to = day("2024-01-20");
         }),
         {6, 2}},
        {"posted only", f([](auto& x) { x.posted_only = true; }), {6, 4, 3, 2, 1}},
        {"combined",
         f([](auto& x) {
             // BANK in 2024 leaves 4 and 2, and "February" then drops 2. Joining the criteria with
             // OR would return more rows.
             x.journal_id = "BANK";
             x.fiscal_year = 2024;
             x.search = "February";
         }),
         {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = list(c.filter);
        ASSERT_TRUE(page) << page.error().to_string();
        EXPECT_EQ(ids(*page), c.expected);
        // These results fit on the default page of 50, so the filtered total must equal the number
        // of rows returned.
        EXPECT_EQ(page->total, static_cast<std::int64_t>(c.expected.size()));
    }
}

TEST_F(TransactionListTest, PagesSliceTheListAndKeepTheFullTotal) {
    struct Case {
        std::uint32_t page, per_page;
        Ids expected;
    };
    // Page 3 of size 2 skips (3 - 1) * 2 = 4 rows and gives 2 and 1. In the last case the product
    // is just below 2^64: it fits an unsigned 64-bit number but not SQLite's signed integers, and
    // must still give an empty page rather than an error.
    const Case cases[] = {
        {1, 2, {6, 5}},
        {2, 2, {4, 3}},
        {3, 2, {2, 1}},
        {4, 2, {}},           // beyond the last page
        {1, 0, {}},           // no page size
        {0, 2, {}},           // page 0 lies before the first page
        {0, 50, {}},
        {2147483649U, 2, {}},  // (page - 1) * per_page is 2^32: must not wrap to the first rows
        {4294967295U, 4294967295U, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.per_page));
        ListParams p;
        p.page = c.page;
        p.per_page = c.per_page;
        auto page = list({}, p);
        ASSERT_TRUE(page) << page.error().to_string();
        EXPECT_EQ(ids(*page), c.expected);
        EXPECT_EQ(page->total, 6);
        // Page and size come back as asked, even when they select nothing; they are not moved to
        // the nearest valid page.
        EXPECT_EQ(page->page, c.page);
        EXPECT_EQ(page->per_page, c.per_page);
    }

    // With a filter the offset counts filtered rows: BANK gives 4 and 2, so page 2 of size 1 holds
    // 2, while the total stays 2.
    TransactionFilter bank;
    bank.journal_id = "BANK";
    ListParams second;
    second.page = 2;
    second.per_page = 1;
    auto page = list(bank, second);
    ASSERT_TRUE(page);
    EXPECT_EQ(ids(*page), (Ids{2}));
    EXPECT_EQ(page->total, 2);
}

TEST_F(TransactionListTest, AnUndecodableLineFailsTheWholePage) {
    // SQL bypasses the checks made when booking, so the bad amount is first met when the line is
    // read back.
    exec("UPDATE transaction_lines SET amount = 'abc' WHERE company_id = 'default' AND transaction_id = 3");
    auto page = list({});
    EXPECT_TRUE(storage_message(page).starts_with("Invalid amount in DB: ")) << storage_message(page);

    // Transaction 3 is a SALES booking, so a BANK page does not include its lines and still
    // succeeds.
    TransactionFilter bank;
    bank.journal_id = "BANK";
    auto other = list(bank);
    ASSERT_TRUE(other);
    EXPECT_EQ(ids(*other), (Ids{4, 2}));
}

// The lines of a whole page are read together and handed out by transaction number:
// each transaction gets exactly its own, in ascending line number, however they were
// written, and another company's transaction with the same number keeps its lines.
class TransactionPageLinesTest : public JournalDb {};

TEST_F(TransactionPageLinesTest, EachListedTransactionGetsExactlyItsOwnLines) {
    ASSERT_TRUE(ensure_company_row(*pool_, "acme", "Acme"));
    auto add = [&](const char* company, int id, std::vector<std::pair<int, const char*>> lines) {
        exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
             "VALUES ('" + std::string(company) + "', " + std::to_string(id) + ", 'MEMO', 'x', 3, 2024, '2024-03-15')");
        for (const auto& [nr, amount] : lines) {
            exec("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                 "description, amount, debit_credit) VALUES ('" + std::string(company) + "', " + std::to_string(id) +
                 ", " + std::to_string(nr) + ", '1000', '2024-03-15', 'l', '" + amount + "', 'Debit')");
        }
    };
    // Written out of order on purpose: the lines must come back as 10, 20, 30, with gaps in the
    // numbering kept.
    add("default", 1, {{30, "1.30"}, {10, "1.10"}, {20, "1.20"}});
    add("default", 2, {{1, "2.01"}});
    // A transaction without lines must still be listed, with an empty list, and must not take over
    // a neighbour's lines.
    add("default", 3, {});
    // Shares number 2 with a transaction of default, so matching lines by number alone would add
    // 9.01 and 9.02 to the wrong one.
    add("acme", 2, {{1, "9.01"}, {2, "9.02"}});

    auto amounts = [](const Transaction& t) {
        std::string out;
        for (const auto& l : t.lines) out += std::to_string(l.line_nr) + "=" + l.amount.to_string() + " ";
        return out;
    };
    ListParams p;
    // Without a sort column the direction applies to the number, which puts transactions 1, 2 and
    // 3 at indexes 0, 1 and 2.
    p.sort_dir = "asc";
    auto page = store_->list_transactions_page("default", {}, p);
    ASSERT_TRUE(page) << page.error().to_string();
    ASSERT_EQ(page->items.size(), 3U);
    EXPECT_EQ(amounts(page->items[0]), "10=1.10 20=1.20 30=1.30 ");
    EXPECT_EQ(amounts(page->items[1]), "1=2.01 ");
    EXPECT_EQ(amounts(page->items[2]), "");

    // Page 2 of size 1 holds just transaction 2, so its lines must be found by its number and not
    // by its position on the page.
    p.page = 2;
    p.per_page = 1;
    auto second = store_->list_transactions_page("default", {}, p);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->items.size(), 1U);
    EXPECT_EQ(amounts(second->items[0]), "1=2.01 ");
}

}  // namespace
