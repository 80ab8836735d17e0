/*
 * Money helpers on Decimal: display text with a decimal comma, the VAT contained in a margin,
 * debit and credit totals from stored text, and the decimals of a currency. The functions share no
 * state. Failures come back as a CoreError whose kind tells the cause: validation for amounts
 * passed in, storage for unreadable stored text, internal for a total that overflows.
 */
#include "vorandel/ledger/amounts.hpp"

#include <algorithm>
#include <iterator>

#include "vorandel/ledger/text.hpp"

namespace vorandel {

std::string format_decimal_with_comma(const Decimal& amount) {
    Decimal two = amount.round_dp(2, RoundingMode::TowardZero);
    // round_dp leaves a value with fewer decimals as it is, so rescale adds the zeros: 12.5 gives
    // 12,50 and 1.239 gives 1,23. A value too large to pad is shown unpadded.
    auto padded = two.rescale(2);
    std::string text = (padded ? *padded : two).to_string();
    for (auto& c : text) {
        if (c == '.') c = ',';
    }
    return text;
}

Result<std::pair<Decimal, Decimal>> compute_margin_and_vat(const Decimal& purchase, const Decimal& sale) {
    const auto out_of_range = [] { return CoreError::validation("error.amount_out_of_range"); };
    auto margin = sale.sub(purchase);
    if (!margin) return fail(out_of_range());
    // A zero or negative margin carries no VAT.
    if (!margin->is_positive()) return std::pair{*margin, Decimal{}};
    static const Decimal divisor = *Decimal::parse("1.21");
    auto net = margin->div(divisor);
    if (!net) return fail(out_of_range());
    // VAT is what the rounded net leaves over, so both add up to the margin: 10.00 gives net 8.26
    // and VAT 1.74.
    auto vat = margin->sub(net->round_dp(2, RoundingMode::HalfEven));
    if (!vat) return fail(out_of_range());
    return std::pair{*margin, vat->round_dp(2, RoundingMode::HalfEven)};
}

Result<std::pair<Decimal, Decimal>> sum_debit_credit_totals(
    std::vector<std::pair<std::string, std::string>> side_and_amount) {
    Decimal debit;
    Decimal credit;
    for (const auto& [side, raw] : side_and_amount) {
        const std::string_view text = trim_unicode_space(raw);
        Decimal amount;
        if (!text.empty()) {
            // Parsed before the side is looked at, so unreadable text fails the whole sum even on
            // a row that counts for neither side.
            auto parsed = Decimal::parse(text);
            if (!parsed) return fail(CoreError::storage("Invalid amount in DB: " + parsed.error().message));
            amount = *parsed;
        }
        Decimal* total = side == "Debit" ? &debit : side == "Credit" ? &credit : nullptr;
        if (total == nullptr) continue;
        auto sum = total->add(amount);
        if (!sum) return fail(CoreError::internal("amount total out of range: " + sum.error().message));
        *total = *sum;
    }
    return std::make_pair(debit, credit);
}

std::uint32_t iso_currency_decimals(std::string_view currency) {
    static constexpr std::string_view kNoDecimals[] = {"BIF", "CLP", "DJF", "GNF", "ISK", "JPY", "KMF", "KRW", "PYG",
                                                       "RWF", "UGX", "UYI", "VND", "VUV", "XAF", "XOF", "XPF"};
    static constexpr std::string_view kThreeDecimals[] = {"BHD", "IQD", "JOD", "KWD", "LYD", "OMR", "TND"};
    static constexpr std::string_view kFourDecimals[] = {"CLF", "UYW"};
    const std::string code = ascii_upper(currency);
    const auto listed = [&](const auto& list) { return std::ranges::find(list, code) != std::end(list); };
    if (listed(kNoDecimals)) return 0;
    if (listed(kThreeDecimals)) return 3;
    if (listed(kFourDecimals)) return 4;
    // Unlisted codes, the empty one included, get 2.
    return 2;
}

}  // namespace vorandel
