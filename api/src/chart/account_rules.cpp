/*
 * Keeps account suggestion and exclusion rules in two SQLite tables and converts them between
 * JSON, rule structs and rows. A rule is either global or owned by one company, and most
 * statements here are filtered on that split. Request bodies are decoded into structs, whose
 * values are bound as numbered parameters; rows come back through strict column readers that turn
 * a bad column into a storage error. Paired functions for the two kinds share templates and
 * helpers, so SQL text, parameter numbers and binding order have to change together. Work that
 * needs several statements runs in one transaction, while single statements use a plain
 * connection.
 */
#include "vorandel/api/chart/account_rules.hpp"
#include "vorandel/storage/binding.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <utility>

namespace vorandel::api::chart {
namespace {

using OrderedJson = nlohmann::ordered_json;

// A column that the schema declares NOT NULL TEXT, read strictly.
Result<std::string> text_column(SQLite::Statement& q, const char* name) {
    const auto col = q.getColumn(name);
    if (col.isNull()) return fail(CoreError::storage(std::string("NULL in column ") + name));
    return col.getString();
}

// For columns where NULL is a legal value, such as company_id on a global rule. NULL becomes an
// empty optional instead of the error that text_column gives.
std::optional<std::string> opt_text_column(SQLite::Statement& q, const char* name) {
    const auto col = q.getColumn(name);
    if (col.isNull()) return std::nullopt;
    return col.getString();
}

Result<std::int64_t> int_column(SQLite::Statement& q, const char* name) {
    const auto col = q.getColumn(name);
    // The check is on the stored type, not on whether the value could be converted: SQLite may
    // hold text in an integer column, and getInt64 would quietly turn such text or a NULL into a
    // number. NULL is refused here too.
    if (!col.isInteger()) return fail(CoreError::storage(std::string("column ") + name + " is not an integer"));
    return col.getInt64();
}

// For SELECT COUNT(*) without GROUP BY, which yields exactly one row even when nothing matches.
// That is why the result of executeStep is not looked at.
std::int64_t count_of(SQLite::Statement& q) {
    q.executeStep();
    return q.getColumn(0).getInt64();
}

}  // namespace

// An id in the input is accepted so that exported or listed rules can be read back, but the
// inserts in this file do not bind it; the database assigns a new one. A rule without account_type
// gets "any", and one without priority gets 0.
json::Status decode_record(json::Reader& r, SuggestionRuleDto& out) {
    return json::RecordDecoder(r, "SuggestionRuleDto")
        .optional("id", out.id)
        .required("scope", out.scope)
        .optional("company_id", out.company_id)
        .required("prefix", out.prefix)
        .with_default("account_type", out.account_type, std::string("any"))
        .required("section_label", out.section_label)
        .with_default("priority", out.priority, std::int64_t{0})
        .optional("notes", out.notes)
        .run();
}

// Same shape as the suggestion decoder. Leaving out target_scope gives "pl_all", the value the
// keyword rows in DEFAULT_EXCLUSION_RULES also carry.
json::Status decode_record(json::Reader& r, ExclusionRuleDto& out) {
    return json::RecordDecoder(r, "ExclusionRuleDto")
        .optional("id", out.id)
        .required("scope", out.scope)
        .optional("company_id", out.company_id)
        .required("match_type", out.match_type)
        .required("pattern", out.pattern)
        .with_default("target_scope", out.target_scope, std::string("pl_all"))
        .optional("notes", out.notes)
        .run();
}

// The ordered JSON type keeps keys in the order they are assigned, so moving these lines changes
// the output. The id key is written even without a value, as null, while company_id and notes are
// left out when empty. Exported rules, which are read without an id, therefore show "id": null.
OrderedJson to_json(const SuggestionRuleDto& v) {
    OrderedJson o = OrderedJson::object();
    o["id"] = v.id ? OrderedJson(*v.id) : OrderedJson(nullptr);
    o["scope"] = v.scope;
    if (v.company_id) o["company_id"] = *v.company_id;
    o["prefix"] = v.prefix;
    o["account_type"] = v.account_type;
    o["section_label"] = v.section_label;
    o["priority"] = v.priority;
    if (v.notes) o["notes"] = *v.notes;
    return o;
}

// Follows the same convention as the suggestion version: a null id is written, an empty company_id
// or notes is omitted.
OrderedJson to_json(const ExclusionRuleDto& v) {
    OrderedJson o = OrderedJson::object();
    o["id"] = v.id ? OrderedJson(*v.id) : OrderedJson(nullptr);
    o["scope"] = v.scope;
    if (v.company_id) o["company_id"] = *v.company_id;
    o["match_type"] = v.match_type;
    o["pattern"] = v.pattern;
    o["target_scope"] = v.target_scope;
    if (v.notes) o["notes"] = *v.notes;
    return o;
}

// Either list may be absent and then counts as empty, so a body can carry one kind of rule. With
// replace set, import_rules still clears both kinds for the company.
json::Status decode_record(json::Reader& r, ImportData& out) {
    return json::RecordDecoder(r, "ImportData")
        .with_default("suggestions", out.suggestions, std::vector<SuggestionRuleDto>{})
        .with_default("exclusions", out.exclusions, std::vector<ExclusionRuleDto>{})
        .run();
}

// The mode stays a plain string here and is not checked against known values; import_rules takes a
// bool, so the caller has to translate it.
json::Status decode_record(json::Reader& r, ImportBody& out) {
    return json::RecordDecoder(r, "ImportBody")
        .optional("company_id", out.company_id)
        .with_default("mode", out.mode, std::string("merge"))
        .required("data", out.data)
        .run();
}

std::vector<std::string> default_copy_kinds() { return {"suggestion", "exclusion"}; }

// An absent rule_ids becomes an empty list, which copy_company_rules reads as "no id filter", not
// as "copy nothing". An absent kinds list selects both kinds.
json::Status decode_record(json::Reader& r, RuleCopyBody& out) {
    return json::RecordDecoder(r, "CopyBody")
        .required("source_company_id", out.source_company_id)
        .required("target_company_id", out.target_company_id)
        .with_default("rule_ids", out.rule_ids, std::vector<std::int64_t>{})
        .with_default("kinds", out.kinds, default_copy_kinds())
        .run();
}

// Checks the pair, not just the word: 'company' needs a company_id that is present and not empty,
// while 'global' passes whether or not one is given. The insert and overwrite functions below bind
// scope and company_id as they get them and do not call this check.
Result<void> validate_rule_scope(std::string_view scope, const std::optional<std::string>& company_id) {
    if (scope == "company") {
        if (company_id && !company_id->empty()) return {};
        return fail(CoreError::validation("scope='company' vereist company_id"));
    }
    if (scope == "global") return {};
    return fail(CoreError::validation("scope moet 'global' of 'company' zijn"));
}

// Returns the address of the shared constant, not a copy, and nullptr for an unknown name. The
// address matters: copy_rules_between_companies compares it with &kSuggestionKind to choose which
// count to fill.
const RuleKind* rule_kind_from(std::string_view name) {
    if (name == kSuggestionKind.name) return &kSuggestionKind;
    if (name == kExclusionKind.name) return &kExclusionKind;
    return nullptr;
}

// Numbering starts at 3 because ?1 and ?2 hold the source and target company in
// copy_company_rules. For n = 3 the result is "?3, ?4, ?5"; for n = 0 it is empty.
std::string rule_id_placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ", ";
        out += "?" + std::to_string(i + 3);
    }
    return out;
}

