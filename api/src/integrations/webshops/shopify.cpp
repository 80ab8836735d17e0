// Shopify: the Admin REST API (2024-07) with an access token header; orders are read
// page by page along the next-page address of each answer's Link header.

#include <algorithm>
#include <set>

#include "common.hpp"
#include "vorandel/api/http_status.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::integrations {

using webshops::WebshopSyncState;

// Returns the token exactly as stored, without trimming. A missing, an empty and a
// control-character token all end in the same error, whose text never holds the value.
IntegrationResult<std::string> read_shopify_access_token(const nlohmann::ordered_json& credentials) {
    auto token = json_string_field(credentials, "access_token");
    // A control character would end the header line early and start another.
    const bool plain = token && std::none_of(token->begin(), token->end(), [](char c) {
        // The cast matters where char is signed: a byte from 0x80 up would be negative there and
        // pass for a control character.
        return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F;
    });
    if (!token || token->empty() || !plain) {
        return std::unexpected(IntegrationError::invalid_credentials("access_token missing"));
    }
    return std::move(*token);
}

// Gives the address that request paths are appended to, whether that address is limited to public
// targets, and the name of the shop account that order ids belong to.
IntegrationResult<WebshopApiBase> shopify_base_url(const nlohmann::ordered_json& config) {
    const auto missing = std::unexpected(IntegrationError::config("shop_domain missing"));
    // Both keys are checked before either is used, so a number under mock_base_url refuses the
    // config even when shop_domain is fine. A null counts as absent.
    for (const char* key : {"shop_domain", "mock_base_url"}) {
        if (!config.is_object()) return missing;
        auto it = config.find(key);
        if (it != config.end() && !it->is_null() && !it->is_string()) return missing;
    }
    // The override is taken whole: no admin path is added, the public-target limit is off, and the
    // address itself serves as the shop account.
    if (auto base = webshops::test_base_override(config)) return WebshopApiBase{*base, false, *base};
    auto domain = json_string_field(config, "shop_domain");
    if (!domain || domain->empty()) return missing;
    // A pasted address loses its scheme and trailing slashes; what is left must be a
    // public host name with an optional port, nothing more.
    std::string_view rest = *domain;
    while (rest.starts_with("https://")) rest.remove_prefix(8);
    while (rest.starts_with("http://")) rest.remove_prefix(7);
    while (rest.ends_with("/")) rest.remove_suffix(1);
    if (!webshops::shop_host(rest)) return missing;
    // The account name is lowercased because host names ignore case: "Shop.Example" and
    // "shop.example" must not count as two shops, or the same order would belong to both.
    return WebshopApiBase{"https://" + std::string(rest) + "/admin/api/2024-07", true, ascii_lower(rest)};
}

