#pragma once
// The audit log as a CSV file: ";" separated, a byte order mark, a fixed header line.

#include <optional>
#include <string>
#include <string_view>

namespace vorandel::api {

// One cell, safe for spreadsheet programs: a text starting with "=", "+", "-" or "@"
// (or a tab or carriage return) gets a leading apostrophe so it is never read as a
// formula; a cell holding ";", a double quote or a line break is enclosed in double
// quotes with inner quotes doubled. With `always_quote` the cell is always enclosed.
std::string audit_csv_cell(std::string_view text, bool always_quote = false);

inline constexpr std::string_view kAuditCsvHeader =
    "timestamp;user_id;username;display_name;action;entity_type;entity_id;details";

struct AuditCsvRow {
    std::string timestamp;
    std::optional<std::string> user_id;
    std::optional<std::string> username;
    std::optional<std::string> display_name;
    std::string action;
    std::string entity_type;
    std::string entity_id;
    std::optional<std::string> details;
};

// One line of the export, ended by a line feed; details are always quoted.
std::string audit_csv_line(const AuditCsvRow& row);

}  // namespace vorandel::api
