// Relations and their bank accounts in the SQLite store.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ledger_store_fixture.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

using namespace vorandel;
using namespace vorandel::storage;
using ledger_store_testing::StoreDb;

namespace {

// Builds a relation of acme with a street address and no postal address or bank accounts. A test
// that needs another company overwrites company_id afterwards.
Relation relation(std::string id, std::string name, std::string city = "Utrecht") {
    Relation r;
    r.company_id = "acme";
    r.id = std::move(id);
    r.name = std::move(name);
    r.tax_registration_country = "NL";
    r.street_address = Address{"Dorpsstraat 1", std::move(city), "1234 AB", "NL"};
    return r;
}

// The order of the relations is kept, so comparing the result also checks the sorting.
std::vector<std::string> ids(const std::vector<Relation>& relations) {
    std::vector<std::string> out;
    for (const auto& r : relations) out.push_back(r.id);
    return out;
}

// The bank accounts sorted by number (the store gives them in the database's order).
std::string accounts_of(const Relation& r) {
    std::vector<std::string> parts;
    // Each account becomes number/bank with a space after it, and a missing bank shows as "-". The
    // expected texts therefore end in a space, as in "NL10/- ".
    for (const auto& a : r.bank_accounts) parts.push_back(a.account_nr + "/" + a.bank_id.value_or("-") + " ");
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
}

}  // namespace

TEST(RelationStore, RoundTripWithBankAccountsAndPostalAddress) {
    StoreDb t;
    SqliteRelationStore store(t.pool);

    Relation full = relation("K-001", "Jansen BV");
    full.contact = "Piet";
    full.telephone = "030-1234567";
    full.email = "info@jansen.example";
    full.commerce_nr = "12345678";
    full.tax_ident = "NL001234567B01";
    full.postal_address = Address{"Postbus 12", "", "1200 AA", "NL"};  // an empty city stays empty
    // One account has a bank_id and one has none, so both forms go through the round trip.
    full.bank_accounts = {BankAccount{"NL91ABNA0417164300", "ABNANL2A"}, BankAccount{"NL20INGB0001234567", {}}};
    ASSERT_TRUE(store.insert_relation_with_bank_accounts(full).has_value());

    auto read = store.fetch_relation("acme", "K-001");
    // The result has two layers: the outer one fails on a storage error, the inner one is empty
    // when there is no such relation. The message tells which of the two happened.
    ASSERT_TRUE(read.has_value() && read->has_value()) << (read ? "absent" : read.error().to_string());
    const Relation& r = **read;
    EXPECT_EQ(r.name, "Jansen BV");
    EXPECT_EQ(r.contact, "Piet");
    EXPECT_EQ(r.telephone, "030-1234567");
    // Fields that were never set come back without a value, not as empty texts.
    EXPECT_FALSE(r.fax.has_value());
    EXPECT_FALSE(r.website.has_value());
    EXPECT_EQ(r.email, "info@jansen.example");
    EXPECT_EQ(r.commerce_nr, "12345678");
    EXPECT_EQ(r.tax_ident, "NL001234567B01");
    EXPECT_EQ(r.tax_registration_country, "NL");
    EXPECT_EQ(r.street_address.street, "Dorpsstraat 1");
    EXPECT_EQ(r.street_address.postal_code, "1234 AB");
    ASSERT_TRUE(r.postal_address.has_value());
    EXPECT_EQ(r.postal_address->street, "Postbus 12");
    EXPECT_EQ(r.postal_address->city, "");
    EXPECT_EQ(r.postal_address->postal_code, "1200 AA");
    // NL20 comes first although it was inserted second, because accounts_of sorts.
    EXPECT_EQ(accounts_of(r), "NL20INGB0001234567/- NL91ABNA0417164300/ABNANL2A ");

    ASSERT_TRUE(store.insert_relation_with_bank_accounts(relation("K-002", "Zonder post")).has_value());
    EXPECT_FALSE((*store.fetch_relation("acme", "K-002"))->postal_address.has_value());
    // A postal street of NULL means no postal address, whatever the other postal columns hold.
    t.exec("UPDATE relations SET postal_address_city = 'Zeist' WHERE id = 'K-002'");
    EXPECT_FALSE((*store.fetch_relation("acme", "K-002"))->postal_address.has_value());
    // A postal street with NULL parts reads those parts as empty texts.
    t.exec("UPDATE relations SET postal_address_street = 'Postbus 1', postal_address_city = NULL WHERE id = 'K-002'");
    auto partial = store.fetch_relation("acme", "K-002");
    ASSERT_TRUE((*partial)->postal_address.has_value());
    EXPECT_EQ((*partial)->postal_address->city, "");
    // The update did not touch the country, which stays as the insert without a postal address
    // left it and reads as empty too.
    EXPECT_EQ((*partial)->postal_address->country, "");

    // A relation that is not found is a successful read with an empty optional. An id of another
    // company counts as not found.
    EXPECT_FALSE(store.fetch_relation("acme", "K-999")->has_value());
    EXPECT_FALSE(store.fetch_relation("beta", "K-001")->has_value());
    EXPECT_TRUE(store.relation_exists("acme", "K-001").value());
    // Ids are compared with case: k-001 is not K-001.
    EXPECT_FALSE(store.relation_exists("acme", "k-001").value());
}

