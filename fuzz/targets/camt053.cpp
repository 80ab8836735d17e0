// Fuzz target: the CAMT.053 bank statement reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorandel/import_export/bank/readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)vorandel::bank::parse_camt053(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
