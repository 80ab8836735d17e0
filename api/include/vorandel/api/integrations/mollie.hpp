#pragma once
// The payment providers' shared parts (Mollie, and Stripe, which books its charges and
// payouts the same way): the payment matcher, the payment and transfer drafts, the
// bank-line lookup for payouts, and the Mollie client.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/integrations/drafts.hpp"
#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel::api::integrations {

// ---- listed objects ----

// One object of a payment provider's list page: its id, its status ("unknown" when
// absent or not text) and the object written back as compact JSON.
struct ListedObject {
    std::string id;
    std::string status;
    std::string raw_json;
};
// None when the id is not text or the object cannot be written back.
std::optional<ListedObject> listed_object_from_json(const OrderedJson& item);

// The first ten bytes of a date-time text (the whole text when it is shorter or the cut
// would split a character).
std::string date_prefix(std::string_view text);

// ---- payment matching ----

struct PaymentMatchInput {
    std::string external_id;
    std::string currency;
    std::string description;
    Decimal amount;
    std::optional<OrderedJson> metadata;
    std::optional<std::string> date;
};

struct MatchReason {
    std::string i18n_key;
    std::optional<std::string> detail;
};

// What a payment pays of a matched booking: its line on a debtors' account (13..), with
// the relation and invoice of that line, the item the payment's credit closes.
struct MatchedReceivable {
    std::string account_id;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;
};

struct PaymentMatch {
    std::vector<MatchReason> reasons;
    std::optional<std::string> matched_invoice_id;
    std::optional<std::string> matched_relation_id;
    // The matched booking's receivable; none when it debits no debtors' account (a
    // purchase, a cost, a provider's own booking), and then nothing is credited for it.
    std::optional<MatchedReceivable> receivable;
    MatchConfidence confidence = MatchConfidence::None;
};

// Which booked transaction or relation a payment belongs to: metadata invoice id,
// metadata relation id, an invoice number in the description, then amount and date. The
// amount and date find only an open receivable: a debtors' item (13.., a relation or none,
// an invoice) debited by that amount in a posted booking within 14 days of the payment,
// still open by exactly that amount and claimed by no draft waiting for review; a line on
// any other account is never a candidate. Only reads; a failing query counts as "not
// found".
PaymentMatch match_payment_to_invoice(storage::Pool& pool, const std::string& company_id,
                                      const PaymentMatchInput& input);
// The first invoice-number-like token ("INV-2024-001", "4711"), if any.
std::optional<std::string> find_invoice_number_in_text(std::string_view text);
PaymentMatch no_payment_match();
// "high", "medium", "low", "none".
std::string_view match_confidence_word(MatchConfidence confidence);
// [{"i18n_key":...,"detail":...}] compact; "[]" when it cannot be written.
std::string serialize_match_reasons(const std::vector<MatchReason>& reasons);

// ---- payment drafts ----

enum class FeePattern : std::uint8_t { InBooking, Separate };

struct MollieBookingConfig {
    std::optional<std::string> bank_mollie_account_id;
    std::optional<std::string> fee_account_id;
    FeePattern fee_pattern = FeePattern::InBooking;
    std::optional<std::string> default_revenue_account_id;
    AutoConfirmMode auto_confirm_mode = AutoConfirmMode::Never;
};
// None when a known key holds a value of the wrong type or an unknown word; callers then
// use the defaults.
std::optional<MollieBookingConfig> read_mollie_booking_config(const OrderedJson& config);

struct PaymentDraftInput {
    std::string id;
    std::string description;
    std::string currency;
    std::string date;
    // What the provider received, in the base currency.
    Decimal amount;
    // What it kept of it, in the base currency, when it reports that with the payment.
    std::optional<Decimal> fee;
    // An issue key that holds the draft for review without lines (an amount that cannot
    // be told in the base currency).
    std::optional<std::string> hold;
};
// Provider balance debit (net of the fee when the fee is booked), the fee, and the
// credit on the matched invoice's receivable account or on the revenue account. Missing
// accounts show as issues. Never fails.
SuggestedBooking build_mollie_payment_draft(const PaymentDraftInput& payment, const PaymentMatch& match,
                                            const MollieBookingConfig& config);

