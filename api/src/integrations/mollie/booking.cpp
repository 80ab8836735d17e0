// The suggested booking of an incoming payment and the event row that carries it.

#include <functional>

#include <SQLiteCpp/SQLiteCpp.h>

#include <nlohmann/json.hpp>

#include "vorandel/api/integrations/events.hpp"
#include "vorandel/api/integrations/ledger_lookup.hpp"
#include "vorandel/api/integrations/mollie.hpp"

namespace vorandel::api::integrations {
namespace {

// Runs `fill` (which reads what the row needs and completes it) and inserts the event row
// in one write: both land or neither does. An insert that fails is reported as its own
// error, anything else as the store's.
IntegrationResult<bool> write_event_row(storage::Pool& pool, IntegrationEventRow& row,
                                        const std::function<Result<void>(SQLite::Database&)>& fill) {
    // The transaction can only hand back a core error, so the insert's own error is carried out
    // through this variable.
    std::optional<IntegrationError> failure;
    auto written = storage::with_transaction<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        // Has to run before the insert, which stores the row as fill leaves it.
        if (auto filled = fill(db); !filled) return fail(filled.error());
        auto inserted = insert_integration_event(pool, row);
        if (!inserted) {
            failure = inserted.error();
            return fail(CoreError::storage(inserted.error().detail));
        }
        return *inserted;
    });
    if (!written) {
        if (failure) return std::unexpected(*failure);
        return std::unexpected(integration_error_from_storage(written.error()));
    }
    return *written;
}

// An account key: absent or null is none, text is the account, anything else spoils the
// whole record.
bool read_account(const OrderedJson& config, const char* key, std::optional<std::string>& out) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

