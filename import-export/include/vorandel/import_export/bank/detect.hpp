#pragma once
// What an uploaded statement file is: its format and, for a CSV download, the bank whose
// profile reads it; and the text of a file that its bank wrote in another encoding.
// Every upload of a bank statement asks here.
#include <optional>
#include <string>
#include <string_view>

namespace vorandel::bank {

enum class StatementFormat { Camt053, Mt940, Csv };

struct StatementKind {
    StatementFormat format = StatementFormat::Csv;
    std::string profile_id;  // CSV only: the profile the file is read with
};

// An explicit `format` decides: "camt053", "mt940", else the id of a CSV profile (a leading
// "csv_" dropped). Without one, the file name (in any letter case) and then the first lines
// (after a byte-order mark and blank lines) tell:
//   .xml, or "<?xml"                                   CAMT.053
//   .sta, .mt940, .940, .swi, or a first line "{1:", ":20:", ":940:", "0000 01...",
//   a line "940 00", or a bank's BIC followed by "940"  MT940
//   .tab (ABN AMRO's download)                         CSV "abn"
//   the header line of ING (Dutch or English), Rabobank or bunq, Knab's title line
//                                                      CSV of that bank
//   anything else                                      CSV "csv" (the default layout)
StatementKind detect_statement_kind(std::string_view file_name, std::string_view bytes,
                                    const std::optional<std::string>& format);

// The text of a statement file: valid UTF-8 as it is, without a leading byte-order mark;
// anything else read as Windows-1252, the encoding the banks' downloads use.
std::string statement_text(std::string_view bytes);
// The same text without a copy where none is needed: a view into `bytes` when they are valid
// UTF-8, else the decoded text, kept in `decoded`.
std::string_view statement_text_view(std::string_view bytes, std::string& decoded);

}  // namespace vorandel::bank