// Copies inside the database with INSERT ... SELECT, so no rule passes through a struct. The same
// kind.columns text serves both the insert list and the select list, which keeps values and
// columns aligned; scope and company_id are supplied separately and must not be in it. Returns the
// number of rows inserted.
Result<std::uint64_t> copy_company_rules(SQLite::Database& db, const RuleKind& kind, const std::string& source_company,
                                         const std::string& target_company, const std::vector<std::int64_t>& ids) {
    // Table and column names come from the fixed kind; request values are bound only.
    std::string sql = "INSERT INTO " + std::string(kind.table) + " (scope, company_id, " + std::string(kind.columns) +
                      ") SELECT 'company', ?2, " + std::string(kind.columns) + " FROM " + std::string(kind.table) +
                      " WHERE scope='company' AND company_id = ?1";
    // Without ids, all rules of the source company are copied. With ids, the company condition
    // still applies, so an id that belongs to another company or to a global rule is skipped
    // without an error and just lowers the count.
    if (!ids.empty()) sql += " AND id IN (" + rule_id_placeholders(ids.size()) + ")";
    try {
        SQLite::Statement q(db, sql);
        q.bind(1, source_company);
        q.bind(2, target_company);
        // Mirrors the offset in rule_id_placeholders: ids[0] goes to ?3, ids[1] to ?4. Changing
        // one without the other binds ids to the wrong places.
        for (std::size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 3), ids[i]);
        return static_cast<std::uint64_t>(q.exec());
    } catch (const std::exception& e) {
        // Database exceptions are turned into an error result here, so the caller can test the
        // result like any other failure.
        return fail(storage::storage_error_from(e));
    }
}

