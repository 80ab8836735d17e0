#pragma once
// The tables that hold a company's rows, read from the database's own catalogue at each
// call, so that a table added later is found without naming it anywhere.

#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace vorandel::storage {

struct CompanyTable {
    std::string name;
    // The SQL condition that selects the company's rows, ?1 standing for the company id:
    // "company_id = ?1" for a table with that column; for a table without one, the rows
    // whose parent row (the row its foreign key references) is the company's.
    std::string company_rows;
    // The referenced table whose rows decide, empty for a table with a company_id column.
    std::string parent;
};

// Every table with a company_id column, and every table without one that references
// (directly or through others) such a table; by name. Tables that do neither hold data
// shared by all companies and are not listed. Throws like the driver.
std::vector<CompanyTable> company_tables_on(SQLite::Database& db);

}  // namespace vorandel::storage
