#include "vorandel/api/approvals.hpp"

namespace vorandel::api {

nlohmann::ordered_json to_json(const CreateResult& r) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["count"] = r.count;
    o["hard_locked"] = r.hard_locked;
    return o;
}

CreateResult request_transaction_approval(const AppState& /*state*/, const std::string& /*company_id*/,
                                          std::int64_t /*transaction_id*/, const std::string& /*user_id*/) {
    // No approval rules are evaluated yet: nothing is requested and the booking is posted.
    return {};
}

EntityChangeDecision request_entity_change_approval(const AppState& /*state*/, const std::string& /*company_id*/,
                                                    std::string_view /*entity_type*/, std::string_view /*entity_id*/,
                                                    std::string_view /*action*/, const nlohmann::json& /*payload*/,
                                                    const std::string& /*user_id*/) {
    return {};
}

}  // namespace vorandel::api
