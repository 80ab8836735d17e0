#pragma once
// Writing table and column names into SQL text. Names come from the database's own
// catalogue, never from a request; they are still quoted so that any name (a keyword, a
// space, a double quote) reads back as exactly itself.

#include <string>
#include <string_view>
#include <vector>

namespace vorandel::storage {

// `name` between double quotes, an embedded double quote doubled.
std::string quote_sql_identifier(std::string_view name);

// Each name quoted as above, same length and order.
std::vector<std::string> quote_sql_identifiers(const std::vector<std::string>& names);

// As quote_sql_identifiers, except that a name equal to "company_id" becomes the bind
// mark ?, so that a copy statement can put another company's id in that column.
std::vector<std::string> quote_sql_select_list(const std::vector<std::string>& names);

// `text` between single quotes, an embedded single quote doubled: a name as a string
// literal, for example inside pragma_table_info('…').
std::string quote_sql_string(std::string_view text);

// The items joined by ", ".
std::string join_sql_list(const std::vector<std::string>& items);

}  // namespace vorandel::storage
