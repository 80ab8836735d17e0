// The annual-report configuration document: export of one company's configuration and
// import of a document into a company (merge or replace), in one transaction.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "vorandel/api/annual_report/annual_report.hpp"
#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/report_sections/sections.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/statement_cache.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::annual_report {
namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// ---- export ----

OrderedJson text_or_null(const SQLite::Column& c) {
    // SQL NULL stays apart from an empty text: the export writes null for it, and on import
    // text_of turns that null back into an absent value, which bind_optional takes as such.
    return c.isNull() ? OrderedJson(nullptr) : OrderedJson(c.getString());
}

// Runs one query whose ?1 is the company id and lets `fill` write each result row into a fresh
// object. Keys appear in the order in which `fill` sets them, since OrderedJson keeps insertion
// order. A query without rows gives an empty array, not null, so the exported document still
// carries the key.
template <class Fill>
OrderedJson read_rows(SQLite::Database& db, const char* sql, const std::string& company_id, Fill fill) {
    storage::CachedStatement q(db, sql);
    q->bind(1, company_id);
    OrderedJson rows = OrderedJson::array();
    while (q->executeStep()) {
        OrderedJson entry = OrderedJson::object();
        fill(*q, entry);
        rows.push_back(std::move(entry));
    }
    return rows;
}

// ---- import: reading the document's values ----

const Json* member(const Json& entry, const char* key) {
    // An entry that is not an object, such as a bare number in a list, reads as having no members.
    // The callers then see their fallbacks or skip the entry instead of failing on it. The pointer
    // returned below points into the document and holds only as long as the document does.
    if (!entry.is_object()) return nullptr;
    const auto it = entry.find(key);
    return it == entry.end() ? nullptr : &*it;
}

