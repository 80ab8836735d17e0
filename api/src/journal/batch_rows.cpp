/*
 * Turns a decoded batch row into a balanced booking of two or three lines. The JSON decoders fill
 * BatchRow with plain text and optional fields, and batch_row_to_transaction then checks them,
 * takes VAT out of the gross amount and builds the Transaction in memory. A failed check comes
 * back as a message instead of a booking. Nothing here touches the database.
 */
#include "vorandel/api/journal/batch_rows.hpp"

#include "vorandel/api/journal/booking.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::journal {

// The amount and date are kept as text here and parsed in batch_row_to_transaction, so a malformed
// value is reported there with the text that was sent.
json::Status decode_record(json::Reader& r, BatchRow& out) {
    return json::RecordDecoder(r, "BatchRow")
        .required("date", out.date)
        .required("journal_id", out.journal_id)
        .required("description", out.description)
        .required("expense_account_id", out.expense_account_id)
        .required("counter_account_id", out.counter_account_id)
        .required("amount", out.amount)
        .optional("vat_rate", out.vat_rate)
        .optional("vat_account_id", out.vat_account_id)
        .optional("kind", out.kind)
        .optional("relation_id", out.relation_id)
        .optional("invoice_ref", out.invoice_ref)
        .run();
}

json::Status decode_record(json::Reader& r, BatchBody& out) {
    return json::RecordDecoder(r, "BatchBody").optional("company_id", out.company_id).required("items", out.items).run();
}

// Net is rounded and VAT is the remainder, so the two add up to gross exactly; rounding both
// separately could leave a cent over. With two decimals and rate 21, gross 10.00 gives 1000 / 121
// = 8.264..., so net 8.26 and VAT 1.74.
std::expected<VatSplit, std::string> split_vat_included(const Decimal& gross, std::uint8_t rate,
                                                        std::uint32_t decimals) {
    if (rate == 0) return VatSplit{Decimal(), gross};
    auto product = gross.mul(Decimal::from_int(100));
    if (!product) return std::unexpected(std::string("amount too large"));
    // The rate is widened to int before the addition, and the divisor is at least 101 because rate
    // 0 has returned above.
    auto quotient = product->div(Decimal::from_int(100 + static_cast<int>(rate)));
    if (!quotient) return std::unexpected(std::string("amount too large"));
    const Decimal net = quotient->round_dp(decimals, RoundingMode::HalfEven);
    auto vat = gross.sub(net);
    if (!vat) return std::unexpected(std::string("amount too large"));
    return VatSplit{*vat, net};
}

// A missing kind counts as a purchase, and so does any text other than the two sale words,
// compared without regard to ASCII case.
bool batch_row_is_sale(const std::optional<std::string>& kind) {
    const std::string lowered = ascii_lower(kind.value_or("purchase"));
    return lowered == "verkoop" || lowered == "sales";
}

// Checks run in a fixed order and the first failure is returned, so a row with several mistakes
// reports one at a time. Account and journal ids are only tested for being blank here.
std::expected<Transaction, std::string> batch_row_to_transaction(const std::string& company_id, const BatchRow& row,
                                                                 const CurrencyPlaces& base) {
    auto date = parse_row_date(row.date);
    if (!date) return std::unexpected("invalid date '" + row.date + "': " + date.error());
    // Outside input is read exactly: a digit that would be rounded away is refused.
    auto gross = Decimal::parse_exact(row.amount);
    // Tested before the general parse error so that a number with too many digits gets its own
    // message key.
    if (!gross && gross.error().kind == DecimalErrorKind::Inexact) {
        return std::unexpected(std::string("error.amount_out_of_range|field=amount"));
    }
    if (!gross) return std::unexpected("invalid amount '" + row.amount + "': " + gross.error().message);
    if (!gross->is_positive()) return std::unexpected(std::string("amount must be positive"));
    // An amount finer than its currency is refused, never split into lines finer still.
    if (!fits_currency_decimals(*gross, base.decimals)) {
        return std::unexpected(too_many_decimals_message(std::nullopt, "amount", *gross, base));
    }
    if (trim_unicode_space(row.journal_id).empty()) return std::unexpected(std::string("journal_id required"));
    if (trim_unicode_space(row.expense_account_id).empty()) {
        return std::unexpected(std::string("expense_account_id required"));
    }
    if (trim_unicode_space(row.counter_account_id).empty()) {
        return std::unexpected(std::string("counter_account_id required"));
    }
    // A purchase debits the expense and VAT lines and credits the counter account; a sale swaps
    // the sides.
    const bool sale = batch_row_is_sale(row.kind);
    const DebitCredit own_side = sale ? DebitCredit::Credit : DebitCredit::Debit;
    const DebitCredit counter_side = sale ? DebitCredit::Debit : DebitCredit::Credit;

    const std::uint8_t rate = row.vat_rate.value_or(0);
    std::optional<std::string> vat_account;
    // Without VAT the whole gross is net, which leaves two equal lines.
    VatSplit split{Decimal(), *gross};
    if (rate > 0) {
        const std::string_view trimmed = row.vat_account_id ? trim_unicode_space(*row.vat_account_id) : "";
        if (trimmed.empty()) return std::unexpected(std::string("vat_account_id required when vat_rate is set"));
        vat_account = std::string(trimmed);
        auto computed = split_vat_included(*gross, rate, base.decimals);
        if (!computed) return std::unexpected("invalid amount '" + row.amount + "': " + computed.error());
        split = *computed;
    }

    Transaction t;
    t.company_id = company_id;
    t.id = 0;
    t.journal_id = row.journal_id;
    t.description = row.description;
    // Calendar values serve as a start: the gate's batch row rule takes period and year from the
    // date and overwrites both.
    t.period_number = calendar_month(*date);
    t.fiscal_year = calendar_year(*date);
    t.date = *date;

    auto push = [&](std::string account, std::string description, Decimal amount, DebitCredit side,
                    std::optional<std::string> doc_ref) {
        TransactionLine line;
        // Numbers follow the order of the push calls, starting at 1, so the counter line is 2
        // without VAT and 3 with it.
        line.line_nr = static_cast<std::int64_t>(t.lines.size()) + 1;
        line.account_id = std::move(account);
        line.doc_ref = std::move(doc_ref);
        line.effective_date = *date;
        line.description = std::move(description);
        line.amount = amount;
        line.debit_credit = side;
        line.relation_id = row.relation_id;
        line.invoice_ref = row.invoice_ref;
        t.lines.push_back(std::move(line));
    };
    // Net and VAT share one side against gross on the other. A purchase of 121.00 at 21% debits
    // 100.00 and 21.00 and credits 121.00.
    push(row.expense_account_id, row.description, split.net, own_side, row.invoice_ref);
    if (vat_account) {
        // Only doc_ref is left empty on the VAT line; push still gives it the row's relation and
        // invoice reference.
        push(*vat_account, "BTW " + std::to_string(rate) + "%", split.vat, own_side, std::nullopt);
    }
    push(row.counter_account_id, row.description, *gross, counter_side, row.invoice_ref);
    return t;
}

}  // namespace vorandel::api::journal
