// Fuzz target: the MT940 bank statement reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorandel/import_export/bank/readers.hpp"

// Hands the same bytes to the statement parser and then the balance parser, dropping both results,
// so a rejected input is no failure, only a crash or time-out.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vorandel::bank::parse_mt940(text);
    (void)vorandel::bank::parse_mt940_balance(text);
    return 0;
}