// The fee account when the settings name none: the chart's bank-cost account 47800
// when the company has it; otherwise the fee stays for the user to place.
void complete_payment_accounts(storage::Pool& pool, const std::string& company_id, MollieBookingConfig& config);

// The issue of a draft held while no exchange rate of its day is known.
inline constexpr const char* kRateMissing = "integrations.draft.issue.exchange_rate_missing";

// A refund or chargeback: money that went back out of the provider balance.
struct ReversalDraftInput {
    std::string id;          // the refund's or chargeback's own id
    std::string payment_id;  // the payment or charge it takes back
    std::string wording;     // "Terugbetaling", "Chargeback"
    std::string date;
    Decimal amount;  // positive, in the base currency
    std::optional<std::string> hold;
};
// The line the payment's own draft credited (its receivable or revenue account, with its
// relation) and the confidence of its match, when the payment has a stored draft: the
// draft booked by whichever connection of the company, else this connection's.
struct PaymentCounter {
    SuggestedLine line;
    MatchConfidence confidence = MatchConfidence::None;
};
std::optional<PaymentCounter> payment_counter_line(storage::Pool& pool, const std::string& company_id,
                                                   const std::string& provider, const std::string& integration_id,
                                                   const std::string& payment_id);
// The line that takes back what a payment's draft credited: that line's account and
// relation, else the revenue account; nullopt when neither is known.
std::optional<SuggestedLine> reversal_counter_line(const std::optional<PaymentCounter>& counter,
                                                   const MollieBookingConfig& config);
// The match of a refund or chargeback: the payment's, so it is confirmed on its own only
// where the payment would be.
PaymentMatch reversal_match(const std::string& payment_id, const std::optional<PaymentCounter>& counter);
// Debit of the account the payment credited (else the revenue account), credit of the
// provider balance, on the refund's own date.
SuggestedBooking build_payment_reversal_draft(const ReversalDraftInput& input,
                                              const std::optional<PaymentCounter>& counter,
                                              const MollieBookingConfig& config);

// A chargeback the provider reversed: the money came back. When the chargeback's own
// draft stands (not rejected), whichever connection of the company made it, its mirror is
// proposed on the reversal's day, once; else the reversal is kept as a plain record.
struct ChargebackReversal {
    std::string integration_id;
    std::string company_id;
    std::string provider;
    std::string external_id;
    std::string payload_json;
    std::string date;
};
IntegrationResult<bool> record_chargeback_reversal(storage::Pool& pool, const ChargebackReversal& input);

// ---- payouts (Mollie settlements, Stripe payouts) ----

// The costs a provider withheld from a payout, without and with their VAT. Not readable
// when the provider's figures do not add up to a number.
struct PayoutCosts {
    Decimal net;
    Decimal vat;
    bool readable = true;
};
// A Mollie settlement's costs and their VAT in cents, adding up to what the settlement
// kept of its revenue besides the payout `payout` where it reports both.
PayoutCosts settlement_costs_in_cents(const OrderedJson& settlement, const Decimal& payout);
// Bank debit of one payout, its withheld costs and their input VAT, and the credit of the
// provider balance by all of it.
SuggestedBooking build_settlement_transfer_draft(const std::string& payout_id, const std::string& reference_text,
                                                 const Decimal& amount, std::string_view date_text,
                                                 const MollieSettlementConfig& config, const PayoutCosts& costs = {});

// An unbooked bank line of the company whose description holds the reference (taken
// literally, case-insensitive) and whose amount is within 0.005, and that no other
// payout event has claimed. None for an empty reference or a failing query.
std::optional<std::int64_t> find_unbooked_bank_line_for_reference(storage::Pool& pool, const std::string& company_id,
                                                                  const std::string& reference, const Decimal& amount);

// One settlement or payout as the syncs record it.
struct PayoutEventInput {
    std::string integration_id;
    std::string company_id;
    std::string provider;    // "mollie", "stripe"
    std::string event_type;  // "settlement.paid", "payout.paid"
    std::string external_id;
    std::string payload_json;
    bool paid_out = false;       // the provider says the money left
    std::string reference;       // what the bank line shows
    std::string reference_text;  // the draft's wording of it
    Decimal amount;
    std::string date_text;
    MollieSettlementConfig accounts;
    PayoutCosts costs;
    // Also matched by this id in the bank line's text, and by amount and date when only
    // one line fits (Stripe payouts, which mostly carry no descriptor).
    std::string payout_id_reference;
};
// Writes the event once. A paid-out payout claims its bank line in the same write and
// gets a transfer draft, or waits in settlement_pending_bank; one first recorded before
// it was paid out enters that flow when it is seen paid out. True when a row was
// written or moved, false when it was met again unchanged.
IntegrationResult<bool> record_payout_event(storage::Pool& pool, const PayoutEventInput& input);

