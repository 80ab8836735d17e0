// Fuzz target: the Peppol UBL invoice reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorandel/import_export/audit/peppol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)vorandel::audit::parse_peppol_invoice(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
