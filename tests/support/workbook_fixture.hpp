#pragma once
// Tiny xlsx workbooks built in memory, for the tests of the workbook reader and of the
// routes that take a workbook upload: bare ones of hand-written sheet XML, and whole ones
// of a grid of number and text cells with merged headings.

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vorandel::test_workbooks {

// Zips the entries (name, content) into an archive in memory.
inline std::string zip_in_memory(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [name, data] : entries) {
        zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.data(), data.size(), 0), ZIP_FL_OVERWRITE);
    }
    EXPECT_EQ(zip_close(archive), 0);
    std::string out;
    EXPECT_EQ(zip_source_open(buffer), 0);
    char chunk[65536];
    for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

// A one-sheet workbook whose sheet data (the rows) and shared strings (the <si> items)
// are given as XML; without shared strings the workbook has no shared-strings part.
inline std::string one_sheet_workbook(const std::string& sheet_data, const std::string& shared_items = {}) {
    std::vector<std::pair<std::string, std::string>> entries = {
        {"xl/workbook.xml",
         "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
         "<sheet name=\"Blad1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + sheet_data + "</sheetData></worksheet>"},
    };
    if (!shared_items.empty()) entries.emplace_back("xl/sharedStrings.xml", "<sst>" + shared_items + "</sst>");
    return zip_in_memory(entries);
}

// A cell at `ref` holding `text` inline.
inline std::string text_cell(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// Text as XML character data.
inline std::string xml_escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// "A" for column 0, "AB" for column 27.
inline std::string column_name(std::size_t col) {
    std::string out;
    for (std::size_t n = col + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
    return out;
}

// How the texts of a grid workbook are stored: in the shared strings, as spreadsheet
// programs write them, or inline in their cells.
enum class TextCells { Shared, Inline };

// A workbook as a spreadsheet program writes it: the whole package ([Content_Types].xml,
// relationships, styles), one sheet "Brugstaat" with its dimension, column widths, sheet
// data, merged ranges ("C3:D3") and page margins. In `rows` a cell "" is left out, a cell
// "=1716.07" is a number cell (styled, as a formatted amount is) and any other cell is
// text.
inline std::string grid_workbook(const std::vector<std::vector<std::string>>& rows,
                                 const std::vector<std::string>& merged = {}, TextCells texts = TextCells::Shared) {
    std::vector<std::string> strings;
    std::string data;
    std::size_t width = 1;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string row;
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            const std::string& v = rows[r][c];
            if (v.empty()) continue;
            width = std::max(width, c + 1);
            const std::string ref = column_name(c) + std::to_string(r + 1);
            if (v.front() == '=') {
                row += "<c r=\"" + ref + "\" s=\"1\"><v>" + v.substr(1) + "</v></c>";
            } else if (texts == TextCells::Inline) {
                row += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + xml_escaped(v) +
                       "</t></is></c>";
            } else {
                row += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(strings.size()) + "</v></c>";
                strings.push_back(v);
            }
        }
        if (!row.empty()) data += "<row r=\"" + std::to_string(r + 1) + "\">" + row + "</row>";
    }
    const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    std::string sheet = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<worksheet xmlns=\"" + main_ns +
                        "\" xmlns:r=\"" + rel_ns + "\"><dimension ref=\"A1:" + column_name(width - 1) +
                        std::to_string(std::max<std::size_t>(rows.size(), 1)) +
                        "\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>"
                        "<sheetFormatPr defaultRowHeight=\"15\"/><cols><col min=\"1\" max=\"1\" width=\"32\" "
                        "customWidth=\"1\"/></cols><sheetData>" +
                        data + "</sheetData>";
    if (!merged.empty()) {
        sheet += "<mergeCells count=\"" + std::to_string(merged.size()) + "\">";
        for (const auto& m : merged) sheet += "<mergeCell ref=\"" + m + "\"/>";
        sheet += "</mergeCells>";
    }
    sheet += "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"
             "</worksheet>";
    std::string shared = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<sst xmlns=\"" + main_ns +
                         "\" count=\"" + std::to_string(strings.size()) + "\" uniqueCount=\"" +
                         std::to_string(strings.size()) + "\">";
    for (const auto& t : strings) shared += "<si><t xml:space=\"preserve\">" + xml_escaped(t) + "</t></si>";
    shared += "</sst>";
    std::vector<std::pair<std::string, std::string>> entries = {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
         "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/><Override "
         "PartName=\"/xl/worksheets/sheet1.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/><Override "
         "PartName=\"/xl/styles.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/><Override "
         "PartName=\"/xl/sharedStrings.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/></Types>"},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
         "Type=\"" + rel_ns + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<workbook xmlns=\"" + main_ns +
             "\" xmlns:r=\"" + rel_ns +
             "\"><bookViews><workbookView xWindow=\"0\" yWindow=\"0\" windowWidth=\"28800\" "
             "windowHeight=\"12300\"/></bookViews><sheets><sheet name=\"Brugstaat\" sheetId=\"1\" "
             "r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" +
             rel_ns + "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + rel_ns +
             "/styles\" Target=\"styles.xml\"/><Relationship Id=\"rId3\" Type=\"" + rel_ns +
             "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
        {"xl/styles.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<styleSheet xmlns=\"" + main_ns +
             "\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"#,##0.00;(#,##0.00)\"/></numFmts>"
             "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts><fills count=\"1\"><fill>"
             "<patternFill patternType=\"none\"/></fill></fills><borders count=\"1\"><border/></borders>"
             "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/><xf numFmtId=\"164\" "
             "fontId=\"0\" fillId=\"0\" borderId=\"0\" applyNumberFormat=\"1\"/></cellXfs></styleSheet>"},
        {"xl/worksheets/sheet1.xml", sheet},
        {"xl/sharedStrings.xml", shared},
    };
    return zip_in_memory(entries);
}

// A bridge statement of 2024 as accountants lay it out: every heading merged over a debit
// and a credit column, amounts as formatted numbers, a total row at the foot. Its
// correction and year-end columns balance once debit and credit are both read.
struct GridSheet {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> merged;
};
inline GridSheet debit_credit_bridge_statement() {
    return {{
                {"Brugstaat boekjaar 2024"},
                {"Rekening", "Interne saldi", "", "Correctie beginbalans", "", "VJP's", "", "Jaarrekening", ""},
                {"", "Debet", "Credit", "Debet", "Credit", "Debet", "Credit", "Debet", "Credit"},
                {"0100 Inventaris", "=12500", "", "=1716.07", "", "", "", "=14216.07", ""},
                {"1300 Debiteuren", "=8000", "", "", "=250", "", "", "=7750", ""},
                {"1600 Crediteuren", "", "=6100.5", "", "=1466.07", "", "=300", "", "=7866.57"},
                {"4150 Nog te ontvangen facturen", "", "", "", "", "=300", "", "=300", ""},
                {"Totaal", "=20500", "=6100.5", "=1716.07", "=1716.07", "=300", "=300", "=22266.07", "=7866.57"},
            },
            {"A1:I1", "B2:C2", "D2:E2", "F2:G2", "H2:I2"}};
}

}  // namespace vorandel::test_workbooks