// The array size is written out, so adding or removing a row means changing 35 as well: too many
// rows do not compile, and too few leave empty entries that restore_default_rules would try to
// insert. Prefix, account type and section label together identify a default. Changing one of
// those makes a later restore add a new row beside the old one. The "99" row has priority 50,
// where the others have 100.
const std::array<DefaultSuggestionRule, 35> DEFAULT_SUGGESTION_RULES = {{
    {"00", "Balance", "Materiele vaste activa", 100, "Vaste activa"},
    {"06", "Balance", "Eigen vermogen", 100, "Kapitaalrekeningen"},
    {"07", "Balance", "Voorzieningen", 100, "Voorzieningen"},
    {"08", "Balance", "Langlopende schulden", 100, "Langlopende schulden"},
    {"10", "Balance", "Liquide middelen", 100, "Kas"},
    {"11", "Balance", "Liquide middelen", 100, "Bank"},
    {"12", "Balance", "Overlopende activa", 100, "Overlopende activa"},
    {"13", "Balance", "Handelsdebiteuren", 100, "Debiteuren"},
    {"14", "Balance", "Voorraden", 100, "Voorraden"},
    {"15", "Balance", "Te vorderen Omzetbelasting", 100, "OB-rekeningen"},
    {"16", "Balance", "Handelscrediteuren", 100, "Crediteuren"},
    {"17", "Balance", "Overige schulden en overlopende passiva", 100, "Kortlopende schulden"},
    {"18", "Balance", "Overige schulden en overlopende passiva", 100, "Overige"},
    {"19", "Balance", "Overige schulden en overlopende passiva", 100, "Overige"},
    {"30", "Balance", "Voorraden", 100, "Voorraad goederen"},
    {"40", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"41", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop diensten"},
    {"42", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop materialen"},
    {"50", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"51", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"52", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoop"},
    {"70", "ProfitLoss", "Kostprijs van de omzet", 100, "Inkoopwaarde"},
    {"43", "ProfitLoss", "Huisvestingskosten", 100, "Huur, energie"},
    {"44", "ProfitLoss", "Administratie- en advieskosten", 100, "Accountant"},
    {"45", "ProfitLoss", "Kantoorkosten", 100, "Kantoor"},
    {"46", "ProfitLoss", "Vervoerskosten", 100, "Auto"},
    {"47", "ProfitLoss", "Verkoopkosten", 100, "Marketing"},
    {"48", "ProfitLoss", "Algemene kosten", 100, "Algemeen"},
    {"49", "ProfitLoss", "Afschrijvingen", 100, "Afschrijvingen"},
    {"80", "ProfitLoss", "Netto-omzet", 100, "Omzet"},
    {"90", "ProfitLoss", "Financiele baten", 100, "Rentebaten"},
    {"92", "ProfitLoss", "Financiele baten", 100, "Overige baten"},
    {"94", "ProfitLoss", "Financiele lasten", 100, "Rentelasten"},
    {"95", "ProfitLoss", "Financiele lasten", 100, "Overige lasten"},
    {"99", "ProfitLoss", "Algemene kosten", 50, "Fallback"},
}};

// Match type and pattern identify a default here; target scope and notes do not. A changed target
// scope therefore does not reach databases that already hold the rule, because
// restore_default_rules skips it.
const std::array<DefaultExclusionRule, 8> DEFAULT_EXCLUSION_RULES = {{
    {"prefix", "999", "all", "Technische/afsluitrekeningen"},
    {"keyword", "resultaat huidig", "pl_all", "Resultaat huidig boekjaar"},
    {"keyword", "resultaat vorige", "pl_all", "Resultaat vorige boekjaren"},
    {"keyword", "winst huidig", "pl_all", "Winst huidig boekjaar"},
    {"keyword", "winst vorige", "pl_all", "Winst vorige boekjaren"},
    {"keyword", "verlies huidig", "pl_all", "Verlies huidig boekjaar"},
    {"keyword", "verlies vorige", "pl_all", "Verlies vorige boekjaren"},
    {"keyword", "uitzoeken", "pl_all", "Uitzoeken (suspense)"},
}};

namespace {

// Priority and notes are left out of the comparison on purpose of identity: a global rule whose
// priority was edited still counts as present, so restore and import do not add a second one.
// Company rules with the same values do not count.
constexpr const char* kCountGlobalSuggestion =
    "SELECT COUNT(*) FROM account_suggestion_rules WHERE scope='global' AND prefix = ?1 AND account_type = ?2 "
    "AND section_label = ?3";
constexpr const char* kCountGlobalExclusion =
    "SELECT COUNT(*) FROM account_exclusion_rules WHERE scope='global' AND match_type = ?1 AND pattern = ?2";

bool global_suggestion_exists(SQLite::Database& db, std::string_view prefix, std::string_view account_type,
                              std::string_view section_label) {
    SQLite::Statement q(db, kCountGlobalSuggestion);
    // bind copies the text into the statement, so a temporary string is enough.
    q.bind(1, std::string(prefix));
    q.bind(2, std::string(account_type));
    q.bind(3, std::string(section_label));
    return count_of(q) > 0;
}

bool global_exclusion_exists(SQLite::Database& db, std::string_view match_type, std::string_view pattern) {
    SQLite::Statement q(db, kCountGlobalExclusion);
    q.bind(1, std::string(match_type));
    q.bind(2, std::string(pattern));
    return count_of(q) > 0;
}

}  // namespace

// Adds back the missing defaults and leaves existing global rules as they are, including edited
// priorities and notes. Running it again right away inserts nothing and returns zero for both
// counts. Company rules are not touched.
Result<RestoredCounts> restore_default_rules(storage::Pool& pool) {
    return storage::with_transaction<RestoredCounts>(pool, [](SQLite::Database& db) -> Result<RestoredCounts> {
        RestoredCounts counts;
        for (const auto& d : DEFAULT_SUGGESTION_RULES) {
            if (global_suggestion_exists(db, d.prefix, d.account_type, d.section_label)) continue;
            SQLite::Statement ins(db,
                                  "INSERT INTO account_suggestion_rules (scope, prefix, account_type, section_label, "
                                  "priority, notes) VALUES ('global', ?1, ?2, ?3, ?4, ?5)");
            ins.bind(1, std::string(d.prefix));
            ins.bind(2, std::string(d.account_type));
            ins.bind(3, std::string(d.section_label));
            ins.bind(4, d.priority);
            ins.bind(5, std::string(d.notes));
            ins.exec();
            ++counts.suggestions;
        }
        for (const auto& d : DEFAULT_EXCLUSION_RULES) {
            if (global_exclusion_exists(db, d.match_type, d.pattern)) continue;
            SQLite::Statement ins(db,
                                  "INSERT INTO account_exclusion_rules (scope, match_type, pattern, target_scope, "
                                  "notes) VALUES ('global', ?1, ?2, ?3, ?4)");
            ins.bind(1, std::string(d.match_type));
            ins.bind(2, std::string(d.pattern));
            ins.bind(3, std::string(d.target_scope));
            ins.bind(4, std::string(d.notes));
            ins.exec();
            ++counts.exclusions;
        }
        return counts;
    });
}

// Inserts the given rules and returns how many rows were added, not how many were offered: three
// suggestions of which one is a global rule already stored give a count of 2. Ids in the data are
// ignored.
Result<ImportedCounts> import_rules(storage::Pool& pool, const std::string& company, bool replace,
                                    const ImportData& data) {
    return storage::with_transaction<ImportedCounts>(pool, [&](SQLite::Database& db) -> Result<ImportedCounts> {
        // The deletes share the transaction with the inserts and must come before them, or they
        // would remove the company's freshly imported rules. Global rules survive a replace.
        if (replace) {
            SQLite::Statement del_s(db, "DELETE FROM account_suggestion_rules WHERE scope='company' AND company_id = ?1");
            del_s.bind(1, company);
            del_s.exec();
            SQLite::Statement del_e(db, "DELETE FROM account_exclusion_rules WHERE scope='company' AND company_id = ?1");
            del_e.bind(1, company);
            del_e.exec();
        }
        // Company rules always land in the company the import works on; any other
        // scope carries no company (an invalid scope is refused by the table).
        auto row_company = [&](const std::string& scope) -> std::optional<std::string> {
            if (scope == "company") return company;
            return std::nullopt;
        };

        ImportedCounts counts;
        for (const auto& s : data.suggestions) {
            // The lookup runs on the same connection as the inserts, so it also sees rows added
            // earlier in this loop; a global rule listed twice in the data is stored once. Company
            // rules skip this check and go straight to the insert.
            if (s.scope == "global" && global_suggestion_exists(db, s.prefix, s.account_type, s.section_label)) continue;
            SQLite::Statement ins(db,
                                  "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, "
                                  "section_label, priority, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
            ins.bind(1, s.scope);
            storage::bind_optional(ins, 2, row_company(s.scope));
            ins.bind(3, s.prefix);
            ins.bind(4, s.account_type);
            ins.bind(5, s.section_label);
            ins.bind(6, s.priority);
            storage::bind_optional(ins, 7, s.notes);
            ins.exec();
            ++counts.suggestions;
        }
        for (const auto& e : data.exclusions) {
            if (e.scope == "global" && global_exclusion_exists(db, e.match_type, e.pattern)) continue;
            SQLite::Statement ins(db,
                                  "INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, "
                                  "target_scope, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            ins.bind(1, e.scope);
            storage::bind_optional(ins, 2, row_company(e.scope));
            ins.bind(3, e.match_type);
            ins.bind(4, e.pattern);
            ins.bind(5, e.target_scope);
            storage::bind_optional(ins, 6, e.notes);
            ins.exec();
            ++counts.exclusions;
        }
        return counts;
    });
}

// The SELECT behind q must name its columns exactly as read here, since they are looked up by
// name. Pass with_id as true only if the SELECT includes id. The first unreadable column ends the
// conversion with its error, so a half-filled rule is not returned.
Result<SuggestionRuleDto> suggestion_rule_from_row(SQLite::Statement& q, bool with_id) {
    SuggestionRuleDto r;
    if (with_id) {
        auto id = int_column(q, "id");
        if (!id) return fail(id.error());
        r.id = *id;
    }
    auto scope = text_column(q, "scope");
    if (!scope) return fail(scope.error());
    auto prefix = text_column(q, "prefix");
    if (!prefix) return fail(prefix.error());
    auto account_type = text_column(q, "account_type");
    if (!account_type) return fail(account_type.error());
    auto section_label = text_column(q, "section_label");
    if (!section_label) return fail(section_label.error());
    auto priority = int_column(q, "priority");
    if (!priority) return fail(priority.error());
    r.scope = std::move(*scope);
    r.company_id = opt_text_column(q, "company_id");
    r.prefix = std::move(*prefix);
    r.account_type = std::move(*account_type);
    r.section_label = std::move(*section_label);
    r.priority = *priority;
    r.notes = opt_text_column(q, "notes");
    return r;
}

// Exclusion counterpart, with the same demands on column names and with_id. It has no integer
// column besides the optional id.
Result<ExclusionRuleDto> exclusion_rule_from_row(SQLite::Statement& q, bool with_id) {
    ExclusionRuleDto r;
    if (with_id) {
        auto id = int_column(q, "id");
        if (!id) return fail(id.error());
        r.id = *id;
    }
    auto scope = text_column(q, "scope");
    if (!scope) return fail(scope.error());
    auto match_type = text_column(q, "match_type");
    if (!match_type) return fail(match_type.error());
    auto pattern = text_column(q, "pattern");
    if (!pattern) return fail(pattern.error());
    auto target_scope = text_column(q, "target_scope");
    if (!target_scope) return fail(target_scope.error());
    r.scope = std::move(*scope);
    r.company_id = opt_text_column(q, "company_id");
    r.match_type = std::move(*match_type);
    r.pattern = std::move(*pattern);
    r.target_scope = std::move(*target_scope);
    r.notes = opt_text_column(q, "notes");
    return r;
}

// ---- single rules as stored ----
// Table and column names below are fixed in code; request values are bound only.

namespace {

// A rule's values as its insert and its overwrite bind them, ?1 onwards in column order.
void bind_rule_values(SQLite::Statement& q, const SuggestionRuleDto& rule) {
    // These seven positions must match the VALUES list in insert_suggestion_rule and the SET list
    // in overwrite_suggestion_rule. Adding a value also moves the first WHERE parameter there, now
    // 8.
    q.bind(1, rule.scope);
    storage::bind_optional(q, 2, rule.company_id);
    q.bind(3, rule.prefix);
    q.bind(4, rule.account_type);
    q.bind(5, rule.section_label);
    q.bind(6, rule.priority);
    storage::bind_optional(q, 7, rule.notes);
}
// Six values here, so the WHERE parameters in overwrite_exclusion_rule start at 7.
void bind_rule_values(SQLite::Statement& q, const ExclusionRuleDto& rule) {
    q.bind(1, rule.scope);
    storage::bind_optional(q, 2, rule.company_id);
    q.bind(3, rule.match_type);
    q.bind(4, rule.pattern);
    q.bind(5, rule.target_scope);
    storage::bind_optional(q, 6, rule.notes);
}

// Lets the templates below take either row converter as a plain function pointer, with the rule
// type fixing which one fits.
template <class Dto>
using RuleFromRow = Result<Dto> (*)(SQLite::Statement&, bool);

template <class Dto>
Result<std::vector<Dto>> read_rules(storage::Pool& pool, const std::string& sql, bool bind_company,
                                    const std::string& company, bool with_id, RuleFromRow<Dto> from_row) {
    return storage::with_connection<std::vector<Dto>>(pool, [&](SQLite::Database& db) -> Result<std::vector<Dto>> {
        SQLite::Statement q(db, sql);
        // Binding must be skipped when the SQL has no ?1, because SQLite reports an out-of-range
        // parameter as an error.
        if (bind_company) q.bind(1, company);
        std::vector<Dto> out;
        while (q.executeStep()) {
            auto rule = from_row(q, with_id);
            // One unreadable row fails the whole read; the rules collected so far are dropped
            // rather than returned as a partial list.
            if (!rule) return fail(rule.error());
            out.push_back(std::move(*rule));
        }
        return out;
    });
}

// Builds the listing query for one of three views: global rules, the company's own rules, or both.
// The combined view uses its own order, which starts with scope, so "company" rows sort before
// "global" ones. The column list must contain id, because rows are read with with_id set to true.
template <class Dto>
Result<std::vector<Dto>> rules_in_scope(storage::Pool& pool, const std::string& company, RuleListScope scope,
                                        const char* columns, const char* table, const char* order,
                                        const char* combined_order, RuleFromRow<Dto> from_row) {
    std::string sql = std::string("SELECT ") + columns + " FROM " + table;
    bool bind_company = true;
    if (scope == RuleListScope::Global) {
        sql += std::string(" WHERE scope='global' ORDER BY ") + order;
        bind_company = false;
    } else if (scope == RuleListScope::Company) {
        sql += std::string(" WHERE scope='company' AND company_id = ?1 ORDER BY ") + order;
    } else {
        sql += std::string(" WHERE scope='global' OR company_id = ?1 ORDER BY ") + combined_order;
    }
    return read_rules<Dto>(pool, sql, bind_company, company, true, from_row);
}

// The SQL must end in RETURNING with the id as its first column. Such a statement produces a row,
// so it is run with executeStep; exec is meant for statements without results. SQLite finishes the
// insert during that first step, before it hands back the row.
Result<std::int64_t> insert_returning_id(storage::Pool& pool, const char* sql,
                                         const std::function<void(SQLite::Statement&)>& bind) {
    return storage::with_connection<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        SQLite::Statement q(db, sql);
        bind(q);
        q.executeStep();
        return q.getColumn(0).getInt64();
    });
}

// The WHERE of every statement that reaches one rule for an edit.
std::string reach_clause(int first_index) {
    // Uses three consecutive parameters. For first_index 8 the id is ?8, the company ?9 and the
    // global switch ?10. A company rule matches through its owner; a global rule matches only when
    // the switch is bound to 1.
    return "id = ?" + std::to_string(first_index) + " AND ((scope = 'company' AND company_id = ?" +
           std::to_string(first_index + 1) + ") OR (scope = 'global' AND ?" + std::to_string(first_index + 2) +
           " = 1))";
}

// Must get the same first_index as the reach_clause in the statement, since it fills those three
// positions in that order.
void bind_reach(SQLite::Statement& q, int first_index, const RuleEdit& edit) {
    q.bind(first_index, edit.id);
    q.bind(first_index + 1, edit.company);
    q.bind(first_index + 2, edit.allow_global ? 1 : 0);
}

// Finds the rule the edit reaches and checks the right to change it; NotFound when
// there is none.
Result<void> check_reachable_rule(SQLite::Database& db, const RuleKind& kind, const RuleEdit& edit) {
    SQLite::Statement q(db, "SELECT scope FROM " + std::string(kind.table) + " WHERE " + reach_clause(1));
    bind_reach(q, 1, edit);
    // A missing id, another company's rule and a global rule with allow_global off all end here
    // with the same NotFound.
    if (!q.executeStep()) return fail(CoreError::not_found("rule", std::to_string(edit.id)));
    // A global rule gets this far only with allow_global on. If the edit also carries
    // global_refusal, that error is returned, so the caller can give a specific reason instead of
    // NotFound.
    if (q.getColumn(0).getString() == "global" && edit.global_refusal) return fail(*edit.global_refusal);
    return {};
}

// `bind_values` binds ?1 up to ?(first_where_index - 1) of `set_clause`.
Result<void> update_reachable_rule(storage::Pool& pool, const RuleKind& kind, const RuleEdit& edit,
                                   const char* set_clause, int first_where_index,
                                   const std::function<void(SQLite::Statement&)>& bind_values) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // The check comes first because the UPDATE alone could only report zero rows and could not
        // tell a refusal from a missing rule. Both run in one transaction.
        if (auto reachable = check_reachable_rule(db, kind, edit); !reachable) return reachable;
        SQLite::Statement q(db, "UPDATE " + std::string(kind.table) + " SET " + set_clause + " WHERE " +
                                    reach_clause(first_where_index));
        bind_values(q);
        // The WHERE tests the row as it was before the update, so an overwrite may change scope or
        // company_id and still find its rule.
        bind_reach(q, first_where_index, edit);
        if (q.exec() == 0) return fail(CoreError::not_found("rule", std::to_string(edit.id)));
        return {};
    });
}

// Both variants use ?1, which is why the export functions can bind the company regardless of
// include_global. There is no ORDER BY, so row order is not guaranteed.
std::string export_sql(const char* columns, const char* table, bool include_global) {
    return std::string("SELECT ") + columns + " FROM " + table +
           (include_global ? " WHERE scope='global' OR company_id = ?1" : " WHERE scope='company' AND company_id = ?1");
}

}  // namespace

