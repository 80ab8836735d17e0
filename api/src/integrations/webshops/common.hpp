#pragma once
// What the two webshop syncs share inside this folder: the running counts and cursor
// of one sync and the writer of one order's event.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorandel/api/integrations/provider.hpp"
#include "vorandel/api/integrations/webshops.hpp"

namespace vorandel::api::integrations::webshops {

// The counts and the cursor of one sync. The cursor is the latest change time of the
// orders handled (written now or met again); it never moves back, and never past the
// shop's own clock at the first page (an order changed while later pages were read
// may sit on a page already passed).
class WebshopSyncState {
public:
    explicit WebshopSyncState(const std::optional<std::string>& last_cursor);
    // An order was handled: its change time may move the cursor.
    void order_handled(const std::string& modified_at);
    // The shop's clock (its Date header) when the first page was answered.
    void shop_clock_at_start(const std::optional<std::string>& date_header);
    // `format` writes a capped cursor in the shop's own form.
    [[nodiscard]] SyncOutcome outcome(std::string (*format)(std::chrono::sys_seconds)) const;

    std::uint64_t processed = 0;
    std::uint64_t skipped = 0;

private:
    std::optional<std::string> start_text_;
    std::optional<std::chrono::sys_seconds> start_time_;
    std::optional<std::string> cursor_;
    std::optional<std::chrono::sys_seconds> cursor_time_;
    std::optional<std::chrono::sys_seconds> shop_clock_;
};

// The shop's address field followed by the three accounts of the order draft.
std::vector<FieldSpec> webshop_config_fields(FieldSpec shop_address);

// Writes the order's event (with its draft when paid and no draft of the order exists
// yet) and counts it as processed or skipped. `shop` (WebshopApiBase::shop) is the
// account the order's and its refunds' ids belong to.
IntegrationResult<void> write_webshop_order_event(const ProviderContext& ctx, std::string_view provider_id,
                                                  const std::string& shop, const WebshopOrder& order,
                                                  const nlohmann::ordered_json& payload,
                                                  const WebshopBookingConfig& config, WebshopSyncState& state);

// "YYYY-MM-DDTHH:MM:SS" followed by `zone`.
std::string utc_time_text(std::chrono::sys_seconds t, std::string_view zone);
// The body of a 2xx answer as JSON; Provider "parse JSON: ..." when it is none (the
// parser's own text, which quotes the body, goes to the log only).
IntegrationResult<nlohmann::ordered_json> parse_answer_json(std::string_view what, const std::string& body);

// A text member; none when absent or not text.
std::optional<std::string> text_member(const nlohmann::ordered_json& object, std::string_view key);
// An exact decimal from a text member; zero when absent, not text or no decimal number.
Decimal decimal_member(const nlohmann::ordered_json& object, std::string_view key);
// A decimal given as text or as a JSON number (as shops write money and rates); none
// when neither reads.
std::optional<Decimal> decimal_text_or_number(const nlohmann::ordered_json& object, std::string_view key);
// A VAT rate as plain percent text: a fraction (0.21) when `fraction`, else a percentage
// (21); none when it is no number.
std::optional<std::string> rate_percent_text(const nlohmann::ordered_json& value, bool fraction);
// A whole JSON number within the signed 64-bit range, in decimal.
std::optional<std::string> whole_number_text(const nlohmann::ordered_json& value);
// Removes blanks at both ends.
std::string trim_blanks(std::string_view text);
// "Name: value" for the request's header list.
std::string header_line(std::string_view name, std::string_view value);
// The config's `mock_base_url` when the test switch allows it and it is a non-empty text.
std::optional<std::string> test_base_override(const nlohmann::ordered_json& config);
// The host of a shop address ("name" or "name:port", no user, path or query) when it is
// a host name or IPv4 literal with an optional port, or a bracketed IPv6 literal.
std::optional<std::string> shop_host(std::string_view authority);

}  // namespace vorandel::api::integrations::webshops
