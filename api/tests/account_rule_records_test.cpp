// The account-rule records, the scope check and the built-in default rules.

#include <gtest/gtest.h>

#include <set>

#include "vorandel/api/chart/account_rules.hpp"

using namespace vorandel;
using namespace vorandel::api::chart;

TEST(AccountRuleRecords, ReadDefaultsAndWriteInFieldOrder) {
    // Decoding accepts a null id as unset and passes over the unknown key x; account_type and
    // priority are absent here, so both must come from their defaults.
    auto s = json::decode_text<SuggestionRuleDto>(R"({"scope":"global","prefix":"10","section_label":"L","id":null,"x":1})");
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->account_type, "any");
    EXPECT_EQ(s->priority, 0);
    // The dump is compared as text, so key order counts too. An unset id is still written as null,
    // while unset company_id and notes are left out altogether.
    EXPECT_EQ(to_json(*s).dump(), R"({"id":null,"scope":"global","prefix":"10","account_type":"any","section_label":"L","priority":0})");
    s->id = 5;
    s->company_id = "acme";
    s->notes = "n";
    // Once set, company_id appears between scope and prefix and notes comes last, so an optional
    // field keeps its fixed place rather than being appended.
    EXPECT_EQ(to_json(*s).dump(),
              R"({"id":5,"scope":"global","company_id":"acme","prefix":"10","account_type":"any","section_label":"L","priority":0,"notes":"n"})");

    auto e = json::decode_text<ExclusionRuleDto>(R"({"scope":"company","match_type":"Prefix","pattern":"9"})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->target_scope, "pl_all");
    EXPECT_EQ(e->match_type, "Prefix");  // values are checked by the routes and the tables

    // Each text breaks one rule of the reader. The null case differs from the null id accepted
    // above: a field with a default may be left out, but may not be null.
    const std::vector<std::string> refused = {
        R"({"scope":"global","prefix":"10"})",                                          // no section_label
        R"({"scope":"global","prefix":"10","section_label":"L","priority":1.5})",       // fraction
        R"({"scope":"global","prefix":"10","section_label":"L","account_type":null})",  // null for a defaulted field
        R"({"scope":"global","scope":"company","prefix":"10","section_label":"L"})",   // key twice
        R"({"scope":1,"prefix":"10","section_label":"L"})",                              // wrong type
    };
    for (const auto& text : refused) EXPECT_FALSE(json::decode_text<SuggestionRuleDto>(text)) << text;

    auto copy = json::decode_text<RuleCopyBody>(R"({"source_company_id":"a","target_company_id":"b"})");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->kinds, (std::vector<std::string>{"suggestion", "exclusion"}));
    EXPECT_TRUE(copy->rule_ids.empty());
    // An explicit empty list stays empty and does not turn into the default pair, so a caller can
    // tell "no kinds" from "kinds not mentioned".
    auto none = json::decode_text<RuleCopyBody>(R"({"source_company_id":"a","target_company_id":"b","kinds":[]})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->kinds.empty());

    // The nested rule goes through the same reader, null id included. Without a mode the import
    // merges, and an absent exclusions list reads as empty.
    auto import = json::decode_text<ImportBody>(R"({"data":{"version":1,"suggestions":[{"id":null,"scope":"global","prefix":"1","section_label":"L"}]}})");
    ASSERT_TRUE(import) << import.error().to_string();
    EXPECT_EQ(import->mode, "merge");
    EXPECT_EQ(import->data.suggestions.size(), 1U);
    EXPECT_TRUE(import->data.exclusions.empty());
    // The data member has no default, so a body with just a mode is refused.
    EXPECT_FALSE(json::decode_text<ImportBody>(R"({"mode":"replace"})"));
}

TEST(AccountRuleRecords, ScopeCheck) {
    struct Case {
        std::string scope;
        std::optional<std::string> company;
        // Left empty when the pair must be accepted; otherwise the exact message expected.
        std::optional<std::string> error;
    };
    const std::string bad_scope = "scope moet 'global' of 'company' zijn";
    const std::string needs_company = "scope='company' vereist company_id";
    // The scope is matched exactly, without trimming or case folding. A bad scope is refused even
    // with a company present. For the company scope an empty id counts as missing, but a single
    // blank counts as given.
    const std::vector<Case> cases = {
        {"global", std::nullopt, std::nullopt},  {"global", "acme", std::nullopt},
        {"company", "acme", std::nullopt},       {"company", " ", std::nullopt},
        {"company", std::nullopt, needs_company}, {"company", "", needs_company},
        {"Global", std::nullopt, bad_scope},     {" global", "acme", bad_scope},
        {"", "acme", bad_scope},                 {"COMPANY", "acme", bad_scope},
    };
    for (const auto& c : cases) {
        auto r = validate_rule_scope(c.scope, c.company);
        if (!c.error) {
            EXPECT_TRUE(r) << '"' << c.scope << '"';
        } else {
            // The error may be read only from a failed result, so these two checks stop the test
            // instead of continuing.
            ASSERT_FALSE(r) << '"' << c.scope << '"';
            ASSERT_TRUE(r.error().is<error_case::Validation>());
            EXPECT_EQ(r.error().get<error_case::Validation>()->message, *c.error);
        }
    }
}

TEST(AccountRuleRecords, KindsPlaceholdersAndDefaults) {
    // The lookup returns the address of the shared kind object, so the pointers themselves are
    // compared; an unknown name gives a null pointer.
    EXPECT_EQ(rule_kind_from("suggestion"), &kSuggestionKind);
    EXPECT_EQ(rule_kind_from("exclusion"), &kExclusionKind);
    EXPECT_EQ(rule_kind_from("Exclusion"), nullptr);
    EXPECT_EQ(rule_kind_from("suggestions"), nullptr);
    // Numbering starts at ?3, so n ids take ?3 up to ?(n + 2); three ids end at ?5. A statement
    // using this list has to bind its ids from 3 onwards.
    EXPECT_EQ(rule_id_placeholders(1), "?3");
    EXPECT_EQ(rule_id_placeholders(3), "?3, ?4, ?5");

    // The defaults: one rule per prefix, the fallback of "99" ranked lower; the restore
    // route (tested over HTTP) shows they equal the rows the schema seeds.
    std::set<std::string_view> prefixes;
    // The set drops repeats, so its size equals the table's only when no prefix occurs twice.
    for (const auto& d : DEFAULT_SUGGESTION_RULES) prefixes.insert(d.prefix);
    EXPECT_EQ(prefixes.size(), DEFAULT_SUGGESTION_RULES.size());
    EXPECT_EQ(DEFAULT_SUGGESTION_RULES.front().prefix, "00");
    EXPECT_EQ(DEFAULT_SUGGESTION_RULES.back().priority, 50);
    EXPECT_EQ(DEFAULT_SUGGESTION_RULES.back().notes, "Fallback");
    EXPECT_EQ(DEFAULT_EXCLUSION_RULES.front().pattern, "999");
    EXPECT_EQ(DEFAULT_EXCLUSION_RULES.front().target_scope, "all");
}