Result<std::vector<SuggestionRuleDto>> suggestion_rules_in_scope(storage::Pool& pool, const std::string& company,
                                                                 RuleListScope scope) {
    return rules_in_scope<SuggestionRuleDto>(
        pool, company, scope, "id, scope, company_id, prefix, account_type, section_label, priority, notes",
        "account_suggestion_rules", "account_type, prefix", "scope, account_type, prefix", suggestion_rule_from_row);
}

Result<std::vector<ExclusionRuleDto>> exclusion_rules_in_scope(storage::Pool& pool, const std::string& company,
                                                               RuleListScope scope) {
    return rules_in_scope<ExclusionRuleDto>(pool, company, scope,
                                            "id, scope, company_id, match_type, pattern, target_scope, notes",
                                            "account_exclusion_rules", "match_type, pattern",
                                            "scope, match_type, pattern", exclusion_rule_from_row);
}

Result<std::int64_t> insert_suggestion_rule(storage::Pool& pool, const SuggestionRuleDto& rule) {
    return insert_returning_id(pool,
                               "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, "
                               "section_label, priority, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id",
                               [&](SQLite::Statement& q) { bind_rule_values(q, rule); });
}

Result<std::int64_t> insert_exclusion_rule(storage::Pool& pool, const ExclusionRuleDto& rule) {
    return insert_returning_id(pool,
                               "INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, "
                               "target_scope, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING id",
                               [&](SQLite::Statement& q) { bind_rule_values(q, rule); });
}

