// WooCommerce: the shop's REST API (v3) with HTTP Basic authentication; orders are read
// page by page, oldest first, limited to those changed since the last sync.

#include "common.hpp"

#include <charconv>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "vorandel/api/http_status.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::integrations {

using webshops::WebshopSyncState;

IntegrationResult<WooCommerceCredentials> read_woocommerce_credentials(const nlohmann::ordered_json& credentials) {
    WooCommerceCredentials out;
    auto key = json_string_field(credentials, "consumer_key");
    if (!key || key->empty()) return std::unexpected(IntegrationError::invalid_credentials("consumer_key missing"));
    auto secret = json_string_field(credentials, "consumer_secret");
    if (!secret || secret->empty()) {
        return std::unexpected(IntegrationError::invalid_credentials("consumer_secret missing"));
    }
    out.consumer_key = std::move(*key);
    out.consumer_secret = std::move(*secret);
    return out;
}

IntegrationResult<WebshopApiBase> woocommerce_base_url(const nlohmann::ordered_json& config) {
    const auto missing = std::unexpected(IntegrationError::config("shop_url missing"));
    // The connection settings are read as a whole: a value that is not text voids both.
    for (const char* key : {"shop_url", "mock_base_url"}) {
        if (!config.is_object()) return missing;
        auto it = config.find(key);
        if (it != config.end() && !it->is_null() && !it->is_string()) return missing;
    }
    if (auto base = webshops::test_base_override(config)) return WebshopApiBase{*base, false, *base};
    auto url = json_string_field(config, "shop_url");
    if (!url || url->empty()) return missing;
    // Only an https address of a public host, without user, query or fragment; a path
    // (a shop in a sub-folder) is kept.
    std::string_view rest = *url;
    constexpr std::string_view kScheme = "https://";
    if (rest.size() < kScheme.size()) return missing;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(rest[i])) != kScheme[i]) return missing;
    }
    rest.remove_prefix(kScheme.size());
    const auto path_at = rest.find('/');
    const std::string_view authority = rest.substr(0, path_at);
    std::string path(path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at));
    if (path.find_first_of("?#@\\ \t") != std::string::npos) return missing;
    if (!webshops::shop_host(authority)) return missing;
    while (!path.empty() && path.back() == '/') path.pop_back();
    return WebshopApiBase{"https://" + std::string(authority) + path + "/wp-json/wc/v3", true,
                          ascii_lower(authority) + path};
}

namespace {

bool has_rate_percent(const nlohmann::ordered_json& line) {
    return line.contains("rate_percent") && !line.at("rate_percent").is_null();
}

std::optional<std::string> rate_id_of(const nlohmann::ordered_json& line) {
    return line.contains("rate_id") ? webshops::whole_number_text(line.at("rate_id")) : std::nullopt;
}

// The rate of one tax line, or the empty text when neither the line nor the shop tells it.
std::string tax_line_rate(const nlohmann::ordered_json& line, const WooCommerceTaxRates& shop_rates) {
    if (has_rate_percent(line)) return webshops::rate_percent_text(line.at("rate_percent"), false).value_or("");
    if (auto id = rate_id_of(line)) {
        if (auto rate = shop_rates.find(*id); rate != shop_rates.end()) return rate->second;
    }
    return {};
}

}  // namespace

std::optional<WebshopOrder> woocommerce_order_from_json(const nlohmann::ordered_json& order,
                                                        const WooCommerceTaxRates& shop_rates) {
    if (!order.is_object()) return std::nullopt;
    WebshopOrder out;
    auto id = order.find("id");
    if (id == order.end()) return std::nullopt;
    if (auto whole = webshops::whole_number_text(*id)) {
        out.external_id = *whole;
    } else if (id->is_string()) {
        out.external_id = id->get<std::string>();
    } else {
        return std::nullopt;
    }
    out.number = webshops::text_member(order, "number").value_or(out.external_id);
    if (order.contains("date_created_gmt")) {
        out.created_at = webshops::text_member(order, "date_created_gmt").value_or("");
    } else {
        out.created_at = webshops::text_member(order, "date_created").value_or("");
    }
    out.status = webshops::text_member(order, "status").value_or("");
    if (auto billing = order.find("billing"); billing != order.end() && billing->is_object()) {
        const std::string first = webshops::text_member(*billing, "first_name").value_or("");
        const std::string last = webshops::text_member(*billing, "last_name").value_or("");
        if (!first.empty() || !last.empty()) out.customer_name = webshops::trim_blanks(first + " " + last);
    }
    out.total = webshops::decimal_member(order, "total");
    out.total_tax = webshops::decimal_member(order, "total_tax");
    out.currency = webshops::text_member(order, "currency").value_or("");
    // The VAT per rate: its items' and its shipping's tax at that rate.
    if (auto lines = order.find("tax_lines"); lines != order.end() && lines->is_array()) {
        for (const auto& line : *lines) {
            if (!line.is_object()) continue;
            auto items = webshops::decimal_text_or_number(line, "tax_total");
            auto shipping = webshops::decimal_text_or_number(line, "shipping_tax_total").value_or(Decimal{});
            if (!items) continue;
            auto sum = items->add(shipping);
            if (!sum) continue;
            out.taxes.push_back({tax_line_rate(line, shop_rates), *sum});
        }
    }
    // The cursor is kept in the shop's GMT times only (the request asks for GMT).
    out.modified_at = webshops::text_member(order, "date_modified_gmt")
                          .value_or(webshops::text_member(order, "date_created_gmt").value_or(""));
    return out;
}

