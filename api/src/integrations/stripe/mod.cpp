// The Stripe provider: its descriptor, its connection test and its sync of charges and
// payouts.

#include <chrono>
#include <limits>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "vorandel/api/integrations/ledger_lookup.hpp"
#include "vorandel/api/integrations/stripe.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::integrations {
namespace {

constexpr const char* kExpandBalance = "&expand%5B%5D=data.balance_transaction";
constexpr const char* kExpandOneBalance = "?expand%5B%5D=balance_transaction";

// The charge booking settings under the payment draft's names; the defaults when a key
// holds a value of the wrong type.
MollieBookingConfig read_stripe_booking_config(const OrderedJson& config) {
    if (!config.is_object()) return {};
    if (auto it = config.find("default_revenue"); it != config.end() && !it->is_null() && !it->is_string()) return {};
    OrderedJson mapped = OrderedJson::object();
    for (const auto& [from, to] :
         {std::pair{"bank_stripe_account_id", "bank_mollie_account_id"}, std::pair{"fee_account_id", "fee_account_id"},
          std::pair{"default_revenue_account_id", "default_revenue_account_id"},
          std::pair{"fee_pattern", "fee_pattern"}, std::pair{"auto_confirm_mode", "auto_confirm_mode"}}) {
        if (auto it = config.find(from); it != config.end()) mapped[to] = *it;
    }
    return read_mollie_booking_config(mapped).value_or(MollieBookingConfig{});
}

MollieSettlementConfig read_stripe_payout_config(const OrderedJson& config) {
    if (!config.is_object()) return {};
    OrderedJson mapped = OrderedJson::object();
    if (auto it = config.find("bank_account_id"); it != config.end()) mapped["bank_account_id"] = *it;
    if (auto it = config.find("bank_stripe_account_id"); it != config.end()) mapped["bank_mollie_account_id"] = *it;
    return read_mollie_settlement_config(mapped);
}

std::optional<std::int64_t> int64_at(const OrderedJson& object, const char* pointer) {
    if (!object.is_object()) return std::nullopt;
    const auto ptr = OrderedJson::json_pointer(pointer);
    if (!object.contains(ptr)) return std::nullopt;
    const auto& v = object.at(ptr);
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::string currency_of(const OrderedJson& object) {
    return object.is_object() ? json_string_field(object, "currency").value_or("eur") : std::string("eur");
}

// Unix seconds as RFC 3339 in UTC; empty outside the years 0000..9999.
std::string unix_time_text(std::optional<std::int64_t> seconds) {
    constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
    if (!seconds || *seconds < kFirst || *seconds > kLast) return {};
    return format_rfc3339(SysTime(std::chrono::seconds(*seconds)));
}

OrderedJson parse_back(const std::string& raw) {
    auto parsed = OrderedJson::parse(raw, nullptr, false);
    return parsed.is_discarded() ? OrderedJson(nullptr) : parsed;
}

// A payout's bank reference, its draft wording, amount and arrival date. Most payouts
// carry no descriptor: the payout id in the bank text, or the one line of its amount on
// its arrival day, finds those.
WaitingPayout read_payout(const OrderedJson& payout) {
    WaitingPayout out;
    if (payout.is_object()) {
        out.reference = json_string_field(payout, "statement_descriptor").value_or("");
        out.payout_id_reference = json_string_field(payout, "id").value_or("");
    }
    out.reference_text = "Stripe payout " + (out.reference.empty() ? out.payout_id_reference : out.reference);
    if (auto amount = int64_at(payout, "/amount")) out.amount = minor_units_to_decimal(*amount, currency_of(payout));
    out.date_text = unix_time_text(int64_at(payout, "/arrival_date"));
    return out;
}

// What a balance transaction says in the base currency: its amount and fee (magnitudes),
// when it was expanded and is kept in the base currency.
struct BaseFigures {
    Decimal amount;
    std::optional<Decimal> fee;
};
std::optional<BaseFigures> balance_figures(const OrderedJson& object, const std::string& base) {
    const auto ptr = OrderedJson::json_pointer("/balance_transaction");
    if (!object.is_object() || !object.contains(ptr) || !object.at(ptr).is_object()) return std::nullopt;
    const auto& txn = object.at(ptr);
    const std::string currency = currency_of(txn);
    if (currency_code(currency) != base) return std::nullopt;
    auto amount = int64_at(txn, "/amount");
    if (!amount) return std::nullopt;
    BaseFigures out;
    out.amount = minor_units_to_decimal(*amount, currency).abs();
    if (auto fee = int64_at(txn, "/fee")) out.fee = minor_units_to_decimal(*fee, currency);
    return out;
}

// An object's own amount (`key`, in minor units of its currency) in the base currency:
// as it is, or at the rate of its day; none when no rate is known.
std::optional<Decimal> own_amount_in_base(storage::Pool& pool, const OrderedJson& object, const char* key,
                                          const std::string& day) {
    const std::string currency = currency_of(object);
    const Decimal amount = minor_units_to_decimal(int64_at(object, key).value_or(0), currency).abs();
    return amount_in_base_currency(pool, amount, currency, date_prefix(day));
}

IntegrationResult<bool> record_charge(const ProviderContext& ctx, const ListedObject& record,
                                      const MollieBookingConfig& booking) {
    const OrderedJson charge = parse_back(record.raw_json);
    // Money only authorised is not taken: no draft until the charge is captured.
    const auto captured = charge.is_object() ? charge.find("captured") : charge.end();
    const bool uncaptured = record.status == "succeeded" &&
                            ((captured != charge.end() && captured->is_boolean() && !captured->get<bool>()) ||
                             int64_at(charge, "/amount_captured") == std::optional<std::int64_t>(0));
    // An authorisation that was let go (refunded without capture) never becomes money.
    const auto refunded = charge.is_object() ? charge.find("refunded") : charge.end();
    const bool released = uncaptured && refunded != charge.end() && refunded->is_boolean() && refunded->get<bool>();
    std::string type = "charge." + record.status;
    if (uncaptured) type = released ? "charge.released" : "charge.uncaptured";
    PaymentEventInput event{ctx.integration_id, ctx.company_id,  "stripe",     record.id,
                            type,               record.raw_json, std::nullopt, std::nullopt};
    if (record.status == "succeeded" && !uncaptured) {
        const std::string currency = currency_of(charge);
        // The day the money reached the balance (a charge captured later has its own
        // balance transaction then), else the charge's creation day.
        auto moved = int64_at(charge, "/balance_transaction/created");
        const std::string date = unix_time_text(moved ? moved : int64_at(charge, "/created"));
        PaymentMatchInput in;
        in.external_id = record.id;
        in.currency = currency;
        // What was taken: the balance transaction in the base currency, else the captured
        // amount as it is or at the day's rate.
        const auto figures = balance_figures(charge, booking_base_currency(*ctx.pool));
        std::optional<Decimal> gross;
        if (figures) {
            gross = figures->amount;
        } else {
            gross = own_amount_in_base(*ctx.pool, charge,
                                       int64_at(charge, "/amount_captured") ? "/amount_captured" : "/amount", date);
        }
        in.amount = gross.value_or(minor_units_to_decimal(int64_at(charge, "/amount").value_or(0), currency));
        if (charge.is_object()) {
            in.description = json_string_field(charge, "description").value_or("");
            if (auto it = charge.find("metadata"); it != charge.end()) in.metadata = *it;
        }
        // Matched by metadata or by an invoice number in the description only.
        PaymentMatch match = match_payment_to_invoice(*ctx.pool, ctx.company_id, in);

        PaymentDraftInput draft_in;
        draft_in.id = record.id;
        draft_in.description = in.description;
        draft_in.currency = currency;
        draft_in.date = date;
        draft_in.amount = in.amount;
        if (figures) draft_in.fee = figures->fee;
        if (!gross) draft_in.hold = kRateMissing;
        event.draft = build_mollie_payment_draft(draft_in, match, booking);
        event.match = std::move(match);
    }
    return record_payment_event(*ctx.pool, event);
}

// A refund as its own booking on its own day, once it succeeded.
IntegrationResult<bool> record_refund(const ProviderContext& ctx, const ListedObject& record,
                                      const MollieBookingConfig& booking) {
    PaymentEventInput event{ctx.integration_id,        ctx.company_id,  "stripe",     record.id,
                            "refund." + record.status, record.raw_json, std::nullopt, std::nullopt};
    if (record.status == "succeeded") {
        const OrderedJson refund = parse_back(record.raw_json);
        ReversalDraftInput in;
        in.id = record.id;
        if (refund.is_object()) {
            auto charge = refund.find("charge");
            if (charge != refund.end() && charge->is_string()) {
                in.payment_id = charge->get<std::string>();
            } else if (charge != refund.end() && charge->is_object()) {
                in.payment_id = json_string_field(*charge, "id").value_or("");
            }
        }
        in.wording = "Terugbetaling";
        in.date = unix_time_text(int64_at(refund, "/created"));
        std::optional<Decimal> amount;
        if (auto figures = balance_figures(refund, booking_base_currency(*ctx.pool))) {
            amount = figures->amount;
        } else {
            amount = own_amount_in_base(*ctx.pool, refund, "/amount", in.date);
        }
        propose_reversal(*ctx.pool, ctx.integration_id, std::move(in), amount, booking, event);
    }
    return record_payment_event(*ctx.pool, event);
}

// One balance transaction of a dispute: the disputed amount taken from the balance (with
// Stripe's dispute fee) or given back. The charge's counter account takes the amount,
// the fee account the fee, the balance what moved.
SuggestedBooking build_dispute_draft(const std::string& dispute_id, const std::string& charge_id,
                                     const OrderedJson& txn, const std::string& base,
                                     const std::optional<PaymentCounter>& counter,
                                     const MollieBookingConfig& booking) {
    SuggestedBooking out;
    out.date = date_prefix(unix_time_text(int64_at(txn, "/created")));
    out.description = "Chargeback " + dispute_id + " \xE2\x80\x94 " + charge_id;
    if (!booking.bank_mollie_account_id) {
        out.issues.emplace_back("integrations.draft.issue.bank_mollie_missing");
        return out;
    }
    const std::string currency = currency_of(txn);
    const auto amount_minor = int64_at(txn, "/amount");
    if (currency_code(currency) != base || !amount_minor) {
        out.issues.emplace_back(kRateMissing);
        return out;
    }
    const Decimal amount = minor_units_to_decimal(*amount_minor, currency);
    const Decimal fee = minor_units_to_decimal(int64_at(txn, "/fee").value_or(0), currency);
    const auto net = amount.sub(fee);
    if (!net || amount.is_zero()) {
        out.issues.emplace_back("integrations.draft.issue.amounts_invalid");
        return out;
    }
    auto back = reversal_counter_line(counter, booking);
    if (!back) {
        out.issues.emplace_back("integrations.draft.issue.revenue_missing");
        return out;
    }
    (amount.is_negative() ? back->debit : back->credit) = amount.abs();
    back->description = "Chargeback " + charge_id;
    out.lines.push_back(std::move(*back));
    if (!fee.is_zero()) {
        SuggestedLine& cost = add_line_to_place(out, booking.fee_account_id,
                                                "integrations.draft.issue.fee_account_missing",
                                                "Kosten chargeback " + dispute_id);
        (fee.is_positive() ? cost.debit : cost.credit) = fee.abs();
    }
    if (!net->is_zero()) {
        SuggestedLine balance;
        balance.account_id = *booking.bank_mollie_account_id;
        (net->is_negative() ? balance.credit : balance.debit) = net->abs();
        balance.description = "Chargeback " + dispute_id;
        out.lines.push_back(std::move(balance));
    }
    return out;
}

// A dispute: each of its balance transactions (the withdrawal, and the reinstatement of a
// dispute won) is a booking of its own, once.
IntegrationResult<void> record_dispute(const ProviderContext& ctx, const ListedObject& record,
                                      const MollieBookingConfig& booking, SyncOutcome& out) {
    const OrderedJson dispute = parse_back(record.raw_json);
    std::string charge_id;
    if (dispute.is_object()) {
        if (auto charge = dispute.find("charge"); charge != dispute.end() && charge->is_string()) {
            charge_id = charge->get<std::string>();
        }
    }
    const auto list = dispute.is_object() ? dispute.find("balance_transactions") : dispute.end();
    if (list == dispute.end() || !list->is_array()) return {};
    const std::string base = booking_base_currency(*ctx.pool);
    for (const auto& txn : *list) {
        if (!txn.is_object()) continue;
        auto txn_id = json_string_field(txn, "id");
        if (!txn_id) continue;
        const auto counter = payment_counter_line(*ctx.pool, ctx.company_id, "stripe", ctx.integration_id, charge_id);
        const bool withdrawn = int64_at(txn, "/amount").value_or(0) < 0;
        PaymentEventInput event{ctx.integration_id,
                                ctx.company_id,
                                "stripe",
                                *txn_id,
                                withdrawn ? "dispute.funds_withdrawn" : "dispute.funds_reinstated",
                                record.raw_json,
                                reversal_match(charge_id, counter),
                                build_dispute_draft(record.id, charge_id, txn, base, counter, booking)};
        auto written = record_payment_event(*ctx.pool, event);
        if (!written) return std::unexpected(written.error());
        out.count(*written);
    }
    return {};
}

class StripeProvider final : public IntegrationProvider {
public:
    [[nodiscard]] std::string_view id() const override { return "stripe"; }
    [[nodiscard]] std::string_view api_version() const override { return "v1"; }
    [[nodiscard]] std::string_view docs_url() const override { return "https://docs.stripe.com/api/charges/list"; }
    [[nodiscard]] std::vector<FieldSpec> credential_fields() const override {
        auto secret = field_spec_with_placeholder(
            field_spec_with_help_key(new_password_field_spec("secret_key", "integrations.stripe.field.secret_key"),
                                     "integrations.stripe.help.secret_key"),
            "sk_test_... of sk_live_...");
        auto webhook = field_spec_with_placeholder(
            field_spec_with_help_key(
                new_password_field_spec("webhook_secret", "integrations.stripe.field.webhook_secret"),
                "integrations.stripe.help.webhook_secret"),
            "whsec_...");
        webhook.required = false;
        return {secret, webhook};
    }
    [[nodiscard]] std::vector<FieldSpec> config_fields() const override {
        std::vector<FieldSpec> out;
        out.push_back(field_spec_with_help_key(
            new_account_field_spec("bank_stripe_account_id", "integrations.stripe.field.bank_stripe_account"),
            "integrations.stripe.help.bank_stripe_account"));
        const std::pair<const char*, const char*> optional_fields[] = {
            {"bank_account_id", "bank_account"},
            {"fee_account_id", "fee_account"},
            {"default_revenue_account_id", "default_revenue_account"}};
        for (const auto& [id, name] : optional_fields) {
            auto f = field_spec_with_help_key(new_account_field_spec(id, std::string("integrations.field.") + name),
                                              std::string("integrations.help.") + name);
            f.required = false;
            out.push_back(std::move(f));
        }
        return out;
    }
    [[nodiscard]] bool supports_sandbox() const override { return true; }
    [[nodiscard]] IntegrationResult<void> test(const ProviderContext& ctx) const override { return stripe_test(ctx); }
    [[nodiscard]] IntegrationResult<SyncOutcome> sync(const ProviderContext& ctx) const override {
        return stripe_sync(ctx);
    }
};

}  // namespace

IntegrationResult<SyncOutcome> stripe_sync(const ProviderContext& ctx) {
    auto client = stripe_client_from_context(ctx);
    if (!client) return std::unexpected(client.error());
    const OrderedJson& config = ctx.config_or_empty();
    MollieBookingConfig booking = read_stripe_booking_config(config);
    complete_payment_accounts(*ctx.pool, ctx.company_id, booking);
    const MollieSettlementConfig accounts = read_stripe_payout_config(config);
    SyncOutcome out;

    // Stripe lists the newest charge first. Every run reads from the newest page down to
    // the page that holds the newest charge of the previous run (or to the last page), and
    // keeps the newest id it saw as the cursor for the next run; a run that cannot read
    // that far fails and keeps the cursor it had.
    auto newest = read_newest_first(
        "Stripe /charges", ctx.last_cursor,
        [&](const std::optional<std::string>& cursor, std::size_t number) -> IntegrationResult<NewestFirstPage> {
            // With each charge's balance transaction: the fee and the amount in the
            // currency the balance is kept in.
            auto body = stripe_get_json(*client, stripe_list_url(*client, "/charges", cursor) + kExpandBalance,
                                        "/charges");
            if (!body) return std::unexpected(body.error());
            auto parsed = parse_charge_page(*body, page_name("Stripe /charges", number));
            if (!parsed) return std::unexpected(parsed.error());
            const auto& page = *parsed;
            NewestFirstPage read{{}, page.next_cursor};
            for (const auto& record : page.items) {
                auto written = record_charge(ctx, record, booking);
                if (!written) return std::unexpected(written.error());
                out.count(*written);
                read.ids.push_back(record.id);
            }
            return read;
        });
    if (!newest) return std::unexpected(newest.error());
    out.new_cursor = *newest;

    // A charge captured after it was listed lies behind the cursor: each charge still
    // waiting for its capture is asked for again until it is captured or let go.
    auto waiting = storage::with_connection<std::vector<std::string>>(
        *ctx.pool, [&](SQLite::Database& db) -> Result<std::vector<std::string>> {
            SQLite::Statement q(db,
                                "SELECT DISTINCT e.external_id FROM integration_events e WHERE e.integration_id = ?1 "
                                "AND e.event_type = 'charge.uncaptured' AND NOT EXISTS (SELECT 1 FROM "
                                "integration_events o WHERE o.integration_id = e.integration_id AND o.external_id = "
                                "e.external_id AND o.event_type IN ('charge.succeeded', 'charge.released'))");
            q.bind(1, ctx.integration_id);
            std::vector<std::string> ids;
            while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
            return ids;
        });
    if (!waiting) return std::unexpected(integration_error_from_storage(waiting.error()));
    for (const auto& charge_id : *waiting) {
        auto body = stripe_get_json(
            *client, client->base_url + "/charges/" + percent_encode_component(charge_id) + kExpandOneBalance,
            "/charges/{id}");
        if (!body) return std::unexpected(body.error());
        auto record = listed_object_from_json(*body);
        if (!record || record->id != charge_id) continue;
        auto written = record_charge(ctx, *record, booking);
        if (!written) return std::unexpected(written.error());
        out.count(*written);
    }

    // Refunds are read in full every run (a charge read once may be refunded much
    // later); the event rows keep each once.
    {
        std::optional<std::string> page_cursor;
        std::set<std::string> cursors_seen;
        for (std::size_t number = 1;; ++number) {
            auto body =
                stripe_get_json(*client, stripe_list_url(*client, "/refunds", page_cursor) + kExpandBalance, "/refunds");
            if (!body) return std::unexpected(body.error());
            auto parsed = parse_charge_page(*body, page_name("Stripe /refunds", number));
            if (!parsed) return std::unexpected(parsed.error());
            const auto& page = *parsed;
            for (const auto& record : page.items) {
                auto written = record_refund(ctx, record, booking);
                if (!written) return std::unexpected(written.error());
                out.count(*written);
            }
            if (!page.next_cursor || !cursors_seen.insert(*page.next_cursor).second) break;
            page_cursor = page.next_cursor;
        }
    }

    // Disputes likewise: what they took from the balance and what they gave back.
    {
        std::optional<std::string> page_cursor;
        std::set<std::string> cursors_seen;
        for (std::size_t number = 1;; ++number) {
            auto body = stripe_get_json(*client, stripe_list_url(*client, "/disputes", page_cursor), "/disputes");
            if (!body) return std::unexpected(body.error());
            auto parsed = parse_charge_page(*body, page_name("Stripe /disputes", number));
            if (!parsed) return std::unexpected(parsed.error());
            const auto& page = *parsed;
            for (const auto& record : page.items) {
                if (auto written = record_dispute(ctx, record, booking, out); !written) {
                    return std::unexpected(written.error());
                }
            }
            if (!page.next_cursor || !cursors_seen.insert(*page.next_cursor).second) break;
            page_cursor = page.next_cursor;
        }
    }

    // Payouts are read in full every run; the event rows keep them once.
    std::optional<std::string> page_cursor;
    std::set<std::string> cursors_seen;
    for (std::size_t number = 1;; ++number) {
        auto body = stripe_get_json(*client, stripe_list_url(*client, "/payouts", page_cursor), "/payouts");
        if (!body) return std::unexpected(body.error());
        auto parsed = parse_payout_page(*body, page_name("Stripe /payouts", number));
        if (!parsed) return std::unexpected(parsed.error());
        const auto& page = *parsed;
        for (const auto& record : page.items) {
            const WaitingPayout payout = read_payout(parse_back(record.raw_json));
            PayoutEventInput event;
            event.integration_id = ctx.integration_id;
            event.company_id = ctx.company_id;
            event.provider = "stripe";
            event.event_type = "payout.paid";
            event.external_id = record.id;
            event.payload_json = record.raw_json;
            event.paid_out = record.status == "paid";
            event.reference = record.statement_descriptor;
            event.payout_id_reference = payout.payout_id_reference;
            event.reference_text = payout.reference_text;
            event.amount = payout.amount;
            event.date_text = payout.date_text;
            event.accounts = accounts;
            auto written = record_payout_event(*ctx.pool, event);
            if (!written) return std::unexpected(written.error());
            out.count(*written);
        }
        if (!page.next_cursor || !cursors_seen.insert(*page.next_cursor).second) break;
        page_cursor = page.next_cursor;
    }

    // Payouts that waited for their bank line may find it now; this does not fail the
    // run and does not count in it.
    (void)retry_waiting_payouts(*ctx.pool, ctx.integration_id, ctx.company_id, "payout.paid", accounts, read_payout);
    return out;
}

ProviderPtr make_stripe_provider() { return std::make_shared<StripeProvider>(); }

}  // namespace vorandel::api::integrations