// Replaces all seven values, so a rule without notes clears the stored notes instead of keeping
// them. The 8 is the first number after the SET list and has to follow any change to it.
Result<void> overwrite_suggestion_rule(storage::Pool& pool, const RuleEdit& edit, const SuggestionRuleDto& rule) {
    return update_reachable_rule(
        pool, kSuggestionKind, edit,
        "scope = ?1, company_id = ?2, prefix = ?3, account_type = ?4, section_label = ?5, priority = ?6, notes = ?7",
        8, [&](SQLite::Statement& q) { bind_rule_values(q, rule); });
}

Result<void> overwrite_exclusion_rule(storage::Pool& pool, const RuleEdit& edit, const ExclusionRuleDto& rule) {
    return update_reachable_rule(
        pool, kExclusionKind, edit,
        "scope = ?1, company_id = ?2, match_type = ?3, pattern = ?4, target_scope = ?5, notes = ?6", 7,
        [&](SQLite::Statement& q) { bind_rule_values(q, rule); });
}

// Same check-then-write sequence as an overwrite. The DELETE has no values of its own, so its
// reach parameters start at ?1.
Result<void> delete_reachable_rule(storage::Pool& pool, const RuleKind& kind, const RuleEdit& edit) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        if (auto reachable = check_reachable_rule(db, kind, edit); !reachable) return reachable;
        SQLite::Statement q(db, "DELETE FROM " + std::string(kind.table) + " WHERE " + reach_clause(1));
        bind_reach(q, 1, edit);
        if (q.exec() == 0) return fail(CoreError::not_found("rule", std::to_string(edit.id)));
        return {};
    });
}

