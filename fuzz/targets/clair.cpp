// Fuzz target: the CLAIR audit file reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorandel/import_export/audit/audit_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)vorandel::audit::parse_clair_file(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