// Nothing is converted: a number, a boolean or null under the key counts as absent, just like a
// missing key. A document that writes an amount as 12.5 instead of "12.5" therefore gets the
// caller's default.
std::optional<std::string> text_of(const Json& entry, const char* key) {
    const Json* v = member(entry, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// The fallback serves a missing or non-text value only. An empty text that is present is kept as
// it is, which is why callers that need a filled value test for empty themselves.
std::string text_or(const Json& entry, const char* key, std::string fallback) {
    auto v = text_of(entry, key);
    return v ? std::move(*v) : std::move(fallback);
}

// Reads a whole number that fits a signed 64-bit value. A fraction such as 3.0, a text such as "3"
// and null all count as absent, because nlohmann stores them under other types.
std::optional<std::int64_t> integer_of(const Json& entry, const char* key) {
    const Json* v = member(entry, key);
    if (v == nullptr) return std::nullopt;
    // The unsigned case has to come first: is_number_integer is also true for unsigned values, and
    // reading a large one as signed would wrap it. The parser stores non-negative numbers as
    // unsigned, so ordinary ids and years take this branch.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        // 9223372036854775807 still passes; 9223372036854775808 is one above the signed maximum
        // and counts as absent instead of turning negative.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

// Only a real JSON boolean counts. The number 1 or the text "true" gives the fallback, so a flag
// stored as 0 or 1 has to be exported as a boolean, as export_config does.
bool bool_or(const Json& entry, const char* key, bool fallback) {
    const Json* v = member(entry, key);
    return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback;
}

// A missing key and a key of the wrong type both give a null pointer, on which import_config skips
// that list altogether.
const Json* array_of(const Json& data, const char* key) {
    const Json* v = member(data, key);
    return v != nullptr && v->is_array() ? v : nullptr;
}

using storage::bind_optional;

// Looks a section up by what it is called instead of by id, since the ids in a document are those
// of the company it was exported from. Both import_sections and the fallback in
// import_section_accounts rely on parent and label to identify a section within a company.
std::optional<std::int64_t> find_section(SQLite::Database& db, const std::string& company, const std::string& parent,
                                         const std::string& label) {
    storage::CachedStatement q(db,
                               "SELECT id FROM annual_report_sections WHERE company_id = ?1 AND parent = ?2 "
                               "AND label = ?3");
    q->bind(1, company);
    q->bind(2, parent);
    q->bind(3, label);
    if (!q->executeStep()) return std::nullopt;
    return q->getColumn(0).getInt64();
}

// Binds the parameters as texts in list order, the first to ?1, so their order must follow the
// numbering in the SQL. The result of executeStep is not looked at, because a plain SELECT
// COUNT(*) yields one row even when nothing matches.
std::int64_t count_of(SQLite::Database& db, const char* sql, const std::vector<std::string>& params) {
    storage::CachedStatement q(db, sql);
    for (std::size_t i = 0; i < params.size(); ++i) q->bind(static_cast<int>(i) + 1, params[i]);
    q->executeStep();
    return q->getColumn(0).getInt64();
}

// Empties the company's configuration for a replace. Rows that refer to others go first: the
// account mappings before their sections, and the profit shares before the stakeholders they name.
// It opens no transaction itself and relies on the one import_config runs it in.
void remove_configuration(SQLite::Database& db, const std::string& company) {
    // The size is written out. A ninth statement does not compile until the size is raised, while
    // a size larger than the list would leave null pointers for the loop to hand to the database.
    static constexpr std::array<const char*, 8> kDeletes = {
        "DELETE FROM annual_report_section_accounts WHERE company_id = ?1",
        "DELETE FROM annual_report_sections WHERE company_id = ?1",
        "DELETE FROM annual_report_texts WHERE company_id = ?1",
        "DELETE FROM partner_profit_shares WHERE company_id = ?1",
        "DELETE FROM stakeholders WHERE company_id = ?1",
        "DELETE FROM fixed_assets WHERE company_id = ?1",
        // Global rules hold for every company and are never removed here.
        "DELETE FROM account_suggestion_rules WHERE scope = 'company' AND company_id = ?1",
        "DELETE FROM account_exclusion_rules WHERE scope = 'company' AND company_id = ?1",
    };
    for (const char* sql : kDeletes) {
        storage::CachedStatement q(db, sql);
        // Each statement gets this one binding and no other, so a statement added to the list must
        // take the company id as ?1 and need nothing else.
        q->bind(1, company);
        q->exec();
    }
}

using SectionMap = std::map<std::int64_t, std::int64_t>;
using StakeholderMap = std::map<std::string, std::string>;

// Brings in the sections and records in `sections` which database id each document local_id ended
// up with; import_section_accounts needs that map. A formula that is refused ends the whole import
// with its error, where the other import steps pass over entries they cannot use.
Result<void> import_sections(SQLite::Database& db, const std::string& company, const Json& entries,
                             SectionMap& sections) {
    for (const auto& e : entries) {
        // Entries without a local_id share the key 0 in the map. Account mappings that carry no
        // section_local_id can still reach such a section by its parent and label.
        const std::int64_t local_id = integer_of(e, "local_id").value_or(0);
        const std::string parent = text_or(e, "parent", "");
        const std::string label = text_or(e, "label", "");
        // A section the company already has is kept as it stands: sort order, flags and formula
        // from the document are not applied, and the formula is not checked. The same happens when
        // the document lists one parent and label twice, as the second entry finds the row the
        // first one inserted.
        if (auto found = find_section(db, company, parent, label)) {
            sections[local_id] = *found;
            continue;
        }
        // A formula that is present is checked even when the entry is not marked as calculated, so
        // that setting the flag later does not bring an unchecked text into use.
        const auto formula = text_of(e, "calculated_formula");
        if (formula) {
            // The report computes a formula; one it cannot read is refused as on any save.
            if (auto checked = report_sections::check_section_formula(*formula); !checked) return checked;
        }
        storage::CachedStatement q(db,
                                   "INSERT INTO annual_report_sections (company_id, parent, sort_order, label, "
                                   "show_detail, calculated, calculated_formula) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                                   "RETURNING id");
        q->bind(1, company);
        q->bind(2, parent);
        q->bind(3, integer_of(e, "sort_order").value_or(0));
        q->bind(4, label);
        // A section without these flags shows its detail and is not calculated. SQLite has no
        // boolean type, hence 1 and 0, which the export turns back with a test against 0.
        q->bind(5, bool_or(e, "show_detail", true) ? 1 : 0);
        q->bind(6, bool_or(e, "calculated", false) ? 1 : 0);
        bind_optional(*q, 7, formula);
        // The RETURNING clause makes this insert yield a row, so it is run with executeStep;
        // SQLiteCpp's exec throws when a statement returns a row. One step is enough, as SQLite
        // completes the insert before it hands out the first returned row.
        q->executeStep();
        sections[local_id] = q->getColumn(0).getInt64();
    }
    return {};
}

// Links accounts to sections, after import_sections has filled the id map. An entry that lacks an
// account or whose section cannot be found is skipped without an error, so a partial document
// still imports the rest.
void import_section_accounts(SQLite::Database& db, const std::string& company, const Json& entries,
                             const SectionMap& sections) {
    for (const auto& e : entries) {
        std::optional<std::int64_t> section_id;
        const auto local = integer_of(e, "section_local_id");
        // The local id is tried first because it points at exactly the section the document meant,
        // whether that was inserted or already there. The names below serve documents without a
        // sections list, or entries whose local id is not in it.
        if (local && sections.contains(*local)) {
            section_id = sections.at(*local);
        } else {
            const auto parent = text_of(e, "section_parent");
            const auto label = text_of(e, "section_label");
            // Both names must be present as texts before the lookup makes sense. An empty text
            // counts as present here and is looked up as it is.
            if (!parent || !label) continue;
            section_id = find_section(db, company, *parent, *label);
        }
        const std::string account = text_or(e, "account_id", "");
        // An id of 0 is treated like no section at all. The account is tested here as well, so
        // neither the delete nor the insert below runs for an incomplete entry.
        if (!section_id || *section_id == 0 || account.empty()) continue;
        {
            // An account belongs to one section of a company at most.
            storage::CachedStatement q(db,
                                       "DELETE FROM annual_report_section_accounts WHERE company_id = ?1 "
                                       "AND account_id = ?2 AND section_id <> ?3");
            q->bind(1, company);
            q->bind(2, account);
            q->bind(3, *section_id);
            q->exec();
        }
        // The delete above spares the target section, so an existing mapping there is updated in
        // place. Moving an account from section 3 to section 7 deletes the row for 3 and inserts
        // one for 7; mapping it to 7 again only refreshes sub_label and sort_order. When a
        // document maps one account to two sections, the later entry wins.
        storage::CachedStatement q(db,
                                   "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, "
                                   "sub_label, sort_order) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(section_id, "
                                   "account_id) DO UPDATE SET sub_label = excluded.sub_label, "
                                   "sort_order = excluded.sort_order");
        q->bind(1, *section_id);
        q->bind(2, company);
        q->bind(3, account);
        bind_optional(*q, 4, text_of(e, "sub_label"));
        q->bind(5, integer_of(e, "sort_order").value_or(0));
        q->exec();
    }
}

// Texts are overwritten on a merge, unlike sections and stakeholders, where the company's existing
// row wins. Texts whose key is not in the document stay as they are. The time stamp is SQLite's
// datetime('now'), which is in UTC.
void import_texts(SQLite::Database& db, const std::string& company, const Json& entries) {
    for (const auto& e : entries) {
        const std::string key = text_or(e, "key", "");
        if (key.empty()) continue;
        storage::CachedStatement q(db,
                                   "INSERT INTO annual_report_texts (company_id, key, value, updated_at) "
                                   "VALUES (?1, ?2, ?3, datetime('now')) ON CONFLICT(company_id, key) DO UPDATE "
                                   "SET value = excluded.value, updated_at = datetime('now')");
        q->bind(1, company);
        q->bind(2, key);
        // A missing value is stored as an empty text and so replaces an existing one; only a
        // missing or empty key makes the entry be passed over.
        q->bind(3, text_or(e, "value", ""));
        q->exec();
    }
}

// Brings in the stakeholders and records in `stakeholders` which id in this company stands for
// each id in the document, so that import_profit_shares can translate its references. People are
// matched by name within the company.
void import_stakeholders(SQLite::Database& db, const std::string& company, const Json& entries,
                         StakeholderMap& stakeholders) {
    for (const auto& e : entries) {
        const std::string doc_id = text_or(e, "id", "");
        // Without an id in the document no profit share could refer to the entry, and the map
        // would have no key for it, so it is passed over before the name is even read.
        if (doc_id.empty()) continue;
        const std::string name = text_or(e, "name", "");
        {
            storage::CachedStatement q(db, "SELECT id FROM stakeholders WHERE company_id = ?1 AND name = ?2");
            q->bind(1, company);
            q->bind(2, name);
            if (q->executeStep()) {
                // The existing stakeholder keeps its role, percentages and accounts; only the link
                // from the document's id is recorded. Two entries with the same name end up on the
                // same row, and the profit shares of both then point to it.
                stakeholders[doc_id] = q->getColumn(0).getString();
                continue;
            }
        }
        // The new row does not reuse the document's id. Profit shares look a stakeholder up by id
        // alone, across companies, and the document's id may still belong to the company it was
        // exported from in this same database.
        const std::string id = auth_admin::random_uuid();
        storage::CachedStatement q(db,
                                   "INSERT INTO stakeholders (id, company_id, name, role, share_pct, "
                                   "capital_account_id, current_account_id, interest_rate_pct, sort_order) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        q->bind(1, id);
        q->bind(2, company);
        q->bind(3, name);
        q->bind(4, text_or(e, "role", "partner"));
        q->bind(5, text_or(e, "share_pct", "100.00"));
        bind_optional(*q, 6, text_of(e, "capital_account_id"));
        bind_optional(*q, 7, text_of(e, "current_account_id"));
        // An exported null comes back as "0". The equity statement reads a missing rate as zero
        // too, so the computed interest does not change.
        q->bind(8, text_or(e, "interest_rate_pct", "0"));
        q->bind(9, integer_of(e, "sort_order").value_or(0));
        q->exec();
        stakeholders[doc_id] = id;
    }
}

// Stores the shares per stakeholder and year, after import_stakeholders has filled the map. A
// share that already exists for the same company, stakeholder and year is overwritten with the
// document's figures.
void import_profit_shares(SQLite::Database& db, const std::string& company, const Json& entries,
                          const StakeholderMap& stakeholders) {
    for (const auto& e : entries) {
        const std::string doc_id = text_or(e, "stakeholder_id", "");
        // The low 32 bits of the year, as a 32-bit field keeps it.
        const auto year = static_cast<std::int32_t>(static_cast<std::uint32_t>(integer_of(e, "fiscal_year").value_or(0)));
        // Year 0 stands for a missing or non-integer year. Because only the low 32 bits count,
        // 4294969320 is read as 2024, and 4294967296 becomes 0 and is skipped here.
        if (doc_id.empty() || year == 0) continue;
        const auto mapped = stakeholders.find(doc_id);
        // An id the map does not know is used as it stands. That lets a document without a
        // stakeholders list refer to stakeholders the company already has.
        const std::string stakeholder = mapped != stakeholders.end() ? mapped->second : doc_id;
        {
            // A share may only name a stakeholder of the company itself: one of another
            // company is passed over. An id no company has fails on the foreign key below.
            storage::CachedStatement q(db, "SELECT company_id FROM stakeholders WHERE id = ?1");
            q->bind(1, stakeholder);
            if (q->executeStep() && q->getColumn(0).getString() != company) continue;
        }
        storage::CachedStatement q(db,
                                   "INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, "
                                   "share_pct, fixed_interest_amount, notes, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                                   "?6, datetime('now')) ON CONFLICT(company_id, stakeholder_id, fiscal_year) DO "
                                   "UPDATE SET share_pct = excluded.share_pct, fixed_interest_amount = "
                                   "excluded.fixed_interest_amount, notes = excluded.notes, updated_at = "
                                   "datetime('now')");
        q->bind(1, company);
        q->bind(2, stakeholder);
        q->bind(3, year);
        q->bind(4, text_or(e, "share_pct", "0"));
        q->bind(5, text_or(e, "fixed_interest_amount", "0"));
        // The upsert writes every value column, so an entry without notes clears the notes of an
        // existing share instead of keeping them.
        bind_optional(*q, 6, text_of(e, "notes"));
        q->exec();
    }
}

// Unlike a stakeholder, an asset keeps the id it has in the document. Importing the same document
// twice therefore leaves the first copy untouched, and in replace mode remove_configuration has
// already freed the company's own ids before this runs.
void import_fixed_assets(SQLite::Database& db, const std::string& company, const Json& entries) {
    for (const auto& e : entries) {
        const std::string id = text_or(e, "id", "");
        if (id.empty()) continue;
        // An id that is taken (by any company) or a row that breaks a check is passed over.
        storage::CachedStatement q(db,
                                   "INSERT OR IGNORE INTO fixed_assets (id, company_id, description, category, "
                                   "purchase_date, purchase_price, depreciation_method, depreciation_years, "
                                   "asset_account_id, accumulated_depreciation_account_id, expense_account_id, "
                                   "disposed_date, residual_value, notes) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,"
                                   "?11,?12,?13,?14)");
        q->bind(1, id);
        q->bind(2, company);
        q->bind(3, text_or(e, "description", ""));
        bind_optional(*q, 4, text_of(e, "category"));
        q->bind(5, text_or(e, "purchase_date", ""));
        q->bind(6, text_or(e, "purchase_price", "0"));
        q->bind(7, text_or(e, "depreciation_method", "linear"));
        // Five years is the default when the document gives none or gives something other than a
        // whole number.
        q->bind(8, integer_of(e, "depreciation_years").value_or(5));
        bind_optional(*q, 9, text_of(e, "asset_account_id"));
        bind_optional(*q, 10, text_of(e, "accumulated_depreciation_account_id"));
        bind_optional(*q, 11, text_of(e, "expense_account_id"));
        bind_optional(*q, 12, text_of(e, "disposed_date"));
        q->bind(13, text_or(e, "residual_value", "0"));
        bind_optional(*q, 14, text_of(e, "notes"));
        // OR IGNORE covers uniqueness, NOT NULL and CHECK constraints. SQLite does not extend it
        // to foreign keys, so a reference that breaks one still fails instead of being skipped.
        q->exec();
    }
}

// The company a rule is stored under: the target for scope "company", none otherwise.
std::optional<std::string> rule_company(const std::string& scope, const std::string& company) {
    // A null company_id never equals ?1, so the export finds a global rule by its scope alone, and
    // the deletes of a replace do not reach it.
    return scope == "company" ? std::optional<std::string>(company) : std::nullopt;
}

// Adds rules behind the ones already stored. Only global rules are compared with the existing ones
// first, because a replace does not remove those and a repeated import would otherwise pile them
// up.
void import_suggestion_rules(SQLite::Database& db, const std::string& company, const Json& entries,
                             bool write_global) {
    for (const auto& e : entries) {
        const std::string scope = text_or(e, "scope", "company");
        const std::string prefix = text_or(e, "prefix", "");
        const std::string account_type = text_or(e, "account_type", "any");
        const std::string label = text_or(e, "section_label", "");
        // A rule without a prefix or a section label has nothing to match or nothing to suggest.
        // The scope defaults to "company", so an unmarked rule stays with the target company.
        if (prefix.empty() || label.empty()) continue;
        if (scope == "global") {
            // Global rules apply to every company, so an import into one company leaves them out
            // unless the caller asks for them.
            if (!write_global) continue;
            // Equality is judged on prefix, account type and section label. Priority and notes do
            // not count: a stored global rule keeps its own values for them when the document's
            // differ.
            if (count_of(db,
                         "SELECT COUNT(*) FROM account_suggestion_rules WHERE scope='global' AND prefix = ?1 "
                         "AND account_type = ?2 AND section_label = ?3",
                         {prefix, account_type, label}) > 0) {
                continue;
            }
        }
        storage::CachedStatement q(db,
                                   "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, "
                                   "section_label, priority, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        q->bind(1, scope);
        bind_optional(*q, 2, rule_company(scope, company));
        q->bind(3, prefix);
        q->bind(4, account_type);
        q->bind(5, label);
        q->bind(6, integer_of(e, "priority").value_or(0));
        bind_optional(*q, 7, text_of(e, "notes"));
        q->exec();
    }
}

// Follows import_suggestion_rules: company rules are inserted as they come, and global ones only
// when asked for and not stored yet.
void import_exclusion_rules(SQLite::Database& db, const std::string& company, const Json& entries,
                            bool write_global) {
    for (const auto& e : entries) {
        const std::string scope = text_or(e, "scope", "company");
        const std::string match_type = text_or(e, "match_type", "prefix");
        const std::string pattern = text_or(e, "pattern", "");
        if (pattern.empty()) continue;
        if (scope == "global") {
            if (!write_global) continue;
            // The comparison leaves out target_scope and notes, so a global rule with the same
            // match type and pattern counts as present even if it targets something else.
            if (count_of(db,
                         "SELECT COUNT(*) FROM account_exclusion_rules WHERE scope='global' AND match_type = ?1 "
                         "AND pattern = ?2",
                         {match_type, pattern}) > 0) {
                continue;
            }
        }
        storage::CachedStatement q(db,
                                   "INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, "
                                   "target_scope, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        q->bind(1, scope);
        bind_optional(*q, 2, rule_company(scope, company));
        q->bind(3, match_type);
        q->bind(4, pattern);
        q->bind(5, text_or(e, "target_scope", "pl_all"));
        bind_optional(*q, 6, text_of(e, "notes"));
        q->exec();
    }
}

}  // namespace

// Builds the document from one connection, list by list, under the keys and value types that
// import_config reads back. A key renamed or a type changed here has to change in the matching
// import function as well, since that one passes over what it does not recognise.
Result<OrderedJson> export_config(storage::Pool& pool, const std::string& company_id, bool include_global_rules) {
    return storage::with_connection<OrderedJson>(pool, [&](SQLite::Database& db) -> Result<OrderedJson> {
        OrderedJson doc = OrderedJson::object();
        // These four fields describe the document to its reader. import_config looks only at the
        // lists, and whether global rules are written is decided by its options, not by
        // include_global_rules in the document.
        doc["version"] = 1;
        doc["exported_at"] = format_rfc3339(std::chrono::system_clock::now());
        doc["source_company_id"] = company_id;
        doc["include_global_rules"] = include_global_rules;
        doc["sections"] = read_rows(
            db,
            "SELECT id, parent, sort_order, label, show_detail, calculated, calculated_formula "
            "FROM annual_report_sections WHERE company_id = ?1 ORDER BY parent, sort_order",
            company_id, [](SQLite::Statement& q, OrderedJson& e) {
                // The database id goes out as local_id. It means something only inside this
                // document, where section_accounts refers to it, and import_sections maps it to an
                // id of the target company.
                e["local_id"] = q.getColumn(0).getInt64();
                e["parent"] = q.getColumn(1).getString();
                e["sort_order"] = q.getColumn(2).getInt64();
                e["label"] = q.getColumn(3).getString();
                e["show_detail"] = q.getColumn(4).getInt64() != 0;
                e["calculated"] = q.getColumn(5).getInt64() != 0;
                e["calculated_formula"] = text_or_null(q.getColumn(6));
            });
        // The section is named twice, by local id and by parent and label, because the import
        // falls back on the names when the id does not lead to a section. The join also requires
        // the same company on both tables, so a mapping to another company's section is not
        // exported.
        doc["section_accounts"] = read_rows(
            db,
            "SELECT sa.section_id, s.parent, s.label, sa.account_id, sa.sub_label, sa.sort_order "
            "FROM annual_report_section_accounts sa JOIN annual_report_sections s ON s.id = sa.section_id "
            "AND s.company_id = sa.company_id WHERE sa.company_id = ?1 ORDER BY s.parent, s.sort_order, sa.sort_order",
            company_id, [](SQLite::Statement& q, OrderedJson& e) {
                e["section_local_id"] = q.getColumn(0).getInt64();
                e["section_parent"] = q.getColumn(1).getString();
                e["section_label"] = q.getColumn(2).getString();
                e["account_id"] = q.getColumn(3).getString();
                e["sub_label"] = text_or_null(q.getColumn(4));
                e["sort_order"] = q.getColumn(5).getInt64();
            });
        doc["texts"] = read_rows(db, "SELECT key, value FROM annual_report_texts WHERE company_id = ?1", company_id,
                                 [](SQLite::Statement& q, OrderedJson& e) {
                                     e["key"] = q.getColumn(0).getString();
                                     e["value"] = q.getColumn(1).getString();
                                 });
        doc["stakeholders"] = read_rows(
            db,
            "SELECT id, name, role, share_pct, capital_account_id, current_account_id, interest_rate_pct, sort_order "
            "FROM stakeholders WHERE company_id = ?1",
            company_id, [](SQLite::Statement& q, OrderedJson& e) {
                e["id"] = q.getColumn(0).getString();
                e["name"] = q.getColumn(1).getString();
                e["role"] = q.getColumn(2).getString();
                // Percentages and amounts travel as texts, exactly as stored. The import takes
                // texts only for them, so a JSON number here would come back as the default.
                e["share_pct"] = q.getColumn(3).getString();
                e["capital_account_id"] = text_or_null(q.getColumn(4));
                e["current_account_id"] = text_or_null(q.getColumn(5));
                e["interest_rate_pct"] = text_or_null(q.getColumn(6));
                e["sort_order"] = q.getColumn(7).getInt64();
            });
        doc["profit_shares"] = read_rows(
            db,
            "SELECT stakeholder_id, fiscal_year, share_pct, fixed_interest_amount, notes "
            "FROM partner_profit_shares WHERE company_id = ?1",
            company_id, [](SQLite::Statement& q, OrderedJson& e) {
                e["stakeholder_id"] = q.getColumn(0).getString();
                e["fiscal_year"] = q.getColumn(1).getInt64();
                e["share_pct"] = q.getColumn(2).getString();
                e["fixed_interest_amount"] = q.getColumn(3).getString();
                e["notes"] = text_or_null(q.getColumn(4));
            });
        doc["fixed_assets"] = read_rows(
            db,
            "SELECT id, description, category, purchase_date, purchase_price, depreciation_method, "
            "depreciation_years, asset_account_id, accumulated_depreciation_account_id, expense_account_id, "
            "disposed_date, residual_value, notes FROM fixed_assets WHERE company_id = ?1",
            company_id, [](SQLite::Statement& q, OrderedJson& e) {
                e["id"] = q.getColumn(0).getString();
                e["description"] = q.getColumn(1).getString();
                e["category"] = text_or_null(q.getColumn(2));
                e["purchase_date"] = q.getColumn(3).getString();
                e["purchase_price"] = q.getColumn(4).getString();
                e["depreciation_method"] = q.getColumn(5).getString();
                e["depreciation_years"] = q.getColumn(6).getInt64();
                e["asset_account_id"] = text_or_null(q.getColumn(7));
                e["accumulated_depreciation_account_id"] = text_or_null(q.getColumn(8));
                e["expense_account_id"] = text_or_null(q.getColumn(9));
                e["disposed_date"] = text_or_null(q.getColumn(10));
                e["residual_value"] = q.getColumn(11).getString();
                e["notes"] = text_or_null(q.getColumn(12));
            });
        // Both variants of the query select the same columns and take the company id as ?1,
        // because read_rows binds just that and one `fill` serves both. Leaving global rules out
        // needs the stricter variant with the scope test.
        doc["suggestion_rules"] = read_rows(
            db,
            include_global_rules
                ? "SELECT scope, prefix, account_type, section_label, priority, notes FROM account_suggestion_rules "
                  "WHERE scope = 'global' OR company_id = ?1"
                : "SELECT scope, prefix, account_type, section_label, priority, notes FROM account_suggestion_rules "
                  "WHERE scope = 'company' AND company_id = ?1",
            company_id, [](SQLite::Statement& q, OrderedJson& e) {
                e["scope"] = q.getColumn(0).getString();
                e["prefix"] = q.getColumn(1).getString();
                e["account_type"] = q.getColumn(2).getString();
                e["section_label"] = q.getColumn(3).getString();
                e["priority"] = q.getColumn(4).getInt64();
                e["notes"] = text_or_null(q.getColumn(5));
            });
        doc["exclusion_rules"] = read_rows(
            db,
            include_global_rules
                ? "SELECT scope, match_type, pattern, target_scope, notes FROM account_exclusion_rules "
                  "WHERE scope = 'global' OR company_id = ?1"
                : "SELECT scope, match_type, pattern, target_scope, notes FROM account_exclusion_rules "
                  "WHERE scope = 'company' AND company_id = ?1",
            company_id, [](SQLite::Statement& q, OrderedJson& e) {
                e["scope"] = q.getColumn(0).getString();
                e["match_type"] = q.getColumn(1).getString();
                e["pattern"] = q.getColumn(2).getString();
                e["target_scope"] = q.getColumn(3).getString();
                e["notes"] = text_or_null(q.getColumn(4));
            });
        return doc;
    });
}

Result<void> import_config(storage::Pool& pool, const Json& data, const ImportOptions& options) {
    // A document that is not an object holds nothing to import; in replace mode it must
    // not empty the company's configuration either.
    if (!data.is_object()) return fail(CoreError::validation("data must be a JSON object"));
    const std::string& company = options.company_id;
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        // The removal has to come before the first insert, or it would delete what was just
        // imported. It covers every list whatever the document holds: in replace mode a list that
        // the document lacks ends up empty, while in merge mode it stays untouched.
        if (options.replace) remove_configuration(db, company);
        SectionMap sections;
        StakeholderMap stakeholders;
        if (const Json* a = array_of(data, "sections")) {
            // This is the only step that can refuse through its result; the others return nothing
            // and skip the entries they cannot place.
            if (auto imported = import_sections(db, company, *a, sections); !imported) return imported;
        }
        // Comes after the sections, both for the id map and because the lookup by name must find
        // the rows just inserted.
        if (const Json* a = array_of(data, "section_accounts")) import_section_accounts(db, company, *a, sections);
        if (const Json* a = array_of(data, "texts")) import_texts(db, company, *a);
        if (const Json* a = array_of(data, "stakeholders")) import_stakeholders(db, company, *a, stakeholders);
        // Comes after the stakeholders: their new ids exist only once import_stakeholders has run,
        // and a share inserted earlier would still carry the document's id.
        if (const Json* a = array_of(data, "profit_shares")) import_profit_shares(db, company, *a, stakeholders);
        if (const Json* a = array_of(data, "fixed_assets")) import_fixed_assets(db, company, *a);
        if (const Json* a = array_of(data, "suggestion_rules")) {
            import_suggestion_rules(db, company, *a, options.write_global_rules);
        }
        if (const Json* a = array_of(data, "exclusion_rules")) {
            import_exclusion_rules(db, company, *a, options.write_global_rules);
        }
        return {};
    });
}

}  // namespace vorandel::api::annual_report
