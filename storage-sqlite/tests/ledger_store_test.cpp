// Ledger accounts, account balances and VAT codes in the SQLite store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger_store_fixture.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

using namespace vorandel;
using namespace vorandel::storage;
using ledger_store_testing::StoreDb;

namespace {

// The company is fixed to "acme" and the RGS code stays empty; tests that need another company
// fill the struct themselves.
LedgerAccount account(std::string id, std::string description, AccountType type,
                      std::optional<std::string> category = std::nullopt) {
    return LedgerAccount{"acme", std::move(id), std::move(description), type, std::move(category), std::nullopt};
}

// Another kind of error comes back as readable text, so a failed comparison shows what really
// happened.
std::string storage_message(const CoreError& e) {
    const auto* s = e.get<error_case::Storage>();
    return s ? s->message : "not a Storage error: " + e.to_string();
}

// Keeps the order of the list, so one comparison checks both which accounts came back and how they
// were sorted.
std::vector<std::string> ids(const std::vector<LedgerAccount>& accounts) {
    std::vector<std::string> out;
    for (const auto& a : accounts) out.push_back(a.id);
    return out;
}

}  // namespace

// The steps build on each other: the account inserted first is updated, looked up and finally
// inserted again as a duplicate.
TEST(LedgerAccountStore, WritesReadBackAndSchemaRefusalsComeThroughAsStorage) {
    StoreDb t;
    SqliteLedgerAccountStore store(t.pool);

    LedgerAccount a{"acme", "1000", "Kas", AccountType::Balance, "Liquide middelen", "BLimKas"};
    ASSERT_TRUE(store.insert_ledger_account(a).has_value());
    auto read = store.fetch_ledger_account("acme", "1000");
    // There are two layers to check: the outer result says the read worked, the inner optional
    // says the account was found.
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->description, "Kas");
    EXPECT_EQ((*read)->category, "Liquide middelen");
    EXPECT_EQ((*read)->rgs_code, "BLimKas");

    // The update rewrites every column: no category clears the stored one.
    a.description = "Kas (hoofd)";
    a.account_type = AccountType::ProfitLoss;
    a.category.reset();
    ASSERT_TRUE(store.update_ledger_account(a).has_value());
    read = store.fetch_ledger_account("acme", "1000");
    EXPECT_EQ((*read)->description, "Kas (hoofd)");
    EXPECT_EQ((*read)->account_type, AccountType::ProfitLoss);
    EXPECT_FALSE((*read)->category.has_value());

    // An absent account is a successful read with an empty optional, not an error. The number 1000
    // exists, but only for "acme", so "beta" must not see it.
    EXPECT_FALSE(store.fetch_ledger_account("acme", "9999")->has_value());
    EXPECT_FALSE(store.fetch_ledger_account("beta", "1000")->has_value());
    // An update of an account the company does not have changes nothing and says so.
    EXPECT_FALSE(store.update_ledger_account(account("9999", "x", AccountType::Balance)).value());
    // Proves that the update did not quietly insert the row it could not find.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM ledger_accounts WHERE id = '9999'"), 0);

    EXPECT_TRUE(store.ledger_account_exists("acme", "1000").value());
    t.exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('acme', 'kas', 'x', 'Balance')");
    // The id is compared exactly: "kas" is stored, "KAS" is not. The list search further down does
    // ignore ASCII case.
    EXPECT_FALSE(store.ledger_account_exists("acme", "KAS").value());

    // The key is still acme/1000 although the other fields have changed since the first insert.
    // The insert must be refused rather than overwrite, and SQLite's own text must survive in the
    // message.
    auto dup = store.insert_ledger_account(a);
    ASSERT_FALSE(dup.has_value());
    EXPECT_NE(
        storage_message(dup.error()).find("UNIQUE constraint failed: ledger_accounts.company_id, ledger_accounts.id"),
        std::string::npos)
        << storage_message(dup.error());

    // The company "nope" has no row. Only part of the message is matched, so text around it may
    // differ.
    auto orphan = store.insert_ledger_account(LedgerAccount{"nope", "1", "x", AccountType::Balance, {}, {}});
    ASSERT_FALSE(orphan.has_value());
    EXPECT_NE(storage_message(orphan.error()).find("company_id does not reference an existing company"),
              std::string::npos);
}

