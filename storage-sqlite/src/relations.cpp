// Store of relations and their bank accounts.

#include <SQLiteCpp/SQLiteCpp.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

namespace vorandel::storage {
namespace {

// Reads the current row by column name, so it does not depend on the column order of the SELECT *
// that feeds it. The first column that cannot be read ends the decoding with its error. The bank
// accounts live in another table and stay empty here; fetch_relation and list_relations_page add
// them through read_bank_accounts.
Result<Relation> decode_relation(const SQLite::Statement& q) {
    Relation r;

    // The postal address exists when its street is set; its other NULL parts read as "".
    auto postal_street = columns::opt_text(q, "postal_address_street");
    // Two layers are tested in turn: the Result says whether the column could be read, the
    // optional inside it whether it was NULL. An empty street is not NULL, so it still gives a
    // postal address.
    if (!postal_street) return fail(postal_street.error());
    if (*postal_street) {
        Address postal;
        postal.street = std::move(**postal_street);
        // The pairs point into the local postal, so it may be moved into the relation only after
        // this loop has filled it.
        for (auto [name, target] : {std::pair{"postal_address_city", &postal.city},
                                    std::pair{"postal_address_postal_code", &postal.postal_code},
                                    std::pair{"postal_address_country", &postal.country}}) {
            auto v = columns::opt_text(q, name);
            if (!v) return fail(v.error());
            *target = v->value_or(std::string());
        }
        r.postal_address = std::move(postal);
    }

    // These fields are plain strings with no way to hold a missing value, so they go through
    // columns::text and not opt_text.
    for (auto [name, target] :
         {std::pair{"company_id", &r.company_id}, std::pair{"id", &r.id}, std::pair{"name", &r.name}}) {
        auto v = columns::text(q, name);
        if (!v) return fail(v.error());
        *target = std::move(*v);
    }
    // For these columns NULL is a valid value and is kept as an empty optional, apart from an
    // empty string.
    for (auto [name, target] :
         {std::pair{"contact", &r.contact}, std::pair{"telephone", &r.telephone}, std::pair{"fax", &r.fax},
          std::pair{"email", &r.email}, std::pair{"website", &r.website}, std::pair{"commerce_nr", &r.commerce_nr}}) {
        auto v = columns::opt_text(q, name);
        if (!v) return fail(v.error());
        *target = std::move(*v);
    }
    auto country = columns::text(q, "tax_registration_country");
    if (!country) return fail(country.error());
    r.tax_registration_country = std::move(*country);
    auto tax_ident = columns::opt_text(q, "tax_ident");
    if (!tax_ident) return fail(tax_ident.error());
    r.tax_ident = std::move(*tax_ident);
    // Unlike the postal address, the street address is always part of a relation, so its four
    // parts are read as required text.
    for (auto [name, target] : {std::pair{"street_address_street", &r.street_address.street},
                                std::pair{"street_address_city", &r.street_address.city},
                                std::pair{"street_address_postal_code", &r.street_address.postal_code},
                                std::pair{"street_address_country", &r.street_address.country}}) {
        auto v = columns::text(q, name);
        if (!v) return fail(v.error());
        *target = std::move(*v);
    }
    return r;
}

// Runs on the caller's connection and gives an empty list when the relation has no accounts. The
// query sets no order, so callers cannot rely on one.
Result<std::vector<BankAccount>> read_bank_accounts(SQLite::Database& db, const std::string& company_id,
                                                    const std::string& relation_id) {
    SQLite::Statement q(db,
                        "SELECT account_nr, bank_id FROM relation_bank_accounts WHERE company_id = ?1 AND "
                        "relation_id = ?2");
    columns::bind_text(q, 1, company_id);
    columns::bind_text(q, 2, relation_id);
    std::vector<BankAccount> out;
    while (q.executeStep()) {
        auto account_nr = columns::text(q, "account_nr");
        if (!account_nr) return fail(account_nr.error());
        auto bank_id = columns::opt_text(q, "bank_id");
        if (!bank_id) return fail(bank_id.error());
        out.push_back(BankAccount{std::move(*account_nr), std::move(*bank_id)});
    }
    return out;
}

// ?1..?19 in the column order of the table.
void bind_relation(SQLite::Statement& q, const Relation& r) {
    // The INSERT and the UPDATE both use this binding, so a parameter number must mean the same
    // field in both. A new column needs its number here and in the two statements.
    columns::bind_text(q, 1, r.company_id);
    columns::bind_text(q, 2, r.id);
    columns::bind_text(q, 3, r.name);
    columns::bind_opt_text(q, 4, r.contact);
    columns::bind_opt_text(q, 5, r.telephone);
    columns::bind_opt_text(q, 6, r.fax);
    columns::bind_opt_text(q, 7, r.email);
    columns::bind_opt_text(q, 8, r.website);
    columns::bind_opt_text(q, 9, r.commerce_nr);
    columns::bind_text(q, 10, r.tax_registration_country);
    columns::bind_opt_text(q, 11, r.tax_ident);
    columns::bind_text(q, 12, r.street_address.street);
    columns::bind_text(q, 13, r.street_address.city);
    columns::bind_text(q, 14, r.street_address.postal_code);
    columns::bind_text(q, 15, r.street_address.country);
    // The four columns are written together, as text or as NULL. That is what lets decode_relation
    // judge the whole address by its street.
    if (r.postal_address) {
        columns::bind_text(q, 16, r.postal_address->street);
        columns::bind_text(q, 17, r.postal_address->city);
        columns::bind_text(q, 18, r.postal_address->postal_code);
        columns::bind_text(q, 19, r.postal_address->country);
    } else {
        // A bind with only an index binds NULL. In the UPDATE this clears a postal address that
        // was stored earlier.
        for (int i = 16; i <= 19; ++i) q.bind(i);
    }
}

// Only adds rows. When the relation already has accounts, the old ones must be deleted first, as
// replace_relation_rows does. Without accounts nothing is executed.
void insert_bank_accounts(SQLite::Database& db, const Relation& r) {
    SQLite::Statement q(db,
                        "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr, bank_id) "
                        "VALUES (?1, ?2, ?3, ?4)");
    for (const BankAccount& account : r.bank_accounts) {
        // The prepared statement is used again for each account, and SQLite refuses new bindings
        // on a statement that has run until it is reset.
        q.reset();
        columns::bind_text(q, 1, r.company_id);
        columns::bind_text(q, 2, r.id);
        columns::bind_text(q, 3, account.account_nr);
        columns::bind_opt_text(q, 4, account.bank_id);
        q.exec();
    }
}

// What keeps acting on a relation and would name one that is gone after its delete:
// booking templates (by their own relation or a line's), the recurring ones among them,
// bank match rules, integration drafts not yet booked (by their match or a suggested
// line) and held changes of the relation itself. Each statement names its holders in a
// fixed order; ?1 is the company, ?2 the relation.
struct RelationHolders {
    // These words go straight into the refusal that delete_relation_if_unused returns.
    const char* kind;
    std::string sql;
    std::optional<int> recurring;  // ?3 of the template statement
};

// A template line is an object, or an array of its five values with the relation last.
constexpr const char* kTemplateNames =
    "SELECT id FROM booking_templates WHERE company_id = ?1 AND (is_recurring = 1) = ?3 AND (relation_id = ?2 OR EXISTS "
    "(SELECT 1 FROM json_each(CASE WHEN json_valid(lines) THEN lines ELSE '[]' END) e WHERE (CASE e.type WHEN "
    "'object' THEN json_extract(e.value, '$.relation_id') WHEN 'array' THEN json_extract(e.value, '$[4]') END) = "
    "?2)) ORDER BY id";

// Built once, on the first call; its order is the order in which holders_of reports the kinds. One
// template statement serves two entries: ?3 is 0 for the plain templates and 1 for the recurring
// ones. Stored JSON is tested with json_valid first, because json_each raises an error on
// malformed text; such text is replaced by an empty array or object and so names no relation in
// its lines. In an array line the relation is '$[4]', the fifth value counted from 0.
const std::vector<RelationHolders>& relation_holders() {
    static const std::vector<RelationHolders> holders = {
        {"booking template", kTemplateNames, 0},
        {"recurring booking template", kTemplateNames, 1},
        {"bank match rule",
         "SELECT name FROM bank_match_rules WHERE company_id = ?1 AND target_relation_id = ?2 ORDER BY priority, name",
         std::nullopt},
        {"integration draft",
         "SELECT id FROM integration_events WHERE company_id = ?1 AND match_status IN ('pending_review', "
         "'settlement_pending_bank') AND (matched_relation_id = ?2 OR EXISTS (SELECT 1 FROM json_each(CASE WHEN "
         "json_valid(suggested_lines_json) THEN suggested_lines_json ELSE '{}' END, '$.lines') e WHERE e.type = "
         "'object' AND json_extract(e.value, '$.relation_id') = ?2)) ORDER BY id",
         std::nullopt},
        {"pending change",
         "SELECT id FROM pending_changes WHERE company_id = ?1 AND entity_type = 'relation' AND entity_id = ?2 AND "
         "status = 'pending' ORDER BY requested_at, id",
         std::nullopt},
    };
    return holders;
}

// "booking template 'huur'" for each kind that holds the relation, its first holder
// named and the others counted; empty when nothing holds it.
std::vector<std::string> holders_of(SQLite::Database& db, const std::string& company_id,
                                    const std::string& relation_id) {
    std::vector<std::string> out;
    for (const RelationHolders& kind : relation_holders()) {
        SQLite::Statement q(db, kind.sql);
        columns::bind_text(q, 1, company_id);
        columns::bind_text(q, 2, relation_id);
        // Only the template statement has a ?3. Binding it on the others would be out of range and
        // throw.
        if (kind.recurring) q.bind(3, *kind.recurring);
        std::vector<std::string> names;
        while (q.executeStep()) names.push_back(q.getColumn(0).getString());
        // A kind without holders leaves no entry, so an empty result means that no kind names the
        // relation.
        if (names.empty()) continue;
        // For templates auto, huur and lease the text becomes "booking template 'auto' and 2
        // more": the first in the statement's order is named, and 3 - 1 = 2 are counted.
        std::string text = std::string(kind.kind) + " '" + names.front() + "'";
        if (names.size() > 1) text += " and " + std::to_string(names.size() - 1) + " more";
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace

// A relation that does not exist is a success with an empty optional; an error means that a row
// could not be read. The accounts are read on the same connection as the relation.
Result<std::optional<Relation>> SqliteRelationStore::fetch_relation(const std::string& company_id,
                                                                    const std::string& relation_id) const {
    return with_connection<std::optional<Relation>>(
        *pool_, [&](SQLite::Database& db) -> Result<std::optional<Relation>> {
            std::optional<Relation> out;
            {
                // The inner block ends this statement before the accounts are queried. The
                // relation is moved out of it first, so nothing refers to the row afterwards.
                SQLite::Statement q(db, "SELECT * FROM relations WHERE company_id = ?1 AND id = ?2");
                columns::bind_text(q, 1, company_id);
                columns::bind_text(q, 2, relation_id);
                if (!q.executeStep()) return out;
                auto r = decode_relation(q);
                if (!r) return fail(r.error());
                out = std::move(*r);
            }
            auto accounts = read_bank_accounts(db, company_id, relation_id);
            if (!accounts) return fail(accounts.error());
            out->bank_accounts = std::move(*accounts);
            return out;
        });
}

Result<PaginatedResult<Relation>> SqliteRelationStore::list_relations_page(
    const std::string& company_id, const ListParams& params, const std::optional<std::string>& search) const {
    // Wraps for page 0 (an offset beyond any table: an empty page with the full total).
    const std::uint32_t offset = (params.page - 1U) * params.per_page;
    // Only this fixed text enters the SQL; the search text itself is bound as ?2. With the % on
    // both sides it matches anywhere in the name or the id, and LIKE by default ignores the case
    // of ASCII letters, so "jan" finds "Jansen".
    const char* clause = search ? "AND (name LIKE ?2 OR id LIKE ?2)" : "";
    const std::string pattern = search ? "%" + *search + "%" : std::string();

    // A column name cannot be bound as a parameter, so sort_by only chooses among the names
    // written here and never reaches the SQL itself. An unknown value sorts by id.
    std::string column = "id";
    if (params.sort_by == "name") {
        column = "name";
    } else if (params.sort_by == "city") {
        // The city is that of the street address; the postal address has no part in the order.
        column = "street_address_city";
    } else if (params.sort_by == "email") {
        column = "email";
    } else if (params.sort_by == "telephone") {
        column = "telephone";
    } else if (params.sort_by == "tax_ident") {
        column = "tax_ident";
    }
    // Only the exact text "desc" turns the order around; everything else sorts upwards.
    const char* direction = params.sort_dir == "desc" ? "DESC" : "ASC";

    return with_connection<PaginatedResult<Relation>>(
        *pool_, [&](SQLite::Database& db) -> Result<PaginatedResult<Relation>> {
            PaginatedResult<Relation> out;
            out.page = params.page;
            out.per_page = params.per_page;

            // The count uses the same company and search clause as the page query, so total is the
            // number of matches over all pages and not the length of this page.
            SQLite::Statement count(db, std::string("SELECT COUNT(*) FROM relations WHERE company_id = ?1 ") + clause);
            columns::bind_text(count, 1, company_id);
            // Without a search this statement has only ?1, and binding a second parameter would
            // throw.
            if (search) columns::bind_text(count, 2, pattern);
            // COUNT(*) gives one row even when nothing matches, so the result of the step needs no
            // test.
            count.executeStep();
            out.total = count.getColumn(0).getInt64();

            {
                // Only column and direction, both chosen from fixed values above, are joined in
                // beside the clause. Limit and offset keep the numbers 3 and 4 with or without a
                // search.
                SQLite::Statement page(db, std::string("SELECT * FROM relations WHERE company_id = ?1 ") + clause +
                                               " ORDER BY " + column + " " + direction + " LIMIT ?3 OFFSET ?4");
                columns::bind_text(page, 1, company_id);
                // Bound without a search too. The highest parameter number here is 4, so index 2
                // is in range even when the clause that uses it is left out.
                columns::bind_text(page, 2, pattern);
                page.bind(3, static_cast<std::int64_t>(params.per_page));
                // Page 3 with 25 per page gives (3 - 1) * 25 = 50. Page 0 wraps to 4294967271, and
                // the 64-bit bind keeps that positive; SQLite would take a negative offset as 0
                // and return the first page.
                page.bind(4, static_cast<std::int64_t>(offset));
                while (page.executeStep()) {
                    auto r = decode_relation(page);
                    if (!r) return fail(r.error());
                    out.items.push_back(std::move(*r));
                }
            }
            // The accounts are read after the page statement has ended, with one query for each
            // relation on the page, so the cost grows with per_page.
            for (Relation& r : out.items) {
                auto accounts = read_bank_accounts(db, company_id, r.id);
                if (!accounts) return fail(accounts.error());
                r.bank_accounts = std::move(*accounts);
            }
            return out;
        });
}

// The relation and its accounts are written in one transaction, so a failing account insert does
// not leave a relation without its accounts. SQLiteCpp reports a failed statement by throwing,
// which skips the success return.
Result<void> SqliteRelationStore::insert_relation_with_bank_accounts(const Relation& relation) const {
    return with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "INSERT INTO relations (company_id, id, name, contact, telephone, fax, email, website, "
                            "commerce_nr, tax_registration_country, tax_ident, street_address_street, "
                            "street_address_city, street_address_postal_code, street_address_country, "
                            "postal_address_street, postal_address_city, postal_address_postal_code, "
                            "postal_address_country) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                            "?13, ?14, ?15, ?16, ?17, ?18, ?19)");
        bind_relation(q, relation);
        q.exec();
        insert_bank_accounts(db, relation);
        return {};
    });
}

namespace {

// Rewrites the relation row and replaces its bank accounts on the caller's transaction.
void replace_relation_rows(SQLite::Database& db, const Relation& relation) {
    {
        // The company and the id only select the row and are not changed. An UPDATE that matches
        // no row is not an error in SQLite, so a caller that needs the relation to exist must test
        // that first.
        SQLite::Statement q(db,
                            "UPDATE relations SET name = ?3, contact = ?4, telephone = ?5, fax = ?6, email = ?7, "
                            "website = ?8, commerce_nr = ?9, tax_registration_country = ?10, tax_ident = ?11, "
                            "street_address_street = ?12, street_address_city = ?13, "
                            "street_address_postal_code = ?14, street_address_country = ?15, "
                            "postal_address_street = ?16, postal_address_city = ?17, "
                            "postal_address_postal_code = ?18, postal_address_country = ?19, "
                            "updated_at = datetime('now') WHERE company_id = ?1 AND id = ?2");
        bind_relation(q, relation);
        q.exec();
    }
    // The accounts are replaced as a set, not compared: with A and B stored and B and C given,
    // both stored rows go and B and C are inserted. An empty list removes them all. The caller's
    // transaction keeps readers from seeing the state in between.
    SQLite::Statement del(db, "DELETE FROM relation_bank_accounts WHERE company_id = ?1 AND relation_id = ?2");
    columns::bind_text(del, 1, relation.company_id);
    columns::bind_text(del, 2, relation.id);
    del.exec();
    insert_bank_accounts(db, relation);
}

}  // namespace

// Does not test whether the relation exists; replace_existing_relation_with_bank_accounts does and
// reports a missing one.
Result<void> SqliteRelationStore::replace_relation_with_bank_accounts(const Relation& relation) const {
    return with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        replace_relation_rows(db, relation);
        return {};
    });
}

