// Fuzz target: the request-body decoder, reading a booking (nested records, decimals,
// dates, enumerations) and an arbitrary JSON value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorandel/ledger/records_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorandel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)json::decode_request_text<Transaction>(text);
    (void)json::decode_request_text<nlohmann::json>(text);
    return 0;
}