TEST(LedgerAccountStore, UnknownAccountTypeFailsFetchAndWholeList) {
    StoreDb t;
    SqliteLedgerAccountStore store(t.pool);
    t.exec(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('acme', '1', 'a', 'Balance')");
    // The lower-case "balance" differs from the valid "Balance" only in its first letter. The
    // CHECK constraint refuses it, so it has to be planted with the checks off.
    t.exec_unchecked(
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
        "VALUES ('acme', '2', 'b', 'balance')");

    auto one = store.fetch_ledger_account("acme", "2");
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(storage_message(one.error()), "Unknown account type in DB: balance");
    // Account 1 is readable, yet the list fails as a whole. Skipping the bad row would hide an
    // account from the user without a word.
    auto list = store.list_ledger_accounts_page("acme", {}, ListParams{});
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(storage_message(list.error()), "Unknown account type in DB: balance");
}

TEST(LedgerAccountStore, ListSortsFiltersAndPages) {
    StoreDb t;
    SqliteLedgerAccountStore store(t.pool);
    // The data is chosen for the cases below: 200 and 1000 sort differently as text and as
    // numbers, 1000 has an empty category while 4000 has none, and "40" occurs in one id and in
    // another account's description.
    for (const auto& a :
         {account("200", "Inventaris", AccountType::Balance, "vast"), account("1000", "Kas", AccountType::Balance, ""),
          account("4000", "Autokosten", AccountType::ProfitLoss),
          account("8000", "Omzet 40 procent", AccountType::ProfitLoss, "omzet")}) {
        ASSERT_TRUE(store.insert_ledger_account(a).has_value());
    }
    // As text "0100" sorts before all the others, so a list that forgot the company would show it
    // at the top.
    ASSERT_TRUE(
        store.insert_ledger_account(LedgerAccount{"beta", "0100", "Ander bedrijf", AccountType::Balance, {}, {}})
            .has_value());

    // The total counts the matches before paging, so it can be larger than the number of expected
    // ids.
    struct Case {
        const char* name;
        LedgerAccountFilter filter;
        ListParams params;
        std::vector<std::string> expected;
        std::int64_t total;
    };
    auto params = [](std::optional<std::string> by, std::optional<std::string> dir, std::uint32_t page = 1,
                     std::uint32_t per_page = 50) {
        return ListParams{std::move(by), std::move(dir), page, per_page};
    };
    // As text "1000" comes before "200", since '1' is less than '2'. Only the exact word "desc"
    // reverses the order, and it still does when the unknown column falls back to id. In the
    // combined filter "0" matches all four accounts, Balance leaves 200 and 1000, and "vast"
    // leaves 200. Page 2 of 3 skips three accounts and leaves 8000. Page 0 is not read as page 1:
    // it gives no items, but the total stays 4.
    const std::vector<Case> cases = {
        {"default: id ascending as text", {}, params({}, {}), {"1000", "200", "4000", "8000"}, 4},
        {"DESC in capitals keeps ascending", {}, params({}, "DESC"), {"1000", "200", "4000", "8000"}, 4},
        {"desc", {}, params({}, "desc"), {"8000", "4000", "200", "1000"}, 4},
        {"by description", {}, params("description", {}), {"4000", "200", "1000", "8000"}, 4},
        {"unknown column falls back to id", {}, params("created_at", "desc"), {"8000", "4000", "200", "1000"}, 4},
        {"search in id and description", {"40", {}, {}}, params({}, {}), {"4000", "8000"}, 2},
        {"search ignores ASCII case", {"KAS", {}, {}}, params({}, {}), {"1000"}, 1},
        {"type", {{}, AccountType::ProfitLoss, {}}, params({}, {}), {"4000", "8000"}, 2},
        {"empty category is not a missing one", {{}, {}, ""}, params({}, {}), {"1000"}, 1},
        {"filters combine", {"0", AccountType::Balance, "vast"}, params({}, {}), {"200"}, 1},
        {"second page", {}, params({}, {}, 2, 3), {"8000"}, 4},
        {"page 0 wraps: empty with total", {}, params({}, {}, 0, 50), {}, 4},
        {"per_page 0", {}, params({}, {}, 1, 0), {}, 4},
    };
    for (const auto& c : cases) {
        auto page = store.list_ledger_accounts_page("acme", c.filter, c.params);
        ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error().to_string();
        EXPECT_EQ(ids(page->items), c.expected) << c.name;
        EXPECT_EQ(page->total, c.total) << c.name;
        // Page and page size come back as they were asked for, even when they are 0.
        EXPECT_EQ(page->page, c.params.page) << c.name;
        EXPECT_EQ(page->per_page, c.params.per_page) << c.name;
    }
}

// The account 1000 is in use by "acme" itself, 1100 only by "beta", so the two deletes must end
// differently.
TEST(LedgerAccountStore, DeleteRefusedWhileAnyLineOfTheCompanyUsesTheAccount) {
    StoreDb t;
    SqliteLedgerAccountStore store(t.pool);
    ASSERT_TRUE(store.insert_ledger_account(account("1000", "Kas", AccountType::Balance)).has_value());
    ASSERT_TRUE(store.insert_ledger_account(account("1100", "Bank", AccountType::Balance)).has_value());
    // An unposted entry of another year still counts.
    t.add_transaction("acme", 1, 2019, 4, false);
    t.add_line("acme", 1, 1, "1000", "10.00", "Debit");
    // Lines of another company on the same account number do not.
    t.add_transaction("beta", 1);
    t.add_line("beta", 1, 1, "1100", "10.00", "Debit");

    auto refused = store.delete_ledger_account_if_unused("acme", "1000");
    ASSERT_FALSE(refused.has_value());
    // The refusal is a Validation error and not a Storage one: the request breaks a rule, the
    // database did not fail.
    ASSERT_TRUE(refused.error().is<error_case::Validation>());
    EXPECT_EQ(refused.error().get<error_case::Validation>()->message,
              "Cannot delete account '1000': 1 transaction lines reference it");
    // The refused delete must leave the account in place.
    EXPECT_TRUE(store.ledger_account_exists("acme", "1000").value());

    EXPECT_TRUE(store.delete_ledger_account_if_unused("acme", "1100").has_value());
    EXPECT_FALSE(store.ledger_account_exists("acme", "1100").value());
    // Deleting an account that does not exist counts as success.
    EXPECT_TRUE(store.delete_ledger_account_if_unused("acme", "missing").has_value());
}

TEST(LedgerAccountStore, BalanceSumsPostedLinesOfTheYearExactly) {
    StoreDb t;
    SqliteLedgerAccountStore store(t.pool);
    ASSERT_TRUE(store.insert_ledger_account(account("1100", "Bank", AccountType::Balance)).has_value());
    ASSERT_TRUE(store.insert_ledger_account(account("1200", "Leeg", AccountType::Balance)).has_value());

    // Entries 1 and 2 count for "acme" in 2025. Entry 3 is unposted, 4 belongs to 2024 and 5 to
    // "beta"; their amounts are so large that one slipping in would be obvious.
    t.add_transaction("acme", 1, 2025, 1);
    t.add_line("acme", 1, 1, "1100", "0.1", "Debit");
    t.add_line("acme", 1, 2, "1100", "0.2", "Debit");
    t.add_line("acme", 1, 3, "1100", "5.125", "Credit");
    t.add_transaction("acme", 2, 2025, 3);
    t.add_line("acme", 2, 1, "1100", "100.00", "Debit", "NULL", "'110.00'");  // foreign currency
    t.add_transaction("acme", 3, 2025, 2, /*posted=*/false);
    t.add_line("acme", 3, 1, "1100", "1000", "Debit");
    t.add_transaction("acme", 4, 2024, 1);
    t.add_line("acme", 4, 1, "1100", "2000", "Debit");
    t.add_transaction("beta", 5, 2025, 1);
    t.add_line("beta", 5, 1, "1100", "3000", "Debit");

    auto all = store.compute_account_balance("acme", "1100", 2025, std::nullopt);
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    EXPECT_EQ(all->account_id, "1100");
    EXPECT_EQ(all->description, "Bank");
    // The foreign currency line counts with its base amount of 110.00 and not its 100.00: 0.1 +
    // 0.2 + 110.00 = 110.30. The balance is debit less credit, 110.30 - 5.125 = 105.175, with no
    // rounding to cents.
    EXPECT_EQ(all->debit.to_string(), "110.30");
    EXPECT_EQ(all->credit.to_string(), "5.125");
    EXPECT_EQ(all->balance.to_string(), "105.175");

    // The limit is inclusive. Entry 2 in period 3 drops out and entry 3, though in period 2, is
    // still unposted, which leaves 0.3 - 5.125 = -4.825. Binary floating point would not give
    // exactly 0.3.
    auto up_to_2 = store.compute_account_balance("acme", "1100", 2025, std::uint8_t{2});
    ASSERT_TRUE(up_to_2.has_value());
    EXPECT_EQ(up_to_2->debit.to_string(), "0.3");
    EXPECT_EQ(up_to_2->balance.to_string(), "-4.825");

    // An account without lines has a balance of zero, while an account that does not exist, below,
    // is an error.
    auto empty = store.compute_account_balance("acme", "1200", 2025, std::nullopt);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->debit.to_string() + "|" + empty->credit.to_string() + "|" + empty->balance.to_string(), "0|0|0");

    auto missing = store.compute_account_balance("acme", "7777", 2025, std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "Not found: LedgerAccount with id '7777'");

    // An amount that cannot be read must not silently drop out of the total.
    t.add_line("acme", 1, 4, "1100", "12,50", "Debit");
    // The damaged line sits in posted entry 1, which was summed without trouble a moment ago. The
    // message is checked by its beginning only, since rfind from position 0 can match nowhere
    // else.
    auto damaged = store.compute_account_balance("acme", "1100", 2025, std::nullopt);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(storage_message(damaged.error()).rfind("Invalid amount in DB: ", 0), 0U) << damaged.error().to_string();
}