// Needs an object with an "id"; a missing status becomes "unknown". Items that cannot be used give
// an empty result, not an error.
std::optional<ListedObject> listed_object_from_json(const OrderedJson& item) {
    if (!item.is_object()) return std::nullopt;
    auto id = json_string_field(item, "id");
    if (!id) return std::nullopt;
    ListedObject out;
    out.id = std::move(*id);
    out.status = json_string_field(item, "status").value_or("unknown");
    try {
        // dump throws on text that is not valid UTF-8, which makes the item unusable like one
        // without an id.
        out.raw_json = item.dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return out;
}

// Missing settings keep the defaults of MollieBookingConfig, and a config that is no object yields
// all of them. An empty result means something different: a setting is present but malformed, and
// then none of the others is used either.
std::optional<MollieBookingConfig> read_mollie_booking_config(const OrderedJson& config) {
    MollieBookingConfig out;
    if (!config.is_object()) return out;
    if (!read_account(config, "bank_mollie_account_id", out.bank_mollie_account_id) ||
        !read_account(config, "fee_account_id", out.fee_account_id) ||
        !read_account(config, "default_revenue_account_id", out.default_revenue_account_id)) {
        return std::nullopt;
    }
    if (auto it = config.find("fee_pattern"); it != config.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        const auto& word = it->get_ref<const std::string&>();
        if (word == "in_booking") {
            out.fee_pattern = FeePattern::InBooking;
        } else if (word == "separate") {
            out.fee_pattern = FeePattern::Separate;
        } else {
            // An unknown word rejects the config, so a misspelt pattern does not quietly turn into
            // the default one. The confirm mode below follows the same rule.
            return std::nullopt;
        }
    }
    if (auto it = config.find("auto_confirm_mode"); it != config.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        const auto& word = it->get_ref<const std::string&>();
        if (word == "never") {
            out.auto_confirm_mode = AutoConfirmMode::Never;
        } else if (word == "green_only") {
            out.auto_confirm_mode = AutoConfirmMode::GreenOnly;
        } else if (word == "always") {
            out.auto_confirm_mode = AutoConfirmMode::Always;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

SuggestedBooking build_mollie_payment_draft(const PaymentDraftInput& payment, const PaymentMatch& match,
                                            const MollieBookingConfig& config) {
    SuggestedBooking out;
    out.date = date_prefix(payment.date);
    out.description = "Mollie " + payment.id + " \xE2\x80\x94 " + payment.description;
    if (!config.bank_mollie_account_id) {
        out.issues.emplace_back("integrations.draft.issue.bank_mollie_missing");
        return out;
    }
    // A hold is an issue key set by the caller that keeps the payment from being booked; the draft
    // then has a date and description but no lines.
    if (payment.hold) {
        out.issues.push_back(*payment.hold);
        return out;
    }

    // The fee is what the provider keeps; one that is not below the amount books none.
    Decimal fee;
    // With an amount of 10, a fee of 10 or more is dropped, since the bank line would otherwise
    // fall to zero or below.
    if (payment.fee && payment.fee->is_positive() && *payment.fee < payment.amount) fee = *payment.fee;
    const bool fee_booked = config.fee_pattern == FeePattern::InBooking && fee.is_positive();

    SuggestedLine bank;
    bank.account_id = *config.bank_mollie_account_id;
    bank.debit = fee_booked ? payment.amount.sub(fee).value_or(payment.amount) : payment.amount;
    bank.description = "Mollie payment " + payment.id;
    bank.relation_id = match.matched_relation_id;
    out.lines.push_back(std::move(bank));

    if (fee_booked) {
        // The fee account may be unset, so the issue key for that case is passed along with it.
        add_line_to_place(out, config.fee_account_id, "integrations.draft.issue.fee_account_missing",
                          "Mollie-fee " + payment.id)
            .debit = fee;
    }

    if (match.matched_invoice_id) {
        // The payment pays the matched booking's receivable, on its item (account, relation,
        // invoice); a booking that debits no debtors' account leaves the line to a person.
        const auto& receivable = match.receivable;
        SuggestedLine& line = add_line_to_place(
            out, receivable ? std::optional<std::string>(receivable->account_id) : std::nullopt,
            "integrations.draft.issue.receivable_missing", "Incasso factuur via Mollie " + payment.id);
        line.credit = payment.amount;
        // The receivable's relation wins even when it is empty, so that the line stays on the very
        // item it pays. The match's relation serves only when there is no receivable.
        line.relation_id = receivable ? receivable->relation_id : match.matched_relation_id;
        line.matched_transaction_id = match.matched_invoice_id;
        if (receivable && receivable->invoice_ref && !receivable->invoice_ref->empty()) {
            line.invoice_ref = receivable->invoice_ref;
        }
    } else if (config.default_revenue_account_id) {
        SuggestedLine line;
        line.account_id = *config.default_revenue_account_id;
        line.credit = payment.amount;
        line.description = "Mollie payment " + payment.id + " (geen factuur-match)";
        line.relation_id = match.matched_relation_id;
        out.lines.push_back(std::move(line));
    } else {
        // The bank line, and the fee line if there is one, stay in the draft; the issue marks that
        // its credit side is still open.
        out.issues.emplace_back("integrations.draft.issue.revenue_missing");
    }
    return out;
}

// Fills in only what the config leaves open: a configured fee account is kept, and the fallback is
// used only if the company really has that account.
void complete_payment_accounts(storage::Pool& pool, const std::string& company_id, MollieBookingConfig& config) {
    if (!config.fee_account_id && company_has_account(pool, company_id, "47800")) config.fee_account_id = "47800";
}

// Finds the line that an earlier draft of this payment credited, so that a refund or chargeback
// can go back to the same account. It gives nothing when the query fails, no draft is stored or
// the draft has no such line.
std::optional<PaymentCounter> payment_counter_line(storage::Pool& pool, const std::string& company_id,
                                                   const std::string& provider, const std::string& integration_id,
                                                   const std::string& payment_id) {
    using Stored = std::pair<std::string, std::optional<std::string>>;
    auto stored =
        storage::with_connection<std::optional<Stored>>(pool, [&](SQLite::Database& db) -> Result<std::optional<Stored>> {
            // A booked event counts from any connection of the company, an unbooked draft only
            // from this one. "transaction_id IS NULL" is 0 for booked rows, so they sort first,
            // and among equals the oldest wins.
            SQLite::Statement q(db,
                                "SELECT suggested_lines_json, match_confidence FROM integration_events WHERE "
                                "company_id = ?1 AND provider = ?2 AND external_id = ?3 AND match_status IS NOT NULL "
                                "AND suggested_lines_json IS NOT NULL AND (transaction_id IS NOT NULL OR "
                                "integration_id = ?4) ORDER BY transaction_id IS NULL, processed_at LIMIT 1");
            q.bind(1, company_id);
            q.bind(2, provider);
            q.bind(3, payment_id);
            q.bind(4, integration_id);
            if (!q.executeStep()) return std::optional<Stored>{};
            std::optional<std::string> confidence;
            if (q.getColumn(1).isText()) confidence = q.getColumn(1).getString();
            return std::optional<Stored>(Stored{q.getColumn(0).getString(), confidence});
        });
    if (!stored || !*stored) return std::nullopt;
    auto draft = parse_stored_suggestion((*stored)->first);
    if (!draft) return std::nullopt;
    // Searched from the end because build_mollie_payment_draft adds the counter line last. Bank
    // and fee lines are debits and are passed over, as is a credit that has no account yet.
    for (auto it = draft->lines.rbegin(); it != draft->lines.rend(); ++it) {
        if (it->credit.is_positive() && !it->account_id.empty()) {
            return PaymentCounter{*it, parse_match_confidence((*stored)->second)};
        }
    }
    return std::nullopt;
}

// Takes confidence and relation from the payment's own draft, since the reversal is only as
// certain as the match it undoes. Without a counter line only the reason is set.
PaymentMatch reversal_match(const std::string& payment_id, const std::optional<PaymentCounter>& counter) {
    PaymentMatch match;
    match.reasons.push_back({"match.reason.reversal_of_payment", payment_id});
    if (counter) {
        match.confidence = counter->confidence;
        match.matched_relation_id = counter->line.relation_id;
    }
    return match;
}

// Goes back to where the payment was credited, or to the default revenue account if that is
// unknown. Amount and description are left for the caller to fill in.
std::optional<SuggestedLine> reversal_counter_line(const std::optional<PaymentCounter>& counter,
                                                   const MollieBookingConfig& config) {
    SuggestedLine back;
    if (counter) {
        back.account_id = counter->line.account_id;
        back.relation_id = counter->line.relation_id;
        back.invoice_ref = counter->line.invoice_ref;
    } else if (config.default_revenue_account_id) {
        back.account_id = *config.default_revenue_account_id;
    } else {
        return std::nullopt;
    }
    return back;
}

// Mirrors a payment: the counter account is debited and the bank account credited with the same
// amount. A refund of 25 gives a debit of 25 and a credit of 25, and no fee line. Each failed
// check returns at once, so such a draft has exactly one issue and no lines.
SuggestedBooking build_payment_reversal_draft(const ReversalDraftInput& input,
                                              const std::optional<PaymentCounter>& counter,
                                              const MollieBookingConfig& config) {
    SuggestedBooking out;
    out.date = date_prefix(input.date);
    out.description = input.wording + " " + input.id + " \xE2\x80\x94 " + input.payment_id;
    if (!config.bank_mollie_account_id) {
        out.issues.emplace_back("integrations.draft.issue.bank_mollie_missing");
        return out;
    }
    if (input.hold) {
        out.issues.push_back(*input.hold);
        return out;
    }
    // Zero or a negative amount cannot be booked this way round, as the sides are fixed below.
    if (!input.amount.is_positive()) {
        out.issues.emplace_back("integrations.draft.issue.amounts_invalid");
        return out;
    }
    auto back = reversal_counter_line(counter, config);
    if (!back) {
        out.issues.emplace_back("integrations.draft.issue.revenue_missing");
        return out;
    }
    back->debit = input.amount;
    back->description = input.wording + " " + input.payment_id;
    out.lines.push_back(std::move(*back));
    SuggestedLine balance;
    balance.account_id = *config.bank_mollie_account_id;
    balance.credit = input.amount;
    balance.description = input.wording + " " + input.id;
    out.lines.push_back(std::move(balance));
    return out;
}

// Completes the event with a draft and a match, both made from the same counter line so that they
// agree. The event's company_id and provider must be set before the call, because the search for
// the payment uses them.
void propose_reversal(storage::Pool& pool, const std::string& integration_id, ReversalDraftInput in,
                      const std::optional<Decimal>& amount, const MollieBookingConfig& config,
                      PaymentEventInput& event) {
    if (amount) {
        in.amount = *amount;
    } else {
        // Without a converted amount the draft is held back with this issue, yet the event still
        // gets its draft and match for a person to see.
        in.hold = kRateMissing;
    }
    const auto counter = payment_counter_line(pool, event.company_id, event.provider, integration_id, in.payment_id);
    event.draft = build_payment_reversal_draft(in, counter, config);
    event.match = reversal_match(in.payment_id, counter);
}

// Stores the event that a chargeback was taken back, with a draft that undoes the chargeback's own
// draft line by line. The row is inserted even if no usable draft is found; it then has no
// suggestion and no match status.
IntegrationResult<bool> record_chargeback_reversal(storage::Pool& pool, const ChargebackReversal& input) {
    IntegrationEventRow row{input.integration_id, input.company_id,       input.provider,
                            input.external_id,    "chargeback.reversed", input.payload_json};
    return write_event_row(pool, row, [&](SQLite::Database& db) -> Result<void> {
        // The chargeback's own draft, whichever connection of the company made it: a booked
        // one first, then this connection's.
        SQLite::Statement q(db,
                            "SELECT suggested_lines_json, match_confidence, matched_relation_id FROM "
                            "integration_events WHERE company_id = ?1 AND provider = ?2 AND external_id = ?3 AND "
                            "event_type = 'chargeback.received' AND match_status IS NOT NULL AND match_status <> "
                            "'rejected' AND suggested_lines_json IS NOT NULL ORDER BY transaction_id IS NULL, "
                            "integration_id <> ?4, processed_at");
        q.bind(1, input.company_id);
        q.bind(2, input.provider);
        q.bind(3, input.external_id);
        q.bind(4, input.integration_id);
        while (q.executeStep()) {
            auto received = parse_stored_suggestion(q.getColumn(0).getString());
            // A draft that cannot be parsed, has open issues or has no lines is no base for a
            // mirror image, so the next row is tried.
            if (!received || !received->issues.empty() || received->lines.empty()) continue;
            SuggestedBooking back;
            back.date = date_prefix(input.date);
            back.description = "Chargeback teruggedraaid " + input.external_id;
            for (const auto& line : received->lines) {
                SuggestedLine mirrored = line;
                // Swapping the sides of every line keeps the booking balanced: a debit of 25 on
                // revenue and a credit of 25 on the bank become a credit and a debit of 25.
                // Accounts, relations and invoice references stay as they were.
                std::swap(mirrored.debit, mirrored.credit);
                back.lines.push_back(std::move(mirrored));
            }
            row.suggested_lines_json = serialize_suggested_booking(back);
            row.match_reasons_json =
                serialize_match_reasons({MatchReason{"match.reason.reversal_of_payment", input.external_id}});
            if (q.getColumn(1).isText()) row.match_confidence = q.getColumn(1).getString();
            if (q.getColumn(2).isText()) row.matched_relation_id = q.getColumn(2).getString();
            row.match_status = "pending_review";
            // One mirrored draft is enough; going on would overwrite it with a less preferred one.
            break;
        }
        return {};
    });
}

// Stores the event of a payment, with its draft only if no event of another type has already
// brought one for the same payment on this connection. A later event is still recorded, but
// without a second proposal to book.
IntegrationResult<bool> record_payment_event(storage::Pool& pool, const PaymentEventInput& input) {
    IntegrationEventRow row{input.integration_id, input.company_id, input.provider,
                            input.external_id,    input.event_type, input.payload_json};
    row.provider_account = input.provider_account;
    // The check for an earlier draft and the insert are one write, so two runs at the
    // same time cannot both store a draft of the same payment.
    return write_event_row(pool, row, [&](SQLite::Database& db) -> Result<void> {
        // Match and draft are stored together or not at all.
        bool with_draft = input.match && input.draft;
        if (with_draft) {
            // Looks only at other event types, and match_status tells which of their rows were
            // stored with a draft.
            SQLite::Statement q(db,
                                "SELECT EXISTS (SELECT 1 FROM integration_events WHERE integration_id = ?1 AND "
                                "external_id = ?2 AND event_type <> ?3 AND match_status IS NOT NULL)");
            q.bind(1, input.integration_id);
            q.bind(2, input.external_id);
            q.bind(3, input.event_type);
            with_draft = !(q.executeStep() && q.getColumn(0).getInt() != 0);
        }
        if (with_draft) {
            // These columns are filled together. Without a draft match_status stays unset, and
            // payment_counter_line passes over such a row.
            row.match_confidence = std::string(match_confidence_word(input.match->confidence));
            row.match_reasons_json = serialize_match_reasons(input.match->reasons);
            row.suggested_lines_json = serialize_suggested_booking(*input.draft);
            row.matched_invoice_id = input.match->matched_invoice_id;
            row.matched_relation_id = input.match->matched_relation_id;
            row.match_status = "pending_review";
        }
        return {};
    });
}

}  // namespace vorandel::api::integrations
