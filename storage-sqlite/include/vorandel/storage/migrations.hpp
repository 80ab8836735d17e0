#pragma once
// The migration scripts compiled into the program, in the order they run.

#include <string_view>
#include <vector>

namespace vorandel::storage {

struct MigrationScript {
    std::string_view number;     // "001"
    std::string_view file_name;  // "001_initial_schema.sql"
    std::string_view text;
};

const std::vector<MigrationScript>& migrations();

}  // namespace vorandel::storage