TEST(RelationStore, ReplaceRewritesTheRowAndItsBankAccountsAsOne) {
    StoreDb t;
    SqliteRelationStore store(t.pool);
    Relation r = relation("R1", "Oud");
    // The first version has a postal address and two accounts, so the replacement has something to
    // take away.
    r.postal_address = Address{"Postbus 1", "Ede", "6710 AA", "NL"};
    r.bank_accounts = {BankAccount{"NL01", {}}, BankAccount{"NL02", {}}};
    ASSERT_TRUE(store.insert_relation_with_bank_accounts(r).has_value());

    r.name = "Nieuw";
    // Without a postal address in the new value, the stored one must be cleared and not left
    // standing.
    r.postal_address.reset();
    r.bank_accounts = {BankAccount{"NL03", "RABONL2U"}};
    ASSERT_TRUE(store.replace_relation_with_bank_accounts(r).has_value());
    auto read = *store.fetch_relation("acme", "R1");
    EXPECT_EQ(read->name, "Nieuw");
    EXPECT_FALSE(read->postal_address.has_value());
    // The given list replaces the stored one as a whole: NL01 and NL02 are gone, not merged with
    // NL03.
    EXPECT_EQ(accounts_of(*read), "NL03/RABONL2U ");

    // An empty list is a real value here and removes the last account.
    r.bank_accounts.clear();
    ASSERT_TRUE(store.replace_relation_with_bank_accounts(r).has_value());
    EXPECT_TRUE((*store.fetch_relation("acme", "R1"))->bank_accounts.empty());

    // A failing bank account undoes the row change too.
    r.name = "Mislukt";
    // The same number twice in one relation breaks the unique key at the second account, after the
    // first could already have been written.
    r.bank_accounts = {BankAccount{"NL09", {}}, BankAccount{"NL09", {}}};
    auto dup = store.replace_relation_with_bank_accounts(r);
    ASSERT_FALSE(dup.has_value());
    EXPECT_NE(dup.error().to_string().find("UNIQUE constraint failed"), std::string::npos) << dup.error().to_string();
    EXPECT_EQ((*store.fetch_relation("acme", "R1"))->name, "Nieuw");
    // The relation had no accounts before the failed call, so 0 shows that the first NL09 was
    // undone as well.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM relation_bank_accounts"), 0);

    // Replacing a missing relation: no row, and bank accounts are refused by the foreign key.
    Relation ghost = relation("GHOST", "x");
    // Replacing does not insert: with no matching row and no accounts the call succeeds and
    // changes nothing, as the last check of this test confirms.
    EXPECT_TRUE(store.replace_relation_with_bank_accounts(ghost).has_value());
    ghost.bank_accounts = {BankAccount{"NL05", {}}};
    auto fk = store.replace_relation_with_bank_accounts(ghost);
    ASSERT_FALSE(fk.has_value());
    EXPECT_NE(fk.error().to_string().find("FOREIGN KEY constraint failed"), std::string::npos);
    EXPECT_FALSE(store.relation_exists("acme", "GHOST").value());
}

TEST(RelationStore, FailedInsertLeavesNothingBehind) {
    StoreDb t;
    SqliteRelationStore store(t.pool);
    Relation r = relation("R1", "Dubbel");
    // The two accounts differ in bank but not in number. The refusal shows that the bank is not
    // part of the unique key.
    r.bank_accounts = {BankAccount{"NL01", {}}, BankAccount{"NL01", "X"}};
    auto dup = store.insert_relation_with_bank_accounts(r);
    ASSERT_FALSE(dup.has_value());
    EXPECT_NE(dup.error().to_string().find("UNIQUE constraint failed: relation_bank_accounts"), std::string::npos)
        << dup.error().to_string();
    // Counts cannot be negative, so a sum of 0 means that both tables are empty.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM relations") + t.scalar("SELECT COUNT(*) FROM relation_bank_accounts"), 0);

    Relation orphan = relation("R2", "Spook");
    orphan.company_id = "ghost";
    auto bad = store.insert_relation_with_bank_accounts(orphan);
    ASSERT_FALSE(bad.has_value());
    // Position 0 means that the text starts with this prefix, so the refusal is reported as a
    // storage error and not as a validation error.
    EXPECT_EQ(bad.error().to_string().find("Storage error: "), 0U);
    EXPECT_NE(bad.error().to_string().find("company_id does not reference an existing company"), std::string::npos);
}

