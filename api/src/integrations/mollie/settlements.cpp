// Payouts (Mollie settlements, Stripe payouts): a payout waits for its bank line and
// becomes a transfer draft once that line is found. One bank line pays one payout: the
// event claims the line it found, and no other payout event can take it while the
// claim stands.

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/integrations/amounts.hpp"
#include "vorandel/api/integrations/ledger_lookup.hpp"
#include "vorandel/api/integrations/mollie.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api::integrations {
namespace {

// Each reason goes into the match reasons with a detail: this one with the reference or payout id
// found in the bank text, the next one with the day that was searched.
constexpr const char* kBankReferenceReason = "match.reason.settlement_bank_reference";
constexpr const char* kAmountAndDateReason = "match.reason.payout_amount_and_date";

// The reference as a LIKE pattern that matches it literally anywhere in the text.
std::string contains_pattern(std::string_view reference) {
    std::string out = "%";
    for (char c : reference) {
        // The three characters get a backslash, matching the ESCAPE clause in find_line: "A_1"
        // becomes "%A\_1%". Without it the underscore would stand for an arbitrary character and
        // "AB1" would match too.
        if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

// The lookup on the caller's connection, so a write can find and claim in one go.
std::optional<std::int64_t> find_line(SQLite::Database& db, const std::string& company_id, const std::string& reference,
                                      const Decimal& amount) {
    // An empty reference would give the pattern "%%", which fits a description of whatever
    // content, so the amount alone would pick the line.
    if (reference.empty()) return std::nullopt;
    // Amounts are compared as REAL with a margin under half a cent: 100.00 meets 100.004 but not
    // 100.01. A line counts as claimed while an event of the company points to it in one of the
    // four listed statuses; in another status the line is free again. When several lines fit, the
    // lowest id wins.
    SQLite::Statement q(db,
                        "SELECT b.id FROM bank_staging_lines b WHERE b.company_id = ?1 AND b.status = 'unbooked' AND "
                        "b.description LIKE ?2 ESCAPE '\\' AND ABS(CAST(b.amount AS REAL) - CAST(?3 AS REAL)) < 0.005 "
                        "AND NOT EXISTS (SELECT 1 FROM integration_events e WHERE e.company_id = b.company_id AND "
                        "e.bank_line_id = b.id AND e.match_status IN ('pending_review', 'confirmed', 'auto_booked', "
                        "'auto_confirmed')) ORDER BY b.id LIMIT 1");
    q.bind(1, company_id);
    q.bind(2, contains_pattern(reference));
    q.bind(3, decimal_plain_text(amount));
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt64();
}

// An unclaimed, unbooked incoming line of the amount on the day, when it is the only one.
std::optional<std::int64_t> find_only_line_of_day(SQLite::Database& db, const std::string& company_id,
                                                  const Decimal& amount, const std::string& day) {
    // The day is compared as text with statement_date, so it must be a ten-character date such as
    // 2024-05-03. A missing or shorter date ends the search.
    if (day.size() != 10) return std::nullopt;
    // Nothing in the text ties this line to the payout, so the query asks for incoming lines and
    // reads up to two rows: two are enough to tell a single candidate from several.
    SQLite::Statement q(db,
                        "SELECT b.id FROM bank_staging_lines b WHERE b.company_id = ?1 AND b.status = 'unbooked' AND "
                        "b.statement_date = ?2 AND b.debit_credit = 'Credit' AND ABS(CAST(b.amount AS REAL) - CAST(?3 AS "
                        "REAL)) < 0.005 AND NOT "
                        "EXISTS (SELECT 1 FROM integration_events e WHERE e.company_id = b.company_id AND "
                        "e.bank_line_id = b.id AND e.match_status IN ('pending_review', 'confirmed', 'auto_booked', "
                        "'auto_confirmed')) ORDER BY b.id LIMIT 2");
    q.bind(1, company_id);
    q.bind(2, day);
    q.bind(3, decimal_plain_text(amount));
    if (!q.executeStep()) return std::nullopt;
    const std::int64_t first = q.getColumn(0).getInt64();
    // A second row means the day holds at least two equal amounts. Picking one would be a guess,
    // so the payout gets no line.
    if (q.executeStep()) return std::nullopt;
    return first;
}

// The bank line of a payout: its reference in the text, else its id in the text, else
// (for payouts that have an id to look for) the one line of its amount on its day.
struct FoundLine {
    // The reason detail is the text that led to the line. The flag is set just for the search by
    // amount and day, and matched_columns turns it into a lower confidence and another reason.
    std::int64_t id = 0;
    std::string reason_detail;
    bool by_amount_and_date = false;
};
std::optional<FoundLine> find_payout_line(SQLite::Database& db, const std::string& company_id,
                                          const std::string& reference, const std::string& payout_id_reference,
                                          const Decimal& amount, const std::string& date_text) {
    // The searches run from strongest to weakest evidence, and the first hit ends them. An empty
    // reference finds nothing here and falls through to the payout id.
    if (auto line = find_line(db, company_id, reference, amount)) return FoundLine{*line, reference};
    // Without a payout id the search by amount and day is skipped as well, so such a payout waits
    // for its reference to show up in the bank text.
    if (payout_id_reference.empty()) return std::nullopt;
    if (auto line = find_line(db, company_id, payout_id_reference, amount)) {
        return FoundLine{*line, payout_id_reference};
    }
    if (auto line = find_only_line_of_day(db, company_id, amount, date_prefix(date_text))) {
        // The day takes the place of the reference as the detail, and true marks the weaker match.
        return FoundLine{*line, date_prefix(date_text), true};
    }
    return std::nullopt;
}

// The draft columns of a payout whose bank line was found.
struct Matched {
    std::string confidence;
    std::string reasons;
    std::string draft;
};
Matched matched_columns(const std::string& payout_id, const FoundLine& line, const std::string& reference_text,
                        const Decimal& amount, std::string_view date_text, const MollieSettlementConfig& accounts,
                        const PayoutCosts& costs) {
    Matched m;
    // Text in the bank line that names the payout gives "high"; a lone line with the right amount
    // on the right day gives "medium".
    m.confidence = line.by_amount_and_date ? "medium" : "high";
    m.reasons = serialize_match_reasons(
        {MatchReason{line.by_amount_and_date ? kAmountAndDateReason : kBankReferenceReason, line.reason_detail}});
    // An exception while drafting costs only the draft: the event stores an empty object, and the
    // match with its claim on the bank line is still written.
    try {
        m.draft = serialize_suggested_booking(
            build_settlement_transfer_draft(payout_id, reference_text, amount, date_text, accounts, costs));
    } catch (const std::exception&) {
        m.draft = "{}";
    }
    return m;
}

// settledAt, else createdAt: text, or empty when the key's value is not text.
std::string settlement_date_text(const OrderedJson& payload) {
    if (!payload.is_object()) return {};
    for (const char* key : {"settledAt", "createdAt"}) {
        auto it = payload.find(key);
        // The first key present decides, whatever it holds: with settledAt null and a textual
        // createdAt the result is empty, and createdAt is not looked at.
        if (it != payload.end()) return it->is_string() ? it->get<std::string>() : std::string();
    }
    return {};
}

// A missing, non-text or unparsable amount gives zero, so callers cannot tell it from a real zero.
// value_at below keeps the two apart.
Decimal settlement_amount(const OrderedJson& payload) {
    if (!payload.is_object()) return Decimal{};
    // The pointer lookup yields false when amount is missing or is not an object, which keeps the
    // at() call from throwing.
    const auto ptr = OrderedJson::json_pointer("/amount/value");
    if (!payload.contains(ptr)) return Decimal{};
    const auto& value = payload.at(ptr);
    if (!value.is_string()) return Decimal{};
    auto parsed = Decimal::parse(value.get_ref<const std::string&>());
    return parsed ? *parsed : Decimal{};
}

// Nothing comes back for a figure that is absent, is not text or does not parse, so that Figures
// can mark the reading as spoiled and not count a zero.
std::optional<Decimal> value_at(const OrderedJson& object, const char* pointer) {
    const auto ptr = OrderedJson::json_pointer(pointer);
    if (!object.is_object() || !object.contains(ptr) || !object.at(ptr).is_string()) return std::nullopt;
    auto parsed = Decimal::parse(object.at(ptr).get_ref<const std::string&>());
    return parsed ? std::optional<Decimal>(*parsed) : std::nullopt;
}

// The settlement's figures as read: every sum checked, and a figure that is there but
// no decimal text spoils them all.
struct Figures {
    // Once false it stays false, so one look after the loops covers each figure read and each sum
    // made.
    bool ok = true;
    // When the sum cannot be formed, the total keeps its former value and the whole reading is
    // marked as failed.
    void add(Decimal& into, const Decimal& d) {
        auto next = into.add(d);
        if (next) {
            into = *next;
        } else {
            ok = false;
        }
    }
    // The value of an amount member ({"value": "2.1000", "currency": "EUR"}); zero when
    // the member is absent or null.
    Decimal amount(const OrderedJson& item, const char* key) {
        if (!item.is_object() || !item.contains(key) || item.at(key).is_null()) return Decimal{};
        auto value = value_at(item.at(key), "/value");
        // A member that is there must hold decimal text: {"value": 2.1} is a number, so it counts
        // as zero and spoils the reading, while a null member is a plain zero.
        if (!value) ok = false;
        return value.value_or(Decimal{});
    }
};

// Null counts as absent, so a null amountGross sends the caller to the net figure, just as a
// missing one does.
bool has_amount(const OrderedJson& item, const char* key) {
    return item.is_object() && item.contains(key) && !item.at(key).is_null();
}

// Halves move away from zero on both sides: 2.125 becomes 2.13 and -2.125 becomes -2.13.
Decimal to_cents(const Decimal& d) { return d.round_dp(kBookDecimals, RoundingMode::HalfAwayFromZero); }

}  // namespace

// Mollie reports each period's costs per payment method to four decimals
// (periods.<year>.<month>.costs[], amountNet/amountVat/amountGross), while the money it
// kept, the revenue less the payout, is in cents. The books take the costs in cents: the
// VAT of each period (one monthly invoice) rounded over its total, and the net costs the
// rest of what was kept, so the balance gives up exactly what it held. A kept amount
// further from the reported costs than half a cent per cost charged (count) is more than
// these costs; the costs are then booked as reported, each period's in cents.
PayoutCosts settlement_costs_in_cents(const OrderedJson& payload, const Decimal& payout) {
    // The loops gather two versions of the costs: the reported ones, rounded per period, go
    // straight into the result, and the raw gross is kept for comparison with the money withheld.
    // Example: revenue 100.00 and payout 96.37 leave 3.63 kept. Ten charges report net 2.9940 and
    // VAT 0.6287, gross 3.6227. Rounded separately they give 2.99 and 0.63, a cent short; the
    // remainder method gives 3.00 and 0.63.
    PayoutCosts out;
    if (!payload.is_object()) return out;
    auto periods = payload.find("periods");
    if (periods == payload.end() || !periods->is_object()) return out;
    Figures read;
    Decimal gross;
    Decimal revenue;
    Decimal charged;
    // The kept amount can be worked out only from complete revenue: at least one figure must have
    // been read, and no period object may lack its revenue list or an amount in it.
    bool revenue_told = false;
    bool revenue_complete = true;
    for (const auto& [year, months] : periods->items()) {
        if (!months.is_object()) continue;
        for (const auto& [month, period] : months.items()) {
            if (!period.is_object()) continue;
            auto items = period.find("revenue");
            if (items == period.end() || !items->is_array()) {
                revenue_complete = false;
            } else {
                for (const auto& item : *items) {
                    // Gross revenue is preferred and net is the fallback. An item with neither
                    // leaves the total incomplete, which rules out the comparison with the payout
                    // further down.
                    const char* key = has_amount(item, "amountGross") ? "amountGross" : "amountNet";
                    if (!has_amount(item, key)) {
                        revenue_complete = false;
                        continue;
                    }
                    read.add(revenue, read.amount(item, key));
                    revenue_told = true;
                }
            }
            auto costs = period.find("costs");
            if (costs == period.end() || !costs->is_array()) continue;
            Decimal period_net;
            Decimal period_vat;
            for (const auto& cost : *costs) {
                const Decimal net = read.amount(cost, "amountNet");
                const Decimal vat = read.amount(cost, "amountVat");
                read.add(period_net, net);
                read.add(period_vat, vat);
                // Without a reported gross the sum of net and VAT stands in, so the gross total
                // covers the same costs as the two separate totals.
                if (has_amount(cost, "amountGross")) {
                    read.add(gross, read.amount(cost, "amountGross"));
                } else {
                    read.add(gross, net);
                    read.add(gross, vat);
                }
                auto count = cost.is_object() ? cost.find("count") : cost.end();
                // A missing, non-integer, zero or negative count is taken as one charge, so each
                // cost entry adds at least half a cent to the tolerance. The object test comes
                // first because the find result has meaning only for an object.
                const bool counted = cost.is_object() && count != cost.end() && count->is_number_integer() &&
                                     count->get<std::int64_t>() > 0;
                read.add(charged, Decimal::from_int(counted ? count->get<std::int64_t>() : 1));
            }
            // Rounding happens after a period is summed: two costs of 0.0040 make 0.0080 and then
            // 0.01, where rounding them one by one would give 0.00.
            read.add(out.net, to_cents(period_net));
            read.add(out.vat, to_cents(period_vat));
        }
    }
    // An unreadable figure does not stop the function. The flag travels with the costs, and
    // build_settlement_transfer_draft answers it with an issue and no lines.
    out.readable = read.ok;
    // From here on an early return leaves the reported costs, rounded per period, as the result.
    if (!read.ok || !revenue_told || !revenue_complete) return out;

    auto kept = revenue.sub(payout);
    // Money withheld is in whole cents, so a remainder such as 3.6250 shows that revenue and
    // payout do not belong together in this way.
    if (!kept || finer_than_cents(*kept)) return out;
    // Half a cent per cost charged, and at least half a cent.
    const Decimal half_cent = *Decimal::parse("0.005");
    auto off = kept->sub(gross);
    // Ten charges allow a difference of 0.05. With no charge at all the factor is one, so zero
    // costs still accept a kept amount within 0.005.
    auto tolerance = half_cent.mul(charged.is_zero() ? Decimal::from_int(1) : charged);
    if (!off || !tolerance || off->abs() > *tolerance) return out;
    // Net is what remains of the kept amount after the rounded VAT, so the two add up to it to the
    // cent. This must come after the VAT of all periods has been summed.
    if (auto rest = to_cents(*kept).sub(out.vat)) out.net = *rest;
    return out;
}

// A config that is not an object gives no accounts, and the draft then reports the missing bank
// account. The input VAT account is not read here; complete_settlement_accounts can supply it.
MollieSettlementConfig read_mollie_settlement_config(const OrderedJson& config) {
    MollieSettlementConfig out;
    if (!config.is_object()) return out;
    // A key holding anything but a string or null makes the whole config unreadable.
    for (const char* key : {"bank_account_id", "bank_mollie_account_id", "fee_account_id"}) {
        auto it = config.find(key);
        if (it != config.end() && !it->is_null() && !it->is_string()) return {};
    }
    out.bank_account_id = json_string_field(config, "bank_account_id");
    out.bank_mollie_account_id = json_string_field(config, "bank_mollie_account_id");
    out.fee_account_id = json_string_field(config, "fee_account_id");
    return out;
}

// A configured account is kept. A default is filled in only if the company has that account;
// otherwise the id stays unset for the draft to deal with. The two bank accounts get no default
// here.
void complete_settlement_accounts(storage::Pool& pool, const std::string& company_id, MollieSettlementConfig& config) {
    if (!config.fee_account_id && company_has_account(pool, company_id, "47800")) config.fee_account_id = "47800";
    if (!config.input_vat_account_id && company_has_account(pool, company_id, "15200")) {
        config.input_vat_account_id = "15200";
    }
}

// Date and description are set first, so a draft that stops at an issue still tells which payout
// it is for. It stops at the first problem and then has no lines. Complete example: payout 96.37,
// net costs 3.00 and VAT 0.63 give three debits of those amounts and one credit of 100.00.
SuggestedBooking build_settlement_transfer_draft(const std::string& payout_id, const std::string& reference_text,
                                                 const Decimal& amount, std::string_view date_text,
                                                 const MollieSettlementConfig& config, const PayoutCosts& costs) {
    SuggestedBooking out;
    out.date = date_prefix(date_text);
    out.description = "Mollie payout " + payout_id + " \xE2\x80\x94 " + reference_text;
    if (!config.bank_account_id) {
        out.issues.emplace_back("integrations.draft.issue.bank_account_missing");
        return out;
    }
    if (!config.bank_mollie_account_id) {
        out.issues.emplace_back("integrations.draft.issue.bank_mollie_missing");
        return out;
    }
    // The balance gives up the payout and the costs withheld from it.
    auto with_net = amount.add(costs.net);
    // If the first sum failed, its empty result is passed on, so one test below covers both
    // additions.
    auto withheld = with_net ? with_net->add(costs.vat) : with_net;
    if (!withheld || !costs.readable || costs.net.is_negative() || costs.vat.is_negative()) {
        out.issues.emplace_back("integrations.draft.issue.amounts_invalid");
        return out;
    }
    SuggestedLine bank;
    bank.account_id = *config.bank_account_id;
    bank.debit = amount;
    bank.description = "Mollie payout " + payout_id;
    out.lines.push_back(std::move(bank));
    // Zero costs get no line. A missing fee account does not stop the draft as a missing bank
    // account does: the optional id is handed over together with the issue key that belongs to it.
    if (costs.net.is_positive()) {
        add_line_to_place(out, config.fee_account_id, "integrations.draft.issue.fee_account_missing",
                          "Kosten uitbetaling " + payout_id)
            .debit = costs.net;
    }
    if (costs.vat.is_positive()) {
        add_line_to_place(out, config.input_vat_account_id, "integrations.draft.issue.vat_account_missing",
                          "BTW kosten uitbetaling " + payout_id)
            .debit = costs.vat;
    }
    SuggestedLine balance;
    balance.account_id = *config.bank_mollie_account_id;
    // The credit is the payout plus both costs, the same three figures that are debited above,
    // which is what balances the entry.
    balance.credit = *withheld;
    balance.description = "Saldo Mollie naar bank (" + payout_id + ")";
    out.lines.push_back(std::move(balance));
    return out;
}

// This only looks and claims nothing, so the line may be taken by the time the caller acts on it.
// A storage error also comes back as no line.
std::optional<std::int64_t> find_unbooked_bank_line_for_reference(storage::Pool& pool, const std::string& company_id,
                                                                  const std::string& reference, const Decimal& amount) {
    if (reference.empty()) return std::nullopt;
    auto found = storage::with_connection<std::optional<std::int64_t>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::int64_t>> {
            return find_line(db, company_id, reference, amount);
        });
    return found ? *found : std::nullopt;
}

// The result is true when the event was inserted or moved into the payout flow, and false when it
// was already recorded and stayed as it was.
IntegrationResult<bool> record_payout_event(storage::Pool& pool, const PayoutEventInput& in) {
    const std::string id = auth_admin::random_uuid();
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    // Finding the line, claiming it and writing the event are one write.
    auto written = storage::with_transaction<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        std::optional<FoundLine> line;
        // A payout whose money has not left yet is stored without a search. Its status stays NULL,
        // and the update further down looks for exactly that.
        if (in.paid_out) {
            line = find_payout_line(db, in.company_id, in.reference, in.payout_id_reference, in.amount, in.date_text);
        }
        std::optional<std::string> confidence;
        std::optional<std::string> reasons;
        std::optional<std::string> draft;
        std::optional<std::string> status;
        if (line) {
            auto m = matched_columns(in.external_id, *line, in.reference_text, in.amount, in.date_text, in.accounts,
                                     in.costs);
            confidence = std::move(m.confidence);
            reasons = std::move(m.reasons);
            draft = std::move(m.draft);
            // This status together with bank_line_id is the claim: both line searches skip a bank
            // line that such an event points to.
            status = "pending_review";
        } else if (in.paid_out) {
            status = "settlement_pending_bank";
        }
        // Five consecutive parameters are filled from the given position: 9 to 13 in the insert, 2
        // to 6 in the update. Both statements must keep the order confidence, reasons, draft,
        // status, bank line.
        auto bind_match = [&](SQLite::Statement& q, int first) {
            storage::bind_optional(q, first, confidence);
            storage::bind_optional(q, first + 1, reasons);
            storage::bind_optional(q, first + 2, draft);
            storage::bind_optional(q, first + 3, status);
            if (line) {
                q.bind(first + 4, line->id);
            } else {
                // Binding without a value writes NULL, so an event without a match claims no line.
                q.bind(first + 4);
            }
        };

        SQLite::Statement insert(db,
                                 "INSERT OR IGNORE INTO integration_events (id, integration_id, company_id, provider, "
                                 "external_id, event_type, payload_json, processed_at, match_confidence, "
                                 "match_reasons_json, suggested_lines_json, matched_invoice_id, matched_relation_id, "
                                 "match_status, bank_line_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                                 "NULL, NULL, ?12, ?13)");
        insert.bind(1, id);
        insert.bind(2, in.integration_id);
        insert.bind(3, in.company_id);
        insert.bind(4, in.provider);
        insert.bind(5, in.external_id);
        insert.bind(6, in.event_type);
        insert.bind(7, in.payload_json);
        insert.bind(8, now);
        bind_match(insert, 9);
        // A count of zero means the row was ignored because it clashes with one already stored.
        if (insert.exec() > 0) return true;
        if (!in.paid_out) return false;

        // First recorded before the money left: it enters the payout flow now.
        SQLite::Statement upgrade(db,
                                  "UPDATE integration_events SET payload_json = ?1, match_confidence = ?2, "
                                  "match_reasons_json = ?3, suggested_lines_json = ?4, match_status = ?5, "
                                  "bank_line_id = ?6 WHERE integration_id = ?7 AND company_id = ?8 AND external_id = "
                                  "?9 AND event_type = ?10 AND match_status IS NULL AND transaction_id IS NULL");
        upgrade.bind(1, in.payload_json);
        bind_match(upgrade, 2);
        upgrade.bind(7, in.integration_id);
        upgrade.bind(8, in.company_id);
        upgrade.bind(9, in.external_id);
        upgrade.bind(10, in.event_type);
        return upgrade.exec() > 0;
    });
    if (!written) return std::unexpected(integration_error_from_storage(written.error()));
    return *written;
}

