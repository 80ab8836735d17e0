// Fuzz target: JSON from outside (providers' and services' answers) read within its
// limits; what is accepted is walked by printing it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorandel/ledger/outside_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = vorandel::json::parse_outside_ordered_json(text)) {
        (void)parsed->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    return 0;
}
