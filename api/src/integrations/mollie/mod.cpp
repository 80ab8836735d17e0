// The Mollie provider: its descriptor, its connection test and its sync of payments and
// settlements. Stripe is made here too, as the other payment provider.

#include <set>

#include <nlohmann/json.hpp>

#include "vorandel/api/integrations/ledger_lookup.hpp"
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

std::optional<std::string> text_at(const OrderedJson& object, const char* pointer) {
    if (!object.is_object()) return std::nullopt;
    const auto ptr = OrderedJson::json_pointer(pointer);
    if (!object.contains(ptr) || !object.at(ptr).is_string()) return std::nullopt;
    return object.at(ptr).get<std::string>();
}

// An amount object ({"currency","value"}) and the settlement amount Mollie reports beside
// it, told in the base currency: the amount when it is in the base currency, else the
// settlement amount when that is, else the amount at the rate of the day. The magnitude;
// none when it cannot be told.
std::optional<Decimal> base_amount_of(storage::Pool& pool, const OrderedJson& object, const std::string& day) {
    const std::string base = booking_base_currency(pool);
    auto amount = decimal_text_at(object, "/amount/value");
    const std::string currency = currency_code(text_at(object, "/amount/currency").value_or(""));
    if (amount && currency == base) return amount->abs();
    auto settled = decimal_text_at(object, "/settlementAmount/value");
    if (settled && currency_code(text_at(object, "/settlementAmount/currency").value_or("")) == base) {
        return settled->abs();
    }
    if (!amount) return std::nullopt;
    auto converted = amount_in_base_currency(pool, amount->abs(), currency, date_prefix(day));
    return converted;
}

OrderedJson parse_back(const std::string& raw) {
    auto parsed = OrderedJson::parse(raw, nullptr, false);
    return parsed.is_discarded() ? OrderedJson(nullptr) : parsed;
}

IntegrationResult<bool> record_payment(const ProviderContext& ctx, const ListedObject& record,
                                       const MollieBookingConfig& booking) {
    PaymentEventInput event{ctx.integration_id,         ctx.company_id,  "mollie",     record.id,
                            "payment." + record.status, record.raw_json, std::nullopt, std::nullopt};
    if (record.status == "paid" || record.status == "authorized") {
        const OrderedJson payment = parse_back(record.raw_json);
        PaymentMatchInput in;
        in.external_id = record.id;
        in.date = payment_date(payment);
        const auto gross = base_amount_of(*ctx.pool, payment, in.date.value_or(""));
        in.amount = gross.value_or(decimal_text_at(payment, "/amount/value").value_or(Decimal{}));
        in.currency = "EUR";
        // The profile the payment was made on is the Mollie account it belongs to.
        event.provider_account = text_at(payment, "/profileId").value_or("");
        if (payment.is_object()) {
            const auto cur = OrderedJson::json_pointer("/amount/currency");
            in.currency = payment.contains(cur) && payment.at(cur).is_string() ? payment.at(cur).get<std::string>()
                                                                               : std::string("EUR");
            in.description = json_string_field(payment, "description").value_or("");
            if (auto it = payment.find("metadata"); it != payment.end()) in.metadata = *it;
        }
        PaymentMatch match = match_payment_to_invoice(*ctx.pool, ctx.company_id, in);

        // Mollie withholds its costs per settlement, not per payment: the payment books
        // what the customer paid, told in the base currency.
        PaymentDraftInput draft_in;
        draft_in.id = record.id;
        draft_in.description = in.description;
        draft_in.currency = in.currency;
        draft_in.date = in.date.value_or("");
        draft_in.amount = in.amount;
        if (!gross) draft_in.hold = kRateMissing;
        event.draft = build_mollie_payment_draft(draft_in, match, booking);
        event.match = std::move(match);
    }
    return record_payment_event(*ctx.pool, event);
}