// A year is read from its first to its last transaction number; a booking of another
// year numbered in between (a late correction), an unposted one and another company's
// booking with the same number all stay out of the balance and the entries.
TEST(LedgerAccountStore, YearReadsLeaveOutOtherYearsNumberedInBetween) {
    StoreDb t;
    SqliteLedgerAccountStore store(t.pool);
    ASSERT_TRUE(store.insert_ledger_account(account("1100", "Bank", AccountType::Balance)).has_value());
    // In number order the years run 2024, 2025, 2024, 2025, 2025, 2023, so the range of 2025 (2 to
    // 5) encloses an entry of 2024 and that of 2024 (1 to 3) one of 2025. Nearly every amount has
    // its own decimal place, so a wrong total shows which line leaked in.
    t.add_transaction("acme", 1, 2024, 12);
    t.add_line("acme", 1, 1, "1100", "1.00", "Debit");
    t.add_transaction("acme", 2, 2025, 1);
    t.add_line("acme", 2, 1, "1100", "10.00", "Debit");
    t.add_line("acme", 2, 2, "1100", "0.50", "Credit");
    t.add_transaction("acme", 3, 2024, 12);
    t.add_line("acme", 3, 1, "1100", "100.00", "Debit");
    t.add_transaction("acme", 4, 2025, 2, /*posted=*/false);
    t.add_line("acme", 4, 1, "1100", "1000.00", "Debit");
    t.add_transaction("acme", 5, 2025, 2);
    t.add_line("acme", 5, 1, "1100", "10000.00", "Credit");
    // This line is in the same entry but on another account, so it must not offset the credit on
    // 1100.
    t.add_line("acme", 5, 2, "8000", "10000.00", "Debit");
    t.add_transaction("acme", 6, 2023, 1);
    t.add_line("acme", 6, 1, "1100", "0.01", "Debit");
    t.add_transaction("beta", 3, 2025, 1);
    t.add_line("beta", 3, 1, "1100", "5.00", "Debit");
    // Entry 5 is now dated before entry 2, which has 2025-01-15, so sorting by date and sorting by
    // number give different results.
    t.exec("UPDATE transactions SET date = '2025-01-10' WHERE company_id = 'acme' AND id = 5");

    struct Case {
        std::int32_t year;
        std::optional<std::uint8_t> up_to;
        const char* debit_credit_balance;
    };
    // For 2025 the credits are 0.50 + 10000.00 = 10000.50, and 10.00 less that is -9990.50. Up to
    // period 1 entry 5 drops out, leaving 10.00 - 0.50 = 9.50. For 2024 entries 1 and 3 give
    // 101.00. A year without entries gives zeros, not an error.
    const Case cases[] = {
        {2025, std::nullopt, "10.00|10000.50|-9990.50"},
        {2025, std::uint8_t{1}, "10.00|0.50|9.50"},
        {2024, std::nullopt, "101.00|0|101.00"},
        {2023, std::nullopt, "0.01|0|0.01"},
        {2022, std::nullopt, "0|0|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.year);
        auto b = store.compute_account_balance("acme", "1100", c.year, c.up_to);
        ASSERT_TRUE(b.has_value()) << b.error().to_string();
        EXPECT_EQ(b->debit.to_string() + "|" + b->credit.to_string() + "|" + b->balance.to_string(),
                  c.debit_credit_balance);
    }

    using Keys = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // Entry number and line number together identify a line within a company.
    auto keys = [](const AccountEntriesPage& page) {
        Keys out;
        for (const auto& e : page.items) out.emplace_back(e.transaction_id, e.line_nr);
        return out;
    };
    // Oldest date first, then by number and line.
    auto first = store.list_account_entries_page("acme", "1100", 2025, 1, 10);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    // Entry 5 leads because of its earlier date. Its second line is on 8000 and is missing here,
    // as is the unposted entry 4.
    EXPECT_EQ(keys(*first), (Keys{{5, 1}, {2, 1}, {2, 2}}));
    EXPECT_EQ(first->total, 3);
    const AccountEntry& e = first->items.front();
    // Joined into one string so that one check covers all the text fields. "Boeking" comes from
    // the entry and "regel" from the line; the amount keeps its stored scale.
    EXPECT_EQ(e.journal_id + "|" + e.date + "|" + e.tx_description + "|" + e.description + "|" + e.amount + "|" +
                  e.debit_credit,
              "MEMO|2025-01-10|Boeking|regel|10000.00|Credit");
    EXPECT_FALSE(e.relation_id.has_value());
    EXPECT_FALSE(e.doc_ref.has_value());

    // Page 2 with two per page skips the first two lines and holds just the third; the total still
    // counts all three.
    auto second = store.list_account_entries_page("acme", "1100", 2025, 2, 2);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(keys(*second), (Keys{{2, 2}}));
    EXPECT_EQ(second->total, 3);
    // Page 0 gives no items and no error, as in the account list.
    auto none = store.list_account_entries_page("acme", "1100", 2025, 0, 10);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->items.empty());
    EXPECT_EQ(none->total, 3);
    // Entries 1 and 3 share the date 2024-01-15, so the number decides. Both companies have an
    // entry 3, and each sees only its own.
    EXPECT_EQ(keys(store.list_account_entries_page("acme", "1100", 2024, 1, 10).value()), (Keys{{1, 1}, {3, 1}}));
    EXPECT_EQ(keys(store.list_account_entries_page("beta", "1100", 2025, 1, 10).value()), (Keys{{3, 1}}));
    EXPECT_EQ(store.list_account_entries_page("acme", "1100", 2022, 1, 10).value().total, 0);
}

