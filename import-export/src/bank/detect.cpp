// Recognising a statement file from its name and first lines, and decoding its text.
#include "vorandel/import_export/bank/detect.hpp"

#include <array>
#include <vector>

#include "bank/lines.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::bank {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The first `count` non-blank lines, trimmed.
std::vector<std::string_view> first_lines(std::string_view bytes, std::size_t count) {
    if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
    // Only the head of the file is looked at.
    bytes = bytes.substr(0, std::min<std::size_t>(bytes.size(), 64U * 1024U));
    std::vector<std::string_view> out;
    for (const auto line : detail::split_lines(bytes)) {
        const auto t = trim_ascii_space(line);
        if (t.empty()) continue;
        out.push_back(t);
        if (out.size() == count) break;
    }
    return out;
}

// The first two fields of a header line, unquoted, split at a comma, semicolon or tab.
std::array<std::string, 2> leading_fields(std::string_view line) {
    std::array<std::string, 2> out;
    std::size_t i = 0;
    for (auto& field : out) {
        if (i < line.size() && line[i] == '"') {
            const auto close = line.find('"', i + 1);
            if (close == std::string_view::npos) return out;
            field = std::string(line.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            const auto end = line.find_first_of(",;\t", i);
            field = std::string(trim_ascii_space(line.substr(i, end == std::string_view::npos ? end : end - i)));
            i = end == std::string_view::npos ? line.size() : end;
        }
        if (i < line.size() && (line[i] == ',' || line[i] == ';' || line[i] == '\t')) ++i;
        else return out;
    }
    return out;
}

bool mt940_head(const std::vector<std::string_view>& lines) {
    if (lines.empty()) return false;
    const auto first = lines[0];
    if (first.starts_with("{1:") || first.starts_with(":20:") || first.starts_with(":940:")) return true;
    // ING's and Van Lanschot's file header "0000 01INGBNL2AXXXX00001", then "940 00".
    if (first.starts_with("0000 01")) return true;
    for (const auto line : lines) {
        if (line == "940 00") return true;
    }
    // ABN AMRO and Moneyou: the bank's BIC, "940", the BIC again.
    if (first.starts_with("ABNANL2A") || first.starts_with("MOYONL21")) return true;
    return lines.size() >= 2 && detail::bic_shaped(first) && lines[1] == "940";
}

std::string csv_bank(std::string_view name, const std::vector<std::string_view>& lines) {
    if (name.ends_with(".tab")) return "abn";
    if (lines.empty()) return "csv";
    if (lines[0].starts_with("KNAB EXPORT")) return "knab";
    const auto [a, b] = leading_fields(lines[0]);
    // ING writes its column names in Dutch or, for a user who reads English, in English.
    if ((a == "Datum" && b == "Naam / Omschrijving") || (a == "Date" && b == "Name / Description")) return "ing";
    if (a == "IBAN/BBAN" && b == "Munt") return "rabo";
    if ((a == "Date" && b == "Interest Date") || (a == "Datum" && b == "Rentedatum")) return "bunq";
    return "csv";
}

}  // namespace

StatementKind detect_statement_kind(std::string_view file_name, std::string_view bytes,
                                    const std::optional<std::string>& format) {
    if (format) {
        if (*format == "mt940") return {StatementFormat::Mt940, {}};
        if (*format == "camt053") return {StatementFormat::Camt053, {}};
        return {StatementFormat::Csv, format->starts_with("csv_") ? format->substr(4) : *format};
    }
    const auto name = ascii_lower(file_name);
    if (name.ends_with(".xml")) return {StatementFormat::Camt053, {}};
    for (const std::string_view ext : {".sta", ".mt940", ".940", ".swi"}) {
        if (name.ends_with(ext)) return {StatementFormat::Mt940, {}};
    }
    const auto lines = first_lines(bytes, 3);
    if (!lines.empty() && lines[0].starts_with("<?xml")) return {StatementFormat::Camt053, {}};
    if (mt940_head(lines)) return {StatementFormat::Mt940, {}};
    return {StatementFormat::Csv, csv_bank(name, lines)};
}

std::string_view statement_text_view(std::string_view bytes, std::string& decoded) {
    if (is_valid_utf8(bytes)) {
        if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
        return bytes;
    }
    // Windows-1252, the banks' encoding; its five unassigned bytes keep their Latin-1
    // control characters, so no byte is lost.
    decoded = windows_1252_to_utf8(bytes, 0);
    return decoded;
}

std::string statement_text(std::string_view bytes) {
    std::string decoded;
    const auto text = statement_text_view(bytes, decoded);
    if (text.data() == decoded.data()) return decoded;
    return std::string(text);
}

}  // namespace vorandel::bank
