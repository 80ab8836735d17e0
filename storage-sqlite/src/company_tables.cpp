/*
 * Works out from the live schema which tables hold a company's rows and, for each, the SQL
 * condition that selects them. A table with its own company_id column is selected directly; one
 * without it is reached through a foreign key to a table already found, its condition nesting the
 * parent's in a subselect. However deep the nesting, ?1 stays the one parameter, the company id. A
 * table that neither way reaches is left out of the result.
 */
#include "vorandel/storage/company_tables.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <map>

#include "vorandel/storage/sql_identifiers.hpp"

namespace vorandel::storage {
namespace {

// One constraint, with from[i] referring to to[i]; a two-column key has two entries in both lists.
struct ForeignKey {
    std::string parent;
    std::vector<std::string> from;
    std::vector<std::string> to;  // empty entries: the parent's primary key
};

// With key_only set, gives the primary key columns in key order, which may differ from table
// order: for PRIMARY KEY (b, a) the result is b, a. SQLite reports pk as the 1-based place in the
// key and 0 for other columns.
std::vector<std::string> column_names(SQLite::Database& db, const std::string& table, bool key_only) {
    std::vector<std::pair<int, std::string>> named;
    SQLite::Statement q(db, "SELECT name, pk FROM pragma_table_info(?1)");
    q.bind(1, table);
    while (q.executeStep()) {
        const int pk = q.getColumn(1).getInt();
        if (!key_only || pk > 0) named.emplace_back(pk, q.getColumn(0).getString());
    }
    if (key_only) std::sort(named.begin(), named.end());
    std::vector<std::string> out;
    for (auto& [pk, name] : named) out.push_back(std::move(name));
    return out;
}

std::vector<ForeignKey> foreign_keys(SQLite::Database& db, const std::string& table) {
    // The rows of a multi-column key share an id and arrive in seq order, so grouping by id
    // rebuilds the column pairs.
    std::map<int, ForeignKey> by_id;
    SQLite::Statement q(db, "SELECT id, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?1) ORDER BY id, seq");
    q.bind(1, table);
    while (q.executeStep()) {
        ForeignKey& key = by_id[q.getColumn(0).getInt()];
        key.parent = q.getColumn(1).getString();
        key.from.push_back(q.getColumn(2).getString());
        key.to.push_back(q.getColumn(3).isNull() ? std::string() : q.getColumn(3).getString());
    }
    std::vector<ForeignKey> out;
    for (auto& [id, key] : by_id) out.push_back(std::move(key));
    return out;
}

// "(a, b)" for several columns, "a" for one.
std::string column_tuple(const std::vector<std::string>& names) {
    const std::string list = join_sql_list(quote_sql_identifiers(names));
    return names.size() == 1 ? list : "(" + list + ")";
}

}  // namespace

std::vector<CompanyTable> company_tables_on(SQLite::Database& db) {
    std::vector<std::string> tables;
    {
        SQLite::Statement q(db,
                            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                            "ORDER BY name");
        while (q.executeStep()) tables.push_back(q.getColumn(0).getString());
    }
    std::map<std::string, CompanyTable> found;
    std::vector<std::string> without_column;
    for (const std::string& table : tables) {
        const auto columns = column_names(db, table, false);
        if (std::find(columns.begin(), columns.end(), "company_id") != columns.end()) {
            found.emplace(table, CompanyTable{table, "company_id = ?1", {}});
        } else {
            without_column.push_back(table);
        }
    }
    // A child is found once its parent is; a chain of children takes one round per step.
    for (bool grew = true; grew;) {
        grew = false;
        for (const std::string& table : without_column) {
            if (found.contains(table)) continue;
            for (ForeignKey& key : foreign_keys(db, table)) {
                const auto parent = found.find(key.parent);
                // A parent not found yet may still turn up in a later round, so the key is only
                // passed over for now.
                if (parent == found.end() || key.parent == table) continue;
                if (std::find(key.to.begin(), key.to.end(), std::string()) != key.to.end()) {
                    key.to = column_names(db, key.parent, true);
                }
                // A parent that declares no primary key yields no columns here, and an IN with
                // unequal column counts is an SQL error.
                if (key.to.size() != key.from.size()) continue;
                // For a key parent_id to table p with column id, quoting aside: parent_id IN
                // (SELECT id FROM p WHERE company_id = ?1). A child of this table wraps that whole
                // text again.
                const std::string condition = column_tuple(key.from) + " IN (SELECT " +
                                              join_sql_list(quote_sql_identifiers(key.to)) + " FROM " +
                                              quote_sql_identifier(key.parent) + " WHERE " +
                                              parent->second.company_rows + ")";
                // The first usable key decides the condition and the recorded parent. Each table
                // is added at most once, so the rounds end even when foreign keys form a cycle.
                found.emplace(table, CompanyTable{table, condition, key.parent});
                grew = true;
                break;
            }
        }
    }
    std::vector<CompanyTable> out;
    out.reserve(found.size());
    for (auto& [name, table] : found) out.push_back(std::move(table));
    return out;
}

}  // namespace vorandel::storage