Result<void> SqliteRelationStore::replace_existing_relation_with_bank_accounts(const Relation& relation) const {
    return with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        // The test runs in the same transaction as the write, so the relation cannot disappear
        // between the two.
        SQLite::Statement exists(db, "SELECT COUNT(*) FROM relations WHERE company_id = ?1 AND id = ?2");
        columns::bind_text(exists, 1, relation.company_id);
        columns::bind_text(exists, 2, relation.id);
        exists.executeStep();
        // Returned before anything is written, so neither the relation nor its accounts are
        // touched.
        if (exists.getColumn(0).getInt64() == 0) return fail(CoreError::not_found("Relation", relation.id));
        replace_relation_rows(db, relation);
        return {};
    });
}

// Booked lines are tested first and the other holders after them, so a relation with both is
// refused for its lines only. An id that does not exist and that nothing names is a success: the
// DELETE matches no row.
Result<void> SqliteRelationStore::delete_relation_if_unused(const std::string& company_id,
                                                            const std::string& relation_id) const {
    // Count and delete in one write transaction, so no line can be booked in between.
    return with_transaction<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement count(db,
                                "SELECT COUNT(*) FROM transaction_lines WHERE company_id = ?1 AND relation_id = ?2");
        columns::bind_text(count, 1, company_id);
        columns::bind_text(count, 2, relation_id);
        count.executeStep();
        const std::int64_t used = count.getColumn(0).getInt64();
        if (used > 0) {
            return fail(CoreError::validation("Cannot delete relation '" + std::string(relation_id) +
                                              "': " + std::to_string(used) + " transaction lines reference it"));
        }
        // Nor while a setting that acts on it still names it: it would book onto, match
        // or apply to a relation that is gone.
        const auto holders = holders_of(db, company_id, relation_id);
        // The kinds are joined with commas, as in "booking template 'auto' and 2 more, bank match
        // rule 'rent'", so one refusal shows every kind that must be changed first.
        if (!holders.empty()) {
            std::string named;
            for (const auto& h : holders) named += (named.empty() ? "" : ", ") + h;
            return fail(CoreError::validation("Cannot delete relation '" + relation_id + "': it is named by " +
                                              named));
        }
        // Reached only when no line and no holder names the relation; those tests and this DELETE
        // share the transaction.
        SQLite::Statement del(db, "DELETE FROM relations WHERE company_id = ?1 AND id = ?2");
        columns::bind_text(del, 1, company_id);
        columns::bind_text(del, 2, relation_id);
        del.exec();
        return {};
    });
}

// The id counts only within its company: the same id under another company does not make this
// true. A failed read stays an error and is not turned into false.
Result<bool> SqliteRelationStore::relation_exists(const std::string& company_id, const std::string& relation_id) const {
    return with_connection<bool>(*pool_, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db, "SELECT COUNT(*) FROM relations WHERE company_id = ?1 AND id = ?2");
        columns::bind_text(q, 1, company_id);
        columns::bind_text(q, 2, relation_id);
        q.executeStep();
        return q.getColumn(0).getInt64() > 0;
    });
}

}  // namespace vorandel::storage