namespace {

// The order's VAT per rate from its tax lines ({"price": "2.10", "rate": 0.21}).
std::vector<WebshopTax> shopify_taxes(const nlohmann::ordered_json& owner) {
    // Gives one entry per usable tax line; two lines of the same rate stay two entries. It serves
    // whole orders and single order lines alike, as both carry a tax_lines list.
    std::vector<WebshopTax> out;
    auto lines = owner.find("tax_lines");
    if (lines == owner.end() || !lines->is_array()) return out;
    for (const auto& line : *lines) {
        if (!line.is_object()) continue;
        auto price = webshops::decimal_text_or_number(line, "price");
        auto rate = line.contains("rate") ? webshops::rate_percent_text(line.at("rate"), true) : std::nullopt;
        if (!price || !rate) continue;
        out.push_back({*rate, *price});
    }
    return out;
}

// One refund: the money of its successful refund transactions, and the VAT of its
// refunded lines, each on the rate of its line (or the order's only rate).
std::optional<WebshopRefund> shopify_refund(const nlohmann::ordered_json& refund, const std::vector<WebshopTax>& order_taxes) {
    if (!refund.is_object()) return std::nullopt;
    auto id = refund.find("id");
    // Without a whole-number id the refund has no stable name to be known by, so it is not read at
    // all.
    if (id == refund.end() || !webshops::whole_number_text(*id)) return std::nullopt;
    WebshopRefund out;
    // The prefix keeps refund ids apart from order ids, which are bare digits: refund 77 becomes
    // "refund-77".
    out.id = "refund-" + *webshops::whole_number_text(*id);
    out.created_at = webshops::text_member(refund, "created_at").value_or("");
    if (auto transactions = refund.find("transactions"); transactions != refund.end() && transactions->is_array()) {
        for (const auto& t : *transactions) {
            // Other kinds, and refunds still pending or failed, moved no money back to the
            // customer and must not enter the sum.
            if (!t.is_object() || webshops::text_member(t, "kind") != "refund" ||
                webshops::text_member(t, "status") != "success") {
                continue;
            }
            auto amount = webshops::decimal_text_or_number(t, "amount");
            std::optional<Decimal> sum;
            // The sum stays empty when the amount is unreadable or negative, or when the addition
            // fails; the check below handles these alike.
            if (amount && !amount->is_negative()) {
                if (auto added = out.amount.add(*amount)) sum = *added;
            }
            if (!sum) {
                // The refund is kept but marked, and the sum so far stands: "10.00", "5.50" and an
                // unreadable amount leave 15.50 with this mark.
                out.held = "integrations.draft.issue.amounts_invalid";
                continue;
            }
            out.amount = *sum;
        }
    }
    // A refund without money, such as one that only restocks goods, is dropped. A held one stays
    // even at zero, so that its problem is not lost.
    if (out.amount.is_zero() && !out.held) return std::nullopt;
    std::set<std::string> order_rates;
    for (const auto& t : order_taxes) {
        // Rates without any tax are left out, so an order with 2.10 at 21 and 0.00 at 9 still
        // counts as having the single rate 21.
        if (!t.amount.is_zero()) order_rates.insert(t.rate_percent);
    }
    if (auto items = refund.find("refund_line_items"); items != refund.end() && items->is_array()) {
        for (const auto& item : *items) {
            if (!item.is_object()) continue;
            auto tax = webshops::decimal_text_or_number(item, "total_tax");
            // This comes before the search for a rate, so an untaxed line can't put the refund on
            // hold for want of one.
            if (!tax || tax->is_zero()) continue;
            std::optional<std::string> rate;
            if (auto line = item.find("line_item"); line != item.end() && line->is_object()) {
                const auto rates = shopify_taxes(*line);
                // The line's own rate counts only when it has exactly one tax line. With none or
                // several it can't be told which rate the refunded tax belongs to, and the order's
                // rates decide below.
                if (rates.size() == 1) rate = rates.front().rate_percent;
            }
            // Falls back to the order when that leaves no choice: if all its tax is at 21, the
            // refunded tax is too. With both 21 and 9 on the order the refund is held instead of
            // guessed.
            if (!rate && order_rates.size() == 1) rate = *order_rates.begin();
            if (!rate) {
                out.held = "integrations.draft.issue.vat_rate_unmapped";
                continue;
            }
            // Written as a JSON number (0.9): kept in cents like the other amounts.
            if (tax->scale() < 2) tax = tax->rescale(2).value_or(*tax);
            out.taxes.push_back({*rate, *tax});
        }
    }
    return out;
}

}  // namespace

// Only a whole-number id is required; other members fall back to empty text, zero or absence. The
// sync passes over an order that gives none here without counting it or moving the cursor.
std::optional<WebshopOrder> shopify_order_from_json(const nlohmann::ordered_json& order) {
    if (!order.is_object()) return std::nullopt;
    auto id = order.find("id");
    if (id == order.end()) return std::nullopt;
    auto external_id = webshops::whole_number_text(*id);
    if (!external_id) return std::nullopt;
    WebshopOrder out;
    out.external_id = *external_id;
    // The number shown is the name if there is one, else order_number 1001 as "#1001", else the
    // id, so it is set in each case.
    if (auto name = webshops::text_member(order, "name")) {
        out.number = *name;
    } else if (auto n = order.find("order_number"); n != order.end() && webshops::whole_number_text(*n)) {
        out.number = "#" + *webshops::whole_number_text(*n);
    } else {
        out.number = out.external_id;
    }
    out.created_at = webshops::text_member(order, "created_at").value_or("");
    out.status = webshops::text_member(order, "financial_status").value_or("");
    if (auto customer = order.find("customer"); customer != order.end() && customer->is_object()) {
        const std::string first = webshops::text_member(*customer, "first_name").value_or("");
        const std::string last = webshops::text_member(*customer, "last_name").value_or("");
        // Trimming removes the joining blank when one part is missing. With both missing only the
        // blank was there, and the customer name stays unset.
        std::string name = webshops::trim_blanks(first + " " + last);
        if (!name.empty()) out.customer_name = std::move(name);
    }
    out.total = webshops::decimal_member(order, "total_price");
    out.total_tax = webshops::decimal_member(order, "total_tax");
    out.currency = webshops::text_member(order, "currency").value_or("");
    // Must be filled before the refunds are read, since they look up their rate in these taxes.
    out.taxes = shopify_taxes(order);
    if (auto refunds = order.find("refunds"); refunds != order.end() && refunds->is_array()) {
        for (const auto& refund : *refunds) {
            if (auto read = shopify_refund(refund, out.taxes)) out.refunds.push_back(std::move(*read));
        }
    }
    // This is the time that can move the sync's cursor; an order without its own change time uses
    // its creation time.
    out.modified_at = webshops::text_member(order, "updated_at").value_or(out.created_at);
    return out;
}

