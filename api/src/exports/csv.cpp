// CSV downloads and uploads of master data. The files use ";" between cells, a Dutch
// header line and LF line ends; the uploads read exactly the headers the downloads write,
// so a downloaded file can be edited and sent back.

#include "vorandel/api/exports/csv.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::exports {

namespace {

// Used both by neutralise_formula, which adds the apostrophe on download, and by RowReader::raw,
// which removes it on upload. Keeping one list for both is what lets a downloaded cell come back
// unchanged.
bool formula_lead(char c) { return c == '=' || c == '+' || c == '-' || c == '@'; }

// ---- UTF-8 helpers ----

// The bytes as valid UTF-8: every invalid sequence becomes U+FFFD.
std::string valid_utf8(std::string_view in) {
    // Reads a lead byte, gathers its continuation bytes into a code point and then checks the
    // range. The bytes C3 A9 give 0x03 shifted by 6 plus 0x29, which is U+00E9, and are copied as
    // they stand.
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    // Also tests the bound, so a sequence cut off at the end of the input counts as broken and
    // nothing past the end is read.
    const auto cont = [&](std::size_t k) {
        return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80;
    };
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // A length of 0 stays for bytes that cannot start a sequence: continuation bytes, C0 and
        // C1, and everything from F5 up. The value min is the lowest code point that needs this
        // length.
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07, min = 0x10000;
        }
        bool ok = len != 0;
        for (std::size_t k = 1; ok && k < len; ++k) {
            // The length is cut to the bytes that did belong together, so the byte that broke the
            // sequence is looked at again. E2 82 41 becomes one U+FFFD followed by the letter A.
            if (!cont(i + k)) {
                ok = false;
                len = k;
            } else {
                cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
            }
        }
        // Refuses sequences that are well formed but not allowed: overlong forms such as E0 80 80,
        // which decodes to 0 and is below 0x800, the surrogates, and anything above U+10FFFF.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by at least one byte, also for an invalid lead byte; otherwise the loop
            // would not end.
            i += len == 0 ? 1 : len;
        }
    }
    return out;
}

// Decodes the code point at `i` of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    // The index must lie inside the text, since the first byte is read without a check.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    // The lead byte alone decides the length, and the continuation bytes are not checked, which is
    // why the text must be valid UTF-8. A sequence running past the end is given as U+FFFD with
    // length 1, so callers keep moving forward.
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + len > s.size()) return {0xFFFD, 1};
    char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

// Includes the no-break space U+00A0, which often comes along when cells are copied. The zero
// width space U+200B is not white space here and stays in the cell.
bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends.
std::string trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [cp, len] = decode_at(s, begin);
        if (!unicode_space(cp)) break;
        begin += len;
    }
    // The end is found by reading forward, because a code point cannot be decoded starting from
    // its last byte. It moves to just behind each character that is not white space: for " a b "
    // begin is 1 and end becomes 4, giving "a b". A text of only white space leaves both equal and
    // gives "".
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        auto [cp, len] = decode_at(s, i);
        i += len;
        if (!unicode_space(cp)) end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

// ---- export ----

std::string text_cell(const SQLite::Column& c) {
    // Reads only values stored as text; a null or a number in the column gives an empty cell.
    return c.isText() ? c.getString() : std::string();
}
// The fallback stands in for a value that is not stored as an integer, null included.
std::string int_cell(const SQLite::Column& c, std::string_view fallback) {
    return c.isInteger() ? std::to_string(c.getInt64()) : std::string(fallback);
}
// A null counts as "nee", as does a value of another type than integer.
std::string yes_no(const SQLite::Column& c) {
    return c.isInteger() && c.getInt64() != 0 ? "ja" : "nee";
}

