// Fuzz target: the xlsx trial-balance reader. An input that starts as a ZIP archive
// ("PK") is read as the workbook itself; any other input is the sheet's XML, and after a
// line "--shared--" the shared strings' XML, packed into a workbook here, so mutations
// reach the XML reading and not only the archive's checksums.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/import_export/xlsx/trial_balance.hpp"

namespace {

std::string pack(const std::vector<std::pair<std::string, std::string_view>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    std::string out;
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) return out;
    zip_source_keep(buffer);
    if (zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error)) {
        for (const auto& [name, data] : entries) {
            zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
            const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
            if (index < 0) {
                zip_source_free(source);
            } else {
                zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
            }
        }
        if (zip_close(archive) != 0) zip_discard(archive);
        if (zip_source_open(buffer) == 0) {
            char chunk[65536];
            for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) {
                out.append(chunk, static_cast<std::size_t>(n));
            }
            zip_source_close(buffer);
        }
    }
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorandel::import_export::xlsx;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.starts_with("PK")) {
        (void)parse_trial_balance_workbook(input);
        return 0;
    }
    constexpr std::string_view kSeparator = "\n--shared--\n";
    const auto cut = input.find(kSeparator);
    const std::string_view sheet = input.substr(0, cut);
    std::vector<std::pair<std::string, std::string_view>> entries = {
        {"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Blad1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", sheet},
    };
    if (cut != std::string_view::npos) entries.emplace_back("xl/sharedStrings.xml", input.substr(cut + kSeparator.size()));
    (void)parse_trial_balance_workbook(pack(entries));
    return 0;
}