TEST(RelationStore, ListSortsSearchesAndPagesWithBankAccounts) {
    StoreDb t;
    SqliteRelationStore store(t.pool);
    Relation a = relation("A1", "Jansen", "Zwolle");
    a.bank_accounts = {BankAccount{"NL10", {}}};
    Relation b = relation("B2", "JANSEN BV", "Amersfoort");
    b.email = "b@example.nl";
    // This relation matches "jan" by its id alone, since its name does not contain it.
    Relation c = relation("C-jan", "Pietersen", "Breda");
    c.email = "a@example.nl";
    Relation d = relation("D4", "100% Hout", "Delft");
    for (const auto& r : {a, b, c, d}) ASSERT_TRUE(store.insert_relation_with_bank_accounts(r).has_value());
    // This id sorts before A1 and the name matches "jan", so a list that ignored the company would
    // show it first and count one too many.
    Relation other = relation("A0", "Jansen elders");
    other.company_id = "beta";
    ASSERT_TRUE(store.insert_relation_with_bank_accounts(other).has_value());

    struct Case {
        const char* name;
        ListParams params;
        std::optional<std::string> search;
        std::vector<std::string> expected;
        // The number of matches before paging, so it can be larger than the expected page.
        std::int64_t total;
    };
    auto p = [](std::optional<std::string> by, std::optional<std::string> dir, std::uint32_t page = 1,
                std::uint32_t per_page = 50) {
        return ListParams{std::move(by), std::move(dir), page, per_page};
    };
    // By city the order is Amersfoort, Breda, Delft, Zwolle, so B2, C-jan, D4, A1. By name
    // descending "Jansen" comes before "JANSEN BV", as a small a has a higher byte value than a
    // capital A. An unknown sort name falls back to the id order. Page 2 with 3 per page skips
    // three rows and leaves D4.
    const std::vector<Case> cases = {
        {"default by id", p({}, {}), {}, {"A1", "B2", "C-jan", "D4"}, 4},
        {"city is the street-address city", p("city", {}), {}, {"B2", "C-jan", "D4", "A1"}, 4},
        {"column names are not accepted", p("street_address_city", {}), {}, {"A1", "B2", "C-jan", "D4"}, 4},
        {"DESC in capitals keeps ascending", p("city", "DESC"), {}, {"B2", "C-jan", "D4", "A1"}, 4},
        {"desc, by binary text order", p("name", "desc"), {}, {"C-jan", "A1", "B2", "D4"}, 4},
        {"search name and id, ASCII case ignored", p({}, {}), "jan", {"A1", "B2", "C-jan"}, 3},
        {"percent is a wildcard", p({}, {}), "j%n", {"A1", "B2", "C-jan"}, 3},
        {"page 2 of 3 per page", p({}, {}, 2, 3), {}, {"D4"}, 4},
        {"page 0 wraps: empty with total", p({}, {}, 0, 50), {}, {}, 4},
        {"per_page 0", p({}, {}, 1, 0), "jan", {}, 3},
    };
    for (const auto& tc : cases) {
        auto page = store.list_relations_page("acme", tc.params, tc.search);
        ASSERT_TRUE(page.has_value()) << tc.name << ": " << page.error().to_string();
        EXPECT_EQ(ids(page->items), tc.expected) << tc.name;
        EXPECT_EQ(page->total, tc.total) << tc.name;
        // The page and page size come back as they were asked for, even when they are 0.
        EXPECT_EQ(page->page, tc.params.page) << tc.name;
        EXPECT_EQ(page->per_page, tc.params.per_page) << tc.name;
    }
    auto page = store.list_relations_page("acme", p({}, {}), std::nullopt);
    // A1 has one account and B2 none, so this checks that accounts land on the relation they
    // belong to.
    EXPECT_EQ(accounts_of(page->items.at(0)), "NL10/- ");
    EXPECT_TRUE(page->items.at(1).bank_accounts.empty());
}

TEST(RelationStore, DeleteRefusedWhileLinesReferToTheRelation) {
    StoreDb t;
    SqliteRelationStore store(t.pool);
    Relation used = relation("R1", "In gebruik");
    Relation unused = relation("R2", "Vrij");
    // The unused relation has a bank account, so its delete must deal with that row as well.
    unused.bank_accounts = {BankAccount{"NL01", {}}};
    ASSERT_TRUE(store.insert_relation_with_bank_accounts(used).has_value());
    ASSERT_TRUE(store.insert_relation_with_bank_accounts(unused).has_value());
    t.add_transaction("acme", 1);
    // The relation is passed as SQL text, so it carries its own single quotes.
    t.add_line("acme", 1, 1, "1300", "50.00", "Debit", "'R1'");
    t.add_transaction("beta", 1);
    // The line names R2, which exists only in acme. It must not block the delete there, because
    // use is counted per company.
    t.add_line("beta", 1, 1, "1300", "50.00", "Debit", "'R2'");  // another company's line

    auto refused = store.delete_relation_if_unused("acme", "R1");
    ASSERT_FALSE(refused.has_value());
    // The message gives the number of lines that refer to the relation, here the one Debit line
    // above.
    EXPECT_EQ(refused.error().to_string(),
              "Validation error: Cannot delete relation 'R1': 1 transaction lines reference it");
    EXPECT_TRUE(store.relation_exists("acme", "R1").value());

    ASSERT_TRUE(store.delete_relation_if_unused("acme", "R2").has_value());
    EXPECT_FALSE(store.relation_exists("acme", "R2").value());
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM relation_bank_accounts"), 0);
    // Deleting a relation that does not exist is no error.
    EXPECT_TRUE(store.delete_relation_if_unused("acme", "missing").has_value());
}