// The number of elements of a JSON array, else 0.
std::string template_line_count(const SQLite::Column& c) {
    // Parses without exceptions, so broken JSON comes back as a discarded value and gives 0, just
    // as an object does. An array of two objects gives 2.
    if (!c.isText()) return "0";
    const auto parsed = nlohmann::json::parse(c.getString(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return "0";
    return std::to_string(parsed.size());
}

// Everything that differs between the downloads apart from the cells themselves. The columns of
// sql, the names in header and the cells made by cells_of have to agree in number and order, and
// nothing checks that at run time.
struct ExportSpec {
    const char* filename;
    // Put before the database message when the export fails, to show which download it was.
    const char* prefix;
    const char* sql;
    const char* header;
    // Tells whether sql has a ?1 for the company. Binding it in a statement without that parameter
    // would throw, so the tables shared by all companies set this to false.
    bool company_scoped;
};

// For the four kinds that can also be uploaded, the header names must match those in import_spec
// and run_csv_import; renaming a column on one side only breaks sending a downloaded file back.
ExportSpec spec_of(CsvExport which) {
    switch (which) {
        case CsvExport::Relations:
            return {"relaties.csv", "relations: ",
                    "SELECT id, name, contact, telephone, email, website, commerce_nr, tax_registration_country, "
                    "tax_ident, street_address_street, street_address_postal_code, street_address_city, "
                    "street_address_country FROM relations WHERE company_id = ?1 ORDER BY id",
                    "id;naam;contact;telefoon;email;website;kvk;btw_land;btw_nummer;straat;postcode;plaats;land", true};
        case CsvExport::VatCodes:
            return {"btw-codes.csv", "vat_codes: ",
                    "SELECT id, description, rate, to_pay_account_id, to_claim_account_id FROM vat_codes "
                    "WHERE company_id = ?1 ORDER BY id",
                    "code;omschrijving;percentage;rekening_te_betalen;rekening_te_vorderen", true};
        case CsvExport::Templates:
            return {"sjablonen.csv", "templates: ",
                    "SELECT id, name, description, journal_id, lines, is_recurring, recurrence_interval, last_used "
                    "FROM booking_templates WHERE company_id = ?1 ORDER BY name",
                    "id;naam;omschrijving;dagboek;aantal_regels;terugkerend;interval;laatste_gebruik", true};
        case CsvExport::ExchangeRates:
            return {"wisselkoersen.csv", "exchange_rates: ",
                    "SELECT date, from_currency, to_currency, rate FROM exchange_rates ORDER BY date DESC, "
                    "from_currency",
                    "datum;van;naar;koers", false};
        case CsvExport::Currencies:
            return {"valuta.csv", "currencies: ", "SELECT code, name, symbol, decimals, active FROM currencies ORDER BY code",
                    "code;naam;symbool;decimalen;actief", false};
        // Shares its branch with default, so that each value of the enum yields a spec.
        case CsvExport::Periods:
        default:
            return {"periodes.csv", "periods: ",
                    "SELECT fiscal_year, period_number, description, start_date, end_date, status FROM fiscal_periods "
                    "WHERE company_id = ?1 ORDER BY fiscal_year DESC, period_number",
                    "boekjaar;periode;omschrijving;begindatum;einddatum;status", true};
    }
}

// The cells of one row; each pair is (text, is a text cell).
std::vector<std::pair<std::string, bool>> cells_of(CsvExport which, SQLite::Statement& q) {
    // The column numbers below follow the select list in spec_of. The flag beside each text goes
    // to csv_escape_field, where it turns the formula guard on for stored text and off for values
    // produced here.
    std::vector<std::pair<std::string, bool>> out;
    const auto text = [&](int i) { out.emplace_back(text_cell(q.getColumn(i)), true); };
    const auto fixed = [&](std::string v) { out.emplace_back(std::move(v), false); };
    switch (which) {
        case CsvExport::Relations:
            // The 13 columns run from id to country; a column added to the query needs a higher
            // bound here as well.
            for (int i = 0; i < 13; ++i) text(i);
            break;
        case CsvExport::VatCodes:
            for (int i = 0; i < 5; ++i) text(i);
            break;
        case CsvExport::Templates:
            text(0), text(1), text(2), text(3);
            // The lines are stored as JSON, and the file shows just how many there are.
            fixed(template_line_count(q.getColumn(4)));
            fixed(yes_no(q.getColumn(5)));
            text(6), text(7);
            break;
        case CsvExport::ExchangeRates:
            for (int i = 0; i < 4; ++i) text(i);
            break;
        case CsvExport::Currencies:
            text(0), text(1), text(2);
            // The fallback of 2 decimals equals the default that plan_row uses when a currency is
            // uploaded.
            fixed(int_cell(q.getColumn(3), "2"));
            fixed(yes_no(q.getColumn(4)));
            break;
        case CsvExport::Periods:
            fixed(int_cell(q.getColumn(0), "0"));
            fixed(int_cell(q.getColumn(1), "0"));
            text(2), text(3), text(4), text(5);
            break;
    }
    return out;
}

// ---- import ----

bool header_matches(std::string_view cell, std::string_view name) {
    // Only the cell is lowercased, so the names given to RowReader must be lower case themselves.
    // "Naam" matches "naam", but " naam" does not, because header cells are not trimmed.
    if (cell.size() != name.size()) return false;
    for (std::size_t i = 0; i < cell.size(); ++i) {
        char a = cell[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != name[i]) return false;
    }
    return true;
}

// Looks up the position of each expected column once, from the header line, and then reads cells
// by name. That leaves the order of columns in an upload free, and columns with unknown names are
// passed over.
class RowReader {
public:
    RowReader(const std::vector<std::string>& header, std::initializer_list<std::string_view> names) {
        for (auto name : names) {
            std::optional<std::size_t> at;
            // When a header name occurs twice, the first column with it is used.
            for (std::size_t i = 0; i < header.size(); ++i) {
                if (header_matches(header[i], name)) {
                    at = i;
                    break;
                }
            }
            // A column that was not found is stored without a position, so has can report it and
            // raw can return an empty text for it.
            columns_.emplace_back(std::string(name), at);
        }
    }
    // Also false for a name that was not given to the constructor.
    [[nodiscard]] bool has(std::string_view name) const {
        for (const auto& [n, at] : columns_) {
            if (n == name) return at.has_value();
        }
        return false;
    }
    // The cell as read (the formula guard of the download removed), "" when absent.
    [[nodiscard]] std::string raw(const std::vector<std::string>& row, std::string_view name) const {
        for (const auto& [n, at] : columns_) {
            if (n != name) continue;
            // A data row may be shorter than the header; its missing cells at the end read as
            // empty.
            if (!at || *at >= row.size()) return {};
            const std::string& cell = row[*at];
            // The apostrophe goes only when a formula character follows it. "'=1+1" becomes
            // "=1+1", while "'s-Gravenhage" keeps its own apostrophe.
            if (cell.size() >= 2 && cell[0] == '\'' && formula_lead(cell[1])) return cell.substr(1);
            return cell;
        }
        return {};
    }
    // The formula guard is removed before the white space, so a guard that has a space in front of
    // it is not recognised and stays.
    [[nodiscard]] std::string trimmed(const std::vector<std::string>& row, std::string_view name) const {
        return trim(raw(row, name));
    }

private:
    std::vector<std::pair<std::string, std::optional<std::size_t>>> columns_;
};

// Stores an empty cell as NULL, so that an optional field left blank is kept as absent and not as
// an empty text.
void bind_text_or_null(SQLite::Statement& q, int i, const std::string& v) {
    if (v.empty()) {
        q.bind(i);
    } else {
        q.bind(i, v);
    }
}

// Text that is no decimal fails just as zero and negative amounts do. This only checks; the caller
// stores the text as it was typed.
bool positive_decimal(const std::string& text) {
    auto d = Decimal::parse(text);
    return d && d->is_positive();
}

// What one data row asks: skip it, refuse it with a message, or write it with `bind`.
struct RowPlan {
    // The default is Skip, so returning RowPlan{} leaves the row out without reporting it.
    enum Kind { Skip, Error, Write } kind = Skip;
    std::string message;
    // Runs later, inside the transaction and after plan_row has returned, so it must own copies of
    // the values and may not refer to the row or to locals.
    std::function<void(SQLite::Statement&)> bind;
};

struct ImportSpec {
    std::vector<std::string_view> columns;
    // Headers that must be present in the file. Whether their cells are filled is checked row by
    // row in plan_row.
    std::vector<std::string_view> required;
    // The numbered parameters match the bind calls that plan_row makes for the same kind, so both
    // have to change together.
    const char* sql;
};

// Each statement inserts a row or, when its key exists already, overwrites it. Sending the same
// file twice therefore makes no duplicates.
ImportSpec import_spec(CsvImport which) {
    switch (which) {
        case CsvImport::Relations:
            // On an existing relation every listed field is replaced. An optional cell that is
            // empty, or whose column is missing from the file, thus clears the old value and does
            // not keep it.
            return {{"id", "naam", "contact", "telefoon", "email", "website", "kvk", "btw_land", "btw_nummer", "straat",
                     "postcode", "plaats", "land"},
                    {"id", "naam"},
                    "INSERT INTO relations (company_id, id, name, contact, telephone, email, website, commerce_nr, "
                    "tax_registration_country, tax_ident, street_address_street, street_address_postal_code, "
                    "street_address_city, street_address_country) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                    "?11, ?12, ?13, ?14) ON CONFLICT(company_id, id) DO UPDATE SET name = excluded.name, contact = "
                    "excluded.contact, telephone = excluded.telephone, email = excluded.email, website = "
                    "excluded.website, commerce_nr = excluded.commerce_nr, tax_registration_country = "
                    "excluded.tax_registration_country, tax_ident = excluded.tax_ident, street_address_street = "
                    "excluded.street_address_street, street_address_postal_code = excluded.street_address_postal_code, "
                    "street_address_city = excluded.street_address_city, street_address_country = "
                    "excluded.street_address_country, updated_at = datetime('now')"};
        case CsvImport::VatCodes:
            return {{"code", "omschrijving", "percentage", "rekening_te_betalen", "rekening_te_vorderen"},
                    {"code", "omschrijving", "percentage"},
                    "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id, to_claim_account_id) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(company_id, id) DO UPDATE SET description = "
                    "excluded.description, rate = excluded.rate, to_pay_account_id = excluded.to_pay_account_id, "
                    "to_claim_account_id = excluded.to_claim_account_id"};
        // The key is the pair of currencies with the date, so a second rate for the same day
        // replaces the first. No company is involved.
        case CsvImport::ExchangeRates:
            return {{"datum", "van", "naar", "koers"},
                    {"datum", "van", "naar", "koers"},
                    "INSERT INTO exchange_rates (date, from_currency, to_currency, rate) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT(from_currency, to_currency, date) DO UPDATE SET rate = excluded.rate"};
        case CsvImport::Currencies:
        default:
            return {{"code", "naam", "symbool", "decimalen", "actief"},
                    {"code", "naam"},
                    "INSERT INTO currencies (code, name, symbol, decimals, active) VALUES (?1, ?2, ?3, ?4, ?5) "
                    "ON CONFLICT(code) DO UPDATE SET name = excluded.name, symbol = excluded.symbol, decimals = "
                    "excluded.decimals, active = excluded.active"};
    }
}

RowPlan plan_row(CsvImport which, const RowReader& r, const std::vector<std::string>& row, const std::string& company) {
    RowPlan plan;
    // Turns the plan into a refusal and returns a copy of it, so a branch can leave in one
    // statement.
    const auto err = [&](std::string m) {
        plan.kind = RowPlan::Error;
        plan.message = std::move(m);
        return plan;
    };
    // Set before the branches, which then only have to fill in bind; a refusal or a skip overrides
    // it.
    plan.kind = RowPlan::Write;
    switch (which) {
        case CsvImport::Relations: {
            const auto id = r.trimmed(row, "id");
            // A row without an id is left out silently, as with the rows of only separators that
            // spreadsheets tend to write below the data.
            if (id.empty()) return RowPlan{};
            const auto name = r.trimmed(row, "naam");
            if (name.empty()) return err("relatie " + id + ": naam is verplicht");
            // The first five go to parameters 4 to 8 in this order. The VAT number is last in the
            // array because its parameter is 10, after the country in 9.
            std::array<std::string, 6> optional = {r.trimmed(row, "contact"), r.trimmed(row, "telefoon"),
                                                   r.trimmed(row, "email"),   r.trimmed(row, "website"),
                                                   r.trimmed(row, "kvk"),     r.trimmed(row, "btw_nummer")};
            auto tax_country = r.trimmed(row, "btw_land");
            auto country = r.trimmed(row, "land");
            // Captures by value, for the reason given at RowPlan::bind. The address parts are read
            // raw, so their white space is kept, and an empty one is bound as an empty text where
            // the optional fields above become NULL.
            plan.bind = [=, street = r.raw(row, "straat"), postcode = r.raw(row, "postcode"),
                         city = r.raw(row, "plaats")](SQLite::Statement& q) {
                q.bind(1, company);
                q.bind(2, id);
                q.bind(3, name);
                for (int i = 0; i < 5; ++i) bind_text_or_null(q, 4 + i, optional[static_cast<std::size_t>(i)]);
                // An empty country becomes "NL", here for the tax registration and below for the
                // address.
                q.bind(9, tax_country.empty() ? std::string("NL") : tax_country);
                bind_text_or_null(q, 10, optional[5]);
                q.bind(11, street);
                q.bind(12, postcode);
                q.bind(13, city);
                q.bind(14, country.empty() ? std::string("NL") : country);
            };
            return plan;
        }
        case CsvImport::VatCodes: {
            const auto code = r.trimmed(row, "code");
            if (code.empty()) return RowPlan{};
            const auto description = r.trimmed(row, "omschrijving");
            if (description.empty()) return err("BTW-code " + code + ": omschrijving leeg");
            const auto rate = r.trimmed(row, "percentage");
            if (rate.empty()) return err("BTW-code " + code + ": percentage leeg");
            // Checks only that the percentage can be read as a decimal, with no limit on its
            // range. The parsed value is dropped and the text is what gets stored.
            if (!Decimal::parse(rate)) return err("BTW-code " + code + ": percentage ongeldig");
            plan.bind = [=, pay = r.trimmed(row, "rekening_te_betalen"),
                         claim = r.trimmed(row, "rekening_te_vorderen")](SQLite::Statement& q) {
                q.bind(1, company);
                q.bind(2, code);
                q.bind(3, description);
                q.bind(4, rate);
                bind_text_or_null(q, 5, pay);
                bind_text_or_null(q, 6, claim);
            };
            return plan;
        }
        case CsvImport::ExchangeRates: {
            const auto date = r.trimmed(row, "datum");
            const auto from = r.trimmed(row, "van");
            // Skipped only when date and source currency are both empty. A row with just one of
            // them counts as unfinished and is refused by the check below.
            if (date.empty() && from.empty()) return RowPlan{};
            const auto to = r.trimmed(row, "naar");
            const auto rate = r.trimmed(row, "koers");
            if (date.empty() || from.empty() || to.empty() || rate.empty()) return err("datum/van/naar/koers leeg");
            if (!parse_date(date)) return err("datum ongeldig: " + date);
            // The rate must be above zero, unlike the VAT percentage, which is not tested for its
            // sign.
            if (!positive_decimal(rate)) return err("koers ongeldig: " + rate);
            plan.bind = [=](SQLite::Statement& q) {
                q.bind(1, date);
                q.bind(2, from);
                q.bind(3, to);
                q.bind(4, rate);
            };
            return plan;
        }
        case CsvImport::Currencies: {
            const auto code = r.trimmed(row, "code");
            if (code.empty()) return RowPlan{};
            const auto name = r.trimmed(row, "naam");
            if (name.empty()) return err("valuta " + code + ": naam leeg");
            // A missing or unreadable number becomes 2, and so does one outside 0 to 8: "3" stays
            // 3, but "12" becomes 2. No error is reported for it.
            auto decimals = whole_number(r.trimmed(row, "decimalen")).value_or(2);
            if (decimals < 0 || decimals > 8) decimals = 2;
            std::string active = r.trimmed(row, "actief");
            for (char& c : active) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            // An empty cell or a missing column counts as active. Of the filled values "1", "ja",
            // "yes" and "true" count in any case, so "Ja" is active; everything else, such as
            // "nee" or "0", makes the currency inactive.
            const int on = active.empty() || active == "1" || active == "ja" || active == "yes" || active == "true";
            plan.bind = [=, symbol = r.raw(row, "symbool")](SQLite::Statement& q) {
                q.bind(1, code);
                q.bind(2, name);
                q.bind(3, symbol);
                q.bind(4, static_cast<std::int64_t>(decimals));
                q.bind(5, on);
            };
            return plan;
        }
    }
    return RowPlan{};
}

}  // namespace