// Turns company rules into global ones in place, keeping their ids, and returns how many changed.
// Ids that do not belong to the company are passed over. Unlike the copy, an empty id list selects
// nothing: SQLite accepts "IN ()" as matching no row, so the result is 0. No comparison with
// existing global rules is made.
Result<int> promote_company_rules(storage::Pool& pool, const RuleKind& kind, const std::string& company,
                                  const std::vector<std::int64_t>& ids) {
    std::string placeholders;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) placeholders += ", ";
        // Starts at ?2 because only the company comes before the ids; rule_id_placeholders starts
        // at ?3 and does not fit here.
        placeholders += "?" + std::to_string(i + 2);
    }
    return storage::with_connection<int>(pool, [&](SQLite::Database& db) -> Result<int> {
        SQLite::Statement q(db, "UPDATE " + std::string(kind.table) +
                                    " SET scope='global', company_id=NULL WHERE company_id = ?1 AND id IN (" +
                                    placeholders + ")");
        q.bind(1, company);
        for (std::size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 2), ids[i]);
        return q.exec();
    });
}

// Copies the requested kinds one after the other in a single transaction and stops at the first
// error. The same ids filter is applied to both tables, although their ids are separate, so a
// caller passing ids should normally pass one kind. An empty kinds list copies nothing and returns
// the initial counts.
Result<CopiedCounts> copy_rules_between_companies(storage::Pool& pool, const std::vector<const RuleKind*>& kinds,
                                                  const std::string& source_company,
                                                  const std::string& target_company,
                                                  const std::vector<std::int64_t>& ids) {
    return storage::with_transaction<CopiedCounts>(pool, [&](SQLite::Database& db) -> Result<CopiedCounts> {
        CopiedCounts counts;
        for (const RuleKind* kind : kinds) {
            auto n = copy_company_rules(db, *kind, source_company, target_company, ids);
            if (!n) return fail(n.error());
            (kind == &kSuggestionKind ? counts.suggestions : counts.exclusions) = *n;
        }
        return counts;
    });
}

// The column list leaves out id, so with_id has to be false; looking up a column that is not in
// the result would fail. The exported rules can be fed to import_rules, which does not need ids.
Result<std::vector<SuggestionRuleDto>> export_suggestion_rules(storage::Pool& pool, const std::string& company,
                                                               bool include_global) {
    return read_rules<SuggestionRuleDto>(
        pool,
        export_sql("scope, company_id, prefix, account_type, section_label, priority, notes",
                   "account_suggestion_rules", include_global),
        true, company, false, suggestion_rule_from_row);
}

// Works like the suggestion export: no id is selected or read, and global rules are added only on
// request.
Result<std::vector<ExclusionRuleDto>> export_exclusion_rules(storage::Pool& pool, const std::string& company,
                                                             bool include_global) {
    return read_rules<ExclusionRuleDto>(
        pool,
        export_sql("scope, company_id, match_type, pattern, target_scope, notes", "account_exclusion_rules",
                   include_global),
        true, company, false, exclusion_rule_from_row);
}

}  // namespace vorandel::api::chart
