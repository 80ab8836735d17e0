/*
 * Builds pieces of SQL text from names and values. Both quoting functions share enclose and differ
 * only in the quote character, and the list builders return separate items that join_sql_list
 * turns into one comma-separated text.
 */
#include "vorandel/storage/sql_identifiers.hpp"

namespace vorandel::storage {
namespace {

std::string enclose(std::string_view text, char quote) {
    std::string out(1, quote);
    out.reserve(text.size() + 2);
    for (const char c : text) {
        // A quote inside the text is doubled so that it does not end the literal: it's becomes
        // 'it''s'.
        if (c == quote) out.push_back(quote);
        out.push_back(c);
    }
    out.push_back(quote);
    return out;
}

}  // namespace

std::string quote_sql_identifier(std::string_view name) { return enclose(name, '"'); }

std::string quote_sql_string(std::string_view text) { return enclose(text, '\''); }

std::vector<std::string> quote_sql_identifiers(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) out.push_back(quote_sql_identifier(n));
    return out;
}

std::vector<std::string> quote_sql_select_list(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    // company_id becomes a bare placeholder, so its value is bound by the caller, not read from
    // the selected row.
    for (const auto& n : names) out.push_back(n == "company_id" ? std::string("?") : quote_sql_identifier(n));
    return out;
}

std::string join_sql_list(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out;
}

}  // namespace vorandel::storage