// Spreadsheet programs may run a cell that starts with one of these characters as a formula; the
// apostrophe makes them show it as text. "=SUM(A1)" becomes "'=SUM(A1)", and an empty text stays
// empty.
std::string neutralise_formula(std::string_view text) {
    std::string value;
    value.reserve(text.size() + 1);
    if (!text.empty() && formula_lead(text.front())) value += '\'';
    value.append(text);
    return value;
}

std::string csv_escape_field(std::string_view text, bool text_cell) {
    // The guard comes before the quoting, so that the apostrophe lands inside the quotes.
    const std::string value = text_cell ? neutralise_formula(text) : std::string(text);
    // Plain values go out without quotes. The carriage return is in the set because parse_csv_text
    // drops it outside quotes and keeps it inside them.
    if (value.find_first_of(";\"\n\r") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        // Doubles each quote, which the parser turns back into one: a"b;c is written as "a""b;c".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// Goes through the text once, a byte at a time. That works for UTF-8 because the bytes of a longer
// character are never equal to the ASCII separators. Within quotes, semicolons and line ends
// belong to the cell; a quote that is not closed runs to the end of the text.
CsvRows parse_csv_text(std::string_view text) {
    CsvRows rows;
    std::vector<std::string> row;
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                // Two quotes in a row stand for one within the cell, so the second is passed over;
                // a single one closes the quoted part.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    cell += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                cell += c;
            }
            continue;
        }
        if (c == ';') {
            row.push_back(std::move(cell));
            // Clears the string explicitly because its contents are unspecified after the move;
            // the same holds for the row below.
            cell.clear();
        } else if (c == '\n') {
            // An empty line gives a row with one empty cell. Those rows are removed in
            // csv_rows_of_upload, not here.
            row.push_back(std::move(cell));
            cell.clear();
            rows.push_back(std::move(row));
            row.clear();
        } else if (c == '\r') {
            // dropped outside quotes
        } else if (c == '"' && cell.empty()) {
            // A quote opens a quoted part only while the cell is still empty, so 5" buis keeps its
            // quote as an ordinary character.
            quoted = true;
        } else {
            cell += c;
        }
    }
    // Saves the last line when it does not end with a line feed. After a final line feed both are
    // empty and no extra row is added.
    if (!cell.empty() || !row.empty()) {
        row.push_back(std::move(cell));
        rows.push_back(std::move(row));
    }
    // Removes byte order marks from the first cell. With one left in front, the first header name
    // would not match and its column would count as missing.
    if (!rows.empty() && !rows.front().empty()) {
        std::string& first = rows.front().front();
        while (first.starts_with("\xEF\xBB\xBF")) first.erase(0, 3);
    }
    return rows;
}

