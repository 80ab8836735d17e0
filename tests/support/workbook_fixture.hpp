#pragma once
// Tiny xlsx workbooks built in memory, for the tests of the workbook reader and of the
// routes that take a workbook upload.

#include <gtest/gtest.h>
#include <zip.h>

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

}  // namespace vorandel::test_workbooks