// What a waiting payout event's stored payload says about its bank line.
struct WaitingPayout {
    std::string reference;
    std::string reference_text;
    Decimal amount;
    std::string date_text;
    PayoutCosts costs;
    std::string payout_id_reference;
};
using WaitingPayoutReader = std::function<WaitingPayout(const OrderedJson& payload)>;
// Tries every event of the type still waiting for its bank line; a line found is claimed
// and the event moves to "pending_review" with its transfer draft. Answers how many
// moved; Storage when a read or write fails (those moved stay moved).
IntegrationResult<std::uint64_t> retry_waiting_payouts(storage::Pool& pool, const std::string& integration_id,
                                                       const std::string& company_id, const std::string& event_type,
                                                       const MollieSettlementConfig& accounts,
                                                       const WaitingPayoutReader& read);
// A Mollie settlement's reference ("ref " + reference in the draft), amount and date.
WaitingPayout read_waiting_settlement(const OrderedJson& payload);

// ---- payment events ----

struct PaymentEventInput {
    std::string integration_id;
    std::string company_id;
    std::string provider;
    std::string external_id;
    std::string event_type;
    std::string payload_json;
    // Present for a draft-bearing status.
    std::optional<PaymentMatch> match;
    std::optional<SuggestedBooking> draft;
    // The provider's account the object names (a Mollie payment's profile), if any.
    std::string provider_account = {};
};
// Writes the event once; a draft-bearing status of an object that already has a draft
// (under another status) is written without one, so a payment is booked once. A draft of
// an object another connection of the company drafted is held (insert_integration_event).
IntegrationResult<bool> record_payment_event(storage::Pool& pool, const PaymentEventInput& input);
// Proposes the refund or chargeback `in` on `event`: its amount in the base currency (held
// for review while no rate is known, `amount` none), debited back on what the payment's
// own draft credited, with the payment's match.
void propose_reversal(storage::Pool& pool, const std::string& integration_id, ReversalDraftInput in,
                      const std::optional<Decimal>& amount, const MollieBookingConfig& config,
                      PaymentEventInput& event);

// ---- the Mollie client ----

IntegrationResult<void> validate_mollie_api_key(std::string_view key, bool sandbox);

struct MollieClient {
    std::string base_url;
    std::string api_key;
};
IntegrationResult<MollieClient> mollie_client_from_context(const ProviderContext& ctx);
IntegrationResult<OrderedJson> mollie_get_json(const MollieClient& client, const std::string& url,
                                               std::string_view path_label);

struct ListedSettlement {
    std::string id;
    std::string status;
    std::string reference;
    std::string raw_json;
};

template <class T>
struct MollieListPage {
    std::vector<T> items;
    std::optional<std::string> next_from;
};
// A page of a list: its records (items without an id dropped) and the `from` of its next
// link. A body without the list at "/_embedded/<key>" (Mollie's error object answered with
// 200, another shape) is Mollie's failure, named by `name` ("Mollie /payments page 2").
IntegrationResult<MollieListPage<ListedObject>> parse_payments_page(const OrderedJson& page, std::string_view name);
IntegrationResult<MollieListPage<ListedSettlement>> parse_settlements_page(const OrderedJson& page,
                                                                           std::string_view name);
// A list of refunds or chargebacks; `items_pointer` is "/_embedded/refunds" or
// "/_embedded/chargebacks".
IntegrationResult<MollieListPage<ListedObject>> parse_reversals_page(const OrderedJson& page,
                                                                     const char* items_pointer,
                                                                     std::string_view name);
std::optional<ListedSettlement> listed_settlement_from_json(const OrderedJson& item);
std::optional<std::string> from_parameter_of_link(std::string_view link);

IntegrationResult<void> mollie_test(const ProviderContext& ctx);
IntegrationResult<SyncOutcome> mollie_sync(const ProviderContext& ctx);

}  // namespace vorandel::api::integrations