CsvRows csv_rows_of_upload(std::string_view bytes) {
    // The bytes are made valid before parsing, because trim decodes UTF-8 without checking
    // continuation bytes.
    CsvRows rows = parse_csv_text(valid_utf8(bytes));
    // Drops lines with nothing but white space. Lines of only separators have more than one cell
    // and stay, for plan_row to judge.
    std::erase_if(rows, [](const std::vector<std::string>& r) { return r.size() == 1 && trim(r.front()).empty(); });
    return rows;
}

Result<CsvFile> build_csv_export(const storage::PoolHandle& pool, CsvExport which, const std::string& company_id) {
    const ExportSpec spec = spec_of(which);
    auto text = storage::with_connection<std::string>(*pool, [&](SQLite::Database& db) -> Result<std::string> {
        try {
            SQLite::Statement q(db, spec.sql);
            if (spec.company_scoped) q.bind(1, company_id);
            // The header is written before any row is read, so an empty table still gives a file
            // that can be filled in and uploaded.
            std::string out = std::string(spec.header) + "\n";
            while (q.executeStep()) {
                bool first = true;
                for (const auto& [value, is_text] : cells_of(which, q)) {
                    if (!first) out += ';';
                    first = false;
                    out += csv_escape_field(value, is_text);
                }
                out += '\n';
            }
            return out;
        } catch (const std::exception& e) {
            return fail(CoreError::storage(std::string(spec.prefix) + e.what()));
        }
    });
    if (!text) return fail(text.error());
    return CsvFile{spec.filename, std::move(*text)};
}

