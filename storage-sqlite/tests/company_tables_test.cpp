/*
 * Builds five small tables in memory and checks which of them company_tables_on reports, with the
 * parent and row condition it gives for each. The conditions are also run: each one is put behind
 * WHERE on its own table with company "a" bound, so a condition that parses but picks the wrong
 * rows fails here.
 */
#include "vorandel/storage/company_tables.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <map>

namespace vorandel::storage {
namespace {

// Tables with a company column, a child that names its parent's key only implicitly, a
// grandchild through a key of two columns, and shared tables: each company table's
// condition selects exactly the rows of company "a".
TEST(CompanyTables, FindsChildrenThroughTheirParentsAndSkipsSharedTables) {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // rate_uses does have a parent, but rates has no company_id, so a foreign key alone must not
    // make a company table.
    db.exec(
        "CREATE TABLE rates (code TEXT PRIMARY KEY, rate TEXT);"
        "CREATE TABLE notes (id INTEGER PRIMARY KEY, company_id TEXT, body TEXT);"
        "CREATE TABLE note_parts (id INTEGER, part INTEGER, text TEXT, PRIMARY KEY (id, part), "
        "FOREIGN KEY (id) REFERENCES notes);"
        "CREATE TABLE part_marks (note INTEGER, part INTEGER, mark TEXT, "
        "FOREIGN KEY (note, part) REFERENCES note_parts (id, part));"
        "CREATE TABLE rate_uses (code TEXT REFERENCES rates (code), n INTEGER);"
        "INSERT INTO rates VALUES ('USD', '0.9');"
        "INSERT INTO notes VALUES (1, 'a', 'x'), (2, 'b', 'y');"
        "INSERT INTO note_parts VALUES (1, 1, 'a1'), (1, 2, 'a2'), (2, 1, 'b1');"
        "INSERT INTO part_marks VALUES (1, 2, 'a'), (2, 1, 'b');"
        "INSERT INTO rate_uses VALUES ('USD', 1)");

    // Keyed by name, so the checks don't depend on the order in which the tables are returned.
    std::map<std::string, CompanyTable> found;
    for (auto& t : company_tables_on(db)) found.emplace(t.name, t);
    ASSERT_EQ(found.size(), 3U);
    EXPECT_EQ(found["notes"].company_rows, "company_id = ?1");
    EXPECT_EQ(found["notes"].parent, "");
    EXPECT_EQ(found["note_parts"].parent, "notes");
    EXPECT_EQ(found["part_marks"].parent, "note_parts");

    const std::map<std::string, std::string> rows_of_a = {
        {"notes", "x"}, {"note_parts", "a1,a2"}, {"part_marks", "a"}};
    const std::map<std::string, std::string> column = {{"notes", "body"}, {"note_parts", "text"}, {"part_marks", "mark"}};
    for (const auto& [table, want] : rows_of_a) {
        SQLite::Statement q(db, "SELECT group_concat(\"" + column.at(table) + "\", ',') FROM \"" + table + "\" WHERE " +
                                    found[table].company_rows);
        q.bind(1, "a");
        // An aggregate without GROUP BY yields one row even when nothing matches, so a condition
        // that selects no rows fails on the value below and not here.
        ASSERT_TRUE(q.executeStep()) << table;
        EXPECT_EQ(q.getColumn(0).getString(), want) << table;
    }
}

}  // namespace
}  // namespace vorandel::storage
