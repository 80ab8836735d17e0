// The Mollie provider: its descriptor, its connection test and its sync of payments and
// settlements. Stripe is made here too, as the other payment provider.

#include <set>

#include <nlohmann/json.hpp>

#include "vorandel/api/integrations/mollie.hpp"
#include "vorandel/api/integrations/provider_families.hpp"
#include "vorandel/api/integrations/stripe.hpp"

namespace vorandel::api::integrations {
namespace {

std::optional<Decimal> decimal_text_at(const OrderedJson& object, const char* pointer) {
    if (!object.is_object()) return std::nullopt;
    const auto ptr = OrderedJson::json_pointer(pointer);
    if (!object.contains(ptr) || !object.at(ptr).is_string()) return std::nullopt;
    auto parsed = Decimal::parse(object.at(ptr).get_ref<const std::string&>());
    return parsed ? std::optional<Decimal>(*parsed) : std::nullopt;
}

// The first of paidAt, authorizedAt, createdAt that is present decides.
std::optional<std::string> payment_date(const OrderedJson& payment) {
    if (!payment.is_object()) return std::nullopt;
    for (const char* key : {"paidAt", "authorizedAt", "createdAt"}) {
        auto it = payment.find(key);
        if (it != payment.end())
            return it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    }
    return std::nullopt;
}

IntegrationResult<bool> record_payment(const ProviderContext& ctx, const ListedObject& record,
                                       const MollieBookingConfig& booking) {
    PaymentEventInput event{ctx.integration_id,         ctx.company_id,  "mollie",     record.id,
                            "payment." + record.status, record.raw_json, std::nullopt, std::nullopt};
    if (record.status == "paid" || record.status == "authorized") {
        auto parsed = OrderedJson::parse(record.raw_json, nullptr, false);
        const OrderedJson payment = parsed.is_discarded() ? OrderedJson(nullptr) : std::move(parsed);
        PaymentMatchInput in;
        in.external_id = record.id;
        in.amount = decimal_text_at(payment, "/amount/value").value_or(Decimal{});
        in.currency = "EUR";
        if (payment.is_object()) {
            const auto cur = OrderedJson::json_pointer("/amount/currency");
            in.currency = payment.contains(cur) && payment.at(cur).is_string() ? payment.at(cur).get<std::string>()
                                                                               : std::string("EUR");
            in.description = json_string_field(payment, "description").value_or("");
            if (auto it = payment.find("metadata"); it != payment.end()) in.metadata = *it;
        }
        in.date = payment_date(payment);
        PaymentMatch match = match_payment_to_invoice(*ctx.pool, ctx.company_id, in);

        PaymentDraftInput draft_in;
        draft_in.id = record.id;
        draft_in.description = in.description;
        draft_in.currency = in.currency;
        draft_in.date = in.date.value_or("");
        draft_in.amount = in.amount;
        draft_in.settlement_amount = decimal_text_at(payment, "/settlementAmount/value");
        event.draft = build_mollie_payment_draft(draft_in, match, booking);
        event.match = std::move(match);
    }
    return record_payment_event(*ctx.pool, event);
}

class MollieProvider final : public IntegrationProvider {
public:
    [[nodiscard]] std::string_view id() const override { return "mollie"; }
    [[nodiscard]] std::string_view api_version() const override { return "v2"; }
    [[nodiscard]] std::string_view docs_url() const override {
        return "https://docs.mollie.com/reference/list-payments";
    }
    [[nodiscard]] std::vector<FieldSpec> credential_fields() const override {
        return {field_spec_with_placeholder(
            field_spec_with_help_key(new_password_field_spec("api_key", "integrations.mollie.field.api_key"),
                                     "integrations.mollie.help.api_key"),
            "test_" + std::string(30, 'x'))};
    }
    [[nodiscard]] std::vector<FieldSpec> config_fields() const override {
        auto profile = field_spec_with_placeholder(
            field_spec_with_help_key(new_text_field_spec("profile_id", "integrations.mollie.field.profile_id"),
                                     "integrations.mollie.help.profile_id"),
            "pfl_" + std::string(10, 'x'));
        profile.required = false;
        return {profile};
    }
    [[nodiscard]] bool supports_sandbox() const override { return true; }
    [[nodiscard]] IntegrationResult<void> test(const ProviderContext& ctx) const override { return mollie_test(ctx); }
    [[nodiscard]] IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override {
        return mollie_sync(ctx);
    }
};

}  // namespace

IntegrationResult<SyncOutcome> mollie_sync(const ProviderContext& ctx) {
    auto client = mollie_client_from_context(ctx);
    if (!client) return std::unexpected(client.error());
    const OrderedJson& config = ctx.config_or_empty();
    SyncOutcome out;

    // Mollie lists the newest payment first. Every run reads from the newest page down
    // to the page that holds the newest payment of the previous run, and keeps the
    // newest id it saw as the cursor for the next run.
    auto newest = read_newest_first(
        ctx.last_cursor, [&](const std::optional<std::string>& from) -> IntegrationResult<NewestFirstPage> {
            std::string url = client->base_url + "/payments?limit=250";
            if (from) url += "&from=" + percent_encode_component(*from);
            auto body = mollie_get_json(*client, url, "/payments");
            if (!body) return std::unexpected(body.error());
            const auto page = parse_payments_page(*body);
            NewestFirstPage read{{}, page.next_from};
            if (page.items.empty()) return read;
            const MollieBookingConfig booking = read_mollie_booking_config(config).value_or(MollieBookingConfig{});
            for (const auto& record : page.items) {
                auto written = record_payment(ctx, record, booking);
                if (!written) return std::unexpected(written.error());
                out.count(*written);
                read.ids.push_back(record.id);
            }
            return read;
        });
    if (!newest) return std::unexpected(newest.error());
    out.new_cursor = *newest;

    // Settlements are read in full every run; the event rows keep them once.
    const MollieSettlementConfig accounts = read_mollie_settlement_config(config);
    std::optional<std::string> from;
    std::set<std::string> pages_seen;
    while (true) {
        std::string url = client->base_url + "/settlements?limit=250";
        if (from) url += "&from=" + percent_encode_component(*from);
        auto body = mollie_get_json(*client, url, "/settlements");
        if (!body) return std::unexpected(body.error());
        const auto page = parse_settlements_page(*body);
        if (page.items.empty()) break;
        for (const auto& record : page.items) {
            auto parsed = OrderedJson::parse(record.raw_json, nullptr, false);
            const WaitingPayout payout = read_waiting_settlement(parsed.is_discarded() ? OrderedJson(nullptr) : parsed);
            PayoutEventInput event;
            event.integration_id = ctx.integration_id;
            event.company_id = ctx.company_id;
            event.provider = "mollie";
            event.event_type = "settlement.paid";
            event.external_id = record.id;
            event.payload_json = record.raw_json;
            event.paid_out = record.status == "paidout";
            event.reference = record.reference;
            event.reference_text = "ref " + record.reference;
            event.amount = payout.amount;
            event.date_text = payout.date_text;
            event.accounts = accounts;
            auto written = record_payout_event(*ctx.pool, event);
            if (!written) return std::unexpected(written.error());
            out.count(*written);
        }
        if (!page.next_from || !pages_seen.insert(*page.next_from).second) break;
        from = page.next_from;
    }

    // Settlements that waited for their bank line may find it now; this does not fail
    // the run and does not count in it.
    (void)match_mollie_settlements_to_bank_lines(*ctx.pool, accounts, ctx.integration_id, ctx.company_id);
    return out;
}

ProviderPtr make_payment_provider(std::string_view id) {
    if (id == "mollie") return std::make_shared<MollieProvider>();
    if (id == "stripe") return make_stripe_provider();
    return nullptr;
}

}  // namespace vorandel::api::integrations