// Works in two passes: first every row is judged without the database, then the accepted ones are
// written. With dry_run only the first pass runs, so refusals by the database itself do not show
// up in a trial run.
Result<CsvImportResult> run_csv_import(const storage::PoolHandle& pool, CsvImport which,
                                       const std::string& company_id, const CsvRows& rows, bool dry_run) {
    // The first row is the header, so fewer than two rows means that there is no data.
    if (rows.size() < 2) return fail(CoreError::validation("error.csv_no_data_rows"));
    const ImportSpec spec = import_spec(which);
    // Column positions for this import.
    RowReader columns = [&] {
        switch (which) {
            case CsvImport::Relations:
                return RowReader(rows.front(), {"id", "naam", "contact", "telefoon", "email", "website", "kvk",
                                                "btw_land", "btw_nummer", "straat", "postcode", "plaats", "land"});
            case CsvImport::VatCodes:
                return RowReader(rows.front(),
                                 {"code", "omschrijving", "percentage", "rekening_te_betalen", "rekening_te_vorderen"});
            case CsvImport::ExchangeRates:
                return RowReader(rows.front(), {"datum", "van", "naar", "koers"});
            case CsvImport::Currencies:
            default:
                return RowReader(rows.front(), {"code", "naam", "symbool", "decimalen", "actief"});
        }
    }();
    std::string cols;
    bool missing = false;
    // Gathers all required names and not just the missing ones, so for relations the message ends
    // in "cols=id naam". This is the key and parameter form that the error response splits at the
    // bar.
    for (auto name : spec.required) {
        if (!cols.empty()) cols += ' ';
        cols += name;
        if (!columns.has(name)) missing = true;
    }
    if (missing) return fail(CoreError::validation("error.csv_missing_required_columns|cols=" + cols));

    CsvImportResult result;
    result.dry_run = dry_run;
    // Keeps the row number beside each plan, because skipped and refused rows make the position in
    // this list differ from the one in the file.
    std::vector<std::pair<std::size_t, RowPlan>> writes;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        RowPlan plan = plan_row(which, columns, rows[i], company_id);
        if (plan.kind == RowPlan::Skip) {
            ++result.skipped;
        } else if (plan.kind == RowPlan::Error) {
            // Rows are numbered from 1 with the header as row 1, so rows[1] is reported as row 2.
            // Blank lines removed earlier are not counted.
            result.errors.push_back({i + 1, std::move(plan.message)});
        } else if (dry_run) {
            // In a dry run this counts the rows that would be offered to the database.
            ++result.imported;
        } else {
            writes.emplace_back(i + 1, std::move(plan));
        }
    }
    if (dry_run || writes.empty()) return result;

    // One transaction: a row the database refuses is reported and the others still go in.
    auto written = storage::with_transaction<CsvImportResult>(
        *pool, [&](SQLite::Database& db) -> Result<CsvImportResult> {
            // Starts from the counts and refusals of the first pass and adds those of the
            // database.
            CsvImportResult out = result;
            try {
                SQLite::Statement q(db, spec.sql);
                for (auto& [row_number, plan] : writes) {
                    // Catches per row, so a refused row becomes an entry in the errors and the
                    // loop goes on. An exception outside this block, such as a statement that
                    // cannot be prepared, fails the whole import.
                    try {
                        // The one statement serves all rows, so it must be reset before it can be
                        // bound again, also after a row that failed. Clearing the bindings keeps a
                        // value of the previous row from passing into this one.
                        q.reset();
                        q.clearBindings();
                        plan.bind(q);
                        q.exec();
                        ++out.imported;
                    } catch (const std::exception& e) {
                        out.errors.push_back({row_number, e.what()});
                    }
                }
            } catch (const std::exception& e) {
                return fail(CoreError::storage(e.what()));
            }
            // The refusals of the first pass stand before those of the database, so the list is
            // put in file order: a refusal of row 5 followed by a database error on row 3 becomes
            // 3, 5.
            std::stable_sort(out.errors.begin(), out.errors.end(),
                             [](const auto& a, const auto& b) { return a.row < b.row; });
            return out;
        });
    return written;
}

}  // namespace vorandel::api::exports
