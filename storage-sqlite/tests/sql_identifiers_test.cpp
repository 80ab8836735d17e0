#include "vorandel/storage/sql_identifiers.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

namespace vorandel::storage {
namespace {

TEST(SqlIdentifiers, QuotesEachNameAndBindsTheCompanyColumn) {
    const std::vector<std::string> names{"id", "company_id", "name"};
    EXPECT_EQ(quote_sql_identifiers(names), (std::vector<std::string>{"\"id\"", "\"company_id\"", "\"name\""}));
    EXPECT_EQ(join_sql_list(quote_sql_select_list(names)), "\"id\", ?, \"name\"");
    EXPECT_EQ(quote_sql_select_list({"Company_id"}).front(), "\"Company_id\"");
}

TEST(SqlIdentifiers, OddNamesReadBackAsThemselves) {
    // A name with quotes of both kinds, a keyword and a space survives a round trip through
    // CREATE TABLE, the catalogue and a SELECT built from the quoted forms.
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    const std::string table = "we\"ird 'table";
    const std::string column = "select\"x'";
    db.exec("CREATE TABLE " + quote_sql_identifier(table) + " (" + quote_sql_identifier(column) + " TEXT)");
    db.exec("INSERT INTO " + quote_sql_identifier(table) + " VALUES ('v')");
    SQLite::Statement info(db, "SELECT name FROM pragma_table_info(" + quote_sql_string(table) + ")");
    ASSERT_TRUE(info.executeStep());
    EXPECT_EQ(info.getColumn(0).getString(), column);
    SQLite::Statement q(db, "SELECT " + quote_sql_identifier(column) + " FROM " + quote_sql_identifier(table));
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "v");
}

}  // namespace
}  // namespace vorandel::storage