TEST(VatCodeStore, RoundTripKeepsTheRateScaleAndListsByIdText) {
    StoreDb t;
    SqliteVatCodeStore store(t.pool);
    // The ids 9 and 10 sort differently as text and as numbers, and the two rates are written with
    // different scales.
    VatCode high{"acme", "9", "Hoog", *Decimal::parse("21.00"), "1500", std::nullopt};
    VatCode low{"acme", "10", "Laag", *Decimal::parse("9"), std::nullopt, "1510"};
    ASSERT_TRUE(store.insert_vat_code(high).has_value());
    ASSERT_TRUE(store.insert_vat_code(low).has_value());
    // Looks at the column itself: the rate must be stored as "21.00", not shortened to "21".
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM vat_codes WHERE id = '9' AND rate = '21.00'"), 1);

    auto read = store.fetch_vat_code("acme", "9");
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->rate.to_string(), "21.00");
    EXPECT_EQ((*read)->to_pay_account_id, "1500");
    EXPECT_FALSE((*read)->to_claim_account_id.has_value());
    EXPECT_FALSE(store.fetch_vat_code("acme", "nope")->has_value());

    auto list = store.list_vat_codes("acme");
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2U);
    // As text "10" comes before "9".
    EXPECT_EQ((*list)[0].id, "10");
    EXPECT_EQ((*list)[1].id, "9");
    EXPECT_TRUE(store.list_vat_codes("beta")->empty());

    high.rate = *Decimal::parse("0.09");
    // The update must clear the stored account too, not keep the old value when none is given.
    high.to_pay_account_id.reset();
    ASSERT_TRUE(store.update_vat_code(high).has_value());
    read = store.fetch_vat_code("acme", "9");
    EXPECT_EQ((*read)->rate.to_string(), "0.09");
    EXPECT_FALSE((*read)->to_pay_account_id.has_value());

    // Updating or deleting an unknown code succeeds without effect; the count at the end of the
    // test would show a row added by this update.
    EXPECT_TRUE(store.update_vat_code(VatCode{"acme", "nope", "x", {}, {}, {}}).has_value());
    EXPECT_TRUE(store.delete_vat_code("acme", "nope").has_value());
    EXPECT_FALSE(store.insert_vat_code(low).has_value());  // duplicate key

    // Deleting a code removes its rate history.
    t.exec(
        "INSERT INTO vat_rate_periods (company_id, vat_code_id, rate, valid_from) VALUES ('acme', '9', '6', "
        "'2019-01-01')");
    ASSERT_TRUE(store.delete_vat_code("acme", "9").has_value());
    // The rate period was the only one in the table, so a count over all companies is enough.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM vat_rate_periods"), 0);
    // The code "10" is left: the delete touched nothing but its own code.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM vat_codes WHERE company_id = 'acme'"), 1);
}

TEST(VatCodeStore, UnreadableStoredRateFailsFetchAndList) {
    StoreDb t;
    SqliteVatCodeStore store(t.pool);
    // A plain insert is enough here, because the schema accepts any text as a rate, unlike the
    // account type.
    t.exec(
        "INSERT INTO vat_codes (company_id, id, description, rate) VALUES ('acme', '1', 'ok', '21'), "
        "('acme', '2', 'kapot', 'abc')");
    auto one = store.fetch_vat_code("acme", "2");
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(storage_message(one.error()).rfind("Invalid rate: ", 0), 0U) << one.error().to_string();
    // Something must follow the prefix, so that the message also tells why the rate could not be
    // read.
    EXPECT_GT(storage_message(one.error()).size(), std::string("Invalid rate: ").size());
    // Code 1 is readable, but one bad rate fails the whole list, so that no code goes missing
    // unnoticed.
    auto list = store.list_vat_codes("acme");
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(storage_message(list.error()).rfind("Invalid rate: ", 0), 0U);
}
