#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "vorandel/import_export/bank/matcher.hpp"

using namespace vorandel;
using namespace vorandel::bank;

namespace {

Decimal dec(const char* s) { return Decimal::parse(s).value(); }

BankEntry entry(CreditDebit cd, const char* amount, std::optional<std::string> name = std::nullopt,
                std::optional<std::string> iban = std::nullopt, std::string description = {}) {
    BankEntry e;
    e.credit_debit = cd;
    e.amount = dec(amount);
    e.counterparty_name = std::move(name);
    e.counterparty_iban = std::move(iban);
    e.description = std::move(description);
    return e;
}

}  // namespace

TEST(BankMatcher, PatternModes) {
    struct Case { const char* mode; const char* pattern; const char* text; bool match; };
    const Case cases[] = {
        {"like", "%bakery smit%", "BAKERY SMIT 1234 AMSTERDAM", true},
        {"like", "NL%BANK%", "NL12BANK0123456789", true},
        {"like", "abonnement", "Abonnement", true},
        {"like", "abonnement", "abonnement juni", false},
        {"like", "ab%ba", "aba", false},
        {"like", "%koffie%", "Koffie automaat", true},
        {"like", "a_c", "abc", false},
        {"like", "", "anything", true},
        {"regex", "^nl\\d{2}bank", "NL12BANK0123456789", true},
        {"regex", "(?i)koffie", "KOFFIE", true},
        {"regex", "(", "(", false},
        {"regex", "^abc$", "xabc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_bank_rule_pattern(c.mode, c.pattern, c.text), c.match) << c.mode << " " << c.pattern;
    }
    EXPECT_FALSE(bank_regex_is_valid("("));
    EXPECT_TRUE(bank_regex_is_valid("(?i)abc"));
}

TEST(BankMatcher, RulesRelationsTemplatesAndDefaults) {
    BankMatchRule koffie;
    // GCC 12 false positive (-Wmaybe-uninitialized) on the std::string assignment inlined from its system header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    koffie.description_pattern = "%koffie%";
#pragma GCC diagnostic pop
    koffie.target_account_id = "4100";
    koffie.confidence_override = 0.8F;
    BankMatchRule credit_only;
    credit_only.direction = "credit";
    credit_only.target_account_id = "8000";
    BankMatchRule wrong_case;
    wrong_case.direction = "Any";
    wrong_case.target_account_id = "9999";
    BankMatchRule bounded;
    bounded.amount_min = dec("100");
    bounded.amount_max = dec("200.00");
    bounded.target_account_id = "4500";
    bounded.target_relation_id = "rel_rule";
    const std::vector<BankMatchRule> rules{wrong_case, koffie, credit_only, bounded};
    const std::vector<MatchRelation> relations{{"rel_empty", "", {}}, {"rel_acme", "Acme BV", {"NL02BANK0123456789"}}};
    const std::vector<MatchTemplate> templates{{"6100", "telecom", std::nullopt, std::nullopt, "rel_tel"}};

    std::vector<BankEntry> es{
        entry(CreditDebit::Debit, "12.50", std::nullopt, std::nullopt, "Koffie automaat"),  // rule
        entry(CreditDebit::Credit, "5.00"),                                                // credit rule
        entry(CreditDebit::Debit, "200.00", "ACME BV AMSTERDAM"),                          // bounded rule + name
        entry(CreditDebit::Debit, "200.01", "X", std::string("NL02BANK0123456789")),        // iban
        entry(CreditDebit::Debit, "1", "Telecom NL"),                                       // template
        entry(CreditDebit::Debit, "1", ""),                                                 // default, no relation
    };
    suggest_bank_entry_matches(es, relations, templates, rules, "47990", "80002");
    EXPECT_EQ(es[0].matched_account_id, "4100");
    EXPECT_FLOAT_EQ(es[0].match_confidence, 0.8F);
    EXPECT_EQ(es[1].matched_account_id, "8000");
    EXPECT_FLOAT_EQ(es[1].match_confidence, 0.95F);
    EXPECT_EQ(es[2].matched_account_id, "4500");
    EXPECT_EQ(es[2].matched_relation_id, "rel_rule");  // the rule's relation stays; name step skipped
    EXPECT_EQ(es[3].matched_relation_id, "rel_acme");
    EXPECT_EQ(es[3].matched_account_id, "47990");
    EXPECT_FLOAT_EQ(es[3].match_confidence, 0.9F);
    EXPECT_EQ(es[4].matched_account_id, "6100");
    EXPECT_EQ(es[4].matched_relation_id, "rel_tel");
    EXPECT_FLOAT_EQ(es[4].match_confidence, 0.7F);
    EXPECT_EQ(es[5].matched_account_id, "47990");
    EXPECT_FALSE(es[5].matched_relation_id.has_value());  // empty names match nothing
    EXPECT_FLOAT_EQ(es[5].match_confidence, 0.1F);
}

TEST(BankMatcher, NameMatchLowersRuleConfidence) {
    BankMatchRule all;
    all.target_account_id = "4000";
    std::vector<BankEntry> es{entry(CreditDebit::Debit, "1", "acme")};
    suggest_bank_entry_matches(es, {{"r1", "ACME BV", {}}}, {}, {all}, "47990", "80002");
    EXPECT_EQ(es[0].matched_relation_id, "r1");
    EXPECT_FLOAT_EQ(es[0].match_confidence, 0.6F);
}

// A line's counterparty name names the first relation, in the order given, whose name holds
// it or is held in it, in any case; a relation without a name is never named.
TEST(BankMatcher, NameNamesTheFirstRelationHoldingItOrHeldInIt) {
    const std::vector<MatchRelation> relations{{"r_none", "", {}},          {"r_smit", "Bakkerij Smit", {}},
                                               {"r_jan", "Jansen", {}},     {"r_jans", "Jansen & Zn", {}},
                                               {"r_bv", "Jansen BV", {}},   {"r_ab", "AB", {}},
                                               {"r_e", "\xC3\x89tienne", {}}};
    struct Case {
        const char* name;
        const char* relation;  // "-": none
    };
    const Case cases[] = {
        {"bakkerij smit", "r_smit"},            // the same name
        {"BAKKERIJ SMIT UTRECHT", "r_smit"},    // holds the name
        {"smit", "r_smit"},                     // held in it
        {"Jansen & Zn", "r_jan"},               // holds two names: the first comes first
        {"sen BV", "r_bv"},                     // held in the one name only
        {"jansen", "r_jan"},                    // held in three, the same as one: the first
        {"Firma Jansen BV", "r_jan"},           // holds two names: the first
        {"Kabel", "r_ab"},                      // holds a short name
        {"b", "r_smit"},                        // held in two names, first the one before
        {"\xC3\xA9TIENNE", "r_e"},               // lower case beyond ASCII
        {"Pieters", "-"},
    };
    for (const auto& c : cases) {
        std::vector<BankEntry> es{entry(CreditDebit::Debit, "1", c.name)};
        suggest_bank_entry_matches(es, relations, {}, {}, "47990", "80002");
        EXPECT_EQ(es[0].matched_relation_id.value_or("-"), c.relation) << c.name;
        if (es[0].matched_relation_id) {
            EXPECT_FLOAT_EQ(es[0].match_confidence, kConfidenceRelationName) << c.name;
        }
    }
}

// The same as comparing the line's name with every relation's name in turn, whatever the
// names: many short names of a few letters, so that names hold each other often.
TEST(BankMatcher, NameMatchAgreesWithComparingEveryRelation) {
    std::uint64_t state = 20250101;
    const auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    const auto word = [&](std::size_t longest) {
        std::string w(1 + next() % longest, 'a');
        for (char& c : w) c = static_cast<char>("abcAB "[next() % 6]);
        return w;
    };
    std::vector<MatchRelation> relations;
    for (int i = 0; i < 300; ++i) relations.push_back({"r" + std::to_string(i), i % 50 == 7 ? "" : word(7), {}});
    const auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (int round = 0; round < 400; ++round) {
        const std::string name = word(9);
        std::string expected = "-";
        for (const auto& r : relations) {
            const std::string a = lower(r.name);
            const std::string b = lower(name);
            if (!a.empty() && (a.find(b) != std::string::npos || b.find(a) != std::string::npos)) {
                expected = r.id;
                break;
            }
        }
        std::vector<BankEntry> es{entry(CreditDebit::Credit, "1", name)};
        suggest_bank_entry_matches(es, relations, {}, {}, "47990", "80002");
        ASSERT_EQ(es[0].matched_relation_id.value_or("-"), expected) << "'" << name << "'";
    }
}

TEST(BankMatcher, OpenItems) {
    const std::vector<MatchOpenItem> items{{"r1", "2024-001", dec("121.00")}, {"r1", "2024-010", dec("121.00")},
                                           {"r2", "2024-099", dec("50.00")}, {"r3", "F3", dec("120.995")}};
    std::vector<BankEntry> es(5);
    for (auto& e : es) e.amount = dec("121.00");
    es[0].matched_relation_id = "r1";
    es[0].description = "betaling 2024-001";
    es[1].matched_relation_id = "r1";
    es[1].description = "2024-001 en 2024-010";
    es[2].matched_relation_id = "r3";
    es[3].description = "2024-099";  // no relation
    es[4].matched_relation_id = "r2";
    match_entries_to_open_items(es, items);
    EXPECT_EQ(es[0].matched_invoice_ref, "2024-001");
    EXPECT_EQ(es[0].match_open_item_reason, "Factuur 2024-001 in omschrijving");
    EXPECT_FLOAT_EQ(es[0].match_confidence, 0.95F);
    EXPECT_FALSE(es[1].matched_invoice_ref.has_value());
    EXPECT_EQ(es[1].match_open_item_reason,
              "Meerdere openstaande posten met bedrag 121.00 \xE2\x80\x94 handmatig kiezen");
    EXPECT_FLOAT_EQ(es[1].match_confidence, 0.0F);
    EXPECT_EQ(es[2].matched_invoice_ref, "F3");
    EXPECT_EQ(es[2].match_open_item_reason, "Exacte bedrag-match op factuur F3");
    EXPECT_FLOAT_EQ(es[2].match_confidence, 0.85F);
    EXPECT_FALSE(es[3].matched_invoice_ref.has_value());
    EXPECT_FALSE(es[4].match_open_item_reason.has_value());
}

// A payment reference names the open item that carries it as its invoice reference (in any
// case, with or without the blanks it is grouped with): of the line's relation, or, where no
// relation was found, of any relation, which the line then takes.
TEST(BankMatcher, PaymentReferenceNamesItsInvoice) {
    const std::vector<MatchOpenItem> items{{"r1", "1234567890123456", dec("1210.00")},
                                           {"r2", "RF18539007547034", dec("80.00")},
                                           {"r2", "2024-061", dec("99.00")},
                                           {"r3", "DUBBEL", dec("5.00")},
                                           {"r4", "dubbel", dec("6.00")}};
    struct Case {
        const char* relation;  // found before, or "" for none
        const char* reference;
        const char* description;
        const char* read;  // relation | invoice | reason
    };
    const Case cases[] = {
        {"", "1234 5678 9012 3456", "", "r1 | 1234567890123456 | Betalingskenmerk van factuur 1234567890123456"},
        {"r2", "rf18 5390 0754 7034", "Factuur maart", "r2 | RF18539007547034 | Betalingskenmerk van factuur RF18539007547034"},
        // Another relation's item is not this line's.
        {"r2", "1234567890123456", "", "r2 | - | -"},
        // Two items carry it: the reference decides nothing.
        {"", "dubbel", "", "- | - | -"},
        // Without a reference the description still names the invoice.
        {"r2", "", "betaling 2024-061", "r2 | 2024-061 | Factuur 2024-061 in omschrijving"},
    };
    for (const auto& c : cases) {
        std::vector<BankEntry> es{entry(CreditDebit::Credit, "1.00", std::nullopt, std::nullopt, c.description)};
        if (*c.relation != '\0') es[0].matched_relation_id = c.relation;
        if (*c.reference != '\0') es[0].reference = c.reference;
        match_entries_to_open_items(es, items);
        EXPECT_EQ(es[0].matched_relation_id.value_or("-") + " | " + es[0].matched_invoice_ref.value_or("-") + " | " +
                      es[0].match_open_item_reason.value_or("-"),
                  c.read)
            << c.reference;
        if (es[0].matched_invoice_ref) {
            EXPECT_FLOAT_EQ(es[0].match_confidence, 0.95F);
        }
    }
}