IntegrationResult<std::uint64_t> retry_waiting_payouts(storage::Pool& pool, const std::string& integration_id,
                                                       const std::string& company_id, const std::string& event_type,
                                                       const MollieSettlementConfig& accounts,
                                                       const WaitingPayoutReader& read) {
    struct Waiting {
        std::string id;
        std::string external_id;
        std::string payload;
    };
    // The waiting events are read into memory first, so no query is left open while the loop below
    // runs its own transactions.
    auto waiting =
        storage::with_connection<std::vector<Waiting>>(pool, [&](SQLite::Database& db) -> Result<std::vector<Waiting>> {
            SQLite::Statement q(db,
                                "SELECT id, external_id, payload_json FROM integration_events WHERE integration_id = "
                                "?1 AND company_id = ?2 AND event_type = ?3 AND match_status = "
                                "'settlement_pending_bank'");
            q.bind(1, integration_id);
            q.bind(2, company_id);
            q.bind(3, event_type);
            std::vector<Waiting> out;
            while (q.executeStep()) {
                Waiting w;
                w.id = q.getColumn(0).getString();
                w.external_id = q.getColumn(1).getString();
                if (q.getColumn(2).isText()) w.payload = q.getColumn(2).getString();
                out.push_back(std::move(w));
            }
            return out;
        });
    if (!waiting) return std::unexpected(integration_error_from_storage(waiting.error()));

    std::uint64_t moved = 0;
    for (const auto& w : *waiting) {
        // Parsing without exceptions marks unreadable text as discarded. The reader then gets
        // null, as it would for a stored payload that says null.
        const auto payload = OrderedJson::parse(w.payload, nullptr, false);
        const WaitingPayout payout = read(payload.is_discarded() ? OrderedJson(nullptr) : payload);
        // With neither text there is nothing to look for, so the event goes on waiting for a later
        // run.
        if (payout.reference.empty() && payout.payout_id_reference.empty()) continue;
        // One transaction per payout lets the next search see the claims made before it: of two
        // payouts that fit the same bank line, the first takes it and the second must find another
        // or wait.
        auto claimed = storage::with_transaction<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
            auto line = find_payout_line(db, company_id, payout.reference, payout.payout_id_reference, payout.amount,
                                         payout.date_text);
            if (!line) return false;
            auto m = matched_columns(w.external_id, *line, payout.reference_text, payout.amount, payout.date_text,
                                     accounts, payout.costs);
            // The status is tested again because the list was read earlier. An event that has
            // moved on since then is not overwritten and not counted.
            SQLite::Statement q(db,
                                "UPDATE integration_events SET match_status = 'pending_review', match_confidence = ?1, "
                                "match_reasons_json = ?2, suggested_lines_json = ?3, bank_line_id = ?4 WHERE id = ?5 "
                                "AND company_id = ?6 AND match_status = 'settlement_pending_bank'");
            q.bind(1, m.confidence);
            q.bind(2, m.reasons);
            q.bind(3, m.draft);
            q.bind(4, line->id);
            q.bind(5, w.id);
            q.bind(6, company_id);
            return q.exec() > 0;
        });
        // A storage error ends the run. Payouts handled before it had transactions of their own,
        // and their number is not reported.
        if (!claimed) return std::unexpected(integration_error_from_storage(claimed.error()));
        if (*claimed) ++moved;
    }
    return moved;
}

// The order of the assignments matters: the text is built from the reference, and the costs need
// the amount. The payout id is left unset, so settlements are matched by their reference alone.
WaitingPayout read_waiting_settlement(const OrderedJson& payload) {
    WaitingPayout out;
    if (payload.is_object()) out.reference = json_string_field(payload, "reference").value_or("");
    out.reference_text = "ref " + out.reference;
    out.amount = settlement_amount(payload);
    out.date_text = settlement_date_text(payload);
    out.costs = settlement_costs_in_cents(payload, out.amount);
    return out;
}

IntegrationResult<std::uint64_t> match_mollie_settlements_to_bank_lines(storage::Pool& pool,
                                                                        const MollieSettlementConfig& config,
                                                                        const std::string& integration_id,
                                                                        const std::string& company_id) {
    // Only events of this type are retried, each read back from its stored payload, with the
    // accounts as they are configured now.
    return retry_waiting_payouts(pool, integration_id, company_id, "settlement.paid", config, read_waiting_settlement);
}

}  // namespace vorandel::api::integrations
