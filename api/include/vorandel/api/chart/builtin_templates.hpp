#pragma once
// The chart-of-accounts documents compiled into the program: the ten built-in
// templates and the schema document of the format, in file-name order.

#include <string_view>
#include <vector>

namespace vorandel::api::chart {

struct EmbeddedFile {
    std::string_view name;      // file name, e.g. "algemeen.json"
    std::string_view contents;  // the file's bytes (UTF-8 JSON text)
};

const std::vector<EmbeddedFile>& builtin_template_files();

}  // namespace vorandel::api::chart