// Takes the token out of the part marked as next: <...?limit=100&page_info=abc>; rel="next" gives
// "abc". Only the token is kept, never the address, so the following request still goes to the
// configured base.
std::optional<std::string> shopify_next_page_token(const std::optional<std::string>& link) {
    if (!link) return std::nullopt;
    std::string_view value = *link;
    while (!value.empty()) {
        const auto comma = value.find(',');
        const std::string part = webshops::trim_blanks(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        // A middle page also links back to the previous one; following that part would read the
        // pages backwards.
        if (part.find("rel=\"next\"") == std::string::npos) continue;
        const auto open = part.find('<');
        const auto close = part.find('>');
        // The order of the brackets is checked too, because the length computed below would wrap
        // around if the closing one came first.
        if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
        const std::string address = part.substr(open + 1, close - open - 1);
        const auto question = address.find('?');
        if (question == std::string::npos) return std::nullopt;
        std::string_view query = std::string_view(address).substr(question + 1);
        while (true) {
            const auto amp = query.find('&');
            const std::string_view piece = query.substr(0, amp);
            // The match is at the start of a piece, so a parameter whose name merely ends in
            // page_info is not taken. 10 is the length of "page_info=".
            if (piece.starts_with("page_info=")) return std::string(piece.substr(10));
            // Must stand before the next step: npos + 1 is 0, so nothing would be removed and the
            // loop would never end.
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    return std::nullopt;
}

namespace {

// Writes the offset as "+00:00" where a cursor has to be capped; it returns to the shop as
// updated_at_min in a later sync.
std::string shopify_cursor_text(std::chrono::sys_seconds t) { return webshops::utc_time_text(t, "+00:00"); }

// The Link value when it holds visible ASCII and tabs only.
std::optional<std::string> usable_link(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    for (const char c : *value) {
        const auto b = static_cast<unsigned char>(c);
        // One byte outside this range discards the whole value, as if the header had not been
        // sent.
        if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
    }
    return value;
}

// Holds no data of its own: credentials, config and cursor come with each call's context, and the
// state of a sync lives in local variables. The test and the sync build their requests the same
// way.
class ShopifyProvider final : public IntegrationProvider {
public:
    [[nodiscard]] std::string_view id() const override { return "shopify"; }
    [[nodiscard]] std::string_view api_version() const override { return "2024-07"; }
    [[nodiscard]] std::string_view docs_url() const override {
        return "https://shopify.dev/docs/api/admin-rest/2024-07/resources/order";
    }
    [[nodiscard]] std::vector<FieldSpec> credential_fields() const override {
        return {field_spec_with_placeholder(new_password_field_spec("access_token", "integrations.field.access_token"),
                                            "shpat_...")};
    }
    [[nodiscard]] std::vector<FieldSpec> config_fields() const override {
        return webshops::webshop_config_fields(field_spec_with_placeholder(
            field_spec_with_help_key(new_text_field_spec("shop_domain", "integrations.field.shop_domain"),
                                     "integrations.help.shopify_shop_domain"),
            "mijnwinkel.myshopify.com"));
    }
    [[nodiscard]] bool supports_sandbox() const override { return false; }

    // Checks the credentials and the config before anything is sent, then asks for the shop's own
    // record. The status alone decides; the body is not read.
    [[nodiscard]] IntegrationResult<void> test(const ProviderContext& ctx) const override {
        auto token = read_shopify_access_token(*ctx.credentials);
        if (!token) return std::unexpected(token.error());
        auto base = shopify_base_url(*ctx.config);
        if (!base) return std::unexpected(base.error());
        auto client = build_webshop_http_client();
        if (!client) return std::unexpected(client.error());
        auto answer = client->send(request(*base, "/shop.json", *token));
        if (!answer) return std::unexpected(answer.error());
        if (answer->status >= 200 && answer->status <= 299) return {};
        // Kept apart from other failures so that a refused token is reported as a credentials
        // problem and not as a failure of the shop.
        if (answer->status == 401) {
            return std::unexpected(IntegrationError::invalid_credentials("Shopify wees het access-token af (401)"));
        }
        return std::unexpected(provider_status_error("Shopify /shop.json", *answer, false));
    }

    // Reads the pages one after another and writes each order's event before asking for the next
    // page. An error at any point is returned in place of an outcome, so a half-read run yields no
    // new cursor.
    [[nodiscard]] IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override {
        auto token = read_shopify_access_token(*ctx.credentials);
        if (!token) return std::unexpected(token.error());
        auto base = shopify_base_url(*ctx.config);
        if (!base) return std::unexpected(base.error());
        const WebshopBookingConfig booking = read_webshop_booking_config(*ctx.config);
        WebshopSyncState state(ctx.last_cursor);

        std::optional<std::string> page_token;
        std::set<std::string> tokens_seen;
        bool first = true;
        // There is no upper limit on pages: the loop ends when no next page is announced, on an
        // error, or on a repeated token. The number only names the page in messages.
        for (std::size_t number = 1;; ++number) {
            const std::string name = page_name("Shopify /orders.json", number);
            // The first page asks for every order changed since the cursor (so a later
            // payment of an older order comes back); the next pages carry the token only.
            std::string path = "/orders.json?limit=100";
            if (page_token) {
                path += "&page_info=" + percent_encode_component(*page_token);
            } else {
                // Without this Shopify lists open orders only, and closed or cancelled ones would
                // be missing.
                path += "&status=any";
                // A first sync has no cursor and therefore sets no lower bound on the change time.
                if (ctx.last_cursor && !ctx.last_cursor->empty()) {
                    // The encoding is needed for the offset: a bare plus in a query is read as a
                    // blank, which would spoil a time ending in "+00:00".
                    path += "&updated_at_min=" + percent_encode_component(*ctx.last_cursor);
                }
            }
            auto client = build_webshop_http_client();
            if (!client) return std::unexpected(client.error());
            auto answer = client->send(request(*base, path, *token));
            if (!answer) return std::unexpected(answer.error());
            if (answer->status < 200 || answer->status > 299) {
                return std::unexpected(provider_status_error("Shopify /orders.json", *answer, false));
            }
            // Only the first answer's clock counts. If it says 10:00 and a later page holds an
            // order changed at 10:03, the cursor still stops at 10:00, so changes made during the
            // run are asked for again.
            if (first) state.shop_clock_at_start(answer->header("date"));
            first = false;
            auto body = webshops::parse_answer_json("Shopify /orders.json", answer->body);
            if (!body) return std::unexpected(body.error());
            const auto link = usable_link(answer->header("link"));
            // Read before the orders are judged, because whether an empty page is acceptable
            // depends on it.
            auto next = shopify_next_page_token(link);
            // Shopify's error object ({"errors": ...}) or any body without the orders list
            // is the shop's failure; so is an empty page that a next link announced, which
            // would move the cursor past the orders it should have held.
            auto orders = page_list(*body, "/orders", name);
            if (!orders) return std::unexpected(orders.error());
            // That leaves one valid empty page: a first page without a next link, meaning nothing
            // changed since the cursor.
            if ((*orders)->empty() && (page_token || next)) return std::unexpected(announced_page_empty(name));
            for (const auto& element : **orders) {
                auto order = shopify_order_from_json(element);
                if (!order) continue;
                // Passes both the order as read and the shop's own JSON for it; counts and cursor
                // are kept in the shared state.
                if (auto written = webshops::write_webshop_order_event(ctx, "shopify", base->shop, *order, element,
                                                                         booking, state);
                    !written) {
                    return std::unexpected(written.error());
                }
            }
            if (!next) break;
            // A token met before would start the same pages over again.
            if (!tokens_seen.insert(*next).second) {
                return std::unexpected(page_read_before(page_name("Shopify /orders.json", number + 1)));
            }
            // Comes after the insert, which needs the token intact and keeps its own copy.
            page_token = std::move(next);
        }
        return state.outcome(&shopify_cursor_text);
    }

private:
    // The base has to come without a trailing slash, since the path brings its own.
    static ProviderHttpRequest request(const WebshopApiBase& base, const std::string& path, const std::string& token) {
        ProviderHttpRequest r;
        r.url = base.url + path;
        r.headers = {webshops::header_line("X-Shopify-Access-Token", token)};
        // On for an address taken from shop_domain, off for the test base.
        r.public_targets_only = base.checked_shop_address;
        return r;
    }
};

}  // namespace

ProviderPtr make_shopify_provider() { return std::make_shared<ShopifyProvider>(); }

}  // namespace vorandel::api::integrations