// A refund or chargeback of a payment, as its own booking: a refund once it is refunded
// (one still pending may yet be cancelled), a chargeback unless it was reversed already.
IntegrationResult<bool> record_reversal(const ProviderContext& ctx, const ListedObject& record, bool chargeback,
                                        const MollieBookingConfig& booking) {
    const OrderedJson item = parse_back(record.raw_json);
    const std::string kind = chargeback ? "chargeback" : "refund";
    const auto reversed_at = text_at(item, "/reversedAt");
    const std::string status = chargeback ? (reversed_at ? "reversed" : "received") : record.status;
    if (chargeback && reversed_at) {
        return record_chargeback_reversal(
            *ctx.pool, {ctx.integration_id, ctx.company_id, "mollie", record.id, record.raw_json, *reversed_at});
    }
    PaymentEventInput event{ctx.integration_id, ctx.company_id,  "mollie",     record.id,
                            kind + "." + status, record.raw_json, std::nullopt, std::nullopt};
    const bool books = chargeback ? status == "received" : status == "refunded";
    if (books) {
        ReversalDraftInput in;
        in.id = record.id;
        in.payment_id = text_at(item, "/paymentId").value_or("");
        in.wording = chargeback ? "Chargeback" : "Terugbetaling";
        in.date = text_at(item, "/createdAt").value_or("");
        const auto amount = base_amount_of(*ctx.pool, item, in.date);
        propose_reversal(*ctx.pool, ctx.integration_id, std::move(in), amount, booking, event);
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
    // to the page that holds the newest payment of the previous run (or to the last page),
    // and keeps the newest id it saw as the cursor for the next run; a run that cannot
    // read that far fails and keeps the cursor it had.
    auto newest = read_newest_first(
        "Mollie /payments", ctx.last_cursor,
        [&](const std::optional<std::string>& from, std::size_t number) -> IntegrationResult<NewestFirstPage> {
            std::string url = client->base_url + "/payments?limit=250";
            if (from) url += "&from=" + percent_encode_component(*from);
            auto body = mollie_get_json(*client, url, "/payments");
            if (!body) return std::unexpected(body.error());
            auto parsed = parse_payments_page(*body, page_name("Mollie /payments", number));
            if (!parsed) return std::unexpected(parsed.error());
            const auto& page = *parsed;
            NewestFirstPage read{{}, page.next_from};
            if (page.items.empty()) return read;
            MollieBookingConfig booking = read_mollie_booking_config(config).value_or(MollieBookingConfig{});
            complete_payment_accounts(*ctx.pool, ctx.company_id, booking);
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

    // Refunds and chargebacks are read in full every run (a payment read once may be
    // refunded much later); the event rows keep each once.
    MollieBookingConfig booking = read_mollie_booking_config(config).value_or(MollieBookingConfig{});
    complete_payment_accounts(*ctx.pool, ctx.company_id, booking);
    for (const bool chargeback : {false, true}) {
        const std::string path = chargeback ? "/chargebacks" : "/refunds";
        std::optional<std::string> from;
        std::set<std::string> pages_seen;
        for (std::size_t number = 1;; ++number) {
            std::string url = client->base_url + path + "?limit=250";
            if (from) url += "&from=" + percent_encode_component(*from);
            auto body = mollie_get_json(*client, url, path);
            if (!body) return std::unexpected(body.error());
            auto parsed = parse_reversals_page(*body, chargeback ? "/_embedded/chargebacks" : "/_embedded/refunds",
                                               page_name("Mollie " + path, number));
            if (!parsed) return std::unexpected(parsed.error());
            const auto& page = *parsed;
            if (page.items.empty()) break;
            for (const auto& record : page.items) {
                auto written = record_reversal(ctx, record, chargeback, booking);
                if (!written) return std::unexpected(written.error());
                out.count(*written);
            }
            if (!page.next_from || !pages_seen.insert(*page.next_from).second) break;
            from = page.next_from;
        }
    }

    // Settlements are read in full every run; the event rows keep them once.
    MollieSettlementConfig accounts = read_mollie_settlement_config(config);
    complete_settlement_accounts(*ctx.pool, ctx.company_id, accounts);
    std::optional<std::string> from;
    std::set<std::string> pages_seen;
    for (std::size_t number = 1;; ++number) {
        std::string url = client->base_url + "/settlements?limit=250";
        if (from) url += "&from=" + percent_encode_component(*from);
        auto body = mollie_get_json(*client, url, "/settlements");
        if (!body) return std::unexpected(body.error());
        auto parsed = parse_settlements_page(*body, page_name("Mollie /settlements", number));
        if (!parsed) return std::unexpected(parsed.error());
        const auto& page = *parsed;
        if (page.items.empty()) break;
        for (const auto& record : page.items) {
            const WaitingPayout payout = read_waiting_settlement(parse_back(record.raw_json));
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
            event.costs = payout.costs;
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
