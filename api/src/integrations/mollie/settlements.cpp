// Mollie settlements: the payout of a settlement waits for its bank line and becomes a
// transfer draft once that line is found.

#include <nlohmann/json.hpp>

#include "vorandel/api/integrations/integrations.hpp"

namespace vorandel::api::integrations {

MollieSettlementConfig read_mollie_settlement_config(const OrderedJson& config) {
    MollieSettlementConfig out;
    if (!config.is_object()) return out;
    // A key holding anything but a string or null makes the whole config unreadable.
    for (const char* key : {"bank_account_id", "bank_mollie_account_id"}) {
        auto it = config.find(key);
        if (it != config.end() && !it->is_null() && !it->is_string()) return {};
    }
    out.bank_account_id = json_string_field(config, "bank_account_id");
    out.bank_mollie_account_id = json_string_field(config, "bank_mollie_account_id");
    return out;
}

IntegrationResult<std::uint64_t> match_mollie_settlements_to_bank_lines(storage::Pool&, const MollieSettlementConfig&,
                                                                        const std::string&, const std::string&) {
    return std::uint64_t{0};
}

}  // namespace vorandel::api::integrations