namespace {

constexpr std::size_t kPageSize = 100;

// The rate (percent text) of each tax rate id of the order; empty when unknown.
std::map<std::string, std::string> woocommerce_rates(const nlohmann::ordered_json& order,
                                                     const WooCommerceTaxRates& shop_rates) {
    std::map<std::string, std::string> out;
    auto lines = order.find("tax_lines");
    if (lines == order.end() || !lines->is_array()) return out;
    for (const auto& line : *lines) {
        if (!line.is_object()) continue;
        if (auto id = rate_id_of(line)) out[*id] = tax_line_rate(line, shop_rates);
    }
    return out;
}

// The refunds of an order as its refunds list answers them: the amount, the day, and the
// VAT of the refunded items and shipping per rate (negative in the answer).
std::vector<WebshopRefund> woocommerce_refunds_from_json(const nlohmann::ordered_json& refunds,
                                                         const nlohmann::ordered_json& order,
                                                         const WooCommerceTaxRates& shop_rates) {
    std::vector<WebshopRefund> out;
    if (!refunds.is_array()) return out;
    const auto rates = woocommerce_rates(order, shop_rates);
    for (const auto& refund : refunds) {
        if (!refund.is_object() || !refund.contains("id")) continue;
        auto id = webshops::whole_number_text(refund.at("id"));
        if (!id) continue;
        WebshopRefund r;
        r.id = "refund-" + *id;
        r.created_at = webshops::text_member(refund, "date_created_gmt").value_or("");
        auto amount = webshops::decimal_text_or_number(refund, "amount");
        if (!amount || !amount->is_positive()) {
            r.held = "integrations.draft.issue.amounts_invalid";
        } else {
            r.amount = *amount;
        }
        for (const char* part : {"line_items", "shipping_lines"}) {
            auto lines = refund.find(part);
            if (lines == refund.end() || !lines->is_array()) continue;
            for (const auto& line : *lines) {
                auto taxes = line.is_object() ? line.find("taxes") : line.end();
                if (!line.is_object() || taxes == line.end() || !taxes->is_array()) continue;
                for (const auto& tax : *taxes) {
                    if (!tax.is_object() || !tax.contains("id")) continue;
                    auto total = webshops::decimal_text_or_number(tax, "total");
                    if (!total || total->is_zero()) continue;
                    auto rate_id = webshops::whole_number_text(tax.at("id"));
                    auto rate = rate_id ? rates.find(*rate_id) : rates.end();
                    if (rate == rates.end() || rate->second.empty()) {
                        r.held = "integrations.draft.issue.vat_rate_unmapped";
                        continue;
                    }
                    r.taxes.push_back({rate->second, total->abs()});
                }
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The shop's rates learnt in one run, and the rate ids asked already (a rate the shop
// could not tell is asked once too).
struct ShopTaxRates {
    WooCommerceTaxRates known;
    std::set<std::string> asked;
};

// Whether the shop's answer to page `page` names a later page, as WordPress tells it: a
// Link header with rel="next", or X-WP-TotalPages above `page`. None when the answer
// carries neither; then a full page is taken to announce the next.
std::optional<bool> names_next_page(const HttpAnswer& answer, std::uint64_t page) {
    std::optional<bool> out;
    if (auto link = answer.header("link")) out = link->find("rel=\"next\"") != std::string::npos;
    if (auto total = answer.header("x-wp-totalpages")) {
        const std::string digits = webshops::trim_blanks(*total);
        std::uint64_t pages = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pages);
        if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
            out = out.value_or(false) || pages > page;
        }
    }
    return out;
}

// The shop's own GMT form, without a zone.
std::string woocommerce_cursor_text(std::chrono::sys_seconds t) { return webshops::utc_time_text(t, ""); }

class WooCommerceProvider final : public IntegrationProvider {
public:
    [[nodiscard]] std::string_view id() const override { return "woocommerce"; }
    [[nodiscard]] std::string_view api_version() const override { return "v3"; }
    [[nodiscard]] std::string_view docs_url() const override {
        return "https://woocommerce.github.io/woocommerce-rest-api-docs/";
    }
    [[nodiscard]] std::vector<FieldSpec> credential_fields() const override {
        return {field_spec_with_placeholder(new_password_field_spec("consumer_key", "integrations.field.consumer_key"),
                                            "ck_..."),
                field_spec_with_placeholder(
                    new_password_field_spec("consumer_secret", "integrations.field.consumer_secret"), "cs_...")};
    }
    [[nodiscard]] std::vector<FieldSpec> config_fields() const override {
        auto shop = field_spec_with_placeholder(new_text_field_spec("shop_url", "integrations.field.shop_url"),
                                                "https://mijnwinkel.example.nl");
        shop.kind.tag = FieldKindTag::Url;
        return webshops::webshop_config_fields(std::move(shop));
    }
    [[nodiscard]] bool supports_sandbox() const override { return false; }

    [[nodiscard]] IntegrationResult<void> test(const ProviderContext& ctx) const override {
        auto credentials = read_woocommerce_credentials(*ctx.credentials);
        if (!credentials) return std::unexpected(credentials.error());
        auto base = woocommerce_base_url(*ctx.config);
        if (!base) return std::unexpected(base.error());
        auto client = build_webshop_http_client();
        if (!client) return std::unexpected(client.error());
        auto answer = client->send(request(*base, "/system_status", *credentials));
        if (!answer) return std::unexpected(answer.error());
        if (answer->status >= 200 && answer->status <= 299) return {};
        if (answer->status == 401) {
            return std::unexpected(IntegrationError::invalid_credentials("WooCommerce wees de consumer key/secret af (401)"));
        }
        return std::unexpected(provider_status_error("WooCommerce /system_status", *answer, false));
    }

    [[nodiscard]] IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override {
        auto credentials = read_woocommerce_credentials(*ctx.credentials);
        if (!credentials) return std::unexpected(credentials.error());
        auto base = woocommerce_base_url(*ctx.config);
        if (!base) return std::unexpected(base.error());
        const WebshopBookingConfig booking = read_webshop_booking_config(*ctx.config);
        WebshopSyncState state(ctx.last_cursor);

        // Orders changed after the stored cursor, so an order whose status changes after
        // it was first read comes back; every page of this sync uses the same bound.
        std::string filter;
        if (ctx.last_cursor && !ctx.last_cursor->empty()) {
            filter = "&modified_after=" + percent_encode_component(*ctx.last_cursor) + "&dates_are_gmt=true";
        }
        std::vector<std::string> previous_ids;
        ShopTaxRates shop_rates;
        // A page that the page before announced must list orders: ending the sync there
        // would move the cursor past the orders it should have held.
        bool announced = false;
        for (std::uint64_t page = 1;; ++page) {
            const std::string name = page_name("WooCommerce /orders", page);
            auto client = build_webshop_http_client();
            if (!client) return std::unexpected(client.error());
            const std::string path = "/orders?per_page=" + std::to_string(kPageSize) + "&page=" +
                                     std::to_string(page) + "&orderby=date&order=asc" + filter;
            auto answer = client->send(request(*base, path, *credentials));
            if (!answer) return std::unexpected(answer.error());
            if (answer->status < 200 || answer->status > 299) {
                return std::unexpected(provider_status_error("WooCommerce /orders", *answer, false));
            }
            if (page == 1) state.shop_clock_at_start(answer->header("date"));
            auto body = webshops::parse_answer_json("WooCommerce /orders", answer->body);
            if (!body) return std::unexpected(body.error());
            // WordPress answers a failure it caught with its error object, at times with 200.
            auto orders_listed = page_list(*body, "", name);
            if (!orders_listed) return std::unexpected(orders_listed.error());
            const nlohmann::ordered_json& orders = **orders_listed;
            const auto names_next = names_next_page(*answer, page);
            if (orders.empty() && (announced || names_next.value_or(false))) {
                return std::unexpected(announced_page_empty(name));
            }
            std::vector<std::string> ids;
            for (const auto& element : orders) {
                if (auto learnt = learn_tax_rates(element, *client, *base, *credentials, shop_rates); !learnt) {
                    return std::unexpected(learnt.error());
                }
                auto order = woocommerce_order_from_json(element, shop_rates.known);
                if (!order) continue;
                ids.push_back(order->external_id);
                // An order lists its refunds by id only; their day and VAT come from the
                // order's refunds.
                if (auto listed = element.find("refunds");
                    listed != element.end() && listed->is_array() && !listed->empty()) {
                    auto refunds = client->send(
                        request(*base, "/orders/" + percent_encode_component(order->external_id) + "/refunds",
                                *credentials));
                    if (!refunds) return std::unexpected(refunds.error());
                    if (refunds->status < 200 || refunds->status > 299) {
                        return std::unexpected(provider_status_error("WooCommerce /orders/refunds", *refunds, false));
                    }
                    auto refunds_body = webshops::parse_answer_json("WooCommerce /orders/refunds", refunds->body);
                    if (!refunds_body) return std::unexpected(refunds_body.error());
                    if (auto list = page_list(*refunds_body, "", "WooCommerce /orders/refunds"); !list) {
                        return std::unexpected(list.error());
                    }
                    order->refunds = woocommerce_refunds_from_json(*refunds_body, element, shop_rates.known);
                }
                if (auto written =
                        webshops::write_webshop_order_event(ctx, "woocommerce", base->shop, *order, element, booking,
                                                            state);
                    !written) {
                    return std::unexpected(written.error());
                }
            }
            if (names_next ? !*names_next : orders.size() < kPageSize) break;
            // A shop that answers every page number with the same orders would never end,
            // and the orders after them would never be read.
            if (!ids.empty() && ids == previous_ids) return std::unexpected(page_read_before(name));
            previous_ids = std::move(ids);
            announced = names_next.value_or(false);
        }
        return state.outcome(&woocommerce_cursor_text);
    }

private:
    // The shop's rate of each tax rate id that the order's tax lines name without their
    // percent (older shops send no rate_percent), asked once per run. A rate the shop does
    // not have, or answers without a readable rate, stays unknown and holds the draft; no
    // answer, or a shop that fails (5xx, 429), fails the run so that the next run asks again.
    static IntegrationResult<void> learn_tax_rates(const nlohmann::ordered_json& order,
                                                   const ProviderHttpClient& client, const WebshopApiBase& base,
                                                   const WooCommerceCredentials& credentials, ShopTaxRates& rates) {
        auto lines = order.is_object() ? order.find("tax_lines") : order.end();
        if (!order.is_object() || lines == order.end() || !lines->is_array()) return {};
        for (const auto& line : *lines) {
            if (!line.is_object() || has_rate_percent(line)) continue;
            auto id = rate_id_of(line);
            if (!id || !rates.asked.insert(*id).second) continue;
            auto answer = client.send(request(base, "/taxes/" + percent_encode_component(*id), credentials));
            if (!answer) return std::unexpected(answer.error());
            if (answer->status >= 500 || answer->status == 429) {
                return std::unexpected(provider_status_error("WooCommerce /taxes", *answer, false));
            }
            if (answer->status < 200 || answer->status > 299) {
                spdlog::warn("WooCommerce /taxes/{} answered {}: the rate stays unknown", *id,
                             http_status_text(answer->status));
                continue;
            }
            auto body = webshops::parse_answer_json("WooCommerce /taxes", answer->body);
            if (!body || !body->is_object() || !body->contains("rate")) continue;
            if (auto rate = webshops::rate_percent_text(body->at("rate"), false)) rates.known[*id] = *rate;
        }
        return {};
    }

    static ProviderHttpRequest request(const WebshopApiBase& base, const std::string& path,
                                       const WooCommerceCredentials& credentials) {
        ProviderHttpRequest r;
        r.url = base.url + path;
        r.headers = {webshops::header_line("Authorization", basic_auth_header_value(credentials.consumer_key,
                                                                                   credentials.consumer_secret))};
        r.public_targets_only = base.checked_shop_address;
        return r;
    }
};

}  // namespace

ProviderPtr make_woocommerce_provider() { return std::make_shared<WooCommerceProvider>(); }

}  // namespace vorandel::api::integrations
