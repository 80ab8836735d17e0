/*
 * Builds one line of the audit export, with cells separated by semicolons: audit_csv_line sends
 * each field through audit_csv_cell, which neutralises formulas and adds quotes where needed.
 */
#include "vorandel/api/access/audit_csv.hpp"

namespace vorandel::api {

std::string audit_csv_cell(std::string_view text, bool always_quote) {
    std::string value;
    // A spreadsheet would evaluate text with such a first character as a formula; the apostrophe
    // makes it plain text, so =1+1 becomes '=1+1.
    if (!text.empty() && (text.front() == '=' || text.front() == '+' || text.front() == '-' || text.front() == '@' ||
                          text.front() == '\t' || text.front() == '\r')) {
        value.push_back('\'');
    }
    value.append(text);
    const bool needs_quotes = always_quote || value.find_first_of(";\"\n\r") != std::string::npos;
    if (!needs_quotes) return value;
    std::string out = "\"";
    for (const char c : value) {
        // An inner quote is doubled: a"b becomes "a""b".
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string audit_csv_line(const AuditCsvRow& row) {
    std::string line;
    const auto add = [&](std::string_view text) {
        line += audit_csv_cell(text);
        line.push_back(';');
    };
    add(row.timestamp);
    add(row.user_id.value_or(""));
    add(row.username.value_or(""));
    add(row.display_name.value_or(""));
    add(row.action);
    add(row.entity_type);
    add(row.entity_id);
    // Quoted even when empty, and without a closing semicolon.
    line += audit_csv_cell(row.details.value_or(""), true);
    line.push_back('\n');
    return line;
}

}  // namespace vorandel::api
